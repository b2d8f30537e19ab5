// Bytes per second through emulator plus screen buffer for generated streams
// of about 20 MB each (three for the 8-bit emulations, two under xterm), and libvterm (with its
// screen layer) on the same bytes in the same run. After the runs, ours is printed as a ratio to
// libvterm per stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "terminal/emulator.h"
#include "terminal/screenbuffer.h"

#ifdef TVX_HAVE_LIBVTERM
extern "C" {
#include <vterm.h>
}
#endif

using namespace tvx::terminal;

namespace {

// 20u << 20 is 20,971,520 bytes; a generator stops only after the item that reaches it, so a
// stream runs slightly past, which the 128 reserved extra bytes cover.
constexpr size_t kStreamSize = 20u << 20;
constexpr size_t kReadChunk = 4096;  // what one data-available batch brings
constexpr int kPageRows = 25;
constexpr int kColumns = 80;

// Appends exactly the n characters snprintf reports, without the terminator; formats with one %d
// ignore b.
void append(std::string& s, const char* fmt, int a, int b = 0) {
    char tmp[32];
    int n = std::snprintf(tmp, sizeof tmp, fmt, a, b);
    s.append(tmp, size_t(n));
}

// Plain text scrolling with CR LF.
std::string plainText() {
    // Each generator seeds its own mt19937 with a fixed number, so both engines see identical
    // bytes on every run.
    std::mt19937 rng(1);
    std::string s;
    s.reserve(kStreamSize + 128);
    while (s.size() < kStreamSize) {
        // Lines of 20 to 79 printable ASCII bytes, from space to '~'.
        int len = 20 + int(rng() % 60);
        for (int i = 0; i < len; ++i) s += char(' ' + rng() % 95);
        s += "\r\n";
    }
    return s;
}

// ANSI BBS colour art: SGR colours, cursor positioning, erases, CP437 blocks.
std::string bbsArt() {
    std::mt19937 rng(2);
    std::string s;
    s.reserve(kStreamSize + 128);
    while (s.size() < kStreamSize) {
        switch (rng() % 8) {
            case 0:
                append(s, "\x1b[%d;%dH", 1 + int(rng() % kPageRows), 1 + int(rng() % kColumns));
                break;
            case 1:
                append(s, "\x1b[%d;%dm", 30 + int(rng() % 8), 40 + int(rng() % 8));
                break;
            case 2:
                append(s, "\x1b[1;%dm", 30 + int(rng() % 8));
                break;
            case 3:
                s += "\x1b[K";
                break;
            case 4:
                s += "\r\n";
                break;
            case 5:
                // A full clear is rare: one item in eight picks this case, then one in 50 of
                // those, about one in 400.
                if (rng() % 50 == 0) s += "\x1b[2J";
                break;
            default:
                // Runs of 4 to 33 bytes; two in three are bytes 0xB0 to 0xDF, the rest uppercase
                // letters.
                for (int i = 0, n = 4 + int(rng() % 30); i < n; ++i)
                    s += char(rng() % 3 ? 0xB0 + rng() % 0x30 : 'A' + rng() % 26);
                break;
        }
    }
    return s;
}

// VT100 work: scroll regions, insert and delete line, cursor save and restore.
std::string vt100Work() {
    std::mt19937 rng(3);
    std::string s;
    s.reserve(kStreamSize + 128);
    while (s.size() < kStreamSize) {
        switch (rng() % 10) {
            case 0: {
                int top = 1 + int(rng() % 10);
                // The region starts on rows 1 to 10 and ends at least five rows lower, never past
                // row 24: for top 10, 25 - 10 - 5 = 10 gives a bottom of 15 to 24.
                append(s, "\x1b[%d;%dr", top, top + 5 + int(rng() % (kPageRows - top - 5)));
                break;
            }
            case 1:
                append(s, "\x1b[%dL", 1 + int(rng() % 4));
                break;
            case 2:
                append(s, "\x1b[%dM", 1 + int(rng() % 4));
                break;
            case 3:
                s += "\x1b"
                     "7";
                break;
            case 4:
                s += "\x1b"
                     "8";
                break;
            case 5:
                append(s, "\x1b[%d;%dH", 1 + int(rng() % kPageRows), 1 + int(rng() % 70));
                break;
            case 6:
                s += "\x1b[0m\x1b[7m";
                break;
            default:
                for (int i = 0, n = 10 + int(rng() % 50); i < n; ++i) s += char('a' + rng() % 26);
                s += "\r\n";
                break;
        }
    }
    return s;
}

// Today's host: UTF-8 text with colours and wide characters under xterm.
std::string utf8Text() {
    std::mt19937 rng(4);
    // Several of the six words are multi-byte UTF-8 sequences; each is followed by a space.
    static const char* const kWords[] = {
        "h\xc3\xa9llo", "\xe4\xb8\xad\xe6\x96\x87", "\xce\xb1\xce\xb2",
        "plain",        "\xe2\x94\x80\xe2\x94\x80", "text"};
    std::string s;
    s.reserve(kStreamSize + 128);
    while (s.size() < kStreamSize) {
        switch (rng() % 6) {
            case 0:
                append(s, "\x1b[38;5;%dm", int(rng() % 256));
                break;
            case 1:
                s += "\r\n";
                break;
            default:
                s += kWords[rng() % 6];
                s += ' ';
                break;
        }
    }
    return s;
}

const std::string& stream(int which) {
    // All five streams, about 100 MB, are built on the first call, before any timed loop; the
    // fifth is vt100Work() again with seed 3, so it holds exactly the vt100 bytes.
    static const std::string streams[] = {plainText(), bbsArt(), vt100Work(), utf8Text(),
                                          vt100Work()};
    return streams[which];
}

// The last two run the UTF-8 and VT100 streams under xterm.
const char* const kStreamNames[] = {"plain", "bbs_art", "vt100", "utf8_xterm", "vt100_xterm"};
// Indexed by state.range(0) together with kStreamNames and stream(), so all three keep
// kStreamCount entries in one order.
const TEmulatorType kStreamEmulation[] = {etANSI, etANSIBBS, etVT100, etXterm, etXterm};
constexpr int kStreamCount = 5;

void BM_Tarvex(benchmark::State& state) {
    const std::string& s = stream(int(state.range(0)));
    for (auto _ : state) {
        // A fresh buffer and emulator each iteration, made inside the timing, so no screen state
        // carries over.
        ScreenBuffer b;
        createBuffer(b);
        TTvxEmulator emu;
        emu.setEmulatorType(kStreamEmulation[state.range(0)]);
        setEmulatorHook(b, &TTvxEmulator::hook, &emu);
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        // About 5120 batches of 4096 bytes per 20 MiB stream, the last possibly shorter.
        for (size_t at = 0; at < s.size(); at += kReadChunk) {
            size_t end = std::min(s.size(), at + kReadChunk);
            executeChars(b, p + at, end - at);  // as the window takes a batch
            clearPending(b);                    // the window's flush after each batch
        }
        benchmark::DoNotOptimize(b.chars.data());
    }
    // This yields the bytes_per_second counter RatioReporter collects, and the label is the key it
    // pairs the engines by.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.SetLabel(kStreamNames[state.range(0)]);
}
BENCHMARK(BM_Tarvex)->DenseRange(0, kStreamCount - 1)->Unit(benchmark::kMillisecond);

#ifdef TVX_HAVE_LIBVTERM
void BM_Libvterm(benchmark::State& state) {
    const std::string& s = stream(int(state.range(0)));
    for (auto _ : state) {
        VTerm* vt = vterm_new(kPageRows, kColumns);
        // 8-bit bytes as the four emulations read them, UTF-8 for xterm.
        vterm_set_utf8(vt, kStreamEmulation[state.range(0)] == etXterm);
        VTermScreen* screen = vterm_obtain_screen(vt);
        vterm_screen_reset(screen, 1);
        for (size_t at = 0; at < s.size(); at += kReadChunk)
            vterm_input_write(vt, s.data() + at, std::min(kReadChunk, s.size() - at));
        vterm_free(vt);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.SetLabel(kStreamNames[state.range(0)]);
}
BENCHMARK(BM_Libvterm)->DenseRange(0, kStreamCount - 1)->Unit(benchmark::kMillisecond);
#endif

// Prints as usual, then ours as a ratio to libvterm per stream.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Keeps each iteration run's bytes_per_second, skipping aggregates, under its stream label: in
    // tarvex_ when the name starts with BM_Tarvex, in vterm_ otherwise; a later run with the same
    // label replaces an earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
            bool ours = r.benchmark_name().rfind("BM_Tarvex", 0) == 0;
            (ours ? tarvex_ : vterm_)[r.report_label] = it->second.value;
        }
    }
    // count() keeps the lookups from inserting; a stream libvterm did not run, unbuilt or filtered
    // out, gets the one-sided line.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nTarvex / libvterm, bytes per second:\n");
        for (const char* name : kStreamNames) {
            double a = tarvex_.count(name) ? tarvex_[name] : 0;
            double b = vterm_.count(name) ? vterm_[name] : 0;
            if (b > 0)
                std::printf("  %-8s %8.1f MB/s vs %8.1f MB/s  ratio %.2f\n", name, a / 1e6, b / 1e6,
                            a / b);
            else
                std::printf("  %-8s %8.1f MB/s (libvterm not measured)\n", name, a / 1e6);
        }
    }

  private:
    std::map<std::string, double> tarvex_, vterm_;
};

}  // namespace

// Runs everything through RatioReporter, so the ratio table follows the usual output.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
