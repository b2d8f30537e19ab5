/*
 * Runs TTvxComPort over pseudo-terminals (PtyPair) and in-memory lines (memdev) and checks what a
 * user of the component sees. It covers the exception class and code of each failed open and the
 * flow marks derived from the queue size. It also checks that line settings and DTR/RTS are
 * written at every open and keep their state through later changes, and how triggers, handler
 * exceptions, AutoOpen, tracing and open/close notices behave. Tests that choose dlOther bring in
 * the memory device through InstallDeviceLayer, and asynchronous events are awaited through
 * waitFor.
 */
#include "components/TvPort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "engine/engine_fixture.h"
#include "engine/errors.h"
#include "engine/exceptions.h"
#include "engine/memory_device.h"

using namespace tvx;
using tvx::test::PtyPair;
using tvx::test::TempDir;
using tvx::test::waitFor;

namespace {

// setMainThread marks the test thread as the main one before any port exists. Some tests replace
// the device layer with the memory device, so SetUp and TearDown both install the Linux one and
// each test starts from it. TearDown first drains queued messages so none reach the next test.
struct PortComponent : ::testing::Test {
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override {
        platform::processMessages();
        installLinuxDevice();
    }
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Takes every offered byte, as the terminal does; a data trigger is announced
// once the bytes in front of it have been taken.
void readOffered(TTvxCustomComPort* cp, uint16_t count) {
    // Each GetChar takes one byte. The values are dropped because these tests only watch the
    // trigger events.
    for (uint16_t i = 0; i < count; ++i) cp->GetChar();
}

// Shared check for a refused open: besides the exception class E and its code, the port must end
// closed and hold handle 0, so a failed open leaves nothing half done. If no exception comes, FAIL
// returns from the helper before the state checks.
template <typename E>
void expectOpenRaises(TTvxComPort& port, int32_t code) {
    try {
        port.SetOpen(true);
        FAIL() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(e.ErrorCode, code);
    }
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.Handle(), 0);
}

}  // namespace

TEST_F(PortComponent, OpenFailuresRaiseTheirClasses) {
    TTvxComPort port;
    try {
        port.SetOpen(true);
        FAIL();
    } catch (const ENoPortSelected& e) {
        EXPECT_STREQ(e.what(), "The ComNumber property of the TTvxComPort has not been set");
    }

    PtyPair pty(21);
    PortHandle other = 0;
    ASSERT_EQ(test::openPort(other, 21), 0);  // someone else holds the device
    port.SetComNumber(21);
    expectOpenRaises<EAlreadyOpen>(port, ecAlreadyOpen);
    PortClose(other);

    // COMn is looked up in the TARVEX_COMn environment variable. Pointing it at a path that does
    // not exist gives a bad id, not a busy port.
    setenv("TARVEX_COM22", "/nonexistent/tty", 1);
    port.SetComNumber(22);
    expectOpenRaises<EBadId>(port, ecBadId);
    unsetenv("TARVEX_COM22");

    // Closing the other handle frees port 21, so the same component now opens it, and ComponentFor
    // maps the handle back to this component.
    port.SetComNumber(21);
    port.SetOpen(true);  // free again
    EXPECT_TRUE(port.Open());
    EXPECT_NE(port.Handle(), 0);
    EXPECT_EQ(TTvxCustomComPort::ComponentFor(port.Handle()), &port);
}

// 14772 and 1641 are 90% and 10% of the 16414-byte input queue, rounded down.
TEST_F(PortComponent, FlowMarksFollowTheQueueSize) {
    TTvxComPort port;
    port.SetInSize(16414);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    EXPECT_EQ(port.BufferFull(), 14772);
    EXPECT_EQ(port.BufferResume(), 1641);

    TTvxComPort p2;  // InSize 4096
    // A full mark asked for by hand comes back as 18000 of the requested 20000. Choosing hardware
    // flow then derives the mark from the 4096 queue: 4096 × 0.9 = 3686.4, giving 3686.
    p2.SetBufferFull(20000);
    EXPECT_EQ(p2.BufferFull(), 18000);
    p2.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    EXPECT_EQ(p2.BufferFull(), 3686);

    // Software flow gives its own marks: 3072 and 1024 are three quarters and one quarter of the
    // 4096 queue.
    TTvxComPort p3;
    p3.SetSWFlowOptions(swfBoth);
    EXPECT_EQ(p3.BufferFull(), 3072);
    EXPECT_EQ(p3.BufferResume(), 1024);
}

TEST_F(PortComponent, SettingsAreAppliedAtEveryOpen) {
    // A memory line lets the test read back the control block and DTR that the device received.
    // With dlOther the device comes from InstallDeviceLayer, which installs the memory device.
    auto line = memdev::createLine(23);
    TTvxComPort port;
    port.SetDeviceLayer(dlOther);
    port.InstallDeviceLayer = [] { memdev::installMemoryDevice(); };
    port.SetComNumber(23);
    port.SetBaud(9600);
    port.SetParity(pEven);
    port.SetDataBits(7);
    port.SetDTR(false);
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    port.SetOpen(true);
    ControlBlock cb = line->state();
    EXPECT_EQ(cb.BaudRate, 9600u);
    EXPECT_EQ(cb.Parity, kParityEven);
    EXPECT_EQ(cb.ByteSize, 7);
    EXPECT_FALSE(line->dtr());
    int32_t rate;
    uint8_t parity, bits, stop;
    PortGetLine(port.Handle(), rate, parity, bits, stop);
    EXPECT_EQ(rate, 9600);

    // Changed while open: applied at once.
    port.SetBaud(38400);
    EXPECT_EQ(line->state().BaudRate, 38400u);
    port.SetDTR(true);
    EXPECT_TRUE(line->dtr());

    // Reopen: the settings come back even though the device forgot them.
    port.SetOpen(false);
    // Resetting the line's control block clears what the device held, so the baud seen after the
    // next open can only come from the component.
    line->setControlBlock(ControlBlock{});
    port.SetOpen(true);
    EXPECT_EQ(line->state().BaudRate, 38400u);
    port.SetOpen(false);
    memdev::removeLine(23);
}

// A modem set to hang up when DTR drops, or a board that resets on it: once
// DTR (or RTS) is asked on again, no later change of the line or flow
// settings lowers it.
TEST_F(PortComponent, LinesAskedOnAgainStayUpThroughLaterSettingsChanges) {
    auto line = memdev::createLine(25);
    TTvxComPort port;
    port.SetDeviceLayer(dlOther);
    port.InstallDeviceLayer = [] { memdev::installMemoryDevice(); };
    port.SetComNumber(25);
    port.SetOpen(true);
    ASSERT_TRUE(line->dtr() && line->rts());

    // Lines lowered by hand stay low through an unrelated change such as the baud.
    port.SetDTR(false);
    port.SetRTS(false);
    port.SetBaud(9600);
    EXPECT_FALSE(line->dtr());
    EXPECT_FALSE(line->rts());
    port.SetDTR(true);
    port.SetRTS(true);
    EXPECT_TRUE(line->dtr() && line->rts());
    // The drop counters are taken here. A line that dipped and came back during the changes below
    // would end high but show a higher count.
    const uint32_t dtrDrops = line->dtrDrops(), rtsDrops = line->rtsDrops();

    port.SetBaud(38400);
    port.SetParity(pOdd);
    port.SetSWFlowOptions(swfBoth);
    port.SetXOnChar('\x11');
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);  // DTR is no part of it
    port.SetHWFlowOptions(0);                          // RTS leaves the handshake
    port.SetStopBits(2);
    EXPECT_TRUE(line->dtr());
    EXPECT_TRUE(line->rts());
    EXPECT_EQ(line->dtrDrops(), dtrDrops);
    EXPECT_EQ(line->rtsDrops(), rtsDrops);
    // The control block asks for DTR and RTS simply held on, not handed to a flow-control mode,
    // after hardware flow is cleared.
    EXPECT_EQ(line->state().Flags & cbDtrControl, cbDtrEnable);
    EXPECT_EQ(line->state().Flags & cbRtsControl, cbRtsEnable);
    port.SetOpen(false);
    memdev::removeLine(25);
}

// Linux has no DTR/DSR flow control: a port asked for it does not open, and
// says why, naming the setting.
TEST_F(PortComponent, DtrDsrFlowControlIsRefusedByName) {
    PtyPair pty(26);
    TTvxComPort port;
    port.SetComNumber(26);
    port.SetHWFlowOptions(hwfUseDTR | hwfRequireDSR);
    try {
        port.SetOpen(true);
        FAIL() << "no exception";
    } catch (const ENotSupported& e) {
        EXPECT_EQ(e.ErrorCode, ecNoDtrDsrFlow);
        EXPECT_NE(std::string(e.what()).find("DTR/DSR flow control"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(port.Open());
    // PortOpenCount of zero shows that the refused open left no device handle behind.
    EXPECT_EQ(PortOpenCount(), 0);

    // Asked of an open port it is refused, and the port keeps what it had.
    port.SetHWFlowOptions(hwfUseRTS | hwfRequireCTS);
    port.SetOpen(true);
    // The mixed request is refused as a whole, so even its RTS/CTS part is not applied and
    // HWFlowOptions keeps the old value.
    EXPECT_THROW(port.SetHWFlowOptions(hwfUseDTR | hwfRequireDSR | hwfUseRTS | hwfRequireCTS),
                 ENotSupported);
    EXPECT_EQ(port.HWFlowOptions(), hwfUseRTS | hwfRequireCTS);
    port.SetBaud(9600);  // the line settings still go through
    port.SetOpen(false);
}

TEST_F(PortComponent, TriggersAndTheirHandlesSurviveACloseAndReopen) {
    PtyPair pty(24);
    TTvxComPort port;
    port.SetComNumber(24);
    std::vector<uint16_t> fired;
    port.OnTriggerData = [&](TTvxCustomComPort*, uint16_t h) { fired.push_back(h); };
    port.OnTriggerAvail = readOffered;
    port.SetOpen(true);
    // The handle returned here is the one reported later, after a close and reopen, so triggers
    // are carried over to the new open.
    uint16_t h = port.AddDataTrigger("CONNECT", false);
    port.SetOpen(false);
    port.SetOpen(true);
    // The match sits after two other bytes, so it need not start the data.
    pty.write("xxCONNECT 9600\r");
    ASSERT_TRUE(waitFor([&] { return !fired.empty(); }));
    EXPECT_EQ(fired[0], h);
}

TEST_F(PortComponent, HandlerExceptionsStopAtTheComponent) {
    PtyPair pty(25);
    TTvxComPort port;
    port.SetComNumber(25);
    int calls = 0;
    port.OnTriggerData = [&](TTvxCustomComPort*, uint16_t) {
        ++calls;
        throw std::runtime_error("handler failed");
    };
    port.OnTriggerAvail = readOffered;
    port.SetOpen(true);
    // With true as the second argument, "ok" matches both "OK" and "oK". The second firing shows
    // that the exception from the first call did not stop trigger dispatch.
    port.AddDataTrigger("ok", true);
    pty.write("OK\r");
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    pty.write("oK\r");
    ASSERT_TRUE(waitFor([&] { return calls == 2; }));
}

TEST_F(PortComponent, AutoOpenDecidesWhetherAWriteOpensThePort) {
    PtyPair pty(26);
    TTvxComPort port;
    port.SetComNumber(26);
    // AutoOpen is on by default, so a write to a closed port opens it first.
    port.PutString("ATZ\r");
    EXPECT_TRUE(port.Open());
    EXPECT_EQ(pty.read(4), "ATZ\r");

    TTvxComPort closed;
    closed.SetComNumber(27);
    closed.AutoOpen = false;
    // With AutoOpen off, a write to the closed port raises EBadHandle, while the queries CharReady
    // and DCD just answer false.
    EXPECT_THROW(closed.PutString("ATZ\r"), EBadHandle);
    EXPECT_FALSE(closed.CharReady());
    EXPECT_FALSE(closed.DCD());
}

TEST_F(PortComponent, CloseWritesTheTraceAndTurnsItOff) {
    TempDir dir;
    PtyPair pty(28);
    TTvxComPort port;
    port.SetComNumber(28);
    port.TraceName = dir.file("TVX.TRC");
    port.SetTracing(tlPause);  // only off and on are kept while closed
    EXPECT_EQ(port.Tracing(), tlOff);
    port.SetTracing(tlOn);
    port.SetOpen(true);
    EXPECT_EQ(port.Tracing(), tlOn);
    port.PutString("AT");
    ASSERT_EQ(pty.read(2), "AT");
    port.SetOpen(false);
    EXPECT_EQ(port.Tracing(), tlOff);
    // Closing writes the trace out as a heading ending in CR LF followed by the raw bytes sent,
    // and sets tracing back to tlOff.
    EXPECT_EQ(slurp(dir.file("TVX.TRC")), "Transmit: \r\nAT");

    // Tracing on with no traffic writes nothing.
    TempDir dir2;
    port.TraceName = dir2.file("TVX.TRC");
    port.SetTracing(tlOn);
    port.SetOpen(true);
    port.SetOpen(false);
    struct stat st;
    // stat failing means no trace file was created at all.
    EXPECT_NE(stat(dir2.file("TVX.TRC").c_str(), &st), 0);
}

TEST_F(PortComponent, UsersHearOfOpenAndCloseLastRegisteredFirst) {
    PtyPair pty(29);
    TTvxComPort port;
    port.SetComNumber(29);
    std::vector<std::string> heard;
    // Anything other than kMsgPortOpened is counted as the closing notice.
    auto window = platform::createTarget([&](uint32_t msg, uintptr_t, intptr_t) {
        heard.push_back(msg == kMsgPortOpened ? "window open" : "window closing");
        return intptr_t{0};
    });
    int key;
    port.RegisterUser(window);
    port.RegisterUserCallback(&key, [&](TTvxCustomComPort* cp, bool opening) {
        EXPECT_EQ(cp, &port);
        heard.push_back(opening ? "method open" : "method closing");
    });
    port.SetOpen(true);
    port.SetOpen(false);
    // The callback was registered after the window and is heard first, both at open and at close.
    EXPECT_EQ(heard, (std::vector<std::string>{"method open", "window open", "method closing",
                                               "window closing"}));
    port.DeregisterUserCallback(&key);
    port.DeregisterUser(window);
    heard.clear();
    port.SetOpen(true);
    EXPECT_TRUE(heard.empty());
    platform::destroyTarget(window);
}

TEST_F(PortComponent, StatusTriggersReachTheirEvents) {
    // The memory line lets the test set the modem lines and raise line errors directly.
    auto line = memdev::createLine(30);
    TTvxComPort port;
    port.SetDeviceLayer(dlOther);
    port.InstallDeviceLayer = [] { memdev::installMemoryDevice(); };
    port.SetComNumber(30);
    int modem = 0;
    std::vector<std::pair<uint16_t, bool>> errors;
    port.OnTriggerModemStatus = [&](TTvxCustomComPort*) { ++modem; };
    port.OnTriggerLineError = [&](TTvxCustomComPort*, uint16_t e, bool brk) {
        errors.push_back({e, brk});
    };
    port.SetOpen(true);
    uint16_t ms = port.AddStatusTrigger(stModem);
    port.SetStatusTrigger(ms, 0x80, true);  // carrier
    uint16_t le = port.AddStatusTrigger(stLineError);
    // This trigger watches both overrun and break. Raising only an overrun reports leOverrun with
    // the break flag false.
    port.SetStatusTrigger(le, lsOverrun | lsBreak, true);
    line->setModemLines(msDcd);
    ASSERT_TRUE(waitFor([&] { return modem == 1; }));
    // Once the carrier trigger has fired, DCD reads true from the same modem lines.
    EXPECT_TRUE(port.DCD());
    line->raiseErrors(ceOverrun);
    ASSERT_TRUE(waitFor([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors[0].first, leOverrun);
    EXPECT_FALSE(errors[0].second);
    port.SetOpen(false);
    memdev::removeLine(30);
}
