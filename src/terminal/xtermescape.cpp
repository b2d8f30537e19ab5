// The xterm screen: C0 controls, ESC sequences (the VT52 mode's too),
// character sets and OSC strings. Threads: see xtermscreen.h.
#include <string>

#include "terminal/xtermscreen_internal.h"

namespace tvx::terminal::detail {

namespace {

// C0 controls the screen acts on.
constexpr uint8_t kBs = 0x08;

constexpr uint8_t kHt = 0x09;

constexpr uint8_t kLf = 0x0A;

constexpr uint8_t kVt = 0x0B;

constexpr uint8_t kFf = 0x0C;

constexpr uint8_t kCr = 0x0D;

constexpr uint8_t kSo = 0x0E;

constexpr uint8_t kSi = 0x0F;

constexpr char kVt52Identify[] = "\x1b/Z";

// DEC special graphics for 0x5F to 0x7E.
constexpr uint16_t kDecGraphics[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

}  // namespace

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
        } else if (i == '#') {
            switch (a.final) {
                case '3':
                    setLineSize(b, kLineDoubleTop);
                    break;
                case '4':
                    setLineSize(b, kLineDoubleBottom);
                    break;
                case '5':
                    setLineSize(b, kLineSingle);
                    break;
                case '6':
                    setLineSize(b, kLineDoubleWidth);
                    break;
                case '8':
                    alignmentPattern(b);
                    break;
                default:
                    break;
            }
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

}  // namespace tvx::terminal::detail

namespace tvx::terminal {

uint32_t decGraphic(uint32_t cp) {
    if (cp >= 0x5F && cp <= 0x7E) return detail::kDecGraphics[cp - 0x5F];
    return cp;
}

}  // namespace tvx::terminal
