// The screen buffer's operations. Threads: see the header (main thread only).
#include "terminal/screenbuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/errors.h"
#include "terminal/xtermscreen.h"

namespace tvx::terminal {

// Sixteen entries, one for each colour index 0 to 15 that a colour nibble selects.
const Palette kDefaultPalette = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

namespace {

// Default horizontal tab stops fall every 8 columns.
constexpr int kTabWidth = 8;
// A colour takes one nibble, so tcSetAttribute refuses indexes above 15.
constexpr uint8_t kColorLimit = 15;

// Packs the background into the high nibble and the foreground into the low one: foreground 7 on
// background 1 gives 0x17.
uint8_t colorByte(uint8_t fg, uint8_t bg) {
    return uint8_t((bg << 4) | (fg & 0x0F));
}
uint8_t currentColors(const ScreenBuffer& b) {
    return colorByte(b.foreground, b.background);
}

int32_t clampRow(const ScreenBuffer& b, int32_t row) {
    return std::clamp<int32_t>(row, 0, int32_t(b.Rows) - 1);
}

// Every plane gets the same block move: scrolling never loops over cells.
void moveCells(ScreenBuffer& b, uint32_t dst, uint32_t src, uint32_t count) {
    // memmove copes with overlap in either direction. Scrolling, inserting and deleting all depend
    // on that for their source and destination ranges.
    if (count == 0 || dst == src) return;
    for (auto* plane : {&b.chars, &b.shown, &b.written, &b.attrs})
        std::memmove(plane->data() + dst, plane->data() + src, count);
    if (hasWidePlanes(b)) {
        for (auto* plane : {&b.wide, &b.wideFg, &b.wideBg})
            std::memmove(plane->data() + dst, plane->data() + src, count * sizeof(uint32_t));
        std::memmove(b.cellFlags.data() + dst, b.cellFlags.data() + src, count);
        // Whole rows take their sizes along.
        const uint32_t c = b.Columns;
        // lineSize holds one entry per row, so it moves only with row-aligned blocks. With 80
        // columns, moving 240 cells from cell 80 to cell 160 carries the sizes of rows 1 to 3 to
        // rows 2 to 4.
        if (dst % c == 0 && src % c == 0 && count % c == 0)
            std::memmove(b.lineSize.data() + dst / c, b.lineSize.data() + src / c, count / c);
    }
}

// The wide planes follow what an 8-bit emulation writes, so that a switch to
// xterm shows the page as it stands.
void fillWide(ScreenBuffer& b, uint32_t first, uint32_t count, uint8_t colors) {
    // The wide cells become blanks with the nibble colours mapped through indexedColor, and their
    // flags are cleared.
    if (!hasWidePlanes(b)) return;
    std::fill_n(b.wide.begin() + first, count, uint32_t(kBlank));
    std::fill_n(b.wideFg.begin() + first, count, indexedColor(colors & 0x0F));
    std::fill_n(b.wideBg.begin() + first, count, indexedColor(colors >> 4));
    std::memset(b.cellFlags.data() + first, 0, count);
}

// Both colour planes, shown and written, get the same byte, and a count of 0 changes nothing.
void fillCells(ScreenBuffer& b, uint32_t first, uint32_t count, uint8_t colors, uint8_t attr) {
    if (count == 0) return;
    std::memset(b.chars.data() + first, kBlank, count);
    std::memset(b.shown.data() + first, colors, count);
    std::memset(b.written.data() + first, colors, count);
    std::memset(b.attrs.data() + first, attr, count);
    fillWide(b, first, count, colors);
}

void blankRow(ScreenBuffer& b, int32_t row) {
    fillCells(b, uint32_t(row) * b.Columns, b.Columns, currentColors(b), b.attributes);
    // A blanked row also returns to single size in the wide planes.
    if (hasWidePlanes(b)) b.lineSize[size_t(row)] = kLineSingle;
}

// Rows are clamped to the buffer and put in order. The first mark starts the rectangle and keeps
// the all flag. Later marks only widen the row span. The column span is always the full width.
void markRowsImpl(ScreenBuffer& b, int32_t top, int32_t bottom) {
    top = clampRow(b, top);
    bottom = clampRow(b, bottom);
    if (top > bottom) std::swap(top, bottom);
    DirtyRect& d = b.dirty;
    if (!d.any) {
        d = DirtyRect{true, d.all, uint16_t(top), uint16_t(bottom), 0, uint16_t(b.Columns - 1)};
        return;
    }
    d.top = std::min<uint16_t>(d.top, uint16_t(top));
    d.bottom = std::max<uint16_t>(d.bottom, uint16_t(bottom));
    d.left = 0;
    d.right = uint16_t(b.Columns - 1);
}

void markAll(ScreenBuffer& b) {
    b.dirty.all = true;
}
void markRows(ScreenBuffer& b, int32_t top, int32_t bottom) {
    markRowsImpl(b, top, bottom);
}
void markCell(ScreenBuffer& b, uint16_t row, uint16_t column) {
    markDirtyCell(b, row, column);
}

// The region test uses the 1-based row on the page: with cursorRow 10 and pageTop 5 the page row
// is 6, which lies inside a region of 1 to 24.
void recomputeInRegion(ScreenBuffer& b) {
    int32_t sr = cursorPageRow(b);
    b.inRegion = sr >= b.regionTop && sr <= b.regionBottom;
}

// Stops fill the end of the list in ascending order and leave zeros in front. With 80 columns and
// room for them, the last ten slots hold 8, 16, ..., 80. tabAdd relies on the leading zero as its
// free slot.
void defaultHorizontalTabs(ScreenBuffer& b, uint16_t columns) {
    b.horizontalTabs.fill(0);
    int stops = std::min<int>(columns / kTabWidth, kHorizontalTabSlots);
    for (int i = 0; i < stops; ++i)
        b.horizontalTabs[kHorizontalTabSlots - stops + i] = uint8_t((i + 1) * kTabWidth);
}

// The 1-based buffer row, capped at PageHeight: with PageHeight 25, cursorRow 3 gives 4 and
// cursorRow 30 gives 25.
uint8_t verticalPosition(const ScreenBuffer& b) {
    int32_t v = b.cursorRow <= b.PageHeight - 1 ? b.cursorRow + 1 : b.PageHeight;
    return uint8_t(v);
}

// The whole buffer moves up one row from row 1 down to `bottom`; the first
// buffer row is lost and `bottom` becomes blank.
void scrollWholeBuffer(ScreenBuffer& b, int32_t bottom) {
    // The planes start a row later instead of every row moving; the few
    // rows below `bottom` then go back down to their places.
    const uint32_t c = b.Columns;
    for (auto* plane : {&b.chars, &b.shown, &b.written, &b.attrs}) plane->dropFront(c);
    if (hasWidePlanes(b)) {
        for (auto* plane : {&b.wide, &b.wideFg, &b.wideBg}) plane->dropFront(c);
        b.cellFlags.dropFront(c);
        b.lineSize.dropFront(1);
    }
    // After dropFront, every row holds the one that was below it. Moving rows bottom to Rows-2
    // down by one returns the rows under `bottom` to their places. With Rows 100 and bottom 97,
    // rows 98 and 99 go back.
    if (bottom < int32_t(b.Rows) - 1)
        moveCells(b, uint32_t(bottom + 1) * c, uint32_t(bottom) * c,
                  uint32_t(int32_t(b.Rows) - 1 - bottom) * c);
    blankRow(b, bottom);
    markAll(b);
}

void eraseWithRule(ScreenBuffer& b, bool inLine) {
    const TEmuCommand& cmd = b.command;
    uint8_t savedBackground = b.background;
    // With ParamY 1 and reverse video, the erased cells take the foreground as their background.
    // The swap is undone after the erase, because eraseCells fills with the current colours.
    if (cmd.ParamY == 1 && (cmd.Attributes & attrReverse)) b.background = b.foreground;
    uint32_t cell = uint32_t(b.cursorRow) * b.Columns + b.cursorColumn;
    uint32_t rowStart = uint32_t(b.cursorRow) * b.Columns;
    switch (cmd.ParamX) {
        case kEraseToEnd:
            // eraseCells takes an end that is excluded. Erasing to the start therefore passes cell
            // + 1 so that the cursor cell is included.
            eraseCells(b, cell, inLine ? rowStart + b.Columns : b.cellCount);
            break;
        case kEraseToStart:
            eraseCells(b, inLine ? rowStart : 0, cell + 1);
            break;
        case kEraseAll:
            if (inLine)
                eraseCells(b, rowStart, rowStart + b.Columns);
            else
                clearPage(b);
            break;
        default:
            break;
    }
    b.background = savedBackground;
}

void cursorUp(ScreenBuffer& b, uint8_t n) {
    int32_t sr = cursorPageRow(b);
    const int32_t rt = b.regionTop, rb = b.regionBottom;
    // The region rule applies when the cursor is inside the region, or when it is below the region
    // and the move would cross the region's top.
    bool flag = (rt <= sr && sr <= rb) || (sr - n < rt && sr > rt);
    b.inRegion = flag;
    // The subtraction stops at row 0. For example, with pageTop 0, a region of 5 to 20, cursor
    // page row 10 and n 8, r becomes 1. Its page row 2 is at or above the top, so the cursor stops
    // at page row 5.
    int32_t r = b.cursorRow - std::min<int32_t>(n, b.cursorRow);
    if (r - b.pageTop + 1 <= rt && flag)
        r = b.pageTop + rt - 1;
    else if (r < b.pageTop)
        r = b.pageTop;
    b.cursorRow = uint16_t(clampRow(b, r));
}

void cursorDown(ScreenBuffer& b, uint8_t n) {
    int32_t sr = cursorPageRow(b);
    const int32_t rt = b.regionTop, rb = b.regionBottom;
    // The region rule applies when the cursor is inside the region, or when it is above the region
    // bottom and the move would pass it.
    bool flag = (rt <= sr && sr <= rb) || (sr < rb && sr + n > rb);
    b.inRegion = flag;
    // A move past the buffer's last row is ignored as a whole.
    if (int32_t(b.cursorRow) + n >= b.Rows) return;
    int32_t r = b.cursorRow + n;
    // For example, with pageTop 0, region bottom 20, 25 visible rows, cursor page row 19 and n 5,
    // r becomes 23. That is past the region, so the cursor stops at page row 20. Without the
    // region rule it stops at the window's last row.
    if (r - b.pageTop + 1 > rb && flag)
        r = b.pageTop + rb - 1;
    else if (r >= b.pageTop + b.visibleRows)
        r = b.pageTop + b.visibleRows - 1;
    b.cursorRow = uint16_t(clampRow(b, r));
}

// Characters from the cursor move right within its row; n cells open up.
void insertChars(ScreenBuffer& b, uint32_t n) {
    uint32_t p = uint32_t(b.cursorRow) * b.Columns + b.cursorColumn;
    uint32_t rowEnd = uint32_t(b.cursorRow + 1) * b.Columns;
    // e is cut to the row end, so an n that reaches past the row blanks the rest of the row
    // without moving anything. With 80 columns, cursor column 70 and n 20, only columns 70 to 79
    // are blanked.
    uint32_t e = std::min(p + n, rowEnd);
    if (e < rowEnd) moveCells(b, e, p, rowEnd - e);
    eraseCells(b, p, e);
}

// Characters right of the cursor move left within its row; the end of the
// row becomes blank. The rows below are left alone.
void deleteChars(ScreenBuffer& b, uint32_t n) {
    uint32_t p = uint32_t(b.cursorRow) * b.Columns + b.cursorColumn;
    uint32_t rowEnd = uint32_t(b.cursorRow + 1) * b.Columns;
    // n is capped at the cells from the cursor to the row end. With cursor column 75, deleting 10
    // blanks columns 75 to 79 and moves nothing.
    n = std::min(n, rowEnd - p);
    if (n == 0) return;
    moveCells(b, p, p + n, rowEnd - p - n);
    eraseCells(b, rowEnd - n, rowEnd);
}

// Rows from the cursor row to the page's last row move n rows down.
void insertLines(ScreenBuffer& b, uint32_t n) {
    recomputeInRegion(b);
    int32_t last = pageLastRow(b);
    int32_t r = b.cursorRow;
    // A count of 0 inserts nothing. Rows pushed past the page's last row are lost, and the top n
    // rows from the cursor down are blanked.
    if (r > last || n == 0) return;
    n = std::min<uint32_t>(n, uint32_t(last - r + 1));
    uint32_t a = uint32_t(r) * b.Columns;
    uint32_t kept = uint32_t(last - r + 1 - int32_t(n)) * b.Columns;
    moveCells(b, a + n * b.Columns, a, kept);
    eraseCells(b, a, a + n * b.Columns);
    markRows(b, r, last);
}

// Rows below the cursor row, down to the page's last row, move n rows up; the
// last n rows of the page become blank.
void deleteLines(ScreenBuffer& b, uint32_t n) {
    int32_t last = pageLastRow(b);
    int32_t r = b.cursorRow;
    if (r > last) return;
    // n is capped at the rows from the cursor to the page's last row, so a large count blanks them
    // all.
    n = std::min<uint32_t>(n, uint32_t(last - r + 1));
    uint32_t a = uint32_t(r) * b.Columns;
    uint32_t moved = uint32_t(last - r + 1 - int32_t(n)) * b.Columns;
    moveCells(b, a, a + n * b.Columns, moved);
    eraseCells(b, a + moved, uint32_t(last + 1) * b.Columns);
    markRows(b, r, last);
}

void restoreCursor(ScreenBuffer& b) {
    // A save is used once. After a restore, valid is cleared, so a second restore without a new
    // save homes the cursor with colour 7 on 0 only under etANSI, and does nothing under the other
    // emulations.
    if (b.saved.valid) {
        b.cursorColumn = std::min<uint16_t>(b.saved.column, b.Columns - 1);
        b.cursorRow = uint16_t(clampRow(b, b.saved.row));
        b.foreground = b.saved.colors & 0x0F;
        b.background = b.saved.colors >> 4;
        b.attributes = b.saved.attributes;
        b.saved.valid = false;
    } else if (b.command.Emulation == etANSI) {
        b.cursorColumn = std::min<uint16_t>(b.viewColumn, b.Columns - 1);
        b.cursorRow = uint16_t(clampRow(b, b.pageTop));
        b.foreground = 7;
        b.background = 0;
        b.attributes = 0;
    }
}

void appendNumber(std::vector<uint8_t>& out, int32_t value) {
    // The report has room for three digits; a position outside 1..999 is
    // reported as the nearest one that fits.
    value = std::clamp(value, 1, 999);
    char digits[kCursorReportDigits + 1];
    int len = std::snprintf(digits, sizeof digits, "%d", int(value));
    out.insert(out.end(), digits, digits + len);
}

void send(ScreenBuffer& b, const uint8_t* data, size_t size) {
    if (b.events.send) b.events.send(data, size);
}

void cursorReport(ScreenBuffer& b) {
    std::vector<uint8_t> out = {0x1B, '['};
    // The row is the 1-based page row and the column is 1-based: cursorRow 4 with pageTop 0 and
    // column 9 reports row 5 and column 10.
    appendNumber(out, cursorPageRow(b));
    out.push_back(';');
    appendNumber(out, b.cursorColumn + 1);
    out.push_back('R');
    send(b, out.data(), out.size());
}

void deviceAttributes(ScreenBuffer& b) {
    static const uint8_t vt52[] = {0x1B, '/', 'Z'};
    static const uint8_t vt100[] = {0x1B, '[', '?', '1', ';', '0', 'c'};
    // Only a ParamX of 0 gets a reply, and ParamY picks the answer. Any other ParamY sends
    // nothing.
    if (b.command.ParamX != 0) return;
    if (b.command.ParamY == kDaVt52)
        send(b, vt52, sizeof vt52);
    else if (b.command.ParamY == kDaVt100)
        send(b, vt100, sizeof vt100);
}

// The region comes from the host: both rows are cut to the page, a bottom of
// 0 stands for the page's last row, and an inverted region is refused.
void setScrollRegion(ScreenBuffer& b, uint8_t top, uint8_t bottom) {
    // With PageHeight 25: a top of 0 becomes 1 and a top of 30 becomes 25. A bottom of 0 or 40
    // becomes 25, and a top of 10 with a bottom of 5 is ignored.
    uint16_t t = std::clamp<uint16_t>(top, 1, b.PageHeight);
    uint16_t bt = bottom == 0 ? b.PageHeight : std::min<uint16_t>(bottom, b.PageHeight);
    if (t > bt) return;
    b.regionTop = t;
    b.regionBottom = bt;
    // An accepted region sends the cursor home to the view column and the page top. Because the
    // cursor is then on page row 1, it is in the region only when the region starts there.
    b.cursorColumn = std::min<uint16_t>(b.viewColumn, b.Columns - 1);
    b.cursorRow = uint16_t(clampRow(b, b.pageTop));
    b.inRegion = b.regionTop == 1;
}

void tabsCommand(ScreenBuffer& b, uint8_t mode, bool ctc) {
    // Horizontal stops are kept as 1-based columns, and vertical ones as the row given by
    // verticalPosition.
    uint8_t column = uint8_t(b.cursorColumn + 1);
    auto resetHorizontal = [&] { defaultHorizontalTabs(b, b.visibleColumns); };
    if (ctc) {
        switch (mode) {
            case kCtcAddHorizontal:
                tabAdd(b.horizontalTabs, column);
                break;
            case kCtcAddVertical:
                tabAdd(b.verticalTabs, verticalPosition(b));
                break;
            case kCtcRemoveHorizontal:
                tabRemove(b.horizontalTabs, column);
                break;
            case kCtcRemoveVertical:
                tabRemove(b.verticalTabs, verticalPosition(b));
                break;
            case kCtcResetHorizontal:
            case kCtcResetHorizontal2:
                resetHorizontal();
                break;
            case kCtcClearVertical:
                b.verticalTabs.fill(0);
                break;
            default:
                break;
        }
        return;
    }
    // The TBC codes cannot add stops; only the CTC codes can.
    switch (mode) {
        case kTbcRemoveHorizontal:
            tabRemove(b.horizontalTabs, column);
            break;
        case kTbcRemoveVertical:
            tabRemove(b.verticalTabs, verticalPosition(b));
            break;
        case kTbcResetHorizontal:
        case kTbcResetHorizontal2:
            resetHorizontal();
            break;
        case kTbcClearVertical:
            b.verticalTabs.fill(0);
            break;
        default:
            break;
    }
}

}  // namespace

// markDirtyRows and markDirtyAll are the outside entry points to the same dirty rectangle that the
// internal helpers widen.
void markDirtyRows(ScreenBuffer& b, int32_t top, int32_t bottom) {
    markRowsImpl(b, top, bottom);
}
void markDirtyAll(ScreenBuffer& b) {
    b.dirty.all = true;
}
void moveBufferCells(ScreenBuffer& b, uint32_t dst, uint32_t src, uint32_t count) {
    moveCells(b, dst, src, count);
}

// ---- tab stop lists ----

template <size_t N>
static void tabSort(std::array<uint8_t, N>& list) {
    // A bubble sort that also zeroes the first of two equal stops, so duplicates disappear and
    // every zero gathers at the front. For example, [0,16,8,8] becomes [0,8,8,16] and then
    // [0,0,8,16].
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (size_t i = 0; i + 1 < N; ++i) {
            if (list[i] != 0 && list[i] == list[i + 1]) {
                list[i] = 0;
                exchanged = true;
            } else if (list[i] > list[i + 1]) {
                std::swap(list[i], list[i + 1]);
                exchanged = true;
            }
        }
    }
}

template <size_t N>
void tabAdd(std::array<uint8_t, N>& list, uint8_t value) {
    // A stop is added only into the free slot at the front. A full list, or a value of 0, is
    // refused. Adding a stop that is already present briefly duplicates it, and tabSort then
    // removes the copy.
    if (list[0] != 0 || value == 0) return;
    list[0] = value;
    tabSort(list);
}

template <size_t N>
void tabRemove(std::array<uint8_t, N>& list, uint8_t value) {
    // Every copy of the value is zeroed before the list is sorted again.
    if (value == 0) return;
    bool changed = false;
    for (auto& s : list)
        if (s == value) {
            s = 0;
            changed = true;
        }
    if (changed) tabSort(list);
}

template <size_t N>
int tabForward(const std::array<uint8_t, N>& list, int start, uint8_t count, int bound) {
    // Returns the count-th stop above start and below bound, or the last one found if there are
    // fewer. If there is none, start itself comes back. With stops 8, 16 and 24, start 5, count 2
    // and bound 80, the result is 16. A count of 0 wraps the byte counter, so it goes to the last
    // stop below bound.
    int result = start;
    uint8_t n = count;
    for (uint8_t s : list) {
        if (s < bound && s > start) {
            result = s;
            if (--n == 0) break;
        }
    }
    return result;
}

template <size_t N>
int tabBackward(const std::array<uint8_t, N>& list, int start, uint8_t count) {
    // Walks from the largest stop down. With stops 8, 16 and 24 and start 20, count 1 gives 16 and
    // count 2 gives 8. Zeros below start use up the count but never change the result, and a start
    // at or below the smallest stop returns start.
    int result = start;
    uint8_t n = count;
    for (size_t i = N; i-- > 0;) {
        uint8_t s = list[i];
        if (s < start) {
            if (s != 0) result = s;
            if (--n == 0) break;
        }
    }
    return result;
}

// The templates are defined in this file, so each list size that the rest of the program uses is
// instantiated here.
template void tabAdd(std::array<uint8_t, kHorizontalTabSlots>&, uint8_t);
template void tabAdd(std::array<uint8_t, kVerticalTabSlots>&, uint8_t);
template void tabRemove(std::array<uint8_t, kHorizontalTabSlots>&, uint8_t);
template void tabRemove(std::array<uint8_t, kVerticalTabSlots>&, uint8_t);
template int tabForward(const std::array<uint8_t, kHorizontalTabSlots>&, int, uint8_t, int);
template int tabForward(const std::array<uint8_t, kVerticalTabSlots>&, int, uint8_t, int);
template int tabBackward(const std::array<uint8_t, kHorizontalTabSlots>&, int, uint8_t);
template int tabBackward(const std::array<uint8_t, kVerticalTabSlots>&, int, uint8_t);

// ---- set-up ----

void createBuffer(ScreenBuffer& b) {
    // The region top is set before initBuffer because initBuffer keeps the top and only clamps it.
    // setColors also sets the mark colours, and setMarkColors then replaces them with 0 on 7.
    b.foreground = b.baseForeground = 7;
    b.background = b.baseBackground = 0;
    b.attributes = 0;
    b.blinkHidden = false;
    b.saved = SavedCursor{};
    b.inRegion = true;
    b.regionTop = 1;
    b.hookProc = nullptr;
    b.hookContext = nullptr;
    initBuffer(b, kDefaultRows, kDefaultColumns, kDefaultPageHeight);
    setColors(b, 7, 0);
    setMarkColors(b, 0, 7);
}

int32_t initBuffer(ScreenBuffer& b, uint16_t rows, uint16_t columns, uint16_t pageHeight) {
    // A buffer without a row, a column or a page has no cursor cell at all.
    if (columns == 0 || columns > kMaxColumns || pageHeight == 0 || rows < pageHeight ||
        uint32_t(rows) * columns > kMaxCells)
        return ecBadArgument;
    uint32_t cells = uint32_t(rows) * columns;
    try {
        b.chars.assign(cells, kBlank);
        b.shown.assign(cells, 0);
        b.written.assign(cells, 0);
        b.attrs.assign(cells, 0);
        // Room for one row of each of the four 8-bit planes, which lineFeed uses to hold the row
        // that leaves the region.
        b.scratch.assign(uint32_t(columns) * 4, 0);
        if (hasWidePlanes(b)) {
            b.wide.assign(cells, kBlank);
            b.wideFg.assign(cells, kColorDefault);
            b.wideBg.assign(cells, kColorDefault);
            b.cellFlags.assign(cells, 0);
            b.lineSize.assign(rows, kLineSingle);
        }
    } catch (const std::bad_alloc&) {
        // When allocation fails, every plane is released and the sizes are zeroed, so the buffer
        // is left with no cells rather than mixed sizes.
        for (auto* v : {&b.chars, &b.shown, &b.written, &b.attrs}) {
            v->clear();
            v->shrink_to_fit();
        }
        b.scratch.clear();
        b.scratch.shrink_to_fit();
        for (auto* v : {&b.wide, &b.wideFg, &b.wideBg}) {
            v->clear();
            v->shrink_to_fit();
        }
        for (auto* v : {&b.cellFlags, &b.lineSize}) {
            v->clear();
            v->shrink_to_fit();
        }
        b.Rows = b.Columns = b.PageHeight = b.cellCount = b.lastRowOffset = 0;
        return ecOutOfMemory;
    }
    b.Rows = rows;
    b.Columns = columns;
    b.PageHeight = pageHeight;
    b.cellCount = uint16_t(cells);
    b.lastRowOffset = uint16_t(uint32_t(columns) * (rows - 1));
    // Only the first page's cells get the background on both nibbles; the rows below keep colour
    // byte 0.
    uint8_t pageColors = colorByte(b.background, b.background);
    uint32_t pageCells = uint32_t(pageHeight) * columns;
    std::memset(b.shown.data(), pageColors, pageCells);
    std::memset(b.written.data(), pageColors, pageCells);
    defaultHorizontalTabs(b, columns);
    b.verticalTabs.fill(0);
    b.cursorColumn = 0;
    b.cursorRow = 0;
    b.highestRow = uint16_t(pageHeight - 1);
    b.pageTop = 0;
    b.viewColumn = 0;
    b.visibleRows = pageHeight;
    b.visibleColumns = columns;
    b.regionBottom = pageHeight;
    // The top keeps its value, but never below the new bottom.
    b.regionTop = std::clamp<uint16_t>(b.regionTop, 1, b.regionBottom);
    b.saved.valid = false;
    // The xterm state starts over with the new geometry.
    b.xterm.started = false;
    // clearPending drops the dirty rectangle and pending scroll left from the old geometry.
    // markAll then asks for a full repaint.
    clearPending(b);
    markAll(b);
    return 0;
}

void setVisibleSize(ScreenBuffer& b, uint16_t rows, uint16_t columns) {
    // Both sizes are at least 1 and at most the page height or the column count.
    b.visibleRows = std::clamp<uint16_t>(rows, 1, std::max<uint16_t>(b.PageHeight, 1));
    b.visibleColumns = std::clamp<uint16_t>(columns, 1, std::max<uint16_t>(b.Columns, 1));
}

void setCellSize(ScreenBuffer& b, uint16_t cellWidth, uint16_t cellHeight, uint32_t clientWidth,
                 uint32_t clientHeight) {
    // A cell size of 0 is raised to 1 so the divisions below cannot divide by zero. For example, a
    // 640 by 400 client area with 8 by 16 cells gives 80 columns and 25 rows, cut to the buffer.
    // The scroll region is then reset to the whole page.
    b.cellWidth = std::max<uint16_t>(cellWidth, 1);
    b.cellHeight = std::max<uint16_t>(cellHeight, 1);
    setVisibleSize(b, uint16_t(std::min<uint32_t>(clientHeight / b.cellHeight, 0xFFFF)),
                   uint16_t(std::min<uint32_t>(clientWidth / b.cellWidth, 0xFFFF)));
    b.regionTop = 1;
    b.regionBottom = std::max<uint16_t>(b.PageHeight, 1);
}

void setEmulatorHook(ScreenBuffer& b, EmulatorProc proc, void* context) {
    b.hookProc = proc;
    b.hookContext = context;
}

void setColors(ScreenBuffer& b, uint8_t foreground, uint8_t background) {
    b.baseForeground = b.foreground = foreground & 0x0F;
    b.baseBackground = b.background = background & 0x0F;
    // The mark colours become the inverse of the new pair until setMarkColors changes them.
    b.markForeground = b.background;
    b.markBackground = b.foreground;
}

void setMarkColors(ScreenBuffer& b, uint8_t foreground, uint8_t background) {
    b.markForeground = foreground & 0x0F;
    b.markBackground = background & 0x0F;
}

int32_t cursorPageRow(const ScreenBuffer& b) {
    // For example, cursorRow 30 with pageTop 26 is page row 5.
    return int32_t(b.cursorRow) - b.pageTop + 1;
}

int32_t pageLastRow(const ScreenBuffer& b) {
    // The page's last buffer row, cut to the buffer's last row when the page runs past it.
    return std::min<int32_t>(b.pageTop + b.PageHeight - 1, int32_t(b.Rows) - 1);
}

void clearPending(ScreenBuffer& b) {
    b.pendingScroll = 0;
    b.dirty = DirtyRect{};
    settlePlanes(b);
}

void settlePlanes(ScreenBuffer& b) {
    for (auto* plane : {&b.chars, &b.shown, &b.written, &b.attrs}) plane->settle();
    for (auto* plane : {&b.wide, &b.wideFg, &b.wideBg}) plane->settle();
    b.cellFlags.settle();
    b.lineSize.settle();
}

// ---- execution ----

void executeChar(ScreenBuffer& b, uint8_t ch) {
    // The hook fills b.command. Without both a hook and a context, each byte is written as plain
    // text.
    if (b.hookProc && b.hookContext) {
        b.hookProc(b.hookContext, ch, b.command);
    } else {
        b.command.Code = tcChar;
        b.command.Character = ch;
    }
    executeCommand(b);
}

void executeCommand(ScreenBuffer& b) {
    // Before the planes exist, or after a failed initBuffer, commands do nothing.
    if (!hasPlanes(b)) return;
    TEmuCommand& cmd = b.command;
    switch (cmd.Code) {
        case tcChar:
            if (cmd.Character != 0) writeChar(b, cmd.Character);
            break;
        case tcGotoXY:
            // A zero parameter leaves that coordinate alone. The others are 1-based from the view
            // column and page top: ParamX 5 with viewColumn 0 gives column 4.
            if (cmd.ParamX != 0)
                b.cursorColumn =
                    uint16_t(std::min<int32_t>(b.viewColumn + cmd.ParamX - 1, b.Columns - 1));
            if (cmd.ParamY != 0) b.cursorRow = uint16_t(clampRow(b, b.pageTop + cmd.ParamY - 1));
            recomputeInRegion(b);
            break;
        case tcUp:
            cursorUp(b, cmd.ParamY);
            break;
        case tcDown:
            cursorDown(b, cmd.ParamY);
            break;
        case tcRight:
            // The cursor moves right only if the whole move fits in the row; otherwise it stays.
            if (b.cursorColumn + cmd.ParamX < b.Columns) b.cursorColumn += cmd.ParamX;
            break;
        case tcLeft:
            b.cursorColumn -= std::min<uint16_t>(cmd.ParamX, b.cursorColumn);
            break;
        case tcClearBelow:
        case tcClearAbove:
        case tcClearScreen:
        case tcED:
            eraseWithRule(b, false);
            break;
        case tcClearEndOfLine:
        case tcClearStartOfLine:
        case tcClearLine:
        case tcEL:
            eraseWithRule(b, true);
            break;
        case tcSetAttribute:
            // Colours above 15 reject the whole command, so the attributes stay too.
            if (cmd.Foreground > kColorLimit || cmd.Background > kColorLimit) break;
            b.baseForeground = cmd.Foreground;
            b.baseBackground = cmd.Background;
            b.attributes = cmd.Attributes;
            // The base colours keep the requested pair, while reverse video swaps the pair used
            // for drawing.
            if (cmd.Attributes & attrReverse) {
                b.foreground = cmd.Background;
                b.background = cmd.Foreground;
            } else {
                b.foreground = cmd.Foreground;
                b.background = cmd.Background;
            }
            break;
        case tcSaveCursor:
            b.saved =
                SavedCursor{true, b.cursorColumn, b.cursorRow, currentColors(b), b.attributes};
            break;
        case tcRestoreCursor:
            restoreCursor(b);
            break;
        case tcStatusReport:
            if (cmd.ParamX == kStatusCursorReport) cursorReport(b);
            break;
        case tcString: {
            // Extra[0] holds the count, capped at kExtraChars; the characters follow from
            // Extra[1].
            int count = std::min<int>(cmd.Extra[0], kExtraChars);
            for (int i = 0; i < count; ++i) writeChar(b, cmd.Extra[1 + i]);
            break;
        }
        case tcTab: {
            for (uint8_t s : b.horizontalTabs)
                if (s > b.cursorColumn && s < b.Columns) {
                    b.cursorColumn = s;
                    break;
                }
            break;
        }
        case tcCBT:
            // The column is passed 1-based to tabBackward and turned back to 0-based. With stops 8
            // and 16 and cursor column 19 (start 20), ParamX 1 gives column 15.
            b.cursorColumn =
                uint16_t(tabBackward(b.horizontalTabs, b.cursorColumn + 1, cmd.ParamX) - 1);
            break;
        case tcCHA:
            if (cmd.ParamX >= 1)
                b.cursorColumn =
                    uint16_t(std::min<int32_t>(b.viewColumn + cmd.ParamX - 1, b.Columns - 1));
            break;
        case tcCHT:
            b.cursorColumn = uint16_t(
                tabForward(b.horizontalTabs, b.cursorColumn + 1, cmd.ParamX, b.Columns) - 1);
            break;
        case tcCNL: {
            // A count of 0 counts as 1. A move past the buffer's last row is skipped, but the
            // column still returns to the view column.
            uint8_t n = cmd.ParamY ? cmd.ParamY : 1;
            if (int32_t(b.cursorRow) + n < b.Rows) b.cursorRow += n;
            b.cursorColumn = std::min<uint16_t>(b.viewColumn, b.Columns - 1);
            break;
        }
        case tcCPL: {
            recomputeInRegion(b);
            uint16_t n = cmd.ParamY ? cmd.ParamY : 1;
            // The subtraction stops at row 0.
            b.cursorRow -= std::min<uint16_t>(n, b.cursorRow);
            b.cursorColumn = std::min<uint16_t>(b.viewColumn, b.Columns - 1);
            break;
        }
        case tcCPR:
            if (b.events.cursorReport) b.events.cursorReport(cmd.ParamX, cmd.ParamY);
            break;
        case tcCTC:
            tabsCommand(b, cmd.ParamX, true);
            break;
        case tcCVT:
            // The move runs only while cursorRow is less than PageHeight - 1, and the result is
            // clamped to the buffer.
            if (b.cursorRow < b.PageHeight - 1)
                b.cursorRow = uint16_t(clampRow(
                    b, tabForward(b.verticalTabs, b.cursorRow + 1, cmd.ParamY, b.Columns) - 1));
            break;
        case tcDA:
            deviceAttributes(b);
            break;
        case tcDCH:
            deleteChars(b, cmd.ParamX);
            break;
        case tcDL:
            // A count of 0 counts as 1 for deleting lines; insertLines treats 0 as nothing to do.
            deleteLines(b, cmd.ParamY ? cmd.ParamY : 1);
            break;
        case tcECH: {
            uint32_t p = uint32_t(b.cursorRow) * b.Columns + b.cursorColumn;
            // eraseCells caps the end at the buffer's last cell.
            eraseCells(b, p, p + cmd.ParamX);
            break;
        }
        case tcHTJ: {
            // Blanks are inserted up to the next stop, so the text at the cursor moves to that
            // stop. With cursor column 3 and next stop 8, four blanks go in and the cursor moves
            // to column 7. With no stop, tabForward returns the cursor's own 1-based column and d
            // is 0.
            int stop = tabForward(b.horizontalTabs, b.cursorColumn + 1, 1, b.Columns);
            uint8_t d = uint8_t(stop - 1 - b.cursorColumn);
            insertChars(b, d);
            b.cursorColumn = uint16_t(std::min<int32_t>(b.cursorColumn + d, b.Columns - 1));
            break;
        }
        case tcHTS:
            tabAdd(b.horizontalTabs, uint8_t(b.cursorColumn + 1));
            break;
        case tcICH:
            insertChars(b, cmd.ParamX);
            break;
        case tcIL:
            insertLines(b, cmd.ParamY);
            break;
        case tcNEL:
            recomputeInRegion(b);
            if (int32_t(b.cursorRow) + 1 < b.Rows) ++b.cursorRow;
            b.cursorColumn = 0;
            break;
        case tcTBC:
            tabsCommand(b, cmd.ParamX, false);
            break;
        case tcVPA:
            if (cmd.ParamY >= 1) b.cursorRow = uint16_t(clampRow(b, b.pageTop + cmd.ParamY - 1));
            break;
        case tcVTS:
            tabAdd(b.verticalTabs, verticalPosition(b));
            break;
        case tcSetScrollRegion:
            setScrollRegion(b, cmd.ParamX, cmd.ParamY);
            break;
        case tcXterm:
            if (cmd.Action) xtermExecute(b, *cmd.Action);
            break;
        default:
            break;
    }
}

void writeChar(ScreenBuffer& b, uint8_t ch) {
    if (!hasPlanes(b)) return;
    // The region flag is refreshed before the cursor moves, for lineFeed to use.
    recomputeInRegion(b);
    switch (ch) {
        case kBackspace:
            if (b.cursorColumn > 0) {
                // Backspace clears the character in the cell it moves back to, and leaves that
                // cell's colours and attributes.
                --b.cursorColumn;
                b.chars[uint32_t(b.cursorRow) * b.Columns + b.cursorColumn] = kBlank;
                if (hasWidePlanes(b))
                    b.wide[uint32_t(b.cursorRow) * b.Columns + b.cursorColumn] = kBlank;
                markCell(b, b.cursorRow, b.cursorColumn);
            }
            break;
        case kLineFeed:
            lineFeed(b);
            break;
        case kCarriageReturn:
            b.cursorColumn = 0;
            break;
        default: {
            uint32_t cell = uint32_t(b.cursorRow) * b.Columns + b.cursorColumn;
            uint8_t colors = currentColors(b);
            b.chars[cell] = ch;
            b.written[cell] = colors;
            // While blink is hidden, the foreground nibble takes the background: 0x1E becomes
            // 0x11. The written plane keeps the true colours, so the character can be shown again.
            if ((b.attributes & attrBlink) && b.blinkHidden)
                colors = uint8_t((colors & 0xF0) | (colors >> 4));
            b.shown[cell] = colors;
            b.attrs[cell] = b.attributes;
            if (hasWidePlanes(b)) {
                b.wide[cell] = ch;
                b.wideFg[cell] = indexedColor(b.foreground & 0x0F);
                b.wideBg[cell] = indexedColor(b.background & 0x0F);
            }
            markCell(b, b.cursorRow, b.cursorColumn);
            // The wrap happens at once, not when the next character arrives.
            if (b.cursorColumn < b.Columns - 1) {
                ++b.cursorColumn;
            } else {
                b.cursorColumn = 0;
                lineFeed(b);
            }
            break;
        }
    }
    // The capture event sees every byte that reaches here, control characters included.
    if (b.events.capture) b.events.capture(ch);
}

void writeText(ScreenBuffer& b, const uint8_t* data, size_t size) {
    // The result matches writeChar on each byte. Zero bytes are dropped here, as in
    // executeCommand.
    if (!hasPlanes(b)) return;
    auto plain = [](uint8_t ch) {
        return ch != 0 && ch != kBackspace && ch != kLineFeed && ch != kCarriageReturn;
    };
    size_t i = 0;
    while (i < size) {
        const uint8_t ch = data[i];
        // Control characters, and any character written at or past the next-to-last column, go
        // through writeChar, which handles the wrap.
        if (!plain(ch) || b.cursorColumn + 1 >= b.Columns) {
            if (ch != 0) writeChar(b, ch);
            ++i;
            continue;
        }
        // Characters that leave the cursor in the row: the row, the region
        // test and the colours stay what they were for the first of them.
        size_t room = size_t(b.Columns - 1 - b.cursorColumn), j = i;
        while (j < size && j - i < room && plain(data[j])) ++j;
        recomputeInRegion(b);
        const uint16_t first = b.cursorColumn;
        uint32_t cell = uint32_t(b.cursorRow) * b.Columns + first;
        uint8_t colors = currentColors(b);
        uint8_t shownColors = (b.attributes & attrBlink) && b.blinkHidden
                                  ? uint8_t((colors & 0xF0) | (colors >> 4))
                                  : colors;
        const bool wide = hasWidePlanes(b);
        for (size_t k = i; k < j; ++k, ++cell) {
            b.chars[cell] = data[k];
            b.written[cell] = colors;
            b.shown[cell] = shownColors;
            b.attrs[cell] = b.attributes;
            if (wide) {
                b.wide[cell] = data[k];
                b.wideFg[cell] = indexedColor(b.foreground & 0x0F);
                b.wideBg[cell] = indexedColor(b.background & 0x0F);
            }
            if (b.events.capture) b.events.capture(data[k]);
        }
        // The dirty rectangle bounds cells, so its ends stand for the run.
        markCell(b, b.cursorRow, first);
        markCell(b, b.cursorRow, uint16_t(first + (j - i) - 1));
        b.cursorColumn = uint16_t(first + (j - i));
        i = j;
    }
}

void lineFeed(ScreenBuffer& b) {
    if (!hasPlanes(b)) return;
    const int32_t rows = b.Rows;
    const int32_t rt = b.regionTop, rb = b.regionBottom, v = b.visibleRows;
    int32_t r = b.cursorRow + 1;
    int32_t& t = b.pageTop;
    int32_t up = 0;
    // highestRow records the lowest row reached, except the row that lies just past the buffer's
    // end.
    if (r > b.highestRow && r != rows) b.highestRow = uint16_t(r);

    // The test fires when the cursor steps past the region bottom of the buffer's last page. With
    // Rows 100, PageHeight 25 and region bottom 20, that is r 95. r becomes 94, and rows 95 to 99
    // stay below the scroll.
    if (uint16_t(b.PageHeight - rb + r) == rows || r >= rows) {
        // End of the buffer: the cursor left the region bottom of the last
        // page, or the buffer's last row. The whole buffer moves up a row.
        r -= 1;
        scrollWholeBuffer(b, r);
        up = 1;
    } else if (r < t + rb) {
        // Still above the region bottom.
    } else if (b.inRegion) {
        // The page top advances until the region bottom reaches the new row. With pageTop 0,
        // region bottom 25 and r 25, k is 1 and the page top becomes 1.
        int32_t k = r - (t + rb - 1);
        t += k;
        up += k;
        int32_t regionLast = t + rb - 1;
        // When the region ends above the window's last row, the rows from regionLast down move one
        // row lower and the buffer's last row drops out. regionLast becomes the new blank line.
        if (rb < v && regionLast < rows) {
            // Rows below the region keep their places on the screen.
            uint32_t src = uint32_t(regionLast) * b.Columns;
            if (src < b.lastRowOffset) moveCells(b, src + b.Columns, src, b.lastRowOffset - src);
            blankRow(b, regionLast);
        }
        // The top margin's rows (rt - 1 of them) move down one row to keep their screen places.
        // The row that just left the region's top goes into the freed row above the page. scratch
        // holds that row for each of the four 8-bit planes during the move.
        if (rt > 1 && t >= 1 && t + rt - 2 < rows) {
            // Rows above the region stay fixed; the line that left the region
            // goes to the scrollback directly above the page.
            const uint32_t c = b.Columns;
            uint32_t leaving = uint32_t(t + rt - 2) * c;
            const std::array<Plane<uint8_t>*, 4> plane{&b.chars, &b.shown, &b.written, &b.attrs};
            for (int i = 0; i < 4; ++i)
                std::memcpy(b.scratch.data() + i * c, plane[i]->data() + leaving, c);
            moveCells(b, uint32_t(t) * c, uint32_t(t - 1) * c, uint32_t(rt - 1) * c);
            for (int i = 0; i < 4; ++i)
                std::memcpy(plane[i]->data() + uint32_t(t - 1) * c, b.scratch.data() + i * c, c);
        }
        markAll(b);
    } else if (r >= t + v) {
        // Outside the region at the window's last row: nothing scrolls.
        r -= 1;
    }

    // Keep the cursor visible.
    if (r >= t + v) {
        // The page follows a cursor below the window so that the cursor sits on the window's last
        // row. If the cursor is above the page, the page moves back to it and pendingScroll counts
        // the rows.
        int32_t d = r - (t + v - 1);
        t += d;
        up += d;
        markAll(b);
    } else if (r < t) {
        b.pendingScroll += t - r;
        t = r;
        markAll(b);
    }
    b.cursorRow = uint16_t(r);
    // pendingScroll goes down by each row scrolled up in this call, and goes up for rows the page
    // moved back.
    b.pendingScroll -= up;

    // The new line at the region bottom takes the current colours.
    if (up > 0 && t + rb <= r + 1) {
        uint32_t first = uint32_t(r) * b.Columns;
        uint8_t colors = currentColors(b);
        std::memset(b.shown.data() + first, colors, b.Columns);
        std::memset(b.written.data() + first, colors, b.Columns);
        std::memset(b.attrs.data() + first, b.attributes, b.Columns);
    }
}

void clearPage(ScreenBuffer& b) {
    if (!hasPlanes(b)) return;
    b.cursorColumn = 0;
    const int32_t n = b.PageHeight;
    // If two pages still fit below the page top, the page moves down by one page and the old page
    // stays above it as scrollback. With Rows 100, PageHeight 25 and pageTop 40, the page top
    // becomes 65.
    if (b.pageTop + 2 * n < b.Rows) {
        b.pageTop += n;  // the old page stays above as scrollback
    } else {
        // n line feeds on the buffer's last row, each scrolling the whole
        // buffer one row: done as one block move of n rows.
        b.cursorRow = uint16_t(b.Rows - 1);
        // For example, with pageTop 60 (since 110 ≥ 100), the content moves up 25 rows, the bottom
        // 25 rows are refilled, and the page top becomes 75. The capture event gets the 25 line
        // feeds this stands for.
        int32_t k = std::min<int32_t>(n, b.Rows);
        uint32_t kept = uint32_t(b.Rows - k) * b.Columns;
        moveCells(b, 0, uint32_t(k) * b.Columns, kept);
        fillCells(b, kept, b.cellCount - kept, currentColors(b), b.attributes);
        b.pendingScroll -= n;
        markAll(b);
        if (b.events.capture)
            for (int32_t i = 0; i < n; ++i) b.events.capture(kLineFeed);
        b.pageTop = int32_t(b.Rows) - b.PageHeight;
    }
    // Both branches end with the cursor at the page's first row and column 0, and the page's rows
    // filled with the current colours.
    b.cursorRow = uint16_t(clampRow(b, b.pageTop));
    int32_t last = pageLastRow(b);
    uint32_t first = uint32_t(b.pageTop) * b.Columns;
    fillCells(b, first, uint32_t(last + 1) * b.Columns - first, currentColors(b), b.attributes);
    markAll(b);
}

void clearAll(ScreenBuffer& b) {
    if (!hasPlanes(b)) return;
    b.cursorColumn = 0;
    b.cursorRow = 0;
    b.viewColumn = 0;
    b.pageTop = 0;
    b.highestRow = uint16_t(b.PageHeight - 1);
    // The drawing colours return to the base pair. Every cell is refilled with that pair and no
    // attributes, and the statusChanged event is raised.
    b.foreground = b.baseForeground;
    b.background = b.baseBackground;
    fillCells(b, 0, b.cellCount, colorByte(b.baseForeground, b.baseBackground), 0);
    markAll(b);
    if (b.events.statusChanged) b.events.statusChanged();
}

void eraseCells(ScreenBuffer& b, uint32_t first, uint32_t end) {
    if (!hasPlanes(b)) return;
    // The range excludes end, which is capped at the buffer's size, and an empty range does
    // nothing. Cells take the current colours with attributes 0. With 80 columns, erasing from
    // cell 150 to 250 marks rows 1 to 3.
    end = std::min<uint32_t>(end, b.cellCount);
    if (first >= end) return;
    fillCells(b, first, end - first, currentColors(b), 0);
    markRows(b, int32_t(first / b.Columns), int32_t((end - 1) / b.Columns));
}

}  // namespace tvx::terminal
