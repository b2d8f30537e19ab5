// TTvxTapiDevice: reaching a host through a telephony line instead of
// driving the modem directly. It places or takes a data call on the selected
// line, retries a failed call after a wait, and once the call is up hands the
// line's serial device to its port component, which then works as for a
// direct connection. TTvxTapiStatus keeps what the "Call Progress" window
// shows; TTvxTapiLog appends the call history to a text file.
//
// States of the device:
//   0 no line set up        1 idle                  2 call requested
//   3 call in progress      4 waiting to retry      5 waiting for a call
//   6 call offered, rings   7 answering             8 connected
//   9 closing after a call  10 dropping a failed or cancelled call
//
// Threads: main thread only. The lines deliver their messages there, and
// the one-second timer is a message of the device's own target.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/TvComponent.h"
#include "components/TvPort.h"
#include "platform/messages.h"
#include "telephony/line.h"

namespace tvx {

class TTvxCustomTapiDevice;

// What a status update is about: a call state or a line device state of the
// line (the bit as parameter), a reply, one of the device's own messages, or
// anything else.
enum class TTapiMessage { CallState, LineState, Reply, Device, Other };

// The device's own messages (bits, in the order of their texts).
constexpr uint32_t tdBusy = 1u << 0;
constexpr uint32_t tdDialFail = 1u << 1;
constexpr uint32_t tdWaiting = 1u << 2;
constexpr uint32_t tdInUse = 1u << 3;
constexpr uint32_t tdCallerIdBlocked = 1u << 4;
constexpr uint32_t tdOutOfArea = 1u << 5;

// Log codes, in the order of their lines.
enum TTapiLogCode : uint16_t {
    ltapiNone,
    ltapiCallStart,
    ltapiCallFinish,
    ltapiDial,
    ltapiAccept,
    ltapiAnswer,
    ltapiConnect,
    ltapiCancel,
    ltapiDrop,
    ltapiBusy,
    ltapiDialFail,
};

constexpr int kTapiStatusLines = 9;
constexpr const char* kTapiHistoryName = "TVXTAPI.HIS";
constexpr const char* kTapiNoName = "<noname>";

// The device states.
enum TTapiState : int {
    tsNotInitialised,
    tsIdle,
    tsCallRequested,
    tsInProgress,
    tsWaitRetry,
    tsWaitCall,
    tsOffered,
    tsAnswering,
    tsConnected,
    tsClosing,
    tsDropping,
};

// The text of a status update.
std::string TapiStatusText(TTapiMessage kind, uint32_t param);

class TTvxAbstractTapiStatus : public TTvxComponent {
  public:
    using TTvxComponent::TTvxComponent;
    // The device this display belongs to (nullptr: free for one).
    TTvxCustomTapiDevice* TapiDevice = nullptr;
    virtual void UpdateDisplay(bool first, bool last, TTapiMessage kind, uint32_t param) = 0;
};

// What the "Call Progress" window shows; the window redraws on OnChanged.
class TTvxTapiStatus : public TTvxAbstractTapiStatus {
  public:
    using TTvxAbstractTapiStatus::TTvxAbstractTapiStatus;
    void UpdateDisplay(bool first, bool last, TTapiMessage kind, uint32_t param) override;

    std::string Heading;  // "Dialing:" or "Answering:"
    std::string Number;   // dpDialing
    std::string Device;   // dpUsing
    int Attempt = 0;      // dpAttempt
    int TotalAttempts = 0;
    std::vector<std::string> Lines;  // dpStat1 to dpStat9, oldest first
    bool Visible = false;
    std::function<void()> OnChanged;
};

// The call history: one line per event appended to TapiHistoryName.
class TTvxTapiLog : public TTvxComponent {
  public:
    using TTvxComponent::TTvxComponent;
    TTvxCustomTapiDevice* TapiDevice = nullptr;
    std::string TapiHistoryName = kTapiHistoryName;
    // Appends the line of code; a file that cannot be written is passed over.
    virtual void UpdateLog(TTapiLogCode code);
};

using TTapiNotifyEvent = std::function<void(TTvxCustomTapiDevice* Sender)>;
using TTapiStatusEvent = std::function<void(TTvxCustomTapiDevice* Sender, bool First, bool Last,
                                            TTapiMessage Kind, uint32_t Param)>;
using TTapiLogEvent = std::function<void(TTvxCustomTapiDevice* Sender, TTapiLogCode Code)>;

class TTvxCustomTapiDevice : public TTvxComponent {
  public:
    explicit TTvxCustomTapiDevice(TTvxComponent* owner = nullptr);
    ~TTvxCustomTapiDevice() override;

    // ---- Properties ----
    std::string SelectedDevice;
    TTvxCustomComPort* ComPort() const { return comPort_; }
    void SetComPort(TTvxCustomComPort* p);
    TTvxAbstractTapiStatus* StatusDisplay() const { return display_; }
    void SetStatusDisplay(TTvxAbstractTapiStatus* d);
    TTvxTapiLog* TapiLog() const { return log_; }
    void SetTapiLog(TTvxTapiLog* l);
    uint8_t AnswerOnRing = 2;
    uint16_t RetryWait = 60;  // seconds
    uint16_t MaxAttempts = 3;
    bool ShowTapiDevices = true;

    // The lines this device reaches; without them it stays in state 0.
    std::shared_ptr<telephony::LineProvider> Lines() const { return lines_; }
    void SetLines(std::shared_ptr<telephony::LineProvider> lines);
    // The line names in device order ("<noname>" for a line without one).
    // Read from the configuration: no device is touched.
    std::vector<std::string> TapiDevices() const;

    // ---- Events ----
    TTapiStatusEvent OnTapiStatus;
    TTapiLogEvent OnTapiLog;
    TTapiNotifyEvent OnTapiPortOpen;
    TTapiNotifyEvent OnTapiPortClose;
    TTapiNotifyEvent OnTapiConnect;
    TTapiNotifyEvent OnTapiFail;
    // The line's own configuration dialog: true when the user changed it.
    std::function<bool(telephony::LineConfig& config)> OnConfigDialog;

    // ---- Methods ----
    void Dial(const std::string& number);
    void AutoAnswer();
    // True when the device is already idle; otherwise the rest follows from
    // the line's reply.
    bool CancelCall();
    void ShowConfigDialog();

    // ---- State, for the display and the program ----
    int State() const { return state_; }
    bool Answering() const { return answering_; }
    const std::string& Number() const { return number_; }
    int Attempt() const { return attempt_; }
    int Seconds() const { return seconds_; }
    // The line of the call (nullptr when none is open).
    telephony::Line* CurrentLine() const { return line_.get(); }

  protected:
    void Notification(TTvxComponent* c, Operation op) override;

  private:
    void checkReady();
    int selectedIndex() const;
    void openLine(bool owner);
    void closeLine();
    void placeCall();
    void lineMessage(const telephony::LineMessage& m);
    void connected(const telephony::LineMessage& m);
    void failed(uint32_t own, TTapiLogCode code);
    void dropCall(int state);
    void dropReplied();
    void handToPort();
    void takeFromPort();
    void startTimer();
    void stopTimer();
    void timerTick();
    void status(TTapiMessage kind, uint32_t param, bool last = false);
    void closeDisplay();
    void log(TTapiLogCode code);
    int32_t Check(int32_t code);
    intptr_t windowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam);

    TTvxCustomComPort* comPort_ = nullptr;
    TTvxAbstractTapiStatus* display_ = nullptr;
    TTvxTapiLog* log_ = nullptr;
    std::shared_ptr<telephony::LineProvider> lines_;
    std::unique_ptr<telephony::Line> line_;
    std::vector<std::unique_ptr<telephony::Line>> retired_;  // freed outside their callbacks
    platform::TargetHandle window_ = 0;
    int state_ = tsNotInitialised;
    bool answering_ = false;
    std::string number_;
    int attempt_ = 0;
    bool retry_ = false;
    bool relisten_ = false;  // an offered call went away: wait for the next
    int seconds_ = 0;
    bool timerOn_ = false;
    bool firstUpdate_ = false;
    bool displayShown_ = false;
    int32_t request_ = 0;
    int32_t dropRequest_ = 0;
    uint32_t lastCallState_ = 0;
    int delivering_ = 0;  // depth of line deliveries under way
};

// The published face: nothing added.
class TTvxTapiDevice : public TTvxCustomTapiDevice {
  public:
    using TTvxCustomTapiDevice::TTvxCustomTapiDevice;
};

}  // namespace tvx
