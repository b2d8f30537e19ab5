// The simulated modem on its own, talked to as a terminal program would.
#include "modem/simmodem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "engine/memory_device.h"
#include "modem_fixture.h"

using namespace tvx;
using namespace tvx::modem;

namespace {

// The DTE side of a pty whose master is the simulated modem.
class Dte {
  public:
    // openpty gives the master to the simulated modem and the slave to the test as the terminal;
    // on failure the test is marked failed and both descriptors stay -1.
    Dte() {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        termios t;
        tcgetattr(slave, &t);
        // Raw mode on the slave stops echo and line editing, so the test sees exactly the bytes
        // the modem wrote.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        slave_ = slave;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Dte() {
        ::close(slave_);
        ::close(master_);
    }
    int master() const { return master_; }
    void send(const std::string& s) {
        if (::write(slave_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) ADD_FAILURE();
    }
    // Reads until text has appeared (everything read is kept).
    bool expect(const std::string& text, int ms = 3000) {
        // got_ keeps accumulating until take(), so a reply split across reads, or one that came
        // before this call, still matches; read errors are ignored and only the deadline ends the
        // wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{slave_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(slave_, buf, sizeof buf);
            if (n > 0) got_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Handing back and emptying the buffer keeps the next expect from matching earlier output.
    std::string take() { return std::exchange(got_, {}); }

  private:
    int master_ = -1, slave_ = -1;
    std::string got_;
};

struct SimModemTest : ::testing::Test {
    Dte dte;
    // dte is declared before sim, so the pty exists when the simulator is built and is closed only
    // after the simulator is destroyed.
    SimModem sim{makeFdLine(dte.master()), makeEchoHost, test::fastScript()};
    void SetUp() override { sim.start(); }
    void TearDown() override { sim.stop(); }
};

TEST_F(SimModemTest, AnswersCommandsAndRejectsUnknownOnes) {
    struct Case {
        std::string cmd, reply;
    } cases[] = {
        {"AT\r", "\r\nOK\r\n"},
        {"atz\r", "OK"},
        {"ATE0Q0X1V1\r", "OK"},
        {"ATS0=3\r", "OK"},
        {"ATS0?\r", "003"},
        {"AT%Q\r", "ERROR"},
        {"ATS99=1\r", "ERROR"},
        {"ATO\r", "NO CARRIER"},
        {"AT" + std::string(100, 'E') + "\r", "ERROR"},
    };
    // Only the first case checks the full CR LF framing; the rest check the word, e.g. S0 is set
    // to 3 and then read back as "003".
    for (const auto& c : cases) {
        dte.send(c.cmd);
        EXPECT_TRUE(dte.expect(c.reply)) << c.cmd;
        dte.take();
    }
    EXPECT_EQ(sim.s0(), 3);
    // V0 gives numeric results.
    dte.send("ATV0\r");
    // With V0 the OK becomes result code 0 followed by a bare CR.
    EXPECT_TRUE(dte.expect("0\r"));
}

TEST_F(SimModemTest, DialOutcomesFollowTheScript) {
    sim.setOutcome("555-1212", DialOutcome::Busy);
    sim.setOutcome("666", DialOutcome::NoCarrier);
    sim.setOutcome("777", DialOutcome::Voice);
    sim.setOutcome("888", DialOutcome::NoDialtone);
    struct Case {
        std::string number, reply;
    } cases[] = {
        {"5551212", "BUSY"}, {"666", "NO CARRIER"}, {"777", "VOICE"}, {"888", "NO DIALTONE"}};
    // The test expects "555-1212" to match the dialed 5551212, so the dash in the scripted number
    // does not matter.
    for (const auto& c : cases) {
        dte.send("ATDT" + c.number + "\r");
        EXPECT_TRUE(dte.expect("\r\n" + c.reply + "\r\n")) << c.number;
        EXPECT_FALSE(sim.connected());
        dte.take();
    }
    // A character during the dial abandons it.
    dte.send("ATDT123\r");
    // 30 ms is well inside fastScript's 150 ms dial time, so the CR arrives while the dial is
    // still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    dte.send("\r");
    EXPECT_TRUE(dte.expect("NO CARRIER"));
    EXPECT_FALSE(sim.connected());
}

TEST_F(SimModemTest, ConnectsPassesDataEscapesAndHangsUp) {
    dte.send("ATDT5551000\r");
    // An unscripted number connects, and the report carries the speed and the tags.
    ASSERT_TRUE(dte.expect("CONNECT 14400/ARQ/V42BIS\r\n"));
    EXPECT_TRUE(sim.connected());
    dte.take();
    dte.send("hello");
    EXPECT_TRUE(dte.expect("hello"));
    dte.take();
    // "+++" without the guard time before it is data.
    dte.send("x+++");
    // 400 ms is past the 200 ms guard time, so an escape, had it been taken, would already have
    // answered OK.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(dte.expect("x+++"));
    EXPECT_EQ(dte.take().find("OK"), std::string::npos);
    // With silence around it, it returns to command mode.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dte.send("+++");
    ASSERT_TRUE(dte.expect("\r\nOK\r\n"));
    dte.take();
    // ATO returns online to the same call; a second escape followed by ATH0 then hangs up.
    dte.send("ATO\r");
    ASSERT_TRUE(dte.expect("CONNECT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dte.send("+++");
    ASSERT_TRUE(dte.expect("OK"));
    dte.take();
    dte.send("ATH0\r");
    EXPECT_TRUE(dte.expect("OK"));
    EXPECT_FALSE(sim.connected());
}

TEST_F(SimModemTest, IncomingCallRingsAndIsAnswered) {
    // Answered by hand.
    sim.incomingCall(5);
    ASSERT_TRUE(dte.expect("RING"));
    dte.send("ATA\r");
    ASSERT_TRUE(dte.expect("CONNECT"));
    EXPECT_TRUE(sim.connected());
    sim.remoteHangup();
    EXPECT_TRUE(dte.expect("NO CARRIER"));
    dte.take();
    // Answered after S0 rings.
    dte.send("ATS0=2\r");
    ASSERT_TRUE(dte.expect("OK"));
    dte.take();
    sim.incomingCall(5);
    ASSERT_TRUE(dte.expect("CONNECT"));
    const std::string got = dte.take();
    size_t rings = 0;
    // Counts RING occurrences, each search starting one past the previous match.
    for (size_t p = got.find("RING"); p != std::string::npos; p = got.find("RING", p + 1)) ++rings;
    EXPECT_EQ(rings, 2u);  // S0=2: two rings, then the answer
    sim.remoteHangup();
    ASSERT_TRUE(dte.expect("NO CARRIER"));
    dte.take();
    // ATA with no call gives up.
    dte.send("ATS0=0\r");
    ASSERT_TRUE(dte.expect("OK"));
    // Output arriving within these 400 ms is dropped by take(), so the ATA reply is read on its
    // own.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    dte.take();
    dte.send("ATA\r");
    EXPECT_TRUE(dte.expect("NO CARRIER"));
    EXPECT_FALSE(sim.connected());
}

TEST(SimModemHosts, ProgramAndSecondPtyHostsCarryTheData) {
    {
        Dte dte;
        SimModem sim(
            makeFdLine(dte.master()), [] { return makeProgramHost({"cat"}); }, test::fastScript());
        sim.start();
        dte.send("ATD1\r");
        ASSERT_TRUE(dte.expect("CONNECT"));
        dte.send("via cat\n");
        EXPECT_TRUE(dte.expect("via cat"));
        sim.stop();
    }
    {
        Dte dte;
        // The second pty's master is the simulator's host, and host.expect reads that pty's slave.
        Dte host;  // the far host reads and writes the slave of a second pty
        SimModem sim(
            makeFdLine(dte.master()), [&] { return makeFdHost(host.master()); },
            test::fastScript());
        sim.start();
        dte.send("ATD2\r");
        ASSERT_TRUE(dte.expect("CONNECT"));
        dte.send("to host");
        EXPECT_TRUE(host.expect("to host"));
        host.send("from host");
        EXPECT_TRUE(dte.expect("from host"));
        sim.stop();
    }
    {
        // A program that ends drops the carrier.
        Dte dte;
        SimModem sim(
            makeFdLine(dte.master()), [] { return makeProgramHost({"true"}); }, test::fastScript());
        sim.start();
        dte.send("ATD3\r");
        ASSERT_TRUE(dte.expect("CONNECT"));
        EXPECT_TRUE(dte.expect("NO CARRIER"));
        sim.stop();
    }
}

TEST(SimModemMemoryLine, CarrierRingAndDtrDrop) {
    // The memory device serves port 31 here; installLinuxDevice at the end puts the regular device
    // back for later tests.
    platform::setMainThread();
    memdev::installMemoryDevice();
    test::SimOnMemory m(31);
    PortHandle h = 0;
    ASSERT_EQ(test::openPort(h, 31), 0);
    m.sim.incomingCall(3);
    // The result is not asserted: this only waits up to 3 s for a ring indication or incoming data
    // before ATA.
    test::waitFor([&] { return PortRI(h) > 0 || PortInUsed(h) > 0; }, 3000);
    PortPutString(h, "ATA\r");
    ASSERT_TRUE(test::waitFor([&] { return PortDCD(h) > 0; }, 3000));
    EXPECT_TRUE(m.sim.connected());
    // Dropping DTR must hang up the call, so DCD falls and the simulator reports no connection.
    PortSetDTR(h, false);
    EXPECT_TRUE(test::waitFor([&] { return PortDCD(h) == 0; }, 3000));
    EXPECT_FALSE(m.sim.connected());
    PortSetDTR(h, true);
    PortClose(h);
    installLinuxDevice();
}

}  // namespace
