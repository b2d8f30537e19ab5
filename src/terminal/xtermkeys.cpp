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

// Keys that end in a letter: ESC [ x or ESC O x alone, ESC [ 1 ; m x with
// modifiers.
std::string letterKey(char final, bool ss3, int mod) {
    if (mod > 1) return std::string{kEsc, '['} + "1;" + std::to_string(mod) + final;
    return std::string{kEsc, ss3 ? 'O' : '['} + final;
}

// Keys that end in a tilde: ESC [ n ~ or ESC [ n ; m ~.
std::string tildeKey(int n, int mod) {
    std::string s{kEsc, '['};
    s += std::to_string(n);
    if (mod > 1) s += ";" + std::to_string(mod);
    return s + '~';
}

}  // namespace

std::string xtermKeySequence(const ScreenBuffer& b, uint16_t vk, uint16_t modifiers) {
    const int mod = modifierParameter(modifiers);
    const bool app = xtermApplicationCursorKeys(b);
    switch (vk) {
        case vkUp:
            return letterKey('A', app, mod);
        case vkDown:
            return letterKey('B', app, mod);
        case vkRight:
            return letterKey('C', app, mod);
        case vkLeft:
            return letterKey('D', app, mod);
        case vkHome:
            return letterKey('H', app, mod);
        case vkEnd:
            return letterKey('F', app, mod);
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
    if (vk >= vkF1 && vk < vkF1 + 4) return letterKey(char('P' + (vk - vkF1)), true, mod);
    // F5 to F12 skip 16 and 22, as the VT220 numbering does.
    static constexpr int kFunctionCodes[] = {15, 17, 18, 19, 20, 21, 23, 24};
    if (vk >= vkF1 + 4 && vk <= vkF12) return tildeKey(kFunctionCodes[vk - vkF1 - 4], mod);
    return {};
}

}  // namespace tvx::terminal
