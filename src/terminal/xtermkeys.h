// What the cursor, editing and function keys send under the xterm emulation.
//
// The host's modes decide part of it (DECCKM: cursor keys in application
// mode send ESC O x), so the answer is read from the buffer at the moment
// the key is pressed rather than from a fixed key map.
#pragma once

#include <cstdint>
#include <string>

#include "terminal/screenbuffer.h"

namespace tvx::terminal {

// The bytes for virtualKey with the modifier mask (kmShift, kmCtrl, kmAlt of
// the terminal window), or an empty string for a key xterm leaves to the
// typed text (letters, digits, Enter, Backspace and the like).
std::string xtermKeySequence(const ScreenBuffer& b, uint16_t virtualKey, uint16_t modifiers);

}  // namespace tvx::terminal
