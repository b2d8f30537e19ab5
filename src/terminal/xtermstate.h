// What a screen buffer keeps for the xterm emulation beyond its 8-bit
// planes: modes, margins, the pen in full colour, character sets, saved
// cursors, the alternate screen and the window title.
//
// The wider planes themselves (code point and colour per cell) live in the
// buffer next to the 8-bit ones and exist only once the xterm emulation has
// written to the buffer; the four 8-bit emulations never look at them.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace tvx::terminal {

// A cell colour of the wide planes: the terminal's default colour, one of
// the 256 indexed colours, or a direct 24-bit colour (kept as given).
constexpr uint32_t kColorDefault = 0;
constexpr uint32_t kColorIndexed = 0x01000000;
constexpr uint32_t kColorRgb = 0x02000000;
constexpr uint32_t kColorKindMask = 0xFF000000;
constexpr uint32_t indexedColor(uint8_t index) {
    return kColorIndexed | index;
}
constexpr uint32_t rgbColor(uint8_t r, uint8_t g, uint8_t b) {
    return kColorRgb | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

// The code point plane marks the right half of a wide character this way.
constexpr uint32_t kWideTail = 0xFFFFFFFF;

// Cell flags: the cell was written while DECSCA protected the pen, and the
// selective erases (DECSED, DECSEL) leave it.
constexpr uint8_t kCellProtected = 0x01;

// Row sizes (ESC # 3 to 6). Every size but single shows each cell two cells
// wide, so only the row's left half is used; the double-height ones show the
// top or the bottom half of characters twice as tall.
constexpr uint8_t kLineSingle = 0;
constexpr uint8_t kLineDoubleWidth = 1;
constexpr uint8_t kLineDoubleTop = 2;
constexpr uint8_t kLineDoubleBottom = 3;

// Character sets a G set can hold (the final byte of its designation).
constexpr uint8_t kCharsetAscii = 'B';
constexpr uint8_t kCharsetDecGraphics = '0';
constexpr uint8_t kCharsetUk = 'A';

constexpr size_t kMaxTitle = 256;

struct XtermCursor {
    bool valid = false;
    uint16_t x = 0, y = 0;  // page column and row, 0-based
    uint8_t attrs = 0;
    uint32_t fg = kColorDefault, bg = kColorDefault;
    bool originMode = false;
    bool wrapPending = false;
    std::array<uint8_t, 4> charsets{kCharsetAscii, kCharsetAscii, kCharsetAscii, kCharsetAscii};
    uint8_t gl = 0;
    bool protect = false;  // DECSCA
};

// One page of every plane, for the alternate screen.
struct PageCopy {
    std::vector<uint8_t> chars, shown, written, attrs;
    std::vector<uint32_t> wide, fg, bg;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> lines;  // one size per row
};

struct XtermScreenState {
    bool started = false;  // the state below has been set up for this buffer
    // The pen.
    uint32_t fg = kColorDefault, bg = kColorDefault;
    uint8_t attrs = 0;
    bool protect = false;  // DECSCA: cells written now are protected
    // Scroll margins, 0-based page rows, inclusive.
    uint16_t top = 0, bottom = 0;
    // Modes.
    bool wrapPending = false;
    bool autowrap = true;         // DECAWM
    bool originMode = false;      // DECOM
    bool insertMode = false;      // IRM
    bool newlineMode = false;     // LNM
    bool appCursorKeys = false;   // DECCKM
    bool appKeypad = false;       // DECKPAM
    bool vt52 = false;            // DECANM reset (CSI ? 2 l) until ESC <: the keys' VT52 forms
    bool reverseScreen = false;   // DECSCNM
    bool cursorVisible = true;    // DECTCEM
    bool bracketedPaste = false;  // 2004
    bool altScreen = false;       // 47, 1047, 1049
    bool columns132 = false;      // DECCOLM
    std::array<uint8_t, 4> charsets{kCharsetAscii, kCharsetAscii, kCharsetAscii, kCharsetAscii};
    uint8_t gl = 0;  // the G set shifted in (SO selects G1, SI G0)
    uint8_t singleShift = 0;  // 2 or 3 after SS2 or SS3, for the next character
    std::bitset<256> tabs;
    XtermCursor saved;         // ESC 7, CSI s and the cursor of mode 1049
    uint32_t lastPrinted = 0;  // for REP
    std::string title;         // UTF-8 as the host sent it
    PageCopy mainPage;         // the normal screen while the alternate one shows
    PageCopy altPage;          // the alternate screen while the normal one shows
    uint16_t normalRows = 0;   // buffer rows before a switch to 132 columns
};

}  // namespace tvx::terminal
