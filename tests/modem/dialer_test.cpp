// The dialer and the progress window's logic against the simulated modem.
#include "components/TvDial.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/errors.h"
#include "engine/exceptions.h"
#include "modem_fixture.h"

using namespace tvx;
using namespace tvx::modem;

namespace {

// The port number shared by the simulated modem's pty and the port component in this file.
constexpr int kPort = 45;

// Stands in for the "Dial Progress" window: runs the loop until the form
// closes, keeping every line shown; react() may press buttons (later, from
// the message loop, as a click would come).
struct View {
    std::vector<std::string> shown;  // every line as it was last shown, in order added
    std::vector<std::string> final;
    bool ok = false;
    // Called with the newest line after every change. It must press buttons through click(), so
    // that the press arrives later from the message loop.
    std::function<void(TDialerForm&, const std::string& last)> react;
    platform::TargetHandle clicks = 0;
    std::function<void()> pending;

    View() {
        // std::exchange clears pending before running it, so the action can queue a new click
        // without being overwritten.
        clicks = platform::createTarget([this](uint32_t, uintptr_t, intptr_t) {
            if (auto p = std::exchange(pending, nullptr)) p();
            return intptr_t{0};
        });
        // Replaces the dialog's progress window with run(). The bool argument is ignored.
        TTvxDialerDialog::SetProgressWindow([this](TDialerForm& f, bool) { run(f); });
    }
    ~View() {
        // Unhooks run() before destroying the target that clicks use.
        TTvxDialerDialog::SetProgressWindow(nullptr);
        platform::destroyTarget(clicks);
    }
    // Only one action can wait at a time. A second click before delivery replaces the first.
    void click(std::function<void()> f) {
        pending = std::move(f);
        platform::postMessage(clicks, platform::kUserMessageBase);
    }
    void run(TDialerForm& f) {
        int lastUsed = 0;
        // A new line is appended. A rewritten last line, such as a changing countdown, replaces
        // the last entry. shown therefore keeps one entry per line, holding the text last seen
        // there.
        f.OnLinesChanged = [&] {
            if (f.LinesUsed() > lastUsed)
                shown.push_back(f.Line(f.LinesUsed() - 1));
            else
                shown.back() = f.Line(f.LinesUsed() - 1);
            lastUsed = f.LinesUsed();
            if (react) react(f, shown.back());
        };
        f.OnClose = [&](bool k) { ok = k; };
        // Runs the message loop until the form closes. After 60000 ms the test fails.
        EXPECT_TRUE(platform::processMessagesUntil([&] { return f.Closed(); }, 60000));
        // final takes the lines the form still holds after closing, while shown keeps the whole
        // history.
        for (int i = 0; i < f.LinesUsed(); ++i) final.push_back(f.Line(i));
    }
    size_t count(const std::string& prefix) const {
        // rfind(prefix, 0) == 0 matches only entries that start with prefix.
        return std::count_if(shown.begin(), shown.end(),
                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    }
};

struct Dialer : ::testing::Test {
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
        sim = std::make_unique<test::SimOnPty>(kPort);
        // Each component is given owner. The dialer finds its modem through it, as
        // DefaultsAndMissingPartners checks.
        port = new TTvxComPort(&owner);
        port->SetComNumber(kPort);
        modem = new TTvxModem(&owner);
        dialer = new TTvxDialerDialog(&owner);
        TTagSet ec, dc;
        ec.String1 = "ARQ";
        dc.String1 = "42BIS";
        modem->SetErrorCorrectionTags(ec);
        modem->SetDataCompressionTags(dc);
        dialer->PhoneNumber = "5551000";
    }
    void TearDown() override {
        // Stops the modem before closing the port, then runs any messages still posted.
        modem->SetStarted(false);
        port->SetOpen(false);
        platform::processMessages();
    }
    std::unique_ptr<test::SimOnPty> sim;
    TTvxComponent owner;
    TTvxComPort* port;
    TTvxModem* modem;
    TTvxDialerDialog* dialer;
    // Declared after the components, so it is destroyed first and unhooks the progress window
    // before they go.
    View view;
};

TEST_F(Dialer, DefaultsAndMissingPartners) {
    EXPECT_EQ(dialer->Modem(), modem);
    TTvxDialerDialog fresh;
    EXPECT_EQ(fresh.MaxDialTries, 10);
    EXPECT_EQ(fresh.RetrySecs, 60);
    EXPECT_EQ(fresh.DialerOptions, dialerSet(mdAbortOnNoDialtone) | dialerSet(mdAbortOnError));
    // Without a modem Execute raises EModemNotAssigned. A modem without a port raises
    // EPortNotAssigned.
    EXPECT_THROW(fresh.Execute(), EModemNotAssigned);
    TTvxModem lone;
    fresh.SetModem(&lone);
    EXPECT_THROW(fresh.Execute(), EPortNotAssigned);
    TTvxCustomModemDialer d(modem, "1", 1, 1, 0);
    EXPECT_THROW(d.CycleDialing(), ENotDialing);
    EXPECT_THROW(d.ExtendDialing(5), ENotDialing);
    EXPECT_THROW(d.AbortDialing(), ENotDialing);
    // A silent outcome keeps the first dial in progress, so the second StartDialing meets it.
    sim->sim.setOutcome("1", DialOutcome::Silent);
    d.StartDialing();
    EXPECT_THROW(d.StartDialing(), EAlreadyDialing);
    d.AbortDialing();
    EXPECT_FALSE(d.Dialing());
}

TEST_F(Dialer, ConnectsAndGivesTheModemItsHandlersBack) {
    int programConnected = 0;
    modem->OnModemIsConnected = [&](TTvxCustomModem*) { ++programConnected; };
    EXPECT_TRUE(dialer->Execute());
    EXPECT_TRUE(view.ok);
    // "60" is the modem's default dial timeout counting down.
    EXPECT_EQ(view.final, (std::vector<std::string>{"Dialing . . . 60", "Modem connected!",
                                                    "Connected at 14400 baud"}));
    EXPECT_EQ(programConnected, 1);    // the program's own handler ran too
    // After Execute, the dialer's own handlers are removed from the modem and the port.
    EXPECT_FALSE(modem->OnModemBusy);  // the dialer's stand-ins are gone
    EXPECT_FALSE(port->OnTriggerTimer);
    EXPECT_TRUE(sim->sim.connected());
}

TEST_F(Dialer, OneBusyAttemptThenTheWindowClosesWithAbort) {
    sim->sim.setOutcome("5551000", DialOutcome::Busy);
    // With one try, a busy result ends dialing and Execute returns false.
    dialer->MaxDialTries = 1;
    EXPECT_FALSE(dialer->Execute());
    EXPECT_FALSE(view.ok);
    EXPECT_EQ(view.final,
              (std::vector<std::string>{"Dialing . . . 60", "Connection Result: Remote is busy"}));
}

TEST_F(Dialer, AbortOptionClosesWithoutAResultLine) {
    sim->sim.setOutcome("5551000", DialOutcome::Voice);
    // Only abort-on-voice is set, so a voice result closes the window without a result line.
    dialer->DialerOptions = dialerSet(mdAbortOnVoice);
    EXPECT_FALSE(dialer->Execute());
    EXPECT_EQ(view.final, (std::vector<std::string>{"Dialing . . . 60"}));
}

TEST_F(Dialer, BusyThenRetryAfterTheWaitConnects) {
    sim->sim.setOutcome("5551000", DialOutcome::Busy);
    dialer->RetrySecs = 2;
    // The program's busy handler still runs; it lets the next try through.
    modem->OnModemBusy = [&](TTvxCustomModem*) {
        sim->sim.setOutcome("5551000", DialOutcome::Connect);
    };
    EXPECT_TRUE(dialer->Execute());
    EXPECT_EQ(view.final,
              (std::vector<std::string>{"Dialing . . . 60", "Connection Result: Remote is busy",
                                        "Wait complete, redialing . . .", "Dialing . . . 60",
                                        "Modem connected!", "Connected at 14400 baud"}));
    EXPECT_EQ(view.count("Dialing"), 2u);
}

TEST_F(Dialer, CycleDuringAWaitAndPastTheLastAttempt) {
    sim->sim.setOutcome("5551000", DialOutcome::Silent);
    modem->SetDialTimeout(2);
    dialer->MaxDialTries = 2;
    dialer->RetrySecs = 30;
    int dials = 0;
    view.react = [&](TDialerForm& f, const std::string& last) {
        // A long wait: cycle it at once (no "Cycling" line).
        if (last == "Waiting . . . 30") view.click([&f] { f.Cycle(); });
        // The second attempt (the last allowed) is cycled: one more starts;
        // cycling that one ends the dialing.
        if (last == "Dialing . . . 2" && ++dials >= 2) view.click([&f] { f.Cycle(); });
    };
    EXPECT_FALSE(dialer->Execute());
    EXPECT_FALSE(view.ok);
    // The "Dialing . . . 2" line appears on the first try, on the second (cycled), and on the
    // extra try started by that cycle (also cycled).
    EXPECT_EQ(dials, 3);
    // The first attempt's line was rewritten in place to its time-out message, so only two
    // "Dialing" entries remain in shown.
    EXPECT_EQ(view.count("Dialing"), 2u);  // the first attempt's line ended as timed out
    EXPECT_EQ(view.count("Cycling dial attempt . . ."), 2u);
    EXPECT_EQ(view.count("Wait complete, redialing . . ."), 1u);
    EXPECT_EQ(view.count("Dial attempt timed out"), 1u);
    EXPECT_FALSE(modem->AttemptingConnect());
}

TEST_F(Dialer, ExtendAndAbortFromTheWindow) {
    sim->sim.setOutcome("5551000", DialOutcome::Silent);
    view.react = [&](TDialerForm& f, const std::string& last) {
        if (last == "Dialing . . . 60") view.click([&f] { f.Extend(); });
        if (last == "Dialing . . . 63") view.click([&f] { f.Abort(); });  // 60 + 5 - 2
    };
    EXPECT_FALSE(dialer->Execute());
    EXPECT_EQ(view.final.back(), "Dialing . . . 63");
    EXPECT_FALSE(modem->AttemptingConnect());
    // After the abort, the port's trigger-timer handler is gone too.
    EXPECT_FALSE(port->OnTriggerTimer);
}

TEST_F(Dialer, ThirteenLinesThenTheOldestScrollsAway) {
    TTvxCustomModemDialer d(modem, "1", 1, 1, 0);
    TDialerForm f(d);
    // The placeholder text stays until Prepare clears the lines.
    EXPECT_EQ(f.Line(0), "Place holder");
    f.Prepare();
    EXPECT_EQ(f.Line(0), "");
    // The form holds 13 lines. Fifteen waits push out the first two, leaving "Waiting . . . 3" to
    // "Waiting . . . 15".
    for (int i = 1; i <= 15; ++i) d.OnWaiting(i);
    EXPECT_EQ(f.LinesUsed(), 13);
    EXPECT_EQ(f.Line(0), "Waiting . . . 3");
    EXPECT_EQ(f.Line(12), "Waiting . . . 15");
    // A wait count rewrites the last line rather than adding one.
    d.OnWaitCount(9);
    EXPECT_EQ(f.Line(12), "Waiting . . . 9");
    EXPECT_EQ(f.Line(11), "Waiting . . . 14");
}

}  // namespace
