// The line device over a modem line on the simulated modem (a pty whose
// master runs the simulation): dialing with its outcomes and retries,
// answering, cancelling in every state, carrier loss, the display, the log
// and that a device is never left held or opened without need.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "components/TvPort.h"
#include "components/TvTapi.h"
#include "engine/errors.h"
#include "engine/exceptions.h"
#include "modem/modem_fixture.h"
#include "platform/messages.h"
#include "telephony/modemline.h"
#include "telephony/simline.h"

namespace tvx {
namespace {

using telephony::SimulatedLines;

// Descriptors of this process open on path.
int openCount(const std::string& path) {
    // Walks /proc/self/fd and counts the entries whose link target is exactly path; entries that
    // are not links, such as . and .., fail readlink and are skipped. Returns -1 when the
    // directory cannot be opened. link is zeroed and filled with at most its size less one, so it
    // stays terminated.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        char link[512] = {};
        const std::string p = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t r = readlink(p.c_str(), link, sizeof link - 1);
        if (r > 0 && path == link) ++n;
    }
    closedir(d);
    return n;
}

// The whole file as a string; a missing file gives an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TapiTest : public ::testing::Test {
  public:
    // Everything sits on one owner, so the device finds its port, display and log without being
    // told. The lines use fast timings, the device gets one attempt and a one-second retry wait,
    // and each device callback appends its name to events in order.
    void SetUp() override {
        platform::setMainThread();
        sim = std::make_shared<SimulatedLines>("Sim line", test::fastScript());
        path = sim->devicePath();
        port = new TTvxComPort(&owner);
        port->SetComNumber(1);
        port->AutoOpen = false;
        // tmAuto becomes tmOn once the device takes the port, as the first test checks.
        port->TapiMode = tmAuto;
        // What the terminal does in the program: every byte is read.
        port->OnTriggerAvail = [](TTvxCustomComPort* cp, uint16_t count) {
            for (uint16_t i = 0; i < count; ++i) cp->GetChar();
        };
        display = new TTvxTapiStatus(&owner);
        history = new TTvxTapiLog(&owner);
        history->TapiHistoryName = dir.file("TVXTAPI.HIS");
        dev = new TTvxTapiDevice(&owner);
        dev->SetLines(sim);
        dev->SelectedDevice = "Sim line";
        dev->RetryWait = 1;
        dev->MaxAttempts = 1;
        dev->OnTapiConnect = [this](TTvxCustomTapiDevice*) { events.push_back("connect"); };
        dev->OnTapiFail = [this](TTvxCustomTapiDevice*) { events.push_back("fail"); };
        dev->OnTapiPortOpen = [this](TTvxCustomTapiDevice*) { events.push_back("open"); };
        dev->OnTapiPortClose = [this](TTvxCustomTapiDevice*) { events.push_back("close"); };
    }
    void TearDown() override {
        // Only the device is deleted here; the other components belong to owner.
        // CancelInEveryState calls TearDown and SetUp itself between its cases.
        delete dev;
        dev = nullptr;
    }

    bool waitEvent(const std::string& e, uint32_t ms = 8000) {
        // Succeeds as soon as e appears anywhere in events, not only as the latest one.
        return test::waitFor(
            [&] { return std::find(events.begin(), events.end(), e) != events.end(); }, ms);
    }
    bool waitState(int s, uint32_t ms = 8000) {
        return test::waitFor([&] { return dev->State() == s; }, ms);
    }
    bool shown(const std::string& text) const {
        // A prefix match, so a line with more text after it still counts.
        for (const auto& l : display->Lines)
            if (l.rfind(text, 0) == 0) return true;
        return false;
    }
    // The history without its time stamps.
    std::vector<std::string> historyLines() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(history->TapiHistoryName));
        std::string line;
        while (std::getline(in, line)) {
            // Drops everything up to and including the first " : "; lines without one are kept
            // whole. Each finished call leaves an empty line in the file, which is why expected
            // lists end with an empty string.
            const size_t at = line.find(" : ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 3));
        }
        return out;
    }
    void expectDeviceFree() {
        // Free means idle, port closed, no descriptor of this process on the line's device, and an
        // exclusive non-blocking flock through a fresh open succeeding.
        EXPECT_EQ(dev->State(), tsIdle);
        EXPECT_FALSE(port->Open());
        EXPECT_EQ(openCount(path), 0) << "the line's device is still held";
        // And another program could take it now.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
    void connect(const std::string& number = "5551234") {
        // On failure the message lists the commands the modem received in brackets and the display
        // lines in braces. The ASSERT only leaves this helper, so callers check HasFatalFailure
        // where it matters.
        dev->Dial(number);
        ASSERT_TRUE(waitEvent("connect")) << [&] {
            std::string s;
            for (auto& c : sim->modem().commands()) s += "[" + c + "]";
            for (auto& l : display->Lines) s += "{" + l + "}";
            return s;
        }();
    }

    test::TempDir dir;
    // Shared with the device through SetLines, so the test drives the same simulated modem the
    // device dials on.
    std::shared_ptr<SimulatedLines> sim;
    std::string path;
    TTvxComponent owner;
    TTvxComPort* port = nullptr;
    TTvxTapiStatus* display = nullptr;
    TTvxTapiLog* history = nullptr;
    TTvxTapiDevice* dev = nullptr;
    std::vector<std::string> events;
};

TEST_F(TapiTest, FindsItsPartnersAndTakesThePortOver) {
    // Nothing was assigned: the device found port, display and log on the same owner and moved the
    // port's mode from tmAuto to tmOn.
    EXPECT_EQ(dev->ComPort(), port);
    EXPECT_EQ(dev->StatusDisplay(), display);
    EXPECT_EQ(dev->TapiLog(), history);
    EXPECT_EQ(port->TapiMode, tmOn);
    EXPECT_EQ(dev->State(), tsIdle);
    EXPECT_EQ(dev->TapiDevices(), std::vector<std::string>{"Sim line"});
}

TEST_F(TapiTest, DialConnectsHandsThePortOverAndHangsUp) {
    connect();
    EXPECT_EQ((std::vector<std::string>{"open", "connect"}), events);
    EXPECT_EQ(dev->State(), tsConnected);
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(port->Baud(), 115200) << "the device keeps the line's own rate";
    EXPECT_TRUE(sim->modem().connected());
    // The modem records the dial command without its AT prefix.
    EXPECT_TRUE(sim->modem().waitCommand("DT5551234", 100));
    // The display showed the call and closed on the connection.
    EXPECT_EQ(display->Heading, "Dialing:");
    EXPECT_EQ(display->Number, "5551234");
    EXPECT_EQ(display->Device, "Sim line");
    EXPECT_EQ(display->Attempt, 1);
    EXPECT_EQ(display->TotalAttempts, 1);
    EXPECT_TRUE(shown("Connected!"));
    // The display hides once connected, keeping its lines.
    EXPECT_FALSE(display->Visible);

    // Data goes through the port to the host behind the modem and back.
    std::string got;
    // Replaces the fixture's reader so what comes back is kept.
    port->OnTriggerAvail = [&](TTvxCustomComPort* cp, uint16_t count) {
        for (uint16_t i = 0; i < count; ++i) got += cp->GetChar();
    };
    port->PutString("ping");
    ASSERT_TRUE(test::waitFor([&] { return got.find("ping") != std::string::npos; }));

    // Hanging up a connected call does not end at once: CancelCall gives false, and close arrives
    // later.
    EXPECT_FALSE(dev->CancelCall());
    ASSERT_TRUE(waitEvent("close", 10000));
    expectDeviceFree();
    EXPECT_TRUE(test::waitFor([&] { return !sim->modem().connected(); }, 3000))
        << "the modem was not hung up";
    // dropped follows connected when the call ends by our own hang-up.
    EXPECT_EQ(historyLines(),
              (std::vector<std::string>{"call started", "  dialing 5551234", "  connected",
                                        "  dropped", "call finished", ""}));
}

TEST_F(TapiTest, FailedCallsSayWhyAndLeaveTheDeviceFree) {
    struct Case {
        modem::DialOutcome outcome;
        const char* shown;
        const char* logged;
    };
    // No carrier and no dial tone give the same display text and the same log line.
    const Case cases[] = {
        {modem::DialOutcome::Busy, "Called number is busy", "  busy"},
        {modem::DialOutcome::NoCarrier, "Dial failed/no connection", "  dial failed"},
        {modem::DialOutcome::NoDialtone, "Dial failed/no connection", "  dial failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        events.clear();
        // The history is removed for each case, so every list holds a single call.
        std::remove(history->TapiHistoryName.c_str());
        sim->modem().setOutcome("777", c.outcome);
        dev->Dial("777");
        ASSERT_TRUE(waitEvent("fail"));
        // Only fail: the port was never opened, so there is no open or close.
        EXPECT_EQ(events, std::vector<std::string>{"fail"});
        EXPECT_TRUE(shown(c.shown));
        EXPECT_FALSE(display->Visible);
        expectDeviceFree();
        EXPECT_EQ(historyLines(),
                  (std::vector<std::string>{"call started", "  dialing 777", c.logged, "  dropped",
                                            "call finished", ""}));
    }
}

TEST_F(TapiTest, RetriesAfterTheWaitUpToMaxAttempts) {
    // Two attempts two seconds apart, both answered busy.
    dev->MaxAttempts = 2;
    dev->RetryWait = 2;
    sim->modem().setOutcome("555", modem::DialOutcome::Busy);
    dev->Dial("555");
    ASSERT_TRUE(waitState(tsWaitRetry));
    // Between attempts the device lets go of the line.
    EXPECT_EQ(openCount(path), 0) << "the line is closed while waiting";
    EXPECT_TRUE(display->Visible);
    ASSERT_TRUE(
        test::waitFor([&] { return shown("Waiting for next retry...[elapsed seconds: 1]"); }));
    // The wait replaces its own line rather than adding one per second.
    int waiting = 0;
    for (const auto& l : display->Lines) waiting += l.rfind("Waiting for next retry", 0) == 0;
    EXPECT_EQ(waiting, 1);
    ASSERT_TRUE(test::waitFor([&] { return display->Attempt == 2; }, 4000));
    EXPECT_EQ(display->TotalAttempts, 2);
    ASSERT_TRUE(waitEvent("fail"));
    int dials = 0;
    // Two dials of 555 in the modem's command list, one per attempt.
    for (const auto& c : sim->modem().commands()) dials += c.find("DT555") != std::string::npos;
    EXPECT_EQ(dials, 2);
    expectDeviceFree();
    const auto lines = historyLines();
    // Each attempt logs busy, but the call finishes only once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  busy"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "call finished"), 1);
}

TEST_F(TapiTest, ADeviceInUseFailsTheCallWithoutTakingIt) {
    // Another holder of the line: its own descriptor with an exclusive flock, as another program
    // would take it.
    const int other = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    dev->Dial("123");
    ASSERT_TRUE(waitEvent("fail"));
    EXPECT_TRUE(shown("Device is in use by another application"));
    EXPECT_EQ(openCount(path), 1) << "only the other program's hold";
    ::close(other);
    expectDeviceFree();
}

TEST_F(TapiTest, AnswersAfterTheRingsAsked) {
    dev->AnswerOnRing = 2;
    // Only listens; the state is tsWaitCall at once.
    dev->AutoAnswer();
    EXPECT_EQ(dev->State(), tsWaitCall);
    // The line listens now; the call rings until answered.
    test::waitFor([] { return false; }, 200);
    // The call offers more rings than AnswerOnRing asks for, so the device answers on the second.
    sim->modem().incomingCall(6);
    ASSERT_TRUE(waitEvent("connect"));
    EXPECT_EQ(display->Heading, "Answering:");
    EXPECT_EQ(display->Attempt, 1);
    EXPECT_EQ(display->TotalAttempts, 1);
    // Offered, two rings, then answered.
    std::vector<std::string> seen;
    for (const auto& l : display->Lines)
        if (l == "Offering line..." || l == "Ringing" || l == "Connected!") seen.push_back(l);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Offering line...", "Ringing", "Ringing", "Connected!"}));
    EXPECT_TRUE(port->Open());
    EXPECT_TRUE(sim->modem().connected());
    const auto lines = historyLines();
    // No call finished line, as the call is still up when the history is read.
    EXPECT_EQ(lines, (std::vector<std::string>{"call started", "  accepting", "  answering",
                                               "  connected"}));
}

TEST_F(TapiTest, ACallerWhoHangsUpBeforeTheAnswerLeavesNoRingsForTheNext) {
    dev->AnswerOnRing = 3;
    dev->AutoAnswer();
    test::waitFor([] { return false; }, 200);
    // Two rings, then the caller gives up: the line waits for calls again.
    sim->modem().incomingCall(2);
    // The state passes tsOffered on the first ring and returns to tsWaitCall once the rings stop,
    // with no event raised and the port left closed.
    ASSERT_TRUE(waitState(tsOffered));
    ASSERT_TRUE(waitState(tsWaitCall, 10000));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(port->Open());
    // The next caller is answered on its own third ring, not its first.
    sim->modem().incomingCall(6);
    ASSERT_TRUE(waitEvent("connect"));
    // The display starts afresh with the new call: one Offering line and three rings, none carried
    // over from the first caller.
    std::vector<std::string> seen;
    for (const auto& l : display->Lines)
        if (l == "Offering line..." || l == "Ringing" || l == "Connected!") seen.push_back(l);
    EXPECT_EQ(seen, (std::vector<std::string>{"Offering line...", "Ringing", "Ringing", "Ringing",
                                              "Connected!"}));
    EXPECT_TRUE(port->Open());
}

TEST_F(TapiTest, CarrierLossAfterConnectClosesThePort) {
    connect();
    // The far end drops the call, and the device closes the port on its own.
    sim->modem().remoteHangup();
    ASSERT_TRUE(waitEvent("close", 10000));
    expectDeviceFree();
    EXPECT_EQ(events, (std::vector<std::string>{"open", "connect", "close"}));
}

TEST_F(TapiTest, CancelInEveryState) {
    struct Case {
        const char* name;
        std::function<void(TapiTest&)> reach;
        int state;
        bool idleAtOnce;  // CancelCall returns true
        std::vector<std::string> events;
    };
    // Twenty-second dial and answer times keep the device in the in-progress and answering states
    // long enough to cancel there.
    const auto slowScript = [] {
        modem::SimScript s = test::fastScript();
        s.dialMs = 20000;
        s.answerMs = 20000;
        return s;
    };
    // Each reach puts a fresh device into the named state. Cancelling before a connection raises
    // only fail, except from idle and from the retry wait, which raise nothing; the connected case
    // sees open, connect and close.
    const Case cases[] = {
        {"idle", [](TapiTest&) {}, tsIdle, true, {}},
        {"call requested",
         [](TapiTest& t) { t.dev->Dial("42"); },
         tsCallRequested,
         false,
         {"fail"}},
        {"in progress",
         [](TapiTest& t) {
             t.dev->Dial("42");
             ASSERT_TRUE(t.waitState(tsInProgress));
             ASSERT_TRUE(t.sim->modem().waitCommand("DT42", 3000));
         },
         tsInProgress,
         false,
         {"fail"}},
        {"waiting to retry",
         [](TapiTest& t) {
             // Busy must come quickly here, while the 60 s retry wait holds the device in
             // tsWaitRetry.
             t.sim->modem().setScript(test::fastScript());
             t.dev->MaxAttempts = 3;
             t.dev->RetryWait = 60;
             t.sim->modem().setOutcome("42", modem::DialOutcome::Busy);
             t.dev->Dial("42");
             ASSERT_TRUE(t.waitState(tsWaitRetry));
         },
         tsWaitRetry,
         true,
         {}},
        {"waiting for a call",
         [](TapiTest& t) { t.dev->AutoAnswer(); },
         tsWaitCall,
         true,
         {"fail"}},
        {"offered",
         [](TapiTest& t) {
             // Nine rings asked for and twenty offered, so the device stays in tsOffered.
             t.dev->AnswerOnRing = 9;
             t.dev->AutoAnswer();
             t.sim->modem().incomingCall(20);
             ASSERT_TRUE(t.waitState(tsOffered));
         },
         tsOffered,
         false,
         {"fail"}},
        {"answering",
         [](TapiTest& t) {
             // Answers on the first ring and, with the slow answer time, stays in tsAnswering.
             t.dev->AnswerOnRing = 1;
             t.dev->AutoAnswer();
             t.sim->modem().incomingCall(20);
             ASSERT_TRUE(t.waitState(tsAnswering));
         },
         tsAnswering,
         false,
         {"fail"}},
        {"connected",
         [](TapiTest& t) { t.connect(); },
         tsConnected,
         false,
         {"open", "connect", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The device and the simulated line are made anew for each case, so no state of the last
        // case carries over to them.
        TearDown();
        sim.reset();
        events.clear();
        SetUp();
        sim->modem().setScript(slowScript());
        // The connected case must connect within the wait, so it dials with fast timings.
        if (std::string(c.name) == "connected") sim->modem().setScript(test::fastScript());
        c.reach(*this);
        // An ASSERT inside reach only leaves the lambda; this stops the test rather than
        // cancelling from the wrong state.
        if (HasFatalFailure()) return;
        ASSERT_EQ(dev->State(), c.state);
        EXPECT_EQ(dev->CancelCall(), c.idleAtOnce);
        ASSERT_TRUE(waitState(tsIdle, 10000));
        // Whatever the line still sends afterwards changes nothing.
        test::waitFor([] { return false; }, 300);
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(display->Visible);
        expectDeviceFree();
        // The history is checked only where a call was under way: dropped after a connection,
        // cancelled otherwise.
        if (c.state != tsIdle && c.state != tsWaitRetry) {
            const auto lines = historyLines();
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                c.state == tsConnected ? "  dropped" : "  cancelled"),
                      lines.end());
        }
        // The device works again straight away.
        sim->modem().setScript(test::fastScript());
        events.clear();
        dev->MaxAttempts = 1;
        // One attempt with fast timings: after the cancel the device must connect and hang up
        // again.
        connect("9");
        EXPECT_FALSE(dev->CancelCall());
        ASSERT_TRUE(waitEvent("close", 10000));
    }
}

TEST_F(TapiTest, ReadinessErrors) {
    // Returns the ErrorCode of any ETvxException thrown, and 0 when none is.
    const auto codeOf = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const ETvxException& e) {
            return e.ErrorCode;
        }
        return 0;
    };
    // A selected name that no line has is refused before anything starts.
    dev->SelectedDevice = "No such line";
    EXPECT_EQ(codeOf([&] { dev->Dial("1"); }), ecTapiNoSelect);
    EXPECT_EQ(dev->State(), tsIdle);
    dev->SelectedDevice = "Sim line";
    port->TapiMode = tmOff;
    EXPECT_EQ(codeOf([&] { dev->Dial("1"); }), ecTapiNotSet);
    port->TapiMode = tmAuto;  // switched on by the check
    dev->AutoAnswer();
    EXPECT_EQ(port->TapiMode, tmOn);
    // While waiting for a call, both Dial and a second AutoAnswer are refused; CancelCall then
    // returns true straight from that state.
    EXPECT_EQ(codeOf([&] { dev->Dial("1"); }), ecTapiBusy);
    EXPECT_EQ(codeOf([&] { dev->AutoAnswer(); }), ecTapiBusy);
    EXPECT_TRUE(dev->CancelCall());
    dev->SetComPort(nullptr);
    EXPECT_EQ(codeOf([&] { dev->Dial("1"); }), ecPortNotAssigned);
    dev->SetComPort(port);
    // A line whose device is gone cannot take calls.
    auto gone = std::make_shared<telephony::ModemLineSet>(
        std::vector<telephony::LineConfig>{{"Gone", dir.file("ttyUSB9"), "", "ATDT"}});
    // The configured device path does not exist in the temp directory, so answering fails with the
    // line layer's leNoDevice and the state stays idle.
    dev->SetLines(gone);
    dev->SelectedDevice = "Gone";
    EXPECT_EQ(codeOf([&] { dev->AutoAnswer(); }), telephony::leNoDevice);
    EXPECT_EQ(dev->State(), tsIdle);
}

TEST_F(TapiTest, ConfigDialogChangesTheLine) {
    telephony::LineConfig seen;
    // Gets the line's configuration to edit; returning true keeps the changes, the new name
    // included.
    dev->OnConfigDialog = [&](telephony::LineConfig& c) {
        seen = c;
        c.Name = "Renamed";
        c.InitCmd = "ATZ";
        return true;
    };
    dev->ShowConfigDialog();
    EXPECT_EQ(seen.Name, "Sim line");
    EXPECT_EQ(seen.Device, path);
    EXPECT_EQ(dev->SelectedDevice, "Renamed");
    EXPECT_EQ(dev->TapiDevices(), std::vector<std::string>{"Renamed"});
    EXPECT_EQ(sim->config(0).InitCmd, "ATZ");
    // The init command goes out before the dial.
    connect();
    const auto cmds = sim->modem().commands();
    ASSERT_GE(cmds.size(), 2u);
    // Commands are recorded without AT, so the init command shows as Z, second from the end.
    EXPECT_EQ(cmds[cmds.size() - 2], "Z");
}

TEST(TapiListing, NeverOpensADevice) {
    // A pty slave stands for a modem; an inotify watch sees every open of it.
    test::PtyPair pty(7);
    const std::string slave = pty.path();
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, slave.c_str(), IN_OPEN), 0);
    test::TempDir root;
    ASSERT_EQ(::mkdir(root.file("serial").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(root.file("serial/by-id").c_str(), 0700), 0);
    // Links under serial/by-id and the ttyACM and ttyUSB names all point to the pty; ttyUSB3 is a
    // plain file and must be left out.
    ASSERT_EQ(::symlink(slave.c_str(), root.file("serial/by-id/usb-Modem_1").c_str()), 0);
    ASSERT_EQ(::symlink(slave.c_str(), root.file("ttyACM0").c_str()), 0);
    ASSERT_EQ(::symlink(slave.c_str(), root.file("ttyUSB10").c_str()), 0);
    ASSERT_EQ(::symlink(slave.c_str(), root.file("ttyUSB2").c_str()), 0);
    std::ofstream(root.file("ttyUSB3")) << "not a device";
    const std::string top = root.file("");
    // The root path without its trailing slash. The expected order puts the by-id link first, then
    // ttyUSB2 before ttyUSB10, so numbers compare as numbers, and ttyACM0 last.
    EXPECT_EQ(telephony::presentSerialDevices(top.substr(0, top.size() - 1)),
              (std::vector<std::string>{root.file("serial/by-id/usb-Modem_1"), root.file("ttyUSB2"),
                                        root.file("ttyUSB10"), root.file("ttyACM0")}));
    platform::setMainThread();
    TTvxComponent owner;
    auto* port = new TTvxComPort(&owner);
    port->TapiMode = tmAuto;
    auto* dev = new TTvxTapiDevice(&owner);
    dev->SetLines(std::make_shared<telephony::ModemLineSet>(std::vector<telephony::LineConfig>{
        {"USB modem", slave, "ATZ", "ATDT"}, {"", slave, "", ""}}));
    // A line with an empty name is listed as <noname>.
    EXPECT_EQ(dev->TapiDevices(), (std::vector<std::string>{"USB modem", "<noname>"}));
    dev->SelectedDevice = "USB modem";
    // The dialog declines, so nothing changes; neither the listing nor the dialog may open the
    // device.
    dev->OnConfigDialog = [](telephony::LineConfig&) { return false; };
    dev->ShowConfigDialog();
    alignas(inotify_event) char buf[sizeof(inotify_event) + 256];
    // The watch is non-blocking, so a read fails when no IN_OPEN event was queued.
    EXPECT_LT(::read(in, buf, sizeof buf), 0) << "a device was opened";
    ::close(in);
}

// The line device's own codes raise their own classes wherever a code is
// turned into an exception, with the code and its text kept.
TEST(TapiCodes, RaiseTheirOwnClasses) {
    struct Case {
        int32_t code;
        const char* text;
        std::function<bool(const ETapi&)> is;
    };
    // Turns a null pointer of the wanted class into a predicate that checks the caught ETapi with
    // dynamic_cast.
    const auto is = [](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return [](const ETapi& e) { return dynamic_cast<const T*>(&e) != nullptr; };
    };
    const Case cases[] = {
        {ecTapiBusy, "TAPI already open, dialing or answering", is((ETapiBusy*)nullptr)},
        {ecTapiNotSet, "TapiMode not set in TTvxComPort", is((ETapiNotSet*)nullptr)},
        {ecTapiNoSelect, "No TAPI device selected", is((ETapiNoSelect*)nullptr)},
        {ecTapiLoadFail, "Failed to find/load TAPI.DLL", is((ETapiLoadFail*)nullptr)},
        {ecTapiGetAddrFail, "Failed to get TAPI address", is((ETapiGetAddrFail*)nullptr)},
        {ecTapi16Disabled, "TAPI disabled for 16-bit environments", is((ETapi16Disabled*)nullptr)},
        {ecTapiUnexpected, "Unexpected TAPI error", is((ETapiUnexpected*)nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        try {
            // Each code must raise its own class, carrying the code and the exact text; anything
            // that is not an ETapi lands in the last catch.
            raiseForCode(c.code);
            ADD_FAILURE() << "nothing raised";
        } catch (const ETapi& e) {
            EXPECT_TRUE(c.is(e));
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_STREQ(e.what(), c.text);
        } catch (...) {
            ADD_FAILURE() << "not a line-device exception";
        }
    }
}

}  // namespace
}  // namespace tvx
