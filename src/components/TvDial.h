// The dialer: TTvxDialerDialog dials one number through a modem component
// until the modem reports a connection, retrying after failures with a wait
// between attempts, while a progress window shows the course of events and
// lets the user cycle, extend or abort.
//
//   TTvxCustomModemDialer  the retry engine one Execute creates and frees
//   TDialerForm            the progress window's logic: thirteen lines, the
//                          reactions to the dialer's events, cycle, extend and
//                          abort; a view (the Qt "Dial Progress" window, or
//                          none) shows it
//   TTvxDialerDialog       the component the program calls
//
// Threads: main thread only. The modem component raises its events on the
// main thread and the port component its timer events, so every reaction
// here runs there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "components/TvComponent.h"
#include "components/TvModem.h"
#include "components/TvPort.h"

namespace tvx {

enum TDialerOption : uint8_t {
    mdAbortOnVoice,
    mdAbortOnBusy,
    mdAbortOnNoCarrier,
    mdAbortOnNoDialtone,
    mdAbortOnError,
};
// A set of TDialerOption, one bit each.
using TDialerOptions = uint8_t;
constexpr TDialerOptions dialerSet(TDialerOption o) {
    return static_cast<TDialerOptions>(1u << o);
}
constexpr bool dialerHas(TDialerOptions s, TDialerOption o) {
    return (s & dialerSet(o)) != 0;
}
constexpr TDialerOptions kDefaultDialerOptions =
    dialerSet(mdAbortOnNoDialtone) | dialerSet(mdAbortOnError);

// Outcome of a dialer.
constexpr uint8_t drIdle = 0;
constexpr uint8_t drDialing = 1;
constexpr uint8_t drConnected = 2;
constexpr uint8_t drFailed = 3;

// Ticks before the first dial, and between a cycle and the next dial.
constexpr int32_t kDialStartTicks = 4;
constexpr int32_t kDialWaitTickPeriod = 18;
constexpr int32_t kExtendSeconds = 5;
constexpr int kDialerLines = 13;

using TDialerNotifyEvent = std::function<void()>;
using TDialerCountEvent = std::function<void(int32_t)>;

class TTvxCustomModemDialer : public TTvxComponent {
  public:
    TTvxCustomModemDialer(TTvxCustomModem* modem, std::string number, int32_t maxTries,
                          int32_t retrySecs, TDialerOptions options);
    ~TTvxCustomModemDialer() override;

    void StartDialing();
    void CycleDialing();
    void ExtendDialing(int32_t seconds);
    void AbortDialing();

    uint8_t Result() const { return result_; }
    bool Dialing() const { return dialing_; }
    bool Waiting() const { return waiting_; }
    int32_t Attempts() const { return attempts_; }
    TTvxCustomModem* Modem() const { return modem_; }

    // Progress events (set by the progress window).
    TDialerCountEvent OnWaiting;    // retry seconds
    TDialerCountEvent OnWaitCount;  // seconds left
    TDialerNotifyEvent OnWaitDone;
    TDialerNotifyEvent OnCycle;
    TDialerNotifyEvent OnDialing;
    TDialerNotifyEvent OnModemConnect;
    TDialerCountEvent OnDialCount;  // seconds left
    TDialerCountEvent OnLineSpeed;  // the speed
    TDialerNotifyEvent OnBusy, OnVoice, OnError, OnNoCarrier, OnNoDialTone;
    TDialerNotifyEvent OnDialTimedOut;
    TDialerNotifyEvent OnConnected;
    TDialerNotifyEvent OnFailed;

  protected:
    void Notification(TTvxComponent* c, Operation op) override;

  private:
    struct Saved;
    void intercept();
    void onConnect(TTvxCustomModem* s);
    void onDialCount(TTvxCustomModem* s, uint16_t left);
    void onLineSpeed(TTvxCustomModem* s, int32_t speed);
    void onFailure(TTvxCustomModem* s, TModemNotifyEvent Saved::*prev, TDialerOption opt,
                   TDialerNotifyEvent TTvxCustomModemDialer::*event);
    void onDialTimedOut(TTvxCustomModem* s);
    void onIsConnected(TTvxCustomModem* s);
    void stop();
    void retry();
    void endWait();
    void startTimer();
    void timerTrigger(TTvxCustomComPort* cp, uint16_t handle);
    void failure(TDialerOption abortOption, const TDialerNotifyEvent& event);
    void removeTimer(uint16_t& handle);
    TTvxCustomComPort* port() const { return modem_ ? modem_->ComPort() : nullptr; }

    TTvxCustomModem* modem_;
    std::string number_;
    int32_t maxTries_, retrySecs_;
    TDialerOptions options_;
    uint8_t result_ = drIdle;
    bool dialing_ = false;
    bool waiting_ = false;
    int32_t attempts_ = 0;
    int32_t secondsLeft_ = 0;
    uint16_t startTimer_ = 0, waitTimer_ = 0;
    bool inCycle_ = false;
    // The handlers the dialer stood in front of, restored at the end.
    struct Saved {
        TModemNotifyEvent connect, busy, voice, error, noCarrier, noDialTone, dialTimedOut,
            isConnected;
        TModemCountEvent dialCount;
        TModemSpeedEvent lineSpeed;
        TTriggerTimerEvent portTimer;
        TTvxCustomComPort* port = nullptr;
    } saved_;
    bool intercepting_ = false;
};

// The progress window's logic. A view shows Lines() and calls Cycle,
// Extend and Abort from its buttons; Close ends the modal run.
class TDialerForm {
  public:
    explicit TDialerForm(TTvxCustomModemDialer& dialer);
    ~TDialerForm();

    // Empties the lines, arms the start timer on the port and connects the
    // reactions; the view then shows itself modally.
    void Prepare();
    void Cycle();   // "&Cycle"
    void Extend();  // "&Extend"
    void Abort();   // the abort button

    const std::string& Line(int i) const { return lines_[i]; }
    int LinesUsed() const { return used_; }
    bool Closed() const { return closed_; }
    bool ClosedOk() const { return closedOk_; }

    // Told whenever a line changes, and when the window closes (ok or abort).
    std::function<void()> OnLinesChanged;
    std::function<void(bool ok)> OnClose;

  private:
    void add(const std::string& text);
    void replaceLast(const std::string& text);
    void close(bool ok);
    void resultLine(const std::string& text);
    void timerTrigger(TTvxCustomComPort* cp, uint16_t handle);
    void restorePort();

    TTvxCustomModemDialer& dialer_;
    std::string lines_[kDialerLines];
    int used_ = 0;
    bool closed_ = false, closedOk_ = false;
    uint16_t timer_ = 0;
    TTriggerTimerEvent savedPortTimer_;
    TTvxCustomComPort* port_ = nullptr;
};

class TTvxDialerDialog : public TTvxComponent {
  public:
    explicit TTvxDialerDialog(TTvxComponent* owner = nullptr);
    ~TTvxDialerDialog() override;

    TTvxCustomModem* Modem() const { return modem_; }
    void SetModem(TTvxCustomModem* m);
    std::string PhoneNumber;
    int32_t MaxDialTries = 10;
    int32_t RetrySecs = 60;
    TDialerOptions DialerOptions = kDefaultDialerOptions;
    bool Ctl3D = true;  // the window's 3-D look

    // Shows the form modally; returns when it has closed. Without one the
    // dialog runs the message loop until the form closes (no window).
    using ShowModalFn = std::function<void(TDialerForm& form, bool ctl3d)>;
    static void SetProgressWindow(ShowModalFn show);

    // True when the modem reported a connection.
    bool Execute();

  protected:
    void Notification(TTvxComponent* c, Operation op) override;

  private:
    TTvxCustomModem* modem_ = nullptr;
};

}  // namespace tvx
