// The modem engine: drives a Hayes-style modem on an open port. It sends
// command strings ("^M" is a control character, "~" a pause), recognises the
// modem's responses through the port's data triggers, dials and answers with
// a per-second countdown, counts rings for automatic answering, reads the
// connect speed and the error-correction and data-compression tags, and hangs
// up by command or by dropping DTR. It reports through a list of targets:
// message targets are sent the notification, procedures are called.
//
// Threads: the operations run on the caller's thread (the main thread in the
// program); the trigger handler runs on the port's dispatch thread. Lock (one
// recursive mutex per record) guards the whole record, including the state
// field. Notifications are collected while Lock is held and delivered after
// it is released, so a target may call back into the engine and a window
// target's main thread never waits for a dispatch thread that waits for it.
// Waits that let the message loop run (tilde and DTR-drop delays, the pause
// after BUSY) pump the queue on the main thread and sleep elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/port.h"

namespace tvx::modem {

// Notifications (message numbers in the port's range).
constexpr uint32_t kMsgModemOk = 32296;
constexpr uint32_t kMsgModemConnect = 32297;
constexpr uint32_t kMsgModemBusy = 32298;
constexpr uint32_t kMsgModemVoice = 32299;
constexpr uint32_t kMsgModemNoCarrier = 32300;
constexpr uint32_t kMsgModemNoDialTone = 32301;
constexpr uint32_t kMsgModemError = 32302;
constexpr uint32_t kMsgGotLineSpeed = 32303;
constexpr uint32_t kMsgGotErrCorrection = 32304;
constexpr uint32_t kMsgGotDataCompression = 32305;
constexpr uint32_t kMsgCmdTimedOut = 32306;
constexpr uint32_t kMsgDialTimedOut = 32307;
constexpr uint32_t kMsgAnswerTimedOut = 32308;
constexpr uint32_t kMsgDialCount = 32309;
constexpr uint32_t kMsgAnswerCount = 32310;
constexpr uint32_t kMsgModemRing = 32311;
constexpr uint32_t kMsgModemIsConnected = 32312;
constexpr uint32_t kMsgConnectFailed = 32313;
constexpr uint32_t kMsgCommandProcessed = 32314;

// Outcome carried by kMsgCommandProcessed.
constexpr uintptr_t kCmdResultOk = 1;
constexpr uintptr_t kCmdResultError = 2;
constexpr uintptr_t kCmdResultTimedOut = 3;

// Engine states.
constexpr int32_t kStateIdle = 0;
constexpr int32_t kStateCommand = 1;
constexpr int32_t kStateDialing = 2;
constexpr int32_t kStateWaitSpeed = 3;
constexpr int32_t kStateReadSpeed = 4;
constexpr int32_t kStateAnswering = 5;
constexpr int32_t kStateWaitRing = 6;
constexpr int32_t kStateWaitTags = 7;

// Command strings, in their order.
enum ModemCommand {
    mcInit,
    mcDialPrefix,
    mcDialTerm,
    mcDialCancel,
    mcHangup,
    mcConfig,
    mcAnswer,
    kModemCommandCount
};
// Responses, in their order (response numbers 1 to 8).
enum ModemResponse {
    mrOk,
    mrConnect,
    mrBusy,
    mrVoice,
    mrNoCarrier,
    mrNoDialTone,
    mrError,
    mrRing,
    kModemResponseCount
};
// Timing values (seconds for the two time-outs, ticks for the rest).
enum ModemTiming {
    mtDialTimeout,
    mtAnswerTimeout,
    mtDelayFactor,
    mtCmdTimeout,
    mtDTRDropHold,
    mtCharDelay,
    mtTildeDelay,
    mtRingWaitTimeout,
    kModemTimingCount
};

constexpr int kMaxTags = 5;
constexpr int kMaxSpeedDigits = 12;
constexpr int32_t kConnectWaitTicks = 9;
constexpr int32_t kSpeedWaitTicks = 36;
constexpr int32_t kTicksPerSecond = 18;
constexpr int32_t kFallbackSpeed = 300;
// User-record slot of the port that holds the engine.
constexpr uint16_t kModemDataSlot = 2;

struct ModemConfig {
    std::string Commands[kModemCommandCount];
    std::string Responses[kModemResponseCount];
    std::vector<std::string> ErrCorrTags;   // at most five are used
    std::vector<std::string> DataCompTags;  // at most five are used
    bool LockDTE = true;
};

struct ResponseEntry {
    std::string Text;
    uint16_t Trigger = 0;
    bool Armed = false;
};

// A procedure target: (message, wParam, lParam). lParam carries the speed of
// kMsgGotLineSpeed.
using ModemProc = std::function<void(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

struct ModemTarget {
    platform::TargetHandle Window = 0;
    ModemProc Proc;
    uint32_t Id = 0;  // for removal
    bool Deleted = false;
};

struct ModemRecord {
    std::string Commands[kModemCommandCount];
    ResponseEntry Responses[kModemResponseCount];
    int ErrCorrCount = 0;
    ResponseEntry ErrCorr[kMaxTags];
    int DataCompCount = 0;
    ResponseEntry DataComp[kMaxTags];
    int32_t Timing[kModemTimingCount] = {60, 60, 2, 182, 8, 0, 9, 182};
    int32_t ConnectWait = kConnectWaitTicks;
    int32_t SpeedWait = kSpeedWaitTicks;
    PortHandle Port = 0;
    bool PassOn = false;
    bool LockDTE = true;
    bool Started = false;
    int32_t State = kStateIdle;
    uint16_t Timer = 0;
    char SpeedDigits[kMaxSpeedDigits + 1] = {};
    int SpeedCount = 0;
    bool ErrCorrSeen = false;
    bool DataCompSeen = false;
    int32_t LineSpeed = 0;
    int32_t SecondsLeft = 0;
    int32_t RingsWanted = 0;
    int32_t RingsLeft = 0;
    std::vector<ModemTarget> Targets;  // newest first
    void* Owner = nullptr;

    // Internal: the lock, the registration key and notifications waiting
    // for the lock to be released.
    std::recursive_mutex Lock;
    uint32_t Key = 0;
    int Depth = 0;
    struct Pending {
        uint32_t msg;
        uintptr_t wParam;
        intptr_t lParam;
    };
    std::vector<Pending> Queue;
    uint32_t NextTargetId = 1;
};

using ModemPtr = std::shared_ptr<ModemRecord>;

int32_t InitModem(ModemPtr& modem, PortHandle port, const ModemConfig& config);
int32_t DoneModem(ModemPtr& modem);
// Returns an id for RemoveModemNotify.
int32_t AddModemNotify(ModemRecord& m, platform::TargetHandle window);
int32_t AddModemNotify(ModemRecord& m, ModemProc proc);
int32_t RemoveModemNotify(ModemRecord& m, int32_t id);
int32_t StartModem(ModemRecord& m, bool passOn);
int32_t StopModem(ModemRecord& m);
int32_t ModemSendCommand(ModemRecord& m, const std::string& text);
int32_t ModemDial(ModemRecord& m, const std::string& number);
int32_t ModemAnswer(ModemRecord& m);
int32_t ModemAutoAnswer(ModemRecord& m, int32_t rings);
int32_t ModemCancel(ModemRecord& m);
int32_t ModemHangup(ModemRecord& m);
int32_t ModemExtend(ModemRecord& m, int32_t seconds);
bool ModemIsBusy(ModemRecord& m);
int32_t ModemState(ModemRecord& m);
int32_t ModemLineSpeed(ModemRecord& m);
int32_t ModemSetTiming(ModemRecord& m, ModemTiming which, int32_t value);
inline int32_t ModemSetDialTimeout(ModemRecord& m, int32_t v) {
    return ModemSetTiming(m, mtDialTimeout, v);
}
inline int32_t ModemSetAnswerTimeout(ModemRecord& m, int32_t v) {
    return ModemSetTiming(m, mtAnswerTimeout, v);
}
inline int32_t ModemSetDelayFactor(ModemRecord& m, int32_t v) {
    return ModemSetTiming(m, mtDelayFactor, v);
}
inline int32_t ModemSetCmdTimeout(ModemRecord& m, int32_t v) {
    return ModemSetTiming(m, mtCmdTimeout, v);
}
inline int32_t ModemSetDTRDropHold(ModemRecord& m, int32_t v) {
    return ModemSetTiming(m, mtDTRDropHold, v);
}
inline int32_t ModemSetCharDelay(ModemRecord& m, int32_t v) {
    return ModemSetTiming(m, mtCharDelay, v);
}
inline int32_t ModemSetTildeDelay(ModemRecord& m, int32_t v) {
    return ModemSetTiming(m, mtTildeDelay, v);
}
inline int32_t ModemSetRingWaitTimeout(ModemRecord& m, int32_t v) {
    return ModemSetTiming(m, mtRingWaitTimeout, v);
}
// Replace one command or response string; -4002 while the engine is not idle.
int32_t ModemSetCommand(ModemRecord& m, ModemCommand which, const std::string& text);
int32_t ModemSetResponse(ModemRecord& m, ModemResponse which, const std::string& text);

// The bytes a command string puts on the line, "~" pauses left out.
std::string ModemCommandBytes(const std::string& text);
// How long sending a command string takes at most, in milliseconds (tilde
// and character delays): callers add it to their deadlines.
uint32_t ModemSendTimeMs(ModemRecord& m, const std::string& text);

}  // namespace tvx::modem
