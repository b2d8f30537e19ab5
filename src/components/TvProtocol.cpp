// The protocol component (see TvProtocol.h for the threads and the lock).
#include "components/TvProtocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "components/log.h"
#include "engine/errors.h"
#include "transfer/ascii.h"
#include "transfer/bplus.h"
#include "transfer/kermit.h"
#include "transfer/xmodem.h"
#include "transfer/ymodem.h"

namespace tvx {

namespace {

// The process-wide list of message targets and their components.
std::mutex g_listLock;
// Each live component's message target paired with the component; the constructor adds its pair
// once the target exists, the destructor removes it, and ComponentFor scans the list linearly
// under g_listLock.
std::vector<std::pair<platform::TargetHandle, TTvxCustomProtocol*>> g_windows;

// Holds the record's Lock for a setter. A step that holds the Lock may be
// waiting for the main thread to answer it: while this waits for the Lock on
// the main thread it keeps serving the queue. Inside the handler of a message
// a step sent, the step is parked in that send and the record is still, so
// the Lock is not taken at all.
class RecordLock {
  public:
    // Holds no Lock when constructed inside a sent-message handler; held_ then stays false, so the
    // destructor unlocks nothing.
    explicit RecordLock(ProtocolData& p) : p_(p) {
        if (platform::inSentMessage()) return;
        // try_lock comes first. A blocking lock on the main thread could wait forever on a step
        // that holds the Lock and is itself waiting for the main thread to answer a send, so the
        // main thread pumps its queue between retries instead.
        if (!p_.Lock.try_lock()) {
            if (platform::isMainThread())
                platform::processMessagesUntil([this] { return p_.Lock.try_lock(); },
                                               platform::kInfiniteWait);
            else
                p_.Lock.lock();
        }
        // Reached only once the Lock is owned, by try_lock, the pumped retry or the blocking lock.
        held_ = true;
    }
    ~RecordLock() {
        // Releases only a Lock this guard took, so a guard made inside a sent-message handler
        // leaves the record's Lock alone.
        if (held_) p_.Lock.unlock();
    }
    // A copy would unlock the same Lock a second time when both guards are destroyed.
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

  private:
    ProtocolData& p_;
    bool held_ = false;
};

// The first component of type T among owner's, depth first, that pred takes.
template <typename T, typename Pred>
T* searchUnbound(const TTvxComponent* owner, Pred pred) {
    // A null owner, or a tree with no match, yields nullptr.
    if (!owner) return nullptr;
    for (TTvxComponent* c : owner->Components()) {
        // pred runs only on components of type T; a component of type T that pred refuses is still
        // searched below.
        if (auto* t = dynamic_cast<T*>(c); t && pred(t)) return t;
        if (auto* t = searchUnbound<T>(c, pred)) return t;
    }
    return nullptr;
}

// The buffer must hold kMaxPath bytes. A name of kMaxPath-1 characters fills it exactly with its
// terminator; kMaxPath characters or more, an empty name or one with an embedded NUL are refused
// and the buffer is left untouched.
bool copyName(const std::string& name, char* buffer) {
    if (name.empty() || name.size() >= kMaxPath || name.find('\0') != std::string::npos)
        return false;
    // Copies size()+1 bytes so the terminator from c_str() goes along.
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- life

TTvxCustomProtocol::TTvxCustomProtocol(TTvxComponent* owner) : TTvxComponent(owner) {
    // The common defaults below overwrite what the record was initialised with, before any type is
    // selected.
    Check(InitProtocolData(data_, 0, 0));
    data_->HandshakeWait = kDefHandshakeWait;
    data_->HandshakeRetry = kDefHandshakeRetry;
    data_->TransmitTimeout = kDefTransmitTimeout;
    data_->FinishWait = kDefFinishWait;
    data_->TurnDelay = 0;
    data_->Overhead = 0;
    data_->Flags = 0;
    data_->UpcaseFileNames = 1;

    // The handler finds its component through the list, by the handle it was
    // registered under; the handle is known once the target exists.
    auto self = std::make_shared<platform::TargetHandle>(0);
    // The handler captures the shared handle, not this; a message that arrives before the pair is
    // listed finds no component and gets 0.
    window_ = platform::createTarget(
        [self](uint32_t msg, uintptr_t w, intptr_t l) { return MessageProc(*self, msg, w, l); });
    // A constructor that throws never runs its destructor, so the record is freed here before
    // raising.
    if (window_ == 0) {
        DoneProtocolData(data_);
        raiseForCode(ecInternal);
    }
    *self = window_;
    {
        std::lock_guard<std::mutex> g(g_listLock);
        // From here on MessageProc can route this target's messages to this component.
        g_windows.emplace_back(window_, this);
    }
    // Steps address their requests and reports to this target.
    SetMsgWindow(*data_, window_);

    // Partners are picked from the owner's components. A display or log is taken only if no
    // protocol owns it yet, so two protocols never share one.
    SetComPort(SearchComPort(owner));
    SetStatusDisplay(searchUnbound<TTvxAbstractStatus>(
        owner, [](TTvxAbstractStatus* d) { return d->Protocol() == nullptr; }));
    SetProtocolLog(searchUnbound<TTvxProtocolLog>(
        owner, [](TTvxProtocolLog* l) { return l->Protocol() == nullptr; }));
}

// The order matters: cancel, finish the machine and detach the record from the port, then drop the
// port callback, the target and the list entry. The type's part goes before the record itself.
TTvxCustomProtocol::~TTvxCustomProtocol() {
    // A transfer still running ends here: its steps must not outlive the
    // record.
    try {
        // A destructor must not throw, so a failing cancel is ignored.
        CancelProtocol();
    } catch (...) {
    }
    {
        std::lock_guard<std::recursive_mutex> g(data_->Lock);
        // Runs under the Lock so no step is working on the record while the machine finishes.
        if (data_->StateMachine) FinishProtocol(*data_);
        void* slot = nullptr;
        // The port slot is cleared only while it still names this record, so a record that another
        // component placed there stays.
        if (data_->PortHandle &&
            PortGetDataPointer(data_->PortHandle, slot, kProtocolDataSlot) == 0 && slot == data_)
            PortSetDataPointer(data_->PortHandle, nullptr, kProtocolDataSlot);
    }
    // The callback captures this, so it must be gone before the object is.
    setPortCallback(false);
    platform::destroyTarget(window_);
    {
        std::lock_guard<std::mutex> g(g_listLock);
        g_windows.erase(std::remove_if(g_windows.begin(), g_windows.end(),
                                       [this](const auto& e) { return e.second == this; }),
                        g_windows.end());
    }
    // The type's buffers live in the record, so they are released before DoneProtocolData frees
    // it.
    releaseType();
    DoneProtocolData(data_);
}

// Returns nullptr for a handle that is not listed, that is before construction registers it or
// after destruction removes it.
TTvxCustomProtocol* TTvxCustomProtocol::ComponentFor(platform::TargetHandle window) {
    std::lock_guard<std::mutex> g(g_listLock);
    for (const auto& e : g_windows)
        if (e.first == window) return e.second;
    return nullptr;
}

// On Remove, any partner that is going away is forgotten. On any other operation the component is
// adopted if its slot is empty, with displays and logs only when unbound.
void TTvxCustomProtocol::Notification(TTvxComponent* c, Operation op) {
    TTvxComponent::Notification(c, op);
    if (op == Operation::Remove) {
        if (c == comPort_) comPort_ = nullptr;
        if (c == statusDisplay_) statusDisplay_ = nullptr;
        if (c == protocolLog_) protocolLog_ = nullptr;
        return;
    }
    if (!comPort_)
        if (auto* p = dynamic_cast<TTvxCustomComPort*>(c)) SetComPort(p);
    if (!statusDisplay_)
        if (auto* d = dynamic_cast<TTvxAbstractStatus*>(c); d && !d->Protocol())
            SetStatusDisplay(d);
    if (!protocolLog_)
        if (auto* l = dynamic_cast<TTvxProtocolLog*>(c); l && !l->Protocol()) SetProtocolLog(l);
}

// ---------------------------------------------------------------- partners

void TTvxCustomProtocol::setPortCallback(bool on) {
    // With no port there is nothing to register or deregister.
    if (!comPort_) return;
    if (!on) {
        comPort_->DeregisterUserCallback(this);
        return;
    }
    // A port that closes under a running transfer cancels it first, so the
    // owner still hears the finish and the record is left idle.
    comPort_->RegisterUserCallback(this, [this](TTvxCustomComPort*, bool opening) {
        // Only a closing port matters; opening does nothing.
        if (!opening) CancelProtocol();
    });
}

void TTvxCustomProtocol::SetComPort(TTvxCustomComPort* p) {
    // Setting the same port again keeps its callback and handle as they are.
    if (p == comPort_) return;
    // The old port's callback goes first, so the old port can no longer cancel this component.
    setPortCallback(false);
    comPort_ = p;
    if (!comPort_) return;
    // Asks to be notified when the port is removed, so Notification can clear comPort_.
    FreeNotification(comPort_);
    setPortCallback(true);
    // A running transfer keeps the handle it started with; start() hands the new handle to the
    // next transfer.
    if (!InProgress()) {
        RecordLock g(*data_);
        SetPortHandle(*data_, comPort_->Handle());
    }
}

void TTvxCustomProtocol::SetStatusDisplay(TTvxAbstractStatus* d) {
    if (d == statusDisplay_) return;
    // The old display is unbound only while it still points at this protocol.
    if (statusDisplay_ && statusDisplay_->Protocol() == this) statusDisplay_->SetProtocol(nullptr);
    statusDisplay_ = d;
    if (!d) return;
    FreeNotification(d);
    // The display registers for notification in turn, so each side hears when the other is
    // removed.
    d->SetProtocol(this);
}

void TTvxCustomProtocol::SetProtocolLog(TTvxProtocolLog* l) {
    if (l == protocolLog_) return;
    // Mirrors SetStatusDisplay: unbind the old log only if it is still ours, then bind the new one
    // both ways.
    if (protocolLog_ && protocolLog_->Protocol() == this) protocolLog_->SetProtocol(nullptr);
    protocolLog_ = l;
    if (!l) return;
    FreeNotification(l);
    l->SetProtocol(this);
}

// ---------------------------------------------------------------- type

void TTvxCustomProtocol::releaseType() {
    // The Xmodem types and ptNoProtocol have no Done call here and release nothing.
    switch (protocolType_) {
        case ptYmodem:
        case ptYmodemG:
            DoneYmodem(*data_);
            break;
        case ptZmodem:
            DoneZmodem(*data_);
            break;
        case ptKermit:
            DoneKermit(*data_);
            break;
        case ptAscii:
            DoneAscii(*data_);
            break;
        case ptBPlus:
            DoneBPlus(*data_);
            break;
        default:
            break;
    }
}

// Returns 0 or a negative code. The record's own ProtocolType is set only for ptNoProtocol; every
// other type leaves that to its Init call.
int32_t TTvxCustomProtocol::initType(TProtocolType t) {
    ProtocolData& p = *data_;
    switch (t) {
        case ptNoProtocol:
            p.ProtocolType = ptNoProtocol;
            return 0;
        case ptXmodem:
        case ptXmodemCRC:
        case ptXmodem1K:
        case ptXmodem1KG:
            // The type maps onto three flags. ptXmodem gives (false, false, false), ptXmodemCRC
            // gives (true, false, false), ptXmodem1K gives (true, true, false) and ptXmodem1KG
            // gives (true, true, true).
            return InitXmodem(p, t != ptXmodem, t == ptXmodem1K || t == ptXmodem1KG,
                              t == ptXmodem1KG);
        case ptYmodem:
        case ptYmodemG:
            // Both Ymodem types pass true; only the last flag tells ptYmodemG apart.
            return InitYmodem(p, true, t == ptYmodemG);
        case ptZmodem:
            return InitZmodem(p);
        case ptKermit:
            return InitKermit(p);
        case ptAscii:
            return InitAscii(p);
        case ptBPlus:
            return InitBPlus(p);
        default:
            // A value outside the list selects nothing.
            return ecBadProtocolFunction;
    }
}

// Writes the shadowed settings of the selected type into the record through the public setters;
// other types' shadows stay where they are. SetProtocolType sets force_ around each call.
void TTvxCustomProtocol::pushShadows() {
    if (isXYmodem()) {
        SetXYmodemBlockWait(xyBlockWait_);
    } else if (isZmodem()) {
        SetZmodemOptionOverride(zOptionOverride_);
        SetZmodemSkipNoFile(zSkipNoFile_);
        SetZmodemFileOption(zFileOption_);
        SetZmodemRecover(zRecover_);
        SetZmodem8K(z8K_);
        SetZmodemFinishRetry(zFinishRetry_);
    } else if (isKermit()) {
        SetKermitMaxLen(kermitMaxLen_);
        SetKermitMaxWindows(kermitMaxWindows_);
        SetKermitSWCTurnDelay(kermitSWCTurnDelay_);
        SetKermitTimeoutSecs(kermitTimeoutSecs_);
        SetKermitPadCharacter(kermitPadCharacter_);
        SetKermitPadCount(kermitPadCount_);
        SetKermitTerminator(kermitTerminator_);
        SetKermitCtlPrefix(kermitCtlPrefix_);
        SetKermitHighbitPrefix(kermitHighbitPrefix_);
        SetKermitRepeatPrefix(kermitRepeatPrefix_);
    } else if (isBPlus()) {
        SetBPlusUploadDirectory(bplusUploadDir_);
    } else if (isAscii()) {
        SetAsciiCharDelay(asciiCharDelay_);
        SetAsciiLineDelay(asciiLineDelay_);
        SetAsciiEOLChar(asciiEOLChar_);
        SetAsciiCRTranslation(asciiCRTranslation_);
        SetAsciiLFTranslation(asciiLFTranslation_);
        SetAsciiEOFTimeout(asciiEOFTimeout_);
    }
}

void TTvxCustomProtocol::SetProtocolType(TProtocolType v) {
    // While loading, the same type is selected again, so its part is rebuilt and the shadows are
    // pushed.
    if (v == protocolType_ && !isLoading()) return;
    // Every type after ptBPlus in the enum is refused.
    if (v > ptBPlus) {
        Check(ecBadArgument);
        return;
    }
    // The running machine works on the type's buffers.
    if (InProgress()) {
        Check(ecBadArgument);
        return;
    }
    // One guard covers capture, release, init and push, so a step never sees a half-built type.
    RecordLock g(*data_);
    const TProtocolType old = protocolType_;
    // The shadows take what the record holds now (a transfer may have
    // changed it) before the type's part goes.
    if (isXYmodem()) xyBlockWait_ = data_->BlockWait;
    if (isZmodem()) {
        zOptionOverride_ = ZmodemOptionOverride();
        zSkipNoFile_ = ZmodemSkipNoFile();
        zFileOption_ = ZmodemFileOption();
        zRecover_ = ZmodemRecover();
        z8K_ = Zmodem8K();
        zFinishRetry_ = ZmodemFinishRetry();
    }
    releaseType();
    // While no type's part exists, protocolType_ says none, so the getters read shadows and the
    // setters skip the record.
    protocolType_ = ptNoProtocol;
    const int32_t rc = initType(v);
    if (rc < 0) {
        // The type is not changed: the old one gets its defaults back.
        if (initType(old) == 0) protocolType_ = old;
        force_ = true;
        try {
            // A push failure here is swallowed so that Check reports the init's code, not a later
            // one.
            pushShadows();
        } catch (...) {
        }
        force_ = false;
        // Reports the init failure after the old type, if any, has its settings back.
        Check(rc);
        return;
    }
    protocolType_ = v;
    force_ = true;
    try {
        pushShadows();
    } catch (...) {
        // force_ is cleared even when a push throws, then the error goes on to the caller.
        force_ = false;
        throw;
    }
    force_ = false;
}

void TTvxCustomProtocol::SetBlockCheckMethod(TBlockCheckMethod v) {
    // Running or unchanged: nothing happens. An unsupported value for the type is ignored
    // silently.
    if (InProgress() || v == data_->BlockCheckMethod) return;
    RecordLock g(*data_);
    switch (protocolType_) {
        case ptXmodem:
            if (v == bcmCrc16) {
                Check(SetCRCMode(*data_, true));
                // SetCRCMode may change the record's type, and protocolType_ follows it.
                protocolType_ = data_->ProtocolType;
            }
            break;
        case ptXmodemCRC:
            if (v == bcmChecksum) {
                Check(SetCRCMode(*data_, false));
                protocolType_ = data_->ProtocolType;
            }
            break;
        case ptZmodem:
            // Zmodem takes only CRC16 or CRC32, and Kermit only its three checks; no Init call is
            // made.
            if (v == bcmCrc16 || v == bcmCrc32) data_->BlockCheckMethod = v;
            break;
        case ptKermit:
            if (v == bcmChecksum || v == bcmChecksum2 || v == bcmCrcK) data_->BlockCheckMethod = v;
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- settings

#define TVX_RECORD_SETTER(Name, field)               \
    void TTvxCustomProtocol::Set##Name(uint16_t v) { \
        RecordLock g(*data_);                        \
        data_->field = v;                            \
    }
// Each generated setter stores the value straight into the record field under the Lock; there is
// no range check and no shadow.
TVX_RECORD_SETTER(HandshakeRetry, HandshakeRetry)
TVX_RECORD_SETTER(HandshakeWait, HandshakeWait)
TVX_RECORD_SETTER(TransmitTimeout, TransmitTimeout)
TVX_RECORD_SETTER(FinishWait, FinishWait)
TVX_RECORD_SETTER(TurnDelay, TurnDelay)
TVX_RECORD_SETTER(Overhead, Overhead)
TVX_RECORD_SETTER(WriteFailAction, WriteFailAction)
TVX_RECORD_SETTER(StatusInterval, StatusInterval)
#undef TVX_RECORD_SETTER

void TTvxCustomProtocol::setFlag(uint16_t f, bool v) {
    RecordLock g(*data_);
    if (v)
        data_->Flags |= f;
    else
        data_->Flags &= static_cast<uint16_t>(~f);
}

void TTvxCustomProtocol::SetUpcaseFileNames(bool v) {
    RecordLock g(*data_);
    data_->UpcaseFileNames = v;
}

void TTvxCustomProtocol::SetDestinationDirectory(const std::string& v) {
    RecordLock g(*data_);
    // An embedded NUL would cut the string at c_str(), so such a value is refused rather than
    // shortened.
    Check(v.find('\0') == std::string::npos ? SetDestDir(*data_, v.c_str()) : ecBadArgument);
}

void TTvxCustomProtocol::SetFileMask(const std::string& v) {
    RecordLock g(*data_);
    Check(v.find('\0') == std::string::npos ? SetSearchMask(*data_, v.c_str()) : ecBadArgument);
}

void TTvxCustomProtocol::SetFileName(const std::string& v) {
    RecordLock g(*data_);
    // While a file is open the name is left as it is, and no error is raised.
    if (data_->FileOpen) return;
    if (v.empty()) {
        // An empty value clears the path name.
        SetPathName(*data_, "");
        return;
    }
    // A name that would leave the destination is a bad argument here.
    const bool clean = v.find('\0') == std::string::npos;
    // Both an embedded NUL and a name that SetReceiveFileName refuses become ecBadArgument.
    if (!clean || SetReceiveFileName(*data_, v.c_str()) < 0) Check(ecBadArgument);
}

// ---- shadowed settings ----

uint16_t TTvxCustomProtocol::XYmodemBlockWait() const {
    // Shadowed getters read the record while their type is selected and the shadow otherwise. The
    // setters always store the shadow and write the record only while the type is selected.
    return isXYmodem() ? data_->BlockWait : xyBlockWait_;
}

void TTvxCustomProtocol::SetXYmodemBlockWait(uint16_t v) {
    // An unchanged value leaves both the shadow and the record alone.
    if (!changed(v == XYmodemBlockWait())) return;
    xyBlockWait_ = v;
    if (!isXYmodem()) return;
    RecordLock g(*data_);
    data_->BlockWait = v;
}

bool TTvxCustomProtocol::ZmodemOptionOverride() const {
    return isZmodem() ? data_->OptionOverride != 0 : zOptionOverride_;
}

void TTvxCustomProtocol::SetZmodemOptionOverride(bool v) {
    if (!changed(v == ZmodemOptionOverride())) return;
    zOptionOverride_ = v;
    if (!isZmodem()) return;
    RecordLock g(*data_);
    data_->OptionOverride = v;
}

bool TTvxCustomProtocol::ZmodemSkipNoFile() const {
    // Skip-no-file is a single bit of FileMgmtOption; ZmodemFileOption reads only the bits under
    // zfoOptionMask.
    return isZmodem() ? (data_->FileMgmtOption & zfoSkipNoFile) != 0 : zSkipNoFile_;
}

void TTvxCustomProtocol::SetZmodemSkipNoFile(bool v) {
    if (!changed(v == ZmodemSkipNoFile())) return;
    zSkipNoFile_ = v;
    if (!isZmodem()) return;
    RecordLock g(*data_);
    if (v)
        data_->FileMgmtOption |= zfoSkipNoFile;
    else
        data_->FileMgmtOption &= static_cast<uint16_t>(~zfoSkipNoFile);
}

TZmodemFileOptions TTvxCustomProtocol::ZmodemFileOption() const {
    return isZmodem() ? static_cast<TZmodemFileOptions>(data_->FileMgmtOption & zfoOptionMask)
                      : zFileOption_;
}

void TTvxCustomProtocol::SetZmodemFileOption(TZmodemFileOptions v) {
    // The CRC comparison is not offered; values beyond the list say nothing.
    if (v == zfoWriteCrc || v > zfoWriteProtect) return;
    if (!changed(v == ZmodemFileOption())) return;
    zFileOption_ = v;
    if (!isZmodem()) return;
    RecordLock g(*data_);
    // Replaces only the bits under zfoOptionMask and keeps every other bit of FileMgmtOption.
    data_->FileMgmtOption = static_cast<uint16_t>((data_->FileMgmtOption & ~zfoOptionMask) | v);
}

bool TTvxCustomProtocol::ZmodemRecover() const {
    return isZmodem() ? data_->Recover != 0 : zRecover_;
}

void TTvxCustomProtocol::SetZmodemRecover(bool v) {
    if (!changed(v == ZmodemRecover())) return;
    zRecover_ = v;
    if (!isZmodem()) return;
    RecordLock g(*data_);
    data_->Recover = v;
}

bool TTvxCustomProtocol::Zmodem8K() const {
    return isZmodem() ? data_->EightK != 0 : z8K_;
}

void TTvxCustomProtocol::SetZmodem8K(bool v) {
    if (!changed(v == Zmodem8K())) return;
    z8K_ = v;
    if (!isZmodem()) return;
    RecordLock g(*data_);
    // The tvx:: qualifier calls the record function, not this member of the same name.
    Check(tvx::SetZmodem8K(*data_, v));
}

uint16_t TTvxCustomProtocol::ZmodemFinishRetry() const {
    return isZmodem() ? data_->FinishRetry : zFinishRetry_;
}

void TTvxCustomProtocol::SetZmodemFinishRetry(uint16_t v) {
    if (!changed(v == ZmodemFinishRetry())) return;
    zFinishRetry_ = v;
    if (!isZmodem()) return;
    RecordLock g(*data_);
    Check(tvx::SetZmodemFinishRetry(*data_, v));
}

void TTvxCustomProtocol::SetKermitMaxLen(uint16_t v) {
    // Up to 94 the length is MAXL and long packets are off; above it long
    // packets are on with that length, at most 1024 kept here.
    kermitMaxLen_ = std::min(v, kKermitLongMaxLen);
    if (!isKermit()) return;
    RecordLock g(*data_);
    if (v <= kKermitShortMaxLen) {
        Check(tvx::SetKermitLongPackets(*data_, 0));
        Check(tvx::SetKermitMaxLen(*data_, v));
    } else {
        Check(tvx::SetKermitLongPackets(*data_, v));
    }
}

void TTvxCustomProtocol::SetKermitMaxWindows(uint16_t v) {
    // One window is no windowing at all.
    kermitMaxWindows_ = v <= 1 ? 0 : std::min(v, kKermitMaxWindowCount);
    if (!isKermit()) return;
    RecordLock g(*data_);
    Check(tvx::SetKermitWindows(*data_, kermitMaxWindows_));
}

// A Kermit or ASCII shadow setter: the shadow, then the record while the
// type is selected.
#define TVX_SHADOW_SETTER(Name, Type, shadow, guard, call) \
    void TTvxCustomProtocol::Set##Name(Type v) {           \
        shadow = v;                                        \
        if (!guard()) return;                              \
        RecordLock g(*data_);                              \
        Check(call);                                       \
    }
// These setters have no unchanged check. Pad character and count share one record call, and so do
// the two ASCII delays and the two translations: each passes its new value together with its
// partner's shadow.
TVX_SHADOW_SETTER(KermitSWCTurnDelay, uint16_t, kermitSWCTurnDelay_, isKermit,
                  tvx::SetKermitSWCTurnDelay(*data_, v))
TVX_SHADOW_SETTER(KermitTimeoutSecs, uint16_t, kermitTimeoutSecs_, isKermit,
                  tvx::SetKermitTimeoutSecs(*data_, v))
TVX_SHADOW_SETTER(KermitPadCharacter, char, kermitPadCharacter_, isKermit,
                  tvx::SetKermitPadding(*data_, static_cast<uint8_t>(v), kermitPadCount_))
TVX_SHADOW_SETTER(KermitPadCount, uint16_t, kermitPadCount_, isKermit,
                  tvx::SetKermitPadding(*data_, static_cast<uint8_t>(kermitPadCharacter_), v))
TVX_SHADOW_SETTER(KermitTerminator, char, kermitTerminator_, isKermit,
                  tvx::SetKermitTerminator(*data_, static_cast<uint8_t>(v)))
TVX_SHADOW_SETTER(KermitCtlPrefix, char, kermitCtlPrefix_, isKermit,
                  tvx::SetKermitCtlPrefix(*data_, static_cast<uint8_t>(v)))
TVX_SHADOW_SETTER(KermitHighbitPrefix, char, kermitHighbitPrefix_, isKermit,
                  tvx::SetKermitHighbitPrefix(*data_, static_cast<uint8_t>(v)))
TVX_SHADOW_SETTER(KermitRepeatPrefix, char, kermitRepeatPrefix_, isKermit,
                  tvx::SetKermitRepeatPrefix(*data_, static_cast<uint8_t>(v)))
TVX_SHADOW_SETTER(AsciiCharDelay, uint16_t, asciiCharDelay_, isAscii,
                  tvx::SetAsciiDelays(*data_, v, asciiLineDelay_))
TVX_SHADOW_SETTER(AsciiLineDelay, uint16_t, asciiLineDelay_, isAscii,
                  tvx::SetAsciiDelays(*data_, asciiCharDelay_, v))
TVX_SHADOW_SETTER(AsciiEOLChar, char, asciiEOLChar_, isAscii,
                  tvx::SetAsciiEOLChar(*data_, static_cast<uint8_t>(v)))
TVX_SHADOW_SETTER(AsciiCRTranslation, TAsciiEOLTranslation, asciiCRTranslation_, isAscii,
                  tvx::SetAsciiTranslations(*data_, v, asciiLFTranslation_))
TVX_SHADOW_SETTER(AsciiLFTranslation, TAsciiEOLTranslation, asciiLFTranslation_, isAscii,
                  tvx::SetAsciiTranslations(*data_, asciiCRTranslation_, v))
TVX_SHADOW_SETTER(AsciiEOFTimeout, uint16_t, asciiEOFTimeout_, isAscii,
                  tvx::SetAsciiEOFTimeout(*data_, v))
#undef TVX_SHADOW_SETTER

// ---------------------------------------------------------------- copy

void TTvxCustomProtocol::Assign(TTvxCustomProtocol& source) {
    // Assigning to itself changes nothing.
    if (&source == this) return;
    // Dropping the type first stores this component's live Zmodem and XY values in its own
    // shadows, which are then overwritten from the source.
    SetProtocolType(ptNoProtocol);
    SetComPort(source.comPort_);
    needCPS_ = source.needCPS_;
    // The source's getters read its record when its type is selected, so live values are copied
    // and not stale shadows.
    xyBlockWait_ = source.XYmodemBlockWait();
    zOptionOverride_ = source.ZmodemOptionOverride();
    zSkipNoFile_ = source.ZmodemSkipNoFile();
    zFileOption_ = source.ZmodemFileOption();
    zRecover_ = source.ZmodemRecover();
    z8K_ = source.Zmodem8K();
    zFinishRetry_ = source.ZmodemFinishRetry();
    kermitMaxLen_ = source.kermitMaxLen_;
    kermitMaxWindows_ = source.kermitMaxWindows_;
    kermitSWCTurnDelay_ = source.kermitSWCTurnDelay_;
    kermitTimeoutSecs_ = source.kermitTimeoutSecs_;
    kermitPadCharacter_ = source.kermitPadCharacter_;
    kermitPadCount_ = source.kermitPadCount_;
    kermitTerminator_ = source.kermitTerminator_;
    kermitCtlPrefix_ = source.kermitCtlPrefix_;
    kermitHighbitPrefix_ = source.kermitHighbitPrefix_;
    kermitRepeatPrefix_ = source.kermitRepeatPrefix_;
    asciiCharDelay_ = source.asciiCharDelay_;
    asciiLineDelay_ = source.asciiLineDelay_;
    asciiEOLChar_ = source.asciiEOLChar_;
    asciiCRTranslation_ = source.asciiCRTranslation_;
    asciiLFTranslation_ = source.asciiLFTranslation_;
    asciiEOFTimeout_ = source.asciiEOFTimeout_;
    bplusUploadDir_ = source.bplusUploadDir_;
    OnProtocolAccept = source.OnProtocolAccept;
    OnProtocolError = source.OnProtocolError;
    OnProtocolFinish = source.OnProtocolFinish;
    OnProtocolLog = source.OnProtocolLog;
    OnProtocolNextFile = source.OnProtocolNextFile;
    OnProtocolResume = source.OnProtocolResume;
    OnProtocolStatus = source.OnProtocolStatus;
    // Selecting the source's type pushes the copied shadows into this record.
    SetProtocolType(source.protocolType_);
    // The settings of the common part last, so the copy reads as the source
    // does even where selecting the type reset them.
    RecordLock g(*data_);
    const ProtocolData& s = *source.data_;
    ProtocolData& d = *data_;
    d.HandshakeRetry = s.HandshakeRetry;
    d.HandshakeWait = s.HandshakeWait;
    d.TransmitTimeout = s.TransmitTimeout;
    d.FinishWait = s.FinishWait;
    d.TurnDelay = s.TurnDelay;
    d.Overhead = s.Overhead;
    d.BlockCheckMethod = s.BlockCheckMethod;
    d.WriteFailAction = s.WriteFailAction;
    // All flags come from the source except pfZmodem8K, which keeps the value that selecting the
    // type set from the copied z8K_ shadow.
    d.Flags = static_cast<uint16_t>((s.Flags & ~pfZmodem8K) | (d.Flags & pfZmodem8K));
    d.StatusInterval = s.StatusInterval;
    d.UpcaseFileNames = s.UpcaseFileNames;
    d.ActCPS = s.ActCPS;
    // The three buffers are copied whole, kMaxPath bytes each, terminators included.
    std::memcpy(d.DestDir, s.DestDir, kMaxPath);
    std::memcpy(d.SearchMask, s.SearchMask, kMaxPath);
    // As in SetFileName, the path name is kept while a file is open.
    if (!d.FileOpen) std::memcpy(d.PathName, s.PathName, kMaxPath);
}

// ---------------------------------------------------------------- transfers

void TTvxCustomProtocol::start(bool transmit) {
    // With no type selected nothing starts and no error is raised.
    if (protocolType_ == ptNoProtocol) return;
    if (!comPort_) {
        Check(ecPortNotAssigned);
        return;
    }
    // One transfer at a time on a record.
    if (InProgress()) return;
    // The port is opened only when it is closed, AutoOpen is set and the component is not loading.
    if (!comPort_->Open() && comPort_->AutoOpen && !isLoading()) comPort_->SetOpen(true);
    StepProc step = nullptr;
    PrepareProc prepare = nullptr;
    switch (protocolType_) {
        case ptYmodem:
        case ptYmodemG:
            step = transmit ? TransmitYmodemStep : ReceiveYmodemStep;
            prepare = transmit ? PrepareTransmitYmodem : PrepareReceiveYmodem;
            break;
        case ptZmodem:
            step = transmit ? TransmitZmodemStep : ReceiveZmodemStep;
            prepare = transmit ? PrepareTransmitZmodem : PrepareReceiveZmodem;
            break;
        case ptKermit:
            step = transmit ? TransmitKermitStep : ReceiveKermitStep;
            prepare = transmit ? PrepareTransmitKermit : PrepareReceiveKermit;
            break;
        case ptAscii:
            step = transmit ? TransmitAsciiStep : ReceiveAsciiStep;
            prepare = transmit ? PrepareTransmitAscii : PrepareReceiveAscii;
            break;
        case ptBPlus:
            step = transmit ? TransmitBPlusStep : ReceiveBPlusStep;
            prepare = transmit ? PrepareTransmitBPlus : PrepareReceiveBPlus;
            break;
        default:
            // The default branch serves the four Xmodem types.
            step = transmit ? TransmitXmodemStep : ReceiveXmodemStep;
            prepare = transmit ? PrepareTransmitXmodem : PrepareReceiveXmodem;
            break;
    }
    {
        // Port handle, target and step are set under the Lock so a running step never reads them
        // half-written.
        RecordLock g(*data_);
        SetPortHandle(*data_, comPort_->Handle());
        SetMsgWindow(*data_, window_);
        // The port's baud rate becomes the actual CPS only on the first transfer after needCPS_ is
        // set; later starts keep the rate already stored.
        if (needCPS_) {
            SetActualCPS(*data_, comPort_->Baud());
            needCPS_ = false;
        }
        step_ = step;
    }
    // Runs after the guard is released.
    StartProtocol(*data_, protocolType_, step, prepare);
}

// ---- B+ in terminal mode ----

void TTvxCustomProtocol::SetBPlusUploadDirectory(const std::string& v) {
    // The shadow is stored even when B+ is not selected, so selecting B+ later pushes it.
    bplusUploadDir_ = v;
    if (!isBPlus()) return;
    RecordLock g(*data_);
    Check(v.find('\0') == std::string::npos ? SetBPlusUploadDir(*data_, v.c_str()) : ecBadArgument);
}

// Same port, target and CPS setup as start(), then B+ is selected. Once B+ is selected,
// SetProtocolType returns at once, so its state lasts across the terminal-mode calls.
void TTvxCustomProtocol::prepareBPlus() {
    if (!comPort_) {
        Check(ecPortNotAssigned);
        return;
    }
    if (!comPort_->Open() && comPort_->AutoOpen && !isLoading()) comPort_->SetOpen(true);
    {
        RecordLock g(*data_);
        SetPortHandle(*data_, comPort_->Handle());
        SetMsgWindow(*data_, window_);
        if (needCPS_) {
            SetActualCPS(*data_, comPort_->Baud());
            needCPS_ = false;
        }
    }
    // Runs after the guard is gone; SetProtocolType takes the Lock itself.
    SetProtocolType(ptBPlus);
}

void TTvxCustomProtocol::BPlusAnswerENQ() {
    prepareBPlus();
    RecordLock g(*data_);
    Check(tvx::BPlusAnswerENQ(*data_));
}

void TTvxCustomProtocol::BPlusAnswerESCI(uint16_t columns, uint16_t rows) {
    prepareBPlus();
    RecordLock g(*data_);
    Check(tvx::BPlusAnswerESCI(*data_, columns, rows));
}

void TTvxCustomProtocol::BPlusStart(uint16_t& timer) {
    prepareBPlus();
    RecordLock g(*data_);
    // timer is passed by reference to the record call.
    Check(tvx::BPlusStart(*data_, timer));
}

void TTvxCustomProtocol::BPlusProcess(bool data, bool& done, bool& upload, bool& transfer) {
    prepareBPlus();
    RecordLock g(*data_);
    Check(tvx::BPlusProcess(*data_, data, done, upload, transfer));
}

void TTvxCustomProtocol::StartTransmit() {
    start(true);
}

void TTvxCustomProtocol::StartReceive() {
    start(false);
}

void TTvxCustomProtocol::CancelProtocol() {
    // Only a transfer begun through start() can be cancelled, since step_ is set there and cleared
    // when pmFinish arrives.
    if (!step_ || !InProgress()) return;
    RecordLock g(*data_);
    tvx::CancelProtocol(*data_);
}

// ---------------------------------------------------------------- events

void TTvxCustomProtocol::DoProtocolAccept(bool& Accept, std::string& FName) {
    if (OnProtocolAccept) OnProtocolAccept(this, Accept, FName);
}

void TTvxCustomProtocol::DoProtocolError(int32_t ErrorCode) {
    if (OnProtocolError) OnProtocolError(this, ErrorCode);
}

void TTvxCustomProtocol::DoProtocolFinish(int32_t ErrorCode) {
    if (OnProtocolFinish) OnProtocolFinish(this, ErrorCode);
}

void TTvxCustomProtocol::DoProtocolLog(uint16_t Log) {
    // The log component writes its entry before the user's handler runs.
    if (protocolLog_) protocolLog_->UpdateLog(Log);
    if (OnProtocolLog) OnProtocolLog(this, Log);
}

void TTvxCustomProtocol::DoProtocolNextFile(std::string& FName) {
    // A handler replaces the mask search entirely, even when it leaves the name empty.
    if (OnProtocolNextFile) {
        OnProtocolNextFile(this, FName);
        return;
    }
    char name[kMaxPath];
    // With no further match FName is empty, which copyName refuses, so the step receives 0.
    FName = NextFileByMask(*data_, name) ? name : "";
}

void TTvxCustomProtocol::DoProtocolResume(TWriteFailAction& Resume) {
    if (OnProtocolResume) OnProtocolResume(this, Resume);
}

void TTvxCustomProtocol::DoProtocolStatus(uint16_t Options) {
    if (statusDisplay_)
        statusDisplay_->UpdateDisplay((Options & soFirst) != 0, (Options & soLast) != 0);
    if (OnProtocolStatus) OnProtocolStatus(this, Options);
}

intptr_t TTvxCustomProtocol::MessageProc(platform::TargetHandle window, uint32_t msg,
                                         uintptr_t wParam, intptr_t lParam) {
    // An unlisted handle gets 0 without any handler running.
    TTvxCustomProtocol* cp = ComponentFor(window);
    if (!cp) return 0;
    // An exception from a handler stops here: the step that asked gets "no"
    // and the queue goes on.
    try {
        return cp->handleMessage(msg, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

intptr_t TTvxCustomProtocol::handleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // The low 16 bits of wParam are read as a signed code, so 0xFFFE gives -2; the upper bits are
    // dropped.
    const auto code = static_cast<int32_t>(static_cast<int16_t>(wParam & 0xFFFF));
    // A posted progress report: the step that posted it has gone on, so the
    // record is read under its Lock. A step that holds it may be waiting on a
    // send to this thread: those are served meanwhile, posted messages keep
    // their places. A report that finds the transfer reported as ended is
    // dropped.
    if (msg == pmStatus && (wParam & soPosted)) {
        data_->StatusPosted = 0;
        // A handler run inside a send finds the step parked and the record still, so the Lock is
        // not sought.
        const bool parked = platform::inSentMessage();
        if (!parked && !data_->Lock.try_lock())
            platform::processSentMessagesUntil([this] { return data_->Lock.try_lock(); },
                                               platform::kInfiniteWait);
        std::unique_lock<std::recursive_mutex> hold;
        // adopt_lock takes over the lock that try_lock won, so it is released on return; when
        // parked, hold owns nothing.
        if (!parked) hold = std::unique_lock<std::recursive_mutex>(data_->Lock, std::adopt_lock);
        // Once pmFinish has cleared step_, or a sent report with soLast has been shown, the late
        // report is dropped.
        if (step_ && !lastShown_) DoProtocolStatus(0);
        return 0;
    }
    switch (msg) {
        case pmStatus:
            // Remembers whether the last report has been shown, so posted reports that arrive
            // later are dropped.
            lastShown_ = (wParam & soLast) != 0;
            DoProtocolStatus(static_cast<uint16_t>(wParam));
            return 0;
        case pmLog:
            DoProtocolLog(static_cast<uint16_t>(wParam));
            return 0;
        case pmNextFile: {
            std::string name;
            DoProtocolNextFile(name);
            // 1 tells the step that a name is in its buffer, which must hold kMaxPath bytes.
            return copyName(name, reinterpret_cast<char*>(lParam)) ? 1 : 0;
        }
        case pmAcceptFile: {
            char* buffer = reinterpret_cast<char*>(lParam);
            // strnlen stops at kMaxPath even when the buffer carries no terminator.
            std::string name(buffer, strnlen(buffer, kMaxPath));
            bool accept = true;
            DoProtocolAccept(accept, name);
            if (!accept) return 0;
            // The handler's name is written back only when the record has a path name. If copyName
            // refuses the name, the buffer keeps the step's own name and 1 is still returned.
            if (data_->PathName[0] != 0) copyName(name, buffer);
            return 1;
        }
        case pmFinish:
            // Cleared before the handler, so CancelProtocol does nothing from here on and queued
            // posted reports are dropped.
            step_ = nullptr;
            DoProtocolFinish(code);
            return 0;
        case pmResume: {
            TWriteFailAction resume = static_cast<TWriteFailAction>(wParam);
            DoProtocolResume(resume);
            // wParam carries the proposed action, and whatever the handler leaves in resume goes
            // back to the step.
            return resume;
        }
        case pmError:
            DoProtocolError(code);
            return 0;
        default:
            return 0;
    }
}

// ---------------------------------------------------------------- status display

TTvxAbstractStatus::~TTvxAbstractStatus() {
    DestroyDisplay();
}

TStatusWindow* TTvxAbstractStatus::Display() {
    // The display is made on first use, and a style set earlier is applied to it. If CreateDisplay
    // returns nothing, the getters below give poDesigned or false and the setters do nothing.
    if (!display_) {
        display_ = CreateDisplay();
        if (display_) display_->SetFormStyle(formStyle_);
    }
    return display_.get();
}

TPosition TTvxAbstractStatus::Position() {
    TStatusWindow* w = Display();
    return w ? w->Position() : poDesigned;
}

void TTvxAbstractStatus::SetPosition(TPosition v) {
    if (TStatusWindow* w = Display()) w->SetPosition(v);
}

void TTvxAbstractStatus::SetFormstyle(TFormStyle v) {
    // The style is stored even without a display, so a display made later gets it.
    formStyle_ = v;
    if (TStatusWindow* w = Display()) w->SetFormStyle(v);
}

bool TTvxAbstractStatus::Ctl3D() {
    TStatusWindow* w = Display();
    return w && w->Ctl3D();
}

void TTvxAbstractStatus::SetCtl3D(bool v) {
    if (TStatusWindow* w = Display()) w->SetCtl3D(v);
}

bool TTvxAbstractStatus::Visible() {
    TStatusWindow* w = Display();
    return w && w->Visible();
}

void TTvxAbstractStatus::SetVisible(bool v) {
    if (TStatusWindow* w = Display()) w->SetVisible(v);
}

void TTvxAbstractStatus::SetProtocol(TTvxCustomProtocol* p) {
    if (p == protocol_) return;
    protocol_ = p;
    // Registers for notification so Notification clears protocol_ when that protocol is removed.
    if (p) FreeNotification(p);
}

void TTvxAbstractStatus::Notification(TTvxComponent* c, Operation op) {
    TTvxComponent::Notification(c, op);
    if (op == Operation::Remove && c == protocol_) protocol_ = nullptr;
}

// ---------------------------------------------------------------- history

TTvxProtocolLog::~TTvxProtocolLog() = default;

void TTvxProtocolLog::SetProtocol(TTvxCustomProtocol* p) {
    if (p == protocol_) return;
    protocol_ = p;
    if (p) FreeNotification(p);
}

void TTvxProtocolLog::Notification(TTvxComponent* c, Operation op) {
    TTvxComponent::Notification(c, op);
    if (op == Operation::Remove && c == protocol_) protocol_ = nullptr;
}

// Gives minutes and two-digit seconds, right-aligned in six characters: 125 seconds gives "2:05",
// padded to " 2:05".
std::string historyElapsed(int32_t ticks) {
    const int32_t secs = platform::ticksToSecs(ticks);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d", secs / 60, secs % 60);
    char out[40];
    std::snprintf(out, sizeof out, "%6s", buf);
    return out;
}

uint16_t historyCPS(int32_t fileLength, int32_t ticks) {
    // Under a second the length itself stands for the rate.
    if (ticks <= 17) return static_cast<uint16_t>(fileLength);
    const int32_t secs = platform::ticksToSecs(ticks);
    // For example, 10000 bytes over 4 seconds gives 2500.
    return static_cast<uint16_t>(secs > 0 ? fileLength / secs : fileLength);
}

void TTvxProtocolLog::UpdateLog(uint16_t Log) {
    // Nothing is written without a history file or a bound protocol, or for a code after
    // lcTransmitSkip.
    if (HistoryName.empty() || !protocol_ || Log > lcTransmitSkip) return;
    const ProtocolData& p = *protocol_->data_;
    const TProtocolType type = protocol_->ProtocolType();
    const std::string n = protocolTypeName(type);
    // Every code before lcTransmitStart counts as a receive.
    const bool receive = Log < lcTransmitStart;
    const std::string d = receive ? " receive " : " transmit ";
    const std::string f = protocol_->FileName();
    const std::time_t now = Now();
    const std::string t = TLog::ShortDate(now) + " " + TLog::LongTime(now);
    const std::string s = statusText(p.ProtocolStatus);
    constexpr const char* crlf = "\r\n";

    std::string text;
    switch (Log) {
        case lcReceiveStart:
        case lcTransmitStart:
            text = n + d + "started on  " + t + " : " + f + crlf;
            break;
        case lcReceiveOK:
        case lcTransmitOK:
            text = n + d + "finished OK " + t + " : " + f + crlf +
                   "   Elapsed time: " + historyElapsed(p.ElapsedTicks) +
                   "   CPS: " + std::to_string(historyCPS(p.SrcFileLen, p.ElapsedTicks)) +
                   "   Size: " + std::to_string(p.SrcFileLen) + crlf + crlf;
            break;
        case lcReceiveFail:
            text = n + " receive failed " + f + " " + s + crlf + crlf;
            break;
        case lcReceiveSkip:
            text = n + " receive skipped " + f + " " + s + crlf + crlf;
            break;
        case lcTransmitFail:
            text = n + " transmit failed " + f + " " + s + crlf + crlf;
            break;
        case lcTransmitSkip:
            text = n + " transmit skipped " + f + " " + s + crlf + crlf;
            break;
    }

    // Opened in append mode ("ab"), so earlier entries stay and the CRLF endings are written byte
    // for byte.
    std::FILE* file = std::fopen(HistoryName.c_str(), "ab");
    if (!file) raiseForCode(osErrorCode(errno));
    // Cleared so a stale errno is not taken for a write error; a short write with errno still 0 is
    // reported as EIO.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int err = written ? 0 : (errno ? errno : EIO);
    // A close error is reported only when the write itself succeeded.
    if (std::fclose(file) != 0 && !err) err = errno ? errno : EIO;
    if (err) raiseForCode(osErrorCode(err));

    // A failed receive leaves a partial file; Zmodem and B+ can resume theirs.
    if (Log == lcReceiveFail && !f.empty() &&
        (DeleteFailed == dfAlways ||
         (DeleteFailed == dfNonRecoverable && type != ptZmodem && type != ptBPlus))) {
        // lstat describes a link itself rather than its target, so only a regular file at that
        // name is deleted; any error from stat or unlink is ignored.
        struct stat st {};
        if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(f.c_str());
    }
}

}  // namespace tvx
