// The ASCII machines (threads and lock: see ascii.h).
#include "transfer/ascii.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "engine/errors.h"

namespace tvx {

namespace {

// Sender states (AState).
constexpr uint8_t atOpen = 0;
constexpr uint8_t atReadBlock = 1;
constexpr uint8_t atWaitRoom = 2;
constexpr uint8_t atSendBlock = 3;
constexpr uint8_t atPause = 4;
constexpr uint8_t atDrain = 5;
constexpr uint8_t atFinished = 6;
constexpr uint8_t atDone = 7;
// Receiver states.
constexpr uint8_t arOpen = 8;
// The receiver's numbers follow the sender's, so the one AState field never means the same thing
// to both machines; a state of the other machine falls to the step's default case and the step
// returns 1.
constexpr uint8_t arCollect = 9;
constexpr uint8_t arWrite = 10;
constexpr uint8_t arFinished = 11;
constexpr uint8_t arDone = 12;

// Dereferences p.Ascii without a check. Every caller first confirms it exists, either through
// needAscii or through the steps' own test of p.Ascii.
AsciiState& as(ProtocolData& p) {
    return *p.Ascii;
}

// Rounds up to whole ticks, so any nonzero ms gives at least one tick. For example, ms =
// kMsPerTick + 1 gives 2 ticks, and 0 ms gives 0.
uint16_t msToTicks(uint16_t ms) {
    return static_cast<uint16_t>(ms / platform::kMsPerTick + (ms % platform::kMsPerTick ? 1 : 0));
}

// Cancel and carrier loss: the output is dropped, no cancel sequence.
bool stopRequested(ProtocolData& p, uint32_t msg, uint16_t handle) {
    // Once a cancel or carrier loss is recorded, later calls return false, so the output is
    // flushed and ForceStatus is set only once while the machine runs its finish state.
    if (p.ProtocolStatus == stCancelRequested || p.ProtocolStatus == stAbortNoCarrier) return false;
    const uint16_t st = cancelOrCarrier(p, msg, handle, true);
    if (!st) return false;
    // Recording the status is what makes failed() true, so the finish state flushes input and logs
    // a failure.
    p.ProtocolStatus = st;
    p.ForceStatus = 1;
    PortFlushOut(p.PortHandle);
    return true;
}

// Any nonzero ProtocolError, or one of four statuses, counts as failure. stEndFile and
// stFileRejected do not count. Both finish states use this to pick the log code.
bool failed(const ProtocolData& p) {
    return p.ProtocolError != 0 || p.ProtocolStatus == stCancelRequested ||
           p.ProtocolStatus == stAbortNoCarrier || p.ProtocolStatus == stCantWriteFile ||
           p.ProtocolStatus == stTimeout;
}

}  // namespace

// Sleeps in 200 µs slices until ms have passed; 0 returns at once. The unsigned subtraction keeps
// the elapsed count right when the millisecond counter wraps.
void WaitMilliseconds(uint16_t ms) {
    const uint32_t start = platform::tickCountMs();
    while (static_cast<uint16_t>(platform::tickCountMs() - start) < ms)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// out must have room for two bytes. Only LF with kAetAddCRBefore or CR with kAetAddLFAfter become
// CR LF (2). kAetStrip drops the character (0). Every other pairing, and every other byte, passes
// unchanged (1).
uint16_t asciiTranslate(const AsciiState& a, uint8_t c, uint8_t* out) {
    if (c == '\n') {
        if (a.LFTranslation == kAetStrip) return 0;
        if (a.LFTranslation == kAetAddCRBefore) {
            out[0] = '\r';
            out[1] = '\n';
            return 2;
        }
    } else if (c == '\r') {
        if (a.CRTranslation == kAetStrip) return 0;
        if (a.CRTranslation == kAetAddLFAfter) {
            out[0] = '\r';
            out[1] = '\n';
            return 2;
        }
    }
    out[0] = c;
    return 1;
}

// ---------------------------------------------------------------- settings

int32_t InitAscii(ProtocolData& p) {
    try {
        auto a = std::make_shared<AsciiState>();
        // The 1024 bytes exceed kAsciiBlockLen because the receiver translates into this buffer up
        // to BlockLen + 1. For example, with RcvCount 59 and BlockLen 60, a CR turned into CR LF
        // ends at 61. tSendBlock's out array is sized from the same 1024.
        p.DataBlock.assign(1024, 0);
        p.Ascii = std::move(a);
    } catch (const std::bad_alloc&) {
        // On failure nothing in p has changed yet: no state, no protocol type.
        return ecOutOfMemory;
    }
    p.ProtocolType = ptAscii;
    p.BlockLen = kAsciiBlockLen;
    p.BlockCheckMethod = bcmNone;
    installDefaultFileHooks(p);
    return 0;
}

void DoneAscii(ProtocolData& p) {
    p.Ascii.reset();
}

namespace {
// A setter needs ASCII both selected and allocated; either one alone gives ecBadProtocolFunction.
int32_t needAscii(const ProtocolData& p) {
    return p.ProtocolType == ptAscii && p.Ascii ? 0 : ecBadProtocolFunction;
}
}  // namespace

int32_t SetAsciiDelays(ProtocolData& p, uint16_t charMs, uint16_t lineMs) {
    if (int32_t r = needAscii(p)) return r;
    AsciiState& a = as(p);
    a.CharDelay = charMs;
    a.LineDelay = lineMs;
    // Both forms are kept. The ms values drive short busy waits inside a step, and the ticks arm
    // the timeout timer when a pause exceeds the step's budget (see pace).
    a.CharDelayTicks = msToTicks(charMs);
    a.LineDelayTicks = msToTicks(lineMs);
    return 0;
}

int32_t SetAsciiEOLChar(ProtocolData& p, uint8_t c) {
    if (int32_t r = needAscii(p)) return r;
    as(p).EOLChar = c;
    return 0;
}

int32_t SetAsciiTranslations(ProtocolData& p, uint16_t cr, uint16_t lf) {
    if (int32_t r = needAscii(p)) return r;
    as(p).CRTranslation = cr;
    as(p).LFTranslation = lf;
    return 0;
}

int32_t SetAsciiEOFTimeout(ProtocolData& p, uint16_t ticks) {
    if (int32_t r = needAscii(p)) return r;
    // In ticks and handed straight to armTimeout. It is re-armed after every received character,
    // so it measures silence rather than total time.
    as(p).EOFTimeout = ticks;
    return 0;
}

// ---------------------------------------------------------------- sender

void PrepareTransmitAscii(ProtocolData& p) {
    // Without InitAscii there is no buffer, and this reports out of memory rather than a wrong
    // protocol.
    if (!p.Ascii || p.DataBlock.empty()) {
        p.ProtocolError = ecOutOfMemory;
        return;
    }
    AsciiState& a = as(p);
    p.FindFirstPending = 1;
    ResetStatus(p);
    ShowFirstStatus(p);
    char name[kMaxPath];
    if (!p.NextFileProc(p, name) || SetPathName(p, name) < 0) {
        ShowLastStatus(p);
        // A hook that failed with its own error keeps that error; only a plain "no file" becomes
        // ecNoMatchingFiles.
        if (p.ProtocolError == 0) p.ProtocolError = ecNoMatchingFiles;
        return;
    }
    a.EndSeen = 0;
    p.BlockNum = 0;
    p.ForceStatus = 1;
    // Resetting the counters here lets one record run several transfers in turn.
    a.AState = atOpen;
    p.ProtocolError = 0;
    p.LastBlock = 0;
    p.TimerStarted = 0;
}

namespace {

uint8_t tOpen(ProtocolData& p) {
    // Set before the file is prepared, so tFinished logs the start of even a transfer whose file
    // would not open.
    p.BatchStarted = 1;
    p.LogFileProc(p, lcTransmitStart);
    p.PrepareReadingProc(p);
    // A prepare that reported no error but left no open file still fails, with ecCantWriteFile.
    if (p.ProtocolError != 0 || !p.FileOpen) {
        if (p.ProtocolError == 0) p.ProtocolError = ecCantWriteFile;
        return atFinished;
    }
    p.FileOfs = 0;
    platform::newTimer(p.Timer, 0);
    p.TimerStarted = 1;
    armTimeout(p, p.TransmitTimeout);
    return atReadBlock;
}

uint8_t tReadBlock(ProtocolData& p) {
    AsciiState& a = as(p);
    p.LastBlockSize = p.BlockLen;
    // ReadBlockProc reports through LastBlockSize how many bytes it read, and returns whether this
    // is the last block.
    p.LastBlock = p.ReadBlockProc(p, p.DataBlock.data(), p.LastBlockSize);
    if (p.ProtocolError != 0) return atFinished;
    // An empty read means the file is exhausted, so the machine goes to wait for the port's output
    // to drain.
    if (p.LastBlockSize == 0) {
        armTimeout(p, p.TransmitTimeout);
        armOutUsed(p, 0);
        return atDrain;
    }
    a.SendIndex = 0;
    // Every character may become two.
    const auto need = static_cast<uint16_t>(p.BlockLen * 2 + 1);
    if (PortOutFree(p.PortHandle) >= need) return atSendBlock;
    armTimeout(p, p.TransmitTimeout);
    armOutFree(p, need);
    return atWaitRoom;
}

uint8_t tWaitRoom(ProtocolData& p, uint16_t handle) {
    // Only the output-free trigger or the timeout leave this state; any other event keeps the
    // wait.
    if (handle != 0 && handle == p.OutFreeTrigger) return atSendBlock;
    if (handle != 0 && handle == p.TimeoutTimer) {
        ReportError(p, ecTimeout);
        return atFinished;
    }
    return atWaitRoom;
}

// A pause of ms after a character: within the step's budget a wait here,
// otherwise the timer. True when the step must stop for the timer.
bool pace(ProtocolData& p, uint16_t ms, uint16_t ticks) {
    AsciiState& a = as(p);
    if (ms == 0) return false;
    if (a.Budget + ms >= a.MaxBusyWait) {
        armTimeout(p, std::max<uint16_t>(ticks, 1));
        return true;
    }
    WaitMilliseconds(ms);
    a.Budget = static_cast<uint16_t>(a.Budget + ms);
    return false;
}

// Unpaced, the whole block's translation collects in out and goes in one write. Paced, each
// character's bytes go out at once before its delay. SendIndex survives atPause, so a paused block
// resumes at the next character.
uint8_t tSendBlock(ProtocolData& p) {
    AsciiState& a = as(p);
    uint8_t out[2 * 1024 + 2];
    size_t o = 0;
    const bool paced = a.CharDelay != 0 || a.LineDelay != 0;
    bool pause = false;
    while (a.SendIndex < p.LastBlockSize) {
        const uint8_t c = p.DataBlock[a.SendIndex++];
        if (c == kCtrlZ) {
            // Never sent; with suppression it also ends the block.
            if (p.Flags & pfAsciiSuppressCtrlZ) a.SendIndex = p.LastBlockSize;
            continue;
        }
        const uint16_t n = asciiTranslate(a, c, out + o);
        o += n;
        // The counters count bytes after translation, so a CR sent as CR LF adds 2.
        p.BytesTransferred += n;
        p.BytesRemaining -= n;
        if (!paced) continue;
        PortPutBlock(p.PortHandle, out, static_cast<uint16_t>(o));
        o = 0;
        // A line end gets the line delay and then the character delay. If the line delay needs the
        // timer, that character's own delay is skipped.
        if (c == a.EOLChar && pace(p, a.LineDelay, a.LineDelayTicks)) {
            pause = true;
            break;
        }
        if (pace(p, a.CharDelay, a.CharDelayTicks)) {
            pause = true;
            break;
        }
    }
    if (o) PortPutBlock(p.PortHandle, out, static_cast<uint16_t>(o));
    // BlockNum and FileOfs advance only once the whole block is out. The pause ends when the
    // timeout timer fires (the atPause case in the step).
    if (pause) return atPause;
    ++p.BlockNum;
    p.FileOfs += p.LastBlockSize;
    if (p.TimerStarted) p.ElapsedTicks = platform::elapsedTime(p.Timer);
    p.ForceStatus = 1;
    if (p.LastBlock) {
        armTimeout(p, p.TransmitTimeout);
        armOutUsed(p, 0);
        return atDrain;
    }
    return atReadBlock;
}

uint8_t tDrain(ProtocolData& p, uint16_t handle) {
    // Either the used-bytes trigger or an output buffer that is already empty ends the file,
    // whatever event woke the step.
    if ((handle != 0 && handle == p.OutUsedTrigger) || PortOutUsed(p.PortHandle) == 0) {
        p.ProtocolStatus = stEndFile;
        return atFinished;
    }
    if (handle != 0 && handle == p.TimeoutTimer) {
        ReportError(p, ecTimeout);
        return atFinished;
    }
    return atDrain;
}

uint8_t tFinished(ProtocolData& p) {
    const bool bad = failed(p);
    // After a failure, pending input is discarded before the file is closed.
    if (bad) PortFlushIn(p.PortHandle);
    p.FinishReadingProc(p);
    if (p.BatchStarted) p.LogFileProc(p, bad ? lcTransmitFail : lcTransmitOK);
    ShowLastStatus(p);
    FinishProtocol(p);
    return atDone;
}

}  // namespace

// Returns 1 when the machine has finished or cannot run, and 0 while it waits for the next event.
// States that only compute (open, read, send, finish) run again at once, while waiting states
// return to the caller.
int32_t TransmitAsciiStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (!p.Ascii) return 1;
    AsciiState& a = as(p);
    if (a.AState == atDone) return 1;
    // A data event carries a byte count, not a trigger handle.
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    // The busy-wait budget starts afresh each step, so no single step waits longer than about
    // MaxBusyWait.
    a.Budget = 0;
    for (;;) {
        if (stopRequested(p, msg, handle)) a.AState = atFinished;
        // A status tick only refreshes the display; no state runs on it.
        if (handle != 0 && handle == p.StatusTimer) {
            stepStatus(p, handle);
            break;
        }
        stepStatus(p, handle);
        switch (a.AState) {
            case atOpen:
                a.AState = tOpen(p);
                break;
            case atReadBlock:
                a.AState = tReadBlock(p);
                break;
            case atWaitRoom:
                a.AState = tWaitRoom(p, handle);
                break;
            case atSendBlock:
                a.AState = tSendBlock(p);
                break;
            case atPause:
                if (handle != 0 && handle == p.TimeoutTimer) a.AState = atSendBlock;
                break;
            case atDrain:
                a.AState = tDrain(p, handle);
                break;
            case atFinished:
                a.AState = tFinished(p);
                return 1;
            default:
                return 1;
        }
        // msg and handle are cleared so an event is acted on only once, by the first state that
        // sees it.
        msg = 0;
        const uint8_t s = a.AState;
        if (s == atOpen || s == atReadBlock || s == atSendBlock || s == atFinished) {
            handle = 0;
            continue;
        }
        break;
    }
    return a.AState == atDone ? 1 : 0;
}

// ---------------------------------------------------------------- receiver

void PrepareReceiveAscii(ProtocolData& p) {
    if (!p.Ascii || p.DataBlock.empty()) {
        p.ProtocolError = ecOutOfMemory;
        return;
    }
    AsciiState& a = as(p);
    a.AState = arOpen;
    a.EndSeen = 0;
    ResetStatus(p);
    ShowFirstStatus(p);
    p.ProtocolError = 0;
    // Unlike the sender, nothing is shown until the file opens. PathName must already hold the
    // target, or rOpen fails with ecNoFilename.
    p.ForceStatus = 0;
    p.TimerStarted = 0;
}

namespace {

uint8_t rOpen(ProtocolData& p) {
    AsciiState& a = as(p);
    if (p.PathName[0] == 0) {
        ReportError(p, ecNoFilename);
        return arFinished;
    }
    if (p.UpcaseFileNames) upcaseLastComponent(p.PathName);
    p.LogFileProc(p, lcReceiveStart);
    p.BatchStarted = 1;
    // A refused file ends without an error, and rFinished logs it as skipped.
    if (!p.AcceptFileProc(p, p.PathName)) {
        PortFlushOut(p.PortHandle);
        p.ProtocolStatus = stFileRejected;
        return arFinished;
    }
    p.PrepareWritingProc(p);
    if (p.ProtocolError != 0 || p.ProtocolStatus == stCantWriteFile || !p.FileOpen) {
        // A hook that only set stCantWriteFile still leaves an error code for the caller.
        if (p.ProtocolStatus == stCantWriteFile && p.ProtocolError == 0)
            p.ProtocolError = ecCantWriteFile;
        PortFlushOut(p.PortHandle);
        return arFinished;
    }
    p.FileOfs = 0;
    p.BlockNum = 1;
    p.RcvCount = 0;
    p.ForceStatus = 1;
    // The silence timer is armed before any data. A host that sends nothing ends the transfer
    // after EOFTimeout: the timeout sets EndSeen, rWrite writes nothing, and the status is
    // stEndFile with an empty file.
    armTimeout(p, a.EOFTimeout);
    return arCollect;
}

uint8_t rCollect(ProtocolData& p, uint16_t handle) {
    AsciiState& a = as(p);
    if (handle != 0 && handle == p.TimeoutTimer) {
        a.EndSeen = 1;
        return arWrite;
    }
    bool got = false;
    uint8_t c;
    // The loop stops at BlockLen, but a final two-byte translation can leave RcvCount at BlockLen
    // + 1, which the 1024-byte buffer absorbs.
    while (p.RcvCount < p.BlockLen && PortCharReady(p.PortHandle) &&
           PortGetChar(p.PortHandle, c) == 0) {
        got = true;
        // The elapsed timer starts with the first character that arrives, not at open.
        if (!p.TimerStarted) {
            platform::newTimer(p.Timer, 0);
            p.TimerStarted = 1;
        }
        // With suppression, a Ctrl-Z is dropped and does not end the file; only silence does.
        if (c == kCtrlZ && (p.Flags & pfAsciiSuppressCtrlZ)) continue;
        p.RcvCount = static_cast<uint16_t>(p.RcvCount +
                                           asciiTranslate(a, c, p.DataBlock.data() + p.RcvCount));
    }
    // The end-of-file time counts from the last character that came.
    if (got) armTimeout(p, a.EOFTimeout);
    return p.RcvCount >= p.BlockLen ? arWrite : arCollect;
}

uint8_t rWrite(ProtocolData& p) {
    AsciiState& a = as(p);
    uint16_t piece = p.RcvCount;
    // Without suppression, the first Ctrl-Z ends the file: it is written, and whatever follows it
    // is dropped. For example, with RcvCount 10 and Ctrl-Z at index 3, piece is 4.
    if (!(p.Flags & pfAsciiSuppressCtrlZ)) {
        const void* z = std::memchr(p.DataBlock.data(), kCtrlZ, piece);
        if (z) {
            piece = static_cast<uint16_t>(static_cast<const uint8_t*>(z) - p.DataBlock.data() + 1);
            a.EndSeen = 1;
        }
    }
    p.BytesTransferred += piece;
    if (p.TimerStarted) p.ElapsedTicks = platform::elapsedTime(p.Timer);
    // A true return from WriteBlockProc is a failed write and ends the machine; an empty piece
    // skips the call.
    if (piece && p.WriteBlockProc(p, p.DataBlock.data(), piece)) return arFinished;
    p.FileOfs += piece;
    p.RcvCount = 0;
    ++p.BlockNum;
    p.ForceStatus = 1;
    // EndSeen comes from either a Ctrl-Z or the silence timeout, and both end as stEndFile.
    if (a.EndSeen) {
        p.ProtocolStatus = stEndFile;
        return arFinished;
    }
    armTimeout(p, a.EOFTimeout);
    return arCollect;
}

uint8_t rFinished(ProtocolData& p) {
    p.FinishWritingProc(p);
    if (p.BatchStarted) {
        if (p.ProtocolStatus == stFileRejected)
            p.LogFileProc(p, lcReceiveSkip);
        else
            p.LogFileProc(p, failed(p) ? lcReceiveFail : lcReceiveOK);
    }
    ShowLastStatus(p);
    FinishProtocol(p);
    return arDone;
}

}  // namespace

// Unlike the sender, the handle is cleared after every state, and collection loops again while the
// port has characters, so a burst is read in one step. The receiver never paces, so no budget is
// reset.
int32_t ReceiveAsciiStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (!p.Ascii) return 1;
    AsciiState& a = as(p);
    if (a.AState == arDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    for (;;) {
        if (stopRequested(p, msg, handle)) a.AState = arFinished;
        if (handle != 0 && handle == p.StatusTimer) {
            stepStatus(p, handle);
            break;
        }
        stepStatus(p, handle);
        switch (a.AState) {
            case arOpen:
                a.AState = rOpen(p);
                break;
            case arCollect:
                a.AState = rCollect(p, handle);
                break;
            case arWrite:
                a.AState = rWrite(p);
                break;
            case arFinished:
                a.AState = rFinished(p);
                return 1;
            default:
                return 1;
        }
        msg = 0;
        handle = 0;
        const uint8_t s = a.AState;
        if (s == arOpen || s == arWrite || s == arFinished) continue;
        if (s == arCollect && PortCharReady(p.PortHandle) > 0) continue;
        break;
    }
    return a.AState == arDone ? 1 : 0;
}

}  // namespace tvx
