/*
 * Implements the dialer's retry engine, the progress window's logic and the dialog component that
 * ties them together. Execute builds a dialer and a form, and Prepare hooks the port's timer
 * handler and arms a start trigger whose firing calls StartDialing. StartDialing saves the modem's
 * event handlers and the port's timer handler, then installs forwarding lambdas in their place.
 * After that, timer triggers drive each Dial, failures lead to a counted wait and another dial,
 * and stop() puts the saved handlers back. The form turns the dialer's events into status lines
 * and closes with success or failure, and Execute returns whether the result became drConnected.
 */
#include "components/TvDial.h"

#include <utility>

#include "engine/errors.h"
#include "engine/exceptions.h"
#include "platform/clock.h"
#include "platform/messages.h"

namespace tvx {

namespace {
// A single process-wide show function, read by every Execute; while it is empty, Execute pumps
// messages itself with no window.
TTvxDialerDialog::ShowModalFn& progressWindow() {
    static TTvxDialerDialog::ShowModalFn show;
    return show;
}
}  // namespace

// ---- TTvxCustomModemDialer ----

TTvxCustomModemDialer::TTvxCustomModemDialer(TTvxCustomModem* modem, std::string number,
                                             int32_t maxTries, int32_t retrySecs,
                                             TDialerOptions options)
    : modem_(modem),
      number_(std::move(number)),
      maxTries_(maxTries),
      retrySecs_(retrySecs),
      options_(options) {
    // Registering for removal lets Notification drop modem_ if the modem is destroyed while this
    // dialer still refers to it.
    if (modem_) FreeNotification(modem_);
}

TTvxCustomModemDialer::~TTvxCustomModemDialer() {
    // AbortDialing raises when not dialing, hence the check; stop() still runs afterwards so the
    // handlers are restored even if the abort raised.
    if (dialing_) {
        try {
            AbortDialing();
        } catch (...) {
            // Going away: the modem's own complaint changes nothing now.
        }
    }
    stop();
}

// No stop() here, because it would write into the modem. A dial in progress becomes drFailed, and
// OnFailed fires whether or not dialing was under way.
void TTvxCustomModemDialer::Notification(TTvxComponent* c, Operation op) {
    if (op != Operation::Remove || c != modem_) return;
    // The modem's events and port are going: forget them without touching them.
    intercepting_ = false;
    dialing_ = waiting_ = false;
    if (saved_.port) saved_.port->OnTriggerTimer = saved_.portTimer;
    saved_ = Saved{};
    modem_ = nullptr;
    if (result_ == drDialing) result_ = drFailed;
    if (OnFailed) OnFailed();
}

// The handle is zeroed before removal, so it is never removed twice and ends up cleared even when
// there is no port or the removal raises.
void TTvxCustomModemDialer::removeTimer(uint16_t& handle) {
    if (!handle) return;
    const uint16_t h = std::exchange(handle, 0);
    if (TTvxCustomComPort* p = port()) {
        try {
            p->RemoveTrigger(h);
        } catch (...) {
            // The port closed under us: its triggers went with it.
        }
    }
}

// Replaces any earlier start trigger with a new one of kDialStartTicks (4) ticks, which
// timerTrigger turns into a Dial call.
void TTvxCustomModemDialer::startTimer() {
    removeTimer(startTimer_);
    TTvxCustomComPort* p = port();
    startTimer_ = p->AddTimerTrigger();
    p->SetTimerTrigger(startTimer_, kDialStartTicks, true);
}

// The checks run before any state changes, so a raise leaves the dialer idle. If arming the timer
// fails, the intercepted handlers are restored and the result becomes drFailed before the
// exception goes on.
void TTvxCustomModemDialer::StartDialing() {
    if (dialing_) raiseForCode(ecAlreadyDialing);
    if (!modem_) raiseForCode(ecModemNotAssigned);
    if (!modem_->ComPort()) raiseForCode(ecPortNotAssigned);
    result_ = drDialing;
    // This must come before startTimer: the start trigger reaches the dialer only through the
    // replaced OnTriggerTimer.
    intercept();
    attempts_ = 0;
    dialing_ = true;
    try {
        startTimer();
    } catch (...) {
        stop();
        result_ = drFailed;
        throw;
    }
}

// Saves every slot it replaces, including the port as it is now, so stop() restores that same port
// even if the modem's port changes later.
void TTvxCustomModemDialer::intercept() {
    TTvxCustomModem& m = *modem_;
    saved_.connect = m.OnModemConnect;
    saved_.busy = m.OnModemBusy;
    saved_.voice = m.OnModemVoice;
    saved_.error = m.OnModemError;
    saved_.noCarrier = m.OnModemNoCarrier;
    saved_.noDialTone = m.OnModemNoDialTone;
    saved_.dialTimedOut = m.OnDialTimedOut;
    saved_.isConnected = m.OnModemIsConnected;
    saved_.dialCount = m.OnDialCount;
    saved_.lineSpeed = m.OnGotLineSpeed;
    saved_.port = m.ComPort();
    saved_.portTimer = saved_.port->OnTriggerTimer;
    intercepting_ = true;

    // Each stand-in only calls a member: stop() replaces the very handler
    // that is running, so nothing may be read from it afterwards.
    m.OnModemConnect = [this](TTvxCustomModem* s) { onConnect(s); };
    m.OnDialCount = [this](TTvxCustomModem* s, uint16_t left) { onDialCount(s, left); };
    m.OnGotLineSpeed = [this](TTvxCustomModem* s, int32_t speed) { onLineSpeed(s, speed); };
    m.OnModemBusy = [this](TTvxCustomModem* s) {
        onFailure(s, &Saved::busy, mdAbortOnBusy, &TTvxCustomModemDialer::OnBusy);
    };
    m.OnModemVoice = [this](TTvxCustomModem* s) {
        onFailure(s, &Saved::voice, mdAbortOnVoice, &TTvxCustomModemDialer::OnVoice);
    };
    m.OnModemError = [this](TTvxCustomModem* s) {
        onFailure(s, &Saved::error, mdAbortOnError, &TTvxCustomModemDialer::OnError);
    };
    m.OnModemNoCarrier = [this](TTvxCustomModem* s) {
        onFailure(s, &Saved::noCarrier, mdAbortOnNoCarrier, &TTvxCustomModemDialer::OnNoCarrier);
    };
    m.OnModemNoDialTone = [this](TTvxCustomModem* s) {
        onFailure(s, &Saved::noDialTone, mdAbortOnNoDialtone, &TTvxCustomModemDialer::OnNoDialTone);
    };
    m.OnDialTimedOut = [this](TTvxCustomModem* s) { onDialTimedOut(s); };
    m.OnModemIsConnected = [this](TTvxCustomModem* s) { onIsConnected(s); };
    // Receives every trigger on the port; timerTrigger passes ones that are not the dialer's on to
    // the saved handler.
    saved_.port->OnTriggerTimer = [this](TTvxCustomComPort* cp, uint16_t h) {
        timerTrigger(cp, h);
    };
}

// Connect, dial count and line speed: the dialer's event first, then the
// handler the modem had. All the others: that handler first.
void TTvxCustomModemDialer::onConnect(TTvxCustomModem* s) {
    // The saved handler is copied first so that a reset of saved_ during the dialer's event does
    // not lose the modem's own handler for this call.
    auto prev = saved_.connect;
    if (OnModemConnect) OnModemConnect();
    if (prev) prev(s);
}

void TTvxCustomModemDialer::onDialCount(TTvxCustomModem* s, uint16_t left) {
    auto prev = saved_.dialCount;
    if (OnDialCount) OnDialCount(left);
    if (prev) prev(s, left);
}

void TTvxCustomModemDialer::onLineSpeed(TTvxCustomModem* s, int32_t speed) {
    auto prev = saved_.lineSpeed;
    if (OnLineSpeed) OnLineSpeed(speed);
    if (prev) prev(s, speed);
}

// Member pointers let one routine serve all five failure kinds. For busy, saved_.busy runs, then,
// only while dialing, failure(mdAbortOnBusy, OnBusy).
void TTvxCustomModemDialer::onFailure(TTvxCustomModem* s, TModemNotifyEvent Saved::*prev,
                                      TDialerOption opt,
                                      TDialerNotifyEvent TTvxCustomModemDialer::*event) {
    auto p = saved_.*prev;
    if (p) p(s);
    if (dialing_) failure(opt, this->*event);
}

// A time-out never aborts, whatever the options; it always counts as a finished attempt through
// retry().
void TTvxCustomModemDialer::onDialTimedOut(TTvxCustomModem* s) {
    auto prev = saved_.dialTimedOut;
    if (prev) prev(s);
    if (!dialing_) return;
    if (OnDialTimedOut) OnDialTimedOut();
    retry();
}

// The result is set before stop() so that OnConnected, which closes the form, already sees
// drConnected.
void TTvxCustomModemDialer::onIsConnected(TTvxCustomModem* s) {
    auto prev = saved_.isConnected;
    if (prev) prev(s);
    if (!dialing_) return;
    result_ = drConnected;
    stop();
    if (OnConnected) OnConnected();
}

// intercepting_ makes the restore happen once however often this is called. After Notification has
// cleared modem_, only the port's handler is put back.
void TTvxCustomModemDialer::stop() {
    dialing_ = false;
    waiting_ = false;
    if (!intercepting_) return;
    intercepting_ = false;
    if (modem_) {
        TTvxCustomModem& m = *modem_;
        m.OnModemConnect = saved_.connect;
        m.OnModemBusy = saved_.busy;
        m.OnModemVoice = saved_.voice;
        m.OnModemError = saved_.error;
        m.OnModemNoCarrier = saved_.noCarrier;
        m.OnModemNoDialTone = saved_.noDialTone;
        m.OnDialTimedOut = saved_.dialTimedOut;
        m.OnModemIsConnected = saved_.isConnected;
        m.OnDialCount = saved_.dialCount;
        m.OnGotLineSpeed = saved_.lineSpeed;
    }
    if (saved_.port) saved_.port->OnTriggerTimer = saved_.portTimer;
}

// With the default options, no dial tone and error abort, while busy, voice and no carrier retry.
// The result is set to drFailed before the event runs, so the form's resultLine closes with false
// instead of adding a line.
void TTvxCustomModemDialer::failure(TDialerOption abortOption, const TDialerNotifyEvent& event) {
    if (dialerHas(options_, abortOption)) {
        result_ = drFailed;
        auto ev = event;
        stop();
        if (ev) ev();
        return;
    }
    if (event) event();
    retry();
}

// attempts_ counts finished attempts. With maxTries_ 10, failures one to nine each schedule a wait
// and the tenth ends as drFailed; with 0 or 1 the first failure ends it.
void TTvxCustomModemDialer::retry() {
    ++attempts_;
    if (attempts_ < maxTries_) {
        if (OnWaiting) OnWaiting(retrySecs_);
        secondsLeft_ = retrySecs_;
        TTvxCustomComPort* p = port();
        removeTimer(waitTimer_);
        waitTimer_ = p->AddTimerTrigger();
        p->SetTimerTrigger(waitTimer_, kDialWaitTickPeriod, true);
        waiting_ = true;
        return;
    }
    stop();
    result_ = drFailed;
    if (OnFailed) OnFailed();
}

// Only arms the next dial; the attempt was already counted in retry() or is not counted when a
// cycle cuts the wait short.
void TTvxCustomModemDialer::endWait() {
    removeTimer(waitTimer_);
    if (OnWaitDone) OnWaitDone();
    startTimer();
    waiting_ = false;
}

// Every trigger, the dialer's or not, ends up at the handler the port had. A zeroed handle never
// matches, so stale or removed triggers are ignored.
void TTvxCustomModemDialer::timerTrigger(TTvxCustomComPort* cp, uint16_t handle) {
    auto kept = saved_.portTimer;
    if (dialing_ && handle != 0 && handle == startTimer_) {
        removeTimer(startTimer_);
        try {
            // While dialing_ is set, modem_ is not null, because Notification clears both
            // together.
            modem_->Dial(number_);
            if (OnDialing) OnDialing();
        } catch (...) {
            // A modem that cannot dial ends the dialing; an exception must
            // not unwind through the port's message handling.
            stop();
            result_ = drFailed;
            if (OnFailed) OnFailed();
        }
    } else if (dialing_ && waiting_ && handle != 0 && handle == waitTimer_) {
        // With RetrySecs 60, firings one to fifty-nine report 59 down to 1 and re-arm the trigger;
        // the sixtieth reaches 0 and ends the wait.
        if (--secondsLeft_ > 0) {
            if (OnWaitCount) OnWaitCount(secondsLeft_);
            cp->SetTimerTrigger(waitTimer_, kDialWaitTickPeriod, true);
        } else {
            endWait();
        }
    }
    if (kept) kept(cp, handle);
}

// inCycle_ blocks re-entry, for example from events during the sleep, and Leave clears it on every
// exit, including a raise. Outside a wait, the call is cancelled and counted: with maxTries_ 10,
// cycling at attempts_ 10 gives 11 and ends as drFailed.
void TTvxCustomModemDialer::CycleDialing() {
    if (!dialing_) raiseForCode(ecNotDialing);
    if (inCycle_) return;
    inCycle_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{inCycle_};
    if (waiting_) {
        endWait();
        return;
    }
    if (modem_->AttemptingConnect()) modem_->CancelCall();
    removeTimer(startTimer_);
    ++attempts_;
    if (attempts_ > maxTries_) {
        result_ = drFailed;
        stop();
        if (OnFailed) OnFailed();
        return;
    }
    if (OnCycle) OnCycle();
    // A short quiet spell for the modem, with no other events meanwhile.
    platform::sleepMs(static_cast<uint32_t>(kDialStartTicks) * platform::kMsPerTick);
    startTimer();
}

// Raises when not dialing; the form catches that for its Extend button.
void TTvxCustomModemDialer::ExtendDialing(int32_t seconds) {
    if (!dialing_) raiseForCode(ecNotDialing);
    modem_->ExtendConnectAttempt(seconds);
}

// result_ is left unchanged here, so after an abort it stays drDialing and Execute reports no
// connection.
void TTvxCustomModemDialer::AbortDialing() {
    if (!dialing_) raiseForCode(ecNotDialing);
    if (modem_->AttemptingConnect())
        modem_->CancelCall();
    else if (waiting_)
        removeTimer(waitTimer_);
    // A dial still to start must not start after the end.
    removeTimer(startTimer_);
    removeTimer(waitTimer_);
    stop();
}

// ---- TDialerForm ----

TDialerForm::TDialerForm(TTvxCustomModemDialer& dialer) : dialer_(dialer) {
    // The placeholder text is only shown until Prepare empties the lines.
    for (auto& l : lines_) l = "Place holder";
}

// Every dialer event captures this form, and the dialer outlives it in Execute, so all of them are
// cleared here along with the port hook.
TDialerForm::~TDialerForm() {
    restorePort();
    TTvxCustomModemDialer& d = dialer_;
    d.OnWaiting = d.OnWaitCount = d.OnDialCount = d.OnLineSpeed = nullptr;
    d.OnWaitDone = d.OnCycle = d.OnDialing = d.OnModemConnect = d.OnBusy = d.OnVoice = d.OnError =
        d.OnNoCarrier = d.OnNoDialTone = d.OnDialTimedOut = d.OnConnected = d.OnFailed = nullptr;
}

// Needs the dialer's modem and its port, which Execute checks before calling this. If arming
// fails, the port hook is undone before any dialer event is connected.
void TDialerForm::Prepare() {
    for (auto& l : lines_) l.clear();
    used_ = 0;
    TTvxCustomModemDialer& d = dialer_;
    port_ = d.Modem()->ComPort();
    savedPortTimer_ = port_->OnTriggerTimer;
    port_->OnTriggerTimer = [this](TTvxCustomComPort* cp, uint16_t h) { timerTrigger(cp, h); };
    try {
        timer_ = port_->AddTimerTrigger();
        port_->SetTimerTrigger(timer_, kDialStartTicks, true);
    } catch (...) {
        restorePort();
        throw;
    }
    // For example, ("Waiting . . .", 60) gives "Waiting . . . 60".
    auto number = [](const char* text, int32_t v) {
        return std::string(text) + " " + std::to_string(v);
    };
    d.OnWaiting = [this, number](int32_t secs) { add(number("Waiting . . .", secs)); };
    // Count events overwrite the last line, so one line counts down instead of the list growing.
    d.OnWaitCount = [this, number](int32_t left) { replaceLast(number("Waiting . . .", left)); };
    d.OnWaitDone = [this] { replaceLast("Wait complete, redialing . . ."); };
    d.OnCycle = [] {};
    d.OnDialing = [this, number] {
        add(number("Dialing . . .", static_cast<int32_t>(dialer_.Modem()->DialTimeout())));
    };
    d.OnModemConnect = [this] { add("Modem connected!"); };
    d.OnDialCount = [this, number](int32_t left) { replaceLast(number("Dialing . . .", left)); };
    d.OnLineSpeed = [this](int32_t speed) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Connected at %d baud", speed);
        add(buf);
    };
    // After an abort option, the result is already drFailed, so these close the window rather than
    // add the text.
    d.OnBusy = [this] { resultLine("Connection Result: Remote is busy"); };
    d.OnVoice = [this] { resultLine("Connection Result: Remote answered with voice"); };
    d.OnError = [this] { resultLine("Connection Result: Modem return an error"); };
    d.OnNoCarrier = [this] { resultLine("Connection Result: No carrier, connection failed"); };
    d.OnNoDialTone = [this] { resultLine("Connection Result: No dialtone, check connections"); };
    d.OnDialTimedOut = [this] { replaceLast("Dial attempt timed out"); };
    // Either outcome ends the modal run through close(), whose first call wins.
    d.OnConnected = [this] { close(true); };
    d.OnFailed = [this] { close(false); };
}

// Clearing port_ makes any later call a no-op, so the destructor, the trigger and Abort can each
// call this.
void TDialerForm::restorePort() {
    if (!port_) return;
    port_->OnTriggerTimer = savedPortTimer_;
    if (timer_) {
        try {
            port_->RemoveTrigger(timer_);
        } catch (...) {
        }
        timer_ = 0;
    }
    port_ = nullptr;
}

// The form's trigger fires once. The hook is undone before StartDialing, so the dialer saves the
// port's original handler rather than the form's.
void TDialerForm::timerTrigger(TTvxCustomComPort* cp, uint16_t handle) {
    if (handle == 0 || handle != timer_) {
        if (auto kept = savedPortTimer_) kept(cp, handle);
        return;
    }
    restorePort();
    try {
        dialer_.StartDialing();
    } catch (...) {
        close(false);
    }
}

// Only a failure event that has ended the dialing closes the window; a failure that leads to a
// retry adds its line.
void TDialerForm::resultLine(const std::string& text) {
    if (dialer_.Result() == drFailed)
        close(false);
    else
        add(text);
}

void TDialerForm::add(const std::string& text) {
    if (used_ == kDialerLines) {
        for (int i = 1; i < kDialerLines; ++i) lines_[i - 1] = std::move(lines_[i]);
        lines_[kDialerLines - 1] = text;
    } else {
        lines_[used_++] = text;
    }
    if (OnLinesChanged) OnLinesChanged();
}

// With no line yet, the text becomes the first line.
void TDialerForm::replaceLast(const std::string& text) {
    if (used_ == 0) {
        add(text);
        return;
    }
    lines_[used_ - 1] = text;
    if (OnLinesChanged) OnLinesChanged();
}

// Only the first close counts, so an OnFailed after Abort's close(false) does not reach OnClose
// again.
void TDialerForm::close(bool ok) {
    if (closed_) return;
    closed_ = true;
    closedOk_ = ok;
    if (OnClose) OnClose(ok);
}

// While waiting, a cycle only ends the wait, and OnWaitDone rewrites the last line, so no cycling
// line is added.
void TDialerForm::Cycle() {
    if (closed_) return;
    if (!dialer_.Waiting()) add("Cycling dial attempt . . .");
    try {
        dialer_.CycleDialing();
    } catch (const ETvxException&) {
        // Not dialing (yet or any more): the button has nothing to do.
    }
}

void TDialerForm::Extend() {
    if (closed_) return;
    try {
        dialer_.ExtendDialing(kExtendSeconds);
    } catch (const ETvxException&) {
        // Between attempts there is no countdown to extend.
    }
}

// Closes even if the abort raised. restorePort covers an abort before the start trigger fired,
// when the dialer is not dialing yet.
void TDialerForm::Abort() {
    try {
        if (dialer_.Dialing()) dialer_.AbortDialing();
    } catch (const ETvxException&) {
    }
    restorePort();
    close(false);
}

// ---- TTvxDialerDialog ----

TTvxDialerDialog::TTvxDialerDialog(TTvxComponent* owner) : TTvxComponent(owner) {
    // Takes the owner's first modem, searched depth-first; with none found, Execute raises until
    // SetModem assigns one.
    SetModem(SearchComponent<TTvxCustomModem>(owner));
}

TTvxDialerDialog::~TTvxDialerDialog() = default;

void TTvxDialerDialog::SetModem(TTvxCustomModem* m) {
    modem_ = m;
    if (m) FreeNotification(m);
}

void TTvxDialerDialog::Notification(TTvxComponent* c, Operation op) {
    if (op == Operation::Remove && c == modem_) modem_ = nullptr;
}

void TTvxDialerDialog::SetProgressWindow(ShowModalFn show) {
    progressWindow() = std::move(show);
}

// The form sits in an inner scope so its destructor clears the dialer's events before the result
// is read. The dialer's destructor aborts on return if it is still dialing.
bool TTvxDialerDialog::Execute() {
    if (!modem_) raiseForCode(ecModemNotAssigned);
    if (!modem_->ComPort()) raiseForCode(ecPortNotAssigned);
    TTvxCustomModemDialer dialer(modem_, PhoneNumber, MaxDialTries, RetrySecs, DialerOptions);
    bool ok = false;
    {
        TDialerForm form(dialer);
        form.Prepare();
        if (auto& show = progressWindow()) {
            show(form, Ctl3D);
        } else {
            // With no view set, this waits with no window until the form closes or a quit is
            // requested.
            platform::processMessagesUntil(
                [&] { return form.Closed() || platform::quitRequested(); },
                platform::kInfiniteWait);
        }
        // A window closed some other way (quit, the system menu) aborts.
        if (!form.Closed()) form.Abort();
    }
    // Only a dialing that ended in drConnected counts; failed, aborted and never started all give
    // false.
    ok = dialer.Result() == drConnected;
    return ok;
}

}  // namespace tvx
