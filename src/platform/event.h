// Auto- and manual-reset events with timed waits on one or several at once.
//
// Threads: any thread sets, resets and waits. One process-wide mutex guards
// every event's state and the waiter lists; it is held only for a few
// instructions, never across a wait.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tvx::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;

class Event {
public:
    enum class Reset { Auto, Manual };
    explicit Event(Reset mode = Reset::Auto, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool isSet() const;
    // True when the event fired within ms (an auto-reset event is reset again).
    bool wait(uint32_t ms = kInfinite);

    // Index of the first signalled event, or kWaitTimeout. Only the event
    // returned is consumed when it is auto-reset.
    static int waitAny(const std::vector<Event*>& events, uint32_t ms = kInfinite);
    static int waitAny(std::initializer_list<Event*> events, uint32_t ms = kInfinite) {
        return waitAny(std::vector<Event*>(events), ms);
    }

private:
    struct Waiter;
    Reset mode_;
    bool signalled_;
    std::vector<Waiter*> waiters_;
};

}  // namespace tvx::platform
