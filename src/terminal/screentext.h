// Plain-text views of a screen buffer: for `tvx screen`, tests and copying.
#pragma once

#include <string>

#include "terminal/codepage.h"
#include "terminal/screenbuffer.h"

namespace tvx::terminal {

// The characters of a buffer row as UTF-8, trailing blanks trimmed. Under
// CodePage::unicode the row's code points (the xterm emulation's wide plane).
std::string rowText(const ScreenBuffer& b, int32_t row, CodePage page);

// The runs of equal shown colour and attributes of a buffer row, e.g.
// "0:07 4:1e+bu 9:07": start column, colour byte in hex (background then
// foreground) and the attributes as letters (k blink, r reverse, b bold,
// i invisible, u underline; xterm also f faint, t italic, s strike).
std::string rowAttributes(const ScreenBuffer& b, int32_t row);

// The code page a given emulation shows its characters in.
CodePage codePageFor(TEmulatorType type);

}  // namespace tvx::terminal
