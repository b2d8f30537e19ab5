// The Ymodem machines (threads and lock: see ymodem.h).
#include "transfer/ymodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "engine/errors.h"
#include "transfer/xmodem.h"

namespace tvx {

// Allocates the header buffer before touching anything else, so an out-of-memory return leaves the
// record's type and settings as they were.
int32_t InitYmodem(ProtocolData& p, bool oneK, bool g) {
    try {
        p.HeaderBlock.assign(kHeaderBlockSize, 0);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    p.ProtocolType = ptYmodem;
    // All three mode flags start from zero and CRC is then always switched on: both machines force
    // CRCMode to 1 for block 0 in any case.
    p.CRCMode = p.OneKMode = p.GMode = 0;
    SetCRCMode(p, true);
    SetOneKMode(p, oneK);
    SetGMode(p, g);
    p.BlockWait = kXmodemBlockWait;
    p.MaxBlockErrors = kXmodemMaxBlockErrors;
    p.Overhead = kXmodemOverhead;
    p.FinishWait = 0;
    // In G mode TurnDelay is not set here and keeps whatever value the record already had.
    if (!g) p.TurnDelay = kXmodemTurnDelay;
    installDefaultFileHooks(p);
    return 0;
}

// Swapping with an empty vector releases the buffer's memory, which clear() would keep.
void DoneYmodem(ProtocolData& p) {
    std::vector<uint8_t>().swap(p.HeaderBlock);
}

// ---------------------------------------------------------------- header

uint16_t buildYmodemHeader(ProtocolData& p) {
    // Name, NUL, length, the date when known, NUL: every byte of it goes
    // out, in a 1024-byte block when a 128-byte one cannot hold it all. A
    // name that would not fit even that is refused, never cut.
    const std::string info = lineFileInfo(p, p.SaveName, p.SaveLen);
    // Example: a 100-byte info takes a 128-byte block and a 200-byte one a 1024-byte block; at
    // 1025 bytes the 0 returned makes the sender report ecBadArgument in ytGetFile.
    if (info.size() > 1024) return 0;
    // Zeroing first gives the NUL padding the receiver stops at, and no bytes of a longer earlier
    // header stay behind the new one.
    std::fill(p.HeaderBlock.begin(), p.HeaderBlock.end(), 0);
    std::memcpy(p.HeaderBlock.data(), info.data(), info.size());
    return info.size() > 128 ? 1024 : 128;
}

// Walks the block as name, NUL, length digits up to a NUL or space, then an optional date after
// one space; every loop is bounded by len.
int32_t parseYmodemHeader(ProtocolData& p, const uint8_t* data, uint16_t len) {
    size_t i = 0;
    std::string name;
    while (i < len && data[i]) name.push_back(static_cast<char>(data[i++]));
    // Steps over the name's NUL; if the name ran to len, i passes len and the later loops read
    // nothing.
    ++i;
    std::string lenText;
    while (i < len && data[i] && data[i] != ' ') lenText.push_back(static_cast<char>(data[i++]));
    std::string dateText;
    if (i < len && data[i] == ' ') {
        ++i;
        while (i < len && data[i] && data[i] != ' ')
            dateText.push_back(static_cast<char>(data[i++]));
    }
    int64_t length = 0;
    // The length counts only as 1 to 13 decimal digits; 13 digits cannot overflow int64. Example:
    // "12345" gives 12345, while "12a" or an empty field give 0.
    bool good = !lenText.empty() && lenText.size() <= 13;
    for (char c : lenText) {
        if (c < '0' || c > '9') {
            good = false;
            break;
        }
        length = length * 10 + (c - '0');
    }
    // A length of 0 is treated as unknown: finishReceivedFile neither checks nor cuts such a file.
    if (!good || length > INT32_MAX) length = 0;
    p.SrcFileLen = static_cast<int32_t>(length);
    p.BytesRemaining = p.SrcFileLen;
    p.RemoteDate = 0;
    if (!dateText.empty()) {
        // A date that converts to 0 is reported as stInvalidDate, but parsing goes on and the file
        // is simply not dated.
        p.RemoteDate = OctalToNumber(dateText.c_str());
        if (p.RemoteDate == 0) {
            p.ProtocolStatus = stInvalidDate;
            p.ShowStatusProc(p, 0);
        }
    }
    std::string path;
    const bool keepDirs = p.Flags & pfHonorDirectory;
    // A negative result refuses the file; the received name is still shown, so the status names
    // what was refused.
    const int32_t r = safeReceivePath(p.DestDir, name.c_str(), keepDirs, p.UpcaseFileNames, path);
    if (r < 0) {
        setShownName(p, name);
        return r;
    }
    // The sender's sub-folders are made below the destination.
    if (keepDirs) {
        // Each '/' after the destination prefix makes that folder; mkdir errors, such as an
        // existing folder, are ignored. Example: DestDir "/d" and path "/d/a/b/f" make "/d/a" and
        // then "/d/a/b".
        const size_t base = std::strlen(p.DestDir);
        for (size_t i = base + 1; i < path.size(); ++i)
            if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
    }
    // Copies the terminating NUL as well.
    std::memcpy(p.PathName, path.c_str(), path.size() + 1);
    return 0;
}

// ---------------------------------------------------------------- sender

void PrepareTransmitYmodem(ProtocolData& p) {
    // Flushing the input keeps stale bytes from being taken for the receiver's handshake
    // character.
    ResetStatus(p);
    p.ProtocolStatus = stHandshake;
    ShowFirstStatus(p);
    p.ForceStatus = 0;
    p.TimerStarted = 0;
    p.YState = ytHandshake;
    PortFlushIn(p.PortHandle);
}

namespace {

// An avail event with no byte actually waiting counts as no data.
bool isData(const ProtocolData& p, uint16_t handle) {
    return handle == p.AvailTrigger && PortCharReady(p.PortHandle);
}

}  // namespace

// Returns 1 once the batch is over (or the record is gone), 0 to wait for the next event. States
// that need no input are run in the same call by looping with handle 0.
int32_t TransmitYmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    // Events that arrive after the machine has finished are ignored.
    if (p.YState == ytDone) return 1;
    // A trigger-avail message is mapped to the avail handle so isData recognizes it.
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    const PortHandle h = p.PortHandle;
    bool fromStartData = false;

    for (;;) {
        // Checked on every pass; a stop moves the switch straight to ytFinish on this same pass.
        if (xmodemStopRequested(p, msg, handle, true)) {
            p.LogFileProc(p, lcTransmitFail);
            p.YState = ytFinish;
        }
        const bool data = isData(p, handle);
        const bool timeout = handle != 0 && handle == p.TimeoutTimer;
        // While the nested Xmodem sender runs, it keeps the status itself.
        if (p.YState != ytData) stepStatus(p, handle);
        uint8_t c = 0;

        switch (p.YState) {
            case ytHandshake:
                // ytHandshake is entered again after each file, so every file of the batch gets a
                // fresh count of handshake attempts.
                p.HandshakeAttempt = 0;
                p.YState = xmodemHandshakeAttempt(p) ? ytWaitHandshake : ytFinish;
                break;

            case ytWaitHandshake:
                if (data && PortGetChar(h, c) == 0) {
                    if (xmodemHandshakeRule(p, c)) {
                        p.TimerStarted = 1;
                        platform::newTimer(p.Timer, 0);
                        p.BlockErrors = 0;
                        // In G mode a zero error limit means a single failed header reply ends the
                        // batch.
                        if (p.GMode) p.MaxBlockErrors = 0;
                        p.YState = ytGetFile;
                    } else if (p.ProtocolStatus == stCancelRequested ||
                               !xmodemHandshakeAttempt(p)) {
                        p.YState = ytFinish;
                    }
                } else if (timeout) {
                    if (!xmodemHandshakeAttempt(p)) p.YState = ytFinish;
                }
                break;

            case ytGetFile: {
                char name[kMaxPath];
                // No next file: ytFinish then sends the empty block 0 if any header has gone out.
                if (!p.NextFileProc(p, name)) {
                    p.YState = ytFinish;
                    break;
                }
                SetPathName(p, name);
                p.PrepareReadingProc(p);
                if (p.ProtocolError != 0 || !p.FileOpen) {
                    p.YState = ytFinish;
                    break;
                }
                // SaveName and SaveLen keep the real file while SrcFileLen and BytesRemaining
                // describe the header block for the progress display; ytStartData puts them back.
                std::memcpy(p.SaveName, p.PathName, kMaxPath);
                p.SaveLen = p.SrcFileLen;
                const uint16_t size = buildYmodemHeader(p);
                if (size == 0) {
                    ReportError(p, ecBadArgument);
                    p.YState = ytFinish;
                    break;
                }
                p.BlockLen = size;
                // A 1024-byte header starts with STX, a 128-byte one with SOH.
                p.StartChar = size == 1024 ? cSTX : cSOH;
                p.SrcFileLen = size;
                p.BytesRemaining = size;
                p.BytesTransferred = 0;
                p.ElapsedTicks = 0;
                p.PathName[0] = 0;
                p.YState = ytSendHeader;
                break;
            }

            case ytSendHeader:
                // The header is always block 0 and always CRC-checked, whatever mode the data use.
                p.BlockNum = 0;
                p.CRCMode = 1;
                if (!sendXmodemBlock(p, p.HeaderBlock.data())) {
                    p.YState = ytFinish;
                    break;
                }
                p.BatchStarted = 1;
                // The reply is timed only after the header has left the port: the drain wait is
                // bounded by kDrainWaitTicks.
                armTimeout(p, kDrainWaitTicks);
                armOutUsed(p, 0);
                p.YState = ytDrainHeader;
                break;

            case ytDrainHeader:
                // A reply can only follow the whole block.
                if ((handle != 0 && (handle == p.OutUsedTrigger || timeout)) || data) {
                    armTimeout(p, p.BlockWait);
                    p.YState = ytHeaderReply;
                }
                break;

            case ytHeaderReply: {
                bool failed = false;
                if (data) {
                    // A G receiver does not acknowledge: any byte counts as the go-ahead and is
                    // left in the port for the nested sender.
                    if (p.GMode) {
                        p.YState = ytStartData;
                        break;
                    }
                    PortGetChar(h, c);
                    if (c == cACK) {
                        p.YState = ytStartData;
                        break;
                    }
                    if (c == cCAN) {
                        p.ProtocolStatus = stCancelRequested;
                        p.YState = ytFinish;
                        break;
                    }
                    // Any other character, a NAK included, counts as a failed header.
                    failed = true;
                } else if (timeout) {
                    failed = true;
                }
                if (failed) {
                    ++p.BlockErrors;
                    ++p.TotalErrors;
                    // Example: with MaxBlockErrors 5 the sixth failure ends the batch, the first
                    // five resend the header.
                    if (p.BlockErrors > p.MaxBlockErrors) {
                        ReportError(p, ecTooManyErrors);
                        p.ProtocolStatus = stProtocolError;
                        p.YState = ytFinish;
                    } else {
                        p.YState = ytSendHeader;
                    }
                }
                break;
            }

            case ytStartData:
                p.BytesTransferred = 0;
                p.ElapsedTicks = 0;
                // The local name is read as it is: upper-casing would lose it.
                std::memcpy(p.PathName, p.SaveName, kMaxPath);
                p.SrcFileLen = p.SaveLen;
                p.BytesRemaining = p.SaveLen;
                // File data always go in 1K blocks with CRC-16.
                SetOneKMode(p, true);
                p.BlockCheckMethod = bcmCrc16;
                p.ForceStatus = 1;
                // The nested sender starts fresh for every file, with an empty data block.
                p.XState = txInitial;
                p.DataBlock.clear();
                p.YState = ytData;
                fromStartData = true;
                // A byte already waiting, such as the receiver's request, is handed to the nested
                // sender now, as its trigger event has already been consumed.
                handle = PortCharReady(h) ? static_cast<uint16_t>(p.AvailTrigger) : 0;
                continue;

            case ytData:
                fromStartData = false;
                // The nested step returns 1 when the file ends: stEndFile with no error starts the
                // next file's handshake in this call, anything else ends the batch.
                if (TransmitXmodemStep(pmNested, handle, lParam) == 1) {
                    const bool failed = p.ProtocolError != 0 || p.ProtocolStatus != stEndFile;
                    p.YState = failed ? ytFinish : ytHandshake;
                    if (!failed) {
                        handle = 0;
                        continue;
                    }
                }
                break;

            case ytFinish:
                p.FinishReadingProc(p);
                if (p.BatchStarted && p.ProtocolStatus != stCancelRequested &&
                    p.ProtocolStatus != stAbortNoCarrier) {
                    // The end of the batch is an all-zero 128-byte block 0, sent only after a
                    // header went out and the batch was not cancelled or lost carrier.
                    uint8_t empty[128] = {};
                    p.BlockNum = 0;
                    p.BlockLen = 128;
                    p.StartChar = cSOH;
                    p.CRCMode = 1;
                    p.BlockErrors = 0;
                    // Neither the send result nor the receiver's reply is checked; the machine
                    // then only waits for FinishWait or the output to drain.
                    sendXmodemBlock(p, empty);
                    armTimeout(p, p.FinishWait);
                    armOutUsed(p, 0);
                    p.YState = ytWaitEnd;
                } else {
                    p.YState = ytDone;
                    ShowLastStatus(p);
                    FinishProtocol(p);
                    return 1;
                }
                break;

            case ytWaitEnd:
                // Incoming bytes are ignored here; only the timer or the drain ends the batch.
                if (handle != 0 && (timeout || handle == p.OutUsedTrigger)) {
                    ShowLastStatus(p);
                    p.YState = ytDone;
                    FinishProtocol(p);
                    return 1;
                }
                break;

            default:
                return 1;
        }

        // Clearing msg makes a message count only once. States that act without input run again at
        // once; reading states run again while bytes wait, except ytData, which the nested machine
        // serves from its own events.
        msg = 0;
        const uint8_t s = p.YState;
        if (s == ytGetFile || s == ytSendHeader || s == ytFinish || s == ytStartData ||
            (s == ytData && fromStartData)) {
            handle = 0;
            continue;
        }
        const bool reads =
            s == ytWaitHandshake || s == ytHeaderReply || s == ytDrainHeader || s == ytData;
        if (reads && PortCharReady(h) && s != ytData) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return 0;
}

// ---------------------------------------------------------------- receiver

void PrepareReceiveYmodem(ProtocolData& p) {
    // Unlike the sender, the receiver does not flush its input here.
    ResetStatus(p);
    p.ProtocolError = 0;
    ShowFirstStatus(p);
    p.ForceStatus = 0;
    p.TimerStarted = 0;
    p.YState = yrNextHeader;
}

namespace {

// Cuts the Ctrl-Z padding back to the announced length, dates the file, and
// refuses a file that came out shorter than announced.
void finishReceivedFile(ProtocolData& p) {
    // If the file cannot be stat'ed, nothing is cut, checked or dated.
    struct stat st {};
    if (::stat(p.PathName, &st) != 0) return;
    // A file shorter than the announced length is an error.
    if (p.SaveLen != 0 && st.st_size < p.SaveLen) {
        ReportError(p, ecProtocolError);
        return;
    }
    // Only padding of less than one 1K block is cut. Example: announced 1000 and received 1024 is
    // cut to 1000; received 2100 reaches 2024 and is left whole.
    if (p.SaveLen != 0 && st.st_size < static_cast<off_t>(p.SaveLen) + 1024) {
        if (::truncate(p.PathName, p.SaveLen) != 0) {
            ReportError(p, osErrorCode(errno));
            return;
        }
    }
    if (p.RemoteDate != 0) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec =
            static_cast<time_t>(static_cast<uint32_t>(p.RemoteDate));
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, p.PathName, times, 0);
    }
}

// The end-of-batch block is told by its first kEndOfBatchSpan data bytes all being NUL, which is
// an empty file name.
bool endOfBatch(const uint8_t* data) {
    for (size_t i = 0; i < kEndOfBatchSpan; ++i)
        if (data[i]) return false;
    return true;
}

}  // namespace

// Same shape as TransmitYmodemStep: returns 1 when the batch is over, and states that need no
// input run in the same call.
int32_t ReceiveYmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (p.YState == yrDone) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    const PortHandle h = p.PortHandle;
    bool fromStartData = false;

    for (;;) {
        if (xmodemStopRequested(p, msg, handle, true)) {
            p.LogFileProc(p, lcReceiveFail);
            p.YState = yrFinish;
        }
        const bool data = isData(p, handle);
        const bool timeout = handle != 0 && handle == p.TimeoutTimer;
        if (p.YState != yrData) stepStatus(p, handle);

        switch (p.YState) {
            case yrNextHeader:
                // Each header starts with a fresh purge count, a zeroed buffer so nothing of the
                // last header can be parsed, 128-byte blocks and CRC-16.
                p.PurgeCount = 0;
                p.SrcFileLen = p.BytesRemaining = p.BytesTransferred = p.ElapsedTicks = 0;
                p.BlockNum = 0;
                p.PathName[0] = 0;
                std::fill(p.HeaderBlock.begin(), p.HeaderBlock.end(), 0);
                SetOneKMode(p, false);
                p.CRCMode = 1;
                p.BlockCheckMethod = bcmCrc16;
                p.TrailerLen = 4;
                // The header is asked for at once: the sender is ready for
                // it as soon as its last EOT has been answered (or, at the
                // start, it is waiting for us anyway), so a pause here only
                // adds to every file of the batch.
                [[fallthrough]];

            case yrPause:
                // The request is 'G' for streaming and 'C' otherwise; the EOT and CAN counters
                // restart with it.
                p.ReplyChar = p.GMode ? cStreamRequest : cCrcRequest;
                PortPutChar(h, p.ReplyChar);
                p.EotCount = p.CanCount = 0;
                armTimeout(p, p.HandshakeWait);
                p.YState = yrWaitHeader;
                break;

            case yrWaitHeader:
                // The first byte is not read here but scanned in yrWaitHeaderStart; in G mode the
                // error limit drops to 0, so a single later error ends the batch.
                if (data) {
                    if (p.GMode) p.MaxBlockErrors = 0;
                    p.TimerStarted = 0;
                    p.YState = yrWaitHeaderStart;
                } else if (timeout) {
                    // Each silent HandshakeWait counts one error and repeats the request until the
                    // limit is passed.
                    if (xmodemCountError(p)) {
                        p.YState = yrFinish;
                    } else {
                        PortPutChar(h, p.ReplyChar);
                        armTimeout(p, p.HandshakeWait);
                    }
                }
                break;

            case yrWaitHeaderStart:
                if (data) {
                    // Outside G mode a noise byte stops the scan for a purge; in G mode it is
                    // skipped. A result of 2 or 3 (EOT or cancel) ends the batch, 0 waits.
                    const int r = xmodemScanBlockStart(p, !p.GMode);
                    if (r == 1) {
                        // The transfer timer starts at the first block start only.
                        if (!p.TimerStarted) {
                            platform::newTimer(p.Timer, 0);
                            p.TimerStarted = 1;
                        }
                        armTimeout(p, xmodemQuietWait(p));
                        p.YState = yrCollectHeader;
                    } else if (r == 4) {
                        p.YState = xmodemStartPurge(p, p.GMode ? cStreamRequest : cCrcRequest)
                                       ? yrPurge
                                       : yrFinish;
                    } else if (r >= 2) {
                        p.YState = yrFinish;
                    }
                } else if (timeout) {
                    // A silence here goes back to yrNextHeader, which sends the request again.
                    p.YState = xmodemCountError(p) ? yrFinish : yrNextHeader;
                }
                break;

            case yrCollectHeader:
                // A timeout that finds bytes waiting is still collected; each collected piece
                // restarts the quiet wait, so only real silence inside the header counts as a lost
                // byte.
                if (data || (timeout && PortCharReady(h))) {
                    if (xmodemCollect(p, p.HeaderBlock.data()))
                        p.YState = yrProcessHeader;
                    else
                        armTimeout(p, xmodemQuietWait(p));
                } else if (timeout) {
                    // Quiet inside the header: a byte was lost.
                    p.YState = xmodemCountError(p) ? yrFinish : yrNextHeader;
                }
                break;

            case yrProcessHeader: {
                // NAK is the default answer; xmodemCheckBlock replaces it when the block passes or
                // needs another reply.
                p.ReplyChar = cNAK;
                xmodemCheckBlock(p, p.HeaderBlock.data());
                const bool passed = p.ProtocolStatus == stOK && p.ProtocolError == 0;
                // The data bytes follow the block number and its complement.
                const uint8_t* body = p.HeaderBlock.data() + 2;
                if (!passed) {
                    if (p.GMode) {
                        // A streaming sender cannot resend its header: the
                        // batch ends, and the sender hears it by the cancel.
                        sendXmodemCancel(p);
                        if (p.ProtocolError == 0) ReportError(p, ecTooManyErrors);
                        p.YState = yrFinish;
                        break;
                    }
                    // A check error with more bytes still coming is answered only after the purge,
                    // so the answer does not land inside the rest of the burst.
                    if (p.ProtocolStatus == stBlockCheckError && p.ProtocolError == 0 &&
                        xmodemMoreBehind(p)) {
                        // Answered once the line is quiet, as a data block.
                        p.YState = xmodemStartPurge(p, p.ReplyChar) ? yrPurge : yrFinish;
                        break;
                    }
                    PortPutChar(h, p.ReplyChar);
                    // A sequence error ends the batch after the reply; other failures wait for the
                    // header to be sent again.
                    if (p.ProtocolStatus == stSequenceError) {
                        p.YState = yrFinish;
                    } else {
                        armTimeout(p, p.HandshakeWait);
                        p.YState = yrWaitHeader;
                    }
                    break;
                }
                // The empty header is acknowledged and the batch ends with stEndFile.
                if (endOfBatch(body)) {
                    PortPutChar(h, cACK);
                    p.ProtocolStatus = stEndFile;
                    p.YState = yrFinish;
                    break;
                }
                // BlockLen is the size of the block just checked, 128 or 1024.
                const int32_t r = parseYmodemHeader(p, body, p.BlockLen);
                p.DiscardFile = r < 0;
                if (r < 0) {
                    // A name that would leave the destination, or one that
                    // does not fit: the file is refused once, its data are
                    // taken and dropped (Ymodem cannot skip a file), and the
                    // batch goes on with the next header.
                    p.LogFileProc(p, lcReceiveStart);
                    p.ProtocolStatus = stFileRejected;
                    p.ForceStatus = 1;
                    p.LogFileProc(p, lcReceiveSkip);
                    p.ProtocolStatus = stSkipFile;
                }
                // A G sender does not wait for a header ACK, so none is sent.
                if (!p.GMode) PortPutChar(h, cACK);
                p.BytesTransferred = 0;
                p.ElapsedTicks = 0;
                SetOneKMode(p, true);
                p.BlockCheckMethod = bcmCrc16;
                p.BlockLen = 1024;
                // SaveLen keeps the announced length for finishReceivedFile, and yrStartData
                // restores SrcFileLen from it after ResetStatus.
                p.SaveLen = p.SrcFileLen;
                p.YState = yrStartData;
                break;
            }

            case yrPurge:
                // After the purge the request has gone, so the header is waited for again.
                if (xmodemPurgeStep(p, data, timeout)) {
                    armTimeout(p, p.HandshakeWait);
                    p.YState = yrWaitHeader;
                }
                break;

            case yrStartData:
                // The nested receiver starts fresh at rxInitial for every file and runs once in
                // this same call.
                p.XState = rxInitial;
                p.DataBlock.clear();
                ResetStatus(p);
                p.ProtocolStatus = stHandshake;
                p.SrcFileLen = p.SaveLen;
                p.YState = yrData;
                fromStartData = true;
                handle = 0;
                continue;

            case yrData:
                fromStartData = false;
                // The nested step returns 1 when the file ends; an error ends the batch, a
                // complete file that was kept is cut and dated before it is logged.
                if (ReceiveXmodemStep(pmNested, handle, lParam) == 1) {
                    const bool discarded = p.DiscardFile;
                    p.DiscardFile = 0;
                    if (p.ProtocolError != 0) {
                        p.YState = yrFinish;
                        break;
                    }
                    if (p.ProtocolStatus == stEndFile && !discarded) {
                        finishReceivedFile(p);
                        p.LogFileProc(p, p.ProtocolError == 0 ? lcReceiveOK : lcReceiveFail);
                    }
                    // finishReceivedFile may have reported an error, which also ends the batch.
                    if (p.ProtocolError != 0) {
                        p.YState = yrFinish;
                        break;
                    }
                    armTimeout(p, p.HandshakeWait);
                    p.ForceStatus = 1;
                    // Any other ending without error, a discarded file included, goes straight on
                    // to the next header.
                    p.YState = yrNextHeader;
                    handle = 0;
                    continue;
                }
                break;

            case yrFinish:
                // Cancel or carrier loss may come while a file is open.
                p.DiscardFile = 0;
                p.FinishWritingProc(p);
                ShowLastStatus(p);
                p.YState = yrDone;
                FinishProtocol(p);
                return 1;

            default:
                return 1;
        }

        // Same loop rule as the sender; yrPurge counts as a reading state, so waiting bytes are
        // drained in this call.
        msg = 0;
        const uint8_t s = p.YState;
        if (s == yrNextHeader || s == yrProcessHeader || s == yrStartData || s == yrFinish ||
            (s == yrData && fromStartData)) {
            handle = 0;
            continue;
        }
        const bool reads =
            s == yrWaitHeader || s == yrWaitHeaderStart || s == yrCollectHeader || s == yrPurge;
        if (reads && PortCharReady(h)) {
            handle = static_cast<uint16_t>(p.AvailTrigger);
            continue;
        }
        break;
    }
    return 0;
}

}  // namespace tvx
