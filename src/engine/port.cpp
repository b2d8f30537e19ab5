// The port table, opening and closing, line settings, flow control, modem
// lines, line errors and options.
//
// Threads: the table is changed by PortOpen and PortClose on the main thread,
// and by a dispatch thread that releases its port after a close during a
// delivery; tableLock guards it. Every operation on a record takes the
// record's Lock for its whole duration, device calls included.
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "engine/errors.h"
#include "engine/port_internal.h"
#include "platform/clock.h"
#include "platform/messages.h"

namespace tvx {

namespace {

struct PortTable {
    std::mutex lock;
    std::shared_ptr<PortRecord> records[kMaxPorts];
    bool inUse[kMaxPorts] = {};
    // A program that ends with ports open: their threads stop before the
    // records go (a record must never outlive a running thread of its own).
    ~PortTable();
};

PortTable& table() {
    static PortTable t;
    return t;
}

bool validHandle(PortHandle h) {
    return h >= 1 && h <= kMaxPorts;
}

// Legacy rate codes some drivers still report, 0xFF10 onward; 0 keeps the code.
constexpr int32_t kLegacyRates[] = {110,   300, 600, 1200,   2400, 4800, 9600, 14400,
                                    19200, 0,   0,   38400,  0,    0,    0,    56000,
                                    0,     0,   0,   128000, 0,    0,    0,    256000};
constexpr uint32_t kLegacyRateFirst = 0xFF10;
constexpr uint32_t kLegacyRate115200 = 0xFEFF;

using RecordPtr = std::shared_ptr<PortRecord>;

// Sends the record's control block to the device with the given line modes:
// a line the owner turned off gets mode 0, a line asked on its mode. The
// modes are kept only when the device takes the block. Lock held.
int32_t applyControl(PortRecord& rec, uint32_t dtrMode, uint32_t rtsMode) {
    uint32_t& f = rec.Control.Flags;
    f &= ~(cbDtrControl | cbRtsControl);
    if (rec.DTRState != 0) f |= dtrMode;
    if (rec.RTSState != 0) f |= rtsMode;
    const int32_t r = rec.Ops.setState(rec.Device, &rec.Control);
    if (r < 0) return detail::hookError(rec, r == ecNoDtrDsrFlow ? r : ecNotSupported);
    rec.DTRMode = dtrMode;
    rec.RTSMode = rtsMode;
    return 0;
}

int32_t applyControl(PortRecord& rec) {
    return applyControl(rec, rec.DTRMode, rec.RTSMode);
}

int32_t setLineLocked(PortRecord& rec, int32_t rate, uint8_t parity, uint8_t dataBits,
                      uint8_t stopBits) {
    rec.Ops.getState(rec.Device, &rec.Control);
    if (stopBits != kLineKeepStopBits) {
        if (stopBits == 0) stopBits = 1;
        if (stopBits > 2) stopBits = 2;
    }
    if (rate != kLineKeepRate) rec.Control.BaudRate = static_cast<uint32_t>(rate);
    if (parity != kLineKeepParity) rec.Control.Parity = parity;
    if (dataBits != kLineKeepDataBits) rec.Control.ByteSize = dataBits;
    if (stopBits != kLineKeepStopBits)
        rec.Control.StopBits = stopBits == 1 ? kOneStopBit : kTwoStopBits;
    return applyControl(rec);
}

// Takes the lowest free entry; 0 when none.
PortHandle reserveEntry() {
    PortTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    for (int i = 0; i < kMaxPorts; ++i) {
        if (!t.inUse[i]) {
            t.inUse[i] = true;
            return static_cast<PortHandle>(i + 1);
        }
    }
    return 0;
}

void publish(PortHandle h, const RecordPtr& rec) {
    PortTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.records[h - 1] = rec;
}

void freeEntry(PortHandle h) {
    PortTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.records[h - 1].reset();
    t.inUse[h - 1] = false;
}

int32_t openPort(PortHandle& handle, const char* deviceName, uint16_t inSize, uint16_t outSize,
                 int32_t rate, uint8_t parity, uint8_t dataBits, uint8_t stopBits, bool adopt,
                 DeviceHandle adopted) {
    handle = 0;
    const PortHandle h = reserveEntry();
    if (h == 0) return ecNoHandles;

    RecordPtr rec;
    try {
        rec = std::make_shared<PortRecord>();
    } catch (const std::bad_alloc&) {
        freeEntry(h);
        return ecOutOfMemory;
    }
    rec->Ops = activeDeviceOps();
    rec->WriteWait = kWriteWaitMs;
    rec->Handle = h;

    setDeviceLastError(0);  // a layer that fails without a reason is reported as a general failure
    if (adopt) {
        rec->ExternalHandle = 1;
        rec->Device = adopted;
        if (rec->Ops.adopt(adopted, 1) < 0) {
            const int32_t err = deviceLastError();
            rec->Device = -1;
            freeEntry(h);
            return -(err > 0 ? err : kOsGenFailure);
        }
    } else {
        rec->ExternalHandle = 0;
        const int32_t dev = rec->Ops.open(deviceName ? deviceName : "", inSize, outSize);
        if (dev < 0) {
            const int32_t os = deviceLastError() > 0 ? deviceLastError() : kOsGenFailure;
            const int32_t err = dev == ecOutOfMemory ? ecOutOfMemory : -os;
            freeEntry(h);
            return err;
        }
        rec->Device = dev;
    }
    // Visible from here on: the device layer finds the port by its device.
    publish(h, rec);

    auto fail = [&](int32_t code) {
        detail::releasePort(rec);
        return code;
    };

    if (rec->Ops.setQueues(rec->Device, inSize, outSize) == 0) {
        const int32_t err = deviceLastError();
        return fail(err > 0 ? -err : ecBadArgument);
    }
    try {
        rec->InBuf.assign(kInRingSize, 0);
        rec->OutRing.assign(outSize, 0);
    } catch (const std::bad_alloc&) {
        return fail(ecOutOfMemory);
    }

    {
        std::lock_guard<std::recursive_mutex> g(rec->Lock);
        rec->InHead = rec->InTail = 0;
        rec->InFull = 0;
        rec->OutHead = rec->OutTail = 0;
        rec->OutFull = 0;
        if (deviceName) {
            std::strncpy(rec->DeviceName, deviceName, 6);
            rec->DeviceName[6] = 0;
        }
        rec->InSize = inSize;
        rec->OutSize = outSize;
        rec->LastWriteCount = 0;
        rec->LineErrors = 0;
        rec->UserValue = 0;
        rec->Hook = nullptr;
        rec->Ops.getState(rec->Device, &rec->Control);
        rec->DTRState = rec->RTSState = 1;
        // Both lines are on: a device that reports them off gets them on
        // with the first settings write.
        rec->DTRMode = rec->Control.Flags & cbDtrControl;
        rec->RTSMode = rec->Control.Flags & cbRtsControl;
        if (rec->DTRMode == 0) rec->DTRMode = cbDtrEnable;
        if (rec->RTSMode == 0) rec->RTSMode = cbRtsEnable;
        detail::clearTriggers(*rec);
        rec->EventMask = kDefaultEventMask;
        rec->Options = optDirectReads;
        rec->ModemStatus = 0;
        detail::readModemStatus(*rec, msStateBits);

        if (!adopt) {
            const int32_t r = setLineLocked(*rec, rate, parity, dataBits, stopBits);
            if (r < 0) return fail(r);
        }
        detail::refreshDeviceStatus(*rec);
        detail::resetTraceAndLog(*rec);
        rec->OpenTick = static_cast<int32_t>(platform::tickCountMs() & 0x7FFFFFFF);
    }
    const int32_t r = detail::startDispatcher(rec);
    if (r < 0) return fail(r);
    handle = h;
    return 0;
}

PortTable::~PortTable() {
    for (auto& rec : records) {
        std::shared_ptr<PortRecord> r;
        {
            std::lock_guard<std::mutex> g(lock);
            r = rec;
        }
        if (r) detail::releasePort(r);
    }
}

}  // namespace

PortRecord::~PortRecord() {
    // Threads are joined or detached by the release; a record never outlives
    // a running thread of its own.
    NotifyEntry* e = NotifyList;
    while (e) {
        NotifyEntry* next = e->Next;
        delete e;
        e = next;
    }
}

namespace detail {

std::shared_ptr<PortRecord> acquirePort(PortHandle h) {
    if (!validHandle(h)) return nullptr;
    PortTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (!t.inUse[h - 1]) return nullptr;
    return t.records[h - 1];
}

std::shared_ptr<PortRecord> findPortByDevice(DeviceHandle dev) {
    if (dev < 0) return nullptr;
    PortTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& r : t.records)
        if (r && r->Device == dev) return r;
    return nullptr;
}

int32_t hookError(PortRecord& rec, int32_t code) {
    return rec.Hook ? rec.Hook(rec.Handle, code) : code;
}

void releasePort(const std::shared_ptr<PortRecord>& rec) {
    stopDispatcher(*rec);
    PortTable& t = table();
    std::lock_guard<std::recursive_mutex> g(rec->Lock);
    const DeviceHandle dev = rec->Device;
    {
        // First the device stops answering for this port (a new open may get
        // the same descriptor number), then it is closed, then the entry is
        // free: nobody can take the table entry while the device is still held.
        std::lock_guard<std::mutex> tg(t.lock);
        rec->Device = -1;
    }
    if (dev >= 0) {
        if (rec->ExternalHandle)
            rec->Ops.adopt(dev, 0);
        else
            rec->Ops.close(dev);
    }
    freeNotifyList(*rec);
    const PortHandle h = rec->Handle;
    std::lock_guard<std::mutex> tg(t.lock);
    if (t.records[h - 1] == rec) t.records[h - 1].reset();
    t.inUse[h - 1] = false;
}

uint8_t readModemStatus(PortRecord& rec, uint8_t mask) {
    int32_t lines = rec.Ops.modemLines(rec.Device);
    if (lines < 0) lines = 0;
    uint8_t ms = static_cast<uint8_t>((rec.ModemStatus & msChangeBits) | (lines & msStateBits));
    if (rec.RingEnded.exchange(0)) ms |= msRingEnded;
    rec.ModemStatus = ms & mask;
    return ms;
}

uint32_t refreshDeviceStatus(PortRecord& rec) {
    DeviceStatus st;
    const int32_t r = rec.Ops.getError(rec.Device, &st);
    if (r < 0) return 0;
    rec.Status = st;
    rec.LineErrors |= st.Errors & kLineErrorBits;
    return st.Errors;
}

}  // namespace detail

using detail::acquirePort;
using detail::hookError;
using Guard = std::lock_guard<std::recursive_mutex>;

int32_t PortOpen(PortHandle& handle, int32_t /*dispatcherMode*/, const char* deviceName,
                 uint16_t inSize, uint16_t outSize, int32_t rate, uint8_t parity, uint8_t dataBits,
                 uint8_t stopBits) {
    return openPort(handle, deviceName, inSize, outSize, rate, parity, dataBits, stopBits, false,
                    -1);
}

int32_t PortAdopt(PortHandle& handle, int32_t /*dispatcherMode*/, const char* deviceName,
                  uint16_t inSize, uint16_t outSize, int32_t rate, uint8_t parity, uint8_t dataBits,
                  uint8_t stopBits, DeviceHandle device) {
    return openPort(handle, deviceName, inSize, outSize, rate, parity, dataBits, stopBits, true,
                    device);
}

namespace {

// Waits, at most maxMs, for a delivery in progress to end: serving the
// message queue on the main thread, since the delivery may be waiting for an
// answer from it. The dispatch thread itself, or a handler the dispatch
// thread is waiting for, cannot wait and returns at once.
void waitForDelivery(const std::shared_ptr<PortRecord>& rec, uint32_t maxMs) {
    bool inDelivery;
    {
        Guard g(rec->Lock);
        inDelivery = rec->InDelivery != 0;
    }
    if (!inDelivery || std::this_thread::get_id() == rec->DispatchThread.get_id() ||
        platform::inSentMessage())
        return;
    auto over = [&] {
        Guard g(rec->Lock);
        return rec->InDelivery == 0;
    };
    if (platform::isMainThread())
        platform::processMessagesUntil(over, maxMs);
    else
        for (uint32_t waited = 0; !over() && waited < maxMs; ++waited) platform::sleepMs(1);
}

}  // namespace

int32_t PortWaitDelivery(PortHandle h, uint32_t maxMs) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    waitForDelivery(rec, maxMs);
    return 0;
}

int32_t PortClose(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    {
        Guard g(rec->Lock);
        if (rec->Closing) return 0;  // already on its way out
        rec->Closing = 1;
    }
    // Bytes queued just before the close (a hang-up string, say) still go out
    // while the line takes them; a line that stalls is given up.
    const bool drained = detail::drainOutput(*rec);
    // Output that could not go is thrown away, which also frees an output
    // thread stuck on a write that never finishes. Output that went is left
    // alone: on a pseudo-terminal a flush would still take back bytes the far
    // end has not read yet.
    if (rec->Device >= 0) {
        if (drained)
            engineFlushOutput(rec->Device);
        else
            rec->Ops.flush(rec->Device, 0);
    }
    // A delivery in progress: no new one starts now that Closing is set. A
    // caller that is not part of it waits for it to end, so the device is
    // closed before PortClose returns and can be opened again at once. The
    // dispatch thread itself, or a handler the dispatch thread is waiting for,
    // leaves the release to the dispatch thread.
    waitForDelivery(rec, kCloseDeliveryWaitMs);
    {
        Guard g(rec->Lock);
        if (rec->InDelivery) {
            rec->ClosePending = 1;
            return 0;
        }
        rec->StopThreads = 1;  // no delivery starts after this
    }
    detail::releasePort(rec);
    return 0;
}

int32_t PortSetLine(PortHandle h, int32_t rate, uint8_t parity, uint8_t dataBits,
                    uint8_t stopBits) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    return setLineLocked(*rec, rate, parity, dataBits, stopBits);
}

int32_t PortGetLine(PortHandle h, int32_t& rate, uint8_t& parity, uint8_t& dataBits,
                    uint8_t& stopBits) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->Ops.getState(rec->Device, &rec->Control);
    const uint32_t code = rec->Control.BaudRate;
    rate = static_cast<int32_t>(code);
    if (code == kLegacyRate115200) {
        rate = 115200;
    } else if (code >= kLegacyRateFirst && code < kLegacyRateFirst + std::size(kLegacyRates)) {
        const int32_t r = kLegacyRates[code - kLegacyRateFirst];
        if (r != 0) rate = r;
    }
    parity = rec->Control.Parity;
    dataBits = rec->Control.ByteSize;
    stopBits = rec->Control.StopBits != kOneStopBit ? 2 : 1;
    return 0;
}

int32_t PortSetQueueSizes(PortHandle h, uint16_t inSize, uint16_t outSize) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (rec->Ops.setQueues(rec->Device, inSize, outSize) == 0)
        return hookError(*rec, ecBadArgument);
    rec->InSize = inSize;  // the output ring keeps the size it was opened with
    return 0;
}

int32_t PortGetQueueSizes(PortHandle h, uint16_t& inSize, uint16_t& outSize) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    inSize = rec->InSize;
    outSize = rec->OutSize;
    return 0;
}

static int32_t setLine(PortHandle h, bool on, int32_t setFn, int32_t clearFn, bool dtr) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    int32_t& state = dtr ? rec->DTRState : rec->RTSState;
    const bool wasOff = state == 0;
    state = on ? 1 : 0;
    if (rec->Ops.escape(rec->Device, on ? setFn : clearFn) < 0)
        return hookError(*rec, ecBadArgument);
    if (on && wasOff) {
        // A settings write while the line was off took its mode out of the
        // control block; it goes back now, or the next settings write would
        // lower the line again.
        rec->Ops.getState(rec->Device, &rec->Control);
        const uint32_t want = dtr ? rec->DTRMode : rec->RTSMode;
        if ((rec->Control.Flags & (dtr ? cbDtrControl : cbRtsControl)) != want)
            return applyControl(*rec);
    }
    return 0;
}

int32_t PortSetDTR(PortHandle h, bool on) {
    return setLine(h, on, escSetDtr, escClrDtr, true);
}
int32_t PortSetRTS(PortHandle h, bool on) {
    return setLine(h, on, escSetRts, escClrRts, false);
}

int32_t PortSendBreak(PortHandle h, int32_t ticks, bool yield) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    {
        Guard g(rec->Lock);
        rec->Ops.setBreak(rec->Device);
    }
    const uint32_t ms = ticks > 0 ? static_cast<uint32_t>(ticks) * platform::kMsPerTick : 0;
    if (yield && platform::isMainThread())
        platform::processMessagesUntil([] { return platform::quitRequested(); }, ms);
    else
        platform::sleepMs(ms);
    Guard g(rec->Lock);
    rec->Ops.clearBreak(rec->Device);
    return 0;
}

int32_t PortModemStatus(PortHandle h, uint8_t mask) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    return detail::readModemStatus(*rec, mask);
}

int32_t PortCTS(PortHandle h) {
    return (PortModemStatus(h, 0xFF & ~msCtsChanged) & msCts) ? 1 : 0;
}
int32_t PortDSR(PortHandle h) {
    return (PortModemStatus(h, 0xFF & ~msDsrChanged) & msDsr) ? 1 : 0;
}
int32_t PortDCD(PortHandle h) {
    return (PortModemStatus(h, 0xFF & ~msDcdChanged) & msDcd) ? 1 : 0;
}
int32_t PortRI(PortHandle h) {
    return (PortModemStatus(h, 0xFF & ~msRingEnded) & msRingEnded) ? 1 : 0;
}

int32_t PortLineError(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    static constexpr struct {
        uint32_t bit;
        int32_t code;
    } order[] = {{ceRxOver, leBufferOverflow}, {ceOverrun, leOverrun},
                 {ceRxParity, leParity},       {ceFrame, leFraming},
                 {ceBreak, leBreak},           {ceDeviceLost, leDeviceLost}};
    for (auto o : order) {
        if (rec->LineErrors & o.bit) {
            // Break and a lost device stay until asked for by name (or for ever).
            rec->LineErrors &= ~(ceRxOver | ceOverrun | ceRxParity | ceFrame);
            return o.code;
        }
    }
    return leNone;
}

int32_t PortLineBreak(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    const bool brk = rec->LineErrors & ceBreak;
    rec->LineErrors &= ~ceBreak;
    return brk ? 1 : 0;
}

static bool badMarks(const PortRecord& rec, uint16_t full, uint16_t resume) {
    return !(full >= resume && rec.InSize >= full);
}

int32_t PortSetHWFlow(PortHandle h, uint16_t bufferFull, uint16_t resume, uint16_t options) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (badMarks(*rec, bufferFull, resume)) return hookError(*rec, ecBadArgument);
    rec->Ops.getState(rec->Device, &rec->Control);
    uint32_t& f = rec->Control.Flags;
    uint32_t dtrMode = rec->DTRMode, rtsMode = rec->RTSMode;
    if (options & (hwfUseDTR | hwfUseRTS)) {
        // A line left out of the handshake is plainly on (while asked on):
        // taking it out of flow control must not lower it, which would hang
        // up a modem or reset a board.
        dtrMode = (options & hwfUseDTR) ? cbDtrHandshake : cbDtrEnable;
        rtsMode = (options & hwfUseRTS) ? cbRtsHandshake : cbRtsEnable;
        rec->Control.XoffLim = static_cast<uint16_t>(rec->InSize - bufferFull);
        rec->Control.XonLim = resume;
    }
    if (options & (hwfRequireDSR | hwfRequireCTS)) {
        f = (options & hwfRequireDSR) ? (f | cbOutxDsrFlow) : (f & ~cbOutxDsrFlow);
        f = (options & hwfRequireCTS) ? (f | cbOutxCtsFlow) : (f & ~cbOutxCtsFlow);
    }
    return applyControl(*rec, dtrMode, rtsMode);
}

int32_t PortClearHWFlow(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->Ops.getState(rec->Device, &rec->Control);
    rec->Control.Flags &= ~(cbOutxCtsFlow | cbOutxDsrFlow);
    // A line that was part of the handshake stays on.
    return applyControl(*rec, cbDtrEnable, cbRtsEnable);
}

int32_t PortSetSWFlow(PortHandle h, uint16_t bufferFull, uint16_t resume, uint16_t options) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (badMarks(*rec, bufferFull, resume)) return hookError(*rec, ecBadArgument);
    rec->Ops.getState(rec->Device, &rec->Control);
    if (options & swoReceive) {
        rec->Control.Flags |= cbInX;
        rec->Control.XoffLim = static_cast<uint16_t>(rec->InSize - bufferFull);
        rec->Control.XonLim = resume;
    }
    if (options & swoTransmit) rec->Control.Flags |= cbOutX;
    if (options & (swoReceive | swoTransmit)) {
        rec->Control.XonChar = 17;
        rec->Control.XoffChar = 19;
    }
    return applyControl(*rec);
}

int32_t PortClearSWFlow(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->Ops.getState(rec->Device, &rec->Control);
    rec->Control.Flags &= ~(cbOutX | cbInX);
    return applyControl(*rec);
}

int32_t PortSetFlowChars(PortHandle h, uint8_t xon, uint8_t xoff) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->Ops.getState(rec->Device, &rec->Control);
    rec->Control.XonChar = xon;
    rec->Control.XoffChar = xoff;
    return applyControl(*rec);
}

uint16_t PortAddOptions(PortHandle h, uint16_t options) {
    auto rec = acquirePort(h);
    if (!rec) return static_cast<uint16_t>(ecBadHandle);
    Guard g(rec->Lock);
    const bool shadow = options & optStatusShadow;
    rec->Options |= options & ~optStatusShadow;
    rec->Ops.optionsChanged(rec->Device, shadow ? 1 : 0);
    return 0;
}

uint16_t PortRemoveOptions(PortHandle h, uint16_t options) {
    auto rec = acquirePort(h);
    if (!rec) return static_cast<uint16_t>(ecBadHandle);
    Guard g(rec->Lock);
    rec->Options &= ~options;
    rec->Ops.optionsChanged(rec->Device, 1);
    return 0;
}

int32_t PortHasOptions(PortHandle h, uint16_t options) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    return (rec->Options & options) == options ? 1 : 0;
}

int32_t PortSetUserValue(PortHandle h, int32_t value) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->UserValue = value;
    return 0;
}

int32_t PortGetUserValue(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    return rec->UserValue;
}

int32_t PortSetErrorHook(PortHandle h, ErrorHook hook) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->Hook = hook;
    return 0;
}

int32_t PortExists(int portNumber) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", portNumber);
    return activeDeviceOps().exists(name) ? 1 : 0;
}

uint16_t PortDispatcherState(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return kDispatcherStopped;
    Guard g(rec->Lock);
    return rec->DispatcherState;
}

int PortOpenCount() {
    PortTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    int n = 0;
    for (bool u : t.inUse) n += u ? 1 : 0;
    return n;
}

}  // namespace tvx
