// Triggers: the data-available threshold, timer, data and status triggers,
// their handle table, the data matcher and the passes the dispatch thread runs.
//
// Threads: the operations run on the caller's thread (main thread, or the
// dispatch thread inside a procedure user) under the port's Lock. The passes
// run on the dispatch thread; they look at the tables under Lock and deliver
// without it, so a handler may add, set or remove triggers during a delivery.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/errors.h"
#include "engine/port_internal.h"
#include "platform/clock.h"

namespace tvx {

using Guard = std::lock_guard<std::recursive_mutex>;
using detail::acquirePort;
using detail::hookError;

namespace {

uint8_t upper(uint8_t c) {
    return static_cast<uint8_t>(std::toupper(c));
}

// Feeds one byte to a data slot's partial matches; true when its string has
// just been completed. Overlapping occurrences are found; a completed match
// restarts the matcher from nothing.
bool feedMatcher(DataTrigger& t, uint8_t c) {
    if (t.IgnoreCase) c = upper(c);
    const int len = t.Length;
    bool started = false, result = false, visit = true;
    for (int k = 0; k < len; ++k) {
        if (visit) {
            const uint16_t p = t.Progress[k];
            if (t.Text[p] == c) {
                if (p == len - 1) {
                    result = true;
                    std::fill(std::begin(t.Progress), std::end(t.Progress), 0);
                } else {
                    t.Progress[k] = static_cast<uint16_t>(p + 1);
                }
            } else if (t.Text[0] == c) {
                t.Progress[k] = 1;
                started = true;
            } else {
                t.Progress[k] = 0;
            }
        }
        if (t.Progress[k] == 1) started = true;
        if (k == len - 1)
            visit = false;
        else if (started)
            visit = t.Progress[k + 1] != 0;  // advance running matches, begin no second one
        else
            visit = t.Progress[k + 1] != 0 || t.Text[0] == c;
    }
    if (result) t.Matched = 1;
    return result;
}

// Lowest free handle 2..41, or 0.
uint16_t freeHandle(const PortRecord& rec) {
    for (uint16_t h = kFirstTriggerHandle; h <= kLastTriggerHandle; ++h)
        if (rec.Triggers.TriggerHandles[h - 1].Slot == 0) return h;
    return 0;
}

void takeHandle(PortRecord& rec, uint16_t handle, uint16_t slot, uint8_t kind) {
    rec.Triggers.TriggerHandles[handle - 1] = {slot, kind};
    rec.Reallocated[handle - 1] = 1;
}

// Slot (0-based) of a handle of the given kind, or -1.
int slotOf(const PortRecord& rec, uint16_t handle, uint8_t kind, int slots) {
    if (handle < kFirstTriggerHandle || handle > kLastTriggerHandle) return -1;
    const TriggerHandleEntry& e = rec.Triggers.TriggerHandles[handle - 1];
    if (e.Kind != kind || e.Slot < 1 || e.Slot > slots) return -1;
    return e.Slot - 1;
}

bool timerExpired(const TimerTrigger& t, int32_t now) {
    if (now > t.ExpireTick) return true;
    return now < t.StartTick && t.ExpireTick < now + platform::kMaxTicks;  // the count wrapped
}

// Whether a status slot's condition holds, and the value it delivers. Lock held.
bool statusHolds(PortRecord& rec, const StatusTrigger& s, uint16_t& value) {
    value = 0;
    switch (s.StatusType) {
        case stModem: {
            const uint8_t ref = s.Value & 0xFF, mask = s.Value >> 8;
            return ((ref ^ rec.ModemStatus) & mask) != 0;
        }
        case stLineError:
            return (rec.LineErrors & s.Value) != 0;
        case stOutFree: {
            const uint32_t room = rec.OutSize - detail::outWaiting(rec);
            value = static_cast<uint16_t>(room);
            return room >= s.Value;
        }
        case stOutUsed: {
            const uint32_t used = detail::outWaiting(rec);
            value = static_cast<uint16_t>(used);
            return used <= s.Value;
        }
        case stOutSent:
            if (!rec.Wrote) return false;
            rec.Wrote = 0;
            return true;
    }
    return false;
}

}  // namespace

namespace detail {

void clearTriggers(PortRecord& rec) {
    rec.Triggers = TriggerBlock{};
}

void clearMatchProgress(PortRecord& rec) {
    for (DataTrigger& t : rec.Triggers.DataTriggers) {
        std::fill(std::begin(t.Progress), std::end(t.Progress), 0);
        t.Matched = 0;
    }
    rec.ScanFed = 0;
}

void clearFiredMarks(PortRecord& rec) {
    Guard g(rec.Lock);
    std::fill(std::begin(rec.SlotFired), std::end(rec.SlotFired), 0);
}

int32_t receiveCheck(PortRecord& rec) {
    std::unique_lock<std::recursive_mutex> g(rec.Lock);
    TriggerBlock& tb = rec.Triggers;
    uint32_t pos = rec.ScanPos;
    // Stream position of the byte at pos: tells a new byte at a ring slot
    // from the one delivered there a whole ring earlier.
    uint64_t at = rec.ScanTotal;
    // The slots in use, in slot order; the table cannot change while we hold Lock.
    int active[kDataSlots];
    int nActive = 0;
    for (int i = 0; i < kDataSlots; ++i)
        if (tb.DataTriggers[i].Length != 0) active[nActive++] = i;
    if (nActive == 0) {
        // Nothing to match: every new byte is scanned at once.
        pos = (pos + rec.Unscanned) % kInRingSize;
        at += rec.Unscanned;
        rec.Unscanned = 0;
        rec.ScanFed = 0;
    }
    while (rec.Unscanned > 0) {
        const uint8_t c = rec.InBuf[pos];
        // After an early data-available delivery the byte at pos is looked at
        // again; slots already fed it must not see it twice (a second "B"
        // would complete "BB" out of one received B).
        const bool fed = rec.ScanFed;
        rec.ScanFed = 0;
        bool any = false;
        uint16_t longest = 0;
        for (int a = 0; a < nActive; ++a) {
            DataTrigger& t = tb.DataTriggers[active[a]];
            if (!t.Matched && !fed) feedMatcher(t, c);
            if (t.Matched) {
                any = true;
                longest = std::max(longest, t.Length);
            }
        }
        if (any) {
            if (tb.AvailThreshold != 0 && rec.LastAvailPos != at) {
                // Unread bytes up to and including pos: those held minus those
                // after pos (none when a reader has already passed pos).
                const uint32_t held = inHeld(rec);
                const uint32_t afterPos = (rec.InHead + kInRingSize - pos - 1) % kInRingSize;
                const uint32_t upToPos = held > afterPos ? held - afterPos : 0;
                const uint32_t before = upToPos > longest ? upToPos - longest : 0;
                if (before >= tb.AvailThreshold) {
                    if (rec.LogOn)
                        logAdd(rec, ltTrigger, lsAvail, static_cast<uint16_t>(before), nullptr, 0);
                    rec.ScanPos = static_cast<uint16_t>(pos);
                    rec.ScanTotal = at;
                    rec.ScanFed = 1;
                    rec.LastAvailPos = at;
                    g.unlock();
                    return deliver(rec, kMsgTriggerAvail, static_cast<uint16_t>(before), 0);
                }
            }
            rec.ScanPos = static_cast<uint16_t>((pos + 1) % kInRingSize);
            rec.ScanTotal = at + 1;
            --rec.Unscanned;
            int32_t result = 0;
            for (int i = 0; i < kDataSlots; ++i) {
                if (!g.owns_lock()) g.lock();
                DataTrigger& t = tb.DataTriggers[i];
                if (t.Length == 0 || !t.Matched) continue;
                const uint16_t handle = t.Handle, length = t.Length;
                if (rec.LogOn) logAdd(rec, ltTrigger, lsData, handle, nullptr, 0);
                t.Matched = 0;
                g.unlock();
                result = deliver(rec, kMsgTriggerData, handle, length);
                if (rec.ClosePending) break;
            }
            return result;
        }
        pos = (pos + 1) % kInRingSize;
        ++at;
        --rec.Unscanned;
    }
    rec.ScanPos = static_cast<uint16_t>(pos);
    rec.ScanTotal = at;
    const uint32_t n = unreadCount(rec);
    if (tb.AvailThreshold != 0 && rec.LastAvailPos != at && n >= tb.AvailThreshold) {
        if (rec.LogOn) logAdd(rec, ltTrigger, lsAvail, static_cast<uint16_t>(n), nullptr, 0);
        rec.LastAvailPos = at;
        g.unlock();
        return deliver(rec, kMsgTriggerAvail, static_cast<uint16_t>(n), 0);
    }
    return 0;
}

bool outputTriggerDue(PortRecord& rec) {
    for (int i = 0; i < kStatusSlots; ++i) {
        const StatusTrigger& s = rec.Triggers.StatusTriggers[i];
        if (!s.Active || rec.SlotFired[i]) continue;
        uint16_t value;
        if ((s.StatusType == stOutFree || s.StatusType == stOutUsed) && statusHolds(rec, s, value))
            return true;
    }
    return false;
}

int32_t statusPass(PortRecord& rec) {
    std::unique_lock<std::recursive_mutex> g(rec.Lock);
    for (int i = 0; i < kStatusSlots; ++i) {
        StatusTrigger& s = rec.Triggers.StatusTriggers[i];
        if (!s.Active || rec.SlotFired[i] || s.StatusType == 0) continue;
        uint16_t value;
        if (!statusHolds(rec, s, value)) continue;
        s.Active = 0;
        rec.StatusFired = 1;
        rec.SlotFired[i] = 1;
        const uint16_t handle = s.Handle;
        if (rec.LogOn) logAdd(rec, ltTrigger, lsStatus, handle, nullptr, 0);
        g.unlock();
        return deliver(rec, kMsgTriggerStatus, handle, value);
    }
    return 0;
}

int32_t timerPass(PortRecord& rec) {
    std::unique_lock<std::recursive_mutex> g(rec.Lock);
    const int32_t now = platform::tickCount();
    for (TimerTrigger& t : rec.Triggers.TimerTriggers) {
        if (!t.Active || !timerExpired(t, now)) continue;
        t.Active = 0;
        const uint16_t handle = t.Handle;
        if (rec.LogOn) logAdd(rec, ltTrigger, lsTimer, handle, nullptr, 0);
        g.unlock();
        return deliver(rec, kMsgTriggerTimer, handle, 0);
    }
    return 0;
}

}  // namespace detail

int32_t PortSetAvailThreshold(PortHandle h, uint16_t bytes) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->Triggers.AvailThreshold = bytes;
    return 0;
}

int32_t PortAddTimerTrigger(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    for (int i = 0; i < kTimerSlots; ++i) {
        TimerTrigger& t = rec->Triggers.TimerTriggers[i];
        if (t.InUse) continue;
        const uint16_t handle = freeHandle(*rec);
        if (!handle) break;
        takeHandle(*rec, handle, static_cast<uint16_t>(i + 1), tkTimer);
        t = TimerTrigger{};
        t.Handle = handle;
        t.InUse = 1;
        return handle;
    }
    return hookError(*rec, ecNoMoreTriggers);
}

int32_t PortAddDataTrigger(PortHandle h, const char* text, bool ignoreCase, uint16_t length) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    // An empty string would take a handle and leave its slot looking free.
    if (length == 0 || !text) return hookError(*rec, ecBadArgument);
    if (length > kMaxDataTriggerLength) return hookError(*rec, ecTriggerTooLong);
    for (int i = 0; i < kDataSlots; ++i) {
        DataTrigger& t = rec->Triggers.DataTriggers[i];
        if (t.Length != 0) continue;
        const uint16_t handle = freeHandle(*rec);
        if (!handle) break;
        takeHandle(*rec, handle, static_cast<uint16_t>(i + 1), tkData);
        t = DataTrigger{};
        t.Handle = handle;
        t.Length = length;
        t.IgnoreCase = ignoreCase ? 1 : 0;
        for (int k = 0; k < length; ++k) {
            const uint8_t c = static_cast<uint8_t>(text[k]);
            t.Text[k] = ignoreCase ? upper(c) : c;
        }
        return handle;
    }
    return hookError(*rec, ecNoMoreTriggers);
}

int32_t PortAddStatusTrigger(PortHandle h, uint16_t statusType) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    // Type 0 would take a handle and leave its slot looking free.
    if (statusType == 0 || statusType > stOutSent) return ecBadArgument;
    for (int i = 0; i < kStatusSlots; ++i) {
        StatusTrigger& s = rec->Triggers.StatusTriggers[i];
        if (s.StatusType != 0) continue;
        const uint16_t handle = freeHandle(*rec);
        if (!handle) break;
        takeHandle(*rec, handle, static_cast<uint16_t>(i + 1), tkStatus);
        s = StatusTrigger{};
        s.Handle = handle;
        s.StatusType = statusType;
        return handle;
    }
    return hookError(*rec, ecNoMoreTriggers);
}

int32_t PortRemoveTrigger(PortHandle h, uint16_t handle) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    TriggerBlock& tb = rec->Triggers;
    if (handle == kAvailTriggerHandle) {
        tb.AvailThreshold = 0;
        return 0;
    }
    if (handle < kFirstTriggerHandle || handle > kLastTriggerHandle) return 0;
    TriggerHandleEntry& e = tb.TriggerHandles[handle - 1];
    if (e.Slot == 0) return 0;
    const int slot = e.Slot - 1;
    switch (e.Kind) {
        case tkTimer:
            if (slot < kTimerSlots) tb.TimerTriggers[slot] = TimerTrigger{};
            break;
        case tkData:
            if (slot < kDataSlots) tb.DataTriggers[slot] = DataTrigger{};
            break;
        case tkStatus:
            if (slot < kStatusSlots) tb.StatusTriggers[slot] = StatusTrigger{};
            break;
    }
    e = TriggerHandleEntry{};
    return 0;
}

int32_t PortSetTimerTrigger(PortHandle h, uint16_t handle, int32_t ticks, bool activate) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    const int slot = slotOf(*rec, handle, tkTimer, kTimerSlots);
    if (slot < 0) return hookError(*rec, ecBadTriggerHandle);
    TimerTrigger& t = rec->Triggers.TimerTriggers[slot];
    t.Active = activate ? 1 : 0;
    if (activate) {
        if (ticks != 0) t.Ticks = ticks;
        t.StartTick = platform::tickCount();
        t.ExpireTick = t.StartTick + std::min(t.Ticks, platform::kMaxTicks);
    }
    return 0;
}

int32_t PortSetStatusTrigger(PortHandle h, uint16_t handle, uint16_t value, bool activate) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    const int slot = slotOf(*rec, handle, tkStatus, kStatusSlots);
    if (slot < 0) return hookError(*rec, ecBadTriggerHandle);
    StatusTrigger& s = rec->Triggers.StatusTriggers[slot];
    s.Active = activate ? 1 : 0;
    if (!activate) return 0;
    switch (s.StatusType) {
        case stModem: {
            const uint8_t mask = value & 0xFF;
            s.Value = static_cast<uint16_t>((mask << 8) | (mask & rec->ModemStatus));
            break;
        }
        case stLineError: {
            uint16_t m = 0;
            if (value & lsOverrun) m |= ceOverrun;
            if (value & lsParity) m |= ceRxParity;
            if (value & lsFraming) m |= ceFrame;
            if (value & lsBreak) m |= ceBreak;
            if (value & lsDeviceLost) m |= ceDeviceLost;
            s.Value = m;
            break;
        }
        case stOutUsed:
            s.Value = value;
            break;
        case stOutFree: {
            s.Value = value;
            // Output room that is there already is reported at once, not at
            // the next idle pass: the output thread only looks after a write.
            // (A drained-output trigger keeps its turn: senders that arm one
            // after every block would only get an extra wake-up from it.)
            uint16_t now;
            if (!rec->SlotFired[slot] && statusHolds(*rec, s, now) && !rec->OutWake) {
                rec->OutWake = 1;
                if (rec->Ops.wakeEvent)
                    rec->Ops.wakeEvent(rec->Device);
                else
                    rec->CommEvent.set();
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

int32_t PortClearTriggers(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    detail::clearTriggers(*rec);
    return 0;
}

int32_t PortSaveTriggers(PortHandle h, TriggerBlock& block) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    block = rec->Triggers;
    return 0;
}

int32_t PortRestoreTriggers(PortHandle h, const TriggerBlock& block) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->Triggers = block;
    return 0;
}

int32_t PortStatusTriggerType(PortHandle h, uint16_t handle) {
    auto rec = acquirePort(h);
    if (!rec) return 0;
    Guard g(rec->Lock);
    const int slot = slotOf(*rec, handle, tkStatus, kStatusSlots);
    return slot < 0 ? 0 : rec->Triggers.StatusTriggers[slot].StatusType;
}

}  // namespace tvx
