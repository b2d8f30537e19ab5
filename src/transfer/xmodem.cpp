// The Xmodem machines (threads and lock: see xmodem.h).
#include "transfer/xmodem.h"

#include <algorithm>
#include <cstring>

#include "engine/errors.h"

namespace tvx {

// ---------------------------------------------------------------- settings

namespace {

bool isXmodemType(uint16_t t) {
    return t >= ptXmodem && t <= ptXmodem1KG;
}
bool isYmodemType(uint16_t t) {
    return t == ptYmodem || t == ptYmodemG;
}

}  // namespace

// Derives ProtocolType from the mode flags. A Ymodem record stays Ymodem and only GMode picks
// plain or G. Otherwise no CRC gives plain Xmodem, CRC without 1K gives XmodemCRC, and 1K gives 1K
// or 1KG by GMode. Example: CRCMode 1, OneKMode 1, GMode 0 gives ptXmodem1K. The setters below
// call it last, so the type always follows the flags they leave.
void xmodemRecomputeType(ProtocolData& p) {
    if (isYmodemType(p.ProtocolType)) {
        p.ProtocolType = p.GMode ? ptYmodemG : ptYmodem;
    } else if (!p.CRCMode) {
        p.ProtocolType = ptXmodem;
    } else if (!p.OneKMode) {
        p.ProtocolType = ptXmodemCRC;
    } else {
        p.ProtocolType = p.GMode ? ptXmodem1KG : ptXmodem1K;
    }
}

// Only plain Xmodem and XmodemCRC may turn CRC on or off. The 1K, 1KG and Ymodem types keep CRC on
// whatever is asked. Any other protocol gets ecBadProtocolFunction and the record is left as it
// was.
int32_t SetCRCMode(ProtocolData& p, bool on) {
    if (p.ProtocolType == ptXmodem || p.ProtocolType == ptXmodemCRC)
        p.CRCMode = on;
    else if (isXmodemType(p.ProtocolType) || isYmodemType(p.ProtocolType))
        p.CRCMode = 1;
    else
        return ecBadProtocolFunction;
    // The block check follows CRCMode: CRC-16 (two trailer bytes) or the one-byte checksum.
    p.BlockCheckMethod = p.CRCMode ? bcmCrc16 : bcmChecksum;
    xmodemRecomputeType(p);
    return 0;
}

// 1K blocks start with STX and carry 1024 data bytes, and they force CRC. Turning 1K off returns
// to 128-byte SOH blocks but leaves CRCMode as it was.
int32_t SetOneKMode(ProtocolData& p, bool on) {
    if (!isXmodemType(p.ProtocolType) && !isYmodemType(p.ProtocolType))
        return ecBadProtocolFunction;
    p.OneKMode = on;
    if (on) {
        p.BlockLen = 1024;
        p.StartChar = cSTX;
        p.CRCMode = 1;
        p.BlockCheckMethod = bcmCrc16;
    } else {
        p.BlockLen = 128;
        p.StartChar = cSOH;
    }
    xmodemRecomputeType(p);
    return 0;
}

// Streaming (G) sends blocks without waiting for replies, so it drops the turn delay and forces
// 1K, and with it CRC, through SetOneKMode. Turning G off restores the turn delay and the
// block-error limit, which the handshake sets to 0 for streaming.
int32_t SetGMode(ProtocolData& p, bool on) {
    if (!isXmodemType(p.ProtocolType) && !isYmodemType(p.ProtocolType))
        return ecBadProtocolFunction;
    p.GMode = on;
    if (on) {
        p.TurnDelay = 0;
        SetOneKMode(p, true);
    } else {
        p.TurnDelay = kXmodemTurnDelay;
        p.MaxBlockErrors = kXmodemMaxBlockErrors;
    }
    xmodemRecomputeType(p);
    return 0;
}

// Starts from plain Xmodem with every mode off, then applies the setters in order: CRC, then 1K
// (which forces CRC), then G (which forces 1K). Example: crc false, oneK false, g true ends with
// all three flags set and type ptXmodem1KG. The timing defaults are set afterwards, and the
// default file hooks are installed last.
int32_t InitXmodem(ProtocolData& p, bool crc, bool oneK, bool g) {
    p.ProtocolType = ptXmodem;
    p.CRCMode = p.OneKMode = p.GMode = 0;
    SetCRCMode(p, crc);
    SetOneKMode(p, oneK);
    SetGMode(p, g);
    p.BlockWait = kXmodemBlockWait;
    p.MaxBlockErrors = kXmodemMaxBlockErrors;
    p.Overhead = kXmodemOverhead;
    p.TurnDelay = kXmodemTurnDelay;
    // With FinishWait 0, streamEndWait works out the end-of-stream wait from the buffer size and
    // the line speed.
    p.FinishWait = 0;
    installDefaultFileHooks(p);
    return 0;
}

// ---------------------------------------------------------------- shared parts

void sendXmodemCancel(ProtocolData& p) {
    // Three CANs, then three backspaces for a receiver that echoes them. Output is flushed first
    // so the cancel is not queued behind block data still waiting to go.
    static const uint8_t seq[] = {cCAN, cCAN, cCAN, cBS, cBS, cBS};
    PortFlushOut(p.PortHandle);
    PortPutBlock(p.PortHandle, seq, sizeof seq);
    p.ForceStatus = 1;
}

// cancelOrCarrier reports a cancel or a carrier loss, or 0. Only a local cancel puts the CAN
// sequence on the line; either status is stored, and a true return tells the step to go to its
// finished state.
bool xmodemStopRequested(ProtocolData& p, uint32_t msg, uint16_t handle, bool anyCarrierEvent) {
    const uint16_t st = cancelOrCarrier(p, msg, handle, anyCarrierEvent);
    if (!st) return false;
    if (st == stCancelRequested) sendXmodemCancel(p);
    p.ProtocolStatus = st;
    return true;
}

// Counts handshake attempts. With HandshakeRetry 10, attempts 1 to 10 arm a HandshakeWait and the
// 11th reports ecTimeout and returns false. Every attempt after the first counts as a block error.
bool xmodemHandshakeAttempt(ProtocolData& p) {
    ++p.HandshakeAttempt;
    if (p.HandshakeAttempt > p.HandshakeRetry) {
        ReportError(p, ecTimeout);
        return false;
    }
    armTimeout(p, p.HandshakeWait);
    if (p.HandshakeAttempt > 1) {
        ++p.BlockErrors;
        ++p.TotalErrors;
        p.ForceStatus = 1;
    }
    return true;
}

// The receiver's first character picks the block check. A NAK asks for checksums, cCrcRequest for
// CRC-16, and cStreamRequest for CRC-16 with streaming. A CAN or any other byte fails with a
// status; on success the type is recomputed from the new flags.
bool xmodemHandshakeRule(ProtocolData& p, uint8_t c) {
    bool ok = true;
    switch (c) {
        case cNAK:
            p.BlockCheckMethod = bcmChecksum;
            p.CRCMode = 0;
            break;
        case cCrcRequest:
            p.BlockCheckMethod = bcmCrc16;
            p.CRCMode = 1;
            p.ForceStatus = 1;
            break;
        case cStreamRequest:
            p.BlockCheckMethod = bcmCrc16;
            p.CRCMode = 1;
            p.GMode = 1;
            p.ForceStatus = 1;
            break;
        case cCAN:
            p.ProtocolStatus = stCancelRequested;
            ok = false;
            break;
        default:
            p.ProtocolStatus = stProtocolError;
            ok = false;
            break;
    }
    if (ok) xmodemRecomputeType(p);
    return ok;
}

// Frames one block: start character, block number, its complement, BlockLen data bytes, then the
// CRC high byte first or the one-byte checksum. Past the error limit, a 1K block falls back once
// to 128-byte blocks with its error count cleared. A 128-byte block past the limit cancels the
// transfer instead.
bool sendXmodemBlock(ProtocolData& p, const uint8_t* data) {
    if (p.BlockErrors > p.MaxBlockErrors) {
        if (p.OneKMode && p.BlockLen == 1024) {
            p.BlockLen = 128;
            p.StartChar = cSOH;
            p.BlockErrors = 0;
        } else {
            sendXmodemCancel(p);
            ReportError(p, ecTooManyErrors);
            return false;
        }
    }
    // Room for the largest frame: 3 header bytes, 1024 data bytes and a 2-byte CRC.
    uint8_t buf[3 + 1024 + 2];
    buf[0] = p.StartChar;
    // Only the low 8 bits of the 16-bit block number go on the line. Example: BlockNum 0x0101
    // sends 0x01 with complement 0xFE.
    buf[1] = static_cast<uint8_t>(p.BlockNum);
    buf[2] = static_cast<uint8_t>(~p.BlockNum);
    std::memcpy(buf + 3, data, p.BlockLen);
    size_t n = 3u + p.BlockLen;
    if (p.CRCMode) {
        const uint16_t crc = blockCrc16(data, p.BlockLen);
        buf[n++] = static_cast<uint8_t>(crc >> 8);
        buf[n++] = static_cast<uint8_t>(crc);
    } else {
        uint16_t sum = 0;
        for (uint16_t i = 0; i < p.BlockLen; ++i) sum = updateChecksum(data[i], sum);
        buf[n++] = static_cast<uint8_t>(sum);
    }
    const int32_t r = PortPutBlock(p.PortHandle, buf, static_cast<uint16_t>(n));
    if (r < 0) {
        ReportError(p, r);
        return false;
    }
    return true;
}

// Counts one receive error and returns true once BlockErrors passes MaxBlockErrors, with
// ecTooManyErrors reported. With MaxBlockErrors 0 (streaming), the first error ends the file.
bool xmodemCountError(ProtocolData& p) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    if (p.BlockErrors > p.MaxBlockErrors) {
        ReportError(p, ecTooManyErrors);
        p.ProtocolStatus = stProtocolError;
        p.ForceStatus = 1;
        return true;
    }
    return false;
}

bool xmodemMoreBehind(const ProtocolData& p) {
    // The check of a bad block flushed the input; anything here since came
    // behind the block.
    return PortCharReady(p.PortHandle);
}

// Reads waiting bytes until a block starts. It returns 1 at a SOH or STX (BlockLen set, collection
// reset), 2 after a second EOT in a row, 3 after three CANs in a row, and 4 at noise when
// noiseStops. It returns 0 when the input runs dry. BlockErrors is cleared at each scan.
int xmodemScanBlockStart(ProtocolData& p, bool noiseStops) {
    p.ProtocolStatus = stOK;
    p.BlockErrors = 0;
    uint8_t c;
    while (PortCharReady(p.PortHandle) && PortGetChar(p.PortHandle, c) == 0) {
        switch (c) {
            case cSOH:
            case cSTX:
                // A block begins: an EOT or CAN before it was noise, and the
                // next ones must come in a row again to count.
                p.EotCount = p.CanCount = 0;
                p.BlockLen = c == cSOH ? 128 : 1024;
                p.RcvCount = 0;
                return 1;
            case cEOT:
                // A sender's EOT is followed by silence; one with more bytes
                // behind it is noise, and answering it would make the sender
                // resend a block the receiver then takes twice.
                if (PortCharReady(p.PortHandle)) {
                    p.ProtocolStatus = stProtocolError;
                    p.EotCount = p.CanCount = 0;
                    break;
                }
                p.CanCount = 0;
                // The first EOT is NAKed, because a real sender repeats its EOT. The second in a
                // row is ACKed and ends the file. A single EOT followed by silence is accepted by
                // the timeout branch of rxWaitBlockStart.
                if (++p.EotCount == 1) {
                    PortPutChar(p.PortHandle, cNAK);
                    armTimeout(p, p.BlockWait);
                } else {
                    PortPutChar(p.PortHandle, cACK);
                    p.ProtocolStatus = stEndFile;
                    return 2;
                }
                break;
            case cCAN:
                p.EotCount = 0;
                // Only three CANs with no block start or EOT between them cancel; an EOT also
                // clears the CAN count.
                if (++p.CanCount >= 3) {
                    sendXmodemCancel(p);
                    p.ProtocolStatus = stCancelRequested;
                    return 3;
                }
                break;
            default:
                p.ProtocolStatus = stProtocolError;
                p.ForceStatus = 1;
                p.EotCount = 0;
                p.CanCount = 0;
                // Scanning on would take a SOH or STX inside the rest of a
                // broken block for a block start.
                if (noiseStops) return 4;
                break;
        }
    }
    return 0;
}

// Ticks of line silence that end a wait for more of a block. The time for 32 characters at ActCPS
// is rounded up to 55 ms units, plus one, with at least 2. Example: ActCPS 120 gives 32000/120 =
// 266 ms, (266+54)/55 = 5, plus 1 makes 6 ticks; at 960 cps the result is 2. In G mode the wait is
// half a BlockWait instead, so 91 gives 45.
uint16_t xmodemQuietWait(const ProtocolData& p) {
    // A streaming receiver cannot ask again, so it gives a slow line (flow
    // control, an error-correcting modem) its time before it gives up.
    if (p.GMode) return static_cast<uint16_t>(std::max(p.BlockWait / 2, 1));
    constexpr int32_t kQuietTicks = 2;
    constexpr int32_t kQuietChars = 32;
    int32_t ticks = kQuietTicks;
    if (p.ActCPS > 0)
        ticks = std::max<int32_t>(ticks, (kQuietChars * 1000 / p.ActCPS + 54) / 55 + 1);
    return static_cast<uint16_t>(ticks);
}

// Drops the input and counts purges since the last good block (cleared when a block is accepted).
// More than kXmodemMaxPurges cancels the transfer. Otherwise the answer is kept in ReplyChar, and
// PurgeLimit caps the whole purge at one block wait.
bool xmodemStartPurge(ProtocolData& p, uint8_t ask) {
    PortFlushIn(p.PortHandle);
    if (++p.PurgeCount > kXmodemMaxPurges) {
        sendXmodemCancel(p);
        ReportError(p, ecTooManyErrors);
        p.ProtocolStatus = stProtocolError;
        p.ForceStatus = 1;
        return false;
    }
    p.ReplyChar = ask;
    p.ForceStatus = 1;
    // A line that never goes quiet is answered after a block wait anyway.
    platform::newTimer(p.PurgeLimit, p.BlockWait);
    armTimeout(p, xmodemQuietWait(p));
    return true;
}

// Returns true once the answer has gone out. A timeout with bytes waiting counts as data. Data
// before PurgeLimit expires is dropped and the quiet wait re-armed. A quiet timeout, or data after
// PurgeLimit has expired, flushes the input and sends ReplyChar.
bool xmodemPurgeStep(ProtocolData& p, bool data, bool timeout) {
    if (timeout && PortCharReady(p.PortHandle)) data = true;
    if (data && !platform::timerExpired(p.PurgeLimit)) {
        PortFlushIn(p.PortHandle);
        armTimeout(p, xmodemQuietWait(p));
        return false;
    }
    if (!timeout && !data) return false;
    PortFlushIn(p.PortHandle);
    PortPutChar(p.PortHandle, p.ReplyChar);
    return true;
}

// Gathers the bytes after the start character into buf at RcvCount, taking no more than the block
// still needs so later bytes stay for the next scan. Example: 1K with CRC wants 1024 + 4 = 1028
// bytes, and 128 with checksum wants 131. A failed read leaves RcvCount unchanged.
bool xmodemCollect(ProtocolData& p, uint8_t* buf) {
    // Number, complement, data and check: TrailerLen counts all but the data.
    const uint16_t want = static_cast<uint16_t>(p.BlockLen + p.TrailerLen);
    const int32_t avail = PortInUsed(p.PortHandle);
    const uint16_t need = static_cast<uint16_t>(want - p.RcvCount);
    const uint16_t n = static_cast<uint16_t>(std::min<int32_t>(avail, need));
    if (n > 0 && PortGetBlock(p.PortHandle, buf + p.RcvCount, n) == 0)
        p.RcvCount = static_cast<uint16_t>(p.RcvCount + n);
    return p.RcvCount >= want;
}

// buf holds number, complement, data, then the check. A bad check or complement counts an error
// and flushes the input for a resend. The previous block number is a duplicate: it is ACKed but
// neither counted nor written. The expected number is accepted; any other number cancels with a
// sequence error.
void xmodemCheckBlock(ProtocolData& p, const uint8_t* buf) {
    const uint8_t num = buf[0], comp = buf[1];
    const uint8_t* data = buf + 2;
    const uint8_t* trailer = data + p.BlockLen;
    bool good;
    if (p.CRCMode) {
        const uint16_t crc = blockCrc16(data, p.BlockLen);
        good =
            trailer[0] == static_cast<uint8_t>(crc >> 8) && trailer[1] == static_cast<uint8_t>(crc);
    } else {
        uint16_t sum = 0;
        for (uint16_t i = 0; i < p.BlockLen; ++i) sum = updateChecksum(data[i], sum);
        good = trailer[0] == static_cast<uint8_t>(sum);
    }
    // A damaged complement is line noise like a damaged check: the block is
    // asked for again rather than the transfer given up.
    if (!good || static_cast<uint8_t>(~num) != comp) {
        ++p.BlockErrors;
        ++p.TotalErrors;
        PortFlushIn(p.PortHandle);
        p.ProtocolStatus = stBlockCheckError;
        return;
    }
    // Numbers are compared by their low byte. Example: with BlockNum 256 the expected byte is 0x00
    // and a duplicate is 0xFF. Block 0 has no previous block, so the duplicate test is skipped for
    // it.
    if (p.BlockNum != 0 && num == static_cast<uint8_t>(p.BlockNum - 1)) {
        p.ReplyChar = cACK;
        p.BlockErrors = 0;
        p.ProtocolStatus = stDuplicateBlock;
        return;
    }
    if (num == static_cast<uint8_t>(p.BlockNum)) {
        p.PurgeCount = 0;
        p.ReplyChar = cACK;
        ++p.BlockNum;
        p.BytesTransferred += p.BlockLen;
        // The remaining count stops at 0, since a padded last block can run past the announced
        // length.
        p.BytesRemaining = std::max(p.BytesRemaining - p.BlockLen, 0);
        p.BlockErrors = 0;
        p.ProtocolError = 0;
        p.ProtocolStatus = stOK;
        p.ForceStatus = 1;
        // The whole block is written, so the padding of a last block reaches the write hook too.
        p.LastBlockSize = p.BlockLen;
        return;
    }
    sendXmodemCancel(p);
    p.ProtocolStatus = stSequenceError;
    ReportError(p, ecSequenceError);
}

// ---------------------------------------------------------------- sender

void PrepareTransmitXmodem(ProtocolData& p) {
    // Gets the first name from NextFileProc before any step runs. With none, the transfer records
    // ecNoMatchingFiles unless an error is already set. The input is flushed so stale bytes are
    // not read as the handshake.
    ResetStatus(p);
    ShowFirstStatus(p);
    char name[kMaxPath];
    if (!p.NextFileProc(p, name)) {
        ShowLastStatus(p);
        // Nothing to send is an error the owner hears of at finish.
        if (p.ProtocolError == 0) p.ProtocolError = ecNoMatchingFiles;
        return;
    }
    SetPathName(p, name);
    p.TimerStarted = 0;
    p.ForceStatus = 1;
    p.XState = txInitial;
    p.DataBlock.clear();
    PortFlushIn(p.PortHandle);
}

namespace {

// Advances by the size just framed, so after a 1K-to-128 fallback FileOfs moves by 128.
void countAcknowledged(ProtocolData& p) {
    p.ProtocolStatus = stOK;
    p.BytesTransferred += p.BlockLen;
    p.BytesRemaining = std::max(p.BytesRemaining - p.BlockLen, 0);
    ++p.BlockNum;
    p.FileOfs += p.BlockLen;
}

// The file's data has all been acknowledged: LastBlock alone is not enough
// once a 1K block has fallen back to 128-byte pieces.
bool fileDone(const ProtocolData& p) {
    return p.LastBlock && p.FileOfs >= p.SrcFileLen;
}

// The largest frame is 3 + BlockLen + 2 bytes, so BlockLen + 5 free bytes always hold it.
// TransmitTimeout bounds the wait for that room.
void waitForRoom(ProtocolData& p) {
    p.ProtocolError = 0;
    armTimeout(p, p.TransmitTimeout);
    armOutFree(p, static_cast<uint16_t>(p.BlockLen + 5));
    p.XState = txWaitFreeSpace;
}

bool roomNow(const ProtocolData& p) {
    return PortOutFree(p.PortHandle) >= p.BlockLen + 5;
}

// The wait for a streamed file to drain before the EOT. A nonzero FinishWait is used as it is.
// Otherwise the time to fill the port's input buffer at ActCPS (18.2 ticks a second) plus a
// BlockWait is doubled, capped at 0xFFFF. Example: a 4096-byte buffer at 960 cps gives 4 seconds,
// so 72 ticks; plus 91 makes 163, doubled to 326.
uint16_t streamEndWait(const ProtocolData& p) {
    if (p.FinishWait) return p.FinishWait;
    const int32_t inSize = PortInUsed(p.PortHandle) + PortInFree(p.PortHandle);
    const int32_t cps = std::max<int32_t>(p.ActCPS, 1);
    return static_cast<uint16_t>(
        std::min<int32_t>(((inSize / cps) * 182 / 10 + p.BlockWait) * 2, 0xFFFF));
}

}  // namespace

// One step of the sender. It finds the record, holds its Lock, and runs the state machine until a
// state needs a new event; it returns 1 once the transfer is over. Under pmNested the cancel test
// is skipped and the caller finishes the protocol.
int32_t TransmitXmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    const bool nested = msg == pmNested;
    if (p.XState == txDone) return 1;
    // An avail-trigger message is mapped to the record's trigger so the data test below matches
    // it.
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    const PortHandle h = p.PortHandle;

    for (;;) {
        const bool data = handle == p.AvailTrigger && PortCharReady(h);
        if (!nested) {
            if (xmodemStopRequested(p, msg, handle, false)) {
                p.XState = txFinished;
                p.ForceStatus = 1;
            }
        }
        stepStatus(p, handle);
        // A handle of 0 marks a pass without an event, so only the real timeout timer counts.
        const bool timeout = handle != 0 && handle == p.TimeoutTimer;
        uint8_t c = 0;

        switch (p.XState) {
            case txInitial:
                try {
                    p.DataBlock.assign(kXmodemTxBlockSize, 0);
                } catch (const std::bad_alloc&) {
                    ReportError(p, ecOutOfMemory);
                    p.XState = txFinished;
                    break;
                }
                p.LogFileProc(p, lcTransmitStart);
                p.ProtocolStatus = stHandshake;
                p.ForceStatus = 1;
                // The read hook opens the file and signals failure by ProtocolError or by FileOpen
                // staying 0. Xmodem numbers its first block 1.
                p.PrepareReadingProc(p);
                if (p.ProtocolError == 0 && p.FileOpen) {
                    p.BlockNum = 1;
                    p.HandshakeAttempt = 0;
                    p.XState = xmodemHandshakeAttempt(p) ? txWaitHandshake : txFinished;
                } else {
                    p.XState = txFinished;
                }
                break;

            case txWaitHandshake:
                if (data && PortGetChar(h, c) == 0) {
                    if (xmodemHandshakeRule(p, c)) {
                        // Repeats of the handshake character are not replies
                        // to the first block.
                        PortFlushIn(h);
                        // The transfer clock starts at the handshake, and the CPS figures are
                        // measured from here.
                        platform::newTimer(p.Timer, 0);
                        p.TimerStarted = 1;
                        p.FileOfs = 0;
                        p.BlockErrors = p.TotalErrors = 0;
                        // A streaming receiver cannot ask for a resend, so any error ends the
                        // file.
                        if (p.GMode) p.MaxBlockErrors = 0;
                        p.ProtocolStatus = stOK;
                        p.XState = txGetBlock;
                    } else if (p.ProtocolStatus == stCancelRequested) {
                        p.XState = txFinished;
                    } else if (!xmodemHandshakeAttempt(p)) {
                        p.XState = txFinished;
                    }
                } else if (timeout) {
                    if (!xmodemHandshakeAttempt(p)) p.XState = txFinished;
                }
                break;

            case txGetBlock:
                p.LastBlockSize = p.BlockLen;
                p.BlockErrors = 0;
                // The read hook may shrink LastBlockSize and says whether this block is the last.
                // A size of 0 means nothing is left, and txSendBlock goes straight to the EOT.
                p.LastBlock = p.ReadBlockProc(p, p.DataBlock.data(), p.LastBlockSize);
                waitForRoom(p);
                break;

            case txWaitFreeSpace:
                if ((handle != 0 && handle == p.OutFreeTrigger) || roomNow(p)) {
                    p.XState = txSendBlock;
                } else if (timeout) {
                    ReportError(p, ecTimeout);
                    p.XState = txFinished;
                } else if (data && p.GMode) {
                    // While waiting for room in G mode, replies are drained from the input; only a
                    // CAN is acted on.
                    while (PortCharReady(h) && PortGetChar(h, c) == 0) {
                        if (c == cCAN) {
                            p.ProtocolStatus = stCancelRequested;
                            p.ForceStatus = 1;
                            p.XState = txFinished;
                            break;
                        }
                    }
                }
                break;

            case txSendBlock:
                if (p.LastBlockSize == 0) {
                    p.XState = txFirstEOT;
                    break;
                }
                // An error from the read hook cancels the transfer instead of sending the block.
                if (p.ProtocolError != 0) {
                    sendXmodemCancel(p);
                    p.XState = txFinished;
                    break;
                }
                if (!sendXmodemBlock(p, p.DataBlock.data())) {
                    PortFlushOut(h);
                    p.XState = txFinished;
                    break;
                }
                p.ForceStatus = 1;
                // Without streaming, the reply wait starts only once the block has left the output
                // buffer, with kDrainWaitTicks as a cap.
                if (!p.GMode) {
                    armTimeout(p, kDrainWaitTicks);
                    armOutUsed(p, 0);
                    p.XState = txDraining;
                    break;
                }
                // A streamed block counts as acknowledged once sent. A CAN or a NAK among the
                // replies stops the transfer.
                countAcknowledged(p);
                {
                    bool stop = false;
                    while (PortCharReady(h) && PortGetChar(h, c) == 0)
                        if (c == cCAN || c == cNAK) stop = true;
                    if (stop) {
                        p.ProtocolStatus = stCancelRequested;
                        PortFlushOut(h);
                        p.XState = txFinished;
                    } else if (fileDone(p)) {
                        // After the last streamed block, the EOT waits until the output has
                        // drained or streamEndWait runs out.
                        armTimeout(p, streamEndWait(p));
                        armOutUsed(p, 0);
                        p.XState = txEndDrain;
                    } else {
                        p.XState = txGetBlock;
                    }
                }
                break;

            case txDraining:
                // A reply can only follow the whole block, so one already here
                // means the block has gone.
                if ((handle != 0 && (handle == p.OutUsedTrigger || timeout)) || data) {
                    // One block wait for the reply. A receiver waits for the
                    // rest of a broken block for less than that (ours for half
                    // of it), so its NAK comes before we resend on our own.
                    armTimeout(p, p.BlockWait);
                    p.XState = txReplyPending;
                }
                break;

            case txReplyPending:
                if (data && PortGetChar(h, c) == 0) {
                    if (c == cACK) {
                        countAcknowledged(p);
                        p.XState = fileDone(p) ? txFirstEOT : txGetBlock;
                    } else if (c == cCAN) {
                        p.ProtocolStatus = stCancelRequested;
                        PortFlushOut(h);
                        p.XState = txFinished;
                    } else {
                        // A NAK or other byte resends the same block. DataBlock still holds it and
                        // the path through txWaitFreeSpace reads nothing new, so sendXmodemBlock
                        // can fall back or cancel on the error count.
                        ++p.BlockErrors;
                        ++p.TotalErrors;
                        p.ProtocolStatus = c == cNAK ? stBlockCheckError : stProtocolError;
                        p.ForceStatus = 1;
                        // Replies still waiting belong to the block we resend.
                        PortFlushIn(h);
                        waitForRoom(p);
                    }
                } else if (timeout) {
                    // A receiver that has stopped answering must not keep us
                    // resending for ever: each resend counts as a block error.
                    ++p.BlockErrors;
                    ++p.TotalErrors;
                    p.ProtocolStatus = stTimeout;
                    p.ForceStatus = 1;
                    PortFlushIn(h);
                    waitForRoom(p);
                }
                break;

            case txEndDrain:
                if (handle != 0 && (handle == p.OutUsedTrigger || timeout)) p.XState = txFirstEOT;
                break;

            case txFirstEOT:
                // A late duplicate reply must not pass for the EOT's answer.
                PortFlushIn(h);
                p.ProtocolStatus = stOK;
                p.BlockErrors = 0;
                p.EotNakCount = 0;
                PortPutChar(h, cEOT);
                // Every block has been answered, so the EOT leaves at once
                // and its answer needs no more than a block's.
                armTimeout(p, p.BlockWait);
                p.XState = txEotReply;
                break;

            // Repeats the EOT. Stray replies are counted against MaxBlockErrors; NAKs are counted
            // separately in EotNakCount.
            case txNextEOT:
                p.ProtocolStatus = stOK;
                PortPutChar(h, cEOT);
                armTimeout(p, p.BlockWait);
                if (p.BlockErrors > p.MaxBlockErrors) {
                    ReportError(p, ecTooManyErrors);
                    p.XState = txFinished;
                } else {
                    p.XState = txEotReply;
                }
                break;

            case txEotReply:
                if (data && PortGetChar(h, c) == 0) {
                    if (c == cACK) {
                        p.ProtocolStatus = stEndFile;
                        p.XState = txFinished;
                    } else if (c == cNAK) {
                        // The third NAK to an EOT ends the transfer with a cancel.
                        if (++p.EotNakCount >= 3) {
                            sendXmodemCancel(p);
                            ReportError(p, ecTooManyErrors);
                            p.XState = txFinished;
                        } else {
                            p.XState = txNextEOT;
                        }
                    } else if (c == cCAN) {
                        p.ProtocolStatus = stCancelRequested;
                        p.ForceStatus = 1;
                        p.XState = txFinished;
                    } else {
                        ++p.BlockErrors;
                        ++p.TotalErrors;
                        p.ProtocolStatus = stProtocolError;
                        p.XState = txNextEOT;
                    }
                } else if (timeout) {
                    // An EOT met by silence counts as a NAK does: a receiver
                    // that has gone (or whose ACK the line lost) ends the
                    // transfer after the third, with a time-out, since we
                    // cannot tell whether it had the whole file.
                    ++p.TotalErrors;
                    // Timeouts share the NAK count, so three unanswered EOTs end it.
                    if (++p.EotNakCount >= 3) {
                        p.ProtocolStatus = stTimeout;
                        ReportError(p, ecTimeout);
                        p.XState = txFinished;
                    } else {
                        p.XState = txNextEOT;
                    }
                }
                break;

            // Success needs stEndFile with no error. Any other end gets the error its status
            // stands for, or ecProtocolError. The file is closed and logged, and the state becomes
            // txDone so later events just return 1.
            case txFinished: {
                const bool ok = p.ProtocolStatus == stEndFile && p.ProtocolError == 0;
                if (!ok && p.ProtocolError == 0) {
                    const int32_t e = errorOfStatus(p.ProtocolStatus);
                    p.ProtocolError = e ? e : ecProtocolError;
                }
                if (!ok) PortFlushIn(h);
                p.FinishReadingProc(p);
                p.LogFileProc(p, ok ? lcTransmitOK : lcTransmitFail);
                // Swapping with an empty vector releases the memory, which clear alone would keep.
                std::vector<uint8_t>().swap(p.DataBlock);
                p.XState = txDone;
                if (nested) {
                    p.ShowStatusProc(p, 0);
                } else {
                    ShowLastStatus(p);
                    FinishProtocol(p);
                }
                return 1;
            }

            default:
                return 1;
        }

        // Go round again without a new event: computing states at once,
        // reading states while characters wait.
        msg = 0;
        // Loops again without an event while the state can move at once: computing states, room
        // already free, or a reading state with bytes waiting (given the avail handle). Otherwise
        // the step returns and waits for the next trigger.
        const uint8_t s = p.XState;
        if (s == txGetBlock || s == txSendBlock || s == txFirstEOT || s == txNextEOT ||
            s == txFinished) {
            handle = 0;
            continue;
        }
        if (s == txWaitFreeSpace && roomNow(p)) {
            handle = 0;
            continue;
        }
        const bool reads = s == txWaitHandshake || s == txReplyPending || s == txEotReply ||
                           s == txDraining || (s == txWaitFreeSpace && p.GMode);
        if (reads && PortCharReady(h)) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return p.XState == txDone ? 1 : 0;
}

// ---------------------------------------------------------------- receiver

void PrepareReceiveXmodem(ProtocolData& p) {
    // Only resets the record; the buffer, the file and the first handshake byte wait for the first
    // step.
    p.XState = rxInitial;
    p.DataBlock.clear();
    ResetStatus(p);
    ShowFirstStatus(p);
    p.ForceStatus = 0;
    p.TimerStarted = 0;
}

namespace {

// The answer to noise or a broken block: before the first block of the file
// the handshake character again (a NAK there would ask a sender for
// checksums), after it a NAK.
uint8_t askAgain(const ProtocolData& p) {
    // Before the first block has arrived, asking again repeats the handshake character. A NAK
    // there would ask the sender for checksums.
    if (p.BlockNum == 1 && p.BytesTransferred == 0)
        return p.GMode ? cStreamRequest : p.CRCMode ? cCrcRequest : cNAK;
    return cNAK;
}

// Frees the block buffer and marks the machine done. A nested run leaves the last status and the
// finish to its caller.
void endReceive(ProtocolData& p, bool nested) {
    std::vector<uint8_t>().swap(p.DataBlock);
    p.XState = rxDone;
    if (!nested) {
        ShowLastStatus(p);
        FinishProtocol(p);
    }
}

}  // namespace

// One step of the receiver, with the same lock, event mapping and loop as the sender.
int32_t ReceiveXmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    const bool nested = msg == pmNested;
    if (p.XState == rxDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    const PortHandle h = p.PortHandle;

    for (;;) {
        const bool data = handle == p.AvailTrigger && PortCharReady(h);
        if (!nested) {
            if (xmodemStopRequested(p, msg, handle, false)) {
                p.XState = rxFinished;
                p.ForceStatus = 1;
            }
        }
        stepStatus(p, handle);
        const bool timeout = handle != 0 && handle == p.TimeoutTimer;

        switch (p.XState) {
            case rxInitial: {
                try {
                    p.DataBlock.assign(kXmodemRxBlockSize, 0);
                } catch (const std::bad_alloc&) {
                    ReportError(p, ecOutOfMemory);
                    endReceive(p, nested);
                    return 1;
                }
                // A refused Ymodem file is still taken from the line so the batch can go on. It
                // asks for CRC blocks, and rxProcessBlock skips the write for it.
                if (p.DiscardFile) {
                    // Ymodem took the data of a refused file to drop them:
                    // nothing is asked, opened or written.
                    p.FileOfs = 0;
                    p.ReplyChar = p.GMode ? cStreamRequest : cCrcRequest;
                    PortPutChar(h, p.ReplyChar);
                    p.BlockNum = 1;
                    p.PurgeCount = 0;
                    p.EotCount = p.CanCount = 0;
                    armTimeout(p, p.HandshakeWait);
                    p.TrailerLen = p.CRCMode ? 4 : 3;
                    p.XState = rxWaitHandshakeReply;
                    break;
                }
                // The name must already be set, by SetReceiveFileName or by a Ymodem header.
                if (p.PathName[0] == 0) {
                    ReportError(p, ecNoFilename);
                    endReceive(p, nested);
                    return 1;
                }
                if (p.UpcaseFileNames) upcaseLastComponent(p.PathName);
                p.LogFileProc(p, lcReceiveStart);
                char name[kMaxPath];
                // The accept hook works on a copy and may change the name; the accepted name then
                // becomes PathName.
                std::memcpy(name, p.PathName, kMaxPath);
                if (!p.AcceptFileProc(p, name)) {
                    sendXmodemCancel(p);
                    p.ProtocolStatus = stFileRejected;
                    p.XState = rxFinishedSkip;
                    break;
                }
                SetPathName(p, name);
                p.PrepareWritingProc(p);
                // A write hook that reports failure only through stCantWriteFile still ends with
                // an error code.
                if (p.ProtocolStatus == stCantWriteFile && p.ProtocolError == 0)
                    p.ProtocolError = ecCantWriteFile;
                if (p.ProtocolError != 0 || !p.FileOpen) {
                    sendXmodemCancel(p);
                    p.XState = rxFinishedSkip;
                    break;
                }
                p.FileOfs = 0;
                p.ReplyChar = p.GMode ? cStreamRequest : p.CRCMode ? cCrcRequest : cNAK;
                PortPutChar(h, p.ReplyChar);
                p.BlockNum = 1;
                p.PurgeCount = 0;
                p.EotCount = p.CanCount = 0;
                armTimeout(p, p.HandshakeWait);
                // TrailerLen counts the number, the complement and the check bytes: 4 with CRC-16,
                // 3 with the checksum.
                p.TrailerLen = p.CRCMode ? 4 : 3;
                p.XState = rxWaitHandshakeReply;
                break;
            }

            case rxWaitHandshakeReply:
                if (data) {
                    p.XState = rxWaitBlockStart;
                } else if (timeout) {
                    // Each silent HandshakeWait counts as an error, and the request is sent again.
                    if (xmodemCountError(p)) {
                        p.XState = rxFinished;
                        break;
                    }
                    // A repeated ACK could pass for the answer to a block the sender resends, so a
                    // NAK goes instead.
                    if (p.ReplyChar == cACK) p.ReplyChar = cNAK;
                    // Once BlockErrors passes 3 with CRC requests unanswered, it falls back to
                    // checksums: a NAK, one trailer byte fewer, and the error count cleared. The
                    // fallback can only come from cCrcRequest, so streaming requests never fall
                    // back.
                    if (p.ReplyChar == cCrcRequest && p.BlockErrors > 3) {
                        p.BlockErrors = 0;
                        p.BlockCheckMethod = bcmChecksum;
                        p.ReplyChar = cNAK;
                        p.CRCMode = 0;
                        --p.TrailerLen;
                    }
                    PortPutChar(h, p.ReplyChar);
                    armTimeout(p, p.HandshakeWait);
                }
                break;

            case rxWaitBlockStart:
                if (data) {
                    // The transfer clock starts with the first byte after the request; in G mode
                    // the first error then ends the file.
                    if (!p.TimerStarted) {
                        platform::newTimer(p.Timer, 0);
                        p.TimerStarted = 1;
                        if (p.GMode) p.MaxBlockErrors = 0;
                    }
                    // Without streaming, noise ends the scan so the line is purged and the block
                    // asked for again. A streaming receiver keeps scanning, since it cannot ask.
                    const int r = xmodemScanBlockStart(p, !p.GMode);
                    if (r == 1) {
                        armTimeout(p, xmodemQuietWait(p));
                        p.XState = rxCollectBlock;
                    } else if (r == 4) {
                        p.XState = xmodemStartPurge(p, askAgain(p)) ? rxPurge : rxFinished;
                    } else if (r >= 2) {
                        p.XState = rxFinished;
                    }
                } else if (timeout) {
                    if (p.EotCount) {
                        PortPutChar(h, cACK);
                        p.ProtocolStatus = stEndFile;
                        p.XState = rxFinished;
                    } else if (xmodemCountError(p) || p.CanCount) {
                        if (p.CanCount) {
                            p.ProtocolStatus = stCancelRequested;
                            p.ForceStatus = 1;
                        }
                        p.XState = rxFinished;
                    } else {
                        // Asked again for the block: an ACK repeated here
                        // would pass for the answer to the block a sender
                        // resends meanwhile.
                        if (p.ReplyChar == cACK) p.ReplyChar = cNAK;
                        p.XState = rxWaitHandshakeReply;
                        PortPutChar(h, p.ReplyChar);
                        armTimeout(p, p.BlockWait);
                    }
                }
                break;

            case rxCollectBlock:
                // Bytes that came with the timer are taken before the
                // silence is believed.
                if (data || (timeout && PortCharReady(h))) {
                    // NAK is the default answer; xmodemCheckBlock turns it into an ACK for a good
                    // or duplicate block.
                    p.ReplyChar = cNAK;
                    if (xmodemCollect(p, p.DataBlock.data()))
                        p.XState = rxProcessBlock;
                    else
                        armTimeout(p, xmodemQuietWait(p));
                } else if (timeout) {
                    // The line went quiet inside the block: a byte was lost
                    // and the sender waits for our answer. Ask again now.
                    p.ReplyChar = askAgain(p);
                    PortPutChar(h, p.ReplyChar);
                    p.ProtocolStatus = stTimeout;
                    p.ForceStatus = 1;
                    armTimeout(p, p.BlockWait);
                    p.XState = rxWaitBlockStart;
                }
                break;

            case rxProcessBlock: {
                xmodemCheckBlock(p, p.DataBlock.data());
                // If more bytes already follow a bad block, the purge waits for quiet before
                // asking again.
                if (p.ProtocolStatus == stBlockCheckError && p.ProtocolError == 0 && !p.GMode &&
                    xmodemMoreBehind(p)) {
                    // The rest of a broken block (or the noise that broke it)
                    // is still coming: answer once the line is quiet, so the
                    // resent block is not taken for more of the same.
                    p.XState = xmodemStartPurge(p, askAgain(p)) ? rxPurge : rxFinished;
                    break;
                }
                if (p.ProtocolStatus == stBlockCheckError && !p.GMode) p.ReplyChar = askAgain(p);
                // Under streaming, good blocks get no ACK. Any other reply is still sent.
                if (!(p.GMode && p.ReplyChar == cACK)) PortPutChar(h, p.ReplyChar);
                if (p.ProtocolStatus == stOK && p.ProtocolError == 0) {
                    // A true return from the write hook means the write failed, and the transfer
                    // is cancelled.
                    if (!p.DiscardFile &&
                        p.WriteBlockProc(p, p.DataBlock.data() + 2, p.LastBlockSize)) {
                        sendXmodemCancel(p);
                        p.XState = rxFinished;
                    } else {
                        p.FileOfs += p.LastBlockSize;
                        armTimeout(p, p.BlockWait);
                        p.XState = rxWaitBlockStart;
                    }
                } else if (p.ProtocolError == 0 && !p.GMode &&
                           p.ProtocolStatus != stSequenceError) {
                    armTimeout(p, p.HandshakeWait);
                    p.XState = rxWaitHandshakeReply;
                } else {
                    // A streaming sender cannot resend: one bad block ends
                    // the file, and the sender hears it by the cancel.
                    sendXmodemCancel(p);
                    if (p.ProtocolError == 0) ReportError(p, ecTooManyErrors);
                    p.XState = rxFinished;
                }
                break;
            }

            case rxPurge:
                if (xmodemPurgeStep(p, data, timeout)) {
                    armTimeout(p, p.HandshakeWait);
                    p.XState = rxWaitHandshakeReply;
                }
                break;

            // A rejected or unopenable file closes whatever the write hook opened and is logged as
            // skipped.
            case rxFinishedSkip:
                p.FinishWritingProc(p);
                p.LogFileProc(p, lcReceiveSkip);
                endReceive(p, nested);
                return 1;

            case rxFinished: {
                // A failing receiver cancels so the sender need not wait out
                // its time-outs.
                if (p.ProtocolStatus != stEndFile && p.ProtocolStatus != stCancelRequested)
                    sendXmodemCancel(p);
                p.FinishWritingProc(p);
                const bool ok = p.ProtocolStatus == stEndFile && p.ProtocolError == 0;
                // A file that did not end well always carries a code that
                // says why, also under Ymodem, which ends its batch on it.
                if (!ok && p.ProtocolError == 0) {
                    const int32_t e = errorOfStatus(p.ProtocolStatus);
                    p.ProtocolError = e ? e : ecProtocolError;
                }
                // Under Ymodem the file is not done yet: its length and date
                // are set after this, and Ymodem logs the outcome then.
                if (!(nested && ok)) p.LogFileProc(p, ok ? lcReceiveOK : lcReceiveFail);
                endReceive(p, nested);
                return 1;
            }

            default:
                return 1;
        }

        msg = 0;
        const uint8_t s = p.XState;
        // The same rule as the sender's loop: computing states run at once, and reading states run
        // on while bytes wait.
        if (s == rxProcessBlock || s == rxFinishedSkip || s == rxFinished) {
            handle = 0;
            continue;
        }
        const bool reads = s == rxWaitBlockStart || s == rxCollectBlock ||
                           s == rxWaitHandshakeReply || s == rxPurge;
        if (reads && PortCharReady(h)) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return p.XState == rxDone ? 1 : 0;
}

}  // namespace tvx
