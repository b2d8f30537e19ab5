// The xterm emulation's screen operations. Threads: see the header.
#include "terminal/xtermscreen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tvx::terminal {

namespace {

constexpr int kTabWidth = 8;
constexpr uint16_t kNarrowColumns = 80;
constexpr uint16_t kWideColumns = 132;
constexpr uint8_t kBlankCell = 0x20;

// C0 controls the screen acts on.
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kHt = 0x09;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kVt = 0x0B;
constexpr uint8_t kFf = 0x0C;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kSo = 0x0E;
constexpr uint8_t kSi = 0x0F;

// Replies.
constexpr char kPrimaryDa[] = "\x1b[?62;1;22c";  // VT220 class, 132 columns, colour
constexpr char kSecondaryDa[] = "\x1b[>1;10;0c";
constexpr char kStatusOk[] = "\x1b[0n";
constexpr char kVt52Identify[] = "\x1b/Z";

// DEC special graphics for 0x5F to 0x7E.
constexpr uint16_t kDecGraphics[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

XtermScreenState& st(ScreenBuffer& b) {
    return b.xterm;
}

uint16_t pageRow(const ScreenBuffer& b) {
    int32_t y = int32_t(b.cursorRow) - b.pageTop;
    return uint16_t(std::clamp<int32_t>(y, 0, b.PageHeight - 1));
}

uint32_t rowStart(const ScreenBuffer& b, int32_t pageY) {
    return uint32_t(b.pageTop + pageY) * b.Columns;
}

void setCursor(ScreenBuffer& b, int32_t x, int32_t y) {
    b.cursorColumn = uint16_t(std::clamp<int32_t>(x, 0, b.Columns - 1));
    b.cursorRow = uint16_t(b.pageTop + std::clamp<int32_t>(y, 0, b.PageHeight - 1));
    b.xterm.wrapPending = false;
}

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

uint8_t narrowChar(uint32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp < 0x100)) return uint8_t(cp);
    return '?';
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

void erasePageRows(ScreenBuffer& b, int32_t fromY, int32_t toY) {
    if (fromY > toY) return;
    erase(b, rowStart(b, fromY), rowStart(b, toY) + b.Columns);
}

void syncRegion(ScreenBuffer& b) {
    b.regionTop = uint16_t(b.xterm.top + 1);
    b.regionBottom = uint16_t(b.xterm.bottom + 1);
    b.inRegion = true;
}

void defaultTabs(XtermScreenState& s) {
    s.tabs.reset();
    for (size_t i = kTabWidth; i < s.tabs.size(); i += kTabWidth) s.tabs.set(i);
}

// Soft reset (DECSTR), also part of the full reset.
void softReset(ScreenBuffer& b) {
    XtermScreenState& s = b.xterm;
    s.fg = s.bg = kColorDefault;
    s.attrs = 0;
    s.top = 0;
    s.bottom = uint16_t(b.PageHeight - 1);
    s.wrapPending = false;
    s.autowrap = true;
    s.originMode = false;
    s.insertMode = false;
    s.appCursorKeys = false;
    s.appKeypad = false;
    s.cursorVisible = true;
    s.charsets.fill(kCharsetAscii);
    s.gl = 0;
    s.singleShift = 0;
    s.saved = XtermCursor{};
    syncRegion(b);
}

// Sets the xterm state up the first time the emulation runs on the buffer
// (and after the buffer was made anew).
void start(ScreenBuffer& b) {
    if (!hasWidePlanes(b)) {
        // Take over the page as the 8-bit planes hold it.
        b.wide.resize(b.cellCount);
        b.wideFg.resize(b.cellCount);
        b.wideBg.resize(b.cellCount);
        for (uint32_t i = 0; i < b.cellCount; ++i) {
            b.wide[i] = b.chars[i];
            b.wideFg[i] = indexedColor(b.shown[i] & 0x0F);
            b.wideBg[i] = indexedColor(b.shown[i] >> 4);
        }
    }
    if (b.xterm.started) return;
    std::string title = std::move(b.xterm.title);
    uint16_t normalRows = b.xterm.normalRows ? b.xterm.normalRows : b.Rows;
    bool columns132 = b.xterm.columns132;
    b.xterm = XtermScreenState{};
    b.xterm.title = std::move(title);
    b.xterm.normalRows = normalRows;
    b.xterm.columns132 = columns132;
    b.xterm.started = true;
    defaultTabs(b.xterm);
    softReset(b);
    // The page lies inside the buffer and the cursor on the page.
    if (b.pageTop + b.PageHeight > b.Rows) b.pageTop = b.Rows - b.PageHeight;
    if (b.cursorRow < b.pageTop || int32_t(b.cursorRow) > pageLastRow(b))
        b.cursorRow = uint16_t(b.pageTop);
}

// ---- scrolling ----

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
}

void reverseIndex(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    uint16_t y = pageRow(b);
    if (y == s.top)
        scrollDown(b, s.top, s.bottom, 1);
    else if (y > 0)
        --b.cursorRow;
}

// ---- writing ----

void capture(ScreenBuffer& b, uint32_t cp) {
    if (!b.events.capture) return;
    if (cp < 0x80) {
        b.events.capture(uint8_t(cp));
        return;
    }
    std::string bytes;
    appendCodepointUtf8(bytes, cp);
    for (char ch : bytes) b.events.capture(uint8_t(ch));
}

void putCell(ScreenBuffer& b, uint32_t cell, uint32_t cp, uint8_t colors) {
    const XtermScreenState& s = b.xterm;
    b.chars[cell] = cp == kWideTail ? kBlankCell : narrowChar(cp);
    b.written[cell] = colors;
    if ((s.attrs & attrBlink) && b.blinkHidden) colors = uint8_t((colors & 0xF0) | (colors >> 4));
    b.shown[cell] = colors;
    b.attrs[cell] = s.attrs;
    b.wide[cell] = cp;
    b.wideFg[cell] = s.fg;
    b.wideBg[cell] = s.bg;
}

void insertBlanks(ScreenBuffer& b, int32_t n) {
    const int32_t c = b.Columns, x = b.cursorColumn;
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
    const int32_t c = b.Columns, x = b.cursorColumn;
    n = std::min(n, c - x);
    if (n <= 0) return;
    uint32_t start = rowStart(b, pageRow(b));
    splitWide(b, start + uint32_t(x), start + uint32_t(x + n));
    if (c - x - n > 0)
        moveBufferCells(b, start + uint32_t(x), start + uint32_t(x + n), uint32_t(c - x - n));
    fillRange(b, start + uint32_t(c - n), start + uint32_t(c));
    markDirtyRows(b, b.cursorRow, b.cursorRow);
}

void print(ScreenBuffer& b, uint32_t cp) {
    XtermScreenState& s = st(b);
    uint8_t set = s.charsets[s.gl];
    if (s.singleShift != 0) {  // SS2 or SS3: this one character from G2 or G3
        set = s.charsets[s.singleShift];
        s.singleShift = 0;
    }
    // Most of what arrives: printable ASCII shown as itself, written before
    // the row's last column with no wrap or insert to do.
    if (cp >= 0x20 && cp < 0x7F && !s.wrapPending && !s.insertMode &&
        b.cursorColumn + 1 < b.Columns && set != kCharsetDecGraphics &&
        !(set == kCharsetUk && cp == '#')) {
        uint32_t cell = rowStart(b, pageRow(b)) + b.cursorColumn;
        if (b.wide[cell] == kWideTail || b.wide[cell + 1] == kWideTail)
            splitWide(b, cell, cell + 1);
        putCell(b, cell, cp, penShown(b));
        markDirtyCell(b, b.cursorRow, b.cursorColumn);
        s.lastPrinted = cp;
        ++b.cursorColumn;
        capture(b, cp);
        return;
    }
    if (set == kCharsetDecGraphics)
        cp = decGraphic(cp);
    else if (set == kCharsetUk && cp == '#')
        cp = 0xA3;
    int w = codepointWidth(cp);
    if (w == 0) return;  // combining marks are not kept
    const int32_t cols = b.Columns;
    if (w > cols) {
        cp = kReplacementChar;
        w = 1;
    }
    if (s.wrapPending) {
        s.wrapPending = false;
        if (s.autowrap) {
            b.cursorColumn = 0;
            index(b);
        }
    }
    if (b.cursorColumn + w > cols) {
        if (s.autowrap) {
            // A wide character that does not fit goes to the next row whole.
            b.cursorColumn = 0;
            index(b);
        } else {
            b.cursorColumn = uint16_t(cols - w);
        }
    }
    if (s.insertMode) insertBlanks(b, w);
    uint32_t cell = rowStart(b, pageRow(b)) + b.cursorColumn;
    splitWide(b, cell, cell + uint32_t(w));
    uint8_t colors = penShown(b);
    putCell(b, cell, cp, colors);
    if (w == 2) putCell(b, cell + 1, kWideTail, colors);
    markDirtyCell(b, b.cursorRow, b.cursorColumn);
    if (w == 2) markDirtyCell(b, b.cursorRow, uint16_t(b.cursorColumn + 1));
    s.lastPrinted = cp;
    if (b.cursorColumn + w >= cols) {
        b.cursorColumn = uint16_t(cols - 1);
        s.wrapPending = s.autowrap;
    } else {
        b.cursorColumn = uint16_t(b.cursorColumn + w);
    }
    capture(b, cp);
}

// ---- cursor ----

void saveCursor(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    s.saved = XtermCursor{true, b.cursorColumn, pageRow(b),    s.attrs,    s.fg,
                          s.bg, s.originMode,   s.wrapPending, s.charsets, s.gl};
}

void restoreCursor(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    if (!s.saved.valid) {
        // Nothing saved: home with the default pen.
        s.fg = s.bg = kColorDefault;
        s.attrs = 0;
        s.originMode = false;
        s.charsets.fill(kCharsetAscii);
        s.gl = 0;
        setCursor(b, 0, 0);
        return;
    }
    const XtermCursor& c = s.saved;
    s.attrs = c.attrs;
    s.fg = c.fg;
    s.bg = c.bg;
    s.originMode = c.originMode;
    s.charsets = c.charsets;
    s.gl = c.gl;
    setCursor(b, c.x, c.y);
    s.wrapPending = c.wrapPending && b.cursorColumn == b.Columns - 1;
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
    const int32_t last = b.Columns - 1;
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

// ---- replies ----

void reply(ScreenBuffer& b, const char* text) {
    if (b.events.send) b.events.send(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void cursorReport(ScreenBuffer& b, bool dec) {
    const XtermScreenState& s = b.xterm;
    int32_t y = pageRow(b) + 1;
    if (s.originMode) y -= s.top;
    char text[32];
    std::snprintf(text, sizeof text, "\x1b[%s%d;%dR", dec ? "?" : "", int(y),
                  int(b.cursorColumn + 1));
    reply(b, text);
}

// DECREQTPARM: the line's parameters as a VT100 reports them; 0 asks with
// leave to send the report unasked too (answered with 2), 1 only when asked
// (3). No parity, 8 bits, 9600 baud both ways, clock multiplier 1.
void parametersReport(ScreenBuffer& b, int32_t request) {
    if (request == 0)
        reply(b, "\x1b[2;1;1;112;112;1;0x");
    else if (request == 1)
        reply(b, "\x1b[3;1;1;112;112;1;0x");
}

// ---- screens and resets ----

void copyPage(ScreenBuffer& b, PageCopy& to) {
    uint32_t first = rowStart(b, 0), n = uint32_t(b.PageHeight) * b.Columns;
    auto take = [&](auto& plane, auto& out) {
        out.assign(plane.begin() + first, plane.begin() + first + n);
    };
    take(b.chars, to.chars);
    take(b.shown, to.shown);
    take(b.written, to.written);
    take(b.attrs, to.attrs);
    take(b.wide, to.wide);
    take(b.wideFg, to.fg);
    take(b.wideBg, to.bg);
}

// Puts a saved page back; one of another size (the columns changed
// meanwhile) leaves the page blank.
void pastePage(ScreenBuffer& b, const PageCopy& from) {
    uint32_t first = rowStart(b, 0), n = uint32_t(b.PageHeight) * b.Columns;
    if (from.chars.size() != n) {
        erasePageRows(b, 0, b.PageHeight - 1);
        return;
    }
    auto put = [&](const auto& in, auto& plane) {
        std::copy(in.begin(), in.end(), plane.begin() + first);
    };
    put(from.chars, b.chars);
    put(from.shown, b.shown);
    put(from.written, b.written);
    put(from.attrs, b.attrs);
    put(from.wide, b.wide);
    put(from.fg, b.wideFg);
    put(from.bg, b.wideBg);
    markDirtyAll(b);
}

void enterAltScreen(ScreenBuffer& b, bool clear) {
    XtermScreenState& s = st(b);
    if (s.altScreen) {
        if (clear) erasePageRows(b, 0, b.PageHeight - 1);
        return;
    }
    copyPage(b, s.mainPage);
    if (clear || s.altPage.chars.empty())
        erasePageRows(b, 0, b.PageHeight - 1);
    else
        pastePage(b, s.altPage);
    s.altScreen = true;
    markDirtyAll(b);
}

void leaveAltScreen(ScreenBuffer& b, bool clear) {
    XtermScreenState& s = st(b);
    if (!s.altScreen) return;
    if (clear)
        s.altPage = PageCopy{};
    else
        copyPage(b, s.altPage);
    pastePage(b, s.mainPage);
    s.mainPage = PageCopy{};
    s.altScreen = false;
    markDirtyAll(b);
}

void fullReset(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    s.altScreen = false;
    s.mainPage = s.altPage = PageCopy{};
    softReset(b);
    s.newlineMode = false;
    s.reverseScreen = false;
    s.bracketedPaste = false;
    defaultTabs(s);
    erasePageRows(b, 0, b.PageHeight - 1);
    setCursor(b, 0, 0);
    markDirtyAll(b);
}

// DECCOLM: 80 or 132 columns. The planes keep their storage (whatever holds
// pointers to them stays valid): the buffer keeps as many rows as fit the
// cells it has. The page is cleared either way.
void setColumns(ScreenBuffer& b, bool wide) {
    XtermScreenState& s = st(b);
    uint16_t cols = wide ? kWideColumns : kNarrowColumns;
    size_t capacity =
        std::min({b.chars.capacity(), b.shown.capacity(), b.written.capacity(), b.attrs.capacity(),
                  b.wide.capacity(), b.wideFg.capacity(), b.wideBg.capacity()});
    uint16_t normalRows = s.normalRows ? s.normalRows : b.Rows;
    uint32_t rows = std::min<uint32_t>({normalRows, uint32_t(capacity / cols), kMaxCells / cols});
    if (cols != b.Columns && cols <= kMaxColumns && rows >= b.PageHeight) {
        XtermScreenState keep = s;
        uint16_t visibleRows = b.visibleRows, visibleColumns = b.visibleColumns;
        if (initBuffer(b, uint16_t(rows), cols, b.PageHeight) != 0) return;
        b.wide.assign(b.cellCount, kBlankCell);
        b.wideFg.assign(b.cellCount, kColorDefault);
        b.wideBg.assign(b.cellCount, kColorDefault);
        s = std::move(keep);
        s.mainPage = s.altPage = PageCopy{};
        s.altScreen = false;
        s.normalRows = normalRows;
        setVisibleSize(b, visibleRows, std::min(visibleColumns, cols));
    }
    s.columns132 = wide;
    s.top = 0;
    s.bottom = uint16_t(b.PageHeight - 1);
    syncRegion(b);
    erasePageRows(b, 0, b.PageHeight - 1);
    setCursor(b, 0, 0);
    markDirtyAll(b);
}

void alignmentPattern(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    s.top = 0;
    s.bottom = uint16_t(b.PageHeight - 1);
    syncRegion(b);
    // The pattern takes the pen as it stands.
    uint8_t colors = penShown(b);
    for (uint32_t i = rowStart(b, 0), end = rowStart(b, b.PageHeight); i < end; ++i)
        putCell(b, i, 'E', colors);
    setCursor(b, 0, 0);
    markDirtyAll(b);
}

// ---- SGR ----

// A colour after 38 or 48 starting at parameter i; i moves past it.
bool extendedColor(const XtermAction& a, int& i, uint32_t& out) {
    const bool sub = (a.subParams >> (i + 1)) & 1;
    int kind = i + 1 < a.paramCount ? a.params[size_t(i + 1)] : -1;
    if (sub) {
        // 38:5:n or 38:2:[colour space]:r:g:b, all in one parameter group.
        int end = i + 1;
        while (end + 1 < a.paramCount && ((a.subParams >> (end + 1)) & 1)) ++end;
        int count = end - i;  // sub-parameters after 38
        if (kind == 5 && count >= 2) {
            out = indexedColor(uint8_t(std::clamp(a.param(i + 2, 0), 0, 255)));
        } else if (kind == 2 && count >= 4) {
            int first = count >= 5 ? i + 3 : i + 2;
            out = rgbColor(uint8_t(std::clamp(a.param(first, 0), 0, 255)),
                           uint8_t(std::clamp(a.param(first + 1, 0), 0, 255)),
                           uint8_t(std::clamp(a.param(first + 2, 0), 0, 255)));
        } else {
            i = end;
            return false;
        }
        i = end;
        return true;
    }
    if (kind == 5 && i + 2 < a.paramCount) {
        out = indexedColor(uint8_t(std::clamp(a.param(i + 2, 0), 0, 255)));
        i += 2;
        return true;
    }
    if (kind == 2 && i + 4 < a.paramCount) {
        out = rgbColor(uint8_t(std::clamp(a.param(i + 2, 0), 0, 255)),
                       uint8_t(std::clamp(a.param(i + 3, 0), 0, 255)),
                       uint8_t(std::clamp(a.param(i + 4, 0), 0, 255)));
        i += 4;
        return true;
    }
    i = a.paramCount;  // a colour cut short: the rest cannot be read
    return false;
}

void selectGraphicRendition(ScreenBuffer& b, const XtermAction& a) {
    XtermScreenState& s = st(b);
    int count = std::max<int>(a.paramCount, 1);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && ((a.subParams >> i) & 1)) continue;  // a stray sub-parameter
        int v = a.param(i, 0);
        switch (v) {
            case 0:
                s.fg = s.bg = kColorDefault;
                s.attrs = 0;
                break;
            case 1:
                s.attrs |= attrBold;
                break;
            case 2:
                s.attrs |= attrFaint;
                break;
            case 3:
                s.attrs |= attrItalic;
                break;
            case 4:
                // 4:0 turns underline off; 4:1 to 4:5 are its styles.
                if (i + 1 < a.paramCount && ((a.subParams >> (i + 1)) & 1) &&
                    a.param(i + 1, 1) == 0)
                    s.attrs &= uint8_t(~attrUnderline);
                else
                    s.attrs |= attrUnderline;
                break;
            case 5:
            case 6:
                s.attrs |= attrBlink;
                break;
            case 7:
                s.attrs |= attrReverse;
                break;
            case 8:
                s.attrs |= attrInvisible;
                break;
            case 9:
                s.attrs |= attrStrike;
                break;
            case 21:
                s.attrs |= attrUnderline;
                break;
            case 22:
                s.attrs &= uint8_t(~(attrBold | attrFaint));
                break;
            case 23:
                s.attrs &= uint8_t(~attrItalic);
                break;
            case 24:
                s.attrs &= uint8_t(~attrUnderline);
                break;
            case 25:
                s.attrs &= uint8_t(~attrBlink);
                break;
            case 27:
                s.attrs &= uint8_t(~attrReverse);
                break;
            case 28:
                s.attrs &= uint8_t(~attrInvisible);
                break;
            case 29:
                s.attrs &= uint8_t(~attrStrike);
                break;
            case 38:
            case 48: {
                uint32_t color = 0;
                if (extendedColor(a, i, color)) (v == 38 ? s.fg : s.bg) = color;
                break;
            }
            case 39:
                s.fg = kColorDefault;
                break;
            case 49:
                s.bg = kColorDefault;
                break;
            default:
                if (v >= 30 && v <= 37)
                    s.fg = indexedColor(uint8_t(v - 30));
                else if (v >= 40 && v <= 47)
                    s.bg = indexedColor(uint8_t(v - 40));
                else if (v >= 90 && v <= 97)
                    s.fg = indexedColor(uint8_t(v - 90 + 8));
                else if (v >= 100 && v <= 107)
                    s.bg = indexedColor(uint8_t(v - 100 + 8));
                break;
        }
        // Parameters that belong to this one as ':' sub-parameters.
        while (i + 1 < a.paramCount && ((a.subParams >> (i + 1)) & 1)) ++i;
    }
}

// ---- modes ----

void setMode(ScreenBuffer& b, const XtermAction& a, bool on) {
    XtermScreenState& s = st(b);
    for (int i = 0; i < std::max<int>(a.paramCount, 1); ++i) {
        int m = a.param(i, 0);
        if (a.privateMarker == 0) {
            if (m == 4) s.insertMode = on;
            if (m == 20) s.newlineMode = on;
            continue;
        }
        if (a.privateMarker != '?') continue;
        switch (m) {
            case 1:
                s.appCursorKeys = on;
                break;
            case 2:
                if (!on) s.vt52 = true;  // the parser reads VT52 sequences from here on
                break;
            case 3:
                setColumns(b, on);
                break;
            case 5:
                if (s.reverseScreen != on) markDirtyAll(b);
                s.reverseScreen = on;
                break;
            case 6:
                s.originMode = on;
                setCursor(b, 0, on ? s.top : 0);
                break;
            case 7:
                s.autowrap = on;
                if (!on) s.wrapPending = false;
                break;
            case 25:
                s.cursorVisible = on;
                break;
            case 47:
                if (on)
                    enterAltScreen(b, false);
                else
                    leaveAltScreen(b, false);
                break;
            case 1047:
                if (on)
                    enterAltScreen(b, false);
                else
                    leaveAltScreen(b, true);
                break;
            case 1048:
                if (on)
                    saveCursor(b);
                else
                    restoreCursor(b);
                break;
            case 1049:
                if (on) {
                    saveCursor(b);
                    enterAltScreen(b, true);
                } else {
                    leaveAltScreen(b, false);
                    restoreCursor(b);
                }
                break;
            case 2004:
                s.bracketedPaste = on;
                break;
            default:
                break;
        }
    }
}

// ---- dispatch ----

void control(ScreenBuffer& b, uint8_t ch) {
    XtermScreenState& s = st(b);
    switch (ch) {
        case kBs:
            // A pending wrap is dropped and the cursor still moves back.
            s.wrapPending = false;
            if (b.cursorColumn > 0) --b.cursorColumn;
            break;
        case kHt:
            tabForward(b, 1);
            break;
        case kLf:
        case kVt:
        case kFf:
            s.wrapPending = false;
            index(b);
            if (s.newlineMode) b.cursorColumn = 0;
            break;
        case kCr:
            b.cursorColumn = 0;
            s.wrapPending = false;
            break;
        case kSo:
            s.gl = 1;
            return;
        case kSi:
            s.gl = 0;
            return;
        default:
            return;
    }
    // The capture file gets the controls that shape the text, as the other
    // emulations hand them over.
    if (b.events.capture && (ch == kBs || ch == kLf || ch == kCr)) b.events.capture(ch);
}

void escape(ScreenBuffer& b, const XtermAction& a) {
    XtermScreenState& s = st(b);
    if (a.intermediateCount == 1) {
        uint8_t i = a.intermediates[0];
        if (i >= '(' && i <= '+') {
            s.charsets[size_t(i - '(')] = a.final;
        } else if (i == '#' && a.final == '8') {
            alignmentPattern(b);
        }
        return;
    }
    if (a.intermediateCount != 0) return;
    switch (a.final) {
        case '7':
            saveCursor(b);
            break;
        case '8':
            restoreCursor(b);
            break;
        case 'D':
            s.wrapPending = false;
            index(b);
            break;
        case 'E':
            s.wrapPending = false;
            b.cursorColumn = 0;
            index(b);
            break;
        case 'H':
            s.tabs.set(b.cursorColumn);
            break;
        case 'M':
            s.wrapPending = false;
            reverseIndex(b);
            break;
        case 'Z':
            reply(b, kPrimaryDa);
            break;
        case 'c':
            fullReset(b);
            break;
        case '=':
            s.appKeypad = true;
            break;
        case '>':
            s.appKeypad = false;
            break;
        case 'n':
            s.gl = 2;
            break;
        case 'o':
            s.gl = 3;
            break;
        case 'N':
            s.singleShift = 2;
            break;
        case 'O':
            s.singleShift = 3;
            break;
        default:
            break;  // ST and the rest change nothing here
    }
}

void csi(ScreenBuffer& b, const XtermAction& a) {
    XtermScreenState& s = st(b);
    const int32_t n = std::max(a.param(0, 1), 1);  // a count: 0 counts as 1
    const int32_t y = pageRow(b), x = b.cursorColumn;
    const uint8_t marker = a.privateMarker;
    if (a.intermediateCount > 0) {
        if (a.intermediate('!') && a.final == 'p') softReset(b);  // DECSTR
        return;  // DECSCUSR and the other sequences with intermediates
    }
    if (marker != 0 && marker != '?' && a.final != 'c') return;
    if (marker == '?' && a.final != 'h' && a.final != 'l' && a.final != 'n' && a.final != 'J' &&
        a.final != 'K')
        return;
    switch (a.final) {
        case '@':
            insertBlanks(b, n);
            break;
        case 'A':
            moveVertical(b, -n);
            break;
        case 'B':
        case 'e':
            moveVertical(b, n);
            break;
        case 'C':
        case 'a':
            setCursor(b, x + n, y);
            break;
        case 'D':
            setCursor(b, x - n, y);
            break;
        case 'E':
            moveVertical(b, n);
            b.cursorColumn = 0;
            break;
        case 'F':
            moveVertical(b, -n);
            b.cursorColumn = 0;
            break;
        case 'G':
        case '`':
            setCursor(b, n - 1, y);
            break;
        case 'H':
        case 'f':
            moveTo(b, std::max(a.param(0, 1), 1), std::max(a.param(1, 1), 1));
            break;
        case 'I':
            tabForward(b, n);
            break;
        case 'J':
            switch (a.param(0, 0)) {
                case 0:
                    erase(b, rowStart(b, y) + uint32_t(x), rowStart(b, b.PageHeight));
                    break;
                case 1:
                    erase(b, rowStart(b, 0), rowStart(b, y) + uint32_t(x) + 1);
                    break;
                case 2:
                    erasePageRows(b, 0, b.PageHeight - 1);
                    break;
                case 3:
                    if (!s.altScreen && b.pageTop > 0) {
                        // The scrollback goes; the page moves to the top.
                        int32_t top = b.pageTop;
                        moveBufferCells(b, 0, rowStart(b, 0), uint32_t(b.PageHeight) * b.Columns);
                        b.pageTop = 0;
                        b.cursorRow = uint16_t(b.cursorRow - top);
                        b.highestRow = uint16_t(b.PageHeight - 1);
                        markDirtyAll(b);
                    }
                    break;
                default:
                    break;
            }
            break;
        case 'K': {
            uint32_t start = rowStart(b, y);
            switch (a.param(0, 0)) {
                case 0:
                    erase(b, start + uint32_t(x), start + b.Columns);
                    break;
                case 1:
                    erase(b, start, start + uint32_t(x) + 1);
                    break;
                case 2:
                    erase(b, start, start + b.Columns);
                    break;
                default:
                    break;
            }
            break;
        }
        case 'L':
            if (y >= s.top && y <= s.bottom) {
                scrollDown(b, y, s.bottom, n);
                s.wrapPending = false;
            }
            break;
        case 'M':
            if (y >= s.top && y <= s.bottom) {
                scrollUp(b, y, s.bottom, n, false);
                s.wrapPending = false;
            }
            break;
        case 'P':
            deleteChars(b, n);
            break;
        case 'S':
            scrollUp(b, s.top, s.bottom, n, true);
            break;
        case 'T':
            if (a.paramCount <= 1) scrollDown(b, s.top, s.bottom, n);
            break;
        case 'X': {
            uint32_t start = rowStart(b, y);
            erase(b, start + uint32_t(x), start + uint32_t(std::min<int32_t>(x + n, b.Columns)));
            break;
        }
        case 'Z':
            tabBackward(b, n);
            break;
        case 'b':
            if (s.lastPrinted)
                for (int32_t i = 0; i < std::min<int32_t>(n, 0xFFFF); ++i) print(b, s.lastPrinted);
            break;
        case 'c':
            if (a.param(0, 0) != 0) break;
            if (marker == 0)
                reply(b, kPrimaryDa);
            else if (marker == '>')
                reply(b, kSecondaryDa);
            break;
        case 'd':
            if (s.originMode)
                setCursor(b, x, std::clamp<int32_t>(s.top + n - 1, s.top, s.bottom));
            else
                setCursor(b, x, n - 1);
            break;
        case 'g':
            if (a.param(0, 0) == 0)
                s.tabs.reset(b.cursorColumn);
            else if (a.param(0, 0) == 3)
                s.tabs.reset();
            break;
        case 'h':
            setMode(b, a, true);
            break;
        case 'l':
            setMode(b, a, false);
            break;
        case 'm':
            selectGraphicRendition(b, a);
            break;
        case 'n':
            if (marker == 0 && a.param(0, 0) == 5) reply(b, kStatusOk);
            if (a.param(0, 0) == 6) cursorReport(b, marker == '?');
            break;
        case 'x':
            if (marker == 0) parametersReport(b, a.param(0, 0));
            break;
        case 'r': {
            int32_t top = std::max(a.param(0, 1), 1) - 1;
            int32_t bottom = std::min<int32_t>(a.param(1, b.PageHeight), b.PageHeight);
            if (bottom == 0) bottom = b.PageHeight;
            bottom -= 1;
            if (top < bottom) {
                s.top = uint16_t(top);
                s.bottom = uint16_t(bottom);
                syncRegion(b);
                setCursor(b, 0, s.originMode ? s.top : 0);
            }
            break;
        }
        case 's':
            if (a.paramCount == 0) saveCursor(b);
            break;
        case 'u':
            if (a.paramCount == 0) restoreCursor(b);
            break;
        default:
            break;
    }
}

void osc(ScreenBuffer& b, const XtermAction& a) {
    if (a.oscNumber != 0 && a.oscNumber != 2) return;
    std::string title = a.oscText.substr(0, kMaxTitle);
    // A cut never leaves half a UTF-8 sequence at the end.
    if (a.oscText.size() > kMaxTitle) {
        size_t end = title.size();
        while (end > 0 && (uint8_t(title[end - 1]) & 0xC0) == 0x80) --end;
        if (end > 0 && uint8_t(title[end - 1]) >= 0xC0) title.resize(end - 1);
    }
    b.xterm.title = title;
    if (b.events.titleChanged) b.events.titleChanged(b.xterm.title);
}

}  // namespace

uint32_t decGraphic(uint32_t cp) {
    if (cp >= 0x5F && cp <= 0x7E) return kDecGraphics[cp - 0x5F];
    return cp;
}

// The VT52 mode's ESC sequences, most of them done as the CSI sequence
// that does the same.
void vt52Escape(ScreenBuffer& b, const XtermAction& a) {
    XtermScreenState& s = st(b);
    if (a.intermediateCount != 0) return;  // the VT52 has none
    XtermAction same;
    switch (a.final) {
        case 'A':  // cursor up, down, right, left: by one, stopping at the edges
        case 'B':
        case 'C':
        case 'D':
        case 'J':  // erase to the end of the page, of the line
        case 'K':
            same.final = a.final;
            csi(b, same);
            break;
        case 'H':
            same.final = 'H';
            csi(b, same);
            break;
        case 'Y':
            same.final = 'H';
            same.paramCount = 2;
            same.params[0] = a.params[0] + 1;
            same.params[1] = a.params[1] + 1;
            if (same.params[0] >= 1 && same.params[1] >= 1) csi(b, same);
            break;
        case 'I':
            s.wrapPending = false;
            reverseIndex(b);
            break;
        case 'F':  // the graphics set and back
            s.charsets[s.gl] = kCharsetDecGraphics;
            break;
        case 'G':
            s.charsets[s.gl] = kCharsetAscii;
            break;
        case 'Z':
            reply(b, kVt52Identify);
            break;
        case '=':
            s.appKeypad = true;
            break;
        case '>':
            s.appKeypad = false;
            break;
        case '<':  // back to ANSI (the parser reads CSI again)
            s.vt52 = false;
            break;
        default:
            break;
    }
}

void xtermExecute(ScreenBuffer& b, const XtermAction& a) {
    if (!hasPlanes(b)) return;
    if (!b.xterm.started || !hasWidePlanes(b)) start(b);
    if (a.replacementFirst) print(b, kReplacementChar);
    switch (a.kind) {
        case XtermKind::Print:
            print(b, a.codepoint);
            break;
        case XtermKind::Control:
            control(b, a.control);
            break;
        case XtermKind::Csi:
            csi(b, a);
            break;
        case XtermKind::Esc:
            if (a.vt52)
                vt52Escape(b, a);
            else
                escape(b, a);
            break;
        case XtermKind::Osc:
            osc(b, a);
            break;
        case XtermKind::None:
            break;
    }
}

void xtermPrintAscii(ScreenBuffer& b, const uint8_t* text, size_t size) {
    if (!hasPlanes(b) || size == 0) return;
    if (!b.xterm.started || !hasWidePlanes(b)) start(b);
    XtermScreenState& s = b.xterm;
    size_t i = 0;
    while (i < size) {
        // What print's first case takes, for as many cells as the row has
        // before its last column: the pen is worked out once for them all.
        const uint8_t set = s.charsets[s.gl];
        size_t n = 0;
        if (!s.wrapPending && !s.insertMode && set != kCharsetDecGraphics && set != kCharsetUk &&
            s.singleShift == 0 && b.cursorColumn + 1 < b.Columns)
            n = std::min<size_t>(size - i, size_t(b.Columns - 1 - b.cursorColumn));
        if (n == 0) {
            print(b, text[i++]);
            continue;
        }
        const uint8_t colors = penShown(b);
        const uint8_t shownColors = (s.attrs & attrBlink) && b.blinkHidden
                                        ? uint8_t((colors & 0xF0) | (colors >> 4))
                                        : colors;
        const uint16_t first = b.cursorColumn;
        uint32_t cell = rowStart(b, pageRow(b)) + first;
        for (size_t k = 0; k < n; ++k, ++cell) {
            const uint8_t cp = text[i + k];
            if (b.wide[cell] == kWideTail || b.wide[cell + 1] == kWideTail)
                splitWide(b, cell, cell + 1);
            b.chars[cell] = cp;
            b.written[cell] = colors;
            b.shown[cell] = shownColors;
            b.attrs[cell] = s.attrs;
            b.wide[cell] = cp;
            b.wideFg[cell] = s.fg;
            b.wideBg[cell] = s.bg;
            if (b.events.capture) b.events.capture(cp);
        }
        // The dirty rectangle bounds cells, so its ends stand for the run.
        markDirtyCell(b, b.cursorRow, first);
        markDirtyCell(b, b.cursorRow, uint16_t(first + n - 1));
        s.lastPrinted = text[i + n - 1];
        b.cursorColumn = uint16_t(first + n);
        i += n;
    }
}

bool xtermApplicationCursorKeys(const ScreenBuffer& b) {
    return b.xterm.started && b.xterm.appCursorKeys;
}
bool xtermApplicationKeypad(const ScreenBuffer& b) {
    return b.xterm.started && b.xterm.appKeypad;
}
bool xtermVt52Mode(const ScreenBuffer& b) {
    return b.xterm.started && b.xterm.vt52;
}
bool xtermNewlineMode(const ScreenBuffer& b) {
    return b.xterm.started && b.xterm.newlineMode;
}
bool xtermBracketedPaste(const ScreenBuffer& b) {
    return b.xterm.started && b.xterm.bracketedPaste;
}
bool xtermCursorVisible(const ScreenBuffer& b) {
    return !b.xterm.started || b.xterm.cursorVisible;
}
bool xtermReverseScreen(const ScreenBuffer& b) {
    return b.xterm.started && b.xterm.reverseScreen;
}
const std::string& xtermTitle(const ScreenBuffer& b) {
    return b.xterm.title;
}

uint32_t xtermRgb(const ScreenBuffer& b, uint32_t color, bool foreground) {
    static constexpr uint8_t kCube[6] = {0, 95, 135, 175, 215, 255};
    switch (color & kColorKindMask) {
        case kColorRgb:
            return color & 0xFFFFFF;
        case kColorIndexed: {
            uint32_t i = color & 0xFF;
            if (i < 16) return b.palette[i];
            if (i < 232) {
                i -= 16;
                return (uint32_t(kCube[i / 36]) << 16) | (uint32_t(kCube[(i / 6) % 6]) << 8) |
                       kCube[i % 6];
            }
            uint32_t g = 8 + 10 * (i - 232);
            return (g << 16) | (g << 8) | g;
        }
        default:
            return b.palette[(foreground ? b.baseForeground : b.baseBackground) & 0x0F];
    }
}

}  // namespace tvx::terminal
