#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace tvx::platform {

namespace {
std::atomic<uint32_t> g_offsetMs{0};
}

uint32_t tickCountMs() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ms) + g_offsetMs.load(std::memory_order_relaxed);
}

int32_t tickCount() { return static_cast<int32_t>((tickCountMs() & 0x7FFFFFFFu) / kMsPerTick); }

void setClockOffsetForTesting(uint32_t offsetMs) { g_offsetMs.store(offsetMs); }

void newTimer(EventTimer& t, int32_t ticks) {
    ticks = std::clamp(ticks, 0, kMaxTicks);
    t.startTick = tickCount();
    // Wraps within the 31-bit tick range, as the count itself does.
    t.expireTick = static_cast<int32_t>((static_cast<int64_t>(t.startTick) + ticks) %
                                        (static_cast<int64_t>(kMaxTicks) + 1));
}

bool timerExpired(const EventTimer& t) {
    int32_t now = tickCount();
    if (t.expireTick >= t.startTick) {
        // No wrap between start and expiry: expired once past it, or once the
        // count itself has wrapped past the start.
        return now > t.expireTick || now < t.startTick;
    }
    // Expiry lies beyond the wrap: expired once the count has wrapped and
    // passed it.
    return now < t.startTick && now > t.expireTick;
}

int32_t elapsedTime(const EventTimer& t) {
    int32_t now = tickCount();
    if (now >= t.startTick) return now - t.startTick;
    return (kMaxTicks - t.startTick) + now + 1;
}

int32_t remainingTime(const EventTimer& t) {
    if (timerExpired(t)) return 0;
    int32_t now = tickCount();
    if (t.expireTick >= now) return t.expireTick - now;
    return (kMaxTicks - now) + t.expireTick + 1;
}

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace tvx::platform
