// The xterm emulation's screen operations: the entry points, printing and
// the set-up of the xterm state. The sequence families live in the units
// xtermscreen_internal.h names. Threads: see the header.
#include "terminal/xtermscreen.h"

#include <algorithm>
#include <string>

#include "terminal/xtermscreen_internal.h"

namespace tvx::terminal {

namespace detail {

namespace {

uint8_t narrowChar(uint32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp < 0x100)) return uint8_t(cp);
    return '?';
}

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

// Sets the xterm state up the first time the emulation runs on the buffer
// (and after the buffer was made anew).
void start(ScreenBuffer& b) {
    if (!hasWidePlanes(b)) {
        // Take over the page as the 8-bit planes hold it.
        b.wide.resize(b.cellCount);
        b.wideFg.resize(b.cellCount);
        b.wideBg.resize(b.cellCount);
        b.cellFlags.assign(b.cellCount, 0);
        b.lineSize.assign(b.Rows, kLineSingle);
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

}  // namespace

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
    b.cellFlags[cell] = s.protect ? kCellProtected : 0;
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
        b.cursorColumn + 1 < rowWidth(b, pageRow(b)) && set != kCharsetDecGraphics &&
        !(set == kCharsetUk && cp == '#')) {
        uint32_t cell = rowStart(b, pageRow(b)) + b.cursorColumn;
        if (b.wide[cell] == kWideTail || b.wide[cell + 1] == kWideTail)
            splitWide(b, cell, cell + 1);
        putCell(b, cell, cp, penShown(b));
        markCell(b, b.cursorColumn);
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
    if (s.wrapPending) {
        s.wrapPending = false;
        if (s.autowrap) {
            b.cursorColumn = 0;
            index(b);
        }
    }
    int32_t cols = rowWidth(b, pageRow(b));
    if (w > cols) {
        cp = kReplacementChar;
        w = 1;
    }
    if (b.cursorColumn + w > cols) {
        if (s.autowrap) {
            // A wide character that does not fit goes to the next row whole.
            b.cursorColumn = 0;
            index(b);
            cols = rowWidth(b, pageRow(b));
            if (w > cols) {
                cp = kReplacementChar;
                w = 1;
            }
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
    markCell(b, uint16_t(b.cursorColumn + w - 1));
    markDirtyCell(b, b.cursorRow, b.cursorColumn);
    s.lastPrinted = cp;
    if (b.cursorColumn + w >= cols) {
        b.cursorColumn = uint16_t(cols - 1);
        s.wrapPending = s.autowrap;
    } else {
        b.cursorColumn = uint16_t(b.cursorColumn + w);
    }
    capture(b, cp);
}

}  // namespace detail

using namespace detail;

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
            keepInRow(b);  // the rows may have moved under the cursor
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
        const int32_t width = rowWidth(b, pageRow(b));
        if (!s.wrapPending && !s.insertMode && set != kCharsetDecGraphics && set != kCharsetUk &&
            s.singleShift == 0 && b.cursorColumn + 1 < width)
            n = std::min<size_t>(size - i, size_t(width - 1 - b.cursorColumn));
        if (n == 0) {
            print(b, text[i++]);
            continue;
        }
        const uint8_t colors = penShown(b);
        const uint8_t shownColors = (s.attrs & attrBlink) && b.blinkHidden
                                        ? uint8_t((colors & 0xF0) | (colors >> 4))
                                        : colors;
        const uint8_t flags = s.protect ? kCellProtected : 0;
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
            b.cellFlags[cell] = flags;
            if (b.events.capture) b.events.capture(cp);
        }
        // The dirty rectangle bounds cells, so its ends stand for the run.
        markDirtyCell(b, b.cursorRow, first);
        markCell(b, uint16_t(first + n - 1));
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
