// The xterm screen: the cursor, the colours of written cells, erasing,
// scrolling, inserting and deleting. Threads: see xtermscreen.h.
#include <algorithm>
#include <cstring>

#include "terminal/xtermscreen_internal.h"

namespace tvx::terminal::detail {

namespace {

// The last colour nearestIndex searched for, with the palette it searched:
// a pen in 256 or direct colour is written many cells in a row.
struct NearestMemo {
    Palette palette{};
    uint32_t color = kColorDefault;  // never searched for
    uint8_t index = 0;
};

thread_local NearestMemo nearestMemo;

uint8_t nearestIndex(const ScreenBuffer& b, uint32_t color, bool foreground) {
    if ((color & kColorKindMask) == kColorDefault)
        return foreground ? b.baseForeground : b.baseBackground;
    if ((color & kColorKindMask) == kColorIndexed && (color & 0xFF) < 16) return color & 0x0F;
    NearestMemo& memo = nearestMemo;
    if (memo.color == color && memo.palette == b.palette) return memo.index;
    uint32_t rgb = xtermRgb(b, color, foreground);
    int best = 0;
    int32_t bestDistance = INT32_MAX;
    for (int i = 0; i < 16; ++i) {
        uint32_t p = b.palette[size_t(i)];
        int32_t dr = int32_t((rgb >> 16) & 0xFF) - int32_t((p >> 16) & 0xFF);
        int32_t dg = int32_t((rgb >> 8) & 0xFF) - int32_t((p >> 8) & 0xFF);
        int32_t db = int32_t(rgb & 0xFF) - int32_t(p & 0xFF);
        int32_t d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    memo.palette = b.palette;
    memo.color = color;
    memo.index = uint8_t(best);
    return uint8_t(best);
}

// Rows [top, bottom] of the page move n rows up; the last n become blank.
void moveUpInPage(ScreenBuffer& b, int32_t top, int32_t bottom, int32_t n) {
    const uint32_t c = b.Columns;
    int32_t kept = bottom - top + 1 - n;
    if (kept > 0) moveBufferCells(b, rowStart(b, top), rowStart(b, top + n), uint32_t(kept) * c);
    erasePageRows(b, bottom - n + 1, bottom);
}

// The region starts on the first row: its top rows go to the scrollback.
// When the buffer is full the oldest rows are dropped a quarter of the
// scrollback at a time, so that a full buffer costs one block move per
// many lines and not one per line.
bool pushToScrollback(ScreenBuffer& b, int32_t bottom, int32_t n) {
    const int32_t rows = b.Rows, h = b.PageHeight;
    const uint32_t c = b.Columns;
    if (rows - h < n) return false;
    if (b.pageTop + h + n > rows) {
        int32_t need = b.pageTop + h + n - rows;
        int32_t drop = std::clamp(std::max(need, (rows - h) / 4), need, int32_t(b.pageTop));
        moveBufferCells(b, 0, uint32_t(drop) * c, uint32_t(b.pageTop + h - drop) * c);
        b.pageTop -= drop;
        b.cursorRow = uint16_t(b.cursorRow - drop);
        b.highestRow = uint16_t(std::max<int32_t>(b.highestRow - drop, h - 1));
    }
    const int32_t p = b.pageTop;
    int32_t below = h - 1 - bottom;
    if (below > 0)
        moveBufferCells(b, uint32_t(p + bottom + 1 + n) * c, uint32_t(p + bottom + 1) * c,
                        uint32_t(below) * c);
    b.pageTop += n;
    b.cursorRow = uint16_t(b.cursorRow + n);
    erasePageRows(b, bottom - n + 1, bottom);
    b.highestRow = uint16_t(std::max<int32_t>(b.highestRow, pageLastRow(b)));
    return true;
}

}  // namespace

void setCursor(ScreenBuffer& b, int32_t x, int32_t y) {
    y = std::clamp<int32_t>(y, 0, b.PageHeight - 1);
    b.cursorColumn = uint16_t(std::clamp<int32_t>(x, 0, rowWidth(b, y) - 1));
    b.cursorRow = uint16_t(b.pageTop + y);
    b.xterm.wrapPending = false;
}

// After a move to another row: the cursor stays within the row's half on a
// double-size row.
void keepInRow(ScreenBuffer& b) {
    int32_t width = rowWidth(b, pageRow(b));
    if (b.cursorColumn >= width) {
        b.cursorColumn = uint16_t(width - 1);
        b.xterm.wrapPending = false;
    }
}

// A written cell: on a double-size row its picture covers columns 2x and
// 2x + 1, so those are marked as well.
void markCell(ScreenBuffer& b, uint16_t column) {
    markDirtyCell(b, b.cursorRow, column);
    if (b.lineSize[b.cursorRow] != kLineSingle)
        markDirtyCell(b, b.cursorRow, uint16_t(std::min(2 * column + 1, b.Columns - 1)));
}

// The 8-bit colour byte of cells written with the pen now.
uint8_t penShown(const ScreenBuffer& b) {
    const XtermScreenState& s = b.xterm;
    uint8_t fg = nearestIndex(b, s.fg, true), bg = nearestIndex(b, s.bg, false);
    if (s.attrs & attrReverse) std::swap(fg, bg);
    return uint8_t((bg << 4) | fg);
}

// The 8-bit colour byte of erased cells: the pen's colours, no attributes.
uint8_t eraseShown(const ScreenBuffer& b) {
    const XtermScreenState& s = b.xterm;
    return uint8_t((nearestIndex(b, s.bg, false) << 4) | nearestIndex(b, s.fg, true));
}

void fillRange(ScreenBuffer& b, uint32_t first, uint32_t end) {
    end = std::min<uint32_t>(end, b.cellCount);
    if (first >= end) return;
    const XtermScreenState& s = b.xterm;
    uint32_t n = end - first;
    uint8_t colors = eraseShown(b);
    std::memset(b.chars.data() + first, kBlankCell, n);
    std::memset(b.shown.data() + first, colors, n);
    std::memset(b.written.data() + first, colors, n);
    std::memset(b.attrs.data() + first, 0, n);
    std::fill_n(b.wide.begin() + first, n, uint32_t(kBlankCell));
    std::fill_n(b.wideFg.begin() + first, n, s.fg);
    std::fill_n(b.wideBg.begin() + first, n, s.bg);
    std::memset(b.cellFlags.data() + first, 0, n);
}

// A wide character cut in half by an edit loses both halves.
void splitWide(ScreenBuffer& b, uint32_t first, uint32_t end) {
    const uint32_t c = b.Columns;
    if (first < b.cellCount && b.wide[first] == kWideTail && first % c != 0) {
        b.wide[first - 1] = kBlankCell;
        b.chars[first - 1] = kBlankCell;
    }
    if (end < b.cellCount && end % c != 0 && b.wide[end] == kWideTail) {
        b.wide[end] = kBlankCell;
        b.chars[end] = kBlankCell;
    }
}

void erase(ScreenBuffer& b, uint32_t first, uint32_t end) {
    end = std::min<uint32_t>(end, b.cellCount);
    if (first >= end) return;
    splitWide(b, first, end);
    fillRange(b, first, end);
    markDirtyRows(b, int32_t(first / b.Columns), int32_t((end - 1) / b.Columns));
}

// Rows erased whole become single size.
void resetLineSizes(ScreenBuffer& b, int32_t fromY, int32_t toY) {
    if (fromY > toY) return;
    std::fill(b.lineSize.begin() + b.pageTop + fromY, b.lineSize.begin() + b.pageTop + toY + 1,
              kLineSingle);
}

void erasePageRows(ScreenBuffer& b, int32_t fromY, int32_t toY) {
    if (fromY > toY) return;
    erase(b, rowStart(b, fromY), rowStart(b, toY) + b.Columns);
    resetLineSizes(b, fromY, toY);
}

// DECSED and DECSEL: the cells in [first, end) that are not protected.
void eraseSelective(ScreenBuffer& b, uint32_t first, uint32_t end) {
    end = std::min<uint32_t>(end, b.cellCount);
    if (first >= end) return;
    // A wide character the range cuts loses both halves, unless protected.
    if (!(b.cellFlags[first] & kCellProtected)) splitWide(b, first, first);
    if (!(b.cellFlags[end - 1] & kCellProtected)) splitWide(b, end, end);
    for (uint32_t i = first; i < end;) {
        if (b.cellFlags[i] & kCellProtected) {
            ++i;
            continue;
        }
        uint32_t run = i + 1;
        while (run < end && !(b.cellFlags[run] & kCellProtected)) ++run;
        fillRange(b, i, run);
        i = run;
    }
    markDirtyRows(b, int32_t(first / b.Columns), int32_t((end - 1) / b.Columns));
}

void scrollUp(ScreenBuffer& b, int32_t top, int32_t bottom, int32_t n, bool keep) {
    n = std::min(n, bottom - top + 1);
    if (n <= 0) return;
    if (!(keep && top == 0 && !b.xterm.altScreen && pushToScrollback(b, bottom, n)))
        moveUpInPage(b, top, bottom, n);
    markDirtyAll(b);
}

void scrollDown(ScreenBuffer& b, int32_t top, int32_t bottom, int32_t n) {
    n = std::min(n, bottom - top + 1);
    if (n <= 0) return;
    int32_t kept = bottom - top + 1 - n;
    if (kept > 0)
        moveBufferCells(b, rowStart(b, top + n), rowStart(b, top), uint32_t(kept) * b.Columns);
    erasePageRows(b, top, top + n - 1);
    markDirtyAll(b);
}

void index(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    uint16_t y = pageRow(b);
    if (y == s.bottom)
        scrollUp(b, s.top, s.bottom, 1, true);
    else if (y < b.PageHeight - 1)
        ++b.cursorRow;
    keepInRow(b);
}

void reverseIndex(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    uint16_t y = pageRow(b);
    if (y == s.top)
        scrollDown(b, s.top, s.bottom, 1);
    else if (y > 0)
        --b.cursorRow;
    keepInRow(b);
}

// ICH and DCH work within the row's used columns.
void insertBlanks(ScreenBuffer& b, int32_t n) {
    const int32_t c = rowWidth(b, pageRow(b)), x = b.cursorColumn;
    n = std::min(n, c - x);
    if (n <= 0) return;
    uint32_t start = rowStart(b, pageRow(b));
    splitWide(b, start + uint32_t(x), start + uint32_t(c - n));
    if (c - x - n > 0)
        moveBufferCells(b, start + uint32_t(x + n), start + uint32_t(x), uint32_t(c - x - n));
    fillRange(b, start + uint32_t(x), start + uint32_t(x + n));
    // A wide character pushed half off the row's end loses its right half.
    if (b.wide[start + uint32_t(c - 1)] != kWideTail && c >= 2 &&
        codepointWidth(b.wide[start + uint32_t(c - 1)]) == 2) {
        b.wide[start + uint32_t(c - 1)] = kBlankCell;
        b.chars[start + uint32_t(c - 1)] = kBlankCell;
    }
    markDirtyRows(b, b.cursorRow, b.cursorRow);
}

void deleteChars(ScreenBuffer& b, int32_t n) {
    const int32_t c = rowWidth(b, pageRow(b)), x = b.cursorColumn;
    n = std::min(n, c - x);
    if (n <= 0) return;
    uint32_t start = rowStart(b, pageRow(b));
    splitWide(b, start + uint32_t(x), start + uint32_t(x + n));
    if (c - x - n > 0)
        moveBufferCells(b, start + uint32_t(x), start + uint32_t(x + n), uint32_t(c - x - n));
    fillRange(b, start + uint32_t(c - n), start + uint32_t(c));
    markDirtyRows(b, b.cursorRow, b.cursorRow);
}

// CUP and HVP: 1-based row and column, relative to the margins in origin mode.
void moveTo(ScreenBuffer& b, int32_t row, int32_t column) {
    const XtermScreenState& s = b.xterm;
    int32_t y = row - 1;
    if (s.originMode) y = std::clamp<int32_t>(y + s.top, s.top, s.bottom);
    setCursor(b, column - 1, y);
}

void moveVertical(ScreenBuffer& b, int32_t n) {
    const XtermScreenState& s = b.xterm;
    int32_t y = pageRow(b);
    int32_t to = y + n;
    if (n < 0)
        to = std::max<int32_t>(to, y >= s.top ? s.top : 0);
    else
        to = std::min<int32_t>(to, y <= s.bottom ? s.bottom : b.PageHeight - 1);
    setCursor(b, b.cursorColumn, to);
}

void tabForward(ScreenBuffer& b, int32_t n) {
    const XtermScreenState& s = b.xterm;
    int32_t x = b.cursorColumn;
    const int32_t last = rowWidth(b, pageRow(b)) - 1;
    while (n-- > 0 && x < last) {
        ++x;
        while (x < last && !s.tabs.test(size_t(x))) ++x;
    }
    b.cursorColumn = uint16_t(x);
    b.xterm.wrapPending = false;
}

void tabBackward(ScreenBuffer& b, int32_t n) {
    const XtermScreenState& s = b.xterm;
    int32_t x = b.cursorColumn;
    while (n-- > 0 && x > 0) {
        --x;
        while (x > 0 && !s.tabs.test(size_t(x))) --x;
    }
    setCursor(b, x, pageRow(b));
}

}  // namespace tvx::terminal::detail
