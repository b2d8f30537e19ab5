/*
 * Checks the tick clock: how ticks, seconds and milliseconds convert, and how an EventTimer keeps
 * counting when the 31-bit tick count wraps. setClockOffsetForTesting moves the clock for the wrap
 * case and is set back to zero afterwards.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

using namespace tvx::platform;

TEST(Clock, TickConversionsUseIntegerArithmetic) {
    struct Case {
        int32_t ticks, secs;
    } cases[] = {{18, 1}, {91, 5}, {182, 10}, {364, 20}, {1092, 60}, {0, 0}};
    for (auto c : cases) EXPECT_EQ(ticksToSecs(c.ticks), c.secs) << c.ticks;
    // From these values, 182 ticks make 10 seconds and 1092 make a minute.
    EXPECT_EQ(secsToTicks(10), 182);
    EXPECT_EQ(secsToTicks(60), 1092);
    // 55 ms fits in one tick and 56 ms needs a second one, so a partial tick rounds up.
    EXPECT_EQ(msToTicksUp(55), 1);
    EXPECT_EQ(msToTicksUp(56), 2);
    EXPECT_EQ(ticksToSecs(kMaxTicks), 2144570);  // no overflow near the cap
}

TEST(Clock, TimerExpiresAfterItsDurationAndAcrossTheWrap) {
    setClockOffsetForTesting(0);
    EventTimer t;
    newTimer(t, 2);
    EXPECT_FALSE(timerExpired(t));
    sleepMs(3 * kMsPerTick + 5);
    EXPECT_TRUE(timerExpired(t));
    EXPECT_GE(elapsedTime(t), 3);

    // Put the tick count three ticks before its wrap, then start a 10-tick timer.
    uint32_t now = tickCountMs();
    // The mask keeps 31 bits, so the count wraps after 0x7FFFFFFF; the offset puts it three ticks
    // short of that.
    uint32_t target = 0x7FFFFFFFu - 3 * kMsPerTick;
    setClockOffsetForTesting(target - (now & 0x7FFFFFFFu));
    newTimer(t, 10);
    EXPECT_LT(t.expireTick, t.startTick);  // expiry lies beyond the wrap
    EXPECT_FALSE(timerExpired(t));
    sleepMs(5 * kMsPerTick);
    EXPECT_LT(tickCount(), t.startTick);  // wrapped
    EXPECT_FALSE(timerExpired(t));
    EXPECT_GE(elapsedTime(t), 4);
    // Twelve ticks have now passed, more than the ten-tick duration.
    sleepMs(7 * kMsPerTick);
    EXPECT_TRUE(timerExpired(t));
    // Put back so later tests see the real clock.
    setClockOffsetForTesting(0);
}
