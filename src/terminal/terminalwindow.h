// The terminal window: a screen buffer shown through a view and tied to a port.
//
// It reads the port's waiting bytes through the buffer when the engine sends
// its data-available notice, turns the buffer's dirty cells and scroll into
// one pending repaint per batch, computes the text runs a view paints (one run
// per stretch of equal colours), keeps the caret, the blink phase, the
// scrollback view and the mouse selection, sends keystrokes to the port
// (through the keyboard hook when one is installed), echoes them in half
// duplex and records every written character in the capture file through an
// 8 KB buffer.
//
// Every service is reached through a message to the window's target (the
// twm... numbers below) or through the method of the same name; the terminal
// component drives it that way. Whatever draws it (the Qt widget, a test)
// fills in TerminalView; the window itself never includes a toolkit.
//
// Threads: everything runs on the main thread. The port's dispatch thread only
// sends the data-available notice to the target (it waits while the window
// reads); the blink and mark timers are platform timers delivered to the target.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "terminal/screenbuffer.h"

namespace tvx::terminal {

// Messages the window handles.
constexpr uint32_t twmDataAvailable = 0x7E01;
constexpr uint32_t twmRegisterPort = 0x7E3C;
constexpr uint32_t twmUnregisterPort = 0x7E3D;
constexpr uint32_t twmSetPort = 0x7E3E;
constexpr uint32_t twmReleasePort = 0x7E3F;
constexpr uint32_t twmSetEmulatorContext = 0x7E40;
constexpr uint32_t twmSetEmulatorProc = 0x7E41;
constexpr uint32_t twmClear = 0x7E42;
constexpr uint32_t twmResizeBuffer = 0x7E43;
constexpr uint32_t twmSetColors = 0x7E44;
constexpr uint32_t twmToggleScrollback = 0x7E45;
constexpr uint32_t twmCapture = 0x7E46;
constexpr uint32_t twmWriteString = 0x7E47;
constexpr uint32_t twmFlush = 0x7E48;
constexpr uint32_t twmSetDefProc = 0x7E49;
constexpr uint32_t twmSetMarkColors = 0x7E4A;
constexpr uint32_t twmSnapshot = 0x7E4B;
constexpr uint32_t twmPalette = 0x7E4C;
constexpr uint32_t twmSetDisplaySize = 0x7E4D;
constexpr uint32_t twmGetCellSize = 0x7E4E;
constexpr uint32_t twmSetBlinkTime = 0x7E78;
constexpr uint32_t twmSetPersistentMark = 0x7E79;
constexpr uint32_t twmSetKeyEmulatorContext = 0x7E7A;
constexpr uint32_t twmSetKeyEmulatorProc = 0x7E7B;
constexpr uint32_t twmSetHalfDuplex = 0x7E7C;
constexpr uint32_t twmGetPlanes = 0x7E7D;
constexpr uint32_t twmGetPageTop = 0x7E7E;
// The copy message (the platform's copy request).
constexpr uint32_t twmCopy = 0x0301;

// Notices the window sends itself for the component.
constexpr uint32_t twmStatus = 0x7E50;
constexpr uint32_t twmError = 0x7E52;
constexpr uint32_t twmCursorReport = 0x7E53;

// twmClear arguments, twmSnapshot and twmPalette modes.
constexpr uintptr_t kClearPage = 0;
constexpr uintptr_t kClearAll = 1;
constexpr uintptr_t kSnapshotTake = 0;
constexpr uintptr_t kSnapshotRestore = 1;
constexpr uintptr_t kPaletteSet = 0;
constexpr uintptr_t kPaletteGet = 1;
constexpr uintptr_t kPaletteCurrent = 2;
constexpr uintptr_t kCaptureOnBit = 0x01;
constexpr uintptr_t kCaptureAppendBit = 0x100;

// Style bits of the window.
constexpr uint32_t twsWantTabs = 0x01;
constexpr uint32_t twsIntegralHeight = 0x02;
constexpr uint32_t twsIntegralWidth = 0x04;
constexpr uint32_t twsAutoHScroll = 0x08;
constexpr uint32_t twsAutoVScroll = 0x10;

// Dialog codes answered to the platform's "which keys do you want".
constexpr int32_t kDialogCodeAll = 135;
constexpr int32_t kDialogCodeNoTab = 133;

// Timers of the window.
constexpr uint32_t kMarkTimerId = 1;
constexpr uint32_t kBlinkTimerId = 2;
constexpr uint32_t kMarkTimerMs = 50;
constexpr uint32_t kDefaultBlinkMs = 550;

constexpr size_t kCaptureBufferSize = 8192;
constexpr size_t kMaxCaptureName = 255;
constexpr const char* kDefaultCaptureName = "CAPTURE.CAP";
constexpr int32_t ecShortWrite = -101;
constexpr int32_t ecFileNotFound = -2;

// Virtual keys the window itself looks at.
constexpr uint16_t vkPrior = 0x21;
constexpr uint16_t vkNext = 0x22;
constexpr uint16_t vkEnd = 0x23;
constexpr uint16_t vkHome = 0x24;
constexpr uint16_t vkLeft = 0x25;
constexpr uint16_t vkUp = 0x26;
constexpr uint16_t vkRight = 0x27;
constexpr uint16_t vkDown = 0x28;
constexpr uint16_t vkShift = 0x10;
constexpr uint16_t vkControl = 0x11;
constexpr uint16_t vkMenu = 0x12;
constexpr uint16_t vkCapital = 0x14;
constexpr uint16_t vkInsert = 0x2D;
constexpr uint16_t vkDelete = 0x2E;
constexpr uint16_t vkF1 = 0x70;
constexpr uint16_t vkF10 = 0x79;
constexpr uint16_t vkF11 = 0x7A;
constexpr uint16_t vkF12 = 0x7B;
constexpr uint16_t vkNumLock = 0x90;
// High bit of a keyboard-state byte: the key is down.
constexpr uint8_t kKeyDownBit = 0x80;

// Modifier mask bits of the key record.
constexpr uint16_t kmShift = 0x01;
constexpr uint16_t kmCtrl = 0x02;
constexpr uint16_t kmAlt = 0x04;

constexpr size_t kMaxMappedSequence = 20;

// What the keyboard hook fills in (the keyboard emulator).
struct KeyRecord {
    uint16_t virtualKey = 0;
    uint16_t modifiers = 0;
    bool extended = false;
    bool found = false;
    std::array<uint8_t, 256> keyState{};
    std::string mapped;  // at most kMaxMappedSequence bytes
};
using KeyEmulatorProc = void (*)(void* context, uint16_t virtualKey, KeyRecord& record);

// Scroll-bar requests.
enum class ScrollRequest { LineUp, LineDown, PageUp, PageDown, Thumb, Top, Bottom };

struct PixelRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
    bool empty() const { return right <= left || bottom <= top; }
};

struct CellPos {
    int32_t column = 0;
    int32_t row = 0;  // buffer row
};

// One text call: bytes drawn from (x, y) with these colours (0xRRGGBB).
struct TextRun {
    int32_t x = 0, y = 0;
    std::string text;
    uint32_t foreground = 0, background = 0;
    uint8_t attributes = 0;  // of the run's first cell
    // Where the buffer has wide planes (the xterm emulation): the cells' code
    // points (kWideTail for the right half of a wide character) and the
    // run's colours in full, reverse video applied.
    std::u32string codepoints;
    uint32_t wideForeground = 0, wideBackground = 0;
    // The row's size (kLineSingle or a double size): a double-size run
    // shows each cell two cells wide, from x on.
    uint8_t lineSize = kLineSingle;
};

// A font as the window is asked to use it, measured by the view.
struct CellMetrics {
    uint16_t width = 0;
    uint16_t height = 0;
    bool fixedPitch = true;
};

// The services of whatever shows the window. Any may be left empty.
struct TerminalView {
    std::function<void(const PixelRect& r, bool erase)> invalidate;
    std::function<void()> updateNow;
    std::function<void(int32_t x, int32_t y, bool show)> caret;
    // bar: 0 horizontal, 1 vertical.
    std::function<void(int bar, bool visible, int32_t max, int32_t pos)> scrollBar;
    // Asks for a client area of this size (pixels).
    std::function<void(int32_t width, int32_t height)> resizeClient;
    // The copied text: buffer bytes with CR LF line ends, without the NUL;
    // UTF-8 when unicodeText says so.
    std::function<bool(const std::string& bytes)> setClipboard;
    // Whether screen text is read from the wide plane as UTF-8 (the xterm
    // emulation) rather than as the 8-bit plane's bytes.
    std::function<bool()> unicodeText;
    std::function<void(bool on)> captureMouse;
    // Where the mouse is now, in client pixels (for auto-scrolling marks).
    std::function<void(int32_t& x, int32_t& y)> mousePosition;
};

// What a snapshot keeps across a recreation of the window.
struct TerminalSnapshot {
    ScreenBuffer buffer;
    bool capturing = false;
    std::string captureName;
};

// twmGetPlanes fills this in.
struct PlanePointers {
    uint8_t* chars = nullptr;
    uint8_t* shown = nullptr;
    uint8_t* attrs = nullptr;
};

class TerminalWindow {
  public:
    TerminalWindow();
    ~TerminalWindow();
    TerminalWindow(const TerminalWindow&) = delete;
    TerminalWindow& operator=(const TerminalWindow&) = delete;

    platform::TargetHandle target() const { return target_; }
    ScreenBuffer& buffer() { return b_; }
    const ScreenBuffer& buffer() const { return b_; }

    TerminalView view;
    // Receives twmStatus, twmError and twmCursorReport (the component).
    std::function<void(uint32_t msg, uintptr_t w, intptr_t l)> notify;
    // The host set the window title (xterm), UTF-8.
    std::function<void(const std::string& title)> titleChanged;
    // Every message the window does not handle goes here (the default procedure).
    std::function<intptr_t(uint32_t msg, uintptr_t w, intptr_t l)> defaultProc;

    // ---- The operations of the messages ----
    intptr_t message(uint32_t msg, uintptr_t w, intptr_t l);

    void dataAvailable(uint32_t count);
    int32_t registerPort(int32_t passOn);
    int32_t unregisterPort();
    void setPort(uint16_t handle);
    uint16_t port() const { return port_; }
    void clear(bool all);
    int32_t resizeBuffer(uint16_t pageHeight, uint16_t rows, uint16_t columns);
    void setColors(uint8_t foreground, uint8_t background);
    void setMarkColors(uint8_t foreground, uint8_t background);
    void toggleScrollback();
    bool inScrollback() const { return scrollback_; }
    int32_t capture(bool on, bool append, const std::string& fileName);
    bool capturing() const { return capture_.file != nullptr; }
    void writeString(const uint8_t* data, size_t size);
    void flush();
    TerminalSnapshot snapshot();
    void restore(const TerminalSnapshot& s);
    void setPalette(const Palette& p);
    Palette palette() const { return b_.palette; }
    uint32_t currentColors() const;  // background << 16 | foreground
    void setDisplaySize(uint16_t columns, uint16_t rows);
    uint32_t cellSize() const;  // width << 8 | height
    void setBlinkTime(uint32_t ms);
    uint32_t blinkTime() const { return blinkMs_; }
    void setPersistentMark(bool on) { persistentMark_ = on; }
    void setKeyEmulator(KeyEmulatorProc proc, void* context);
    void setHalfDuplex(bool on) { halfDuplex_ = on; }
    bool halfDuplex() const { return halfDuplex_; }
    PlanePointers planes();
    int32_t pageTop() const { return b_.pageTop; }
    void copy();
    // The marked cells, CR LF after every row: the 8-bit plane's bytes, or
    // with codepoints (and wide planes) the wide plane as UTF-8.
    std::string selectedText(bool codepoints = false) const;

    // ---- Window services a view forwards ----
    // A font measured by the view; 0 when refused (variable pitch).
    int32_t setFont(const CellMetrics& m);
    void setStyle(uint32_t style) { style_ = style; }
    uint32_t style() const { return style_; }
    int32_t dialogCode() const {
        return (style_ & twsWantTabs) ? kDialogCodeAll : kDialogCodeNoTab;
    }
    void resized(int32_t clientWidth, int32_t clientHeight);
    int32_t clientWidth() const { return clientW_; }
    int32_t clientHeight() const { return clientH_; }
    // The largest client area: the page in pixels.
    void maxClientSize(int32_t& width, int32_t& height) const;
    void focusChanged(bool focused);
    void keyDown(uint16_t virtualKey, uint16_t modifiers, bool extended);
    void keyChar(uint8_t ch);
    // Sends a key's whole sequence as the key map's would go (echoed with
    // local echo); the key's own character then stays unsent.
    void sendKeySequence(const std::string& seq);
    void mouseDown(int32_t x, int32_t y, bool shift);
    void mouseMove(int32_t x, int32_t y);
    void mouseUp();
    void scrollBarRequest(bool vertical, ScrollRequest req, int32_t thumb = 0);
    void timer(uint32_t id);
    // The runs that paint a rectangle of the client area.
    void paint(const PixelRect& r, const std::function<void(const TextRun&)>& draw) const;
    uint32_t backgroundColor() const { return b_.palette[b_.background & 0x0F]; }
    bool marking() const { return marking_; }
    bool marked() const { return marked_; }
    CellPos selectionStart() const { return selStart_; }
    CellPos selectionEnd() const { return selEnd_; }
    CellPos cellAt(int32_t x, int32_t y) const;
    // The size of a buffer row as shown: single unless xterm keeps it otherwise.
    uint8_t rowSize(int32_t row) const;
    bool blinkHidden() const { return b_.blinkHidden; }

    // Where a CompuServe B+ terminal takes over received bytes: when it
    // returns true the batch is consumed by it and not shown.
    std::function<bool(uint32_t count)> receiveHook;

  private:
    intptr_t dispatch(uint32_t msg, uintptr_t w, intptr_t l);
    void postStatus();
    void sendError(int32_t code);
    void sendToPort(const uint8_t* data, size_t size);
    void echo(uint8_t ch);
    void captureChar(uint8_t ch);
    int32_t writeCaptureBuffer();
    int32_t stopCapture();
    void updateCaret();
    void refreshScrollRanges();
    int32_t verticalPosition() const;
    void scrollRows(int32_t n);  // positive: the view moves down the buffer
    void scrollColumns(int32_t n);
    void updateSelection(CellPos c);
    void markTimer();
    void blink();
    void installEvents();

    platform::TargetHandle target_ = 0;
    ScreenBuffer b_;
    uint16_t port_ = 0;
    uint32_t style_ = 0;
    int32_t clientW_ = 0, clientH_ = 0;
    bool scrollback_ = false;
    bool dataPending_ = false;
    bool vBar_ = false, hBar_ = false;
    bool focused_ = false;
    bool persistentMark_ = false;
    bool halfDuplex_ = false;
    KeyEmulatorProc keyProc_ = nullptr;
    void* keyContext_ = nullptr;
    KeyRecord key_;
    bool lastKeyMapped_ = false;
    uint32_t blinkMs_ = kDefaultBlinkMs;

    // Marking.
    bool marking_ = false, marked_ = false, autoScrolling_ = false;
    CellPos anchor_, selStart_, selEnd_;

    // Saved view of the scrollback view.
    struct Saved {
        uint16_t cursorColumn = 0, cursorRow = 0, viewColumn = 0;
        int32_t pageTop = 0;
        bool pageFits = false;
        int32_t clientW = 0, clientH = 0, clientAfterW = 0, clientAfterH = 0;
    } saved_;

    // Capture.
    struct Capture {
        std::string name;
        std::vector<uint8_t> buf;
        std::FILE* file = nullptr;
    } capture_;
};

}  // namespace tvx::terminal
