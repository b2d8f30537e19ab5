// The xterm screen: CSI sequences and SGR. Threads: see xtermscreen.h.
#include <algorithm>

#include "terminal/xtermscreen_internal.h"

namespace tvx::terminal::detail {

namespace {

// Reply to CSI > c, sent only when the marker is '>' and the first parameter is missing or 0.
constexpr char kSecondaryDa[] = "\x1b[>1;10;0c";
// Reply to CSI 5 n, sent only when there is no private marker.
constexpr char kStatusOk[] = "\x1b[0n";

// A colour after 38 or 48 starting at parameter i; i moves past it.
bool extendedColor(const XtermAction& a, int& i, uint32_t& out) {
    // Bit j of subParams is set when parameter j was joined to the one before it by ':', so this
    // tells the colon form from the semicolon form.
    const bool sub = (a.subParams >> (i + 1)) & 1;
    // kind is -1 when 38 or 48 is the last parameter, so neither form matches and the colour is
    // treated as cut short.
    int kind = i + 1 < a.paramCount ? a.params[size_t(i + 1)] : -1;
    if (sub) {
        // 38:5:n or 38:2:[colour space]:r:g:b, all in one parameter group.
        int end = i + 1;
        while (end + 1 < a.paramCount && ((a.subParams >> (end + 1)) & 1)) ++end;
        // The group runs from i to end. For example, 38:2:1:10:20:30 gives end = i + 5 and count
        // 5, while 38:2:10:20:30 gives count 4.
        int count = end - i;  // sub-parameters after 38
        if (kind == 5 && count >= 2) {
            out = indexedColor(uint8_t(std::clamp(a.param(i + 2, 0), 0, 255)));
        } else if (kind == 2 && count >= 4) {
            // With five or more sub-parameters, the one after the 2 is the colour space and is
            // skipped. 38:2:1:10:20:30 reads r, g and b from i + 3 to i + 5, and 38:2:10:20:30
            // reads them from i + 2 to i + 4.
            int first = count >= 5 ? i + 3 : i + 2;
            out = rgbColor(uint8_t(std::clamp(a.param(first, 0), 0, 255)),
                           uint8_t(std::clamp(a.param(first + 1, 0), 0, 255)),
                           uint8_t(std::clamp(a.param(first + 2, 0), 0, 255)));
        } else {
            // An unknown kind or a short group still consumes the whole group, so the parameters
            // after it are read as SGR codes of their own.
            i = end;
            return false;
        }
        i = end;
        return true;
    }
    // 38;5;n: i moves onto n, and the loop's ++i steps past it.
    if (kind == 5 && i + 2 < a.paramCount) {
        out = indexedColor(uint8_t(std::clamp(a.param(i + 2, 0), 0, 255)));
        i += 2;
        return true;
    }
    // The semicolon form has no colour-space slot: exactly r, g and b follow the 2.
    if (kind == 2 && i + 4 < a.paramCount) {
        out = rgbColor(uint8_t(std::clamp(a.param(i + 2, 0), 0, 255)),
                       uint8_t(std::clamp(a.param(i + 3, 0), 0, 255)),
                       uint8_t(std::clamp(a.param(i + 4, 0), 0, 255)));
        i += 4;
        return true;
    }
    // For example, "38;5" or "38;7;1" ends the whole SGR loop, because nothing after it can be
    // placed.
    i = a.paramCount;  // a colour cut short: the rest cannot be read
    return false;
}

void selectGraphicRendition(ScreenBuffer& b, const XtermAction& a) {
    XtermScreenState& s = st(b);
    // An empty CSI m counts as one parameter, read as 0, which resets the pen.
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
            // param(i + 1, 1) defaults to 1, so only an explicit 4:0 turns underline off. An empty
            // sub-parameter counts as a style.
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
            // 21 sets the same single underline bit that 4 sets, and 24 clears it.
            case 21:
                s.attrs |= attrUnderline;
                break;
            // One code turns off both bold and faint.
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
                // The ternary picks the field by reference. On failure neither colour changes, but
                // i has already been moved past the colour's parameters.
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
                // 30–37 and 40–47 select palette entries 0–7, and 90–97 and 100–107 select 8–15;
                // for example, 93 gives 3 + 8 = 11. Any other code is ignored.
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

}  // namespace

// Drops forms this screen does not handle: any intermediate together with a marker, markers other
// than '?' (except for 'c'), and '?' with finals other than h, l, n, J and K. The rest dispatches
// on the final byte.
void csi(ScreenBuffer& b, const XtermAction& a) {
    XtermScreenState& s = st(b);
    // CSI A, CSI 0 A and CSI 1 A all move by one.
    const int32_t n = std::max(a.param(0, 1), 1);  // a count: 0 counts as 1
    // y is the row within the page, from pageRow. b.cursorRow counts from the buffer's first row,
    // as case 3 of J shows by subtracting pageTop.
    const int32_t y = pageRow(b), x = b.cursorColumn;
    const uint8_t marker = a.privateMarker;
    if (a.intermediateCount > 0) {
        if (marker != 0) return;
        if (a.intermediate('!') && a.final == 'p') softReset(b);  // DECSTR
        if (a.intermediate('"') && a.final == 'q') {              // DECSCA
            int32_t p = a.param(0, 0);
            // 1 protects the cells written from now on against the selective erases. 0 and 2 lift
            // that protection, and any other value leaves it unchanged.
            if (p == 1) s.protect = true;
            if (p == 0 || p == 2) s.protect = false;
        }
        return;  // DECSCUSR and the other sequences with intermediates
    }
    // Only 'c' accepts a marker other than '?', which lets CSI > c reach the secondary reply.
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
            // The column is 1-based: CSI 5 G puts the cursor in column index 4.
            setCursor(b, n - 1, y);
            break;
        case 'H':
        case 'f':
            // The row comes first, then the column. Each is 1-based, and 0 or missing counts as 1.
            moveTo(b, std::max(a.param(0, 1), 1), std::max(a.param(1, 1), 1));
            break;
        case 'I':
            tabForward(b, n);
            break;
        case 'J': {
            // ED erases every cell, DECSED (with '?') the unprotected ones;
            // rows erased whole become single size either way.
            auto eraseCells = marker == '?' ? eraseSelective : erase;
            switch (a.param(0, 0)) {
                case 0:
                    // This erases from the cursor's cell to the page end. Only rows below the
                    // cursor go back to single size, because the cursor's own row is only partly
                    // erased; with y = 3, rows 4 to PageHeight - 1 are reset.
                    eraseCells(b, rowStart(b, y) + uint32_t(x), rowStart(b, b.PageHeight));
                    resetLineSizes(b, y + 1, b.PageHeight - 1);
                    break;
                case 1:
                    // The end is exclusive, so + 1 includes the cursor's own cell. Only rows above
                    // the cursor are erased whole.
                    eraseCells(b, rowStart(b, 0), rowStart(b, y) + uint32_t(x) + 1);
                    resetLineSizes(b, 0, y - 1);
                    break;
                case 2:
                    eraseCells(b, rowStart(b, 0), rowStart(b, b.PageHeight));
                    resetLineSizes(b, 0, b.PageHeight - 1);
                    break;
                case 3:
                    // Only plain ED 3, on the main screen and with rows above the page, drops the
                    // scrollback.
                    if (marker == 0 && !s.altScreen && b.pageTop > 0) {
                        // The scrollback goes; the page moves to the top.
                        int32_t top = b.pageTop;
                        moveBufferCells(b, 0, rowStart(b, 0), uint32_t(b.PageHeight) * b.Columns);
                        b.pageTop = 0;
                        // The cursor keeps its place within the page: with pageTop 100 and
                        // cursorRow 105, it becomes row 5.
                        b.cursorRow = uint16_t(b.cursorRow - top);
                        // No row beyond the page holds content any more.
                        b.highestRow = uint16_t(b.PageHeight - 1);
                        markDirtyAll(b);
                    }
                    break;
                default:
                    break;
            }
            break;
        }
        case 'K': {
            uint32_t start = rowStart(b, y);
            auto eraseCells = marker == '?' ? eraseSelective : erase;  // DECSEL, EL
            switch (a.param(0, 0)) {
                case 0:
                    // The erase spans b.Columns cells from the row start whatever the row's size.
                    eraseCells(b, start + uint32_t(x), start + b.Columns);
                    break;
                case 1:
                    eraseCells(b, start, start + uint32_t(x) + 1);
                    break;
                case 2:
                    eraseCells(b, start, start + b.Columns);
                    break;
                default:
                    break;
            }
            break;
        }
        case 'L':
            // IL and DL act only when the cursor is inside the scroll region. Rows shift between
            // the cursor's row and the region's bottom; outside the region the sequence is
            // ignored.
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
            // Only the form with at most one parameter scrolls; longer forms are ignored.
            if (a.paramCount <= 1) scrollDown(b, s.top, s.bottom, n);
            break;
        case 'X': {
            uint32_t start = rowStart(b, y);
            // The erase is clipped at the row end: with x = 78, n = 5 and 80 columns, only cells
            // 78 and 79 go.
            erase(b, start + uint32_t(x), start + uint32_t(std::min<int32_t>(x + n, b.Columns)));
            break;
        }
        case 'Z':
            tabBackward(b, n);
            break;
        case 'b':
            // REP repeats the last printed character n times, capped at 65535, and does nothing
            // before any character has been printed.
            if (s.lastPrinted)
                for (int32_t i = 0; i < std::min<int32_t>(n, 0xFFFF); ++i) print(b, s.lastPrinted);
            break;
        case 'c':
            // A request with a nonzero parameter gets no reply.
            if (a.param(0, 0) != 0) break;
            if (marker == 0)
                reply(b, kPrimaryDa);
            else if (marker == '>')
                reply(b, kSecondaryDa);
            break;
        case 'd':
            // In origin mode the row counts from the region top and stays inside the region: with
            // top 5, bottom 10 and n = 20, the cursor goes to row 10.
            if (s.originMode)
                setCursor(b, x, std::clamp<int32_t>(s.top + n - 1, s.top, s.bottom));
            else
                setCursor(b, x, n - 1);
            break;
        case 'g':
            // 0 clears the stop at the cursor's column, 3 clears all stops, and other values do
            // nothing.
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
            // Status (5) is answered only without a marker. The cursor report (6) is answered with
            // or without '?', and '?' puts a '?' in the reply.
            if (marker == 0 && a.param(0, 0) == 5) reply(b, kStatusOk);
            if (a.param(0, 0) == 6) cursorReport(b, marker == '?');
            break;
        case 'x':
            if (marker == 0) parametersReport(b, a.param(0, 0));
            break;
        case 'r': {
            // Both bounds become 0-based, and a missing or 0 bottom means the page's last row.
            // With a 24-row page, CSI 5;10 r gives top 4 and bottom 9; a region of one row or
            // reversed bounds is ignored. A valid region homes the cursor to the region top in
            // origin mode, otherwise to the page top.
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
            // CSI s and CSI u with parameters are ignored.
            if (a.paramCount == 0) saveCursor(b);
            break;
        case 'u':
            if (a.paramCount == 0) restoreCursor(b);
            break;
        default:
            break;
    }
}

}  // namespace tvx::terminal::detail
