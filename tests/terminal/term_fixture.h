// A screen buffer with an emulator attached, as the terminal window wires
// them, plus the replies the buffer sent and the characters it captured.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/emulator.h"
#include "terminal/screenbuffer.h"
#include "terminal/screentext.h"

namespace tvx::terminal::testing {

// Checks the buffer's invariants: every position it keeps lies in the grid.
inline std::string invariantFault(const ScreenBuffer& b) {
    if (!hasPlanes(b)) return "";
    if (b.chars.size() != b.cellCount || b.shown.size() != b.cellCount) return "plane size";
    if (b.cursorRow >= b.Rows) return "cursor row " + std::to_string(b.cursorRow);
    if (b.cursorColumn >= b.Columns) return "cursor column " + std::to_string(b.cursorColumn);
    if (b.regionTop < 1 || b.regionTop > b.regionBottom || b.regionBottom > b.PageHeight)
        return "region " + std::to_string(b.regionTop) + ".." + std::to_string(b.regionBottom);
    if (b.pageTop < 0 || b.pageTop >= b.Rows) return "page top " + std::to_string(b.pageTop);
    if (b.highestRow >= b.Rows) return "highest row";
    if (hasWidePlanes(b)) {
        if (b.cellFlags.size() != b.cellCount || b.lineSize.size() != b.Rows)
            return "xterm plane size";
        // Under xterm the cursor stays in the left half of a double-size row.
        if (b.xterm.started && b.lineSize[b.cursorRow] != kLineSingle &&
            b.cursorColumn >= std::max(b.Columns / 2, 1))
            return "cursor column " + std::to_string(b.cursorColumn) + " on a double-size row";
    }
    return "";
}

struct Term {
    ScreenBuffer b;
    TTvxEmulator emu;
    std::string replies;
    std::string captured;

    explicit Term(TEmulatorType type = etANSI, uint16_t rows = kDefaultRows,
                  uint16_t cols = kDefaultColumns, uint16_t page = kDefaultPageHeight) {
        createBuffer(b);
        initBuffer(b, rows, cols, page);
        emu.setEmulatorType(type);
        setEmulatorHook(b, &TTvxEmulator::hook, &emu);
        b.events.send = [this](const uint8_t* d, size_t n) {
            replies.append(reinterpret_cast<const char*>(d), n);
        };
        b.events.capture = [this](uint8_t ch) { captured += char(ch); };
    }

    Term& feed(const std::string& bytes) {
        for (unsigned char ch : bytes) executeChar(b, ch);
        return *this;
    }

    // Executes one command as the emulator would have filled it.
    Term& exec(uint8_t code, uint8_t x = 0, uint8_t y = 0) {
        b.command.Code = code;
        b.command.ParamX = x;
        b.command.ParamY = y;
        executeCommand(b);
        return *this;
    }

    // Text of page row n (1-based).
    std::string row(int n) const {
        return rowText(b, b.pageTop + n - 1, codePageFor(emu.emulatorType()));
    }
    std::string bufferRow(int r) const { return rowText(b, r, codePageFor(emu.emulatorType())); }
    // The page as rows joined by '\n', trailing empty rows dropped.
    std::string page() const {
        std::string out;
        int last = 0;
        for (int i = 1; i <= b.PageHeight; ++i)
            if (!row(i).empty()) last = i;
        for (int i = 1; i <= last; ++i) out += row(i) + (i < last ? "\n" : "");
        return out;
    }
    int pageRow() const { return cursorPageRow(b); }
    int column() const { return b.cursorColumn + 1; }
};

}  // namespace tvx::terminal::testing
