// The modem engine against the simulated modem on ptys, and on the in-memory
// line where DTR must be seen.
#include "modem/modem.h"

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "modem_fixture.h"
#include "platform/clock.h"

using namespace tvx;
using namespace tvx::modem;
using test::NoticeLog;

namespace {

constexpr int kPort = 41;

struct Engine : ::testing::Test {
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override {
        if (m) DoneModem(m);
        if (h) PortClose(h);
        platform::processMessages();
        installLinuxDevice();
    }
    // Opens the port and starts an engine on it.
    void startOn(int n, ModemConfig cfg = test::defaultConfig()) {
        ASSERT_EQ(test::openPort(h, n), 0);
        // Deliveries offer peeks, as on every port the program opens.
        PortRemoveOptions(h, optDirectReads);
        ASSERT_EQ(InitModem(m, h, cfg), 0);
        AddModemNotify(*m, log.proc());
        ASSERT_EQ(StartModem(*m, true), 0);
    }
    int32_t secondsLeft() {
        std::lock_guard<std::recursive_mutex> g(m->Lock);
        return m->SecondsLeft;
    }
    PortHandle h = 0;
    ModemPtr m;
    NoticeLog log;
};

TEST(CommandStrings, CaretAndTildeRules) {
    struct Case {
        const char* in;
        std::string bytes;
    } cases[] = {
        {"ATZ^M", "ATZ\r"},
        {"AT^m", "AT\r"},
        {"AT^", "AT^"},
        {"^[[0m", "\x1b[0m"},
        {"A^1B", "A^1B"},
        {"+++~~~ATH0^M", "+++ATH0\r"},
        {"^@x", std::string("\0x", 2)},
        {"^_", "\x1f"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ModemCommandBytes(c.in), c.bytes) << c.in;
}

TEST_F(Engine, ASecondCommandWhileOneIsInProgressIsRefused) {
    // Nothing answers on this line, so the first command stays in progress
    // (a live modem could answer between the two calls).
    memdev::installMemoryDevice();
    auto line = memdev::createLine(kPort);
    startOn(kPort);
    EXPECT_EQ(ModemSendCommand(*m, "ATE0^M"), 0);
    EXPECT_EQ(ModemSendCommand(*m, "AT^M"), ecModemBusy);
    EXPECT_NE(ModemState(*m), kStateIdle);
}

TEST_F(Engine, CommandsReportOkErrorAndTimeOut) {
    test::SimOnPty sim(kPort);
    startOn(kPort);
    EXPECT_EQ(ModemSendCommand(*m, "ATE0^M"), 0);
    ASSERT_TRUE(log.waitFor(kMsgCommandProcessed));
    EXPECT_EQ(log.msgs(), (std::vector<uint32_t>{kMsgModemOk, kMsgCommandProcessed}));
    EXPECT_EQ(log.find(kMsgCommandProcessed)->w, kCmdResultOk);
    EXPECT_EQ(ModemState(*m), kStateIdle);
    log.clear();

    // A window target is sent the same notices, on the main thread.
    std::vector<std::pair<uint32_t, uintptr_t>> sent;
    bool offMain = false;
    const TargetHandle window = platform::createTarget([&](uint32_t msg, uintptr_t w, intptr_t) {
        offMain |= !platform::isMainThread();
        sent.push_back({msg, w});
        return intptr_t{0};
    });
    const int32_t id = AddModemNotify(*m, window);
    ASSERT_EQ(ModemSendCommand(*m, "AT^M"), 0);
    ASSERT_TRUE(test::waitFor([&] { return sent.size() == 2; }));
    EXPECT_EQ(sent[1], (std::pair<uint32_t, uintptr_t>{kMsgCommandProcessed, kCmdResultOk}));
    EXPECT_FALSE(offMain);
    RemoveModemNotify(*m, id);
    platform::destroyTarget(window);
    ASSERT_TRUE(log.waitFor(kMsgCommandProcessed));
    log.clear();

    ASSERT_EQ(ModemSendCommand(*m, "AT%Q^M"), 0);
    ASSERT_TRUE(log.waitFor(kMsgCommandProcessed));
    EXPECT_EQ(log.msgs(), (std::vector<uint32_t>{kMsgModemError, kMsgCommandProcessed}));
    EXPECT_EQ(log.find(kMsgCommandProcessed)->w, kCmdResultError);
    log.clear();

    // A modem that says nothing: the command time-out ends the wait.
    sim.sim.stop();
    ModemSetCmdTimeout(*m, 4);
    ASSERT_EQ(ModemSendCommand(*m, "AT^M"), 0);
    ASSERT_TRUE(log.waitFor(kMsgCommandProcessed));
    EXPECT_EQ(log.msgs(), (std::vector<uint32_t>{kMsgCmdTimedOut, kMsgCommandProcessed}));
    EXPECT_EQ(log.find(kMsgCommandProcessed)->w, kCmdResultTimedOut);
}

TEST_F(Engine, DialReadsSpeedAndTags) {
    struct Case {
        std::string connect;
        int32_t speed;
        bool ec, dc;
    } cases[] = {
        {"CONNECT 14400/ARQ/V42BIS", 14400, true, true},
        {"CONNECT 2400", 2400, false, false},
        {"CONNECT 57600/LAPM", 57600, true, false},
        // No digits within the speed wait: 300 and a speed notice all the same.
        {"CONNECT", 300, false, false},
        // More digits than any speed has: the number ends at twelve.
        {"CONNECT 99999999999999999", 2147483647, false, false},
    };
    test::SimOnPty sim(kPort);
    startOn(kPort);
    for (const auto& c : cases) {
        auto s = test::fastScript();
        s.connectString = c.connect;
        sim.sim.setScript(s);
        log.clear();
        ASSERT_EQ(ModemDial(*m, "5551000"), 0);
        EXPECT_TRUE(ModemIsBusy(*m));
        ASSERT_TRUE(log.waitFor(kMsgModemIsConnected)) << c.connect;
        std::vector<uint32_t> want = {kMsgModemConnect, kMsgGotLineSpeed};
        if (c.ec) want.push_back(kMsgGotErrCorrection);
        if (c.dc) want.push_back(kMsgGotDataCompression);
        want.push_back(kMsgModemIsConnected);
        EXPECT_EQ(log.msgs(), want) << c.connect;
        EXPECT_EQ(log.find(kMsgGotLineSpeed)->l, c.speed) << c.connect;
        EXPECT_EQ(ModemLineSpeed(*m), c.speed);
        EXPECT_FALSE(ModemIsBusy(*m));
        // Hang up for the next round: guard time, "+++", guard time, ATH0.
        platform::sleepMs(300);
        ModemSetTildeDelay(*m, 5);
        log.clear();
        ASSERT_EQ(ModemHangup(*m), 0);
        ASSERT_TRUE(log.waitFor(kMsgCommandProcessed));
        ASSERT_TRUE(test::waitFor([&] { return !sim.sim.connected(); }));
        EXPECT_EQ(ModemLineSpeed(*m), 0);
    }
}

// The engine alone reads the port (no terminal behind it): a tag whose match
// begins right after the speed's end must still be reported on that call,
// and a call without tags must not hear of the last call's.
TEST_F(Engine, EveryTagOfTheResultLineIsReportedWhenTheEngineReadsAlone) {
    constexpr uint32_t ec = kMsgGotErrCorrection, dc = kMsgGotDataCompression;
    struct Case {
        std::string connect;
        int32_t speed;
        std::vector<uint32_t> tags;  // in the order of the line
    } cases[] = {
        {"CONNECT 2400/V42BIS", 2400, {dc}},         {"CONNECT 2400", 2400, {}},
        {"CONNECT 2400/V42BIS/ARQ", 2400, {dc, ec}}, {"CONNECT 9600", 9600, {}},
        {"CONNECT 14400/MNP5", 14400, {dc}},         {"CONNECT 28800/V34/LAPM", 28800, {ec}},
    };
    test::SimOnPty sim(kPort);
    startOn(kPort);
    ModemSetTildeDelay(*m, 5);
    for (const auto& c : cases) {
        auto s = test::fastScript();
        s.connectString = c.connect;
        sim.sim.setScript(s);
        log.clear();
        ASSERT_EQ(ModemDial(*m, "5551000"), 0);
        ASSERT_TRUE(log.waitFor(kMsgModemIsConnected)) << c.connect;
        std::vector<uint32_t> want = {kMsgModemConnect, kMsgGotLineSpeed};
        want.insert(want.end(), c.tags.begin(), c.tags.end());
        want.push_back(kMsgModemIsConnected);
        EXPECT_EQ(log.msgs(), want) << c.connect;
        EXPECT_EQ(ModemLineSpeed(*m), c.speed) << c.connect;
        platform::sleepMs(250);  // guard time before "+++"
        log.clear();
        ASSERT_EQ(ModemHangup(*m), 0);
        ASSERT_TRUE(log.waitFor(kMsgCommandProcessed));
        ASSERT_TRUE(test::waitFor([&] { return !sim.sim.connected(); }));
        // Nothing of the call is left to fire later.
        EXPECT_EQ(log.msgs(), (std::vector<uint32_t>{kMsgModemOk, kMsgCommandProcessed}))
            << c.connect;
    }
}

TEST_F(Engine, FailedDialsEndWithConnectFailedFirst) {
    struct Case {
        DialOutcome outcome;
        uint32_t notice;
    } cases[] = {
        {DialOutcome::Busy, kMsgModemBusy},
        {DialOutcome::NoCarrier, kMsgModemNoCarrier},
        {DialOutcome::Voice, kMsgModemVoice},
        {DialOutcome::NoDialtone, kMsgModemNoDialTone},
    };
    test::SimOnPty sim(kPort);
    startOn(kPort);
    for (const auto& c : cases) {
        sim.sim.setOutcome("777", c.outcome);
        log.clear();
        ASSERT_EQ(ModemDial(*m, "777"), 0);
        ASSERT_TRUE(log.waitFor(c.notice));
        EXPECT_EQ(log.msgs(), (std::vector<uint32_t>{kMsgConnectFailed, c.notice}));
        EXPECT_EQ(ModemState(*m), kStateIdle);
        EXPECT_EQ(ModemLineSpeed(*m), 0);
    }
    // An empty number does nothing.
    log.clear();
    EXPECT_EQ(ModemDial(*m, ""), 0);
    EXPECT_EQ(ModemState(*m), kStateIdle);
}

TEST_F(Engine, DialTimeOutCountsDownAndSurvivesGarbage) {
    test::SimOnPty sim(kPort);
    startOn(kPort);
    ModemSetDialTimeout(*m, 3);
    for (DialOutcome o : {DialOutcome::Silent, DialOutcome::Garbage}) {
        sim.sim.setOutcome("999", o);
        log.clear();
        ASSERT_EQ(ModemDial(*m, "999"), 0);
        ASSERT_TRUE(log.waitFor(kMsgDialTimedOut));
        const auto all = log.all();
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0].msg, kMsgDialCount);
        EXPECT_EQ(all[0].w, 2u);
        EXPECT_EQ(all[1].msg, kMsgDialCount);
        EXPECT_EQ(all[1].w, 1u);
        EXPECT_EQ(all[2].msg, kMsgConnectFailed);
        EXPECT_EQ(all[3].msg, kMsgDialTimedOut);
        EXPECT_EQ(ModemState(*m), kStateIdle);
        // The cancel string went out and the modem is back in command mode.
        ASSERT_EQ(ModemSendCommand(*m, "AT^M"), 0);
        ASSERT_TRUE(log.waitFor(kMsgCommandProcessed));
        EXPECT_EQ(log.find(kMsgCommandProcessed)->w, kCmdResultOk);
    }
}

TEST_F(Engine, ExtendCancelAndStateErrors) {
    test::SimOnPty sim(kPort);
    startOn(kPort);
    EXPECT_EQ(ModemExtend(*m, 5), ecModemNotDialing);
    EXPECT_EQ(ModemCancel(*m), ecModemNotDialing);
    EXPECT_EQ(ModemAutoAnswer(*m, 0), ecBadArgument);
    sim.sim.setOutcome("1", DialOutcome::Silent);
    ASSERT_EQ(ModemDial(*m, "1"), 0);
    EXPECT_EQ(ModemHangup(*m), ecModemBusy);
    EXPECT_EQ(ModemExtend(*m, -30), 0);
    EXPECT_EQ(secondsLeft(), 60);  // a negative value changes nothing while dialing
    EXPECT_EQ(ModemExtend(*m, 5), 0);
    EXPECT_EQ(secondsLeft(), 65);
    EXPECT_EQ(ModemCancel(*m), 0);
    EXPECT_EQ(ModemState(*m), kStateIdle);
    EXPECT_FALSE(ModemIsBusy(*m));
    // The cancel string reached the modem, which gave up the dial.
    EXPECT_TRUE(test::waitFor([&] { return !sim.sim.connected(); }));
    StopModem(*m);
    EXPECT_EQ(ModemDial(*m, "1"), ecModemNotStarted);
    EXPECT_EQ(ModemSendCommand(*m, "AT^M"), ecModemNotStarted);
    EXPECT_EQ(ModemCancel(*m), ecModemNotDialing);
    EXPECT_EQ(StartModem(*m, true), 0);
    EXPECT_EQ(StartModem(*m, true), ecModemBusy);
}

TEST_F(Engine, AutoAnswerCountsRingsThenAnswers) {
    test::SimOnPty sim(kPort);
    startOn(kPort);
    ASSERT_EQ(ModemAutoAnswer(*m, 2), 0);
    EXPECT_EQ(ModemState(*m), kStateWaitRing);
    EXPECT_FALSE(ModemIsBusy(*m));
    log.clear();
    sim.sim.incomingCall(6);
    ASSERT_TRUE(log.waitFor(kMsgModemIsConnected));
    const auto msgs = log.msgs();
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], kMsgModemRing);
    EXPECT_EQ(msgs[1], kMsgModemRing);
    EXPECT_EQ(msgs[2], kMsgModemConnect);
    EXPECT_TRUE(sim.sim.waitCommand("A", 100));
    EXPECT_TRUE(sim.sim.connected());
}

TEST_F(Engine, HangupByDtrDropsTheLineForTheHold) {
    memdev::installMemoryDevice();
    test::SimOnMemory sim(kPort);
    auto cfg = test::defaultConfig();
    cfg.Commands[mcHangup] = "dtr";
    startOn(kPort, cfg);
    ASSERT_EQ(ModemDial(*m, "42"), 0);
    ASSERT_TRUE(log.waitFor(kMsgModemIsConnected));
    EXPECT_GT(PortDCD(h), 0);
    ModemSetDTRDropHold(*m, 4);
    // The modem sees DTR low during the hold and drops the call.
    ASSERT_EQ(ModemHangup(*m), 0);
    EXPECT_TRUE(sim.line->dtr());
    EXPECT_TRUE(test::waitFor([&] { return PortDCD(h) == 0; }));
    EXPECT_FALSE(sim.sim.connected());
    EXPECT_EQ(ModemLineSpeed(*m), 0);
    EXPECT_FALSE(log.has(kMsgCommandProcessed));  // nothing was sent
}

TEST_F(Engine, DoneWhileDialingLeavesNoTriggers) {
    test::SimOnPty sim(kPort);
    startOn(kPort);
    sim.sim.setOutcome("1", DialOutcome::Silent);
    ASSERT_EQ(ModemDial(*m, "1"), 0);
    ASSERT_EQ(DoneModem(m), 0);
    EXPECT_EQ(m, nullptr);
    // Every trigger slot is free again: twenty data triggers fit.
    std::vector<int32_t> handles;
    for (int i = 0; i < kDataSlots; ++i) handles.push_back(PortAddDataTrigger(h, "x", false, 1));
    for (int32_t t : handles) EXPECT_GT(t, 0);
}

}  // namespace
