/*
 * Runs a telephony line device through its call states and reports on them. Dial and AutoAnswer
 * open a line, and each message the line sends comes back through lineMessage, which moves state_
 * along. status() passes every step to the display and OnTapiStatus, and log() passes it to the
 * history. Once a call is connected, its serial device goes to the port. Every drop, for a failed,
 * cancelled or finished call, ends in dropReplied, which chooses between a retry, waiting for the
 * next call, or going idle. A one-second timer on the device's own message target counts elapsed
 * seconds and starts retries, and closed lines are freed only outside line deliveries.
 */
#include "components/TvTapi.h"

#include <unistd.h>

#include <ctime>
#include <fstream>

#include "engine/errors.h"
#include "engine/exceptions.h"

namespace tvx {

namespace {

using telephony::LineMessage;
using telephony::LineMsg;

// seconds_ counts ticks of this timer, so RetryWait and the elapsed seconds shown are in these
// one-second steps.
constexpr uint32_t kTimerId = 1;
constexpr uint32_t kTimerMs = 1000;
// Posted by closeLine so that retired lines are freed after the current delivery has returned.
constexpr uint32_t kMsgReap = platform::kUserMessageBase + 0x50;
// 18 * 55 = 990 ms, the longest the destructor pumps messages for a cancelled call to reach idle.
constexpr uint32_t kDestroyWaitMs = 18 * 55;  // 18 ticks

// Indexed by the lowest set bit of the parameter: a parameter of 0x4 gives index 2, "Accepting
// call...".
const char* const kCallStateTexts[] = {
    "Line is idle",
    "Offering line...",
    "Accepting call...",
    "Got dialtone",
    "Dialing...",
    "Got ringback",
    "Called number is busy",
    "Special info",
    "Connected!",
    "Proceeding...",
    "On hold...",
    "Call conferenced",
    "On hold pending conference...",
    "On hold pending transfer...",
    "Call disconnected",
    "Unknown state",
};
// Same lookup for line device states; a bit beyond the 25 entries gives no text and the generic
// one is used.
const char* const kLineStateTexts[] = {
    "Other",
    "Ringing",
    "Connected",
    "Disconnected",
    "Message wait on",
    "Message wait off",
    "In service",
    "Out of service",
    "Maintenance change",
    "Ppen change",
    "Closed",
    "Number of calls changed",
    "Number of completions changed",
    "Terminals changed",
    "Roam mode changed",
    "Battery changed",
    "Signal changed",
    "Device specific change",
    "Re-initialized",
    "Lock change",
    "Caps change",
    "Configuration change",
    "Translate change",
    "Compltion cancel",
    "Removed",
};
// Indexed by the bit of the td constants: tdWaiting is bit 2, so "Waiting for next retry...".
const char* const kDeviceTexts[] = {
    "Called number is busy",     "Dial failed/no connection",
    "Waiting for next retry...", "Device is in use by another application",
    "Caller ID Blocked",         "Out of Area Call",
};
// Indexed directly by TTapiLogCode. Entry 0 is never written because UpdateLog rejects ltapiNone,
// and the dial text ends in a space so the number can follow it.
const char* const kLogTexts[] = {
    "",
    "call started",
    "call finished",
    "  dialing ",
    "  accepting",
    "  answering",
    "  connected",
    "  cancelled",
    "  dropped",
    "  busy",
    "  dial failed",
};

// Index of the lowest set bit, or -1 for zero: 0x28 gives 3.
int lowestBit(uint32_t v) {
    for (int i = 0; i < 32; ++i)
        if (v & (1u << i)) return i;
    return -1;
}

template <size_t N>
const char* pick(const char* const (&table)[N], uint32_t param) {
    const int bit = lowestBit(param);
    // A zero parameter, or a bit past the table's end, yields nullptr. For example 1u << 6 against
    // the six device texts gives nullptr.
    return bit >= 0 && static_cast<size_t>(bit) < N ? table[bit] : nullptr;
}

// The first free component of type T among the owner's and their children.
template <typename T>
T* searchFree(const TTvxComponent* owner) {
    // Depth first: each component is checked before its children. A component counts as free only
    // while its TapiDevice is nullptr, so a display already claimed by one device is not taken by
    // another.
    if (!owner) return nullptr;
    for (TTvxComponent* c : owner->Components()) {
        if (auto* t = dynamic_cast<T*>(c); t && !t->TapiDevice) return t;
        if (auto* t = searchFree<T>(c)) return t;
    }
    return nullptr;
}

}  // namespace

// A Reply ignores its parameter. Other, and any bit without a text, fall back to "TAPI state
// change".
std::string TapiStatusText(TTapiMessage kind, uint32_t param) {
    const char* text = nullptr;
    switch (kind) {
        case TTapiMessage::CallState:
            text = pick(kCallStateTexts, param);
            break;
        case TTapiMessage::LineState:
            text = pick(kLineStateTexts, param);
            break;
        case TTapiMessage::Reply:
            text = "TAPI line reply";
            break;
        case TTapiMessage::Device:
            text = pick(kDeviceTexts, param);
            break;
        case TTapiMessage::Other:
            break;
    }
    return text ? text : "TAPI state change";
}

// ---- TTvxTapiStatus ----

void TTvxTapiStatus::UpdateDisplay(bool first, bool last, TTapiMessage kind, uint32_t param) {
    const TTvxCustomTapiDevice* dev = TapiDevice;
    // The first update of a call rebuilds the header. When answering, or with no device, the
    // attempt shows as 1 of 1.
    if (first) {
        Lines.clear();
        const bool answering = dev && dev->Answering();
        Heading = answering ? "Answering:" : "Dialing:";
        Number = dev ? dev->Number() : std::string();
        Device = dev ? dev->SelectedDevice : std::string();
        Attempt = answering || !dev ? 1 : dev->Attempt();
        TotalAttempts = answering || !dev ? 1 : dev->MaxAttempts;
        Visible = true;
    }
    const std::string text = TapiStatusText(kind, param);
    const int state = dev ? dev->State() : tsIdle;
    // Repeated progress reports rewrite the last line in place rather than adding one:
    // "Proceeding...[elapsed seconds: 3]" becomes "...: 4]" on the next timer tick.
    const bool inProgress =
        (kind == TTapiMessage::CallState && param == telephony::csProceeding &&
         (state == tsCallRequested || state == tsInProgress || state == tsAnswering)) ||
        (kind == TTapiMessage::Device && param == tdWaiting && state == tsWaitRetry);
    if (inProgress) {
        const std::string line =
            text + "[elapsed seconds: " + std::to_string(dev ? dev->Seconds() : 0) + "]";
        // rfind(text, 0) == 0 tests that the last line starts with the same text.
        if (!Lines.empty() && Lines.back().rfind(text, 0) == 0)
            Lines.back() = line;
        else
            Lines.push_back(line);
    } else {
        Lines.push_back(text);
    }
    while (Lines.size() > kTapiStatusLines) Lines.erase(Lines.begin());
    // The final update is still recorded before the window is hidden.
    if (last) Visible = false;
    if (OnChanged) OnChanged();
}

// ---- TTvxTapiLog ----

void TTvxTapiLog::UpdateLog(TTapiLogCode code) {
    // Only codes 1 to 10 are written. The file is opened for append on each call and closed on
    // return, so every line reaches the file at once.
    if (code <= ltapiNone || code > ltapiDialFail) return;
    std::ofstream out(TapiHistoryName, std::ios::app | std::ios::binary);
    if (!out) return;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills a caller-owned struct; %x and %X give the locale's date and time.
    localtime_r(&now, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%x %X", &tm);
    std::string line = std::string(stamp) + " : " + kLogTexts[code];
    // Only the dialing line carries the number.
    if (code == ltapiDial && TapiDevice) line += TapiDevice->Number();
    out << line << "\n";
    // A blank line separates one call from the next in the history.
    if (code == ltapiCallFinish) out << "\n";
}

// ---- TTvxCustomTapiDevice ----

TTvxCustomTapiDevice::TTvxCustomTapiDevice(TTvxComponent* owner) : TTvxComponent(owner) {
    // The target's procedure handles the timer and the reap messages. The device then binds to the
    // port SearchComPort finds, and to the first free display and log in the owner's component
    // tree.
    window_ = platform::createTarget(
        [this](uint32_t msg, uintptr_t w, intptr_t l) { return windowProc(msg, w, l); });
    SetComPort(SearchComPort(owner));
    SetStatusDisplay(searchFree<TTvxAbstractTapiStatus>(owner));
    SetTapiLog(searchFree<TTvxTapiLog>(owner));
}

TTvxCustomTapiDevice::~TTvxCustomTapiDevice() {
    // A call in progress is given up first, with a short wait for the line.
    if (state_ > tsIdle && !CancelCall())
        platform::processMessagesUntil([this] { return state_ <= tsIdle; }, kDestroyWaitMs);
    stopTimer();
    closeLine();
    // If the call is still up, the port still holds the line's device and is closed here. Errors
    // are swallowed because a destructor must not throw.
    if (state_ == tsConnected || state_ == tsClosing) {
        try {
            takeFromPort();
        } catch (const std::exception&) {
        }
    }
    platform::destroyTarget(window_);
    // Retired lines are freed directly here, since the target that handled the reap message is
    // gone.
    retired_.clear();
    // A display or log is released only if it still points at this device.
    if (display_ && display_->TapiDevice == this) display_->TapiDevice = nullptr;
    if (log_ && log_->TapiDevice == this) log_->TapiDevice = nullptr;
}

// Clears references to components being removed, as registered through FreeNotification in the
// setters.
void TTvxCustomTapiDevice::Notification(TTvxComponent* c, Operation op) {
    if (op != Operation::Remove) return;
    if (c == comPort_) comPort_ = nullptr;
    if (c == display_) display_ = nullptr;
    if (c == log_) log_ = nullptr;
}

void TTvxCustomTapiDevice::SetComPort(TTvxCustomComPort* p) {
    // A null port simply clears the link.
    comPort_ = p;
    if (!p) return;
    FreeNotification(p);
    // A port left to decide for itself belongs to the line device: it opens
    // only when a call is handed over.
    if (p->TapiMode == tmAuto) {
        // Only a port in tmAuto is changed: it is set to tmOn, auto-open is turned off, and it is
        // closed if open. Ports in any other mode are left as they are.
        p->TapiMode = tmOn;
        p->AutoOpen = false;
        if (p->Open()) p->SetOpen(false);
    }
}

void TTvxCustomTapiDevice::SetStatusDisplay(TTvxAbstractTapiStatus* d) {
    // Drops the back link of the old display before claiming the new one; SetTapiLog does the same
    // for the log.
    if (display_ && display_->TapiDevice == this) display_->TapiDevice = nullptr;
    display_ = d;
    if (!d) return;
    d->TapiDevice = this;
    FreeNotification(d);
}

void TTvxCustomTapiDevice::SetTapiLog(TTvxTapiLog* l) {
    if (log_ && log_->TapiDevice == this) log_->TapiDevice = nullptr;
    log_ = l;
    if (!l) return;
    l->TapiDevice = this;
    FreeNotification(l);
}

void TTvxCustomTapiDevice::SetLines(std::shared_ptr<telephony::LineProvider> lines) {
    // Changing lines during a call is reported as ecTapiBusy. A null provider leaves the device in
    // state 0.
    if (state_ > tsIdle) Check(ecTapiBusy);
    closeLine();
    lines_ = std::move(lines);
    state_ = lines_ ? tsIdle : tsNotInitialised;
}

std::vector<std::string> TTvxCustomTapiDevice::TapiDevices() const {
    std::vector<std::string> out;
    if (!lines_) return out;
    for (size_t i = 0; i < lines_->count(); ++i) {
        const std::string name = lines_->config(i).Name;
        // Unnamed lines get the same "<noname>" that ShowConfigDialog stores, so a selection by
        // name still matches.
        out.push_back(name.empty() ? std::string(kTapiNoName) : name);
    }
    return out;
}

int32_t TTvxCustomTapiDevice::Check(int32_t code) {
    return CheckException(*this, code);
}

int TTvxCustomTapiDevice::selectedIndex() const {
    const std::vector<std::string> names = TapiDevices();
    for (size_t i = 0; i < names.size(); ++i)
        if (!SelectedDevice.empty() && names[i] == SelectedDevice) return static_cast<int>(i);
    return -1;
}

void TTvxCustomTapiDevice::checkReady() {
    if (!comPort_) Check(ecPortNotAssigned);
    // The checks run in order: port present, mode (tmAuto is promoted to tmOn), then not busy.
    if (comPort_->TapiMode == tmAuto) comPort_->TapiMode = tmOn;
    if (comPort_->TapiMode != tmOn) Check(ecTapiNotSet);
    if (state_ > tsIdle) Check(ecTapiBusy);
}

void TTvxCustomTapiDevice::openLine(bool owner) {
    // Any previous line is closed first. owner is true only for answering, and every line message
    // is routed to lineMessage.
    closeLine();
    const int index = selectedIndex();
    if (index < 0 || !lines_) Check(ecTapiNoSelect);
    line_ = lines_->create(static_cast<size_t>(index));
    if (!line_) Check(ecTapiNoSelect);
    const int32_t rc =
        line_->open(owner, [this](const telephony::LineMessage& m) { lineMessage(m); });
    if (rc < 0) {
        closeLine();
        Check(rc);
    }
}

void TTvxCustomTapiDevice::closeLine() {
    if (!line_) return;
    // After closing, the line object moves to retired_ and line_ becomes null; the reap message
    // frees it later.
    line_->close();
    // This may run inside the line's own delivery: the object goes later.
    retired_.push_back(std::move(line_));
    platform::postMessage(window_, kMsgReap);
}

void TTvxCustomTapiDevice::Dial(const std::string& number) {
    checkReady();
    if (!lines_) Check(ecTapiNoSelect);
    answering_ = false;
    // Each new call starts at attempt 1 with no retry or relisten pending. The number is kept for
    // retries.
    attempt_ = 1;
    retry_ = relisten_ = false;
    number_ = number;
    log(ltapiCallStart);
    try {
        placeCall();
    } catch (...) {
        // A failed first attempt still logs its finish, so the history always shows a start and
        // finish pair.
        state_ = tsIdle;
        log(ltapiCallFinish);
        throw;
    }
}

void TTvxCustomTapiDevice::placeCall() {
    answering_ = false;
    // placeCall serves the first attempt and every retry from timerTick. firstUpdate_ makes the
    // next status update rebuild the display.
    firstUpdate_ = true;
    openLine(false);
    log(ltapiDial);
    const int32_t rc = line_->makeCall(number_);
    if (rc < 0) {
        closeLine();
        Check(rc);
    }
    // A non-negative result is the request id that lineMessage matches against Reply messages.
    request_ = rc;
    state_ = tsCallRequested;
}

void TTvxCustomTapiDevice::AutoAnswer() {
    checkReady();
    if (!lines_) Check(ecTapiNoSelect);
    answering_ = true;
    attempt_ = 1;
    retry_ = relisten_ = false;
    number_.clear();
    firstUpdate_ = true;
    // Answering opens the line as owner and then only waits; no timer runs until a ring is
    // answered.
    openLine(true);
    log(ltapiCallStart);
    state_ = tsWaitCall;
}

bool TTvxCustomTapiDevice::CancelCall() {
    // Returns true only when the cancel completes here: in state 0, idle, retry wait or waiting
    // for a call. Otherwise a drop is started and dropReplied finishes the job.
    switch (state_) {
        case tsNotInitialised:
        case tsIdle:
            return true;
        case tsWaitRetry:
            stopTimer();
            closeLine();
            closeDisplay();
            state_ = tsIdle;
            return true;
        case tsWaitCall:
            closeLine();
            state_ = tsIdle;
            if (OnTapiFail) OnTapiFail(this);
            log(ltapiCancel);
            log(ltapiCallFinish);
            return true;
        case tsCallRequested:
        case tsInProgress:
        case tsOffered:
        case tsAnswering:
            // Clearing retry_ and relisten_ makes dropReplied take the cancel path with
            // tsDropping.
            retry_ = relisten_ = false;
            dropCall(tsDropping);
            return false;
        case tsConnected:
            // tsClosing makes dropReplied hand the port back instead of reporting a failure.
            dropCall(tsClosing);
            return false;
        default:
            return false;  // a drop is under way already
    }
}

void TTvxCustomTapiDevice::ShowConfigDialog() {
    const int index = selectedIndex();
    if (index < 0 || !lines_) Check(ecTapiNoSelect);
    telephony::LineConfig config = lines_->config(static_cast<size_t>(index));
    // The configuration is written back only when the callback exists and returns true.
    if (!OnConfigDialog || !OnConfigDialog(config)) return;
    lines_->setConfig(static_cast<size_t>(index), config);
    // Follows a rename so that selectedIndex still finds the line.
    SelectedDevice = config.Name.empty() ? std::string(kTapiNoName) : config.Name;
}

void TTvxCustomTapiDevice::dropCall(int state) {
    // The state is set before the drop so that its reply is recognised in tsClosing or tsDropping.
    // Without a line, or when the drop fails, dropReplied runs at once.
    state_ = state;
    const int32_t rc = line_ ? line_->drop() : -1;
    dropRequest_ = rc;
    if (rc < 0) dropReplied();  // nothing to wait for
}

void TTvxCustomTapiDevice::failed(uint32_t own, TTapiLogCode code) {
    status(TTapiMessage::Device, own);
    log(code);
    // retry_ makes dropReplied count this as a failed attempt.
    retry_ = true;
    dropCall(tsDropping);
}

void TTvxCustomTapiDevice::lineMessage(const LineMessage& m) {
    const bool callState = m.Kind == LineMsg::CallState;
    // cs holds the call state only for call-state messages and is 0 for every other kind.
    const uint32_t cs = callState ? m.Param1 : 0;
    if (callState) lastCallState_ = cs;
    // Lines closed in here are freed once the outermost delivery is over.
    ++delivering_;
    struct Leave {
        TTvxCustomTapiDevice* d;
        ~Leave() {
            if (--d->delivering_ == 0) d->retired_.clear();
        }
    } leave{this};
    const TTapiMessage kind = m.Kind == LineMsg::Reply ? TTapiMessage::Reply
                              : callState              ? TTapiMessage::CallState
                                                       : TTapiMessage::LineState;
    switch (state_) {
        case tsCallRequested:
            startTimer();
            // The first message starts the timer. A reply to our request with a negative result is
            // a failure, and leCallUnavail means the line is in use.
            if (m.Kind == LineMsg::Reply && static_cast<int32_t>(m.Param1) == request_ &&
                m.Param2 < 0) {
                failed(m.Param2 == telephony::leCallUnavail ? tdInUse : tdDialFail, ltapiDialFail);
                return;
            }
            status(kind, m.Param1);
            state_ = tsInProgress;
            return;
        case tsInProgress:
            if (cs == telephony::csConnected) return connected(m);
            if (cs == telephony::csDisconnected) {
                const bool busy = m.Param2 == telephony::dmBusy;
                failed(busy ? tdBusy : tdDialFail, busy ? ltapiBusy : ltapiDialFail);
                return;
            }
            // Replies are not shown once the call is in progress.
            if (m.Kind != LineMsg::Reply) status(kind, m.Param1);
            return;
        case tsWaitCall:
            // Only an offered call whose media modes include a data modem is accepted; others are
            // ignored.
            if (cs == telephony::csOffering && (m.Param2 & telephony::mmDataModem)) {
                status(TTapiMessage::CallState, cs);
                line_->accept();
                log(ltapiAccept);
                state_ = tsOffered;
            }
            return;
        case tsOffered:
            if (m.Kind == LineMsg::LineDevState && m.Param1 == telephony::ldsRinging) {
                status(TTapiMessage::LineState, m.Param1);
                // Param3 is the ring count. With AnswerOnRing 2, the first ring only updates the
                // status and the second ring answers.
                if (m.Param3 >= AnswerOnRing) {
                    startTimer();
                    line_->answer();
                    log(ltapiAnswer);
                    state_ = tsAnswering;
                }
                return;
            }
            // Other messages in tsOffered are handled as in tsAnswering, but a connect counts only
            // in tsAnswering.
            [[fallthrough]];
        case tsAnswering:
            if (cs == telephony::csConnected && state_ == tsAnswering) return connected(m);
            if (cs == telephony::csDisconnected) {
                // The caller gave up before the call was up: wait for the next.
                status(TTapiMessage::CallState, cs);
                stopTimer();
                // relisten_ makes dropReplied return to tsWaitCall instead of ending the session.
                relisten_ = true;
                dropCall(tsDropping);
            }
            return;
        case tsConnected:
            if (cs == telephony::csDisconnected) {
                state_ = tsIdle;
                dropCall(tsClosing);
            }
            return;
        case tsClosing:
        case tsDropping:
            // Only the reply to our own drop request finishes it.
            if (m.Kind == LineMsg::Reply && static_cast<int32_t>(m.Param1) == dropRequest_)
                dropReplied();
            return;
        default:
            return;
    }
}

void TTvxCustomTapiDevice::connected(const LineMessage& m) {
    stopTimer();
    // last = true closes the progress window.
    status(TTapiMessage::CallState, m.Param1, true);
    try {
        handToPort();
    } catch (const std::exception&) {
        // The port would not take the device: the call cannot be used.
        status(TTapiMessage::Device, tdDialFail, true);
        // retry_ is false on this path, so dropReplied reports a failure with no retry.
        dropCall(tsDropping);
        return;
    }
    state_ = tsConnected;
    if (OnTapiConnect) OnTapiConnect(this);
    log(ltapiConnect);
}

void TTvxCustomTapiDevice::handToPort() {
    if (!comPort_ || !line_) Check(ecPortNotAssigned);
    // The port is closed before it takes over the device. Its baud is set only when the line
    // reports a rate above zero.
    comPort_->SetOpen(false);
    if (line_->rate() > 0) comPort_->SetBaud(line_->rate());
    const int fd = line_->takeDevice();
    if (fd < 0) Check(ecTapiUnexpected);
    comPort_->TapiDevice = fd;
    if (comPort_->TapiMode != tmOn) comPort_->TapiMode = tmOn;
    try {
        comPort_->SetOpen(true);
    } catch (...) {
        // If the port will not open, the descriptor is closed and the port unlinked before the
        // error is rethrown.
        comPort_->TapiDevice = -1;
        ::close(fd);
        throw;
    }
    line_->watchPort(comPort_->Handle());
    if (OnTapiPortOpen) OnTapiPortOpen(this);
}

void TTvxCustomTapiDevice::takeFromPort() {
    if (!comPort_) return;
    comPort_->SetOpen(false);
    comPort_->TapiDevice = -1;
}

void TTvxCustomTapiDevice::dropReplied() {
    const int was = state_;
    // Three outcomes follow: relisten keeps the line open for the next call, retry counts an
    // attempt, and anything else ends the session.
    if (line_) line_->deallocateCall();
    if (relisten_) {
        // Answering goes on: the line waits for the next call.
        relisten_ = false;
        state_ = tsWaitCall;
        firstUpdate_ = true;
        return;
    }
    closeLine();
    log(ltapiDrop);
    if (retry_) {
        retry_ = false;
        ++attempt_;
        // With MaxAttempts 3, the third failure raises attempt_ to 4 and the call fails; the first
        // failure gives attempt 2 and a retry wait.
        if (attempt_ > MaxAttempts) {
            if (OnTapiFail) OnTapiFail(this);
            log(ltapiCallFinish);
            stopTimer();
            closeDisplay();
            state_ = tsIdle;
        } else {
            // The retry wait is counted from the drop.
            seconds_ = 0;
            state_ = tsWaitRetry;
            startTimer();
            status(TTapiMessage::Device, tdWaiting);
        }
        return;
    }
    // tsDropping is a failure or a cancel; tsClosing ends a call that was connected.
    if (was == tsDropping) {
        stopTimer();
        closeDisplay();
        state_ = tsIdle;
        if (OnTapiFail) OnTapiFail(this);
        log(ltapiCancel);
    } else {
        try {
            takeFromPort();
        } catch (const std::exception&) {
        }
        state_ = tsIdle;
        if (OnTapiPortClose) OnTapiPortClose(this);
    }
    state_ = tsIdle;
    log(ltapiCallFinish);
}

void TTvxCustomTapiDevice::startTimer() {
    // Repeated calls are harmless. windowProc ignores ticks once timerOn_ is false.
    if (timerOn_) return;
    timerOn_ = true;
    platform::setTimer(window_, kTimerId, kTimerMs);
}

void TTvxCustomTapiDevice::stopTimer() {
    if (!timerOn_) return;
    timerOn_ = false;
    platform::killTimer(window_, kTimerId);
}

void TTvxCustomTapiDevice::timerTick() {
    // Dialing and answering states resend csProceeding each second, and UpdateDisplay rewrites it
    // in place. With RetryWait 60, ticks 1 to 59 show the wait and tick 60 redials.
    ++seconds_;
    switch (state_) {
        case tsCallRequested:
        case tsInProgress:
        case tsAnswering:
            status(TTapiMessage::CallState, telephony::csProceeding);
            return;
        case tsWaitRetry:
            if (seconds_ < RetryWait) {
                status(TTapiMessage::Device, tdWaiting);
                return;
            }
            try {
                // If redialing throws, the session ends as a failure with no further attempts.
                placeCall();
            } catch (const std::exception&) {
                // The line could not even be opened: that attempt failed too.
                stopTimer();
                closeDisplay();
                state_ = tsIdle;
                if (OnTapiFail) OnTapiFail(this);
                log(ltapiCallFinish);
                return;
            }
            // startTimer returns early while the timer is on, so it has to be stopped first for
            // the timer to start again from zero.
            stopTimer();
            seconds_ = 0;
            startTimer();
            return;
        default:
            // Any other state has no use for the timer.
            stopTimer();
            return;
    }
}

void TTvxCustomTapiDevice::status(TTapiMessage kind, uint32_t param, bool last) {
    const bool first = firstUpdate_;
    firstUpdate_ = false;
    // The first update of a call resets the elapsed seconds.
    if (first) seconds_ = 0;
    // displayShown_ is true while a final update is still owed, so closeDisplay sends one only
    // when needed.
    displayShown_ = !last;
    if (display_) display_->UpdateDisplay(first, last, kind, param);
    if (OnTapiStatus) OnTapiStatus(this, first, last, kind, param);
}

void TTvxCustomTapiDevice::closeDisplay() {
    if (!displayShown_) return;
    status(TTapiMessage::Other, 0, true);
}

void TTvxCustomTapiDevice::log(TTapiLogCode code) {
    if (OnTapiLog) OnTapiLog(this, code);
    if (log_) log_->UpdateLog(code);
}

intptr_t TTvxCustomTapiDevice::windowProc(uint32_t msg, uintptr_t wParam, intptr_t) {
    if (msg == platform::kMsgTimer && wParam == kTimerId && timerOn_) timerTick();
    // While a delivery is under way, the Leave guard in lineMessage frees the lines instead.
    if (msg == kMsgReap && delivering_ == 0) retired_.clear();
    return 0;
}

}  // namespace tvx
