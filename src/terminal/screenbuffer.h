// The screen buffer: the terminal's memory of character cells.
//
// A grid of Rows x Columns cells in four flat planes (character, shown colour,
// written colour, attributes), row-major with 16-bit cell offsets. The
// PageHeight rows from the page top form the emulated screen; rows above are
// scrollback, rows below are blank rows the page moves into as text scrolls.
// Every received character goes through executeChar: the emulator hook turns
// it into the command record, then the buffer executes the record.
//
// Threads: none of its own and no lock. Every operation runs on the thread
// that owns the terminal window (the main thread); the callbacks in
// ScreenEvents are called on that thread, inside the operation.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "terminal/emucommand.h"
#include "terminal/xtermstate.h"

namespace tvx::terminal {

constexpr uint16_t kMaxColumns = 133;
constexpr uint32_t kMaxCells = 65535;
constexpr int kHorizontalTabSlots = 25;
constexpr int kVerticalTabSlots = 12;
constexpr uint8_t kBlank = 0x20;
constexpr int kCursorReportDigits = 3;

// The default geometry of the window's buffer.
constexpr uint16_t kDefaultRows = 200;
constexpr uint16_t kDefaultColumns = 80;
constexpr uint16_t kDefaultPageHeight = 25;

// Status request and device attribute arguments.
constexpr uint8_t kStatusCursorReport = 6;
constexpr uint8_t kDaVt52 = 0;
constexpr uint8_t kDaVt100 = 1;

// tcCTC and tcTBC modes.
constexpr uint8_t kCtcAddHorizontal = 0;
constexpr uint8_t kCtcAddVertical = 1;
constexpr uint8_t kCtcRemoveHorizontal = 2;
constexpr uint8_t kCtcRemoveVertical = 3;
constexpr uint8_t kCtcResetHorizontal = 4;
constexpr uint8_t kCtcResetHorizontal2 = 5;
constexpr uint8_t kCtcClearVertical = 6;
constexpr uint8_t kTbcRemoveHorizontal = 0;
constexpr uint8_t kTbcRemoveVertical = 1;
constexpr uint8_t kTbcResetHorizontal = 2;
constexpr uint8_t kTbcResetHorizontal2 = 3;
constexpr uint8_t kTbcClearVertical = 4;

// Erase modes (ParamX of the erase commands).
constexpr uint8_t kEraseToEnd = 0;
constexpr uint8_t kEraseToStart = 1;
constexpr uint8_t kEraseAll = 2;

// Characters the buffer itself interprets when writing.
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCarriageReturn = 13;

using Palette = std::array<uint32_t, 16>;  // 0xRRGGBB per colour index
extern const Palette kDefaultPalette;

// What the buffer tells the window. Any of them may be left empty.
struct ScreenEvents {
    // Replies to the host (cursor report, device attributes).
    std::function<void(const uint8_t* data, size_t size)> send;
    // Every character WriteChar handles, for the capture file.
    std::function<void(uint8_t ch)> capture;
    // A cursor position report from the host (tcCPR): column, row as sent.
    std::function<void(uint8_t column, uint8_t row)> cursorReport;
    // The whole buffer was cleared; the window posts its status.
    std::function<void()> statusChanged;
    // The host set the window title (xterm OSC 0 and 2), UTF-8.
    std::function<void(const std::string& title)> titleChanged;
};

struct SavedCursor {
    bool valid = false;
    uint16_t column = 0;
    uint16_t row = 0;
    uint8_t colors = 0;  // background << 4 | foreground
    uint8_t attributes = 0;
};

// Cells written since the window last flushed, in buffer rows and columns.
struct DirtyRect {
    bool any = false;
    bool all = false;  // something moved under the window: repaint the page
    uint16_t top = 0, bottom = 0, left = 0, right = 0;  // inclusive
};

// One plane of cells. Its store holds as many cells again past the plane's
// end, so that a scroll of the whole buffer moves where the plane starts
// instead of every cell (dropFront); settle() moves the cells back to the
// store's start, where they are whenever the buffer is not inside an
// operation (clearPending settles), so the addresses handed out stay the
// cells'.
template <typename T>
class Plane {
  public:
    T* data() { return store_.data() + base_; }
    const T* data() const { return store_.data() + base_; }
    T& operator[](size_t i) { return store_[base_ + i]; }
    const T& operator[](size_t i) const { return store_[base_ + i]; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Cells the plane can take without new storage.
    size_t capacity() const { return store_.capacity() / 2; }

    void assign(size_t n, T value) {
        store_.assign(2 * n, value);
        size_ = n;
        base_ = 0;
    }
    void resize(size_t n) {
        settle();
        store_.resize(2 * n);
        size_ = n;
    }
    void clear() {
        store_.clear();
        size_ = base_ = 0;
    }
    void shrink_to_fit() { store_.shrink_to_fit(); }

    // The first n cells leave the plane and the rest move to its front; the
    // last n cells then hold nothing defined until the caller fills them.
    void dropFront(size_t n) {
        if (n >= size_) return;
        if (base_ + n + size_ <= store_.size()) {
            base_ += n;
            return;
        }
        std::memmove(store_.data(), data() + n, (size_ - n) * sizeof(T));
        base_ = 0;
    }
    void settle() {
        if (base_ == 0) return;
        std::memmove(store_.data(), data(), size_ * sizeof(T));
        base_ = 0;
    }

  private:
    std::vector<T> store_;
    size_t size_ = 0;
    size_t base_ = 0;
};

struct ScreenBuffer {
    // Geometry.
    uint16_t Rows = 0;
    uint16_t Columns = 0;
    uint16_t PageHeight = 0;
    uint16_t cellCount = 0;
    uint16_t lastRowOffset = 0;

    // Planes, cellCount bytes each; empty while the buffer has no memory.
    Plane<uint8_t> chars;
    Plane<uint8_t> shown;    // high nibble background, low nibble foreground
    Plane<uint8_t> written;  // colours the cell was written with
    Plane<uint8_t> attrs;

    // Cursor, page and view.
    uint16_t cursorColumn = 0;
    uint16_t cursorRow = 0;
    int32_t pageTop = 0;
    uint16_t viewColumn = 0;
    uint16_t highestRow = 0;
    uint16_t visibleRows = 0;
    uint16_t visibleColumns = 0;
    uint16_t cellHeight = 0;
    uint16_t cellWidth = 0;
    bool inRegion = true;
    uint16_t regionTop = 1;
    uint16_t regionBottom = 0;

    // Colours and attributes.
    uint8_t foreground = 7;
    uint8_t background = 0;
    uint8_t baseForeground = 7;
    uint8_t baseBackground = 0;
    uint8_t attributes = 0;
    Palette palette = kDefaultPalette;
    bool blinkHidden = false;
    uint8_t markForeground = 0;
    uint8_t markBackground = 7;

    // Tab stops, ascending, empty (0) slots gathered at the front.
    std::array<uint8_t, kHorizontalTabSlots> horizontalTabs{};
    std::array<uint8_t, kVerticalTabSlots> verticalTabs{};

    SavedCursor saved;
    TEmuCommand command;
    EmulatorProc hookProc = nullptr;
    void* hookContext = nullptr;
    ScreenEvents events;

    // Window side: rows of scroll since the last flush (negative: the picture
    // moves up) and the cells to repaint.
    int32_t pendingScroll = 0;
    DirtyRect dirty;

    // One row of each plane, for rotating rows above a scroll region.
    std::vector<uint8_t> scratch;

    // The wide planes of the xterm emulation, cellCount entries each, empty
    // until it first writes: the code point of each cell (kWideTail on the
    // right half of a wide character) and its colours in full.
    Plane<uint32_t> wide;
    Plane<uint32_t> wideFg;
    Plane<uint32_t> wideBg;
    // With the wide planes: flags per cell (kCellProtected) and the size of
    // each buffer row (kLineSingle and the double sizes), Rows entries. A
    // row's size moves with the row whenever whole rows move.
    Plane<uint8_t> cellFlags;
    Plane<uint8_t> lineSize;
    XtermScreenState xterm;
};

// Makes the buffer the window starts with: the default geometry, light grey
// on black, marked text black on light grey.
void createBuffer(ScreenBuffer& b);

// Replaces the planes and tab lists and resets the contents. 0, ecBadArgument
// for an impossible geometry (the buffer keeps what it had), or
// ecOutOfMemory (the buffer then has no planes).
int32_t initBuffer(ScreenBuffer& b, uint16_t rows, uint16_t columns, uint16_t pageHeight);

inline bool hasPlanes(const ScreenBuffer& b) {
    return b.cellCount != 0 && !b.chars.empty();
}

// The window's visible cells (whole cells of its client area).
void setVisibleSize(ScreenBuffer& b, uint16_t rows, uint16_t columns);
// After a font change: the cell size, the visible cells of the client area
// and the scroll region reset to the whole page.
void setCellSize(ScreenBuffer& b, uint16_t cellWidth, uint16_t cellHeight, uint32_t clientWidth,
                 uint32_t clientHeight);

void setEmulatorHook(ScreenBuffer& b, EmulatorProc proc, void* context);
void setColors(ScreenBuffer& b, uint8_t foreground, uint8_t background);
void setMarkColors(ScreenBuffer& b, uint8_t foreground, uint8_t background);

// Runs the emulator hook (or takes the character as text) and executes the
// resulting command.
void executeChar(ScreenBuffer& b, uint8_t ch);
// Executes the command record as it stands.
void executeCommand(ScreenBuffer& b);

void writeChar(ScreenBuffer& b, uint8_t ch);
// Text as the tcChar command writes it, one character after another (a NUL
// writes nothing); runs within a row go in one step.
void writeText(ScreenBuffer& b, const uint8_t* data, size_t size);
void lineFeed(ScreenBuffer& b);
void clearPage(ScreenBuffer& b);
void clearAll(ScreenBuffer& b);
// Blanks cells [first, end) with the current colours, cut at the buffer's end.
void eraseCells(ScreenBuffer& b, uint32_t first, uint32_t end);

// The cursor's row on the page, 1-based (may lie outside 1..PageHeight).
int32_t cursorPageRow(const ScreenBuffer& b);
// The last buffer row of the page, cut at the buffer's end.
int32_t pageLastRow(const ScreenBuffer& b);

// Clears the window's pending scroll and repaint, and settles the planes
// (see Plane).
void clearPending(ScreenBuffer& b);
void settlePlanes(ScreenBuffer& b);

// Whether the wide planes exist (the xterm emulation has written).
inline bool hasWidePlanes(const ScreenBuffer& b) {
    return !b.wide.empty();
}

// Building blocks the xterm emulation shares with the buffer.
inline void markDirtyCell(ScreenBuffer& b, uint16_t row, uint16_t column) {
    DirtyRect& d = b.dirty;
    if (!d.any) {
        d = DirtyRect{true, d.all, row, row, column, column};
        return;
    }
    if (row < d.top) d.top = row;
    if (row > d.bottom) d.bottom = row;
    if (column < d.left) d.left = column;
    if (column > d.right) d.right = column;
}
void markDirtyRows(ScreenBuffer& b, int32_t top, int32_t bottom);
void markDirtyAll(ScreenBuffer& b);
// Moves count cells of every plane (the wide ones too) from src to dst.
void moveBufferCells(ScreenBuffer& b, uint32_t dst, uint32_t src, uint32_t count);

// Tab stop lists (exposed for tests and the terminal window).
template <size_t N>
void tabAdd(std::array<uint8_t, N>& list, uint8_t value);
template <size_t N>
void tabRemove(std::array<uint8_t, N>& list, uint8_t value);
template <size_t N>
int tabForward(const std::array<uint8_t, N>& list, int start, uint8_t count, int bound);
template <size_t N>
int tabBackward(const std::array<uint8_t, N>& list, int start, uint8_t count);

}  // namespace tvx::terminal
