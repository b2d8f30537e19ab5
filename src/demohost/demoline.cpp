#include "demohost/demoline.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "demohost/demohost.h"
#include "engine/memory_device.h"
#include "modem/simmodem.h"

namespace tvx::demohost {

namespace {

// Host output read ahead of the line; the pty holds back the rest.
constexpr size_t kMaxPending = 4096;
// At most this much of the line's time is made up at once after a pause.
constexpr double kMaxBurstSecs = 0.05;

// One call's host: a demo host session on the slave of a pty pair, its output
// taken from the master at the line's speed.
class SessionHost : public modem::SimHost {
  public:
    explicit SessionHost(std::function<int32_t()> speed) : speed_(std::move(speed)) {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            finished_ = true;
            drained_ = true;
            return;
        }
        termios t;
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        Options o;
        o.device = ::ttyname(slave_);
        o.baud = std::max<int32_t>(speed_(), 300);
        o.dropDtrOnLogoff = false;  // the modem hangs up when the session ends
        host_ = std::make_unique<DemoHost>(o);
        last_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] {
            host_->run();
            finished_ = true;
        });
    }
    ~SessionHost() override {
        if (host_) host_->stop();
        if (thread_.joinable()) thread_.join();
        host_.reset();
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    void write(std::string_view bytes) override {
        while (!bytes.empty() && master_ >= 0) {
            const ssize_t w = ::write(master_, bytes.data(), bytes.size());
            if (w > 0) {
                bytes.remove_prefix(static_cast<size_t>(w));
            } else {
                pollfd p{master_, POLLOUT, 0};
                if (::poll(&p, 1, 100) <= 0) return;  // a host that takes nothing loses it
            }
        }
    }

    std::string read() override {
        const bool wasFinished = finished_;
        if (master_ >= 0) {
            char buf[1024];
            while (pending_.size() < kMaxPending) {
                const ssize_t r = ::read(master_, buf, sizeof buf);
                if (r <= 0) break;
                pending_.append(buf, static_cast<size_t>(r));
            }
        }
        const auto now = std::chrono::steady_clock::now();
        const double secs = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        const int32_t bps = speed_();
        std::string out;
        if (bps <= 0) {
            out.swap(pending_);
        } else {
            const double perSec = bps / 10.0;
            credit_ = std::min(credit_ + secs * perSec, std::max(perSec * kMaxBurstSecs, 1.0));
            const size_t n = std::min(pending_.size(), static_cast<size_t>(credit_));
            credit_ -= static_cast<double>(n);
            out = pending_.substr(0, n);
            pending_.erase(0, n);
        }
        if (wasFinished && pending_.empty() && out.empty()) drained_ = true;
        return out;
    }

    // The session is over once its last words have gone out.
    bool alive() const override { return !drained_; }

  private:
    std::function<int32_t()> speed_;
    int master_ = -1, slave_ = -1;
    std::unique_ptr<DemoHost> host_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    bool drained_ = false;
    std::string pending_;
    double credit_ = 0;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

DemoLine::DemoLine(int portNumber) : port_(portNumber), line_(memdev::createLine(portNumber)) {
    modem::SimScript script;
    script.dialMs = 1500;  // long enough to see the dial
    script.connectString = "CONNECT 38400/ARQ/V42BIS";
    std::weak_ptr<memdev::MemoryLine> weak = line_;
    auto speed = [weak]() -> int32_t {
        auto l = weak.lock();
        return l ? static_cast<int32_t>(l->state().BaudRate) : 0;
    };
    modem_ = std::make_unique<modem::SimModem>(
        modem::makeMemoryLine(line_),
        [speed]() -> std::unique_ptr<modem::SimHost> {
            return std::make_unique<SessionHost>(speed);
        },
        script);
    modem_->start();
}

DemoLine::~DemoLine() {
    modem_->stop();
    modem_.reset();
    memdev::removeLine(port_);
}

void DemoLine::setConnectSpeed(int32_t bps) {
    modem::SimScript script;
    script.dialMs = 1500;
    script.connectString = "CONNECT " + std::to_string(bps) + "/ARQ/V42BIS";
    modem_->setScript(script);
}

}  // namespace tvx::demohost
