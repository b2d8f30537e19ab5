// Shared pieces of the transfer tests: one side of a transfer driven through
// the library (a port on a pty the test opened, a record, a message target
// that records what the protocol reported), a line simulator that joins two
// ptys with seeded faults, and file helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/port.h"
#include "linesim.h"
#include "platform/messages.h"
#include "transfer/ascii.h"
#include "transfer/kermit.h"
#include "transfer/protocol.h"
#include "transfer/xmodem.h"
#include "transfer/ymodem.h"
#include "transfer/zmodem.h"

namespace tvx::test {

// Fills n bytes from a Mersenne Twister seeded with seed, keeping the low byte of each draw, so
// the same size and seed always give the same data and a failing run can be repeated.
inline std::string randomData(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Writes in binary mode and truncates any existing file; a failure to open is not reported.
inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, which the tests' comparisons then catch.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Any failing stat, not only a missing file, counts as absent.
inline bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The stat result is not checked; the zeroed struct makes a missing file report time 0.
inline time_t fileTime(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtime;
}

// Sets both access and modification time to t whole seconds, which Ymodem carries as the file
// time; the call's result is not checked.
inline void setFileTime(const std::string& path, time_t t) {
    timespec ts[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// A temporary folder removed with its files at the end.
class TempDir {
  public:
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder.
    TempDir() {
        char tmpl[] = "/tmp/tvx-xfer-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    // The path is single-quoted for the shell so spaces in it survive.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // mkdir's result is ignored, so asking for an existing folder is harmless; nested names need
    // their parent first, as sub("in") before sub("in/deep").
    std::string sub(const std::string& name) const {
        const std::string p = file(name);
        ::mkdir(p.c_str(), 0755);
        return p;
    }

  private:
    std::string path_;
};

// A pty whose slave a port opens; the master stays with the test.
class Pty {
  public:
    // Both ends are made raw so every byte, Ctrl-Z and CR included, passes unchanged with no echo
    // or line editing; the slave is closed once its name is taken, since the port reopens it by
    // path.
    Pty() {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        path_ = ttyname(slave);
        ::close(slave);
    }
    // master_ stays -1 when openpty failed, so nothing is closed then.
    ~Pty() {
        if (master_ >= 0) ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master() const { return master_; }
    const std::string& path() const { return path_; }

  private:
    int master_ = -1;
    std::string path_;
};

// One side of a transfer: the port, the record and what the owner heard.
class Side {
  public:
    // The port is opened at 115200 8N1 with an 8192-byte input buffer before InitProtocolData,
    // which takes port_; the message target then routes every protocol report to handle().
    explicit Side(const std::string& device, uint16_t outSize = 16384) {
        const int32_t r =
            PortOpen(port_, 0, device.c_str(), 8192, outSize, 115200, kParityNone, 8, 1);
        EXPECT_EQ(r, 0) << "open " << device;
        EXPECT_EQ(InitProtocolData(p, port_, 0), 0);
        window_ = platform::createTarget(
            [this](uint32_t m, uintptr_t w, intptr_t l) { return handle(m, w, l); });
        SetMsgWindow(*p, window_);
    }
    // The port closes first so no further line input reaches the protocol while its target and
    // record are torn down.
    ~Side() {
        PortClose(port_);
        platform::destroyTarget(window_);
        DoneYmodem(*p);
        DoneZmodem(*p);
        DoneProtocolData(p);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // Each type maps to its own Init call; for the Xmodem family the flags go CRC for all but
    // plain ptXmodem, 1K for ptXmodem1K and ptXmodem1KG, and the last flag for ptXmodem1KG only,
    // so ptXmodemCRC gives (true, false, false).
    void selectType(uint16_t type) {
        if (type == ptKermit) {
            ASSERT_EQ(InitKermit(*p), 0);
            return;
        }
        if (type == ptAscii) {
            ASSERT_EQ(InitAscii(*p), 0);
            return;
        }
        if (type == ptZmodem) {
            ASSERT_EQ(InitZmodem(*p), 0);
            return;
        }
        if (type == ptYmodem || type == ptYmodemG)
            ASSERT_EQ(InitYmodem(*p, true, type == ptYmodemG), 0);
        else
            ASSERT_EQ(InitXmodem(*p, type != ptXmodem, type == ptXmodem1K || type == ptXmodem1KG,
                                 type == ptXmodem1KG),
                      0);
    }
    bool ymodem() const { return p->ProtocolType == ptYmodem || p->ProtocolType == ptYmodemG; }
    bool zmodem() const { return p->ProtocolType == ptZmodem; }
    // Keeps the file list for the pmNextFile answers, then starts the transmit step and prepare
    // pair that matches the selected type.
    void send(std::vector<std::string> files) {
        files_ = std::move(files);
        if (p->ProtocolType == ptKermit) {
            StartProtocol(*p, ptKermit, TransmitKermitStep, PrepareTransmitKermit);
            return;
        }
        if (p->ProtocolType == ptAscii) {
            StartProtocol(*p, ptAscii, TransmitAsciiStep, PrepareTransmitAscii);
            return;
        }
        if (zmodem()) {
            StartProtocol(*p, ptZmodem, TransmitZmodemStep, PrepareTransmitZmodem);
            return;
        }
        StartProtocol(*p, p->ProtocolType, ymodem() ? TransmitYmodemStep : TransmitXmodemStep,
                      ymodem() ? PrepareTransmitYmodem : PrepareTransmitXmodem);
    }
    // The receive mirror of send(); Ymodem and Xmodem share the last call, chosen by ymodem().
    void receive() {
        if (p->ProtocolType == ptKermit) {
            StartProtocol(*p, ptKermit, ReceiveKermitStep, PrepareReceiveKermit);
            return;
        }
        if (p->ProtocolType == ptAscii) {
            StartProtocol(*p, ptAscii, ReceiveAsciiStep, PrepareReceiveAscii);
            return;
        }
        if (zmodem()) {
            StartProtocol(*p, ptZmodem, ReceiveZmodemStep, PrepareReceiveZmodem);
            return;
        }
        StartProtocol(*p, p->ProtocolType, ymodem() ? ReceiveYmodemStep : ReceiveXmodemStep,
                      ymodem() ? PrepareReceiveYmodem : PrepareReceiveXmodem);
    }
    bool finished() const { return finished_; }
    int32_t finishCode() const { return finishCode_; }
    const std::vector<uint16_t>& logs() const { return logs_; }
    // The size of each file as it was logged received.
    const std::vector<long long>& receivedSizes() const { return receivedSizes_; }
    const std::vector<int32_t>& errors() const { return errors_; }
    // Counts how many times the given log code was reported, e.g. lcReceiveOK once per whole file.
    int count(uint16_t log) const {
        int n = 0;
        for (auto l : logs_) n += l == log;
        return n;
    }
    PortHandle port() const { return port_; }
    // Bytes moved as the last status report gave them (main thread).
    int32_t reportedBytes() const { return reported_; }

    ProtocolData* p = nullptr;
    bool answerNextFile = true;  // false: the owner never answers (a hung main thread)
    std::function<bool(char*)> accept;

  private:
    // Runs on the thread that pumps messages, so the counters and vectors below are only touched
    // there.
    intptr_t handle(uint32_t msg, uintptr_t w, intptr_t l) {
        switch (msg) {
            case pmStatus:
                if (w & soPosted) {
                    // A progress report: the step went on, so the record is
                    // read under its Lock, serving the sends of a step that
                    // holds it meanwhile.
                    p->StatusPosted = 0;
                    // A step holding Lock may be sending messages to this thread; serving those
                    // while retrying avoids both sides waiting on each other.
                    if (!p->Lock.try_lock())
                        platform::processSentMessagesUntil([this] { return p->Lock.try_lock(); },
                                                           platform::kInfiniteWait);
                    reported_ = p->BytesTransferred;
                    p->Lock.unlock();
                    return 0;
                }
                // The step waits for this answer, so the record is still.
                reported_ = p->BytesTransferred;
                return 0;
            case pmLog:
                logs_.push_back(static_cast<uint16_t>(w));
                // A file logged as received must be whole by then.
                if (w == lcReceiveOK) {
                    struct stat st {};
                    // Records -1 when the received path cannot be stat'ed, so a missing file shows
                    // in receivedSizes.
                    receivedSizes_.push_back(::stat(p->PathName, &st) == 0 ? st.st_size : -1);
                }
                return 0;
            case pmError:
                // The code travels in w and is read back as a signed 16-bit value.
                errors_.push_back(static_cast<int16_t>(w));
                return 0;
            case pmNextFile: {
                // Stands for an owner that hangs: it answers nothing for 1.5 seconds, then 0,
                // which the protocol takes as no.
                if (!answerNextFile) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    return 0;
                }
                // Returning 0 once the list is used up ends the batch; an empty list ends it at
                // the first request.
                if (next_ >= files_.size()) return 0;
                // The protocol passes its name buffer in l; the next name is copied there and 1
                // tells it a file follows.
                std::strcpy(reinterpret_cast<char*>(l), files_[next_++].c_str());
                return 1;
            }
            case pmAcceptFile:
                // Without an accept hook every offered file is taken.
                return accept ? accept(reinterpret_cast<char*>(l)) : 1;
            case pmFinish:
                // The finish code is read as signed 16 bits so negative codes keep their sign.
                finishCode_ = static_cast<int16_t>(w);
                finished_ = true;
                return 0;
            default:
                return 0;
        }
    }

    PortHandle port_ = 0;
    platform::TargetHandle window_ = 0;
    std::vector<std::string> files_;
    // Index of the next entry of files_ to hand out; send() does not reset it.
    size_t next_ = 0;
    bool finished_ = false;
    int32_t finishCode_ = 0;
    int32_t reported_ = 0;
    std::vector<uint16_t> logs_;
    std::vector<long long> receivedSizes_;
    std::vector<int32_t> errors_;
};

// Sides learn they are finished only through pmFinish handled on this thread, so messages are
// pumped while waiting until every listed side is done or ms has passed.
inline bool waitFinished(std::initializer_list<const Side*> sides, uint32_t ms) {
    return platform::processMessagesUntil(
        [&] {
            for (auto* s : sides)
                if (!s->finished()) return false;
            return true;
        },
        ms);
}

}  // namespace tvx::test
