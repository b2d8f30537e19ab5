// The xterm emulation against libvterm: generated streams of the sequences
// both implement, and vttest's screens, rendered by both and compared cell
// by cell. The share of matching rows is printed for the record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "vterm_oracle.h"

using namespace tvx::terminal;
using namespace tvx::terminal::testing;

namespace {

constexpr int kRows = 24;
constexpr int kCols = 80;

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == 0x1b)
            out += "\\e";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += char(c);
    }
    return out;
}

// One random piece of host output.
std::string token(std::mt19937& rng) {
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    auto num = [&](int max) -> std::string {
        int k = pick(6);
        if (k == 0) return "";
        if (k == 1) return "0";
        return std::to_string(1 + pick(max));
    };
    static const char* const kWords[] = {"hello",
                                         "the quick",
                                         "brown fox",
                                         "x",
                                         "wrap me ",
                                         "\xc3\xa9t\xc3\xa9",
                                         "\xe4\xb8\xad\xe6\x96\x87",
                                         "\xce\xb1\xce\xb2\xce\xb3",
                                         "12345678901234567890"};
    switch (pick(34)) {
        case 0:
        case 1:
        case 2:
        case 3:
            return kWords[pick(9)];
        case 4:
            return "\r\n";
        case 5:
            return "\n";
        case 6:
            return "\r";
        case 7:
            return "\x1b[" + num(kRows + 2) + ";" + num(kCols + 5) + "H";
        case 8: {
            static const char kMoves[] = "ABCDEFGd`aeIZ";
            return "\x1b[" + num(30) + kMoves[pick(13)];
        }
        case 9:
            return "\x1b[" + num(3) + "J";
        case 10:
            return "\x1b[" + num(3) + "K";
        case 11:
            return "\x1b[" + num(20) + "X";
        case 12: {
            static const char kEdits[] = "@PLM";
            return "\x1b[" + num(10) + kEdits[pick(4)];
        }
        case 13:
            return "\x1b[" + num(6) + (pick(2) ? "S" : "T");
        case 14: {
            // Only regions of two rows or more: for an inverted one libvterm
            // still homes the cursor, where xterm and this buffer ignore the
            // whole sequence. The tables test that case.
            int top = 1 + pick(kRows - 1), bottom = top + 1 + pick(kRows - top);
            return pick(4) == 0
                       ? std::string("\x1b[r")
                       : "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
        }
        case 15: {
            static const char* const kEsc[] = {
                "\x1b"
                "7",
                "\x1b"
                "8",
                "\x1b"
                "D",
                "\x1b"
                "E",
                "\x1b"
                "M",
                "\x1bH",
                "\x1b[g",
                "\x1b[3g",
                "\t",
                "\b"};
            return kEsc[pick(10)];
        }
        case 16:
        case 17: {
            static const char* const kSgr[] = {"0",
                                               "1",
                                               "3",
                                               "4",
                                               "5",
                                               "7",
                                               "9",
                                               "22",
                                               "23",
                                               "24",
                                               "25",
                                               "27",
                                               "29",
                                               "31",
                                               "42",
                                               "39",
                                               "49",
                                               "93",
                                               "104",
                                               "38;5;123",
                                               "48;5;9",
                                               "38;2;10;20;30",
                                               "48;2;200;100;0",
                                               "1;4;33;44",
                                               ""};
            return "\x1b[" + std::string(kSgr[pick(25)]) + "m";
        }
        case 18: {
            static const char* const kModes[] = {"4h",   "4l",   "?7l", "?7h", "?6h",    "?6l",
                                                 "?25l", "?25h", "?1h", "?1l", "?2004h", "20l"};
            return "\x1b[" + std::string(kModes[pick(12)]);
        }
        case 19: {
            // Mode 47 is left out: libvterm does not know it. 1047 shows the
            // alternate screen as it was left here, as in xterm; libvterm
            // blanks it: an erase after it keeps them comparable.
            static const char* const kAlt[] = {"?1049h", "?1049l", "?1047h\x1b[2J", "?1047l"};
            return "\x1b[" + std::string(kAlt[pick(4)]);
        }
        case 20:
            return pick(2) ? "\x1b(0lqk\x1b(B" : "\x1b)0\x0emqj\x0f";
        case 21:
            return "\x1b]" + std::string(pick(2) ? "0" : "2") + ";title " + num(99) +
                   (pick(2) ? "\x07" : "\x1b\\");
        case 22:
            return "\x1bP1$r0m\x1b\\";
        case 23:
            return "\x1b[" + num(5) + "\r;" + num(5) + "H";  // CR inside a CSI
        case 24:
            // REP is left out: libvterm 0.1.4 hangs on it. The tables test it.
            return "\x1b[" + num(4) + "C";
        case 25:
            return std::string(kCols - 3, '=');
        case 26:
            return "\x1b[6n";
        case 27:
            // RIS returns to the normal screen, blanks the alternate one and
            // forgets the saved cursor here, as xterm's does; libvterm stays
            // where it is and keeps the rest. Clearing and leaving the
            // alternate screen first and saving the cursor after keep them
            // comparable.
            return "\x1b[?1049h\x1b[?1049l\x1b"
                   "c\x1b"
                   "7";
        case 28:
            // DECSTR forgets the saved cursor and resets the colours, the
            // margins and origin mode here (the VT510 manual's table);
            // libvterm keeps them. Resetting them after keeps the two
            // comparable.
            return "\x1b[!p\x1b[m\x1b[?6l\x1b[r\x1b"
                   "7";
        case 29:
            // A broken sequence. Text follows at once: libvterm keeps an
            // unfinished sequence across escape sequences and shows its
            // U+FFFD only when text comes, where this buffer shows it when
            // the sequence breaks off.
            return "\xe4\xb8z";
        case 30:
            return "\xff";
        case 31:
            return "\x1b[" + num(5) + ";" + num(5) + ";" + num(5) + ";" + num(5) + "m";
        case 32:
            // DECALN resets the margins and homes the cursor here, as the VT510
            // manual has it; libvterm leaves both. Resetting them after it
            // keeps the two comparable.
            return "\x1b#8\x1b[r\x1b[H";
        default:
            return "\x1b[?5h\x1b[?5l";
    }
}

std::vector<std::string> stream(unsigned seed, int tokens) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int i = 0; i < tokens; ++i) out.push_back(token(rng));
    return out;
}

// The same pieces with DEC protected areas among them: protected text and
// the selective erases in all their modes. Protection ends within its
// piece: ESC 8 and mode 1049 restore it here with the cursor, as the VT510
// manual has DECSC save it, where libvterm keeps it as it stands. No wide
// characters: libvterm erases those even when protected (the tables test
// them).
std::vector<std::string> protectedStream(unsigned seed, int tokens) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int i = 0; i < tokens; ++i) {
        if (rng() % 4 != 0) {
            out.push_back(token(rng));
            continue;
        }
        static const char* const kProtect[] = {
            "\x1b[1\"qguard\x1b[\"q", "\x1b[1\"q\xc3\xa9t\xc3\xa9\x1b[2\"q", "\x1b[1\"qkeep me \x1b[0\"q",
            "\x1b[?J",                "\x1b[?1J",                         "\x1b[?2J",
            "\x1b[?K",                "\x1b[?1K",                         "\x1b[?2K"};
        out.push_back(kProtect[rng() % 9]);
    }
    return out;
}

Comparison run(const std::vector<std::string>& tokens, size_t count) {
    Term t(etXterm, 200, kCols, kRows);
    VtermPeer v(kRows, kCols);
    for (size_t i = 0; i < count; ++i) {
        t.feed(tokens[i]);
        // TVX_ORACLE_TRACE names each piece before libvterm reads it (it hangs on some).
        if (std::getenv("TVX_ORACLE_TRACE"))
            std::fprintf(stderr, "%s\n", printable(tokens[i]).c_str());
        v.feed(tokens[i]);
    }
    return comparePages(t, v);
}

// The first token after which the pages differ, for the failure message.
std::string firstDivergence(const std::vector<std::string>& tokens) {
    size_t lo = 0, hi = tokens.size();  // pages match after lo tokens, differ after hi
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        Comparison c = run(tokens, mid);
        (c.firstDifference.empty() ? lo : hi) = mid;
    }
    std::string context;
    size_t from = std::getenv("TVX_ORACLE_CONTEXT") ? 0 : (hi >= 6 ? hi - 6 : 0);
    for (size_t i = from; i < hi; ++i) context += printable(tokens[i]) + " | ";
    return "after token " + std::to_string(hi) + " (" + context +
           "): " + run(tokens, hi).firstDifference;
}

}  // namespace

TEST(XtermOracle, GeneratedStreamsMatchLibvtermCellForCell) {
    int rows = 0, matching = 0, streams = 0, cursorMatches = 0;
    std::string failure;
    for (unsigned seed = 1; seed <= 150; ++seed) {
        std::vector<std::string> tokens = stream(seed, 400);
        Comparison c = run(tokens, tokens.size());
        rows += c.rows;
        matching += c.matching;
        ++streams;
        if (c.cursorMatches) ++cursorMatches;
        if (!c.firstDifference.empty() && failure.empty())
            failure = "seed " + std::to_string(seed) + " " + firstDivergence(tokens);
    }
    std::printf("generated streams: %d of %d rows match libvterm (%.1f%%), cursor in %d of %d\n",
                matching, rows, 100.0 * matching / rows, cursorMatches, streams);
    EXPECT_EQ(matching, rows) << failure;
    // One stream of the 150 (seed 144) ends with the cursor on another row
    // than libvterm's: ESC 8 restores origin mode with the cursor here, as
    // ESC 7 saved it (off), where libvterm keeps origin mode on; the DECSTBM
    // that follows homes the cursor to the page here and to the margin there.
    EXPECT_GE(cursorMatches, streams - 1) << failure;
}

TEST(XtermOracle, ProtectedAreaStreamsMatchLibvterm) {
    int rows = 0, matching = 0;
    std::string failure;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::vector<std::string> tokens = protectedStream(seed, 400);
        Comparison c = run(tokens, tokens.size());
        rows += c.rows;
        matching += c.matching;
        if (!c.firstDifference.empty() && failure.empty())
            failure = "seed " + std::to_string(seed) + " " + firstDivergence(tokens);
    }
    std::printf("protected-area streams: %d of %d rows match libvterm\n", matching, rows);
    EXPECT_EQ(matching, rows) << failure;
}

// vttest's screens (captured by vttest/capture.py), menu by menu: each
// menu's captures are fed in order to one terminal, as vttest sent them, and
// the page is compared with libvterm's after each screen. The share of
// matching rows is printed per menu with every difference. The VT52 screens
// are left out: libvterm has no VT52 mode.
TEST(XtermOracle, VttestScreensMatchLibvterm) {
    const char* data = std::getenv("TVX_TEST_DATA");
    std::filesystem::path dir = std::filesystem::path(data ? data : ".") / "vttest";
    struct Menu {
        const char* prefix;
        int screens;
    } const kMenus[] = {{"cursor", 6}, {"screen", 15}, {"charset", 1}, {"shift", 1},
                        {"locking", 1}, {"single", 2},  {"vt102", 14},  {"dectcem", 2},
                        {"ech", 1},     {"decsca", 3},  {"decstr", 2},  {"double", 6}};
    // The screens where the two part, each for a reason: the rows that
    // differ on each. Every other screen matches row for row.
    const std::map<std::string, int> kKnown = {
        // The save/restore screen: ESC 7 keeps the character sets with the
        // cursor here, as on a VT100, so the restored line-drawing set draws
        // all ten characters of each kind; libvterm restores only the cursor
        // and the pen and writes the last five as letters.
        {"screen-15", 2},
        // 0x5F of the DEC graphics set is a blank on a VT100; libvterm keeps
        // the '_' there.
        {"charset-1", 2},
        // The screen shifts sets into GR and sends bytes 0xA0 to 0xFF, which
        // a UTF-8 stream cannot carry: both show U+FFFD for them, here one
        // for each byte (none of them starts a valid sequence), in libvterm
        // one fewer on some rows.
        {"locking-1", 9},
        // Twelve reverse indexes at the top of rows 8 to 24 scroll the box
        // of double-size rows down: the texts match, and so do the sizes of
        // the rows that moved, but libvterm gives each row scrolled in at
        // the top the size of the row that was there (double-height top)
        // where a VT100 and xterm make a new row single size, as here.
        {"double-6", 12},
    };
    int rows = 0, matching = 0;
    std::string report, differences, unexpected;
    for (const Menu& m : kMenus) {
        Term t(etXterm, 200, kCols, kRows);
        VtermPeer v(kRows, kCols);
        int menuRows = 0, menuMatching = 0;
        for (int i = 1; i <= m.screens; ++i) {
            std::string name = std::string(m.prefix) + "-" + std::to_string(i);
            std::ifstream in(dir / (name + ".bin"), std::ios::binary);
            ASSERT_TRUE(in) << name;
            std::stringstream ss;
            ss << in.rdbuf();
            t.feed(ss.str());
            v.feed(ss.str());
            Comparison c = comparePages(t, v, false);
            menuRows += c.rows;
            menuMatching += c.matching;
            std::string line;
            if (!c.firstDifference.empty())
                line = name + " " + std::to_string(c.rows - c.matching) + " rows (" +
                       c.firstDifference + ")\n";
            differences += line;
            auto known = kKnown.find(name);
            if (c.rows - c.matching != (known == kKnown.end() ? 0 : known->second))
                unexpected += line.empty() ? name + " matches now\n" : line;
        }
        rows += menuRows;
        matching += menuMatching;
        char line[96];
        std::snprintf(line, sizeof line, "%-8s %4d of %4d rows (%.1f%%)\n", m.prefix,
                      menuMatching, menuRows, 100.0 * menuMatching / menuRows);
        report += line;
    }
    std::printf("vttest screens: %d of %d rows match libvterm (%.1f%%)\n%s%s", matching, rows,
                100.0 * matching / rows, report.c_str(), differences.c_str());
    EXPECT_EQ(unexpected, "");
}
