// The port engine over pty pairs, against a plain read/write loop over the
// same kind of pair in the same run: send and receive throughput (as a
// ratio), the latency of one byte each way, and the CPU an idle open port
// costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/port.h"
#include "platform/messages.h"

using namespace tvx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTransferBytes = 16u << 20;
constexpr size_t kChunk = 4096;
constexpr int kBenchPort = 1;

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        openpty(&master, &slave, nullptr, nullptr, nullptr);
        path = ttyname(slave);
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // Hands the slave to the engine: our own descriptor goes.
    void giveToEngine() {
        setenv("TARVEX_COM1", path.c_str(), 1);
        close(slave);
        slave = -1;
    }
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Reads n bytes from fd (blocking with poll).
void drain(int fd, size_t n) {
    std::vector<char> buf(kChunk);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        const ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) return;
        got += static_cast<size_t>(r);
    }
}

// Writes n bytes to fd in chunks.
void fill(int fd, size_t n) {
    std::vector<char> buf(kChunk, 'x');
    size_t done = 0;
    while (done < n) {
        const ssize_t r = write(fd, buf.data(), std::min(buf.size(), n - done));
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

double plainSend() {
    Pty pty;
    fcntl(pty.slave, F_SETFL, O_NONBLOCK);
    const auto t0 = Clock::now();
    std::thread reader(drain, pty.master, kTransferBytes);
    fill(pty.slave, kTransferBytes);
    reader.join();
    return kTransferBytes / seconds(Clock::now() - t0);
}

double plainReceive() {
    Pty pty;
    const auto t0 = Clock::now();
    std::thread writer(fill, pty.master, kTransferBytes);
    drain(pty.slave, kTransferBytes);
    writer.join();
    return kTransferBytes / seconds(Clock::now() - t0);
}

PortHandle openBenchPort(Pty& pty) {
    installLinuxDevice();
    pty.giveToEngine();
    PortHandle h = 0;
    PortOpen(h, 0, "\\\\.\\COM1", 4096, 65535, 115200, kParityNone, 8, 1);
    return h;
}

double engineSend() {
    Pty pty;
    const PortHandle h = openBenchPort(pty);
    if (!h) return 0;
    std::vector<uint8_t> block(kChunk, 'x');
    const auto t0 = Clock::now();
    std::thread reader(drain, pty.master, kTransferBytes);
    size_t done = 0;
    while (done < kTransferBytes) {
        // A writer that waits for room, as a protocol does with an
        // output-free trigger, rather than trying blindly.
        if (PortOutFree(h) < static_cast<int32_t>(kChunk)) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
        }
        if (PortPutBlock(h, block.data(), kChunk) == 0) done += kChunk;
    }
    reader.join();
    const double rate = kTransferBytes / seconds(Clock::now() - t0);
    PortClose(h);
    return rate;
}

struct Sink {
    std::atomic<size_t> got{0};
    std::vector<uint8_t> buf = std::vector<uint8_t>(kInRingSize);
    static void proc(TargetHandle, uint32_t msg, uintptr_t w, intptr_t l, void* ctx) {
        auto* s = static_cast<Sink*>(ctx);
        if (msg != kMsgTriggerAvail) return;
        const auto h = static_cast<PortHandle>(l >> 16);
        if (PortGetBlock(h, s->buf.data(), static_cast<uint16_t>(w)) == 0) s->got += w;
    }
};

double engineReceive() {
    Pty pty;
    const PortHandle h = openBenchPort(pty);
    if (!h) return 0;
    Sink sink;
    PortAddNotify(h, 0, Sink::proc, true, &sink);
    PortSetAvailThreshold(h, 1);
    const auto t0 = Clock::now();
    std::thread writer(fill, pty.master, kTransferBytes);
    while (sink.got < kTransferBytes) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double rate = kTransferBytes / seconds(Clock::now() - t0);
    writer.join();
    PortClose(h);
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration runs the plain loop and the engine back to back, so both
// see the same machine load; the ratio is of the medians.
void reportThroughput(benchmark::State& state, const std::vector<double>& engine,
                      const std::vector<double>& plain) {
    const double e = median(engine), p = median(plain);
    state.counters["engine_MBps"] = e / 1e6;
    state.counters["plain_MBps"] = p / 1e6;
    state.counters["ratio"] = p > 0 ? e / p : 0;
}

void BM_SendThroughput(benchmark::State& state) {
    std::vector<double> engine, plain;
    for (auto _ : state) {
        plain.push_back(plainSend());
        engine.push_back(engineSend());
    }
    reportThroughput(state, engine, plain);
}

void BM_ReceiveThroughput(benchmark::State& state) {
    std::vector<double> engine, plain;
    for (auto _ : state) {
        plain.push_back(plainReceive());
        engine.push_back(engineReceive());
    }
    reportThroughput(state, engine, plain);
}

void reportLatency(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// PortPutChar until the byte can be read at the far end.
void BM_LatencyPutCharToFarEnd(benchmark::State& state) {
    Pty pty;
    const PortHandle h = openBenchPort(pty);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        PortPutChar(h, 'a');
        pollfd p{pty.master, POLLIN, 0};
        poll(&p, 1, 1000);
        char c;
        if (read(pty.master, &c, 1) != 1) state.SkipWithError("no byte");
        us.push_back(seconds(Clock::now() - t0) * 1e6);
    }
    reportLatency(state, us);
    PortClose(h);
}

// A byte written at the far end until its data-available delivery.
void BM_LatencyFarEndToDelivery(benchmark::State& state) {
    Pty pty;
    const PortHandle h = openBenchPort(pty);
    Sink sink;
    PortAddNotify(h, 0, Sink::proc, true, &sink);
    PortSetAvailThreshold(h, 1);
    std::vector<double> us;
    for (auto _ : state) {
        const size_t before = sink.got;
        const auto t0 = Clock::now();
        if (write(pty.master, "a", 1) != 1) state.SkipWithError("write failed");
        while (sink.got == before) {
        }
        us.push_back(seconds(Clock::now() - t0) * 1e6);
    }
    reportLatency(state, us);
    PortClose(h);
}

// CPU time of the whole process while one port sits open and idle for 10 s.
void BM_IdlePortCpu(benchmark::State& state) {
    for (auto _ : state) {
        Pty pty;
        const PortHandle h = openBenchPort(pty);
        rusage r0, r1;
        getrusage(RUSAGE_SELF, &r0);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        getrusage(RUSAGE_SELF, &r1);
        auto cpu = [](const rusage& r) {
            return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 +
                   r.ru_stime.tv_usec / 1e3;
        };
        state.counters["cpu_ms_per_10s"] = cpu(r1) - cpu(r0);
        PortClose(h);
    }
}

// The same after the far end has gone (a pulled adapter): nothing may spin
// on the dead descriptor.
void BM_LostDeviceCpu(benchmark::State& state) {
    for (auto _ : state) {
        Pty pty;
        const PortHandle h = openBenchPort(pty);
        close(pty.master);
        pty.master = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rusage r0, r1;
        getrusage(RUSAGE_SELF, &r0);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        getrusage(RUSAGE_SELF, &r1);
        auto cpu = [](const rusage& r) {
            return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 +
                   r.ru_stime.tv_usec / 1e3;
        };
        state.counters["cpu_ms_per_5s"] = cpu(r1) - cpu(r0);
        state.counters["line_error"] = PortLineError(h);
        PortClose(h);
    }
}

}  // namespace

BENCHMARK(BM_SendThroughput)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveThroughput)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LatencyPutCharToFarEnd)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_LatencyFarEndToDelivery)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_IdlePortCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LostDeviceCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
