// Triggers: the data matcher and the order of data-available and data-trigger
// deliveries, timers, status triggers, limits and handles, save and restore.
#include <cstring>

#include "engine/errors.h"
#include "engine_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

class Triggers : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        memdev::installMemoryDevice();
        line = memdev::createLine(1);
        ASSERT_EQ(openPort(h, 1), 0);
        ASSERT_EQ(PortRemoveOptions(h, optDirectReads), 0);
        ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &rec), 0);
    }
    void TearDown() override {
        PortClose(h);
        // Waits until every port is closed, so the next test does not start while this one's port
        // is still open.
        EXPECT_TRUE(waitFor([] { return PortOpenCount() == 0; }));
        memdev::removeLine(1);
    }
    // Adds a data trigger over the text's whole length; a result of 0 or less fails the test but
    // is still returned, cast to uint16_t.
    uint16_t addData(const char* text, bool ignoreCase = false) {
        const int32_t t =
            PortAddDataTrigger(h, text, ignoreCase, static_cast<uint16_t>(std::strlen(text)));
        EXPECT_GT(t, 0) << text;
        return static_cast<uint16_t>(t);
    }
    // The deliveries as "avail:n" and "data:handle/len" for comparison.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        // Timer and status deliveries are listed too; only the low 16 bits of lParam are kept, as
        // the length or the value.
        for (const Seen& s : rec.seen()) {
            if (s.msg == kMsgTriggerAvail) out.push_back("avail:" + std::to_string(s.wParam));
            if (s.msg == kMsgTriggerData)
                out.push_back("data:" + std::to_string(s.wParam) + "/" +
                              std::to_string(s.lParam & 0xFFFF));
            if (s.msg == kMsgTriggerTimer) out.push_back("timer:" + std::to_string(s.wParam));
            if (s.msg == kMsgTriggerStatus)
                out.push_back("status:" + std::to_string(s.wParam) + "/" +
                              std::to_string(s.lParam & 0xFFFF));
        }
        return out;
    }
    // True once at least n deliveries have arrived and none beyond n arrives in the next 150 ms,
    // which needs the second waitFor to time out.
    bool settle(size_t n) {
        return waitFor([&] { return rec.seen().size() >= n; }) &&
               !waitFor([&] { return rec.seen().size() > n; }, 150);
    }
    using V = std::vector<std::string>;

    std::shared_ptr<memdev::MemoryLine> line;
    PortHandle h = 0;
    // Built with port 0 because h is not open yet; tests that need the recorder to use the port
    // set rec.port to h first.
    Recorder rec{0};
};

}  // namespace

TEST_F(Triggers, NoCarrierInOneReadComesBeforeItsTrailingBytes) {
    rec.port = h;
    // Threshold 1: any unread byte leads to a data-available delivery.
    ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    const uint16_t t = addData("NO CARRIER");
    line->send("NO CARRIER\r\n");
    ASSERT_TRUE(settle(2));
    // The match comes first, with length 10, then one avail for all 12 bytes, CR LF included.
    EXPECT_EQ(log(), (V{"data:" + std::to_string(t) + "/10", "avail:12"}));
    EXPECT_EQ(rec.received(), "NO CARRIER\r\n");
}

TEST_F(Triggers, BytesAheadOfAMatchAreOfferedFirst) {
    rec.port = h;
    ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    const std::string ok = std::to_string(addData("OK"));
    // Users read exactly what was offered: the match follows in the same series.
    line->send("xyzOK");
    // xyz is offered as 3 bytes, then comes the match on OK, then the 2 bytes of OK themselves.
    ASSERT_TRUE(settle(3));
    EXPECT_EQ(log(), (V{"avail:3", "data:" + ok + "/2", "avail:2"}));

    // Users read a different number: the match waits for the next arrival.
    rec.clear();
    // Each delivery now reads 2 bytes although 3 were offered, so one byte stays unread and the
    // match is held back.
    rec.readPerDelivery = 2;
    line->send("xyzOK");
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(log(), (V{"avail:3"}));
    rec.readPerDelivery = -1;
    line->send("!");
    ASSERT_TRUE(settle(3));
    // When the ! arrives the held match is delivered, then z, OK and ! are offered together: 1 + 2
    // + 1 = 4.
    EXPECT_EQ(log(), (V{"avail:3", "data:" + ok + "/2", "avail:4"}));
}

TEST_F(Triggers, AWholeRingArrivingAtOnceIsStillOffered) {
    // The head comes back to the ring slot of the last delivery: new bytes
    // there must not pass for the ones already offered.
    rec.port = h;
    ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    line->send("abc");
    ASSERT_TRUE(settle(1));
    rec.clear();
    // Exactly kInRingSize bytes, sent after the 3 bytes already delivered.
    line->send(std::string(kInRingSize, 'x'));
    ASSERT_TRUE(settle(1));
    // One avail covers the full ring, and received() holds every x, so none of the new bytes were
    // taken for the earlier abc.
    EXPECT_EQ(log(), (V{"avail:" + std::to_string(kInRingSize)}));
    EXPECT_EQ(rec.received(), std::string(kInRingSize, 'x'));
}

TEST_F(Triggers, MatcherFindsEveryMatchInSlotOrder) {
    rec.port = h;
    const std::string abc = std::to_string(addData("ABC"));
    const std::string bc = std::to_string(addData("BC"));
    const std::string aa = std::to_string(addData("AA"));
    const std::string ok = std::to_string(addData("ok", true));
    line->send("ABC");
    ASSERT_TRUE(settle(2));
    // The last byte of ABC completes both ABC and BC; the two are delivered in the order the
    // triggers were added.
    EXPECT_EQ(log(), (V{"data:" + abc + "/3", "data:" + bc + "/2"}));
    rec.clear();
    line->send("AAA Ok OK oK");  // overlapping matches; case ignored
    // AAA holds two overlapping AA matches, and Ok, OK and oK each match the case-ignoring ok
    // trigger: five deliveries.
    ASSERT_TRUE(settle(5));
    EXPECT_EQ(log(), (V{"data:" + aa + "/2", "data:" + aa + "/2", "data:" + ok + "/2",
                        "data:" + ok + "/2", "data:" + ok + "/2"}));
}

TEST_F(Triggers, AByteLookedAtTwiceIsFedOnlyOnce) {
    rec.port = h;
    ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    const std::string b = std::to_string(addData("B"));
    const std::string bb = std::to_string(addData("BB"));
    // "B" matches with one byte ahead: the avail delivery comes first and the
    // B is looked at again; "BB" must not see it twice.
    line->send("xB");
    ASSERT_TRUE(settle(3));
    EXPECT_EQ(log(), (V{"avail:1", "data:" + b + "/1", "avail:1"}));
    rec.clear();
    line->send("B");
    ASSERT_TRUE(settle(3));
    // This time B matches with no bytes ahead, BB completes with the earlier B, and the avail
    // comes last.
    EXPECT_EQ(log(), (V{"data:" + b + "/1", "data:" + bb + "/2", "avail:1"}));
}

TEST_F(Triggers, TimerFiresOnceAndRestartsWithItsDuration) {
    const int32_t t = PortAddTimerTrigger(h);
    ASSERT_GT(t, 0);
    const auto timer = static_cast<uint16_t>(t);
    // Duration 18 armed: no delivery is expected within 500 ms, one within the next 3 s, and then
    // no second one.
    ASSERT_EQ(PortSetTimerTrigger(h, timer, 18, true), 0);
    EXPECT_FALSE(waitFor([&] { return rec.count(kMsgTriggerTimer) > 0; }, 500));
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerTimer) == 1; }, 3000));
    EXPECT_FALSE(waitFor([&] { return rec.count(kMsgTriggerTimer) > 1; }, 1500));
    ASSERT_EQ(PortSetTimerTrigger(h, timer, 0, true), 0);  // the last duration again
    EXPECT_FALSE(waitFor([&] { return rec.count(kMsgTriggerTimer) > 1; }, 500));
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerTimer) == 2; }, 3000));
    // Disarmed, it stays quiet.
    ASSERT_EQ(PortSetTimerTrigger(h, timer, 1, true), 0);
    ASSERT_EQ(PortSetTimerTrigger(h, timer, 1, false), 0);
    EXPECT_FALSE(waitFor([&] { return rec.count(kMsgTriggerTimer) > 2; }, 300));
}

TEST_F(Triggers, CarrierWatchFiresOnEachChange) {
    // The carrier is up before the watch is set, so arming alone must deliver nothing.
    line->setModemLines(msDcd);
    EXPECT_TRUE(waitFor([&] { return PortDCD(h) == 1; }));
    const auto watch = static_cast<uint16_t>(PortAddStatusTrigger(h, stModem));
    EXPECT_EQ(PortStatusTriggerType(h, watch), stModem);
    ASSERT_EQ(PortSetStatusTrigger(h, watch, msDcd, true), 0);
    EXPECT_FALSE(waitFor([&] { return rec.count(kMsgTriggerStatus) > 0; }, 200));
    line->setModemLines(0);
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerStatus) == 1; }));
    PortDCD(h);  // the owner looks, as the modem does
    // The watch fired once; it is armed again before the carrier returns, and the rise gives the
    // second delivery.
    ASSERT_EQ(PortSetStatusTrigger(h, watch, msDcd, true), 0);
    line->setModemLines(msDcd);
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerStatus) == 2; }));
}

TEST_F(Triggers, OutputLevelAndSentTriggers) {
    rec.port = h;
    // With output blocked, "waiting" stays queued, so the empty and all-free conditions are both
    // false when they are armed.
    line->setOutputBlocked(true);
    ASSERT_EQ(PortPutString(h, "waiting"), 0);
    const auto used = static_cast<uint16_t>(PortAddStatusTrigger(h, stOutUsed));
    const auto freeRoom = static_cast<uint16_t>(PortAddStatusTrigger(h, stOutFree));
    const auto sent = static_cast<uint16_t>(PortAddStatusTrigger(h, stOutSent));
    ASSERT_EQ(PortSetStatusTrigger(h, used, 0, true), 0);         // empty
    ASSERT_EQ(PortSetStatusTrigger(h, freeRoom, 4096, true), 0);  // all room free
    EXPECT_FALSE(waitFor([&] { return rec.count(kMsgTriggerStatus) > 0; }, 200));
    ASSERT_EQ(PortSetStatusTrigger(h, sent, 0, true), 0);  // "waiting" was written
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerStatus) == 1; }));
    line->setOutputBlocked(false);
    // Unblocking drains the queue: the used and free watches fire after the sent one, three
    // deliveries in all, and the free watch reports 4096.
    ASSERT_TRUE(settle(3));
    const std::string u = std::to_string(used), f = std::to_string(freeRoom);
    EXPECT_EQ(log(), (V{"status:" + std::to_string(sent) + "/0", "status:" + u + "/0",
                        "status:" + f + "/4096"}));
}

TEST_F(Triggers, LimitsArgumentsAndHandles) {
    // Each kind has its own slot limit: kTimerSlots, kDataSlots and kStatusSlots adds succeed, and
    // one more gets ecNoMoreTriggers.
    for (int i = 0; i < kTimerSlots; ++i) ASSERT_GT(PortAddTimerTrigger(h), 0);
    EXPECT_EQ(PortAddTimerTrigger(h), ecNoMoreTriggers);
    for (int i = 0; i < kDataSlots; ++i) ASSERT_GT(PortAddDataTrigger(h, "X", false, 1), 0);
    EXPECT_EQ(PortAddDataTrigger(h, "X", false, 1), ecNoMoreTriggers);
    for (int i = 0; i < kStatusSlots; ++i) ASSERT_GT(PortAddStatusTrigger(h, stOutSent), 0);
    EXPECT_EQ(PortAddStatusTrigger(h, stOutSent), ecNoMoreTriggers);
    // Clearing frees every handle, so the numbering below starts again from 2.
    ASSERT_EQ(PortClearTriggers(h), 0);

    EXPECT_EQ(PortAddDataTrigger(h, "", false, 0), ecBadArgument);
    EXPECT_EQ(PortAddStatusTrigger(h, 0), ecBadArgument);
    EXPECT_EQ(PortAddStatusTrigger(h, 6), ecBadArgument);
    // 22 characters is over the data trigger limit; 21 are accepted just below.
    EXPECT_EQ(PortAddDataTrigger(h, "0123456789012345678901", false, 22), ecTriggerTooLong);
    // Handles are handed out lowest first from 2 and shared by the kinds.
    EXPECT_EQ(PortAddDataTrigger(h, "012345678901234567890", false, 21), 2);
    EXPECT_EQ(PortAddTimerTrigger(h), 3);
    EXPECT_EQ(PortAddStatusTrigger(h, stLineError), 4);
    // Handle 2 is a data trigger, so the timer call refuses it; 3 is a timer for the status call,
    // and 99 was never handed out.
    EXPECT_EQ(PortSetTimerTrigger(h, 2, 5, true), ecBadTriggerHandle);  // a data handle
    EXPECT_EQ(PortSetStatusTrigger(h, 3, 0, true), ecBadTriggerHandle);
    EXPECT_EQ(PortSetStatusTrigger(h, 99, 0, true), ecBadTriggerHandle);
    // Asking the status type of a non-status handle returns 0, not an error code.
    EXPECT_EQ(PortStatusTriggerType(h, 3), 0);
    EXPECT_EQ(PortRemoveTrigger(h, 3), 0);
    EXPECT_EQ(PortRemoveTrigger(h, 3), 0);  // free: no effect
    EXPECT_EQ(PortRemoveTrigger(h, 77), 0);
    // The freed handle 3 is the lowest free one and is reused, now for a status trigger.
    EXPECT_EQ(PortAddStatusTrigger(h, stOutUsed), 3);
}

TEST_F(Triggers, AHandleGivenAwayDuringADeliveryStopsIt) {
    rec.port = h;
    Recorder first(h);
    const uint16_t t = addData("GO");
    // Inside its own data delivery, first removes the trigger and adds another one that gets the
    // same handle.
    first.action = [&](const Seen& s) {
        if (s.msg != kMsgTriggerData) return;
        PortRemoveTrigger(h, t);
        EXPECT_EQ(PortAddDataTrigger(h, "NEW", false, 3), t);  // same handle again
    };
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &first), 0);  // runs before rec
    line->send("GO");
    EXPECT_TRUE(waitFor([&] { return first.count(kMsgTriggerData) == 1; }));
    // After first, rec would get the delivery, but the handle now names a different trigger, so
    // nothing reaches it.
    EXPECT_FALSE(waitFor([&] { return rec.count(kMsgTriggerData) > 0; }, 200));
}

TEST_F(Triggers, SaveAndRestoreCarryTriggersAcrossAReopen) {
    const uint16_t t = addData("RING");
    ASSERT_EQ(PortSetAvailThreshold(h, 4), 0);
    TriggerBlock saved;
    // The saved block is expected to bring back the RING trigger under the same handle, and the
    // threshold of 4.
    ASSERT_EQ(PortSaveTriggers(h, saved), 0);
    ASSERT_EQ(PortClose(h), 0);
    ASSERT_EQ(openPort(h, 1), 0);
    rec.port = h;
    // The reopened port has a new handle, so the recorder is pointed at it and registered again.
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &rec), 0);
    ASSERT_EQ(PortRestoreTriggers(h, saved), 0);
    line->send("RING");
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(log(), (V{"data:" + std::to_string(t) + "/4", "avail:4"}));
}

TEST_F(Triggers, FlushInForgetsBytesAndPartialMatches) {
    rec.port = h;
    const uint16_t t = addData("HELLO");
    line->send("HEL");
    EXPECT_TRUE(waitFor([&] { return PortInUsed(h) == 3; }));
    // Drops the three queued bytes and the partial HEL match.
    ASSERT_EQ(PortFlushIn(h), 0);
    EXPECT_EQ(PortInUsed(h), 0);
    line->send("LO HELLO");
    ASSERT_TRUE(settle(1));
    // LO alone does not finish HELLO, so only the second HELLO in the text matches.
    EXPECT_EQ(log(), (V{"data:" + std::to_string(t) + "/5"}));
}

TEST_F(Triggers, TimersFireUnderAStreamThatNeverFallsQuiet) {
    const auto timer = static_cast<uint16_t>(PortAddTimerTrigger(h));
    // Duration 4; the noise thread sends a byte every 5 ms so the line never goes idle, and the
    // timer must still fire within 5 s.
    ASSERT_EQ(PortSetTimerTrigger(h, timer, 4, true), 0);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop) {
            line->send("~");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerTimer) == 1; }, 5000));
    stop = true;
    noise.join();
}
