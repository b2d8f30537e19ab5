// The engine over real pseudo-terminal pairs: bytes both ways, line settings,
// the numbered errors of a missing, held or vanished device, and closes that
// must complete whatever the line does.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>

#include <random>

#include "engine/errors.h"
#include "engine_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

class PtyPort : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override {
        for (PortHandle h = 1; h <= kMaxPorts; ++h) PortClose(h);
        EXPECT_EQ(PortOpenCount(), 0);
    }
};

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

}  // namespace

TEST_F(PtyPort, BytesCrossBothWaysWithoutLossOrRepeat) {
    PtyPair pty(7);
    PortHandle h;
    ASSERT_EQ(openPort(h, 7), 0);
    EXPECT_EQ(PortDispatcherState(h), kDispatcherRunning);

    // Out: several blocks, more than the output ring holds in total.
    const std::string out = randomBytes(200000, 1);
    std::thread reader([&] { EXPECT_EQ(pty.read(out.size(), 5000), out); });
    for (size_t done = 0; done < out.size();) {
        const uint16_t n = static_cast<uint16_t>(std::min<size_t>(1000, out.size() - done));
        const int32_t r = PortPutBlock(h, reinterpret_cast<const uint8_t*>(out.data() + done), n);
        if (r == ecOutputBufferTooSmall) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(r, 0);
        done += n;
    }
    reader.join();

    // In: a procedure user takes everything offered.
    Recorder rec(h);
    ASSERT_EQ(PortRemoveOptions(h, optDirectReads), 0);  // peek during deliveries
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &rec), 0);
    ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    const std::string in = randomBytes(100000, 2);
    std::thread writer([&] { pty.write(in); });
    EXPECT_TRUE(waitFor([&] { return rec.received().size() >= in.size(); }, 10000));
    writer.join();
    EXPECT_EQ(rec.received(), in);
    EXPECT_EQ(PortInUsed(h), 0);
    EXPECT_EQ(PortClose(h), 0);
    EXPECT_EQ(PortClose(h), ecBadHandle);
}

TEST_F(PtyPort, RateAndStopBitsReachTheTtyIncludingOddRates) {
    // A pty keeps rate and stop bits but forces 8 bits without parity; those
    // two are checked on the memory line.
    PtyPair pty(3);
    PortHandle h;
    ASSERT_EQ(openPort(h, 3), 0);
    struct Case {
        int32_t rate;
        uint8_t stop;
        int32_t wantRate;
        uint8_t wantStop;
    } cases[] = {
        {115200, 2, 115200, 2},
        {31250, 1, 31250, 1},  // a rate without a B constant
        {0, kLineKeepStopBits, 31250, 1},
        {9600, 7, 9600, 2},  // above 2 -> two
        {9600, 0, 9600, 1},  // 0 -> one
    };
    for (const auto& c : cases) {
        ASSERT_EQ(PortSetLine(h, c.rate, kLineKeepParity, kLineKeepDataBits, c.stop), 0);
        int32_t rate;
        uint8_t parity, bits, stop;
        ASSERT_EQ(PortGetLine(h, rate, parity, bits, stop), 0);
        EXPECT_EQ(rate, c.wantRate);
        EXPECT_EQ(stop, c.wantStop);
    }
    EXPECT_EQ(PortSetLine(h, 9600, kParityNone, 4, 1), ecNotSupported);  // 4 data bits
}

// Linux has no DTR/DSR flow control: every way of asking for it is refused
// with the code that names it, and the port keeps working as it was.
TEST_F(PtyPort, DtrDsrFlowControlIsRefusedWithItsOwnCode) {
    PtyPair pty(3);
    PortHandle h;
    ASSERT_EQ(openPort(h, 3), 0);
    ASSERT_EQ(PortSetHWFlow(h, 3686, 409, hwfUseRTS | hwfRequireCTS), 0);
    const int asks[] = {hwfUseDTR | hwfRequireDSR, hwfUseDTR, hwfRequireDSR,
                        hwfUseDTR | hwfUseRTS | hwfRequireDSR | hwfRequireCTS};
    for (const int ask : asks) {
        const auto asked = static_cast<uint16_t>(ask);
        EXPECT_EQ(PortSetHWFlow(h, 3686, 409, asked), ecNoDtrDsrFlow) << asked;
        // Nothing of it stays behind to spoil the next settings change.
        EXPECT_EQ(PortSetLine(h, 9600, kLineKeepParity, kLineKeepDataBits, 1), 0) << asked;
    }
    EXPECT_NE(errorMessage(ecNoDtrDsrFlow).find("DTR/DSR flow control"), std::string::npos);
    const std::string sent = "still a working line";
    ASSERT_EQ(PortPutBlock(h, reinterpret_cast<const uint8_t*>(sent.data()),
                           static_cast<uint16_t>(sent.size())),
              0);
    EXPECT_EQ(pty.read(sent.size()), sent);
}

TEST_F(PtyPort, OpenReportsMissingAndHeldDevices) {
    {
        PtyPair pty(4);
        setenv("TARVEX_COM4", "/nonexistent-tvx/ttyX", 1);
        PortHandle h = 99;
        EXPECT_EQ(openPort(h, 4), -kOsFileNotFound);
        EXPECT_EQ(h, 0);
    }
    {
        // Another process holds the device, locked as this engine locks it.
        PtyPair pty(5);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
            const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
            [[maybe_unused]] ssize_t w = ::write(ready[1], &ok, 1);
            for (;;) pause();
        }
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 1);
        PortHandle h;
        EXPECT_EQ(openPort(h, 5), -kOsAccessDenied);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        ASSERT_EQ(openPort(h, 5), 0);
        // And while the engine holds it nobody else gets it.
        const int again = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (again >= 0) {
            EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0);
            ::close(again);
        }
        PortHandle h2;
        EXPECT_EQ(openPort(h2, 5), -kOsAccessDenied);
        EXPECT_EQ(PortOpenCount(), 1);
        EXPECT_EQ(PortExists(5), 1);
    }
    setenv("TARVEX_COM6", "/nonexistent-tvx/ttyX", 1);
    EXPECT_EQ(PortExists(6), 0);
    unsetenv("TARVEX_COM6");
}

TEST_F(PtyPort, FarEndVanishingGivesALineErrorAndAClosablePort) {
    PtyPair pty(8);
    PortHandle h;
    ASSERT_EQ(openPort(h, 8), 0);
    Recorder rec(h);
    ASSERT_EQ(PortAddNotify(h, 0, Recorder::proc, true, &rec), 0);
    const int32_t trig = PortAddStatusTrigger(h, stLineError);
    ASSERT_GT(trig, 0);
    ASSERT_EQ(PortSetStatusTrigger(h, static_cast<uint16_t>(trig), lsDeviceLost, true), 0);

    pty.closeMaster();
    EXPECT_TRUE(waitFor([&] { return rec.count(kMsgTriggerStatus) == 1; }));
    EXPECT_EQ(PortLineError(h), leDeviceLost);
    // Writes fail with the numbered error instead of piling up.
    EXPECT_TRUE(waitFor([&] { return PortPutString(h, "ATH\r") == ecPutBlockFail; }));
    EXPECT_EQ(PortClose(h), 0);
}

TEST_F(PtyPort, CloseCompletesWhileTheFarEndNeverReads) {
    PtyPair pty(9);
    PortHandle h;
    ASSERT_EQ(openPort(h, 9, 4096, 60000), 0);
    const std::string block(60000, 'x');
    ASSERT_EQ(PortPutBlock(h, reinterpret_cast<const uint8_t*>(block.data()), 60000), 0);
    // The pty takes a few KB; the rest waits on a write that never finishes.
    EXPECT_TRUE(waitFor([&] { return PortOutUsed(h) < 60000; }));
    EXPECT_GT(PortOutUsed(h), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PortClose(h), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(PtyPort, BytesWrittenJustBeforeACloseStillReachTheFarEnd) {
    // The last reply of a protocol ("OO", an ACK) goes out and the port
    // closes at once: the far end must still read it, however late.
    PtyPair pty(11);
    for (size_t size : {2u, 2u, 2u, 3000u}) {
        SCOPED_TRACE(size);
        PortHandle h;
        ASSERT_EQ(openPort(h, 11), 0);
        const std::string last = randomBytes(size, static_cast<unsigned>(size));
        ASSERT_EQ(PortPutBlock(h, reinterpret_cast<const uint8_t*>(last.data()),
                               static_cast<uint16_t>(size)),
                  0);
        EXPECT_EQ(PortClose(h), 0);
        EXPECT_EQ(pty.read(size, 5000), last);
    }
}

TEST_F(PtyPort, CloseFromAWindowHandlerDuringADelivery) {
    PtyPair pty(10);
    PortHandle h;
    ASSERT_EQ(openPort(h, 10), 0);
    Recorder rec(h);
    bool closed = false;
    rec.action = [&](const Seen&) {
        EXPECT_EQ(PortClose(h), 0);
        closed = true;
    };
    ASSERT_EQ(PortAddNotify(h, rec.makeWindow(), nullptr, true), 0);
    ASSERT_EQ(PortSetAvailThreshold(h, 1), 0);
    pty.write("hangup");
    EXPECT_TRUE(waitFor([&] { return closed; }));
    // The dispatch thread releases the port once the delivery returns.
    EXPECT_TRUE(waitFor([&] { return PortOpenCount() == 0; }));
    EXPECT_EQ(PortInUsed(h), 0);
    EXPECT_EQ(PortPutChar(h, 'x'), ecBadHandle);
}

TEST(DevicePath, SettingsThenEnvironmentThenTtyS) {
    unsetenv("TARVEX_COM12");
    EXPECT_EQ(resolveDevicePath("\\\\.\\COM12"), "/dev/ttyS11");
    setenv("TARVEX_COM12", "/dev/ttyUSB0", 1);
    EXPECT_EQ(resolveDevicePath("\\\\.\\COM12"), "/dev/ttyUSB0");
    setPortPathLookup([](int n) { return n == 12 ? std::string("/dev/serial/by-id/x") : ""; });
    EXPECT_EQ(resolveDevicePath("COM12"), "/dev/serial/by-id/x");
    EXPECT_EQ(resolveDevicePath("\\\\.\\COM3"), "/dev/ttyS2");  // the hook has nothing for 3
    setPortPathLookup(nullptr);
    unsetenv("TARVEX_COM12");
    EXPECT_EQ(resolveDevicePath("/dev/ttyACM0"), "/dev/ttyACM0");
    for (const char* bad : {"", "COM", "COM0", "COMx", "LPT1", "\\\\.\\COM1x"})
        EXPECT_EQ(resolveDevicePath(bad), "") << bad;
}

TEST_F(PtyPort, AdoptsADescriptorOpenedElsewhere) {
    PtyPair pty(11);
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    PortHandle h;
    ASSERT_EQ(PortAdopt(h, 0, "\\\\.\\COM11", 4096, 4096, 300, kParityNone, 8, 1, fd), 0);
    ASSERT_EQ(PortPutString(h, "adopted"), 0);
    EXPECT_EQ(pty.read(7), "adopted");
    ASSERT_EQ(PortClose(h), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the port owned it and closed it
    PortHandle bad;
    EXPECT_LT(PortAdopt(bad, 0, "\\\\.\\COM11", 4096, 4096, 300, kParityNone, 8, 1, fd), 0);
    EXPECT_EQ(PortOpenCount(), 0);
}

namespace {

// Everything the far end of a pty reads, collected by a thread of its own.
class FarEndReader {
  public:
    explicit FarEndReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~FarEndReader() {
        stop_ = true;
        thread_.join();
    }
    // What was read from byte `from` on.
    std::string bytesFrom(size_t from) {
        std::lock_guard<std::mutex> g(lock_);
        return from < got_.size() ? got_.substr(from) : std::string();
    }
    // Waits until the bytes read end with tail (true) or ms pass (false).
    bool waitForTail(const std::string& tail, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (got_.size() >= tail.size() &&
                    got_.compare(got_.size() - tail.size(), tail.size(), tail) == 0)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

  private:
    void run() {
        char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t r = ::read(fd_, buf, sizeof buf);
            if (r <= 0) continue;
            std::lock_guard<std::mutex> g(lock_);
            got_.append(buf, static_cast<size_t>(r));
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string got_;
    std::thread thread_;
};

}  // namespace

TEST_F(PtyPort, BytesQueuedRightAfterAnOutputFlushAllArriveInOrder) {
    // The output thread is busy draining filler when the flush comes, with
    // more filler queued behind it; the bytes queued the moment the flush
    // returns must reach the far end whole, with nothing of the old queue
    // after them. Bytes on their way at the flush may still arrive before.
    PtyPair pty(12);
    PortHandle h;
    ASSERT_EQ(openPort(h, 12, 4096, 16384), 0);
    FarEndReader far(pty.master());
    constexpr char kFiller = '\xAA';
    const std::string filler(700, kFiller);
    size_t seen = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // More than the pty takes at once: the rest waits in the ring (what
        // does not fit there either is refused, which is fine here).
        for (int i = 0; i < 40; ++i)
            PortPutBlock(h, reinterpret_cast<const uint8_t*>(filler.data()),
                         static_cast<uint16_t>(filler.size()));
        ASSERT_EQ(PortFlushOut(h), 0);
        std::string marker = "<" + std::to_string(round) + ">";
        for (int i = 0; i < 200 + round % 50; ++i) marker += static_cast<char>('a' + i % 26);
        ASSERT_EQ(PortPutBlock(h, reinterpret_cast<const uint8_t*>(marker.data()),
                               static_cast<uint16_t>(marker.size())),
                  0);
        const bool arrived = far.waitForTail(marker, 3000);
        // Nothing may follow the marker: a moment for stray old bytes to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string fresh = far.bytesFrom(seen);
        seen += fresh.size();
        const size_t start = fresh.find_first_not_of(kFiller);
        fresh.erase(0, start == std::string::npos ? fresh.size() : start);
        // Compared whole, but reported short: a broken ring sends kilobytes.
        ASSERT_TRUE(arrived && fresh == marker)
            << "after the filler came " << fresh.size() << " bytes, " << marker.size()
            << " expected; first of them: "
            << ::testing::PrintToString(fresh.substr(0, std::min<size_t>(fresh.size(), 24)));
    }
    EXPECT_EQ(PortClose(h), 0);
}
