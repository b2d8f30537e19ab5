/*
 * Implements the modem component over the modem engine. The constructor fills cfg_ with default
 * commands and responses and creates a message target; start builds the engine from cfg_, the tag
 * sets and timing_ on the ComPort's handle. Engine notifications are posted from the dispatch
 * thread to that target and handled by ModemNotice on the main thread, which fires the specific
 * event and then OnModemEvent. The public methods go through ready, which starts the engine on
 * demand. stop destroys the engine whenever the port closes, is replaced or is removed, and
 * SendCommandAndWait pairs with ModemNotice through cmdSeq_ and cmdOutcome_.
 */
#include "components/TvModem.h"

#include "engine/errors.h"
#include "engine/exceptions.h"
#include "platform/clock.h"

namespace tvx {

using namespace modem;

namespace {
// Time allowed beyond the modem's own command time-out before a wait gives up.
constexpr uint32_t kCommandMarginMs = 2000;

std::string cut(const std::string& s, size_t n) {
    return s.size() > n ? s.substr(0, n) : s;
}
}  // namespace

std::vector<std::string> TTagSet::tags() const {
    std::vector<std::string> out;
    // Empty tags are skipped and the rest are cut to kRspStringLength, so a set with only String2
    // and String4 gives two tags.
    for (const std::string* s : {&String1, &String2, &String3, &String4, &String5})
        if (!s->empty()) out.push_back(cut(*s, kRspStringLength));
    return out;
}

TTvxCustomModem::TTvxCustomModem(TTvxComponent* owner) : TTvxComponent(owner) {
    // Defaults live only in cfg_; the engine sees them when start copies cfg_.
    cfg_.Commands[mcInit] = "ATZ^M";
    cfg_.Commands[mcDialPrefix] = "ATDT";
    cfg_.Commands[mcDialTerm] = "^M";
    cfg_.Commands[mcDialCancel] = "^M";
    cfg_.Commands[mcHangup] = "+++~~~ATH0^M";
    cfg_.Commands[mcConfig] = "ATE1Q0X1V1^M";
    cfg_.Commands[mcAnswer] = "ATA^M";
    const char* rsp[] = {"OK",         "CONNECT",     "BUSY",  "VOICE",
                         "NO CARRIER", "NO DIALTONE", "ERROR", "RING"};
    // Filled by position, so this order must follow the response indices that the getters use
    // (mrOk first).
    for (int i = 0; i < kModemResponseCount; ++i) cfg_.Responses[i] = rsp[i];
    cfg_.LockDTE = true;
    window_ = platform::createTarget([this](uint32_t msg, uintptr_t w, intptr_t l) {
        ModemNotice(msg, w, l);
        return intptr_t{0};
    });
    // Goes through SetComPort so the port's close callback and removal notice are set up.
    SetComPort(SearchComPort(owner));
}

TTvxCustomModem::~TTvxCustomModem() {
    // The engine is destroyed before the port callback and the message target go away.
    stop();
    if (comPort_) comPort_->DeregisterUserCallback(this);
    platform::destroyTarget(window_);
}

void TTvxCustomModem::SetComPort(TTvxCustomComPort* p) {
    if (p == comPort_) return;
    // Remembered so a started modem restarts on the new port; stop comes first because the engine
    // is bound to the old port's handle.
    const bool wasStarted = Started();
    stop();
    if (comPort_) comPort_->DeregisterUserCallback(this);
    comPort_ = p;
    if (comPort_) {
        // Makes Notification hear of the port's removal.
        FreeNotification(comPort_);
        // The engine lives only while the port is open.
        comPort_->RegisterUserCallback(this, [this](TTvxCustomComPort*, bool opening) {
            // Opening does not restart the engine; ready starts it again on next use.
            if (!opening) stop();
        });
    }
    if (wasStarted && comPort_) start();
}

void TTvxCustomModem::Notification(TTvxComponent* c, Operation op) {
    // The port is going away, so it is only forgotten, not deregistered.
    if (op == Operation::Remove && c == comPort_) {
        stop();
        comPort_ = nullptr;
    }
}

void TTvxCustomModem::SetStarted(bool v) {
    if (isLoading() || isDesigning()) return;
    if (v == Started()) return;
    if (v)
        start();
    else
        stop();
}

void TTvxCustomModem::start() {
    if (isLoading() || isDesigning() || engine_) return;
    if (!comPort_) {
        Check(ecPortNotAssigned);
        return;
    }
    // A closed port is opened only when its AutoOpen is set.
    if (!comPort_->Open() && comPort_->AutoOpen) comPort_->SetOpen(true);
    // A copy, so the tag lists added for the engine never change cfg_.
    ModemConfig c = cfg_;
    c.DataCompTags = dataComp_.tags();
    c.ErrCorrTags = errCorr_.tags();
    ModemPtr e;
    int32_t rc = InitModem(e, comPort_->Handle(), c);
    if (rc >= 0) {
        // Timings are applied after InitModem and before StartModem.
        for (int t = 0; t < kModemTimingCount; ++t)
            ModemSetTiming(*e, static_cast<ModemTiming>(t), timing_[t]);
        e->Owner = this;
        const platform::TargetHandle w = window_;
        // Dispatch thread: only posts, the events run on the main thread.
        AddModemNotify(*e, [w](uint32_t msg, uintptr_t wp, intptr_t lp) {
            platform::postMessage(w, msg, wp, lp);
        });
        rc = StartModem(*e, true);
    }
    // A failure in either step frees the half-built engine, leaving engine_ null, before the code
    // is checked.
    if (rc < 0) {
        DoneModem(e);
        Check(rc);
        return;
    }
    // engine_ is set only after a full start, so Started means a running engine.
    engine_ = std::move(e);
}

void TTvxCustomModem::stop() {
    if (engine_) DoneModem(engine_);
}

ModemRecord& TTvxCustomModem::ready() {
    if (!comPort_) raiseForCode(ecPortNotAssigned);
    if (!engine_) start();
    // start can return without an engine, for instance while loading or designing.
    if (!engine_) raiseForCode(ecModemNotStarted);
    return *engine_;
}

void TTvxCustomModem::setCommand(ModemCommand which, const std::string& v) {
    // The config command may hold up to 255 characters; the others up to 40.
    const std::string s = cut(v, which == mcConfig ? kConfigStringLength : kCmdStringLength);
    // The engine is told first, so if Check throws, cfg_ keeps the old value.
    if (engine_ && !isLoading()) Check(ModemSetCommand(*engine_, which, s));
    cfg_.Commands[which] = s;
}

void TTvxCustomModem::setResponse(ModemResponse which, const std::string& v) {
    const std::string s = cut(v, kRspStringLength);
    if (engine_ && !isLoading()) Check(ModemSetResponse(*engine_, which, s));
    cfg_.Responses[which] = s;
}

void TTvxCustomModem::setTags(TTagSet& set, const TTagSet& v) {
    // Refused while the engine is not idle; tags reach the engine only at the next start.
    if (engine_ && !isLoading() && ModemState(*engine_) != kStateIdle) Check(ecModemBusy);
    set = v;
}

void TTvxCustomModem::setTiming(ModemTiming t, uint32_t v) {
    // Clamped to platform::kMaxTicks before narrowing to int32_t; a running engine gets the change
    // at once, unlike the tags.
    timing_[t] = static_cast<int32_t>(std::min<uint32_t>(v, platform::kMaxTicks));
    if (engine_) ModemSetTiming(*engine_, t, timing_[t]);
}

void TTvxCustomModem::SendCommand(const std::string& text) {
    Check(ModemSendCommand(ready(), text));
}
void TTvxCustomModem::Dial(const std::string& number) {
    Check(ModemDial(ready(), number));
}
bool TTvxCustomModem::AttemptingConnect() {
    return ModemIsBusy(ready());
}
void TTvxCustomModem::ExtendConnectAttempt(int32_t seconds) {
    Check(ModemExtend(ready(), seconds));
}
void TTvxCustomModem::CancelCall() {
    Check(ModemCancel(ready()));
}
void TTvxCustomModem::Hangup() {
    Check(ModemHangup(ready()));
}
void TTvxCustomModem::AutoAnswer(int32_t rings) {
    Check(ModemAutoAnswer(ready(), rings));
}
int32_t TTvxCustomModem::LineSpeed() {
    return engine_ ? ModemLineSpeed(*engine_) : 0;
}

uint32_t TTvxCustomModem::CommandDeadlineMs(const std::string& text) const {
    int64_t tildes = 0, chars = 0;
    // Each '~' counts as a tilde and every other character as a plain character.
    for (char c : text) (c == '~' ? tildes : chars)++;
    // 64-bit, so long strings with large delays cannot overflow. With a command time-out of 182
    // ticks, a tilde delay of 9 and a character delay of 0, "+++~~~ATH0^M" (3 tildes, 9 others)
    // gives 182 + 27 = 209 ticks.
    const int64_t ticks =
        timing_[mtCmdTimeout] + tildes * timing_[mtTildeDelay] + chars * timing_[mtCharDelay];
    return static_cast<uint32_t>(
        std::min<int64_t>(ticks * platform::kMsPerTick + kCommandMarginMs, UINT32_MAX / 2));
}

int32_t TTvxCustomModem::SendCommandAndWait(const std::string& text) {
    // Taken before sending, so any command-processed event from here on ends the wait, even one
    // for an earlier command.
    const uint32_t seq = cmdSeq_;
    const uint32_t deadline = CommandDeadlineMs(text);
    SendCommand(text);
    // Gives -1 at the deadline; a failed send throws before any waiting.
    if (!platform::processMessagesUntil([&] { return cmdSeq_ != seq; }, deadline)) return -1;
    return cmdOutcome_;
}

void TTvxCustomModem::raise(TModemStatus what, int32_t data) {
    if (OnModemEvent) OnModemEvent(this, what, data);
}

void TTvxCustomModem::ModemNotice(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // Fires the specific event, then OnModemEvent with data 0.
    auto simple = [&](const TModemNotifyEvent& ev, TModemStatus what) {
        if (ev) ev(this);
        raise(what, 0);
    };
    switch (msg) {
        case kMsgModemOk:
            simple(OnModemOk, msModemOk);
            break;
        case kMsgModemConnect:
            simple(OnModemConnect, msModemConnect);
            break;
        case kMsgModemBusy:
            simple(OnModemBusy, msModemBusy);
            break;
        case kMsgModemVoice:
            simple(OnModemVoice, msModemVoice);
            break;
        case kMsgModemNoCarrier:
            simple(OnModemNoCarrier, msModemNoCarrier);
            break;
        case kMsgModemNoDialTone:
            simple(OnModemNoDialTone, msModemNoDialTone);
            break;
        case kMsgModemError:
            simple(OnModemError, msModemError);
            break;
        case kMsgGotLineSpeed: {
            const int32_t speed = static_cast<int32_t>(lParam);
            if (OnGotLineSpeed) OnGotLineSpeed(this, speed);
            raise(msGotLineSpeed, speed);
            break;
        }
        case kMsgGotErrCorrection:
            simple(OnGotErrCorrection, msGotErrCorrection);
            break;
        case kMsgGotDataCompression:
            simple(OnGotDataCompression, msGotDataCompression);
            break;
        case kMsgCmdTimedOut:
            simple(OnCmdTimedOut, msCmdTimedOut);
            break;
        case kMsgDialTimedOut:
            simple(OnDialTimedOut, msDialTimedOut);
            break;
        case kMsgAnswerTimedOut:
            simple(OnAnswerTimedOut, msAnswerTimedOut);
            break;
        case kMsgDialCount:
        case kMsgAnswerCount: {
            // The count remaining comes in wParam, cut to 16 bits.
            const uint16_t left = static_cast<uint16_t>(wParam);
            const bool dial = msg == kMsgDialCount;
            if (dial && OnDialCount) OnDialCount(this, left);
            if (!dial && OnAnswerCount) OnAnswerCount(this, left);
            raise(dial ? msDialCount : msAnswerCount, left);
            break;
        }
        case kMsgModemRing:
            simple(OnModemRing, msModemRing);
            break;
        case kMsgModemIsConnected:
            simple(OnModemIsConnected, msModemIsConnected);
            break;
        case kMsgConnectFailed:
            simple(OnConnectFailed, msConnectFailed);
            break;
        case kMsgCommandProcessed: {
            // Any result other than ok or error counts as a time-out.
            const TModemStatus outcome = wParam == kCmdResultOk      ? msModemOk
                                         : wParam == kCmdResultError ? msModemError
                                                                     : msCmdTimedOut;
            // Stored and counted before the events fire, so handlers and a waiting
            // SendCommandAndWait see the new outcome; OnModemEvent gets the outcome as its data.
            cmdOutcome_ = outcome;
            ++cmdSeq_;
            if (OnCommandProcessed) OnCommandProcessed(this, outcome, 0);
            raise(msCommandProcessed, outcome);
            break;
        }
        default:
            // Other messages are ignored.
            break;
    }
}

}  // namespace tvx
