// The B+ terminal-mode exchange, the prepare-writing hook and the two
// transfer machines (threads and lock: see bplus.h).
//
// A conversation starts with the host's ENQ, which resets numbering, window,
// quoting and check. The "+" exchange sets the parameters for every later
// request; a "T" request names the file, which is opened here, in terminal
// mode, and closed by the transfer that follows. Sequence numbers run on
// from the exchange into the transfer.
#include "transfer/bplus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "engine/errors.h"
#include "engine/port.h"

namespace tvx {

namespace {

// This side's block-size code and byte 14: one for the process, set by the
// component that selected B+ last.
std::atomic<uint8_t> gOwnBlockCode{8};
// Both values are process-wide. The block code is rewritten from ActCPS by each InitBPlus, which
// keeps the byte 14 already set. Every '+' answer and adoptParams read them at the time of use.
std::atomic<uint8_t> gOwnByte14{1};

// While the resume check reads an existing file, a DLE ';' goes to the host at each lapse of this
// interval.
constexpr uint16_t kResumeWaitTicks = 10;
constexpr size_t kMaxRequestName = 254;

int32_t needBPlus(ProtocolData& p) {
    return p.ProtocolType == ptBPlus && p.BPlus ? 0 : ecBadProtocolFunction;
}

// With a Sink set, the bytes are appended to it instead of going to the port. With neither a sink
// nor a port they are dropped. c_str() stops at the first NUL.
void putString(ProtocolData& p, const std::string& s) {
    BPlusState& b = bps(p);
    if (b.Sink) {
        b.Sink->insert(b.Sink->end(), s.begin(), s.end());
        return;
    }
    if (p.PortHandle) PortPutString(p.PortHandle, s.c_str());
}

void sendWait(ProtocolData& p) {
    // The host reads DLE ';' as a request to wait; the resume check below sends it while it works.
    bplusPut(p, kBpDLE);
    bplusPut(p, ';');
}

// ReplyTimer always restarts. The port's packet timer is re-armed only when asked, when one
// exists, and when a real port is in use rather than a feed.
void restartReply(ProtocolData& p, int32_t ticks, bool armTimer) {
    BPlusState& b = bps(p);
    platform::newTimer(b.ReplyTimer, ticks);
    if (armTimer && b.PacketTimer > 0 && p.PortHandle && !b.Feed)
        PortSetTimerTrigger(p.PortHandle, static_cast<uint16_t>(b.PacketTimer), ticks, true);
}

void report(ProtocolData& p) {
    p.ShowStatusProc(p, 0);
}

// Posts msg with the record's address to the owner window. With no window, or when the send fails
// or times out, the fallback is returned; BPlusPrepareWriting passes the current WriteFailAction,
// which then stands.
intptr_t askOwner(ProtocolData& p, uint32_t msg, uintptr_t w, intptr_t fallback) {
    if (!p.MsgWindow) return fallback;
    intptr_t r = fallback;
    if (!platform::sendMessageTimeout(p.MsgWindow, msg, w, reinterpret_cast<intptr_t>(&p),
                                      kProtocolSendLimitMs, &r))
        return fallback;
    return r;
}

// The file of the transfer, as the default hooks keep it.
void closeWorkFile(ProtocolData& p) {
    // Can be called twice: the second call finds WorkFile -1 and only clears the flags.
    if (p.WorkFile >= 0) ::close(p.WorkFile);
    p.WorkFile = -1;
    p.FileOpen = 0;
}

// Creates (empties) PathName as the work file, the window at offset 0.
bool createWorkFile(ProtocolData& p) {
    // O_TRUNC empties any file already there. On failure the errno-based error is reported and the
    // record's offsets are left as they were.
    const int fd = ::open(p.PathName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ReportError(p, osErrorCode(errno));
        return false;
    }
    p.WorkFile = fd;
    p.InitFilePos = p.BytesTransferred = p.BytesRemaining = 0;
    p.FileOfs = p.StartOfs = p.LastOfs = 0;
    // The write window starts at offset 0 and spans kFileWindowSize bytes.
    p.EndOfs = kFileWindowSize;
    p.FileOpen = 1;
    return true;
}

// Rewrites the first character of the last path component in place; for example, "/d/report.txt"
// becomes "/d/$eport.txt". An empty last component is left alone.
void dollarName(ProtocolData& p) {
    char* slash = std::strrchr(p.PathName, '/');
    char* first = slash ? slash + 1 : p.PathName;
    if (*first) *first = '$';
}

bool pathExists(const char* path) {
    struct stat st {};
    // lstat, so a dangling symbolic link still counts as an existing name.
    return ::lstat(path, &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- selection

void SetBPlusOwnParams(uint16_t actCps, uint8_t byte14) {
    // 0 cps gives 8. Then 1 to 30 gives 1, 31 to 120 gives 4, and anything faster gives 16.
    // adoptParams multiplies the code by 128, so 100 cps gives code 4 and 512-byte blocks.
    gOwnBlockCode = actCps == 0 ? 8 : actCps <= 30 ? 1 : actCps <= 120 ? 4 : 16;
    gOwnByte14 = byte14;
}

uint8_t BPlusOwnBlockCode() {
    return gOwnBlockCode;
}

int32_t InitBPlus(ProtocolData& p) {
    try {
        auto b = std::make_shared<BPlusState>();
        // Every slot buffer gets the full kBPlusMaxData up front, so packets never allocate.
        for (auto& s : b->Slots) s.Buf.assign(kBPlusMaxData, 0);
        p.BPlus = std::move(b);
    } catch (const std::bad_alloc&) {
        // A partial allocation is discarded, so p.BPlus is either complete or absent.
        p.BPlus.reset();
        ReportError(p, ecOutOfMemory);
        return ecOutOfMemory;
    }
    p.ProtocolType = ptBPlus;
    p.BlockCheckMethod = bcmChecksum;
    SetBPlusOwnParams(p.ActCPS, gOwnByte14);
    p.FinishWait = kBPlusFinishWait;
    p.HandshakeWait = kBPlusHandshakeWait;
    p.TurnDelay = 0;
    p.Overhead = 20;
    p.BlockLen = 512;
    installDefaultFileHooks(p);
    // Set after the default hooks so it replaces theirs: downloads go through the resume and
    // rename logic below.
    p.PrepareWritingProc = BPlusPrepareWriting;
    return 0;
}

void DoneBPlus(ProtocolData& p) {
    p.BPlus.reset();
}

int32_t SetBPlusUploadDir(ProtocolData& p, const char* dir) {
    if (int32_t r = needBPlus(p)) return r;
    // A null folder is stored as empty, which makes uploadPath refuse every upload.
    bps(p).UploadDir = dir ? dir : "";
    return 0;
}

// ---------------------------------------------------------------- terminal mode

void bplusNewConversation(ProtocolData& p) {
    BPlusState& b = bps(p);
    b.Aborting = false;
    b.SeqNum = 0;
    b.WindowSize = 1;
    b.OldestSlot = b.NextSlot = 1;
    b.Outstanding = 0;
    b.ResendScore = 0;
    p.BlockLen = 512;
    b.ParamsActive = false;
    p.BlockCheckMethod = bcmChecksum;
    // Quotes are cleared first, so only the default set is in force until a '+' exchange changes
    // it.
    bplusClearQuotes(b);
    b.NegotiatedParams.fill(0);
    // Block code 4 matches the BlockLen of 512 set above (4 × 128).
    b.NegotiatedParams[2] = 4;
    b.OwnQuoteSet = kBPlusDefaultQuoteSet;
    bplusApplyQuoteSet(b, b.OwnQuoteSet.data());
}

int32_t BPlusAnswerENQ(ProtocolData& p) {
    if (int32_t r = needBPlus(p)) return r;
    bplusNewConversation(p);
    // The literal is split because "\x100" would be read as one hex escape rather than DLE
    // followed by '0'.
    putString(p, std::string("\x10++\x10"
                             "0"));
    return 0;
}

int32_t BPlusAnswerESCI(ProtocolData& p, uint16_t columns, uint16_t rows) {
    if (int32_t r = needBPlus(p)) return r;
    // The identification text is built from the screen size the caller passes.
    putString(p, bplusIdentification(columns, rows));
    return 0;
}

int32_t BPlusStart(ProtocolData& p, uint16_t& timer) {
    if (int32_t r = needBPlus(p)) return r;
    BPlusState& b = bps(p);
    p.ProtocolStatus = stOK;
    p.ProtocolError = 0;
    b.TermState = 0;
    timer = 0;
    if (p.PortHandle && !b.Feed) {
        // An exchange started again before the last one ended keeps one timer.
        if (b.TermTimer) PortRemoveTrigger(p.PortHandle, b.TermTimer);
        b.TermTimer = 0;
        PortSetUserValue(p.PortHandle, 1);
        const int32_t t = PortAddTimerTrigger(p.PortHandle);
        // Without a trigger the exchange runs without a time limit.
        if (t > 0) {
            b.TermTimer = static_cast<uint16_t>(t);
            PortSetTimerTrigger(p.PortHandle, b.TermTimer, p.HandshakeWait, true);
        } else {
            b.TermTimer = 0;
        }
    }
    timer = b.TermTimer;
    // The exchange's reply waits use the same trigger, so restartReply re-arms it during the '+'
    // answer and the 'T' failure.
    b.PacketTimer = b.TermTimer;
    return 0;
}

namespace {

void answerHostParams(ProtocolData& p) {
    BPlusState& b = bps(p);
    b.OwnQuoteSet = kBPlusDefaultQuoteSet;
    // The host's parameters sit in slot 0. Bytes past what it sent are zeroed, so a short packet
    // reads as zero parameters.
    const int32_t len = b.PacketLen - 1;
    uint8_t* d = b.Slots[0].Buf.data();
    std::fill(d + std::max(len, 0), d + kBPlusMaxData, 0);
    for (int i = 0; i < 4; ++i) b.HostParams[static_cast<size_t>(i)] = d[i];
    // Host bytes 0 to 3 land in HostParams 0 to 3 and bytes 6 to 16 in 4 to 14; bytes 4 and 5 are
    // not kept.
    for (int i = 6; i <= 16; ++i) b.HostParams[static_cast<size_t>(i - 2)] = d[i];
    b.HostQuoteSetSent = len >= 13;
    // The answer itself goes out with every quote applied; adoptParams narrows the quotes only
    // after the host acknowledges it.
    bplusApplyQuoteSet(b, kBPlusAllQuoteSet.data());
    uint8_t* out = b.Slots[static_cast<size_t>(b.NextSlot)].Buf.data();
    // The answer is 17 bytes: this side's block code at byte 2, its quote set at bytes 6 to 13,
    // and byte 14 from gOwnByte14.
    const uint8_t mine[17] = {1,
                              2,
                              gOwnBlockCode,
                              1,
                              1,
                              0,
                              b.OwnQuoteSet[0],
                              b.OwnQuoteSet[1],
                              b.OwnQuoteSet[2],
                              b.OwnQuoteSet[3],
                              b.OwnQuoteSet[4],
                              b.OwnQuoteSet[5],
                              b.OwnQuoteSet[6],
                              b.OwnQuoteSet[7],
                              gOwnByte14,
                              0,
                              1};
    std::memcpy(out, mine, sizeof mine);
    bplusSendPacket(p, '+', sizeof mine);
}

void adoptParams(ProtocolData& p) {
    BPlusState& b = bps(p);
    const auto& h = b.HostParams;
    auto& n = b.NegotiatedParams;
    // Each negotiated value is the smaller of the two sides' values. Any nonzero window value
    // doubles WindowSize.
    n[0] = std::min<uint8_t>(h[0], 2);
    if (n[0]) b.WindowSize = 2;
    n[1] = std::min<uint8_t>(h[1], 1);
    // A zero code from either side counts as 4. For example, host 16 against own 4 gives 4, so
    // BlockLen is 512, capped at kBPlusMaxData.
    const uint8_t host = h[2] ? h[2] : 4;
    const uint8_t own = gOwnBlockCode ? gOwnBlockCode.load() : 4;
    n[2] = std::min(host, own);
    p.BlockLen = static_cast<uint16_t>(std::min<unsigned>(n[2] * 128u, kBPlusMaxData));
    n[3] = std::min<uint8_t>(h[3], 1);
    if (n[3]) p.BlockCheckMethod = bcmCrc16;
    // HostParams 12 is the host's byte 14 and HostParams 14 its byte 16, because of the shift in
    // answerHostParams.
    n[4] = std::min<uint8_t>(h[12], gOwnByte14);
    n[5] = 0;
    n[6] = std::min<uint8_t>(h[14], 1);
    bplusClearQuotes(b);
    bplusApplyQuoteSet(b, b.OwnQuoteSet.data());
    // The host's quote set, HostParams 4 to 11, is added on top of this side's set only when its
    // packet was long enough to carry it.
    if (b.HostQuoteSetSent) bplusApplyQuoteSet(b, &h[4]);
    b.ParamsActive = true;
}

// A name an upload request may use: relative, below the upload folder, no
// "..", no drive. The full path goes to out.
bool uploadPath(const BPlusState& b, const std::string& name, std::string& out) {
    if (b.UploadDir.empty() || name.empty()) return false;
    if (name[0] == '/' || name[0] == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            // Matches only a component that is exactly "..", so "a/../b" is refused while "a/..x"
            // passes this test.
            if (name.compare(start, i - start, "..") == 0 && i - start == 2) return false;
            start = i + 1;
        }
    }
    // safeReceivePath decides last, with the upload folder as the base.
    return safeReceivePath(b.UploadDir.c_str(), name.c_str(), true, false, out) == 0;
}

// Handles the host's "T" request; true when it is accepted.
bool handleRequest(ProtocolData& p) {
    BPlusState& b = bps(p);
    const uint8_t* d = b.Slots[0].Buf.data();
    const int32_t len = b.PacketLen - 1;
    // Byte 0 gives the direction, byte 1 the file type ('A' or 'B'), and the name runs from byte 2
    // to a NUL, the packet's end, or 254 characters.
    const uint8_t sub = len > 0 ? d[0] : 0;
    if (sub == 'D') {
        // 'D' makes this side receive (Direction 1) and 'U' makes it send (Direction 0); upload in
        // BPlusProcess means Direction 0.
        b.Direction = 1;
    } else if (sub == 'U') {
        b.Direction = 0;
    } else {
        bplusSendFailure(p, "NUnimplemented Transfer Function");
        ReportError(p, ecProtocolError);
        return false;
    }
    // The elapsed timer starts here, before the type is checked.
    platform::newTimer(p.Timer, 0);
    p.TimerStarted = 1;
    const uint8_t type = len > 1 ? d[1] : 0;
    if (type != 'A' && type != 'B') {
        bplusSendFailure(p, "NUnimplemented File Type");
        ReportError(p, ecProtocolError);
        return false;
    }
    std::string name;
    for (int32_t i = 2; i < len && d[i] != 0 && name.size() < kMaxRequestName; ++i)
        name.push_back(static_cast<char>(d[i]));

    if (b.Direction == 0) {
        p.LogFileProc(p, lcTransmitStart);
        std::string path;
        if (!uploadPath(b, name, path)) {
            // Only files below the upload folder go out.
            setShownName(p, name);
            p.ProtocolStatus = stFileRejected;
            p.ForceStatus = 1;
            ReportError(p, ecFileRejected);
            bplusSendFailure(p, "AFile rejected");
            p.LogFileProc(p, lcTransmitFail);
            return false;
        }
        SetPathName(p, path.c_str());
        p.PrepareReadingProc(p);
        if (p.ProtocolError != 0) {
            bplusSendFailure(p, "AFile Error");
            p.LogFileProc(p, lcTransmitFail);
            return false;
        }
        p.FileOfs = 0;
        return true;
    }

    p.LogFileProc(p, lcReceiveStart);
    std::string path;
    // The name is placed under DestDir, upper-cased when UpcaseFileNames is set.
    if (safeReceivePath(p.DestDir, name.c_str(), false, p.UpcaseFileNames != 0, path) < 0) {
        // A name that would leave the download folder is refused.
        setShownName(p, name);
        p.ProtocolStatus = stFileRejected;
        p.ForceStatus = 1;
        bplusSendFailure(p, "AFile rejected");
        p.LogFileProc(p, lcReceiveFail);
        return false;
    }
    SetPathName(p, path.c_str());
    if (!p.AcceptFileProc(p, p.PathName)) {
        p.ProtocolStatus = stFileRejected;
        p.ForceStatus = 1;
        bplusSendFailure(p, "AFile rejected");
        p.LogFileProc(p, lcReceiveFail);
        return false;
    }
    // Normally BPlusPrepareWriting, which either acknowledges the request or answers with a resume
    // request of its own.
    p.PrepareWritingProc(p);
    if (p.ProtocolStatus == stCantWriteFile || p.ProtocolError != 0) {
        bplusSendFailure(p, "AAborted by user");
        p.LogFileProc(p, lcReceiveFail);
        return false;
    }
    return true;
}

void endExchange(ProtocolData& p, bool& done) {
    BPlusState& b = bps(p);
    if (b.TermTimer && p.PortHandle) PortRemoveTrigger(p.PortHandle, b.TermTimer);
    b.TermTimer = 0;
    b.PacketTimer = 0;
    // The exchange gives up the port's user value, clearing the 1 that BPlusStart set.
    if (p.PortHandle && !b.Feed) PortSetUserValue(p.PortHandle, 0);
    done = true;
}

}  // namespace

// TermState 0 skips DLEs to find 'B'. State 1 takes the sequence digit, state 2 the packet type,
// state 3 a '+' packet, state 4 its acknowledgement, state 5 a 'T' request, state 6 the
// acknowledgement of a refusal, and state 7 ends. It returns 0 while it waits for bytes.
int32_t BPlusProcess(ProtocolData& p, bool data, bool& done, bool& upload, bool& transfer) {
    done = upload = transfer = false;
    if (int32_t r = needBPlus(p)) return r;
    BPlusState& b = bps(p);
    // A call without data, such as the exchange's timer firing, ends the exchange.
    if (!data) b.TermState = 7;
    int32_t result = 0;
    for (;;) {
        if (b.TermState != 7 && !bplusReady(p)) return 0;
        uint8_t c = 0;
        switch (b.TermState) {
            case 0:
                c = bplusGet(p);
                if (c == kBpDLE) break;
                if (c == 'B') {
                    if (b.TermTimer && p.PortHandle)
                        PortSetTimerTrigger(p.PortHandle, b.TermTimer, p.HandshakeWait, true);
                    b.TermState = 1;
                } else {
                    b.TermState = 7;
                }
                break;
            case 1:
                c = bplusGet(p);
                // The check starts at 0xFFFF for CRC-16 and 0 for the checksum, and the sequence
                // digit is the first byte folded in. For example, '3' gives ReceivedSeq 3.
                b.CheckValue = p.BlockCheckMethod == bcmCrc16 ? 0xFFFF : 0;
                b.CheckValue = p.BlockCheckMethod == bcmCrc16 ? bplusCrc(c, b.CheckValue)
                                                              : bplusChecksum(c, b.CheckValue);
                b.ReceivedSeq = c - '0';
                b.TermState = 2;
                break;
            case 2:
                c = bplusGet(p);
                if (c == '+' || c == 'T') {
                    if (c == '+') {
                        // Only '+' resets the window and the error count; a 'T' keeps what the
                        // exchange set.
                        b.OldestSlot = b.NextSlot = 1;
                        b.Outstanding = 0;
                        b.WindowSize = 1;
                        p.TotalErrors = 0;
                        b.Resuming = false;
                    }
                    // Sequence numbers wrap mod 10, so after 9 the next expected is 0.
                    b.ExpectedSeq = (b.SeqNum + 1) % 10;
                    b.DataCount = 1;
                    b.Overflow = false;
                    b.QuotePending = false;
                    b.CheckValue = p.BlockCheckMethod == bcmCrc16 ? bplusCrc(c, b.CheckValue)
                                                                  : bplusChecksum(c, b.CheckValue);
                    b.PacketType = c;
                    b.PacketState = 4;
                    b.TermState = c == '+' ? 3 : 5;
                } else {
                    b.TermState = 7;
                }
                break;
            case 3:
                // kBpMore means the packet is still incomplete, so the call returns to await more
                // bytes.
                if (bplusReceivePacket(p) == kBpMore) return 0;
                if (!bplusPacketReceived(p) || b.PacketType != '+') {
                    b.TermState = 7;
                    break;
                }
                answerHostParams(p);
                b.AckState = 0;
                restartReply(p, p.HandshakeWait, true);
                b.TermState = 4;
                break;
            case 4:
                if (!bplusWaitAck(p)) return 0;
                // Parameters are adopted only if the acknowledgement wait left no error; otherwise
                // the conversation's defaults stay.
                if (p.ProtocolError == 0) adoptParams(p);
                endExchange(p, done);
                return result;
            case 5:
                if (bplusReceivePacket(p) == kBpMore) return 0;
                if (!bplusPacketReceived(p) || b.PacketType != 'T') {
                    b.TermState = 7;
                    break;
                }
                // BPlusPrepareWriting's resume request also returns true here, so a resumed
                // download starts its transfer at once.
                if (handleRequest(p) && p.ProtocolError == 0 &&
                    p.ProtocolStatus != stFileRejected) {
                    transfer = true;
                    upload = b.Direction == 0;
                    b.TermState = 7;
                    endExchange(p, done);
                    return 0;
                }
                b.AckState = 0;
                // A refused request waits FinishWait for the failure's acknowledgement. done is
                // already reported, so state 6 runs only on a later call, and its result carries
                // the error.
                restartReply(p, p.FinishWait, true);
                b.TermState = 6;
                endExchange(p, done);
                return 0;
            case 6:
                if (!bplusWaitAck(p)) return 0;
                b.TermState = 7;
                // stHostResume is the status BPlusPrepareWriting leaves after sending its resume
                // request.
                if (p.ProtocolStatus == stHostResume) {
                    transfer = true;
                    upload = b.Direction == 0;
                } else {
                    result = p.ProtocolError;
                }
                endExchange(p, done);
                return result;
            default:
                // 7: the exchange is over (timed out, ended, or an
                // unexpected byte).
                endExchange(p, done);
                return result;
        }
    }
}

// ---------------------------------------------------------------- hook

void BPlusPrepareWriting(ProtocolData& p) {
    BPlusState& b = bps(p);
    try {
        p.FileBuffer.assign(kFileWindowSize, 0);
    } catch (const std::bad_alloc&) {
        ReportError(p, ecOutOfMemory);
        return;
    }
    b.Resuming = false;
    p.FileOpen = 0;
    int fd = ::open(p.PathName, O_RDWR | O_CLOEXEC);
    // Only a missing file goes on to creation; any other open error ends the prepare.
    if (fd < 0 && errno != ENOENT) {
        ReportError(p, osErrorCode(errno));
        return;
    }
    const bool exists = fd >= 0;
    bool rename = false;
    if (exists) {
        p.WriteFailAction = static_cast<uint16_t>(
            askOwner(p, pmResume, p.WriteFailAction, static_cast<intptr_t>(p.WriteFailAction)));
        switch (p.WriteFailAction) {
            case wfWriteFail:
                p.ProtocolStatus = stCantWriteFile;
                p.ProtocolError = ecCantWriteFile;
                p.ForceStatus = 1;
                ::close(fd);
                return;
            case wfWriteResume: {
                p.ProtocolStatus = stTryResume;
                report(p);
                // The check of the whole existing file, the host told to
                // wait meanwhile.
                uint8_t* buf = b.Slots[static_cast<size_t>(b.NextSlot)].Buf.data();
                b.CheckValue = 0xFFFF;
                platform::EventTimer since;
                platform::newTimer(since, kResumeWaitTicks);
                int64_t size = 0;
                for (;;) {
                    const ssize_t n = ::read(fd, buf, 512);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    size += n;
                    for (ssize_t i = 0; i < n; ++i)
                        b.CheckValue = p.BlockCheckMethod == bcmCrc16
                                           ? bplusCrc(buf[i], b.CheckValue)
                                           : bplusChecksum(buf[i], b.CheckValue);
                    if (platform::timerExpired(since)) {
                        sendWait(p);
                        report(p);
                        platform::newTimer(since, kResumeWaitTicks);
                    }
                }
                // The existing size plus one write window must fit an int32 offset, so larger
                // files cannot be resumed.
                if (size > INT32_MAX - kFileWindowSize) {
                    ::close(fd);
                    ReportError(p, ecBadArgument);
                    return;
                }
                std::fill(buf, buf + kBPlusMaxData, 0);
                // The request is "r", the size, a space, the check value and a space; for example,
                // 1000 bytes with check 4660 give "r1000 4660 ".
                const std::string req =
                    "r" + std::to_string(size) + " " + std::to_string(b.CheckValue) + " ";
                std::memcpy(buf, req.data(), req.size());
                bplusSendPacket(p, 'T', static_cast<uint16_t>(req.size()));
                p.ProtocolStatus = stHostResume;
                report(p);
                const auto s = static_cast<int32_t>(size);
                // Every offset starts at the existing size, so the received data continue after it
                // and the counters show the whole file.
                p.FileOfs = p.BytesTransferred = p.InitFilePos = p.StartOfs = p.LastOfs = s;
                p.EndOfs = s + kFileWindowSize;
                p.BytesRemaining = p.SrcFileLen - s;
                // The descriptor is moved to the end so that writes append.
                if (::lseek(fd, 0, SEEK_END) < 0) {
                    ReportError(p, osErrorCode(errno));
                    ::close(fd);
                    return;
                }
                p.WorkFile = fd;
                p.FileOpen = 1;
                b.Resuming = true;
                return;
            }
            case wfWriteAnyway:
                break;
            case wfWriteNone:
            case wfWriteRename:
                // Both actions keep the existing file and write under the '$' name; the default
                // case renames too, but leaves the status as it was.
                p.ProtocolStatus = stFileRenamed;
                rename = true;
                break;
            default:
                rename = true;
                break;
        }
        ::close(fd);
    }
    if (rename) {
        dollarName(p);
        // The "$" name is never overwritten.
        if (pathExists(p.PathName)) {
            p.ProtocolStatus = stCantWriteFile;
            p.ProtocolError = ecCantWriteFile;
            p.ForceStatus = 1;
            return;
        }
    }
    report(p);
    if (!createWorkFile(p)) return;
    // The non-resume path acknowledges the request once the empty file exists; the resume path
    // answers with its 'T' packet instead.
    bplusSendAck(p);
}

// ---------------------------------------------------------------- machines

namespace {

// Receive states.
constexpr uint8_t rsInit = 0;
// Receive states run from 0 to 10 and transmit states from 11 to 21, so one MachineState field
// never means the same thing to both machines.
constexpr uint8_t rsWaitDle = 1;
constexpr uint8_t rsWaitB = 2;
constexpr uint8_t rsPacket = 3;
constexpr uint8_t rsAct = 4;
constexpr uint8_t rsTimeout = 6;
constexpr uint8_t rsFinalWait = 7;
constexpr uint8_t rsFinalAck = 8;
constexpr uint8_t rsFinish = 9;
constexpr uint8_t rsDone = 10;
// Transmit states.
constexpr uint8_t tsInit = 11;
constexpr uint8_t tsRead = 12;
constexpr uint8_t tsRoom = 13;
constexpr uint8_t tsSend = 14;
constexpr uint8_t tsAck = 15;
constexpr uint8_t tsEnd = 16;
constexpr uint8_t tsEndAck = 17;
constexpr uint8_t tsFinalWait = 18;
constexpr uint8_t tsFinalAck = 19;
constexpr uint8_t tsFinish = 20;
constexpr uint8_t tsDone = 21;

void statusReport(ProtocolData& p, uint16_t handle, bool transmit) {
    // Runs on the status timer or when ForceStatus is set. During a final wait, SavedError is put
    // back first so the display shows the failure.
    if (handle != p.StatusTimer && !p.ForceStatus) return;
    BPlusState& b = bps(p);
    if (b.SavedError) p.ProtocolError = b.SavedError;
    p.ForceStatus = 0;
    if (transmit && p.TimerStarted) p.ElapsedTicks = platform::elapsedTime(p.Timer);
    p.ShowStatusProc(p, 0);
    armStatusTimer(p);
}

// The outcome a finished machine reports: a transfer that ended without an
// error leaves no passing status behind it as a failure.
void settleOutcome(ProtocolData& p) {
    if (p.ProtocolError == 0 && p.ProtocolStatus != stCancelRequested &&
        p.ProtocolStatus != stAbortNoCarrier)
        p.ProtocolStatus = stOK;
    if (p.ProtocolError == 0) p.ProtocolError = errorOfStatus(p.ProtocolStatus);
}

void flushIn(ProtocolData& p) {
    if (p.PortHandle && !bps(p).Feed) PortFlushIn(p.PortHandle);
}

// The states that consume input; runStep loops into them only while bytes are waiting.
bool readsBytes(uint8_t state) {
    switch (state) {
        case rsWaitDle:
        case rsWaitB:
        case rsPacket:
        case rsFinalAck:
        case tsRoom:
        case tsAck:
        case tsEndAck:
        case tsFinalAck:
            return true;
        default:
            return false;
    }
}

bool waitsForEvent(uint8_t state) {
    return state == rsDone || state == tsDone;
}

// Reads the decimal digits starting at byte 3 and stops at the first non-digit. No digits, or a
// value past INT32_MAX, gives 0; for example, "1024" at byte 3 gives 1024.
int32_t parseSize(const uint8_t* d, int32_t len) {
    int64_t v = 0;
    bool any = false;
    for (int32_t i = 3; i < len && d[i] >= '0' && d[i] <= '9'; ++i) {
        v = v * 10 + (d[i] - '0');
        if (v > INT32_MAX) return 0;
        any = true;
    }
    return any ? static_cast<int32_t>(v) : 0;
}

// The writing hook may change SrcFileLen; the announced size is put back after it.
void finishWriting(ProtocolData& p) {
    const int32_t len = p.SrcFileLen;
    p.FinishWritingProc(p);
    p.SrcFileLen = len;
}

uint8_t actOnPacket(ProtocolData& p) {
    BPlusState& b = bps(p);
    const uint8_t* d = b.Slots[0].Buf.data();
    const int32_t len = b.PacketLen - 1;
    switch (b.PacketType) {
        case 'N': {
            const auto n = static_cast<uint16_t>(std::max(len, 0));
            p.ProtocolError = 0;
            // ProtocolError is cleared first, so either a true return or an error set by the hook
            // counts as a failed write.
            if (p.WriteBlockProc(p, d, n) || p.ProtocolError != 0) {
                if (p.ProtocolError == 0) p.ProtocolError = ecCantWriteFile;
                bplusSendFailure(p, "EWrite failure");
                return rsFinalWait;
            }
            p.FileOfs += n;
            p.BytesTransferred += n;
            p.BytesRemaining -= n;
            p.ElapsedTicks = platform::elapsedTime(p.Timer);
            bplusSendAck(p);
            return rsWaitDle;
        }
        case 'T': {
            const uint8_t sub = len > 0 ? d[0] : 0;
            if (sub == 'C') {
                finishWriting(p);
                bplusSendAck(p);
                return rsFinish;
            }
            if (sub == 'I') {
                bplusSendAck(p);
                p.SrcFileLen = parseSize(d, len);
                // The remaining count is the announced size minus what is already written, which
                // includes a resumed part.
                p.BytesRemaining = p.SrcFileLen - p.BytesTransferred;
                return rsWaitDle;
            }
            if (sub == 'f') {
                // The host will not resume: the download starts again.
                closeWorkFile(p);
                if (p.WriteFailAction == wfWriteRename) {
                    dollarName(p);
                    p.ProtocolStatus = stFileRenamed;
                }
                if (!createWorkFile(p)) {
                    p.FileOpen = 0;
                    report(p);
                    bplusSendFailure(p, "CCannot create file");
                    return rsFinalWait;
                }
                p.ProtocolStatus = stResumeBad;
                report(p);
                b.Resuming = false;
                bplusSendAck(p);
                platform::newTimer(p.Timer, 0);
                return rsWaitDle;
            }
            ReportError(p, ecProtocolError);
            bplusSendFailure(p, "NInvalid T Packet");
            return rsFinalWait;
        }
        case 'F':
            // A failure packet from the host counts as a cancel request: it is acknowledged and
            // the machine finishes.
            p.ProtocolStatus = stCancelRequested;
            p.ForceStatus = 1;
            bplusSendAck(p);
            return rsFinish;
        default:
            ReportError(p, ecProtocolError);
            bplusSendFailure(p, "NUnknown packet type");
            return rsFinalWait;
    }
}

// Both machines end a failed transfer alike: the failure packet's
// acknowledgement is awaited for FinishWait, the error kept meanwhile.
void beginFinalWait(ProtocolData& p) {
    BPlusState& b = bps(p);
    // The acknowledgement wait may change ProtocolError, so the failure's error is kept here and
    // restored by finalAckHeard.
    b.SavedError = p.ProtocolError;
    b.AckState = 0;
    // No port trigger is armed for the reply; the machine's timeout timer carries the FinishWait
    // limit instead.
    restartReply(p, p.FinishWait, false);
    armTimeout(p, p.FinishWait);
}

bool finalAckHeard(ProtocolData& p) {
    if (!bplusWaitAck(p)) return false;
    p.ProtocolError = bps(p).SavedError;
    p.ForceStatus = 1;
    return true;
}

uint8_t receiveState(ProtocolData& p, uint8_t state, uint16_t handle) {
    BPlusState& b = bps(p);
    const bool timeout = handle != 0 && handle == p.TimeoutTimer;
    switch (state) {
        case rsInit:
            p.BlockNum = 0;
            p.ElapsedTicks = 0;
            p.BlockErrors = p.TotalErrors = 0;
            ShowFirstStatus(p);
            armTimeout(p, p.HandshakeWait);
            b.SavedError = 0;
            return rsWaitDle;
        case rsWaitDle: {
            if (timeout) return rsTimeout;
            if (!bplusReady(p)) return state;
            const uint8_t c = bplusGet(p);
            if (c == kBpDLE) return rsWaitB;
            // The host asks for the last acknowledgement again.
            if (c == kBpENQ && !b.Aborting) bplusSendAck(p);
            return state;
        }
        case rsWaitB: {
            if (timeout) return rsTimeout;
            if (!bplusReady(p)) return state;
            const uint8_t c = bplusGet(p);
            if (c == 'B') {
                b.NakSent = false;
                b.ExpectedSeq = (b.SeqNum + 1) % 10;
                p.BlockErrors = 0;
                b.PacketState = 2;
                return rsPacket;
            }
            // The host's acknowledgement of our resume request.
            if (c >= '0' && c <= '9' && b.Outstanding > 0) {
                b.Outstanding = 0;
                b.OldestSlot = b.NextSlot;
                return rsWaitDle;
            }
            // Any other byte after DLE is handled like a timeout and counts as a block error.
            return rsTimeout;
        }
        case rsPacket: {
            if (timeout) return rsTimeout;
            if (!bplusReady(p)) return state;
            if (bplusReceivePacket(p) == kBpMore) return state;
            if (bplusPacketReceived(p)) {
                p.BlockErrors = 0;
                p.ForceStatus = 1;
                return rsAct;
            }
            return rsTimeout;
        }
        case rsAct:
            return actOnPacket(p);
        case rsTimeout:
            p.ProtocolStatus = stTimeout;
            p.ForceStatus = 1;
            ++p.BlockErrors;
            ++p.TotalErrors;
            // Up to 10 consecutive errors are retried. The 11th sends "ATimeout" and ends through
            // the final wait.
            if (p.BlockErrors <= 10) {
                armTimeout(p, p.HandshakeWait);
                return rsWaitDle;
            }
            ReportError(p, ecTimeout);
            bplusSendFailure(p, "ATimeout");
            return rsFinalWait;
        case rsFinalWait:
            beginFinalWait(p);
            return rsFinalAck;
        case rsFinalAck:
            return finalAckHeard(p) ? rsFinish : state;
        default:
            return state;
    }
}

uint8_t transmitState(ProtocolData& p, uint8_t state, uint16_t handle) {
    BPlusState& b = bps(p);
    const bool timeout = handle != 0 && handle == p.TimeoutTimer;
    switch (state) {
        case tsInit:
            ShowFirstStatus(p);
            armTimeout(p, p.HandshakeWait);
            p.EndOfData = 0;
            return tsRead;
        case tsRead: {
            if (p.EndOfData) return tsEnd;
            // Blocks are 1024 bytes unless pfBP2KTransmit is set, in which case the negotiated
            // BlockLen is used; both are capped at kBPlusMaxData.
            uint16_t size = (p.Flags & pfBP2KTransmit) ? p.BlockLen : 1024;
            size = std::min<uint16_t>(size, kBPlusMaxData);
            BPlusSlot& s = b.Slots[static_cast<size_t>(b.NextSlot)];
            p.ProtocolError = 0;
            p.EndOfData = p.ReadBlockProc(p, s.Buf.data(), size);
            if (p.ProtocolError != 0) {
                bplusSendFailure(p, "EFile read failure");
                return tsFinalWait;
            }
            s.Len = size;
            p.FileOfs += size;
            // Quoting can double each byte, plus framing; for example, a 1024-byte block needs
            // 2058 bytes free. A feed or a portless record skips the check.
            const uint16_t need = static_cast<uint16_t>(2 * size + 10);
            if (b.Feed || !p.PortHandle || PortOutFree(p.PortHandle) >= need) return tsSend;
            armTimeout(p, p.TransmitTimeout);
            armOutFree(p, need);
            return tsRoom;
        }
        case tsRoom:
            if (handle != 0 && handle == p.OutFreeTrigger) return tsSend;
            if (timeout) {
                bplusSendFailure(p, "ETimeout waiting for output buffer space");
                return tsFinalWait;
            }
            // While waiting for room, acknowledgements are still taken, so the window keeps
            // draining; each one advances the byte counters.
            if (!bplusReady(p)) return state;
            if (bplusWaitAck(p)) {
                if (p.ProtocolStatus == stCancelRequested) return tsFinish;
                if (p.ProtocolError != 0) {
                    p.ForceStatus = 1;
                    bplusSendFailure(p, "EToo many errors");
                    return tsFinalWait;
                }
                p.BytesTransferred += p.LastBlockSize;
                p.BytesRemaining -= p.LastBlockSize;
            }
            // Room may have come meanwhile.
            if (p.PortHandle && !b.Feed &&
                PortOutFree(p.PortHandle) >= 2 * b.Slots[static_cast<size_t>(b.NextSlot)].Len + 10)
                return tsSend;
            return state;
        case tsSend:
            bplusSendPacket(p, 'N', b.Slots[static_cast<size_t>(b.NextSlot)].Len);
            p.ForceStatus = 1;
            armTimeout(p, p.HandshakeWait);
            b.AckState = 0;
            restartReply(p, p.HandshakeWait, false);
            return tsAck;
        case tsAck:
            // This is the sliding window: while fewer packets are unacknowledged than WindowSize
            // and no reply is waiting, the next block is read without waiting. With WindowSize 2,
            // two packets are in flight.
            if (b.Outstanding < b.WindowSize && !bplusReady(p)) return tsRead;
            if (!bplusWaitAck(p)) return state;
            if (p.ProtocolStatus == stCancelRequested) return tsFinish;
            if (p.ProtocolError != 0) {
                p.ForceStatus = 1;
                bplusSendFailure(p, "EToo many errors");
                return tsFinalWait;
            }
            p.BytesTransferred += p.LastBlockSize;
            p.BytesRemaining -= p.LastBlockSize;
            return tsRead;
        case tsEnd: {
            // The end packet is a 'T' whose one data byte is 'C', built in the next free slot.
            b.Slots[static_cast<size_t>(b.NextSlot)].Buf[0] = 'C';
            bplusSendPacket(p, 'T', 1);
            armTimeout(p, p.HandshakeWait);
            b.AckState = 0;
            restartReply(p, p.HandshakeWait, false);
            return tsEndAck;
        }
        case tsEndAck:
            if (!bplusWaitAck(p)) return state;
            if (p.ProtocolStatus == stCancelRequested) return tsFinish;
            if (p.ProtocolError != 0) {
                bplusSendFailure(p, "EToo many errors");
                p.ForceStatus = 1;
                return tsFinalWait;
            }
            p.BytesTransferred += p.LastBlockSize;
            p.BytesRemaining -= p.LastBlockSize;
            // The last data packet may still be unacknowledged: the end
            // counts once everything is.
            if (b.Outstanding > 0) return state;
            p.ForceStatus = 1;
            return tsFinish;
        case tsFinalWait:
            beginFinalWait(p);
            return tsFinalAck;
        case tsFinalAck:
            return finalAckHeard(p) ? tsFinish : state;
        default:
            return state;
    }
}

// Returns 1 once the machine is done or has no record, and 0 while it waits. The finish state
// closes the file, settles the outcome, logs, and flushes input, in that order.
int32_t runStep(uint32_t msg, uint16_t handle, intptr_t lParam, bool transmit) {
    ProtocolData* pp = recordOfStep(lParam);
    if (!pp) return 1;
    ProtocolData& p = *pp;
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    if (!p.BPlus) return 1;
    BPlusState& b = bps(p);
    const uint8_t done = transmit ? tsDone : rsDone;
    const uint8_t finish = transmit ? tsFinish : rsFinish;
    const uint8_t finalAck = transmit ? tsFinalAck : rsFinalAck;
    if (b.MachineState == done) return 1;
    if (msg == kMsgTriggerAvail) handle = static_cast<uint16_t>(p.AvailTrigger);
    // The status is reloaded from SaveStatus, which every exit below stores, so a status set by
    // one step survives into the next.
    p.ProtocolStatus = p.SaveStatus;

    // A second cancel during the final wait ends it at once.
    if (msg == pmCancel && b.MachineState == finalAck) {
        b.MachineState = finish;
    } else if (p.ProtocolStatus != stFileRejected && p.ProtocolStatus != stCancelRequested) {
        const uint16_t st = cancelOrCarrier(p, msg, handle, false);
        if (st == stCancelRequested) {
            bplusSendFailure(p, "AAborted by user");
            p.ProtocolStatus = stCancelRequested;
            p.ForceStatus = 1;
            b.MachineState = transmit ? tsFinalWait : rsFinalWait;
        } else if (st == stAbortNoCarrier) {
            p.ProtocolStatus = stAbortNoCarrier;
            p.ForceStatus = 1;
            b.MachineState = finish;
        }
    }
    // A status tick only refreshes the display; no state runs.
    if (handle != 0 && handle == p.StatusTimer) {
        statusReport(p, handle, transmit);
        p.SaveStatus = p.ProtocolStatus;
        return 0;
    }
    for (;;) {
        statusReport(p, handle, transmit);
        const uint8_t state = b.MachineState;
        if (state == finish) {
            if (transmit) {
                p.FinishReadingProc(p);
            } else {
                finishWriting(p);
            }
            settleOutcome(p);
            p.LogFileProc(p, transmit ? (p.ProtocolError == 0 ? lcTransmitOK : lcTransmitFail)
                                      : (p.ProtocolError == 0 ? lcReceiveOK : lcReceiveFail));
            ShowLastStatus(p);
            flushIn(p);
            b.MachineState = done;
            p.SaveStatus = p.ProtocolStatus;
            FinishProtocol(p);
            return 1;
        }
        const uint8_t next =
            transmit ? transmitState(p, state, handle) : receiveState(p, state, handle);
        b.MachineState = next;
        // The handle is cleared so an event is acted on by the first state that sees it only.
        handle = 0;
        if (waitsForEvent(next)) break;
        if (next != state) {
            // A state just entered that only computes runs at once; one that
            // reads runs when bytes wait.
            if (!readsBytes(next) || bplusReady(p)) continue;
            break;
        }
        // A state that did not change loops only when it reads and more bytes wait; for example,
        // rsWaitDle skipping noise before a DLE.
        if (readsBytes(next) && bplusReady(p)) continue;
        break;
    }
    p.SaveStatus = p.ProtocolStatus;
    return 0;
}

}  // namespace

void PrepareReceiveBPlus(ProtocolData& p) {
    if (!p.BPlus) {
        p.ProtocolError = ecBadProtocolFunction;
        return;
    }
    BPlusState& b = bps(p);
    b.MachineState = rsInit;
    p.ProtocolError = 0;
    p.SaveStatus = 0;
    b.SavedError = 0;
    // Reply waits during the transfer use the protocol's timeout timer, not the exchange's timer,
    // which endExchange has cleared.
    b.PacketTimer = p.TimeoutTimer;
}

void PrepareTransmitBPlus(ProtocolData& p) {
    if (!p.BPlus) {
        p.ProtocolError = ecBadProtocolFunction;
        return;
    }
    BPlusState& b = bps(p);
    b.MachineState = tsInit;
    p.ProtocolError = 0;
    p.SaveStatus = 0;
    b.SavedError = 0;
    ++p.InProgress;
    ResetStatus(p);
    --p.InProgress;
    b.PacketTimer = p.TimeoutTimer;
}

int32_t ReceiveBPlusStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    // Both steps share runStep; only the state set differs.
    return runStep(msg, handle, lParam, false);
}

int32_t TransmitBPlusStep(uint32_t msg, uint16_t handle, intptr_t lParam) {
    return runStep(msg, handle, lParam, true);
}

}  // namespace tvx
