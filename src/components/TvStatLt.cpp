/*
 * Drives status lights from events on a serial port. Monitoring saves the port's avail, status and
 * timer handlers, puts in its own and calls the saved ones after each event. Status triggers turn
 * lights on, and timer triggers turn them off and re-arm the status trigger. Which triggers exist
 * depends on which lights are set. A port callback starts monitoring that was requested while the
 * port was closed, and stops it when the port closes.
 */
#include "components/TvStatLt.h"

#include "engine/errors.h"
#include "engine/exceptions.h"

namespace tvx {

namespace {
// Modem-status mask bits the controller arms its trigger with.
constexpr uint8_t kMaskCTS = 0x10;
constexpr uint8_t kMaskDSR = 0x20;
constexpr uint8_t kMaskDCD = 0x80;
constexpr uint8_t kMaskRingEnded = 0x04;
// Line-error bits: overrun, parity, framing; and break.
constexpr uint16_t kErrorBits = lsOverrun | lsParity | lsFraming;
constexpr uint16_t kBreakBits = lsBreak;
}  // namespace

TTvxCustomSLController::TTvxCustomSLController(TTvxComponent* owner) : TTvxComponent(owner) {
    // The callback is registered at once unless the component is loading; Loaded does it then.
    SetComPort(SearchComPort(owner));
}

TTvxCustomSLController::~TTvxCustomSLController() {
    try {
        // Restores the port's handlers if monitoring was on; exceptions are swallowed because a
        // destructor must not throw.
        SetMonitoring(false);
    } catch (...) {
    }
    // Deregistered so the port no longer calls into this object.
    if (comPort_) comPort_->DeregisterUserCallback(this);
}

void TTvxCustomSLController::SetComPort(TTvxCustomComPort* port) {
    if (port == comPort_) return;
    if (comPort_) {
        // Monitoring is stopped on the old port, which gets its handlers back, before the pointer
        // changes.
        if (monitoring_) stopMonitoring();
        comPort_->DeregisterUserCallback(this);
    }
    comPort_ = port;
    if (comPort_) {
        FreeNotification(comPort_);
        if (!isLoading())
            comPort_->RegisterUserCallback(
                this, [this](TTvxCustomComPort*, bool opening) { portNotice(opening); });
    }
}

void TTvxCustomSLController::Loaded() {
    TTvxComponent::Loaded();
    if (comPort_) {
        comPort_->DeregisterUserCallback(this);
        // Loading skips registration in SetComPort, so it is done here, after any earlier
        // registration for this object has been removed.
        comPort_->RegisterUserCallback(
            this, [this](TTvxCustomComPort*, bool opening) { portNotice(opening); });
    }
}

void TTvxCustomSLController::SetLights(const TLightSet& lights) {
    lights_ = lights;
    for (TTvxCustomStatusLight* l :
         {lights_.CTSLight, lights_.DSRLight, lights_.DCDLight, lights_.RINGLight, lights_.TXDLight,
          lights_.RXDLight, lights_.ERRORLight, lights_.BREAKLight})
        if (l) FreeNotification(l);
}

void TTvxCustomSLController::Notification(TTvxComponent* c, Operation op) {
    if (op != Operation::Remove) return;
    if (c == comPort_) {
        // The port is going away: its events are no longer ours to give back.
        monitoring_ = false;
        pending_ = false;
        comPort_ = nullptr;
        return;
    }
    for (TTvxCustomStatusLight** l :
         {&lights_.CTSLight, &lights_.DSRLight, &lights_.DCDLight, &lights_.RINGLight,
          &lights_.TXDLight, &lights_.RXDLight, &lights_.ERRORLight, &lights_.BREAKLight})
        if (*l == c) *l = nullptr;
}

void TTvxCustomSLController::SetMonitoring(bool on) {
    // Requests made while loading, while designing, or for the current state are ignored.
    if (isLoading() || isDesigning() || on == monitoring_) return;
    if (!comPort_) throw EPortNotAssigned(ecPortNotAssigned);
    if (!comPort_->Open()) {
        // On a closed port the request is only recorded: SetMonitoring(true) sets pending_, and
        // portNotice starts monitoring when the port opens.
        pending_ = on;
        return;
    }
    on ? startMonitoring() : stopMonitoring();
}

void TTvxCustomSLController::startMonitoring() {
    TTvxCustomComPort* cp = comPort_;
    // Saved before ours go in, so each of ours can chain to them and stopMonitoring can put them
    // back.
    savedAvail_ = cp->OnTriggerAvail;
    savedStatus_ = cp->OnTriggerStatus;
    savedTimer_ = cp->OnTriggerTimer;
    cp->OnTriggerAvail = [this](TTvxCustomComPort* p, uint16_t n) { onAvail(p, n); };
    cp->OnTriggerStatus = [this](TTvxCustomComPort* p, uint16_t h) { onStatus(p, h); };
    cp->OnTriggerTimer = [this](TTvxCustomComPort* p, uint16_t h) { onTimer(p, h); };
    try {
        addTriggers();
    } catch (...) {
        // When a trigger cannot be added, the saved handlers go back and monitoring_ stays false.
        cp->OnTriggerAvail = savedAvail_;
        cp->OnTriggerStatus = savedStatus_;
        cp->OnTriggerTimer = savedTimer_;
        throw;
    }
    monitoring_ = true;
    // Every light is switched off, then CTS, DSR and DCD are lit from the lines' current state.
    setLightStates();
}

void TTvxCustomSLController::stopMonitoring() {
    TTvxCustomComPort* cp = comPort_;
    cp->OnTriggerAvail = savedAvail_;
    cp->OnTriggerStatus = savedStatus_;
    cp->OnTriggerTimer = savedTimer_;
    savedAvail_ = nullptr;
    savedStatus_ = nullptr;
    savedTimer_ = nullptr;
    monitoring_ = false;
    if (cp->Open()) removeTriggers();
    else {
        // The port kept our triggers in its saved block; they go with it.
        modemTrigger_ = errorTrigger_ = errorTimer_ = breakTrigger_ = breakTimer_ = 0;
        rxdTimer_ = txdTrigger_ = txdTimer_ = ringTimer_ = 0;
    }
}

void TTvxCustomSLController::addTriggers() {
    TTvxCustomComPort* cp = comPort_;
    const TLightSet& l = lights_;
    try {
        // One modem trigger serves CTS, DSR, DCD and RING. RING, ERROR, BREAK, RXD and TXD each
        // get a timer that turns their light off again.
        if (l.CTSLight || l.DSRLight || l.DCDLight || l.RINGLight) {
            modemTrigger_ = cp->AddStatusTrigger(stModem);
            if (l.RINGLight) ringTimer_ = cp->AddTimerTrigger();
        }
        if (l.ERRORLight) {
            errorTrigger_ = cp->AddStatusTrigger(stLineError);
            errorTimer_ = cp->AddTimerTrigger();
        }
        if (l.BREAKLight) {
            // BREAK has a line-error trigger of its own, armed with the break mask rather than the
            // error bits.
            breakTrigger_ = cp->AddStatusTrigger(stLineError);
            breakTimer_ = cp->AddTimerTrigger();
        }
        if (l.RXDLight) rxdTimer_ = cp->AddTimerTrigger();
        if (l.TXDLight) {
            txdTrigger_ = cp->AddStatusTrigger(stOutSent);
            txdTimer_ = cp->AddTimerTrigger();
        }
        // Only the bits of assigned lights are set: with just CTS and DCD the mask is kMaskCTS |
        // kMaskDCD.
        modemMask_ = (l.CTSLight ? kMaskCTS : 0) | (l.DSRLight ? kMaskDSR : 0) |
                     (l.DCDLight ? kMaskDCD : 0) | (l.RINGLight ? kMaskRingEnded : 0);
        if (modemTrigger_) cp->SetStatusTrigger(modemTrigger_, modemMask_, true);
        if (errorTrigger_) cp->SetStatusTrigger(errorTrigger_, kErrorBits, true);
        if (breakTrigger_) cp->SetStatusTrigger(breakTrigger_, kBreakBits, true);
        if (txdTrigger_) cp->SetStatusTrigger(txdTrigger_, 0, true);
    } catch (...) {
        // Triggers already added are removed before the error goes on to startMonitoring.
        removeTriggers();
        throw;
    }
}

void TTvxCustomSLController::removeTriggers() {
    for (uint16_t* h : {&modemTrigger_, &errorTrigger_, &errorTimer_, &breakTrigger_, &breakTimer_,
                        &rxdTimer_, &txdTrigger_, &txdTimer_, &ringTimer_}) {
        // Removal errors are swallowed, and every handle is zeroed regardless.
        if (*h) {
            try {
                comPort_->RemoveTrigger(*h);
            } catch (...) {
            }
        }
        *h = 0;
    }
}

void TTvxCustomSLController::setLightStates() {
    for (TTvxCustomStatusLight* l :
         {lights_.CTSLight, lights_.DSRLight, lights_.DCDLight, lights_.RINGLight, lights_.TXDLight,
          lights_.RXDLight, lights_.ERRORLight, lights_.BREAKLight})
        light(l, false);
    light(lights_.CTSLight, comPort_->CTS());
    light(lights_.DSRLight, comPort_->DSR());
    light(lights_.DCDLight, comPort_->DCD());
}

void TTvxCustomSLController::portNotice(bool opening) {
    if (opening) {
        // A pending start is carried out when the port opens.
        if (pending_) {
            pending_ = false;
            startMonitoring();
        }
    } else if (monitoring_ && !pending_) {
        stopMonitoring();
    }
}

void TTvxCustomSLController::onAvail(TTvxCustomComPort* cp, uint16_t count) {
    // RXD is lit and its timer set only when it turns on; onTimer keeps it lit while input stays
    // buffered.
    if (lights_.RXDLight && !lights_.RXDLight->Lit()) {
        light(lights_.RXDLight, true);
        cp->SetTimerTrigger(rxdTimer_, RXDOffTimeout, true);
    }
    if (savedAvail_) savedAvail_(cp, count);
}

void TTvxCustomSLController::onStatus(TTvxCustomComPort* cp, uint16_t h) {
    // The && h test keeps an unset handle of 0 from matching.
    if (h == modemTrigger_ && h) {
        light(lights_.DCDLight, cp->DCD());
        light(lights_.CTSLight, cp->CTS());
        light(lights_.DSRLight, cp->DSR());
        if (lights_.RINGLight && cp->RI() && !lights_.RINGLight->Lit()) {
            light(lights_.RINGLight, true);
            cp->SetTimerTrigger(ringTimer_, RingOffTimeout, true);
        }
        // The modem trigger is re-armed after each change.
        cp->SetStatusTrigger(modemTrigger_, modemMask_, true);
    } else if (h == errorTrigger_ && h) {
        light(lights_.ERRORLight, true);
        // The error trigger is not re-armed here; onTimer re-arms it when the light goes off, so
        // errors while it is lit do not restart the timer.
        cp->SetTimerTrigger(errorTimer_, ErrorOffTimeout, true);
        cp->LineError();
    } else if (h == breakTrigger_ && h) {
        light(lights_.BREAKLight, true);
        cp->SetTimerTrigger(breakTimer_, BreakOffTimeout, true);
        cp->LineBreak();
    } else if (h == txdTrigger_ && h) {
        light(lights_.TXDLight, true);
        cp->SetTimerTrigger(txdTimer_, TXDOffTimeout, true);
    }
    // Saved handlers always run after the lights are updated.
    if (savedStatus_) savedStatus_(cp, h);
}

void TTvxCustomSLController::onTimer(TTvxCustomComPort* cp, uint16_t h) {
    if (h == errorTimer_ && h) {
        light(lights_.ERRORLight, false);
        cp->SetStatusTrigger(errorTrigger_, kErrorBits, true);
    } else if (h == breakTimer_ && h) {
        light(lights_.BREAKLight, false);
        cp->SetStatusTrigger(breakTrigger_, kBreakBits, true);
    } else if (h == rxdTimer_ && h) {
        // While input is buffered, RXD stays lit and the timer starts again.
        if (cp->InBuffUsed() > 0)
            cp->SetTimerTrigger(rxdTimer_, RXDOffTimeout, true);
        else
            light(lights_.RXDLight, false);
    } else if (h == txdTimer_ && h) {
        if (cp->OutBuffUsed() > 0) {
            cp->SetTimerTrigger(txdTimer_, TXDOffTimeout, true);
        } else {
            light(lights_.TXDLight, false);
            // The TXD trigger is armed again only once the light is off.
            cp->SetStatusTrigger(txdTrigger_, 0, true);
        }
    } else if (h == ringTimer_ && h) {
        light(lights_.RINGLight, false);
    }
    if (savedTimer_) savedTimer_(cp, h);
}

}  // namespace tvx
