// Shared pieces of the modem tests: a simulated modem on a pty the test opens
// itself (or on an in-memory line for carrier, ring and DTR), and a recorder
// of the engine's notifications.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/memory_device.h"
#include "engine/port.h"
#include "modem/modem.h"
#include "modem/simmodem.h"
#include "platform/messages.h"

namespace tvx::test {

// Fast timings so that a test runs in well under a second per call.
inline modem::SimScript fastScript() {
    modem::SimScript s;
    s.dialMs = 150;
    s.answerMs = 100;
    s.ringIntervalMs = 150;
    s.guardMs = 200;
    return s;
}

inline modem::ModemConfig defaultConfig() {
    modem::ModemConfig c;
    const char* cmds[] = {"ATZ^M", "ATDT", "^M", "^M", "+++~~~ATH0^M", "ATE1Q0X1V1^M", "ATA^M"};
    const char* rsp[] = {"OK",         "CONNECT",     "BUSY",  "VOICE",
                         "NO CARRIER", "NO DIALTONE", "ERROR", "RING"};
    for (int i = 0; i < modem::kModemCommandCount; ++i) c.Commands[i] = cmds[i];
    for (int i = 0; i < modem::kModemResponseCount; ++i) c.Responses[i] = rsp[i];
    c.ErrCorrTags = {"ARQ", "V34", "V32", "LAPM"};
    c.DataCompTags = {"42BIS", "MNP5"};
    return c;
}

// Every notification an engine target saw, in order.
class NoticeLog {
  public:
    struct Notice {
        uint32_t msg;
        uintptr_t w;
        intptr_t l;
    };
    modem::ModemProc proc() {
        return [this](uint32_t m, uintptr_t w, intptr_t l) {
            std::lock_guard<std::mutex> g(m_);
            all_.push_back({m, w, l});
        };
    }
    std::vector<Notice> all() const {
        std::lock_guard<std::mutex> g(m_);
        return all_;
    }
    std::vector<uint32_t> msgs() const {
        std::vector<uint32_t> v;
        for (auto& n : all()) v.push_back(n.msg);
        return v;
    }
    bool has(uint32_t msg) const {
        for (auto& n : all())
            if (n.msg == msg) return true;
        return false;
    }
    std::optional<Notice> find(uint32_t msg) const {
        std::lock_guard<std::mutex> g(m_);
        for (auto& n : all_)
            if (n.msg == msg) return n;
        return std::nullopt;
    }
    bool waitFor(uint32_t msg, uint32_t ms = 5000) const {
        return test::waitFor([&] { return has(msg); }, ms);
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        all_.clear();
    }

  private:
    mutable std::mutex m_;
    std::vector<Notice> all_;
};

// A port on a pty whose master side is a simulated modem.
struct SimOnPty {
    explicit SimOnPty(int portNumber, modem::SimScript script = fastScript())
        : pty(portNumber), sim(modem::makeFdLine(pty.master()), modem::makeEchoHost, script) {
        sim.start();
    }
    PtyPair pty;
    modem::SimModem sim;
};

// A port on an in-memory line whose far end is a simulated modem.
struct SimOnMemory {
    explicit SimOnMemory(int portNumber, modem::SimScript script = fastScript())
        : line(memdev::createLine(portNumber)),
          sim(modem::makeMemoryLine(line), modem::makeEchoHost, script) {
        sim.start();
    }
    ~SimOnMemory() { sim.stop(); }
    std::shared_ptr<memdev::MemoryLine> line;
    modem::SimModem sim;
};

}  // namespace tvx::test
