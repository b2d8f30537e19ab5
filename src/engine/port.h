// The port engine: up to 50 open serial ports, their rings, threads,
// triggers, trace and dispatch log.
//
// Public API in brief (every operation takes the PortHandle first, returns a
// signed result: >= 0 success or the asked-for value, < 0 an error code of
// engine/errors.h; nothing throws):
//
//   installLinuxDevice();                          // once, before the first open
//   PortHandle h;
//   PortOpen(h, 0, "\\\\.\\COM1", 4096, 4096, 19200, kParityNone, 8, 1);
//                                                  // -2 / -3 no such device, -5 in use
//   PortSetLine / PortGetLine / PortSetHWFlow / PortSetSWFlow / PortSetDTR / PortSetRTS
//   PortPutBlock(h, data, n) / PortPutChar / PortPutString   // queue for the output thread
//   PortCharReady / PortGetChar / PortPeekChar / PortGetBlock / PortInUsed
//   PortAddNotify(h, target, nullptr, passOn)      // a window user: a platform message
//                                                  // target, sent 0x7E01..0x7E04 on the
//                                                  // main thread (1000 ms limit)
//   PortAddNotify(h, 0, proc, passOn, context)     // a procedure user: runs on the
//                                                  // dispatch thread
//   PortSetAvailThreshold(h, 1);                   // 0x7E01 when bytes arrive
//   PortAddDataTrigger(h, "CONNECT", false, 7) -> handle   // 0x7E02
//   PortAddTimerTrigger + PortSetTimerTrigger      // 0x7E03
//   PortAddStatusTrigger + PortSetStatusTrigger    // 0x7E04
//   PortTraceInit / PortTraceWrite, PortLogInit / PortLogWrite
//   PortClose(h);                                  // always completes; from inside a
//                                                  // delivery the dispatch thread
//                                                  // finishes the release
//
// Inside a 0x7E01 or 0x7E02 delivery reads are peeks: every user sees the same
// bytes, and afterwards the ring gives up as many as the hungriest user took.
// That holds once option optDirectReads (set at open) is removed, which the
// port component does right after every open.
//
// A line error code leDeviceLost (10) and the LineErrors bit ceDeviceLost
// report a device that failed while open; writes then fail with -3004 and the
// port can still be closed. memory_device.h gives tests an in-memory line
// with modem lines, break and line errors.
//
// Threads: ports are opened and closed on the main thread (PortClose may also
// be called by a user inside a delivery). Each open port runs a dispatch
// thread, which also waits on the device, and an output thread
// (dispatcher.cpp). Lock guards
// the whole record; it is never held across a delivery or a device wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "platform/event.h"
#include "platform/messages.h"

namespace tvx {

using PortHandle = uint16_t;
using platform::TargetHandle;

constexpr int kMaxPorts = 50;
constexpr uint16_t kInRingSize = 8192;

// Trigger messages; the port handle rides in the high word of lParam.
constexpr uint32_t kMsgTriggerAvail = 0x7E01;
constexpr uint32_t kMsgTriggerData = 0x7E02;
constexpr uint32_t kMsgTriggerTimer = 0x7E03;
constexpr uint32_t kMsgTriggerStatus = 0x7E04;

// Option bits (PortRecord::Options).
constexpr uint16_t optStatusShadow = 0x01;
constexpr uint16_t optDirectReads = 0x02;
constexpr uint16_t optEventWord = 0x04;

// Dispatcher state of a port.
constexpr uint16_t kDispatcherStopped = 0;
constexpr uint16_t kDispatcherRunning = 4;

// Values of PortSetLine that leave a setting as it is.
constexpr int32_t kLineKeepRate = 0;
constexpr uint8_t kLineKeepParity = 5;
constexpr uint8_t kLineKeepDataBits = 9;
constexpr uint8_t kLineKeepStopBits = 3;

// Hardware flow options (THWFlowOptionSet) and software flow options.
constexpr uint16_t hwfUseDTR = 1;
constexpr uint16_t hwfUseRTS = 2;
constexpr uint16_t hwfRequireDSR = 4;
constexpr uint16_t hwfRequireCTS = 8;
constexpr uint16_t swoTransmit = 1;
constexpr uint16_t swoReceive = 2;

// Line-error codes of PortLineError.
constexpr int32_t leNone = 0;
constexpr int32_t leBufferOverflow = 1;
constexpr int32_t leOverrun = 2;
constexpr int32_t leParity = 3;
constexpr int32_t leFraming = 4;
constexpr int32_t leBreak = 9;
constexpr int32_t leDeviceLost = 10;

// Trigger kinds, handles and limits.
constexpr uint8_t tkFree = 0;
constexpr uint8_t tkTimer = 2;
constexpr uint8_t tkData = 3;
constexpr uint8_t tkStatus = 4;
constexpr uint16_t kAvailTriggerHandle = 1;
constexpr uint16_t kFirstTriggerHandle = 2;
constexpr uint16_t kLastTriggerHandle = 41;
constexpr int kTimerSlots = 10;
constexpr int kDataSlots = 20;
constexpr int kStatusSlots = 10;
constexpr int kMaxDataTriggerLength = 21;

// Status-trigger types.
constexpr uint16_t stModem = 1;
constexpr uint16_t stLineError = 2;
constexpr uint16_t stOutFree = 3;
constexpr uint16_t stOutUsed = 4;
constexpr uint16_t stOutSent = 5;

// Line-error bits a type-2 status trigger is set with (lsOverrun etc.), and
// the LineErrors bits they watch.
constexpr uint16_t lsOverrun = 1;
constexpr uint16_t lsParity = 2;
constexpr uint16_t lsFraming = 4;
constexpr uint16_t lsBreak = 8;
constexpr uint16_t lsDeviceLost = 16;

// Trace kinds.
constexpr uint8_t kTraceReceived = 'R';
constexpr uint8_t kTraceTransmitted = 'T';
constexpr uint16_t kMaxTraceEntries = 32760;
constexpr uint16_t kMaxLogSize = 65520;

// Dispatch-log record types and subtypes.
constexpr uint8_t ltNoEvent = 0;
constexpr uint8_t ltDispatch = 1;
constexpr uint8_t ltTrigger = 2;
constexpr uint8_t ltError = 3;
constexpr uint8_t ltThread = 4;
constexpr uint8_t lsNone = 0;
constexpr uint8_t lsReadCom = 1;
constexpr uint8_t lsWriteCom = 2;
constexpr uint8_t lsLineStatus = 3;
constexpr uint8_t lsModemStatus = 4;
constexpr uint8_t lsAvail = 5;
constexpr uint8_t lsTimer = 6;
constexpr uint8_t lsData = 7;
constexpr uint8_t lsStatus = 8;
constexpr uint8_t lsStart = 9;
constexpr uint8_t lsExit = 10;
constexpr uint8_t lsSleep = 11;

// Time a window user has to answer a notification, and a pending write.
constexpr uint32_t kWindowSendLimitMs = 1000;
constexpr uint32_t kWriteWaitMs = 60000;
// How long a close waits for a delivery in progress before leaving the
// release to the dispatch thread.
constexpr uint32_t kCloseDeliveryWaitMs = 3000;

// Waits, at most maxMs, for a delivery in progress on the port to end, so
// that a user just removed is called no more and its data can be freed.
// Returns at once on the dispatch thread and inside a handler it waits for.
int32_t PortWaitDelivery(PortHandle h, uint32_t maxMs);

using ErrorHook = int32_t (*)(PortHandle handle, int32_t code);
// A procedure user: (window 0, message, wParam, lParam, the context given
// at registration). Runs on the dispatch thread.
using NotifyProc = void (*)(TargetHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                            void* context);

constexpr uint8_t nkWindow = 1;
constexpr uint8_t nkProcedure = 2;

struct NotifyEntry {
    uint8_t Kind = 0;
    NotifyProc Proc = nullptr;
    void* Context = nullptr;
    TargetHandle Window = 0;
    int32_t PassOn = 0;
    int32_t Deleted = 0;
    NotifyEntry* Next = nullptr;
};

struct TimerTrigger {
    uint16_t Handle = 0;
    int32_t StartTick = 0;
    int32_t ExpireTick = 0;
    int32_t Ticks = 0;
    int32_t InUse = 0;
    int32_t Active = 0;
};

struct DataTrigger {
    uint16_t Handle = 0;
    uint16_t Length = 0;
    uint16_t Progress[22] = {};
    int32_t Matched = 0;
    int32_t IgnoreCase = 0;
    uint8_t Text[24] = {};
};

struct StatusTrigger {
    uint16_t Handle = 0;
    uint16_t StatusType = 0;
    int32_t Active = 0;
    uint16_t Value = 0;
};

struct TriggerHandleEntry {
    uint16_t Slot = 0;
    uint8_t Kind = tkFree;
};

// What PortSaveTriggers and PortRestoreTriggers carry across a close.
struct TriggerBlock {
    uint16_t AvailThreshold = 0;
    TimerTrigger TimerTriggers[kTimerSlots];
    DataTrigger DataTriggers[kDataSlots];
    StatusTrigger StatusTriggers[kStatusSlots];
    TriggerHandleEntry TriggerHandles[kLastTriggerHandle];  // index = handle - 1
};

struct PortRecord {
    DeviceOps Ops{};
    ErrorHook Hook = nullptr;
    PortHandle Handle = 0;
    char DeviceName[7] = {};
    DeviceHandle Device = -1;
    int32_t LastWriteCount = 0;
    uint32_t LineErrors = 0;
    uint32_t EventMask = kDefaultEventMask;
    uint16_t InSize = 0;
    uint16_t OutSize = 0;
    uint8_t ModemStatus = 0;
    int32_t UserValue = 0;
    DeviceStatus Status;
    ControlBlock Control;
    uint16_t Options = 0;
    int32_t DTRState = 1;
    int32_t RTSState = 1;
    // The control mode each line has while it is asked on (cbDtrEnable or
    // cbDtrHandshake, cbRtsEnable or cbRtsHandshake): a line asked off has
    // mode 0 in the control block and gets this one back when asked on.
    uint32_t DTRMode = cbDtrEnable;
    uint32_t RTSMode = cbRtsEnable;
    int32_t ExternalHandle = 0;
    NotifyEntry* NotifyList = nullptr;

    // Triggers (triggers.cpp).
    TriggerBlock Triggers;
    void* DataPointers[10] = {};
    uint16_t ScanPos = 0;
    uint32_t Unscanned = 0;  // bytes read but not yet fed to the matcher
    int32_t ScanFed = 0;     // the byte at ScanPos was fed before an early avail delivery
    int32_t CleanupPending = 0;
    int32_t StatusFired = 0;
    int32_t SlotFired[kStatusSlots] = {};
    uint64_t ScanTotal = 0;  // bytes scanned since the open: the stream position of ScanPos
    uint64_t LastAvailPos = UINT64_MAX;  // stream position of the last data-available delivery

    // Delivery state (dispatcher.cpp).
    int32_t Peeking = 0;
    uint16_t PeekOffset = 0;
    uint16_t MaxPeek = 0;
    int32_t InDelivery = 0;
    std::atomic<int32_t> ClosePending{0};
    int32_t Closing = 0;  // PortClose has begun
    std::atomic<int32_t> InOverflow{0};
    int32_t Wrote = 0;
    uint8_t Reallocated[kLastTriggerHandle] = {};

    // Threads and their events.
    uint16_t DispatcherState = kDispatcherStopped;
    std::atomic<int32_t> StopThreads{0};
    std::thread DispatchThread, OutputThread;
    std::recursive_mutex Lock;
    std::mutex FlushLock;  // one output flush at a time (they share Flush and Ack)
    platform::Event CommEvent{platform::Event::Reset::Auto};
    platform::Event Ack{platform::Event::Reset::Auto};
    platform::Event OutputReady{platform::Event::Reset::Auto};
    platform::Event Flush{platform::Event::Reset::Auto};
    uint32_t WriteWait = kWriteWaitMs;
    std::atomic<uint32_t> EventWord{0};
    std::atomic<int32_t> RingEnded{0};
    std::atomic<int32_t> OutWake{0};  // the output thread asked for a status pass

    // Rings.
    std::vector<uint8_t> OutRing;
    uint16_t OutHead = 0, OutTail = 0;
    uint8_t OutFull = 0;
    // The output thread is draining the ring (a chunk in hand, or waiting
    // for the device to take more): it looks at the ring again before it
    // stops, so writers neither wake it nor write from the ring themselves.
    uint8_t OutDraining = 0;
    // Moved by every reset of the ring's positions: a chunk taken before it
    // no longer moves the tail.
    uint32_t OutGeneration = 0;
    std::vector<uint8_t> InBuf;
    uint16_t InHead = 0, InTail = 0;
    std::atomic<int32_t> InFull{0};

    // Trace (trace.cpp).
    int32_t TraceOn = 0;
    std::vector<uint8_t> TraceBuf;
    uint16_t TraceHead = 0;
    uint16_t TraceSize = 0;
    int32_t TraceWrapped = 0;

    // Dispatch log (trace.cpp).
    int32_t LogOn = 0;
    std::vector<uint8_t> LogBuf;
    uint16_t LogWrite = 0, LogRead = 0;
    uint32_t LogFree = 0;
    uint16_t LogSize = 0;
    std::vector<uint8_t> LogScratch;

    int32_t OpenTick = 0;

    ~PortRecord();
};

// ---- Port, line settings (port.cpp) ----
int32_t PortOpen(PortHandle& handle, int32_t dispatcherMode, const char* deviceName,
                 uint16_t inSize, uint16_t outSize, int32_t rate, uint8_t parity, uint8_t dataBits,
                 uint8_t stopBits);
int32_t PortAdopt(PortHandle& handle, int32_t dispatcherMode, const char* deviceName,
                  uint16_t inSize, uint16_t outSize, int32_t rate, uint8_t parity, uint8_t dataBits,
                  uint8_t stopBits, DeviceHandle device);
int32_t PortClose(PortHandle h);
int32_t PortSetLine(PortHandle h, int32_t rate, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
int32_t PortGetLine(PortHandle h, int32_t& rate, uint8_t& parity, uint8_t& dataBits,
                    uint8_t& stopBits);
int32_t PortSetQueueSizes(PortHandle h, uint16_t inSize, uint16_t outSize);
int32_t PortGetQueueSizes(PortHandle h, uint16_t& inSize, uint16_t& outSize);
int32_t PortSetDTR(PortHandle h, bool on);
int32_t PortSetRTS(PortHandle h, bool on);
int32_t PortSendBreak(PortHandle h, int32_t ticks, bool yield);
int32_t PortModemStatus(PortHandle h, uint8_t mask);
int32_t PortCTS(PortHandle h);
int32_t PortDSR(PortHandle h);
int32_t PortDCD(PortHandle h);
int32_t PortRI(PortHandle h);
int32_t PortLineError(PortHandle h);
int32_t PortLineBreak(PortHandle h);
int32_t PortSetHWFlow(PortHandle h, uint16_t bufferFull, uint16_t resume, uint16_t options);
int32_t PortClearHWFlow(PortHandle h);
int32_t PortSetSWFlow(PortHandle h, uint16_t bufferFull, uint16_t resume, uint16_t options);
int32_t PortClearSWFlow(PortHandle h);
int32_t PortSetFlowChars(PortHandle h, uint8_t xon, uint8_t xoff);
uint16_t PortAddOptions(PortHandle h, uint16_t options);
uint16_t PortRemoveOptions(PortHandle h, uint16_t options);
int32_t PortHasOptions(PortHandle h, uint16_t options);
int32_t PortSetUserValue(PortHandle h, int32_t value);
int32_t PortGetUserValue(PortHandle h);
int32_t PortSetErrorHook(PortHandle h, ErrorHook hook);
int32_t PortExists(int portNumber);
// Dispatcher state of the table entry for a handle (0 or 4).
uint16_t PortDispatcherState(PortHandle h);
// Number of ports open now.
int PortOpenCount();

// ---- Rings and users (dispatcher.cpp) ----
int32_t PortCharReady(PortHandle h);
int32_t PortPeekChar(PortHandle h, uint8_t& c, uint16_t position);
int32_t PortGetChar(PortHandle h, uint8_t& c);
// Takes exactly count unread bytes (as count PortGetChar calls), or returns
// ecGetBlockFail and takes nothing when fewer are held.
int32_t PortGetBlock(PortHandle h, uint8_t* data, uint16_t count);
int32_t PortInUsed(PortHandle h);
int32_t PortInFree(PortHandle h);
int32_t PortFlushIn(PortHandle h);
int32_t PortPutBlock(PortHandle h, const uint8_t* data, uint16_t count);
int32_t PortPutChar(PortHandle h, uint8_t c);
int32_t PortPutString(PortHandle h, const char* text);
int32_t PortOutUsed(PortHandle h);
int32_t PortOutFree(PortHandle h);
int32_t PortFlushOut(PortHandle h);
int32_t PortAddNotify(PortHandle h, TargetHandle window, NotifyProc proc, bool passOn,
                      void* context = nullptr);
int32_t PortRemoveNotify(PortHandle h, TargetHandle window, NotifyProc proc,
                         void* context = nullptr);
int32_t PortSetDataPointer(PortHandle h, void* pointer, uint16_t slot);
int32_t PortGetDataPointer(PortHandle h, void*& pointer, uint16_t slot);
int32_t PortStartDispatcher(PortHandle h);
int32_t PortStopDispatcher(PortHandle h);

// ---- Triggers (triggers.cpp) ----
int32_t PortSetAvailThreshold(PortHandle h, uint16_t bytes);
int32_t PortAddTimerTrigger(PortHandle h);
int32_t PortAddDataTrigger(PortHandle h, const char* text, bool ignoreCase, uint16_t length);
int32_t PortAddStatusTrigger(PortHandle h, uint16_t statusType);
int32_t PortRemoveTrigger(PortHandle h, uint16_t handle);
int32_t PortSetTimerTrigger(PortHandle h, uint16_t handle, int32_t ticks, bool activate);
int32_t PortSetStatusTrigger(PortHandle h, uint16_t handle, uint16_t value, bool activate);
int32_t PortClearTriggers(PortHandle h);
int32_t PortSaveTriggers(PortHandle h, TriggerBlock& block);
int32_t PortRestoreTriggers(PortHandle h, const TriggerBlock& block);
int32_t PortStatusTriggerType(PortHandle h, uint16_t handle);

// ---- Trace and dispatch log (trace.cpp) ----
int32_t PortTraceInit(PortHandle h, uint16_t entries);
int32_t PortTraceAdd(PortHandle h, uint8_t kind, uint8_t byte);
int32_t PortTraceWrite(PortHandle h, const char* fileName, bool append, bool hex);
int32_t PortTraceClear(PortHandle h);
int32_t PortTraceAbort(PortHandle h);
int32_t PortTraceResume(PortHandle h);
int32_t PortTracePause(PortHandle h);
int32_t PortLogInit(PortHandle h, uint16_t bytes);
int32_t PortLogAdd(PortHandle h, uint8_t type, uint8_t subtype, uint16_t data, const uint8_t* bytes,
                   uint16_t count);
int32_t PortLogWrite(PortHandle h, const char* fileName, bool append, bool hex);
int32_t PortLogClear(PortHandle h);
int32_t PortLogAbort(PortHandle h);
int32_t PortLogResume(PortHandle h);
int32_t PortLogPause(PortHandle h);

}  // namespace tvx
