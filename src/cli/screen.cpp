// tvx screen: renders a byte stream (a capture file, a host's output) through
// a screen buffer and an emulator and prints the final page as text.
#include <algorithm>
#include <cerrno>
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
    "  --cursor          print the final cursor position (page row, column)\n";

struct Options {
    TEmulatorType emulation = etANSI;
    long rows = kDefaultPageHeight;
    long cols = kDefaultColumns;
    long bufferRows = 0;  // 0: the default
    bool scrollback = false;
    bool attrs = false;
    bool cursor = false;
    const char* file = nullptr;
};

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

bool parseNumber(const char* text, long& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 1 || v > 65535) return false;
    out = v;
    return true;
}

// 0 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tvx screen: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            std::fputs(kUsage, stdout);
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
            long* target = a[2] == 'r' ? &o.rows : a[2] == 'c' ? &o.cols : &o.bufferRows;
            if (!v || !parseNumber(v, *target)) {
                std::fprintf(stderr, "tvx screen: %s needs a number from 1 to 65535\n", a);
                return kExitUsage;
            }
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
    return 0;
}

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

int runScreen(int argc, char** argv) {
    Options o;
    if (int rc = parseOptions(argc, argv, o)) return rc < 0 ? 0 : rc;

    // The buffer holds the window's 200 rows unless the page is taller.
    long bufferRows = o.bufferRows ? o.bufferRows : std::max<long>(kDefaultRows, o.rows);

    ScreenBuffer buffer;
    createBuffer(buffer);
    int32_t rc = initBuffer(buffer, uint16_t(bufferRows), uint16_t(o.cols), uint16_t(o.rows));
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
    setEmulatorHook(buffer, &TTvxEmulator::hook, &emulator);
    buffer.events.send = [](const uint8_t* data, size_t size) {
        std::string line = "reply:";
        for (size_t i = 0; i < size; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", data[i]);
            line += hex;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    };

    std::vector<uint8_t> input;
    if (!readAll(o.file, input)) {
        std::fprintf(stderr, "tvx screen: cannot read %s: %s\n", o.file ? o.file : "stdin",
                     std::strerror(errno));
        return kExitFailure;
    }
    executeChars(buffer, input.data(), input.size());

    CodePage page = codePageFor(o.emulation);
    int32_t first = o.scrollback ? 0 : buffer.pageTop;
    int32_t last = pageLastRow(buffer);
    for (int32_t row = first; row <= last; ++row)
        std::printf("%s\n", rowText(buffer, row, page).c_str());
    if (o.attrs) {
        std::printf("-- attributes\n");
        for (int32_t row = first; row <= last; ++row)
            std::printf("%d: %s\n", int(row - buffer.pageTop + 1),
                        rowAttributes(buffer, row).c_str());
    }
    if (o.cursor)
        std::printf("-- cursor: row %d column %d\n", int(cursorPageRow(buffer)),
                    int(buffer.cursorColumn + 1));
    return 0;
}

}  // namespace

TVX_COMMAND(screen, "render a byte stream as a terminal page", runScreen);
