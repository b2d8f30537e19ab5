// The in-memory line (see memory_device.h). Device handle = kHandleBase + n.
#include "engine/memory_device.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "engine/errors.h"

namespace tvx::memdev {

namespace {

// A line's device handle is this base plus its port number, so port 3 opens as 1003; byHandle and
// adopt subtract the base to get the map key back.
constexpr DeviceHandle kHandleBase = 1000;
// Returned by read, write, flush and getError when the handle finds no open line; several other
// operations return -1 in that case instead.
constexpr int32_t kNoDevice = -103;

// Guards only the map, while each line's own m_ guards that line's state. No function here holds
// both locks at once: lookups copy the shared_ptr and release linesLock before taking the line's
// mutex.
std::mutex linesLock;
// Keyed by port number. Entries are shared_ptr, so a removed or replaced line stays alive while an
// operation or test still holds it.
std::map<int, std::shared_ptr<MemoryLine>> lines;

}  // namespace

// The device side of a line, for the operations below.
struct Access {
    // Returns null for an unknown handle and also for a line that is not open, so every operation
    // built on it treats a closed line like a missing one.
    static std::shared_ptr<MemoryLine> byHandle(DeviceHandle dev) {
        std::shared_ptr<MemoryLine> l;
        {
            std::lock_guard<std::mutex> g(linesLock);
            auto it = lines.find(dev - kHandleBase);
            if (it == lines.end()) return nullptr;
            l = it->second;
        }
        std::lock_guard<std::mutex> g(l->m_);
        return l->open_ ? l : nullptr;
    }

    // The caller holds g. 0xFFFFFFFF waits with no limit and returns true; any other value returns
    // the predicate's result at the deadline, which is false on time-out.
    template <typename Pred>
    static bool waitFor(MemoryLine& l, std::unique_lock<std::mutex>& g, uint32_t timeoutMs,
                        Pred pred) {
        if (timeoutMs == 0xFFFFFFFFu) {
            l.cv_.wait(g, pred);
            return true;
        }
        return l.cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
    }

    // The queue sizes are ignored. A reopen resets the wake flags, pending events, DTR and RTS,
    // but keeps received bytes, stored errors, untaken output and lost_. A failed line therefore
    // stays failed, and bytes sent before the open are read after it.
    static int32_t open(const char* name, uint16_t, uint16_t) {
        const int n = portNumberFromName(name);
        std::shared_ptr<MemoryLine> l;
        {
            std::lock_guard<std::mutex> g(linesLock);
            auto it = lines.find(n);
            if (it != lines.end()) l = it->second;
        }
        if (!l) {
            setDeviceLastError(kOsFileNotFound);
            return -1;
        }
        std::lock_guard<std::mutex> g(l->m_);
        if (l->open_) {
            setDeviceLastError(kOsAccessDenied);
            return -1;
        }
        l->open_ = true;
        l->stopped_ = l->wakeEvent_ = l->wakeWriter_ = false;
        l->events_ = 0;
        l->dtr_ = l->rts_ = true;
        return kHandleBase + n;
    }

    // DTR and RTS fall here without adding to the drop counts, so those counts cover only open
    // lines. The notify wakes waitWritable, whose predicate ends on a closed line.
    static int32_t close(DeviceHandle dev) {
        auto l = byHandle(dev);
        if (!l) return -1;
        std::lock_guard<std::mutex> g(l->m_);
        l->open_ = false;
        l->dtr_ = l->rts_ = false;
        l->cv_.notify_all();
        return 0;
    }

    // Looks the line up directly because it may be closed; an attach of 0 detaches it. Unlike
    // open, it neither refuses a line that is already open nor touches DTR, RTS or pending events.
    static int32_t adopt(DeviceHandle dev, int32_t attach) {
        std::shared_ptr<MemoryLine> l;
        {
            std::lock_guard<std::mutex> g(linesLock);
            auto it = lines.find(dev - kHandleBase);
            if (it != lines.end()) l = it->second;
        }
        if (!l) {
            setDeviceLastError(kOsFileNotFound);
            return -1;
        }
        std::lock_guard<std::mutex> g(l->m_);
        l->open_ = attach != 0;
        l->stopped_ = l->wakeEvent_ = l->wakeWriter_ = false;
        l->cv_.notify_all();
        return 0;
    }

    // A missing line and an unknown function both return 0. A drop is counted only on a
    // high-to-low change, so clearing DTR twice counts once.
    static int32_t escape(DeviceHandle dev, int32_t fn) {
        auto l = byHandle(dev);
        if (!l) return 0;
        std::lock_guard<std::mutex> g(l->m_);
        switch (fn) {
            case escSetDtr:
                l->dtr_ = true;
                break;
            case escClrDtr:
                if (l->dtr_) ++l->dtrDrops_;
                l->dtr_ = false;
                break;
            case escSetRts:
                l->rts_ = true;
                break;
            case escClrRts:
                if (l->rts_) ++l->rtsDrops_;
                l->rts_ = false;
                break;
            case escSetBreak:
                l->break_ = true;
                break;
            case escClrBreak:
                l->break_ = false;
                break;
        }
        return 0;
    }

    static int32_t setBreak(DeviceHandle dev) { return escape(dev, escSetBreak); }
    static int32_t clearBreak(DeviceHandle dev) { return escape(dev, escClrBreak); }

    // Only input is held here. Output waits in the engine's queue, so an output flush goes to
    // engineFlushOutput and leaves tx_ untouched.
    static int32_t flush(DeviceHandle dev, int32_t input) {
        auto l = byHandle(dev);
        if (!l) return kNoDevice;
        if (input) {
            std::lock_guard<std::mutex> g(l->m_);
            l->rx_.clear();
            return 0;
        }
        return engineFlushOutput(dev) < 0 ? kNoDevice : 0;
    }

    // engineOutputWaiting is called before the line mutex is taken. Stored errors are reported
    // once and then cleared, but ceDeviceLost comes back on every call because lost_ never clears.
    static int32_t getError(DeviceHandle dev, DeviceStatus* st) {
        auto l = byHandle(dev);
        if (!l) return kNoDevice;
        const int32_t out = engineOutputWaiting(dev);
        if (out < 0) return kNoDevice;
        std::lock_guard<std::mutex> g(l->m_);
        st->Errors = l->errors_ | (l->lost_ ? ceDeviceLost : 0);
        l->errors_ = 0;
        st->InQueue = l->lost_ ? 0 : static_cast<uint32_t>(l->rx_.size());
        st->OutQueue = static_cast<uint32_t>(out);
        return static_cast<int32_t>(st->Errors);
    }

    // A negative count reads nothing. With a cap set, even-numbered calls are cut: with cap 2, ten
    // bytes waiting and a count of 10, the first read gives 2 and the second gives 8. A lost line
    // returns 0 even when bytes remain.
    static int32_t read(DeviceHandle dev, uint8_t* buf, int32_t count) {
        auto l = byHandle(dev);
        if (!l) return kNoDevice;
        std::lock_guard<std::mutex> g(l->m_);
        if (l->lost_) return 0;
        size_t n = std::min(static_cast<size_t>(std::max(count, 0)), l->rx_.size());
        if (l->readCap_ && l->reads_++ % 2 == 0) n = std::min<size_t>(n, l->readCap_);
        std::copy_n(l->rx_.begin(), n, buf);
        l->rx_.erase(l->rx_.begin(), l->rx_.begin() + static_cast<ptrdiff_t>(n));
        return static_cast<int32_t>(n);
    }

    static int32_t getState(DeviceHandle dev, ControlBlock* cb) {
        auto l = byHandle(dev);
        if (!l) return -1;
        std::lock_guard<std::mutex> g(l->m_);
        *cb = l->cb_;
        return 0;
    }

    // The new block is stored first; the local array named lines hides the port map. For DTR and
    // RTS, lineDriveFor chooses the line's new level from the old and new control bits, and a
    // lowering counts a drop only if the line was high.
    static int32_t setState(DeviceHandle dev, const ControlBlock* cb) {
        auto l = byHandle(dev);
        if (!l) return -1;
        std::lock_guard<std::mutex> g(l->m_);
        if (l->rejectState_) {
            setDeviceLastError(kOsInvalidParameter);
            return -1;
        }
        // DTR and RTS follow a change of their control mode as a driver's
        // do; a handshake mode here keeps the line as it is.
        const uint32_t oldFlags = l->cb_.Flags;
        l->cb_ = *cb;
        const struct {
            uint32_t mask, enable;
            bool& line;
            uint32_t& drops;
        } lines[] = {{cbDtrControl, cbDtrEnable, l->dtr_, l->dtrDrops_},
                     {cbRtsControl, cbRtsEnable, l->rts_, l->rtsDrops_}};
        for (const auto& ln : lines) {
            switch (lineDriveFor(oldFlags & ln.mask, cb->Flags & ln.mask, ln.enable)) {
                case LineDrive::Raise:
                    ln.line = true;
                    break;
                case LineDrive::Lower:
                    if (ln.line) ++ln.drops;
                    ln.line = false;
                    break;
                case LineDrive::Leave:
                    break;
            }
        }
        return 0;
    }

    // Bytes go to the engine's queue, not to tx_, which grows only through writeSome. The line
    // mutex is released before they are handed over.
    static int32_t write(DeviceHandle dev, const uint8_t* data, int32_t count) {
        auto l = byHandle(dev);
        if (!l) return kNoDevice;
        {
            std::lock_guard<std::mutex> g(l->m_);
            if (l->lost_) return 0;
        }
        return engineQueueOutput(dev, data, count);
    }

    // A mask of 0 sets stopped_, which makes every waitEvent return woken until a nonzero mask
    // clears it. waitEvent tests its own mask argument, not mask_.
    static int32_t setEventMask(DeviceHandle dev, uint32_t mask) {
        auto l = byHandle(dev);
        if (!l) return -1;
        std::lock_guard<std::mutex> g(l->m_);
        l->mask_ = mask;
        l->stopped_ = mask == 0;
        l->cv_.notify_all();
        return 0;
    }

    // lastWaitMask_ is stored before the ring check, so a rejected mask is still recorded.
    // stopped_ takes priority over a one-shot wakeEvent_, which takes priority over a time-out.
    // Only bits in mask are cleared from events_, and evRxChar is rebuilt from rx_, so with three
    // bytes waiting two calls in a row both report it.
    static int32_t waitEvent(DeviceHandle dev, uint32_t mask, uint32_t* events,
                             uint32_t timeoutMs) {
        auto l = byHandle(dev);
        if (!l) return -kOsGenFailure;
        std::unique_lock<std::mutex> g(l->m_);
        l->lastWaitMask_ = mask;
        if (l->rejectRingTe_ && (mask & evRingTrailingEdge)) return -kOsInvalidParameter;
        // Received bytes are reported for as long as the device holds any,
        // as a poll on a tty does: a short read leaves no byte behind.
        auto pending = [&] { return l->events_ | (!l->lost_ && !l->rx_.empty() ? evRxChar : 0u); };
        const bool ready = waitFor(*l, g, timeoutMs, [&] {
            return l->stopped_ || l->wakeEvent_ || (pending() & mask) != 0;
        });
        if (l->stopped_) return kWaitWoken;
        if (l->wakeEvent_) {
            l->wakeEvent_ = false;
            return kWaitWoken;
        }
        if (!ready) return kWaitTimedOut;
        *events = pending() & mask;
        l->events_ &= ~mask;
        return kWaitReady;
    }

    // A blocked line takes 0 bytes without an error; otherwise all count bytes are appended and
    // waitSent is woken.
    static int32_t writeSome(DeviceHandle dev, const uint8_t* data, int32_t count) {
        auto l = byHandle(dev);
        if (!l) return -kOsGenFailure;
        std::lock_guard<std::mutex> g(l->m_);
        if (l->lost_) return -kOsGenFailure;
        if (l->outputBlocked_) return 0;
        l->tx_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
        l->cv_.notify_all();
        return count;
    }

    // A missing line returns woken. A lost or closed line counts as ready, so the writer stops
    // waiting and meets the failure on its next writeSome.
    static int32_t waitWritable(DeviceHandle dev, uint32_t timeoutMs) {
        auto l = byHandle(dev);
        if (!l) return kWaitWoken;
        std::unique_lock<std::mutex> g(l->m_);
        const bool ready = waitFor(*l, g, timeoutMs, [&] {
            return l->wakeWriter_ || !l->outputBlocked_ || l->lost_ || !l->open_;
        });
        if (l->wakeWriter_) {
            l->wakeWriter_ = false;
            return kWaitWoken;
        }
        return ready ? kWaitReady : kWaitTimedOut;
    }

    static void wakeWriter(DeviceHandle dev) {
        auto l = byHandle(dev);
        if (!l) return;
        std::lock_guard<std::mutex> g(l->m_);
        l->wakeWriter_ = true;
        l->cv_.notify_all();
    }

    // Consumed by the next waitEvent, unless stopped_ is set: that returns woken first and leaves
    // this flag in place.
    static void wakeEvent(DeviceHandle dev) {
        auto l = byHandle(dev);
        if (!l) return;
        std::lock_guard<std::mutex> g(l->m_);
        l->wakeEvent_ = true;
        l->cv_.notify_all();
    }

    static int32_t modemLines(DeviceHandle dev) {
        auto l = byHandle(dev);
        if (!l) return -1;
        std::lock_guard<std::mutex> g(l->m_);
        return l->lost_ ? 0 : l->lines_;
    }

    static bool exists(const char* name) {
        std::lock_guard<std::mutex> g(linesLock);
        return lines.count(portNumberFromName(name)) != 0;
    }
};

// Works whether or not the port is open, and open keeps these bytes. An empty send latches no
// event but still wakes waiters.
void MemoryLine::send(std::string_view bytes) {
    std::lock_guard<std::mutex> g(m_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    if (!bytes.empty()) events_ |= evRxChar;
    cv_.notify_all();
}

std::string MemoryLine::takeSent() {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    s.swap(tx_);
    return s;
}

// Counts bytes not yet taken. The time-out goes straight to wait_for, with no unlimited value as
// in waitFor.
bool MemoryLine::waitSent(size_t n, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return tx_.size() >= n; });
}

// Bits outside msStateBits are dropped. Each changed line latches its event; ring latches evRing
// when it rises and evRingTrailingEdge when it falls, so ring on followed by 0 gives the trailing
// edge.
void MemoryLine::setModemLines(uint8_t lines) {
    std::lock_guard<std::mutex> g(m_);
    const uint8_t diff = (lines ^ lines_) & msStateBits;
    lines_ = lines & msStateBits;
    if (diff & msCts) events_ |= evCts;
    if (diff & msDsr) events_ |= evDsr;
    if (diff & msDcd) events_ |= evRlsd;
    if (diff & msRing) events_ |= (lines & msRing) ? evRing : evRingTrailingEdge;
    cv_.notify_all();
}

// Errors accumulate until getError reads them. ceBreak latches evBreak, and any other bit latches
// evErr.
void MemoryLine::raiseErrors(uint32_t errors) {
    std::lock_guard<std::mutex> g(m_);
    errors_ |= errors;
    if (errors & ceBreak) events_ |= evBreak;
    if (errors & ~ceBreak) events_ |= evErr;
    cv_.notify_all();
}

// Nothing clears lost_, not even open or adopt. Line-change events are latched only if some line
// was up.
void MemoryLine::fail() {
    std::lock_guard<std::mutex> g(m_);
    lost_ = true;
    events_ |= evErr;
    if (lines_) events_ |= evCts | evDsr | evRlsd;
    lines_ = 0;
    cv_.notify_all();
}

void MemoryLine::setOutputBlocked(bool blocked) {
    std::lock_guard<std::mutex> g(m_);
    outputBlocked_ = blocked;
    cv_.notify_all();
}

// Resets the counter, so the next read is again a capped one.
void MemoryLine::setShortReads(uint32_t bytes) {
    std::lock_guard<std::mutex> g(m_);
    readCap_ = bytes;
    reads_ = 0;
}

// Unlike setState, this moves neither DTR nor RTS and is never rejected.
void MemoryLine::setControlBlock(const ControlBlock& cb) {
    std::lock_guard<std::mutex> g(m_);
    cb_ = cb;
}

void MemoryLine::setRejectState(bool reject) {
    std::lock_guard<std::mutex> g(m_);
    rejectState_ = reject;
}

void MemoryLine::setRejectRingTrailingEdge(bool reject) {
    std::lock_guard<std::mutex> g(m_);
    rejectRingTe_ = reject;
}

uint32_t MemoryLine::dtrDrops() const {
    std::lock_guard<std::mutex> g(m_);
    return dtrDrops_;
}

uint32_t MemoryLine::rtsDrops() const {
    std::lock_guard<std::mutex> g(m_);
    return rtsDrops_;
}

bool MemoryLine::dtr() const {
    std::lock_guard<std::mutex> g(m_);
    return dtr_;
}
bool MemoryLine::rts() const {
    std::lock_guard<std::mutex> g(m_);
    return rts_;
}
bool MemoryLine::breakOn() const {
    std::lock_guard<std::mutex> g(m_);
    return break_;
}
bool MemoryLine::isOpen() const {
    std::lock_guard<std::mutex> g(m_);
    return open_;
}
ControlBlock MemoryLine::state() const {
    std::lock_guard<std::mutex> g(m_);
    return cb_;
}
uint32_t MemoryLine::lastWaitMask() const {
    std::lock_guard<std::mutex> g(m_);
    return lastWaitMask_;
}

// Built once from nullDeviceOps, so entries not set here keep that table's defaults. setQueues
// returns 1 because openPort treats 0 as failure; buildControlBlock and transmitChar always fail.
const DeviceOps& memoryDeviceOps() {
    static const DeviceOps ops = [] {
        DeviceOps o = nullDeviceOps();
        o.buildControlBlock = [](const char*, ControlBlock*) { return int32_t{-1}; };
        o.clearBreak = Access::clearBreak;
        o.close = Access::close;
        o.escape = Access::escape;
        o.flush = Access::flush;
        o.getError = Access::getError;
        o.readFailed = [](DeviceHandle, int32_t) { return int32_t{0}; };
        o.getState = Access::getState;
        o.open = Access::open;
        o.read = Access::read;
        o.setBreak = Access::setBreak;
        o.noOperation = [] { return int32_t{0}; };
        o.setState = Access::setState;
        o.transmitChar = [](DeviceHandle, uint8_t) { return int32_t{-1}; };
        o.unsupported = [] { return ecNotSupported; };
        o.write = Access::write;
        o.optionsChanged = [](DeviceHandle, int32_t) { return int32_t{0}; };
        o.adopt = Access::adopt;
        o.setQueues = [](DeviceHandle, uint16_t, uint16_t) { return int32_t{1}; };
        o.setEventMask = Access::setEventMask;
        o.waitEvent = Access::waitEvent;
        o.wakeEvent = Access::wakeEvent;
        o.writeSome = Access::writeSome;
        o.waitWritable = Access::waitWritable;
        o.wakeWriter = Access::wakeWriter;
        o.modemLines = Access::modemLines;
        o.exists = Access::exists;
        return o;
    }();
    return ops;
}

// Replacing an entry does not close the old line. A port still open on it then reaches the new,
// closed line through byHandle and gets failures.
std::shared_ptr<MemoryLine> createLine(int portNumber) {
    auto l = std::make_shared<MemoryLine>();
    std::lock_guard<std::mutex> g(linesLock);
    lines[portNumber] = l;
    return l;
}

// The removed line's handle finds nothing afterwards, but holders of its shared_ptr keep the line
// alive.
void removeLine(int portNumber) {
    std::lock_guard<std::mutex> g(linesLock);
    lines.erase(portNumber);
}

std::shared_ptr<MemoryLine> line(int portNumber) {
    std::lock_guard<std::mutex> g(linesLock);
    auto it = lines.find(portNumber);
    return it == lines.end() ? nullptr : it->second;
}

}  // namespace tvx::memdev
