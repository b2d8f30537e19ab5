// The terminal component. Threads: see the header (main thread only).
#include "components/TvTerm.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

#include "engine/errors.h"
#include "terminal/xtermparser.h"

namespace tvx {

using namespace terminal;

namespace {

constexpr uint32_t kMaxBufferCells = 65535;
constexpr uint16_t kDoorwayLead = 0;

// Computes a*b/c rounded to the nearest integer, with halves rounded away from zero. The product
// is formed in 64 bits, so a*b cannot overflow int. For example, mulDiv(10, 72, 96) gives p=720
// and half=48, and (720+48)/96 is 8. mulDiv(-10, 72, 96) gives (-720-48)/96, which is -8.
int mulDiv(int a, int b, int c) {
    long long p = static_cast<long long>(a) * b;
    long long half = c / 2;
    return static_cast<int>(p >= 0 ? (p + half) / c : (p - half) / c);
}

// 0x00BBGGRR to the palette's 0xRRGGBB.
uint32_t paletteRgb(TColor c) {
    // Swaps the low and high bytes and keeps the middle one, so 0x00112233 becomes 0x332211.
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// Alt-letter codes of the PC keyboard, a to z.
constexpr uint8_t kAltLetter[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                    0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                    0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

}  // namespace

// Height holds a size in points as a negative value. Size negates it back through mulDiv, so
// SetSize followed by Size gives back the points, up to rounding.
int TTerminalFont::Size() const {
    return -mulDiv(Height, 72, kFontPixelsPerInch);
}

void TTerminalFont::SetSize(int points) {
    Height = -mulDiv(points, kFontPixelsPerInch, 72);
}

TTvxCustomTerminal::TTvxCustomTerminal(TTvxComponent* owner) : TTvxComponent(owner) {}

// Reverses what CreateWnd, activate and SetCapture set up on the window. It then clears the inUse
// flags so another terminal can claim the same emulators.
TTvxCustomTerminal::~TTvxCustomTerminal() {
    if (window_) {
        if (comPort_) comPort_->DeregisterUser(window_->target());
        if (capture_ != cmOff) window_->capture(false, false, "");
        // Unregisters only under the same conditions as deactivate: active and with the port open.
        if (active_ && comPort_ && comPort_->Open()) window_->unregisterPort();
    }
    if (emulator_) emulator_->setInUse(false);
    if (keyEmu_) keyEmu_->setInUse(false);
}

// Creates the window on first use. Any method below that calls Window() or Perform can therefore
// create it.
TerminalWindow& TTvxCustomTerminal::Window() {
    if (!windowCreated_) CreateWnd();
    return *window_;
}

intptr_t TTvxCustomTerminal::Perform(uint32_t msg, uintptr_t w, intptr_t l) {
    return Window().message(msg, w, l);
}

// Each "both" setting turns on both of its flags. For example, isBoth adds twsIntegralWidth and
// twsIntegralHeight.
uint32_t TTvxCustomTerminal::styleBits() const {
    uint32_t s = wantTabs_ ? twsWantTabs : 0;
    if (integral_ == isWidth || integral_ == isBoth) s |= twsIntegralWidth;
    if (integral_ == isHeight || integral_ == isBoth) s |= twsIntegralHeight;
    if (autoScroll_ == asHorizontal || autoScroll_ == asBoth) s |= twsAutoHScroll;
    if (autoScroll_ == asVertical || autoScroll_ == asBoth) s |= twsAutoVScroll;
    return s;
}

void TTvxCustomTerminal::CreateWnd() {
    // Set before anything below calls Window(), such as SetComPort. That call then returns this
    // window instead of entering CreateWnd again.
    windowCreated_ = true;
    window_ = std::make_unique<TerminalWindow>();
    // Both callbacks capture this. window_ is a unique_ptr member, so the window is destroyed with
    // the component that the callbacks point at.
    window_->notify = [this](uint32_t m, uintptr_t w, intptr_t l) { onNotify(m, w, l); };
    window_->defaultProc = [this](uint32_t m, uintptr_t w, intptr_t l) { return WndProc(m, w, l); };
    window_->setStyle(styleBits());
    // Missing partners: the first of each kind on the owner.
    if (!comPort_ && Owner()) SetComPort(SearchComPort(Owner()));
    if (!emulator_ && Owner()) {
        // Emulators are not components here; the owner hands one over.
    }
    // The palette is copied before applyColors, which searches this copy and may overwrite entries
    // in it.
    paletteCopy_ = window_->palette();
    // The font comes first: applyColors, applyGeometry and setDisplaySize below all work on the
    // cell size that the font gives.
    applyFont();
    applyColors();
    applyGeometry();
    window_->setDisplaySize(displayColumns_, displayRows_);
    window_->setBlinkTime(blinkTime_);
    window_->setPersistentMark(persistentMark_);
    window_->setHalfDuplex(halfDuplex_);
    window_->setKeyEmulator(keyProc_, keyContext_);
    // Installs the emulator hook only when an emulator was assigned before the window existed;
    // SetEmulator installs it later otherwise.
    if (emulator_) setEmulatorHook(window_->buffer(), &TTvxCustomEmulator::hook, emulator_);
    refreshPlanes();
    ClearBuffer();
}

void TTvxCustomTerminal::RecreateWnd() {
    // The window keeps its contents; only its style changes.
    if (!windowCreated_ || isLoading()) return;
    recreating_ = true;
    window_->setStyle(styleBits());
    // Feeds the current client size back in, so the new integral-size and scroll flags take effect
    // on the layout.
    window_->resized(window_->clientWidth(), window_->clientHeight());
    recreating_ = false;
}

void TTvxCustomTerminal::Loaded() {
    Window();
    // During loading SetActive only stored the flag. Here it becomes a pending activation, which
    // activate or SetComPort completes.
    if (active_) {
        active_ = false;
        activationPending_ = true;
        // Without a port yet the activation waits for SetComPort.
        if (comPort_) activate();
    }
    ClearBuffer();
}

void TTvxCustomTerminal::Notification(TTvxComponent* c, Operation op) {
    if (op != Operation::Remove) return;
    // Only removal of the port is handled here. The terminal drops its activation, including a
    // pending one, and gives the window no port.
    if (c == comPort_) {
        active_ = false;
        activationPending_ = false;
        comPort_ = nullptr;
        if (window_) window_->setPort(0);
    }
}

// ---- Partners and activation ----

void TTvxCustomTerminal::SetComPort(TTvxCustomComPort* p) {
    if (p == comPort_) return;
    TerminalWindow& w = Window();
    // The old port is unregistered only if it was registered (active and open), but the user
    // registration is always dropped.
    if (comPort_) {
        if (active_ && comPort_->Open()) w.unregisterPort();
        comPort_->DeregisterUser(w.target());
    }
    comPort_ = p;
    if (!p) {
        w.setPort(0);
        return;
    }
    // FreeNotification lets Notification hear when this port is removed.
    FreeNotification(p);
    p->RegisterUser(w.target());
    if (p->Open()) {
        // With the port open, an active or pending wish is replayed on the new port. active_ is
        // cleared first so that activate registers afresh.
        bool wanted = active_ || activationPending_;
        active_ = false;
        if (wanted) {
            activationPending_ = true;
            activate();
        }
    } else {
        w.setPort(0);
        // With the port closed the wish is kept as pending. The kMsgPortOpened case in WndProc
        // completes it.
        if (active_) activationPending_ = true;
        active_ = false;
    }
}

void TTvxCustomTerminal::activate() {
    if (!comPort_) {
        // With no port, the error is reported through Check and nothing changes.
        Check(ecPortNotAssigned);
        return;
    }
    if (!comPort_->Open()) {
        // A closed port leaves the activation pending until kMsgPortOpened arrives.
        activationPending_ = true;
        return;
    }
    TerminalWindow& w = Window();
    w.setPort(comPort_->Handle());
    // The registration result goes through Check before the terminal counts as active.
    Check(w.registerPort(int32_t(kRegisterPassOn)));
    active_ = true;
    activationPending_ = false;
}

void TTvxCustomTerminal::deactivate() {
    // Unregisters only when activate had registered, but always clears both the active and the
    // pending state.
    if (comPort_ && comPort_->Open() && active_) Window().unregisterPort();
    active_ = false;
    activationPending_ = false;
}

void TTvxCustomTerminal::SetActive(bool on) {
    // While loading only the wish is stored; Loaded acts on it.
    if (isLoading()) {
        active_ = on;
        return;
    }
    // Returns early only when nothing is pending. SetActive(true) with a pending activation
    // retries activate, and SetActive(false) clears the pending state through deactivate.
    if (on == active_ && !activationPending_) return;
    if (on)
        activate();
    else
        deactivate();
}

void TTvxCustomTerminal::SetEmulator(TTvxCustomEmulator* e) {
    // The old emulator is released first. Assigning the same emulator again therefore finds it
    // free and claims it again.
    if (emulator_) emulator_->setInUse(false);
    TerminalWindow& w = Window();
    // An emulator that another terminal holds is refused. The terminal is then left with no
    // emulator and no hook.
    if (!e || e->inUse()) {
        emulator_ = nullptr;
        setEmulatorHook(w.buffer(), nullptr, nullptr);
        return;
    }
    emulator_ = e;
    e->setInUse(true);
    setEmulatorHook(w.buffer(), &TTvxCustomEmulator::hook, e);
}

void TTvxCustomTerminal::SetKeyBoardEmu(TTvxCustomKeyboardEmulator* k) {
    if (keyEmu_) keyEmu_->setInUse(false);
    keyEmu_ = nullptr;
    // SetKeyEmulatorHook itself clears keyEmu_, so keyEmu_ and its inUse flag are set only after
    // that call. In the other order the claim would be dropped.
    if (!k || k->inUse()) {
        SetKeyEmulatorHook(nullptr, nullptr);
        return;
    }
    SetKeyEmulatorHook(&TTvxCustomKeyboardEmulator::hook, k);
    keyEmu_ = k;
    k->setInUse(true);
}

void TTvxCustomTerminal::SetKeyEmulatorHook(KeyEmulatorProc proc, void* context) {
    // A hook set directly no longer belongs to any keyboard emulator component, so the current one
    // is released.
    if (keyEmu_) keyEmu_->setInUse(false);
    keyEmu_ = nullptr;
    keyProc_ = proc;
    keyContext_ = context;
    if (window_) window_->setKeyEmulator(proc, context);
}

// ---- Window messages ----

intptr_t TTvxCustomTerminal::WndProc(uint32_t msg, uintptr_t, intptr_t) {
    switch (msg) {
        case kMsgPortOpened:
            // On opening, the window gets the new handle, and a pending activation registers now.
            if (comPort_) Window().setPort(comPort_->Handle());
            if (activationPending_) activate();
            return 0;
        case kMsgPortClosing:
            // On closing, the activation is turned back into a pending one, so reopening the port
            // reactivates the terminal.
            Window().unregisterPort();
            if (active_) activationPending_ = true;
            active_ = false;
            return 0;
        default:
            return 0;
    }
}

void TTvxCustomTerminal::onNotify(uint32_t msg, uintptr_t w, intptr_t l) {
    switch (msg) {
        case twmStatus:
            // twmStatus packs the row in the low byte of w and the column in the next byte. The
            // buffer row is the low 16 bits of l and the buffer column the high 16. For example,
            // w=0x0A05 gives row 5 and column 10.
            TerminalStatus(uint8_t(w & 0xFF), uint8_t((w >> 8) & 0xFF), uint16_t(l & 0xFFFF),
                           uint16_t((l >> 16) & 0xFFFF));
            break;
        case twmError:
            // A failed capture write ends the capture inside the window.
            if (capture_ != cmOff && window_ && !window_->capturing()) capture_ = cmOff;
            TerminalError(uint16_t(w));
            break;
        case twmCursorReport:
            CursorPosReport(int(w), int(l));
            break;
        default:
            break;
    }
}

void TTvxCustomTerminal::TerminalStatus(uint8_t row, uint8_t col, uint16_t bufRow,
                                        uint16_t bufCol) {
    // The handler is optional; with none assigned the status is dropped.
    if (OnTerminalStatus) OnTerminalStatus(this, row, col, bufRow, bufCol);
}

void TTvxCustomTerminal::TerminalError(uint16_t code) {
    if (OnTerminalError) OnTerminalError(this, code);
}

void TTvxCustomTerminal::CursorPosReport(int x, int y) {
    if (OnCursorPosReport) OnCursorPosReport(this, x, y);
}

// ---- Geometry ----

void TTvxCustomTerminal::refreshPlanes() {
    // planes_ is a cached copy, refreshed after every change that can resize or replace the
    // window's planes.
    if (window_) planes_ = window_->planes();
}

void TTvxCustomTerminal::applyGeometry() {
    // The cell cap is checked even before the window exists. For example, 1000 rows by 80 columns
    // gives 80000 cells, which is refused.
    if (uint32_t(rows_) * columns_ > kMaxBufferCells) {
        Check(ecBufferTooBig);
        return;
    }
    // While loading without a window the sizes are only stored; CreateWnd applies them.
    if (!window_ && isLoading()) return;
    Check(Window().resizeBuffer(pageHeight_, rows_, columns_));
    refreshPlanes();
}

void TTvxCustomTerminal::SetRows(uint16_t v) {
    // Rows never fall below the page height. With a page height of 25, SetRows(10) stores 25.
    rows_ = std::max(v, pageHeight_);
    applyGeometry();
}

void TTvxCustomTerminal::SetColumns(uint16_t v) {
    columns_ = v;
    applyGeometry();
}

void TTvxCustomTerminal::SetPageHeight(uint16_t v) {
    // The page height is capped at the row count, which is the mirror of the rule in SetRows.
    pageHeight_ = std::min(v, rows_);
    applyGeometry();
}

uint16_t TTvxCustomTerminal::DisplayRows() {
    if (window_) {
        const ScreenBuffer& b = window_->buffer();
        // The client height is divided by the cell height, with at least 1 as the divisor. For
        // example, 400 pixels over 16-pixel cells gives 25 rows. Without a window the stored value
        // is returned.
        displayRows_ = uint16_t(window_->clientHeight() / std::max<uint16_t>(b.cellHeight, 1));
    }
    return displayRows_;
}

uint16_t TTvxCustomTerminal::DisplayColumns() {
    if (window_) {
        const ScreenBuffer& b = window_->buffer();
        displayColumns_ = uint16_t(window_->clientWidth() / std::max<uint16_t>(b.cellWidth, 1));
    }
    return displayColumns_;
}

void TTvxCustomTerminal::SetDisplayRows(uint16_t v) {
    // Ignored unless the integral size covers height. The value is capped at the page height, and
    // height_ becomes an exact multiple of the cell height, for example 24 rows times 16 pixels is
    // 384.
    if (integral_ != isHeight && integral_ != isBoth) return;
    displayRows_ = std::min(v, pageHeight_);
    if (!window_) return;
    window_->setDisplaySize(displayColumns_, displayRows_);
    height_ = displayRows_ * window_->buffer().cellHeight;
    refreshPlanes();
}

void TTvxCustomTerminal::SetDisplayColumns(uint16_t v) {
    // The same as SetDisplayRows for width, capped at the column count.
    if (integral_ != isWidth && integral_ != isBoth) return;
    displayColumns_ = std::min(v, columns_);
    if (!window_) return;
    window_->setDisplaySize(displayColumns_, displayRows_);
    width_ = displayColumns_ * window_->buffer().cellWidth;
}

void TTvxCustomTerminal::SetBounds(int width, int height) {
    // A dimension that integral sizing controls is not taken from the caller but follows the
    // display rows or columns. While loading, both dimensions are stored.
    bool setHeight = integral_ == isNone || integral_ == isWidth || isLoading();
    bool setWidth = integral_ == isNone || integral_ == isHeight || isLoading();
    if (setWidth) width_ = width;
    if (setHeight) height_ = height;
    if (window_) {
        window_->resized(width_, height_);
        // A window too short for one row still gets one display row. Under integral height,
        // SetDisplayRows(1) also resizes height_ to one cell.
        if (DisplayRows() == 0) {
            IntegralSize() == isNone ? void(displayRows_ = 1) : SetDisplayRows(1);
        }
    }
}

void TTvxCustomTerminal::SetScrollBars(TScrollStyle s) {
    scrollBars_ = s;
    // A permanent bar takes its direction out of AutoScroll.
    if (s == ssHorizontal || s == ssBoth) {
        if (autoScroll_ == asHorizontal) autoScroll_ = asNone;
        if (autoScroll_ == asBoth) autoScroll_ = asVertical;
    }
    if (s == ssVertical || s == ssBoth) {
        if (autoScroll_ == asVertical) autoScroll_ = asNone;
        if (autoScroll_ == asBoth) autoScroll_ = asHorizontal;
    }
    RecreateWnd();
}

void TTvxCustomTerminal::SetAutoScroll(TAutoScroll a) {
    autoScroll_ = a;
    RecreateWnd();
}

void TTvxCustomTerminal::SetIntegralSize(TIntegralSize i) {
    integral_ = i;
    RecreateWnd();
}

void TTvxCustomTerminal::SetWantTabs(bool on) {
    wantTabs_ = on;
    // Tabs change only the style flags, so no resize pass through RecreateWnd is needed.
    if (window_) window_->setStyle(styleBits());
}

// ---- Colours and font ----

void TTvxCustomTerminal::applyColors() {
    if (!window_) return;
    uint32_t current = window_->currentColors();
    // currentColors holds the background index in bits 16-19 and the foreground index in bits 0-3.
    uint8_t bg = uint8_t((current >> 16) & 0x0F), fg = uint8_t(current & 0x0F);
    bool changed = false;
    // If the colour is already in the palette, its index is reused. Otherwise the entry at the
    // current index is overwritten with the new RGB and the palette is marked as changed.
    auto place = [&](TColor c, uint8_t& index) {
        uint32_t rgb = paletteRgb(c);
        auto it = std::find(paletteCopy_.begin(), paletteCopy_.end(), rgb);
        if (it != paletteCopy_.end()) {
            index = uint8_t(it - paletteCopy_.begin());
        } else {
            paletteCopy_[index] = rgb;
            changed = true;
        }
    };
    place(color_, bg);
    place(font_.Color, fg);
    // The palette is sent to the window only when an entry was overwritten.
    if (changed) window_->setPalette(paletteCopy_);
    window_->setColors(fg, bg);
    refreshPlanes();
}

void TTvxCustomTerminal::applyFont() {
    if (!window_) return;
    // A second pass runs only after the window refuses the font. font_ is then replaced, so the
    // property reports the font actually in use.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CellMetrics m;
        if (MeasureFont) {
            // A failed measurement is passed on as variable pitch.
            if (!MeasureFont(font_, m)) m.fixedPitch = false;
        } else {
            // Without a measuring callback the cell is estimated from the height, half as wide as
            // it is tall. For example, a Height of -16 gives 8 by 16 cells.
            int px = std::max(std::abs(font_.Height), 1);
            m = CellMetrics{uint16_t(std::max(px / 2, 1)), uint16_t(px), font_.Pitch != fpVariable};
        }
        if (window_->setFont(m)) return;
        // Refused: the classic terminal font, which the window always takes.
        TTerminalFont f;
        f.Color = font_.Color;
        f.SetSize(kDefaultTerminalFontSize);
        font_ = f;
    }
}

void TTvxCustomTerminal::SetColor(TColor c) {
    color_ = c;
    applyColors();
}

void TTvxCustomTerminal::SetFont(const TTerminalFont& f) {
    font_ = f;
    if (!window_) return;
    applyFont();
    // The display keeps its rows and columns in the new cells.
    window_->setDisplaySize(displayColumns_, displayRows_);
    applyColors();
    width_ = displayColumns_ * window_->buffer().cellWidth;
    height_ = displayRows_ * window_->buffer().cellHeight;
}

// ---- Capture, scrollback, echo ----

void TTvxCustomTerminal::SetCapture(TCaptureMode m) {
    if (m == capture_) return;
    // Between on and append the open file simply stays open: the mode only
    // says how a file is opened, and a second start request would stop the
    // window's capture while this property claimed it went on.
    if (m != cmOff && capture_ != cmOff && window_ && window_->capturing()) {
        capture_ = m;
        return;
    }
    capture_ = m;
    // During RecreateWnd only the mode is stored.
    if (recreating_) return;
    // cmAppend sends both bits, cmOn only the on bit, and cmOff neither, which stops the capture.
    // The file name travels as a pointer in l.
    uintptr_t w = (m != cmOff ? kCaptureOnBit : 0) | (m == cmAppend ? kCaptureAppendBit : 0);
    Check(int32_t(Perform(twmCapture, w, reinterpret_cast<intptr_t>(captureFile_.c_str()))));
}

void TTvxCustomTerminal::SetCaptureFile(const std::string& name) {
    // Names longer than kMaxCaptureName are refused and the old name is kept.
    if (name.size() > kMaxCaptureName) {
        Check(ecBadArgument);
        return;
    }
    // The names are compared without regard to case. A name that differs only in case is just
    // stored, and the capture continues in the file already open.
    if (strcasecmp(name.c_str(), captureFile_.c_str()) != 0 && capture_ != cmOff) {
        // Capturing goes on in the new file.
        TCaptureMode mode = capture_;
        SetCapture(cmOff);
        captureFile_ = name;
        SetCapture(mode);
        return;
    }
    captureFile_ = name;
}

void TTvxCustomTerminal::SetScrollback(bool on) {
    if (on == scrollback_) return;
    scrollback_ = on;
    if (on) {
        // On entering scrollback, the terminal records whether every column was visible and what
        // the width was.
        allColumnsShown_ = DisplayColumns() >= columns_;
        widthBeforeScrollback_ = width_;
    } else if (allColumnsShown_) {
        // On leaving, the width is restored only if all columns were visible on entry. Under
        // integral width this happens through SetDisplayColumns; otherwise the saved width is
        // used.
        if (integral_ == isWidth || integral_ == isBoth)
            SetDisplayColumns(columns_);
        else
            width_ = widthBeforeScrollback_;
    }
    Perform(twmToggleScrollback);
}

void TTvxCustomTerminal::SetBlinkTime(uint16_t ms) {
    if (ms == blinkTime_) return;
    blinkTime_ = ms;
    // The window gets the value only if it exists; otherwise CreateWnd passes it on. The same
    // holds for the two setters below.
    if (window_) window_->setBlinkTime(ms);
}

void TTvxCustomTerminal::SetPersistentMark(bool on) {
    if (on == persistentMark_) return;
    persistentMark_ = on;
    if (window_) window_->setPersistentMark(on);
}

void TTvxCustomTerminal::SetHalfDuplex(bool on) {
    if (on == halfDuplex_) return;
    halfDuplex_ = on;
    if (window_) window_->setHalfDuplex(on);
}

// ---- Methods ----

void TTvxCustomTerminal::ClearWindow() {
    Perform(twmClear, kClearPage);
}

void TTvxCustomTerminal::ClearBuffer() {
    Perform(twmClear, kClearAll);
}

void TTvxCustomTerminal::WriteString(const std::string& text) {
    // The length is passed with the pointer, so the text may contain NUL bytes.
    Perform(twmWriteString, text.size(), reinterpret_cast<intptr_t>(text.data()));
}

void TTvxCustomTerminal::FlushDisplay() {
    Perform(twmFlush);
}

void TTvxCustomTerminal::CopyToClipboard() {
    Perform(twmCopy);
}

int32_t TTvxCustomTerminal::DisplayToBufferRow(int32_t n) {
    // 0 is taken as 1. The valid range is 1 to displayRows_, the cached value, and the result is
    // the window's page top plus n. For example, a top of 100 and n=1 gives 101.
    if (n == 0) n = 1;
    if (n < 0 || n > displayRows_) return Check(ecBadArgument);
    return int32_t(Perform(twmGetPageTop)) + n;
}

std::string TTvxCustomTerminal::GetBufferLine(int32_t row) {
    // row is 1-based. The row must fit in rows_ and in the cell cap.
    if (row < 1 || row > rows_ || uint32_t(row) * columns_ > kMaxBufferCells) {
        Check(ecBadArgument);
        return {};
    }
    const ScreenBuffer& b = Window().buffer();
    // The result is empty when the buffer has no planes or fewer rows than asked for.
    if (!hasPlanes(b) || row > b.Rows) return {};
    // Offset of the row's first cell. For example, row 3 with 80 columns starts at 160.
    const uint32_t first = uint32_t(row - 1) * b.Columns;
    if (emulator_ && emulator_->emulatorType() == terminal::etXterm && hasWidePlanes(b)) {
        // Under xterm the row's code points as UTF-8, as copying takes them:
        // every cell, the right half of a wide character adding nothing.
        std::string out;
        out.reserve(b.Columns);
        for (uint32_t c = first; c < first + b.Columns; ++c)
            if (b.wide[c] != terminal::kWideTail) terminal::appendCodepointUtf8(out, b.wide[c]);
        return out;
    }
    const uint8_t* p = b.chars.data() + first;
    // Otherwise the raw character plane is returned: exactly Columns bytes, trailing blanks
    // included.
    return std::string(reinterpret_cast<const char*>(p), b.Columns);
}

// ---- Doorway keys ----

bool TTvxCustomTerminal::DoorwayKeyDownBytes(uint16_t virtualKey, char16_t altChar,
                                             uint16_t modifiers, uint8_t out[2]) {
    bool found = false;
    out[0] = kDoorwayLead;
    // The Alt table applies only when Alt is the sole modifier. Digits map in order, so '1' gives
    // 0x78 and '9' gives 0x80.
    if (modifiers == kmAlt) {
        if (altChar >= '1' && altChar <= '9') {
            out[1] = uint8_t(0x78 + (altChar - '1'));
            found = true;
        } else if (altChar == ':') {
            out[1] = 0x81;
            found = true;
        } else if (altChar >= 'a' && altChar <= 'z') {
            out[1] = kAltLetter[altChar - 'a'];
            found = true;
        }
    }
    // The function-key table comes after, with any modifiers.
    switch (virtualKey) {
        case vkPrior:
            out[1] = 0x49;
            return true;
        case vkNext:
            out[1] = 0x51;
            return true;
        case vkEnd:
            out[1] = 0x4F;
            return true;
        case vkHome:
            out[1] = 0x47;
            return true;
        case vkInsert:
            out[1] = 0x52;
            return true;
        case vkDelete:
            out[1] = 0x53;
            return true;
        case vkF11:
            out[1] = 0x55;
            return true;
        case vkF12:
            out[1] = 0x56;
            return true;
        default:
            if (virtualKey >= vkF1 && virtualKey <= vkF10) {
                // Each function key from vkF1 to vkF10 adds its distance from vkF1 to 0x3B.
                out[1] = uint8_t(0x3B + (virtualKey - vkF1));
                return true;
            }
            // Any other key reports only whether the Alt table matched.
            return found;
    }
}

bool TTvxCustomTerminal::DoorwayKeyUpBytes(uint16_t virtualKey, uint8_t out[2]) {
    out[0] = kDoorwayLead;
    // Only the arrow keys produce bytes, and they do so on release, not on press.
    switch (virtualKey) {
        case vkLeft:
            out[1] = 0x4B;
            return true;
        case vkUp:
            out[1] = 0x48;
            return true;
        case vkRight:
            out[1] = 0x4D;
            return true;
        case vkDown:
            out[1] = 0x50;
            return true;
        default:
            return false;
    }
}

bool TTvxCustomTerminal::KeyDown(uint16_t virtualKey, char16_t altChar, uint16_t modifiers) {
    // Returns false, so the key is processed normally, unless doorway mode is on, the port is open
    // and the key maps to bytes.
    if (!doorway || !comPort_ || !comPort_->Open()) return false;
    uint8_t bytes[2];
    if (!DoorwayKeyDownBytes(virtualKey, altChar, modifiers, bytes)) return false;
    comPort_->PutBlock(bytes, 2);
    return true;
}

void TTvxCustomTerminal::KeyUp(uint16_t virtualKey) {
    if (!doorway || !comPort_ || !comPort_->Open()) return;
    uint8_t bytes[2];
    if (DoorwayKeyUpBytes(virtualKey, bytes)) comPort_->PutBlock(bytes, 2);
}

// ---- B+ ----

TTvxCustomBPTerminal::TTvxCustomBPTerminal(TTvxComponent* owner) : TTvxCustomTerminal(owner) {}

TTvxCustomBPTerminal::~TTvxCustomBPTerminal() {
    // Clears the hook, because it captures this.
    if (TerminalWindow* w = WindowIfCreated()) w->receiveHook = nullptr;
}

void TTvxCustomBPTerminal::CreateWnd() {
    TTvxCustomTerminal::CreateWnd();
    // Installed after the base window exists. Each delivery goes through receive first: a true
    // result keeps the data for B+, and false lets the window show it.
    Window().receiveHook = [this](uint32_t count) { return receive(count); };
}

void TTvxCustomBPTerminal::SetProtocol(TTvxCustomProtocol* p) {
    if (p == protocol_) return;
    protocol_ = p;
    // FreeNotification lets Notification drop the protocol when it is removed.
    if (p) FreeNotification(p);
}

void TTvxCustomBPTerminal::Notification(TTvxComponent* c, Operation op) {
    if (op == Operation::Remove && c == protocol_) {
        protocol_ = nullptr;
        // Losing the protocol ends any exchange. The base class then handles the port in the same
        // way.
        bplusActive_ = false;
    }
    TTvxCustomTerminal::Notification(c, op);
}

void TTvxCustomBPTerminal::addDleTrigger() {
    TTvxCustomComPort* port = ComPort();
    // A handle of 0 means no trigger, so a nonzero handle prevents adding the DLE trigger twice.
    if (!port || !port->Open() || dleTrigger_) return;
    dleTrigger_ = port->AddDataTrigger(std::string(1, '\x10'), false);
}

void TTvxCustomBPTerminal::addTriggers() {
    TTvxCustomComPort* port = ComPort();
    if (!port || !port->Open()) return;
    if (!enqTrigger_) enqTrigger_ = port->AddDataTrigger(std::string(1, '\x05'), false);
    if (!escITrigger_) escITrigger_ = port->AddDataTrigger("\x1bI", false);
    addDleTrigger();
}

void TTvxCustomBPTerminal::removeTriggers() {
    TTvxCustomComPort* port = ComPort();
    for (uint16_t* h : {&enqTrigger_, &escITrigger_, &dleTrigger_}) {
        const uint16_t old = *h;
        *h = 0;
        if (!old || !port || !port->Open()) continue;
        try {
            port->RemoveTrigger(old);
        } catch (const std::exception&) {
            // Gone with the port's triggers already.
        }
    }
}

void TTvxCustomBPTerminal::EnableBPlus(bool on) {
    if (on == bplusOn_) {
        // The triggers may have gone with a closed port: put them back.
        if (on) addTriggers();
        return;
    }
    bplusOn_ = on;
    if (on) {
        addTriggers();
    } else {
        removeTriggers();
        bplusActive_ = false;
    }
}

bool TTvxCustomBPTerminal::dleWaiting() {
    TTvxCustomComPort* port = ComPort();
    if (!port || !port->Open()) return false;
    const PortHandle h = port->Handle();
    // Peeks at every queued byte, from position 1 up to the count in use, without consuming any.
    // It stops at the first failed peek.
    const int32_t n = PortCharReady(h) > 0 ? PortInUsed(h) : 0;
    for (int32_t i = 1; i <= n; ++i) {
        uint8_t c = 0;
        if (PortPeekChar(h, c, static_cast<uint16_t>(i)) < 0) break;
        if (c == 0x10) return true;
    }
    return false;
}

void TTvxCustomBPTerminal::startExchange() {
    // The exchange is marked active before the callback and the protocol start, so the next
    // delivery reaches the protocol through receive.
    bplusActive_ = true;
    if (OnBPlusExchange) OnBPlusExchange(this);
    protocol_->BPlusStart(bplusTimer_);
}

void TTvxCustomBPTerminal::raiseError(const std::exception&) {
    // An exchange that cannot go on ends; the terminal shows data again.
    bplusActive_ = false;
    bplusTimer_ = 0;
}

bool TTvxCustomBPTerminal::receive(uint32_t) {
    TTvxCustomComPort* port = ComPort();
    if (!bplusActive_ || !protocol_ || !port || !port->Open()) return false;
    try {
        // Not done: the data was consumed by the exchange. Done with a transfer: B+ is switched
        // off and the transfer is posted. Done without a transfer: another queued DLE starts a new
        // exchange, and otherwise the trigger is restored.
        for (;;) {
            bool done = false, upload = false, transfer = false;
            protocol_->BPlusProcess(true, done, upload, transfer);
            if (!done) return true;
            bplusTimer_ = 0;
            if (transfer) {
                EnableBPlus(false);
                bplusActive_ = false;
                bplusUpload_ = upload;
                // Raised and started once this delivery is over.
                platform::postMessage(Window().target(), kMsgBPlusStart, upload ? 1 : 0, 0);
                return true;
            }
            if (dleWaiting()) {
                startExchange();
                continue;
            }
            bplusActive_ = false;
            // The DLE trigger is removed when it fires, so it is added back for the next exchange.
            if (bplusOn_) addDleTrigger();
            // What is left after the exchange is shown.
            return false;
        }
    } catch (const std::exception& e) {
        // A protocol error ends the exchange, and the data is then shown.
        raiseError(e);
        return false;
    }
}

intptr_t TTvxCustomBPTerminal::WndProc(uint32_t msg, uintptr_t w, intptr_t l) {
    switch (msg) {
        case kMsgTriggerData: {
            // The low 16 bits of w hold the handle of the trigger that fired.
            const auto h = static_cast<uint16_t>(w);
            if (!bplusOn_ || h == 0 || !protocol_) break;
            try {
                if (h == enqTrigger_) {
                    protocol_->BPlusAnswerENQ();
                    // An ENQ that arrives with a DLE already queued starts the exchange at once.
                    if (!bplusActive_ && dleWaiting()) startExchange();
                    return 0;
                }
                if (h == escITrigger_) {
                    protocol_->BPlusAnswerESCI(80, 25);
                    return 0;
                }
                if (h == dleTrigger_) {
                    // While the exchange runs, its DLEs must not fire this.
                    const uint16_t old = dleTrigger_;
                    dleTrigger_ = 0;
                    if (ComPort() && ComPort()->Open()) ComPort()->RemoveTrigger(old);
                    if (!bplusActive_) startExchange();
                    return 0;
                }
            } catch (const std::exception& e) {
                raiseError(e);
                return 0;
            }
            break;
        }
        case kMsgTriggerTimer:
            // Only the exchange's own timer matters here; other timers fall through to the base
            // class.
            if (bplusActive_ && bplusTimer_ && static_cast<uint16_t>(w) == bplusTimer_ &&
                protocol_) {
                try {
                    bool done = false, upload = false, transfer = false;
                    protocol_->BPlusProcess(false, done, upload, transfer);
                    bplusTimer_ = 0;
                } catch (const std::exception& e) {
                    raiseError(e);
                }
                return 0;
            }
            break;
        case kMsgBPlusStart:
            if (OnBPlusStart) OnBPlusStart(this);
            if (protocol_) {
                try {
                    // w is 1 for an upload, which transmits, and 0 for a download, which receives.
                    if (w)
                        protocol_->StartTransmit();
                    else
                        protocol_->StartReceive();
                } catch (const std::exception&) {
                    // Without its port the protocol reports nothing more: the
                    // host's request goes unanswered and times out.
                }
            }
            return 0;
        case kMsgPortClosing:
            // The port's triggers go with it.
            enqTrigger_ = escITrigger_ = dleTrigger_ = 0;
            bplusTimer_ = 0;
            bplusActive_ = false;
            break;
        case kMsgPortOpened: {
            // The base class runs first so the port handle and any pending activation are in place
            // before the triggers are added.
            const intptr_t r = TTvxCustomTerminal::WndProc(msg, w, l);
            if (bplusOn_) addTriggers();
            return r;
        }
        default:
            break;
    }
    return TTvxCustomTerminal::WndProc(msg, w, l);
}

}  // namespace tvx
