/*
 * Implements events that threads set and wait on; an auto-reset event is cleared by the wait that
 * takes it. All events share one process-wide mutex, so waitAny() can check several events and
 * register on them atomically. Each waiting call brings its own condition variable, which set()
 * notifies through each event's waiter list.
 */
#include "platform/event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tvx::platform {

namespace {
std::mutex& eventLock() {
    static std::mutex m;
    return m;
}
}  // namespace

struct Event::Waiter {
    std::condition_variable cv;
};

Event::Event(Reset mode, bool initiallySet) : mode_(mode), signalled_(initiallySet) {}

Event::~Event() = default;

void Event::set() {
    std::lock_guard<std::mutex> g(eventLock());
    signalled_ = true;
    for (Waiter* w : waiters_) w->cv.notify_one();
}

void Event::reset() {
    std::lock_guard<std::mutex> g(eventLock());
    signalled_ = false;
}

bool Event::isSet() const {
    std::lock_guard<std::mutex> g(eventLock());
    return signalled_;
}

bool Event::wait(uint32_t ms) { return waitAny({this}, ms) == 0; }

// Returns the index of the first signalled event in list order, or kWaitTimeout. An ms of 0 only
// polls, and kInfinite waits with no deadline.
int Event::waitAny(const std::vector<Event*>& events, uint32_t ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(eventLock());
    // Only the returned event is cleared, and only for auto reset; later signalled events in the
    // list keep their state.
    auto take = [&]() -> int {
        for (size_t i = 0; i < events.size(); ++i) {
            Event* e = events[i];
            if (e->signalled_) {
                if (e->mode_ == Reset::Auto) e->signalled_ = false;
                return static_cast<int>(i);
            }
        }
        return kWaitTimeout;
    };
    int hit = take();
    if (hit != kWaitTimeout || ms == 0) return hit;

    Waiter w;
    for (Event* e : events) e->waiters_.push_back(&w);
    for (;;) {
        if (ms == kInfinite) {
            w.cv.wait(g);
        } else if (w.cv.wait_until(g, deadline) == std::cv_status::timeout) {
            // A last take() on timeout still catches an event set just before the deadline.
            hit = take();
            break;
        }
        hit = take();
        if (hit != kWaitTimeout) break;
    }
    // The waiter is removed from every event before the stack Waiter goes out of scope.
    for (Event* e : events) {
        auto& v = e->waiters_;
        v.erase(std::find(v.begin(), v.end(), &w));
    }
    return hit;
}

}  // namespace tvx::platform
