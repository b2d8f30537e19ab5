// The Zmodem sender (threads and lock: see zmodem.h).
//
// Streaming: the sender streams ZCRCG subpackets for as long as the output
// buffer has room, then waits for the output-room trigger, which the port
// reports as soon as the line has taken enough (not at its next idle pass).
// A sender that has used up its time slice ends one subpacket with ZCRCQ and
// stops: the receiver's ZACK to it, or the output-room trigger, brings it
// back. A ZCRCQ per stop would cost the receiver a reply and us a wake-up
// for every few KB the line takes.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/errors.h"
#include "transfer/zmodem.h"
#include "transfer/zmodem_shared.h"

namespace tvx {

using namespace zmodem_detail;

namespace {

// ---------------------------------------------------------------- sender

bool buildFileInfo(ProtocolData& p) {
    const std::string info = lineFileInfo(p, p.PathName, p.SrcFileLen);
    // The receiver takes one subpacket of at most a normal block: a name
    // that does not fit is refused, never cut.
    if (info.size() > kZmodemBlockLen || info.size() > p.DataBlock.size()) return false;
    std::memcpy(p.DataBlock.data(), info.data(), info.size());
    p.DataCount = static_cast<uint16_t>(info.size());
    return true;
}

void sendFileFrame(ProtocolData& p) {
    sendBinaryHeader(p, ZFILE);
    zmodemBuildSubpacket(p, p.DataBlock.data(), p.DataCount, ZCRCW);
    putBytes(p, p.EscBuffer.data(), p.EscLen);
}

void takeRinit(ProtocolData& p) {
    p.RcvBufLen = static_cast<uint16_t>(p.RxHeader[0] | (p.RxHeader[1] << 8));
    p.SendCRC32 = (p.RxHeader[3] & kCanFC32) != 0;
    p.BlockCheckMethod = p.SendCRC32 ? bcmCrc32 : bcmCrc16;
    p.EscapeAll = (p.RxHeader[3] & kEscCtl) != 0;
}

int32_t clampPos(const ProtocolData& p, int32_t pos) {
    return std::clamp(pos, 0, std::max(p.SrcFileLen, 0));
}

// Too many errors: the cancel sequence and -6008.
uint8_t giveUp(ProtocolData& p) {
    sendCancel(p);
    ReportError(p, ecTooManyErrors);
    return zsError;
}

// ZRPOS while or after data flows. Restarts that make no headway count
// against the limit; one beyond the last restart starts a new count.
uint8_t restartRule(ProtocolData& p) {
    const int32_t pos = clampPos(p, p.RxPos);
    if (pos > p.LastRpos) p.BlockErrors = 0;
    p.LastRpos = pos;
    oneMoreError(p);
    if (p.BlockErrors > kDataErrorLimit) return giveUp(p);
    p.FileOfs = pos;
    p.BytesTransferred = p.FileOfs;
    p.BytesRemaining = p.SrcFileLen - p.FileOfs;
    if (p.BlockLen > kMinBlockLen) p.BlockLen = static_cast<uint16_t>(p.BlockLen / 2);
    p.BlockReduced = 1;
    p.GoodBlocks = 0;
    p.EndOfData = 0;
    return zsStartData;  // which drops what still waits to go out
}

// A header while data flows (states 7 and 8).
uint8_t replyRule(ProtocolData& p, HeaderEvent ev) {
    if (ev == HeaderEvent::Cancel) return zsError;
    if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
        oneMoreError(p);
        if (p.BlockErrors > kDataErrorLimit) return giveUp(p);
        return zsStartData;
    }
    switch (p.RxType) {
        case ZACK:
            // While streaming a ZACK only answers a ZCRCQ: it wakes the
            // sender. After a ZCRCW the one for its position is the reply.
            if (p.ZState == zsWaitAck && p.RxPos == p.FileOfs) {
                p.BlockErrors = 0;
                return zsStartData;
            }
            return p.ZState;
        case ZABORT:
        case ZCAN:
            p.ProtocolStatus = stCancelRequested;
            p.ForceStatus = 1;
            return zsError;
        case ZRPOS:
            return restartRule(p);
        default:
            setTxPos(p, 0);
            sendBinaryHeader(p, ZNAK);
            return p.ZState;
    }
}

// A header after the end of the file (states 10 and 11).
uint8_t endOfFileRule(ProtocolData& p) {
    switch (p.RxType) {
        case ZRINIT:
        case ZSKIP:
            p.FinishReadingProc(p);
            p.LogFileProc(p, lcTransmitOK);
            return zsNextFile;
        case ZACK:
            return p.ZState;
        case ZABORT:
        case ZCAN:
            p.ProtocolStatus = stCancelRequested;
            p.ForceStatus = 1;
            return zsError;
        case ZRPOS:
            return restartRule(p);
        default:
            setTxPos(p, 0);
            sendBinaryHeader(p, ZNAK);
            return p.ZState;
    }
}

// Output room to wait for before an escaped subpacket of escLen bytes goes:
// its framing too, but never more than the buffer holds.
uint16_t roomFor(const ProtocolData& p, size_t escLen) {
    uint16_t inSize = 0, outSize = 0;
    PortGetQueueSizes(p.PortHandle, inSize, outSize);
    const size_t want = std::min<size_t>(escLen + kFramingRoom, outSize);
    return static_cast<uint16_t>(std::max<size_t>(want, std::min<size_t>(escLen, 0xFFFF)));
}

// The room a sender stopped by a full output buffer waits for: half the
// buffer, so one wake-up is worth several subpackets, or the next subpacket
// when that is more.
uint16_t refillRoom(const ProtocolData& p) {
    uint16_t inSize = 0, outSize = 0;
    PortGetQueueSizes(p.PortHandle, inSize, outSize);
    return roomFor(p, std::max<size_t>(p.EscLen, outSize / 2));
}

}  // namespace

void PrepareTransmitZmodem(ProtocolData& p) {
    uint16_t inSize = 0, outSize = 0;
    PortGetQueueSizes(p.PortHandle, inSize, outSize);
    const uint16_t need = p.EightK ? kZmodem8KMinOutBuffer : kZmodemMinOutBuffer;
    if (outSize < need || p.DataBlock.empty() || p.EscBuffer.empty() || p.ZInBuf.empty()) {
        p.ProtocolError = p.DataBlock.empty() ? ecOutOfMemory : ecOutputBufferTooSmall;
        return;
    }
    ResetStatus(p);
    ShowFirstStatus(p);
    p.TimerStarted = 0;
    p.HeaderState = 0;
    p.ForceStatus = 0;
    p.ZState = zsInit;
    p.ProtocolError = 0;
    p.BlockLen = fullBlockLen(p);
    p.BlockReduced = 0;
    p.ZInPos = p.ZInLen = 0;
    p.GatherLen = 0;
}

int32_t TransmitZmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (p.ZState == zsDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    const PortHandle h = p.PortHandle;
    const uint32_t sliceStart = platform::tickCountMs();
    // Every step is a new round of streaming: one wake-up ZCRCQ may go out.
    p.WakePending = 0;

    for (;;) {
        if (stopRequested(p, msg, handle)) p.ZState = zsError;
        if (handle != 0 && handle == p.StatusTimer) {
            stepStatus(p, handle);
            break;
        }
        stepStatus(p, handle);

        switch (p.ZState) {
            case zsInit:
                p.CanCount = 0;
                sendAttention(p, "rz\r", 3);
                p.Attention[0] = 0;
                setTxPos(p, 0);
                sendHexHeader(p, ZRQINIT);
                p.BlockErrors = p.TotalErrors = 0;
                armTimeout(p, p.HandshakeWait);
                p.ZState = zsWaitRinit;
                break;

            case zsWaitRinit: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zsError;
                } else if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
                    oneMoreError(p);
                    if (p.BlockErrors <= p.HandshakeRetry) {
                        setTxPos(p, 0);
                        sendHexHeader(p, ZRQINIT);
                        armTimeout(p, p.HandshakeWait);
                    } else {
                        p.ZState = giveUp(p);
                    }
                } else if (ev == HeaderEvent::Complete) {
                    if (p.RxType == ZRINIT) {
                        takeRinit(p);
                        p.ZState = zsNextFile;
                    } else if (p.RxType == ZCHALLENGE) {
                        std::memcpy(p.TxHeader, p.RxHeader, 4);
                        sendHexHeader(p, ZACK);
                    } else if (p.RxType != ZRQINIT) {
                        setTxPos(p, 0);
                        sendHexHeader(p, ZNAK);
                    }
                }
                break;
            }

            case zsNextFile: {
                char name[kMaxPath];
                if (!p.NextFileProc(p, name)) {
                    // The end of the batch, or a search that failed: the
                    // receiver is told either way, and the error is kept.
                    p.ZState = zsSendFin;
                    break;
                }
                p.BatchStarted = 1;
                p.BytesTransferred = p.BytesRemaining = 0;
                p.LogFileProc(p, lcTransmitStart);
                if (SetPathName(p, name) < 0) {
                    ReportError(p, ecBadArgument);
                    sendCancel(p);
                    p.ZState = zsError;
                    break;
                }
                p.PrepareReadingProc(p);
                if (p.ProtocolError != 0 || !p.FileOpen) {
                    if (p.ProtocolError == 0) p.ProtocolError = -kOsFileNotFound;
                    sendCancel(p);
                    p.ZState = zsError;
                    break;
                }
                platform::newTimer(p.Timer, 0);
                p.TimerStarted = 1;
                setTxPos(p, 0);
                p.TxHeader[2] = static_cast<uint8_t>(p.FileMgmtOption);  // ZF1
                if (p.Recover) p.TxHeader[3] = ZCRESUM;                  // ZF0
                if (!buildFileInfo(p)) {
                    ReportError(p, ecBadArgument);
                    sendCancel(p);
                    p.ZState = zsError;
                    break;
                }
                p.ForceStatus = 1;
                p.ZState = zsSendFile;
                break;
            }

            case zsSendFile:
                sendFileFrame(p);
                p.ReplyDeadline = platform::tickCountMs();  // here: when it went
                p.BytesTransferred = p.BytesRemaining = 0;
                p.BlockErrors = 0;
                armTimeout(p, p.HandshakeWait);
                p.ZState = zsWaitFileReply;
                break;

            case zsWaitFileReply: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zsError;
                } else if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout ||
                           (ev == HeaderEvent::Complete &&
                            (p.RxType == ZNAK ||
                             (p.RxType == ZRINIT &&
                              platform::tickCountMs() - p.ReplyDeadline >= kRinitEchoMs)))) {
                    // A ZNAK says the information did not arrive whole; a
                    // ZRINIT said again by a receiver that waited in vain
                    // says it did not arrive at all (one right after the
                    // ZFILE is the second answer to our ZRQINIT).
                    oneMoreError(p);
                    if (p.BlockErrors <= p.HandshakeRetry) {
                        sendFileFrame(p);
                        p.ReplyDeadline = platform::tickCountMs();
                        armTimeout(p, p.HandshakeWait);
                    } else {
                        p.ZState = giveUp(p);
                    }
                } else if (ev == HeaderEvent::Complete) {
                    switch (p.RxType) {
                        case ZSKIP:
                            p.ProtocolStatus = stSkipFile;
                            p.ShowStatusProc(p, 0);
                            p.FinishReadingProc(p);
                            p.LogFileProc(p, lcTransmitSkip);
                            p.ZState = zsNextFile;
                            break;
                        case ZRPOS: {
                            const int32_t pos = clampPos(p, p.RxPos);
                            p.FileOfs = p.BytesTransferred = p.InitFilePos = pos;
                            p.BytesRemaining = p.SrcFileLen - pos;
                            p.LastRpos = pos;
                            p.BlockLen = fullBlockLen(p);
                            p.BlockReduced = 0;
                            p.GoodBlocks = 0;
                            p.EndOfData = 0;
                            p.ProtocolStatus = stOK;
                            p.ZState = zsStartData;
                            break;
                        }
                        case ZCRC: {
                            const uint16_t crc = FileBlockCheck(p, p.PathName, 0);
                            if (p.ProtocolError != 0) {
                                sendCancel(p);
                                p.ZState = zsError;
                                break;
                            }
                            setTxPos(p, crc);
                            sendHexHeader(p, ZCRC);
                            break;
                        }
                        case ZABORT:
                        case ZCAN:
                            p.ProtocolStatus = stCancelRequested;
                            p.ForceStatus = 1;
                            p.ZState = zsError;
                            break;
                        default:
                            break;
                    }
                }
                break;
            }

            case zsStartData: {
                flushInput(p);
                dropGathered(p);
                PortFlushOut(h);
                p.WindowCount = 0;
                p.Resync = 0;
                // The flush may have cut the stream inside an escape: a
                // ZPAD of its own ends it, so the header's ZPAD is seen.
                static const uint8_t pad = ZPAD;
                putBytes(p, &pad, 1);
                setTxPos(p, p.FileOfs);
                sendBinaryHeader(p, ZDATA);
                p.ZState = zsReadBlock;
                break;
            }

            case zsReadBlock: {
                if (p.BlockReduced && p.GoodBlocks >= kBlocksBeforeFullSize) {
                    p.BlockReduced = 0;
                    p.BlockLen = fullBlockLen(p);
                }
                p.DataCount = p.BlockLen;
                p.EndOfData = p.ReadBlockProc(p, p.DataBlock.data(), p.DataCount);
                if (p.ProtocolError != 0) {
                    sendCancel(p);
                    p.ZState = zsError;
                    break;
                }
                ++p.GoodBlocks;
                if (p.RcvBufLen) p.WindowCount += p.DataCount;
                uint8_t end = ZCRCG;
                if (p.EndOfData) {
                    end = ZCRCE;
                } else if (p.RcvBufLen && p.WindowCount >= p.RcvBufLen) {
                    end = ZCRCW;
                } else if (!p.WakePending &&
                           platform::tickCountMs() - sliceStart >= kStreamSliceMs) {
                    // At the end of the slice: this subpacket asks for the
                    // ZACK that wakes us.
                    end = ZCRCQ;
                    p.WakePending = 1;
                }
                zmodemBuildSubpacket(p, p.DataBlock.data(), p.DataCount, end);
                p.ZState = zsSendBlock;
                break;
            }

            case zsSendBlock: {
                if (handle != 0 && handle == p.AvailTrigger) {
                    const int r = zmodemReadHeader(p);
                    if (r == kZReadBad) {
                        // A garbled reply while data flows: a ZACK, or a
                        // ZRPOS that the receiver need not repeat soon.
                        // Restarting here would throw away what is queued;
                        // instead the frame ends (ZCRCE) and a new one
                        // begins at our position: a receiver in step reads
                        // on, one that waits for a header after a ZRPOS
                        // sees a ZDATA where it did not ask and asks again
                        // at once.
                        ++p.TotalErrors;
                        p.ForceStatus = 1;
                        if (!p.EndOfData && (p.FrameEnd == ZCRCG || p.FrameEnd == ZCRCQ)) {
                            if (p.FrameEnd == ZCRCQ) p.WakePending = 0;
                            zmodemBuildSubpacket(p, p.DataBlock.data(), p.DataCount, ZCRCE);
                            p.Resync = 1;
                        }
                        if (charsWaiting(p)) break;
                    } else if (r == kZReadDone || r == kZReadCancel) {
                        const uint8_t next = replyRule(
                            p, r == kZReadDone ? HeaderEvent::Complete : HeaderEvent::Cancel);
                        if (next != zsSendBlock) {
                            p.ZState = next;
                            break;
                        }
                        // Read on: a ZRPOS may follow what was just taken.
                        if (charsWaiting(p)) break;
                    }
                }
                // What is gathered needs its room as well; short of it,
                // that goes now and the wait is for this subpacket.
                uint16_t need = roomFor(p, p.GatherLen + p.EscLen);
                if (p.GatherLen && PortOutFree(h) < need) {
                    sendGathered(p);
                    need = roomFor(p, p.EscLen);
                }
                if (PortOutFree(h) < need) {
                    if (handle != 0 && handle == p.TimeoutTimer) {
                        // The line takes nothing for the whole wait: a hung
                        // receiver or flow control that never lets go.
                        ReportError(p, ecTimeout);
                        p.ZState = zsError;
                        break;
                    }
                    // The output-room trigger wakes us as soon as the line
                    // has taken half the buffer.
                    armTimeout(p, p.TransmitTimeout);
                    armOutFree(p, refillRoom(p));
                    p.ZState = zsSendBlock;
                    handle = 0xFFFF;  // ends the step below
                    break;
                }
                putSubpacket(p);
                p.FileOfs += p.DataCount;
                p.BytesTransferred += p.DataCount;
                p.BytesRemaining = std::max(p.BytesRemaining - p.DataCount, 0);
                if (p.FrameEnd == ZCRCE && p.Resync) {
                    p.Resync = 0;
                    p.WindowCount = 0;
                    setTxPos(p, p.FileOfs);
                    sendBinaryHeader(p, ZDATA);
                    p.ZState = zsReadBlock;
                } else if (p.FrameEnd == ZCRCE) {
                    p.ZState = zsSendEof;
                } else if (p.FrameEnd == ZCRCW) {
                    // The reply can come only once the subpacket has gone:
                    // the whole wait runs from there (see zsWaitAck).
                    armTimeout(p, p.TransmitTimeout);
                    armOutUsed(p, 0);
                    p.ZState = zsWaitAck;
                } else if (p.WakePending && (p.FrameEnd == ZCRCQ) &&
                           platform::tickCountMs() - sliceStart >= kStreamSliceMs) {
                    // The slice is used up: the ZACK to this ZCRCQ (or the
                    // output-room trigger) brings us back.
                    armTimeout(p, p.TransmitTimeout);
                    armOutFree(p, roomFor(p, 2 * size_t{p.BlockLen} + kEscMargin));
                    p.ZState = zsReadBlock;
                    handle = 0xFFFF;
                } else {
                    p.ZState = zsReadBlock;
                }
                break;
            }

            case zsWaitAck: {
                if (handle != 0 && handle == p.OutUsedTrigger) {
                    // Out on the line: a reply lost now is missed within a
                    // couple of seconds, and the ZDATA sent then makes the
                    // receiver say where it is.
                    armTimeout(p, kReaskTicks);
                    break;
                }
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev != HeaderEvent::None) p.ZState = replyRule(p, ev);
                break;
            }

            case zsSendEof: {
                setTxPos(p, p.FileOfs);
                sendBinaryHeader(p, ZEOF);
                p.EofGarbled = 0;
                armOutUsed(p, 0);
                const int32_t waiting = PortOutUsed(h);
                int32_t ticks = p.TransmitTimeout;
                if (p.ActCPS)
                    ticks = platform::secsToTicks(
                        std::max<int32_t>(waiting / p.ActCPS * 2, kMinEofWaitSecs));
                armTimeout(p, ticks);
                p.ZState = zsDrainEof;
                break;
            }

            case zsDrainEof: {
                if (handle != 0 && handle == p.AvailTrigger) {
                    const HeaderEvent ev = headerEvent(p, handle);
                    if (ev == HeaderEvent::Cancel) {
                        p.ZState = zsError;
                        break;
                    }
                    if (ev == HeaderEvent::Bad) {
                        // A ZACK to a late ZCRCQ, or a ZRPOS: which one
                        // tells the silence after the end has gone out.
                        p.EofGarbled = 1;
                        if (charsWaiting(p)) break;
                    }
                    if (ev == HeaderEvent::Complete) {
                        p.ZState = endOfFileRule(p);
                        if (p.ZState != zsDrainEof) break;
                    }
                }
                const bool drained =
                    (handle != 0 && handle == p.OutUsedTrigger) || PortOutUsed(h) == 0;
                if (drained) {
                    // A receiver in step answers the end at once; one that
                    // waits for a header after a garbled ZRPOS would not
                    // take a second ZEOF at its place, but a ZDATA at ours
                    // makes it ask again.
                    armTimeout(p, p.EofGarbled ? kEofGarbledTicks : kReaskTicks);
                    p.ZState = zsWaitEofReply;
                } else if (handle != 0 && handle == p.TimeoutTimer) {
                    ReportError(p, ecTimeout);
                    p.ZState = zsError;
                }
                break;
            }

            case zsWaitEofReply: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zsError;
                } else if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
                    // The data frame again from where we are: an empty
                    // ZCRCE and the end behind it.
                    oneMoreError(p);
                    p.EofGarbled = 0;
                    p.ZState = p.BlockErrors <= kDataErrorLimit ? zsStartData : giveUp(p);
                } else if (ev == HeaderEvent::Complete) {
                    p.ZState = endOfFileRule(p);
                }
                break;
            }

            case zsSendFin:
                setTxPos(p, p.FileOfs);
                sendHexHeader(p, ZFIN);
                armTimeout(p, p.FinishWait);
                p.BlockErrors = 0;
                p.ZState = zsWaitFin;
                break;

            case zsWaitFin: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::None) break;
                if ((ev == HeaderEvent::Bad ||
                     (ev == HeaderEvent::Complete && p.RxType == ZRINIT)) &&
                    p.BlockErrors < kFinRetries) {
                    // Our ZFIN did not arrive (the receiver still offers to
                    // take files), or the answer was garbled: once more.
                    ++p.BlockErrors;
                    setTxPos(p, p.FileOfs);
                    sendHexHeader(p, ZFIN);
                    armTimeout(p, p.FinishWait);
                    break;
                }
                if (ev == HeaderEvent::Complete && p.RxType == ZFIN) {
                    static const uint8_t oo[] = {'O', 'O'};
                    putBytes(p, oo, 2);
                }
                // The files are all through: whatever the receiver says now
                // changes nothing.
                p.ProtocolStatus = stOK;
                p.ZState = zsFinish;
                break;
            }

            case zsError:
                dropGathered(p);
                if (p.BatchStarted) {
                    p.FinishReadingProc(p);
                    p.LogFileProc(p, lcTransmitFail);
                }
                if (p.ProtocolStatus != stCancelRequested) PortFlushOut(h);
                p.ZState = zsFinish;
                break;

            case zsFinish:
                flushInput(p);
                ShowLastStatus(p);
                if (!p.BatchStarted && p.ProtocolError == 0) p.ProtocolError = ecNoMatchingFiles;
                p.ZState = zsDone;
                FinishProtocol(p);
                return 1;

            default:
                return 1;
        }

        if (handle == 0xFFFF) break;  // waiting for room or a wake-up
        msg = 0;
        if (p.ProtocolStatus == stTimeout || p.ProtocolStatus == stBlockCheckError)
            p.ProtocolStatus = stOK;
        const uint8_t s = p.ZState;
        if (s == zsInit || s == zsNextFile || s == zsSendFile || s == zsStartData ||
            s == zsReadBlock || s == zsSendEof || s == zsSendFin || s == zsError || s == zsFinish) {
            handle = 0;
            continue;
        }
        if (s == zsSendBlock) {
            handle = charsWaiting(p) ? static_cast<uint16_t>(p.AvailTrigger) : 0;
            continue;
        }
        if (charsWaiting(p) && s != zsDone) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    // Nothing stays gathered while the sender waits.
    sendGathered(p);
    return p.ZState == zsDone ? 1 : 0;
}

}  // namespace tvx
