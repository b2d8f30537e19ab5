// Transfers through a noisy line, tvx against lrzsz in the same run: every
// row of the table is one protocol (Xmodem in its three forms, Ymodem,
// Zmodem), one fault, one line speed and one
// pairing of sender and receiver (lrzsz->lrzsz, tvx->tvx, tvx->lrzsz,
// lrzsz->tvx), all on the same seeded line, so lrzsz against itself is the
// yardstick for the rest.
//
// The line is the test suite's line simulator: each program has one end of
// a socket pair as stdin and stdout (with a small send buffer, about what a
// tty queues), and the simulator joins the other ends, paced to the baud
// rate, with the same faults both ways. (On a pty lrzsz's receivers flush
// their last reply away as they exit.)
//
// A row reports the seconds from the receiver's start to the later exit,
// the efficiency (file bytes per second over the line's baud/10), both exit
// statuses, whether the file arrived whole and what the sender put on the
// line. A row whose exit statuses do not tell the truth about the file (0
// for a broken file, or a receiver's failure for a whole one) is marked
// "LIES".
//
// Before the noise, one small file over a clean line shows what the start
// and the end of a transfer cost (Ymodem and Xmodem 1K, each pairing in
// turn).
//
// The tables are data: kProtocols, kFaults and kBauds. Options: --only
// PROTOCOL, --fault NAME, --baud N, --pairing lrzsz->tvx (and so on),
// --size-kib N (default 200), --seed N (default 1), --jobs N (rows run side
// by side, default 4), --timeout S (per row, default 300), --keep (the work
// folder with each program's stderr), --verbose (--keep, and both programs
// report as they go), --no-noise, --no-small, --small-runs N (default 5).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/transfer/linesim.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tvx::test::LineFaults;
using tvx::test::LineSim;
using tvx::test::bursts;
using tvx::test::drops;
using tvx::test::flips;

namespace {

constexpr const char* kFileName = "data.bin";
constexpr int kSocketBuffer = 4096;
// The sender starts first and empties its input as it starts: a slow start
// (a loaded machine, a sanitizer build) must not throw the first handshake
// away. The clock starts with the receiver.
constexpr int kSenderHeadStartMs = 1000;

enum class Impl { Lrzsz, Tvx };

struct Protocol {
    const char* name;  // tvx's -p
    const char* sendProg;
    std::vector<std::string> sendOpts;
    const char* recvProg;
    std::vector<std::string> recvOpts;  // lrzsz's receiver
    bool named;                         // the protocol carries the file's name and length
};

const Protocol kProtocols[] = {
    {"xmodem", "sx", {}, "rx", {}, false},
    {"xmodem-crc", "sx", {}, "rx", {"-c"}, false},
    {"xmodem-1k", "sx", {"-k"}, "rx", {"-c"}, false},
    {"ymodem", "sb", {"-k"}, "rb", {}, true},
    {"zmodem", "sz", {"-b"}, "rz", {"-b"}, true},
};

struct Fault {
    const char* name;
    LineFaults faults;
};


const Fault kFaults[] = {{"flips", flips()}, {"drops", drops()}, {"bursts", bursts()}};
const uint32_t kBauds[] = {1000000, 115200};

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
    std::string only, fault, pairing;
    uint32_t baud = 0;
    size_t size = 200 * 1024;
    unsigned seed = 1;
    int jobs = 4;
    int timeoutS = 300;
    bool keep = false;
    bool verbose = false;
    bool noise = true;
    bool small = true;
    int smallRuns = 5;
    std::string tvx;
} g_set;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::vector<std::string> commandLine(const Protocol& p, Impl impl, bool send) {
    std::vector<std::string> a;
    if (impl == Impl::Lrzsz) {
        a.push_back(send ? p.sendProg : p.recvProg);
        for (const auto& o : send ? p.sendOpts : p.recvOpts) a.push_back(o);
        a.push_back(g_set.verbose ? "-vv" : "-q");
    } else {
        a = {g_set.tvx, send ? "send" : "receive", "-p", p.name};
        if (!g_set.verbose) a.push_back("-q");
        if (!send && p.named) a.insert(a.end(), {"-o", "."});
    }
    if (send || !p.named) a.push_back(kFileName);
    return a;
}

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    bool done = false;
    int status = -1;
    Clock::time_point end{};
};

Child spawn(const std::vector<std::string>& argv, const std::string& dir, int io,
            const std::string& log) {
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(io, 0);
        dup2(io, 1);
        dup2(logFd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(logFd);
    if (c.pid > 0) c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    return c;
}

void reap(Child& c, int flags) {
    int status = 0;
    if (waitpid(c.pid, &status, flags) == c.pid) {
        c.done = true;
        c.end = Clock::now();
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
        if (::poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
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

// The file as sent; Xmodem's carries Ctrl-Z padding up to its last block.
bool whole(const std::string& path, const std::string& data, bool named) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (named) return got == data;
    return got.size() >= data.size() && got.size() - data.size() < 1024 &&
           got.compare(0, data.size(), data) == 0 &&
           got.find_first_not_of('\x1a', data.size()) == std::string::npos;
}

struct Row {
    const Protocol* p;
    const Fault* fault;
    uint32_t baud;
    Pairing pair;
    // Results.
    bool inTime = false, whole = false;
    int txStatus = -1, rxStatus = -1;
    double wall = 0;
    tvx::test::LineCounts data, replies;
};

void runRow(Row& r, const std::string& inDir, const std::string& data, const std::string& dir) {
    const std::string outDir = dir + "/out";
    fs::create_directories(outDir);
    int s[2], t[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, t) != 0) return;
    for (int fd : {s[0], s[1], t[0], t[1]})
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    LineFaults f = r.fault->faults;
    f.baud = r.baud;
    Child tx, rx;
    Clock::time_point start;
    {
        LineSim line(s[0], t[0], f, f, g_set.seed);
        tx = spawn(commandLine(*r.p, r.pair.sender, true), inDir, s[1], dir + "/send.log");
        ::close(s[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(kSenderHeadStartMs));
        start = Clock::now();
        rx = spawn(commandLine(*r.p, r.pair.receiver, false), outDir, t[1], dir + "/receive.log");
        ::close(t[1]);
        r.inTime = waitBoth(tx, rx, start + std::chrono::seconds(g_set.timeoutS));
        r.data = line.counts(0);
        r.replies = line.counts(1);
    }
    ::close(s[0]);
    ::close(t[0]);
    r.wall = seconds(std::max(tx.end, rx.end) - start);
    r.txStatus = tx.status;
    r.rxStatus = rx.status;
    r.whole = whole(outDir + "/" + kFileName, data, r.p->named);
    if (!g_set.keep) fs::remove_all(outDir);
}

std::string makeInput(const std::string& dir) {
    std::mt19937_64 rng(g_set.seed);
    std::string data(g_set.size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    fs::create_directories(dir);
    std::ofstream(dir + "/" + kFileName, std::ios::binary).write(data.data(), data.size());
    return data;
}

// One small file over a clean, unpaced line, each pairing in turn (never
// side by side: the figure is a latency): what the start and the end of a
// transfer cost. Returns the rows with tvx that failed.
int smallFiles(const std::string& work) {
    static const Fault kClean = {"clean", {}};
    static const char* const kSmallProtocols[] = {"ymodem", "xmodem-1k"};
    constexpr size_t kSmallSize = 1024;
    const std::string inDir = work + "/small-in";
    const size_t saved = g_set.size;
    g_set.size = kSmallSize;
    const std::string data = makeInput(inDir);
    g_set.size = saved;
    std::printf("\nOne %zu-byte file over a clean unpaced line, median of %d run(s)\n", kSmallSize,
                g_set.smallRuns);
    std::printf("%-10s %-13s %8s %8s\n", "protocol", "sender->recv", "seconds", "worst");
    int failures = 0;
    for (const char* name : kSmallProtocols) {
        const Protocol* p = nullptr;
        for (const auto& q : kProtocols)
            if (std::string(q.name) == name) p = &q;
        if (!p || (!g_set.only.empty() && g_set.only != name)) continue;
        double tvxTvx = 0, lrzszLrzsz = 0;
        for (const auto& pair : kPairings) {
            std::vector<double> walls;
            bool ok = true;
            for (int run = 0; run < g_set.smallRuns; ++run) {
                Row r{};
                r.p = p;
                r.fault = &kClean;
                r.baud = 0;
                r.pair = pair;
                runRow(r, inDir, data,
                       work + "/small-" + name + "-" + pairingName(pair) + std::to_string(run));
                ok = ok && r.inTime && r.whole && r.txStatus == 0 && r.rxStatus == 0;
                walls.push_back(r.wall);
            }
            std::sort(walls.begin(), walls.end());
            const double med = walls[walls.size() / 2];
            if (pair.sender == Impl::Tvx && pair.receiver == Impl::Tvx) tvxTvx = med;
            if (pair.sender == Impl::Lrzsz && pair.receiver == Impl::Lrzsz) lrzszLrzsz = med;
            if (!ok && (pair.sender == Impl::Tvx || pair.receiver == Impl::Tvx)) ++failures;
            std::printf("%-10s %-13s %8.3f %8.3f%s\n", name, pairingName(pair).c_str(), med,
                        walls.back(), ok ? "" : "  FAILED");
        }
        if (tvxTvx > 0 && lrzszLrzsz > 0)
            std::printf("  %s: tvx->tvx %.3f s, lrzsz->lrzsz %.3f s\n", name, tvxTvx, lrzszLrzsz);
    }
    return failures;
}

bool havePeer(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--only" && more)
            g_set.only = argv[++i];
        else if (a == "--fault" && more)
            g_set.fault = argv[++i];
        else if (a == "--pairing" && more)
            g_set.pairing = argv[++i];
        else if (a == "--baud" && more)
            g_set.baud = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--size-kib" && more)
            g_set.size = std::strtoul(argv[++i], nullptr, 10) * 1024;
        else if (a == "--seed" && more)
            g_set.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--jobs" && more)
            g_set.jobs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--timeout" && more)
            g_set.timeoutS = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep")
            g_set.keep = true;
        else if (a == "--no-noise")
            g_set.noise = false;
        else if (a == "--no-small")
            g_set.small = false;
        else if (a == "--small-runs" && more)
            g_set.smallRuns = std::max(1, std::atoi(argv[++i]));
        else if (a == "--verbose")
            g_set.verbose = g_set.keep = true;
        else
            return false;
    }
    return g_set.size > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr,
                     "usage: %s [--only PROTOCOL] [--fault flips|drops|bursts] [--baud N] "
                     "[--pairing SENDER->RECEIVER] [--size-kib N] [--seed N] [--jobs N] "
                     "[--timeout S] [--keep] [--verbose] [--no-noise] [--no-small] "
                     "[--small-runs N]\n",
                     argv[0]);
        return 2;
    }
    const char* env = std::getenv("TVX_BIN");
    g_set.tvx = env && *env ? env : TVX_CLI_PATH;
    for (const char* peer : {"sb", "rb", "sx", "rx", "sz", "rz"})
        if (!havePeer(peer)) {
            std::printf("noise_bench: lrzsz is not installed (%s); nothing measured\n", peer);
            return 0;
        }
    if (access(g_set.tvx.c_str(), X_OK) != 0) {
        std::printf("noise_bench: %s is missing\n", g_set.tvx.c_str());
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tvx-noise-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char* work = mkdtemp(buf.data());
    if (!work) {
        std::printf("noise_bench: cannot make a work folder\n");
        return 1;
    }
    const std::string inDir = std::string(work) + "/in";
    const std::string data = makeInput(inDir);

    int failures = g_set.small ? smallFiles(work) : 0;
    std::vector<Row> rows;
    for (const auto& p : kProtocols) {
        if (!g_set.noise) break;
        if (!g_set.only.empty() && g_set.only != p.name) continue;
        for (const auto& f : kFaults) {
            if (!g_set.fault.empty() && g_set.fault != f.name) continue;
            for (uint32_t baud : kBauds) {
                if (g_set.baud && g_set.baud != baud) continue;
                for (const auto& pair : kPairings)
                    if (g_set.pairing.empty() || g_set.pairing == pairingName(pair)) {
                        Row r{};
                        r.p = &p;
                        r.fault = &f;
                        r.baud = baud;
                        r.pair = pair;
                        rows.push_back(r);
                    }
            }
        }
    }
    if (!rows.empty())
        std::printf(
            "\nNoise: %zu KiB random file, seed %u, the same faults both ways, %d row(s) side by "
            "side\n",
            g_set.size >> 10, g_set.seed, g_set.jobs);
    std::atomic<size_t> next{0};
    std::mutex printLock;
    std::vector<std::thread> workers;
    for (int j = 0; j < g_set.jobs; ++j)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < rows.size();) {
                Row& r = rows[i];
                const std::string dir = std::string(work) + "/" + std::to_string(i);
                runRow(r, inDir, data, dir);
                std::lock_guard<std::mutex> g(printLock);
                std::fprintf(stderr, "  %s %s %u %s: %.1f s\n", r.p->name, r.fault->name, r.baud,
                             pairingName(r.pair).c_str(), r.wall);
            }
        });
    for (auto& w : workers) w.join();

    if (!rows.empty())
        std::printf("%-10s %-6s %8s %-13s %8s %7s %4s %4s %-5s %7s %s\n", "protocol", "fault",
                    "baud", "sender->recv", "seconds", "eff", "tx", "rx", "file", "sent",
                    "faults (data/replies)");
    for (const Row& r : rows) {
        const double eff =
            r.inTime && r.baud ? static_cast<double>(g_set.size) / r.wall / (r.baud / 10.0) : 0.0;
        const bool ok = r.inTime && r.whole && r.txStatus == 0 && r.rxStatus == 0;
        // An exit status that says the opposite of what happened to the file.
        const bool lies = (r.whole && r.inTime && r.rxStatus != 0) ||
                          (!r.whole && (r.txStatus == 0 && r.rxStatus == 0));
        if (!ok && (r.pair.sender == Impl::Tvx || r.pair.receiver == Impl::Tvx)) ++failures;
        const size_t dataFaults = r.data.flipped + r.data.dropped + r.data.bursts;
        const size_t replyFaults = r.replies.flipped + r.replies.dropped + r.replies.bursts;
        char secs[16];
        if (r.inTime)
            std::snprintf(secs, sizeof secs, "%.1f", r.wall);
        else
            std::snprintf(secs, sizeof secs, ">%d", g_set.timeoutS);
        // "sent": what the sender put on the line, in KiB (the file again
        // after every restart).
        std::printf("%-10s %-6s %8u %-13s %8s %6.1f%% %4d %4d %-5s %6zuK %zu/%zu%s\n", r.p->name,
                    r.fault->name, r.baud, pairingName(r.pair).c_str(), secs, eff * 100, r.txStatus,
                    r.rxStatus, r.whole ? "whole" : "BAD", r.data.in >> 10, dataFaults, replyFaults,
                    lies ? "  LIES"
                    : ok ? ""
                         : "  FAILED");
    }
    if (g_set.keep)
        std::printf("\nwork folder kept: %s\n", work);
    else
        fs::remove_all(work);
    if (failures) std::printf("\n%d row(s) with tvx did not complete cleanly\n", failures);
    return failures ? 1 : 0;
}
