// The Zmodem receiver (threads and lock: see zmodem.h).
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/errors.h"
#include "transfer/zmodem.h"
#include "transfer/zmodem_shared.h"

namespace tvx {

using namespace zmodem_detail;

// ---------------------------------------------------------------- receiver

void PrepareReceiveZmodem(ProtocolData& p) {
    if (p.DataBlock.empty() || p.ZInBuf.empty()) {
        p.ProtocolError = ecOutOfMemory;
        return;
    }
    ResetStatus(p);
    ShowFirstStatus(p);
    p.TimerStarted = 0;
    flushInput(p);
    p.ReadyFrame = ZRINIT;
    p.SkippedInfo.clear();
    p.ZState = zrInit;
    p.HeaderState = 0;
    p.ProtocolError = 0;
    p.BlockLen = fullBlockLen(p);
}

namespace {

// A bad or missing subpacket, or data out of place: after too many in a row
// the transfer ends; otherwise the attention string and a new ZRPOS.
uint8_t dataErrorRule(ProtocolData& p) {
    oneMoreError(p);
    if (p.BlockErrors > kDataErrorLimit) {
        sendCancel(p);
        ReportError(p, ecTooManyErrors);
        return zrError;
    }
    sendAttention(p, p.Attention, sizeof p.Attention);
    return zrSendRpos;
}

// Sends a ready frame with our flags; the sender's answer to it times the
// line's turn-around.
void sayReady(ProtocolData& p, uint8_t frame) {
    p.TxHeader[0] = p.TxHeader[1] = p.TxHeader[2] = 0;
    p.TxHeader[3] = kReceiverFlags;
    sendHexHeader(p, frame);
    p.ReadySentMs = platform::tickCountMs();
}

// Says ready (ZRINIT, or ZSKIP to refuse the file just offered) at once:
// after a file the sender waits for nothing else.
uint8_t readyNow(ProtocolData& p) {
    p.CanCount = 0;
    sayReady(p, p.ReadyFrame);
    // A ZSKIP answers one offer. Said again after a time-out it would skip
    // whatever the sender offers next; ZRINIT makes it offer again.
    p.ReadyFrame = ZRINIT;
    p.HeaderState = 0;
    armReply(p, p.HandshakeWait);
    return zrWaitFile;
}

// Closes a received file; a file that could not be written whole ends the
// transfer, so it is never counted among the good ones.
uint8_t finishFile(ProtocolData& p) {
    ZmodemFinishWriting(p);
    if (p.ProtocolError != 0) {
        p.LogFileProc(p, lcReceiveFail);
        sendCancel(p);
        return zrError;
    }
    p.LogFileProc(p, lcReceiveOK);
    return readyNow(p);
}

uint32_t freeSpace(const ProtocolData& p) {
    struct statvfs vfs {};
    if (::statvfs(p.DestDir[0] ? p.DestDir : ".", &vfs) != 0) return 0;
    const uint64_t bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

// The silence after our ZRPOS that makes us ask again (see
// kRposReaskMinTicks).
int32_t rposReaskTicks(const ProtocolData& p) {
    const uint64_t ms = static_cast<uint64_t>(p.TurnMs) * kRposReaskTurns;
    const int32_t ticks =
        platform::msToTicksUp(static_cast<uint32_t>(std::min<uint64_t>(ms, 60000)));
    return std::clamp(ticks, kRposReaskMinTicks, kDataReaskTicks);
}

// Bytes without a header after which a receiver waiting for data asks for
// its position again (see kGarbageLimit): more after each error in a row.
uint32_t garbageLimit(const ProtocolData& p) {
    return kGarbageLimit << std::min(p.BlockErrors, kGarbageLimitSteps);
}

// Waits for the subpacket behind ZFILE or ZSINIT: a silence inside it is
// asked about well before the whole wait is over.
void waitInfo(ProtocolData& p) {
    zmodemStartSubpacket(p);
    armReply(p, p.HandshakeWait);
}

// No file offer this time (a bad header, or the whole wait over): one more
// error; within HandshakeRetry ZRINIT again after the line's pause, else the
// transfer ends.
uint8_t noFileYet(ProtocolData& p) {
    oneMoreError(p);
    if (p.BlockErrors <= p.HandshakeRetry) return zrInit;
    sendCancel(p);
    ReportError(p, ecTooManyErrors);
    return zrFinish;
}

void sendHexPos(ProtocolData& p, uint8_t type, int32_t pos) {
    setTxPos(p, pos);
    sendHexHeader(p, type);
}

// A subpacket that was bad, or whose end never came: the sender is asked
// for the data again from where we are (attention first), until the limit.
uint8_t askDataAgain(ProtocolData& p) {
    if (p.BlockErrors < kDataErrorLimit) {
        sendAttention(p, p.Attention, sizeof p.Attention);
        return zrSendRpos;
    }
    sendCancel(p);
    ReportError(p, ecTooManyErrors);
    return zrError;
}

// The information behind ZFILE or ZSINIT did not arrive whole: ZNAK, and the
// offer is awaited again (a sender says header and subpacket again at once).
uint8_t askInfoAgain(ProtocolData& p) {
    sendHexPos(p, ZNAK, 0);
    p.HeaderState = 0;
    armReply(p, p.HandshakeWait);
    return zrWaitFile;
}

}  // namespace

int32_t ReceiveZmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (p.ZState == zrDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    const PortHandle h = p.PortHandle;

    for (;;) {
        if (stopRequested(p, msg, handle)) {
            // While waiting for the sender's "OO" every file is in: a line
            // that goes (a sender that exits and takes its tty with it) or
            // a cancel then is no failure of the batch.
            if (p.ZState == zrWaitOO) {
                p.ProtocolStatus = stOK;
                p.ZState = zrFinish;
            } else {
                p.ZState = zrError;
            }
        }
        if (handle != 0 && handle == p.StatusTimer) {
            stepStatus(p, handle);
            break;
        }
        stepStatus(p, handle);
        const bool data = handle != 0 && handle == p.AvailTrigger;
        const bool timeout = handle != 0 && handle == p.TimeoutTimer;

        switch (p.ZState) {
            case zrInit:
                if (p.BlockErrors == 0) {
                    // At the start (the open threw away whatever the sender
                    // had said) and on the sender's ZRQINIT: ready at once, a
                    // sender is waiting. After an error the line gets its
                    // pause before the next ZRINIT.
                    p.ZState = readyNow(p);
                    break;
                }
                p.CanCount = 0;
                p.TxHeader[0] = p.TxHeader[1] = p.TxHeader[2] = 0;
                p.TxHeader[3] = kReceiverFlags;
                armTimeout(p, kReadyDelayTicks);
                p.ZState = zrSendReady;
                break;

            case zrSendReady:
                if (handle == 0 && msg == 0) break;  // waits for an event
                p.ZState = readyNow(p);
                break;

            case zrWaitFile: {
                const HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::Timeout) {
                    // After the first time the line stays quiet long enough
                    // for a sender that drains our ZRINITs (kQuietReaskTicks).
                    p.ReaskEvery = std::max(p.ReaskEvery, kQuietReaskTicks);
                    if (reask(p)) {
                        sayReady(p, ZRINIT);
                        p.HeaderState = 0;  // a header cut short is no use now
                        break;
                    }
                }
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zrError;
                    break;
                }
                if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
                    p.ZState = noFileYet(p);
                    break;
                }
                if (ev != HeaderEvent::Complete) break;
                switch (p.RxType) {
                    case ZRQINIT:
                        p.ZState = zrInit;
                        break;
                    case ZSINIT:
                        p.BlockErrors = 0;
                        waitInfo(p);
                        if (p.HexHeader) {
                            p.SkipCount = 0;
                            p.ZState = zrSkipLineEnd;
                        } else {
                            p.ZState = zrGetSinit;
                        }
                        break;
                    case ZFILE:
                        p.TurnMs = platform::tickCountMs() - p.ReadySentMs;
                        p.ReadyFrame = ZRINIT;
                        p.ConvOption = p.RxHeader[3];
                        p.TransportOption = p.RxHeader[1];
                        if (!p.OptionOverride) {
                            p.FileMgmtOption = p.RxHeader[2];
                            if (p.FileMgmtOption == 0) p.FileMgmtOption = zfoWriteProtect;
                        }
                        p.BlockErrors = p.TotalErrors = 0;
                        waitInfo(p);
                        p.ZState = zrGetFileInfo;
                        break;
                    case ZFIN:
                    case ZCOMPL:
                        p.BlockErrors = 0;
                        p.ZState = zrSendFin;
                        break;
                    case ZFREECNT:
                        sendHexPos(p, ZACK, static_cast<int32_t>(freeSpace(p)));
                        armReply(p, p.HandshakeWait);
                        break;
                    case ZCOMMAND:
                        sendHexPos(p, ZNAK, 0);
                        armReply(p, p.HandshakeWait);
                        break;
                    case ZNAK:
                    case ZEOF:
                        // A sender that did not hear our ZRINIT whole (it
                        // says ZNAK, or its end again) waits for it: said
                        // again at once, within the same wait.
                        if (reask(p)) {
                            sayReady(p, ZRINIT);
                        } else {
                            p.ZState = noFileYet(p);
                        }
                        break;
                    default:
                        // Anything else (our own ZRINIT come back, a stray
                        // reply) changes nothing: the wait and its re-asks go on.
                        break;
                }
                break;
            }

            case zrGetFileInfo:
            case zrGetSinit:
                if (data) {
                    reask(p);  // bytes: the line is not silent
                    const int r = zmodemReadSubpacket(p);
                    if (r == kZReadCancel) {
                        p.ZState = zrError;
                    } else if (r == kZReadBad || r == kZReadLong) {
                        // The sender offers again at once on a ZNAK; a
                        // ZRINIT would first make it wait for a quiet line.
                        p.ZState = askInfoAgain(p);
                    } else if (r == kZReadDone) {
                        p.ZState = p.ZState == zrGetFileInfo ? zrAcceptFile : zrTakeSinit;
                    }
                } else if (timeout) {
                    // Silence inside the information: its end was lost and
                    // the sender waits for an answer. Counted once the whole
                    // wait is over.
                    if (!reask(p)) {
                        oneMoreError(p);
                        if (p.BlockErrors > p.HandshakeRetry) {
                            ReportError(p, ecTooManyErrors);
                            p.ZState = zrFinish;
                            break;
                        }
                    }
                    p.ZState = askInfoAgain(p);
                }
                break;

            case zrTakeSinit: {
                // The attention string is bounded by its field, whatever
                // the subpacket held.
                const size_t n = std::min<size_t>(p.DataCount, sizeof p.Attention - 1);
                std::memcpy(p.Attention, p.DataBlock.data(), n);
                p.Attention[n] = 0;
                p.EscapeAll = (p.RxHeader[3] & kEscCtl) != 0;
                sendHexPos(p, ZACK, 0);
                // A lost ZACK, or a lost offer after it, is asked for again.
                p.HeaderState = 0;
                armReply(p, p.HandshakeWait);
                p.ZState = zrWaitFile;
                break;
            }

            case zrSkipLineEnd:
                if (data) {
                    reask(p);
                    uint8_t c;
                    while (p.SkipCount < 2 && rawByte(p, c)) ++p.SkipCount;
                    if (p.SkipCount >= 2) p.ZState = zrGetSinit;
                } else if (timeout && reask(p)) {
                    p.ZState = askInfoAgain(p);
                } else if (timeout) {
                    oneMoreError(p);
                    if (p.TotalErrors < p.HandshakeRetry) {
                        p.ZState = zrInit;
                    } else {
                        ReportError(p, ecTooManyErrors);
                        p.ZState = zrFinish;
                    }
                }
                break;

            case zrSendRpos:
                flushInput(p);
                sendHexPos(p, ZRPOS, p.FileOfs);
                p.BytesRemaining = std::max(p.SrcFileLen - p.FileOfs, 0);
                p.BytesTransferred = p.FileOfs;
                p.HeaderState = 0;
                p.Garbage = 0;
                armReply(p, p.HandshakeWait, rposReaskTicks(p));
                p.ZState = zrWaitData;
                break;

            case zrAcceptFile: {
                const std::string info(reinterpret_cast<const char*>(p.DataBlock.data()),
                                       std::min<size_t>(p.DataCount, p.DataBlock.size()));
                const int32_t named = zmodemParseFileInfo(p);
                if (!p.SkippedInfo.empty() && info == p.SkippedInfo) {
                    // The offer just skipped, again: our ZSKIP went astray.
                    // Skipped again, reported once.
                    p.ReadyFrame = ZSKIP;
                    p.ZState = readyNow(p);
                    break;
                }
                p.SkippedInfo.clear();
                p.ProtocolStatus = stOK;
                p.LogFileProc(p, lcReceiveStart);
                bool skip = named < 0;
                if (!skip) {
                    char name[kMaxPath];
                    std::memcpy(name, p.PathName, kMaxPath);
                    skip = !p.AcceptFileProc(p, name) || SetPathName(p, name) < 0;
                }
                if (!skip) {
                    p.PrepareWritingProc(p);
                    if (p.ProtocolError != 0) {
                        sendCancel(p);
                        p.ZState = zrError;
                        p.ForceStatus = 1;
                        break;
                    }
                    skip = !p.FileOpen || p.ProtocolStatus == stNoLocalFile ||
                           p.ProtocolStatus == stCantWriteFile;
                }
                p.ForceStatus = 1;
                if (skip) {
                    // The owner reads the status with the log: a name that
                    // is not safe is refused, any other skip is a choice.
                    p.ReadyFrame = ZSKIP;
                    if (named < 0)
                        p.ProtocolStatus = stFileRejected;
                    else if (p.ProtocolStatus != stNoLocalFile &&
                             p.ProtocolStatus != stCantWriteFile)
                        p.ProtocolStatus = stSkipFile;
                    p.LogFileProc(p, lcReceiveSkip);
                    p.ProtocolStatus = stSkipFile;
                    p.SkippedInfo = info.empty() ? std::string(1, '\0') : info;
                    p.ZState = readyNow(p);
                    break;
                }
                platform::newTimer(p.Timer, 0);
                p.TimerStarted = 1;
                p.BlockErrors = 0;
                p.ZState = zrSendRpos;
                break;
            }

            case zrWaitData:
            case zrWaitEof: {
                HeaderEvent ev = headerEvent(p, handle);
                if (ev == HeaderEvent::None) {
                    // Bytes that are no header yet: the line is not silent.
                    if (data) reask(p);
                    // A stream of data and no header in it: the sender has
                    // not seen our ZRPOS, or its ZDATA was lost.
                    if (p.Garbage <= garbageLimit(p)) break;
                    ev = HeaderEvent::Bad;
                }
                // Each silence that lasts makes the next wait longer.
                if (ev == HeaderEvent::Timeout)
                    p.ReaskEvery = std::min(p.ReaskEvery * 2, kDataReaskTicks);
                if (ev == HeaderEvent::Timeout && reask(p)) {
                    sendHexPos(p, ZRPOS, p.FileOfs);
                    p.HeaderState = 0;  // a header cut short is no use now
                    p.Garbage = 0;
                    break;
                }
                if (ev == HeaderEvent::Cancel) {
                    p.ZState = zrError;
                    break;
                }
                if (ev == HeaderEvent::Bad || ev == HeaderEvent::Timeout) {
                    oneMoreError(p);
                    if (p.BlockErrors <= p.HandshakeRetry) {
                        p.ZState = zrSendRpos;
                    } else {
                        sendCancel(p);
                        ReportError(p, ecTooManyErrors);
                        p.ZState = zrError;
                    }
                    break;
                }
                p.Garbage = 0;
                armReply(p, p.HandshakeWait, kDataReaskTicks);
                switch (p.RxType) {
                    case ZDATA:
                        // After a frame's end a sender may begin a new frame
                        // where it left off (it does after a garbled reply).
                        if (p.RxPos == p.FileOfs) {
                            zmodemStartSubpacket(p);
                            p.ZState = zrGetData;
                        } else {
                            p.ZState = dataErrorRule(p);
                        }
                        break;
                    case ZNAK:
                        if (p.ZState != zrWaitData) {
                            p.ZState = dataErrorRule(p);
                            break;
                        }
                        oneMoreError(p);
                        if (p.BlockErrors > kDataErrorLimit) {
                            sendCancel(p);
                            ReportError(p, ecTooManyErrors);
                            p.ZState = zrError;
                        } else {
                            p.ZState = zrSendRpos;
                        }
                        break;
                    case ZFILE:
                        p.ZState = p.ZState == zrWaitData ? zrSendRpos : dataErrorRule(p);
                        break;
                    case ZEOF:
                        if (p.ZState == zrWaitData && p.RxPos != p.FileOfs) {
                            // An end sent before our ZRPOS reached the
                            // sender: the ZDATA it answers with is on its
                            // way, and a ZRPOS now (with the flush before
                            // it) would throw that away too. A sender that
                            // really waits at the end hears a ZRPOS when
                            // the line stays silent.
                            break;
                        }
                        // The end counts only where our data ends, after a
                        // frame end as well as straight after the header.
                        p.ProtocolStatus = stEndFile;
                        p.ShowStatusProc(p, 0);
                        p.ZState = zrCheckEof;
                        break;
                    default:
                        p.ZState = dataErrorRule(p);
                        break;
                }
                break;
            }

            case zrGetData:
                if (data) {
                    armReply(p, p.HandshakeWait, kDataReaskTicks);
                    const int r = zmodemReadSubpacket(p);
                    if (r == kZReadMore) break;
                    if (r == kZReadCancel) {
                        p.ZState = zrError;
                        break;
                    }
                    if (r == kZReadBad || r == kZReadLong) {
                        p.ZState = askDataAgain(p);
                        break;
                    }
                    const uint16_t end = p.SaveStatus;
                    if (p.WriteBlockProc(p, p.DataBlock.data(), p.DataCount)) {
                        sendCancel(p);
                        p.ZState = zrError;
                        break;
                    }
                    p.FileOfs += p.DataCount;
                    p.BytesTransferred += p.DataCount;
                    p.BytesRemaining = std::max(p.BytesRemaining - p.DataCount, 0);
                    p.BlockErrors = 0;
                    if (end == stGotCrcE) {
                        p.HeaderState = 0;
                        p.ZState = zrWaitEof;
                    } else if (end == stGotCrcW) {
                        sendHexPos(p, ZACK, p.FileOfs);
                        p.ZState = zrWaitData;
                    } else if (end == stGotCrcQ) {
                        sendHexPos(p, ZACK, p.FileOfs);
                    }
                    zmodemStartSubpacket(p);
                } else if (timeout && reask(p)) {
                    // Silence inside a subpacket: its end was lost, and the
                    // sender waits at the end of the file. Asked for again.
                    sendAttention(p, p.Attention, sizeof p.Attention);
                    flushInput(p);
                    sendHexPos(p, ZRPOS, p.FileOfs);
                    p.HeaderState = 0;
                    p.Garbage = 0;
                    p.ZState = zrWaitData;
                } else if (timeout) {
                    oneMoreError(p);
                    p.ZState = askDataAgain(p);
                }
                break;

            case zrCheckEof:
                if (p.FileOfs == p.RxPos)
                    p.ZState = finishFile(p);
                else
                    p.ZState = zrSendRpos;
                break;

            case zrSendFin:
                sendHexPos(p, ZFIN, p.FileOfs);
                armTimeout(p, p.FinishWait);
                p.OCount = 0;
                p.ZState = zrWaitOO;
                break;

            case zrWaitOO:
                if (data) {
                    uint8_t c;
                    while (p.ZState == zrWaitOO && peekGoodbye(p, c)) {
                        if (c == 'O') {
                            goodbyeByte(p, c);
                            if (++p.OCount >= 2) {
                                p.ProtocolStatus = stOK;
                                p.ZState = zrFinish;
                            }
                        } else if (c == '\r' || c == '\n' || c == 0x8A || c == 0x8D ||
                                   c == 0x11 || c == 0x91) {
                            goodbyeByte(p, c);  // the tail of the sender's last header
                        } else if (c == ZPAD) {
                            // The sender says ZFIN again: ours was lost, and
                            // it waits for another. FinishRetry counts our
                            // own time-outs; a sender asking is answered as
                            // often as a sender asks (kFinRetries), or it
                            // waits its whole time-out before it exits.
                            flushInput(p);
                            oneMoreError(p);
                            p.ZState = p.BlockErrors < std::max(p.FinishRetry, kFinRetries)
                                           ? zrSendFin
                                           : zrFinish;
                            p.ProtocolStatus = stOK;
                        } else {
                            // The host talks again: a sender on a pseudo-terminal
                            // flushes its tty as it exits and the "OO" goes with
                            // it. Every file is in, and these bytes (the host's
                            // prompt) are the terminal's.
                            p.OCount = 2;
                            p.ProtocolStatus = stOK;
                            p.ZState = zrFinish;
                        }
                    }
                } else if (timeout) {
                    oneMoreError(p);
                    // FinishRetry ZFINs in all (at least the first one).
                    if (p.BlockErrors < p.FinishRetry) {
                        p.ZState = zrSendFin;
                    } else {
                        // Every file is in; only the sender's goodbye is missing.
                        p.ProtocolStatus = stOK;
                        p.ZState = zrFinish;
                    }
                }
                break;

            case zrError:
                if (p.FileOpen) {
                    ZmodemFinishWriting(p);
                    p.LogFileProc(p, lcReceiveFail);
                }
                if (PortOutUsed(h) > 0) {
                    armTimeout(p, p.TransmitTimeout);
                    armOutUsed(p, 0);
                    p.ZState = zrDrain;
                } else {
                    p.ZState = zrFinish;
                }
                break;

            case zrDrain:
                if (msg == 0 && handle == 0) break;
                p.ZState = zrFinish;
                break;

            case zrFinish:
                ShowLastStatus(p);
                // After the goodbye the line is the terminal's again.
                if (p.OCount >= 2)
                    p.ZInPos = p.ZInLen = 0;
                else
                    flushInput(p);
                p.ZState = zrDone;
                FinishProtocol(p);
                return 1;

            default:
                return 1;
        }

        msg = 0;
        if (p.ProtocolStatus == stTimeout || p.ProtocolStatus == stBlockCheckError ||
            p.ProtocolStatus == stLongPacket)
            p.ProtocolStatus = stOK;
        const uint8_t s = p.ZState;
        if (s == zrInit || s == zrTakeSinit || s == zrSendRpos || s == zrAcceptFile ||
            s == zrCheckEof || s == zrSendFin || s == zrError || s == zrFinish) {
            handle = 0;
            continue;
        }
        if (s == zrSendReady || s == zrDrain || s == zrDone) break;
        if (charsWaiting(p)) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return p.ZState == zrDone ? 1 : 0;
}

}  // namespace tvx
