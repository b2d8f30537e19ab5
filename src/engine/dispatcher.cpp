// The dispatcher: input and output rings, the notification list and its
// delivery, and the two threads of every open port.
//
// Threads:
// - dispatch thread: waits on the device for line events (DeviceOps::
//   waitEvent), reads received bytes into the input ring, runs the trigger
//   passes, delivers notifications: procedure users are called on this
//   thread, window users are sent the message on the main thread with a
//   1000 ms limit. Every 50 ms it runs the status and timer passes, also
//   while events keep coming.
// - output thread: drains the output ring into the device, at most two chunks
//   per pass over the ring, waiting on the device when it is full. A writer
//   that finds the ring empty hands its bytes to the device itself, so the
//   output thread is woken only for what the device could not take at once.
// Locks: the record's Lock guards the rings' positions and flags, the
// notification list, the delivery state, options, triggers, trace and log.
// InHead is written only by the dispatch thread, OutTail only by the output
// thread, both under Lock; the bytes from OutTail on are the output thread's
// until it moves OutTail, so an empty ring means nothing is on its way. A
// flush empties the ring on the output thread, which holds no chunk of it at
// that point; a tail move of a chunk taken before a reset of the ring is
// dropped (OutGeneration). Lock is never held across a delivery or a wait on
// the device; FlushLock serialises output flushes.
#include <algorithm>
#include <cstring>

#include "engine/errors.h"
#include "engine/port_internal.h"
#include "platform/clock.h"

namespace tvx {

using Guard = std::lock_guard<std::recursive_mutex>;
using RecordPtr = std::shared_ptr<PortRecord>;

namespace {

constexpr uint32_t kThreadStartLimitMs = 3000;
constexpr uint32_t kDispatchIdleMs = 50;    // status and timer passes run this often
constexpr uint32_t kBacklogRecheckMs = 50;  // bytes left in the device are looked at again
constexpr uint32_t kFlushAckLimitMs = 5000;
constexpr int kMaxWriteFailures = 3;  // then the device counts as lost
constexpr uint32_t kWriteRetryBackoffMs = 50;
constexpr int kReadRoundsPerEvent = 8;         // bounded, so status and timers keep their turn
constexpr uint32_t kCloseDrainStallMs = 500;   // close gives up on a line that takes nothing
constexpr uint32_t kCloseDrainLimitMs = 2000;  // and never waits longer than this in all

bool peekMode(const PortRecord& rec) {
    return rec.Peeking && !(rec.Options & optDirectReads);
}

void runStatusPasses(PortRecord& rec) {
    bool any = false;
    while (!rec.ClosePending && detail::statusPass(rec)) any = true;
    if (any) detail::clearFiredMarks(rec);
}

// Reads up to count bytes at InHead. Lock held.
uint32_t readChunk(PortRecord& rec, uint32_t count) {
    int32_t r =
        rec.Ops.read(rec.Device, rec.InBuf.data() + rec.InHead, static_cast<int32_t>(count));
    if (r < 0) {
        // Our layers report failures as 0 bytes and a lost device; a negative
        // count is never trusted as a byte count.
        rec.Ops.readFailed(rec.Device, -1);
        r = 0;
    }
    const uint32_t got = std::min(static_cast<uint32_t>(r), count);
    if (got == 0) return 0;
    if (rec.LogOn)
        detail::logAdd(rec, ltDispatch, lsReadCom, static_cast<uint16_t>(got),
                       rec.InBuf.data() + rec.InHead, got);
    rec.InHead = static_cast<uint16_t>((rec.InHead + got) % kInRingSize);
    rec.InFull = rec.InHead == rec.InTail;
    rec.Unscanned += got;
    return got;
}

// Room the input ring has for new bytes: unread bytes and those the matcher
// has not seen keep their places. Lock held.
uint32_t inRoom(const PortRecord& rec) {
    if (rec.InFull) return 0;
    return kInRingSize - std::max(detail::inHeld(rec), rec.Unscanned);
}

// Moves what the device holds into the input ring, in at most two reads,
// straight into the room there is (the device is read without blocking, so
// nothing asks it first how much it holds). Returns whether bytes came.
bool readDevice(PortRecord& rec) {
    Guard g(rec.Lock);
    // Bytes the matcher has not seen yet keep their place even when a reader
    // outside a delivery has already taken them.
    const bool scanBound = !rec.InFull && rec.Unscanned > detail::inHeld(rec);
    const uint32_t room = inRoom(rec);
    if (room == 0) {
        detail::refreshDeviceStatus(rec);
        rec.InOverflow = rec.Status.InQueue > 0 ? 1 : 0;
        return false;
    }
    auto contiguous = [&] {
        const uint32_t limit = scanBound ? rec.ScanPos : rec.InTail;
        return limit <= rec.InHead ? kInRingSize - rec.InHead : limit - rec.InHead;
    };
    const uint32_t firstAsk = std::min(contiguous(), room);
    uint32_t got = readChunk(rec, firstAsk);
    if (room > firstAsk && got == firstAsk && !rec.InFull) {
        // Only when the first read reached the ring's end: the room for the
        // second read is recomputed from where the head really is, so a
        // device that gave fewer bytes than asked can never make it write
        // past the end.
        got += readChunk(rec, std::min(room - firstAsk, contiguous()));
    }
    if (got < room) {
        rec.InOverflow = 0;
    } else {
        // The ring is full: whether the device holds more decides if the
        // line counts as backed up.
        detail::refreshDeviceStatus(rec);
        rec.InOverflow = rec.Status.InQueue > 0 ? 1 : 0;
    }
    return got > 0;
}

// Status triggers, else timer triggers, while either delivers.
void runIdlePasses(PortRecord& rec) {
    {
        Guard g(rec.Lock);
        rec.StatusFired = 0;
    }
    bool any = false;
    for (;;) {
        int32_t r = detail::statusPass(rec);
        if (!r) r = detail::timerPass(rec);
        if (!r || rec.ClosePending) break;
        any = true;
    }
    if (any) detail::clearFiredMarks(rec);
}

// Waits for the device's next line events, at most until the next idle pass
// is due. Returns the events, 0 when none came (time-out, a wake). A device
// that cannot be waited on leaves the thread to its 50 ms rounds on CommEvent.
uint32_t waitLineEvents(PortRecord& rec, uint32_t& mask, bool& waitable, uint32_t timeoutMs) {
    if (!waitable) {
        if (rec.CommEvent.wait(timeoutMs) && rec.OutWake.exchange(0)) return evTxEmpty;
        return 0;
    }
    // Bytes left in the device while the ring has no room are looked at
    // again every kBacklogRecheckMs instead of on every poll; once a user
    // has made room, the device's readiness counts again.
    bool backlog;
    {
        Guard g(rec.Lock);
        backlog = rec.InOverflow && inRoom(rec) == 0;
    }
    const uint32_t want = backlog ? (mask & ~evRxChar) : mask;
    uint32_t events = 0;
    const int32_t r = rec.Ops.waitEvent(
        rec.Device, want, &events, backlog ? std::min(timeoutMs, kBacklogRecheckMs) : timeoutMs);
    if (rec.StopThreads) return 0;
    if (r == kWaitTimedOut) return backlog ? evRxChar : 0;  // look at the bytes left again
    if (r == kWaitWoken) {
        // The output thread made room an output trigger waits for.
        if (rec.OutWake.exchange(0)) return evTxEmpty;
        // Only a stop wakes the device's wait for good; anything else must
        // not turn this loop into a spin.
        rec.CommEvent.wait(timeoutMs);
        return 0;
    }
    if (r < 0) {
        if (r == -kOsInvalidParameter && (mask & evRingTrailingEdge)) {
            // A driver that rejects the ring trailing edge: do without it.
            mask = kFallbackEventMask;
            rec.Ops.setEventMask(rec.Device, mask);
        } else {
            waitable = false;
        }
        return 0;
    }
    if (events & evRingTrailingEdge) rec.RingEnded = 1;
    rec.EventWord = events;
    return events;
}

void dispatchThread(RecordPtr keep) {
    PortRecord& rec = *keep;
    uint32_t mask = rec.EventMask;
    bool waitable = true;
    rec.Ack.set();
    uint32_t lastIdle = platform::tickCountMs();
    for (;;) {
        const uint32_t sinceIdle = platform::tickCountMs() - lastIdle;
        const uint32_t ev = waitLineEvents(
            rec, mask, waitable, sinceIdle >= kDispatchIdleMs ? 0 : kDispatchIdleMs - sinceIdle);
        if (rec.StopThreads) break;
        if (ev & kModemEvents) {
            {
                Guard g(rec.Lock);
                const uint8_t old = rec.ModemStatus;
                detail::readModemStatus(rec, 0xFF);
                rec.ModemStatus |= ((old ^ rec.ModemStatus) & msStateBits) >> 4;
            }
            runStatusPasses(rec);
        }
        if (ev & evTxEmpty) runStatusPasses(rec);
        if (ev & kLineEvents) {
            {
                Guard g(rec.Lock);
                detail::refreshDeviceStatus(rec);
            }
            runStatusPasses(rec);
        }
        if (ev & evRxChar) {
            // Bytes that arrived while we delivered are taken now, as the
            // next receive event would, without another wait on the device.
            for (int round = 0; round < kReadRoundsPerEvent; ++round) {
                if (!readDevice(rec)) break;
                while (!rec.ClosePending && detail::receiveCheck(rec)) {
                }
                if (rec.ClosePending || rec.StopThreads) break;
            }
        }
        // Also under a steady stream of events: a line that never falls quiet
        // must not starve the timers (a protocol's time-out among them).
        const uint32_t now = platform::tickCountMs();
        if (!rec.ClosePending && !rec.StopThreads && now - lastIdle >= kDispatchIdleMs) {
            lastIdle = now;
            runIdlePasses(rec);
        }
        if (rec.StopThreads || rec.ClosePending) break;
    }
    if (rec.ClosePending && !rec.StopThreads) {
        // PortClose came during a delivery: the release is ours.
        {
            Guard g(rec.Lock);
            rec.StopThreads = 1;
        }
        detail::releasePort(keep);
    }
}

// Has the dispatch thread run its status passes now (OutWake set).
void wakeDispatcher(PortRecord& rec) {
    if (rec.Ops.wakeEvent)
        rec.Ops.wakeEvent(rec.Device);
    else
        rec.CommEvent.set();
}

// Empties the ring for a flush and tells the flusher. Only this thread does
// it while it runs: it holds no chunk of the ring here, so no write of old
// bytes can overlap bytes queued after the flush, nor move the tail past them.
void acknowledgeFlush(PortRecord& rec) {
    {
        Guard g(rec.Lock);
        rec.OutHead = rec.OutTail = 0;
        rec.OutFull = 0;
        rec.OutDraining = 0;
        ++rec.OutGeneration;
    }
    rec.Ack.set();
}

// Moves the tail past n bytes the device took. Lock held. Returns whether
// the dispatch thread must run its status passes for an output trigger.
bool advanceTail(PortRecord& rec, uint32_t n) {
    rec.OutTail = static_cast<uint16_t>((rec.OutTail + n) % rec.OutSize);
    rec.OutFull = 0;
    // A writer waiting for room hears of it now, not at the next idle pass.
    const bool wake = !rec.OutWake && detail::outputTriggerDue(rec);
    if (wake) rec.OutWake = 1;
    return wake;
}

// The ring's first contiguous run of waiting bytes. Lock held.
uint32_t contiguousOut(const PortRecord& rec) {
    if (!rec.OutFull && rec.OutHead == rec.OutTail) return 0;
    return rec.OutHead > rec.OutTail ? rec.OutHead - rec.OutTail : rec.OutSize - rec.OutTail;
}

// One pass over the output ring. Returns when it is empty, on a flush, on a
// stop, or when the device has failed for good.
void drain(PortRecord& rec) {
    int failures = 0;
    for (;;) {
        if (rec.StopThreads) {
            Guard g(rec.Lock);
            rec.OutDraining = 0;
            return;
        }
        if (rec.Flush.isSet() && rec.Flush.wait(0)) {
            acknowledgeFlush(rec);
            return;
        }
        const uint8_t* chunk;
        uint32_t len;
        uint32_t generation;
        {
            Guard g(rec.Lock);
            len = contiguousOut(rec);
            // Writers that queue from here on count on this look.
            rec.OutDraining = len != 0;
            if (len == 0) return;
            chunk = rec.OutRing.data() + rec.OutTail;
            generation = rec.OutGeneration;
        }
        // The bytes from the tail on belong to this thread until the tail moves.
        const int32_t n = rec.Ops.writeSome(rec.Device, chunk, static_cast<int32_t>(len));
        bool wake = false;
        {
            Guard g(rec.Lock);
            if (n > 0 && generation == rec.OutGeneration)
                wake = advanceTail(rec, std::min(static_cast<uint32_t>(n), len));
        }
        if (n > 0) {
            failures = 0;
            if (wake) wakeDispatcher(rec);
        } else if (n == 0) {
            // Stalled (flow control, a far end that does not read): wait
            // without limit in WriteWait slices; flush and stop wake us.
            rec.Ops.waitWritable(rec.Device, rec.WriteWait);
        } else if (++failures >= kMaxWriteFailures) {
            // A dead device: report it as a line error and drop what cannot
            // be sent, so the port stays closable and writers get -3004.
            Guard g(rec.Lock);
            rec.LineErrors |= ceDeviceLost;
            rec.OutHead = rec.OutTail = 0;
            rec.OutFull = 0;
            rec.OutDraining = 0;
            return;
        } else {
            const int w = platform::Event::waitAny({&rec.Flush, &rec.OutputReady},
                                                   kWriteRetryBackoffMs * failures);
            if (w == 0) {
                acknowledgeFlush(rec);
                return;
            }
        }
    }
}

void outputThread(PortRecord* rec) {
    rec->Ack.set();
    for (;;) {
        const int w = platform::Event::waitAny({&rec->OutputReady, &rec->Flush});
        if (rec->StopThreads) return;
        if (w == 1) {
            acknowledgeFlush(*rec);
            continue;
        }
        drain(*rec);
    }
}

}  // namespace

namespace detail {

uint32_t inHeld(const PortRecord& rec) {
    if (rec.InHead == rec.InTail) return rec.InFull ? kInRingSize : 0;
    return (rec.InHead + kInRingSize - rec.InTail) % kInRingSize;
}

uint32_t outWaiting(const PortRecord& rec) {
    if (rec.OutFull) return rec.OutSize;
    if (rec.OutHead >= rec.OutTail) return rec.OutHead - rec.OutTail;
    return rec.OutHead + rec.OutSize - rec.OutTail;
}

uint32_t unreadCount(const PortRecord& rec) {
    const uint32_t held = inHeld(rec);
    if (!peekMode(rec)) return held;
    return held > rec.PeekOffset ? held - rec.PeekOffset : 0;
}

int32_t startDispatcher(const RecordPtr& rec) {
    Guard g(rec->Lock);
    if (rec->DispatcherState != kDispatcherStopped) return 0;
    rec->DispatcherState = kDispatcherRunning;
    rec->StopThreads = 0;
    rec->Ops.setEventMask(rec->Device, rec->EventMask);
    try {
        rec->DispatchThread = std::thread(dispatchThread, rec);
        rec->Ack.wait(kThreadStartLimitMs);
        rec->OutputThread = std::thread(outputThread, rec.get());
        rec->Ack.wait(kThreadStartLimitMs);
    } catch (const std::system_error&) {
        return ecOutOfMemory;
    }
    return 0;
}

void stopDispatcher(PortRecord& rec) {
    {
        Guard g(rec.Lock);
        if (rec.DispatcherState == kDispatcherStopped) return;
        rec.StopThreads = 1;
    }
    // Every wait of the threads is woken here, so the joins are short; Lock
    // is not held, as the threads take it to finish what they are doing.
    rec.OutputReady.set();
    rec.Ops.wakeWriter(rec.Device);
    if (rec.OutputThread.joinable()) rec.OutputThread.join();
    rec.Ops.setEventMask(rec.Device, 0);  // ends the dispatch thread's wait on the device
    rec.CommEvent.set();                  // and its wait without one
    if (rec.DispatchThread.joinable()) {
        if (rec.DispatchThread.get_id() == std::this_thread::get_id())
            rec.DispatchThread.detach();  // releasing from inside: it ends when we return
        else
            rec.DispatchThread.join();
    }
    Guard g(rec.Lock);
    rec.DispatcherState = kDispatcherStopped;
}

bool drainOutput(PortRecord& rec) {
    if (rec.DispatcherState != kDispatcherRunning || rec.Device < 0) return false;
    uint32_t last = 0xFFFFFFFFu;
    const uint32_t start = platform::tickCountMs();
    uint32_t since = start;
    for (;;) {
        uint32_t waiting;
        {
            Guard g(rec.Lock);
            if (rec.LineErrors & ceDeviceLost) return false;
            waiting = outWaiting(rec);
        }
        // Then what the driver still holds: a close that threw it away
        // would lose a protocol's last reply.
        if (waiting == 0 && rec.Ops.driverOutQueued)
            waiting = static_cast<uint32_t>(std::max(rec.Ops.driverOutQueued(rec.Device), 0));
        if (waiting == 0) return true;
        const uint32_t now = platform::tickCountMs();
        if (waiting != last) {
            last = waiting;
            since = now;
        } else if (now - since >= kCloseDrainStallMs) {
            return false;
        }
        if (now - start >= kCloseDrainLimitMs) return false;
        platform::sleepMs(2);
    }
}

void freeNotifyList(PortRecord& rec) {
    NotifyEntry* e = rec.NotifyList;
    rec.NotifyList = nullptr;
    while (e) {
        NotifyEntry* next = e->Next;
        delete e;
        e = next;
    }
}

void unlinkDeleted(PortRecord& rec) {
    NotifyEntry** link = &rec.NotifyList;
    while (*link) {
        NotifyEntry* e = *link;
        if (e->Deleted) {
            *link = e->Next;
            delete e;
        } else {
            link = &e->Next;
        }
    }
    rec.CleanupPending = 0;
}

int32_t deliver(PortRecord& rec, uint32_t msg, uint16_t wParam, uint16_t low) {
    NotifyEntry* e;
    {
        Guard g(rec.Lock);
        if (rec.StopThreads || rec.ClosePending || rec.Closing) return 0;
        rec.InDelivery = 1;
        rec.Peeking = (msg == kMsgTriggerAvail || msg == kMsgTriggerData) ? 1 : 0;
        rec.MaxPeek = 0;
        std::memset(rec.Reallocated, 0, sizeof rec.Reallocated);
        e = rec.NotifyList;
    }
    const intptr_t lParam = (static_cast<intptr_t>(rec.Handle) << 16) + low;
    while (e) {
        bool deleted;
        uint8_t kind;
        TargetHandle window;
        NotifyProc proc;
        void* context;
        NotifyEntry* next;
        {
            Guard g(rec.Lock);
            rec.PeekOffset = 0;
            deleted = e->Deleted;
            kind = e->Kind;
            window = e->Window;
            proc = e->Proc;
            context = e->Context;
            next = e->PassOn ? e->Next : nullptr;
        }
        if (!deleted) {
            if (kind == nkWindow)
                platform::sendMessageTimeout(window, msg, wParam, lParam, kWindowSendLimitMs);
            else if (proc)
                proc(0, msg, wParam, lParam, context);
        }
        Guard g(rec.Lock);
        if (rec.ClosePending || rec.StopThreads) return 0;  // the release follows
        rec.MaxPeek = std::max(rec.MaxPeek, rec.PeekOffset);
        if (msg != kMsgTriggerAvail && wParam >= 1 && wParam <= kLastTriggerHandle &&
            rec.Reallocated[wParam - 1])
            break;  // the trigger was removed and its handle given to another
        e = next;
    }
    Guard g(rec.Lock);
    int32_t result = 1;
    if (rec.CleanupPending) unlinkDeleted(rec);
    if (rec.Peeking) {
        rec.Peeking = 0;
        rec.InTail = static_cast<uint16_t>((rec.InTail + rec.MaxPeek) % kInRingSize);
        if (rec.MaxPeek > 0) rec.InFull = 0;
        if (msg == kMsgTriggerAvail && rec.MaxPeek != wParam) result = 0;
    }
    rec.CleanupPending = 0;
    rec.InDelivery = 0;
    rec.PeekOffset = 0;
    return result;
}

}  // namespace detail

using detail::acquirePort;
using detail::hookError;

// ---- device-layer helpers ----

int32_t engineQueueOutput(DeviceHandle dev, const uint8_t* data, int32_t count) {
    auto rec = detail::findPortByDevice(dev);
    if (!rec) return -103;
    Guard g(rec->Lock);
    if (count <= 0) return 0;
    uint32_t n = static_cast<uint32_t>(count);
    if (n > rec->OutSize - detail::outWaiting(*rec)) return 0;
    if (!rec->OutFull && rec->OutHead == rec->OutTail && !rec->OutDraining &&
        !rec->Flush.isSet() && rec->DispatcherState == kDispatcherRunning && !rec->StopThreads) {
        // Nothing is queued or on its way: what the device takes now goes
        // straight to it, in order, without waking the output thread. A
        // failure is left to the output thread, which knows what to do.
        const int32_t w = rec->Ops.writeSome(dev, data, count);
        if (w > 0) {
            const uint32_t took = std::min(static_cast<uint32_t>(w), n);
            data += took;
            n -= took;
            if (n == 0) return count;
        }
    }
    const uint32_t firstPart = std::min<uint32_t>(n, rec->OutSize - rec->OutHead);
    std::memcpy(rec->OutRing.data() + rec->OutHead, data, firstPart);
    std::memcpy(rec->OutRing.data(), data + firstPart, n - firstPart);
    rec->OutHead = static_cast<uint16_t>((rec->OutHead + n) % rec->OutSize);
    // Full only when bytes really went in and met the tail.
    if (rec->OutHead == rec->OutTail) rec->OutFull = 1;
    if (!rec->OutDraining) rec->OutputReady.set();
    return count;
}

int32_t engineFlushOutput(DeviceHandle dev) {
    auto rec = detail::findPortByDevice(dev);
    if (!rec) return -103;
    std::lock_guard<std::mutex> flushGuard(rec->FlushLock);
    bool running;
    {
        Guard g(rec->Lock);
        running = rec->DispatcherState == kDispatcherRunning && !rec->StopThreads &&
                  rec->OutputThread.joinable() &&
                  rec->OutputThread.get_id() != std::this_thread::get_id();
    }
    if (running) {
        // An acknowledgement left over from a flush that gave up waiting
        // must not stand for this one.
        rec->Ack.reset();
        rec->Flush.set();
        rec->Ops.wakeWriter(dev);
        // The output thread empties the ring itself before it answers.
        if (rec->Ack.wait(kFlushAckLimitMs)) return 0;
    }
    // No output thread to do it (or it did not answer): a chunk it may still
    // be writing no longer moves the tail.
    Guard g(rec->Lock);
    rec->OutHead = rec->OutTail = 0;
    rec->OutFull = 0;
    ++rec->OutGeneration;
    return 0;
}

int32_t engineOutputWaiting(DeviceHandle dev) {
    auto rec = detail::findPortByDevice(dev);
    if (!rec) return -103;
    Guard g(rec->Lock);
    return static_cast<int32_t>(detail::outWaiting(*rec));
}

// ---- reading ----

int32_t PortCharReady(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    return detail::unreadCount(*rec) > 0 ? 1 : 0;
}

int32_t PortPeekChar(PortHandle h, uint8_t& c, uint16_t position) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (position == 0 || detail::unreadCount(*rec) < position)
        return hookError(*rec, ecBufferIsEmpty);
    const uint32_t skip = (peekMode(*rec) ? rec->PeekOffset : 0) + position - 1u;
    c = rec->InBuf[(rec->InTail + skip) % kInRingSize];
    return 0;
}

// One byte out of the ring, or a peek of it during a delivery. Lock held.
static bool takeByte(PortRecord& rec, uint8_t& c) {
    if (detail::unreadCount(rec) == 0) return false;
    if (peekMode(rec)) {
        c = rec.InBuf[(rec.InTail + rec.PeekOffset) % kInRingSize];
        ++rec.PeekOffset;
    } else {
        c = rec.InBuf[rec.InTail];
        rec.InTail = static_cast<uint16_t>((rec.InTail + 1) % kInRingSize);
        rec.InFull = 0;
    }
    if (rec.TraceOn) detail::traceAdd(rec, kTraceReceived, c);
    return true;
}

int32_t PortGetChar(PortHandle h, uint8_t& c) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (!takeByte(*rec, c)) return hookError(*rec, ecBufferIsEmpty);
    return 0;
}

int32_t PortGetBlock(PortHandle h, uint8_t* data, uint16_t count) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (detail::unreadCount(*rec) < count) return hookError(*rec, ecGetBlockFail);
    if (!rec->TraceOn) {
        // A peek copies from past what earlier users of this delivery took.
        const bool peek = peekMode(*rec);
        const uint32_t from = (rec->InTail + (peek ? rec->PeekOffset : 0u)) % kInRingSize;
        const uint32_t firstPart = std::min<uint32_t>(count, kInRingSize - from);
        std::memcpy(data, rec->InBuf.data() + from, firstPart);
        std::memcpy(data + firstPart, rec->InBuf.data(), count - firstPart);
        if (peek) {
            rec->PeekOffset = static_cast<uint16_t>(rec->PeekOffset + count);
        } else {
            rec->InTail = static_cast<uint16_t>((rec->InTail + count) % kInRingSize);
            if (count > 0) rec->InFull = 0;
        }
        return 0;
    }
    for (uint16_t i = 0; i < count; ++i) takeByte(*rec, data[i]);
    return 0;
}

int32_t PortInUsed(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    return static_cast<int32_t>(detail::unreadCount(*rec));
}

int32_t PortInFree(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    return static_cast<int32_t>(kInRingSize - detail::unreadCount(*rec));
}

int32_t PortFlushIn(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    const int32_t r = rec->Ops.flush(rec->Device, 1);
    if (peekMode(*rec)) {
        rec->PeekOffset = static_cast<uint16_t>(detail::inHeld(*rec));
    } else {
        rec->InTail = rec->InHead;
        rec->PeekOffset = 0;
    }
    rec->InFull = 0;
    rec->ScanPos = rec->InHead;
    rec->Unscanned = 0;
    detail::clearMatchProgress(*rec);
    return r != 0 ? hookError(*rec, r) : 0;
}

// ---- writing ----

int32_t PortPutBlock(PortHandle h, const uint8_t* data, uint16_t count) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    if (count == 0) return 0;
    Guard g(rec->Lock);
    const uint32_t room = rec->OutSize - detail::outWaiting(*rec);
    if (count > room) return hookError(*rec, ecOutputBufferTooSmall);
    int32_t result = 0;
    const int32_t r = rec->Ops.write(rec->Device, data, count);
    rec->LastWriteCount = r;
    if (r <= 0) {
        rec->LastWriteCount = r < 0 ? -r : 0;
        if (rec->LastWriteCount > count) rec->LastWriteCount = 0;
        detail::refreshDeviceStatus(*rec);
        result = hookError(*rec, ecPutBlockFail);
    }
    rec->Wrote = 1;
    if (rec->LogOn)
        detail::logAdd(*rec, ltDispatch, lsWriteCom, static_cast<uint16_t>(rec->LastWriteCount),
                       data, static_cast<uint32_t>(rec->LastWriteCount));
    if (rec->TraceOn)
        for (int32_t i = 0; i < rec->LastWriteCount; ++i)
            detail::traceAdd(*rec, kTraceTransmitted, data[i]);
    return result;
}

int32_t PortPutChar(PortHandle h, uint8_t c) {
    return PortPutBlock(h, &c, 1);
}

int32_t PortPutString(PortHandle h, const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    return PortPutBlock(h, reinterpret_cast<const uint8_t*>(text),
                        static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF)));
}

int32_t PortOutUsed(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    return static_cast<int32_t>(detail::outWaiting(*rec));
}

int32_t PortOutFree(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    return static_cast<int32_t>(rec->OutSize - detail::outWaiting(*rec));
}

int32_t PortFlushOut(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    DeviceHandle dev;
    {
        Guard g(rec->Lock);
        dev = rec->Device;
    }
    const int32_t r = dev < 0 ? ecBadHandle : rec->Ops.flush(dev, 0);
    if (r != 0) {
        Guard g(rec->Lock);
        return hookError(*rec, r);
    }
    return 0;
}

// ---- users ----

int32_t PortAddNotify(PortHandle h, TargetHandle window, NotifyProc proc, bool passOn,
                      void* context) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    auto* e = new (std::nothrow) NotifyEntry;
    if (!e) return hookError(*rec, ecOutOfMemory);
    e->Kind = window ? nkWindow : nkProcedure;
    e->Window = window;
    e->Proc = window ? nullptr : proc;
    e->Context = context;
    e->PassOn = passOn ? 1 : 0;
    e->Next = rec->NotifyList;
    rec->NotifyList = e;
    return 0;
}

int32_t PortRemoveNotify(PortHandle h, TargetHandle window, NotifyProc proc, void* context) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    for (NotifyEntry* e = rec->NotifyList; e; e = e->Next) {
        if (e->Deleted) continue;
        const bool match =
            window ? e->Window == window : (proc && e->Proc == proc && e->Context == context);
        if (match) {
            e->Deleted = 1;
            rec->CleanupPending = 1;
            break;
        }
    }
    // Outside a delivery nobody walks the list: free at once.
    if (!rec->InDelivery && rec->CleanupPending) detail::unlinkDeleted(*rec);
    return 0;
}

int32_t PortSetDataPointer(PortHandle h, void* pointer, uint16_t slot) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (slot < 1 || slot > 10) return hookError(*rec, ecBadArgument);
    rec->DataPointers[slot - 1] = pointer;
    return 0;
}

int32_t PortGetDataPointer(PortHandle h, void*& pointer, uint16_t slot) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (slot < 1 || slot > 10) return hookError(*rec, ecBadArgument);
    pointer = rec->DataPointers[slot - 1];
    return 0;
}

int32_t PortStartDispatcher(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    return detail::startDispatcher(rec);
}

int32_t PortStopDispatcher(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    detail::stopDispatcher(*rec);
    return 0;
}

}  // namespace tvx
