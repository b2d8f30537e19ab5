// A line that is a Hayes modem on a serial device, driven by the modem
// engine. Dialing and answering run on a port of its own over the device;
// once the call is up the port closes (the line keeps the device open, so
// the modem stays off-hook) and the device goes to the program's port.
//
// Threads: the line is used on the main thread. The modem engine reports on
// the line's port's dispatch thread, the carrier watch on the program's
// port's; both only post to the line's target. The hang-up of a connected
// call runs on a thread of its own (guard times of a second and more), which
// touches only the device and posts when done; close() joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "modem/modem.h"
#include "telephony/line.h"

namespace tvx::telephony {

// The data rate the line sets its device to.
constexpr int32_t kModemLineRate = 115200;

class ModemLine : public LineBase {
  public:
    explicit ModemLine(LineConfig config);
    ~ModemLine() override;

    LineConfig config() const override { return config_; }
    int32_t open(bool owner, LineCallback callback) override;
    void close() override;
    bool isOpen() const override { return open_; }
    int32_t makeCall(const std::string& number) override;
    int32_t accept() override;
    int32_t answer() override;
    int32_t drop() override;
    void deallocateCall() override;
    int32_t rate() const override { return rate_; }
    int takeDevice() override;
    void watchPort(PortHandle port) override;

    // Whether the line holds its device now (tests).
    bool holdsDevice() const { return fd_ >= 0; }

  protected:
    void onMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

  private:
    enum class State {
        Closed,
        Idle,  // open, no call
        Init,  // the init command before a dial
        Dialing,
        Listening,   // waiting for RING
        ListenInit,  // the init command before listening
        Ringing,     // a call offered, counting rings
        Answering,
        Connected,
        HandedOver,  // the program's port has the device
        Ended,       // the call is gone, not yet dropped
        HangingUp,
        Dropped,
    };
    int32_t openDevice();
    void closeEngine();
    void closeDevice();
    void listen();
    void dial();
    void ended(uint32_t mode);
    void unwatch();
    void joinHangup();
    void sendInit(State next);

    LineConfig config_;
    bool open_ = false;
    bool owner_ = false;
    State state_ = State::Closed;
    int fd_ = -1;          // the line's own hold of the device
    PortHandle port_ = 0;  // the line's port while dialing or answering
    modem::ModemPtr modem_;
    std::string number_;
    int32_t rate_ = 0;
    uint32_t rings_ = 0;
    std::chrono::steady_clock::time_point lastRing_;  // the last RING of an offered call
    int32_t dropRequest_ = 0;
    bool abandoned_ = false;  // a dial or answer was given up
    PortHandle watched_ = 0;  // the program's port, watched for the carrier
    uint16_t watchTrigger_ = 0;
    bool watchDcd_ = false;
    std::thread hangup_;
};

}  // namespace tvx::telephony
