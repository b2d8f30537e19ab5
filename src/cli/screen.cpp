// tvx screen: renders a byte stream (a capture file, a host's output) through
// a screen buffer and an emulator and prints the final page as text.
//
// Given a reply descriptor it is also a terminal a host can talk to over two
// pipes: the input is run as it arrives, the emulation's replies go out at
// once, and under xterm key names read from a third descriptor go out as the
// keyboard sends those keys in the modes the host has set.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command.h"
#include "engine/errors.h"
#include "terminal/emulator.h"
#include "terminal/screenbuffer.h"
#include "terminal/screentext.h"
#include "terminal/terminalwindow.h"
#include "terminal/xtermkeys.h"

using namespace tvx::terminal;

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

const char kUsage[] =
    "usage: tvx screen [OPTIONS] [FILE]\n"
    "\n"
    "Runs the bytes of FILE (or standard input, also for '-') through a screen\n"
    "buffer and an emulator and prints the final page, one line per row with\n"
    "trailing blanks trimmed. Replies the emulation sends to the host are printed\n"
    "to standard error in hex.\n"
    "\n"
    "  -e none|ansi|vt52|vt100|ansibbs|xterm   the emulation (default ansi);\n"
    "                    xterm reads UTF-8 and prints it as UTF-8\n"
    "  --rows N          rows of the page (default 25)\n"
    "  --cols N          columns, 1 to 133 (default 80)\n"
    "  --buffer N        rows of the whole buffer, scrollback included\n"
    "                    (default 200, at least the page)\n"
    "  --scrollback      print the scrollback rows above the page too\n"
    "  --attrs           print each row's colours and attributes after the text:\n"
    "                    runs of column:colour (hex, background then foreground)\n"
    "                    and +letters (k blink, r reverse, b bold, i invisible,\n"
    "                    u underline; xterm also f faint, t italic, s strike)\n"
    "  --cursor          print the final cursor position (page row, column)\n"
    "  --reply-fd N      write the replies raw to descriptor N as they arise, and\n"
    "                    run the input as it arrives (for a host on a pipe)\n"
    "  --keys-fd N       with -e xterm and --reply-fd: read keys from descriptor N,\n"
    "                    one a line, and write what the keyboard sends for each\n"
    "                    to the reply descriptor; a key is Up, Down, Left, Right,\n"
    "                    Home, End, Insert, Delete, PageUp, PageDown, F1 to F12,\n"
    "                    Enter, KP0 to KP9, KP* KP+ KP, KP- KP. KP/ or KPEnter\n"
    "                    (the numeric pad), with Shift+, Ctrl+ or Alt+ before it;\n"
    "                    any other line is typed as it stands\n";

// Settings from the command line. replyFd chooses between running live, when a descriptor is
// given, and running the whole input at once, when it is -1.
struct Options {
    TEmulatorType emulation = etANSI;
    long rows = kDefaultPageHeight;
    long cols = kDefaultColumns;
    long bufferRows = 0;  // 0: the default
    bool scrollback = false;
    bool attrs = false;
    bool cursor = false;
    int replyFd = -1;
    // Stays -1 unless --keys-fd is given, which parseOptions accepts only together with -e xterm
    // and --reply-fd.
    int keysFd = -1;
    const char* file = nullptr;
};

// Matches the name exactly and case-sensitively. When nothing matches, out is left unchanged and
// false is returned.
bool parseEmulation(const char* name, TEmulatorType& out) {
    static const struct {
        const char* name;
        TEmulatorType type;
    } kNames[] = {{"none", etNone},   {"ansi", etANSI},       {"vt52", etVT52},
                  {"vt100", etVT100}, {"ansibbs", etANSIBBS}, {"xterm", etXterm}};
    for (const auto& n : kNames)
        if (!std::strcmp(name, n.name)) {
            out = n.type;
            return true;
        }
    return false;
}

// Accepts only a whole decimal number from lowest to 65535, so every size fits the uint16_t values
// used for the buffer. Empty text or trailing characters fail and leave out unchanged.
bool parseNumber(const char* text, long& out, long lowest = 1) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < lowest || v > 65535) return false;
    out = v;
    return true;
}

// 0 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // A missing value is reported and returned as nullptr rather than ending the process, so
        // each caller checks for it.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tvx screen: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            std::fputs(kUsage, stdout);
            // Returns -1 so that runScreen exits with 0 after help, since 0 from this function
            // means go on.
            return -1;
        } else if (!std::strcmp(a, "-e") || !std::strcmp(a, "--emulation")) {
            const char* v = value(a);
            if (!v) return kExitUsage;
            if (!parseEmulation(v, o.emulation)) {
                std::fprintf(stderr, "tvx screen: unknown emulation '%s'\n", v);
                return kExitUsage;
            }
        } else if (!std::strcmp(a, "--rows") || !std::strcmp(a, "--cols") ||
                   !std::strcmp(a, "--buffer")) {
            const char* v = value(a);
            // The third character tells the three options apart: 'r' for --rows, 'c' for --cols,
            // and anything else for --buffer.
            long* target = a[2] == 'r' ? &o.rows : a[2] == 'c' ? &o.cols : &o.bufferRows;
            if (!v || !parseNumber(v, *target)) {
                std::fprintf(stderr, "tvx screen: %s needs a number from 1 to 65535\n", a);
                return kExitUsage;
            }
        } else if (!std::strcmp(a, "--reply-fd") || !std::strcmp(a, "--keys-fd")) {
            const char* v = value(a);
            long fd = 0;
            // A descriptor may be 0. If F_GETFD fails, the number is not an open descriptor in
            // this process.
            if (!v || !parseNumber(v, fd, 0) || fcntl(int(fd), F_GETFD) < 0) {
                std::fprintf(stderr, "tvx screen: %s needs an open file descriptor\n", a);
                return kExitUsage;
            }
            (a[2] == 'r' ? o.replyFd : o.keysFd) = int(fd);
        } else if (!std::strcmp(a, "--scrollback")) {
            o.scrollback = true;
        } else if (!std::strcmp(a, "--attrs")) {
            o.attrs = true;
        } else if (!std::strcmp(a, "--cursor")) {
            o.cursor = true;
        } else if (a[0] == '-' && a[1] != 0) {
            std::fprintf(stderr, "tvx screen: unknown option '%s'\n%s", a, kUsage);
            return kExitUsage;
        } else if (o.file) {
            std::fprintf(stderr, "tvx screen: only one input file\n");
            return kExitUsage;
        } else {
            o.file = a;
        }
    }
    // Checked after the loop so that the three options may come in any order.
    if (o.keysFd >= 0 && (o.replyFd < 0 || o.emulation != etXterm)) {
        std::fprintf(stderr, "tvx screen: --keys-fd needs -e xterm and --reply-fd\n");
        return kExitUsage;
    }
    return 0;
}

// Appends the whole file, or standard input for a null path or "-", in 64 KiB reads. Standard
// input is not closed. A read error gives false and keeps what was read so far in out.
bool readAll(const char* path, std::vector<uint8_t>& out) {
    bool useStdin = !path || !std::strcmp(path, "-");
    FILE* f = useStdin ? stdin : std::fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    if (!useStdin) std::fclose(f);
    return ok;
}

// Writes until everything is out, retrying after EINTR and going on after partial writes. On any
// other error, or a zero-byte write, the rest is dropped without a report.
void writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the host went away
        data += n;
        size -= size_t(n);
    }
}

// The virtual key and modifiers of a key name (see the usage), or false.
bool parseKey(std::string name, uint16_t& vk, uint16_t& mods) {
    mods = 0;
    static const struct {
        const char* prefix;
        uint16_t bit;
    } kMods[] = {{"Shift+", kmShift}, {"Ctrl+", kmCtrl}, {"Alt+", kmAlt}};
    // Strips modifier prefixes until none matches, so they may come in any order: "Ctrl+Shift+Up"
    // gives Ctrl and Shift and leaves "Up". A prefix is taken only if more text follows, so a bare
    // "Shift+" is no key and is typed as text.
    for (bool more = true; more;) {
        more = false;
        for (const auto& m : kMods)
            if (name.size() > std::strlen(m.prefix) && name.rfind(m.prefix, 0) == 0) {
                mods |= m.bit;
                name.erase(0, std::strlen(m.prefix));
                more = true;
            }
    }
    static const struct {
        const char* name;
        uint16_t vk;
    } kKeys[] = {
        {"Up", vkUp},        {"Down", vkDown},     {"Left", vkLeft},     {"Right", vkRight},
        {"Home", vkHome},    {"End", vkEnd},       {"Insert", vkInsert}, {"Delete", vkDelete},
        {"PageUp", vkPrior}, {"PageDown", vkNext}, {"Enter", vkReturn},  {"KPEnter", vkKeypadEnter},
        {"KP*", vkMultiply}, {"KP+", vkAdd},       {"KP,", vkSeparator}, {"KP-", vkSubtract},
        {"KP.", vkDecimal},  {"KP/", vkDivide},
    };
    for (const auto& k : kKeys)
        if (name == k.name) {
            vk = k.vk;
            return true;
        }
    // KP0 to KP9 rely on the numeric pad codes running consecutively from vkNumpad0: "KP7" gives
    // vkNumpad0 + 7.
    if (name.size() == 3 && name.rfind("KP", 0) == 0 && name[2] >= '0' && name[2] <= '9') {
        vk = uint16_t(vkNumpad0 + (name[2] - '0'));
        return true;
    }
    // F1 to F12 are counted from vkF1 in the same way: "F5" gives vkF1 + 4. "F0" fails the lower
    // bound of parseNumber, and "F13" fails the check for 12.
    if (name.size() >= 2 && name[0] == 'F') {
        long n = 0;
        if (parseNumber(name.c_str() + 1, n) && n <= 12) {
            vk = uint16_t(vkF1 + n - 1);
            return true;
        }
    }
    return false;
}

// What the keyboard sends for one line of the keys descriptor: a named key
// as xterm sends it now (Enter and the pad in numeric mode as the characters
// they type), or the line itself as typed text.
std::string keyBytes(const ScreenBuffer& b, const std::string& line) {
    // A line that names no key is sent as it stands, without its line end.
    uint16_t vk = 0, mods = 0;
    if (!parseKey(line, vk, mods)) return line;
    std::string seq = xtermKeySequence(b, vk, mods);
    if (!seq.empty()) return seq;
    // When xtermKeySequence gives nothing, Enter and the numeric pad send the characters they
    // type.
    if (vk == vkReturn || vk == vkKeypadEnter) return "\r";
    if (vk >= vkNumpad0 && vk <= vkNumpad0 + 9) return std::string(1, char('0' + (vk - vkNumpad0)));
    // The index assumes the six pad operator codes run consecutively from vkMultiply in the order
    // of the string: vkMultiply + 3 sends '-'.
    if (vk >= vkMultiply && vk <= vkDivide) return std::string(1, "*+,-./"[vk - vkMultiply]);
    // Any other key with no sequence yields an empty string, so nothing is written for it.
    return seq;
}

// Runs the input as it arrives, the pending input always before the next
// key, so a key sees every mode the host set before the key was sent.
bool feedLive(ScreenBuffer& buffer, int inFd, const Options& o) {
    std::string keys;
    bool keysOpen = o.keysFd >= 0;
    uint8_t chunk[65536];
    for (;;) {
        // Once the keys descriptor has closed, its slot gets -1, which poll ignores.
        pollfd fds[2] = {{inFd, POLLIN, 0}, {keysOpen ? o.keysFd : -1, POLLIN, 0}};
        // A complete key line waits only for the input already there.
        const bool keyWaiting = keys.find('\n') != std::string::npos;
        if (::poll(fds, 2, keyWaiting ? 0 : -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Input is handled before keys: every pass that finds input reads it and starts over, so a
        // key goes out only when no input is pending.
        if (fds[0].revents) {
            ssize_t n = ::read(inFd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            // End of the input ends the run with success.
            if (n == 0) return true;
            executeChars(buffer, chunk, size_t(n));
            continue;
        }
        if (keyWaiting) {
            size_t end = keys.find('\n');
            std::string line = keys.substr(0, end);
            keys.erase(0, end + 1);
            // A key line ending in CR LF loses the CR as well.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string bytes = keyBytes(buffer, line);
            writeAll(o.replyFd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            continue;
        }
        if (fds[1].revents) {
            ssize_t n = ::read(o.keysFd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // End of file or a read error on the keys descriptor only stops the reading of keys;
            // the input keeps being run.
            if (n <= 0)
                keysOpen = false;
            else
                keys.append(reinterpret_cast<const char*>(chunk), size_t(n));
        }
    }
}

bool runLive(ScreenBuffer& buffer, const Options& o) {
    std::signal(SIGPIPE, SIG_IGN);  // a host that left: the page is still printed
    // Replies are written raw to the reply descriptor, unlike runWhole, which prints them to
    // stderr as hex.
    buffer.events.send = [fd = o.replyFd](const uint8_t* data, size_t size) {
        writeAll(fd, data, size);
    };
    const bool useStdin = !o.file || !std::strcmp(o.file, "-");
    const int in = useStdin ? 0 : ::open(o.file, O_RDONLY);
    const bool ok = in >= 0 && feedLive(buffer, in, o);
    if (!ok)
        std::fprintf(stderr, "tvx screen: cannot read %s: %s\n", useStdin ? "stdin" : o.file,
                     std::strerror(errno));
    // Descriptor 0 is standard input and stays open. A failed open leaves -1, which is not closed
    // either.
    if (in > 0) ::close(in);
    return ok;
}

// Runs the whole input at once; the replies go to standard error in hex.
bool runWhole(ScreenBuffer& buffer, const Options& o) {
    buffer.events.send = [](const uint8_t* data, size_t size) {
        std::string line = "reply:";
        for (size_t i = 0; i < size; ++i) {
            char hex[4];
            // Each byte becomes a space and two hex digits, which with the terminating NUL fill
            // hex[4]. The bytes 1B 5B 41 print as "reply: 1B 5B 41".
            std::snprintf(hex, sizeof hex, " %02X", data[i]);
            line += hex;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    std::vector<uint8_t> input;
    if (!readAll(o.file, input)) {
        std::fprintf(stderr, "tvx screen: cannot read %s: %s\n", o.file ? o.file : "stdin",
                     std::strerror(errno));
        return false;
    }
    executeChars(buffer, input.data(), input.size());
    return true;
}

int runScreen(int argc, char** argv) {
    Options o;
    if (int rc = parseOptions(argc, argv, o)) return rc < 0 ? 0 : rc;

    // The buffer holds the window's 200 rows unless the page is taller.
    long bufferRows = o.bufferRows ? o.bufferRows : std::max<long>(kDefaultRows, o.rows);

    ScreenBuffer buffer;
    createBuffer(buffer);
    // The casts keep their values because parseNumber caps every size at 65535.
    int32_t rc = initBuffer(buffer, uint16_t(bufferRows), uint16_t(o.cols), uint16_t(o.rows));
    // A negative result is an error code. Its text is printed together with the limits, so the
    // user can see which size is out of range.
    if (rc < 0) {
        std::fprintf(stderr,
                     "tvx screen: %s (%ld buffer rows of %ld columns, page of %ld rows; "
                     "columns 1 to %d, at most %u cells)\n",
                     tvx::errorMessage(rc).c_str(), bufferRows, o.cols, o.rows, kMaxColumns,
                     kMaxCells);
        return kExitUsage;
    }

    TTvxEmulator emulator;
    emulator.setEmulatorType(o.emulation);
    // The hook is set before any input runs, so every byte goes through the emulator. emulator
    // lives to the end of this function and so outlives both kinds of run.
    setEmulatorHook(buffer, &TTvxEmulator::hook, &emulator);
    if (!(o.replyFd >= 0 ? runLive(buffer, o) : runWhole(buffer, o))) return kExitFailure;

    CodePage page = codePageFor(o.emulation);
    // With --scrollback the print starts at buffer row 0, otherwise at the top of the page. Either
    // way it ends at the page's last row.
    int32_t first = o.scrollback ? 0 : buffer.pageTop;
    int32_t last = pageLastRow(buffer);
    for (int32_t row = first; row <= last; ++row)
        std::printf("%s\n", rowText(buffer, row, page).c_str());
    if (o.attrs) {
        std::printf("-- attributes\n");
        // Attribute rows are numbered from the top of the page, so scrollback rows get 0 or
        // negative numbers: with pageTop at 175, buffer row 0 is row -174.
        for (int32_t row = first; row <= last; ++row)
            std::printf("%d: %s\n", int(row - buffer.pageTop + 1),
                        rowAttributes(buffer, row).c_str());
    }
    // cursorColumn counts from 0, so 1 is added before printing.
    if (o.cursor)
        std::printf("-- cursor: row %d column %d\n", int(cursorPageRow(buffer)),
                    int(buffer.cursorColumn + 1));
    return 0;
}

}  // namespace

TVX_COMMAND(screen, "render a byte stream as a terminal page", runScreen);
