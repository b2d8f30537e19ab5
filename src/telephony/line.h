// Telephony lines: a named device that places, takes and drops data calls
// and, once a call is connected, hands its serial device to the port.
//
// A line reports through line messages: replies to its asynchronous requests
// (a call placed, accepted, answered or dropped), call states and line
// device states (ringing, with the ring count). They always reach the
// callback on the main thread, from the line's own message target, and never
// from inside the request that caused them, so the receiver may call the
// line again from its callback.
//
// Threads: every method of a line is used on the main thread. What a line
// hears on other threads (the modem engine on a port's dispatch thread) is
// posted to its target first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/port.h"
#include "platform/messages.h"

namespace tvx::telephony {

enum class LineMsg : uint8_t { Reply, CallState, LineDevState };

// Call states: one bit each, in the order of their texts.
constexpr uint32_t csIdle = 1u << 0;
constexpr uint32_t csOffering = 1u << 1;
constexpr uint32_t csAccepted = 1u << 2;
constexpr uint32_t csDialtone = 1u << 3;
constexpr uint32_t csDialing = 1u << 4;
constexpr uint32_t csRingback = 1u << 5;
constexpr uint32_t csBusy = 1u << 6;
constexpr uint32_t csSpecialInfo = 1u << 7;
constexpr uint32_t csConnected = 1u << 8;
constexpr uint32_t csProceeding = 1u << 9;
constexpr uint32_t csOnHold = 1u << 10;
constexpr uint32_t csConferenced = 1u << 11;
constexpr uint32_t csOnHoldPendConf = 1u << 12;
constexpr uint32_t csOnHoldPendTransfer = 1u << 13;
constexpr uint32_t csDisconnected = 1u << 14;
constexpr uint32_t csUnknown = 1u << 15;

// Line device states used here (bits in the order of their texts).
constexpr uint32_t ldsOther = 1u << 0;
constexpr uint32_t ldsRinging = 1u << 1;
constexpr uint32_t ldsClosed = 1u << 10;
constexpr uint32_t ldsRemoved = 1u << 24;

// How a call ended (Param2 of a disconnected call state).
constexpr uint32_t dmNormal = 1u << 0;
constexpr uint32_t dmUnknown = 1u << 1;
constexpr uint32_t dmBusy = 1u << 5;
constexpr uint32_t dmNoAnswer = 1u << 6;
constexpr uint32_t dmUnreachable = 1u << 8;
constexpr uint32_t dmUnavail = 1u << 11;
constexpr uint32_t dmNoDialtone = 1u << 12;

// The only media mode of a line here (Param2 of an offering call state).
constexpr uint32_t mmDataModem = 1u << 4;

// Line errors, in the library's table.
constexpr int32_t leBadDeviceId = -13802;
constexpr int32_t leCallUnavail = -13805;
constexpr int32_t leResourceInUse = -13815;
constexpr int32_t leInvalCallState = -13828;
constexpr int32_t leNoDevice = -13866;
constexpr int32_t leOperationFailed = -13872;

struct LineMessage {
    LineMsg Kind = LineMsg::Reply;
    // Reply: the request id. Call state: its bit. Line device state: its bit.
    uint32_t Param1 = 0;
    // Reply: 0 or a line error. Disconnected: the disconnect mode. Offering:
    // the media mode.
    int64_t Param2 = 0;
    // Ringing: the ring count of this call.
    uint32_t Param3 = 0;
};
using LineCallback = std::function<void(const LineMessage&)>;

// A line's own configuration, as the user sets it up.
struct LineConfig {
    std::string Name;        // shown in the device lists
    std::string Device;      // the serial device, e.g. under /dev/serial/by-id
    std::string InitCmd;     // sent before every call ("^M" and "~" as the modem takes them)
    std::string DialPrefix;  // put in front of the number ("ATDT")
    bool operator==(const LineConfig&) const = default;
};

class Line {
  public:
    virtual ~Line() = default;
    virtual LineConfig config() const = 0;
    // Opens the line: for placing calls, or (owner) to take incoming ones.
    // 0 or a line error. Placing a call touches the device only when the
    // call starts.
    virtual int32_t open(bool owner, LineCallback callback) = 0;
    // Ends whatever call there is and lets the device go (all of it: the
    // port closes a device it was handed).
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Requests: a request id above 0 whose reply follows, or a line error.
    virtual int32_t makeCall(const std::string& number) = 0;
    virtual int32_t accept() = 0;
    virtual int32_t answer() = 0;
    virtual int32_t drop() = 0;
    // Forgets the call that was dropped (a listening line waits again).
    virtual void deallocateCall() = 0;
    // The data rate the call connected at (0 before).
    virtual int32_t rate() const = 0;
    // A descriptor of the connected call's serial device for the port to
    // adopt (it closes it when it closes); -1 when there is no such call.
    // The line keeps a hold of its own, so the call stays up across it.
    virtual int takeDevice() = 0;
    // After the port adopted the device: watch it for the end of the call.
    virtual void watchPort(PortHandle port) = 0;
};

// A set of lines in device order.
class LineProvider {
  public:
    virtual ~LineProvider() = default;
    virtual size_t count() const = 0;
    virtual LineConfig config(size_t index) const = 0;
    // Changes a line's configuration (and keeps it where the set keeps it).
    virtual void setConfig(size_t index, const LineConfig& config) = 0;
    virtual std::unique_ptr<Line> create(size_t index) = 0;
};

// Lines in the user's settings: modems on serial devices.
class ModemLineSet : public LineProvider {
  public:
    explicit ModemLineSet(std::vector<LineConfig> lines = {}) : lines_(std::move(lines)) {}
    size_t count() const override { return lines_.size(); }
    LineConfig config(size_t index) const override;
    void setConfig(size_t index, const LineConfig& config) override;
    std::unique_ptr<Line> create(size_t index) override;
    const std::vector<LineConfig>& lines() const { return lines_; }
    void setLines(std::vector<LineConfig> lines) { lines_ = std::move(lines); }
    // Told whenever a line's configuration changes.
    std::function<void(const std::vector<LineConfig>&)> OnChanged;

  private:
    std::vector<LineConfig> lines_;
};

// The serial devices present, found from the file system (never opened):
// the stable names under /dev/serial/by-id first, then ttyUSB, ttyACM and
// the ttyS ports that have a UART. root replaces "/dev" for tests.
std::vector<std::string> presentSerialDevices(const std::string& root = "/dev");

// What every line shares: its message target, the request ids and the
// queue of messages waiting for the main thread.
class LineBase : public Line {
  public:
    LineBase();
    ~LineBase() override;
    LineBase(const LineBase&) = delete;
    LineBase& operator=(const LineBase&) = delete;

  protected:
    // Queues a message for the callback; any thread.
    void postLine(const LineMessage& m);
    void reply(int32_t request, int32_t result);
    void callState(uint32_t state, int64_t param2 = 0);
    int32_t nextRequest();
    // Messages this line's own threads post to its target (beyond the
    // queue's wake-up); runs on the main thread.
    virtual void onMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
    platform::TargetHandle target() const { return target_; }
    LineCallback callback_;

    static constexpr uint32_t kMsgDeliver = platform::kUserMessageBase + 0x60;
    static constexpr uint32_t kMsgOwn = platform::kUserMessageBase + 0x61;

  private:
    void deliver();
    platform::TargetHandle target_ = 0;
    std::mutex lock_;  // guards queue_
    std::deque<LineMessage> queue_;
    int32_t nextRequest_ = 1;
};

}  // namespace tvx::telephony
