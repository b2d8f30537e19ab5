// Status lights and the light controller.
//
// A status light is lit or not; the window that shows it listens to OnChange
// and paints. The controller watches a port through triggers and drives up to
// eight lights: CTS, DSR and carrier follow the lines; ring, receive,
// transmit, error and break light on an event and go out after a time-out.
// It chains itself in front of the port's data-available, status and timer
// events, so the owner's own handlers still see every event.
//
// Threads: main thread only, inside the port component's events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "components/TvComponent.h"
#include "components/TvPort.h"

namespace tvx {

// Colours as 0x00BBGGRR, the way the settings and the key map store them.
using TColor = uint32_t;
constexpr TColor clRed = 255;
constexpr TColor clGreen = 32768;

class TTvxCustomStatusLight : public TTvxComponent {
public:
    explicit TTvxCustomStatusLight(TTvxComponent* owner = nullptr) : TTvxComponent(owner) {}

    bool Lit() const { return lit_; }
    void SetLit(bool v) {
        if (v == lit_) return;
        lit_ = v;
        if (OnChange) OnChange(this);
    }
    TColor LitColor = clRed;
    TColor NotLitColor = clGreen;
    // Optional picture: left half lit, right half unlit (a file the window loads).
    std::string Glyph;
    // The hint the window shows for the light.
    std::string Hint;

    // Told whenever Lit changes, so the window repaints.
    std::function<void(TTvxCustomStatusLight*)> OnChange;

private:
    bool lit_ = false;
};

class TTvxStatusLight : public TTvxCustomStatusLight {
public:
    using TTvxCustomStatusLight::TTvxCustomStatusLight;
};

// The eight lights a controller drives; nullptr where none is assigned.
struct TLightSet {
    TTvxCustomStatusLight* CTSLight = nullptr;
    TTvxCustomStatusLight* DSRLight = nullptr;
    TTvxCustomStatusLight* DCDLight = nullptr;
    TTvxCustomStatusLight* RINGLight = nullptr;
    TTvxCustomStatusLight* TXDLight = nullptr;
    TTvxCustomStatusLight* RXDLight = nullptr;
    TTvxCustomStatusLight* ERRORLight = nullptr;
    TTvxCustomStatusLight* BREAKLight = nullptr;
};

class TTvxCustomSLController : public TTvxComponent {
public:
    explicit TTvxCustomSLController(TTvxComponent* owner = nullptr);
    ~TTvxCustomSLController() override;

    TTvxCustomComPort* ComPort() const { return comPort_; }
    void SetComPort(TTvxCustomComPort* port);
    int32_t ErrorOffTimeout = 36;
    int32_t BreakOffTimeout = 36;
    int32_t RXDOffTimeout = 1;
    int32_t TXDOffTimeout = 1;
    int32_t RingOffTimeout = 8;
    // Assign the lights before monitoring starts; each is watched for removal.
    const TLightSet& Lights() const { return lights_; }
    void SetLights(const TLightSet& lights);

    bool Monitoring() const { return monitoring_; }
    void SetMonitoring(bool on);

protected:
    void Loaded() override;
    void Notification(TTvxComponent* c, Operation op) override;

private:
    void startMonitoring();
    void stopMonitoring();
    void addTriggers();
    void removeTriggers();
    void setLightStates();
    void portNotice(bool opening);
    void onAvail(TTvxCustomComPort* cp, uint16_t count);
    void onStatus(TTvxCustomComPort* cp, uint16_t handle);
    void onTimer(TTvxCustomComPort* cp, uint16_t handle);
    static void light(TTvxCustomStatusLight* l, bool on) {
        if (l) l->SetLit(on);
    }

    TTvxCustomComPort* comPort_ = nullptr;
    TLightSet lights_;
    bool monitoring_ = false;
    bool pending_ = false;
    uint8_t modemMask_ = 0;

    TTriggerAvailEvent savedAvail_;
    TTriggerStatusEvent savedStatus_;
    TTriggerTimerEvent savedTimer_;

    uint16_t modemTrigger_ = 0;
    uint16_t errorTrigger_ = 0, errorTimer_ = 0;
    uint16_t breakTrigger_ = 0, breakTimer_ = 0;
    uint16_t rxdTimer_ = 0;
    uint16_t txdTrigger_ = 0, txdTimer_ = 0;
    uint16_t ringTimer_ = 0;
};

class TTvxSLController : public TTvxCustomSLController {
public:
    using TTvxCustomSLController::TTvxCustomSLController;
};

}  // namespace tvx
