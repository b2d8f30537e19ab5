// The line simulator of the transfer tests and benchmarks: joins two line
// ends (pty masters or sockets) and copies each way with seeded faults,
// paced to a baud rate when asked. No test framework here, so the
// benchmarks run the same line as the tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tvx::test {

// Faults the line simulator injects, per direction, from a seed. Every
// per-byte chance is drawn in the order the bytes pass, so one seed gives
// the same faults at the same places of the stream whatever the chunking.
struct LineFaults {
    double bitFlip = 0;       // chance per byte of one flipped bit
    double drop = 0;          // chance per byte that it is lost
    double garbage = 0;       // chance per chunk of a burst of 1..16 random bytes
    uint32_t silenceMs = 0;   // one silence of this length ...
    size_t silenceAfter = 0;  // ... after this many bytes (0: none)
    double burst = 0;         // chance per byte of a burst of burstLen random bytes after it
    size_t burstLen = 64;
    uint32_t baud = 0;  // pace to this rate, 10 bits a byte (0: as fast as the ptys go)
};

// The three standard noisy lines of the noise tests and the noise bench:
// flipped bits at 2 per 10,000 bytes, dropped bytes at 1 per 10,000, and
// bursts of 64 garbage bytes at 2 per 100,000.
inline LineFaults flips() {
    LineFaults f;
    f.bitFlip = 2e-4;
    return f;
}
inline LineFaults drops() {
    LineFaults f;
    f.drop = 1e-4;
    return f;
}
inline LineFaults bursts() {
    LineFaults f;
    f.burst = 2e-5;
    f.burstLen = 64;
    return f;
}

// What one direction of the line did.
struct LineCounts {
    size_t in = 0;       // bytes read from the sending side
    size_t flipped = 0;  // bytes passed with a flipped bit
    size_t dropped = 0;
    size_t bursts = 0;  // bursts and chunks of garbage added
};

// Joins the masters of two ptys, copying each way on a thread of its own
// with the faults given. Paced, a direction hands on no more than baud/10
// bytes a second, in slices of about a millisecond, and reads no more than
// a slice at a time, so the sending side feels the line's rate as a real
// one would make it feel.
class LineSim {
  public:
    LineSim(int a, int b, LineFaults ab, LineFaults ba, unsigned seed)
        : dirs_{{a, b, ab, std::mt19937(seed), {}, {}},
                {b, a, ba, std::mt19937(seed * 7919u + 1), {}, {}}} {
        // A side that has stopped reading must not block the line for good:
        // the writes wait in poll, where the stop is seen.
        for (int fd : {a, b}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (auto& d : dirs_) d.thread = std::thread([this, &d] { run(d); });
    }
    ~LineSim() {
        stop_ = true;
        for (auto& d : dirs_) d.thread.join();
    }
    LineSim(const LineSim&) = delete;
    LineSim& operator=(const LineSim&) = delete;

    // Counts so far; 0 is a to b. Read them once the transfer has ended.
    LineCounts counts(int dir) const {
        std::lock_guard<std::mutex> g(countsLock_);
        return dirs_[dir].counts;
    }

  private:
    using Clock = std::chrono::steady_clock;

    struct Direction {
        int from, to;
        LineFaults f;
        std::mt19937 rng;
        LineCounts counts;
        std::thread thread;
    };

    // Bytes of one slice of line time (about a millisecond), at least 1.
    static size_t sliceBytes(uint32_t baud) { return baud ? std::max<size_t>(1, baud / 10000) : 0; }

    bool put(int to, const char* p, size_t n) {
        size_t done = 0;
        while (done < n && !stop_) {
            const ssize_t w = ::write(to, p + done, n - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
            } else {
                pollfd pf{to, POLLOUT, 0};
                ::poll(&pf, 1, 20);
            }
        }
        return done == n;
    }

    void run(Direction& d) {
        const LineFaults& f = d.f;
        std::uniform_real_distribution<double> u(0, 1);
        size_t count = 0;
        // Paced: when the line has sent everything handed to it so far.
        Clock::time_point lineFree = Clock::now();
        const size_t readMax = f.baud ? std::max<size_t>(16, sliceBytes(f.baud) * 4) : 4096;
        std::vector<uint8_t> buf(readMax);
        std::string out;
        while (!stop_) {
            pollfd pf{d.from, POLLIN, 0};
            if (::poll(&pf, 1, 20) <= 0) continue;
            if (pf.revents & (POLLHUP | POLLERR) && !(pf.revents & POLLIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const ssize_t n = ::read(d.from, buf.data(), buf.size());
            if (n <= 0) continue;
            out.clear();
            LineCounts c;
            c.in = static_cast<size_t>(n);
            for (ssize_t i = 0; i < n; ++i) {
                uint8_t ch = buf[static_cast<size_t>(i)];
                ++count;
                if (f.silenceAfter && count == f.silenceAfter) {
                    if (!put(d.to, out.data(), out.size())) return;
                    out.clear();
                    std::this_thread::sleep_for(std::chrono::milliseconds(f.silenceMs));
                    lineFree = Clock::now();
                }
                if (f.drop > 0 && u(d.rng) < f.drop) {
                    ++c.dropped;
                    continue;
                }
                if (f.bitFlip > 0 && u(d.rng) < f.bitFlip) {
                    ch ^= static_cast<uint8_t>(1u << (d.rng() % 8));
                    ++c.flipped;
                }
                out.push_back(static_cast<char>(ch));
                if (f.burst > 0 && u(d.rng) < f.burst) {
                    ++c.bursts;
                    for (size_t k = 0; k < f.burstLen; ++k)
                        out.push_back(static_cast<char>(d.rng() & 0xFF));
                }
            }
            if (f.garbage > 0 && u(d.rng) < f.garbage) {
                ++c.bursts;
                const size_t len = 1 + d.rng() % 16;
                for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>(d.rng() & 0xFF));
            }
            {
                std::lock_guard<std::mutex> g(countsLock_);
                d.counts.in += c.in;
                d.counts.flipped += c.flipped;
                d.counts.dropped += c.dropped;
                d.counts.bursts += c.bursts;
            }
            if (!f.baud) {
                if (!put(d.to, out.data(), out.size())) return;
                continue;
            }
            // An idle line owes nothing: its clock starts again now.
            const auto now = Clock::now();
            if (lineFree < now) lineFree = now;
            const size_t slice = sliceBytes(f.baud);
            const auto perByte = std::chrono::duration<double>(10.0 / f.baud);
            for (size_t at = 0; at < out.size() && !stop_; at += slice) {
                const size_t len = std::min(slice, out.size() - at);
                lineFree += std::chrono::duration_cast<Clock::duration>(perByte * len);
                std::this_thread::sleep_until(lineFree);
                if (!put(d.to, out.data() + at, len)) return;
            }
        }
    }

    Direction dirs_[2];
    mutable std::mutex countsLock_;
    std::atomic<bool> stop_{false};
};

}  // namespace tvx::test
