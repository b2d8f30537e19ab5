// Bytes per second the terminal widget consumes from a pty with painting on
// (offscreen platform, the window shown, the port's dispatch thread
// delivering to the terminal window), and the terminal core alone (emulator
// plus screen buffer, as `tvx screen` runs it) on the same ANSI BBS stream.
// The widget's run reports its rate as a ratio to the core's and the number
// of paint events, which shows that repaints are coalesced per batch.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "app/messagebridge.h"
#include "app/terminalwidget.h"
#include "components/TvPort.h"
#include "components/TvTerm.h"
#include "engine/device.h"
#include "engine/port.h"
#include "platform/messages.h"
#include "terminal/emulator.h"
#include "terminal/screenbuffer.h"

using namespace tvx;
using namespace tvx::terminal;

namespace {

constexpr size_t kStreamSize = 4u << 20;
constexpr int kCom = 31;
constexpr size_t kWriteChunk = 2048;
constexpr size_t kInFlight = 4096;
double g_coreRate = 0;

// BBS-style screens: colour changes every few words, cursor positioning,
// CP437 box characters, lines scrolling.
const std::string& stream() {
    static const std::string s = [] {
        std::mt19937 rng(7);
        std::string out;
        char tmp[32];
        while (out.size() < kStreamSize) {
            int n = std::snprintf(tmp, sizeof tmp, "\x1b[%d;%dm", 30 + int(rng() % 8),
                                  40 + int(rng() % 2) * 4);
            out.append(tmp, size_t(n));
            for (int w = 0, len = 2 + int(rng() % 9); w < len; ++w)
                out.push_back(char('a' + rng() % 26));
            out.push_back(' ');
            switch (rng() % 12) {
                case 0:
                    out += "\r\n";
                    break;
                case 1:
                    n = std::snprintf(tmp, sizeof tmp, "\x1b[%d;%dH", 1 + int(rng() % 25),
                                      1 + int(rng() % 70));
                    out.append(tmp, size_t(n));
                    break;
                case 2:
                    out += "\xc9\xcd\xcd\xcd\xbb\xb0\xb1\xb2\xdb";
                    break;
                default:
                    break;
            }
        }
        return out;
    }();
    return s;
}

void BM_TerminalCore(benchmark::State& state) {
    const std::string& s = stream();
    QElapsedTimer t;
    t.start();
    for (auto _ : state) {
        ScreenBuffer b;
        createBuffer(b);
        initBuffer(b, 500, 80, 25);
        TTvxEmulator emu;
        emu.setEmulatorType(etANSIBBS);
        setEmulatorHook(b, &TTvxEmulator::hook, &emu);
        for (unsigned char c : s) executeChar(b, c);
        benchmark::DoNotOptimize(b.chars.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    g_coreRate = double(s.size()) * double(state.iterations()) /
                 std::max(double(t.nsecsElapsed()) / 1e9, 1e-9);
}

// Counts the characters the window runs through the emulator.
struct Counting {
    TTvxEmulator* emu;
    std::atomic<size_t> seen{0};
    static void hook(void* ctx, uint8_t ch, TEmuCommand& cmd) {
        auto* c = static_cast<Counting*>(ctx);
        c->seen.fetch_add(1, std::memory_order_relaxed);
        TTvxEmulator::hook(c->emu, ch, cmd);
    }
};

void BM_WidgetOverPty(benchmark::State& state) {
    const std::string& s = stream();
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    ::close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    setenv(("TARVEX_COM" + std::to_string(kCom)).c_str(), name, 1);
    installLinuxDevice();
    TTvxComponent form;
    auto* port = new TTvxComPort(&form);
    port->SetComNumber(kCom);
    port->SetInSize(16414);
    port->AutoOpen = false;
    auto* term = new TTvxBPTerminal(&form);
    term->SetRows(500);
    TTvxEmulator emu;
    emu.setEmulatorType(etANSIBBS);
    term->SetEmulator(&emu);
    Counting counting{&emu};
    setEmulatorHook(term->Window().buffer(), &Counting::hook, &counting);
    term->SetComPort(port);
    int paints = 0;
    double seconds = 0;
    {
        app::TTerminalWidget widget(term);
        widget.setDisplayRows(25);
        widget.setDisplayColumns(80);
        widget.resize(widget.outerSize());
        widget.show();
        port->SetOpen(true);
        QApplication::processEvents();
        for (auto _ : state) {
            counting.seen = 0;
            int before = widget.paintCount();
            QElapsedTimer t;
            t.start();
            std::thread writer([&] {
                size_t done = 0;
                while (done < s.size()) {
                    // A pty has no flow control: the writer stands in for it
                    // and keeps at most half the input ring in flight.
                    if (done - counting.seen.load() > kInFlight) {
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                        continue;
                    }
                    ssize_t n =
                        ::write(master, s.data() + done, std::min(kWriteChunk, s.size() - done));
                    if (n > 0) {
                        done += size_t(n);
                    } else {
                        pollfd p{master, POLLOUT, 0};
                        ::poll(&p, 1, 50);
                    }
                }
            });
            while (counting.seen < s.size()) {
                QApplication::processEvents(QEventLoop::AllEvents, 10);
                // Drain what the far end sees (cursor reports and the like).
                char sink[512];
                while (::read(master, sink, sizeof sink) > 0) {
                }
            }
            writer.join();
            QApplication::processEvents();
            seconds += double(t.nsecsElapsed()) / 1e9;
            paints += widget.paintCount() - before;
        }
        port->SetOpen(false);
    }
    ::close(master);
    double rate = double(s.size()) * double(state.iterations()) / std::max(seconds, 1e-9);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.counters["paints_per_MB"] =
        double(paints) / (double(s.size()) * double(state.iterations()) / (1 << 20));
    state.counters["MB_per_s"] = rate / (1 << 20);
    if (g_coreRate > 0) state.counters["ratio_to_core"] = rate / g_coreRate;
}

}  // namespace

BENCHMARK(BM_TerminalCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WidgetOverPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app::bindMessageQueueToQt();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    app::unbindMessageQueueFromQt();
    return 0;
}
