// Delivery to window and procedure users: peeking, the hungriest reader,
// removal from inside a handler, pass-on, a window that does not answer,
// closes from inside a delivery.
#include "engine/errors.h"
#include "engine_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        memdev::installMemoryDevice();
        line = memdev::createLine(1);
        ASSERT_EQ(openPort(h, 1), 0);
        ASSERT_EQ(PortRemoveOptions(h, optDirectReads), 0);  // handlers peek
        ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    }
    void TearDown() override {
        PortClose(h);
        EXPECT_TRUE(waitFor([] { return PortOpenCount() == 0; }));
        memdev::removeLine(1);
    }
    std::shared_ptr<memdev::MemoryLine> line;
    PortHandle h = 0;
};

}  // namespace

TEST_F(Dispatch, TheRingGivesUpWhatTheHungriestWindowTook) {
    struct Case {
        int firstReads, secondReads;
        int32_t leftAfter;
    } cases[] = {{3, 10, 0}, {3, 3, 7}, {0, 0, 10}};
    for (const auto& c : cases) {
        Recorder a(h), b(h);
        a.readPerDelivery = c.secondReads;  // registered first: delivered last
        b.readPerDelivery = c.firstReads;
        ASSERT_EQ(PortAddNotify(h, a.makeWindow(), nullptr, true), 0);
        ASSERT_EQ(PortAddNotify(h, b.makeWindow(), nullptr, true), 0);
        line->send("0123456789");
        EXPECT_TRUE(waitFor([&] { return a.count(kMsgTriggerAvail) == 1; }));
        // Both saw the same bytes from the start.
        EXPECT_EQ(b.received(), std::string("0123456789").substr(0, c.firstReads));
        EXPECT_EQ(a.received(), std::string("0123456789").substr(0, c.secondReads));
        EXPECT_EQ(a.seen()[0].wParam, 10u);
        EXPECT_EQ(static_cast<PortHandle>(a.seen()[0].lParam >> 16), h);
        EXPECT_EQ(PortInUsed(h), c.leftAfter);
        // Bytes left unread are not offered again until more arrive.
        platform::processMessagesUntil([] { return false; }, 120);
        EXPECT_EQ(a.count(kMsgTriggerAvail), 1u);
        ASSERT_EQ(PortClose(h), 0);
        ASSERT_EQ(openPort(h, 1), 0);
        ASSERT_EQ(PortRemoveOptions(h, optDirectReads), 0);
        ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    }
}

TEST_F(Dispatch, RemovalFromInsideAHandlerAndPassOn) {
    Recorder older(h), self(h), hider(h);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &older), 0);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &self), 0);
    self.readPerDelivery = 0;
    self.action = [&](const Seen&) { PortRemoveNotify(h, 0, Recorder::proc, &self); };
    line->send("one");
    EXPECT_TRUE(waitFor([&] { return older.count(kMsgTriggerAvail) == 1; }));
    EXPECT_EQ(self.count(kMsgTriggerAvail), 1u);
    line->send("two");
    EXPECT_TRUE(waitFor([&] { return older.count(kMsgTriggerAvail) == 2; }));
    EXPECT_EQ(self.count(kMsgTriggerAvail), 1u);  // skipped from the next delivery on
    EXPECT_EQ(older.received(), "onetwo");

    // An entry with pass-on 0 hides every entry registered before it.
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, false, &hider), 0);
    line->send("three");
    EXPECT_TRUE(waitFor([&] { return hider.count(kMsgTriggerAvail) == 1; }));
    platform::processMessagesUntil([] { return false; }, 100);
    EXPECT_EQ(older.count(kMsgTriggerAvail), 2u);
}

TEST_F(Dispatch, ProceduresRunOnTheDispatchThreadWindowsOnTheMain) {
    std::atomic<bool> procOnMain{true}, windowOnMain{false};
    Recorder proc(h), window(h);
    proc.action = [&](const Seen&) { procOnMain = platform::isMainThread(); };
    window.action = [&](const Seen&) { windowOnMain = platform::isMainThread(); };
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &proc), 0);
    ASSERT_EQ(PortAddNotify(h, window.makeWindow(), nullptr, true), 0);
    line->send("x");
    EXPECT_TRUE(waitFor([&] { return proc.count(kMsgTriggerAvail) == 1; }));
    EXPECT_FALSE(procOnMain);
    EXPECT_TRUE(windowOnMain);
}

TEST_F(Dispatch, AWindowThatDoesNotAnswerIsGivenUp) {
    Recorder proc(h), window(h);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &proc), 0);  // delivered after the window
    ASSERT_EQ(PortAddNotify(h, window.makeWindow(), nullptr, true), 0);
    line->send("busy");
    // The main thread does not serve its queue; the procedure still gets the
    // notification once the window's time is up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (proc.count(kMsgTriggerAvail) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(proc.count(kMsgTriggerAvail), 1u);
    platform::processMessages();
    EXPECT_EQ(window.count(kMsgTriggerAvail), 0u);  // dropped, never run late
}

TEST_F(Dispatch, CloseFromAProcedureUserDuringADelivery) {
    Recorder proc(h), later(h);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &later), 0);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &proc), 0);
    proc.action = [&](const Seen&) { EXPECT_EQ(PortClose(h), 0); };
    line->send("bye");
    EXPECT_TRUE(waitFor([] { return PortOpenCount() == 0; }));
    EXPECT_EQ(later.count(kMsgTriggerAvail), 0u);  // the delivery ended at once
    EXPECT_FALSE(line->isOpen());
}

TEST_F(Dispatch, CloseFromTheMainThreadDuringADeliveryFreesTheDeviceAtOnce) {
    // A window user is being delivered to while the main thread closes the
    // port: the close waits for that delivery, so the device can be opened
    // again straight away (a redial or a change of port does just that).
    Recorder window(h);
    std::atomic<bool> entered{false};
    ASSERT_EQ(PortAddNotify(h, window.makeWindow(), nullptr, true), 0);
    // Added last, delivered first.
    ASSERT_EQ(PortAddNotify(
                  h, 0,
                  [](TargetHandle, uint32_t, uintptr_t, intptr_t, void* ctx) {
                      static_cast<std::atomic<bool>*>(ctx)->store(true);
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  },
                  true, &entered),
              0);
    line->send("x");
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(PortClose(h), 0);
    EXPECT_FALSE(line->isOpen());
    EXPECT_EQ(PortOpenCount(), 0);
    EXPECT_EQ(window.count(kMsgTriggerAvail), 1u);  // served while the close waited
    ASSERT_EQ(openPort(h, 1), 0);
}

TEST(DispatchStress, OpenAndCloseWhileTrafficAndUsersChurn) {
    platform::setMainThread();
    memdev::installMemoryDevice();
    auto line = memdev::createLine(2);
    std::atomic<bool> stop{false};
    std::thread far([&] {
        while (!stop) {
            line->send("data NO CARRIER more\r\n");
            line->setModemLines((line->state().BaudRate & 1) ? msDcd : 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int cycle = 0; cycle < 30; ++cycle) {
        PortHandle h;
        ASSERT_EQ(openPort(h, 2), 0);
        PortRemoveOptions(h, optDirectReads);
        PortSetAvailThreshold(h, 1);
        Recorder proc(h), window(h);
        proc.action = [&](const Seen& s) {
            // Handlers change triggers from inside their delivery.
            if (s.msg == kMsgTriggerData) PortRemoveTrigger(h, static_cast<uint16_t>(s.wParam));
            const int32_t t = PortAddDataTrigger(h, "NO CARRIER", false, 10);
            if (t > 0 && (t & 1)) PortRemoveTrigger(h, static_cast<uint16_t>(t));
        };
        window.action = [&](const Seen&) {
            if (cycle % 3 == 0) PortClose(h);
        };
        ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &proc), 0);
        ASSERT_EQ(PortAddNotify(h, window.makeWindow(), nullptr, true), 0);
        const int32_t timer = PortAddTimerTrigger(h);
        PortSetTimerTrigger(h, static_cast<uint16_t>(timer), 1, true);
        for (int i = 0; i < 20; ++i) {
            PortPutString(h, "ATZ\r");
            platform::processMessagesUntil([] { return false; }, 2);
        }
        PortClose(h);
        ASSERT_TRUE(waitFor([] { return PortOpenCount() == 0; }, 5000)) << cycle;
        line->takeSent();
    }
    stop = true;
    far.join();
    memdev::removeLine(2);
}
