// Qt key events as the classic virtual-key codes and modifiers the terminal
// window and the key map speak, so the keyboard emulator stays free of any
// toolkit. One table holds every key Tarvex knows; a key it lacks is 0.
//
// Threads: none (pure functions).
#pragma once

#include <Qt>

#include <cstdint>

namespace tvx::app {

// The virtual key of a Qt key; keypad keys (Qt::KeypadModifier) get the
// numeric pad's codes while they carry digits or operators.
uint16_t virtualKeyFor(int qtKey, Qt::KeyboardModifiers m = {});
// Shift, Ctrl and Alt as the key record's kmShift, kmCtrl and kmAlt bits.
uint16_t modifierMaskFor(Qt::KeyboardModifiers m);
// The control character Ctrl gives with this key (Ctrl+C 0x03, Ctrl+[ ESC,
// Ctrl+Space NUL), or -1. The desktop does not always put it in the event's
// text, so the terminal works it out itself.
int controlCharFor(int qtKey);
// Whether a virtual key is one of the cursor, page and function keys.
bool isExtendedVirtualKey(uint16_t vk);

}  // namespace tvx::app
