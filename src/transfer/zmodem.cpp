// The Zmodem machines' shared parts (threads and lock: see zmodem.h): the
// settings, the receiver's file hooks and the waits both machines use. The
// codec is in zmodem_codec.cpp, the sender in zmodem_send.cpp, the receiver
// in zmodem_receive.cpp.
#include "transfer/zmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "engine/errors.h"
#include "transfer/zmodem_shared.h"

namespace tvx {

using namespace zmodem_detail;

namespace {

// EscBuffer is twice the block plus a margin because each byte may become two when escaped. On any
// failure all four buffers are freed, so the record never keeps a partial set.
int32_t allocBuffers(ProtocolData& p) {
    const size_t block = fullBlockLen(p);
    try {
        p.DataBlock.assign(block, 0);
        p.EscBuffer.assign(block * 2 + kEscMargin, 0);
        p.Gather.assign(kGatherMax, 0);
        p.ZInBuf.assign(kInRingSize, 0);
    } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(p.DataBlock);
        std::vector<uint8_t>().swap(p.EscBuffer);
        std::vector<uint8_t>().swap(p.Gather);
        std::vector<uint8_t>().swap(p.ZInBuf);
        return ecOutOfMemory;
    }
    p.ZInPos = p.ZInLen = 0;
    p.GatherLen = 0;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- settings

int32_t InitZmodem(ProtocolData& p) {
    // An allocation failure returns before any setting changes.
    if (const int32_t rc = allocBuffers(p)) return rc;
    p.ProtocolType = ptZmodem;
    p.BlockCheckMethod = bcmCrc32;
    p.BlockLen = fullBlockLen(p);
    p.Overhead = 20;
    p.TurnDelay = 0;
    p.FinishWait = 364;
    p.HandshakeWait = 1092;
    p.FileOpen = 0;
    p.FileOfs = 0;
    p.SrcFileDate = 0;
    p.SrcFileTime = 0;
    installDefaultFileHooks(p);
    // The default file hooks are installed first and the two writing hooks then replaced with the
    // Zmodem ones.
    p.PrepareWritingProc = ZmodemPrepareWriting;
    p.FinishWritingProc = ZmodemFinishWriting;
    p.Attention[0] = 0;
    // CRC-32 is both used and offered by default.
    p.UseCRC32 = p.SendCRC32 = 1;
    p.Recover = p.OptionOverride = 0;
    p.FileMgmtOption = zfoWriteNewer;
    p.FinishRetry = 3;
    // Every codec and machine counter starts from zero for the next transfer.
    p.LastFrameType = p.FrameEnd = p.ReadyFrame = p.ZState = p.HeaderState = 0;
    p.HexCount = p.BinCount = p.SubpacketState = 0;
    p.HexPending = p.EscPending = p.EscapeAll = p.IgnoredChar = p.HexHeader = 0;
    p.SkipCount = p.ConvOption = p.TransportOption = p.EscLen = 0;
    p.CanCount = p.HexValue = p.CrcCount = p.OCount = 0;
    p.RxPos = 0;
    p.BlockReduced = 0;
    p.GoodBlocks = p.DataCount = 0;
    p.WindowCount = 0;
    p.RcvBufLen = 0;
    p.LastSent = 0;
    p.LastRpos = 0;
    p.WakePending = 0;
    return 0;
}

void DoneZmodem(ProtocolData& p) {
    std::vector<uint8_t>().swap(p.DataBlock);
    std::vector<uint8_t>().swap(p.EscBuffer);
    std::vector<uint8_t>().swap(p.Gather);
    std::vector<uint8_t>().swap(p.ZInBuf);
    p.ZInPos = p.ZInLen = 0;
    p.GatherLen = 0;
}

int32_t SetZmodem8K(ProtocolData& p, bool on) {
    if (p.ProtocolType != ptZmodem) return ecBadProtocolFunction;
    // Asking for the current setting does nothing and keeps the buffers.
    if (static_cast<bool>(p.EightK) == on) return 0;
    // The buffers are freed and allocated again so their sizes, and BlockLen, follow the new
    // setting through fullBlockLen.
    DoneZmodem(p);
    p.EightK = on;
    if (on)
        p.Flags |= pfZmodem8K;
    else
        p.Flags &= ~pfZmodem8K;
    if (const int32_t rc = allocBuffers(p)) return rc;
    p.BlockLen = fullBlockLen(p);
    return 0;
}

int32_t SetZmodemFinishRetry(ProtocolData& p, uint16_t count) {
    if (p.ProtocolType != ptZmodem) return ecBadProtocolFunction;
    // Any count is stored, 0 included.
    p.FinishRetry = count;
    return 0;
}

// ---------------------------------------------------------------- file hooks

void ZmodemPrepareWriting(ProtocolData& p) {
    try {
        p.FileBuffer.assign(kFileWindowSize, 0);
    } catch (const std::bad_alloc&) {
        ReportError(p, ecOutOfMemory);
        p.ShowStatusProc(p, 0);
        return;
    }
    // Every early exit below frees the window, so FileBuffer stays allocated only for a file that
    // was opened.
    auto freeWindow = [&]() { std::vector<uint8_t>().swap(p.FileBuffer); };
    const uint16_t opt = p.FileMgmtOption & zfoOptionMask;
    const bool skipNoFile = p.FileMgmtOption & zfoSkipNoFile;
    if (p.Recover) p.ConvOption = ZCRESUM;

    struct stat st {};
    const bool exists = ::stat(p.PathName, &st) == 0;
    // A stat failure other than a missing file is an error; a missing file is handled by the
    // options below.
    if (!exists && errno != ENOENT) {
        ReportError(p, osErrorCode(errno));
        freeWindow();
        return;
    }
    // An existing non-regular file is refused with a status, not an error.
    if (exists && !S_ISREG(st.st_mode)) {
        p.ProtocolStatus = stCantWriteFile;
        p.ForceStatus = 1;
        freeWindow();
        return;
    }
    const int64_t localLen = exists ? st.st_size : 0;
    const int64_t localTime = exists ? st.st_mtime : 0;
    // With no time from the sender the present time is used, so the newer-file options usually let
    // the file be written.
    const int64_t remoteTime = p.SrcFileTime ? p.SrcFileTime : ::time(nullptr);

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    bool toEnd = false;
    p.FileOfs = 0;
    // Example: local 4000 bytes, remote 10000, resume asked: FileOfs is 4000 and the file is
    // opened without truncation and positioned at its end.
    if (exists && localLen < p.SrcFileLen && (p.ConvOption & ZCRESUM) == ZCRESUM) {
        // Resume: the rest of the file is asked for from its present end.
        p.FileOfs = p.InitFilePos = static_cast<int32_t>(localLen);
        toEnd = true;
    } else {
        p.InitFilePos = 0;
        if (skipNoFile && !exists) {
            p.ProtocolStatus = stNoLocalFile;
            p.ForceStatus = 1;
            freeWindow();
            return;
        }
        bool write = true;
        switch (opt) {
            case zfoWriteNewerLonger:
                // Written when missing, newer, or shorter locally. Example: same time, local 500
                // and remote 800 bytes is written.
                write = !exists || remoteTime > localTime || localLen < p.SrcFileLen;
                break;
            // The CRC option is decided by the same time test as write-newer.
            case zfoWriteCrc:
            case zfoWriteNewer:
                write = !exists || localTime < remoteTime;
                break;
            case zfoWriteDifferent:
                write = !exists || localTime != remoteTime || localLen != p.SrcFileLen;
                break;
            case zfoWriteProtect:
                write = !exists;
                break;
            default:  // no option, append, clobber
                break;
        }
        if (!write) {
            p.ProtocolStatus = stCantWriteFile;
            p.ForceStatus = 1;
            freeWindow();
            return;
        }
        // Append mode keeps the old contents; every other accepted option truncates.
        if (opt == zfoWriteAppend)
            flags |= O_APPEND;
        else
            flags |= O_TRUNC;
    }
    // The sender's sub-folders are made below the destination.
    if (p.Flags & pfHonorDirectory) {
        const std::string path = p.PathName;
        const size_t base = std::strlen(p.DestDir);
        for (size_t i = base + 1; i < path.size(); ++i)
            if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
    }
    p.ShowStatusProc(p, 0);
    const int fd = ::open(p.PathName, flags, 0666);
    // errno is saved before close, which could change it.
    if (fd < 0 || (toEnd && ::lseek(fd, 0, SEEK_END) < 0)) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ReportError(p, osErrorCode(err));
        freeWindow();
        return;
    }
    p.WorkFile = fd;
    // The file window covers kFileWindowSize bytes from the starting offset.
    p.StartOfs = p.LastOfs = p.FileOfs;
    p.EndOfs = p.FileOfs + kFileWindowSize;
    p.FileOpen = 1;
}

// Runs defFinishWriting with the earlier error cleared; the file is dated only when both that
// close and the transfer before it succeeded.
void ZmodemFinishWriting(ProtocolData& p) {
    if (!p.FileOpen) return;
    const int64_t when = p.SrcFileTime;
    const int32_t packed = p.SrcFileDate;
    const int32_t before = p.ProtocolError;
    p.ProtocolError = 0;
    defFinishWriting(p);
    const bool failed = p.ProtocolError != 0;
    if (!failed && before == 0) {
        // The sender's time is preferred; otherwise the packed date is unpacked, and a result of 0
        // or less leaves the file undated.
        const int64_t t = when ? when : unpackFileDate(packed);
        if (t > 0) {
            timespec times[2];
            times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
            times[0].tv_nsec = times[1].tv_nsec = 0;
            ::utimensat(AT_FDCWD, p.PathName, times, 0);
        }
    }
    // The sender's time and date are put back to the values they had before defFinishWriting ran.
    p.SrcFileTime = when;
    p.SrcFileDate = packed;
    // A new error from the close replaces the earlier one; otherwise the earlier error is
    // restored.
    if (!failed) p.ProtocolError = before;
}

// ---------------------------------------------------------------- waits

namespace zmodem_detail {

bool stopRequested(ProtocolData& p, uint32_t msg, uint16_t handle) {
    // Once a cancel is in progress no second stop is reported, so the cancel sequence goes out
    // only once.
    if (p.ProtocolStatus == stCancelRequested) return false;
    const uint16_t st = cancelOrCarrier(p, msg, handle, true);
    if (!st) return false;
    if (st == stCancelRequested) sendCancel(p);
    p.ProtocolStatus = st;
    p.ForceStatus = 1;
    return true;
}

void oneMoreError(ProtocolData& p) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    p.ForceStatus = 1;
}

void armReply(ProtocolData& p, int32_t ticks, int32_t every) {
    // The deadline is kept in milliseconds, while the timer fires at the earlier of the deadline
    // and the re-ask interval. Example: ticks 1092 and every 364 arm 364.
    p.ReplyDeadline = platform::tickCountMs() + static_cast<uint32_t>(ticks) * platform::kMsPerTick;
    p.ReaskEvery = every;
    armTimeout(p, std::min(ticks, every));
}

bool reask(ProtocolData& p) {
    // The unsigned difference cast to signed stays correct when the millisecond counter wraps.
    const auto left = static_cast<int32_t>(p.ReplyDeadline - platform::tickCountMs());
    if (left <= 0) return false;
    // Example: 100 ms left and ReaskEvery 364 arm msToTicksUp(100) ticks, so the last wait ends at
    // the deadline.
    armTimeout(p, std::min(p.ReaskEvery, platform::msToTicksUp(static_cast<uint32_t>(left))));
    return true;
}

HeaderEvent headerEvent(ProtocolData& p, uint16_t handle) {
    // Only the avail trigger reads header bytes; a partial header gives None and is continued on
    // the next event.
    if (handle != 0 && handle == p.AvailTrigger) {
        const int r = zmodemReadHeader(p);
        if (r == kZReadDone) return HeaderEvent::Complete;
        if (r == kZReadBad) return HeaderEvent::Bad;
        if (r == kZReadCancel) return HeaderEvent::Cancel;
        return HeaderEvent::None;
    }
    if (handle != 0 && handle == p.TimeoutTimer) {
        // A timeout also sets the status, so the caller need not.
        p.ProtocolStatus = stTimeout;
        return HeaderEvent::Timeout;
    }
    return HeaderEvent::None;
}

}  // namespace zmodem_detail

}  // namespace tvx
