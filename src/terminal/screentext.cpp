/*
 * Turns one buffer row into text for inspection: rowText yields UTF-8 from the wide plane's code
 * points under CodePage::unicode when that plane exists, and otherwise from the byte plane through
 * the code page; rowAttributes lists where colour or attributes change. Both return an empty
 * string for a buffer without planes or a row out of range.
 */
#include "terminal/screentext.h"

#include <cstdio>

#include "terminal/xtermparser.h"

namespace tvx::terminal {

std::string rowText(const ScreenBuffer& b, int32_t row, CodePage page) {
    std::string out;
    if (!hasPlanes(b) || row < 0 || row >= b.Rows) return out;
    if (page == CodePage::unicode && hasWidePlanes(b)) {
        // Code points; the right half of a wide character adds nothing.
        const uint32_t* cells = b.wide.data() + uint32_t(row) * b.Columns;
        // In either plane, trailing kBlank cells are dropped first, so an all-blank row gives an
        // empty string.
        int end = b.Columns;
        while (end > 0 && cells[end - 1] == kBlank) --end;
        for (int i = 0; i < end; ++i)
            if (cells[i] != kWideTail) appendCodepointUtf8(out, cells[i]);
        return out;
    }
    const uint8_t* cells = b.chars.data() + uint32_t(row) * b.Columns;
    int end = b.Columns;
    while (end > 0 && cells[end - 1] == kBlank) --end;
    for (int i = 0; i < end; ++i) appendGlyph(out, page, cells[i]);
    return out;
}

std::string rowAttributes(const ScreenBuffer& b, int32_t row) {
    std::string out;
    if (!hasPlanes(b) || row < 0 || row >= b.Rows) return out;
    uint32_t first = uint32_t(row) * b.Columns;
    static const struct {
        uint8_t bit;
        char letter;
    } kLetters[] = {{attrBlink, 'k'},     {attrReverse, 'r'},   {attrBold, 'b'},
                    {attrInvisible, 'i'}, {attrUnderline, 'u'}, {attrFaint, 'f'},
                    {attrItalic, 't'},    {attrStrike, 's'}};
    for (int c = 0; c < b.Columns; ++c) {
        uint8_t colors = b.shown[first + c], attr = b.attrs[first + c];
        // A new entry starts only where the colour or attribute byte differs from the column to
        // its left.
        if (c > 0 && colors == b.shown[first + c - 1] && attr == b.attrs[first + c - 1]) continue;
        char head[16];
        std::snprintf(head, sizeof head, "%s%d:%02x", c ? " " : "", c, colors);
        out += head;
        if (attr) {
            out += '+';
            for (const auto& l : kLetters)
                if (attr & l.bit) out += l.letter;
        }
    }
    return out;
}

CodePage codePageFor(TEmulatorType type) {
    if (type == etXterm) return CodePage::unicode;
    // Only etANSIBBS uses cp437; other non-xterm types use windows1252.
    return type == etANSIBBS ? CodePage::cp437 : CodePage::windows1252;
}

}  // namespace tvx::terminal
