// libvterm as an oracle for the xterm emulation: the same bytes through our
// buffer and through libvterm's screen, then the two pages compared cell by
// cell (text, the attributes both keep, colours, the cursor).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "term_fixture.h"
#include "terminal/xtermscreen.h"

namespace tvx::terminal::testing {

class VtermPeer {
  public:
    VtermPeer(int rows, int cols) : rows_(rows), cols_(cols) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
        vterm_output_set_callback(
            vt_,
            [](const char* s, size_t len, void* user) {
                static_cast<VtermPeer*>(user)->replies.append(s, len);
            },
            this);
    }
    ~VtermPeer() { vterm_free(vt_); }
    VtermPeer(const VtermPeer&) = delete;
    VtermPeer& operator=(const VtermPeer&) = delete;

    // libvterm does not switch between 80 and 132 columns (DECCOLM): the
    // peer does it for it, as a VT220 does, at each ESC [ ? 3 h and l: the
    // page takes the new width, is cleared, the margins reset, the cursor
    // homed.
    void feed(const std::string& bytes) {
        size_t from = 0;
        for (;;) {
            size_t at = bytes.find("\x1b[?3", from);
            while (at != std::string::npos && at + 4 < bytes.size() && bytes[at + 4] != 'h' &&
                   bytes[at + 4] != 'l')
                at = bytes.find("\x1b[?3", at + 1);
            if (at == std::string::npos || at + 4 >= bytes.size()) break;
            vterm_input_write(vt_, bytes.data() + from, at - from);
            cols_ = bytes[at + 4] == 'h' ? 132 : 80;
            vterm_set_size(vt_, rows_, cols_);
            static const char kClear[] = "\x1b[r\x1b[2J\x1b[H";
            vterm_input_write(vt_, kClear, sizeof kClear - 1);
            from = at + 5;
        }
        vterm_input_write(vt_, bytes.data() + from, bytes.size() - from);
    }

    VTermScreenCell cell(int row, int col) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
        return c;
    }
    VTermLineInfo lineInfo(int row) const {
        return *vterm_state_get_lineinfo(vterm_obtain_state(vt_), row);
    }
    VTermPos cursor() const {
        VTermPos p{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
        return p;
    }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    std::string replies;

  private:
    int rows_, cols_;
    VTerm* vt_;
    VTermScreen* screen_;
};

// The attribute bits both sides keep.
inline uint8_t vtermAttrs(const VTermScreenCell& c) {
    uint8_t a = 0;
    if (c.attrs.bold) a |= attrBold;
    if (c.attrs.underline) a |= attrUnderline;
    if (c.attrs.italic) a |= attrItalic;
    if (c.attrs.blink) a |= attrBlink;
    if (c.attrs.reverse) a |= attrReverse;
    if (c.attrs.strike) a |= attrStrike;
    return a;
}
constexpr uint8_t kComparedAttrs =
    attrBold | attrUnderline | attrItalic | attrBlink | attrReverse | attrStrike;

inline bool sameColor(uint32_t ours, const VTermColor& theirs, bool foreground) {
    if ((ours & kColorKindMask) == kColorDefault)
        return foreground ? VTERM_COLOR_IS_DEFAULT_FG(&theirs) : VTERM_COLOR_IS_DEFAULT_BG(&theirs);
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&theirs) : VTERM_COLOR_IS_DEFAULT_BG(&theirs))
        return false;
    if ((ours & kColorKindMask) == kColorIndexed)
        return VTERM_COLOR_IS_INDEXED(&theirs) && theirs.indexed.idx == (ours & 0xFF);
    return VTERM_COLOR_IS_RGB(&theirs) && theirs.rgb.red == ((ours >> 16) & 0xFF) &&
           theirs.rgb.green == ((ours >> 8) & 0xFF) && theirs.rgb.blue == (ours & 0xFF);
}

// A page row as text from libvterm's cells (blank cells as spaces, the
// second half of a wide character skipped, trailing blanks trimmed).
inline std::string vtermRowText(const VtermPeer& v, int row) {
    std::string out;
    for (int c = 0; c < v.cols(); ++c) {
        VTermScreenCell cell = v.cell(row, c);
        // libvterm marks the right half of a wide character with -1 and
        // leaves it standing when an edit splits the character: a blank.
        uint32_t cp = cell.chars[0] && cell.chars[0] != uint32_t(-1) ? cell.chars[0] : ' ';
        // A wide character whose right half was written over keeps its left
        // half in libvterm; a terminal shows neither half: a blank.
        if (cell.width == 1 && codepointWidth(cp) == 2) {
            out += ' ';
            continue;
        }
        appendCodepointUtf8(out, cp);
        if (cell.width == 2) ++c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Compares one page row; an empty result means the row matches.
inline std::string compareRow(const Term& t, const VtermPeer& v, int row, bool colours = true) {
    const ScreenBuffer& b = t.b;
    // The row's size: libvterm's double width and height (1 top, 2 bottom).
    static constexpr int kWidth[] = {0, 1, 1, 1}, kHeight[] = {0, 0, 1, 2};
    const uint8_t size = b.lineSize[size_t(b.pageTop + row)];
    const VTermLineInfo info = v.lineInfo(row);
    if (int(info.doublewidth) != kWidth[size] || int(info.doubleheight) != kHeight[size])
        return "size: ours " + std::to_string(size) + " libvterm width " +
               std::to_string(info.doublewidth) + " height " + std::to_string(info.doubleheight);
    std::string ours = rowText(b, b.pageTop + row, CodePage::unicode);
    std::string theirs = vtermRowText(v, row);
    if (ours != theirs) return "text: ours [" + ours + "] libvterm [" + theirs + "]";
    for (int c = 0; c < v.cols(); ++c) {
        uint32_t cell = uint32_t(b.pageTop + row) * b.Columns + uint32_t(c);
        VTermScreenCell vc = v.cell(row, c);
        bool blank = b.wide[cell] == ' ' || b.wide[cell] == kWideTail;
        // libvterm folds the screen-wide reverse video (DECSCNM) into each
        // cell; this buffer keeps it as a mode the widget applies.
        uint8_t theirs = vtermAttrs(vc) ^ (xtermReverseScreen(b) ? attrReverse : 0);
        if (!blank && (b.attrs[cell] & kComparedAttrs) != theirs)
            return "attributes at column " + std::to_string(c + 1) + ": ours " +
                   std::to_string(b.attrs[cell] & kComparedAttrs) + " libvterm " +
                   std::to_string(theirs);
        if (colours && b.wide[cell] != kWideTail &&
            (!sameColor(b.wideBg[cell], vc.bg, false) ||
             (!blank && !sameColor(b.wideFg[cell], vc.fg, true))))
            return "colours at column " + std::to_string(c + 1) + ": ours " +
                   std::to_string(b.wideFg[cell]) + "/" + std::to_string(b.wideBg[cell]) +
                   " libvterm type " + std::to_string(vc.fg.type) + ":" +
                   std::to_string(vc.fg.indexed.idx) + "/" + std::to_string(vc.bg.type) + ":" +
                   std::to_string(vc.bg.indexed.idx);
    }
    return "";
}

struct Comparison {
    int rows = 0;
    int matching = 0;
    bool cursorMatches = true;
    std::string firstDifference;
};

inline Comparison comparePages(const Term& t, const VtermPeer& v, bool colours = true) {
    Comparison r;
    for (int row = 0; row < v.rows(); ++row) {
        ++r.rows;
        std::string d = compareRow(t, v, row, colours);
        if (d.empty())
            ++r.matching;
        else if (r.firstDifference.empty())
            r.firstDifference = "row " + std::to_string(row + 1) + ": " + d;
    }
    VTermPos p = v.cursor();
    int ourRow = int(t.b.cursorRow) - t.b.pageTop, ourCol = t.b.cursorColumn;
    if (p.row != ourRow || p.col != ourCol) {
        r.cursorMatches = false;
        if (r.firstDifference.empty())
            r.firstDifference = "cursor: ours " + std::to_string(ourRow + 1) + "," +
                                std::to_string(ourCol + 1) + " libvterm " +
                                std::to_string(p.row + 1) + "," + std::to_string(p.col + 1);
    }
    return r;
}

}  // namespace tvx::terminal::testing
