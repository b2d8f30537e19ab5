// TTvxComPort: the serial port as the rest of the program uses it.
//
// Keeps the port's settings as properties, opens and closes the engine port
// and re-applies every setting at each open, raises engine errors as
// exceptions, keeps triggers and their handles across a close and reopen,
// tells registered users when the port opens and closes, and turns the
// engine's trigger messages into events through a hidden message target.
//
// Threads: every property and method is used on the main thread. Events fire
// on the main thread, inside the port's send to the hidden target, while the
// dispatch thread waits for them; reads made from OnTriggerAvail or
// OnTriggerData are peeks of the offered bytes. A trigger that no handler
// would see is not sent at all (WantsTrigger): the dispatch thread asks the
// event slots, whose "assigned" state any thread may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "components/TvComponent.h"
#include "engine/exceptions.h"
#include "engine/port.h"
#include "platform/messages.h"

namespace tvx {

enum TDeviceLayer { dlNone, dlComm, dlFossil, dlWin32, dlOther };
enum TDispatcherMode { dNone, dTimer, dCommEvents, dAuto, dWin32 };
enum TParity { pNone, pOdd, pEven, pMark, pSpace };
enum TSWFlowOptions { swfNone, swfReceive, swfTransmit, swfBoth };
enum TTraceLogState { tlOff, tlOn, tlDump, tlAppend, tlClear, tlPause };
enum TTapiMode { tmNone, tmAuto, tmOn, tmOff };
// THWFlowOptionSet: the engine's option bits hwfUseDTR | hwfUseRTS |
// hwfRequireDSR | hwfRequireCTS.
using THWFlowOptionSet = uint16_t;

// Notices the port component sends its window users.
constexpr uint32_t kMsgPortOpened = 0x7E08;
constexpr uint32_t kMsgPortClosing = 0x7E09;

constexpr int kComponentTableSize = 100;
constexpr uint16_t kMaxTraceSize = 32760;
constexpr uint16_t kMaxLogSizeProp = 65520;

class TTvxCustomComPort;

using TTriggerEvent = std::function<void(TTvxCustomComPort* CP, uint16_t Msg,
                                         uint16_t TriggerHandle, uint16_t Data)>;
using TTriggerAvailEvent = std::function<void(TTvxCustomComPort* CP, uint16_t Count)>;
using TTriggerHandleEvent = std::function<void(TTvxCustomComPort* CP, uint16_t TriggerHandle)>;
using TTriggerDataEvent = TTriggerHandleEvent;
using TTriggerStatusEvent = TTriggerHandleEvent;
using TTriggerTimerEvent = TTriggerHandleEvent;
using TTriggerLineErrorEvent =
    std::function<void(TTvxCustomComPort* CP, uint16_t Error, bool LineBreak)>;
using TNotifyEvent = std::function<void(TTvxCustomComPort* CP)>;
using TWaitCharEvent = std::function<void(TTvxCustomComPort* CP, char C)>;
// An event property: holds a handler of type Fn as a std::function would, and
// keeps whether one is set where another thread may ask (Assigned). Copies of
// the handler go out as plain Fn (saved = port->OnTriggerTimer) and come back
// by assignment (port->OnTriggerTimer = saved); it is not itself callable, so
// nothing wraps the slot by mistake. The owner calls it through Handler().
template <class Fn>
class TEventSlot {
public:
    TEventSlot() = default;
    TEventSlot(const TEventSlot&) = delete;
    TEventSlot& operator=(const TEventSlot& other) { return *this = other.fn_; }
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TEventSlot>>>
    TEventSlot& operator=(F&& f) {
        fn_ = std::forward<F>(f);
        set_.store(static_cast<bool>(fn_), std::memory_order_release);
        return *this;
    }
    operator const Fn&() const { return fn_; }
    explicit operator bool() const { return static_cast<bool>(fn_); }
    const Fn& Handler() const { return fn_; }
    // Safe on any thread.
    bool Assigned() const { return set_.load(std::memory_order_acquire); }

private:
    Fn fn_;
    std::atomic<bool> set_{false};
};

// A method user of the port: told (port, opening) when the port opens or closes.
using TPortCallback = std::function<void(TTvxCustomComPort* CP, bool Opening)>;

class TTvxCustomComPort : public TTvxComponent {
public:
    explicit TTvxCustomComPort(TTvxComponent* owner = nullptr);
    ~TTvxCustomComPort() override;

    // ---- Properties ----
    TDeviceLayer DeviceLayer() const { return deviceLayer_; }
    void SetDeviceLayer(TDeviceLayer v);
    uint16_t ComNumber() const { return comNumber_; }
    void SetComNumber(uint16_t v);
    int32_t Baud() const { return baud_; }
    void SetBaud(int32_t v);
    TParity Parity() const { return parity_; }
    void SetParity(TParity v);
    uint16_t DataBits() const { return dataBits_; }
    void SetDataBits(uint16_t v);
    uint16_t StopBits() const { return stopBits_; }
    void SetStopBits(uint16_t v);
    uint16_t InSize() const { return inSize_; }
    void SetInSize(uint16_t v);
    uint16_t OutSize() const { return outSize_; }
    void SetOutSize(uint16_t v);
    bool AutoOpen = true;
    TDispatcherMode DispatcherMode = dWin32;
    bool Open() const { return open_; }
    void SetOpen(bool v);
    bool DTR() const { return dtr_; }
    void SetDTR(bool v);
    bool RTS() const { return rts_; }
    void SetRTS(bool v);
    THWFlowOptionSet HWFlowOptions() const { return hwFlow_; }
    void SetHWFlowOptions(THWFlowOptionSet v);
    TSWFlowOptions SWFlowOptions() const { return swFlow_; }
    void SetSWFlowOptions(TSWFlowOptions v);
    char XOnChar() const { return xon_; }
    void SetXOnChar(char v);
    char XOffChar() const { return xoff_; }
    void SetXOffChar(char v);
    uint16_t BufferFull() const { return bufferFull_; }
    void SetBufferFull(uint16_t v);
    uint16_t BufferResume() const { return bufferResume_; }
    void SetBufferResume(uint16_t v);
    TTraceLogState Tracing() const { return tracing_; }
    void SetTracing(TTraceLogState v);
    uint16_t TraceSize() const { return traceSize_; }
    void SetTraceSize(uint16_t v);
    std::string TraceName = "TVX.TRC";
    bool TraceHex = true;
    TTraceLogState Logging() const { return logging_; }
    void SetLogging(TTraceLogState v);
    uint16_t LogSize() const { return logSize_; }
    void SetLogSize(uint16_t v);
    std::string LogName = "TVX.LOG";
    bool LogHex = true;
    bool UseMSRShadow() const { return useMSRShadow_; }
    void SetUseMSRShadow(bool v);
    bool UseEventWord() const { return useEventWord_; }
    void SetUseEventWord(bool v);
    uint16_t TriggerLength() const { return triggerLength_; }
    void SetTriggerLength(uint16_t v);
    uint16_t CommNotificationLevel() const { return commNotificationLevel_; }
    void SetCommNotificationLevel(uint16_t v);  // no effect with this device layer
    TTapiMode TapiMode = tmAuto;
    int32_t Tag = 0;

    PortHandle Handle() const { return handle_; }  // 0 while closed
    // The device a line device hands over before an open with TapiMode tmOn.
    DeviceHandle TapiDevice = -1;
    // Installs the device layer when DeviceLayer is dlOther.
    std::function<void()> InstallDeviceLayer;

    // ---- Events ----
    TEventSlot<TTriggerEvent> OnTrigger;
    TEventSlot<TTriggerAvailEvent> OnTriggerAvail;
    TEventSlot<TTriggerDataEvent> OnTriggerData;
    TEventSlot<TTriggerStatusEvent> OnTriggerStatus;
    TEventSlot<TTriggerTimerEvent> OnTriggerTimer;
    TEventSlot<TTriggerLineErrorEvent> OnTriggerLineError;
    TEventSlot<TNotifyEvent> OnTriggerModemStatus;
    TEventSlot<TNotifyEvent> OnTriggerOutbuffFree;
    TEventSlot<TNotifyEvent> OnTriggerOutbuffUsed;
    TEventSlot<TNotifyEvent> OnTriggerOutSent;
    TWaitCharEvent OnWaitChar;

    // ---- Methods ----
    void PutChar(char c);
    void PutString(const std::string& s);
    int32_t PutBlock(const void* buf, uint16_t count);
    bool CharReady();
    char GetChar();
    char PeekChar(uint16_t position);
    void GetBlock(void* buf, uint16_t count);
    uint16_t InBuffUsed();
    uint16_t InBuffFree();
    uint16_t OutBuffUsed();
    uint16_t OutBuffFree();
    void FlushInBuffer();
    void FlushOutBuffer();
    void SendBreak(int32_t ticks, bool yield);
    bool CTS();
    bool DSR();
    bool DCD();
    bool RI();
    uint16_t LineError();
    bool LineBreak();
    uint16_t AddDataTrigger(const std::string& data, bool ignoreCase);
    uint16_t AddTimerTrigger();
    uint16_t AddStatusTrigger(uint16_t statusType);
    void RemoveTrigger(uint16_t handle);
    void RemoveAllTriggers();
    void SetTimerTrigger(uint16_t handle, int32_t ticks, bool activate);
    void SetStatusTrigger(uint16_t handle, uint16_t value, bool activate);
    void InitTracing(uint16_t numEntries);
    void DumpTrace(const std::string& fileName, bool inHex);
    void AppendTrace(const std::string& fileName, bool inHex);
    void ClearTracing();
    void AbortTracing();
    void StartTracing();
    void StopTracing();
    void InitLogging(uint16_t size);
    void DumpLog(const std::string& fileName, bool inHex);
    void AppendLog(const std::string& fileName, bool inHex);
    void ClearLogging();
    void AbortLogging();
    void StartLogging();
    void StopLogging();
    virtual void ProcessCommunications();

    void RegisterUser(platform::TargetHandle window);
    void DeregisterUser(platform::TargetHandle window);
    // key identifies the callback for DeregisterUserCallback (its object).
    void RegisterUserCallback(const void* key, TPortCallback callback);
    void DeregisterUserCallback(const void* key);

    // The component that owns an open port, or nullptr.
    static TTvxCustomComPort* ComponentFor(PortHandle h);

protected:
    // Trigger operations, in their slot order; each fires its event.
    virtual void Trigger(uint16_t msg, uint16_t triggerHandle, uint16_t data);
    virtual void TriggerAvail(uint16_t count);
    virtual void TriggerData(uint16_t triggerHandle);
    virtual void TriggerStatus(uint16_t triggerHandle);
    virtual void TriggerTimer(uint16_t triggerHandle);
    virtual void TriggerLineError(uint16_t error, bool lineBreak);
    virtual void TriggerModemStatus();
    virtual void TriggerOutbuffFree();
    virtual void TriggerOutbuffUsed();
    virtual void TriggerOutSent();
    virtual void WaitChar(char c);

    void Loaded() override;
    // The open and close sequences.
    virtual void PortOpenNotice();
    virtual void PortClosingNotice();
    virtual void DoOpen(bool tapi);
    virtual void DoClose();

private:
    PortHandle ValidHandle();  // opens first when AutoOpen allows it
    int32_t Check(int32_t code) { return CheckException(*this, code); }
    bool changed(bool same) const { return !same || force_; }
    void applyTrace(TTraceLogState s, bool log);
    void applyFlow();
    intptr_t windowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    // Whether a trigger message of this kind would reach a handler; asked on
    // the dispatch thread, so it reads only the slots' Assigned (and is not
    // virtual: a port being destroyed may still be asked).
    bool WantsTrigger(uint32_t msg) const;
    static void notifyProc(TargetHandle, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                           void* context);
    void notifyUsers(bool opening);

    TDeviceLayer deviceLayer_ = dlWin32;
    uint16_t comNumber_ = 0;
    int32_t baud_ = 19200;
    TParity parity_ = pNone;
    uint16_t dataBits_ = 8;
    uint16_t stopBits_ = 1;
    uint16_t inSize_ = 4096;
    uint16_t outSize_ = 4096;
    bool open_ = false;
    bool dtr_ = true;
    bool rts_ = true;
    THWFlowOptionSet hwFlow_ = 0;
    TSWFlowOptions swFlow_ = swfNone;
    char xon_ = 17;
    char xoff_ = 19;
    uint16_t bufferFull_ = 0;
    uint16_t bufferResume_ = 0;
    TTraceLogState tracing_ = tlOff;
    uint16_t traceSize_ = 10000;
    TTraceLogState logging_ = tlOff;
    uint16_t logSize_ = 10000;
    bool useMSRShadow_ = true;
    bool useEventWord_ = true;
    uint16_t triggerLength_ = 1;
    uint16_t commNotificationLevel_ = 10;

    PortHandle handle_ = 0;
    platform::TargetHandle window_ = 0;
    std::atomic<platform::TargetHandle> notifyTarget_{0};  // window_, for the dispatch thread
    bool portExists_ = false;
    bool force_ = false;          // setters apply even an unchanged value
    bool openAfterLoad_ = false;
    bool directReads_ = false;    // never changed here

    struct User {
        platform::TargetHandle window = 0;
        const void* key = nullptr;
        TPortCallback callback;
    };
    std::vector<User> users_;
    TriggerBlock savedTriggers_;
    bool triggersSaved_ = false;
};

// The published face: nothing added.
class TTvxComPort : public TTvxCustomComPort {
public:
    using TTvxCustomComPort::TTvxCustomComPort;
};

// The first port component among owner's components, depth first, or nullptr.
TTvxCustomComPort* SearchComPort(const TTvxComponent* owner);

}  // namespace tvx
