/*
 * Tests the main-thread message queue. Handlers made with createTarget run only on the thread
 * named by setMainThread. Messages posted or sent from other threads wait until that thread calls
 * processMessages or one of its Until forms. A send blocks its thread until it is answered, times
 * out, or its target is destroyed, and destroying a target drops what is queued for it. Timers and
 * a wake-up hook work through the same queue.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"

using namespace tvx::platform;

namespace {
struct MainThread : ::testing::Test {
    void SetUp() override {
        setMainThread();
        // Drains anything an earlier test left queued, so counts start from zero.
        processMessages();
    }
};
}  // namespace

TEST_F(MainThread, PostedMessagesRunInOrderOnTheMainThread) {
    std::vector<int> seen;
    auto main = std::this_thread::get_id();
    TargetHandle t = createTarget([&](uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
        EXPECT_EQ(std::this_thread::get_id(), main);
        // msg times 100 plus wParam records both values in one number, in arrival order.
        seen.push_back(static_cast<int>(msg * 100 + w));
        return 0;
    });
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) postMessage(t, kUserMessageBase, i);
    });
    other.join();
    // Returns the number of messages handled; all five waited for this call.
    EXPECT_EQ(processMessages(), 5);
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i], static_cast<int>(kUserMessageBase * 100 + i));
    destroyTarget(t);
}

TEST_F(MainThread, SendFromAnotherThreadWaitsForTheResult) {
    TargetHandle t = createTarget([](uint32_t, uintptr_t w, intptr_t l) -> intptr_t {
        return static_cast<intptr_t>(w) + l;
    });
    // On the main thread, sendMessage calls the handler at once and returns 2 + 3.
    EXPECT_EQ(sendMessage(t, 1, 2, 3), 5);  // direct on the main thread
    std::atomic<intptr_t> got{-1};
    std::atomic<bool> finished{false};
    std::thread other([&] {
        got = sendMessage(t, 1, 40, 2);
        finished = true;
    });
    // The other thread stays blocked in sendMessage until this loop serves its message.
    EXPECT_TRUE(processMessagesUntil([&] { return finished.load(); }, 5000));
    other.join();
    EXPECT_EQ(got, 42);
    destroyTarget(t);
}

TEST_F(MainThread, SendTimeoutDropsAMessageNotYetStarted) {
    std::atomic<int> runs{0};
    TargetHandle t = createTarget([&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
        ++runs;
        return 1;
    });
    bool ok = true;
    std::thread other([&] { ok = sendMessageTimeout(t, 1, 0, 0, 30); });
    // No one serves the queue for 30 ms, so the send gives up.
    other.join();  // nobody served the queue
    EXPECT_FALSE(ok);
    processMessages();
    // A timed-out send is withdrawn, so draining the queue afterwards runs nothing.
    EXPECT_EQ(runs, 0);

    intptr_t r = 0;
    std::atomic<bool> finished{false};
    std::thread other2([&] {
        ok = sendMessageTimeout(t, 1, 0, 0, 5000, &r);
        finished = true;
    });
    processMessagesUntil([&] { return finished.load(); }, 5000);
    other2.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(r, 1);
    destroyTarget(t);
}

TEST_F(MainThread, DestroyedTargetDropsMessagesAndReleasesSenders) {
    std::atomic<int> runs{0};
    TargetHandle t = createTarget([&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
        ++runs;
        return 7;
    });
    postMessage(t, 1);
    std::atomic<bool> finished{false};
    intptr_t got = -1;
    std::thread other([&] {
        got = sendMessage(t, 1);
        finished = true;
    });
    // The send may not be queued yet at the first destroyTarget, so the loop calls it again on the
    // dead handle until the sender returns.
    while (!finished) {
        destroyTarget(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    other.join();
    processMessages();
    EXPECT_EQ(runs, 0);
    // The released sender gets 0, and neither the posted message nor the sent one ran.
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(postMessage(t, 1));
    EXPECT_FALSE(isTarget(t));
}

TEST_F(MainThread, TimersTickUntilKilled) {
    int ticks = 0;
    TargetHandle t = createTarget([&](uint32_t msg, uintptr_t id, intptr_t) -> intptr_t {
        // Timer ticks arrive as kMsgTimer with the timer id in wParam.
        if (msg == kMsgTimer && id == 9) ++ticks;
        return 0;
    });
    setTimer(t, 9, 10);
    EXPECT_TRUE(processMessagesUntil([&] { return ticks >= 3; }, 5000));
    killTimer(t, 9);
    processMessages();
    int after = ticks;
    // Fifty more milliseconds of processing after killTimer must bring no further tick.
    processMessagesUntil([] { return false; }, 50);
    EXPECT_EQ(ticks, after);
    destroyTarget(t);
}

TEST_F(MainThread, WakeHookFiresWhenTheQueueFills) {
    std::atomic<int> wakes{0};
    setWakeUpHook([&] { ++wakes; });
    TargetHandle t = createTarget([](uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    postMessage(t, 1);
    postMessage(t, 2);
    // The hook fires when the queue goes from empty to non-empty, so the second post does not fire
    // it.
    EXPECT_EQ(wakes, 1);
    processMessages();
    postMessage(t, 3);
    EXPECT_EQ(wakes, 2);
    // Cleared before the drain so that nothing keeps calling a lambda that captures a local by
    // reference.
    setWakeUpHook(nullptr);
    processMessages();
    destroyTarget(t);
}

TEST_F(MainThread, WaitingOnAnotherThreadServesOnlyItsSends) {
    // A worker holds a lock and sends to the main thread; the main thread,
    // waiting for that lock, answers the send while the message posted
    // before it keeps its place.
    std::vector<int> seen;
    TargetHandle t = createTarget([&](uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
        seen.push_back(static_cast<int>(msg));
        return 7;
    });
    std::mutex held;
    std::atomic<bool> locked{false};
    intptr_t answer = 0;
    std::thread worker([&] {
        std::lock_guard<std::mutex> g(held);
        locked = true;
        postMessage(t, 1);
        answer = sendMessage(t, 2, 0, 0);
    });
    while (!locked) std::this_thread::yield();
    // processSentMessagesUntil answers only sent messages. The predicate becomes true once the
    // worker's send is answered and it releases the lock; try_lock then holds the lock, hence the
    // unlock below.
    EXPECT_TRUE(processSentMessagesUntil([&] { return held.try_lock(); }, 5000));
    held.unlock();
    worker.join();
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(seen, std::vector<int>{2});
    processMessages();
    // The posted message runs only at the ordinary drain, after the send.
    EXPECT_EQ(seen, (std::vector<int>{2, 1}));
    destroyTarget(t);
}
