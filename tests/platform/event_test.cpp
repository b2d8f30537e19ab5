/*
 * Exercises Event: auto-reset events cleared by one successful wait, manual events that stay set
 * until reset, waitAny over several events, and many threads waiting on one manual event.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tvx::platform;

TEST(Event, AutoResetWakesOneWaitAndManualStaysSet) {
    Event a(Event::Reset::Auto), m(Event::Reset::Manual);
    EXPECT_FALSE(a.wait(0));
    a.set();
    EXPECT_TRUE(a.wait(0));
    EXPECT_FALSE(a.wait(0));  // consumed
    m.set();
    EXPECT_TRUE(m.wait(0));
    EXPECT_TRUE(m.wait(0));
    m.reset();
    EXPECT_FALSE(m.wait(10));
}

TEST(Event, WaitAnyReturnsTheSignalledOneOrTimesOut) {
    Event a, b, c;
    EXPECT_EQ(Event::waitAny({&a, &b, &c}, 20), kWaitTimeout);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.set();
    });
    EXPECT_EQ(Event::waitAny({&a, &b, &c}), 2);
    t.join();
    // waitAny consumes an auto-reset event just as wait does; a default Event acts as auto-reset
    // here.
    EXPECT_FALSE(c.isSet());
    a.set();
    b.set();
    // Both are set; each call takes the lowest set index and clears it, so the next call finds
    // only b.
    EXPECT_EQ(Event::waitAny({&a, &b}, 0), 0);  // lowest index first
    EXPECT_EQ(Event::waitAny({&a, &b}, 0), 1);
}

TEST(Event, ManyThreadsSettingAndWaiting) {
    Event go(Event::Reset::Manual), done;
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            if (go.wait(5000)) ++woke;
            done.set();
        });
    // One manual set releases all eight waiters, each of which sees it within its 5-second wait.
    go.set();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke, 8);
}
