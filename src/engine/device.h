// The replaceable device layer of the port engine.
//
// A device layer is a table of operations (DeviceOps). One table is active
// for the process; PortOpen copies it into the port's record, so a port keeps
// the layer it was opened with. Before any layer is installed every entry
// reports ecNullApi. Two layers exist: the Linux serial layer (termios on a
// file descriptor, device_linux.cpp) and the in-memory line of
// memory_device.h that tests and demonstrations install.
//
// Entries 0 to 18 are the classic table. The entries after them are what the
// port's threads need of a device here: waiting for line events, writing
// without blocking, waking a waiting thread, reading the modem lines.
//
// Device handles are small non-negative integers chosen by the layer; a layer
// reports an OS failure as -1 and leaves the Windows-style error number in
// deviceLastError() (2 no such device, 3 no such path, 5 in use or no access,
// 8 out of memory).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tvx {

using DeviceHandle = int32_t;

// Comm events (PortRecord::EventMask, EventWord).
constexpr uint32_t evRxChar = 0x0001;
constexpr uint32_t evRxFlag = 0x0002;
constexpr uint32_t evTxEmpty = 0x0004;
constexpr uint32_t evCts = 0x0008;
constexpr uint32_t evDsr = 0x0010;
constexpr uint32_t evRlsd = 0x0020;
constexpr uint32_t evBreak = 0x0040;
constexpr uint32_t evErr = 0x0080;
constexpr uint32_t evRing = 0x0100;
constexpr uint32_t evRingTrailingEdge = 0x2000;
constexpr uint32_t kDefaultEventMask = 0x21F9;
constexpr uint32_t kFallbackEventMask = 0x01F9;  // for drivers without the ring trailing edge
constexpr uint32_t kModemEvents = 0x2138;        // CTS, DSR, carrier, ring, ring trailing edge
constexpr uint32_t kLineEvents = 0x00C0;         // break, error

// Receive-error bits (DeviceStatus::Errors, PortRecord::LineErrors).
constexpr uint32_t ceRxOver = 0x01;
constexpr uint32_t ceOverrun = 0x02;
constexpr uint32_t ceRxParity = 0x04;
constexpr uint32_t ceFrame = 0x08;
constexpr uint32_t ceBreak = 0x10;
// The device failed while open (adapter pulled, far end of a pty gone). It
// stays set: a lost device does not come back.
constexpr uint32_t ceDeviceLost = 0x20;
constexpr uint32_t kLineErrorBits = 0x3F;

// Modem-status bits (PortRecord::ModemStatus and the device's line state).
constexpr uint8_t msCtsChanged = 0x01;
constexpr uint8_t msDsrChanged = 0x02;
constexpr uint8_t msRingEnded = 0x04;
constexpr uint8_t msDcdChanged = 0x08;
constexpr uint8_t msCts = 0x10;
constexpr uint8_t msDsr = 0x20;
constexpr uint8_t msRing = 0x40;
constexpr uint8_t msDcd = 0x80;
constexpr uint8_t msStateBits = 0xF0;
constexpr uint8_t msChangeBits = 0x0F;

// Escape functions (DeviceOps::escape).
constexpr int32_t escSetXoff = 1;
constexpr int32_t escSetXon = 2;
constexpr int32_t escSetRts = 3;
constexpr int32_t escClrRts = 4;
constexpr int32_t escSetDtr = 5;
constexpr int32_t escClrDtr = 6;
constexpr int32_t escSetBreak = 8;
constexpr int32_t escClrBreak = 9;

// Control-block flag bits.
constexpr uint32_t cbBinary = 0x0001;
constexpr uint32_t cbParity = 0x0002;
constexpr uint32_t cbOutxCtsFlow = 0x0004;
constexpr uint32_t cbOutxDsrFlow = 0x0008;
constexpr uint32_t cbDtrEnable = 0x0010;
constexpr uint32_t cbDtrHandshake = 0x0020;
constexpr uint32_t cbDtrControl = 0x0030;
constexpr uint32_t cbOutX = 0x0100;
constexpr uint32_t cbInX = 0x0200;
constexpr uint32_t cbRtsEnable = 0x1000;
constexpr uint32_t cbRtsHandshake = 0x2000;
constexpr uint32_t cbRtsControl = 0x3000;

// Control-block stop-bit codes.
constexpr uint8_t kOneStopBit = 0;
constexpr uint8_t kOne5StopBits = 1;
constexpr uint8_t kTwoStopBits = 2;

// Parity codes (also the component's TParity).
constexpr uint8_t kParityNone = 0;
constexpr uint8_t kParityOdd = 1;
constexpr uint8_t kParityEven = 2;
constexpr uint8_t kParityMark = 3;
constexpr uint8_t kParitySpace = 4;

// The device's line settings, laid out as the classic device control block.
struct ControlBlock {
    uint32_t BaudRate = 19200;
    uint32_t Flags = cbBinary | cbDtrEnable | cbRtsEnable;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 8;
    uint8_t Parity = kParityNone;
    uint8_t StopBits = kOneStopBit;
    uint8_t XonChar = 17;
    uint8_t XoffChar = 19;
};

// Last device status: error bits, bytes in the device's input queue, bytes
// waiting to go out (the engine counts its output ring here).
struct DeviceStatus {
    uint32_t Errors = 0;
    uint32_t InQueue = 0;
    uint32_t OutQueue = 0;
};

// Results of DeviceOps::waitEvent and waitWritable.
constexpr int32_t kWaitReady = 1;
constexpr int32_t kWaitTimedOut = 0;
constexpr int32_t kWaitWoken = -1;

// OS error numbers the layers report (Windows numbering).
constexpr int32_t kOsFileNotFound = 2;
constexpr int32_t kOsPathNotFound = 3;
constexpr int32_t kOsAccessDenied = 5;
constexpr int32_t kOsNotEnoughMemory = 8;
constexpr int32_t kOsGenFailure = 162;  // "General failure"
constexpr int32_t kOsInvalidParameter = 87;

struct DeviceOps {
    int32_t (*buildControlBlock)(const char* text, ControlBlock* cb);  // 0
    int32_t (*clearBreak)(DeviceHandle dev);                           // 1
    int32_t (*close)(DeviceHandle dev);                                // 2
    int32_t (*escape)(DeviceHandle dev, int32_t function);             // 3
    // Input: purge the device's receive queue. Output: see flushOutput.
    int32_t (*flush)(DeviceHandle dev, int32_t input);  // 4
    // Error bits since the last call, input queue count; the output count is
    // the engine's output ring. -103 when no open port has the device.
    int32_t (*getError)(DeviceHandle dev, DeviceStatus* status);           // 5
    int32_t (*readFailed)(DeviceHandle dev, int32_t code);                 // 6
    int32_t (*getState)(DeviceHandle dev, ControlBlock* cb);               // 7
    int32_t (*open)(const char* name, uint16_t inSize, uint16_t outSize);  // 8
    int32_t (*read)(DeviceHandle dev, uint8_t* buf, int32_t count);        // 9
    int32_t (*setBreak)(DeviceHandle dev);                                 // 10
    int32_t (*noOperation)();                                              // 11
    // 0, -1 (refused), or ecNoDtrDsrFlow when the device has no DTR/DSR
    // flow control (DTR handshake or output that waits for DSR).
    int32_t (*setState)(DeviceHandle dev, const ControlBlock* cb);  // 12
    int32_t (*transmitChar)(DeviceHandle dev, uint8_t c);           // 13
    int32_t (*unsupported)();                                       // 14
    // Queues the bytes in the port's output ring for the output thread.
    int32_t (*write)(DeviceHandle dev, const uint8_t* data, int32_t count);     // 15
    int32_t (*optionsChanged)(DeviceHandle dev, int32_t shadow);                // 16
    int32_t (*adopt)(DeviceHandle dev, int32_t attach);                         // 17
    int32_t (*setQueues)(DeviceHandle dev, uint16_t inSize, uint16_t outSize);  // 18: 1 or 0

    // Comm events to watch; 0 ends a pending waitEvent (as at close).
    int32_t (*setEventMask)(DeviceHandle dev, uint32_t mask);
    // Waits for one of the masked events: kWaitReady with *events set,
    // kWaitTimedOut, kWaitWoken after setEventMask(0), or -(OS error).
    int32_t (*waitEvent)(DeviceHandle dev, uint32_t mask, uint32_t* events, uint32_t timeoutMs);
    // Writes what the device takes now: bytes written (0 when it is full),
    // or -(OS error).
    int32_t (*writeSome)(DeviceHandle dev, const uint8_t* data, int32_t count);
    // Waits until the device takes more output: kWaitReady, kWaitTimedOut,
    // or kWaitWoken after wakeWriter.
    int32_t (*waitWritable)(DeviceHandle dev, uint32_t timeoutMs);
    void (*wakeWriter)(DeviceHandle dev);
    // Current modem lines as msCts | msDsr | msRing | msDcd; -1 when the
    // device has none (a pty).
    int32_t (*modemLines)(DeviceHandle dev);
    // Whether the named device is present, without opening it.
    bool (*exists)(const char* name);
    // Bytes the driver still holds for sending (they left the engine's
    // ring); 0 when none or when the driver cannot tell. May be null.
    int32_t (*driverOutQueued)(DeviceHandle dev) = nullptr;
    // Makes a pending (or the next) waitEvent return kWaitWoken once, the
    // mask unchanged: the output thread calls the dispatch thread to its
    // status triggers this way. May be null.
    void (*wakeEvent)(DeviceHandle dev) = nullptr;
};

// What a control-block write does to the DTR or RTS line, given the line's
// control mode before and after (the cbDtrControl or cbRtsControl bits): a
// driver moves a line only when its mode changes, so rewriting the line
// settings never lowers a line that was raised by hand. Off lowers it,
// enable raises it, handshake leaves it to the driver's flow control.
enum class LineDrive { Leave, Raise, Lower };
LineDrive lineDriveFor(uint32_t oldMode, uint32_t newMode, uint32_t enableBit);

// Windows-style error number of the calling thread's last failed device call.
int32_t deviceLastError();
void setDeviceLastError(int32_t error);

// The table every entry of which reports ecNullApi.
const DeviceOps& nullDeviceOps();

// The active layer, copied into each port at open.
DeviceOps activeDeviceOps();
void installDeviceOps(const DeviceOps& ops);

// The Linux serial layer; names that are network addresses open network
// lines (engine/device_net.h).
const DeviceOps& linuxDeviceOps();
inline void installLinuxDevice() {
    installDeviceOps(linuxDeviceOps());
}

// Port number from a device name "\\.\COMn" or "COMn"; 0 when it is not one.
int portNumberFromName(const char* name);

// Where port n lives: the settings value Ports/COMn (looked up through the
// hook the settings store installs), else the environment variable
// TARVEX_COMn, else /dev/ttyS<n-1>. A name that is already a path is kept.
using PortPathLookup = std::function<std::string(int portNumber)>;
void setPortPathLookup(PortPathLookup lookup);
std::string resolveDevicePath(const char* name);

// Shared helpers for layers whose write entry queues into the engine's output
// ring (both layers here): defined by the engine.
int32_t engineQueueOutput(DeviceHandle dev, const uint8_t* data, int32_t count);
// Hands the output thread a flush, waits for it, empties the output ring.
// Returns -103 when no open port has the device.
int32_t engineFlushOutput(DeviceHandle dev);
// Bytes waiting in the output ring of the port holding dev, or -103.
int32_t engineOutputWaiting(DeviceHandle dev);

}  // namespace tvx
