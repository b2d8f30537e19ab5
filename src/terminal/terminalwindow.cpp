// The terminal window's operations. Threads: see the header (main thread only).
#include "terminal/terminalwindow.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/errors.h"
#include "engine/port.h"
#include "terminal/emulator.h"
#include "terminal/xtermparser.h"
#include "terminal/xtermscreen.h"

namespace tvx::terminal {

namespace {

// When the pointer is held more than this many pixels beyond the top or bottom edge while marking,
// each mark timer tick scrolls kFastScrollRows rows instead of one.
constexpr int32_t kFastScrollPixels = 20;
constexpr int32_t kFastScrollRows = 3;

// The operating system's error as the classic I/O error number.
int32_t ioError(int err) {
    // Maps errno values to small positive numbers, and anything unlisted becomes 5; callers negate
    // the result to form their return codes.
    switch (err) {
        case ENOENT:
            return 2;
        case ENOTDIR:
            return 3;
        case EMFILE:
        case ENFILE:
            return 4;
        case ENOSPC:
            return 101;
        default:
            return 5;  // access denied covers the rest: read-only, a folder, no rights
    }
}

}  // namespace

// Cells start at 8 by 12 pixels until setFont supplies real metrics. The events are bound before
// the message target exists, and the blink timer runs from construction at the blinkMs_ interval.
TerminalWindow::TerminalWindow() {
    createBuffer(b_);
    installEvents();
    b_.cellWidth = 8;
    b_.cellHeight = 12;
    target_ = platform::createTarget(
        [this](uint32_t msg, uintptr_t w, intptr_t l) { return dispatch(msg, w, l); });
    platform::setTimer(target_, kBlinkTimerId, blinkMs_);
}

TerminalWindow::~TerminalWindow() {
    // Stopping capture first writes any buffered capture bytes and closes the file. The port
    // notification is removed before the target it addresses is destroyed.
    stopCapture();
    if (port_) PortRemoveNotify(port_, target_, nullptr);
    platform::killTimer(target_, kBlinkTimerId);
    platform::killTimer(target_, kMarkTimerId);
    platform::destroyTarget(target_);
}

// Binds the buffer's callbacks to this window. The lambdas capture this, so they must be bound
// again whenever the buffer is replaced wholesale, as restore does.
void TerminalWindow::installEvents() {
    b_.events.send = [this](const uint8_t* d, size_t n) { sendToPort(d, n); };
    b_.events.capture = [this](uint8_t ch) { captureChar(ch); };
    b_.events.cursorReport = [this](uint8_t x, uint8_t y) {
        if (notify) notify(twmCursorReport, x, y);
    };
    b_.events.statusChanged = [this] { postStatus(); };
    b_.events.titleChanged = [this](const std::string& title) {
        if (titleChanged) titleChanged(title);
    };
}

// ---- Messages ----

intptr_t TerminalWindow::dispatch(uint32_t msg, uintptr_t w, intptr_t l) {
    // Status, error and cursor-report messages arrive here after being posted or sent to the
    // window's own target, and are handed on to notify; that is how postStatus reaches the owner
    // later. Timer ticks go to timer and everything else to message.
    switch (msg) {
        case twmStatus:
        case twmError:
        case twmCursorReport:
            if (notify) notify(msg, w, l);
            return 0;
        case platform::kMsgTimer:
            timer(uint32_t(w));
            return 0;
        default:
            return message(msg, w, l);
    }
}

// Decodes the message interface: depending on the message, w and l carry small integers, packed
// fields or pointers, and unknown messages fall through to defaultProc.
intptr_t TerminalWindow::message(uint32_t msg, uintptr_t w, intptr_t l) {
    switch (msg) {
        case twmDataAvailable:
            // Only the low 16 bits of w count as the byte count.
            dataAvailable(uint32_t(w & 0xFFFF));
            return 0;
        case twmRegisterPort:
            return registerPort(int32_t(w));
        case twmUnregisterPort:
        case twmReleasePort:
            return unregisterPort();
        case twmSetPort:
            setPort(uint16_t(w));
            return 0;
        case twmSetEmulatorContext:
            b_.hookContext = reinterpret_cast<void*>(l);
            return 0;
        case twmSetEmulatorProc:
            b_.hookProc = reinterpret_cast<EmulatorProc>(l);
            return 0;
        case twmClear:
            clear(w == kClearAll);
            return 0;
        case twmResizeBuffer:
            // l packs rows in its low half and columns in its high half, with w giving the page
            // height: l = 0x00500019 asks for 25 rows of 80 columns.
            return resizeBuffer(uint16_t(w), uint16_t(l & 0xFFFF), uint16_t((l >> 16) & 0xFFFF));
        case twmSetColors:
            setColors(uint8_t(w), uint8_t(l));
            return 0;
        case twmToggleScrollback:
            toggleScrollback();
            return 0;
        case twmCapture: {
            const char* name = reinterpret_cast<const char*>(l);
            // A null name becomes empty, which capture replaces with kDefaultCaptureName.
            return capture(w & kCaptureOnBit, w & kCaptureAppendBit, name ? name : "");
        }
        case twmWriteString:
            writeString(reinterpret_cast<const uint8_t*>(l), w);
            return 0;
        case twmFlush:
            flush();
            return 0;
        case twmSetDefProc:
            return 0;  // one default procedure here: defaultProc
        case twmSetMarkColors:
            setMarkColors(uint8_t(w), uint8_t(l));
            return 0;
        case twmSnapshot:
            if (w == kSnapshotTake)
                return reinterpret_cast<intptr_t>(new TerminalSnapshot(snapshot()));
            if (l) restore(*reinterpret_cast<const TerminalSnapshot*>(l));
            return 0;
        case twmPalette: {
            auto* colors = reinterpret_cast<uint32_t*>(l);
            // The current colours need no pointer. kPaletteSet reads p.size() entries from colors;
            // any other value copies the whole palette out, so colors must have room for all of
            // it.
            if (w == kPaletteCurrent) return intptr_t(currentColors());
            if (!colors) return 0;
            if (w == kPaletteSet) {
                Palette p;
                std::copy(colors, colors + p.size(), p.begin());
                setPalette(p);
            } else {
                std::copy(b_.palette.begin(), b_.palette.end(), colors);
            }
            return 0;
        }
        case twmSetDisplaySize:
            setDisplaySize(uint16_t(w), uint16_t(l));
            return 0;
        case twmGetCellSize:
            return intptr_t(cellSize());
        case twmSetBlinkTime:
            setBlinkTime(uint32_t(w));
            return 0;
        case twmSetPersistentMark:
            setPersistentMark(w != 0);
            return 0;
        case twmSetKeyEmulatorContext:
            keyContext_ = reinterpret_cast<void*>(l);
            return 0;
        case twmSetKeyEmulatorProc:
            keyProc_ = reinterpret_cast<KeyEmulatorProc>(l);
            return 0;
        case twmSetHalfDuplex:
            setHalfDuplex(w != 0);
            return 0;
        case twmGetPlanes:
            if (l) *reinterpret_cast<PlanePointers*>(l) = planes();
            return 0;
        case twmGetPageTop:
            return b_.pageTop;
        case twmCopy:
            copy();
            return 0;
        default:
            // Messages this switch does not handle go to defaultProc when one is set; otherwise
            // the result is 0.
            return defaultProc ? defaultProc(msg, w, l) : 0;
    }
}

void TerminalWindow::postStatus() {
    // Outside scrollback, w holds the cursor's page row in its low byte and its 1-based column in
    // the next byte, each capped at 255; in scrollback w stays 0. l holds the 1-based page top and
    // view column in 16 bits each. A cursor at page row 4, column 9 gives w = 0x0A04.
    uintptr_t w = 0;
    if (!scrollback_) {
        int32_t row = std::clamp<int32_t>(cursorPageRow(b_), 0, 0xFF);
        w = uintptr_t(row) | (uintptr_t(std::min<int32_t>(b_.cursorColumn + 1, 0xFF)) << 8);
    }
    intptr_t l = intptr_t(uint16_t(b_.pageTop + 1)) | (intptr_t(uint16_t(b_.viewColumn + 1)) << 16);
    platform::postMessage(target_, twmStatus, w, l);
}

void TerminalWindow::sendError(int32_t code) {
    // Only the low 16 bits of the code travel, so -2 arrives as 0xFFFE. Unlike postStatus, this
    // goes through sendMessage rather than a post.
    platform::sendMessage(target_, twmError, uintptr_t(uint16_t(code)), 0);
}

// ---- Port ----

void TerminalWindow::setPort(uint16_t handle) {
    // Only stores the handle; notifications start when twmRegisterPort calls registerPort.
    port_ = handle;
}

int32_t TerminalWindow::registerPort(int32_t passOn) {
    // passOn is forwarded as a flag and the available threshold is set to 1 byte; the first
    // negative result is returned as it stands.
    int32_t rc = PortAddNotify(port_, target_, nullptr, passOn != 0);
    if (rc < 0) return rc;
    rc = PortSetAvailThreshold(port_, 1);
    if (rc < 0) return rc;
    // What came while another user had the port (a transfer's host printing
    // its prompt as the transfer ends) was offered once already and is not
    // offered again until more arrives.
    const int32_t waiting = PortInUsed(port_);
    // Posting here instead of reading makes the catch-up read run through dispatch after
    // registration returns.
    if (waiting > 0) platform::postMessage(target_, twmDataAvailable, uintptr_t(waiting), 0);
    return rc;
}

int32_t TerminalWindow::unregisterPort() {
    return PortRemoveNotify(port_, target_, nullptr);
}

void TerminalWindow::dataAvailable(uint32_t count) {
    if (scrollback_) {
        // The bytes stay in the port until the user leaves the view.
        dataPending_ = true;
        return;
    }
    // Without a port nothing is read. A receiveHook that returns true has taken the notification,
    // and the bytes stay in the port for it.
    if (!port_) return;
    if (receiveHook && receiveHook(count)) return;
    // In blocks of what the port holds, at most count bytes in all.
    uint8_t block[4096];
    // Each block is the smallest of the remaining count, what the port reports ready, and 4096.
    // With count 10000 and 6000 ready, the loop reads 4096, then 1904, then stops when the port
    // reports none.
    while (count > 0) {
        int32_t ready = PortCharReady(port_);
        if (ready <= 0) break;
        auto n = uint16_t(std::min<uint32_t>({count, uint32_t(ready), uint32_t(sizeof block)}));
        if (PortGetBlock(port_, block, n) < 0) break;
        executeChars(b_, block, n);
        count -= n;
    }
    // A single flush after all blocks repaints and reports status once for the whole batch.
    flush();
}

void TerminalWindow::sendToPort(const uint8_t* data, size_t size) {
    // Nothing is sent without a port or for zero bytes. One call sends at most 65535 bytes, and
    // anything beyond that is not sent.
    if (!port_ || size == 0) return;
    PortPutBlock(port_, data, uint16_t(std::min<size_t>(size, 0xFFFF)));
}

void TerminalWindow::echo(uint8_t ch) {
    // Puts a byte through the emulator as if it had been received, for half-duplex local echo, and
    // repaints at once.
    executeChar(b_, ch);
    flush();
}

// ---- Buffer operations ----

void TerminalWindow::clear(bool all) {
    if (all)
        clearAll(b_);
    else
        clearPage(b_);
    flush();
}

int32_t TerminalWindow::resizeBuffer(uint16_t pageHeight, uint16_t rows, uint16_t columns) {
    // A nonzero rc from initBuffer is returned untouched. Only on success are the visible size and
    // scroll ranges recomputed for the current client area and the whole view repainted.
    int32_t rc = initBuffer(b_, rows, columns, pageHeight);
    if (rc == 0) {
        resized(clientW_, clientH_);
        if (view.invalidate) view.invalidate({0, 0, clientW_, clientH_}, true);
    }
    return rc;
}

void TerminalWindow::setColors(uint8_t foreground, uint8_t background) {
    terminal::setColors(b_, foreground, background);
}

void TerminalWindow::setMarkColors(uint8_t foreground, uint8_t background) {
    terminal::setMarkColors(b_, foreground, background);
}

void TerminalWindow::writeString(const uint8_t* data, size_t size) {
    // A null pointer is ignored; otherwise the bytes go through the emulator like received data
    // but are not sent to the port.
    if (!data) return;
    executeChars(b_, data, size);
    flush();
}

void TerminalWindow::flush() {
    const int32_t cw = b_.cellWidth, ch = b_.cellHeight;
    if (view.invalidate) {
        // Any pending scroll or a whole-buffer dirty flag repaints the entire client area.
        if (b_.pendingScroll != 0 || b_.dirty.all) {
            // A scroll moves the whole picture; the view coalesces the repaint.
            view.invalidate({0, 0, clientW_, clientH_}, true);
        } else if (b_.dirty.any) {
            const DirtyRect& d = b_.dirty;
            // Dirty cells are in buffer coordinates, and the view column and page top turn them
            // into pixels. With 8 by 12 cells, page top 5 and dirty columns 2 to 4 on row 10, the
            // rectangle is {16, 60, 40, 72}, which is then clipped to the client area.
            PixelRect r{(int32_t(d.left) - b_.viewColumn) * cw, (int32_t(d.top) - b_.pageTop) * ch,
                        (int32_t(d.right) + 1 - b_.viewColumn) * cw,
                        (int32_t(d.bottom) + 1 - b_.pageTop) * ch};
            r.left = std::max(r.left, 0);
            r.top = std::max(r.top, 0);
            r.right = std::min(r.right, clientW_);
            r.bottom = std::min(r.bottom, clientH_);
            if (!r.empty()) view.invalidate(r, false);
        }
    }
    // The dirty state is cleared only after it has become a repaint, so the next flush starts from
    // nothing; the caret and status then follow the cursor.
    clearPending(b_);
    updateCaret();
    postStatus();
}

TerminalSnapshot TerminalWindow::snapshot() {
    // Capture is stopped so buffered bytes reach the file, and its name is kept so restore can
    // reopen it in append mode. The copy's events are cleared so it holds no callbacks into this
    // window.
    TerminalSnapshot s;
    s.capturing = capturing();
    s.captureName = capture_.name;
    stopCapture();
    s.buffer = b_;
    s.buffer.events = ScreenEvents{};
    return s;
}

void TerminalWindow::restore(const TerminalSnapshot& s) {
    // Copying the buffer replaces its events, so they are bound again before anything can run the
    // emulator. A capture that was on resumes by appending to the same file.
    b_ = s.buffer;
    installEvents();
    if (s.capturing) capture(true, true, s.captureName);
    if (view.invalidate) view.invalidate({0, 0, clientW_, clientH_}, true);
}

void TerminalWindow::setPalette(const Palette& p) {
    b_.palette = p;
    if (view.invalidate) view.invalidate({0, 0, clientW_, clientH_}, true);
}

uint32_t TerminalWindow::currentColors() const {
    // Background goes in bits 16 and up, foreground in the low bits.
    return (uint32_t(b_.background) << 16) | b_.foreground;
}

void TerminalWindow::setDisplaySize(uint16_t columns, uint16_t rows) {
    // The requested cell count is turned into pixels at the current cell size, and resized runs
    // with that size whether or not the view honoured resizeClient; the scrolling region's bottom
    // is then reset to the page height.
    int32_t w = int32_t(columns) * b_.cellWidth, h = int32_t(rows) * b_.cellHeight;
    if (view.resizeClient) view.resizeClient(w, h);
    resized(w, h);
    b_.regionBottom = b_.PageHeight;
}

uint32_t TerminalWindow::cellSize() const {
    // Width goes in the high byte and height in the low byte: 8 by 12 cells give 0x080C.
    return (uint32_t(b_.cellWidth) << 8) | b_.cellHeight;
}

void TerminalWindow::setBlinkTime(uint32_t ms) {
    // The interval is kept and the timer restarted; a zero interval leaves blinking stopped.
    blinkMs_ = ms;
    platform::killTimer(target_, kBlinkTimerId);
    if (ms) platform::setTimer(target_, kBlinkTimerId, ms);
}

void TerminalWindow::setKeyEmulator(KeyEmulatorProc proc, void* context) {
    keyProc_ = proc;
    keyContext_ = context;
}

PlanePointers TerminalWindow::planes() {
    // Returns an empty set when the buffer has no planes; otherwise settlePlanes runs first, and
    // the pointers refer to the buffer's own storage.
    if (!hasPlanes(b_)) return {};
    settlePlanes(b_);
    return {b_.chars.data(), b_.shown.data(), b_.attrs.data()};
}

// ---- Capture ----

int32_t TerminalWindow::capture(bool on, bool append, const std::string& fileName) {
    // Works as a toggle: any call while capturing, or with on false, only stops the capture and
    // returns its result.
    if (capturing() || !on) return stopCapture();
    try {
        // The buffer is reserved before any file is opened, so a lack of memory is reported as
        // ecOutOfMemory without creating a file.
        capture_.buf.clear();
        capture_.buf.reserve(kCaptureBufferSize);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    std::string name = fileName.empty() ? kDefaultCaptureName : fileName;
    if (name.size() > kMaxCaptureName) return ecBadArgument;
    std::FILE* f = nullptr;
    if (append) {
        // Append opens the file read-write and seeks to the end, so existing text stays. A new
        // file is created only when ioError maps the failure to -ecFileNotFound; other failures
        // fall to the error path.
        f = std::fopen(name.c_str(), "r+b");
        if (f) {
            std::fseek(f, 0, SEEK_END);
        } else if (ioError(errno) == -ecFileNotFound) {
            f = std::fopen(name.c_str(), "wb");
        }
    } else {
        f = std::fopen(name.c_str(), "wb");
    }
    if (!f) {
        // The error number is taken before anything else can change errno, and the reserved buffer
        // is released.
        int32_t code = -ioError(errno);
        capture_.buf = {};
        return code;
    }
    capture_.file = f;
    capture_.name = name;
    return 0;
}

void TerminalWindow::captureChar(uint8_t ch) {
    if (!capturing()) return;
    // Bytes gather in memory and are written once the buffer reaches kCaptureBufferSize.
    capture_.buf.push_back(ch);
    if (capture_.buf.size() >= kCaptureBufferSize) writeCaptureBuffer();
}

int32_t TerminalWindow::writeCaptureBuffer() {
    if (!capturing() || capture_.buf.empty()) return 0;
    // errno is cleared so that a short write which sets nothing reports ecShortWrite rather than a
    // stale error.
    errno = 0;
    size_t n = std::fwrite(capture_.buf.data(), 1, capture_.buf.size(), capture_.file);
    int32_t code = 0;
    if (n < capture_.buf.size())
        code = errno ? -ioError(errno) : ecShortWrite;
    else if (std::fflush(capture_.file) != 0)
        code = errno == ENOSPC || errno == 0 ? ecShortWrite : -ioError(errno);
    if (code != 0) {
        // The session goes on without the capture; the user is told once.
        std::fclose(capture_.file);
        capture_.file = nullptr;
        capture_.buf = {};
        sendError(code);
        return code;
    }
    // On success the buffer is emptied but keeps its reserved capacity.
    capture_.buf.clear();
    return 0;
}

int32_t TerminalWindow::stopCapture() {
    if (!capturing()) return 0;
    // A failed write has already closed the file and reported itself. A close error is reported
    // only when the write succeeded.
    int32_t rc = writeCaptureBuffer();
    if (!capture_.file) return rc;  // the write failed and closed it
    errno = 0;
    if (std::fclose(capture_.file) != 0 && rc == 0) rc = -ioError(errno);
    capture_.file = nullptr;
    capture_.buf = {};
    return rc;
}

// ---- View, caret, scrolling ----

int32_t TerminalWindow::setFont(const CellMetrics& m) {
    // Proportional or zero-sized fonts are refused with 0 and change nothing; 1 means the cell
    // size was applied.
    if (!m.fixedPitch || m.width == 0 || m.height == 0) return 0;
    setCellSize(b_, m.width, m.height, uint32_t(std::max(clientW_, 0)),
                uint32_t(std::max(clientH_, 0)));
    refreshScrollRanges();
    // The caret is hidden and then placed afresh, so it takes the new cell size.
    if (focused_ && view.caret) view.caret(0, 0, false);
    updateCaret();
    if (view.invalidate) view.invalidate({0, 0, clientW_, clientH_}, true);
    return 1;
}

void TerminalWindow::resized(int32_t clientWidth, int32_t clientHeight) {
    // Negative sizes count as zero. Visible rows and columns are whole cells, capped at 65535: a
    // 300-pixel client with 12-pixel cells shows 25 rows.
    clientW_ = std::max(clientWidth, 0);
    clientH_ = std::max(clientHeight, 0);
    uint16_t oldRows = b_.visibleRows;
    setVisibleSize(b_, uint16_t(std::min<int32_t>(clientH_ / b_.cellHeight, 0xFFFF)),
                   uint16_t(std::min<int32_t>(clientW_ / b_.cellWidth, 0xFFFF)));
    // Fewer rows: the page top follows the cursor down so it stays in view.
    if (!scrollback_ && b_.visibleRows < oldRows) {
        // For example, 25 rows shrink to 20 with page top 0 and cursor row 22. Then d is 5 and
        // room is 3, so the page top becomes 3 and row 22 is the last visible row.
        int32_t d = oldRows - b_.visibleRows;
        int32_t room = std::max<int32_t>(0, b_.cursorRow - (b_.pageTop + b_.visibleRows - 1));
        b_.pageTop += std::min(d, room);
    }
    refreshScrollRanges();
}

void TerminalWindow::maxClientSize(int32_t& width, int32_t& height) const {
    // The pixel size that shows the whole page at the current cell size.
    width = int32_t(b_.Columns) * b_.cellWidth;
    height = int32_t(b_.PageHeight) * b_.cellHeight;
}

void TerminalWindow::focusChanged(bool focused) {
    focused_ = focused;
    // Gaining focus restores the caret, repaints and reports status; losing it only hides the
    // caret.
    if (focused) {
        updateCaret();
        if (view.invalidate) view.invalidate({0, 0, clientW_, clientH_}, false);
        postStatus();
    } else if (view.caret) {
        view.caret(0, 0, false);
    }
}

void TerminalWindow::updateCaret() {
    if (!focused_ || !view.caret) return;
    // On a double-size row each cell is two columns wide, so cursor column 5 puts the caret at
    // column 10. The caret is shown only outside scrollback.
    const int32_t column = rowSize(b_.cursorRow) == kLineSingle ? int32_t(b_.cursorColumn)
                                                                 : 2 * int32_t(b_.cursorColumn);
    view.caret((column - b_.viewColumn) * b_.cellWidth,
               (int32_t(b_.cursorRow) - b_.pageTop) * b_.cellHeight, !scrollback_);
}

int32_t TerminalWindow::verticalPosition() const {
    // In scrollback the position is the page top itself. Otherwise it comes from the distance d
    // from the page top to the highest row: with page height 25, highest row 30 and page top 10, d
    // is 20 and the position is 4. A d beyond the page height gives d - 1.
    if (scrollback_) return b_.pageTop;
    int32_t d = int32_t(b_.highestRow) - b_.pageTop;
    return d <= b_.PageHeight ? (b_.PageHeight - d) - 1 : d - 1;
}

void TerminalWindow::refreshScrollRanges() {
    if (!view.scrollBar) return;
    int32_t H = b_.highestRow, v = b_.visibleRows;
    // The vertical bar always shows in scrollback; otherwise a bar shows only when its auto style
    // is set and the page or the columns do not fit. Which bars show is kept for the position
    // updates in scrollRows and scrollColumns.
    bool pageFits = b_.visibleRows >= b_.PageHeight;
    bool colsFit = b_.visibleColumns >= b_.Columns;
    bool showV = scrollback_ || ((style_ & twsAutoVScroll) && !pageFits);
    bool showH = (style_ & twsAutoHScroll) && !colsFit;
    vBar_ = showV;
    hBar_ = showH;
    // In scrollback the range lets the last visible row reach the highest row: highest row 100
    // with 25 visible rows gives 76. Otherwise the range is the number of page rows that do not
    // fit.
    int32_t vmax = scrollback_ ? (H >= v ? H - v + 1 : H) : b_.PageHeight - v;
    view.scrollBar(1, showV, std::max(vmax, 0), verticalPosition());
    view.scrollBar(0, showH, std::max<int32_t>(b_.Columns - b_.visibleColumns, 0), b_.viewColumn);
}

void TerminalWindow::scrollRows(int32_t n) {
    const int32_t H = b_.highestRow, v = b_.visibleRows, t = b_.pageTop;
    // Upward, outside scrollback, nothing moves once the rows from the page top to the highest row
    // fill a page, and the page top never goes below 0.
    if (n < 0) {
        if (!scrollback_ && (H - t + 1) >= b_.PageHeight) return;
        n = std::max(n, -t);
    } else if (n > 0) {
        if (H < t + v) return;
        n = std::min(n, H - v + 1 - t);
    }
    if (n == 0) return;
    b_.pageTop += n;
    // pendingScroll is adjusted so that flush repaints the whole picture. The scroll bar gets only
    // a new position, with -1 passed as its range.
    b_.pendingScroll -= n;
    if (view.scrollBar) view.scrollBar(1, vBar_, -1, verticalPosition());
    flush();
}

void TerminalWindow::scrollColumns(int32_t n) {
    // The view column stays between 0 and Columns minus the visible columns: with 132 columns, 80
    // visible, view column 40 and n of 20, the view moves by 12. Every visible cell shifts, so all
    // of them are marked dirty.
    if (n < 0) n = std::max<int32_t>(n, -int32_t(b_.viewColumn));
    if (n > 0) n = std::min<int32_t>(n, int32_t(b_.Columns) - b_.visibleColumns - b_.viewColumn);
    if (n == 0) return;
    b_.viewColumn = uint16_t(b_.viewColumn + n);
    b_.dirty.all = true;
    if (view.scrollBar) view.scrollBar(0, hBar_, -1, b_.viewColumn);
    flush();
}

void TerminalWindow::scrollBarRequest(bool vertical, ScrollRequest req, int32_t thumb) {
    // Page steps are whole page heights. Top and Bottom become distances that scrollRows and
    // scrollColumns clamp, so a horizontal Bottom asks for Columns and ends at the rightmost
    // column.
    const int32_t P = b_.PageHeight;
    int32_t n = 0;
    switch (req) {
        case ScrollRequest::LineUp:
            n = -1;
            break;
        case ScrollRequest::LineDown:
            n = 1;
            break;
        case ScrollRequest::PageUp:
            n = -P;
            break;
        case ScrollRequest::PageDown:
            n = P;
            break;
        case ScrollRequest::Thumb:
            if (!vertical)
                n = thumb - b_.viewColumn;
            else if (scrollback_)
                n = thumb - b_.pageTop;
            else
                n = thumb - (P - 1) - (int32_t(b_.highestRow) - b_.pageTop);
            break;
        case ScrollRequest::Top:
            n = vertical ? -b_.pageTop : -int32_t(b_.viewColumn);
            break;
        case ScrollRequest::Bottom:
            n = vertical ? int32_t(b_.highestRow) - b_.visibleRows + 1 - b_.pageTop
                         : int32_t(b_.Columns);
            break;
    }
    if (vertical)
        scrollRows(n);
    else
        scrollColumns(n);
}

void TerminalWindow::toggleScrollback() {
    // Entering scrollback saves the cursor, view column, page top and client size. The size is
    // recorded again after refreshScrollRanges, whose scroll-bar changes may resize the client,
    // and the caret is hidden while browsing.
    if (!scrollback_) {
        scrollback_ = true;
        saved_.cursorColumn = b_.cursorColumn;
        saved_.cursorRow = b_.cursorRow;
        saved_.viewColumn = b_.viewColumn;
        saved_.pageTop = b_.pageTop;
        saved_.pageFits = int32_t(b_.PageHeight) * b_.cellHeight <= clientH_ &&
                          int32_t(b_.Columns) * b_.cellWidth <= clientW_;
        saved_.clientW = clientW_;
        saved_.clientH = clientH_;
        refreshScrollRanges();
        saved_.clientAfterW = clientW_;
        saved_.clientAfterH = clientH_;
        if (view.caret) view.caret(0, 0, false);
    } else {
        scrollback_ = false;
        // Leaving restores the earlier client size only when the size is still the one recorded on
        // entry, so a resize the user made during scrollback is kept.
        bool unchanged = clientW_ == saved_.clientAfterW && clientH_ == saved_.clientAfterH;
        refreshScrollRanges();
        if (unchanged && (clientW_ != saved_.clientW || clientH_ != saved_.clientH) &&
            view.resizeClient)
            view.resizeClient(saved_.clientW, saved_.clientH);
        b_.cursorColumn = saved_.cursorColumn;
        b_.cursorRow = saved_.cursorRow;
        b_.viewColumn = saved_.viewColumn;
        b_.pageTop = saved_.pageTop;
        if (view.invalidate) view.invalidate({0, 0, clientW_, clientH_}, true);
        updateCaret();
        // Data held back while browsing is offered again by posting twmDataAvailable with the
        // count the port reports.
        if (dataPending_) {
            dataPending_ = false;
            int32_t waiting = port_ ? PortInUsed(port_) : 0;
            if (waiting > 0)
                platform::postMessage(target_, twmDataAvailable, uintptr_t(waiting), 0);
        }
    }
    postStatus();
}

// ---- Keyboard ----

void TerminalWindow::keyDown(uint16_t virtualKey, uint16_t modifiers, bool extended) {
    if (scrollback_) {
        // In scrollback, keys only move the view and nothing is sent; keys without a scroll
        // meaning are dropped.
        lastKeyMapped_ = false;
        switch (virtualKey) {
            case vkPrior:
                scrollRows(-b_.visibleRows);
                return;
            case vkNext:
                scrollRows(b_.visibleRows);
                return;
            case vkHome:
                scrollColumns(-int32_t(b_.Columns));
                return;
            case vkEnd: {
                // End finds the last non-blank cell on the cursor row, or -1 when all cells are
                // blank, and scrolls by its distance from the cursor column, which scrollColumns
                // clamps.
                int32_t last = -1;
                uint32_t row = uint32_t(b_.cursorRow) * b_.Columns;
                for (int32_t c = b_.Columns - 1; c >= 0; --c)
                    if (b_.chars[row + uint32_t(c)] != kBlank) {
                        last = c;
                        break;
                    }
                scrollColumns(1 + last - b_.cursorColumn);
                return;
            }
            case vkUp:
                scrollRows(-1);
                return;
            case vkDown:
                scrollRows(1);
                return;
            case vkLeft:
                scrollColumns(-1);
                return;
            case vkRight:
                scrollColumns(1);
                return;
            default:
                return;
        }
    }
    // lastKeyMapped_ is cleared for every key so that keyChar can tell whether this keystroke was
    // already sent.
    lastKeyMapped_ = false;
    if (!keyProc_) return;
    key_ = KeyRecord{};
    key_.virtualKey = virtualKey;
    key_.modifiers = modifiers;
    key_.extended = extended;
    // The key state shows each held modifier and the key itself as down, for keyProc_ to consult.
    // Only a record with found set produces output, cut to kMaxMappedSequence bytes.
    if (modifiers & kmShift) key_.keyState[vkShift] = kKeyDownBit;
    if (modifiers & kmCtrl) key_.keyState[vkControl] = kKeyDownBit;
    if (modifiers & kmAlt) key_.keyState[vkMenu] = kKeyDownBit;
    key_.keyState[virtualKey & 0xFF] = kKeyDownBit;
    keyProc_(keyContext_, virtualKey, key_);
    if (!key_.found) return;
    sendKeySequence(key_.mapped.substr(0, kMaxMappedSequence));
}

void TerminalWindow::sendKeySequence(const std::string& seq) {
    lastKeyMapped_ = true;
    size_t n = seq.size();
    // In full duplex the sequence goes out in one block. In half duplex each byte is sent and then
    // echoed, and each echo flushes, so the screen follows byte by byte.
    if (!halfDuplex_) {
        sendToPort(reinterpret_cast<const uint8_t*>(seq.data()), n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = uint8_t(seq[i]);
        sendToPort(&c, 1);
        echo(c);
    }
}

void TerminalWindow::keyChar(uint8_t ch) {
    // A mapped keystroke already sent its sequence.
    if (keyProc_ && lastKeyMapped_) return;
    sendToPort(&ch, 1);
    if (halfDuplex_) echo(ch);
}

// ---- Marking ----

CellPos TerminalWindow::cellAt(int32_t x, int32_t y) const {
    x = std::max(x, 0);
    y = std::max(y, 0);
    const int32_t cw = b_.cellWidth, ch = b_.cellHeight;
    // A pixel on a cell's right or bottom edge counts toward the cell before it: with 8-pixel
    // cells, x = 16 is column 1 and x = 17 is column 2.
    int32_t c = x / cw - (x > 0 && x % cw == 0 ? 1 : 0);
    int32_t r = y / ch - (y > 0 && y % ch == 0 ? 1 : 0);
    // A double-size row shows each of its cells two cells wide.
    if (rowSize(b_.pageTop + r) != kLineSingle) return {(b_.viewColumn + c) / 2, b_.pageTop + r};
    return {b_.viewColumn + c, b_.pageTop + r};
}

uint8_t TerminalWindow::rowSize(int32_t row) const {
    // Rows are single-size unless the wide planes exist, the row is in range and the view reports
    // Unicode text; only then is lineSize consulted.
    if (!hasWidePlanes(b_) || row < 0 || row >= b_.Rows) return kLineSingle;
    if (!view.unicodeText || !view.unicodeText()) return kLineSingle;
    return b_.lineSize[size_t(row)];
}

void TerminalWindow::updateSelection(CellPos c) {
    // The anchor and the new cell are ordered into start and end, and a cell equal to the anchor
    // leaves both unchanged. The whole client is repainted each time.
    const CellPos a = anchor_;
    if ((c.row == a.row && c.column > a.column) || c.row > a.row) {
        selStart_ = a;
        selEnd_ = c;
    } else if ((c.row == a.row && c.column < a.column) || c.row < a.row) {
        selStart_ = c;
        selEnd_ = a;
    }
    if (view.invalidate) view.invalidate({0, 0, clientW_, clientH_}, false);
}

void TerminalWindow::mouseDown(int32_t x, int32_t y, bool shift) {
    CellPos c = cellAt(x, y);
    // Shift extends from the existing anchor. A plain click sets a new anchor with an empty
    // selection, and it repaints at once only without persistentMark_.
    if (shift) {
        marking_ = true;
        marked_ = false;
        updateSelection(c);
    } else {
        marked_ = false;
        autoScrolling_ = false;
        marking_ = true;
        anchor_ = selStart_ = selEnd_ = c;
        if (!persistentMark_) updateSelection(c);
    }
    // The mark timer drives auto-scrolling, and capturing the mouse keeps moves beyond the client
    // area coming to mouseMove.
    platform::setTimer(target_, kMarkTimerId, kMarkTimerMs);
    if (view.captureMouse) view.captureMouse(true);
}

void TerminalWindow::mouseMove(int32_t x, int32_t y) {
    if (!marking_) return;
    // When the pointer is outside the client vertically, the timer takes over scrolling, and the
    // selection waits for the next tick or a move back in.
    if (y < 0 || y > clientH_) {
        autoScrolling_ = true;
        return;
    }
    autoScrolling_ = false;
    updateSelection(cellAt(std::clamp(x, 0, clientW_), std::clamp(y, 0, clientH_)));
}

void TerminalWindow::mouseUp() {
    if (view.captureMouse) view.captureMouse(false);
    platform::killTimer(target_, kMarkTimerId);
    autoScrolling_ = false;
    if (!marking_) return;
    marking_ = false;
    // A click without a drag selects nothing: a copy after it must not
    // replace the clipboard with an empty line.
    marked_ = selStart_.row != selEnd_.row || selStart_.column != selEnd_.column;
}

void TerminalWindow::markTimer() {
    if (!autoScrolling_ || !view.mousePosition) return;
    int32_t x = 0, y = 0;
    view.mousePosition(x, y);
    // Above the top, the view scrolls one row per tick, or kFastScrollRows when the pointer is
    // more than kFastScrollPixels beyond; below works the same way. The selection end is pinned to
    // the edge that was passed.
    if (y < 0) {
        scrollRows(y < -kFastScrollPixels ? -kFastScrollRows : -1);
        y = 0;
    } else if (y > clientH_) {
        scrollRows(y - clientH_ <= kFastScrollPixels ? 1 : kFastScrollRows);
        y = clientH_;
    }
    updateSelection(cellAt(std::clamp(x, 0, clientW_), y));
}

std::string TerminalWindow::selectedText(bool codepoints) const {
    std::string out;
    if (!hasPlanes(b_)) return out;
    const bool wide = codepoints && hasWidePlanes(b_);
    // Rows are clamped to the buffer, and every row, the last included, ends in CRLF. The end
    // column is exclusive: a selection from row 2 column 5 to row 3 column 3 takes row 2 from
    // column 5 to its end and row 3 columns 0 to 2.
    int32_t firstRow = std::clamp<int32_t>(selStart_.row, 0, b_.Rows - 1);
    int32_t lastRow = std::clamp<int32_t>(selEnd_.row, 0, b_.Rows - 1);
    for (int32_t r = firstRow; r <= lastRow; ++r) {
        int32_t from = r == selStart_.row ? selStart_.column : 0;
        int32_t to = r == selEnd_.row ? selEnd_.column : b_.Columns;
        from = std::clamp<int32_t>(from, 0, b_.Columns);
        to = std::clamp<int32_t>(to, from, b_.Columns);
        const uint32_t first = uint32_t(r) * b_.Columns;
        if (wide) {
            const uint32_t* row = b_.wide.data() + first;
            while (to > from && row[to - 1] == kBlank) --to;
            // The right half of a wide character adds nothing; a mark that
            // starts on it still copies nothing of the character.
            for (int32_t c = from; c < to; ++c)
                if (row[c] != kWideTail) appendCodepointUtf8(out, row[c]);
        } else {
            const uint8_t* row = b_.chars.data() + first;
            // The blanks that pad a row out to the screen's width are not text.
            while (to > from && row[to - 1] == kBlank) --to;
            out.append(reinterpret_cast<const char*>(row + from), size_t(to - from));
        }
        out += "\r\n";
    }
    return out;
}

void TerminalWindow::copy() {
    // Only a selection made by dragging is copied; a failed allocation or clipboard write is
    // reported as ecOutOfMemory.
    if (!marked_) return;
    std::string text;
    try {
        text = selectedText(view.unicodeText && view.unicodeText());
    } catch (const std::bad_alloc&) {
        sendError(ecOutOfMemory);
        return;
    }
    if (view.setClipboard && !view.setClipboard(text)) sendError(ecOutOfMemory);
}

// ---- Timers, blink ----

void TerminalWindow::timer(uint32_t id) {
    if (id == kBlinkTimerId)
        blink();
    else if (id == kMarkTimerId)
        markTimer();
}

void TerminalWindow::blink() {
    // Toggles blinking cells in the visible rows between their written colours and a
    // background-only byte: written 0x1E shows 0x11 in the hidden phase. Only the bounding
    // rectangle of the blinking cells is repainted, and blinkHidden flips after the pass.
    if (!hasPlanes(b_)) return;
    const uint32_t cols = b_.Columns;
    uint32_t first = uint32_t(b_.pageTop) * cols;
    uint32_t end = std::min<uint32_t>(first + uint32_t(b_.visibleRows) * cols, b_.cellCount);
    int32_t top = INT32_MAX, bottom = -1, left = INT32_MAX, right = -1;
    for (uint32_t i = first; i < end; ++i) {
        if (!(b_.attrs[i] & attrBlink)) continue;
        uint8_t bg = b_.written[i] >> 4;
        b_.shown[i] = b_.blinkHidden ? b_.written[i] : uint8_t((bg << 4) | bg);
        int32_t r = int32_t(i / cols) - b_.pageTop, c = int32_t(i % cols) - b_.viewColumn;
        top = std::min(top, r);
        bottom = std::max(bottom, r);
        left = std::min(left, c);
        right = std::max(right, c);
    }
    if (bottom >= 0 && view.invalidate)
        view.invalidate({left * b_.cellWidth, top * b_.cellHeight, (right + 1) * b_.cellWidth,
                         (bottom + 1) * b_.cellHeight},
                        false);
    b_.blinkHidden = !b_.blinkHidden;
}

// ---- Painting ----

void TerminalWindow::paint(const PixelRect& r,
                           const std::function<void(const TextRun&)>& draw) const {
    // The pixel rectangle is turned into a range of visible cells. Each screen row maps to buffer
    // row pageTop + sr, and rows outside the buffer are skipped.
    if (r.empty() || !hasPlanes(b_)) return;
    const int32_t cw = b_.cellWidth, ch = b_.cellHeight;
    int32_t col0 = std::max(r.left, 0) / cw;
    int32_t col1 = std::min<int32_t>((r.right - 1) / cw, b_.visibleColumns - 1);
    int32_t row0 = std::max(r.top, 0) / ch;
    int32_t row1 = (r.bottom - 1) / ch;
    if (col1 < col0) return;
    const bool sel = marking_ || marked_;
    for (int32_t sr = row0; sr <= row1; ++sr) {
        int32_t br = b_.pageTop + sr;
        if (br < 0 || br >= b_.Rows) continue;
        // A double-size row: buffer column c shows at columns 2c and 2c + 1.
        const uint8_t size = rowSize(br);
        const int32_t scale = size == kLineSingle ? 1 : 2;
        // On a double-size row the columns are halved: in an 80-column buffer, view column 0 and
        // screen columns 0 to 79 cover buffer columns 0 to 39.
        int32_t first = (b_.viewColumn + col0) / scale;
        int32_t last = std::min<int32_t>((b_.viewColumn + col1) / scale,
                                         std::max(b_.Columns / scale, 1) - 1);
        if (first > last) continue;
        // The marked columns of this row, [markFrom, markTo).
        int32_t markFrom = 0, markTo = 0;
        if (sel && br >= selStart_.row && br <= selEnd_.row) {
            markFrom = br == selStart_.row ? selStart_.column : 0;
            // A row the selection passes through is marked from its start column, or 0, up to its
            // end column, or past the last drawn cell.
            markTo = br == selEnd_.row ? selEnd_.column : last + 1;
        }
        const uint32_t base = uint32_t(br) * b_.Columns;
        int32_t c = first;
        while (c <= last) {
            bool marked = c >= markFrom && c < markTo;
            uint8_t colors = b_.shown[base + uint32_t(c)];
            uint8_t underline = b_.attrs[base + uint32_t(c)] & attrUnderline;
            int32_t e = c + 1;
            const bool wide = hasWidePlanes(b_);
            // A run grows while its cells share mark state, underline and, when unmarked, shown
            // colour. With wide planes, the xterm colours and the full attributes must match as
            // well.
            while (e <= last) {
                bool m = e >= markFrom && e < markTo;
                if (m != marked) break;
                if (!m && b_.shown[base + uint32_t(e)] != colors) break;
                if ((b_.attrs[base + uint32_t(e)] & attrUnderline) != underline) break;
                if (wide && (b_.wideFg[base + uint32_t(e)] != b_.wideFg[base + uint32_t(c)] ||
                             b_.wideBg[base + uint32_t(e)] != b_.wideBg[base + uint32_t(c)] ||
                             b_.attrs[base + uint32_t(e)] != b_.attrs[base + uint32_t(c)]))
                    break;
                ++e;
            }
            TextRun run;
            // On a double-size row each buffer column sits at twice its index: cell 3, with view
            // column 0 and 8-pixel cells, starts at x = 48.
            run.x = (scale * c - b_.viewColumn) * cw;
            run.y = sr * ch;
            run.lineSize = size;
            run.text.assign(reinterpret_cast<const char*>(b_.chars.data() + base + uint32_t(c)),
                            size_t(e - c));
            // Marked runs take the mark colours from the palette; other runs split the shown byte,
            // with the background in the high nibble.
            if (marked) {
                run.foreground = b_.palette[b_.markForeground & 0x0F];
                run.background = b_.palette[b_.markBackground & 0x0F];
            } else {
                run.foreground = b_.palette[colors & 0x0F];
                run.background = b_.palette[colors >> 4];
            }
            run.attributes = b_.attrs[base + uint32_t(c)];
            if (wide) {
                const uint32_t first = base + uint32_t(c);
                run.codepoints.assign(b_.wide.begin() + first,
                                      b_.wide.begin() + base + uint32_t(e));
                if (marked) {
                    run.wideForeground = run.foreground;
                    run.wideBackground = run.background;
                } else {
                    // Wide runs take the first cell's xterm colours. Reverse video swaps them
                    // unless the whole screen is reversed too, and invisible or blink-hidden text
                    // takes the background as its foreground.
                    uint32_t fg = xtermRgb(b_, b_.wideFg[first], true);
                    uint32_t bg = xtermRgb(b_, b_.wideBg[first], false);
                    bool reverse = (run.attributes & attrReverse) != 0;
                    if (reverse != xtermReverseScreen(b_)) std::swap(fg, bg);
                    if (run.attributes & attrInvisible) fg = bg;
                    if ((run.attributes & attrBlink) && b_.blinkHidden) fg = bg;
                    run.wideForeground = fg;
                    run.wideBackground = bg;
                }
            }
            draw(run);
            c = e;
        }
    }
}

}  // namespace tvx::terminal
