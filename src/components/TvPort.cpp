/*
 * Implements the serial port component on top of the engine's port calls. Each setter stores its
 * value and, while an engine port exists, sends it on at once; Check turns a failing engine code
 * into an exception. DoOpen opens or adopts the engine port, replays every stored setting with
 * force_ raised, and records the component in a table indexed by handle. Trigger messages go from
 * notifyProc on the dispatch thread, through a hidden target, to windowProc on the main thread,
 * which calls the event methods. DoClose writes out both recorders, saves the triggers for the
 * next open and tears down in the reverse order.
 */
#include "components/TvPort.h"

#include <cstdio>
#include <exception>

#include "engine/errors.h"
#include "engine/exceptions.h"

namespace tvx {

namespace {

// Indexed by engine port handle: DoOpen fills a slot and DoClose clears it, so windowProc and
// ComponentFor can map a handle back to its component. The table starts zeroed, so an unused slot
// reads as nullptr.
TTvxCustomComPort* g_components[kComponentTableSize] = {};

// The engine's option calls return a 16-bit word, so a bad handle appears as the low 16 bits of
// ecBadHandle, which this constant matches.
constexpr uint16_t kBadHandle16 = static_cast<uint16_t>(ecBadHandle);  // 64535


// Both tlOn and tlPause hold an engine recording, so abort, clear and write apply to either one.
bool isRecording(TTraceLogState s) { return s == tlOn || s == tlPause; }

// The value is cast to unsigned before the shift so a negative lParam brings in no sign bits; for
// example, -1 gives 0xFFFF. windowProc reads the port handle from this word.
uint16_t hiWord(intptr_t v) { return static_cast<uint16_t>((static_cast<uintptr_t>(v) >> 16) & 0xFFFF); }
uint16_t loWord(uintptr_t v) { return static_cast<uint16_t>(v & 0xFFFF); }

}  // namespace

TTvxCustomComPort::TTvxCustomComPort(TTvxComponent* owner) : TTvxComponent(owner) {}

// DoClose may rethrow a recorder file error; the catch drops it because a destructor must not
// throw.
TTvxCustomComPort::~TTvxCustomComPort() {
    try {
        if (portExists_) DoClose();
    } catch (...) {
        // A trace file that cannot be written must not stop the teardown.
    }
    users_.clear();
}

// A handle at or above the table size gives nullptr instead of reading past the table. Slot 0 is
// never filled, because DoOpen rejects handle 0.
TTvxCustomComPort* TTvxCustomComPort::ComponentFor(PortHandle h) {
    return h < kComponentTableSize ? g_components[h] : nullptr;
}

TTvxCustomComPort* SearchComPort(const TTvxComponent* owner) {
    return SearchComponent<TTvxCustomComPort>(owner);
}

// ---- Open and close ----

void TTvxCustomComPort::Loaded() {
    // An open requested during loading was only recorded; it is carried out here. open_ is cleared
    // first, so a failed open leaves Open() false.
    TTvxComponent::Loaded();
    if (openAfterLoad_) {
        openAfterLoad_ = false;
        open_ = false;
        SetOpen(true);
    }
}

void TTvxCustomComPort::SetOpen(bool v) {
    // While loading or designing, the engine is not touched: the value is stored, and a request to
    // open is remembered for Loaded.
    if (isLoading() || isDesigning()) {
        open_ = v;
        if (v) openAfterLoad_ = true;
        return;
    }
    // A request to close always goes through DoClose. With no port, DoClose only clears open_.
    if (!v) {
        DoClose();
        open_ = false;
        return;
    }
    // An open port is left as it is, so its settings are not replayed.
    if (portExists_) return;
    // Only TapiMode tmOn adopts a line device. tmNone, tmAuto and tmOff all open the port by name.
    DoOpen(TapiMode == tmOn);
}

PortHandle TTvxCustomComPort::ValidHandle() {
    // Every data, status, trigger and recorder method gets its handle here, so with AutoOpen set
    // the first such call opens the port. Otherwise a closed port yields handle 0, which is passed
    // on to the engine.
    if (!portExists_ && AutoOpen && !isLoading() && !isDesigning()) SetOpen(true);
    return handle_;
}

void TTvxCustomComPort::DoOpen(bool tapi) {
    // Port number 0 means no port was chosen, so the open fails before any device layer is
    // installed.
    if (comNumber_ == 0) throw ENoPortSelected(ecNoPortSelected);

    // dlNone, dlComm and dlFossil take the default branch: Check reports ecNullApi and no port is
    // opened.
    switch (deviceLayer_) {
        case dlWin32:
            installLinuxDevice();
            break;
        case dlOther:
            if (InstallDeviceLayer) InstallDeviceLayer();
            break;
        default:
            Check(ecNullApi);
            return;
    }

    char name[32];
    // Builds the name in the form \\.\COMn. Even COM65535 needs only 13 bytes, well within the
    // buffer.
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", comNumber_);
    PortHandle h = 0;
    // Adopting hands the engine the existing TapiDevice instead of opening the name. Both paths
    // pass the stored queue sizes and line settings.
    int32_t rc =
        tapi ? PortAdopt(h, DispatcherMode, name, inSize_, outSize_, baud_,
                         static_cast<uint8_t>(parity_), static_cast<uint8_t>(dataBits_),
                         static_cast<uint8_t>(stopBits_), TapiDevice)
             : PortOpen(h, DispatcherMode, name, inSize_, outSize_, baud_,
                        static_cast<uint8_t>(parity_), static_cast<uint8_t>(dataBits_),
                        static_cast<uint8_t>(stopBits_));
    // Operating-system errors come back negated. Access denied becomes ecAlreadyOpen, and a
    // missing file or path becomes ecBadId.
    if (rc == -kOsAccessDenied) rc = ecAlreadyOpen;
    if (rc == -kOsFileNotFound || rc == -kOsPathNotFound) rc = ecBadId;
    // A zero code with handle 0, or with a handle larger than kComponentTableSize, still fails,
    // and is reported as ecBadHandle.
    if (rc != 0 || h == 0 || h > kComponentTableSize) {
        if (rc == 0) rc = ecBadHandle;
        Check(rc);
        return;
    }

    // An adopted device keeps the line settings it already has, so they are read back into the
    // properties rather than imposed on it.
    if (tapi) {
        int32_t rate;
        uint8_t parity, dataBits, stopBits;
        PortGetLine(h, rate, parity, dataBits, stopBits);
        baud_ = rate;
        parity_ = static_cast<TParity>(parity);
        dataBits_ = dataBits;
        stopBits_ = stopBits;
    }

    handle_ = h;
    portExists_ = true;
    // force_ makes every setter below send its stored value even though it equals the field.
    // Without it, each changed() test would return early and the new port would keep the engine's
    // defaults.
    force_ = true;
    try {
        // The recorders come first. Under force_, a stored tlOn starts a fresh recording on the
        // new port.
        SetTracing(tracing_);
        SetLogging(logging_);
        SetHWFlowOptions(hwFlow_);
        SetSWFlowOptions(swFlow_);
        SetXOnChar(xon_);
        SetXOffChar(xoff_);
        SetTriggerLength(triggerLength_);
        SetDTR(dtr_);
        if (deviceLayer_ != dlFossil) SetRTS(rts_);
        SetUseMSRShadow(useMSRShadow_);
        // Direct reads are always switched off at open. The option call reports a bad handle only
        // through its return word, not through an error code.
        if (PortRemoveOptions(h, optDirectReads) == kBadHandle16) Check(ecBadHandle);
        directReads_ = false;
        SetUseEventWord(useEventWord_);
        SetCommNotificationLevel(commNotificationLevel_);
    } catch (...) {
        // A setting the device refuses leaves no half-open port behind.
        force_ = false;
        // Undoes the open so the object stays fully closed and a later open starts afresh. The
        // table, target and notify hook are not set up yet, so closing the engine port is enough.
        PortClose(h);
        handle_ = 0;
        portExists_ = false;
        throw;
    }
    force_ = false;
    // open_ becomes true only after every setting has been applied.
    open_ = true;

    // The component is registered before the target and the notify hook exist, so any trigger that
    // reaches windowProc finds it.
    g_components[h] = this;
    window_ = platform::createTarget(
        [this](uint32_t msg, uintptr_t w, intptr_t l) { return windowProc(msg, w, l); });
    // notifyTarget_ is the atomic copy that notifyProc reads on the dispatch thread. It is set
    // only after the target exists.
    notifyTarget_ = window_;
    PortAddNotify(h, 0, &TTvxCustomComPort::notifyProc, false, this);

    // Triggers saved at the last close are restored, so their handles from before the close stay
    // valid.
    if (triggersSaved_) {
        PortRestoreTriggers(h, savedTriggers_);
        triggersSaved_ = false;
    }
    // Users hear of the open last, once the port is fully configured.
    PortOpenNotice();
}

void TTvxCustomComPort::DoClose() {
    if (portExists_) {
        // Users are told before anything is torn down, so they can still use the port.
        PortClosingNotice();
        // Both recorders are written out at every close; a file error is
        // raised once the port is closed.
        std::exception_ptr fileError;
        try {
            // tlDump writes a running or paused recorder to TraceName or LogName and ends it. An
            // idle recorder is left alone.
            SetTracing(tlDump);
        } catch (...) {
            fileError = std::current_exception();
        }
        try {
            SetLogging(tlDump);
        } catch (...) {
            // Only the first failure is kept to be rethrown.
            if (!fileError) fileError = std::current_exception();
        }
        // Both recorders end up off whatever the dumps did, so the next open does not start them
        // again.
        tracing_ = tlOff;
        logging_ = tlOff;
        // Only a zero return marks the saved block for restore at the next open.
        if (PortSaveTriggers(handle_, savedTriggers_) == 0) triggersSaved_ = true;
        // The notify hook and the target are removed before PortClose, so no trigger is forwarded
        // for a handle that is being closed.
        PortRemoveNotify(handle_, 0, &TTvxCustomComPort::notifyProc, this);
        notifyTarget_ = 0;
        platform::destroyTarget(window_);
        window_ = 0;
        PortClose(handle_);
        g_components[handle_] = nullptr;
        handle_ = 0;
        portExists_ = false;
        open_ = false;
        // A file error surfaces only after the port is fully closed, so the object is never left
        // half closed.
        if (fileError) std::rethrow_exception(fileError);
    }
    open_ = false;
}

void TTvxCustomComPort::notifyUsers(bool opening) {
    // Last registered first; a user may deregister itself while being told.
    auto users = users_;
    for (auto it = users.rbegin(); it != users.rend(); ++it) {
        // A user with a window gets a message. Any other user's callback is called with the
        // direction.
        if (it->window)
            platform::sendMessage(it->window, opening ? kMsgPortOpened : kMsgPortClosing, 0, 0);
        else if (it->callback)
            it->callback(this, opening);
    }
}

void TTvxCustomComPort::PortOpenNotice() { notifyUsers(true); }
void TTvxCustomComPort::PortClosingNotice() { notifyUsers(false); }

void TTvxCustomComPort::RegisterUser(platform::TargetHandle window) {
    // Duplicate entries are kept. Each DeregisterUser call removes only the first one that
    // matches.
    users_.push_back(User{window, nullptr, nullptr});
}

void TTvxCustomComPort::DeregisterUser(platform::TargetHandle window) {
    for (auto it = users_.begin(); it != users_.end(); ++it)
        if (it->window == window) {
            users_.erase(it);
            return;
        }
}

void TTvxCustomComPort::RegisterUserCallback(const void* key, TPortCallback callback) {
    // Callback users have window 0, which is how the deregister and notify paths tell the two
    // kinds apart.
    users_.push_back(User{0, key, std::move(callback)});
}

void TTvxCustomComPort::DeregisterUserCallback(const void* key) {
    for (auto it = users_.begin(); it != users_.end(); ++it)
        if (!it->window && it->key == key) {
            users_.erase(it);
            return;
        }
}

void TTvxCustomComPort::SetComNumber(uint16_t v) {
    // An equal number returns at once, even when force_ is set.
    if (v == comNumber_) return;
    // With no port, or while loading, the number is only stored and takes effect at the next open.
    if (!portExists_ || isLoading()) {
        comNumber_ = v;
        return;
    }
    // Triggers ride across in the saved block; the recorders keep running on
    // the new port.
    TTraceLogState tr = tracing_, lg = logging_;
    // DoClose dumps both recorders and turns them off, so their states are read beforehand. With
    // no port open, the setters keep only tlOn or tlOff, and DoOpen then starts them on the new
    // port; a paused recorder therefore comes back off.
    DoClose();
    comNumber_ = v;
    SetTracing(tr);
    SetLogging(lg);
    DoOpen(TapiMode == tmOn);
}

// ---- Line settings ----

void TTvxCustomComPort::SetDeviceLayer(TDeviceLayer v) {
    // The layer can change only while no port exists, because it is chosen at open.
    if (!portExists_) deviceLayer_ = v;
}

// Each line setter stores its value and then sends all four line settings together, so changing
// one re-sends the other three unchanged.
#define TVX_LINE_SETTER(Name, member, Type)                                                     \
    void TTvxCustomComPort::Set##Name(Type v) {                                                 \
        if (!changed(v == member)) return;                                                      \
        member = v;                                                                             \
        if (portExists_)                                                                        \
            Check(PortSetLine(handle_, baud_, static_cast<uint8_t>(parity_),                    \
                              static_cast<uint8_t>(dataBits_), static_cast<uint8_t>(stopBits_))); \
    }
TVX_LINE_SETTER(Baud, baud_, int32_t)
TVX_LINE_SETTER(Parity, parity_, TParity)
TVX_LINE_SETTER(DataBits, dataBits_, uint16_t)
TVX_LINE_SETTER(StopBits, stopBits_, uint16_t)
#undef TVX_LINE_SETTER

void TTvxCustomComPort::SetInSize(uint16_t v) {
    // Queue sizes are sent as a pair, so either setter re-sends the other's current size.
    if (!changed(v == inSize_)) return;
    inSize_ = v;
    if (portExists_) Check(PortSetQueueSizes(handle_, inSize_, outSize_));
}

void TTvxCustomComPort::SetOutSize(uint16_t v) {
    if (!changed(v == outSize_)) return;
    outSize_ = v;
    if (portExists_) Check(PortSetQueueSizes(handle_, inSize_, outSize_));
}

void TTvxCustomComPort::SetDTR(bool v) {
    // Unlike most setters, DTR and RTS store the value only after the engine accepts it, so a
    // failure leaves the property at its old state.
    if (!changed(v == dtr_)) return;
    if (portExists_) Check(PortSetDTR(handle_, v));
    dtr_ = v;
}

void TTvxCustomComPort::SetRTS(bool v) {
    if (!changed(v == rts_)) return;
    if (portExists_) Check(PortSetRTS(handle_, v));
    rts_ = v;
}

// ---- Flow control ----

void TTvxCustomComPort::SetHWFlowOptions(THWFlowOptionSet v) {
    // For any nonzero option set, a missing or out-of-range threshold is replaced. With inSize_
    // 4096 and both thresholds 0, full becomes 4096*9/10 = 3686 and resume becomes 4096/10 = 409.
    if (!changed(v == hwFlow_)) return;
    if (v) {
        if (bufferFull_ == 0 || bufferFull_ > inSize_) bufferFull_ = inSize_ * 9 / 10;
        if (bufferResume_ == 0 || bufferResume_ > bufferFull_) bufferResume_ = inSize_ / 10;
    }
    // A zero set clears hardware flow. Otherwise the thresholds are sent with the option bits, and
    // hwFlow_ is stored only after the engine call.
    if (portExists_)
        Check(v ? PortSetHWFlow(handle_, bufferFull_, bufferResume_, v) : PortClearHWFlow(handle_));
    hwFlow_ = v;
}

void TTvxCustomComPort::SetSWFlowOptions(TSWFlowOptions v) {
    if (!changed(v == swFlow_)) return;
    // Maps the enum to the engine's transmit and receive bits; swfNone gives 0, which clears
    // software flow.
    uint16_t bits = v == swfBoth       ? swoTransmit | swoReceive
                    : v == swfTransmit ? swoTransmit
                    : v == swfReceive  ? swoReceive
                                       : 0;
    if (bits) {
        // Both flow kinds share bufferFull_ and bufferResume_, so whichever setter first meets
        // zeros picks the values the other then keeps. For software flow, with inSize_ 4096, those
        // are 3072 and 1024.
        if (bufferFull_ == 0 || bufferFull_ > inSize_) bufferFull_ = inSize_ * 3 / 4;
        if (bufferResume_ == 0 || bufferResume_ > bufferFull_) bufferResume_ = inSize_ / 4;
    }
    if (portExists_)
        Check(bits ? PortSetSWFlow(handle_, bufferFull_, bufferResume_, bits)
                   : PortClearSWFlow(handle_));
    swFlow_ = v;
}

// Re-sends both flow settings with force_ raised, so new thresholds reach the engine even though
// the option values are unchanged. The earlier force_ is restored on both paths, so a call made
// during DoOpen leaves it raised.
void TTvxCustomComPort::applyFlow() {
    bool was = force_;
    force_ = true;
    try {
        SetHWFlowOptions(hwFlow_);
        SetSWFlowOptions(swFlow_);
    } catch (...) {
        force_ = was;
        throw;
    }
    force_ = was;
}

void TTvxCustomComPort::SetBufferFull(uint16_t v) {
    // A value above the input queue size is scaled to nine tenths of itself: with inSize_ 4096,
    // 5000 becomes 4500. If hardware flow is active, its setter then resets 4500 to 3686, because
    // it still exceeds inSize_.
    bufferFull_ = v > inSize_ ? static_cast<uint16_t>(v * 9 / 10) : v;
    applyFlow();
}

void TTvxCustomComPort::SetBufferResume(uint16_t v) {
    // A resume level above bufferFull_ becomes a tenth of bufferFull_: with full at 3686, a resume
    // of 4000 becomes 368.
    bufferResume_ = v > bufferFull_ ? static_cast<uint16_t>(bufferFull_ / 10) : v;
    applyFlow();
}

void TTvxCustomComPort::SetXOnChar(char v) {
    // The two characters are sent as a pair, so each setter re-sends the other's current value.
    if (!changed(v == xon_)) return;
    xon_ = v;
    if (portExists_)
        Check(PortSetFlowChars(handle_, static_cast<uint8_t>(xon_), static_cast<uint8_t>(xoff_)));
}

void TTvxCustomComPort::SetXOffChar(char v) {
    if (!changed(v == xoff_)) return;
    xoff_ = v;
    if (portExists_)
        Check(PortSetFlowChars(handle_, static_cast<uint8_t>(xon_), static_cast<uint8_t>(xoff_)));
}

// ---- Options ----

void TTvxCustomComPort::SetUseMSRShadow(bool v) {
    // The option is added or removed according to the flag. A failure shows only as the bad-handle
    // return word.
    if (!changed(v == useMSRShadow_)) return;
    useMSRShadow_ = v;
    if (!portExists_) return;
    uint16_t r = v ? PortAddOptions(handle_, optStatusShadow)
                   : PortRemoveOptions(handle_, optStatusShadow);
    if (r == kBadHandle16) Check(ecBadHandle);
}

void TTvxCustomComPort::SetUseEventWord(bool v) {
    if (!changed(v == useEventWord_)) return;
    useEventWord_ = v;
    if (!portExists_) return;
    uint16_t r =
        v ? PortAddOptions(handle_, optEventWord) : PortRemoveOptions(handle_, optEventWord);
    if (r == kBadHandle16) Check(ecBadHandle);
}

void TTvxCustomComPort::SetTriggerLength(uint16_t v) {
    // The length goes to the engine as its avail threshold. RemoveAllTriggers sets it back to 0.
    if (!changed(v == triggerLength_)) return;
    triggerLength_ = v;
    if (portExists_) Check(PortSetAvailThreshold(handle_, v));
}

// The value is only stored: nothing sends it to the engine, either here or at open.
void TTvxCustomComPort::SetCommNotificationLevel(uint16_t v) { commNotificationLevel_ = v; }

// ---- Trace and dispatch log ----

void TTvxCustomComPort::applyTrace(TTraceLogState s, bool log) {
    // One routine serves both recorders: log selects the log fields and engine calls, otherwise
    // the trace ones are used.
    TTraceLogState& cur = log ? logging_ : tracing_;
    // With no port, only tlOff and tlOn are kept, as the state wanted at the next open; any other
    // command stores tlOff.
    if (!portExists_) {
        cur = (s == tlOff || s == tlOn) ? s : tlOff;
        return;
    }
    // Repeating the current state does nothing unless force_ is raised, as it is during DoOpen.
    if (s == cur && !force_) return;
    PortHandle h = handle_;
    const std::string& name = log ? LogName : TraceName;
    bool hex = log ? LogHex : TraceHex;
    switch (s) {
        case tlOff:
            if (isRecording(cur)) log ? PortLogAbort(h) : PortTraceAbort(h);
            cur = tlOff;
            break;
        case tlOn:
            // A paused recorder resumes. From tlOff, a new recording is set up with logSize_ or
            // traceSize_.
            if (cur == tlPause) {
                log ? PortLogResume(h) : PortTraceResume(h);
            } else {
                int32_t rc = log ? PortLogInit(h, logSize_) : PortTraceInit(h, traceSize_);
                Check(rc);
            }
            cur = tlOn;
            break;
        case tlDump:
        case tlAppend: {
            // Dump and append act only on a running or paused recorder; otherwise the state is
            // left unchanged.
            if (!isRecording(cur)) break;
            bool append = s == tlAppend;
            // A paused recorder is resumed before the write. The state becomes tlOff before Check,
            // so a failed write still leaves the recorder off.
            log ? PortLogResume(h) : PortTraceResume(h);
            int32_t rc = log ? PortLogWrite(h, name.c_str(), append, hex)
                             : PortTraceWrite(h, name.c_str(), append, hex);
            cur = tlOff;
            Check(rc);
            break;
        }
        case tlClear:
            // Clear leaves the recording state as it was.
            if (isRecording(cur)) log ? PortLogClear(h) : PortTraceClear(h);
            break;
        case tlPause:
            // Pausing acts only on a running recorder.
            if (cur == tlOn) {
                log ? PortLogPause(h) : PortTracePause(h);
                cur = tlPause;
            }
            break;
    }
}

void TTvxCustomComPort::SetTracing(TTraceLogState v) { applyTrace(v, false); }
void TTvxCustomComPort::SetLogging(TTraceLogState v) { applyTrace(v, true); }

void TTvxCustomComPort::SetTraceSize(uint16_t v) {
    // The size is capped, so 40000 is stored as 32760. An unchanged value does nothing.
    if (v > kMaxTraceSize) v = kMaxTraceSize;
    if (v == traceSize_) return;
    traceSize_ = v;
    // A running or paused trace is aborted and started again at the new size, so a paused trace
    // comes back as tlOn.
    if (portExists_ && isRecording(tracing_)) {
        PortTraceAbort(handle_);
        tracing_ = tlOff;
        Check(PortTraceInit(handle_, traceSize_));
        tracing_ = tlOn;
    }
}

void TTvxCustomComPort::SetLogSize(uint16_t v) {
    // Works like SetTraceSize, with the cap kMaxLogSizeProp.
    if (v > kMaxLogSizeProp) v = kMaxLogSizeProp;
    if (v == logSize_) return;
    logSize_ = v;
    if (portExists_ && isRecording(logging_)) {
        PortLogAbort(handle_);
        logging_ = tlOff;
        Check(PortLogInit(handle_, logSize_));
        logging_ = tlOn;
    }
}

// The direct recorder methods call the engine whatever the current state, then set the state to
// match. Unlike SetTracing, they may open the port through ValidHandle.
void TTvxCustomComPort::InitTracing(uint16_t numEntries) {
    Check(PortTraceInit(ValidHandle(), numEntries));
    tracing_ = tlOn;
}
void TTvxCustomComPort::DumpTrace(const std::string& fileName, bool inHex) {
    // The state is cleared before Check, so a failed write still marks the trace off.
    int32_t rc = PortTraceWrite(ValidHandle(), fileName.c_str(), false, inHex);
    tracing_ = tlOff;
    Check(rc);
}
void TTvxCustomComPort::AppendTrace(const std::string& fileName, bool inHex) {
    int32_t rc = PortTraceWrite(ValidHandle(), fileName.c_str(), true, inHex);
    tracing_ = tlOff;
    Check(rc);
}
void TTvxCustomComPort::ClearTracing() { Check(PortTraceClear(ValidHandle())); }
void TTvxCustomComPort::AbortTracing() {
    Check(PortTraceAbort(ValidHandle()));
    tracing_ = tlOff;
}
void TTvxCustomComPort::StartTracing() {
    Check(PortTraceResume(ValidHandle()));
    tracing_ = tlOn;
}
void TTvxCustomComPort::StopTracing() {
    Check(PortTracePause(ValidHandle()));
    tracing_ = tlPause;
}
void TTvxCustomComPort::InitLogging(uint16_t size) {
    Check(PortLogInit(ValidHandle(), size));
    logging_ = tlOn;
}
void TTvxCustomComPort::DumpLog(const std::string& fileName, bool inHex) {
    // As with the trace, the log is marked off even when the write fails.
    int32_t rc = PortLogWrite(ValidHandle(), fileName.c_str(), false, inHex);
    logging_ = tlOff;
    Check(rc);
}
void TTvxCustomComPort::AppendLog(const std::string& fileName, bool inHex) {
    int32_t rc = PortLogWrite(ValidHandle(), fileName.c_str(), true, inHex);
    logging_ = tlOff;
    Check(rc);
}
void TTvxCustomComPort::ClearLogging() { Check(PortLogClear(ValidHandle())); }
void TTvxCustomComPort::AbortLogging() {
    Check(PortLogAbort(ValidHandle()));
    logging_ = tlOff;
}
void TTvxCustomComPort::StartLogging() {
    Check(PortLogResume(ValidHandle()));
    logging_ = tlOn;
}
void TTvxCustomComPort::StopLogging() {
    Check(PortLogPause(ValidHandle()));
    logging_ = tlPause;
}

// ---- Data ----

void TTvxCustomComPort::PutChar(char c) {
    Check(PortPutChar(ValidHandle(), static_cast<uint8_t>(c)));
}

void TTvxCustomComPort::PutString(const std::string& s) {
    // Longer input is cut before sending: a 300-character string sends only its first 255
    // characters.
    PortHandle h = ValidHandle();
    // A short string: at most 255 characters, sent whole or not at all.
    Check(PortPutBlock(h, reinterpret_cast<const uint8_t*>(s.data()),
                       static_cast<uint16_t>(s.size() > 255 ? 255 : s.size())));
}

// Always returns 0; failures arrive as exceptions from Check.
int32_t TTvxCustomComPort::PutBlock(const void* buf, uint16_t count) {
    Check(PortPutBlock(ValidHandle(), static_cast<const uint8_t*>(buf), count));
    return 0;
}

// ValidHandle may open the port, so portExists_ is tested after it. A closed port reads as no
// character instead of an engine error.
bool TTvxCustomComPort::CharReady() {
    PortHandle h = ValidHandle();
    if (!portExists_) return false;
    return Check(PortCharReady(h)) > 0;
}

char TTvxCustomComPort::GetChar() {
    uint8_t c = 0;
    Check(PortGetChar(ValidHandle(), c));
    return static_cast<char>(c);
}

char TTvxCustomComPort::PeekChar(uint16_t position) {
    uint8_t c = 0;
    if (Check(PortPeekChar(ValidHandle(), c, position)) < 0) return 0;
    return static_cast<char>(c);
}

void TTvxCustomComPort::GetBlock(void* buf, uint16_t count) {
    Check(PortGetBlock(ValidHandle(), static_cast<uint8_t*>(buf), count));
}

// The buffer and line queries return 0 or false for a closed port and do not call the engine.
uint16_t TTvxCustomComPort::InBuffUsed() {
    PortHandle h = ValidHandle();
    return portExists_ ? static_cast<uint16_t>(PortInUsed(h)) : 0;
}
uint16_t TTvxCustomComPort::InBuffFree() {
    PortHandle h = ValidHandle();
    return portExists_ ? static_cast<uint16_t>(PortInFree(h)) : 0;
}
uint16_t TTvxCustomComPort::OutBuffUsed() {
    PortHandle h = ValidHandle();
    return portExists_ ? static_cast<uint16_t>(PortOutUsed(h)) : 0;
}
uint16_t TTvxCustomComPort::OutBuffFree() {
    PortHandle h = ValidHandle();
    return portExists_ ? static_cast<uint16_t>(PortOutFree(h)) : 0;
}

void TTvxCustomComPort::FlushInBuffer() { Check(PortFlushIn(ValidHandle())); }
void TTvxCustomComPort::FlushOutBuffer() { Check(PortFlushOut(ValidHandle())); }

void TTvxCustomComPort::SendBreak(int32_t ticks, bool yield) {
    Check(PortSendBreak(ValidHandle(), ticks, yield));
}

bool TTvxCustomComPort::CTS() {
    PortHandle h = ValidHandle();
    // Only an engine result of exactly 1 counts as true.
    return portExists_ && PortCTS(h) == 1;
}
bool TTvxCustomComPort::DSR() {
    PortHandle h = ValidHandle();
    return portExists_ && PortDSR(h) == 1;
}
bool TTvxCustomComPort::DCD() {
    PortHandle h = ValidHandle();
    return portExists_ && PortDCD(h) == 1;
}
bool TTvxCustomComPort::RI() {
    PortHandle h = ValidHandle();
    return portExists_ && PortRI(h) == 1;
}
uint16_t TTvxCustomComPort::LineError() {
    PortHandle h = ValidHandle();
    return portExists_ ? static_cast<uint16_t>(PortLineError(h)) : 0;
}
bool TTvxCustomComPort::LineBreak() {
    PortHandle h = ValidHandle();
    return portExists_ && PortLineBreak(h) == 1;
}

// ---- Triggers ----

uint16_t TTvxCustomComPort::AddDataTrigger(const std::string& data, bool ignoreCase) {
    PortHandle h = ValidHandle();
    // Trigger data is limited to 255 bytes; a longer string uses only its first 255.
    size_t len = data.size() > 255 ? 255 : data.size();
    // The engine's result, passed through Check, is the new trigger's handle.
    return static_cast<uint16_t>(
        Check(PortAddDataTrigger(h, data.data(), ignoreCase, static_cast<uint16_t>(len))));
}

uint16_t TTvxCustomComPort::AddTimerTrigger() {
    return static_cast<uint16_t>(Check(PortAddTimerTrigger(ValidHandle())));
}

uint16_t TTvxCustomComPort::AddStatusTrigger(uint16_t statusType) {
    return static_cast<uint16_t>(Check(PortAddStatusTrigger(ValidHandle(), statusType)));
}

void TTvxCustomComPort::RemoveTrigger(uint16_t handle) {
    // Without a port there is nothing to remove, and the call does nothing.
    if (portExists_) Check(PortRemoveTrigger(handle_, handle));
}

void TTvxCustomComPort::RemoveAllTriggers() {
    if (!portExists_) return;
    Check(PortClearTriggers(handle_));
    // Clearing all triggers also sets the threshold back to 0, through the setter.
    SetTriggerLength(0);
}

void TTvxCustomComPort::SetTimerTrigger(uint16_t handle, int32_t ticks, bool activate) {
    Check(PortSetTimerTrigger(ValidHandle(), handle, ticks, activate));
}

void TTvxCustomComPort::SetStatusTrigger(uint16_t handle, uint16_t value, bool activate) {
    Check(PortSetStatusTrigger(ValidHandle(), handle, value, activate));
}

// Its only effect here is ValidHandle's auto-open.
void TTvxCustomComPort::ProcessCommunications() { ValidHandle(); }

// ---- Events ----

void TTvxCustomComPort::Trigger(uint16_t msg, uint16_t triggerHandle, uint16_t data) {
    // Each event method calls its handler only when one is set. A subclass can override these
    // methods to react without a handler.
    if (OnTrigger) OnTrigger.Handler()(this, msg, triggerHandle, data);
}
void TTvxCustomComPort::TriggerAvail(uint16_t count) {
    if (OnTriggerAvail) OnTriggerAvail.Handler()(this, count);
}
void TTvxCustomComPort::TriggerData(uint16_t triggerHandle) {
    if (OnTriggerData) OnTriggerData.Handler()(this, triggerHandle);
}
void TTvxCustomComPort::TriggerStatus(uint16_t triggerHandle) {
    if (OnTriggerStatus) OnTriggerStatus.Handler()(this, triggerHandle);
}
void TTvxCustomComPort::TriggerTimer(uint16_t triggerHandle) {
    if (OnTriggerTimer) OnTriggerTimer.Handler()(this, triggerHandle);
}
void TTvxCustomComPort::TriggerLineError(uint16_t error, bool lineBreak) {
    if (OnTriggerLineError) OnTriggerLineError.Handler()(this, error, lineBreak);
}
void TTvxCustomComPort::TriggerModemStatus() {
    if (OnTriggerModemStatus) OnTriggerModemStatus.Handler()(this);
}
void TTvxCustomComPort::TriggerOutbuffFree() {
    if (OnTriggerOutbuffFree) OnTriggerOutbuffFree.Handler()(this);
}
void TTvxCustomComPort::TriggerOutbuffUsed() {
    if (OnTriggerOutbuffUsed) OnTriggerOutbuffUsed.Handler()(this);
}
void TTvxCustomComPort::TriggerOutSent() {
    if (OnTriggerOutSent) OnTriggerOutSent.Handler()(this);
}
void TTvxCustomComPort::WaitChar(char c) {
    if (OnWaitChar) OnWaitChar(this, c);
}

bool TTvxCustomComPort::WantsTrigger(uint32_t msg) const {
    // A general OnTrigger handler wants every message. windowProc still drops any message outside
    // the four trigger kinds.
    if (OnTrigger.Assigned()) return true;
    switch (msg) {
        case kMsgTriggerAvail:
            return OnTriggerAvail.Assigned();
        case kMsgTriggerData:
            return OnTriggerData.Assigned();
        case kMsgTriggerTimer:
            return OnTriggerTimer.Assigned();
        case kMsgTriggerStatus:
            // A status trigger may fire any of the status events, so it is sent if OnTriggerStatus
            // or any of them has a handler.
            return OnTriggerStatus.Assigned() || OnTriggerModemStatus.Assigned() ||
                   OnTriggerLineError.Assigned() || OnTriggerOutbuffFree.Assigned() ||
                   OnTriggerOutbuffUsed.Assigned() || OnTriggerOutSent.Assigned();
        default:
            return false;
    }
}

// The port's user entry: runs on the dispatch thread. A trigger some handler
// wants goes to the hidden target on the main thread, with the same limit the
// port gives window users; the rest cost nothing.
void TTvxCustomComPort::notifyProc(TargetHandle, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                                   void* context) {
    // context is the component that DoOpen passed to PortAddNotify.
    auto* cp = static_cast<TTvxCustomComPort*>(context);
    // The atomic is read once. DoClose sets it to 0 before destroying the target, so a trigger
    // arriving after that point is dropped.
    const platform::TargetHandle target = cp->notifyTarget_;
    if (target == 0 || !cp->WantsTrigger(msg)) return;
    platform::sendMessageTimeout(target, msg, wParam, lParam, kWindowSendLimitMs);
}

// The hidden target's handler: runs on the main thread inside the engine's
// send. Exceptions from event handlers stop here so the engine's delivery
// goes on with its next user.
intptr_t TTvxCustomComPort::windowProc(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // The port handle travels in the high word of lParam, and the table lookup, not the target,
    // picks the component.
    PortHandle h = hiWord(lParam);
    // Messages outside the four trigger kinds are ignored, and so are handles outside 1 to 99.
    if (msg < kMsgTriggerAvail || msg > kMsgTriggerStatus || h < 1 || h >= kComponentTableSize)
        return 0;
    TTvxCustomComPort* cp = g_components[h];
    if (!cp) return 0;
    // The low word of wParam is the trigger handle, or the byte count for an avail trigger.
    uint16_t w = loWord(wParam);
    try {
        // OnTrigger gets the low word of lParam as its data, except for an avail trigger, whose
        // data repeats the count.
        cp->Trigger(static_cast<uint16_t>(msg), w,
                    msg == kMsgTriggerAvail ? w : loWord(static_cast<uintptr_t>(lParam)));
        switch (msg) {
            case kMsgTriggerAvail:
                cp->TriggerAvail(w);
                break;
            case kMsgTriggerData:
                cp->TriggerData(w);
                break;
            case kMsgTriggerTimer:
                cp->TriggerTimer(w);
                break;
            case kMsgTriggerStatus: {
                cp->TriggerStatus(w);
                if (!cp->portExists_) break;  // a handler closed the port
                // The engine reports which kind of status fired for this trigger handle. Any other
                // kind fires only OnTriggerStatus.
                switch (PortStatusTriggerType(h, w)) {
                    case stModem:
                        cp->TriggerModemStatus();
                        break;
                    case stLineError: {
                        bool brk = cp->LineBreak();  // read first: it clears the break bit
                        uint16_t err = cp->LineError();
                        cp->TriggerLineError(err, brk);
                        break;
                    }
                    case stOutFree:
                        cp->TriggerOutbuffFree();
                        break;
                    case stOutUsed:
                        cp->TriggerOutbuffUsed();
                        break;
                    case stOutSent:
                        cp->TriggerOutSent();
                        break;
                }
                break;
            }
        }
    } catch (...) {
    }
    // The result is always 0, whatever the handlers did.
    return 0;
}

}  // namespace tvx
