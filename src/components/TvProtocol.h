// TTvxProtocol: the file-transfer protocols as the program uses them.
//
// Owns one ProtocolData record, keeps every protocol setting as a property
// with its default, selects a protocol type (which installs that protocol's
// defaults, hooks and step procedures), starts a send or a receive on its port
// component, cancels it, and turns the protocol's pm... messages into events.
// Settings that only one protocol keeps in its part of the record are also
// kept here as shadow values, so they survive a change of type.
//
// TTvxAbstractStatus is the base of a progress window; TTvxProtocolLog appends
// one entry per file to a history file ("TVX.HIS").
//
// Threads: properties and methods are used on the main thread. The steps of a
// running transfer run on the port's dispatch thread and report through the
// component's message target, so every event fires on the main thread, in the
// order the steps reported. The synchronous reports (status, log, next file,
// accept, resume, error) keep the step waiting up to 1000 ms, with the record
// unchanged meanwhile: the run-time properties are read from the events or
// between transfers. The setters take the record's Lock; while they wait for
// it they keep serving the message queue, so a step that is asking the main
// thread something is never left without an answer.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "components/TvComponent.h"
#include "components/TvPort.h"
#include "engine/exceptions.h"
#include "platform/messages.h"
#include "transfer/protocol.h"
#include "transfer/zmodem.h"

namespace tvx {

// The framework numbers these as 16-bit values; the component keeps the
// same numbers (ptZmodem, bcmCrc32, wfWriteRename, zfoWriteNewer...).
using TProtocolType = uint16_t;
using TBlockCheckMethod = uint16_t;
using TWriteFailAction = uint16_t;
using TZmodemFileOptions = uint16_t;

enum TAsciiEOLTranslation : uint16_t { aetNone, aetStrip, aetAddCRBefore, aetAddLFAfter };
enum TDeleteFailed { dfNever, dfAlways, dfNonRecoverable };
enum TPosition { poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter };
enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };

// Kermit limits of the shadow values.
constexpr uint16_t kKermitShortMaxLen = 94;   // up to this: MAXL, no long packets
constexpr uint16_t kKermitLongMaxLen = 1024;  // longest long packet
constexpr uint16_t kKermitMaxWindowCount = 27;

// Defaults of the shadow values.
constexpr uint16_t kDefXYmodemBlockWait = 91;
constexpr uint16_t kDefKermitMaxLen = 80;
constexpr uint16_t kDefKermitTimeoutSecs = 5;
constexpr char kDefKermitTerminator = 13;
constexpr char kDefKermitCtlPrefix = '#';
constexpr char kDefKermitHighbitPrefix = 'Y';
constexpr char kDefKermitRepeatPrefix = '~';
// The published default of KermitPadCharacter; the constructor leaves 0.
constexpr char kPublishedKermitPadCharacter = 32;
constexpr char kDefAsciiEOLChar = 13;
constexpr uint16_t kDefAsciiEOFTimeout = 364;

constexpr const char* kDefHistoryName = "TVX.HIS";

class TTvxCustomProtocol;
class TTvxAbstractStatus;
class TTvxProtocolLog;

using TProtocolAcceptEvent =
    std::function<void(TTvxCustomProtocol* CP, bool& Accept, std::string& FName)>;
using TProtocolErrorEvent = std::function<void(TTvxCustomProtocol* CP, int32_t ErrorCode)>;
using TProtocolFinishEvent = std::function<void(TTvxCustomProtocol* CP, int32_t ErrorCode)>;
using TProtocolLogEvent = std::function<void(TTvxCustomProtocol* CP, uint16_t Log)>;
using TProtocolNextFileEvent = std::function<void(TTvxCustomProtocol* CP, std::string& FName)>;
using TProtocolResumeEvent = std::function<void(TTvxCustomProtocol* CP, TWriteFailAction& Resume)>;
using TProtocolStatusEvent = std::function<void(TTvxCustomProtocol* CP, uint16_t Options)>;

class TTvxCustomProtocol : public TTvxComponent {
  public:
    explicit TTvxCustomProtocol(TTvxComponent* owner = nullptr);
    ~TTvxCustomProtocol() override;

    // ---- Settings ----
    TTvxCustomComPort* ComPort() const { return comPort_; }
    void SetComPort(TTvxCustomComPort* p);
    TProtocolType ProtocolType() const { return protocolType_; }
    void SetProtocolType(TProtocolType v);
    std::string DestinationDirectory() const { return data_->DestDir; }
    // Refused (EBadArgument) when it does not fit a path of the platform.
    void SetDestinationDirectory(const std::string& v);
    std::string FileMask() const { return data_->SearchMask; }
    void SetFileMask(const std::string& v);  // refused like DestinationDirectory
    TBlockCheckMethod BlockCheckMethod() const { return data_->BlockCheckMethod; }
    void SetBlockCheckMethod(TBlockCheckMethod v);
    uint16_t HandshakeRetry() const { return data_->HandshakeRetry; }
    void SetHandshakeRetry(uint16_t v);
    uint16_t HandshakeWait() const { return data_->HandshakeWait; }
    void SetHandshakeWait(uint16_t v);
    uint16_t TransmitTimeout() const { return data_->TransmitTimeout; }
    void SetTransmitTimeout(uint16_t v);
    uint16_t FinishWait() const { return data_->FinishWait; }
    void SetFinishWait(uint16_t v);
    uint16_t TurnDelay() const { return data_->TurnDelay; }
    void SetTurnDelay(uint16_t v);
    uint16_t Overhead() const { return data_->Overhead; }
    void SetOverhead(uint16_t v);
    TWriteFailAction WriteFailAction() const { return data_->WriteFailAction; }
    void SetWriteFailAction(TWriteFailAction v);
    bool HonorDirectory() const { return flag(pfHonorDirectory); }
    void SetHonorDirectory(bool v) { setFlag(pfHonorDirectory, v); }
    bool IncludeDirectory() const { return flag(pfIncludeDirectory); }
    void SetIncludeDirectory(bool v) { setFlag(pfIncludeDirectory, v); }
    bool RTSLowForWrite() const { return flag(pfRTSLowForWrite); }
    void SetRTSLowForWrite(bool v) { setFlag(pfRTSLowForWrite, v); }
    bool AbortNoCarrier() const { return flag(pfAbortNoCarrier); }
    void SetAbortNoCarrier(bool v) { setFlag(pfAbortNoCarrier, v); }
    bool BP2KTransmit() const { return flag(pfBP2KTransmit); }
    void SetBP2KTransmit(bool v) { setFlag(pfBP2KTransmit, v); }
    bool AsciiSuppressCtrlZ() const { return flag(pfAsciiSuppressCtrlZ); }
    void SetAsciiSuppressCtrlZ(bool v) { setFlag(pfAsciiSuppressCtrlZ, v); }
    TTvxAbstractStatus* StatusDisplay() const { return statusDisplay_; }
    void SetStatusDisplay(TTvxAbstractStatus* d);
    TTvxProtocolLog* ProtocolLog() const { return protocolLog_; }
    void SetProtocolLog(TTvxProtocolLog* l);
    uint16_t StatusInterval() const { return data_->StatusInterval; }
    void SetStatusInterval(uint16_t v);
    // The current file. Set: the name a receive that carries no name writes,
    // kept below DestinationDirectory like a name from the line (sub-folders
    // kept, ".." refused with EBadArgument or the file-rejected code); empty
    // clears it; ignored while the work file is open.
    std::string FileName() const { return data_->PathName; }
    void SetFileName(const std::string& v);
    bool UpcaseFileNames() const { return data_->UpcaseFileNames != 0; }
    void SetUpcaseFileNames(bool v);

    // Shadowed settings: the record's value while the matching type is
    // selected, the shadow otherwise.
    uint16_t XYmodemBlockWait() const;
    void SetXYmodemBlockWait(uint16_t v);
    bool ZmodemOptionOverride() const;
    void SetZmodemOptionOverride(bool v);
    bool ZmodemSkipNoFile() const;
    void SetZmodemSkipNoFile(bool v);
    TZmodemFileOptions ZmodemFileOption() const;
    void SetZmodemFileOption(TZmodemFileOptions v);  // zfoWriteCrc is ignored
    bool ZmodemRecover() const;
    void SetZmodemRecover(bool v);
    bool Zmodem8K() const;
    void SetZmodem8K(bool v);
    uint16_t ZmodemFinishRetry() const;
    void SetZmodemFinishRetry(uint16_t v);
    // Kermit and ASCII: each setter keeps the shadow and, while the type is
    // selected, sets the record (pushed again when the type is selected).
    uint16_t KermitMaxLen() const { return kermitMaxLen_; }
    void SetKermitMaxLen(uint16_t v);
    uint16_t KermitMaxWindows() const { return kermitMaxWindows_; }
    void SetKermitMaxWindows(uint16_t v);
    uint16_t KermitSWCTurnDelay() const { return kermitSWCTurnDelay_; }
    void SetKermitSWCTurnDelay(uint16_t v);
    uint16_t KermitTimeoutSecs() const { return kermitTimeoutSecs_; }
    void SetKermitTimeoutSecs(uint16_t v);
    char KermitPadCharacter() const { return kermitPadCharacter_; }
    void SetKermitPadCharacter(char v);
    uint16_t KermitPadCount() const { return kermitPadCount_; }
    void SetKermitPadCount(uint16_t v);
    char KermitTerminator() const { return kermitTerminator_; }
    void SetKermitTerminator(char v);
    char KermitCtlPrefix() const { return kermitCtlPrefix_; }
    void SetKermitCtlPrefix(char v);
    char KermitHighbitPrefix() const { return kermitHighbitPrefix_; }
    void SetKermitHighbitPrefix(char v);
    char KermitRepeatPrefix() const { return kermitRepeatPrefix_; }
    void SetKermitRepeatPrefix(char v);
    // The folder a B+ host's upload request may name files below (a name
    // with ".." or an absolute path is refused); empty refuses every upload.
    std::string BPlusUploadDirectory() const { return bplusUploadDir_; }
    void SetBPlusUploadDirectory(const std::string& v);
    uint16_t AsciiCharDelay() const { return asciiCharDelay_; }
    void SetAsciiCharDelay(uint16_t v);
    uint16_t AsciiLineDelay() const { return asciiLineDelay_; }
    void SetAsciiLineDelay(uint16_t v);
    char AsciiEOLChar() const { return asciiEOLChar_; }
    void SetAsciiEOLChar(char v);
    TAsciiEOLTranslation AsciiCRTranslation() const { return asciiCRTranslation_; }
    void SetAsciiCRTranslation(TAsciiEOLTranslation v);
    TAsciiEOLTranslation AsciiLFTranslation() const { return asciiLFTranslation_; }
    void SetAsciiLFTranslation(TAsciiEOLTranslation v);
    uint16_t AsciiEOFTimeout() const { return asciiEOFTimeout_; }
    void SetAsciiEOFTimeout(uint16_t v);

    // ---- Run-time state (read only) ----
    uint16_t ProtocolStatus() const { return data_->ProtocolStatus; }
    int32_t FileLength() const { return data_->SrcFileLen; }
    int32_t InitialPosition() const { return data_->InitFilePos; }
    bool InProgress() const { return data_->InProgress != 0; }
    int32_t BytesRemaining() const { return BytesRemainingEstimate(*data_); }
    int32_t BytesTransferred() const { return BytesTransferredEstimate(*data_); }
    int32_t ElapsedTicks() const { return data_->ElapsedTicks; }
    ProtocolData& Data() { return *data_; }
    platform::TargetHandle MessageWindow() const { return window_; }

    // ---- Events ----
    TProtocolAcceptEvent OnProtocolAccept;
    TProtocolErrorEvent OnProtocolError;
    TProtocolFinishEvent OnProtocolFinish;
    TProtocolLogEvent OnProtocolLog;
    TProtocolNextFileEvent OnProtocolNextFile;
    TProtocolResumeEvent OnProtocolResume;
    TProtocolStatusEvent OnProtocolStatus;

    // ---- Methods ----
    // Copies every setting of another protocol component (not its running
    // transfer) and selects the same type.
    void Assign(TTvxCustomProtocol& source);
    // Nothing without a type; EPortNotAssigned without a port. Every later
    // failure arrives as OnProtocolFinish with its code.
    void StartTransmit();
    void StartReceive();
    void CancelProtocol();

    // CompuServe B+ in terminal mode, called by the terminal while it
    // watches the line. Each puts the port into the record (EPortNotAssigned
    // without one; a port that opens on use is opened), selects ptBPlus and
    // runs the routine of the same name; a failure raises.
    void BPlusAnswerENQ();
    void BPlusAnswerESCI(uint16_t columns, uint16_t rows);
    void BPlusStart(uint16_t& timer);
    void BPlusProcess(bool data, bool& done, bool& upload, bool& transfer);

    // The component whose message target this is, or nullptr.
    static TTvxCustomProtocol* ComponentFor(platform::TargetHandle window);

  protected:
    virtual void DoProtocolAccept(bool& Accept, std::string& FName);
    virtual void DoProtocolError(int32_t ErrorCode);
    virtual void DoProtocolFinish(int32_t ErrorCode);
    virtual void DoProtocolLog(uint16_t Log);
    virtual void DoProtocolNextFile(std::string& FName);
    virtual void DoProtocolResume(TWriteFailAction& Resume);
    virtual void DoProtocolStatus(uint16_t Options);

    void Notification(TTvxComponent* c, Operation op) override;

  private:
    friend class TTvxAbstractStatus;
    friend class TTvxProtocolLog;

    int32_t Check(int32_t code) { return CheckException(*this, code); }
    bool changed(bool same) const { return !same || force_; }
    bool flag(uint16_t f) const { return (data_->Flags & f) != 0; }
    void setFlag(uint16_t f, bool v);
    bool isXYmodem() const { return protocolType_ >= ptXmodem && protocolType_ <= ptYmodemG; }
    bool isZmodem() const { return protocolType_ == ptZmodem; }
    bool isKermit() const { return protocolType_ == ptKermit; }
    bool isAscii() const { return protocolType_ == ptAscii; }
    bool isBPlus() const { return protocolType_ == ptBPlus; }
    void prepareBPlus();
    void releaseType();
    int32_t initType(TProtocolType t);
    void pushShadows();
    void start(bool transmit);
    void setPortCallback(bool on);
    static intptr_t MessageProc(platform::TargetHandle window, uint32_t msg, uintptr_t wParam,
                                intptr_t lParam);
    intptr_t handleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    // The last report shown was the transfer's last (main thread).
    bool lastShown_ = false;

    bool needCPS_ = true;
    StepProc step_ = nullptr;
    bool force_ = false;
    platform::TargetHandle window_ = 0;
    TTvxCustomComPort* comPort_ = nullptr;
    TProtocolType protocolType_ = ptNoProtocol;
    TTvxAbstractStatus* statusDisplay_ = nullptr;
    TTvxProtocolLog* protocolLog_ = nullptr;

    uint16_t xyBlockWait_ = kDefXYmodemBlockWait;
    bool zOptionOverride_ = false;
    bool zSkipNoFile_ = false;
    TZmodemFileOptions zFileOption_ = zfoWriteNewer;
    bool zRecover_ = false;
    bool z8K_ = false;
    uint16_t zFinishRetry_ = 0;
    uint16_t kermitMaxLen_ = kDefKermitMaxLen;
    uint16_t kermitMaxWindows_ = 0;
    uint16_t kermitSWCTurnDelay_ = 0;
    uint16_t kermitTimeoutSecs_ = kDefKermitTimeoutSecs;
    char kermitPadCharacter_ = 0;
    uint16_t kermitPadCount_ = 0;
    char kermitTerminator_ = kDefKermitTerminator;
    char kermitCtlPrefix_ = kDefKermitCtlPrefix;
    char kermitHighbitPrefix_ = kDefKermitHighbitPrefix;
    char kermitRepeatPrefix_ = kDefKermitRepeatPrefix;
    uint16_t asciiCharDelay_ = 0;
    uint16_t asciiLineDelay_ = 0;
    char asciiEOLChar_ = kDefAsciiEOLChar;
    TAsciiEOLTranslation asciiCRTranslation_ = aetNone;
    TAsciiEOLTranslation asciiLFTranslation_ = aetNone;
    uint16_t asciiEOFTimeout_ = kDefAsciiEOFTimeout;
    std::string bplusUploadDir_;

    ProtocolData* data_ = nullptr;
};

// The published face: nothing added.
class TTvxProtocol : public TTvxCustomProtocol {
  public:
    using TTvxCustomProtocol::TTvxCustomProtocol;
};

// The window a status display draws in, made by its CreateDisplay.
class TStatusWindow {
  public:
    virtual ~TStatusWindow() = default;
    virtual TPosition Position() const = 0;
    virtual void SetPosition(TPosition v) = 0;
    virtual void SetFormStyle(TFormStyle v) = 0;
    virtual bool Ctl3D() const = 0;
    virtual void SetCtl3D(bool v) = 0;
    virtual bool Visible() const = 0;
    virtual void SetVisible(bool v) = 0;
};

// The base of a progress window. A descendant makes its window in
// CreateDisplay and draws in UpdateDisplay. The window is made at the first
// use of a display property or report (a base constructor cannot call the
// descendant's CreateDisplay) and released by DestroyDisplay.
class TTvxAbstractStatus : public TTvxComponent {
  public:
    explicit TTvxAbstractStatus(TTvxComponent* owner = nullptr) : TTvxComponent(owner) {}
    ~TTvxAbstractStatus() override;

    TPosition Position();
    void SetPosition(TPosition v);
    TFormStyle Formstyle() const { return formStyle_; }
    void SetFormstyle(TFormStyle v);
    bool Ctl3D();
    void SetCtl3D(bool v);
    bool Visible();
    void SetVisible(bool v);
    TTvxCustomProtocol* Protocol() const { return protocol_; }
    void SetProtocol(TTvxCustomProtocol* p);

    virtual void UpdateDisplay(bool First, bool Last) = 0;
    TStatusWindow* Display();

  protected:
    virtual std::unique_ptr<TStatusWindow> CreateDisplay() = 0;
    virtual void DestroyDisplay() { display_.reset(); }
    void Notification(TTvxComponent* c, Operation op) override;

    std::unique_ptr<TStatusWindow> display_;

  private:
    TFormStyle formStyle_ = fsNormal;
    TTvxCustomProtocol* protocol_ = nullptr;
};

// The history file: one entry per file started, finished, failed or skipped.
class TTvxProtocolLog : public TTvxComponent {
  public:
    explicit TTvxProtocolLog(TTvxComponent* owner = nullptr) : TTvxComponent(owner) {}
    ~TTvxProtocolLog() override;

    TTvxCustomProtocol* Protocol() const { return protocol_; }
    void SetProtocol(TTvxCustomProtocol* p);
    TDeleteFailed DeleteFailed = dfNonRecoverable;
    // A name without a directory is taken in the current directory, as the
    // port's trace files and the connection log are; the program gives a full
    // path when it wants the file elsewhere.
    std::string HistoryName = kDefHistoryName;

    // Appends the entry for a log code (0 to 7). Raises EInOutError when the
    // file cannot be opened or written.
    virtual void UpdateLog(uint16_t Log);

    // The clock the entries read; tests replace it.
    std::function<std::time_t()> Now = [] { return std::time(nullptr); };

  protected:
    void Notification(TTvxComponent* c, Operation op) override;

  private:
    TTvxCustomProtocol* protocol_ = nullptr;
};

// The elapsed time of a history entry: minutes, ":" and two-digit seconds,
// right-aligned in 6 characters ("  1:05").
std::string historyElapsed(int32_t ticks);
// Characters a second of a history entry, as an unsigned 16-bit number.
uint16_t historyCPS(int32_t fileLength, int32_t ticks);

}  // namespace tvx
