/*
 * Translates Qt key codes and modifiers into the virtual-key codes and modifier bits the terminal
 * uses. virtualKeyFor tries keypad keys first, then the letter, digit and function key ranges,
 * then the kKeys table. controlCharFor gives the character Ctrl produces with a key, and
 * isExtendedVirtualKey classifies a virtual key by ranges. All tables are constant and no function
 * keeps state.
 */
#include "app/keytable.h"

#include "terminal/terminalwindow.h"

namespace tvx::app {

namespace {

// Each row maps one Qt key code to one virtual key. Lookups scan a table in order and return the
// first row whose qt matches.
struct KeyCode {
    int qt;
    uint16_t vk;
};

// Keys whose virtual key does not follow from a range. Shifted symbols of
// the US layout share their key's code, as the keyboard has one key for both.
constexpr KeyCode kKeys[] = {
    {Qt::Key_Backspace, 0x08},
    {Qt::Key_Tab, 0x09},
    {Qt::Key_Backtab, 0x09},
    {Qt::Key_Clear, 0x0C},
    {Qt::Key_Return, 0x0D},
    {Qt::Key_Enter, 0x0D},
    {Qt::Key_Shift, 0x10},
    {Qt::Key_Control, 0x11},
    {Qt::Key_Alt, 0x12},
    {Qt::Key_AltGr, 0x12},
    {Qt::Key_Pause, 0x13},
    {Qt::Key_CapsLock, 0x14},
    {Qt::Key_Escape, 0x1B},
    {Qt::Key_Space, 0x20},
    {Qt::Key_PageUp, 0x21},
    {Qt::Key_PageDown, 0x22},
    {Qt::Key_End, 0x23},
    {Qt::Key_Home, 0x24},
    {Qt::Key_Left, 0x25},
    {Qt::Key_Up, 0x26},
    {Qt::Key_Right, 0x27},
    {Qt::Key_Down, 0x28},
    {Qt::Key_Print, 0x2C},
    {Qt::Key_Insert, 0x2D},
    {Qt::Key_Delete, 0x2E},
    {Qt::Key_Help, 0x2F},
    {Qt::Key_Meta, 0x5B},
    {Qt::Key_Menu, 0x5D},
    {Qt::Key_NumLock, 0x90},
    {Qt::Key_ScrollLock, 0x91},
    // Shifted digits of the top row.
    {Qt::Key_ParenRight, '0'},
    {Qt::Key_Exclam, '1'},
    {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},
    {Qt::Key_Dollar, '4'},
    {Qt::Key_Percent, '5'},
    {Qt::Key_AsciiCircum, '6'},
    {Qt::Key_Ampersand, '7'},
    {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'},
    // Punctuation keys (the OEM codes).
    {Qt::Key_Semicolon, 0xBA},
    {Qt::Key_Colon, 0xBA},
    {Qt::Key_Equal, 0xBB},
    {Qt::Key_Plus, 0xBB},
    {Qt::Key_Comma, 0xBC},
    {Qt::Key_Less, 0xBC},
    {Qt::Key_Minus, 0xBD},
    {Qt::Key_Underscore, 0xBD},
    {Qt::Key_Period, 0xBE},
    {Qt::Key_Greater, 0xBE},
    {Qt::Key_Slash, 0xBF},
    {Qt::Key_Question, 0xBF},
    {Qt::Key_QuoteLeft, 0xC0},
    {Qt::Key_AsciiTilde, 0xC0},
    {Qt::Key_BracketLeft, 0xDB},
    {Qt::Key_BraceLeft, 0xDB},
    {Qt::Key_Backslash, 0xDC},
    {Qt::Key_Bar, 0xDC},
    {Qt::Key_BracketRight, 0xDD},
    {Qt::Key_BraceRight, 0xDD},
    {Qt::Key_Apostrophe, 0xDE},
    {Qt::Key_QuoteDbl, 0xDE},
};

// The numeric pad while it carries digits and operators.
constexpr KeyCode kKeypad[] = {
    {Qt::Key_Asterisk, 0x6A}, {Qt::Key_Plus, 0x6B},   {Qt::Key_Comma, 0x6C},
    {Qt::Key_Minus, 0x6D},    {Qt::Key_Period, 0x6E}, {Qt::Key_Slash, 0x6F},
};
// The numeric pad digits are consecutive from this code, so keypad 7 gives 0x60 + 7 = 0x67.
constexpr uint16_t vkNumpad0 = 0x60;

// Ctrl with these gives the control characters 0x1B to 0x1F and NUL.
constexpr KeyCode kControlKeys[] = {
    {Qt::Key_Space, 0x00},      {Qt::Key_At, 0x00},           {Qt::Key_BracketLeft, 0x1B},
    {Qt::Key_Backslash, 0x1C},  {Qt::Key_BracketRight, 0x1D}, {Qt::Key_AsciiCircum, 0x1E},
    {Qt::Key_Underscore, 0x1F}, {Qt::Key_Question, 0x7F},
};

}  // namespace

uint16_t virtualKeyFor(int k, Qt::KeyboardModifiers m) {
    // Keypad keys are checked first because the same Qt codes also come from the main keyboard
    // with other virtual keys. Keypad '*' gives 0x6A, while the main '*' falls through to kKeys
    // and gives '8'. Keypad keys not listed here, such as Enter or the arrows, fall through to the
    // general rules.
    if (m & Qt::KeypadModifier) {
        if (k >= Qt::Key_0 && k <= Qt::Key_9) return uint16_t(vkNumpad0 + (k - Qt::Key_0));
        for (const KeyCode& c : kKeypad)
            if (c.qt == k) return c.vk;
    }
    // Letters map to the upper-case ASCII code whatever the Shift state, since Qt's Key_A to Key_Z
    // are consecutive.
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return uint16_t('A' + (k - Qt::Key_A));
    if (k >= Qt::Key_0 && k <= Qt::Key_9) return uint16_t('0' + (k - Qt::Key_0));
    // Function keys are offset from terminal::vkF1, so F5 gives vkF1 + 4. This relies on the
    // terminal's function key codes being consecutive.
    if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return uint16_t(terminal::vkF1 + (k - Qt::Key_F1));
    for (const KeyCode& c : kKeys)
        if (c.qt == k) return c.vk;
    // 0 means the key has no virtual key.
    return 0;
}

// Only Shift, Ctrl and Alt are carried over; Meta and the keypad flag are dropped.
uint16_t modifierMaskFor(Qt::KeyboardModifiers m) {
    uint16_t r = 0;
    if (m & Qt::ShiftModifier) r |= terminal::kmShift;
    if (m & Qt::ControlModifier) r |= terminal::kmCtrl;
    if (m & Qt::AltModifier) r |= terminal::kmAlt;
    return r;
}

int controlCharFor(int k) {
    // Ctrl with a letter gives 1 to 26, so Ctrl+C is 1 + 2 = 3.
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return 1 + (k - Qt::Key_A);
    // Ctrl+Space and Ctrl+@ both give NUL, and Ctrl+? gives 0x7F from the table.
    for (const KeyCode& c : kControlKeys)
        if (c.qt == k) return c.vk;
    // -1 means Ctrl gives no character with this key, as with the digits.
    return -1;
}

bool isExtendedVirtualKey(uint16_t vk) {
    using namespace terminal;
    // Page up through the down arrow form one range, and only F1 to F12 count, so F13 and above
    // are not extended.
    return (vk >= vkPrior && vk <= vkDown) || (vk >= vkF1 && vk <= vkF12) || vk == vkInsert ||
           vk == vkDelete;
}

}  // namespace tvx::app
