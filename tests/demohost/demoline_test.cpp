// The built-in line: a port of the engine on the in-memory line dials the
// simulated modem, and the demo host answers behind it. Carrier follows the
// call, logoff and a dropped DTR both end it, and each call gets a fresh host.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "demohost/demoline.h"
#include "engine/memory_device.h"
#include "engine/port.h"
#include "modem/simmodem.h"
#include "platform/messages.h"

using namespace tvx;

namespace {

constexpr int kPort = 77;

class DemoLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        demo_ = std::make_unique<demohost::DemoLine>(kPort);
        demo_->setConnectSpeed(38400);
        // The caller's port opens on the in-memory line; the host's pty
        // through the Linux layer, as in the program.
        memdev::installMemoryDevice();
        ASSERT_EQ(PortOpen(h_, 0, "\\\\.\\COM77", 8192, 8192, 38400, kParityNone, 8, 1), 0);
        installLinuxDevice();
        PortSetDTR(h_, true);
    }
    void TearDown() override {
        if (h_) PortClose(h_);
        demo_.reset();
    }
    bool expect(const std::string& text, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t at = got_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            uint8_t buf[256];
            const int32_t n = PortInUsed(h_);
            if (n > 0) {
                const uint16_t k = static_cast<uint16_t>(std::min<int32_t>(n, sizeof buf));
                if (PortGetBlock(h_, buf, k) >= 0) got_.append(reinterpret_cast<char*>(buf), k);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    void type(const std::string& s) { PortPutString(h_, s.c_str()); }
    bool carrier() { return PortDCD(h_) != 0; }
    bool waitCarrier(bool on, int ms = 10000) {
        for (int i = 0; i < ms / 10 && carrier() != on; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return carrier() == on;
    }
    void dialToMenu() {
        type("ATZ\r");
        ASSERT_TRUE(expect("OK"));
        type("ATDT5551234\r");
        ASSERT_TRUE(expect("CONNECT 38400/ARQ/V42BIS"));
        EXPECT_TRUE(waitCarrier(true));
        ASSERT_TRUE(expect("Your choice: "));
    }

    std::unique_ptr<demohost::DemoLine> demo_;
    PortHandle h_ = 0;
    std::string got_;
    size_t seen_ = 0;
};

TEST_F(DemoLineTest, LogoffDropsCarrierAndTheNextCallMeetsAFreshHost) {
    dialToMenu();
    EXPECT_FALSE(demo_->modem().commands().empty());
    type("G");
    ASSERT_TRUE(expect("The host hangs up now."));
    ASSERT_TRUE(expect("NO CARRIER"));
    EXPECT_TRUE(waitCarrier(false));
    EXPECT_FALSE(demo_->modem().connected());

    dialToMenu();
    type("C");
    ASSERT_TRUE(expect("> "));
    type("again\r");
    EXPECT_TRUE(expect("again"));
}

TEST_F(DemoLineTest, DroppingDtrMidTransferEndsTheSession) {
    dialToMenu();
    // A download the caller never answers, cut off by the caller hanging up.
    type("DX");
    ASSERT_TRUE(expect("File: "));
    type("1");
    ASSERT_TRUE(expect("Sending with"));
    PortSetDTR(h_, false);
    EXPECT_TRUE(waitCarrier(false));
    PortSetDTR(h_, true);
    dialToMenu();
}

}  // namespace
