// The protocol framework (see protocol.h for the threads and the lock).
#include "transfer/protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/errors.h"

namespace tvx {

// ---------------------------------------------------------------- checks

namespace {

// Builds the MSB-first table for polynomial 0x1021 at compile time. Entry i is byte i, placed in
// the top byte and shifted through eight steps.
constexpr std::array<uint16_t, 256> makeCrc16() {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        t[i] = c;
    }
    return t;
}

// Builds the reflected, LSB-first table for polynomial 0xEDB88320. Entry i is byte i shifted right
// through eight steps.
constexpr std::array<uint32_t, 256> makeCrc32() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto kCrc16 = makeCrc16();
constexpr auto kCrc32 = makeCrc32();

// Eight tables for the CRC-16 of a block eight bytes at a time: entry k of
// byte b is what b, followed by k zero bytes, does to the check.
using Crc16Slices = std::array<std::array<uint16_t, 256>, 8>;
constexpr Crc16Slices makeCrc16Slices() {
    Crc16Slices t{};
    t[0] = makeCrc16();
    // Each table pushes the previous table's value through one more zero byte: shift it up 8 bits
    // and fold its top byte back through t[0].
    for (int k = 1; k < 8; ++k)
        for (int b = 0; b < 256; ++b)
            t[k][b] = static_cast<uint16_t>((t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 8]);
    return t;
}
constexpr Crc16Slices kCrc16Slices = makeCrc16Slices();

}  // namespace

// A plain 16-bit sum that wraps: value 0xFFFF plus byte 2 gives 1.
uint16_t updateChecksum(uint8_t byte, uint16_t value) {
    return static_cast<uint16_t>(value + byte);
}

// The augmented update: the byte enters at the bottom and the old top byte is folded through the
// table. A caller needs two trailing zero bytes to get the same value blockCrc16 returns.
uint16_t updateCrc16(uint8_t byte, uint16_t value) {
    return static_cast<uint16_t>(kCrc16[value >> 8] ^ (value << 8) ^ byte);
}

// The reflected table step only. Any starting value or final inversion is left to the caller.
uint32_t updateCrc32(uint8_t byte, uint32_t value) {
    return kCrc32[(value ^ byte) & 0xFF] ^ (value >> 8);
}

// Bit by bit, low bit first, with 0x8408 (0x1021 reversed), so there is no table and eight steps
// per byte.
uint16_t updateCrcKermit(uint8_t byte, uint16_t value) {
    for (int i = 0; i < 8; ++i) {
        const unsigned bit = (byte >> i) & 1;
        value = ((value ^ bit) & 1) ? static_cast<uint16_t>((value >> 1) ^ 0x8408)
                                    : static_cast<uint16_t>(value >> 1);
    }
    return value;
}

uint16_t blockCrc16(const uint8_t* data, size_t n) {
    // The table form without augmentation gives the same value as feeding
    // the data and then two zero bytes through the augmented update.
    // Eight bytes at a time: the check reaches only the first two of them.
    const auto& t = kCrc16Slices;
    // The unaugmented form starts from 0, so the result needs no trailing zero bytes.
    uint16_t crc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint8_t* d = data + i;
        // The two check bytes mix only into d[0] and d[1]. Each byte then takes the table for the
        // number of bytes after it in the group: d[0] has seven, so it uses t[7], and d[7] uses
        // t[0].
        crc =
            static_cast<uint16_t>(t[7][(crc >> 8) ^ d[0]] ^ t[6][(crc & 0xFF) ^ d[1]] ^ t[5][d[2]] ^
                                  t[4][d[3]] ^ t[3][d[4]] ^ t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
    }
    // The 0 to 7 bytes left over go one at a time. For n = 10, the loop above takes 8 bytes and
    // this one takes 2.
    for (; i < n; ++i)
        crc = static_cast<uint16_t>(kCrc16[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

// Exposes the compile-time table as a plain array. R64 expands to 64 entries, so four of them give
// all 256.
const uint16_t kCrc16Table[256] = {
#define R(i) kCrc16[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) \
    R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)};
#undef R
// R is redefined to read the 32-bit table, and the same R8 and R64 expansions fill kCrc32Table.
#define R(i) kCrc32[i]
const uint32_t kCrc32Table[256] = {R64(0), R64(64), R64(128), R64(192)};
#undef R
#undef R8
#undef R64

// ---------------------------------------------------------------- texts

std::string statusText(uint16_t status) {
    // Indexed by status code, so the order of the texts must follow the status numbering.
    static const char* const texts[] = {
        "OK",
        "Protocol handshaking in progress",
        "Bad date/time stamp received and ignored",
        "File rejected",
        "File renamed",
        "File skipped",
        "File doesn't exist locally, skipped",
        "File skipped ",
        "Time out in protocol",
        "Bad checksum or CRC",
        "Block too long",
        "Duplicate block received and ignored ",
        "Error in protocol",
        "Cancel requested",
        "At end of file",
        "B+ host refused resume request",
        "Block was out of sequence",
        "Aborting on carrier loss",
        "Got CrcE packet (Zmodem)",
        "Got CrcG packet (Zmodem)",
        "Got CrcW packet (Zmodem)",
        "Got CrcQ packet (Zmodem)",
        "B+ is trying to resume a download",
        "B+ host is resuming",
    };
    // A status past the end of the list gives an empty text, not an error.
    return status < std::size(texts) ? texts[status] : "";
}

std::string protocolTypeName(uint16_t type) {
    // Indexed by protocol type. Any type past the list is named "None".
    static const char* const names[] = {"None",      "Xmodem", "XmodemCRC", "Xmodem1K",
                                        "Xmodem1KG", "Ymodem", "YmodemG",   "Zmodem",
                                        "Kermit",    "Ascii",  "B+"};
    return type < std::size(names) ? names[type] : "None";
}

int32_t osErrorCode(int err) {
    // Several errno values share one code. 0 passes through, and any errno not listed maps to
    // -kOsGenFailure.
    switch (err) {
        case 0:
            return 0;
        case ENOENT:
            return -2;
        case ENOTDIR:
        case ENAMETOOLONG:
            return -3;
        case EMFILE:
        case ENFILE:
            return -4;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return -5;
        case ENOMEM:
            return ecOutOfMemory;
        case ENOSPC:
        case EDQUOT:
            return -101;
        default:
            return -kOsGenFailure;
    }
}

// ---------------------------------------------------------------- names

namespace {

// Leaves room for the terminating NUL, so kMaxPath - 1 characters is the longest string that fits.
bool fits(const std::string& s) {
    return s.size() < kMaxPath;
}

// The field must hold kMaxPath bytes. A string that does not fit leaves the field untouched.
bool copyIn(char* field, const std::string& s) {
    if (!fits(s)) return false;
    std::memcpy(field, s.c_str(), s.size() + 1);
    return true;
}

void upcase(std::string& s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// joinDir("in", "a.txt") and joinDir("in/", "a.txt") both give "in/a.txt". An empty dir gives the
// name alone.
std::string joinDir(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

int32_t safeReceivePath(const char* destDir, const char* name, bool keepDirs, bool upcaseName,
                        std::string& out) {
    // Both '/' and '\' split components. Empty and "." components vanish, ".." anywhere rejects
    // the name, and control bytes become '_'. For example, "C:\a\.\b/c.txt" gives "a/b/c.txt", or
    // "c.txt" without keepDirs. "x/../y" is rejected.
    std::vector<std::string> parts;
    std::string cur;
    std::string raw = name ? name : "";
    // A drive letter ("C:") at the start says nothing here.
    if (raw.size() >= 2 && std::isalpha(static_cast<unsigned char>(raw[0])) && raw[1] == ':')
        raw.erase(0, 2);
    // Ends the current component: it refuses "..", keeps any other non-empty name except ".", and
    // starts a new one.
    auto flush = [&]() -> bool {
        if (cur == "..") return false;
        if (!cur.empty() && cur != ".") parts.push_back(cur);
        cur.clear();
        return true;
    };
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\') {
            if (!flush()) return ecFileRejected;
        } else if (c < 0x20 || c == 0x7F) {
            cur.push_back('_');
        } else {
            cur.push_back(ch);
        }
    }
    if (!flush()) return ecFileRejected;
    // A name made only of separators, dots or nothing leaves no component and is rejected.
    if (parts.empty()) return ecFileRejected;
    // Without keepDirs, only the last component survives.
    if (!keepDirs) parts.erase(parts.begin(), parts.end() - 1);
    if (upcaseName) upcase(parts.back());
    std::string rel;
    for (size_t i = 0; i < parts.size(); ++i) rel += (i ? "/" : "") + parts[i];
    out = joinDir(destDir ? destDir : "", rel);
    // The joined path must still fit a record field; if it does not, out is set but the result is
    // ecBadArgument.
    return fits(out) ? 0 : ecBadArgument;
}

// Builds name, NUL, decimal length, and optionally a space and a 12-digit octal time, then a final
// NUL. The name is lowercased with '/' separators, and the directory is dropped unless
// pfIncludeDirectory is set. For example, "DIR\File.TXT" with length 1234 gives "file.txt", NUL,
// "1234".
std::string lineFileInfo(const ProtocolData& p, const char* path, int32_t length) {
    std::string name = path;
    if (!(p.Flags & pfIncludeDirectory)) {
        const size_t slash = name.find_last_of("/\\");
        if (slash != std::string::npos) name.erase(0, slash + 1);
    }
    for (auto& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '\\') c = '/';
    }
    std::string info = name;
    info.push_back('\0');
    info += std::to_string(length);
    // A time of 0, a negative time or one past 32 bits is left out of the text.
    if (p.SrcFileTime > 0 && p.SrcFileTime <= UINT32_MAX)
        info += " " + NumberToOctal(static_cast<uint32_t>(p.SrcFileTime));
    info.push_back('\0');
    return info;
}

void setShownName(ProtocolData& p, const std::string& lineName) {
    // Copies at most kMaxPath - 1 characters and always terminates. Control bytes and DEL show as
    // '?'.
    const size_t n = std::min(lineName.size(), kMaxPath - 1);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(lineName[i]);
        p.PathName[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    p.PathName[n] = 0;
}

// Changes the path in place, and only after the last '/'. A path with no '/' is upcased whole.
void upcaseLastComponent(char* path) {
    char* slash = std::strrchr(path, '/');
    for (char* c = slash ? slash + 1 : path; *c; ++c)
        *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
}

// ---------------------------------------------------------------- record

namespace {

constexpr uint32_t kStatusPostGapMs = 50;

// Sends a message to the owner's window; false when it did not answer.
bool sendToOwner(ProtocolData& p, uint32_t msg, uintptr_t w, intptr_t l, intptr_t* result) {
    // A record without a window has nowhere to send, and that counts as no answer.
    if (!p.MsgWindow) return false;
    return platform::sendMessageTimeout(p.MsgWindow, msg, w, l, kProtocolSendLimitMs, result);
}

void defShowStatus(ProtocolData& p, uint16_t options) {
    // A progress report from a step goes without waiting for the owner, only
    // when the owner has read the last one, and at most every
    // kStatusPostGapMs: a step never stalls on the main thread for it, and a
    // fast transfer does not flood the queue with reports nobody can see.
    // The first and last reports keep their place among the other messages.
    if (options == 0 && p.MsgWindow && !platform::isMainThread()) {
        const uint32_t now = platform::tickCountMs();
        // The unsigned tick difference stays correct when the counter wraps. exchange(1) claims
        // the single pending report, so a second report is dropped until StatusPosted is cleared
        // again.
        if (now - p.LastStatusPost < kStatusPostGapMs || p.StatusPosted.exchange(1)) return;
        p.LastStatusPost = now;
        // If the post fails, the claim is released so that a later report can try.
        if (!platform::postMessage(p.MsgWindow, pmStatus, soPosted, reinterpret_cast<intptr_t>(&p)))
            p.StatusPosted = 0;
        return;
    }
    // First and last reports, reports from the main thread and reports without a window go through
    // a send with a time limit.
    sendToOwner(p, pmStatus, options, reinterpret_cast<intptr_t>(&p), nullptr);
}

void defLogFile(ProtocolData& p, uint16_t code) {
    sendToOwner(p, pmLog, code, reinterpret_cast<intptr_t>(&p), nullptr);
}

bool defNextFile(ProtocolData& p, char* name) {
    // Answer is emptied first. The owner writes the next name into it, and a result of 0 means no
    // more files.
    p.Answer[0] = 0;
    intptr_t r = 0;
    // A question the owner does not answer in time takes "no".
    if (!sendToOwner(p, pmNextFile, 0, reinterpret_cast<intptr_t>(p.Answer), &r) || r == 0)
        return false;
    // The last byte is forced to NUL before all kMaxPath bytes are copied, so name must hold
    // kMaxPath bytes.
    p.Answer[kMaxPath - 1] = 0;
    std::memcpy(name, p.Answer, kMaxPath);
    return true;
}

bool defAcceptFile(ProtocolData& p, char* name) {
    // The proposed name goes out in Answer, and the owner may change it there. A result of 0
    // rejects the file and leaves name as it was.
    std::memcpy(p.Answer, name, kMaxPath);
    intptr_t r = 0;
    if (!sendToOwner(p, pmAcceptFile, 0, reinterpret_cast<intptr_t>(p.Answer), &r) || r == 0)
        return false;
    p.Answer[kMaxPath - 1] = 0;
    std::memcpy(name, p.Answer, kMaxPath);
    return true;
}

}  // namespace

// These replace every reporting hook with the default that messages the owner window.
void installReportingHooks(ProtocolData& p) {
    p.ShowStatusProc = defShowStatus;
    p.LogFileProc = defLogFile;
    p.NextFileProc = defNextFile;
    p.AcceptFileProc = defAcceptFile;
}

// These install the default hooks for reading and writing files.
void installDefaultFileHooks(ProtocolData& p) {
    p.PrepareReadingProc = defPrepareReading;
    p.ReadBlockProc = defReadBlock;
    p.FinishReadingProc = defFinishReading;
    p.PrepareWritingProc = defPrepareWriting;
    p.WriteBlockProc = defWriteBlock;
    p.FinishWritingProc = defFinishWriting;
}

int32_t InitProtocolData(ProtocolData*& p, PortHandle port, uint16_t flags) {
    // The record comes from a nothrow new, so a failed allocation becomes ecOutOfMemory, not an
    // exception.
    p = new (std::nothrow) ProtocolData;
    if (!p) return ecOutOfMemory;
    p->PortHandle = port;
    p->Flags = flags;
    std::strcpy(p->SearchMask, "*.*");
    if (port) {
        int32_t rate;
        uint8_t parity, data, stop;
        // Assumes 10 bits per character: for example, 9600 gives ActCPS 960. With no port, or when
        // the line query fails, ActCPS keeps its default.
        if (PortGetLine(port, rate, parity, data, stop) >= 0)
            p->ActCPS = static_cast<uint16_t>(rate / 10);
    }
    installReportingHooks(*p);
    installDefaultFileHooks(*p);
    return 0;
}

void DoneProtocolData(ProtocolData*& p) {
    if (!p) return;
    // A step of this record may still be running on the dispatch thread
    // (its delivery began before the machine was removed): let it end
    // before the record goes.
    if (p->PortHandle > 0) PortWaitDelivery(p->PortHandle, kCloseDeliveryWaitMs);
    // The work file is closed here as well. Setting the pointer to null makes a second call do
    // nothing.
    if (p->WorkFile >= 0) ::close(p->WorkFile);
    delete p;
    p = nullptr;
}

void SetMsgWindow(ProtocolData& p, platform::TargetHandle window) {
    p.MsgWindow = window;
}
void SetPortHandle(ProtocolData& p, PortHandle port) {
    p.PortHandle = port;
}

void SetActualCPS(ProtocolData& p, int32_t baud) {
    int32_t rate;
    uint8_t parity, data, stop;
    // The default of 10 bits is kept when the line cannot be read.
    int bits = 10;
    if (PortGetLine(p.PortHandle, rate, parity, data, stop) >= 0)
        bits = data + 2 + (parity != kParityNone ? 1 : 0);
    p.ActCPS = static_cast<uint16_t>(baud / bits);
}

int32_t SetReceiveFileName(ProtocolData& p, const char* name) {
    std::string path;
    // Keeps the sender's directories and leaves the case as sent. On a rejected name, PathName
    // stays as it was.
    const int32_t r = safeReceivePath(p.DestDir, name, true, false, path);
    if (r < 0) return r;
    // safeReceivePath has already checked that the path fits, so copyIn cannot fail here.
    copyIn(p.PathName, path);
    return 0;
}

int32_t SetDestDir(ProtocolData& p, const char* dir) {
    return copyIn(p.DestDir, dir ? dir : "") ? 0 : ecBadArgument;
}

int32_t SetPathName(ProtocolData& p, const char* path) {
    // While a file is open, the name cannot change, and the call still reports success.
    if (p.FileOpen) return 0;
    return copyIn(p.PathName, path ? path : "") ? 0 : ecBadArgument;
}

int32_t SetSearchMask(ProtocolData& p, const char* mask) {
    return copyIn(p.SearchMask, mask ? mask : "") ? 0 : ecBadArgument;
}

// ---------------------------------------------------------------- status

void ResetStatus(ProtocolData& p) {
    // The file length and remaining count are cleared only when no report nesting is open. All
    // other counters reset every time.
    if (p.InProgress == 0) {
        p.SrcFileLen = 0;
        p.BytesRemaining = 0;
    }
    p.BytesTransferred = 0;
    p.BlockNum = 0;
    p.ElapsedTicks = 0;
    p.BlockErrors = 0;
    p.TotalErrors = 0;
    p.ProtocolStatus = stOK;
    p.ProtocolError = 0;
}

void ShowFirstStatus(ProtocolData& p) {
    // Only the outermost call sends soFirst. InProgress counts how deeply the reports are nested.
    p.ShowStatusProc(p, p.InProgress == 0 ? soFirst : 0);
    ++p.InProgress;
}

void ShowLastStatus(ProtocolData& p) {
    // Extra calls at depth 0 do nothing. soLast goes only when the depth returns to 0.
    if (p.InProgress == 0) return;
    --p.InProgress;
    p.ShowStatusProc(p, p.InProgress == 0 ? soLast : 0);
}

void ReportError(ProtocolData& p, int32_t code) {
    // The owner is told before the code is stored, and the code travels narrowed to 16 bits.
    sendToOwner(p, pmError, static_cast<uint16_t>(code), reinterpret_cast<intptr_t>(&p), nullptr);
    p.ProtocolError = code;
}

// ---------------------------------------------------------------- start/finish

namespace {

void stepNotify(platform::TargetHandle, uint32_t msg, uintptr_t w, intptr_t l, void* ctx) {
    auto* p = static_cast<ProtocolData*>(ctx);
    // Forwards port events to the current machine. Once FinishProtocol clears StateMachine, late
    // events are dropped here.
    if (p->StateMachine) p->StateMachine(msg, static_cast<uint16_t>(w), l);
}

intptr_t stepLParam(const ProtocolData& p) {
    // Puts the port handle at bit 16 and up: port 5 gives 0x50000. recordOfStep reverses this.
    return static_cast<intptr_t>(p.PortHandle) << 16;
}

}  // namespace

ProtocolData* recordOfStep(intptr_t lParam) {
    void* ptr = nullptr;
    // Takes 16 bits of handle back out of the parameter and finds the record through the port slot
    // that StartProtocol filled. If that lookup fails, the result is null.
    const auto port = static_cast<PortHandle>((static_cast<uintptr_t>(lParam) >> 16) & 0xFFFF);
    if (PortGetDataPointer(port, ptr, kProtocolDataSlot) < 0) return nullptr;
    return static_cast<ProtocolData*>(ptr);
}

void armTimeout(ProtocolData& p, int32_t ticks) {
    // Each arm helper narrows a handle stored by StartProtocol. It must run only after
    // StartProtocol has allocated the handle.
    PortSetTimerTrigger(p.PortHandle, static_cast<uint16_t>(p.TimeoutTimer), ticks, true);
}
void armStatusTimer(ProtocolData& p) {
    PortSetTimerTrigger(p.PortHandle, static_cast<uint16_t>(p.StatusTimer), p.StatusInterval, true);
}
void armOutFree(ProtocolData& p, uint16_t bytes) {
    PortSetStatusTrigger(p.PortHandle, static_cast<uint16_t>(p.OutFreeTrigger), bytes, true);
}
void armOutUsed(ProtocolData& p, uint16_t bytes) {
    PortSetStatusTrigger(p.PortHandle, static_cast<uint16_t>(p.OutUsedTrigger), bytes, true);
}

void StartProtocol(ProtocolData& p, uint16_t type, StepProc step, PrepareProc prepare) {
    std::lock_guard<std::recursive_mutex> g(p.Lock);
    p.ProtocolType = type;
    p.StateMachine = step;
    p.BatchStarted = 0;
    p.FindFirstPending = 1;
    p.ProtocolError = 0;
    // Every handle is zeroed first, so a FinishProtocol after an early failure removes only the
    // triggers actually added; it skips handles of 0 or below.
    p.AvailTrigger = p.StatusTimer = p.TimeoutTimer = 0;
    p.OutFreeTrigger = p.OutUsedTrigger = p.CarrierTrigger = 0;
    const PortHandle h = p.PortHandle;

    // The threshold has no handle of its own: 1 stands for it.
    if (PortSetAvailThreshold(h, 1) < 0) {
        p.ProtocolError = ecNoMoreTriggers;
        FinishProtocol(p);
        return;
    }
    p.AvailTrigger = kAvailTriggerHandle;
    // The order matches the loop: two timers, then status triggers for output free, output used
    // and modem.
    int32_t* const slots[] = {&p.TimeoutTimer, &p.StatusTimer, &p.OutFreeTrigger, &p.OutUsedTrigger,
                              &p.CarrierTrigger};
    for (int i = 0; i < 5; ++i) {
        int32_t r;
        if (i < 2)
            r = PortAddTimerTrigger(h);
        else
            r = PortAddStatusTrigger(h, i == 2 ? stOutFree : i == 3 ? stOutUsed : stModem);
        // Any failure tears down whatever the earlier passes added.
        if (r < 0) {
            p.ProtocolError = ecNoMoreTriggers;
            FinishProtocol(p);
            return;
        }
        *slots[i] = r;
    }
    // Registering the record lets recordOfStep find it. FinishProtocol puts the user value back to
    // 0.
    PortSetDataPointer(h, &p, kProtocolDataSlot);
    PortSetUserValue(h, 1);

    // Without carrier nothing is touched: no file is opened, created or
    // emptied, and nothing goes on the line.
    if ((p.Flags & pfAbortNoCarrier) && PortDCD(h) != 1) {
        p.ProtocolStatus = stAbortNoCarrier;
        p.ProtocolError = ecAbortNoCarrier;
        FinishProtocol(p);
        return;
    }
    // A machine-specific preparation that sets ProtocolError stops the start before any step runs.
    prepare(p);
    if (p.ProtocolError != 0) {
        FinishProtocol(p);
        return;
    }
    // The first step runs synchronously, still under Lock, with message 0.
    step(0, 0, stepLParam(p));
    // The first step may have finished the transfer already.
    if (p.StateMachine == nullptr) return;
    // The status timer and the carrier trigger are armed only once the machine survives its first
    // step.
    armStatusTimer(p);
    if (p.Flags & pfAbortNoCarrier)
        PortSetStatusTrigger(h, static_cast<uint16_t>(p.CarrierTrigger), msDcd, true);
    const int32_t r = PortAddNotify(h, 0, stepNotify, true, &p);
    if (r < 0) {
        p.ProtocolError = r;
        FinishProtocol(p);
        return;
    }
    // Bytes that arrived after the first step looked and before the step was
    // registered have been offered already, to the port's other users or to
    // none, and are not offered again until more arrive: the machine would
    // see them only at its own time-out, long after a peer waiting for the
    // answer has given up. It takes them now, as a data-available step; a
    // delivery to the step meanwhile waits for Lock and finds them taken.
    const int32_t waiting = PortInUsed(h);
    if (waiting > 0) step(kMsgTriggerAvail, static_cast<uint16_t>(waiting), stepLParam(p));
}

// Maps only the statuses that end a transfer to error codes. Every other status gives 0.
int32_t errorOfStatus(uint16_t status) {
    switch (status) {
        case stFileRejected:
            return ecFileRejected;
        case stCantWriteFile:
            return ecCantWriteFile;
        case stTimeout:
            return ecTimeout;
        case stProtocolError:
            return ecProtocolError;
        case stCancelRequested:
            return ecCancelRequested;
        case stSequenceError:
            return ecSequenceError;
        case stAbortNoCarrier:
            return ecAbortNoCarrier;
        default:
            return 0;
    }
}

void FinishProtocol(ProtocolData& p) {
    const PortHandle h = p.PortHandle;
    // Teardown order: the port's user value, then every trigger with a handle above 0, then the
    // notify that feeds stepNotify.
    PortSetUserValue(h, 0);
    for (int32_t* t : {&p.TimeoutTimer, &p.StatusTimer, &p.OutFreeTrigger, &p.OutUsedTrigger,
                       &p.CarrierTrigger}) {
        if (*t > 0) PortRemoveTrigger(h, static_cast<uint16_t>(*t));
        *t = 0;
    }
    PortRemoveNotify(h, 0, stepNotify, &p);
    if (p.FindActive) {
        p.SearchRec.clear();
        p.FindActive = 0;
    }
    // Later events still queued for the port find no machine.
    p.StateMachine = nullptr;
    // An error already set wins over one derived from the status.
    if (p.ProtocolError == 0) p.ProtocolError = errorOfStatus(p.ProtocolStatus);
    // Whatever ended the transfer, the record is left idle: a file a machine
    // left open is closed (a start that failed part-way), and the nesting of
    // status reports is closed with a last one, so the owner sees no transfer
    // in progress and can start, cancel and rename again.
    if (p.FileOpen) {
        if (p.WorkFile >= 0) ::close(p.WorkFile);
        p.WorkFile = -1;
        std::vector<uint8_t>().swap(p.FileBuffer);
        p.FileOpen = 0;
    }
    if (p.InProgress > 0) {
        // Nesting is forced to one, so a single ShowLastStatus sends soLast whatever the depth
        // was.
        p.InProgress = 1;
        ShowLastStatus(p);
    }
    // pmFinish is posted, not sent, so finishing never waits on the owner.
    if (p.MsgWindow)
        platform::postMessage(p.MsgWindow, pmFinish, static_cast<uint16_t>(p.ProtocolError),
                              reinterpret_cast<intptr_t>(&p));
}

void CancelProtocol(ProtocolData& p) {
    StepProc step;
    {
        std::lock_guard<std::recursive_mutex> g(p.Lock);
        step = p.StateMachine;
        // The machine is read under Lock. Nothing happens when no machine runs or no report is
        // open, and the step runs after the guard is released.
        if (!step || p.InProgress == 0) return;
    }
    step(pmCancel, 0, stepLParam(p));
}

void stepStatus(ProtocolData& p, uint16_t handle) {
    // Acts only on the status timer or on a forced report, and the force flag is spent at once.
    if (handle != p.StatusTimer && !p.ForceStatus) return;
    p.ForceStatus = 0;
    if (p.TimerStarted) p.ElapsedTicks = platform::elapsedTime(p.Timer);
    p.ShowStatusProc(p, 0);
    armStatusTimer(p);
}

uint16_t cancelOrCarrier(ProtocolData& p, uint32_t msg, uint16_t handle, bool anyCarrierEvent) {
    // Returns the status to end with, or 0. With anyCarrierEvent set, any event on the carrier
    // trigger aborts; otherwise only a lost DCD does.
    if (msg == pmCancel) return stCancelRequested;
    if (msg == kMsgTriggerStatus && p.CarrierTrigger > 0 && handle == p.CarrierTrigger &&
        (anyCarrierEvent || PortDCD(p.PortHandle) != 1))
        return stAbortNoCarrier;
    return 0;
}

// ---------------------------------------------------------------- batch search

bool matchMask(const char* mask, const char* name) {
    // "*.*" matches every name, with or without a dot, as it always did.
    if (std::strcmp(mask, "*.*") == 0) return true;
    // Matching is case-sensitive. star remembers the last '*', and back the name position it was
    // tried at. On a mismatch, the star swallows one more character. Tracing "a*c" against "abbc":
    // the 'a's match, '*' is recorded, 'c' fails on 'b' twice, and the retries move back forward
    // until 'c' meets 'c'.
    const char* star = nullptr;
    const char* back = nullptr;
    while (*name) {
        if (*mask == '?' || *mask == *name) {
            ++mask;
            ++name;
        } else if (*mask == '*') {
            star = mask++;
            back = name;
        } else if (star) {
            mask = star + 1;
            name = ++back;
        } else {
            return false;
        }
    }
    while (*mask == '*') ++mask;
    // Trailing stars match nothing, so "a*" accepts "a".
    return *mask == 0;
}

bool NextFileByMask(ProtocolData& p, char* name) {
    name[0] = 0;
    if (p.SearchMask[0] == 0) {
        ReportError(p, ecNoSearchMask);
        return false;
    }
    const std::string mask = p.SearchMask;
    const size_t slash = mask.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "" : mask.substr(0, slash == 0 ? 1 : slash);
    const std::string pattern = slash == std::string::npos ? mask : mask.substr(slash + 1);
    // The directory is listed once per search, and later calls only hand out the next entry.
    if (p.FindFirstPending) {
        p.SearchRec.clear();
        p.SearchPos = 0;
        DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!d) {
            const int err = errno;
            ReportError(p, err == ENOENT || err == ENOTDIR ? ecDirNotFound : osErrorCode(err));
            return false;
        }
        p.FindActive = 1;
        while (dirent* e = ::readdir(d)) {
            if (!matchMask(pattern.c_str(), e->d_name)) continue;
            struct stat st {};
            const std::string full = joinDir(dir, e->d_name);
            // stat follows links, so a link to a regular file is listed too. Directories and
            // unreadable entries are skipped.
            if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            p.SearchRec.push_back(e->d_name);
        }
        ::closedir(d);
        // Files go out in byte order of their names, not in directory order.
        std::sort(p.SearchRec.begin(), p.SearchRec.end());
        if (p.SearchRec.empty()) {
            ReportError(p, ecNoMatchingFiles);
            p.FindActive = 0;
            return false;
        }
        p.FindFirstPending = 0;
    }
    // When the list is used up, it is freed and the result is false with no error reported.
    // FindFirstPending stays 0, so further calls also return false until StartProtocol sets it
    // again.
    if (!p.FindActive || p.SearchPos >= p.SearchRec.size()) {
        p.SearchRec.clear();
        p.FindActive = 0;
        return false;
    }
    const std::string full = joinDir(dir, p.SearchRec[p.SearchPos++]);
    // The index has already moved on, so the next call skips a name too long to join.
    if (!fits(full)) {
        ReportError(p, ecBadArgument);
        return false;
    }
    std::memcpy(name, full.c_str(), full.size() + 1);
    return true;
}

// ---------------------------------------------------------------- estimates

int32_t BytesTransferredEstimate(const ProtocolData& p) {
    const int32_t u = PortOutUsed(p.PortHandle);
    // With output queue length unreadable, no block length, or less than one block queued, the
    // counter is returned unchanged.
    if (u < 0 || p.BlockLen == 0 || u < p.BlockLen) return p.BytesTransferred;
    // Takes out the bytes still queued, less each whole block's Overhead. For example, with
    // BytesTransferred 5000, queued 2100, BlockLen 1000 and Overhead 30, the estimate is 5000 + 60
    // - 2100 = 2960.
    const int32_t r = p.BytesTransferred + (u / p.BlockLen) * p.Overhead - u;
    return std::max(r, 0);
}

int32_t BytesRemainingEstimate(const ProtocolData& p) {
    // The estimate never goes below zero.
    return std::max(p.SrcFileLen - BytesTransferredEstimate(p), 0);
}

// ---------------------------------------------------------------- numbers, dates

std::string NumberToOctal(uint32_t value) {
    // Always writes 12 digits with leading zeros: 8 gives "000000000010".
    char buf[13];
    for (int i = 11; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    buf[12] = 0;
    return buf;
}

int32_t OctalToNumber(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && static_cast<unsigned char>(s.back()) < '!') s.pop_back();
    size_t i = 0;
    while (i + 1 < s.size() && (static_cast<unsigned char>(s[i]) < '!' || s[i] == '0')) ++i;
    s.erase(0, i);
    // Eleven digits: every date since 2004 needs them, and the value is taken
    // as unsigned 32 bits like the one NumberToOctal writes.
    if (s.empty() || s.size() > 11) return 0;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '7') return 0;
        v = v * 8 + static_cast<uint64_t>(c - '0');
    }
    // A value above INT32_MAX comes back as a negative int32_t.
    return v > UINT32_MAX ? 0 : static_cast<int32_t>(static_cast<uint32_t>(v));
}

int32_t packFileDate(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    tm lt{};
    // Only years 1980 to 2107 fit the seven-bit year field. Any other date gives 0.
    if (!localtime_r(&t, &lt) || lt.tm_year < 80 || lt.tm_year > 207) return 0;
    const uint32_t date =
        static_cast<uint32_t>(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
    // Seconds are halved to fit five bits, so 13:45:31 is stored with a field of 15 and reads back
    // as 30 seconds.
    const uint32_t tim =
        static_cast<uint32_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
    return static_cast<int32_t>((date << 16) | tim);
}

int64_t unpackFileDate(int32_t packed) {
    const uint32_t v = static_cast<uint32_t>(packed);
    const uint32_t date = v >> 16, tim = v & 0xFFFF;
    tm lt{};
    lt.tm_year = static_cast<int>((date >> 9) + 80);
    lt.tm_mon = static_cast<int>(((date >> 5) & 15)) - 1;
    lt.tm_mday = static_cast<int>(date & 31);
    lt.tm_hour = static_cast<int>(tim >> 11);
    lt.tm_min = static_cast<int>((tim >> 5) & 63);
    lt.tm_sec = static_cast<int>((tim & 31) * 2);
    // Only the ranges of the fields are checked. mktime normalises a day past the month's end, and
    // tm_isdst of -1 lets mktime choose daylight time.
    if (lt.tm_mon < 0 || lt.tm_mon > 11 || lt.tm_mday < 1 || lt.tm_hour > 23 || lt.tm_min > 59 ||
        lt.tm_sec > 59)
        return -1;
    lt.tm_isdst = -1;
    const time_t t = mktime(&lt);
    return t == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

// The wire carries seconds since 1970 as the file system counts them, so a
// peer on this machine sees the same date we do.
int32_t FileDateToUnixTime(int32_t packed) {
    const int64_t t = unpackFileDate(packed);
    // An invalid date, or one past INT32_MAX seconds, becomes 0.
    return t < 0 || t > INT32_MAX ? 0 : static_cast<int32_t>(t);
}

int32_t UnixTimeToFileDate(int32_t secs) {
    // The seconds are read as unsigned, so a negative value stands for a date after 2038.
    return packFileDate(static_cast<uint32_t>(secs));
}

int32_t CurrentUnixTime() {
    // The round trip rounds the current time down to an even second, like every stored date.
    return FileDateToUnixTime(packFileDate(::time(nullptr)));
}

uint16_t FileBlockCheck(ProtocolData& p, const char* name, int32_t length) {
    // On any failure, BlockCheck stays 0xFFFFFFFF and 0 is returned. A length of 0 means the whole
    // file.
    p.BlockCheck = 0xFFFFFFFFu;
    std::vector<uint8_t> buf;
    try {
        buf.resize(kFileWindowSize);
    } catch (const std::bad_alloc&) {
        ReportError(p, ecOutOfMemory);
        return 0;
    }
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ReportError(p, osErrorCode(errno));
        return 0;
    }
    uint16_t crc = 0xFFFF;
    int64_t left = length == 0 ? INT64_MAX : length;
    // The check starts at 0xFFFF and stops at the length, at end of file or at a read error, with
    // no report for the last two.
    while (left > 0) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && left > 0; ++i, --left) crc = updateCrc16(buf[i], crc);
    }
    ::close(fd);
    p.BlockCheck = crc;
    return crc;
}

// ---------------------------------------------------------------- file hooks

namespace {

bool allocWindow(ProtocolData& p) {
    try {
        // The window buffer is kFileWindowSize zero bytes. A failed allocation gives false instead
        // of an exception.
        p.FileBuffer.assign(kFileWindowSize, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void freeWindow(ProtocolData& p) {
    std::vector<uint8_t>().swap(p.FileBuffer);
}

// Writes n bytes of the window at the file's current position; RTS is held
// low meanwhile when asked. False (and the error reported) on failure.
bool writeWindow(ProtocolData& p, size_t n) {
    if (n == 0) return true;
    const bool rtsLow = p.Flags & pfRTSLowForWrite;
    if (rtsLow) PortSetRTS(p.PortHandle, false);
    size_t done = 0;
    int err = 0;
    while (done < n) {
        const ssize_t w = ::write(p.WorkFile, p.FileBuffer.data() + done, n - done);
        // An interrupted write is retried. A write of 0 bytes is treated as a full disk.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (rtsLow) PortSetRTS(p.PortHandle, true);
    if (err) {
        ReportError(p, err == ENOSPC ? -101 : osErrorCode(err));
        return false;
    }
    return true;
}

}  // namespace

void defPrepareReading(ProtocolData& p) {
    // The error is cleared first. An already open file makes the call do nothing.
    p.ProtocolError = 0;
    if (p.FileOpen) return;
    if (p.PathName[0] == 0) {
        ReportError(p, -2);
        return;
    }
    if (!allocWindow(p)) {
        ReportError(p, ecOutOfMemory);
        return;
    }
    const int fd = ::open(p.PathName, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A path that opens but is not a regular file is reported as EACCES.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = fd < 0 ? errno : EACCES;
        if (fd >= 0) ::close(fd);
        ReportError(p, osErrorCode(err));
        freeWindow(p);
        return;
    }
    p.WorkFile = fd;
    // The record counts in 32 bits; a larger file is refused, not wrapped.
    if (st.st_size > INT32_MAX) {
        ::close(fd);
        p.WorkFile = -1;
        freeWindow(p);
        ReportError(p, ecBadArgument);
        return;
    }
    p.SrcFileLen = static_cast<int32_t>(st.st_size);
    p.BytesRemaining = p.SrcFileLen;
    // Status is shown once the length is known.
    p.ShowStatusProc(p, 0);
    p.SrcFileDate = packFileDate(st.st_mtime);
    // A modification time outside the packable years leaves SrcFileTime at 0, so lineFileInfo
    // sends no time.
    p.SrcFileTime = p.SrcFileDate ? static_cast<int64_t>(st.st_mtime) : 0;
    p.FileOfs = p.StartOfs = p.EndOfs = p.LastOfs = 0;
    p.EndPending = 0;
    p.FileOpen = 1;
}

bool defReadBlock(ProtocolData& p, uint8_t* block, uint16_t& size) {
    // A read at or past the end returns size 0 and true.
    if (p.FileOfs >= p.SrcFileLen) {
        size = 0;
        return true;
    }
    // StartOfs to EndOfs is the span the buffer holds. A read behind the last one, such as a
    // resend, empties the window so that it reloads from FileOfs.
    if (p.EndOfs < p.FileOfs) p.EndOfs = p.FileOfs;
    if (p.FileOfs < p.LastOfs) p.EndOfs = p.FileOfs;
    // Only a block running past the window reloads it. For example, with window size W, StartOfs 0
    // and a 1024-byte block at W - 100, the 100 held bytes move to the front, the rest is read
    // from W on, and the window becomes W - 100 to 2W - 100.
    if (p.FileOfs + size > p.EndOfs) {
        const int32_t keep = p.EndOfs - p.FileOfs;
        if (keep > 0)
            std::memmove(p.FileBuffer.data(), p.FileBuffer.data() + (p.FileOfs - p.StartOfs),
                         static_cast<size_t>(keep));
        const size_t kept = static_cast<size_t>(std::max(keep, 0));
        size_t have = kept;
        // The window goes on at its end, read in place: no seek first.
        while (have < kFileWindowSize) {
            // Each read continues where the kept bytes end, at EndOfs plus what this loop has
            // read.
            const ssize_t n = ::pread(p.WorkFile, p.FileBuffer.data() + have,
                                      kFileWindowSize - have,
                                      static_cast<off_t>(p.EndOfs) + static_cast<off_t>(have - kept));
            if (n < 0 && errno == EINTR) continue;
            // On a read error the error is reported and the call ends as if the file were over.
            if (n < 0) {
                ReportError(p, osErrorCode(errno));
                size = 0;
                return true;
            }
            if (n == 0) break;
            have += static_cast<size_t>(n);
        }
        p.StartOfs = p.FileOfs;
        p.EndOfs = p.FileOfs + kFileWindowSize;
        // A short fill marks where the data ends and pads the rest of the window with kCtrlZ.
        if (have < kFileWindowSize) {
            p.EndOfDataOfs = p.StartOfs + static_cast<int32_t>(have);
            std::memset(p.FileBuffer.data() + have, kCtrlZ, kFileWindowSize - have);
            p.EndPending = 1;
        } else {
            p.EndPending = 0;
        }
    }
    std::memcpy(block, p.FileBuffer.data() + (p.FileOfs - p.StartOfs), size);
    p.LastOfs = p.FileOfs;
    // The block reaching the end of the data is trimmed to the bytes really left, and true says
    // that it is the last block.
    if (p.EndPending && p.FileOfs + size >= p.EndOfDataOfs) {
        size = static_cast<uint16_t>(p.EndOfDataOfs - p.FileOfs);
        return true;
    }
    return false;
}

void defFinishReading(ProtocolData& p) {
    if (!p.FileOpen) return;
    ::close(p.WorkFile);
    p.WorkFile = -1;
    freeWindow(p);
    p.FileOpen = 0;
}

void defPrepareWriting(ProtocolData& p) {
    // lstat does not follow links: a name held by a link also counts as existing.
    if (!allocWindow(p)) {
        ReportError(p, ecOutOfMemory);
        return;
    }
    struct stat st {};
    const bool exists = ::lstat(p.PathName, &st) == 0;
    if (!exists && errno != ENOENT) {
        ReportError(p, osErrorCode(errno));
        freeWindow(p);
        return;
    }
    // With wfWriteFail, an existing file is skipped with stCantWriteFile and nothing is created.
    if (exists && p.WriteFailAction == wfWriteFail) {
        p.ProtocolStatus = stCantWriteFile;
        p.ForceStatus = 1;
        freeWindow(p);
        return;
    }
    if (exists && p.WriteFailAction == wfWriteRename) {
        char* slash = std::strrchr(p.PathName, '/');
        char* first = slash ? slash + 1 : p.PathName;
        // The first character of the last component becomes '$': "in/report.txt" becomes
        // "in/$eport.txt". An empty last component is left alone.
        if (*first) *first = '$';
        // The "$" name is never overwritten: the file is skipped instead.
        if (::lstat(p.PathName, &st) == 0 || errno != ENOENT) {
            p.ProtocolStatus = stCantWriteFile;
            p.ForceStatus = 1;
            freeWindow(p);
            return;
        }
    }
    p.ShowStatusProc(p, 0);
    // Any existing file at this name is truncated and overwritten.
    const int fd = ::open(p.PathName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ReportError(p, osErrorCode(errno));
        freeWindow(p);
        return;
    }
    p.WorkFile = fd;
    p.StartOfs = 0;
    p.LastOfs = 0;
    p.EndOfs = kFileWindowSize;
    p.FileOpen = 1;
}

bool defWriteBlock(ProtocolData& p, const uint8_t* block, uint16_t size) {
    // The result is true on failure, and ProtocolError holds the reason.
    p.ProtocolError = 0;
    if (!p.FileOpen) {
        ReportError(p, -103);
        return true;
    }
    // The buffer holds file bytes from StartOfs up to LastOfs. A write behind LastOfs flushes what
    // lies before FileOfs, then restarts the window at FileOfs.
    if (p.FileOfs < p.LastOfs) {
        if (p.StartOfs < p.FileOfs) {
            if (::lseek(p.WorkFile, p.StartOfs, SEEK_SET) < 0 ||
                !writeWindow(p, static_cast<size_t>(p.FileOfs - p.StartOfs)))
                return true;
        }
        p.StartOfs = p.FileOfs;
        p.EndOfs = p.FileOfs + kFileWindowSize;
        if (::lseek(p.WorkFile, p.FileOfs, SEEK_SET) < 0) {
            ReportError(p, osErrorCode(errno));
            return true;
        }
    }
    // A block that does not fit flushes the bytes before FileOfs and starts a new window at
    // FileOfs.
    if (p.FileOfs + size > p.EndOfs) {
        if (!writeWindow(p, static_cast<size_t>(p.FileOfs - p.StartOfs))) return true;
        p.StartOfs = p.FileOfs;
        p.EndOfs = p.FileOfs + kFileWindowSize;
        p.LastOfs = p.FileOfs;
    }
    // A block larger than the window goes straight to the file.
    if (size > kFileWindowSize) {
        const bool ok = ::write(p.WorkFile, block, size) == size;
        if (!ok) ReportError(p, -101);
        // After a direct write, the window restarts empty just past the block.
        p.StartOfs = p.EndOfs = p.LastOfs = p.FileOfs + size;
        p.EndOfs += kFileWindowSize;
        return !ok;
    }
    std::memcpy(p.FileBuffer.data() + (p.FileOfs - p.StartOfs), block, size);
    // LastOfs moves by size. FileOfs is left for the caller to advance.
    p.LastOfs += size;
    return false;
}

void defFinishWriting(ProtocolData& p) {
    if (!p.FileOpen) return;
    // Flushes the bytes from StartOfs up to FileOfs, so the caller's FileOfs must stand at the end
    // of what it wrote.
    writeWindow(p, static_cast<size_t>(std::max(p.FileOfs - p.StartOfs, 0)));
    struct stat st {};
    // The length and date the owner sees come from the file just written. The length is held to
    // INT32_MAX.
    if (::fstat(p.WorkFile, &st) == 0) {
        p.SrcFileLen = static_cast<int32_t>(std::min<off_t>(st.st_size, INT32_MAX));
        p.SrcFileDate = packFileDate(st.st_mtime);
        p.SrcFileTime = static_cast<int64_t>(st.st_mtime);
    }
    ::close(p.WorkFile);
    p.WorkFile = -1;
    freeWindow(p);
    p.FileOpen = 0;
}

}  // namespace tvx
