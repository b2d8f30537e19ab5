// vttest's screens (captured by vttest/capture.py) under the xterm emulation,
// each checked against what the screen itself says it should show. A menu's
// captures are fed in order, as vttest sent them: some screens build on the
// one before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "term_fixture.h"
#include "terminal/terminalwindow.h"
#include "terminal/xtermkeys.h"
#include "terminal/xtermscreen.h"

using namespace tvx::terminal;
using tvx::terminal::testing::Term;

namespace {

std::string capture(const std::string& name) {
    const char* data = std::getenv("TVX_TEST_DATA");
    std::filesystem::path p = std::filesystem::path(data ? data : ".") / "vttest" / (name + ".bin");
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in) << p;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A 24 x 80 xterm page as vttest leaves it after screens 1 to n of a menu.
struct Vttest {
    Term t{etXterm, 200, 80, 24};
    Vttest(const char* menu, int n) {
        for (int i = 1; i <= n; ++i) t.feed(capture(std::string(menu) + "-" + std::to_string(i)));
    }
    std::string row(int n) const { return t.row(n); }
    int width() const { return t.b.Columns; }
    uint8_t size(int row) const { return t.b.lineSize[size_t(t.b.pageTop + row - 1)]; }
    uint32_t cell(int row, int column) const {  // 1-based
        return uint32_t(t.b.pageTop + row - 1) * t.b.Columns + uint32_t(column - 1);
    }
    // The code points of n cells from a column.
    std::u32string cells(int row, int column, int n) const {
        std::u32string out;
        for (int i = 0; i < n; ++i) out += char32_t(t.b.wide[cell(row, column + i)]);
        return out;
    }
    // The attributes all n cells from a column share, or -1.
    int attrs(int row, int column, int n) const {
        int a = t.b.attrs[cell(row, column)];
        for (int i = 1; i < n; ++i)
            if (t.b.attrs[cell(row, column + i)] != a) return -1;
        return a;
    }
};

bool blank(const std::string& s) {
    return s.find_first_not_of(' ') == std::string::npos;
}

// Bytes as vttest shows what it read: " <27> O A", controls by number.
std::string shown(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += c < 0x20 ? " <" + std::to_string(int(c)) + ">" : std::string(" ") + char(c);
    return out;
}

}  // namespace

// Menu 1: a border of '*' and '+' with a frame of E's in the middle, at 80
// and at 132 columns; the autowrap margins; controls inside sequences;
// leading zeros.
TEST(XtermVttest, CursorMovementScreens) {
    for (int screen : {1, 2}) {
        Vttest v("cursor", screen);
        const int w = v.width();
        ASSERT_EQ(w, screen == 1 ? 80 : 132);
        const std::string stars(size_t(w), '*');
        const std::string pluses = "*" + std::string(size_t(w - 2), '+') + "*";
        EXPECT_EQ(v.row(1), stars) << screen;
        EXPECT_EQ(v.row(24), stars) << screen;
        EXPECT_EQ(v.row(2), pluses) << screen;
        EXPECT_EQ(v.row(23), pluses) << screen;
        const size_t frame = size_t(w - 60) / 2;  // the E's, one free cell inside
        for (int r = 3; r <= 22; ++r) {
            std::string l = v.row(r);
            ASSERT_EQ(l.size(), size_t(w)) << screen << " row " << r;
            EXPECT_EQ(l.substr(0, 2), "*+") << screen << " row " << r;
            EXPECT_EQ(l.substr(size_t(w - 2)), "+*") << screen << " row " << r;
            // Blanks between the border and the frame.
            EXPECT_TRUE(blank(l.substr(2, frame - 2))) << screen << " row " << r;
            EXPECT_TRUE(blank(l.substr(frame + 60, size_t(w - 2) - (frame + 60))))
                << screen << " row " << r;
            if (r == 9 || r == 16) {
                EXPECT_EQ(l.substr(frame, 60), std::string(60, 'E')) << screen << " row " << r;
            } else if (r > 9 && r < 16) {
                EXPECT_EQ(l[frame], 'E') << screen << " row " << r;
                EXPECT_EQ(l[frame + 59], 'E') << screen << " row " << r;
                EXPECT_EQ(l[frame + 1], ' ') << screen << " row " << r;
                EXPECT_EQ(l[frame + 58], ' ') << screen << " row " << r;
            } else {
                EXPECT_TRUE(blank(l.substr(frame, 60))) << screen << " row " << r;
            }
        }
        EXPECT_NE(v.row(11).find("The screen should be cleared,  and have an unbroken bor-"),
                  std::string::npos);
    }
    for (int screen : {3, 4}) {
        Vttest v("cursor", screen);
        const int w = v.width();
        ASSERT_EQ(w, screen == 3 ? 80 : 132);
        for (int i = 0; i < 18; ++i) {
            std::string l = v.row(3 + i);
            ASSERT_EQ(l.size(), size_t(w)) << screen << " row " << 3 + i;
            EXPECT_EQ(l.front(), char('I' + i)) << screen;
            EXPECT_EQ(l.back(), char('i' + i)) << screen;
            EXPECT_TRUE(blank(l.substr(1, size_t(w - 2)))) << screen << " row " << 3 + i;
        }
    }
    Vttest controls("cursor", 5);
    for (int r = 4; r <= 7; ++r) EXPECT_EQ(controls.row(r), "A B C D E F G H I") << r;
    Vttest zeros("cursor", 6);
    EXPECT_EQ(zeros.row(4), "This is a correct sentence");
}

// Menu 2: wrap-around, tab stops, 132 columns and light background, soft
// and jump scrolling inside a region, origin mode, graphic rendition, and
// save/restore of the cursor with its pen and character sets.
TEST(XtermVttest, ScreenFeatureScreens) {
    {
        Vttest v("screen", 1);
        for (int r = 1; r <= 3; ++r) EXPECT_EQ(v.row(r), std::string(80, '*')) << r;
        EXPECT_EQ(v.row(4), "");
    }
    {
        Vttest v("screen", 2);
        const std::string first = v.row(1);
        EXPECT_EQ(first, v.row(2));
        EXPECT_EQ(first.find_first_not_of(" *"), std::string::npos);
        EXPECT_EQ(std::count(first.begin(), first.end(), '*'), 13);
    }
    struct Columns {
        int screen, width;
        bool light;
    } const kColumns[] = {{3, 132, true}, {4, 80, true}, {5, 132, false}, {6, 80, false}};
    for (const Columns& c : kColumns) {
        Vttest v("screen", c.screen);
        EXPECT_EQ(v.width(), c.width) << c.screen;
        EXPECT_EQ(xtermReverseScreen(v.t.b), c.light) << c.screen;
        std::string ruler;
        for (int i = 1; i < c.width; ++i) ruler += char('0' + i % 10);
        EXPECT_EQ(v.row(1), ruler) << c.screen;
        const std::string text = "This is " + std::to_string(c.width) + " column mode, " +
                                 (c.light ? "light" : "dark") + " background.";
        for (int i = 0; i < 18; ++i) {
            EXPECT_EQ(v.row(3 + i),
                      std::string(size_t(2 + i), ' ') + text + (i == 17 ? "Push <RETURN>" : ""))
                << c.screen << " row " << 3 + i;
        }
    }
    // Scrolling up and then down inside rows 12 and 13 leaves the rest of
    // the page alone; over the whole page the lines come back in order.
    for (int screen : {7, 9}) {
        Vttest v("screen", screen);
        const std::string kind = screen == 7 ? "Soft" : "Jump";
        for (int r = 1; r <= 24; ++r)
            if (r != 12 && r != 13) {
                EXPECT_EQ(v.row(r), "") << screen << " row " << r;
            }
        EXPECT_EQ(v.row(12), "Push <RETURN>");
        EXPECT_EQ(v.row(13), kind + " scroll down region [12..13] size 2 Line 29");
    }
    for (int screen : {8, 10}) {
        Vttest v("screen", screen);
        const std::string kind = screen == 8 ? "Soft" : "Jump";
        EXPECT_EQ(v.row(1), "Push <RETURN>");
        for (int r = 2; r <= 24; ++r)
            EXPECT_EQ(v.row(r),
                      kind + " scroll down region [1..24] size 24 Line " + std::to_string(31 - r))
                << screen;
    }
    const std::string bottom = "Origin mode test. This line should be at the bottom of the screen.";
    Vttest origin1("screen", 11);
    EXPECT_EQ(origin1.row(23),
              "This line should be the one above the bottom of the screen. Push <RETURN>");
    EXPECT_EQ(origin1.row(24), bottom);
    Vttest origin2("screen", 12);
    EXPECT_EQ(origin2.row(1), "This line should be at the top of the screen. Push <RETURN>");
    EXPECT_EQ(origin2.row(24), bottom);
    for (int r = 2; r <= 23; ++r) EXPECT_EQ(origin2.row(r), "") << r;
}

TEST(XtermVttest, GraphicRenditionScreens) {
    const uint8_t b = attrBold, u = attrUnderline, k = attrBlink, r = attrReverse;
    struct Word {
        int row, column;
        const char* text;
        uint8_t attrs;
    } const kWords[] = {
        {4, 1, "vanilla", 0},
        {4, 40, "bold", b},
        {6, 6, "underline", u},
        {6, 45, "bold underline", uint8_t(b | u)},
        {8, 1, "blink", k},
        {8, 40, "bold blink", uint8_t(b | k)},
        {10, 6, "underline blink", uint8_t(u | k)},
        {10, 45, "bold underline blink", uint8_t(b | u | k)},
        {12, 1, "negative", r},
        {12, 40, "bold negative", uint8_t(b | r)},
        {14, 6, "underline negative", uint8_t(u | r)},
        {14, 45, "bold underline negative", uint8_t(b | u | r)},
        {16, 1, "blink negative", uint8_t(k | r)},
        {16, 40, "bold blink negative", uint8_t(b | k | r)},
        {18, 6, "underline blink negative", uint8_t(u | k | r)},
        {18, 45, "bold underline blink negative", uint8_t(b | u | k | r)},
    };
    for (int screen : {13, 14}) {
        Vttest v("screen", screen);
        EXPECT_EQ(xtermReverseScreen(v.t.b), screen == 14);
        EXPECT_EQ(v.row(23), screen == 13 ? "Dark background. Push <RETURN>"
                                          : "Light background. Push <RETURN>");
        for (const Word& w : kWords) {
            const int n = int(std::string(w.text).size());
            EXPECT_EQ(v.row(w.row).substr(size_t(w.column - 1), size_t(n)), w.text);
            EXPECT_EQ(v.attrs(w.row, w.column, n), w.attrs) << screen << " " << w.text;
        }
    }
}

// Ten characters of each kind in each of five renditions, the second five
// written after restoring the cursor, and a 5 x 4 block of A's written in
// between with the saved state away.
TEST(XtermVttest, SaveRestoreCursorScreen) {
    Vttest v("screen", 15);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(v.row(r), "AAAAA") << r;
    const std::u32string kinds[] = {U"*", U"\u2500", U"x", U"\u25c6"};
    const uint8_t renditions[] = {0, attrBold, attrUnderline, attrBlink, attrReverse};
    for (int i = 0; i < 4; ++i) {
        const int row = 10 + 2 * i;
        for (int g = 0; g < 5; ++g) {
            const int column = 12 + 12 * g;
            std::u32string want;
            for (int n = 0; n < 10; ++n) want += kinds[i];
            EXPECT_EQ(v.cells(row, column, 10), want) << "row " << row << " group " << g;
            EXPECT_EQ(v.attrs(row, column, 10), renditions[g]) << "row " << row << " group " << g;
        }
    }
}

// Menu 3 and the VT220 shifts: each set as G0 and as G1 gives the same
// characters; DEC graphics draws the line-drawing glyphs; the British set
// has its pound sign; single shifts take one character from G2 or G3.
TEST(XtermVttest, CharacterSetScreens) {
    Vttest v("charset", 1);
    for (int r = 4; r <= 22; ++r) {
        if ((r - 3) % 4 == 0) continue;  // the set's name
        EXPECT_EQ(v.cells(r, 10, 32), v.cells(r, 48, 32)) << "row " << r;
    }
    EXPECT_EQ(v.cells(14, 10, 31), U"◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·");
    EXPECT_EQ(v.cells(13, 41, 1), U"\u00a0");  // 0x5F is a blank in DEC graphics
    EXPECT_EQ(v.cells(8, 10, 5), U" !\"£$");
    EXPECT_EQ(v.cells(4, 10, 5), U" !\"#$");

    Vttest shift("shift", 1);
    EXPECT_EQ(shift.cells(4, 10, 5), U" !\"#$");
    EXPECT_EQ(shift.cells(8, 10, 5), U" !\"£$");  // G1 holds the British set
    EXPECT_EQ(shift.row(9), shift.row(5));

    for (int screen : {1, 2}) {
        Vttest single("single", screen);
        EXPECT_NE(single.row(8).find("35: (\u00a3)"), std::string::npos) << screen;
        EXPECT_NE(single.row(6).find("65: (A)"), std::string::npos) << screen;
        EXPECT_NE(single.row(19).find("126: (~)"), std::string::npos) << screen;
    }

    // Locking shifts: the British set shifted into GL shows its pound sign;
    // shifted into GR it would need 8-bit bytes, which UTF-8 does not carry.
    Vttest locking("locking", 1);
    for (int r : {4, 12, 20}) EXPECT_EQ(locking.cells(r, 5, 4), U" !\"#") << r;
    for (int r : {8, 16}) EXPECT_EQ(locking.cells(r, 5, 4), U" !\"£") << r;
}

// Menu 4: double-size lines at 80 and at 132 columns. Each row takes the
// size of the last ESC # sent on it, keeps its text where it was written,
// and a single-size row turned double loses nothing short of the half row.
TEST(XtermVttest, DoubleSizeScreens) {
    const uint8_t dw = kLineDoubleWidth, top = kLineDoubleTop, bottom = kLineDoubleBottom;
    for (int base : {0, 2}) {
        const size_t margin = base == 0 ? 2 : 28, indent = base == 0 ? 1 : 14;
        Vttest v("double", base + 1);
        ASSERT_EQ(v.width(), base == 0 ? 80 : 132);
        struct Row {
            int row;
            const char* text;
            uint8_t size;
            size_t indent;
        } const kRows[] = {
            {5, "v------- left margin", kLineSingle, margin},
            {7, "This is a normal-sized line", kLineSingle, margin},
            {9, "This is a Double-width line", dw, indent},
            {11, "This is a Double-width-and-height line", top, indent},
            {12, "This is a Double-width-and-height line", bottom, indent},
            {14, "This is another such line", top, indent},
            {15, "This is another such line", bottom, indent},
            {17, "^------- left margin", kLineSingle, margin},
            {21, "This is not a double-width line", kLineSingle, 0},
        };
        for (const Row& r : kRows) {
            EXPECT_EQ(v.row(r.row), std::string(r.indent, ' ') + r.text) << base << " row " << r.row;
            EXPECT_EQ(v.size(r.row), r.size) << base << " row " << r.row;
        }
        Vttest after("double", base + 2);
        EXPECT_EQ(after.row(21), "This **is** a double-width line");
        EXPECT_EQ(after.size(21), dw);
    }
    // A frame of DEC graphics drawn on pairs of double-height rows, its sides
    // placed by tab stops that the half row cuts at its last column.
    Vttest frame("double", 5);
    const std::string bar = [] {
        std::string s;
        for (int i = 0; i < 38; ++i) s += "\u2500";
        return s;
    }();
    const std::string side = "\u2502" + std::string(38, ' ') + "\u2502";
    const std::string text = "* The mad programmer strikes again *";
    const std::string want[] = {"\u250c" + bar + "\u2510", "\u250c" + bar + "\u2510", side, side,
                                "\u2502 " + text + " \u2502", "\u2502 " + text + " \u2502",
                                side, side, "\u2514" + bar + "\u2518", "\u2514" + bar + "\u2518"};
    for (int r = 8; r <= 17; ++r) {
        EXPECT_EQ(frame.row(r), want[r - 8]) << "row " << r;
        EXPECT_EQ(frame.size(r), r % 2 == 0 ? top : bottom) << "row " << r;
    }
    EXPECT_EQ(frame.attrs(12, 3, int(text.size())), attrBold | attrBlink);
    EXPECT_EQ(frame.size(22), kLineSingle);
    // Twelve reverse indexes in rows 8 to 24 push the frame's lower half off
    // the page: the rows move with their sizes, the rows coming in are single.
    Vttest half("double", 6);
    EXPECT_EQ(half.row(1), "Exactly half of the box should remain. Push <RETURN>");
    for (int r = 8; r <= 19; ++r) {
        EXPECT_EQ(half.row(r), "") << "row " << r;
        EXPECT_EQ(half.size(r), kLineSingle) << "row " << r;
    }
    for (int r = 20; r <= 24; ++r) {
        EXPECT_EQ(half.row(r), want[r - 20]) << "row " << r;
        EXPECT_EQ(half.size(r), r % 2 == 0 ? top : bottom) << "row " << r;
    }
}

// Menu 7: VT52 mode. A centred rectangle of '*' with '!' inside it to the
// left and right, drawn with the VT52's moves and direct addressing; the
// normal and the graphics set; the identify request answered as a VT100 in
// VT52 mode answers it (capture.py gives vttest the emulation's reply).
TEST(XtermVttest, Vt52Screens) {
    Vttest box("vt52", 1);
    const std::string edge = std::string(9, ' ') + std::string(61, '*');
    EXPECT_EQ(box.row(1), edge);
    EXPECT_EQ(box.row(24), edge);
    for (int r = 2; r <= 23; ++r) {
        std::string l = box.row(r);
        ASSERT_EQ(l.size(), 70u) << r;
        EXPECT_TRUE(blank(l.substr(0, 9))) << r;
        EXPECT_EQ(l.substr(9, 2), "*!") << r;
        EXPECT_EQ(l.substr(68, 2), "!*") << r;
    }
    EXPECT_EQ(box.row(10).substr(11, 57),
              "    The screen should be cleared, and have a centered    ");
    EXPECT_EQ(box.row(13).substr(11, 18), "    Push <RETURN> ");

    Vttest sets("vt52", 2);
    EXPECT_EQ(sets.row(3), sets.row(8));
    EXPECT_EQ(sets.cells(9, 16, 15), sets.cells(4, 16, 15));
    EXPECT_EQ(sets.cells(9, 31, 32), U"\u00a0◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·");

    Vttest identify("vt52", 3);
    EXPECT_EQ(identify.row(3), "Response was  <27> / Z   -- OK (means VT100 emulating VT52)");
}

// Menu 8: the accordion of inserted and deleted lines ends where it began;
// insert mode; delete character; the staggered column; ICH. The second
// seven screens are the same at 132 columns.
TEST(XtermVttest, InsertDeleteScreens) {
    for (int base : {0, 7}) {
        const int w = base == 0 ? 80 : 132;
        {
            Vttest v("vt102", base + 1);
            ASSERT_EQ(v.width(), w);
            for (int r = 1; r <= 24; ++r) {
                std::string l = v.row(r);
                if (r == 4) {
                    EXPECT_EQ(
                        l.rfind("Screen accordion test (Insert & Delete Line). Push <RETURN>", 0),
                        0u);
                    EXPECT_EQ(l.back(), 'D');
                } else {
                    EXPECT_EQ(l, std::string(size_t(w), char('A' + r - 1))) << w << " row " << r;
                }
            }
        }
        {
            Vttest v("vt102", base + 2);
            EXPECT_EQ(v.row(1), std::string(size_t(w), 'A'));
            EXPECT_EQ(v.row(2),
                      "Top line: A's, bottom line: X's, this line, nothing more. Push <RETURN>");
            EXPECT_EQ(v.row(24), std::string(size_t(w), 'X'));
            for (int r = 3; r <= 23; ++r) EXPECT_EQ(v.row(r), "") << w << " row " << r;
        }
        Vttest insert("vt102", base + 3);
        EXPECT_EQ(insert.row(1), "A" + std::string(size_t(w - 2), '*') + "B");
        Vttest del("vt102", base + 4);
        EXPECT_EQ(del.row(1), "AB");
        for (int screen : {base + 5, base + 6}) {
            Vttest v("vt102", screen);
            const size_t first = v.row(1).size();
            for (int r = 1; r <= 24; ++r) {
                std::string l = v.row(r);
                EXPECT_EQ(l.size(), first + 1 - size_t(r)) << screen << " row " << r;
                if (r != 4) {
                    EXPECT_EQ(l.back(), char('A' + r - 1)) << screen << " row " << r;
                }
            }
        }
        Vttest ich("vt102", base + 7);
        EXPECT_EQ(ich.row(3), "  A B C D E F G H I J K L M N O P Q R S T U V W X Y Z");
        EXPECT_EQ(ich.row(6), ich.row(3));
    }
}

// The VT220 screens that need no reply: the cursor hidden and shown again,
// erase character, soft reset, and protected areas: the selective erases
// (DECSED and DECSEL, all their modes) leave the protected box of '*' whole
// and take the unprotected '*' around it, and the second and third screens
// fill the page with protected '#' that ED, EL, ECH, ICH and DCH then erase.
TEST(XtermVttest, Vt220Screens) {
    EXPECT_FALSE(xtermCursorVisible(Vttest("dectcem", 1).t.b));
    EXPECT_TRUE(xtermCursorVisible(Vttest("dectcem", 2).t.b));

    Vttest ech("ech", 1);
    for (int r = 1; r <= 19; ++r)
        EXPECT_EQ(ech.row(r), std::string(size_t(77 - r), 'E') + " **") << "row " << r;
    EXPECT_EQ(ech.row(22), "The lower-right diagonal region should be cleared.  Nothing else.");

    Vttest decstr("decstr", 2);
    EXPECT_EQ(decstr.row(5), "Push <RETURN>");
    EXPECT_EQ(decstr.row(6), "Push <RETURN>");  // the reset leaves the cursor where it is

    for (int screen : {1, 2, 3}) {
        Vttest v("decsca", screen);
        for (int r = 5; r <= 17; ++r)
            EXPECT_EQ(v.row(r), std::string(20, ' ') + std::string(41, '*'))
                << screen << " row " << r;
    }
    Vttest selective("decsca", 1);
    for (int r : {1, 2, 3, 4, 18, 19, 20}) EXPECT_EQ(selective.row(r), "") << "row " << r;
    EXPECT_EQ(selective.row(21).rfind("If your terminal supports DEC protected areas", 0), 0u);
}

// Menu 6, answered by the emulation itself (capture.py --tvx): vttest's own
// verdict on each report, and the same replies from the emulation now.
TEST(XtermVttest, ReportScreens) {
    Vttest enq("report-enq", 2);  // the answerback is empty: only RETURN came
    EXPECT_EQ(enq.row(10), " <13>");
    EXPECT_EQ(enq.t.replies, "");

    Vttest lnm("report-lnm", 3);  // RETURN is CR LF in newline mode, CR out of it
    EXPECT_EQ(lnm.row(4), " <13> <10>  -- OK");
    EXPECT_EQ(lnm.row(7), " <13>  -- OK");

    Vttest dsr("report-dsr", 1);
    EXPECT_EQ(dsr.row(2), "Report is: <27> [ 0 n  -- means \"TERMINAL OK\"");
    EXPECT_EQ(dsr.row(5), "Report is: <27> [ 5 ; 1 R  -- OK");
    EXPECT_EQ(dsr.row(8), "Report is: <27> [ 5 ; 1 R  -- OK");  // in origin mode
    EXPECT_EQ(dsr.t.replies, "\x1b[0n\x1b[5;1R\x1b[5;1R");

    Vttest da("report-da", 1);
    EXPECT_EQ(da.row(3), "Report is: <27> [ ? 6 2 ; 1 ; 2 2 c  VT200 family");
    EXPECT_EQ(da.row(4), "    1 = 132 columns");
    EXPECT_EQ(da.row(5), "    22 = color");
    EXPECT_EQ(da.t.replies, "\x1b[?62;1;22c");

    Vttest da2("report-da2", 1);
    EXPECT_EQ(da2.row(4), "         Pp=1 (VT220)");
    EXPECT_EQ(da2.row(6), "         Pc=0, ROM cartridge registration number ok");
    EXPECT_EQ(da2.t.replies, "\x1b[>1;10;0c");

    Vttest tparm("report-tparm", 1);
    EXPECT_EQ(tparm.row(5), "Report is: <27> [ 2 ; 1 ; 1 ; 1 1 2 ; 1 1 2 ; 1 ; 0 x  -- OK");
    EXPECT_EQ(tparm.row(13), "Report is: <27> [ 3 ; 1 ; 1 ; 1 1 2 ; 1 1 2 ; 1 ; 0 x  -- OK");
    EXPECT_EQ(tparm.t.replies, "\x1b[2;1;1;112;112;1;0x\x1b[3;1;1;112;112;1;0x");
}

// Menu 5, keys pressed through the emulation (capture.py --tvx --keys):
// vttest shows a key's label in normal video once it has recognised the
// key, and the last key read on row 23, which the emulation, in the modes
// vttest left it in, still sends.
TEST(XtermVttest, KeyboardScreens) {
    auto recognised = [](const Vttest& v, int row, int column, int width) {
        return v.attrs(row, column, width) == 0;
    };
    const char* cursorModes[] = {"<ANSI / Cursor key mode RESET>", "<ANSI / Cursor key mode SET>",
                                 "<VT52 Mode>"};
    for (int phase = 1; phase <= 3; ++phase) {
        Vttest v("keys-cursor", phase);
        EXPECT_EQ(v.row(21).rfind(cursorModes[phase - 1], 0), 0u) << phase;
        EXPECT_TRUE(recognised(v, 17, 33, 2)) << phase << " Up";
        EXPECT_TRUE(recognised(v, 19, 32, 4)) << phase << " Down";
        EXPECT_TRUE(recognised(v, 19, 25, 4)) << phase << " Left";
        EXPECT_TRUE(recognised(v, 19, 39, 5)) << phase << " Right";
        EXPECT_EQ(v.row(23), shown(xtermKeySequence(v.t.b, vkRight, 0)) + "  (Right arrow key)")
            << phase;
    }

    const char* keypadModes[] = {"<ANSI Numeric mode>", "<ANSI Application mode>",
                                 "<VT52 Numeric mode>", "<VT52 Application mode>"};
    for (int phase = 1; phase <= 4; ++phase) {
        Vttest v("keys-keypad", phase);
        EXPECT_EQ(v.row(21).rfind(keypadModes[phase - 1], 0), 0u) << phase;
        // PF1 to PF4, the digits, '-', ',', '.' and ENTER: none left reversed.
        for (int r = 13; r <= 21; ++r)
            for (int c = 60; c <= 74; ++c)
                EXPECT_EQ(v.t.b.attrs[v.cell(r, c)] & attrReverse, 0)
                    << phase << " " << r << ":" << c;
        std::string enter = xtermKeySequence(v.t.b, vkKeypadEnter, 0);
        if (enter.empty()) enter = "\r";  // numeric mode: the CR typed
        EXPECT_EQ(v.row(23), shown(enter) + "  (ENTER key)") << phase;
    }

    // Insert, Remove (Delete), Prev and Next (PgUp, PgDn) are the VT220's;
    // Home and End send ESC [ H and ESC [ F as xterm's do, not the VT220's
    // Find and Select.
    Vttest editing("keys-editing", 1);
    EXPECT_TRUE(recognised(editing, 13, 31, 6));
    EXPECT_TRUE(recognised(editing, 13, 38, 6));
    EXPECT_TRUE(recognised(editing, 15, 32, 4));
    EXPECT_TRUE(recognised(editing, 15, 39, 4));
    EXPECT_FALSE(recognised(editing, 13, 25, 4));
    EXPECT_FALSE(recognised(editing, 15, 24, 6));

    // F5 to F12 as xterm sends them (F1 to F4 are the PF keys, above).
    Vttest function("keys-function", 1);
    for (int column : {14, 19, 22, 25, 28, 31, 37, 41})
        EXPECT_TRUE(recognised(function, 1, column, 2)) << column;
    EXPECT_EQ(function.row(23), shown(xtermKeySequence(function.t.b, vkF12, 0)) + "  (F12 key)");
}
