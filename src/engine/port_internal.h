// What the engine's units share behind the public API of port.h.
#pragma once

#include <memory>

#include "engine/port.h"

namespace tvx::detail {

// The record of an open handle, or null. The table keeps the record alive;
// the reference keeps it alive for the caller even if a dispatch thread
// releases the port meanwhile.
std::shared_ptr<PortRecord> acquirePort(PortHandle h);
std::shared_ptr<PortRecord> findPortByDevice(DeviceHandle dev);

// An error reported through the port's ErrorHook.
int32_t hookError(PortRecord& rec, int32_t code);

// Final release: stop the threads (not the calling one), close the device,
// free the entry. Called by PortClose, by a failed open, and by the dispatch
// thread after a close during a delivery.
void releasePort(const std::shared_ptr<PortRecord>& rec);

// Modem-status read of PortModemStatus; Lock held.
uint8_t readModemStatus(PortRecord& rec, uint8_t mask);
// Device status into rec.Status; the error bits are returned. Lock held.
uint32_t refreshDeviceStatus(PortRecord& rec);

// Rings; Lock held.
uint32_t inHeld(const PortRecord& rec);
uint32_t outWaiting(const PortRecord& rec);
uint32_t unreadCount(const PortRecord& rec);

// Dispatcher (dispatcher.cpp).
int32_t startDispatcher(const std::shared_ptr<PortRecord>& rec);
void stopDispatcher(PortRecord& rec);
// Delivers one notification; Lock not held. 1, or 0 (see PortDeliver).
int32_t deliver(PortRecord& rec, uint32_t msg, uint16_t wParam, uint16_t low);
void freeNotifyList(PortRecord& rec);
// Waits while the output thread makes progress on the output ring (at close).
// Lets queued output go before a close; true when all of it went.
bool drainOutput(PortRecord& rec);
void unlinkDeleted(PortRecord& rec);

// Triggers (triggers.cpp); dispatch thread.
void clearTriggers(PortRecord& rec);
void clearMatchProgress(PortRecord& rec);
int32_t receiveCheck(PortRecord& rec);
int32_t statusPass(PortRecord& rec);
int32_t timerPass(PortRecord& rec);
void clearFiredMarks(PortRecord& rec);
// Whether an armed output-room trigger (free room, bytes used) holds now, so
// the output thread can have the status pass run at once; Lock held.
bool outputTriggerDue(PortRecord& rec);

// Trace and log; Lock held.
void traceAdd(PortRecord& rec, uint8_t kind, uint8_t byte);
void logAdd(PortRecord& rec, uint8_t type, uint8_t subtype, uint16_t data, const uint8_t* bytes,
            uint32_t count);
void resetTraceAndLog(PortRecord& rec);

}  // namespace tvx::detail
