// Trace (the last bytes that crossed the port) and dispatch log (the last
// dispatcher activities), recorded in rings in memory and written to text
// files on request.
//
// Threads: entries come from the reading thread, the writing thread and the
// dispatch thread; every operation here runs under the port's Lock, writing a
// file included, so the port's other operations wait meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/errors.h"
#include "engine/port_internal.h"
#include "platform/clock.h"

namespace tvx {

using Guard = std::lock_guard<std::recursive_mutex>;
using detail::acquirePort;

namespace {

// Each log record starts with this header: type, subtype, two zero bytes, the time in four bytes,
// the data word in two, then the count of bytes that follow in two, all low byte first.
constexpr uint32_t kLogHeaderSize = 12;
constexpr int kTraceLineWidth = 78;
constexpr int kLogLineWidth = 79;
// The line's fixed prefix is 40 characters when the names fit their fields, so the bytes start
// under column 41; continuation lines get 40 spaces to line up with them.
constexpr int kLogDataColumn = 41;
constexpr int kLogIndent = 40;
constexpr uint32_t kFileBufferSize = 512;

// Indexed by the header's type and subtype bytes; values past either table print as an empty name.
const char* const kTypeNames[] = {"no event", "dispatch", "trigger", "error", "thread"};
const char* const kSubtypeNames[] = {"",      "readcom", "writecom", "line status", "modem status",
                                     "avail", "timer",   "data",     "status",      "start",
                                     "exit",  "sleep"};

// The run-time's error number for a failed file operation.
int32_t fileError(int err, const char* fileName) {
    // Maps errno to the negative system error numbers the run-time reports; anything unlisted
    // becomes a general failure.
    switch (err) {
        case ENOENT: {
            // A missing folder is "Path not found", a missing file "File not found".
            std::string dir(fileName);
            // Example: for "logs/out.txt" the folder "logs" is checked; for "/out.txt" the slash
            // is kept, so the root is checked; a bare name means the folder exists, so the file is
            // missing.
            const size_t slash = dir.find_last_of('/');
            if (slash == std::string::npos) return -kOsFileNotFound;
            dir.resize(slash == 0 ? 1 : slash);
            struct stat st;
            return stat(dir.c_str(), &st) == 0 ? -kOsFileNotFound : -kOsPathNotFound;
        }
        case ENOTDIR:
            return -kOsPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return -kOsAccessDenied;
        case ENOSPC:
            return -101;  // "Disk is full"
        case ENOMEM:
            return ecOutOfMemory;
        default:
            return -kOsGenFailure;
    }
}

// A text file with CR LF line ends that remembers its first error.
class TextFile {
  public:
    // Appends only when asked and the file already exists; otherwise the file is created or
    // truncated.
    TextFile(const char* name, bool append) : name_(name) {
        struct stat st;
        const bool exists = stat(name, &st) == 0;
        // What was sent may hold passwords: the file is its owner's alone.
        const bool add = append && exists;
        const int fd = ::open(name, O_WRONLY | O_CREAT | (add ? O_APPEND : O_TRUNC), 0600);
        // The 0600 given to open only applies to a new file, so the fchmod below narrows an
        // existing one too.
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            f_ = ::fdopen(fd, add ? "ab" : "wb");
            // Without this the descriptor would stay open when fdopen fails; either failure
            // reaches the error branch below.
            if (!f_) ::close(fd);
        }
        if (!f_) {
            error_ = fileError(errno, name);
            return;
        }
        // Fully buffered, so a write error may only show up at fclose, which is why close records
        // one.
        std::setvbuf(f_, nullptr, _IOFBF, kFileBufferSize);
    }
    ~TextFile() { close(); }
    bool ok() const { return f_ != nullptr; }
    void put(const char* s) {
        // Once an error is stored further writes are skipped, so error_ keeps the first failure.
        if (f_ && !error_ && std::fputs(s, f_) < 0) error_ = fileError(errno, name_);
    }
    void endLine() { put("\r\n"); }
    // Can be called twice: the destructor calls it again and then only returns the stored error.
    int32_t close() {
        if (f_) {
            if (std::fclose(f_) != 0 && !error_) error_ = fileError(errno, name_);
            f_ = nullptr;
        }
        return error_;
    }
    int32_t error() const { return error_; }

  private:
    const char* name_;
    std::FILE* f_ = nullptr;
    int32_t error_ = 0;
};

// One byte as the files show it: itself when printable, else its code in
// brackets, hex or decimal. Returns the width.
int formatItem(uint8_t c, bool hex, char* out) {
    // In hex mode the space is bracketed as well. Example: 0x0D gives "[0D]" in hex and "[13]" in
    // decimal, width 4; the longest, "[255]", fits the 8 bytes with its terminator.
    const uint8_t lowest = hex ? '!' : ' ';
    if (c >= lowest && c <= '~') {
        out[0] = static_cast<char>(c);
        out[1] = 0;
        return 1;
    }
    return std::snprintf(out, 8, hex ? "[%02X]" : "[%u]", c);
}

// Freeing the buffer also marks the trace as absent: PortTraceInit only allocates when TraceBuf is
// empty.
void stopTrace(PortRecord& rec) {
    rec.TraceOn = 0;
    rec.TraceBuf.clear();
    rec.TraceBuf.shrink_to_fit();
    rec.TraceHead = 0;
    rec.TraceSize = 0;
    rec.TraceWrapped = 0;
}

void stopLog(PortRecord& rec) {
    rec.LogOn = 0;
    rec.LogBuf.clear();
    rec.LogBuf.shrink_to_fit();
    rec.LogScratch.clear();
    rec.LogScratch.shrink_to_fit();
    rec.LogWrite = rec.LogRead = 0;
    rec.LogFree = 0;
    rec.LogSize = 0;
}

// Copies n bytes out of the log ring at pos (wrapping).
void logCopyOut(const PortRecord& rec, uint32_t pos, uint8_t* out, uint32_t n) {
    // LogSize is nonzero here, since callers only reach this with a buffer present.
    for (uint32_t i = 0; i < n; ++i) out[i] = rec.LogBuf[(pos + i) % rec.LogSize];
}

// Example: a header whose count bytes are 5 and 0 gives a record of 17 bytes.
uint32_t logRecordSize(const PortRecord& rec, uint32_t pos) {
    uint8_t h[kLogHeaderSize];
    logCopyOut(rec, pos, h, kLogHeaderSize);
    return kLogHeaderSize + (h[10] | (h[11] << 8));
}

}  // namespace

namespace detail {

// Each entry takes two bytes, kind then byte. When TraceHead reaches TraceSize it wraps and
// TraceWrapped is set, so later entries overwrite the oldest. TraceOn is not checked here.
void traceAdd(PortRecord& rec, uint8_t kind, uint8_t byte) {
    if (rec.TraceBuf.empty() || rec.TraceSize == 0) return;
    rec.TraceBuf[2u * rec.TraceHead] = kind;
    rec.TraceBuf[2u * rec.TraceHead + 1] = byte;
    if (++rec.TraceHead >= rec.TraceSize) {
        rec.TraceHead = 0;
        rec.TraceWrapped = 1;
    }
}

void logAdd(PortRecord& rec, uint8_t type, uint8_t subtype, uint16_t data, const uint8_t* bytes,
            uint32_t count) {
    // LogFree counts the unused bytes between LogWrite and LogRead; whole records are dropped from
    // the oldest end until the new one fits.
    if (rec.LogBuf.empty()) return;
    const uint32_t size = kLogHeaderSize + count;
    if (size >= rec.LogSize) return;  // too large for the ring: dropped
    // Terminates because size < LogSize and LogFree grows back to LogSize as records go. Example:
    // LogSize 100, LogFree 10, a 20-byte record, an oldest record of 17: LogRead moves 17 on,
    // LogFree becomes 27.
    while (rec.LogFree < size) {
        const uint32_t oldest = logRecordSize(rec, rec.LogRead);
        rec.LogRead = static_cast<uint16_t>((rec.LogRead + oldest) % rec.LogSize);
        rec.LogFree += oldest;
    }
    // Milliseconds since the port was opened, taken from the 31-bit tick count.
    const uint32_t time =
        (platform::tickCountMs() & 0x7FFFFFFF) - static_cast<uint32_t>(rec.OpenTick);
    const uint8_t header[kLogHeaderSize] = {type,
                                            subtype,
                                            0,
                                            0,
                                            static_cast<uint8_t>(time),
                                            static_cast<uint8_t>(time >> 8),
                                            static_cast<uint8_t>(time >> 16),
                                            static_cast<uint8_t>(time >> 24),
                                            static_cast<uint8_t>(data),
                                            static_cast<uint8_t>(data >> 8),
                                            static_cast<uint8_t>(count),
                                            static_cast<uint8_t>(count >> 8)};
    uint32_t pos = rec.LogWrite;
    for (uint32_t i = 0; i < kLogHeaderSize; ++i) rec.LogBuf[(pos + i) % rec.LogSize] = header[i];
    pos = (pos + kLogHeaderSize) % rec.LogSize;
    for (uint32_t i = 0; i < count; ++i) rec.LogBuf[(pos + i) % rec.LogSize] = bytes[i];
    // LogSize is at most 65535, so the 16-bit positions and the 16-bit count in the header are
    // exact.
    rec.LogWrite = static_cast<uint16_t>((pos + count) % rec.LogSize);
    rec.LogFree -= size;
}

void resetTraceAndLog(PortRecord& rec) {
    stopTrace(rec);
    stopLog(rec);
}

}  // namespace detail

// The entries argument only sets the size when no buffer exists; a second call keeps the old size
// and just restarts recording from empty.
int32_t PortTraceInit(PortHandle h, uint16_t entries) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (entries > kMaxTraceEntries || entries == 0) return detail::hookError(*rec, ecBadArgument);
    if (rec->TraceBuf.empty()) {
        try {
            rec->TraceBuf.assign(2u * entries, 0);
        } catch (const std::bad_alloc&) {
            return detail::hookError(*rec, ecOutOfMemory);
        }
        rec->TraceSize = entries;
    }
    rec->TraceHead = 0;
    rec->TraceWrapped = 0;
    rec->TraceOn = 1;
    return 0;
}

int32_t PortTraceAdd(PortHandle h, uint8_t kind, uint8_t byte) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    detail::traceAdd(*rec, kind, byte);
    return 0;
}

// With nothing recorded no file is created. After a write, or a failed open, the trace is freed
// and needs PortTraceInit again.
int32_t PortTraceWrite(PortHandle h, const char* fileName, bool append, bool hex) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    PortRecord& r = *rec;
    if (r.TraceBuf.empty() || (!r.TraceWrapped && r.TraceHead == 0)) {
        stopTrace(r);
        return 0;
    }
    TextFile f(fileName, append);
    if (!f.ok()) {
        stopTrace(r);
        return f.error();
    }
    // Once wrapped, the oldest entry is at TraceHead. Example: size 4, head 1, wrapped: entries 1,
    // 2, 3, 0 are written.
    const uint32_t count = r.TraceWrapped ? r.TraceSize : r.TraceHead;
    const uint32_t start = r.TraceWrapped ? r.TraceHead : 0;
    int column = 0;
    int prevKind = -1;
    char item[8];
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t idx = (start + i) % r.TraceSize;
        const uint8_t kind = r.TraceBuf[2 * idx], byte = r.TraceBuf[2 * idx + 1];
        // A change of kind starts a new heading, after a blank line; the heading ends its own
        // line, so column starts at 0.
        if (kind != prevKind) {
            if (prevKind != -1) {
                f.endLine();
                f.endLine();
                column = 0;
            }
            if (kind == kTraceReceived) {
                f.put("Receive: ");
            } else if (kind == kTraceTransmitted) {
                f.put("Transmit: ");
            } else {
                // Other kinds use the kind byte itself as the character after the hyphen.
                const char header[] = {
                    'S', 'p', 'e', 'c', 'i', 'a', 'l', '-', static_cast<char>(kind), ':', ' ', 0};
                f.put(header);
            }
            f.endLine();
            prevKind = kind;
        }
        const int width = formatItem(byte, hex, item);
        // An item that would pass the width goes whole onto the next line, so items are never
        // split.
        if (column + width > kTraceLineWidth) {
            f.endLine();
            column = width;
        } else {
            column += width;
        }
        f.put(item);
    }
    const int32_t result = f.close();
    stopTrace(r);
    return result;
}

// Keeps the buffer and TraceOn; only the recorded entries are discarded.
int32_t PortTraceClear(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->TraceHead = 0;
    rec->TraceWrapped = 0;
    return 0;
}

// Discards entries and buffer without writing them.
int32_t PortTraceAbort(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    stopTrace(*rec);
    return 0;
}

// Without a buffer there is nothing to record into, so tracing stays off.
int32_t PortTraceResume(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (!rec->TraceBuf.empty()) rec->TraceOn = 1;
    return 0;
}

int32_t PortTracePause(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->TraceOn = 0;
    return 0;
}

// The ring must exceed one header, so at least a record with no bytes fits, since logAdd needs
// size < LogSize.
int32_t PortLogInit(PortHandle h, uint16_t bytes) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (bytes <= kLogHeaderSize) return detail::hookError(*rec, ecBadArgument);
    if (rec->LogBuf.empty()) {
        try {
            rec->LogBuf.assign(bytes, 0);
            // Room for the largest record the ring can hold; a device read
            // alone may be 8192 bytes, more than InSize or OutSize.
            rec->LogScratch.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            // Frees whichever buffer was already allocated, so the log is either fully set up or
            // absent.
            stopLog(*rec);
            return detail::hookError(*rec, ecOutOfMemory);
        }
        rec->LogSize = bytes;
    }
    // As with the trace, a second init keeps the existing size and empties the ring.
    rec->LogWrite = rec->LogRead = 0;
    rec->LogFree = rec->LogSize;
    rec->LogOn = 1;
    return 0;
}

int32_t PortLogAdd(PortHandle h, uint8_t type, uint8_t subtype, uint16_t data, const uint8_t* bytes,
                   uint16_t count) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    // A null byte pointer stores a header-only record whatever count says.
    detail::logAdd(*rec, type, subtype, data, bytes, bytes ? count : 0);
    return 0;
}

int32_t PortLogWrite(PortHandle h, const char* fileName, bool append, bool hex) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    PortRecord& r = *rec;
    if (r.LogBuf.empty() || r.LogFree == r.LogSize) {
        stopLog(r);
        return 0;
    }
    // Recording stops before the file is opened; on failure it stays paused until PortLogResume.
    r.LogOn = 0;
    TextFile f(fileName, append);
    if (!f.ok()) return f.error();  // the buffers are kept for another try
    f.put("Time      Type      SubType       Data  OtherData");
    f.endLine();
    f.put("----      ----      -------       ----  ---------");
    f.endLine();
    // Walks from the oldest record over the used bytes only.
    uint32_t pos = r.LogRead;
    uint32_t left = r.LogSize - r.LogFree;
    char line[96];
    char item[8];
    while (left >= kLogHeaderSize) {
        const uint32_t size = logRecordSize(r, pos);
        // Copying into the scratch buffer makes a wrapped record contiguous; the scratch buffer
        // has the ring's size, which every record is smaller than.
        logCopyOut(r, pos, r.LogScratch.data(), size);
        const uint8_t* rec12 = r.LogScratch.data();
        const uint32_t time =
            rec12[4] | (rec12[5] << 8) | (rec12[6] << 16) | (static_cast<uint32_t>(rec12[7]) << 24);
        const uint16_t data = static_cast<uint16_t>(rec12[8] | (rec12[9] << 8));
        const uint32_t count = size - kLogHeaderSize;
        // Unknown types and subtypes print as empty fields.
        const char* type = rec12[0] < std::size(kTypeNames) ? kTypeNames[rec12[0]] : "";
        const char* sub = rec12[1] < std::size(kSubtypeNames) ? kSubtypeNames[rec12[1]] : "";
        std::snprintf(line, sizeof line, "%08u  %-8s  %-12s  %04X  ", time, type, sub, data);
        f.put(line);
        if (count > 0) {
            int column = kLogDataColumn;
            for (uint32_t i = 0; i < count; ++i) {
                const int width = formatItem(rec12[kLogHeaderSize + i], hex, item);
                // With >= the line stops one column earlier than the trace's check; the
                // overflowing item starts the next line.
                if (column + width >= kLogLineWidth) {
                    f.endLine();
                    f.put(std::string(kLogIndent, ' ').c_str());
                    // The continuation column counts from the data column, matching the 40-space
                    // indent.
                    column = width + kLogDataColumn;
                } else {
                    column += width;
                }
                f.put(item);
            }
        }
        f.endLine();
        pos = (pos + size) % r.LogSize;
        left -= size;
    }
    const int32_t result = f.close();
    stopLog(r);
    return result;
}

// Empties the ring but keeps its buffers and LogOn.
int32_t PortLogClear(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->LogWrite = rec->LogRead = 0;
    rec->LogFree = rec->LogSize;
    return 0;
}

// Frees the log without writing it.
int32_t PortLogAbort(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    stopLog(*rec);
    return 0;
}

// Only a log with a buffer can resume.
int32_t PortLogResume(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    if (!rec->LogBuf.empty()) rec->LogOn = 1;
    return 0;
}

// Keeps the recorded records for a later write or resume.
int32_t PortLogPause(PortHandle h) {
    auto rec = acquirePort(h);
    if (!rec) return ecBadHandle;
    Guard g(rec->Lock);
    rec->LogOn = 0;
    return 0;
}

}  // namespace tvx
