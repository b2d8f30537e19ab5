// The screen buffer alone: commands executed straight from the record, text
// written without an emulation (etNone).
#include "terminal/screenbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "engine/errors.h"
#include "term_fixture.h"

using namespace tvx::terminal;
using tvx::terminal::testing::invariantFault;
using tvx::terminal::testing::Term;

namespace {

std::string repeat(char c, int n) {
    return std::string(size_t(n), c);
}

}  // namespace

// The cases put the limits at 133 columns, a page no taller than the rows, nonzero columns and
// page, and a cell count that fits in 16 bits: 819 x 80 = 65520 and 65535 x 1 = 65535 pass, while
// 820 x 80 = 65600 fails.
TEST(ScreenBuffer, InitRefusesImpossibleGeometryAndKeepsThePreviousGrid) {
    struct Case {
        uint16_t rows, cols, page;
        // Zero means the grid was taken, and any negative value is the error code for a refused
        // geometry.
        int32_t result;
    } cases[] = {
        {200, 134, 25, tvx::ecBadArgument},
        {24, 80, 25, tvx::ecBadArgument},
        {820, 80, 25, tvx::ecBadArgument},
        {25, 0, 25, tvx::ecBadArgument},
        {25, 80, 0, tvx::ecBadArgument},
        {0, 80, 0, tvx::ecBadArgument},
        {819, 80, 25, 0},
        {65535, 1, 1, 0},
        {1, 133, 1, 0},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh buffer, so after a refusal the grid must still be the one
        // createBuffer set up.
        ScreenBuffer b;
        createBuffer(b);
        EXPECT_EQ(initBuffer(b, c.rows, c.cols, c.page), c.result)
            << c.rows << "x" << c.cols << " page " << c.page;
        // A refused init must keep the previous grid whole: the default size and planes that still
        // exist.
        if (c.result < 0) {
            EXPECT_EQ(b.Rows, kDefaultRows);
            EXPECT_EQ(b.Columns, kDefaultColumns);
            EXPECT_TRUE(hasPlanes(b));
        } else {
            // Both counts are computed in 32 bits so the largest grids do not wrap; for 819 x 80
            // the last row starts at 818 * 80 = 65440.
            EXPECT_EQ(b.cellCount, uint32_t(c.rows) * c.cols);
            EXPECT_EQ(b.lastRowOffset, uint32_t(c.rows - 1) * c.cols);
            EXPECT_EQ(b.regionBottom, c.page);
        }
        // The invariants must hold whether the init was taken or refused.
        EXPECT_EQ(invariantFault(b), "");
    }
}

TEST(ScreenBuffer, InitBlanksThePageInTheBackgroundAndSetsDefaultStops) {
    ScreenBuffer b;
    createBuffer(b);
    // The colour byte is background in the high nibble and foreground in the low one, so
    // setColors(7, 4) blanks the page as 0x44: the background 4 in both nibbles, not 0x47.
    setColors(b, 7, 4);
    ASSERT_EQ(initBuffer(b, 30, 80, 10), 0);
    // The page is the first 10 * 80 = 800 cells, so index 799 is its last cell and 800 is the
    // first cell below it.
    EXPECT_EQ(b.shown[0], 0x44);
    EXPECT_EQ(b.written[10 * 80 - 1], 0x44);
    EXPECT_EQ(b.shown[10 * 80], 0x00);  // below the page
    // Rows below the page still hold blank characters, with colour byte 0.
    EXPECT_EQ(b.chars[29 * 80 + 79], kBlank);
    // highestRow starts on the page's last row: 10 rows give 0-based row 9.
    EXPECT_EQ(b.highestRow, 9);
    // The mark colours are the two colours swapped: foreground 4 and background 7.
    EXPECT_EQ(b.markForeground, 4);
    EXPECT_EQ(b.markBackground, 7);
    std::array<uint8_t, kHorizontalTabSlots> expected{};
    // The default stops lie every 8 columns. With 80 columns there are ten of them, 8 through 80,
    // in slots 15 to 24, with zeros before them.
    for (int i = 0; i < 10; ++i) expected[15 + i] = uint8_t(8 * (i + 1));
    EXPECT_EQ(b.horizontalTabs, expected);
    EXPECT_EQ(b.verticalTabs, (std::array<uint8_t, kVerticalTabSlots>{}));
}

TEST(ScreenBuffer, RegionTopKeptByInitIsCutToTheNewPage) {
    Term t(etNone, 50, 80, 25);
    t.exec(tcSetScrollRegion, 20, 25);
    // The region top 20 kept from the old grid would lie below the new 10-row page; init has to
    // cut it, or regionTop > regionBottom and the invariant check fails.
    ASSERT_EQ(initBuffer(t.b, 10, 80, 10), 0);
    EXPECT_EQ(invariantFault(t.b), "");
    // Thirty line feeds in a 10-row buffer force scrolls through the region that was cut.
    t.feed(repeat('\n', 30) + "x");
    EXPECT_EQ(invariantFault(t.b), "");
}

TEST(ScreenBuffer, FontChangeSetsTheVisibleCellsAndResetsTheRegion) {
    Term t(etNone);
    t.exec(tcSetScrollRegion, 3, 9);
    // Visible cells are the pixel size divided by the cell size, rounded down: 487 / 8 = 60
    // columns and 323 / 16 = 20 rows. The region returns to the whole page.
    setCellSize(t.b, 8, 16, 8 * 60 + 7, 16 * 20 + 3);
    EXPECT_EQ(t.b.visibleColumns, 60);
    EXPECT_EQ(t.b.visibleRows, 20);
    EXPECT_EQ(t.b.regionTop, 1);
    EXPECT_EQ(t.b.regionBottom, 25);
    setCellSize(t.b, 8, 16, 100000, 100000);  // never more than the page
    EXPECT_EQ(t.b.visibleRows, 25);
    EXPECT_EQ(t.b.visibleColumns, 80);
    // Zero cell and pixel sizes still leave at least one visible row.
    setCellSize(t.b, 0, 0, 0, 0);
    EXPECT_EQ(t.b.visibleRows, 1);
    // With 25 visible rows the same feed would leave the cursor on the page's bottom row, with
    // pageTop at 26.
    t.feed(repeat('\n', 50) + "x");
    EXPECT_EQ(t.b.pageTop, 50);  // one visible row: the page top follows the cursor
    EXPECT_EQ(invariantFault(t.b), "");
}

TEST(ScreenBuffer, WritingWrapsAtOnceAndControlCharactersAreGlyphs) {
    Term t(etNone, 30, 10, 5);
    // Ten characters fill the 10-column row, and the cursor moves to the next row at once instead
    // of waiting on the last column.
    t.feed("0123456789");
    EXPECT_EQ(t.pageRow(), 2);
    EXPECT_EQ(t.column(), 1);
    t.feed("\r\nX");
    // The line feed leaves page row 2 empty, so X lands on row 3.
    EXPECT_EQ(t.page(), "0123456789\n\nX");

    // NUL is dropped, BEL is written like any other character.
    Term u(etNone);
    // The length is given so the embedded NUL stays in the string.
    u.feed(std::string("A\0B\a", 4));
    EXPECT_EQ(u.b.chars[0], 'A');
    EXPECT_EQ(u.b.chars[1], 'B');
    EXPECT_EQ(u.b.chars[2], 0x07);
    // The stored 0x07 is rendered by rowText as three UTF-8 bytes.
    EXPECT_EQ(u.row(1), "AB\xE2\x90\x87");  // shown as its control picture
    EXPECT_EQ(u.captured, "AB\a");          // the NUL never reaches the buffer
}

TEST(ScreenBuffer, BackspaceBlanksTheCellItMovesOntoAndStopsAtColumnZero) {
    Term t(etNone);
    // Foreground 2 is in force while AB is written, and 5 when the backspace arrives, to show
    // which colour the blanked cell keeps.
    t.b.foreground = 2;
    t.feed("AB");
    t.b.foreground = 5;
    t.feed("\b");
    EXPECT_EQ(t.row(1), "A");
    EXPECT_EQ(t.column(), 2);
    // The cell is blanked, but its colour byte keeps foreground 2 and is not taken from the
    // current 5.
    EXPECT_EQ(t.b.shown[1], 0x02);  // colours stay
    // The first backspace blanks A at column 1, and the next two find column 0 and do nothing.
    t.feed("\b\b\b");
    EXPECT_EQ(t.column(), 1);
    EXPECT_EQ(t.row(1), "");
}

TEST(ScreenBuffer, TabStopsStoreTheColumnPlusOne) {
    Term t(etNone);
    t.exec(tcCHA, 73).exec(tcTab);  // column 72: the stop 80 is not below Columns
    EXPECT_EQ(t.column(), 73);
    // From 0-based column 71 the next stop, 72, is taken as the 0-based column, so the cursor ends
    // at column() 73.
    t.exec(tcCHA, 72).exec(tcTab);
    EXPECT_EQ(t.column(), 73);

    Term u(etNone);
    // Mode 2 leaves the stop list as it was: slot 24 still holds 80.
    u.exec(tcTBC, 2);
    EXPECT_EQ(u.b.horizontalTabs[24], 80);
    u.b.horizontalTabs.fill(0);
    u.exec(tcCHA, 6).exec(tcHTS);  // column 5 stores stop 6
    EXPECT_EQ(u.b.horizontalTabs[24], 6);
    // Tab moves to the 0-based column 6, one past the column that set the stop. CHT and CBT below
    // land on column() 6, the column that set it.
    u.exec(tcCHA, 1).exec(tcTab);
    EXPECT_EQ(u.column(), 7);  // the stop taken as the 0-based column
    u.exec(tcCHA, 1).exec(tcCHT, 1);
    EXPECT_EQ(u.column(), 6);
    u.exec(tcCHA, 20).exec(tcCBT, 1);
    EXPECT_EQ(u.column(), 6);
}

TEST(ScreenBuffer, TabListsSortDropDuplicatesAndIgnoreAddsWhenFull) {
    std::array<uint8_t, kVerticalTabSlots> v{};
    // The list is kept sorted and packed against the end, with zeros for free slots; the second 3
    // is dropped as a duplicate.
    for (uint8_t x : {5, 3, 9, 3, 1}) tabAdd(v, x);
    EXPECT_EQ(v, (std::array<uint8_t, kVerticalTabSlots>{0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 5, 9}));
    // Removing 3 shifts the smaller stops one slot toward the end, leaving 1, 5, 9 in slots 9 to
    // 11.
    tabRemove(v, 3);
    EXPECT_EQ(v[8], 0);
    EXPECT_EQ(v[9], 1);
    // Nine slots are free, so 20 through 28 fit and 29 through 39 are ignored. That gives the
    // twelve stops 1, 5, 9 and 20 to 28.
    for (uint8_t x = 20; x < 40; ++x) tabAdd(v, x);
    EXPECT_EQ(v[0], 1);  // full after 28: later adds are ignored
    EXPECT_EQ(v[11], 28);
    // Arguments are the start, the count and the limit. From 4, two stops forward are 5 and then
    // 9; stops at or above the limit do not count, so with limit 25 the last stop is 24.
    EXPECT_EQ(tabForward(v, 4, 2, 80), 9);
    EXPECT_EQ(tabForward(v, 4, 0, 25), 24);  // n = 0: the last counting stop
    // No stop lies above 100, so the position stays where it was.
    EXPECT_EQ(tabForward(v, 100, 1, 133), 100);
    EXPECT_EQ(tabBackward(v, 10, 1), 9);
    // Backward from 2 the only lower stop is 1.
    EXPECT_EQ(tabBackward(v, 2, 1), 1);
}

// The host sets the region: whatever it sends, the region stays on the page
// and line feeds never move memory outside the grid.
TEST(ScreenBuffer, ScrollRegionFromTheHostIsCutToThePage) {
    // top and bottom are the host's raw parameters, and wantTop and wantBottom are the 1-based
    // region that must result on a 25-row page.
    struct Case {
        uint8_t top, bottom;
        uint16_t wantTop, wantBottom;
    } cases[] = {
        {1, 1, 1, 1},     {0, 0, 1, 25},    {3, 255, 3, 25},
        {30, 40, 25, 25}, {5, 3, 1, 25},  // inverted: refused, the page stays the region
        {2, 24, 2, 24},   {25, 25, 25, 25},
    };
    for (const auto& c : cases) {
        Term t(etNone);
        t.exec(tcGotoXY, 5, 5);
        // Zero parameters mean the whole page, bottoms past the page are cut to 25, and a top past
        // the page becomes 25 as well.
        t.exec(tcSetScrollRegion, c.top, c.bottom);
        EXPECT_EQ(t.b.regionTop, c.wantTop) << int(c.top) << ";" << int(c.bottom);
        EXPECT_EQ(t.b.regionBottom, c.wantBottom) << int(c.top) << ";" << int(c.bottom);
        // GotoXY with rows 0 to 39 moves the cursor both onto the page and below it, while the
        // lines keep scrolling. A row of 0 keeps the current row.
        for (int i = 0; i < 400; ++i) {
            t.feed("line " + std::to_string(i) + "\r\n");
            t.exec(tcGotoXY, 1, uint8_t(i % 40));
            ASSERT_EQ(invariantFault(t.b), "") << int(c.top) << ";" << int(c.bottom);
        }
    }
}

TEST(ScreenBuffer, LineLeavingARegionBelowFixedRowsGoesToTheScrollback) {
    Term t(etNone);
    // Rows 1 and 25 lie outside the region and must stay where they are while the region scrolls.
    t.exec(tcSetScrollRegion, 2, 24);
    t.exec(tcGotoXY, 1, 1).feed("top");
    t.exec(tcGotoXY, 1, 25).feed("bottom");
    t.exec(tcGotoXY, 1, 2);
    for (int i = 2; i <= 24; ++i) t.feed("L" + std::to_string(i) + (i < 24 ? "\r\n" : ""));
    // This line feed on the region's bottom row scrolls the region; L2 leaves it at page row 2 and
    // becomes buffer row 0.
    t.feed("\r\n");
    // The page moved one row down the buffer, but the fixed rows keep their text: "top" is still
    // row 1 and "bottom" row 25.
    EXPECT_EQ(t.b.pageTop, 1);
    EXPECT_EQ(t.bufferRow(0), "L2");
    EXPECT_EQ(t.row(1), "top");
    EXPECT_EQ(t.row(2), "L3");
    EXPECT_EQ(t.row(23), "L24");
    EXPECT_EQ(t.row(24), "");
    EXPECT_EQ(t.row(25), "bottom");
    EXPECT_EQ(t.pageRow(), 24);
    // After this scroll pendingScroll is -1, not a row count.
    EXPECT_EQ(t.b.pendingScroll, -1);
}

TEST(ScreenBuffer, FullBufferDropsItsFirstRowAtEachLineFeed) {
    Term t(etNone, 30, 10, 5);
    // Forty lines need rows 0 to 40 (the cursor sits on row 40), but only 30 rows exist. Eleven
    // rows are dropped from the front, which leaves L11 as row 0.
    for (int i = 0; i < 40; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "L%02d\r\n", i);
        t.feed(line);
    }
    // The page sits at the buffer's end: 30 - 5 = 25.
    EXPECT_EQ(t.b.pageTop, 25);
    EXPECT_EQ(t.bufferRow(0), "L11");
    EXPECT_EQ(t.page(), "L36\nL37\nL38\nL39");
    EXPECT_EQ(t.pageRow(), 5);
    EXPECT_EQ(t.b.highestRow, 29);
}

TEST(ScreenBuffer, CursorBelowThePageScrollsIntoViewAtTheNextLineFeed) {
    Term t(etNone);
    // Page row 30 is buffer row 29, below the 25-row page that starts at row 0.
    t.exec(tcGotoXY, 1, 30);
    EXPECT_EQ(t.b.cursorRow, 29);
    t.feed("\n");
    // The cursor is now on row 30, and the page moves so it shows on the bottom row: 30 - 25 = 5.
    EXPECT_EQ(t.b.pageTop, 5);
    EXPECT_EQ(t.pageRow(), 25);
    t.exec(tcGotoXY, 1, 255);  // beyond the buffer: its last row
    EXPECT_EQ(t.b.cursorRow, 199);
}

TEST(ScreenBuffer, ClearPageKeepsTheOldPageAsScrollbackOrScrollsAtTheEnd) {
    Term t(etNone, 30, 10, 10);
    t.feed("one");
    // There is room below, so the page moves down a whole page (0 to 10), and the old page stays
    // above it as scrollback.
    clearPage(t.b);
    EXPECT_EQ(t.b.pageTop, 10);
    EXPECT_EQ(t.bufferRow(0), "one");
    EXPECT_EQ(t.pageRow(), 1);
    t.feed("two");
    t.captured.clear();
    clearPage(t.b);  // 10 + 20 is not below 30: the whole buffer scrolls a page
    EXPECT_EQ(t.b.pageTop, 20);
    // The capture sees one line feed for each row the buffer scrolled.
    EXPECT_EQ(t.captured, repeat('\n', 10));
    // "two" was on row 10, and dropping 10 rows from the front puts it on row 0.
    EXPECT_EQ(t.bufferRow(0), "two");  // "one" scrolled out of the buffer
    EXPECT_EQ(t.page(), "");
    EXPECT_EQ(invariantFault(t.b), "");
}

TEST(ScreenBuffer, EraseInPageReachesTheWholeBufferAndLineModesStayInTheRow) {
    Term t(etNone, 40, 10, 10);
    // Z sits on the buffer's last row, so the erase below can be seen reaching past the page.
    t.exec(tcGotoXY, 1, 40).feed("Z");  // the buffer's last row, below the page
    t.exec(tcGotoXY, 1, 1).feed("ABCDEFGHIJ");
    t.feed("KLMNOPQRST");
    // ED 0 erases from the cursor, at 0-based column 3, to the end of the whole buffer. Row 2
    // keeps KLM and row 40 loses Z.
    t.exec(tcGotoXY, 4, 2).exec(tcED, 0);
    EXPECT_EQ(t.row(1), "ABCDEFGHIJ");
    EXPECT_EQ(t.row(2), "KLM");
    EXPECT_EQ(t.bufferRow(39), "");

    Term u(etNone, 40, 10, 10);
    u.feed("ABCDEFGHIJKLMNOPQRST");
    u.exec(tcGotoXY, 4, 2);
    // EL 1 erases from the row start through the cursor cell, so four columns turn blank.
    u.exec(tcEL, 1);
    EXPECT_EQ(u.row(2), "    OPQRST");
    u.exec(tcEL, 0);
    // EL 0 erases the rest of the row, and rowText drops trailing blanks, so the row reads as
    // empty.
    EXPECT_EQ(u.row(2), "");
    EXPECT_EQ(u.row(1), "ABCDEFGHIJ");
    // ED 1 erases from the buffer start to the cursor, which empties row 1 too.
    u.exec(tcED, 1);
    EXPECT_EQ(u.row(1), "");
    u.exec(tcED, 9);  // unknown mode: nothing
    EXPECT_EQ(invariantFault(u.b), "");
}

TEST(ScreenBuffer, EraseWithReverseRuleUsesTheForegroundAsBackground) {
    Term t(etNone);
    t.b.command.Attributes = attrReverse;
    t.b.foreground = 3;
    t.b.background = 1;
    // The second parameter turns on the reverse rule. With reverse set, the foreground 3 fills
    // both nibbles of the erased cells.
    t.exec(tcEL, 2, 1);
    EXPECT_EQ(t.b.shown[0], 0x33);
    EXPECT_EQ(t.b.background, 1);  // restored afterwards
    t.exec(tcEL, 2, 0);
    // Without the rule the cell gets background 1 in the high nibble and foreground 3 in the low
    // one.
    EXPECT_EQ(t.b.shown[0], 0x13);
}

// Line and character operations stay inside the page and the cursor's row.
TEST(ScreenBuffer, InsertAndDeleteLinesStayOnThePage) {
    // Row E is one cell short, so the cursor stays on row 5 and does not wrap past the buffer's
    // last cell.
    const std::string rows =
        repeat('A', 10) + repeat('B', 10) + repeat('C', 10) + repeat('D', 10) + repeat('E', 9);
    struct Case {
        uint8_t code, n;
        std::vector<std::string> want;
    } cases[] = {
        {tcIL, 2, {repeat('A', 10), "", "", repeat('B', 10), repeat('C', 10)}},
        {tcIL, 200, {repeat('A', 10), "", "", "", ""}},
        {tcIL,
         0,
         {repeat('A', 10), repeat('B', 10), repeat('C', 10), repeat('D', 10), repeat('E', 9)}},
        {tcDL, 2, {repeat('A', 10), repeat('D', 10), repeat('E', 9), "", ""}},
        {tcDL, 0, {repeat('A', 10), repeat('C', 10), repeat('D', 10), repeat('E', 9), ""}},
        {tcDL, 200, {repeat('A', 10), "", "", "", ""}},
    };
    for (const auto& c : cases) {
        // No scrollback: the page is the whole buffer, so nothing below it can
        // move up into the page.
        Term t(etNone, 5, 10, 5);
        t.feed(rows);
        // Page row 2, column 3, so row 1 must never change.
        t.exec(tcGotoXY, 3, 2).exec(c.code, 0, c.n);
        for (int r = 1; r <= 5; ++r)
            EXPECT_EQ(t.row(r), c.want[size_t(r - 1)])
                << (c.code == tcIL ? "IL " : "DL ") << int(c.n) << " row " << r;
        EXPECT_EQ(invariantFault(t.b), "");
    }
}

TEST(ScreenBuffer, InsertAndDeleteCharactersStayInTheRow) {
    struct Case {
        uint8_t code, n;
        const char* want;
    } cases[] = {
        {tcICH, 2, "AB  CDEFGH"}, {tcICH, 200, "AB"}, {tcICH, 0, "ABCDEFGHIJ"},
        {tcDCH, 2, "ABEFGHIJ"},   {tcDCH, 200, "AB"}, {tcDCH, 0, "ABCDEFGHIJ"},
        {tcECH, 3, "AB   FGHIJ"}, {tcECH, 255, "AB"},
    };
    for (const auto& c : cases) {
        Term t(etNone, 3, 10, 3);
        // Twenty characters fill rows 1 and 2 exactly, so row 2 can show that nothing spilled
        // across the row boundary.
        t.feed("ABCDEFGHIJ0123456789");
        t.exec(tcGotoXY, 3, 1).exec(c.code, c.n);
        EXPECT_EQ(t.row(1), c.want) << int(c.code) << " " << int(c.n);
        if (c.code != tcECH) {
            EXPECT_EQ(t.row(2), "0123456789");
        }
    }
    // Insert and delete on the buffer's last cell.
    Term t(etNone, 1, 1, 1);
    // On the lone cell every count exceeds the grid, and the buffer still has to stay valid.
    t.exec(tcICH, 9).exec(tcDCH, 9).exec(tcECH, 9).exec(tcIL, 0, 9).exec(tcDL, 0, 9);
    EXPECT_EQ(invariantFault(t.b), "");
}

TEST(ScreenBuffer, CursorMovesAreCutToTheGrid) {
    Term t(etNone);
    // Column 200 is cut to the last column, 80.
    t.exec(tcGotoXY, 200, 10);
    EXPECT_EQ(t.column(), 80);
    t.exec(tcRight, 1);  // would leave the row: no move at all
    EXPECT_EQ(t.column(), 80);
    t.exec(tcLeft, 250);
    EXPECT_EQ(t.column(), 1);
    t.exec(tcGotoXY, 0, 0);  // 0 keeps both coordinates
    EXPECT_EQ(t.pageRow(), 10);
    // Up and Down with a count of 0 do not move, unlike CNL 0 further down, which moves one row.
    t.exec(tcUp, 0, 0).exec(tcDown, 0, 0);
    EXPECT_EQ(t.pageRow(), 10);
    // Moving up stops at the region top, page row 1.
    t.exec(tcUp, 0, 250);
    EXPECT_EQ(t.pageRow(), 1);
    t.exec(tcDown, 0, 250);
    EXPECT_EQ(t.pageRow(), 1);  // r + n beyond the buffer: nothing moves
    // Row 9 plus 100 lies inside the buffer but past the region, so the move stops at the region
    // bottom.
    t.exec(tcDown, 0, 100);
    EXPECT_EQ(t.pageRow(), 25);  // the region bottom
    // CPL is not held at the page top and stops only at buffer row 0.
    t.exec(tcCPL, 0, 250);
    EXPECT_EQ(t.b.cursorRow, 0);
    t.exec(tcCNL, 0, 0);
    EXPECT_EQ(t.b.cursorRow, 1);
    // VPA 255 is cut to the 200-row buffer's last row.
    t.exec(tcVPA, 0, 255);
    EXPECT_EQ(t.b.cursorRow, 199);
    // NEL on the buffer's last row leaves the cursor on that row.
    t.exec(tcNEL);
    EXPECT_EQ(t.b.cursorRow, 199);
    EXPECT_EQ(invariantFault(t.b), "");
}

TEST(ScreenBuffer, UpAndDownStopAtTheRegionFromInside) {
    Term t(etNone);
    t.exec(tcSetScrollRegion, 5, 10);
    // Row 7 up 5 would reach row 2, but inside the region the move stops at row 5. Down 9 stops at
    // row 10.
    t.exec(tcGotoXY, 1, 7).exec(tcUp, 0, 5);
    EXPECT_EQ(t.pageRow(), 5);
    t.exec(tcDown, 0, 9);
    EXPECT_EQ(t.pageRow(), 10);
    t.exec(tcGotoXY, 1, 20).exec(tcUp, 0, 3);  // outside the region: free move
    EXPECT_EQ(t.pageRow(), 17);
}

TEST(ScreenBuffer, AttributesSaveAndRestore) {
    Term t(etANSI);
    t.b.command = TEmuCommand{};
    // Foreground runs from 0 to 15; at 16 the whole command is ignored, Background 1 included, so
    // the foreground stays at its default 7.
    t.b.command.Foreground = 16;  // out of range: ignored entirely
    t.b.command.Background = 1;
    t.exec(tcSetAttribute);
    EXPECT_EQ(t.b.foreground, 7);
    t.b.command.Foreground = 2;
    t.b.command.Attributes = attrReverse;
    t.exec(tcSetAttribute);
    // Reverse swaps the colours that are stored, while baseForeground keeps the unswapped
    // foreground 2.
    EXPECT_EQ(t.b.foreground, 1);
    EXPECT_EQ(t.b.background, 2);
    EXPECT_EQ(t.b.baseForeground, 2);

    t.exec(tcGotoXY, 4, 3).exec(tcSaveCursor);
    t.b.command.Foreground = 7;
    t.b.command.Background = 0;
    t.b.command.Attributes = 0;
    // Position, colours and attributes all change after the save, so the restore must bring every
    // one of them back.
    t.exec(tcSetAttribute).exec(tcGotoXY, 1, 1).exec(tcRestoreCursor);
    EXPECT_EQ(t.pageRow(), 3);
    EXPECT_EQ(t.column(), 4);
    EXPECT_EQ(t.b.foreground, 1);
    EXPECT_EQ(t.b.attributes, attrReverse);
    // A restore uses up the save, which is why the loop below runs with nothing saved.
    EXPECT_FALSE(t.b.saved.valid);

    // Nothing saved: ANSI homes the cursor and resets the colours, the others
    // leave everything where it is.
    for (uint8_t emulation : {uint8_t(etANSI), uint8_t(etANSIBBS), uint8_t(etVT100)}) {
        t.exec(tcGotoXY, 4, 3);
        t.b.command.Emulation = emulation;
        t.exec(tcRestoreCursor);
        bool home = emulation == etANSI;
        EXPECT_EQ(t.pageRow(), home ? 1 : 3) << int(emulation);
        EXPECT_EQ(t.b.foreground, home ? 7 : 1) << int(emulation);
        // The foreground is reset to 1 so each emulation starts from the same state.
        t.b.foreground = 1;
    }
}

TEST(ScreenBuffer, RepliesAndReportsGoThroughTheEvents) {
    Term t(etNone);
    uint8_t seenX = 0, seenY = 0;
    // The callback only records its arguments, so the test can read back what a cursor position
    // report carried.
    t.b.events.cursorReport = [&](uint8_t x, uint8_t y) {
        seenX = x;
        seenY = y;
    };
    // Report 6 answers row;column, 1-based, for the cursor at column 12, row 7.
    t.exec(tcGotoXY, 12, 7).exec(tcStatusReport, 6);
    t.exec(tcStatusReport, 5);
    t.exec(tcDA, 0, 0).exec(tcDA, 0, 1).exec(tcDA, 1, 1).exec(tcDA, 0, 2);
    // Six requests (reports 6 and 5, then four DA variants) yield three replies in all.
    EXPECT_EQ(t.replies, "\x1b[7;12R\x1b/Z\x1b[?1;0c");
    t.exec(tcCPR, 4, 9);
    // CPR is handed to the event with x and y exactly as given.
    EXPECT_EQ(seenX, 4);
    EXPECT_EQ(seenY, 9);

    // Above the page (CPL does not stop at the page top) the report says row 1.
    Term u(etNone);
    u.feed(repeat('\n', 40));
    // After 40 line feeds the page starts at row 16, and CPL 30 puts the cursor on row 10, above
    // the page.
    u.exec(tcCPL, 0, 30);
    u.replies.clear();
    u.exec(tcStatusReport, 6);
    EXPECT_EQ(u.replies, "\x1b[1;1R");

    // No sender: dropped without harm.
    Term v(etNone);
    v.b.events.send = nullptr;
    v.exec(tcStatusReport, 6);
}

TEST(ScreenBuffer, ClearAllReturnsToTheBaseColoursAndHomes) {
    // The event is counted, so the test can check that clearAll posts it exactly once.
    Term t(etNone);
    int statusPosts = 0;
    t.b.events.statusChanged = [&] { ++statusPosts; };
    setColors(t.b, 2, 1);
    t.b.foreground = 5;
    t.feed(repeat('\n', 60) + "text");
    // clearAll blanks the whole buffer, homes the page and the cursor, and returns to the base
    // colours set by setColors.
    clearAll(t.b);
    EXPECT_EQ(t.b.pageTop, 0);
    EXPECT_EQ(t.b.cursorRow, 0);
    EXPECT_EQ(t.b.foreground, 2);
    // Row 199 is cleared too, with background 1 and foreground 2. The 0x44 init test blanked with
    // the background in both nibbles instead.
    EXPECT_EQ(t.b.shown[199 * 80], 0x12);
    // highestRow goes back to the page's last row, 24.
    EXPECT_EQ(t.b.highestRow, 24);
    EXPECT_EQ(statusPosts, 1);
}

TEST(ScreenBuffer, BufferWithoutMemoryIgnoresEverything) {
    ScreenBuffer b;  // never initialised: no planes, as after an allocation failure
    // Each call runs on a buffer with no planes, so each one has to return without touching cells.
    for (uint8_t ch : std::string("abc\r\n\x1b[2J")) executeChar(b, ch);
    clearPage(b);
    clearAll(b);
    lineFeed(b);
    eraseCells(b, 0, 100);
    EXPECT_FALSE(hasPlanes(b));
}

// Every command with random arguments, on small and odd grids: the buffer's
// invariants hold after each step.
TEST(ScreenBuffer, RandomCommandsKeepTheBufferValid) {
    // tcError is in the list too, next to every real command.
    const uint8_t codes[] = {
        tcChar,       tcGotoXY,        tcUp,           tcDown,   tcRight,
        tcLeft,       tcClearBelow,    tcED,           tcEL,     tcSetAttribute,
        tcSaveCursor, tcRestoreCursor, tcStatusReport, tcString, tcTab,
        tcCBT,        tcCHA,           tcCHT,          tcCNL,    tcCPL,
        tcCTC,        tcCVT,           tcDA,           tcDCH,    tcDL,
        tcECH,        tcHTJ,           tcHTS,          tcICH,    tcIL,
        tcNEL,        tcTBC,           tcVPA,          tcVTS,    tcSetScrollRegion,
        tcError};
    struct Geometry {
        uint16_t rows, cols, page;
    } geometries[] = {{1, 1, 1}, {3, 133, 2}, {200, 80, 25}, {40, 7, 40}, {491, 133, 100}};
    // A fixed seed makes every failure repeat with the same steps.
    std::mt19937 rng(12345);
    for (const auto& g : geometries) {
        Term t(etNone, g.rows, g.cols, g.page);
        // A random visible height from 1 to the page mixes the one-visible-row case with the
        // others.
        setVisibleSize(t.b, uint16_t(1 + rng() % g.page), g.cols);
        for (int i = 0; i < 20000; ++i) {
            TEmuCommand& c = t.b.command;
            // codes holds bytes, so sizeof gives the element count.
            c.Code = codes[rng() % sizeof codes];
            c.Character = uint8_t(rng());
            // One step in four uses a line feed, return, backspace or tab, so movement and
            // scrolling come up often.
            if (rng() % 4 == 0) c.Character = "\n\r\b\t"[rng() % 4];
            // Two times in three a parameter is below 30, near the grid; otherwise it covers the
            // full byte range.
            c.ParamX = uint8_t(rng() % 3 ? rng() % 30 : rng());
            c.ParamY = uint8_t(rng() % 3 ? rng() % 30 : rng());
            // Values 16 and 17 exercise the out-of-range colour path.
            c.Foreground = uint8_t(rng() % 18);
            c.Background = uint8_t(rng() % 18);
            c.Attributes = uint8_t(rng());
            c.Emulation = uint8_t(rng() % 5);
            for (auto& e : c.Extra) e = uint8_t(rng());
            executeCommand(t.b);
            // ASSERT stops at the first fault and reports the geometry, step and code that caused
            // it.
            ASSERT_EQ(invariantFault(t.b), "")
                << g.rows << "x" << g.cols << " step " << i << " code " << int(c.Code);
        }
    }
}

// A plane scrolled as a whole moves where it starts; its cells come back to
// the start of its storage when it settles, so pointers handed out before
// the scrolls show the cells again.
TEST(ScreenBuffer, PlanesDropRowsFromTheFrontAndSettleWhereTheyStarted) {
    Plane<uint8_t> p;
    p.assign(4, 0);
    // start is kept so the check after settle can confirm that the cells are back at the first
    // address.
    const uint8_t* start = p.data();
    for (uint8_t i = 0; i < 4; ++i) p[i] = uint8_t(i + 1);
    // Nine drops of one cell: past the storage kept ahead, so one of them
    // moves the cells back to the start on its own.
    for (uint8_t i = 0; i < 9; ++i) {
        p.dropFront(1);
        // Each drop frees the last position for a new value, so the window slides: after drop i it
        // holds i+2 to i+5.
        p[3] = uint8_t(i + 5);
        EXPECT_EQ(
            std::vector<uint8_t>(p.begin(), p.end()),
            (std::vector<uint8_t>{uint8_t(i + 2), uint8_t(i + 3), uint8_t(i + 4), uint8_t(i + 5)}));
    }
    // After nine drops the cells are 10 to 13, and settle must bring them back to the start of the
    // storage.
    p.settle();
    EXPECT_EQ(p.data(), start);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), (std::vector<uint8_t>{10, 11, 12, 13}));
    EXPECT_EQ(p.size(), 4u);
    EXPECT_GE(p.capacity(), 4u);
}

// executeChars takes runs of text past the command record; whatever the
// chunks, every emulation must leave the buffer, the parser's record, the
// replies and the capture exactly as executeChar byte by byte.
TEST(ScreenBuffer, ExecuteCharsLeavesEverythingAsByteByByte) {
    // The pieces mix controls, NUL, full and split escape sequences, UTF-8 text, a lone lead byte
    // and high bytes. Random chunking can cut any of them between calls.
    static const std::string kPieces[] = {"\r\n",
                                          "\n",
                                          "\t",
                                          "\b",
                                          "\x0c",
                                          "\x0e",
                                          "\x0f",
                                          "\x07",
                                          std::string("\0", 1),
                                          "\x1b[5;10H",
                                          "\x1b[2;20r",
                                          "\x1b[r",
                                          "\x1b[3L",
                                          "\x1b[2M",
                                          "\x1b"
                                          "7",
                                          "\x1b"
                                          "8",
                                          "\x1b[0m\x1b[7m",
                                          "\x1b[1;33;44m",
                                          "\x1b[38;5;200m",
                                          "\x1b[48;2;1;2;3m",
                                          "\x1b[K",
                                          "\x1b[2J",
                                          "\x1b[4h",
                                          "\x1b[4l",
                                          "\x1b[?7l",
                                          "\x1b[?7h",
                                          "\x1b(0",
                                          "\x1b(B",
                                          "\x1b(A",
                                          "\x1b[?1049h",
                                          "\x1b[?1049l",
                                          "\x1b[6n",
                                          "\x1b[c",
                                          "\x1b"
                                          "D",
                                          "\x1b"
                                          "M",
                                          "\x1b[3@",
                                          "\x1b[2P",
                                          "\x1b[5X",
                                          "\x1b]0;title\x07",
                                          "h\xc3\xa9llo",
                                          "\xe4\xb8\xad\xe6\x96\x87",
                                          "\xc3",
                                          "\xb0\xb1\xdb",
                                          "#"};
    struct Geometry {
        uint16_t rows, cols, page;
    } geometries[] = {{200, 80, 25}, {30, 10, 5}, {1, 1, 1}, {3, 133, 2}};
    std::mt19937 rng(7);
    // Every emulation type from etANSI through etXterm is run on each geometry.
    for (int type = etANSI; type <= etXterm; ++type) {
        for (const Geometry& g : geometries) {
            SCOPED_TRACE("emulation " + std::to_string(type) + " " + std::to_string(g.rows) + "x" +
                         std::to_string(g.cols));
            std::string s;
            while (s.size() < 60000) {
                if (rng() % 3 == 0) {
                    s += kPieces[rng() % std::size(kPieces)];
                } else {
                    // Printable ASCII, 0x20 to 0x7E, in runs of up to 69 bytes gives executeChars
                    // long runs of text.
                    for (int n = int(rng() % 70); n > 0; --n) s += char(' ' + rng() % 95);
                }
                // An occasional random byte can fall anywhere, even inside a sequence.
                if (rng() % 50 == 0) s += char(rng());
            }
            Term one(TEmulatorType(type), g.rows, g.cols, g.page);
            Term run(TEmulatorType(type), g.rows, g.cols, g.page);
            const auto* p = reinterpret_cast<const uint8_t*>(s.data());
            for (size_t at = 0; at < s.size();) {
                // Chunks of 1 to 400 bytes are cut to what is left, so the last chunk never runs
                // past the end.
                size_t n = std::min<size_t>(s.size() - at, 1 + rng() % 400);
                // The same bytes go to both buffers: byte by byte on one, as a single call on the
                // other.
                for (size_t i = at; i < at + n; ++i) executeChar(one.b, p[i]);
                executeChars(run.b, p + at, n);
                at += n;
                // After each chunk the dirty area and pending scroll must match before they are
                // cleared.
                const DirtyRect &d1 = one.b.dirty, &d2 = run.b.dirty;
                ASSERT_EQ(std::tie(d1.any, d1.all, d1.top, d1.bottom, d1.left, d1.right),
                          std::tie(d2.any, d2.all, d2.top, d2.bottom, d2.left, d2.right))
                    << "at " << at;
                ASSERT_EQ(one.b.pendingScroll, run.b.pendingScroll) << "at " << at;
                // Both buffers are cleared alike, so the comparison after the next chunk covers
                // only that chunk.
                clearPending(one.b);
                clearPending(run.b);
                const ScreenBuffer &a = one.b, &b = run.b;
                ASSERT_EQ(std::tie(a.cursorRow, a.cursorColumn, a.pageTop, a.highestRow,
                                   a.foreground, a.background, a.attributes, a.inRegion),
                          std::tie(b.cursorRow, b.cursorColumn, b.pageTop, b.highestRow,
                                   b.foreground, b.background, b.attributes, b.inRegion))
                    << "at " << at;
                // The parser's record must match too, since the next chunk carries on from it.
                ASSERT_EQ(std::tie(a.command.Code, a.command.Character, a.command.Emulation),
                          std::tie(b.command.Code, b.command.Character, b.command.Emulation))
                    << "at " << at;
            }
            const ScreenBuffer &a = one.b, &b = run.b;
            auto same = [](const auto& x, const auto& y) {
                return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
            };
            // At the end each plane is compared cell by cell, the wide-character and colour planes
            // included.
            EXPECT_TRUE(same(a.chars, b.chars));
            EXPECT_TRUE(same(a.shown, b.shown));
            EXPECT_TRUE(same(a.written, b.written));
            EXPECT_TRUE(same(a.attrs, b.attrs));
            EXPECT_TRUE(same(a.wide, b.wide));
            EXPECT_TRUE(same(a.wideFg, b.wideFg));
            EXPECT_TRUE(same(a.wideBg, b.wideBg));
            EXPECT_EQ(a.xterm.lastPrinted, b.xterm.lastPrinted);
            EXPECT_EQ(a.xterm.wrapPending, b.xterm.wrapPending);
            EXPECT_EQ(one.replies, run.replies);
            EXPECT_EQ(one.captured, run.captured);
            // More than 1000 captured characters show that the stream really wrote text.
            EXPECT_GT(one.captured.size(), 1000u);
            // The parser carries on alike from here.
            const std::string tail = "\x1b[1;1Htail\r\n";
            one.feed(tail);
            run.feed(tail);
            EXPECT_EQ(one.page(), run.page());
        }
    }
}
