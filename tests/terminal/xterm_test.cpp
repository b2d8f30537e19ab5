// The xterm emulation through a screen buffer: sequences to pages, cursor,
// replies and modes, for what the libvterm comparison leaves out.
#include <gtest/gtest.h>

#include "term_fixture.h"
#include "terminal/terminalwindow.h"
#include "terminal/xtermkeys.h"
#include "terminal/xtermscreen.h"

using namespace tvx::terminal;
using tvx::terminal::testing::invariantFault;
using tvx::terminal::testing::Term;

namespace {

// Builds a fresh xterm Term, taking its arguments as cols, page, rows while Term takes rows, cols,
// page. The defaults give a 20-column, 5-row page over a 40-row buffer. The narrow page keeps the
// expected strings short: 20 characters fill a row, and the 21st goes to the next one.
Term xterm(uint16_t cols = 20, uint16_t page = 5, uint16_t rows = 40) {
    return Term(etXterm, rows, cols, page);
}

}  // namespace

// Each case runs on a fresh page. The expected page joins rows with newlines and leaves out
// trailing blanks and trailing empty rows, so "abd\n\n    c" means row 1 holds abd, row 3 holds c
// after four blanks, and rows 4 and 5 are empty.
TEST(Xterm, SequencesGiveTheirPages) {
    // Worked case "origin mode": the region is rows 2 to 4 and DECOM is on. CUP 1;1 lands on page
    // row 2, where "in" is written. CUP 9;1 is clamped to the region's bottom, page row 4. Writing
    // "low" there leaves the cursor at 4,4.
    struct Case {
        const char* name;
        const char* bytes;
        const char* page;
        // Twenty characters on a 20-column page leave the cursor in column 20 with a wrap pending.
        // A CR then ends at 1,1, while a printable X goes to row 2 and ends at 2,2. With DECAWM
        // off, Y overwrites column 20 and the cursor stays there.
        int row, column;  // cursor, 1-based
    } cases[] = {
        {"C0 inside a CSI acts without ending it", "ab\x1b[\r2C", "ab", 1, 3},
        {"defaults of CUP", "x\x1b[;3H", "x", 1, 3},
        {"private and intermediate sequences are not text", "\x1b[?1;2$pA\x1b[>4;1mB", "AB", 1, 3},
        {"sixteen parameters", "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mX", "X", 1, 2},
        {"more than sixteen parameters", "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mX", "X", 1, 2},
        {"save and restore",
         "ab\x1b"
         "7\x1b[3;5Hc\x1b"
         "8d",
         "abd\n\n    c", 1, 4},
        {"reverse index scrolls down at the top", "top\x1bMnew", "   new\ntop", 1, 7},
        {"next line",
         "ab\x1b"
         "Ecd",
         "ab\ncd", 2, 3},
        {"DEC graphics with SO and SI", "\x1b)0\x0elqk\x0f-\x1b(0x\x1b(Bx",
         "\u250c\u2500\u2510-\u2502x", 1, 7},
        {"pending wrap at the last column", "12345678901234567890\r", "12345678901234567890", 1, 1},
        {"wrap when the next character comes", "12345678901234567890X", "12345678901234567890\nX",
         2, 2},
        {"no wrap without DECAWM", "\x1b[?7l12345678901234567890XY", "1234567890123456789Y", 1, 20},
        {"a wide character that does not fit wraps whole", "1234567890123456789\xe4\xb8\xad",
         "1234567890123456789\n\xe4\xb8\xad", 2, 3},
        {"malformed UTF-8 shows U+FFFD", "a\xffz\xe4\xb8q\xed\xa0\x80", "a\uFFFDz\uFFFDq\uFFFD", 1,
         7},
        {"overlong encodings are refused", "\xc0\xaf\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD", 1, 4},
        {"overwriting half a wide character blanks it", "\xe4\xb8\xad\xe6\x96\x87\x1b[1;2Hx",
         " x\xe6\x96\x87", 1, 3},
        {"OSC and DCS strings are not shown",
         "a\x1b]2;title\x07"
         "b\x1bPq#0;1\x1b\\c\x1b]0;t\x1b\\d",
         "abcd", 1, 5},
        {"insert mode", "abc\r\x1b[4hX", "Xabc", 1, 2},
        {"LNM makes LF a new line", "\x1b[20hab\ncd", "ab\ncd", 2, 3},
        {"origin mode", "\x1b[2;4r\x1b[?6h\x1b[1;1Hin\x1b[9;1Hlow", "\nin\n\nlow", 4, 4},
        {"an inverted region is ignored", "ab\x1b[4;2rc", "abc", 1, 4},
        {"ESC [ r makes the whole page the region again",
         "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[r\x1b[5H\n6", "2\n3\n4\n5\n6", 5, 2},
        {"a missing bottom margin is the last row", "1\r\n2\r\n3\r\n4\r\n5\x1b[3;r\x1b[5H\n6",
         "1\n2\n4\n5\n6", 5, 2},
        {"VT52 mode: moves, direct address, reverse line feed, erase, graphics",
         "abc\r\ndef\x1b[?2l\x1bY\"%X\x1b"
         "A\x1b"
         "DY\x1bH\x1b"
         "CZ\x1bI\x1bY!!\x1bK\x1b"
         "F`\x1bGq",
         "\na\u25c6q\ndef  Y\n     X", 2, 4},
        {"ESC < leaves VT52 mode", "\x1b[?2l\x1b<\x1b[2;3Hx\x1bY  y", "\n  x  y", 2, 7},
        {"single shifts take one character from G2 or G3", "\x1b*0\x1b+A\x1bNqq\x1bO##\x1bNq",
         "\u2500q\u00a3#\u2500", 1, 6},
        {"insert and delete lines stay in the region",
         "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2H\x1b[L", "1\n\n2\n3\n5", 2, 1},
        {"delete lines in the region", "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2H\x1b[2M",
         "1\n4\n\n\n5", 2, 1},
        {"scroll up and down", "1\r\n2\r\n3\x1b[S\x1b[2T", "\n\n2\n3", 3, 2},
        {"erase in line and characters", "abcdefgh\x1b[3G\x1b[1K\x1b[2C\x1b[2X", "   d  gh", 1, 5},
        {"insert and delete characters", "abcdef\x1b[2G\x1b[2@\x1b[4G\x1b[3P", "a  ef", 1, 4},
        {"tabs: set, clear and back", "\x1b[3g\x1b[5GX\x1bH\r\tY\x1b[Z\x1b[g\r\tZ",
         "    XY             Z", 1, 20},
        {"repeat", "ab\x1b[3bc", "abbbbc", 1, 7},
        {"the alignment pattern", "x\x1b#8",
         "EEEEEEEEEEEEEEEEEEEE\nEEEEEEEEEEEEEEEEEEEE\n"
         "EEEEEEEEEEEEEEEEEEEE\nEEEEEEEEEEEEEEEEEEEE\n"
         "EEEEEEEEEEEEEEEEEEEE",
         1, 1},
        {"alternate screen 47 keeps both pages", "main\x1b[?47halt\x1b[?47lM\x1b[?47h", "    alt",
         1, 9},
        {"alternate screen 1049 restores page and cursor",
         "main\x1b[?1049h\x1b[2;2Halt\x1b[?1049l!", "main!", 1, 6},
        {"full reset",
         "abc\x1b[?6h\x1b"
         "cx",
         "x", 1, 2},
    };
    // A new Term per case keeps modes such as DECAWM, LNM, origin mode, VT52 or the alternate
    // screen from carrying over into the next case.
    for (const auto& c : cases) {
        Term t = xterm();
        t.feed(c.bytes);
        EXPECT_EQ(t.page(), c.page) << c.name;
        EXPECT_EQ(t.pageRow(), c.row) << c.name;
        EXPECT_EQ(t.column(), c.column) << c.name;
        // An empty string from invariantFault means the buffer's own consistency checks found
        // nothing broken. The check matters after half-overwritten wide characters, region scrolls
        // and screen switches.
        EXPECT_EQ(invariantFault(t.b), "") << c.name;
    }
}

// Rows of double size use the left half of the columns; DECSCA protects
// cells from the selective erases only.
TEST(Xterm, DoubleSizeRowsAndProtectedCells) {
    // A double-size row uses only 10 of the 20 columns. For example, ESC # 6 followed by CUP 1;19
    // clamps the cursor to column 10. The x is written there, and CUF 5 cannot move past it, so
    // the case ends at 1,10.
    struct Case {
        const char* name;
        const char* bytes;
        const char* page;
        int row, column;  // cursor, 1-based
        // Worked case "a missing bottom margin is the last row": ESC [ 3 ; r sets the region to
        // rows 3 to 5. A line feed on row 5 scrolls only those rows, so 3 is lost and the page
        // reads 1,2,4,5,6.
        uint8_t size;     // of page row 1
    } cases[] = {
        {"the cursor stops at the half row's last column", "\x1b#6\x1b[1;19Hx\x1b[5C", "         x",
         1, 10, kLineDoubleWidth},
        {"text wraps at the half row", "\x1b#3abcdefghijk", "abcdefghij\nk", 2, 2,
         kLineDoubleTop},
        {"a tab stops at the half row's end", "\x1b#4\t\t\tx", "         x", 1, 10,
         kLineDoubleBottom},
        {"a row made double size loses its right half", "12345678901234567890\r\x1b#6",
         "1234567890", 1, 1, kLineDoubleWidth},
        {"the cursor past the half moves into it", "\x1b[1;15H\x1b#6x", "         x", 1, 10,
         kLineDoubleWidth},
        {"a line feed onto a double row keeps the cursor in it",
         "\x1b[2H\x1b#6\x1b[1;15H\nx", "\n         x", 2, 10, kLineSingle},
        {"ESC # 5 makes the row single again", "\x1b#6\x1b#5\x1b[1;15Hx", "              x", 1, 16,
         kLineSingle},
        {"ICH and DCH work within the half row", "\x1b#6abcdefghij\x1b[1G\x1b[2@\x1b[5G\x1b[P",
         "  abdefgh", 1, 5, kLineDoubleWidth},
        {"DECALN makes every row single", "\x1b#6\x1b#8\x1b[1;15Hx",
         "EEEEEEEEEEEEEExEEEEE\nEEEEEEEEEEEEEEEEEEEE\nEEEEEEEEEEEEEEEEEEEE\n"
         "EEEEEEEEEEEEEEEEEEEE\nEEEEEEEEEEEEEEEEEEEE",
         1, 16, kLineSingle},
        {"ED makes the rows it erases whole single", "\x1b#6\x1b[2J\x1b[1;15Hx", "              x",
         1, 16, kLineSingle},
        {"ED 0 keeps the cursor's row", "\x1b#6\x1b[J\x1b[1;15Hx", "         x", 1, 10,
         kLineDoubleWidth},
        {"EL keeps the size", "\x1b#6\x1b[2K\x1b[1;15Hx", "         x", 1, 10, kLineDoubleWidth},
        {"inserted lines carry the sizes down", "\x1b#6ab\x1b[L\x1b[2;15Hx", "\nab       x", 2,
         10, kLineSingle},
        {"each screen keeps its own sizes", "\x1b#6\x1b[?1049h\x1b[1;15Hx\x1b[?1049l\x1b[1;15Hy",
         "         y", 1, 10, kLineDoubleWidth},
        {"a full reset makes the rows single", "\x1b#6\x1b" "c\x1b[1;15Hx", "              x", 1, 16,
         kLineSingle},
        {"DECSED leaves protected cells", "ab\x1b[1\"qcd\x1b[0\"qef\r\n12\x1b[?2J", "  cd", 2,
         3, kLineSingle},
        {"DECSEL leaves protected cells", "ab\x1b[1\"qcd\x1b[2\"qef\x1b[?1K", "  cd", 1, 7,
         kLineSingle},
        {"DECSEL cuts no protected wide character", "a\x1b[1\"q\xe4\xb8\xad\x1b[\"qb\x1b[2G\x1b[?1K",
         " \xe4\xb8\xad" "b", 1, 2, kLineSingle},
        {"ED, EL and ECH erase protected cells too",
         "\x1b[1\"qabc\r\nde\x1b[K\x1b[1;2H\x1b[X\x1b[2;1H\x1b[K", "a c", 2, 1, kLineSingle},
        {"ED erases protected cells", "\x1b[1\"qab\x1b[2J", "", 1, 3, kLineSingle},
        {"DECSC and DECRC keep the protection", "\x1b[1\"q\x1b" "7\x1b[\"q\x1b" "8ab\x1b[?2K",
         "ab", 1, 3, kLineSingle},
        {"a soft reset ends the protection", "\x1b[1\"q\x1b[!pab\x1b[?2K", "", 1, 3, kLineSingle},
    };
    // Worked case "DECSED leaves protected cells": ab is unprotected, cd is protected by DECSCA 1,
    // ef is unprotected again, and 12 is on row 2. DECSED 2 then blanks every unprotected cell,
    // leaving "  cd" and the cursor at 2,3.
    for (const auto& c : cases) {
        Term t = xterm();
        t.feed(c.bytes);
        EXPECT_EQ(t.page(), c.page) << c.name;
        EXPECT_EQ(t.pageRow(), c.row) << c.name;
        EXPECT_EQ(t.column(), c.column) << c.name;
        // lineSize is indexed by buffer row, so pageTop selects the page's first row. Only that
        // row's size is compared, even when the case writes on row 2.
        EXPECT_EQ(t.b.lineSize[size_t(t.b.pageTop)], c.size) << c.name;
        EXPECT_EQ(invariantFault(t.b), "") << c.name;
    }
}

// Each request goes to a fresh Term, and everything the emulation sent back is gathered in
// t.replies. An empty expectation means no answer at all. For example, "ab" then DSR 6 reports
// 1;3. With a region at row 2 and origin mode on, CUP 2;3 is reported as 2;3, not as page row 3.
TEST(Xterm, RepliesToStatusAndAttributeRequests) {
    struct Case {
        const char* bytes;
        const char* reply;
    } cases[] = {
        {"\x1b[5n", "\x1b[0n"},
        {"ab\x1b[6n", "\x1b[1;3R"},
        {"\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},  // relative to the margin
        {"\x1b[?6n", "\x1b[?1;1R"},
        {"\x1b[c", "\x1b[?62;1;22c"},
        {"\x1b[0c", "\x1b[?62;1;22c"},
        {"\x1bZ", "\x1b[?62;1;22c"},
        {"\x1b[>c", "\x1b[>1;10;0c"},
        {"\x1b[1c\x1b[=c", ""},
        {"\x1b[?2l\x1bZ", "\x1b/Z"},  // VT52 identify
        {"\x1b[?2l\x1b<\x1bZ", "\x1b[?62;1;22c"},
        // DECREQTPARM: 2 when unasked reports are allowed, 3 when not; the
        // other requests and a private marker get nothing.
        {"\x1b[x", "\x1b[2;1;1;112;112;1;0x"},
        {"\x1b[1x", "\x1b[3;1;1;112;112;1;0x"},
        {"\x1b[2x\x1b[?1x", ""},
        {"\x05", ""},  // ENQ: the answerback is empty
    };
    for (const auto& c : cases) {
        Term t = xterm();
        t.feed(c.bytes);
        // The failure label skips the first byte, usually ESC, so the rest prints readably. For
        // the lone ENQ the label is empty.
        EXPECT_EQ(t.replies, c.reply) << c.bytes + 1;
    }
}

TEST(Xterm, ModesTheKeyboardPasteAndWindowFollow) {
    Term t = xterm();
    EXPECT_FALSE(xtermApplicationCursorKeys(t.b));
    EXPECT_TRUE(xtermCursorVisible(t.b));
    std::string title;
    // The callback captures each title the emulation announces, so the test can see which OSC
    // strings change it and how long titles are cut.
    t.b.events.titleChanged = [&](const std::string& s) { title = s; };
    // One feed sets the cursor keys to application mode, turns on bracketed paste, hides the
    // cursor, sets reverse screen and the application keypad, then sends OSC 0 with a UTF-8 title.
    t.feed("\x1b[?1h\x1b[?2004h\x1b[?25l\x1b[?5h\x1b=\x1b]0;caf\xc3\xa9 \xe4\xb8\xad\x07");
    EXPECT_TRUE(xtermApplicationCursorKeys(t.b));
    EXPECT_TRUE(xtermBracketedPaste(t.b));
    EXPECT_FALSE(xtermCursorVisible(t.b));
    EXPECT_TRUE(xtermReverseScreen(t.b));
    EXPECT_TRUE(xtermApplicationKeypad(t.b));
    EXPECT_EQ(title, "caf\xc3\xa9 \xe4\xb8\xad");
    EXPECT_EQ(xtermTitle(t.b), title);
    // OSC 1 (the icon name) leaves the title alone; a long title is cut
    // on a character boundary.
    t.feed("\x1b]1;icon\x07");
    EXPECT_EQ(title, "caf\xc3\xa9 \xe4\xb8\xad");
    // The x's take kMaxTitle - 1 bytes, and each é that follows is two bytes. The expected title
    // keeps only the x's, so no byte of either é survives.
    t.feed("\x1b]2;" + std::string(kMaxTitle - 1, 'x') + "\xc3\xa9\xc3\xa9\x07");
    EXPECT_EQ(title, std::string(kMaxTitle - 1, 'x'));
    // DECSTR resets the cursor keys and shows the cursor; RIS the rest.
    t.feed("\x1b[!p");
    // DECSTR is expected to clear application cursor keys and show the cursor again. Bracketed
    // paste is checked as still on.
    EXPECT_FALSE(xtermApplicationCursorKeys(t.b));
    EXPECT_TRUE(xtermCursorVisible(t.b));
    EXPECT_TRUE(xtermBracketedPaste(t.b));
    t.feed(
        "\x1b"
        "c");
    // RIS, unlike DECSTR, turns off bracketed paste and reverse screen.
    EXPECT_FALSE(xtermBracketedPaste(t.b));
    EXPECT_FALSE(xtermReverseScreen(t.b));
}

TEST(Xterm, ColoursKeepTheirFullValue) {
    Term t = xterm();
    t.feed(
        "\x1b[31;42ma\x1b[38;5;200;48;5;17mb\x1b[38;2;1;2;3mc\x1b[38:2::4:5:6md"
        "\x1b[1;3;4;9;2me\x1b[22;23;24;29mf\x1b[0;7mg\x1b[95;105mh\x1b[39;49mi");
    // Cell index into the planes: buffer row times Columns plus the 0-based column, with the row
    // taken from pageTop so that column n of the page's first row is checked.
    auto cell = [&](int col) { return uint32_t(t.b.pageTop) * t.b.Columns + uint32_t(col); };
    // SGR 31 and 42 give palette entries 1 and 2. SGR 95 and 105 are the bright forms, 95 - 90 + 8
    // = 13 and 105 - 100 + 8 = 13, as cell 7 expects.
    EXPECT_EQ(t.b.wideFg[cell(0)], indexedColor(1));
    EXPECT_EQ(t.b.wideBg[cell(0)], indexedColor(2));
    EXPECT_EQ(t.b.wideFg[cell(1)], indexedColor(200));
    EXPECT_EQ(t.b.wideBg[cell(1)], indexedColor(17));
    EXPECT_EQ(t.b.wideFg[cell(2)], rgbColor(1, 2, 3));
    // The colon form 38:2::4:5:6 has an empty colour-space field and still yields RGB 4,5,6, the
    // same as the semicolon form on cell 2.
    EXPECT_EQ(t.b.wideFg[cell(3)], rgbColor(4, 5, 6));
    EXPECT_EQ(t.b.attrs[cell(4)], attrBold | attrItalic | attrUnderline | attrStrike | attrFaint);
    // SGR 22, 23, 24 and 29 undo bold with faint, italic, underline and strike, so cell 5 has no
    // attributes. SGR 0;7 then leaves only reverse, with the default foreground.
    EXPECT_EQ(t.b.attrs[cell(5)], 0);
    EXPECT_EQ(t.b.attrs[cell(6)], attrReverse);
    EXPECT_EQ(t.b.wideFg[cell(6)], kColorDefault);
    EXPECT_EQ(t.b.wideFg[cell(7)], indexedColor(13));
    EXPECT_EQ(t.b.wideBg[cell(7)], indexedColor(13));
    EXPECT_EQ(t.b.wideFg[cell(8)], kColorDefault);
    // The 8-bit planes hold the nearest of the 16 colours, reverse applied.
    EXPECT_EQ(t.b.shown[cell(0)], 0x21);
    EXPECT_EQ(t.b.shown[cell(6)], 0x70);
    // In xterm's 256-colour palette, 196 = 16 + 36*5 gives full red, and 244 is grey step 12, 8 +
    // 10*12 = 128 = 0x80 per channel.
    EXPECT_EQ(xtermRgb(t.b, indexedColor(196), true), 0xFF0000u);
    EXPECT_EQ(xtermRgb(t.b, indexedColor(244), true), 0x808080u);
    // Erasing takes the current background.
    t.feed("\x1b[44m\x1b[2K");
    EXPECT_EQ(t.b.wideBg[cell(3)], indexedColor(4));
}

TEST(Xterm, ScrolledTextGoesToTheScrollbackAndAFullBufferDropsTheOldest) {
    Term t = xterm(10, 3, 8);
    for (int i = 0; i < 30; ++i) t.feed("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(t.page(), "line 28\nline 29");
    EXPECT_EQ(t.bufferRow(t.b.pageTop - 1), "line 27");
    EXPECT_EQ(invariantFault(t.b), "");
    // A region below the first row keeps its lines on the page.
    Term r = xterm(10, 4, 20);
    // With the region set to rows 2 to 4, each line feed on row 4 scrolls only the region. "top"
    // stays on row 1, and pageTop remains 0 because nothing entered the scrollback.
    r.feed("top\x1b[2;4r\x1b[4H1\r\n2\r\n3");
    EXPECT_EQ(r.page(), "top\n1\n2\n3");
    EXPECT_EQ(r.b.pageTop, 0);
    // The alternate screen keeps no scrollback.
    Term a = xterm(10, 2, 20);
    // Four lines with three line feeds on a 2-row alternate page show only c and d, and pageTop
    // still reads 0.
    a.feed("\x1b[?1049ha\r\nb\r\nc\r\nd");
    EXPECT_EQ(a.b.pageTop, 0);
    EXPECT_EQ(a.page(), "c\nd");
}

TEST(Xterm, ColumnModeSwitchesTo132ColumnsAndBack) {
    Term t(etXterm, 200, 80, 24);
    // The start of the character plane is recorded so the test can later tell whether switching
    // column modes moved the planes.
    const uint8_t* planes = t.b.chars.data();
    // DECCOLM set widens the page to 132 columns and clears it, so "text" is gone.
    t.feed("text\x1b[?3h");
    EXPECT_EQ(t.b.Columns, 132);
    EXPECT_EQ(t.page(), "");
    // 131 dashes and an X fill the 132 columns exactly, so nothing wraps onto row 2.
    t.feed(std::string(131, '-') + "X");
    EXPECT_EQ(t.row(1), std::string(131, '-') + "X");
    t.feed("\x1b[?3l");
    EXPECT_EQ(t.b.Columns, 80);
    // The buffer's row count stays at 200 across both column switches.
    EXPECT_EQ(t.b.Rows, 200);
    EXPECT_EQ(t.b.chars.data(), planes);  // the planes stayed where they were
    EXPECT_EQ(invariantFault(t.b), "");
}

TEST(Xterm, SwitchingEmulationsKeepsThePageAndTheEightBitPathUntouched) {
    Term t(etANSI, 40, 20, 5);
    t.feed("\x1b[1;31mold");
    // Under the ANSI emulation the buffer is expected to have no wide planes yet.
    EXPECT_FALSE(hasWidePlanes(t.b));
    t.emu.setEmulatorType(etXterm);
    t.feed("\r\n\xc3\xa9");
    EXPECT_EQ(t.page(), "old\n\xc3\xa9");
    // The 8-bit character plane holds é as byte 0xE9 at the first column of the second page row,
    // next to its UTF-8 form in the page text.
    EXPECT_EQ(t.b.chars[uint32_t(t.b.pageTop + 1) * 20], 0xE9);
    // Back under ANSI the bytes are written as before; the wide plane follows.
    t.emu.setEmulatorType(etANSI);
    // Back under ANSI the raw byte 0xE9 is written. row(3) reads it as the UTF-8 é, both before
    // and after the return to xterm.
    t.feed("\x1b[3;1Hz\xe9");
    EXPECT_EQ(t.row(3), "z\xc3\xa9");
    t.emu.setEmulatorType(etXterm);
    EXPECT_EQ(t.row(3), "z\xc3\xa9");
}

TEST(Xterm, CaptureGetsTheTextAsUtf8) {
    Term t = xterm();
    // Captured output carries the text as UTF-8 with the SGR sequence left out and the CR LF kept.
    t.feed("a\xe4\xb8\xad\x1b[31mb\r\n");
    EXPECT_EQ(t.captured,
              "a\xe4\xb8\xad"
              "b\r\n");
}

// Each key in the four keyboard modes a host sets: ANSI with the cursor
// keys and the pad in normal or application mode, and VT52 with the pad in
// numeric or application mode. An empty string leaves the key to the typed
// text.
TEST(Xterm, KeysFollowTheHostsKeyboardModes) {
    // One row per key and modifier set, with the sequence expected in each keyboard mode. In VT52
    // mode modified arrows drop their modifiers, so Shift+Up sends ESC A. The pad keys send
    // nothing in numeric mode.
    struct Case {
        uint16_t vk, mods;
        const char* normal;           // CSI ? 1 l, ESC >
        const char* application;      // CSI ? 1 h, ESC =
        const char* vt52;             // CSI ? 2 l
        const char* vt52Application;  // and ESC =
    } cases[] = {
        {vkUp, 0, "\x1b[A", "\x1bOA",
         "\x1b"
         "A",
         "\x1b"
         "A"},
        {vkDown, 0, "\x1b[B", "\x1bOB",
         "\x1b"
         "B",
         "\x1b"
         "B"},
        {vkRight, 0, "\x1b[C", "\x1bOC",
         "\x1b"
         "C",
         "\x1b"
         "C"},
        {vkLeft, 0, "\x1b[D", "\x1bOD",
         "\x1b"
         "D",
         "\x1b"
         "D"},
        {vkHome, 0, "\x1b[H", "\x1bOH", "\x1bH", "\x1bH"},
        {vkEnd, 0, "\x1b[F", "\x1bOF",
         "\x1b"
         "F",
         "\x1b"
         "F"},
        {vkUp, kmShift, "\x1b[1;2A", "\x1b[1;2A",
         "\x1b"
         "A",
         "\x1b"
         "A"},
        {vkRight, kmCtrl, "\x1b[1;5C", "\x1b[1;5C",
         "\x1b"
         "C",
         "\x1b"
         "C"},
        {vkInsert, 0, "\x1b[2~", "\x1b[2~", "\x1b[2~", "\x1b[2~"},
        {vkDelete, 0, "\x1b[3~", "\x1b[3~", "\x1b[3~", "\x1b[3~"},
        {vkPrior, 0, "\x1b[5~", "\x1b[5~", "\x1b[5~", "\x1b[5~"},
        {vkNext, kmAlt, "\x1b[6;3~", "\x1b[6;3~", "\x1b[6;3~", "\x1b[6;3~"},
        {vkF1, 0, "\x1bOP", "\x1bOP", "\x1bP", "\x1bP"},
        {uint16_t(vkF1 + 3), 0, "\x1bOS", "\x1bOS", "\x1bS", "\x1bS"},
        {uint16_t(vkF1 + 3), kmShift, "\x1b[1;2S", "\x1b[1;2S", "\x1bS", "\x1bS"},
        {uint16_t(vkF1 + 4), 0, "\x1b[15~", "\x1b[15~", "\x1b[15~", "\x1b[15~"},
        {vkF11, 0, "\x1b[23~", "\x1b[23~", "\x1b[23~", "\x1b[23~"},
        {vkF12, 0, "\x1b[24~", "\x1b[24~", "\x1b[24~", "\x1b[24~"},
        {vkNumpad0, 0, "", "\x1bOp", "", "\x1b?p"},
        {uint16_t(vkNumpad0 + 5), 0, "", "\x1bOu", "", "\x1b?u"},
        {uint16_t(vkNumpad0 + 9), 0, "", "\x1bOy", "", "\x1b?y"},
        {vkMultiply, 0, "", "\x1bOj", "", "\x1b?j"},
        {vkAdd, 0, "", "\x1bOk", "", "\x1b?k"},
        {vkSeparator, 0, "", "\x1bOl", "", "\x1b?l"},
        {vkSubtract, 0, "", "\x1bOm", "", "\x1b?m"},
        {vkDecimal, 0, "", "\x1bOn", "", "\x1b?n"},
        {vkDivide, 0, "", "\x1bOo", "", "\x1b?o"},
        {vkKeypadEnter, 0, "", "\x1bOM", "", "\x1b?M"},
        {vkReturn, 0, "", "", "", ""},
        {uint16_t('A'), 0, "", "", "", ""},
    };
    // One Term goes through every mode in turn, and each feed changes only some modes. The order
    // of the checks below therefore decides what each check sees.
    Term t = xterm();
    // The lambda takes a selector that picks the expected column of the table, so one loop serves
    // every mode.
    auto check = [&](const char* mode, auto want) {
        for (const Case& c : cases)
            EXPECT_EQ(xtermKeySequence(t.b, c.vk, c.mods), want(c)) << mode << " key " << c.vk;
    };
    check("normal", [](const Case& c) { return c.normal; });
    // DECCKM set and DECKPAM: application cursor keys and an application keypad.
    t.feed("\x1b[?1h\x1b=");
    check("application", [](const Case& c) { return c.application; });
    // ESC > returns the pad to numeric mode before DECANM reset enters VT52.
    t.feed("\x1b>\x1b[?2l");
    check("VT52", [](const Case& c) { return c.vt52; });
    // ESC = inside VT52 gives the pad's application form, ESC ? and a letter.
    t.feed("\x1b=");
    check("VT52 application", [](const Case& c) { return c.vt52Application; });
    // ESC < goes back to ANSI with the modes as they were.
    t.feed("\x1b<");
    // The application column is expected again: the DECCKM set before VT52 and the keypad set
    // inside it both survive ESC <.
    check("back to ANSI", [](const Case& c) { return c.application; });
    // In newline mode Enter sends CR LF (the pad's in numeric mode too).
    t.feed("\x1b>\x1b[20h");
    EXPECT_EQ(xtermKeySequence(t.b, vkReturn, 0), "\r\n");
    EXPECT_EQ(xtermKeySequence(t.b, vkKeypadEnter, 0), "\r\n");
    // With LNM off again, Return sends nothing of its own and is left to the typed text.
    t.feed("\x1b[20l");
    EXPECT_EQ(xtermKeySequence(t.b, vkReturn, 0), "");
}
