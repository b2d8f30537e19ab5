// TTvxCustomTerminal, TTvxCustomBPTerminal, TTvxBPTerminal: the terminal
// component over the terminal window.
//
// It owns the terminal window (terminal/terminalwindow.h), binds it to a port
// component, an emulator and a keyboard hook, keeps the buffer geometry,
// colours, font, capture, scrollback and echo in properties, and turns the
// window's notices into events. Whatever shows it on screen (the Qt widget)
// measures fonts through MeasureFont and forwards input to Window().
//
// Threads: main thread only. The port's notices (port opened, port closing,
// data available, triggers) reach the window's message target on the main
// thread; the events fire there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "components/TvComponent.h"
#include "components/TvPort.h"
#include "components/TvProtocol.h"
#include "terminal/emulator.h"
#include "terminal/keyboardemulator.h"
#include "terminal/terminalwindow.h"

namespace tvx {

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
enum TAutoScroll { asNone, asHorizontal, asVertical, asBoth };
enum TIntegralSize { isNone, isWidth, isHeight, isBoth };
enum TCaptureMode { cmOff, cmOn, cmAppend };
enum TFontPitch { fpDefault, fpVariable, fpFixed };

// Colours as the settings keep them: 0x00BBGGRR.
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clSilver = 0xC0C0C0;

constexpr int kFontPixelsPerInch = 96;
constexpr const char* kDefaultTerminalFont = "Terminal";
constexpr int kDefaultTerminalFontSize = 9;

struct TTerminalFont {
    std::string Name = kDefaultTerminalFont;
    int Height = -12;  // pixels; negative: character height
    TColor Color = clSilver;
    bool Bold = false;
    bool Italic = false;
    TFontPitch Pitch = fpFixed;

    int Size() const;  // points
    void SetSize(int points);
    bool operator==(const TTerminalFont&) const = default;
};

// Defaults of the published properties.
constexpr uint16_t kTermDefaultRows = 200;
constexpr uint16_t kTermDefaultColumns = 80;
constexpr uint16_t kTermDefaultPageHeight = 25;
constexpr uint16_t kTermDefaultDisplayRows = 15;
constexpr uint16_t kTermDefaultDisplayColumns = 40;
constexpr const char* kDefaultCaptureFile = "TVX.CAP";
constexpr uint16_t kTermDefaultBlinkTime = 550;
constexpr int kTermDefaultPixels = 200;
constexpr uintptr_t kRegisterPassOn = 1;

class TTvxCustomTerminal;
using TTerminalStatusEvent = std::function<void(TTvxCustomTerminal* CP, uint8_t Row, uint8_t Col,
                                                uint16_t BufRow, uint16_t BufCol)>;
using TTerminalErrorEvent = std::function<void(TTvxCustomTerminal* CP, uint16_t ErrorCode)>;
using TTerminalCursorPosReportEvent =
    std::function<void(TTvxCustomTerminal* CP, int XPos, int YPos)>;
using TTerminalNotifyEvent = std::function<void(TTvxCustomTerminal* Sender)>;

class TTvxCustomTerminal : public TTvxComponent {
  public:
    explicit TTvxCustomTerminal(TTvxComponent* owner = nullptr);
    ~TTvxCustomTerminal() override;

    // The window, made at its first need.
    terminal::TerminalWindow& Window();
    intptr_t Perform(uint32_t msg, uintptr_t w = 0, intptr_t l = 0);

    // ---- Properties ----
    TTvxCustomComPort* ComPort() const { return comPort_; }
    void SetComPort(TTvxCustomComPort* p);
    bool doorway = false;
    bool Active() const { return active_; }
    void SetActive(bool on);
    TScrollStyle ScrollBars() const { return scrollBars_; }
    void SetScrollBars(TScrollStyle s);
    TAutoScroll AutoScroll() const { return autoScroll_; }
    void SetAutoScroll(TAutoScroll a);
    TIntegralSize IntegralSize() const { return integral_; }
    void SetIntegralSize(TIntegralSize i);
    bool Scrollback() const { return scrollback_; }
    void SetScrollback(bool on);
    terminal::TTvxCustomEmulator* Emulator() const { return emulator_; }
    void SetEmulator(terminal::TTvxCustomEmulator* e);
    uint16_t Rows() const { return rows_; }
    void SetRows(uint16_t v);
    uint16_t Columns() const { return columns_; }
    void SetColumns(uint16_t v);
    uint16_t PageHeight() const { return pageHeight_; }
    void SetPageHeight(uint16_t v);
    uint16_t DisplayRows();
    void SetDisplayRows(uint16_t v);
    uint16_t DisplayColumns();
    void SetDisplayColumns(uint16_t v);
    const std::string& CaptureFile() const { return captureFile_; }
    void SetCaptureFile(const std::string& name);
    TCaptureMode Capture() const { return capture_; }
    void SetCapture(TCaptureMode m);
    TColor Color() const { return color_; }
    void SetColor(TColor c);
    const TTerminalFont& Font() const { return font_; }
    void SetFont(const TTerminalFont& f);
    bool WantTabs() const { return wantTabs_; }
    void SetWantTabs(bool on);
    uint16_t BlinkTime() const { return blinkTime_; }
    void SetBlinkTime(uint16_t ms);
    bool PersistentMark() const { return persistentMark_; }
    void SetPersistentMark(bool on);
    bool HalfDuplex() const { return halfDuplex_; }
    void SetHalfDuplex(bool on);
    // The keyboard emulator, installed as the window's keyboard hook; one
    // already used by another terminal leaves the property none.
    terminal::TTvxCustomKeyboardEmulator* KeyBoardEmu() const { return keyEmu_; }
    void SetKeyBoardEmu(terminal::TTvxCustomKeyboardEmulator* k);
    // Any other keyboard hook (clears KeyBoardEmu).
    void SetKeyEmulatorHook(terminal::KeyEmulatorProc proc, void* context);

    // The outer size in pixels (Width and Height of the control).
    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetBounds(int width, int height);

    // ---- Events ----
    TTerminalStatusEvent OnTerminalStatus;
    TTerminalErrorEvent OnTerminalError;
    TTerminalCursorPosReportEvent OnCursorPosReport;

    // Measures a font for the window; the view installs it. Without one a
    // cell is half the character height wide.
    std::function<bool(const TTerminalFont& f, terminal::CellMetrics& m)> MeasureFont;

    // ---- Methods ----
    void ClearWindow();
    void ClearBuffer();
    void WriteString(const std::string& text);
    void FlushDisplay();
    void CopyToClipboard();
    int32_t DisplayToBufferRow(int32_t n);
    std::string GetBufferLine(int32_t row);
    const terminal::PlanePointers& Planes() const { return planes_; }

    // Doorway mode: the two bytes a key sends, or false. altChar is the
    // character of an Alt key as the platform re-sends it (0 for none); the
    // function-key table goes by the virtual key. The two never overlap, so
    // Alt+P sends its Alt-letter code and not F1's.
    static bool DoorwayKeyDownBytes(uint16_t virtualKey, char16_t altChar, uint16_t modifiers,
                                    uint8_t out[2]);
    static bool DoorwayKeyUpBytes(uint16_t virtualKey, uint8_t out[2]);
    // Key down and up from the view: true when consumed here.
    bool KeyDown(uint16_t virtualKey, char16_t altChar, uint16_t modifiers);
    void KeyUp(uint16_t virtualKey);

  protected:
    virtual void TerminalStatus(uint8_t row, uint8_t col, uint16_t bufRow, uint16_t bufCol);
    virtual void TerminalError(uint16_t code);
    virtual void CursorPosReport(int x, int y);
    virtual intptr_t WndProc(uint32_t msg, uintptr_t w, intptr_t l);
    void Loaded() override;
    void Notification(TTvxComponent* c, Operation op) override;
    virtual void CreateWnd();
    void RecreateWnd();
    // The window when it has been made, else nullptr.
    terminal::TerminalWindow* WindowIfCreated() { return window_.get(); }

  private:
    int32_t Check(int32_t code) { return CheckException(*this, code); }
    void applyGeometry();
    void applyColors();
    void applyFont();
    void activate();
    void deactivate();
    void refreshPlanes();
    uint32_t styleBits() const;
    void onNotify(uint32_t msg, uintptr_t w, intptr_t l);

    std::unique_ptr<terminal::TerminalWindow> window_;
    bool windowCreated_ = false;
    bool activationPending_ = false;
    bool recreating_ = false;
    terminal::Palette paletteCopy_ = terminal::kDefaultPalette;
    terminal::PlanePointers planes_;

    TTvxCustomComPort* comPort_ = nullptr;
    bool active_ = true;
    TScrollStyle scrollBars_ = ssNone;
    TAutoScroll autoScroll_ = asNone;
    TIntegralSize integral_ = isBoth;
    bool scrollback_ = false;
    terminal::TTvxCustomEmulator* emulator_ = nullptr;
    uint16_t rows_ = kTermDefaultRows;
    uint16_t columns_ = kTermDefaultColumns;
    uint16_t pageHeight_ = kTermDefaultPageHeight;
    uint16_t displayRows_ = kTermDefaultDisplayRows;
    uint16_t displayColumns_ = kTermDefaultDisplayColumns;
    std::string captureFile_ = kDefaultCaptureFile;
    TCaptureMode capture_ = cmOff;
    TColor color_ = clBlack;
    TTerminalFont font_;
    bool wantTabs_ = true;
    uint16_t blinkTime_ = kTermDefaultBlinkTime;
    bool persistentMark_ = true;
    bool halfDuplex_ = false;
    terminal::TTvxCustomKeyboardEmulator* keyEmu_ = nullptr;
    terminal::KeyEmulatorProc keyProc_ = nullptr;
    void* keyContext_ = nullptr;
    int width_ = kTermDefaultPixels;
    int height_ = kTermDefaultPixels;
    bool allColumnsShown_ = false;
    int widthBeforeScrollback_ = 0;
};

// Adds CompuServe B+ start detection: while it is on, three data triggers
// watch the line for the host's ENQ, ESC "I" and DLE; the probes are
// answered through the protocol component, and a DLE starts a terminal-mode
// exchange that takes over the received bytes (none are shown meanwhile).
// When the host asks for a transfer, detection goes off, OnBPlusStart fires
// and the protocol component starts receiving or transmitting.
constexpr uint32_t kMsgBPlusStart = 0x7E51;

class TTvxCustomBPTerminal : public TTvxCustomTerminal {
  public:
    explicit TTvxCustomBPTerminal(TTvxComponent* owner = nullptr);
    ~TTvxCustomBPTerminal() override;
    void EnableBPlus(bool on);
    bool BPlusEnabled() const { return bplusOn_; }
    // An exchange with the host is running.
    bool BPlusActive() const { return bplusActive_; }
    TTvxCustomProtocol* Protocol() const { return protocol_; }
    void SetProtocol(TTvxCustomProtocol* p);
    TTerminalNotifyEvent OnBPlusStart;
    // Raised as a host starts an exchange, before the request is read: the
    // owner may set the protocol's folders here.
    TTerminalNotifyEvent OnBPlusExchange;

  protected:
    intptr_t WndProc(uint32_t msg, uintptr_t w, intptr_t l) override;
    void Notification(TTvxComponent* c, Operation op) override;
    void CreateWnd() override;

  private:
    void addTriggers();
    void addDleTrigger();
    void removeTriggers();
    bool dleWaiting();
    void startExchange();
    bool receive(uint32_t count);
    void raiseError(const std::exception& e);

    bool bplusOn_ = false;
    bool bplusActive_ = false;
    uint16_t enqTrigger_ = 0;
    uint16_t escITrigger_ = 0;
    uint16_t dleTrigger_ = 0;
    uint16_t bplusTimer_ = 0;
    TTvxCustomProtocol* protocol_ = nullptr;
};

class TTvxBPTerminal : public TTvxCustomBPTerminal {
  public:
    using TTvxCustomBPTerminal::TTvxCustomBPTerminal;
};

}  // namespace tvx
