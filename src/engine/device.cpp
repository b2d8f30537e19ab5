// The active device layer, the table that reports "no layer", the calling
// thread's last device error and the port-number-to-path rule.
//
// Threads: the active layer is installed on the main thread before ports are
// opened; a mutex guards it and the path lookup hook all the same, as tests
// install layers between runs while nothing is open.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/device.h"
#include "engine/errors.h"

namespace tvx {

namespace {

// Each thread keeps its own last error, so a failure recorded on one thread is never seen by
// another.
thread_local int32_t t_lastError = 0;

// Built on first call, so the lock exists whenever any function here first needs it.
std::mutex& layerLock() {
    static std::mutex m;
    return m;
}

// Every entry reports ecNullApi except setQueues (0), wakeWriter (does nothing), modemLines (-1,
// no lines) and exists (false); driverOutQueued and wakeEvent stay null.
DeviceOps makeNullOps() {
    DeviceOps o{};
    o.buildControlBlock = [](const char*, ControlBlock*) { return ecNullApi; };
    o.clearBreak = [](DeviceHandle) { return ecNullApi; };
    o.close = [](DeviceHandle) { return ecNullApi; };
    o.escape = [](DeviceHandle, int32_t) { return ecNullApi; };
    o.flush = [](DeviceHandle, int32_t) { return ecNullApi; };
    o.getError = [](DeviceHandle, DeviceStatus*) { return ecNullApi; };
    o.readFailed = [](DeviceHandle, int32_t) { return ecNullApi; };
    o.getState = [](DeviceHandle, ControlBlock*) { return ecNullApi; };
    o.open = [](const char*, uint16_t, uint16_t) {
        // PortOpen turns a failed open into -(last error): report "no layer".
        setDeviceLastError(-ecNullApi);
        return int32_t{-1};
    };
    o.read = [](DeviceHandle, uint8_t*, int32_t) { return ecNullApi; };
    o.setBreak = [](DeviceHandle) { return ecNullApi; };
    o.noOperation = [] { return ecNullApi; };
    o.setState = [](DeviceHandle, const ControlBlock*) { return ecNullApi; };
    o.transmitChar = [](DeviceHandle, uint8_t) { return ecNullApi; };
    o.unsupported = [] { return ecNullApi; };
    o.write = [](DeviceHandle, const uint8_t*, int32_t) { return ecNullApi; };
    o.optionsChanged = [](DeviceHandle, int32_t) { return ecNullApi; };
    // Records the error for callers that read deviceLastError and also returns it.
    o.adopt = [](DeviceHandle, int32_t) {
        setDeviceLastError(-ecNullApi);
        return ecNullApi;
    };
    o.setQueues = [](DeviceHandle, uint16_t, uint16_t) { return int32_t{0}; };
    o.setEventMask = [](DeviceHandle, uint32_t) { return ecNullApi; };
    o.waitEvent = [](DeviceHandle, uint32_t, uint32_t*, uint32_t) { return ecNullApi; };
    o.writeSome = [](DeviceHandle, const uint8_t*, int32_t) { return ecNullApi; };
    o.waitWritable = [](DeviceHandle, uint32_t) { return ecNullApi; };
    o.wakeWriter = [](DeviceHandle) {};
    o.modemLines = [](DeviceHandle) { return int32_t{-1}; };
    o.exists = [](const char*) { return false; };
    return o;
}

// Starts as the null table and stays so until installDeviceOps replaces it.
DeviceOps& active() {
    static DeviceOps ops = makeNullOps();
    return ops;
}

PortPathLookup& lookupHook() {
    static PortPathLookup hook;
    return hook;
}

}  // namespace

// Example with enableBit 0x10: old 0x10 and new 0x10 gives Leave, new 0 gives Lower, old 0 and new
// 0x10 gives Raise, and new 0x20 (handshake) gives Leave.
LineDrive lineDriveFor(uint32_t oldMode, uint32_t newMode, uint32_t enableBit) {
    if (oldMode == newMode) return LineDrive::Leave;
    if (newMode == 0) return LineDrive::Lower;
    if (newMode == enableBit) return LineDrive::Raise;
    return LineDrive::Leave;
}

int32_t deviceLastError() {
    return t_lastError;
}
void setDeviceLastError(int32_t error) {
    t_lastError = error;
}

const DeviceOps& nullDeviceOps() {
    static const DeviceOps ops = makeNullOps();
    return ops;
}

// Returns a copy made under the lock, so a port keeps its table even if another layer is installed
// later.
DeviceOps activeDeviceOps() {
    std::lock_guard<std::mutex> g(layerLock());
    return active();
}

void installDeviceOps(const DeviceOps& ops) {
    std::lock_guard<std::mutex> g(layerLock());
    active() = ops;
}

// Examples: "\\.\COM12" and "COM12" give 12; "COM0", "COM3x" and "COM256" give 0. The first-digit
// check also stops strtol from accepting a sign or blanks.
int portNumberFromName(const char* name) {
    if (!name) return 0;
    const char* p = name;
    if (std::strncmp(p, "\\\\.\\", 4) == 0) p += 4;
    if (std::strncmp(p, "COM", 3) != 0) return 0;
    p += 3;
    if (*p < '1' || *p > '9') return 0;
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (*end != 0 || n < 1 || n > 255) return 0;
    return static_cast<int>(n);
}

void setPortPathLookup(PortPathLookup lookup) {
    std::lock_guard<std::mutex> g(layerLock());
    lookupHook() = std::move(lookup);
}

// The hook is copied under the lock and called after it is released, so a hook that calls
// setPortPathLookup does not deadlock on the non-recursive mutex.
std::string resolveDevicePath(const char* name) {
    if (!name) return {};
    if (name[0] == '/') return name;
    const int n = portNumberFromName(name);
    if (n == 0) return {};
    PortPathLookup hook;
    {
        std::lock_guard<std::mutex> g(layerLock());
        hook = lookupHook();
    }
    if (hook) {
        std::string path = hook(n);
        if (!path.empty()) return path;
    }
    // Reached when there is no hook or it returns an empty string; an empty environment value is
    // ignored too.
    const std::string var = "TARVEX_COM" + std::to_string(n);
    if (const char* env = std::getenv(var.c_str()); env && *env) return env;
    // Example: "COM1" with no other source gives /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(n - 1);
}

}  // namespace tvx
