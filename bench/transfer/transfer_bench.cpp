// File transfer against lrzsz in the same run: Zmodem (sz/rz), Ymodem (sb/rb)
// and Xmodem 1K (sx -k/rx) against `tvx send` and `tvx receive`, for the four
// pairings lrzsz->lrzsz, tvx->tvx, tvx->lrzsz and lrzsz->tvx.
//
//  - Unlimited speed, a 32 MiB random file: throughput and the CPU-seconds of
//    both processes (wait4), ours over lrzsz's as ratios.
//  - Paced to 115200 baud, a 1 MiB file: efficiency, the payload bytes per
//    second over the line's baud/10 bytes per second.
//  - Paced with line faults (--fault flip|drop|burst, each way, from --seed):
//    flipped bits at 2 per 10,000 bytes, dropped bytes at 1 per 10,000, or
//    bursts of 64 random bytes at 2 per 100,000; the same efficiency, so
//    recovery is compared with lrzsz's on the same line and seed.
//
// Each program has a line end of its own and a relay in this process joins
// the two: by default both tvx and lrzsz get one end of a socket pair as
// stdin and stdout, so both sides of a comparison run on the same kind of
// line. (On a pty lrzsz's receivers lose their last reply, as they flush
// their tty when they exit, and the sender waits out a timeout; --tvx-pty
// has tvx open the slave of a pty with -d instead.) Paced, the relay forwards at most baud/10 bytes
// per second each way from a token bucket refilled every millisecond, so both pairs see the same
// line. Every received file is compared with the one sent: a transfer that breaks the file is
// reported as a failure, not as a number.
//
// Clock: from the start of the receiver (the sender starts a little earlier
// and waits for it, so no handshake is lost to its start-up) to the exit of
// the later of the two.
//
// Options: --runs N (unlimited runs per case, default 3), --paced-runs N
// (default 1; the paced cases of one round run side by side), --only
// zmodem|ymodem|xmodem-1k, --same (only lrzsz->lrzsz and tvx->tvx),
// --no-unlimited, --no-paced, --size-mib N, --paced-kib N, --baud N,
// --fault flip|drop|burst, --seed N, --pairs LIST (of lrzsz->lrzsz,
// tvx->tvx, tvx->lrzsz, lrzsz->tvx, comma-separated),
// --tvx-pty (tvx with -d on a pty), --lrzsz-pty (lrzsz on a pty: its
// receivers may lose their last reply), --keep (leave the work folder and
// the programs' stderr, with tvx's progress).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kFileName = "data.bin";
constexpr size_t kRelayBuffer = 64 * 1024;
constexpr int kSocketBufferPaced = 4096;  // about what a tty queues
constexpr double kBurstSeconds = 0.002;   // what an idle paced line may send at once
constexpr int kPacedTickMs = 1;
constexpr int kSenderHeadStartMs = 300;
constexpr int kUnlimitedTimeoutMs = 180000;
constexpr int kPacedSlackMs = 60000;  // on top of the time the bytes take

enum class Impl { Lrzsz, Tvx };

struct Protocol {
    const char* name;  // tvx's -p
    const char* sendProg;
    std::vector<std::string> sendOpts;
    const char* recvProg;
    std::vector<std::string> recvOpts;
    bool named;  // the protocol carries the file's name
};

const Protocol kProtocols[] = {
    {"zmodem", "sz", {}, "rz", {}, true},
    {"ymodem", "sb", {"-k"}, "rb", {}, true},
    {"xmodem-1k", "sx", {"-k"}, "rx", {"-c"}, false},
};

struct Pairing {
    Impl sender, receiver;
};

const Pairing kPairings[] = {
    {Impl::Lrzsz, Impl::Lrzsz},
    {Impl::Tvx, Impl::Tvx},
    {Impl::Tvx, Impl::Lrzsz},
    {Impl::Lrzsz, Impl::Tvx},
};

const char* implName(Impl i) {
    return i == Impl::Tvx ? "tvx" : "lrzsz";
}

std::string pairingName(const Pairing& p) {
    return std::string(implName(p.sender)) + "->" + implName(p.receiver);
}

struct Settings {
    int runs = 3;
    int pacedRuns = 1;
    std::string only;
    bool same = false;
    bool unlimited = true;
    bool paced = true;
    size_t bigSize = 32u << 20;
    size_t pacedSize = 1u << 20;
    int baud = 115200;
    std::string fault;  // "", "flip", "drop" or "burst"
    unsigned seed = 1;
    std::string pairs;  // "": all
    bool tvxStdio = true;
    bool lrzszPty = false;
    bool keep = false;
    std::string tvx;
};

Settings g_set;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ---- line ends ----

// One program's end of the line. The relay works on relayFd; the program
// either opens path (a pty slave, held open here so the master never hangs
// up) or takes childFd as stdin and stdout. Every descriptor is close-on-exec,
// so runs started side by side never hold each other's line.
class Endpoint {
  public:
    Endpoint(bool pty, bool paced) {
        if (pty) {
            relayFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[128];
            if (relayFd_ < 0 || grantpt(relayFd_) != 0 || unlockpt(relayFd_) != 0 ||
                ptsname_r(relayFd_, name, sizeof name) != 0)
                return;
            path_ = name;
            slaveFd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios t{};
            tcgetattr(slaveFd_, &t);
            cfmakeraw(&t);
            tcsetattr(slaveFd_, TCSANOW, &t);
            // lrzsz on a pty (--lrzsz-pty) has the slave as stdin and stdout.
            childFd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
            relayFd_ = sv[0];
            childFd_ = sv[1];
            if (paced)
                for (int fd : sv)
                    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferPaced,
                               sizeof kSocketBufferPaced);
        }
        setNonBlocking(relayFd_);
    }
    ~Endpoint() {
        for (int fd : {relayFd_, childFd_, slaveFd_})
            if (fd >= 0) ::close(fd);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    bool ok() const { return relayFd_ >= 0 && (childFd_ >= 0 || slaveFd_ >= 0); }
    int relayFd() const { return relayFd_; }
    int childFd() const { return childFd_; }
    const std::string& path() const { return path_; }
    // Once the program has its copy.
    void dropChildFd() {
        if (childFd_ >= 0) ::close(childFd_);
        childFd_ = -1;
    }

  private:
    int relayFd_ = -1, childFd_ = -1, slaveFd_ = -1;
    std::string path_;
};

// ---- the relay ----

// Faults a line injects into what it carries, per byte.
struct Faults {
    double flip = 0;   // a flipped bit
    double drop = 0;   // a lost byte
    double burst = 0;  // a burst of kBurstLen random bytes after it
};
constexpr size_t kBurstLen = 64;

Faults faultsOf(const std::string& kind) {
    if (kind == "flip") return {2e-4, 0, 0};
    if (kind == "drop") return {0, 1e-4, 0};
    if (kind == "burst") return {0, 0, 2e-5};
    return {};
}

// Joins two line ends, both ways; paced, each way carries at most
// bytesPerSecond, with the faults given (seeded, each way its own stream).
class Relay {
  public:
    Relay(int a, int b, double bytesPerSecond, Faults faults = {}, unsigned seed = 1)
        : rate_(bytesPerSecond), faults_(faults) {
        dirs_[0].src = a;
        dirs_[0].dst = b;
        dirs_[1].src = b;
        dirs_[1].dst = a;
        dirs_[0].rng.seed(seed);
        dirs_[1].rng.seed(seed * 7919u + 1);
        for (auto& d : dirs_) d.buf.resize(kRelayBuffer);
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) { /* the thread still ends at its next tick */
        }
        thread_.join();
        ::close(stop_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

  private:
    struct Direction {
        int src = -1, dst = -1;
        std::vector<char> buf;
        size_t head = 0, tail = 0;
        bool srcOpen = true;
        bool dstDead = false;
        double tokens = 0;
        std::mt19937 rng;
        std::vector<char> spare;
        size_t pending() const { return tail - head; }
    };

    bool paced() const { return rate_ > 0; }
    bool faulty() const { return faults_.flip > 0 || faults_.drop > 0 || faults_.burst > 0; }

    // Passes the n bytes just read through the faults.
    void injure(Direction& d, size_t n) {
        std::uniform_real_distribution<double> u(0, 1);
        d.spare.clear();
        for (size_t i = 0; i < n; ++i) {
            char c = d.buf[i];
            if (faults_.drop > 0 && u(d.rng) < faults_.drop) continue;
            if (faults_.flip > 0 && u(d.rng) < faults_.flip)
                c = static_cast<char>(c ^ (1 << (d.rng() % 8)));
            d.spare.push_back(c);
            if (faults_.burst > 0 && u(d.rng) < faults_.burst)
                for (size_t k = 0; k < kBurstLen; ++k)
                    d.spare.push_back(static_cast<char>(d.rng() & 0xFF));
        }
        if (d.spare.size() > d.buf.size()) d.buf.resize(d.spare.size());
        std::copy(d.spare.begin(), d.spare.end(), d.buf.begin());
        d.tail = d.spare.size();
    }

    void flush(Direction& d) {
        while (d.pending() > 0) {
            const ssize_t w = ::write(d.dst, d.buf.data() + d.head, d.pending());
            if (w > 0) {
                d.head += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
            d.dstDead = true;  // the program has gone: its bytes go nowhere
            break;
        }
        d.head = d.tail = 0;
    }

    void fill(Direction& d) {
        size_t allowed = d.buf.size();
        if (paced()) allowed = std::min(allowed, static_cast<size_t>(d.tokens));
        if (allowed == 0) return;
        const ssize_t r = ::read(d.src, d.buf.data(), allowed);
        if (r > 0) {
            d.head = 0;
            d.tail = static_cast<size_t>(r);
            d.tokens -= static_cast<double>(r);
            if (faulty()) injure(d, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            d.srcOpen = false;
        }
        // The line ran dry: what it did not send while idle is not owed.
        if (paced() && static_cast<size_t>(std::max<ssize_t>(r, 0)) < allowed)
            d.tokens = std::min(d.tokens, burst());
        if (d.dstDead) d.head = d.tail = 0;
        flush(d);
    }

    double burst() const { return std::max(1.0, rate_ * kBurstSeconds); }

    void run() {
        auto last = Clock::now();
        for (;;) {
            if (paced()) {
                const auto now = Clock::now();
                const double dt = seconds(now - last);
                last = now;
                for (auto& d : dirs_) {
                    d.tokens += dt * rate_;
                    // A receiver that does not read holds the line: no credit.
                    if (d.pending() > 0 || !d.srcOpen) d.tokens = std::min(d.tokens, burst());
                }
            }
            pollfd fds[5];
            int which[5];
            nfds_t n = 0;
            for (int i = 0; i < 2; ++i) {
                Direction& d = dirs_[i];
                if (d.pending() > 0) {
                    fds[n] = {d.dst, POLLOUT, 0};
                    which[n++] = i;
                } else if (d.srcOpen && (!paced() || d.tokens >= 1)) {
                    fds[n] = {d.src, POLLIN, 0};
                    which[n++] = i;
                }
            }
            fds[n] = {stop_, POLLIN, 0};
            which[n++] = -1;
            const int r = ::poll(fds, n, paced() ? kPacedTickMs : -1);
            if (r < 0 && errno != EINTR) return;
            for (nfds_t k = 0; k < n; ++k) {
                if (which[k] < 0) {
                    if (fds[k].revents) return;
                    continue;
                }
                Direction& d = dirs_[which[k]];
                if (fds[k].events == POLLOUT) {
                    if (fds[k].revents) flush(d);
                } else if (fds[k].revents) {
                    fill(d);
                } else if (paced()) {
                    d.tokens = std::min(d.tokens, burst());  // idle this tick
                }
            }
        }
    }

    double rate_;
    Faults faults_;
    Direction dirs_[2];
    int stop_ = -1;
    std::thread thread_;
};

// ---- the programs ----

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    bool done = false;
    int status = 0;
    double cpu = 0;
    Clock::time_point end{};
};

std::vector<std::string> commandLine(const Protocol& p, Impl impl, bool send, const Endpoint& e) {
    std::vector<std::string> a;
    if (impl == Impl::Lrzsz) {
        a.push_back(send ? p.sendProg : p.recvProg);
        for (const auto& o : send ? p.sendOpts : p.recvOpts) a.push_back(o);
        a.push_back("-q");
        if (send || !p.named) a.push_back(kFileName);
        return a;
    }
    a = {g_set.tvx, send ? "send" : "receive", "-p", p.name};
    if (!g_set.keep) a.push_back("-q");
    if (!g_set.tvxStdio) {
        a.push_back("-d");
        a.push_back(e.path());
    }
    if (send || !p.named)
        a.push_back(kFileName);
    else
        a.insert(a.end(), {"-o", "."});
    return a;
}

// Starts argv in dir with io (or nothing, -1) as stdin and stdout, stderr
// into log.
Child spawn(const std::vector<std::string>& argv, const std::string& dir, Endpoint& e, int io,
            const std::string& log) {
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(io >= 0 ? io : nullFd, 0);
        dup2(io >= 0 ? io : logFd, 1);
        dup2(logFd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    e.dropChildFd();
    if (c.pid > 0) c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    return c;
}

void reap(Child& c, int flags) {
    int status = 0;
    rusage ru{};
    if (wait4(c.pid, &status, flags, &ru) == c.pid) {
        c.done = true;
        c.end = Clock::now();
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        c.cpu = cpuSeconds(ru);
        ::close(c.pidfd);
    }
}

// Waits for both until the deadline; kills what is left. False on a timeout.
bool waitBoth(Child& a, Child& b, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[2];
        Child* who[2];
        nfds_t n = 0;
        for (Child* c : {&a, &b})
            if (!c->done) {
                fds[n] = {c->pidfd, POLLIN, 0};
                who[n++] = c;
            }
        if (n == 0) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int r = ::poll(fds, n, static_cast<int>(left));
        if (r < 0 && errno != EINTR) break;
        for (nfds_t k = 0; k < n; ++k)
            if (fds[k].revents) reap(*who[k], WNOHANG);
    }
    for (Child* c : {&a, &b})
        if (!c->done) {
            kill(c->pid, SIGKILL);
            reap(*c, 0);
        }
    return false;
}

// ---- one transfer ----

struct Result {
    bool ok = false;
    std::string why;
    double wall = 0;
    double cpuSend = 0, cpuRecv = 0;
};

std::string tail(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const size_t cut = s.size() > 200 ? s.size() - 200 : 0;
    std::string t = s.substr(cut);
    for (char& ch : t)
        if (static_cast<unsigned char>(ch) < ' ') ch = ' ';
    return t;
}

bool sameFile(const std::string& path, const std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return got == data;
}

Result transfer(const Protocol& p, const Pairing& pair, double bytesPerSecond,
                const std::string& inDir, const std::string& data, const std::string& runDir,
                int timeoutMs) {
    Result res;
    const std::string outDir = runDir + "/out";
    fs::create_directories(outDir);
    const bool paced = bytesPerSecond > 0;
    auto onPty = [](Impl impl) { return impl == Impl::Tvx ? !g_set.tvxStdio : g_set.lrzszPty; };
    const bool sendPty = onPty(pair.sender);
    const bool recvPty = onPty(pair.receiver);
    Endpoint se(sendPty, paced), re(recvPty, paced);
    if (!se.ok() || !re.ok()) {
        res.why = "cannot make the line";
        return res;
    }
    const auto sendArgs = commandLine(p, pair.sender, true, se);
    const auto recvArgs = commandLine(p, pair.receiver, false, re);
    Relay relay(se.relayFd(), re.relayFd(), bytesPerSecond,
                paced ? faultsOf(g_set.fault) : Faults{}, g_set.seed);
    // tvx with -d has no business with stdin and stdout.
    auto io = [](Impl impl, const Endpoint& e) {
        return impl == Impl::Tvx && !g_set.tvxStdio ? -1 : e.childFd();
    };
    Child tx = spawn(sendArgs, inDir, se, io(pair.sender, se), runDir + "/send.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(kSenderHeadStartMs));
    const auto start = Clock::now();
    Child rx = spawn(recvArgs, outDir, re, io(pair.receiver, re), runDir + "/receive.log");
    if (tx.pid < 0 || rx.pid < 0 || tx.pidfd < 0 || rx.pidfd < 0) {
        res.why = "cannot start the programs";
        waitBoth(tx, rx, Clock::now());
        return res;
    }
    const bool inTime = waitBoth(tx, rx, start + std::chrono::milliseconds(timeoutMs));
    res.wall = seconds(std::max(tx.end, rx.end) - start);
    res.cpuSend = tx.cpu;
    res.cpuRecv = rx.cpu;
    if (!inTime)
        res.why = "timed out";
    else if (tx.status != 0)
        res.why = "sender exit " + std::to_string(tx.status) + ": " + tail(runDir + "/send.log");
    else if (rx.status != 0)
        res.why =
            "receiver exit " + std::to_string(rx.status) + ": " + tail(runDir + "/receive.log");
    else if (!sameFile(outDir + "/" + kFileName, data))
        res.why = "the received file differs from the one sent";
    else
        res.ok = true;
    if (!g_set.keep) fs::remove_all(outDir);
    return res;
}

// ---- reporting ----

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Case {
    const Protocol* p;
    Pairing pair;
    std::vector<Result> runs;
    bool failed() const {
        return std::any_of(runs.begin(), runs.end(), [](const Result& r) { return !r.ok; });
    }
    std::vector<double> get(double (*f)(const Result&)) const {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(f(r));
        return v;
    }
};

int g_failures = 0;

void reportFailures(const Case& c) {
    for (size_t i = 0; i < c.runs.size(); ++i)
        if (!c.runs[i].ok) {
            ++g_failures;
            std::printf("  FAILED %s %s run %zu: %s\n", c.p->name, pairingName(c.pair).c_str(),
                        i + 1, c.runs[i].why.c_str());
        }
}

const Case* findCase(const std::vector<Case>& cases, const Protocol* p, Impl s, Impl r) {
    for (const auto& c : cases)
        if (c.p == p && c.pair.sender == s && c.pair.receiver == r) return &c;
    return nullptr;
}

std::vector<Pairing> pairings() {
    std::vector<Pairing> v;
    for (const auto& pr : kPairings) {
        if (g_set.same && pr.sender != pr.receiver) continue;
        if (!g_set.pairs.empty() &&
            ("," + g_set.pairs + ",").find("," + pairingName(pr) + ",") == std::string::npos)
            continue;
        v.push_back(pr);
    }
    return v;
}

std::vector<const Protocol*> protocols() {
    std::vector<const Protocol*> v;
    for (const auto& p : kProtocols)
        if (g_set.only.empty() || g_set.only == p.name) v.push_back(&p);
    return v;
}

std::string makeInput(const std::string& dir, size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&data[i], &v, std::min<size_t>(8, size - i));
    }
    fs::create_directories(dir);
    std::ofstream(dir + "/" + kFileName, std::ios::binary).write(data.data(), data.size());
    return data;
}

void unlimited(const std::string& work) {
    const std::string inDir = work + "/big";
    const std::string data = makeInput(inDir, g_set.bigSize, 1);
    const double mb = static_cast<double>(g_set.bigSize) / 1e6;
    std::vector<Case> cases;
    for (const Protocol* p : protocols())
        for (const auto& pair : pairings()) cases.push_back({p, pair, {}});
    // Rounds over every case, so a slow spell on the machine spreads over all.
    for (int run = 0; run < g_set.runs; ++run)
        for (auto& c : cases) {
            const std::string dir =
                work + "/u-" + c.p->name + "-" + pairingName(c.pair) + "-" + std::to_string(run);
            c.runs.push_back(transfer(*c.p, c.pair, 0, inDir, data, dir, kUnlimitedTimeoutMs));
            std::fprintf(stderr, "  %s %s: %s %.2f s\n", c.p->name, pairingName(c.pair).c_str(),
                         c.runs.back().ok ? "ok" : "FAILED", c.runs.back().wall);
        }

    std::printf("\nUnlimited speed, %zu MiB random file, %d run(s) each; MB = 10^6 bytes\n",
                g_set.bigSize >> 20, g_set.runs);
    std::printf("%-10s %-13s %8s %8s %9s %9s %9s %9s\n", "protocol", "sender->recv", "MB/s med",
                "MB/s max", "CPU send", "CPU recv", "CPU sum", "CPU min");
    for (const auto& c : cases) {
        if (c.failed()) {
            reportFailures(c);
            continue;
        }
        const auto walls = c.get([](const Result& r) { return r.wall; });
        const auto cs = c.get([](const Result& r) { return r.cpuSend; });
        const auto cr = c.get([](const Result& r) { return r.cpuRecv; });
        const auto sum = c.get([](const Result& r) { return r.cpuSend + r.cpuRecv; });
        std::printf("%-10s %-13s %8.1f %8.1f %8.2fs %8.2fs %8.2fs %8.2fs\n", c.p->name,
                    pairingName(c.pair).c_str(), mb / median(walls),
                    mb / *std::min_element(walls.begin(), walls.end()), median(cs), median(cr),
                    median(sum), *std::min_element(sum.begin(), sum.end()));
    }
    std::printf(
        "\ntvx->tvx over lrzsz->lrzsz (medians; target throughput >= 1.0x at CPU <= 1.0x,"
        " aim 1.5x at 0.7x):\n");
    for (const Protocol* p : protocols()) {
        const Case* l = findCase(cases, p, Impl::Lrzsz, Impl::Lrzsz);
        const Case* t = findCase(cases, p, Impl::Tvx, Impl::Tvx);
        if (!l || !t || l->failed() || t->failed()) {
            std::printf("  %-10s not measured\n", p->name);
            continue;
        }
        const auto sumOf = [](const Case* c) {
            return median(c->get([](const Result& r) { return r.cpuSend + r.cpuRecv; }));
        };
        const auto wallOf = [](const Case* c) {
            return median(c->get([](const Result& r) { return r.wall; }));
        };
        const double tput = wallOf(l) / wallOf(t);
        const double cpu = sumOf(t) / sumOf(l);
        std::printf("  %-10s throughput %.2fx  CPU %.2fx  %s\n", p->name, tput, cpu,
                    tput >= 1.0 && cpu <= 1.0 ? "meets the target" : "BELOW the target");
    }
}

void pacedRuns(const std::string& work) {
    const std::string inDir = work + "/small";
    const std::string data = makeInput(inDir, g_set.pacedSize, 2);
    const double lineRate = g_set.baud / 10.0;
    const int timeoutMs =
        static_cast<int>(static_cast<double>(g_set.pacedSize) / lineRate * 1000) + kPacedSlackMs;
    std::vector<Case> cases;
    for (const Protocol* p : protocols())
        for (const auto& pair : pairings()) cases.push_back({p, pair, {}});
    std::fprintf(stderr, "  paced: %zu transfers side by side, about %.0f s per round\n",
                 cases.size(), static_cast<double>(g_set.pacedSize) / lineRate);
    for (int run = 0; run < g_set.pacedRuns; ++run) {
        std::vector<Result> results(cases.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < cases.size(); ++i)
            threads.emplace_back([&, i] {
                const Case& c = cases[i];
                const std::string dir = work + "/p-" + c.p->name + "-" + pairingName(c.pair) + "-" +
                                        std::to_string(run);
                results[i] = transfer(*c.p, c.pair, lineRate, inDir, data, dir, timeoutMs);
            });
        for (auto& t : threads) t.join();
        for (size_t i = 0; i < cases.size(); ++i) cases[i].runs.push_back(results[i]);
    }

    const auto eff = [&](const Result& r) {
        return static_cast<double>(g_set.pacedSize) / r.wall / lineRate;
    };
    std::printf(
        "\nPaced at %d baud (%.0f bytes/s each way), %zu KiB random file, %d run(s)%s%s"
        "\n",
        g_set.baud, lineRate, g_set.pacedSize >> 10, g_set.pacedRuns,
        g_set.fault.empty() ? "" : ", faults: ", g_set.fault.c_str());
    std::printf("%-10s %-13s %9s %11s %11s\n", "protocol", "sender->recv", "seconds", "efficiency",
                "best");
    std::map<std::string, double> effMedian;
    for (const auto& c : cases) {
        if (c.failed()) {
            reportFailures(c);
            continue;
        }
        std::vector<double> e, w;
        for (const auto& r : c.runs) {
            e.push_back(eff(r));
            w.push_back(r.wall);
        }
        const double em = median(e);
        effMedian[std::string(c.p->name) + pairingName(c.pair)] = em;
        std::printf("%-10s %-13s %9.2f %10.2f%% %10.2f%%\n", c.p->name, pairingName(c.pair).c_str(),
                    median(w), em * 100, *std::max_element(e.begin(), e.end()) * 100);
    }
    std::printf("\ntvx->tvx minus lrzsz->lrzsz, efficiency (target: -1.0 point or better):\n");
    for (const Protocol* p : protocols()) {
        const std::string n = p->name;
        if (!effMedian.count(n + "lrzsz->lrzsz") || !effMedian.count(n + "tvx->tvx")) {
            std::printf("  %-10s not measured\n", p->name);
            continue;
        }
        const double d = (effMedian[n + "tvx->tvx"] - effMedian[n + "lrzsz->lrzsz"]) * 100;
        std::printf("  %-10s %+.2f points  %s\n", p->name, d,
                    d >= -1.0 ? "meets the target" : "BELOW the target");
    }
}

bool havePeer(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto num = [&](long& out) {
            if (i + 1 >= argc) return false;
            out = std::strtol(argv[++i], nullptr, 10);
            return out > 0;
        };
        long v = 0;
        if (a == "--runs" && num(v))
            g_set.runs = static_cast<int>(v);
        else if (a == "--paced-runs" && num(v))
            g_set.pacedRuns = static_cast<int>(v);
        else if (a == "--size-mib" && num(v))
            g_set.bigSize = static_cast<size_t>(v) << 20;
        else if (a == "--paced-kib" && num(v))
            g_set.pacedSize = static_cast<size_t>(v) << 10;
        else if (a == "--baud" && num(v))
            g_set.baud = static_cast<int>(v);
        else if (a == "--seed" && num(v))
            g_set.seed = static_cast<unsigned>(v);
        else if (a == "--fault" && i + 1 < argc &&
                 (std::string(argv[i + 1]) == "flip" || std::string(argv[i + 1]) == "drop" ||
                  std::string(argv[i + 1]) == "burst"))
            g_set.fault = argv[++i];
        else if (a == "--pairs" && i + 1 < argc)
            g_set.pairs = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            g_set.only = argv[++i];
        else if (a == "--same")
            g_set.same = true;
        else if (a == "--no-unlimited")
            g_set.unlimited = false;
        else if (a == "--no-paced")
            g_set.paced = false;
        else if (a == "--tvx-pty")
            g_set.tvxStdio = false;
        else if (a == "--lrzsz-pty")
            g_set.lrzszPty = true;
        else if (a == "--keep")
            g_set.keep = true;
        else
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr,
                     "usage: %s [--runs N] [--paced-runs N] [--only PROTOCOL] [--same] "
                     "[--no-unlimited] [--no-paced] [--size-mib N] [--paced-kib N] [--baud N] "
                     "[--fault flip|drop|burst] [--seed N] [--pairs LIST] [--tvx-pty] "
                     "[--lrzsz-pty] [--keep]\n",
                     argv[0]);
        return 2;
    }
    const char* env = std::getenv("TVX_BIN");
    g_set.tvx = env && *env ? env : TVX_CLI_PATH;
    for (const char* peer : {"sz", "rz", "sb", "rb", "sx", "rx"})
        if (!havePeer(peer)) {
            std::printf("transfer_bench: lrzsz is not installed (%s); nothing measured\n", peer);
            return 0;
        }
    if (access(g_set.tvx.c_str(), X_OK) != 0) {
        std::printf("transfer_bench: %s is missing\n", g_set.tvx.c_str());
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the progress on stderr
    signal(SIGPIPE, SIG_IGN);             // a program that has gone closes its end of the line
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tvx-transfer-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char* work = mkdtemp(buf.data());
    if (!work) {
        std::printf("transfer_bench: cannot make a work folder\n");
        return 1;
    }
    std::printf("tvx: %s (%s); lrzsz on %s\n", g_set.tvx.c_str(),
                g_set.tvxStdio ? "stdin/stdout on a socket pair" : "a pty, -d",
                g_set.lrzszPty ? "a pty" : "a socket pair");
    if (g_set.unlimited) unlimited(work);
    if (g_set.paced) pacedRuns(work);
    if (g_set.keep)
        std::printf("\nwork folder kept: %s\n", work);
    else
        fs::remove_all(work);
    if (g_failures) std::printf("\n%d transfer(s) FAILED\n", g_failures);
    return g_failures ? 1 : 0;
}
