// What the cursor, editing, function and numeric-pad keys send under the
// xterm emulation.
//
// The host's modes decide part of it (DECCKM: cursor keys in application
// mode send ESC O x; DECKPAM: the pad sends ESC O x for its keys; VT52 mode:
// ESC x and ESC ? x; LNM: Enter sends CR LF), so the answer is read from the
// buffer at the moment the key is pressed rather than from a fixed key map.
#pragma once

#include <cstdint>
#include <string>

#include "terminal/screenbuffer.h"

namespace tvx::terminal {

// Keys of the main keyboard and the numeric pad beyond the window's own
// (terminalwindow.h): the pad's digits are vkNumpad0 + 0 to 9.
constexpr uint16_t vkReturn = 0x0D;
constexpr uint16_t vkNumpad0 = 0x60;
constexpr uint16_t vkMultiply = 0x6A;
constexpr uint16_t vkAdd = 0x6B;
constexpr uint16_t vkSeparator = 0x6C;  // the pad's comma
constexpr uint16_t vkSubtract = 0x6D;
constexpr uint16_t vkDecimal = 0x6E;
constexpr uint16_t vkDivide = 0x6F;
// Enter on the numeric pad, told from the main Enter (both vkReturn to the
// key map) by the window.
constexpr uint16_t vkKeypadEnter = 0x100 | vkReturn;

// The bytes for virtualKey with the modifier mask (kmShift, kmCtrl, kmAlt of
// the terminal window), or an empty string for a key xterm leaves to the
// typed text (letters, digits, Backspace, Enter outside newline mode, the
// pad in numeric mode and the like).
std::string xtermKeySequence(const ScreenBuffer& b, uint16_t virtualKey, uint16_t modifiers);

}  // namespace tvx::terminal
