// The tick clock: a monotonic millisecond count that wraps at 2^32 like the
// classic system tick count, and the 55 ms ticks that every timeout of the
// library is counted in.
#pragma once

#include <cstdint>

namespace tvx::platform {

constexpr uint32_t kMsPerTick = 55;
// The tick count is the millisecond count masked to 31 bits over 55, so it
// wraps after this many ticks; durations are capped to it.
constexpr int32_t kMaxTicks = 39045157;

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t tickCountMs();

// Current time in 55 ms ticks: (ms & 0x7FFFFFFF) / 55.
int32_t tickCount();

// Moves the clock forward by the given amount; tests use it to check how
// timers behave when the count wraps.
void setClockOffsetForTesting(uint32_t offsetMs);

// Integer conversions shared by the protocols, modem, dialer and scripts.
constexpr int32_t ticksToSecs(int32_t ticks) {
    return static_cast<int32_t>((static_cast<int64_t>(ticks) + 9) * 92 / 1675);
}
constexpr int32_t secsToTicks(int32_t secs) {
    return static_cast<int32_t>(static_cast<int64_t>(secs) * 1675 / 92);
}
// Milliseconds to ticks, rounded up.
constexpr int32_t msToTicksUp(uint32_t ms) {
    return static_cast<int32_t>((ms + kMsPerTick - 1) / kMsPerTick);
}

// A start tick and an expiry tick; expiry and elapsed time allow for the
// tick count wrapping.
struct EventTimer {
    int32_t startTick = 0;
    int32_t expireTick = 0;
};

void newTimer(EventTimer& t, int32_t ticks);
bool timerExpired(const EventTimer& t);
int32_t elapsedTime(const EventTimer& t);      // ticks since start
int32_t remainingTime(const EventTimer& t);    // ticks until expiry, 0 when expired

void sleepMs(uint32_t ms);

}  // namespace tvx::platform
