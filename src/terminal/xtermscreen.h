// The xterm emulation's screen operations: what the buffer does with each
// action of the xterm parser (print, C0 control, CSI, ESC, OSC).
//
// The page is the PageHeight rows from the page top. Text scrolled off the
// top of a scroll region that starts on the first row goes to the scrollback
// above the page, as with the other emulations; the alternate screen keeps
// none. Cells carry a code point (two cells for a wide character) and full
// colours in the buffer's wide planes, while the 8-bit planes hold a close
// rendering (the byte for Latin-1, '?' beyond; the nearest of the 16
// colours), so that everything reading those planes still sees the page.
//
// Threads: none; everything runs inside the buffer's executeChar on the
// terminal window's thread.
#pragma once

#include <string>

#include "terminal/screenbuffer.h"
#include "terminal/xtermparser.h"

namespace tvx::terminal {

void xtermExecute(ScreenBuffer& b, const XtermAction& a);
// Prints a run of printable ASCII (0x20 to 0x7E) as that many Print actions
// would.
void xtermPrintAscii(ScreenBuffer& b, const uint8_t* text, size_t size);

// The modes the keyboard, the paste and the window follow. All false (and
// the cursor shown) until the xterm emulation has run on the buffer.
bool xtermApplicationCursorKeys(const ScreenBuffer& b);  // DECCKM: cursor keys send ESC O x
bool xtermApplicationKeypad(const ScreenBuffer& b);      // DECKPAM
bool xtermVt52Mode(const ScreenBuffer& b);               // keys send ESC x, ESC ? x
bool xtermNewlineMode(const ScreenBuffer& b);            // LNM: Enter sends CR LF
bool xtermBracketedPaste(const ScreenBuffer& b);         // paste goes in ESC [200~ ... ESC [201~
bool xtermCursorVisible(const ScreenBuffer& b);          // DECTCEM
bool xtermReverseScreen(const ScreenBuffer& b);          // DECSCNM
const std::string& xtermTitle(const ScreenBuffer& b);

// 0xRRGGBB of a wide-plane colour; the default colours are the buffer's
// base colours.
uint32_t xtermRgb(const ScreenBuffer& b, uint32_t color, bool foreground);

// The code point DEC special graphics shows for a byte, or the byte itself.
uint32_t decGraphic(uint32_t cp);

}  // namespace tvx::terminal
