/*
 * A process-wide State, built on first use, holds the message queue, the target table and the
 * timers under one mutex. postMessage, sendMessage from other threads and the timer thread append
 * Items through enqueueLocked, which returns the wake hook when the queue was empty; callers run
 * that hook only after unlocking. The main thread drains the queue with processMessages or
 * serveUntil, and each Item goes through runItem, which drops the lock while the handler runs. A
 * send from another thread carries a shared SendState whose condition variable the sender waits
 * on; a send made on the main thread calls the handler directly.
 */
#include "platform/messages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tvx::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Queued until runItem takes the item, Running while its handler runs, and Done once the result is
// stored or no handler exists. A sender that timed out before the item started marks it Dropped,
// and runItem then skips it.
enum class SendStage { Queued, Running, Done, Dropped };

// Shared by the waiting sender and the queued Item, so it outlives whichever side finishes first;
// cv is always waited on with State::lock held.
struct SendState {
    SendStage stage = SendStage::Queued;
    intptr_t result = 0;
    std::condition_variable cv;
};

struct Item {
    TargetHandle target;
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
    std::shared_ptr<SendState> send;  // null for a posted message
    // Handle 0 is never issued, so every real key has a non-zero high half and 0 can mean "not a
    // timer".
    uint64_t timerKey = 0;            // non-zero for a timer message
};

struct TimerEntry {
    uint32_t intervalMs;
    Clock::time_point due;
    bool pending = false;  // a timer message is queued and has not run yet
};

struct State {
    std::mutex lock;
    std::condition_variable queueCv;  // the main thread waits for messages
    std::deque<Item> queue;
    std::unordered_map<TargetHandle, std::shared_ptr<MessageHandler>> targets;
    // Starts at 1, and createTarget skips 0 when the counter wraps.
    TargetHandle nextHandle = 1;
    std::function<void()> wakeHook;
    std::atomic<bool> mainSet{false};
    std::thread::id mainId;

    // For example, target 3 with timer id 7 packs to 0x0000000300000007; destroyTarget matches on
    // the high 32 bits.
    std::map<uint64_t, TimerEntry> timers;  // key: target << 32 | id
    std::condition_variable timerCv;
    std::thread timerThread;
    bool timerStop = false;

    // Runs at process exit: it stops and joins the timer thread so that thread never locks a State
    // that is gone.
    ~State() {
        {
            std::lock_guard<std::mutex> g(lock);
            timerStop = true;
        }
        timerCv.notify_all();
        if (timerThread.joinable()) timerThread.join();
    }
};

State& st() {
    static State s;
    return s;
}

std::atomic<bool> g_quit{false};
// Counts nested handlers of cross-thread sends on this thread; inSentMessage reads it.
thread_local int t_sentDepth = 0;

// Only the first caller wins the compare-exchange and records its id; setMainThread overwrites
// unconditionally.
void claimMainThread(State& s) {
    bool expected = false;
    if (s.mainSet.compare_exchange_strong(expected, true)) s.mainId = std::this_thread::get_id();
}

// Caller holds s.lock. Returns the wake hook to call after unlocking when the
// queue was empty.
std::function<void()> enqueueLocked(State& s, Item item) {
    // The hook is returned only on the empty to non-empty change, and it runs after unlocking
    // because it may call back into this module, whose mutex is not recursive.
    bool wasEmpty = s.queue.empty();
    s.queue.push_back(std::move(item));
    // Wakes any serveUntil loop waiting for messages.
    s.queueCv.notify_all();
    return wasEmpty ? s.wakeHook : nullptr;
}

// Runs on its own thread and holds the lock except while waiting or calling the hook. Each pass
// queues every timer that is due and not pending, then sleeps until the earliest due time among
// non-pending timers, or at most one hour.
void timerLoop() {
    State& s = st();
    std::unique_lock<std::mutex> g(s.lock);
    while (!s.timerStop) {
        auto now = Clock::now();
        Clock::time_point next = now + std::chrono::hours(1);
        std::function<void()> hook;
        for (auto& [key, t] : s.timers) {
            // pending keeps at most one queued message per timer; runItem clears it.
            if (!t.pending && t.due <= now) {
                t.pending = true;
                auto h = enqueueLocked(
                    s, Item{static_cast<TargetHandle>(key >> 32), kMsgTimer,
                            static_cast<uintptr_t>(key & 0xFFFFFFFFu), 0, nullptr, key});
                if (h) hook = h;
            }
            // Pending timers are skipped here; they re-arm only when runItem runs them and
            // notifies timerCv.
            if (!t.pending && t.due < next) next = t.due;
        }
        // Timers may change while the lock is dropped for the hook, so the loop scans again
        // instead of sleeping.
        if (hook) {
            g.unlock();
            hook();
            g.lock();
            continue;
        }
        // Woken early by setTimer, by runItem re-arming a timer, or by the State destructor.
        s.timerCv.wait_until(g, next);
    }
}

// Runs one queued item. Called on the main thread with the lock held; the
// lock is released while the handler runs.
void runItem(State& s, std::unique_lock<std::mutex>& g, Item item) {
    auto it = s.targets.find(item.target);
    // Held as a shared_ptr so the handler stays alive even if destroyTarget erases it while the
    // lock is released.
    std::shared_ptr<MessageHandler> handler = it == s.targets.end() ? nullptr : it->second;
    // The timer re-arms before its handler runs: with a 100 ms interval, a message run at t=1000
    // ms is next due at 1100 ms.
    if (item.timerKey) {
        auto t = s.timers.find(item.timerKey);
        if (t == s.timers.end()) return;  // killed while queued
        t->second.pending = false;
        t->second.due = Clock::now() + std::chrono::milliseconds(t->second.intervalMs);
        s.timerCv.notify_all();
    }
    if (item.send) {
        // The sender timed out before the item started and no longer waits.
        if (item.send->stage == SendStage::Dropped) return;
        // With no handler the sender is still released, with a result of 0.
        if (!handler) {
            item.send->stage = SendStage::Done;
            item.send->cv.notify_all();
            return;
        }
        item.send->stage = SendStage::Running;
    }
    if (!handler) return;
    // Unlocked so the handler may post, send, create targets or drain the queue itself.
    g.unlock();
    if (item.send) ++t_sentDepth;
    intptr_t r = (*handler)(item.msg, item.wParam, item.lParam);
    if (item.send) --t_sentDepth;
    g.lock();
    // The result is stored under the lock before Done is set, so the woken sender reads it.
    if (item.send) {
        item.send->result = r;
        item.send->stage = SendStage::Done;
        item.send->cv.notify_all();
    }
}

}  // namespace

// Overrides whichever thread claimed the main role earlier.
void setMainThread() {
    State& s = st();
    s.mainId = std::this_thread::get_id();
    s.mainSet = true;
}

bool isMainThread() {
    State& s = st();
    return s.mainSet && s.mainId == std::this_thread::get_id();
}

TargetHandle createTarget(MessageHandler handler) {
    State& s = st();
    claimMainThread(s);
    std::lock_guard<std::mutex> g(s.lock);
    TargetHandle h = s.nextHandle++;
    if (s.nextHandle == 0) s.nextHandle = 1;
    s.targets[h] = std::make_shared<MessageHandler>(std::move(handler));
    return h;
}

// Erases the handler and every timer of the target, and releases senders whose items are still
// Queued, with result 0. The items stay queued, and runItem later finds no handler and skips them;
// a send already Running is left to finish.
void destroyTarget(TargetHandle target) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    s.targets.erase(target);
    for (auto it = s.timers.begin(); it != s.timers.end();) {
        if ((it->first >> 32) == target)
            it = s.timers.erase(it);
        else
            ++it;
    }
    // Senders waiting on queued messages to this target are released now.
    for (auto& item : s.queue) {
        if (item.target == target && item.send && item.send->stage == SendStage::Queued) {
            item.send->stage = SendStage::Done;
            item.send->cv.notify_all();
        }
    }
}

bool isTarget(TargetHandle target) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    return s.targets.count(target) != 0;
}

bool postMessage(TargetHandle target, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    State& s = st();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // An unknown target queues nothing.
        if (!s.targets.count(target)) return false;
        hook = enqueueLocked(s, Item{target, msg, wParam, lParam, nullptr});
    }
    if (hook) hook();
    return true;
}

static bool sendImpl(TargetHandle target, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                     uint32_t timeoutMs, intptr_t* result) {
    State& s = st();
    // On the main thread the handler runs at once with the lock released, and t_sentDepth is not
    // raised.
    if (isMainThread()) {
        std::shared_ptr<MessageHandler> handler;
        {
            std::lock_guard<std::mutex> g(s.lock);
            auto it = s.targets.find(target);
            if (it == s.targets.end()) return false;
            handler = it->second;
        }
        intptr_t r = (*handler)(msg, wParam, lParam);
        if (result) *result = r;
        return true;
    }
    // Off the main thread, the item is queued with a SendState and the caller blocks on its cv.
    auto send = std::make_shared<SendState>();
    std::function<void()> hook;
    std::unique_lock<std::mutex> g(s.lock);
    if (!s.targets.count(target)) return false;
    hook = enqueueLocked(s, Item{target, msg, wParam, lParam, send});
    // The item may run while the lock is dropped for the hook; the done predicate still sees that
    // after relocking.
    if (hook) {
        g.unlock();
        hook();
        g.lock();
    }
    auto done = [&] { return send->stage == SendStage::Done; };
    if (timeoutMs == kInfiniteWait) {
        send->cv.wait(g, done);
    } else if (!send->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), done)) {
        // Not started yet: drop it. Already running: it finishes on its own,
        // but this caller has given up.
        if (send->stage == SendStage::Queued) send->stage = SendStage::Dropped;
        return false;
    }
    // The result is 0 when destroyTarget or a missing handler completed the send.
    if (result) *result = send->result;
    return s.targets.count(target) != 0 || send->stage == SendStage::Done;
}

intptr_t sendMessage(TargetHandle target, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    intptr_t r = 0;
    // Every failure reads as 0, the same as a handler that returned 0.
    if (!sendImpl(target, msg, wParam, lParam, kInfiniteWait, &r)) return 0;
    return r;
}

bool sendMessageTimeout(TargetHandle target, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                        uint32_t timeoutMs, intptr_t* result) {
    return sendImpl(target, msg, wParam, lParam, timeoutMs, result);
}

// Pops one item at a time until the queue is empty, so items queued by handlers during the drain
// run too. The count includes items that were skipped: dropped sends, killed timers and gone
// targets.
int processMessages() {
    State& s = st();
    claimMainThread(s);
    int n = 0;
    std::unique_lock<std::mutex> g(s.lock);
    while (!s.queue.empty()) {
        // The item leaves the queue before runItem unlocks, so other threads and nested drains
        // cannot see it again.
        Item item = std::move(s.queue.front());
        s.queue.pop_front();
        runItem(s, g, std::move(item));
        ++n;
    }
    return n;
}

namespace {

// Runs what serve() takes from the queue until pred() holds or timeoutMs has
// passed, waking for the next message that ready() sees, or every slice to
// look at the predicate again: it may change on another thread without any
// message being sent.
template <typename Serve, typename Ready>
bool serveUntil(const std::function<bool()>& pred, uint32_t timeoutMs, uint32_t sliceMs,
                Serve serve, Ready ready) {
    State& s = st();
    claimMainThread(s);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        serve(s);
        if (pred()) return true;
        auto now = Clock::now();
        // At the deadline pred gets one last look, which becomes the result.
        if (timeoutMs != kInfiniteWait && now >= deadline) return pred();
        auto slice = now + std::chrono::milliseconds(sliceMs);
        // The wait is clipped to the deadline: with a 5 ms slice and 3 ms left, it waits 3 ms.
        if (timeoutMs != kInfiniteWait && deadline < slice) slice = deadline;
        std::unique_lock<std::mutex> g(s.lock);
        s.queueCv.wait_until(g, slice, [&] { return ready(s); });
    }
}

// A linear scan for the first item that has a waiting sender.
std::deque<Item>::iterator firstSent(State& s) {
    return std::find_if(s.queue.begin(), s.queue.end(),
                        [](const Item& i) { return i.send != nullptr; });
}

}  // namespace

bool processMessagesUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
    return serveUntil(
        pred, timeoutMs, 5, [](State&) { processMessages(); },
        [](State& s) { return !s.queue.empty(); });
}

bool processSentMessagesUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
    return serveUntil(
        pred, timeoutMs, 2,
        [](State& s) {
            std::unique_lock<std::mutex> g(s.lock);
            // Searches again from the front after each run, because runItem unlocks and the deque
            // may change, which invalidates the iterator.
            for (auto it = firstSent(s); it != s.queue.end(); it = firstSent(s)) {
                Item item = std::move(*it);
                s.queue.erase(it);
                runItem(s, g, std::move(item));
            }
        },
        [](State& s) { return firstSent(s) != s.queue.end(); });
}

bool inSentMessage() {
    return t_sentDepth > 0;
}

// Only sets the flag; nothing is queued.
void postQuitMessage() {
    g_quit = true;
}
bool quitRequested() {
    return g_quit;
}
void clearQuitForTesting() {
    g_quit = false;
}

void setWakeUpHook(std::function<void()> hook) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    // enqueueLocked returns a copy, so a hook in use is not affected by this swap.
    s.wakeHook = std::move(hook);
}

void setTimer(TargetHandle target, uint32_t id, uint32_t intervalMs) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.targets.count(target)) return;
    // The timer thread starts on the first setTimer for a live target.
    if (!s.timerThread.joinable()) s.timerThread = std::thread(timerLoop);
    uint64_t key = (static_cast<uint64_t>(target) << 32) | id;
    // Setting an existing id changes its interval and due time but keeps its pending flag.
    TimerEntry& t = s.timers[key];
    // An interval of 0 becomes 1 ms.
    t.intervalMs = intervalMs ? intervalMs : 1;
    t.due = Clock::now() + std::chrono::milliseconds(t.intervalMs);
    // Wakes the timer thread so it recomputes its next wake-up.
    s.timerCv.notify_all();
}

// A message already queued for the killed timer is skipped by runItem, because its key is gone.
void killTimer(TargetHandle target, uint32_t id) {
    State& s = st();
    std::lock_guard<std::mutex> g(s.lock);
    s.timers.erase((static_cast<uint64_t>(target) << 32) | id);
}

}  // namespace tvx::platform
