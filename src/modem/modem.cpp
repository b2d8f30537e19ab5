/*
 * Drives a Hayes-style modem on an open port as a state machine. Each public operation takes Lock
 * through an Entry, checks State, arms data triggers for the expected response texts plus one
 * timer trigger on the port, sends a command string and sets State. The port's dispatch thread
 * later reaches portProc, which finds the record by key and passes the trigger message to handle.
 * handle routes it to onData, onTimer, onResponse or onTag, and these move State through the
 * command, countdown, speed-read, tag-wait and ring-count phases until the record is idle again.
 * Notifications are only queued meanwhile and are delivered when the outermost Entry exits, and
 * StartModem must come before the other operations.
 */
#include "modem/modem.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>

#include "engine/errors.h"
#include "platform/clock.h"
#include "platform/messages.h"

namespace tvx::modem {

namespace {

// The port calls the handler with a key, not the record: a delivery already
// under way when the engine is freed finds no record and does nothing.
std::mutex gRegistryLock;
// Maps the key given to the port as callback context to a weak reference, so a record that is
// already freed yields an empty pointer from lock().
std::map<uint32_t, std::weak_ptr<ModemRecord>> gRegistry;
// Each InitModem takes the next value under gRegistryLock.
uint32_t gNextKey = 1;

// Holds Lock; the outermost holder delivers the queued notifications after
// releasing it.
class Entry {
  public:
    // Lock is recursive, so nested entries on one thread are allowed; Depth counts them so only
    // the outermost one flushes the queue.
    explicit Entry(ModemRecord& m) : m_(m), g_(m.Lock) { ++m_.Depth; }
    ~Entry() {
        // A nested Entry can arise when pause pumps messages on the main thread and a window
        // handler calls back into the engine; that inner exit must not deliver.
        if (--m_.Depth > 0) return;
        // The queue is moved out and cleared so notices queued by targets that call back during
        // delivery start a fresh batch.
        auto queue = std::move(m_.Queue);
        m_.Queue.clear();
        // Delivery walks a copy, so targets added or removed meanwhile do not disturb it; a target
        // removed during delivery still gets the rest of this batch.
        auto targets = m_.Targets;
        // The lock is dropped before any target runs, so targets may call back into the engine.
        g_.unlock();
        for (auto& p : queue) {
            for (auto& t : targets) {
                if (t.Deleted) continue;
                if (t.Window) {
                    // Off the main thread the send is bounded by kWindowSendLimitMs, so a dispatch
                    // thread cannot hang on a busy main thread.
                    if (platform::isMainThread())
                        platform::sendMessage(t.Window, p.msg, p.wParam, p.lParam);
                    else
                        platform::sendMessageTimeout(t.Window, p.msg, p.wParam, p.lParam,
                                                     kWindowSendLimitMs);
                } else if (t.Proc) {
                    t.Proc(p.msg, p.wParam, p.lParam);
                }
            }
        }
        // Removal only sets Deleted, so snapshots never lose entries; the purge happens here under
        // the lock after each outermost exit.
        std::lock_guard<std::recursive_mutex> g(m_.Lock);
        m_.Targets.erase(std::remove_if(m_.Targets.begin(), m_.Targets.end(),
                                        [](const ModemTarget& t) { return t.Deleted; }),
                         m_.Targets.end());
    }
    // Lets the dispatch thread run while the caller waits for the engine.
    // Other threads see a depth of their own while it is released.
    void release() {
        // reacquire must run before this Entry is destroyed, so the destructor finds the same
        // count of locks it expects to release.
        saved_ = m_.Depth;
        m_.Depth = 0;
        for (int i = 0; i < saved_; ++i) m_.Lock.unlock();
    }
    void reacquire() {
        for (int i = 0; i < saved_; ++i) m_.Lock.lock();
        m_.Depth = saved_;
    }

  private:
    ModemRecord& m_;
    std::unique_lock<std::recursive_mutex> g_;
    int saved_ = 0;
};

// Only queues; the order of the queue is the order of delivery, and nothing reaches a target while
// Lock is held.
void notify(ModemRecord& m, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0) {
    m.Queue.push_back({msg, wParam, lParam});
}

// A wait of some ticks; on the main thread the message loop keeps running.
void pause(int32_t ticks, bool pump) {
    if (ticks <= 0) return;
    // A delay of 9 ticks waits 9 * kMsPerTick milliseconds.
    const uint32_t ms = static_cast<uint32_t>(ticks) * platform::kMsPerTick;
    // The predicate never returns true, so the loop pumps messages for the full time.
    if (pump && platform::isMainThread())
        platform::processMessagesUntil([] { return false; }, ms);
    else
        platform::sleepMs(ms);
}

// The phases of a dial or answer; the command and ring-wait states do not count.
bool attempting(int32_t s) {
    return s == kStateDialing || s == kStateWaitSpeed || s == kStateReadSpeed ||
           s == kStateAnswering || s == kStateWaitTags;
}

// Armed entries return 0 at once, so arming twice never adds a second trigger. A negative port
// result is passed back unchanged.
int32_t arm(ModemRecord& m, ResponseEntry& r, bool ignoreCase) {
    if (r.Armed || r.Text.empty()) return 0;  // an empty response can never match
    const int32_t h = PortAddDataTrigger(m.Port, r.Text.c_str(), ignoreCase,
                                         static_cast<uint16_t>(r.Text.size()));
    if (h < 0) return h;
    r.Trigger = static_cast<uint16_t>(h);
    r.Armed = true;
    return 0;
}

void disarm(ModemRecord& m, ResponseEntry& r) {
    if (!r.Armed) return;
    PortRemoveTrigger(m.Port, r.Trigger);
    r.Armed = false;
    r.Trigger = 0;
}

void disarmTags(ModemRecord& m) {
    for (int i = 0; i < m.ErrCorrCount; ++i) disarm(m, m.ErrCorr[i]);
    for (int i = 0; i < m.DataCompCount; ++i) disarm(m, m.DataComp[i]);
}

// The six results that end a dial or answer; OK and RING are armed only by the command and
// auto-answer paths.
constexpr ModemResponse kCallResponses[] = {mrConnect,   mrBusy,       mrVoice,
                                            mrNoCarrier, mrNoDialTone, mrError};

void disarmCall(ModemRecord& m) {
    // Leaves the OK and RING triggers as they are.
    for (ModemResponse r : kCallResponses) disarm(m, m.Responses[r]);
    disarmTags(m);
}

void disarmAll(ModemRecord& m) {
    for (auto& r : m.Responses) disarm(m, r);
    disarmTags(m);
}

// A Timer of 0 means no timer trigger exists; an existing trigger is kept.
int32_t createTimer(ModemRecord& m) {
    if (m.Timer) return 0;
    const int32_t h = PortAddTimerTrigger(m.Port);
    if (h < 0) return h;
    m.Timer = static_cast<uint16_t>(h);
    return 0;
}

// Creates the timer on demand, then returns PortSetTimerTrigger's result as it is.
int32_t setTimer(ModemRecord& m, int32_t ticks) {
    if (!m.Timer) {
        const int32_t rc = createTimer(m);
        if (rc < 0) return rc;
    }
    return PortSetTimerTrigger(m.Port, m.Timer, ticks, true);
}

// Timer is cleared even when the removal fails; the port's code is still returned.
int32_t deleteTimer(ModemRecord& m) {
    if (!m.Timer) return 0;
    const int32_t rc = PortRemoveTrigger(m.Port, m.Timer);
    m.Timer = 0;
    return rc;
}

// Responses match case-insensitively and tags match exact case. On failure, triggers armed earlier
// stay armed and the caller disarms them.
int32_t armCall(ModemRecord& m) {
    for (ModemResponse r : kCallResponses) {
        const int32_t rc = arm(m, m.Responses[r], true);
        if (rc < 0) return rc;
    }
    for (int i = 0; i < m.ErrCorrCount; ++i) {
        const int32_t rc = arm(m, m.ErrCorr[i], false);
        if (rc < 0) return rc;
    }
    for (int i = 0; i < m.DataCompCount; ++i) {
        const int32_t rc = arm(m, m.DataComp[i], false);
        if (rc < 0) return rc;
    }
    return 0;
}

// Walks a command string: "^X" a control character, "~" a pause.
int32_t sendString(ModemRecord& m, const std::string& s) {
    // The character delay goes before every byte but the first; a "~" does not reset this.
    bool first = true;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A tilde sends nothing; it only waits mtTildeDelay ticks.
        if (c == '~') {
            pause(m.Timing[mtTildeDelay], true);
            continue;
        }
        uint8_t out = static_cast<uint8_t>(c);
        if (c == '^' && i + 1 < s.size()) {
            // "^M" or "^m" gives 77 - 64 = 13, a carriage return. "^1" gives a negative code, so
            // the '^' goes out as is and the '1' on the next pass; a trailing '^' is sent
            // literally.
            const int code = std::toupper(static_cast<unsigned char>(s[i + 1])) - 64;
            if (code >= 0 && code <= 31) {
                out = static_cast<uint8_t>(code);
                ++i;
            }
        }
        if (!first && m.Timing[mtCharDelay] > 0) pause(m.Timing[mtCharDelay], true);
        first = false;
        const int32_t rc = PortPutChar(m.Port, out);
        if (rc < 0) return rc;
    }
    return 0;
}

void setBaud(ModemRecord& m) {
    // With LockDTE the port keeps its speed, and a speed of 0 never reaches the port.
    if (m.LockDTE || m.LineSpeed <= 0) return;
    PortSetLine(m.Port, m.LineSpeed, kLineKeepParity, kLineKeepDataBits, kLineKeepStopBits);
}

void toIdle(ModemRecord& m) {
    m.State = kStateIdle;
}

int32_t cancelLocked(ModemRecord& m) {
    if (!m.Started) return ecModemNotDialing;
    // States 2 to 5 cover dialing, both speed states and answering; the dial-cancel string is sent
    // and the wait does not pump messages.
    if (m.State >= kStateDialing && m.State <= kStateAnswering) {
        // A send failure is ignored here so that the cleanup still runs.
        sendString(m, m.Commands[mcDialCancel]);
        pause(m.Timing[mtDelayFactor], false);
        disarmCall(m);
        deleteTimer(m);
    } else if (m.State == kStateWaitRing) {
        // Waiting for rings has sent nothing, so only the timer and the RING trigger are ended.
        deleteTimer(m);
        disarm(m, m.Responses[mrRing]);
    } else if (m.State == kStateWaitTags) {
        // Connected already: nothing to send, only the tag watch to end.
        disarmCall(m);
        deleteTimer(m);
    } else {
        return ecModemNotDialing;
    }
    toIdle(m);
    m.LineSpeed = 0;
    return 0;
}

// The end of a failed dial or answer; the caller adds the specific notice.
void failure(ModemRecord& m, bool withPause) {
    if (withPause) {
        pause(m.Timing[mtDelayFactor] * 2, true);
        // The pause pumps messages, so the state may already be idle after it; the cancel command
        // is sent only if it is not.
        if (m.State != kStateIdle) cancelLocked(m);
    }
    // disarm and deleteTimer do nothing for entries already cleared, so repeating them after
    // cancelLocked has no effect.
    disarmCall(m);
    deleteTimer(m);
    toIdle(m);
    m.LineSpeed = 0;
    // Queued before the specific notice the caller adds, so targets see the failure first.
    notify(m, kMsgConnectFailed);
}

void connectWait(ModemRecord& m) {
    m.State = kStateWaitTags;
    // Both tags may already have arrived during dialing or the speed read; the connection is then
    // reported at once.
    if (m.ErrCorrSeen && m.DataCompSeen) {
        deleteTimer(m);
        disarmCall(m);
        toIdle(m);
        notify(m, kMsgModemIsConnected);
        return;
    }
    // Otherwise the missing tags get ConnectWait ticks (9 by default); onTimer reports the
    // connection even if they never come.
    if (setTimer(m, m.ConnectWait) < 0) {
        disarmCall(m);
        deleteTimer(m);
        toIdle(m);
        notify(m, kMsgConnectFailed);
    }
}

void speedDone(ModemRecord& m, bool report) {
    int64_t v = 0;
    // Digits accumulate with saturation: "2400" gives 2400, while twelve nines clamp to
    // 2147483647.
    for (int i = 0; i < m.SpeedCount; ++i)
        v = std::min<int64_t>(v * 10 + (m.SpeedDigits[i] - '0'), INT32_MAX);
    // No digits, as after a speed time-out, gives the fallback of 300.
    m.LineSpeed = m.SpeedCount ? static_cast<int32_t>(v) : kFallbackSpeed;
    setBaud(m);
    if (report) notify(m, kMsgGotLineSpeed, 0, m.LineSpeed);
    connectWait(m);
}

int32_t answerLocked(ModemRecord& m);

void onTag(ModemRecord& m, bool errCorr) {
    // The first match of a kind disarms every tag of that kind, so each kind is reported once per
    // call.
    if (errCorr) {
        for (int i = 0; i < m.ErrCorrCount; ++i) disarm(m, m.ErrCorr[i]);
        m.ErrCorrSeen = true;
        notify(m, kMsgGotErrCorrection);
    } else {
        for (int i = 0; i < m.DataCompCount; ++i) disarm(m, m.DataComp[i]);
        m.DataCompSeen = true;
        notify(m, kMsgGotDataCompression);
    }
    // Before the tag wait only the flags are recorded; connectWait checks them later.
    if (m.State == kStateWaitTags && m.ErrCorrSeen && m.DataCompSeen) {
        deleteTimer(m);
        disarmCall(m);
        toIdle(m);
        notify(m, kMsgModemIsConnected);
    }
}

void onResponse(ModemRecord& m, ModemResponse r) {
    // In command state only OK and ERROR count. The specific notice goes first, then
    // kMsgCommandProcessed with the result code in wParam.
    if (m.State == kStateCommand) {
        if (r != mrOk && r != mrError) return;
        notify(m, r == mrOk ? kMsgModemOk : kMsgModemError);
        disarm(m, m.Responses[mrOk]);
        disarm(m, m.Responses[mrError]);
        deleteTimer(m);
        toIdle(m);
        notify(m, kMsgCommandProcessed, r == mrOk ? kCmdResultOk : kCmdResultError);
        return;
    }
    if (m.State == kStateDialing || m.State == kStateAnswering) {
        switch (r) {
            // Only the six call responses are disarmed; tag triggers stay armed because tags
            // follow the speed on the same result line.
            case mrConnect:
                for (ModemResponse o : kCallResponses) disarm(m, m.Responses[o]);
                deleteTimer(m);
                m.State = kStateWaitSpeed;
                m.SpeedCount = 0;
                m.SpeedDigits[0] = 0;
                // One timer covers both the wait for the first digit and the reading of the rest.
                if (setTimer(m, m.SpeedWait) < 0) {
                    failure(m, false);
                    return;
                }
                notify(m, kMsgModemConnect);
                return;
            case mrBusy:
                // Only BUSY waits and sends the cancel command; the other results end the attempt
                // at once.
                failure(m, true);
                notify(m, kMsgModemBusy);
                return;
            case mrVoice:
                failure(m, false);
                notify(m, kMsgModemVoice);
                return;
            case mrNoCarrier:
                failure(m, false);
                notify(m, kMsgModemNoCarrier);
                return;
            case mrNoDialTone:
                failure(m, false);
                notify(m, kMsgModemNoDialTone);
                return;
            case mrError:
                failure(m, false);
                notify(m, kMsgModemError);
                return;
            default:
                return;
        }
    }
    if (m.State == kStateWaitRing && r == mrRing) {
        notify(m, kMsgModemRing);
        // With rings = 2, the first RING leaves 1 and re-arms the ring-wait timer; the second
        // reaches 0 and answers.
        if (--m.RingsLeft > 0) {
            setTimer(m, m.Timing[mtRingWaitTimeout]);
            return;
        }
        disarm(m, m.Responses[mrRing]);
        deleteTimer(m);
        toIdle(m);
        // The state is idle first because answerLocked requires it.
        if (answerLocked(m) < 0) notify(m, kMsgConnectFailed);
    }
}

void onTimer(ModemRecord& m) {
    switch (m.State) {
        case kStateCommand:
            notify(m, kMsgCmdTimedOut);
            disarm(m, m.Responses[mrOk]);
            disarm(m, m.Responses[mrError]);
            deleteTimer(m);
            toIdle(m);
            notify(m, kMsgCommandProcessed, kCmdResultTimedOut);
            return;
        case kStateDialing:
        case kStateAnswering: {
            const bool dial = m.State == kStateDialing;
            // The timer fires every kTicksPerSecond ticks, once a second. With a dial time-out of
            // 60, fifty-nine count notices carry 59 down to 1, and the sixtieth firing times out.
            if (--m.SecondsLeft > 0) {
                if (setTimer(m, kTicksPerSecond) < 0) {
                    failure(m, false);
                    return;
                }
                notify(m, dial ? kMsgDialCount : kMsgAnswerCount,
                       static_cast<uintptr_t>(m.SecondsLeft));
                return;
            }
            failure(m, true);
            notify(m, dial ? kMsgDialTimedOut : kMsgAnswerTimedOut);
            return;
        }
        case kStateWaitSpeed:
            // No digit came in time, so the fallback speed is used.
            m.SpeedCount = 0;
            speedDone(m, true);
            return;
        case kStateReadSpeed:
            // The digits that came still give the speed, reported as usual.
            speedDone(m, true);
            return;
        case kStateWaitRing:
            // The gap between rings was too long; counting starts over from the full number, and
            // the timer is not re-set until the next RING.
            m.RingsLeft = m.RingsWanted;
            return;
        case kStateWaitTags: {
            disarmCall(m);
            // Missing tags do not fail the call; only a failed timer removal reports a failure.
            const int32_t rc = deleteTimer(m);
            toIdle(m);
            notify(m, rc < 0 ? kMsgConnectFailed : kMsgModemIsConnected);
            return;
        }
        default:
            return;
    }
}

void onData(ModemRecord& m, uint16_t count) {
    // Every byte offered is taken, also the rest of a result line after the
    // speed ("/V42BIS"): the port holds back a tag match found further on
    // until its readers have taken exactly the bytes ahead of it, and with
    // the engine as the only reader a byte left here would keep the tag from
    // this call and fire it at a later one. The modem's other talk (echo,
    // result lines) is taken so that a later speed read never starts on
    // stale digits.
    uint8_t c;
    uint16_t i = 0;
    // For " 14400/V42BIS", bytes up to '1' are skipped, "14400" is collected and '/' ends the read
    // with 14400; the rest is drained below.
    while (i < count && (m.State == kStateWaitSpeed || m.State == kStateReadSpeed)) {
        // On a read failure the remaining bytes are left in the port.
        if (PortGetChar(m.Port, c) != 0) return;
        ++i;
        const bool digit = c >= '0' && c <= '9';
        if (m.State == kStateWaitSpeed) {
            if (!digit) continue;
            m.State = kStateReadSpeed;
        } else if (!digit) {
            deleteTimer(m);
            speedDone(m, true);
            break;
        }
        // SpeedDigits has kMaxSpeedDigits + 1 slots; the count stops at 12, so the terminating
        // zero always fits.
        m.SpeedDigits[m.SpeedCount++] = static_cast<char>(c);
        m.SpeedDigits[m.SpeedCount] = 0;
        if (m.SpeedCount == kMaxSpeedDigits) {
            // No real speed is this long: end it here.
            deleteTimer(m);
            speedDone(m, true);
            break;
        }
    }
    // Drains whatever the loop above did not consume, in any state.
    for (; i < count && PortGetChar(m.Port, c) == 0; ++i) {
    }
}

void handle(ModemRecord& m, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // The Entry comes first, so the started and state checks see the record as it stands under the
    // lock.
    Entry e(m);
    if (!m.Started || m.State == kStateIdle) return;
    // The port handle sits above the low 16 bits of lParam; messages for other ports are ignored.
    if (static_cast<PortHandle>(lParam >> 16) != m.Port) return;
    if (msg == kMsgTriggerAvail) {
        onData(m, static_cast<uint16_t>(wParam));
    } else if (msg == kMsgTriggerTimer) {
        // A message from a timer that was already replaced or removed does not match Timer and is
        // dropped.
        if (wParam == m.Timer) onTimer(m);
    } else if (msg == kMsgTriggerData) {
        const uint16_t h = static_cast<uint16_t>(wParam);
        // Responses are looked up before tags, and at most one handler runs per message.
        for (int r = 0; r < kModemResponseCount; ++r)
            if (m.Responses[r].Armed && m.Responses[r].Trigger == h) {
                onResponse(m, static_cast<ModemResponse>(r));
                return;
            }
        // Tags count only while a call is in progress or the connection is being completed.
        const bool tagState = m.State == kStateDialing || m.State == kStateAnswering ||
                              m.State == kStateWaitSpeed || m.State == kStateReadSpeed ||
                              m.State == kStateWaitTags;
        if (!tagState) return;
        for (int i = 0; i < m.ErrCorrCount; ++i)
            if (m.ErrCorr[i].Armed && m.ErrCorr[i].Trigger == h) return onTag(m, true);
        for (int i = 0; i < m.DataCompCount; ++i)
            if (m.DataComp[i].Armed && m.DataComp[i].Trigger == h) return onTag(m, false);
    }
}

void portProc(TargetHandle, uint32_t msg, uintptr_t wParam, intptr_t lParam, void* context) {
    ModemPtr m;
    {
        std::lock_guard<std::mutex> g(gRegistryLock);
        // The context holds the key, not the record; the shared pointer obtained here keeps the
        // record alive through handle, even if DoneModem runs meanwhile.
        auto it = gRegistry.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
        if (it != gRegistry.end()) m = it->second.lock();
    }
    if (m) handle(*m, msg, wParam, lParam);
}

int32_t sendCommandLocked(ModemRecord& m, const std::string& text) {
    if (!m.Started) return ecModemNotStarted;
    if (m.State != kStateIdle) return ecModemBusy;
    // Clears the digits left by an earlier call.
    m.SpeedCount = 0;
    m.SpeedDigits[0] = 0;
    int32_t rc = arm(m, m.Responses[mrOk], true);
    if (rc >= 0) rc = arm(m, m.Responses[mrError], true);
    // The timer trigger is created before sending but set only after it, so the time-out counts
    // from the end of the string.
    if (rc >= 0) rc = createTimer(m);
    // Busy before the first byte goes out, so a quick reply finds the state.
    if (rc >= 0) m.State = kStateCommand;
    if (rc >= 0) rc = sendString(m, text);
    if (rc >= 0) rc = setTimer(m, m.Timing[mtCmdTimeout]);
    if (rc < 0) {
        disarm(m, m.Responses[mrOk]);
        disarm(m, m.Responses[mrError]);
        deleteTimer(m);
        toIdle(m);
        return rc;
    }
    return 0;
}

int32_t startCall(ModemRecord& m, int32_t state, const std::string* number) {
    // Clears the results of any earlier call before the new one begins.
    m.SpeedCount = 0;
    m.SpeedDigits[0] = 0;
    m.ErrCorrSeen = m.DataCompSeen = false;
    m.LineSpeed = 0;
    int32_t rc = armCall(m);
    if (rc >= 0) rc = createTimer(m);
    if (rc >= 0) {
        // State and countdown are set before the first byte goes out, so a quick reply is matched
        // against the right state.
        m.State = state;
        m.SecondsLeft =
            state == kStateDialing ? m.Timing[mtDialTimeout] : m.Timing[mtAnswerTimeout];
    }
    if (rc >= 0) {
        // A dial sends prefix, number and terminator in turn; an answer sends only the answer
        // command.
        if (number) {
            rc = sendString(m, m.Commands[mcDialPrefix]);
            if (rc >= 0) rc = sendString(m, *number);
            if (rc >= 0) rc = sendString(m, m.Commands[mcDialTerm]);
        } else {
            rc = sendString(m, m.Commands[mcAnswer]);
        }
    }
    // The first countdown step fires one second after sending ends.
    if (rc >= 0) rc = setTimer(m, kTicksPerSecond);
    if (rc < 0) {
        disarmCall(m);
        deleteTimer(m);
        toIdle(m);
        return rc;
    }
    return 0;
}

// Shared by ModemAnswer and by the ring count in onResponse.
int32_t answerLocked(ModemRecord& m) {
    if (!m.Started) return ecModemNotStarted;
    if (m.State != kStateIdle) return ecModemBusy;
    return startCall(m, kStateAnswering, nullptr);
}

// Only resets the fields; it does not remove a port trigger.
void fill(ResponseEntry& e, const std::string& text) {
    e.Text = text;
    e.Trigger = 0;
    e.Armed = false;
}

}  // namespace

int32_t InitModem(ModemPtr& modem, PortHandle port, const ModemConfig& config) {
    auto m = std::make_shared<ModemRecord>();
    for (int i = 0; i < kModemCommandCount; ++i) m->Commands[i] = config.Commands[i];
    for (int i = 0; i < kModemResponseCount; ++i) fill(m->Responses[i], config.Responses[i]);
    // Empty tags are skipped, and tags beyond kMaxTags of each kind are dropped.
    for (const auto& t : config.ErrCorrTags)
        if (!t.empty() && m->ErrCorrCount < kMaxTags) fill(m->ErrCorr[m->ErrCorrCount++], t);
    for (const auto& t : config.DataCompTags)
        if (!t.empty() && m->DataCompCount < kMaxTags) fill(m->DataComp[m->DataCompCount++], t);
    m->LockDTE = config.LockDTE;
    m->Port = port;
    // On failure the new record is freed and modem is left unchanged.
    const int32_t rc = PortSetDataPointer(port, m.get(), kModemDataSlot);
    if (rc < 0) return rc;
    {
        // Registration comes last, so only a fully built record can be found by key.
        std::lock_guard<std::mutex> g(gRegistryLock);
        m->Key = gNextKey++;
        gRegistry[m->Key] = m;
    }
    modem = std::move(m);
    return 0;
}

int32_t DoneModem(ModemPtr& modem) {
    if (!modem) return 0;
    // Stopping first removes the port callback and every trigger before the record is
    // unregistered.
    StopModem(*modem);
    {
        std::lock_guard<std::mutex> g(gRegistryLock);
        // From here a delivery already under way finds no record.
        gRegistry.erase(modem->Key);
    }
    void* p = nullptr;
    // The slot is cleared only while it still points at this record.
    if (PortGetDataPointer(modem->Port, p, kModemDataSlot) >= 0 && p == modem.get())
        PortSetDataPointer(modem->Port, nullptr, kModemDataSlot);
    modem.reset();
    return 0;
}

int32_t AddModemNotify(ModemRecord& m, platform::TargetHandle window) {
    Entry e(m);
    ModemTarget t;
    t.Window = window;
    t.Id = m.NextTargetId++;
    // Inserted at the front, so newer targets are served first; ids start at 1.
    m.Targets.insert(m.Targets.begin(), t);
    return static_cast<int32_t>(t.Id);
}

int32_t AddModemNotify(ModemRecord& m, ModemProc proc) {
    Entry e(m);
    ModemTarget t;
    t.Proc = std::move(proc);
    t.Id = m.NextTargetId++;
    m.Targets.insert(m.Targets.begin(), std::move(t));
    // t was moved from, so the id is read from the inserted element.
    return static_cast<int32_t>(m.Targets.front().Id);
}

int32_t RemoveModemNotify(ModemRecord& m, int32_t id) {
    Entry e(m);
    // Only marks the target; this call's own Entry purges it on exit. An unknown id also returns
    // 0.
    for (auto& t : m.Targets)
        if (t.Id == static_cast<uint32_t>(id)) t.Deleted = true;
    return 0;
}

int32_t StartModem(ModemRecord& m, bool passOn) {
    Entry e(m);
    if (m.Started) return ecModemBusy;
    // The key is passed as context so portProc can find the record without holding a raw pointer.
    int32_t rc = PortAddNotify(m.Port, 0, portProc, passOn,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(m.Key)));
    if (rc < 0) return rc;
    // A threshold of 1 asks for an available-data message from one byte on; on failure the
    // callback registration is undone.
    rc = PortSetAvailThreshold(m.Port, 1);
    if (rc < 0) {
        PortRemoveNotify(m.Port, 0, portProc,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(m.Key)));
        return rc;
    }
    m.PassOn = passOn;
    m.Started = true;
    toIdle(m);
    return 0;
}

int32_t StopModem(ModemRecord& m) {
    Entry e(m);
    if (!m.Started) return 0;
    // A call in progress gets the dial-cancel string; a ring wait is simply ended.
    if (attempting(m.State) || m.State == kStateWaitRing) {
        cancelLocked(m);
    }
    disarmAll(m);
    deleteTimer(m);
    PortRemoveNotify(m.Port, 0, portProc, reinterpret_cast<void*>(static_cast<uintptr_t>(m.Key)));
    toIdle(m);
    m.Started = false;
    return 0;
}

int32_t ModemSendCommand(ModemRecord& m, const std::string& text) {
    Entry e(m);
    return sendCommandLocked(m, text);
}

int32_t ModemDial(ModemRecord& m, const std::string& number) {
    Entry e(m);
    if (!m.Started) return ecModemNotStarted;
    if (m.State != kStateIdle) return ecModemBusy;
    if (number.empty()) return 0;
    return startCall(m, kStateDialing, &number);
}

int32_t ModemAnswer(ModemRecord& m) {
    Entry e(m);
    return answerLocked(m);
}

int32_t ModemAutoAnswer(ModemRecord& m, int32_t rings) {
    Entry e(m);
    if (!m.Started) return ecModemNotStarted;
    if (m.State != kStateIdle) return ecModemBusy;
    if (rings <= 0) return ecBadArgument;
    // Sends AT with a carriage return and waits for it to finish before watching for RING.
    int32_t rc = sendCommandLocked(m, "AT^M");
    if (rc < 0) return rc;
    // The reply comes through the dispatch thread, which needs Lock. The wait
    // has a deadline of its own in case the time-out cannot fire.
    const uint32_t limit =
        static_cast<uint32_t>(m.Timing[mtCmdTimeout]) * platform::kMsPerTick + 2000;
    // The dispatch thread needs Lock to process the reply, so every level is released for the
    // wait.
    e.release();
    bool quit = false;
    // Each poll takes the lock briefly; any return to idle counts, whether the command ended with
    // OK, ERROR or a time-out.
    auto idle = [&] {
        std::lock_guard<std::recursive_mutex> g(m.Lock);
        return m.State == kStateIdle;
    };
    if (platform::isMainThread()) {
        platform::processMessagesUntil(
            [&] {
                quit = platform::quitRequested();
                return quit || idle();
            },
            limit);
    } else {
        const uint32_t start = platform::tickCountMs();
        while (!idle() && platform::tickCountMs() - start < limit) platform::sleepMs(10);
    }
    e.reacquire();
    // The quit request is posted again for the outer loop and reported as ecGotQuitMsg.
    if (quit) {
        platform::postQuitMessage();  // the quit stays for the outer loop
        return ecGotQuitMsg;
    }
    // Another thread may have started an operation or stopped the engine while the lock was free.
    if (m.State != kStateIdle || !m.Started) return m.Started ? ecModemBusy : ecModemNotStarted;
    // RingsWanted is kept so a ring-wait time-out can reset the count.
    m.RingsWanted = m.RingsLeft = rings;
    rc = arm(m, m.Responses[mrRing], true);
    // The timer is only created here; the first RING sets it.
    if (rc >= 0) rc = createTimer(m);
    if (rc < 0) {
        disarm(m, m.Responses[mrRing]);
        deleteTimer(m);
        return rc;
    }
    m.State = kStateWaitRing;
    return 0;
}

int32_t ModemCancel(ModemRecord& m) {
    Entry e(m);
    return cancelLocked(m);
}

int32_t ModemHangup(ModemRecord& m) {
    Entry e(m);
    if (!m.Started) return ecModemNotStarted;
    if (m.State != kStateIdle) return ecModemBusy;
    m.LineSpeed = 0;
    std::string cmd = m.Commands[mcHangup];
    std::transform(cmd.begin(), cmd.end(), cmd.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // An empty hang-up string or "DTR" in any case drops DTR for mtDTRDropHold ticks and raises it
    // again; any other string goes through the OK/ERROR command path.
    if (cmd.empty() || cmd == "DTR") {
        int32_t rc = PortSetDTR(m.Port, false);
        if (rc < 0) return rc;
        pause(m.Timing[mtDTRDropHold], true);
        return PortSetDTR(m.Port, true);
    }
    return sendCommandLocked(m, m.Commands[mcHangup]);
}

int32_t ModemExtend(ModemRecord& m, int32_t seconds) {
    Entry e(m);
    if (!m.Started) return ecModemNotStarted;
    if (!attempting(m.State)) return ecModemNotDialing;
    // While answering, any sign is added; while dialing, only positive values are added. Other
    // attempting states return 0 without a change.
    if (m.State == kStateAnswering || (m.State == kStateDialing && seconds > 0))
        m.SecondsLeft += seconds;
    return 0;
}

bool ModemIsBusy(ModemRecord& m) {
    Entry e(m);
    return attempting(m.State);
}

int32_t ModemState(ModemRecord& m) {
    Entry e(m);
    return m.State;
}

int32_t ModemLineSpeed(ModemRecord& m) {
    Entry e(m);
    return m.LineSpeed;
}

int32_t ModemSetTiming(ModemRecord& m, ModemTiming which, int32_t value) {
    Entry e(m);
    if (which < 0 || which >= kModemTimingCount || value < 0) return ecBadArgument;
    // Clamped to kMaxTicks, the second-based time-outs included; the new value applies at its next
    // use.
    m.Timing[which] = std::min(value, platform::kMaxTicks);
    return 0;
}

int32_t ModemSetCommand(ModemRecord& m, ModemCommand which, const std::string& text) {
    Entry e(m);
    if (which < 0 || which >= kModemCommandCount) return ecBadArgument;
    if (m.State != kStateIdle) return ecModemBusy;
    m.Commands[which] = text;
    return 0;
}

int32_t ModemSetResponse(ModemRecord& m, ModemResponse which, const std::string& text) {
    Entry e(m);
    if (which < 0 || which >= kModemResponseCount) return ecBadArgument;
    if (m.State != kStateIdle) return ecModemBusy;
    fill(m.Responses[which], text);
    return 0;
}

std::string ModemCommandBytes(const std::string& s) {
    std::string out;
    // Parses like sendString without the pauses, so "ATZ^M~" gives A, T, Z and byte 13.
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '~') continue;
        if (c == '^' && i + 1 < s.size()) {
            const int code = std::toupper(static_cast<unsigned char>(s[i + 1])) - 64;
            if (code >= 0 && code <= 31) {
                out += static_cast<char>(code);
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

uint32_t ModemSendTimeMs(ModemRecord& m, const std::string& text) {
    Entry e(m);
    const int64_t tildes = std::count(text.begin(), text.end(), '~');
    const int64_t chars = static_cast<int64_t>(ModemCommandBytes(text).size());
    // Every byte is counted with a character delay, the first one too, so the result is an upper
    // bound; with defaults of 9 and 0, "AT~~^M" gives 18 ticks.
    const int64_t ticks = tildes * m.Timing[mtTildeDelay] + chars * m.Timing[mtCharDelay];
    // The cap of UINT32_MAX / 2 lets callers add the result to a deadline.
    return static_cast<uint32_t>(std::min<int64_t>(ticks * platform::kMsPerTick, UINT32_MAX / 2));
}

}  // namespace tvx::modem
