// The xterm screen: modes, the saved cursor, the alternate screen, column
// mode, row sizes, resets and replies. Threads: see xtermscreen.h.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "terminal/xtermscreen_internal.h"

namespace tvx::terminal::detail {

namespace {

// The two widths DECCOLM switches between.
constexpr uint16_t kNarrowColumns = 80;
constexpr uint16_t kWideColumns = 132;

// Snapshots every cell plane of the visible page plus its row sizes. assign replaces whatever copy
// was held before.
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
    take(b.cellFlags, to.flags);
    // lineSize is indexed by buffer row, so the page's sizes start at pageTop.
    to.lines.assign(b.lineSize.begin() + b.pageTop, b.lineSize.begin() + b.pageTop + b.PageHeight);
}

// Puts a saved page back; one of another size (the columns changed
// meanwhile) leaves the page blank.
void pastePage(ScreenBuffer& b, const PageCopy& from) {
    uint32_t first = rowStart(b, 0), n = uint32_t(b.PageHeight) * b.Columns;
    // Only the chars plane is checked. For example, a page saved at 80 columns and put back at 132
    // leaves the page blank.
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
    put(from.flags, b.cellFlags);
    std::copy(from.lines.begin(), from.lines.end(), b.lineSize.begin() + b.pageTop);
    markDirtyAll(b);
}

// If the alternate screen is already shown, this only clears it when asked. Otherwise the main
// page is saved first, because the erase or paste below overwrites its cells; the alternate page
// is then restored unless clear is set or nothing was saved.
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

// The alternate page is either dropped (clear), so the next entry starts blank, or saved for the
// next entry. Either way this happens before the main page is pasted over it, and the main copy is
// then released.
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

// DECCOLM: 80 or 132 columns. The planes keep their storage (whatever holds
// pointers to them stays valid): the buffer keeps as many rows as fit the
// cells it has. The page is cleared either way.
void setColumns(ScreenBuffer& b, bool wide) {
    XtermScreenState& s = st(b);
    uint16_t cols = wide ? kWideColumns : kNarrowColumns;
    // The smallest capacity among the planes bounds the cells the new layout may use, so none of
    // them has to reallocate.
    size_t capacity = std::min({b.chars.capacity(), b.shown.capacity(), b.written.capacity(),
                                b.attrs.capacity(), b.wide.capacity(), b.wideFg.capacity(),
                                b.wideBg.capacity(), b.cellFlags.capacity()});
    // The row count from before the first switch is kept in normalRows (0 until then), so repeated
    // switches start from the same height.
    uint16_t normalRows = s.normalRows ? s.normalRows : b.Rows;
    // For example, with 80000 cells of capacity and 1000 normal rows, 132 columns gives min(1000,
    // 606, kMaxCells / 132) rows.
    uint32_t rows = std::min<uint32_t>({normalRows, uint32_t(capacity / cols), kMaxCells / cols});
    // The buffer is rebuilt only for a real width change that fits kMaxColumns and still holds a
    // page. Otherwise only the flag, the region, the page and the cursor are reset below.
    if (cols != b.Columns && cols <= kMaxColumns && rows >= b.PageHeight) {
        // The xterm state is copied across initBuffer and put back afterwards.
        XtermScreenState keep = s;
        uint16_t visibleRows = b.visibleRows, visibleColumns = b.visibleColumns;
        // If initBuffer fails, the function returns at once and none of the resets below happen.
        if (initBuffer(b, uint16_t(rows), cols, b.PageHeight) != 0) return;
        b.wide.assign(b.cellCount, kBlankCell);
        b.wideFg.assign(b.cellCount, kColorDefault);
        b.wideBg.assign(b.cellCount, kColorDefault);
        b.cellFlags.assign(b.cellCount, 0);
        b.lineSize.assign(b.Rows, kLineSingle);
        s = std::move(keep);
        // Saved pages no longer match the width, so they are dropped and the main screen is shown.
        s.mainPage = s.altPage = PageCopy{};
        s.altScreen = false;
        s.normalRows = normalRows;
        // The visible width is capped at the new column count.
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

}  // namespace

// Converts the 0-based top and bottom to the buffer's 1-based region: top 0 and bottom 23 give 1
// to 24.
void syncRegion(ScreenBuffer& b) {
    b.regionTop = uint16_t(b.xterm.top + 1);
    b.regionBottom = uint16_t(b.xterm.bottom + 1);
    b.inRegion = true;
}

// Sets stops every kTabWidth columns, starting at kTabWidth and not at column 0.
void defaultTabs(XtermScreenState& s) {
    s.tabs.reset();
    for (size_t i = kTabWidth; i < s.tabs.size(); i += kTabWidth) s.tabs.set(i);
}

// Soft reset (DECSTR), also part of the full reset.
void softReset(ScreenBuffer& b) {
    // Resets the pen, protection, region, modes, character sets and saved cursor. The page
    // contents, cursor position, tabs, newline mode and alternate screen are left as they are.
    XtermScreenState& s = b.xterm;
    s.fg = s.bg = kColorDefault;
    s.attrs = 0;
    s.protect = false;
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

// The alternate-screen state is dropped without putting the main page back; the page is then
// erased either way.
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

void saveCursor(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    // The row is stored relative to the page, so scrolling between save and restore does not shift
    // it.
    s.saved = XtermCursor{true,         b.cursorColumn, pageRow(b), s.attrs, s.fg,     s.bg,
                          s.originMode, s.wrapPending,  s.charsets, s.gl,    s.protect};
}

void restoreCursor(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    if (!s.saved.valid) {
        // Nothing saved: home with the default pen.
        s.fg = s.bg = kColorDefault;
        s.attrs = 0;
        s.protect = false;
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
    s.protect = c.protect;
    setCursor(b, c.x, c.y);
    // A pending wrap survives only if the restored column is still the last one of its row.
    s.wrapPending = c.wrapPending && b.cursorColumn == rowWidth(b, pageRow(b)) - 1;
}

void reply(ScreenBuffer& b, const char* text) {
    // strlen measures the reply, so text must be NUL-terminated and cannot carry a NUL byte.
    if (b.events.send) b.events.send(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void cursorReport(ScreenBuffer& b, bool dec) {
    const XtermScreenState& s = b.xterm;
    // The report is 1-based, and in origin mode it is relative to the region top: with top 4 and
    // page row 6, the reported row is 7 - 4 = 3.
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
    // Any request other than 0 or 1 gets no reply.
    if (request == 0)
        reply(b, "\x1b[2;1;1;112;112;1;0x");
    else if (request == 1)
        reply(b, "\x1b[3;1;1;112;112;1;0x");
}

// ESC # 3 to 6 on the cursor's row. A row made double size loses what
// stood in its right half.
void setLineSize(ScreenBuffer& b, uint8_t size) {
    const int32_t y = pageRow(b);
    // Any double size erases the right half: with 80 columns, cells 40 to 79. The max keeps a
    // 1-column row from losing its only cell.
    if (size != kLineSingle) {
        uint32_t start = rowStart(b, y);
        erase(b, start + uint32_t(std::max(b.Columns / 2, 1)), start + b.Columns);
    }
    // lineSize is indexed by buffer row, so cursorRow is used here rather than the page row.
    b.lineSize[b.cursorRow] = size;
    keepInRow(b);
    markDirtyRows(b, b.cursorRow, b.cursorRow);
}

// Resets the region and row sizes, fills every page cell with 'E', and homes the cursor.
void alignmentPattern(ScreenBuffer& b) {
    XtermScreenState& s = st(b);
    s.top = 0;
    s.bottom = uint16_t(b.PageHeight - 1);
    syncRegion(b);
    resetLineSizes(b, 0, b.PageHeight - 1);
    // The pattern takes the pen as it stands.
    uint8_t colors = penShown(b);
    for (uint32_t i = rowStart(b, 0), end = rowStart(b, b.PageHeight); i < end; ++i)
        putCell(b, i, 'E', colors);
    setCursor(b, 0, 0);
    markDirtyAll(b);
}

void setMode(ScreenBuffer& b, const XtermAction& a, bool on) {
    XtermScreenState& s = st(b);
    // Each parameter is applied in turn. With no parameters, one parameter of 0 is read, which
    // matches no mode.
    for (int i = 0; i < std::max<int>(a.paramCount, 1); ++i) {
        int m = a.param(i, 0);
        // Without a marker, only 4 (insert) and 20 (newline) are handled.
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
                // Only resetting ?2 enters VT52 mode; setting it does nothing here, because VT52
                // mode is left by ESC <.
                if (!on) s.vt52 = true;  // the parser reads VT52 sequences from here on
                break;
            case 3:
                setColumns(b, on);
                break;
            case 5:
                // The whole screen is redrawn only when the mode actually changes.
                if (s.reverseScreen != on) markDirtyAll(b);
                s.reverseScreen = on;
                break;
            case 6:
                s.originMode = on;
                // Changing origin mode homes the cursor: to the region top when it is set, to the
                // page top when it is reset.
                setCursor(b, 0, on ? s.top : 0);
                break;
            case 7:
                s.autowrap = on;
                // Turning autowrap off also drops a pending wrap.
                if (!on) s.wrapPending = false;
                break;
            case 25:
                s.cursorVisible = on;
                break;
            case 47:
                // 47 keeps the alternate page's contents both on entry and on leaving.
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
                    // The cursor is saved while still on the main page, before the cleared
                    // alternate page is entered.
                    saveCursor(b);
                    enterAltScreen(b, true);
                } else {
                    leaveAltScreen(b, false);
                    // The cursor is restored only after the main page is back, so the pending-wrap
                    // check is made against the main page's rows.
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

}  // namespace tvx::terminal::detail
