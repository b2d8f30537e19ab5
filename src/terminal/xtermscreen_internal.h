// What the units of the xterm screen share behind xtermscreen.h: the page
// geometry, and the operations one family of sequences calls in another.
// xtermscreen.cpp holds the entry points, printing and the set-up;
// xtermcells.cpp the cursor, erasing and scrolling; xtermmodes.cpp the
// modes, the saved cursor, the screens, resets and replies; xtermcsi.cpp the
// CSI sequences; xtermescape.cpp the C0 controls, ESC and OSC sequences.
//
// Threads: see xtermscreen.h.
#pragma once

#include <algorithm>
#include <cstdint>

#include "terminal/screenbuffer.h"
#include "terminal/xtermparser.h"
#include "terminal/xtermscreen.h"

namespace tvx::terminal::detail {

constexpr int kTabWidth = 8;
constexpr uint8_t kBlankCell = 0x20;
// The primary device attributes, for ESC Z and CSI c.
constexpr char kPrimaryDa[] = "\x1b[?62;1;22c";  // VT220 class, 132 columns, colour

inline XtermScreenState& st(ScreenBuffer& b) {
    return b.xterm;
}

inline uint16_t pageRow(const ScreenBuffer& b) {
    int32_t y = int32_t(b.cursorRow) - b.pageTop;
    return uint16_t(std::clamp<int32_t>(y, 0, b.PageHeight - 1));
}

inline uint32_t rowStart(const ScreenBuffer& b, int32_t pageY) {
    return uint32_t(b.pageTop + pageY) * b.Columns;
}

inline uint8_t lineSizeOf(const ScreenBuffer& b, int32_t pageY) {
    return b.lineSize[size_t(b.pageTop + pageY)];
}

// The columns a page row uses: the left half on a double-size row.
inline int32_t rowWidth(const ScreenBuffer& b, int32_t pageY) {
    if (lineSizeOf(b, pageY) == kLineSingle) return b.Columns;
    return std::max(b.Columns / 2, 1);
}

// ---- xtermscreen.cpp: writing ----

void putCell(ScreenBuffer& b, uint32_t cell, uint32_t cp, uint8_t colors);
void print(ScreenBuffer& b, uint32_t cp);

// ---- xtermcells.cpp: the cursor, colours of written cells, erasing, scrolling ----

void setCursor(ScreenBuffer& b, int32_t x, int32_t y);
// After a move to another row: the cursor stays within the row's half on a
// double-size row.
void keepInRow(ScreenBuffer& b);
// A written cell of the cursor's row, marked for repainting.
void markCell(ScreenBuffer& b, uint16_t column);
void moveTo(ScreenBuffer& b, int32_t row, int32_t column);
void moveVertical(ScreenBuffer& b, int32_t n);
void tabForward(ScreenBuffer& b, int32_t n);
void tabBackward(ScreenBuffer& b, int32_t n);

// The 8-bit colour byte of cells written with the pen now, and of erased cells.
uint8_t penShown(const ScreenBuffer& b);
uint8_t eraseShown(const ScreenBuffer& b);

// Blank cells [first, end) with the pen's colours, marking nothing.
void fillRange(ScreenBuffer& b, uint32_t first, uint32_t end);
// A wide character cut in half by an edit at first or end loses both halves.
void splitWide(ScreenBuffer& b, uint32_t first, uint32_t end);
void erase(ScreenBuffer& b, uint32_t first, uint32_t end);
void eraseSelective(ScreenBuffer& b, uint32_t first, uint32_t end);
void erasePageRows(ScreenBuffer& b, int32_t fromY, int32_t toY);
void resetLineSizes(ScreenBuffer& b, int32_t fromY, int32_t toY);

void scrollUp(ScreenBuffer& b, int32_t top, int32_t bottom, int32_t n, bool keep);
void scrollDown(ScreenBuffer& b, int32_t top, int32_t bottom, int32_t n);
void index(ScreenBuffer& b);
void reverseIndex(ScreenBuffer& b);
void insertBlanks(ScreenBuffer& b, int32_t n);
void deleteChars(ScreenBuffer& b, int32_t n);

// ---- xtermmodes.cpp: modes, the saved cursor, screens, resets, replies ----

void syncRegion(ScreenBuffer& b);
void defaultTabs(XtermScreenState& s);
void softReset(ScreenBuffer& b);
void fullReset(ScreenBuffer& b);
void saveCursor(ScreenBuffer& b);
void restoreCursor(ScreenBuffer& b);
void setLineSize(ScreenBuffer& b, uint8_t size);
void alignmentPattern(ScreenBuffer& b);
void setMode(ScreenBuffer& b, const XtermAction& a, bool on);
void reply(ScreenBuffer& b, const char* text);
void cursorReport(ScreenBuffer& b, bool dec);
void parametersReport(ScreenBuffer& b, int32_t request);

// ---- xtermcsi.cpp ----

void csi(ScreenBuffer& b, const XtermAction& a);

// ---- xtermescape.cpp ----

void control(ScreenBuffer& b, uint8_t ch);
void escape(ScreenBuffer& b, const XtermAction& a);
// The VT52 mode's ESC sequences.
void vt52Escape(ScreenBuffer& b, const XtermAction& a);
void osc(ScreenBuffer& b, const XtermAction& a);

}  // namespace tvx::terminal::detail
