// TTvxModem over a port component on a pty with the simulated modem.
#include "components/TvModem.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/errors.h"
#include "engine/exceptions.h"
#include "modem_fixture.h"
#include "platform/clock.h"

using namespace tvx;
using namespace tvx::modem;

namespace {

// The pty port for the simulated modem. The memory-line test uses 44.
constexpr int kPort = 43;

struct ModemComponent : ::testing::Test {
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override {
        platform::processMessages();
        // Re-installs the Linux device layer in case a test installed the memory device.
        installLinuxDevice();
    }
};

// Every OnModemEvent in order, with the thread it came on.
struct EventLog {
    struct Ev {
        TModemStatus what;
        int32_t data;
    };
    std::vector<Ev> events;
    // Stays true once any event arrives off the main thread.
    bool offMainThread = false;
    void attach(TTvxModem& m) {
        // Replaces any OnModemEvent set before. Each event is logged with its status and data.
        m.OnModemEvent = [this](TTvxCustomModem*, TModemStatus w, int32_t d) {
            if (!platform::isMainThread()) offMainThread = true;
            events.push_back({w, d});
        };
    }
    bool has(TModemStatus w) const {
        for (auto& e : events)
            if (e.what == w) return true;
        return false;
    }
    // Returns whether an event with status w arrived within ms milliseconds.
    bool waitFor(TModemStatus w, uint32_t ms = 5000) {
        return test::waitFor([&] { return has(w); }, ms);
    }
    std::vector<TModemStatus> whats() const {
        std::vector<TModemStatus> v;
        for (auto& e : events) v.push_back(e.what);
        return v;
    }
};

TEST_F(ModemComponent, DefaultsAndPortFoundOnTheOwner) {
    TTvxComponent owner;
    auto* port = new TTvxComPort(&owner);
    auto* modem = new TTvxModem(&owner);
    // A modem with the same owner picks up the port without SetComPort.
    EXPECT_EQ(modem->ComPort(), port);
    EXPECT_EQ(modem->InitCmd(), "ATZ^M");
    EXPECT_EQ(modem->DialCmd(), "ATDT");
    EXPECT_EQ(modem->DialTerm(), "^M");
    EXPECT_EQ(modem->DialCancel(), "^M");
    EXPECT_EQ(modem->HangupCmd(), "+++~~~ATH0^M");
    EXPECT_EQ(modem->ConfigCmd(), "ATE1Q0X1V1^M");
    EXPECT_EQ(modem->AnswerCmd(), "ATA^M");
    const std::string rsp[] = {modem->OkMsg(),    modem->ConnectMsg(),   modem->BusyMsg(),
                               modem->VoiceMsg(), modem->NoCarrierMsg(), modem->NoDialToneMsg(),
                               modem->ErrorMsg(), modem->RingMsg()};
    const std::string want[] = {"OK",         "CONNECT",     "BUSY",  "VOICE",
                                "NO CARRIER", "NO DIALTONE", "ERROR", "RING"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rsp[i], want[i]);
    EXPECT_TRUE(modem->DataCompressionTags().tags().empty());
    EXPECT_TRUE(modem->ErrorCorrectionTags().tags().empty());
    EXPECT_TRUE(modem->LockDTE());
    EXPECT_EQ(modem->DialTimeout(), 60u);
    EXPECT_EQ(modem->AnswerTimeout(), 60u);
    EXPECT_EQ(modem->DelayFactor(), 2u);
    EXPECT_EQ(modem->CmdTimeout(), 182u);
    EXPECT_EQ(modem->DTRDropHold(), 8u);
    EXPECT_EQ(modem->CharDelay(), 0u);
    EXPECT_EQ(modem->TildeDelay(), 9u);
    EXPECT_EQ(modem->RingWaitTimeout(), 182u);
    EXPECT_FALSE(modem->Started());
    // Strings keep their type's length; tags go over without gaps.
    modem->SetDialCmd(std::string(50, 'D'));
    // A 50-character command is cut to 40.
    EXPECT_EQ(modem->DialCmd().size(), 40u);
    TTagSet t;
    t.String2 = "ARQ";
    t.String5 = "LAPM";
    modem->SetErrorCorrectionTags(t);
    // Empty tag strings are skipped: String2 and String5 become a two-entry list in order.
    EXPECT_EQ(modem->ErrorCorrectionTags().tags(), (std::vector<std::string>{"ARQ", "LAPM"}));
    // The port going away empties ComPort.
    delete port;
    EXPECT_EQ(modem->ComPort(), nullptr);
    EXPECT_THROW(modem->Dial("1"), EPortNotAssigned);
    EXPECT_THROW(modem->SetStarted(true), EPortNotAssigned);
}

struct Rig {
    explicit Rig(int n) : sim(n) {
        port.SetComNumber(static_cast<uint16_t>(n));
        modem.SetComPort(&port);
        TTagSet ec, dc;
        ec.String1 = "ARQ";
        ec.String2 = "V34";
        dc.String1 = "42BIS";
        dc.String2 = "MNP5";
        modem.SetErrorCorrectionTags(ec);
        modem.SetDataCompressionTags(dc);
        // A shorter tilde delay shortens the pauses of the "+++~~~ATH0^M" hang-up.
        modem.SetTildeDelay(5);
        log.attach(modem);
    }
    ~Rig() {
        // Stops the modem and closes the port before the members are destroyed. sim is destroyed
        // last.
        modem.SetStarted(false);
        port.SetOpen(false);
    }
    test::SimOnPty sim;
    TTvxComPort port;
    TTvxModem modem;
    EventLog log;
};

TEST_F(ModemComponent, EventsArriveOnTheMainThreadEachFollowedByModemEvent) {
    Rig r(kPort);
    std::vector<std::string> order;
    int32_t speed = 0;
    r.modem.OnModemConnect = [&](TTvxCustomModem*) { order.push_back("connect"); };
    r.modem.OnGotLineSpeed = [&](TTvxCustomModem*, int32_t s) {
        speed = s;
        order.push_back("speed");
    };
    r.modem.OnGotErrCorrection = [&](TTvxCustomModem*) { order.push_back("ec"); };
    r.modem.OnGotDataCompression = [&](TTvxCustomModem*) { order.push_back("dc"); };
    r.modem.OnModemIsConnected = [&](TTvxCustomModem*) { order.push_back("connected"); };
    // Any operation starts the modem, opening the port (AutoOpen).
    r.modem.Dial("5551000");
    EXPECT_TRUE(r.modem.Started());
    EXPECT_TRUE(r.port.Open());
    EXPECT_TRUE(r.modem.AttemptingConnect());
    ASSERT_TRUE(r.log.waitFor(msModemIsConnected));
    // Every handler ran on the main thread, and each specific event was followed by its
    // OnModemEvent.
    EXPECT_FALSE(r.log.offMainThread);
    EXPECT_EQ(order, (std::vector<std::string>{"connect", "speed", "ec", "dc", "connected"}));
    EXPECT_EQ(speed, 14400);
    EXPECT_EQ(r.log.whats(),
              (std::vector<TModemStatus>{msModemConnect, msGotLineSpeed, msGotErrCorrection,
                                         msGotDataCompression, msModemIsConnected}));
    EXPECT_EQ(r.log.events[1].data, 14400);
    EXPECT_EQ(r.modem.LineSpeed(), 14400);
    // Hang up by command: the outcome is the command-processed event's.
    platform::sleepMs(300);
    TModemStatus outcome = msModemError;
    int32_t outcomeData = -1;
    r.modem.OnCommandProcessed = [&](TTvxCustomModem*, TModemStatus w, int32_t d) {
        outcome = w;
        outcomeData = d;
    };
    r.log.events.clear();
    r.modem.Hangup();
    ASSERT_TRUE(r.log.waitFor(msCommandProcessed));
    EXPECT_EQ(outcome, msModemOk);
    EXPECT_EQ(outcomeData, 0);
    EXPECT_EQ(r.log.events.back().what, msCommandProcessed);
    // OnCommandProcessed receives 0 as its data, while the logged event carries the outcome status
    // msModemOk as its data.
    EXPECT_EQ(r.log.events.back().data, msModemOk);
    EXPECT_TRUE(test::waitFor([&] { return !r.sim.sim.connected(); }));
}

TEST_F(ModemComponent, BusyGivesConnectFailedThenBusyAndCountsDown) {
    Rig r(kPort);
    r.sim.sim.setOutcome("13", DialOutcome::Busy);
    r.modem.Dial("13");
    ASSERT_TRUE(r.log.waitFor(msModemBusy));
    // A failed dial reports msConnectFailed before the specific reason.
    EXPECT_EQ(r.log.whats(), (std::vector<TModemStatus>{msConnectFailed, msModemBusy}));
    // The countdown: with DialTimeout 3, two counts, then failed and timed out.
    r.sim.sim.setOutcome("14", DialOutcome::Silent);
    r.modem.SetDialTimeout(3);
    std::vector<uint16_t> counts;
    r.modem.OnDialCount = [&](TTvxCustomModem*, uint16_t left) { counts.push_back(left); };
    r.log.events.clear();
    r.modem.Dial("14");
    ASSERT_TRUE(r.log.waitFor(msDialTimedOut));
    // A dial timeout of 3 gives the counts 2 and 1, then the failure and the time-out.
    EXPECT_EQ(counts, (std::vector<uint16_t>{2, 1}));
    EXPECT_EQ(r.log.whats(), (std::vector<TModemStatus>{msDialCount, msDialCount, msConnectFailed,
                                                        msDialTimedOut}));
}

TEST_F(ModemComponent, BusyEngineRefusesChangesAndBadCalls) {
    Rig r(kPort);
    r.sim.sim.setOutcome("15", DialOutcome::Silent);
    // An empty number is ignored without raising.
    r.modem.Dial("");  // nothing, and nothing raised
    EXPECT_FALSE(r.modem.AttemptingConnect());
    EXPECT_THROW(r.modem.AutoAnswer(0), EBadArgument);
    EXPECT_THROW(r.modem.CancelCall(), EModemNotDialing);
    r.modem.Dial("15");
    // While dialing, command strings, responses, tags and commands are refused, and the old values
    // are kept.
    EXPECT_THROW(r.modem.SetDialCmd("ATDP"), EModemBusy);
    EXPECT_EQ(r.modem.DialCmd(), "ATDT");
    EXPECT_THROW(r.modem.SetBusyMsg("BUSY!"), EModemBusy);
    EXPECT_THROW(r.modem.SetErrorCorrectionTags(TTagSet{}), EModemBusy);
    EXPECT_THROW(r.modem.SendCommand("AT^M"), EModemBusy);
    EXPECT_THROW(r.modem.Hangup(), EModemBusy);
    // Timing setters are accepted while busy and take effect in the engine at once.
    r.modem.SetDialTimeout(20);  // timings go to the engine at once
    EXPECT_EQ(r.modem.DialTimeout(), 20u);
    // A negative extension is accepted without error.
    r.modem.ExtendConnectAttempt(-5);
    r.modem.CancelCall();
    EXPECT_FALSE(r.modem.AttemptingConnect());
    // Once the call is cancelled, command setters work again.
    r.modem.SetDialCmd("ATDP");
    EXPECT_EQ(r.modem.DialCmd(), "ATDP");
}

TEST_F(ModemComponent, CommandWaitsHaveADeadlineOfTheirOwn) {
    Rig r(kPort);
    EXPECT_EQ(r.modem.SendCommandAndWait("AT^M"), msModemOk);
    EXPECT_EQ(r.modem.SendCommandAndWait("ATJUNK^M"), msModemError);
    // A dead modem: the command time-out answers.
    r.sim.sim.stop();
    r.modem.SetCmdTimeout(4);
    // The simulated modem no longer answers, so the 4-unit command time-out decides the result.
    EXPECT_EQ(r.modem.SendCommandAndWait("AT^M"), msCmdTimedOut);
    // The deadline: the command time-out, the string's pauses and a margin.
    EXPECT_EQ(r.modem.CommandDeadlineMs("AT~^M"), (4u + 5u) * 55u + 2000u);
}

TEST_F(ModemComponent, PortClosingStopsTheModem) {
    Rig r(kPort);
    r.modem.SetStarted(true);
    EXPECT_TRUE(r.modem.Started());
    // Closing the port stops the modem with it.
    r.port.SetOpen(false);
    EXPECT_FALSE(r.modem.Started());
    // Any operation opens the port and starts it again.
    EXPECT_EQ(r.modem.SendCommandAndWait("AT^M"), msModemOk);
    EXPECT_TRUE(r.port.Open());
}

TEST_F(ModemComponent, AnswersAfterTwoRingsOnTheMemoryLine) {
    memdev::installMemoryDevice();
    test::SimOnMemory sim(kPort + 1);
    TTvxComPort port;
    // The port uses the "other" device layer, whose InstallDeviceLayer hook installs the memory
    // device.
    port.SetDeviceLayer(dlOther);
    port.InstallDeviceLayer = [] { memdev::installMemoryDevice(); };
    port.SetComNumber(kPort + 1);
    TTvxModem modem;
    modem.SetComPort(&port);
    EventLog log;
    log.attach(modem);
    // The modem answers after two rings.
    modem.AutoAnswer(2);
    sim.sim.incomingCall(5);
    ASSERT_TRUE(log.waitFor(msModemIsConnected));
    const auto w = log.whats();
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w[0], msModemOk);  // the "AT" before waiting
    EXPECT_EQ(w[1], msCommandProcessed);
    EXPECT_EQ(w[2], msModemRing);
    EXPECT_EQ(w[3], msModemRing);
    EXPECT_TRUE(port.DCD());
    // The far end hangs up: carrier goes, the modem is idle and can wait again.
    sim.sim.remoteHangup();
    EXPECT_TRUE(test::waitFor([&] { return !port.DCD(); }));
    // Once carrier is gone, the modem accepts a new auto-answer. Cleanup is manual here because no
    // Rig is used.
    modem.AutoAnswer(2);
    modem.SetStarted(false);
    port.SetOpen(false);
}

}  // namespace
