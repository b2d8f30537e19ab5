#include "terminal/xtermkeys.h"

#include "terminal/terminalwindow.h"
#include "terminal/xtermscreen.h"

namespace tvx::terminal {

namespace {

constexpr char kEsc = '\x1b';

// xterm's modifier parameter: 1 plus shift 1, alt 2, ctrl 4; 1 means none.
int modifierParameter(uint16_t modifiers) {
    int m = 1;
    if (modifiers & kmShift) m += 1;
    if (modifiers & kmAlt) m += 2;
    if (modifiers & kmCtrl) m += 4;
    return m;
}

// How keys that end in a letter are introduced: ESC [ (or ESC [ 1 ; m with
// modifiers), ESC O, or ESC alone in VT52 mode, which knows no modifiers.
enum class Intro { Csi, Ss3, Vt52 };

std::string letterKey(char final, Intro intro, int mod) {
    if (intro == Intro::Vt52) return std::string{kEsc, final};
    if (mod > 1) return std::string{kEsc, '['} + "1;" + std::to_string(mod) + final;
    return std::string{kEsc, intro == Intro::Ss3 ? 'O' : '['} + final;
}

// Keys that end in a tilde: ESC [ n ~ or ESC [ n ; m ~.
std::string tildeKey(int n, int mod) {
    std::string s{kEsc, '['};
    s += std::to_string(n);
    if (mod > 1) s += ";" + std::to_string(mod);
    return s + '~';
}

// The final of a numeric-pad key in application keypad mode (ESC O x, in
// VT52 mode ESC ? x), or 0 for a key that is not on the pad.
char keypadFinal(uint16_t vk) {
    if (vk >= vkNumpad0 && vk <= vkNumpad0 + 9) return char('p' + (vk - vkNumpad0));
    switch (vk) {
        case vkMultiply:
            return 'j';
        case vkAdd:
            return 'k';
        case vkSeparator:
            return 'l';
        case vkSubtract:
            return 'm';
        case vkDecimal:
            return 'n';
        case vkDivide:
            return 'o';
        case vkKeypadEnter:
            return 'M';
        default:
            return 0;
    }
}

}  // namespace

std::string xtermKeySequence(const ScreenBuffer& b, uint16_t vk, uint16_t modifiers) {
    const int mod = modifierParameter(modifiers);
    const bool vt52 = xtermVt52Mode(b);
    if (const char k = keypadFinal(vk)) {
        if (xtermApplicationKeypad(b)) return std::string{kEsc, vt52 ? '?' : 'O', k};
        if (vk != vkKeypadEnter) return {};  // the digit or operator as typed
    }
    // Enter is CR LF in newline mode, else the CR the typed text has (which
    // the window may follow with a line feed of its own).
    if (vk == vkReturn || vk == vkKeypadEnter) return xtermNewlineMode(b) ? "\r\n" : "";
    const Intro cursor = vt52                            ? Intro::Vt52
                         : xtermApplicationCursorKeys(b) ? Intro::Ss3
                                                         : Intro::Csi;
    switch (vk) {
        case vkUp:
            return letterKey('A', cursor, mod);
        case vkDown:
            return letterKey('B', cursor, mod);
        case vkRight:
            return letterKey('C', cursor, mod);
        case vkLeft:
            return letterKey('D', cursor, mod);
        case vkHome:
            return letterKey('H', cursor, mod);
        case vkEnd:
            return letterKey('F', cursor, mod);
        case vkInsert:
            return tildeKey(2, mod);
        case vkDelete:
            return tildeKey(3, mod);
        case vkPrior:
            return tildeKey(5, mod);
        case vkNext:
            return tildeKey(6, mod);
        default:
            break;
    }
    // F1 to F4 are the VT100's PF1 to PF4.
    if (vk >= vkF1 && vk < vkF1 + 4)
        return letterKey(char('P' + (vk - vkF1)), vt52 ? Intro::Vt52 : Intro::Ss3, mod);
    // F5 to F12 skip 16 and 22, as the VT220 numbering does.
    static constexpr int kFunctionCodes[] = {15, 17, 18, 19, 20, 21, 23, 24};
    if (vk >= vkF1 + 4 && vk <= vkF12) return tildeKey(kFunctionCodes[vk - vkF1 - 4], mod);
    return {};
}

}  // namespace tvx::terminal
