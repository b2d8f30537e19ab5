// A simulated Hayes modem: it sits on the far end of a serial line (the
// master side of a pty, or an in-memory line that also carries carrier, ring
// and DTR), answers AT commands as a real modem does, and once connected
// passes data between the line and a host behind it (an echo host, a
// program's stdin and stdout, or a second descriptor such as another pty).
//
// It is deterministic and scriptable: the result of dialing each number, how
// long a dial takes, the connect string, incoming calls and their rings.
//
// Threads: start() runs one worker thread that reads the line, runs the
// command interpreter and the timers, and moves host data. Every public
// method may be called from any thread; one mutex guards the modem's state
// and the script. The line and the host are used by the worker only (and by
// stop() after the worker has ended).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tvx::memdev {
class MemoryLine;
}

namespace tvx::modem {

// The DTE side the modem talks to.
class SimLine {
  public:
    virtual ~SimLine() = default;
    // Up to n bytes from the DTE; waits at most timeoutMs; 0 when none.
    virtual size_t read(char* buf, size_t n, int timeoutMs) = 0;
    virtual void write(std::string_view bytes) = 0;
    // Modem lines towards the DTE; a pty cannot show them.
    virtual void setCarrier(bool) {}
    virtual void setRing(bool) {}
    // The DTE's DTR; a line that cannot show it always says true.
    virtual bool dtr() const { return true; }
};

// The master side of a pty (or any descriptor); the descriptor stays the caller's.
std::unique_ptr<SimLine> makeFdLine(int fd);
// The far end of an in-memory line of the engine.
std::unique_ptr<SimLine> makeMemoryLine(std::shared_ptr<memdev::MemoryLine> line);

// What sits behind the modem while it is connected.
class SimHost {
  public:
    virtual ~SimHost() = default;
    virtual void write(std::string_view bytes) = 0;
    // Whatever the host has sent since the last call (never waits).
    virtual std::string read() = 0;
    // False once the host has gone (the program ended): the modem drops carrier.
    virtual bool alive() const { return true; }
};

std::unique_ptr<SimHost> makeEchoHost();
// Runs argv[0] with its stdin and stdout on pipes; ends it when destroyed.
std::unique_ptr<SimHost> makeProgramHost(const std::vector<std::string>& argv);
// Reads and writes a descriptor (e.g. the master of a second pty); not owned.
std::unique_ptr<SimHost> makeFdHost(int fd);

using HostFactory = std::function<std::unique_ptr<SimHost>()>;

// What happens when a number is dialed.
enum class DialOutcome { Connect, Busy, NoCarrier, NoDialtone, Voice, NoAnswer, Silent, Garbage };

struct SimScript {
    // Results by dialed number (digits only); numbers not listed connect.
    std::map<std::string, DialOutcome> numbers;
    std::string connectString = "CONNECT 14400/ARQ/V42BIS";
    uint32_t dialMs = 300;          // from the dial command to the result
    uint32_t answerMs = 200;        // from ATA to the connection
    uint32_t ringIntervalMs = 400;  // between RINGs of an incoming call
    uint32_t guardMs = 1000;        // "+++" guard time (S12 in 1/50 s)
    bool dialTone = true;           // false: every dial gives NO DIALTONE
};

class SimModem {
  public:
    SimModem(std::unique_ptr<SimLine> line, HostFactory host, SimScript script = {});
    ~SimModem();
    SimModem(const SimModem&) = delete;
    SimModem& operator=(const SimModem&) = delete;

    void start();
    void stop();

    void setScript(const SimScript& s);
    void setOutcome(const std::string& number, DialOutcome o);
    // An incoming call that rings up to maxRings times (answered by S0 or ATA).
    void incomingCall(int maxRings = 10);
    // The far end hangs up: carrier drops, "NO CARRIER".
    void remoteHangup();

    bool connected() const;
    // Every command line received (without "AT"), in order.
    std::vector<std::string> commands() const;
    // Waits until a command line containing text has arrived.
    bool waitCommand(const std::string& text, uint32_t timeoutMs) const;
    int s0() const;

  private:
    enum class Mode { Command, Dialing, Answering, Online, OnlineCommand };
    using Clock = std::chrono::steady_clock;

    void run();
    void fromLine(const char* p, size_t n);
    void commandByte(char c);
    void execute(const std::string& line);
    void result(const char* verbose, int numeric);
    void finishDial();
    void connect();
    void hangup(bool report);
    void ticks();
    void resetRegisters();

    std::unique_ptr<SimLine> line_;
    HostFactory hostFactory_;
    std::unique_ptr<SimHost> host_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    SimScript script_;
    std::thread worker_;
    bool running_ = false;
    Mode mode_ = Mode::Command;
    std::string lineBuf_;
    std::vector<std::string> commands_;
    bool echo_ = true, quiet_ = false, verbose_ = true;
    int regs_[40] = {};
    // Dial or answer in progress.
    Clock::time_point due_;
    std::string dialed_;
    // Incoming call.
    int ringsLeft_ = 0, ringsHeard_ = 0;
    Clock::time_point nextRing_;
    // "+++" detection.
    Clock::time_point lastData_;
    int plusCount_ = 0;
    Clock::time_point plusAt_;
    bool lastDtr_ = true;
    bool remoteHangup_ = false;
};

}  // namespace tvx::modem
