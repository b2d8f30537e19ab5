/*
 * Implements the simulated modem and the line and host adapters it runs on. A worker thread in
 * run() reads the line for up to 10 ms at a time. Under the mutex it then feeds any received bytes
 * to fromLine() and calls ticks(). fromLine() either passes online data to the host while watching
 * for the escape sequence, or hands each byte to commandByte(), which builds AT lines for
 * execute(). Dialing and answering set a deadline in due_ that ticks() later resolves through
 * finishDial() or connect(). connect() creates a fresh host from the factory and hangup() destroys
 * it.
 */
#include "modem/simmodem.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/device.h"
#include "engine/memory_device.h"

namespace tvx::modem {

namespace {

// Numeric result codes (V0).
constexpr int rcOk = 0;
constexpr int rcConnect = 1;
constexpr int rcRing = 2;
constexpr int rcNoCarrier = 3;
constexpr int rcError = 4;
constexpr int rcNoDialtone = 6;
constexpr int rcBusy = 7;
constexpr int rcNoAnswer = 8;

// S-registers the modem looks at.
constexpr int sAutoAnswerRings = 0;
constexpr int sRingCount = 1;
constexpr int sEscapeChar = 2;
constexpr int sGuardTime = 12;
// Register numbers from execute() are checked against this bound before regs_ is indexed; it
// equals the size of regs_.
constexpr int kRegisterCount = 40;

// Longest time one line read in run() may block, so ticks() still runs about this often when the
// DTE is silent.
constexpr int kPollMs = 10;
constexpr size_t kMaxCommandLine = 80;  // longer lines are answered with ERROR

// Writes until every byte is out, continuing from the offset reached after a short write. EAGAIN
// or EINTR waits up to 200 ms for the descriptor to become writable. Any other error, or a
// zero-byte write, silently abandons the rest.
void writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0) return;  // nobody reads: drop the rest
        } else {
            return;
        }
    }
}

// Line over a bare descriptor with no status lines, so the base class defaults apply and DTR
// always reads as true.
class FdLine : public SimLine {
  public:
    explicit FdLine(int fd) : fd_(fd) {}
    size_t read(char* buf, size_t n, int timeoutMs) override {
        pollfd p{fd_, POLLIN, 0};
        // A timeout, a poll error and readiness without POLLIN all count as no data.
        if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) {
            // A pty master whose slave is closed reports POLLHUP at once: do not spin.
            if (p.revents & (POLLHUP | POLLERR))
                ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
            return 0;
        }
        // A read error or end of file also yields 0, which run() treats like an idle poll.
        const ssize_t r = ::read(fd_, buf, n);
        return r > 0 ? static_cast<size_t>(r) : 0;
    }
    void write(std::string_view bytes) override { writeAll(fd_, bytes); }

  private:
    int fd_;
};

// Line over an in-memory line that also carries modem status bits. Data the DTE sent is fetched as
// one batch into pending_ and handed out in pieces no larger than the caller's buffer.
class MemLine : public SimLine {
  public:
    explicit MemLine(std::shared_ptr<memdev::MemoryLine> l) : line_(std::move(l)) {
        // Publishes the status at once, with CTS and DSR up and carrier and ring down, before any
        // call exists.
        line_->setModemLines(lines());
    }
    size_t read(char* buf, size_t n, int timeoutMs) override {
        // Only asks the line for more once the previous batch is used up, so leftover bytes are
        // returned without waiting.
        if (pending_.empty() && line_->waitSent(1, static_cast<uint32_t>(timeoutMs)))
            pending_ = line_->takeSent();
        const size_t k = std::min(n, pending_.size());
        std::memcpy(buf, pending_.data(), k);
        pending_.erase(0, k);
        return k;
    }
    void write(std::string_view bytes) override { line_->send(bytes); }
    void setCarrier(bool on) override {
        carrier_ = on;
        line_->setModemLines(lines());
    }
    void setRing(bool on) override {
        ring_ = on;
        line_->setModemLines(lines());
    }
    bool dtr() const override { return line_->dtr(); }

  private:
    // Built in full on every change, so each setModemLines call carries carrier and ring together,
    // with CTS and DSR always set.
    uint8_t lines() const {
        return static_cast<uint8_t>(msCts | msDsr | (carrier_ ? msDcd : 0) | (ring_ ? msRing : 0));
    }
    std::shared_ptr<memdev::MemoryLine> line_;
    std::string pending_;
    bool carrier_ = false, ring_ = false;
};

// Host that returns whatever was written to it; read() hands back the buffer and leaves it empty,
// so each byte comes back once.
class EchoHost : public SimHost {
  public:
    void write(std::string_view bytes) override { buf_.append(bytes); }
    std::string read() override { return std::exchange(buf_, {}); }

  private:
    std::string buf_;
};

class FdHost : public SimHost {
  public:
    explicit FdHost(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override { writeAll(fd_, bytes); }
    // Drains without blocking. It polls with a zero timeout and reads 1024-byte chunks until
    // nothing is waiting or a read fails, so an idle descriptor gives an empty string.
    std::string read() override {
        std::string out;
        char buf[1024];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
            const ssize_t r = ::read(fd_, buf, sizeof buf);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

  private:
    int fd_;
};

// Runs a program on two pipes: in carries bytes from the modem to its stdin, and out carries its
// stdout and stderr back.
class ProgramHost : public SimHost {
  public:
    explicit ProgramHost(const std::vector<std::string>& argv) {
        int in[2], out[2];
        // An empty argv or a failed pipe leaves both descriptors at -1 with alive_ still true, so
        // write() and read() then do nothing.
        if (argv.empty() || ::pipe(in) != 0) return;
        if (::pipe(out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        pid_ = ::fork();
        // In the child, the pipe ends replace stdin, stdout and stderr, and the four original
        // descriptors are closed. Exit code 127 reports a failed exec.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            // execvp needs a null-terminated array of char pointers into the argv strings.
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps the write end of the stdin pipe and the read end of the output pipe.
        // Both are made non-blocking so neither writeAll nor read() stalls the worker.
        toChild_ = in[1];
        fromChild_ = out[0];
        ::fcntl(toChild_, F_SETFL, ::fcntl(toChild_, F_GETFL) | O_NONBLOCK);
        ::fcntl(fromChild_, F_SETFL, ::fcntl(fromChild_, F_GETFL) | O_NONBLOCK);
        // If fork failed there is no child, and the host reports itself gone, so the first ticks()
        // after connect hangs up with NO CARRIER.
        if (pid_ < 0) alive_ = false;
    }
    // Closing the stdin pipe gives the program end of file; SIGTERM and a blocking waitpid then
    // end and reap it.
    ~ProgramHost() override {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void write(std::string_view bytes) override {
        // A program that is gone must not kill the modem with SIGPIPE.
        if (toChild_ < 0 || !alive_) return;
        // SIGPIPE is blocked for this thread during the write, so a closed pipe makes write() fail
        // instead. Any SIGPIPE left pending is consumed with a zero-timeout sigtimedwait before
        // the old mask is restored.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        writeAll(toChild_, bytes);
        timespec zero{0, 0};
        while (sigtimedwait(&block, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // Reads until the non-blocking pipe is empty or reports end of file. Only end of file marks
    // the program as gone.
    std::string read() override {
        std::string out;
        char buf[1024];
        while (fromChild_ >= 0) {
            const ssize_t r = ::read(fromChild_, buf, sizeof buf);
            if (r > 0) {
                out.append(buf, static_cast<size_t>(r));
                continue;
            }
            if (r == 0) alive_ = false;  // the program closed its output
            break;
        }
        return out;
    }
    bool alive() const override { return alive_; }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    bool alive_ = true;
};

// Keeps digits, '*' and '#', so "T555-1234" becomes "5551234". setOutcome() keys and dialed
// numbers both pass through it, so formatting differences between them do not matter.
std::string digitsOf(const std::string& dial) {
    std::string d;
    for (char c : dial)
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') d += c;
    return d;
}

}  // namespace

std::unique_ptr<SimLine> makeFdLine(int fd) {
    return std::make_unique<FdLine>(fd);
}
std::unique_ptr<SimLine> makeMemoryLine(std::shared_ptr<memdev::MemoryLine> line) {
    return std::make_unique<MemLine>(std::move(line));
}
std::unique_ptr<SimHost> makeEchoHost() {
    return std::make_unique<EchoHost>();
}
std::unique_ptr<SimHost> makeProgramHost(const std::vector<std::string>& argv) {
    return std::make_unique<ProgramHost>(argv);
}
std::unique_ptr<SimHost> makeFdHost(int fd) {
    return std::make_unique<FdHost>(fd);
}

// Without a factory the echo host is used, so connect() always has a way to build a host.
SimModem::SimModem(std::unique_ptr<SimLine> line, HostFactory host, SimScript script)
    : line_(std::move(line)), hostFactory_(std::move(host)), script_(std::move(script)) {
    if (!hostFactory_) hostFactory_ = makeEchoHost;
    resetRegisters();
}

SimModem::~SimModem() {
    stop();
}

// Also run by AT&F and ATZ. It zeroes every register, restores '+' as the escape character and
// sets S12 from guardMs in 1/50 s units (1000 ms gives 50). Echo, result codes and verbose words
// return to on.
void SimModem::resetRegisters() {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    regs_[sEscapeChar] = '+';
    regs_[sGuardTime] = static_cast<int>(script_.guardMs / 20);
    echo_ = true;
    quiet_ = false;
    verbose_ = true;
}

// A second call while running does nothing. running_ is set under the lock before the thread
// exists, so run() sees it true from the start.
void SimModem::start() {
    std::lock_guard<std::mutex> g(m_);
    if (running_) return;
    running_ = true;
    worker_ = std::thread([this] { run(); });
}

// Clears running_ under the lock and joins outside it, because the worker needs the lock to see
// the flag. The host is destroyed only after the worker has ended, which terminates a program
// host.
void SimModem::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (!running_) return;
        running_ = false;
    }
    worker_.join();
    host_.reset();
}

void SimModem::setScript(const SimScript& s) {
    std::lock_guard<std::mutex> g(m_);
    script_ = s;
    // Only S12 follows the new script at once; other registers and a dial or answer deadline
    // already set keep their values.
    regs_[sGuardTime] = static_cast<int>(script_.guardMs / 20);
}

void SimModem::setOutcome(const std::string& number, DialOutcome o) {
    std::lock_guard<std::mutex> g(m_);
    // The key is normalised the same way as a dialed number.
    script_.numbers[digitsOf(number)] = o;
}

// The first ring falls at the next tick because nextRing_ is now. A call already ringing is
// replaced, with the ring count starting again from zero.
void SimModem::incomingCall(int maxRings) {
    std::lock_guard<std::mutex> g(m_);
    ringsLeft_ = maxRings;
    ringsHeard_ = 0;
    nextRing_ = Clock::now();
}

void SimModem::remoteHangup() {
    std::lock_guard<std::mutex> g(m_);
    remoteHangup_ = true;
}

bool SimModem::connected() const {
    std::lock_guard<std::mutex> g(m_);
    return mode_ == Mode::Online || mode_ == Mode::OnlineCommand;
}

std::vector<std::string> SimModem::commands() const {
    std::lock_guard<std::mutex> g(m_);
    return commands_;
}

// Matches a substring of any recorded line, old ones included, and returns false on timeout.
// execute() notifies cv_ each time it records a line.
bool SimModem::waitCommand(const std::string& text, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto& c : commands_)
            if (c.find(text) != std::string::npos) return true;
        return false;
    });
}

int SimModem::s0() const {
    std::lock_guard<std::mutex> g(m_);
    return regs_[sAutoAnswerRings];
}

// The read runs without the lock, so public methods are not held up while it waits. Once stop()
// clears running_, the loop ends after the current read and discards any bytes it returned.
void SimModem::run() {
    char buf[512];
    for (;;) {
        const size_t n = line_->read(buf, sizeof buf, kPollMs);
        std::lock_guard<std::mutex> g(m_);
        if (!running_) break;
        if (n) fromLine(buf, n);
        ticks();
    }
}

// Quiet mode drops every result. Verbose mode wraps the words in CR LF on both sides; numeric mode
// sends the code and one CR, e.g. NO CARRIER as "3\r".
void SimModem::result(const char* verbose, int numeric) {
    if (quiet_) return;
    if (verbose_)
        line_->write(std::string("\r\n") + verbose + "\r\n");
    else
        line_->write(std::to_string(numeric) + "\r");
}

void SimModem::fromLine(const char* p, size_t n) {
    const auto now = Clock::now();
    switch (mode_) {
        case Mode::Online: {
            // S12 counts 1/50 s, so the default 50 gives a 1000 ms guard.
            const auto guard = std::chrono::milliseconds(regs_[sGuardTime] * 20);
            std::string pass;
            // Every byte goes to the host, pluses included. A plus counts toward the escape only
            // after a full guard time of silence (the first) or within a guard time of the
            // previous plus (the second and third). Any other byte restarts the count and marks
            // the data time. All bytes of one read share now, so "+++" in one read after a second
            // of silence counts 3.
            for (size_t i = 0; i < n; ++i) {
                const char c = p[i];
                // "+++" counts only after a guard time of silence, and the
                // pluses must come closer together than the guard time.
                if (c == regs_[sEscapeChar] &&
                    ((plusCount_ == 0 && now - lastData_ >= guard) ||
                     (plusCount_ > 0 && plusCount_ < 3 && now - plusAt_ < guard))) {
                    ++plusCount_;
                    plusAt_ = now;
                } else {
                    plusCount_ = 0;
                    lastData_ = now;
                }
                pass += c;
            }
            // With no host, online data is dropped.
            if (host_) host_->write(pass);
            break;
        }
        // The whole read is used up by the abort; later bytes in it are not interpreted as
        // commands.
        case Mode::Dialing:
        case Mode::Answering:
            // Any character from the DTE abandons the attempt.
            mode_ = Mode::Command;
            lineBuf_.clear();
            result("NO CARRIER", rcNoCarrier);
            break;
        case Mode::Command:
        case Mode::OnlineCommand:
            for (size_t i = 0; i < n; ++i) commandByte(p[i]);
            break;
    }
}

// Builds command lines byte by byte. When echo is on, every byte is echoed back first, including
// CR and backspace.
void SimModem::commandByte(char c) {
    if (echo_) line_->write(std::string_view(&c, 1));
    if (c == '\r') {
        std::string l = std::exchange(lineBuf_, {});
        // Leading spaces and line feeds are skipped, and a blank line gets no response. A line not
        // starting with AT in either case is ignored without a reply.
        size_t start = l.find_first_not_of(" \n");
        if (start == std::string::npos) return;
        l.erase(0, start);
        if (l.size() >= 2 && std::toupper(static_cast<unsigned char>(l[0])) == 'A' &&
            std::toupper(static_cast<unsigned char>(l[1])) == 'T') {
            // lineBuf_ stops growing at kMaxCommandLine+1 bytes, so an overlong line still counts
            // as over the limit. It is recorded but not executed.
            if (l.size() > kMaxCommandLine) {
                commands_.push_back(l.substr(2));
                result("ERROR", rcError);
                return;
            }
            execute(l.substr(2));
        }
        return;
    }
    // Backspace or DEL removes the last buffered byte; nothing is sent but the echo.
    if (c == '\b' || c == 127) {
        if (!lineBuf_.empty()) lineBuf_.pop_back();
        return;
    }
    if (c == '\n') return;
    if (lineBuf_.size() < kMaxCommandLine + 1) lineBuf_ += c;
}

// Runs one command line (after "AT"). Every command of the line runs in
// turn; the first unknown one makes the whole line answer ERROR.
void SimModem::execute(const std::string& raw) {
    // The raw text, with its case and spaces, is recorded and waiters are woken before parsing, so
    // lines that end in ERROR also appear in commands().
    commands_.push_back(raw);
    cv_.notify_all();
    std::string cmd;
    // Spaces are removed and letters uppercased, so "s 0 = 2" parses as S0=2.
    for (char c : raw)
        if (c != ' ') cmd += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    size_t i = 0;
    // Reads a decimal argument at i, or returns dflt without moving i. Digits stop being taken
    // once the value reaches 1000, leaving the rest for the command loop. For "S0=99999" it reads
    // 9999, which is clamped to 255, and the last '9' then hits the default case.
    auto number = [&](int dflt) {
        if (i >= cmd.size() || !std::isdigit(static_cast<unsigned char>(cmd[i]))) return dflt;
        int v = 0;
        while (i < cmd.size() && std::isdigit(static_cast<unsigned char>(cmd[i])) && v < 1000)
            v = v * 10 + (cmd[i++] - '0');
        return v;
    };
    while (i < cmd.size()) {
        const char c = cmd[i++];
        switch (c) {
            // A missing argument reads as 0, so a bare E turns echo off.
            case 'E':
                echo_ = number(0) != 0;
                break;
            case 'Q':
                quiet_ = number(0) != 0;
                break;
            case 'V':
                verbose_ = number(0) != 0;
                break;
            // Accepted with an optional number, and otherwise ignored.
            case 'X':
            case 'L':
            case 'M':
            case 'B':
            case 'N':
            case 'W':
            case 'I':
                number(0);
                break;
            // &F restores defaults; any other & letter and its number are accepted and ignored,
            // and so is a bare & at the end of the line.
            case '&':
                if (i < cmd.size()) {
                    const char k = cmd[i++];
                    if (k == 'F') {
                        resetRegisters();
                    }
                    number(0);
                }
                break;
            // From online command mode, Z hangs up without NO CARRIER before resetting; the OK
            // comes at the end of the line.
            case 'Z':
                number(0);
                if (mode_ == Mode::OnlineCommand) hangup(false);
                resetRegisters();
                break;
            // Only H or H0 hangs up; H1 is accepted and does nothing.
            case 'H':
                if (number(0) == 0 && (mode_ == Mode::OnlineCommand || mode_ == Mode::Online))
                    hangup(false);
                break;
            // A missing register number reads as -1; registers 0 to 39 are valid. S= clamps to
            // 0..255, and a missing value sets 0. S? answers with three digits, e.g. 7 as "007",
            // whatever the quiet and verbose settings.
            case 'S': {
                const int r = number(-1);
                if (r < 0 || r >= kRegisterCount) {
                    // An ERROR ends the line at once; commands before it on the same line have
                    // already taken effect.
                    result("ERROR", rcError);
                    return;
                }
                if (i < cmd.size() && cmd[i] == '=') {
                    ++i;
                    regs_[r] = std::clamp(number(0), 0, 255);
                } else if (i < cmd.size() && cmd[i] == '?') {
                    ++i;
                    char v[8];
                    std::snprintf(v, sizeof v, "%03d", regs_[r]);
                    line_->write(std::string("\r\n") + v + "\r\n");
                } else {
                    result("ERROR", rcError);
                    return;
                }
                break;
            }
            // Works only from online command mode. The plus count and data time are reset, so a
            // new escape needs a fresh guard time. Anything after O is ignored.
            case 'O':
                number(0);
                if (mode_ != Mode::OnlineCommand) {
                    result("NO CARRIER", rcNoCarrier);
                    return;
                }
                mode_ = Mode::Online;
                plusCount_ = 0;
                lastData_ = Clock::now();
                result("CONNECT", rcConnect);
                return;
            // Starts answering even with no call ringing; ticks() gives NO CARRIER at the deadline
            // unless a ring was heard.
            case 'A':
                if (mode_ == Mode::OnlineCommand) {
                    result("ERROR", rcError);
                    return;
                }
                mode_ = Mode::Answering;
                due_ = Clock::now() + std::chrono::milliseconds(script_.answerMs);
                return;  // the result comes when the attempt ends
            case 'D': {
                if (mode_ == Mode::OnlineCommand) {
                    result("ERROR", rcError);
                    return;
                }
                // The rest of the line is taken as the number, so nothing after D is parsed as a
                // command.
                const std::string rest = cmd.substr(i);
                // With a ';' the line is answered OK at once, and mode and dialed_ stay unchanged.
                if (rest.find(';') != std::string::npos) {
                    result("OK", rcOk);  // dial and stay in command mode
                    return;
                }
                dialed_ = digitsOf(rest);
                // e.g. "T555-1234" gives "5551234"; a number with no digit, '*' or '#' gives
                // ERROR.
                if (dialed_.empty()) {
                    result("ERROR", rcError);
                    return;
                }
                mode_ = Mode::Dialing;
                due_ = Clock::now() + std::chrono::milliseconds(script_.dialMs);
                return;
            }
            default:
                result("ERROR", rcError);
                return;
        }
    }
    result("OK", rcOk);
}

// Used by both dialing and answering. It ends any ringing call and raises carrier before the host
// exists. The escape detector starts with the data time set to now, so "+++" first needs a full
// guard time of silence. The connect line is the script's string, or code 1 in numeric mode.
void SimModem::connect() {
    mode_ = Mode::Online;
    ringsLeft_ = 0;
    line_->setRing(false);
    line_->setCarrier(true);
    host_ = hostFactory_();
    plusCount_ = 0;
    lastData_ = Clock::now();
    if (!quiet_) {
        if (verbose_)
            line_->write("\r\n" + script_.connectString + "\r\n");
        else
            line_->write(std::to_string(rcConnect) + "\r");
    }
}

// Destroys the host first, which ends a program host, then drops carrier and returns to command
// mode. report decides whether NO CARRIER is sent; ATH and ATZ pass false.
void SimModem::hangup(bool report) {
    host_.reset();
    line_->setCarrier(false);
    mode_ = Mode::Command;
    plusCount_ = 0;
    if (report) result("NO CARRIER", rcNoCarrier);
}

void SimModem::finishDial() {
    mode_ = Mode::Command;
    // Unlisted numbers connect; with dialTone false every number gives NO DIALTONE, whatever the
    // table says.
    DialOutcome o = DialOutcome::Connect;
    if (auto it = script_.numbers.find(dialed_); it != script_.numbers.end()) o = it->second;
    if (!script_.dialTone) o = DialOutcome::NoDialtone;
    switch (o) {
        case DialOutcome::Connect:
            connect();
            break;
        case DialOutcome::Busy:
            result("BUSY", rcBusy);
            break;
        case DialOutcome::NoCarrier:
            result("NO CARRIER", rcNoCarrier);
            break;
        case DialOutcome::NoDialtone:
            result("NO DIALTONE", rcNoDialtone);
            break;
        case DialOutcome::Voice:
            result("VOICE", rcNoAnswer);
            break;
        case DialOutcome::NoAnswer:
            result("NO ANSWER", rcNoAnswer);
            break;
        // Stays in Dialing with a deadline that never comes, so only a byte from the DTE ends it,
        // with NO CARRIER.
        case DialOutcome::Silent:
            mode_ = Mode::Dialing;
            due_ = Clock::time_point::max();
            break;
        // Writes a fixed line that is not a result code, and the modem stays in command mode.
        case DialOutcome::Garbage:
            line_->write("\r\n#%$@!\x01\x7f\r\n");
            break;
    }
}

// Timers: dial and answer results, rings, the "+++" guard time after the
// third plus, DTR drop, a host that went away.
void SimModem::ticks() {
    const auto now = Clock::now();
    if ((mode_ == Mode::Dialing) && now >= due_) finishDial();
    if (mode_ == Mode::Answering && now >= due_) {
        // Answering connects only when a call is there to take.
        if (ringsHeard_ > 0) {
            connect();
        } else {
            mode_ = Mode::Command;
            result("NO CARRIER", rcNoCarrier);
        }
    }
    // Rings only in command mode. Each ring pulses the ring line, stores the count in S1, sends
    // RING and schedules the next. When S0 is nonzero and reached, answering starts: with S0=2 and
    // a 400 ms interval, RINGs come at 0 and 400 ms and the answer follows answerMs later.
    if (ringsLeft_ > 0 && mode_ == Mode::Command && now >= nextRing_) {
        --ringsLeft_;
        ++ringsHeard_;
        regs_[sRingCount] = ringsHeard_;
        line_->setRing(true);
        result("RING", rcRing);
        line_->setRing(false);
        nextRing_ = now + std::chrono::milliseconds(script_.ringIntervalMs);
        if (regs_[sAutoAnswerRings] > 0 && ringsHeard_ >= regs_[sAutoAnswerRings]) {
            mode_ = Mode::Answering;
            due_ = now + std::chrono::milliseconds(script_.answerMs);
        }
    }
    // Once the last ring is over two intervals old and nothing answered, the count is cleared, so
    // a later ATA gets NO CARRIER.
    if (ringsLeft_ == 0 && mode_ == Mode::Command && ringsHeard_ > 0 &&
        now - nextRing_ > std::chrono::milliseconds(script_.ringIntervalMs * 2))
        ringsHeard_ = 0;  // the caller gave up
    // The third plus takes effect only after a further guard time with no byte; any byte meanwhile
    // resets plusCount_ in fromLine().
    if (mode_ == Mode::Online && plusCount_ == 3 &&
        now - plusAt_ >= std::chrono::milliseconds(regs_[sGuardTime] * 20)) {
        plusCount_ = 0;
        mode_ = Mode::OnlineCommand;
        result("OK", rcOk);
    }
    const bool dtr = line_->dtr();
    // Only a change of DTR from high to low while connected hangs up; DTR that stays low does
    // nothing more.
    if (lastDtr_ && !dtr && (mode_ == Mode::Online || mode_ == Mode::OnlineCommand)) hangup(true);
    lastDtr_ = dtr;
    if (remoteHangup_) {
        // The request is consumed even when not connected, so it does not carry over to a later
        // call.
        remoteHangup_ = false;
        if (mode_ == Mode::Online || mode_ == Mode::OnlineCommand) hangup(true);
    }
    // Host output is read in every mode but Command, but is only passed to the line while Online;
    // in online command mode it is discarded. A host that reports itself gone hangs up with NO
    // CARRIER.
    if (host_ && mode_ != Mode::Command) {
        const std::string out = host_->read();
        if (!out.empty() && mode_ == Mode::Online) line_->write(out);
        if (!host_->alive()) hangup(true);
    }
}

}  // namespace tvx::modem
