// TTvxModem: the modem as the program uses it. Keeps the configuration as
// properties, builds the modem engine on the port of its ComPort when
// started, and turns the engine's notifications into events.
//
// Threads: properties and methods are used on the main thread. The engine
// reports on the port's dispatch thread; the component posts each report to
// its own message target, so every event fires on the main thread, in the
// order the engine reported them. A wait for an event (CmdProcessed, say)
// must therefore keep the message loop running, as SendCommandAndWait does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "components/TvComponent.h"
#include "components/TvPort.h"
#include "modem/modem.h"
#include "platform/messages.h"

namespace tvx {

// What an OnModemEvent reports.
enum TModemStatus : uint16_t {
    msModemOk,
    msModemConnect,
    msModemBusy,
    msModemVoice,
    msModemNoCarrier,
    msModemNoDialTone,
    msModemError,
    msGotLineSpeed,
    msGotErrCorrection,
    msGotDataCompression,
    msCmdTimedOut,
    msDialTimedOut,
    msAnswerTimedOut,
    msDialCount,
    msAnswerCount,
    msModemRing,
    msModemIsConnected,
    msConnectFailed,
    msCommandProcessed,
};

// Length limits of the string types.
constexpr size_t kCmdStringLength = 40;      // TCmdString
constexpr size_t kConfigStringLength = 255;  // TConfigString
constexpr size_t kRspStringLength = 20;      // TRspString, TTagString

// A set of five tags; empty ones are left out when the engine gets them.
struct TTagSet {
    std::string String1, String2, String3, String4, String5;
    std::vector<std::string> tags() const;
    bool operator==(const TTagSet&) const = default;
};

class TTvxCustomModem;

using TModemNotifyEvent = std::function<void(TTvxCustomModem* Sender)>;
using TModemSpeedEvent = std::function<void(TTvxCustomModem* Sender, int32_t Speed)>;
using TModemCountEvent = std::function<void(TTvxCustomModem* Sender, uint16_t Remaining)>;
using TModemStatusEvent =
    std::function<void(TTvxCustomModem* Sender, TModemStatus WhatHappened, int32_t Data)>;

class TTvxCustomModem : public TTvxComponent {
  public:
    explicit TTvxCustomModem(TTvxComponent* owner = nullptr);
    ~TTvxCustomModem() override;

    // ---- Properties ----
    TTvxCustomComPort* ComPort() const { return comPort_; }
    void SetComPort(TTvxCustomComPort* p);

    const std::string& InitCmd() const { return cfg_.Commands[modem::mcInit]; }
    void SetInitCmd(const std::string& v) { setCommand(modem::mcInit, v); }
    const std::string& DialCmd() const { return cfg_.Commands[modem::mcDialPrefix]; }
    void SetDialCmd(const std::string& v) { setCommand(modem::mcDialPrefix, v); }
    const std::string& DialTerm() const { return cfg_.Commands[modem::mcDialTerm]; }
    void SetDialTerm(const std::string& v) { setCommand(modem::mcDialTerm, v); }
    const std::string& DialCancel() const { return cfg_.Commands[modem::mcDialCancel]; }
    void SetDialCancel(const std::string& v) { setCommand(modem::mcDialCancel, v); }
    const std::string& HangupCmd() const { return cfg_.Commands[modem::mcHangup]; }
    void SetHangupCmd(const std::string& v) { setCommand(modem::mcHangup, v); }
    const std::string& ConfigCmd() const { return cfg_.Commands[modem::mcConfig]; }
    void SetConfigCmd(const std::string& v) { setCommand(modem::mcConfig, v); }
    const std::string& AnswerCmd() const { return cfg_.Commands[modem::mcAnswer]; }
    void SetAnswerCmd(const std::string& v) { setCommand(modem::mcAnswer, v); }

    const std::string& OkMsg() const { return cfg_.Responses[modem::mrOk]; }
    void SetOkMsg(const std::string& v) { setResponse(modem::mrOk, v); }
    const std::string& ConnectMsg() const { return cfg_.Responses[modem::mrConnect]; }
    void SetConnectMsg(const std::string& v) { setResponse(modem::mrConnect, v); }
    const std::string& BusyMsg() const { return cfg_.Responses[modem::mrBusy]; }
    void SetBusyMsg(const std::string& v) { setResponse(modem::mrBusy, v); }
    const std::string& VoiceMsg() const { return cfg_.Responses[modem::mrVoice]; }
    void SetVoiceMsg(const std::string& v) { setResponse(modem::mrVoice, v); }
    const std::string& NoCarrierMsg() const { return cfg_.Responses[modem::mrNoCarrier]; }
    void SetNoCarrierMsg(const std::string& v) { setResponse(modem::mrNoCarrier, v); }
    const std::string& NoDialToneMsg() const { return cfg_.Responses[modem::mrNoDialTone]; }
    void SetNoDialToneMsg(const std::string& v) { setResponse(modem::mrNoDialTone, v); }
    const std::string& ErrorMsg() const { return cfg_.Responses[modem::mrError]; }
    void SetErrorMsg(const std::string& v) { setResponse(modem::mrError, v); }
    const std::string& RingMsg() const { return cfg_.Responses[modem::mrRing]; }
    void SetRingMsg(const std::string& v) { setResponse(modem::mrRing, v); }

    const TTagSet& DataCompressionTags() const { return dataComp_; }
    void SetDataCompressionTags(const TTagSet& v) { setTags(dataComp_, v); }
    const TTagSet& ErrorCorrectionTags() const { return errCorr_; }
    void SetErrorCorrectionTags(const TTagSet& v) { setTags(errCorr_, v); }

    bool LockDTE() const { return cfg_.LockDTE; }
    void SetLockDTE(bool v) { cfg_.LockDTE = v; }

    uint32_t DialTimeout() const { return timing(modem::mtDialTimeout); }
    void SetDialTimeout(uint32_t v) { setTiming(modem::mtDialTimeout, v); }
    uint32_t AnswerTimeout() const { return timing(modem::mtAnswerTimeout); }
    void SetAnswerTimeout(uint32_t v) { setTiming(modem::mtAnswerTimeout, v); }
    uint32_t DelayFactor() const { return timing(modem::mtDelayFactor); }
    void SetDelayFactor(uint32_t v) { setTiming(modem::mtDelayFactor, v); }
    uint32_t CmdTimeout() const { return timing(modem::mtCmdTimeout); }
    void SetCmdTimeout(uint32_t v) { setTiming(modem::mtCmdTimeout, v); }
    uint32_t DTRDropHold() const { return timing(modem::mtDTRDropHold); }
    void SetDTRDropHold(uint32_t v) { setTiming(modem::mtDTRDropHold, v); }
    uint32_t CharDelay() const { return timing(modem::mtCharDelay); }
    void SetCharDelay(uint32_t v) { setTiming(modem::mtCharDelay, v); }
    uint32_t TildeDelay() const { return timing(modem::mtTildeDelay); }
    void SetTildeDelay(uint32_t v) { setTiming(modem::mtTildeDelay, v); }
    uint32_t RingWaitTimeout() const { return timing(modem::mtRingWaitTimeout); }
    void SetRingWaitTimeout(uint32_t v) { setTiming(modem::mtRingWaitTimeout, v); }

    // ---- Events ----
    TModemNotifyEvent OnModemOk, OnModemConnect, OnModemBusy, OnModemVoice, OnModemNoCarrier,
        OnModemNoDialTone, OnModemError, OnGotErrCorrection, OnGotDataCompression, OnCmdTimedOut,
        OnDialTimedOut, OnAnswerTimedOut, OnModemRing, OnModemIsConnected, OnConnectFailed;
    TModemSpeedEvent OnGotLineSpeed;
    TModemCountEvent OnDialCount, OnAnswerCount;
    TModemStatusEvent OnCommandProcessed;
    TModemStatusEvent OnModemEvent;

    // ---- Methods ----
    void SendCommand(const std::string& text);
    void Dial(const std::string& number);
    bool AttemptingConnect();
    void ExtendConnectAttempt(int32_t seconds);
    void CancelCall();
    void Hangup();
    void AutoAnswer(int32_t rings);
    bool Started() const { return engine_ != nullptr; }
    void SetStarted(bool v);

    // The longest a command may take before its command-processed event must
    // have come: the command time-out, the string's own delays and a margin.
    uint32_t CommandDeadlineMs(const std::string& text) const;
    // Sends text and keeps the message loop running until OnCommandProcessed
    // has fired or the deadline has passed. Returns the outcome (msModemOk,
    // msModemError, msCmdTimedOut) or -1 when no outcome came in time.
    int32_t SendCommandAndWait(const std::string& text);
    // Line speed of the current connection (0 when none).
    int32_t LineSpeed();
    modem::ModemRecord* Engine() { return engine_.get(); }

  protected:
    void Notification(TTvxComponent* c, Operation op) override;
    // Raises the events of one engine notification (main thread).
    virtual void ModemNotice(uint32_t msg, uintptr_t wParam, intptr_t lParam);

  private:
    void start();
    void stop();
    modem::ModemRecord& ready();  // checks ComPort and starts when needed
    int32_t Check(int32_t code) { return CheckException(*this, code); }
    void setCommand(modem::ModemCommand which, const std::string& v);
    void setResponse(modem::ModemResponse which, const std::string& v);
    void setTags(TTagSet& set, const TTagSet& v);
    uint32_t timing(modem::ModemTiming t) const { return static_cast<uint32_t>(timing_[t]); }
    void setTiming(modem::ModemTiming t, uint32_t v);
    void raise(TModemStatus what, int32_t data);

    TTvxCustomComPort* comPort_ = nullptr;
    modem::ModemConfig cfg_;
    TTagSet dataComp_, errCorr_;
    int32_t timing_[modem::kModemTimingCount] = {60, 60, 2, 182, 8, 0, 9, 182};
    modem::ModemPtr engine_;
    platform::TargetHandle window_ = 0;
    uint32_t cmdSeq_ = 0;
    int32_t cmdOutcome_ = -1;
};

// The published face.
class TTvxModem : public TTvxCustomModem {
  public:
    using TTvxCustomModem::TTvxCustomModem;
};

}  // namespace tvx
