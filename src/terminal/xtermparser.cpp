// The xterm parser's state machine. Threads: see the header.
#include "terminal/xtermparser.h"

#include <algorithm>
#include <iterator>

namespace tvx::terminal {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kDel = 0x7F;
constexpr uint8_t kSpace = 0x20;
// Each digit step is clamped before the next multiply, so the running value never exceeds 99999 *
// 10 + 9 and stays far inside int32_t; for example, "1234567" ends at 99999.
constexpr int32_t kMaxParamValue = 99999;  // larger numbers are cut, never wrap

// Both bounds are inclusive, and each table lists its ranges in ascending order without overlap,
// which the binary search in inRanges relies on.
struct Range {
    uint32_t first, last;
};

// Combining marks and other zero-width characters.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3040, 0xA4CF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool inRanges(const Range (&table)[N], uint32_t cp) {
    // upper_bound finds the first range that starts above cp, so only the range just before it can
    // hold cp.
    auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                               [](uint32_t v, const Range& r) { return v < r.first; });
    // For example, with cp 0x05C3 in kZeroWidth, the search lands on {0x05C4, 0x05C5}; the
    // previous range {0x05C1, 0x05C2} ends below 0x05C3, so the result is false.
    return it != std::begin(table) && cp <= std::prev(it)->last;
}

// Old param values stay in the array; a paramCount of 0 keeps param() from reading them. The OSC
// fields and vt52 are left alone.
void clearSequence(XtermParser& p) {
    XtermAction& a = p.action;
    a.privateMarker = 0;
    a.intermediateCount = 0;
    a.paramCount = 0;
    a.subParams = 0;
    a.final = 0;
    p.paramStarted = false;
}

// Completes an action of this kind for the current byte.
void emit(XtermParser& p, TEmuCommand& cmd, XtermKind kind) {
    // Action points into the parser itself, so the next xtermParse call overwrites it; the
    // executor must use the action before the next byte is fed.
    p.action.kind = kind;
    cmd.Code = tcXterm;
    cmd.Action = &p.action;
}

void control(XtermParser& p, uint8_t ch, TEmuCommand& cmd) {
    p.action.control = ch;
    emit(p, cmd, XtermKind::Control);
}

void print(XtermParser& p, uint32_t cp, TEmuCommand& cmd) {
    p.action.codepoint = cp;
    emit(p, cmd, XtermKind::Print);
}

void startEscape(XtermParser& p) {
    clearSequence(p);
    // The flag is copied when the sequence starts, so ESC < still reaches the executor as a VT52
    // sequence even though escapeFinal turns p.vt52 off on that byte.
    p.action.vt52 = p.vt52;
    p.state = XtermState::Escape;
}

void startString(XtermParser& p, bool osc) {
    p.stringIsOsc = osc;
    // -1 marks "no digits yet", and that value survives when the string has no leading number.
    p.action.oscNumber = -1;
    p.action.oscText.clear();
    p.oscNumberDone = false;
    p.state = osc ? XtermState::OscString : XtermState::StringIgnore;
}

void endString(XtermParser& p, TEmuCommand& cmd) {
    p.state = XtermState::Ground;
    // DCS, SOS, PM and APC end here without any action.
    if (p.stringIsOsc) emit(p, cmd, XtermKind::Osc);
}

void oscByte(XtermParser& p, uint8_t ch) {
    XtermAction& a = p.action;
    // For example, "2;hi" gives oscNumber 2 and text "hi", and "abc" leaves oscNumber at -1 with
    // text "abc". The first non-digit ends the number, and only a ';' in that spot is dropped.
    if (!p.oscNumberDone) {
        if (ch >= '0' && ch <= '9') {
            a.oscNumber =
                std::min((a.oscNumber < 0 ? 0 : a.oscNumber) * 10 + (ch - '0'), kMaxParamValue);
            return;
        }
        p.oscNumberDone = true;
        if (ch == ';') return;
    }
    if (a.oscText.size() < kXtermMaxOsc) a.oscText += char(ch);
}

void addIntermediate(XtermAction& a, uint8_t ch) {
    if (a.intermediateCount < kXtermMaxIntermediates) a.intermediates[a.intermediateCount] = ch;
    // More than two intermediates: the sequence is still read to its end,
    // and the count past the limit makes it match nothing.
    if (a.intermediateCount < 0xFF) ++a.intermediateCount;
}

void escapeFinal(XtermParser& p, uint8_t ch, TEmuCommand& cmd) {
    XtermAction& a = p.action;
    // In VT52 mode there is no CSI or string, so '[', ']' and the rest fall through as plain
    // finals.
    if (p.vt52) {
        if (ch == 'Y') {  // direct cursor address: row and column follow
            p.state = XtermState::Vt52Row;
            return;
        }
        if (ch == '<') p.vt52 = false;
    } else if (a.intermediateCount == 0) {
        switch (ch) {
            case '[':
                clearSequence(p);
                p.state = XtermState::CsiParam;
                return;
            case ']':
                startString(p, true);
                return;
            case 'P':
            case 'X':
            case '^':
            case '_':
                startString(p, false);
                return;
            default:
                break;
        }
    }
    a.final = ch;
    p.state = XtermState::Ground;
    emit(p, cmd, XtermKind::Esc);
}

void csiByte(XtermParser& p, uint8_t ch, TEmuCommand& cmd) {
    XtermAction& a = p.action;
    if (p.state == XtermState::CsiParam) {
        // The first digit opens a parameter at the default value, and each later digit folds into
        // it; for example, "12" becomes 1, then 12.
        if (ch >= '0' && ch <= '9') {
            if (!p.paramStarted) {
                p.paramStarted = true;
                if (a.paramCount < kXtermMaxParams) a.params[a.paramCount++] = kXtermDefault;
            }
            if (a.paramCount <= kXtermMaxParams && a.paramCount > 0) {
                int32_t& v = a.params[size_t(a.paramCount - 1)];
                v = std::min((v < 0 ? 0 : v) * 10 + (ch - '0'), kMaxParamValue);
            }
            return;
        }
        // Every separator pushes the next parameter as a default value and marks it started, so
        // "1;;3" gives {1, -1, 3}. Only a leading separator takes the earlier branch, so ";5"
        // gives {-1, 5}.
        if (ch == ';' || ch == ':') {
            // A parameter ends; an empty one keeps its default.
            if (!p.paramStarted && a.paramCount < kXtermMaxParams)
                a.params[a.paramCount++] = kXtermDefault;
            p.paramStarted = false;
            if (a.paramCount < kXtermMaxParams) {
                // The bit index is the position the new parameter takes; for example, "38:2" sets
                // bit 1 for params[1].
                if (ch == ':') a.subParams |= 1u << a.paramCount;
                a.params[a.paramCount++] = kXtermDefault;
                p.paramStarted = true;
            }
            return;
        }
        if (ch >= '<' && ch <= '?') {
            // A private marker belongs at the start only.
            if (a.paramCount == 0 && !p.paramStarted && a.privateMarker == 0)
                a.privateMarker = ch;
            else
                p.state = XtermState::CsiIgnore;
            return;
        }
    }
    if (ch >= 0x20 && ch <= 0x2F) {
        if (p.state != XtermState::CsiIgnore) {
            addIntermediate(a, ch);
            p.state = XtermState::CsiIntermediate;
        }
        return;
    }
    if (ch >= 0x40 && ch <= 0x7E) {
        // More than two intermediates, or any earlier malformation, ends the sequence without
        // emitting an action.
        bool ignore = p.state == XtermState::CsiIgnore || a.intermediateCount > 2;
        p.state = XtermState::Ground;
        if (ignore) return;
        a.final = ch;
        emit(p, cmd, XtermKind::Csi);
        // The parser tracks VT52 itself, because only after this sequence does it read the next
        // ESC sequences the VT52 way. Any parameter equal to 2 counts, so "?1;2l" also enters VT52
        // mode.
        if (ch == 'l' && a.privateMarker == '?')
            for (int i = 0; i < a.paramCount; ++i)
                if (a.params[size_t(i)] == 2) p.vt52 = true;  // DECANM: VT52 mode
        return;
    }
    // Digits or separators after an intermediate: the sequence is malformed
    // and is read to its final byte.
    p.state = XtermState::CsiIgnore;
}

void ground(XtermParser& p, uint8_t ch, TEmuCommand& cmd) {
    if (p.utf8Need > 0) {
        if ((ch & 0xC0) == 0x80) {
            // For example, E2 82 AC: the lead leaves 0x2, then 0x82, then (0x82 << 6) | 0x2C =
            // 0x20AC.
            p.utf8Code = (p.utf8Code << 6) | (ch & 0x3F);
            if (--p.utf8Need > 0) return;
            uint32_t cp = p.utf8Code;
            // Overlong forms fall below utf8Min (E0 80 80 gives 0 < 0x800). Surrogates and values
            // past U+10FFFF, such as F4 90 80 80, are rejected as well.
            bool bad = cp < p.utf8Min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
            print(p, bad ? kReplacementChar : cp, cmd);
            return;
        }
        // The sequence broke off: U+FFFD for it, then this byte on its own.
        p.utf8Need = 0;
        p.action.replacementFirst = true;
        // utf8Need is already 0, so the recursion goes one level deep. The cmd.Code check works
        // because xtermParse reset cmd to tcNone for this byte.
        ground(p, ch, cmd);
        // This is the case for an ESC, a new lead byte or a DEL: none of them emits anything, so
        // the U+FFFD goes out as a Print of its own.
        if (cmd.Code == tcNone) {
            // This byte completed nothing of its own: show the U+FFFD alone.
            p.action.replacementFirst = false;
            print(p, kReplacementChar, cmd);
        }
        return;
    }
    // CAN and SUB land here as ordinary controls, since nothing is being read.
    if (ch < 0x20) {
        if (ch == kEsc)
            startEscape(p);
        else
            control(p, ch, cmd);
        return;
    }
    if (ch < 0x80) {
        if (ch != kDel) print(p, ch, cmd);
        return;
    }
    // C0 and C1 are left out because they could only start overlong two-byte forms; F5 to FF never
    // begin valid UTF-8.
    if (ch >= 0xC2 && ch <= 0xDF) {
        p.utf8Code = ch & 0x1F;
        p.utf8Need = 1;
        p.utf8Min = 0x80;
    } else if (ch >= 0xE0 && ch <= 0xEF) {
        p.utf8Code = ch & 0x0F;
        p.utf8Need = 2;
        p.utf8Min = 0x800;
    } else if (ch >= 0xF0 && ch <= 0xF4) {
        p.utf8Code = ch & 0x07;
        p.utf8Need = 3;
        p.utf8Min = 0x10000;
    } else {
        print(p, kReplacementChar, cmd);  // a stray continuation or an invalid lead
    }
}

}  // namespace

void initXtermParser(XtermParser& p) {
    p = XtermParser{};
}

void xtermParse(XtermParser& p, uint8_t ch, TEmuCommand& cmd) {
    cmd.Character = ch;
    // Each byte begins as "nothing complete", and only emit changes Code. Resetting
    // replacementFirst keeps it on the one byte that set it.
    cmd.Code = tcNone;
    cmd.Emulation = etXterm;
    p.action.replacementFirst = false;

    // Fast path: printable ASCII in text.
    if (p.state == XtermState::Ground && ch >= kSpace && ch < kDel && p.utf8Need == 0) {
        print(p, ch, cmd);
        return;
    }

    // CAN and SUB cancel whatever is being read; ESC starts anew.
    if (p.state != XtermState::Ground && p.state != XtermState::StringIgnore &&
        p.state != XtermState::OscString) {
        // The sequence is dropped with no action.
        if (ch == kCan || ch == kSub) {
            p.state = XtermState::Ground;
            return;
        }
        if (ch == kEsc) {
            startEscape(p);
            return;
        }
        if (ch < 0x20) {
            // C0 controls act inside a sequence without ending it.
            control(p, ch, cmd);
            return;
        }
        // This also covers the VT52 row and column bytes.
        if (ch >= 0x80) return;  // no place in a sequence
    }

    switch (p.state) {
        case XtermState::Ground:
            ground(p, ch, cmd);
            break;
        case XtermState::Escape:
        case XtermState::EscapeIntermediate:
            if (ch >= 0x20 && ch <= 0x2F) {
                addIntermediate(p.action, ch);
                p.state = XtermState::EscapeIntermediate;
            } else if (ch != kDel) {
                // Any byte from 0x30 up to 0x7E ends the sequence.
                escapeFinal(p, ch, cmd);
            }
            break;
        case XtermState::CsiParam:
        case XtermState::CsiIntermediate:
        case XtermState::CsiIgnore:
            if (ch != kDel) csiByte(p, ch, cmd);
            break;
        case XtermState::Vt52Row:
            if (ch == kDel) break;
            // The row byte is at least 0x20 here, because lower bytes were handled above, so ESC Y
            // '%' '*' gives row 5 and column 10.
            p.action.params[0] = ch - kSpace;
            p.state = XtermState::Vt52Column;
            break;
        case XtermState::Vt52Column:
            if (ch == kDel) break;
            p.action.params[1] = ch - kSpace;
            p.action.paramCount = 2;
            p.action.final = 'Y';
            p.state = XtermState::Ground;
            emit(p, cmd, XtermKind::Esc);
            break;
        case XtermState::OscString:
        case XtermState::StringIgnore:
            if (ch == kEsc) {
                // ESC ends the string: the ST's backslash that follows is an
                // ESC sequence the buffer ignores, anything else starts anew.
                endString(p, cmd);
                // endString has already emitted the Osc action. startEscape clears only the
                // sequence fields, so oscNumber and oscText still reach the executor intact.
                startEscape(p);
            } else if (ch == kBel && p.stringIsOsc) {
                endString(p, cmd);
            } else if (ch == kCan || ch == kSub) {
                p.state = XtermState::Ground;
            } else if (p.stringIsOsc && ch >= 0x20) {
                oscByte(p, ch);
            }
            break;
    }
}

// For example, 0xA3 becomes C2 A3, and 0x20AC becomes E2 82 AC.
void appendCodepointUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

int codepointWidth(uint32_t cp) {
    // Below U+0300, where the zero-width table starts, no lookup is needed. The zero-width check
    // runs first and the wide check runs only from U+1100, so U+0301 gives 0, U+3042 gives 2 and
    // U+00E9 gives 1.
    if (cp < 0x300) return 1;
    if (inRanges(kZeroWidth, cp)) return 0;
    if (cp >= 0x1100 && inRanges(kWide, cp)) return 2;
    return 1;
}

}  // namespace tvx::terminal
