// The engine over the in-memory line: what a pty cannot show (modem lines,
// break, line errors, a write that never finishes, a failing device) and the
// port table's limits.
#include <cstring>

#include "engine/errors.h"
#include "engine_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

class MemPort : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        memdev::installMemoryDevice();
        line = memdev::createLine(1);
        ASSERT_EQ(openPort(h, 1), 0);
    }
    void TearDown() override {
        // Handles that were never opened are closed as well. Their result is ignored, since a free
        // handle only answers ecBadHandle.
        for (PortHandle p = 1; p <= kMaxPorts; ++p) PortClose(p);
        EXPECT_EQ(PortOpenCount(), 0);
        for (int n = 1; n <= 60; ++n) memdev::removeLine(n);
    }
    std::shared_ptr<memdev::MemoryLine> line;
    PortHandle h = 0;
};

}  // namespace

TEST_F(MemPort, EveryOperationRefusesABadHandle) {
    uint8_t c;
    int32_t rate;
    uint8_t p, b, s;
    uint16_t in, out;
    void* ptr;
    // 0 lies below the table and 51 above it. 7 lies inside the table but is expected to name no
    // open port.
    const PortHandle bad[] = {0, 51, 7};
    for (PortHandle x : bad) {
        EXPECT_EQ(PortClose(x), ecBadHandle);
        EXPECT_EQ(PortSetLine(x, 9600, 0, 8, 1), ecBadHandle);
        EXPECT_EQ(PortGetLine(x, rate, p, b, s), ecBadHandle);
        EXPECT_EQ(PortGetQueueSizes(x, in, out), ecBadHandle);
        EXPECT_EQ(PortSetDTR(x, true), ecBadHandle);
        EXPECT_EQ(PortGetChar(x, c), ecBadHandle);
        EXPECT_EQ(PortPutChar(x, 'a'), ecBadHandle);
        EXPECT_EQ(PortAddNotify(x, 0, nullptr, true), ecBadHandle);
        EXPECT_EQ(PortGetDataPointer(x, ptr, 1), ecBadHandle);
        EXPECT_EQ(PortAddDataTrigger(x, "OK", false, 2), ecBadHandle);
        EXPECT_EQ(PortTraceInit(x, 10), ecBadHandle);
        EXPECT_EQ(PortAddOptions(x, optEventWord), 64535);
        // Queries answer 0.
        EXPECT_EQ(PortCharReady(x), 0);
        EXPECT_EQ(PortInUsed(x), 0);
        EXPECT_EQ(PortOutUsed(x), 0);
        EXPECT_EQ(PortCTS(x), 0);
        EXPECT_EQ(PortLineError(x), 0);
    }
}

TEST_F(MemPort, TheFiftyFirstPortIsRefusedAndChangesNothing) {
    for (int n = 2; n <= 51; ++n) memdev::createLine(n);
    PortHandle handles[kMaxPorts];
    for (int n = 2; n <= 50; ++n) ASSERT_EQ(openPort(handles[n - 1], n), 0) << n;
    EXPECT_EQ(PortOpenCount(), 50);
    // The handle is preset to a nonzero value so the test can see that a refused open writes 0
    // into it.
    PortHandle extra = 77;
    EXPECT_EQ(openPort(extra, 51), ecNoHandles);
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(PortOpenCount(), 50);
    EXPECT_FALSE(memdev::line(51)->isOpen());
    // A freed entry is the next one taken.
    ASSERT_EQ(PortClose(handles[9]), 0);
    ASSERT_EQ(openPort(extra, 51), 0);
    EXPECT_EQ(extra, handles[9]);
}

TEST_F(MemPort, OpenErrorsOfTheDeviceLayer) {
    PortHandle x;
    EXPECT_EQ(openPort(x, 40), -kOsFileNotFound);  // no such line
    EXPECT_EQ(openPort(x, 1), -kOsAccessDenied);   // already held
    EXPECT_EQ(errorMessage(-kOsAccessDenied), "File access denied");
    // A layer that was never installed.
    installDeviceOps(nullDeviceOps());
    EXPECT_EQ(openPort(x, 1), ecNullApi);
    // The memory device is installed again so the rest of the test, and teardown, run on it.
    memdev::installMemoryDevice();
    // Settings the device refuses end the open and free the entry.
    memdev::createLine(2)->setRejectState(true);
    EXPECT_EQ(openPort(x, 2), ecNotSupported);
    EXPECT_EQ(PortOpenCount(), 1);
    EXPECT_FALSE(memdev::line(2)->isOpen());
}

TEST_F(MemPort, LineSettingsAndLegacyRateCodes) {
    ASSERT_EQ(PortSetLine(h, 2400, kParityOdd, 7, 2), 0);
    ControlBlock cb = line->state();
    EXPECT_EQ(cb.BaudRate, 2400u);
    EXPECT_EQ(cb.Parity, kParityOdd);
    EXPECT_EQ(cb.ByteSize, 7);
    // A stop-bit count of 2 reaches the device as the control block's own two-stop-bits code.
    EXPECT_EQ(cb.StopBits, kTwoStopBits);

    // All "no change" values still send the control block again.
    line->setControlBlock(ControlBlock{});
    ASSERT_EQ(PortSetLine(h, 0, kLineKeepParity, kLineKeepDataBits, kLineKeepStopBits), 0);
    EXPECT_EQ(line->state().BaudRate, 19200u);

    // PortGetLine turns legacy rate codes kept in BaudRate into rates. 0xFF18, 0xFEFF and 0xFF10
    // read back as the paired rates, while 0xFF19 and a plain 57600 come back as stored.
    struct {
        uint32_t code;
        int32_t rate;
    } legacy[] = {
        {0xFF18, 19200}, {0xFEFF, 115200}, {0xFF10, 110}, {0xFF19, 0xFF19}, {57600, 57600}};
    for (auto l : legacy) {
        // cb still holds the state read after the 2400 setting, so only BaudRate changes between
        // cases.
        cb.BaudRate = l.code;
        line->setControlBlock(cb);
        int32_t rate;
        uint8_t p, b, s;
        ASSERT_EQ(PortGetLine(h, rate, p, b, s), 0);
        EXPECT_EQ(rate, l.rate) << std::hex << l.code;
    }
    line->setRejectState(true);
    // Once the line refuses settings, PortSetLine reports ecNotSupported.
    EXPECT_EQ(PortSetLine(h, 9600, 0, 8, 1), ecNotSupported);
}

TEST_F(MemPort, FlowControlMarksAndLineControl) {
    const ControlBlock before = line->state();
    EXPECT_EQ(PortSetHWFlow(h, 5000, 100, hwfUseRTS), ecBadArgument);  // above InSize
    EXPECT_EQ(PortSetHWFlow(h, 100, 200, hwfUseRTS), ecBadArgument);   // resume above full
    // Software flow uses the same rule as hardware flow: a resume mark of 200 above a full mark of
    // 100 is refused.
    EXPECT_EQ(PortSetSWFlow(h, 100, 200, swoTransmit | swoReceive), ecBadArgument);
    // None of the three refused calls may have changed the device's flags.
    EXPECT_EQ(line->state().Flags, before.Flags);

    ASSERT_EQ(PortSetHWFlow(h, 3686, 409, hwfUseDTR | hwfUseRTS | hwfRequireCTS), 0);
    ControlBlock cb = line->state();
    EXPECT_EQ(cb.Flags & cbDtrControl, cbDtrHandshake);
    EXPECT_EQ(cb.Flags & cbRtsControl, cbRtsHandshake);
    EXPECT_TRUE(cb.Flags & cbOutxCtsFlow);
    // The full mark is handed to the device as the room left in the 4096-byte input buffer: 4096 -
    // 3686 = 410 for XoffLim. The resume mark goes over as XonLim unchanged.
    EXPECT_EQ(cb.XoffLim, 4096 - 3686);
    EXPECT_EQ(cb.XonLim, 409);

    // With DTR turned off the handshake bits never reach the device.
    ASSERT_EQ(PortSetDTR(h, false), 0);
    EXPECT_FALSE(line->dtr());
    ASSERT_EQ(PortSetHWFlow(h, 3686, 409, hwfUseDTR | hwfUseRTS), 0);
    EXPECT_EQ(line->state().Flags & cbDtrControl, 0u);
    EXPECT_EQ(line->state().Flags & cbRtsControl, cbRtsHandshake);

    ASSERT_EQ(PortClearHWFlow(h), 0);
    // Clearing hardware flow removes the RTS handshake and both output flow checks in one step.
    EXPECT_EQ(line->state().Flags & (cbRtsHandshake | cbOutxCtsFlow | cbOutxDsrFlow), 0u);

    ASSERT_EQ(PortSetFlowChars(h, 'a', 'b'), 0);
    ASSERT_EQ(PortSetSWFlow(h, 3000, 1000, swoTransmit | swoReceive), 0);
    cb = line->state();
    EXPECT_TRUE(cb.Flags & cbOutX);
    EXPECT_TRUE(cb.Flags & cbInX);
    EXPECT_EQ(cb.XonChar, 17);
    EXPECT_EQ(cb.XoffChar, 19);
    ASSERT_EQ(PortClearSWFlow(h), 0);
    EXPECT_EQ(line->state().Flags & (cbOutX | cbInX), 0u);

    ASSERT_EQ(PortSetRTS(h, false), 0);
    EXPECT_FALSE(line->rts());
    ASSERT_EQ(PortSetRTS(h, true), 0);
    EXPECT_TRUE(line->rts());
}

// DTR or RTS asked off, a settings change, asked on again: the line's mode
// comes back into the control block (plain or handshake, as it was), so no
// later settings change lowers the line.
TEST_F(MemPort, ALineAskedOnAgainGetsItsModeBack) {
    // Each Case holds a line's setter, its query and its drop counter (as member pointers), plus
    // its mode mask, plain and handshake mode values, and hwf flag. This lets one loop run the
    // same checks for DTR and RTS.
    struct Case {
        int32_t (*set)(PortHandle, bool);
        bool (memdev::MemoryLine::*up)() const;
        uint32_t (memdev::MemoryLine::*drops)() const;
        uint32_t mask, enable, handshake;
        uint16_t flow;
    } cases[] = {
        {PortSetDTR, &memdev::MemoryLine::dtr, &memdev::MemoryLine::dtrDrops, cbDtrControl,
         cbDtrEnable, cbDtrHandshake, hwfUseDTR},
        {PortSetRTS, &memdev::MemoryLine::rts, &memdev::MemoryLine::rtsDrops, cbRtsControl,
         cbRtsEnable, cbRtsHandshake, hwfUseRTS},
    };
    // The three lambdas call the member pointers of the current case on the memory line.
    auto mode = [&](const Case& c) { return line->state().Flags & c.mask; };
    auto up = [&](const Case& c) { return ((*line).*c.up)(); };
    auto drops = [&](const Case& c) { return ((*line).*c.drops)(); };
    for (const Case& c : cases) {
        // Each line is tried first in plain enable mode, set through PortClearHWFlow, and then in
        // handshake mode.
        for (uint32_t flowMode : {c.enable, c.handshake}) {
            ASSERT_EQ(
                flowMode == c.handshake ? PortSetHWFlow(h, 3686, 409, c.flow) : PortClearHWFlow(h),
                0);
            ASSERT_EQ(mode(c), flowMode);
            ASSERT_EQ(c.set(h, false), 0);
            // A settings change made while the line is asked off must carry mode 0, leaving the
            // line down.
            ASSERT_EQ(PortSetLine(h, 9600, kLineKeepParity, kLineKeepDataBits, 1), 0);
            EXPECT_EQ(mode(c), 0u);
            EXPECT_FALSE(up(c));
            ASSERT_EQ(c.set(h, true), 0);
            EXPECT_TRUE(up(c));
            EXPECT_EQ(mode(c), flowMode);
            // The drop count is taken before four further settings calls, and none of them may
            // lower the line again.
            const uint32_t before = drops(c);
            ASSERT_EQ(PortSetLine(h, 19200, kParityEven, 7, 2), 0);
            ASSERT_EQ(PortSetSWFlow(h, 3000, 1000, swoTransmit | swoReceive), 0);
            ASSERT_EQ(PortSetFlowChars(h, 17, 19), 0);
            ASSERT_EQ(PortClearSWFlow(h), 0);
            EXPECT_TRUE(up(c));
            EXPECT_EQ(drops(c), before);
            EXPECT_EQ(mode(c), flowMode);
        }
        // Leaving the handshake, or flow control that leaves the line out,
        // keeps the line up.
        const uint32_t before = drops(c);
        ASSERT_EQ(PortClearHWFlow(h), 0);
        EXPECT_EQ(mode(c), c.enable);
        // Hardware flow that names only the other line leaves this line in plain enable mode.
        ASSERT_EQ(PortSetHWFlow(h, 3686, 409, (hwfUseDTR | hwfUseRTS) & ~c.flow), 0);
        EXPECT_EQ(mode(c), c.enable);
        ASSERT_EQ(PortClearHWFlow(h), 0);
        EXPECT_TRUE(up(c));
        EXPECT_EQ(drops(c), before);
    }
}

// A driver moves DTR or RTS only when the line's control mode changes.
TEST(LineDrive, OnlyAChangeOfModeMovesTheLine) {
    // The table expects Lower when the mode goes from set to 0, and Raise when it becomes plain
    // enable from anything else. It expects Leave when the mode is unchanged or when it becomes
    // handshake.
    const struct {
        uint32_t from, to;
        LineDrive drive;
    } cases[] = {
        {cbDtrEnable, cbDtrEnable, LineDrive::Leave},
        {0, 0, LineDrive::Leave},
        {cbDtrHandshake, cbDtrHandshake, LineDrive::Leave},
        {cbDtrEnable, 0, LineDrive::Lower},
        {cbDtrHandshake, 0, LineDrive::Lower},
        {0, cbDtrEnable, LineDrive::Raise},
        {cbDtrHandshake, cbDtrEnable, LineDrive::Raise},
        {cbDtrEnable, cbDtrHandshake, LineDrive::Leave},
        {0, cbDtrHandshake, LineDrive::Leave},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lineDriveFor(c.from, c.to, cbDtrEnable), c.drive) << c.from << "->" << c.to;
        // The same table, shifted left by 8, checks RTS against cbRtsEnable.
        EXPECT_EQ(lineDriveFor(c.from << 8, c.to << 8, cbRtsEnable), c.drive)
            << c.from << "->" << c.to;
    }
}

TEST_F(MemPort, ModemLinesAndTheirChangeBits) {
    // The change bits come from the dispatcher's refresh on the line event;
    // a status trigger tells when that has happened.
    Recorder rec(h);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &rec), 0);
    // watch is the index of a modem-status trigger. The next call arms it on CTS, so its message
    // shows that the dispatcher has refreshed the status.
    const int32_t watch = PortAddStatusTrigger(h, stModem);
    ASSERT_EQ(PortSetStatusTrigger(h, static_cast<uint16_t>(watch), msCts, true), 0);
    line->setModemLines(msCts | msDcd);
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerStatus) == 1; }));
    // Mask 0xFF asks for every status bit at once.
    EXPECT_TRUE(PortModemStatus(h, 0xFF) & msCtsChanged);
    // A query clears its own change bit, never the state.
    EXPECT_EQ(PortCTS(h), 1);
    EXPECT_EQ(PortModemStatus(h, 0xFF) & msCtsChanged, 0);
    EXPECT_EQ(PortCTS(h), 1);
    EXPECT_EQ(PortDCD(h), 1);
    EXPECT_EQ(PortDSR(h), 0);

    // Ring then its trailing edge: PortRI reports the ring once.
    line->setModemLines(msCts | msDcd | msRing);
    line->setModemLines(msCts | msDcd);
    EXPECT_TRUE(waitFor([&] { return PortRI(h) == 1; }));
    EXPECT_EQ(PortRI(h), 0);
}

TEST_F(MemPort, LineErrorsInTheirOrder) {
    line->raiseErrors(ceBreak);
    // Polling waits until the dispatcher has recorded the break.
    EXPECT_TRUE(waitFor([&] { return PortLineError(h) == leBreak; }));
    EXPECT_EQ(PortLineError(h), leBreak);  // the break bit stays
    EXPECT_EQ(PortLineBreak(h), 1);
    // PortLineBreak reports the break once and then clears it, after which no error remains.
    EXPECT_EQ(PortLineBreak(h), 0);
    EXPECT_EQ(PortLineError(h), leNone);

    line->raiseErrors(ceOverrun | ceRxParity);
    // With overrun and parity pending together, overrun is the one reported first.
    EXPECT_TRUE(waitFor([&] { return PortLineError(h) == leOverrun; }));
    EXPECT_EQ(PortLineError(h), leNone);  // both cleared

    line->raiseErrors(ceFrame);
    // A write in between keeps the error nobody has asked for yet.
    EXPECT_TRUE(waitFor([&] { return PortPutChar(h, 'x') == 0 && PortLineError(h) == leFraming; }));
}

TEST_F(MemPort, BreakRaisesAndDropsTheLine) {
    EXPECT_EQ(PortSendBreak(h, 1, false), 0);
    // Once PortSendBreak returns, the line's break is off again.
    EXPECT_FALSE(line->breakOn());
}

TEST_F(MemPort, OptionsAndDataPointers) {
    // optDirectReads is already set on a freshly opened port.
    EXPECT_EQ(PortHasOptions(h, optDirectReads), 1);
    EXPECT_EQ(PortAddOptions(h, optStatusShadow | optEventWord), 0);
    EXPECT_EQ(PortHasOptions(h, optEventWord | optDirectReads), 1);
    EXPECT_EQ(PortHasOptions(h, optStatusShadow), 0);  // never set here
    EXPECT_EQ(PortRemoveOptions(h, optDirectReads), 0);
    EXPECT_EQ(PortHasOptions(h, optDirectReads), 0);

    int mine = 5;
    void* got = nullptr;
    EXPECT_EQ(PortSetDataPointer(h, &mine, 1), 0);
    EXPECT_EQ(PortGetDataPointer(h, got, 1), 0);
    EXPECT_EQ(got, &mine);
    // Slots 1 and 11 are on opposite sides of the accepted range, and slot 0 is refused for reads.
    EXPECT_EQ(PortSetDataPointer(h, &mine, 11), ecBadArgument);
    EXPECT_EQ(PortGetDataPointer(h, got, 0), ecBadArgument);
}

TEST_F(MemPort, OutputRingFullEmptyAndTooSmall) {
    line->setOutputBlocked(true);
    const std::string block(4096, 'a');
    // An empty block with a null pointer is accepted as a no-op.
    EXPECT_EQ(PortPutBlock(h, nullptr, 0), 0);
    ASSERT_EQ(PortPutBlock(h, reinterpret_cast<const uint8_t*>(block.data()), 4000), 0);
    // With 4000 bytes queued, 97 more would pass 4096. The whole block is refused, so the 96 that
    // follow fill the ring exactly to 4096.
    EXPECT_EQ(PortPutBlock(h, reinterpret_cast<const uint8_t*>(block.data()), 97),
              ecOutputBufferTooSmall);
    ASSERT_EQ(PortPutBlock(h, reinterpret_cast<const uint8_t*>(block.data()), 96), 0);
    EXPECT_EQ(PortOutUsed(h), 4096);
    EXPECT_EQ(PortOutFree(h), 0);
    line->setOutputBlocked(false);
    // Unblocking the line lets all 4096 bytes drain, in order and exactly once.
    EXPECT_TRUE(line->waitSent(4096, 3000));
    EXPECT_TRUE(waitFor([&] { return PortOutUsed(h) == 0; }));
    EXPECT_EQ(line->takeSent(), block);

    // A flush drops what waits behind a blocked line.
    line->setOutputBlocked(true);
    ASSERT_EQ(PortPutString(h, "dropped"), 0);
    EXPECT_EQ(PortFlushOut(h), 0);
    EXPECT_EQ(PortOutUsed(h), 0);
    line->setOutputBlocked(false);
    // Only "kept" may arrive, so nothing of the flushed "dropped" was left behind.
    ASSERT_EQ(PortPutString(h, "kept"), 0);
    EXPECT_TRUE(line->waitSent(4, 3000));
    EXPECT_EQ(line->takeSent(), "kept");
}

TEST_F(MemPort, CloseWithAWriteThatNeverFinishes) {
    line->setOutputBlocked(true);
    ASSERT_EQ(PortPutString(h, "never sent"), 0);
    // Close must return and release the device even though the queued write can never complete.
    EXPECT_EQ(PortClose(h), 0);
    EXPECT_FALSE(line->isOpen());
}

TEST_F(MemPort, CloseSendsWhatTheLineStillTakes) {
    ASSERT_EQ(PortPutString(h, "ATH0\r"), 0);
    EXPECT_EQ(PortClose(h), 0);
    // On a line that accepts output, close first sends what is still queued.
    EXPECT_EQ(line->takeSent(), "ATH0\r");
}

TEST_F(MemPort, AFailingDeviceIsReportedAndStaysClosable) {
    Recorder rec(h);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &rec), 0);
    line->setModemLines(msDcd | msDsr);
    // DCD is seen as up before the trigger is armed, so the trigger watches for it going down.
    EXPECT_TRUE(waitFor([&] { return PortDCD(h) == 1; }));
    const int32_t carrier = PortAddStatusTrigger(h, stModem);
    ASSERT_EQ(PortSetStatusTrigger(h, static_cast<uint16_t>(carrier), msDcd, true), 0);
    line->setOutputBlocked(true);
    // Output is held back so that bytes are still queued when the device fails.
    ASSERT_EQ(PortPutString(h, "queued"), 0);

    line->fail();
    // The carrier watch fires, the error is reported, writes fail.
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerStatus) == 1; }));
    EXPECT_TRUE(waitFor([&] { return PortLineError(h) == leDeviceLost; }));
    EXPECT_TRUE(waitFor([&] { return PortOutUsed(h) == 0; }));  // bounded retries, then dropped
    // After the failure, new writes are refused instead of being queued.
    EXPECT_EQ(PortPutString(h, "more"), ecPutBlockFail);
    EXPECT_EQ(PortClose(h), 0);
}

TEST_F(MemPort, ADriverRejectingTheRingTrailingEdgeKeepsWorking) {
    // The port is reopened after the rejection is set, because the rejection only matters when the
    // port sets its event mask.
    ASSERT_EQ(PortClose(h), 0);
    line->setRejectRingTrailingEdge(true);
    ASSERT_EQ(openPort(h, 1), 0);
    Recorder rec(h);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &rec), 0);
    // A threshold of 1 makes every arriving byte count for delivery.
    ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    line->send("still here");
    EXPECT_TRUE(waitFor([&] { return rec.received() == "still here"; }));
    // The line's last wait mask shows that the port fell back to kFallbackEventMask.
    EXPECT_EQ(line->lastWaitMask(), kFallbackEventMask);
}

TEST_F(MemPort, AFullRingHoldsTheRestInTheDevice) {
    std::string big(9000, '\0');
    // A repeating i*7 pattern makes any lost, repeated or shifted byte show up in the final
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    line->send(big);
    // Input stops at a full ring, and the remaining bytes wait in the device.
    EXPECT_TRUE(waitFor([&] { return PortInUsed(h) == kInRingSize; }));
    EXPECT_EQ(PortCharReady(h), 1);
    EXPECT_EQ(PortInFree(h), 0);
    std::string got(kInRingSize, '\0');
    ASSERT_EQ(PortGetBlock(h, reinterpret_cast<uint8_t*>(got.data()), kInRingSize), 0);
    // The rest comes once there is room, without another byte arriving.
    EXPECT_TRUE(waitFor([&] { return PortInUsed(h) == 9000 - kInRingSize; }));
    std::string rest(9000 - kInRingSize, '\0');
    ASSERT_EQ(PortGetBlock(h, reinterpret_cast<uint8_t*>(rest.data()), 9000 - kInRingSize), 0);
    EXPECT_EQ(got + rest, big);
    uint8_t c;
    // An empty ring answers GetChar and GetBlock with different codes.
    EXPECT_EQ(PortGetChar(h, c), ecBufferIsEmpty);
    EXPECT_EQ(PortGetBlock(h, &c, 1), ecGetBlockFail);
}

TEST_F(MemPort, ShortReadsNearTheRingsEndStayInside) {
    // Walk the head to 100 bytes before the end, then make the device give
    // fewer bytes per read than it announces.
    std::string fill(kInRingSize - 100, 'f');
    line->send(fill);
    EXPECT_TRUE(waitFor([&] { return PortInUsed(h) == kInRingSize - 100; }));
    std::string sink(fill.size(), '\0');
    ASSERT_EQ(PortGetBlock(h, reinterpret_cast<uint8_t*>(sink.data()),
                           static_cast<uint16_t>(sink.size())),
              0);
    // From here on each read from the device returns at most 30 bytes.
    line->setShortReads(30);
    std::string tail;
    // 600 bytes placed 100 before the end must wrap around the ring. The letter cycle shows any
    // byte that lands in the wrong place.
    for (int i = 0; i < 600; ++i) tail.push_back(static_cast<char>('A' + i % 26));
    line->send(tail);
    std::string got;
    // Each poll drains whatever is ready and adds to got, so bytes gathered across polls form the
    // whole tail.
    EXPECT_TRUE(waitFor([&] {
        uint8_t c;
        while (PortGetChar(h, c) == 0) got.push_back(static_cast<char>(c));
        return got.size() >= tail.size();
    }));
    EXPECT_EQ(got, tail);
}

TEST_F(MemPort, AdoptTakesAnOpenDeviceWithoutApplyingSettings) {
    memdev::createLine(3);
    ControlBlock cb;
    cb.BaudRate = 57600;
    memdev::line(3)->setControlBlock(cb);
    PortHandle a;
    // Adopting with 300 baud, even parity, 7 bits and 2 stop bits must not touch the device, whose
    // 57600 stays in place.
    ASSERT_EQ(PortAdopt(a, 0, "\\\\.\\COM3", 4096, 4096, 300, kParityEven, 7, 2, 1003), 0);
    EXPECT_EQ(memdev::line(3)->state().BaudRate, 57600u);
    ASSERT_EQ(PortPutString(a, "hi"), 0);
    EXPECT_TRUE(memdev::line(3)->waitSent(2, 3000));
    ASSERT_EQ(PortClose(a), 0);
    // Closing the adopted port releases the device as well.
    EXPECT_FALSE(memdev::line(3)->isOpen());
}

TEST_F(MemPort, PeekPositionsAndTheErrorHook) {
    line->send("abc");
    ASSERT_TRUE(waitFor([&] { return PortInUsed(h) == 3; }));
    uint8_t c = 0;
    // Peek positions start at 1, so position 3 of "abc" is 'c'. Positions 4 and 0 both lie outside
    // the 3 bytes held.
    ASSERT_EQ(PortPeekChar(h, c, 3), 0);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(PortPeekChar(h, c, 4), ecBufferIsEmpty);
    EXPECT_EQ(PortPeekChar(h, c, 0), ecBufferIsEmpty);
    ASSERT_EQ(PortGetChar(h, c), 0);
    EXPECT_EQ(c, 'a');
    // After one byte is taken, position 1 names the next byte. Peeking consumes nothing, so 2
    // bytes remain.
    ASSERT_EQ(PortPeekChar(h, c, 1), 0);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(PortInUsed(h), 2);

    // The hook sees the port and the code, and its answer replaces the code.
    static PortHandle hookPort;
    // The hook is a captureless lambda passed as a plain function, so it records into statics
    // instead of captured locals.
    static int32_t hookCode;
    ASSERT_EQ(PortSetErrorHook(h,
                               [](PortHandle p, int32_t code) {
                                   hookPort = p;
                                   hookCode = code;
                                   return int32_t{-42};
                               }),
              0);
    // A resume mark of 2 above a full mark of 1 gives ecBadArgument. The hook receives that code,
    // and its -42 is what the caller sees.
    EXPECT_EQ(PortSetHWFlow(h, 1, 2, hwfUseRTS), -42);
    EXPECT_EQ(hookPort, h);
    EXPECT_EQ(hookCode, ecBadArgument);
    EXPECT_EQ(PortAddStatusTrigger(h, 9), ecBadArgument);  // returned without the hook
    ASSERT_EQ(PortSetErrorHook(h, nullptr), 0);
    EXPECT_EQ(PortSetUserValue(h, 7), 0);
    // A stored user value reads back unchanged.
    EXPECT_EQ(PortGetUserValue(h), 7);
}
