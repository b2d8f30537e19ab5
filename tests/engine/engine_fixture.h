// Shared pieces of the engine tests: a pty pair the test opens itself and
// hands to the engine through TARVEX_COMn, waits that keep the main thread's
// message queue running, and a recorder for procedure and window users.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/memory_device.h"
#include "engine/port.h"
#include "platform/messages.h"

namespace tvx::test {

// A pseudo-terminal pair; port n of the engine opens the slave.
class PtyPair {
  public:
    explicit PtyPair(int portNumber) : var_("TARVEX_COM" + std::to_string(portNumber)) {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        path_ = ttyname(slave);
        // The engine opens its own descriptor; ours would keep the pty alive.
        ::close(slave);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        setenv(var_.c_str(), path_.c_str(), 1);
    }
    ~PtyPair() {
        closeMaster();
        unsetenv(var_.c_str());
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return master_; }
    const std::string& path() const { return path_; }
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Writes everything (waiting when the pty is full).
    void write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

    // Reads until n bytes came or timeoutMs passed without any.
    std::string read(size_t n, int timeoutMs = 2000) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) break;
            const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

  private:
    std::string var_;
    std::string path_;
    int master_ = -1;
};

// Keeps serving the main thread's queue until pred holds or ms pass.
inline bool waitFor(const std::function<bool()>& pred, uint32_t ms = 3000) {
    return platform::processMessagesUntil(pred, ms);
}

// One notification as a user saw it.
struct Seen {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
    std::string peeked;  // what the user read during the delivery
};

// Records notifications; optionally reads a number of bytes in each and runs
// an action. Usable as a procedure user (context = this) or a window user.
class Recorder {
  public:
    explicit Recorder(PortHandle h = 0) : port(h) {}
    PortHandle port;
    int readPerDelivery = -1;  // -1: everything offered
    std::function<void(const Seen&)> action;

    static void proc(TargetHandle, uint32_t msg, uintptr_t w, intptr_t l, void* ctx) {
        static_cast<Recorder*>(ctx)->handle(msg, w, l);
    }
    TargetHandle makeWindow() {
        window_ = platform::createTarget([this](uint32_t m, uintptr_t w, intptr_t l) {
            handle(m, w, l);
            return intptr_t{0};
        });
        return window_;
    }
    ~Recorder() {
        if (window_) platform::destroyTarget(window_);
    }

    void handle(uint32_t msg, uintptr_t w, intptr_t l) {
        Seen s{msg, w, l, {}};
        if (msg == kMsgTriggerAvail || msg == kMsgTriggerData) {
            int want = readPerDelivery < 0 ? static_cast<int>(w) : readPerDelivery;
            if (msg == kMsgTriggerData && readPerDelivery < 0) want = 0;
            uint8_t c;
            for (int i = 0; i < want && PortGetChar(port, c) == 0; ++i) s.peeked.push_back(char(c));
        }
        {
            std::lock_guard<std::mutex> g(m_);
            seen_.push_back(s);
        }
        if (action) action(s);
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    size_t count(uint32_t msg) const {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (auto& s : seen_) n += s.msg == msg;
        return n;
    }
    std::string received() const {
        std::lock_guard<std::mutex> g(m_);
        std::string all;
        for (auto& s : seen_) all += s.peeked;
        return all;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        seen_.clear();
    }

  private:
    mutable std::mutex m_;
    std::vector<Seen> seen_;
    TargetHandle window_ = 0;
};

// Opens port n with the usual test settings.
inline int32_t openPort(PortHandle& h, int n, uint16_t inSize = 4096, uint16_t outSize = 4096) {
    const std::string name = "\\\\.\\COM" + std::to_string(n);
    return PortOpen(h, 0, name.c_str(), inSize, outSize, 19200, kParityNone, 8, 1);
}

// A temporary folder removed with its files at the end.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/tvx-engine-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace tvx::test
