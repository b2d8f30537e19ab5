/*
 * Runs a small bulletin-board host for one caller over an engine port. run() opens the port,
 * writes two demo files into a working folder and greets the caller, then loops on a menu whose
 * keys lead to text pages, a VT100 test, chat, file transfers and logoff. All output goes through
 * put(), which feeds the port's output ring as room appears; all input comes through key(), which
 * returns 0 once stop() was called or the device is lost, so every page unwinds back to run().
 * transfer() runs one protocol state machine at a time and registers a Transfer record in a global
 * map keyed by the ProtocolData address. Hooks called on the dispatch thread look that record up
 * to supply file names, count accepted uploads and bound their size. The working folder is removed
 * on destruction only when it is a temporary folder created here.
 */
#include "demohost/demohost.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine/errors.h"
#include "transfer/kermit.h"
#include "transfer/protocol.h"
#include "transfer/xmodem.h"
#include "transfer/ymodem.h"
#include "transfer/zmodem.h"

namespace tvx::demohost {

namespace {

// Input ring size passed to PortOpen; the output ring size is the constant on the next line.
constexpr uint16_t kInSize = 8192;
constexpr uint16_t kOutSize = kZmodem8KMinOutBuffer;
// Polling interval for key() and for the loop in transfer() that waits for a protocol machine to
// end.
constexpr int kPollMs = 20;
// A transfer that the caller never starts ends through the protocol's own
// handshake limit; this is only the backstop for a machine that hangs.
constexpr int kTransferLimitSecs = 600;
// Names of the two files that makeFiles() writes into the download folder.
constexpr const char* kTextFile = "TARVEX.TXT";
constexpr const char* kBinaryFile = "DEMO.BIN";
// 64 * 1024 = 65536 bytes: the first 256 are the values 0 to 255 in order, and the rest are
// pseudo-random.
constexpr int32_t kBinarySize = 64 * 1024;
// Xmodem carries no file name, so an Xmodem receive stores its file under this fixed name in the
// uploads folder.
constexpr const char* kXmodemUploadName = "xmodem-upload.bin";

// Colours and attributes (ANSI).
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kCyan = "\x1b[1;36m";
constexpr const char* kYellow = "\x1b[1;33m";
constexpr const char* kWhite = "\x1b[1;37m";
constexpr const char* kGreen = "\x1b[1;32m";
constexpr const char* kRed = "\x1b[1;31m";
constexpr const char* kBlue = "\x1b[1;34m";
constexpr const char* kMagenta = "\x1b[1;35m";

// The whole screen as the scrolling region again: the reset without
// parameters, and the same with a bottom past any screen for terminals that
// take missing parameters as 1 (a real VT100 ignores the second).
constexpr const char* kFullScreenRegion = "\x1b[r\x1b[1;255r";

// CP437 box drawing and shades.
const std::string kDbl_TL = "\xC9", kDbl_TR = "\xBB", kDbl_BL = "\xC8", kDbl_BR = "\xBC",
                  kDbl_H = "\xCD", kDbl_V = "\xBA";
const std::string kSgl_TL = "\xDA", kSgl_TR = "\xBF", kSgl_BL = "\xC0", kSgl_BR = "\xD9",
                  kSgl_H = "\xC4", kSgl_V = "\xB3";
const std::string kShade1 = "\xB0", kShade2 = "\xB1", kShade3 = "\xB2", kBlock = "\xDB";

// Concatenates n copies of s, which can be a multi-byte escape or one box character; n <= 0 gives
// an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A text padded (or cut) to width columns.
std::string pad(std::string s, size_t width) {
    // Widths count bytes. The texts padded here hold single-byte CP437 characters and no escapes,
    // so bytes equal screen columns.
    if (s.size() > width) s.resize(width);
    s.resize(width, ' ');
    return s;
}

// One protocol in the menu: the key the caller presses, the name shown, and the protocol type
// passed to transfer().
struct ProtocolChoice {
    char key;
    const char* name;
    uint16_t type;
};

// The Xmodem entry uses ptXmodem1K. download() tests for that type to disable batch choices, and
// transfer() handles it in its default branch.
const ProtocolChoice kProtocols[] = {
    {'Z', "Zmodem", ptZmodem},
    {'Y', "Ymodem", ptYmodem},
    {'X', "Xmodem", ptXmodem1K},
    {'K', "Kermit", ptKermit},
};

// Returns null for a type not in kProtocols. Its callers pass only types that chooseProtocol()
// took from this table.
const ProtocolChoice* protocolOf(uint16_t type) {
    for (const auto& p : kProtocols)
        if (p.type == type) return &p;
    return nullptr;
}

// Deletes a folder depth first. lstat keeps a symbolic link to a folder from being followed: the
// link itself is unlinked.
bool removeTree(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string sub = path + "/" + n;
            struct stat st {};
            if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(sub);
            else
                ::unlink(sub.c_str());
        }
        ::closedir(d);
    }
    // The result reflects only the final rmdir; failures on entries inside are not reported,
    // except that they leave the folder non-empty.
    return ::rmdir(path.c_str()) == 0;
}

// A row of a file listing. crc stays 0 when the file cannot be opened for reading.
struct FileInfo {
    std::string name;
    int64_t size = 0;
    uint32_t crc = 0;
};

// Lists the regular files directly inside dir with sizes and CRC-32s, sorted by name. A missing
// folder gives an empty list.
std::vector<FileInfo> listFiles(const std::string& dir) {
    std::vector<FileInfo> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string path = dir + "/" + n;
        struct stat st {};
        // stat follows links, so a link to a regular file is listed with the size of its target;
        // folders and other kinds are skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        FileInfo f{n, st.st_size, 0};
        if (FILE* in = std::fopen(path.c_str(), "rb")) {
            // CRC-32 starts from all ones and is complemented at the end. upload() prints this
            // value so the caller can compare it with the sender's.
            uint32_t crc = 0xFFFFFFFFu;
            unsigned char buf[4096];
            size_t k;
            while ((k = std::fread(buf, 1, sizeof buf, in)) > 0)
                for (size_t i = 0; i < k; ++i) crc = updateCrc32(buf[i], crc);
            std::fclose(in);
            f.crc = ~crc;
        }
        out.push_back(f);
    }
    ::closedir(d);
    // readdir order is unspecified; sorting gives download()'s numbered list a stable order
    // between visits.
    std::sort(out.begin(), out.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
}

}  // namespace

// ---------------------------------------------------------------- transfers

// What the hooks of a running transfer need; found by the protocol record.
struct DemoHost::Transfer {
    // Full paths that nextFile() hands out in order, for a send. The list is empty for a receive.
    std::vector<std::string> files;
    // Index of the next entry in files. nextFile() advances it.
    size_t next = 0;
    // Upper bound on one received file's size, checked by boundedWrite().
    int32_t maxBytes = 0;
    // Uploads this transfer may still accept. acceptFile() decrements it, and transfer() derives
    // uploadsTaken_ from what remains.
    int filesLeft = 0;
    // Set when boundedWrite() refused a block, so transfer() reports ecDataTooLarge instead of the
    // protocol's own error.
    bool tooLarge = false;
    // The protocol's original write hook, saved before boundedWrite() replaces it; blocks within
    // the bound are passed on to it.
    WriteBlockHook write = nullptr;
};

namespace {

// Guards g_transfers. The host thread inserts and erases entries while hooks on the dispatch
// thread read them.
std::mutex g_transfersLock;
// Maps each running protocol record to its Transfer. A Transfer lives on transfer()'s stack and is
// erased from here before that frame ends.
std::map<const ProtocolData*, DemoHost::Transfer*> g_transfers;

// The returned pointer is used after the lock is released. transfer() erases the entry only after
// the state machine has ended and the hooks are done.
DemoHost::Transfer* transferOf(const ProtocolData& p) {
    std::lock_guard<std::mutex> g(g_transfersLock);
    auto it = g_transfers.find(&p);
    return it == g_transfers.end() ? nullptr : it->second;
}

// Gives the protocol the next file to send. false means there are no more files, or no record
// exists for this transfer.
bool nextFile(ProtocolData& p, char* name) {
    DemoHost::Transfer* t = transferOf(p);
    if (!t || t->next >= t->files.size()) return false;
    const std::string& f = t->files[t->next++];
    // kMaxPath counts the terminator, so a name must be at most kMaxPath - 1 bytes. A longer one
    // ends the batch; the index has already moved past it.
    if (f.size() >= kMaxPath) return false;
    // Copies the terminator with the name, hence f.size() + 1.
    std::memcpy(name, f.c_str(), f.size() + 1);
    return true;
}

// The machine has already made the name safe below the uploads folder;
// here only the number of files is bounded.
bool acceptFile(ProtocolData& p, char*) {
    // Accepts a file only while the upload budget lasts. Example: maxUploadFiles 16 with 15 taken
    // gives filesLeft 1, so the second offered file is refused.
    DemoHost::Transfer* t = transferOf(p);
    if (!t || t->filesLeft <= 0) return false;
    --t->filesLeft;
    return true;
}

// Refuses the block that would take a file past the size bound: the
// transfer fails rather than filling the disk.
bool boundedWrite(ProtocolData& p, const uint8_t* block, uint16_t size) {
    // No record: the block is acknowledged without being passed on.
    DemoHost::Transfer* t = transferOf(p);
    if (!t) return true;
    // Widened to 64 bits so the sum cannot overflow. With a 4194304-byte bound, a 1024-byte block
    // at offset 4193280 ends exactly at the bound and passes; the next block is refused.
    if (int64_t{p.FileOfs} + size > t->maxBytes) {
        t->tooLarge = true;
        ReportError(p, ecCantWriteFile);
        return true;
    }
    return t->write(p, block, size);
}

}  // namespace

// The same call sends or receives with any of the four protocols. Setup failures skip the wait
// loop but still reach the cleanup at the end.
int32_t DemoHost::transfer(bool send, uint16_t type, const std::vector<std::string>& files) {
    ProtocolData* p = nullptr;
    // If the protocol record cannot be made, nothing has been registered, so the code returns at
    // once.
    if (const int32_t r = InitProtocolData(p, h_, 0); r != 0) return r;
    int32_t r = 0;
    StepProc step = nullptr;
    PrepareProc prepare = nullptr;
    // Each protocol pairs its step and prepare procedures for the chosen direction. Xmodem, the
    // default, needs no Done call at the end.
    switch (type) {
        case ptZmodem:
            r = InitZmodem(*p);
            step = send ? TransmitZmodemStep : ReceiveZmodemStep;
            prepare = send ? PrepareTransmitZmodem : PrepareReceiveZmodem;
            break;
        case ptYmodem:
            r = InitYmodem(*p, true, false);
            step = send ? TransmitYmodemStep : ReceiveYmodemStep;
            prepare = send ? PrepareTransmitYmodem : PrepareReceiveYmodem;
            break;
        case ptKermit:
            r = InitKermit(*p);
            step = send ? TransmitKermitStep : ReceiveKermitStep;
            prepare = send ? PrepareTransmitKermit : PrepareReceiveKermit;
            break;
        default:
            r = InitXmodem(*p, true, true, false);
            step = send ? TransmitXmodemStep : ReceiveXmodemStep;
            prepare = send ? PrepareTransmitXmodem : PrepareReceiveXmodem;
            break;
    }
    Transfer t;
    t.files = files;
    t.maxBytes = opt_.maxUploadBytes;
    // The budget is what remains for the whole session; it is clamped at 0 in case uploadsTaken_
    // ever exceeds the maximum.
    t.filesLeft = std::max(0, opt_.maxUploadFiles - uploadsTaken_);
    // Saved before boundedWrite() takes its place, so blocks can be chained on to the protocol's
    // own writer.
    t.write = p->WriteBlockProc;
    if (r == 0) {
        std::lock_guard<std::mutex> g(g_transfersLock);
        // Registered before the hooks are installed and before the protocol starts, so the first
        // hook call finds its record.
        g_transfers[p] = &t;
    }
    if (r == 0) {
        p->NextFileProc = nextFile;
        p->AcceptFileProc = acceptFile;
        p->WriteBlockProc = boundedWrite;
        // Keeps file names in the case they have on disk or arrive in.
        p->UpcaseFileNames = 0;
        // Sends read from the download folder; receives store in the uploads folder.
        SetDestDir(*p, send ? filesDir().c_str() : uploadsDir().c_str());
        if (!send && (type == ptXmodem1K || type == ptXmodem))
            r = SetReceiveFileName(*p, kXmodemUploadName);
    }
    if (r == 0) {
        StartProtocol(*p, type, step, prepare);
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::seconds(kTransferLimitSecs);
        bool cancelled = false;
        // Polls until the protocol clears StateMachine, reading it under the protocol's own lock.
        // A cancel is issued only once, and the loop keeps waiting afterwards for the machine to
        // wind down.
        for (;;) {
            {
                std::lock_guard<std::recursive_mutex> g(p->Lock);
                if (!p->StateMachine) break;
            }
            if (!cancelled && (stop_ || std::chrono::steady_clock::now() > limit)) {
                cancelled = true;
                CancelProtocol(*p);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        // The code stays 0 when the transfer went well.
        r = p->ProtocolError;
        // Example: maxUploadFiles 16 with 3 taken gives filesLeft 13; after two accepted files it
        // is 11, so uploadsTaken_ becomes 5.
        if (!send) uploadsTaken_ = opt_.maxUploadFiles - t.filesLeft;
    }
    switch (type) {
        case ptZmodem:
            DoneZmodem(*p);
            break;
        case ptYmodem:
            DoneYmodem(*p);
            break;
        case ptKermit:
            DoneKermit(*p);
            break;
        default:
            break;
    }
    {
        std::lock_guard<std::mutex> g(g_transfersLock);
        // Erased before t leaves scope, so no hook can find a dangling record afterwards.
        g_transfers.erase(p);
    }
    DoneProtocolData(p);
    // A refused oversized block is reported as ecDataTooLarge only when the transfer also failed.
    if (r != 0 && t.tooLarge) r = ecDataTooLarge;
    return r;
}

// ---------------------------------------------------------------- session

DemoHost::DemoHost(Options opt) : opt_(std::move(opt)) {}

// A folder given in Options is not owned and stays; only a temporary folder made by makeFiles() is
// removed.
DemoHost::~DemoHost() {
    close();
    if (ownWork_ && !work_.empty()) removeTree(work_);
}

// Only sets the flag. gone() reports it to every waiting loop, and transfer()'s loop cancels a
// running protocol when it sees it.
void DemoHost::stop() {
    stop_ = true;
}

// Opens the port with no parity, 8 data bits and 1 stop bit. If PortOpen returns 0 but no handle,
// the failure is reported as ecBadHandle.
bool DemoHost::open() {
    PortHandle h = 0;
    const int32_t r =
        PortOpen(h, 0, opt_.device.c_str(), kInSize, kOutSize, opt_.baud, kParityNone, 8, 1);
    if (r != 0 || h == 0) {
        error_ = errorMessage(r != 0 ? r : ecBadHandle);
        return false;
    }
    // As the port component does: reads inside a delivery are peeks, so a
    // protocol's step sees every byte.
    PortRemoveOptions(h, optDirectReads);
    // DTR and RTS are raised for the session; logoff() may drop DTR again.
    PortSetDTR(h, true);
    PortSetRTS(h, true);
    h_ = h;
    return true;
}

// Safe to call twice: run() calls it and then the destructor calls it again.
void DemoHost::close() {
    if (h_ == 0) return;
    PortClose(h_);
    h_ = 0;
}

// Without a workDir, a unique folder is made under TMPDIR, or under /tmp when TMPDIR is unset or
// empty, and marked for removal. Otherwise the given folder is used or created.
void DemoHost::makeFiles() {
    if (opt_.workDir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvex-demo-XXXXXX";
        if (char* made = ::mkdtemp(tmpl.data())) {
            work_ = made;
            ownWork_ = true;
        }
    } else {
        work_ = opt_.workDir;
        ::mkdir(work_.c_str(), 0700);
    }
    ::mkdir(filesDir().c_str(), 0700);
    ::mkdir(uploadsDir().c_str(), 0700);
    // Lines end in CR LF so the text shows correctly on a terminal and in a capture.
    if (FILE* f = std::fopen((filesDir() + "/" + kTextFile).c_str(), "wb")) {
        std::fputs(
            "Tarvex demo host: a text file to download.\r\n\r\n"
            "Each line below is numbered, so a damaged transfer shows at once.\r\n",
            f);
        // 200 lines numbered 001 to 200.
        for (int i = 1; i <= 200; ++i)
            std::fprintf(f, "%03d The quick brown fox jumps over the lazy dog.\r\n", i);
        std::fclose(f);
    }
    if (FILE* f = std::fopen((filesDir() + "/" + kBinaryFile).c_str(), "wb")) {
        // Every byte value, the protocols' escape characters among them.
        uint32_t x = 0x2545F491u;
        // A xorshift generator fills the bytes after the first 256, which hold each value 0 to 255
        // once.
        for (int32_t i = 0; i < kBinarySize; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            std::fputc(i < 256 ? i : static_cast<int>(x & 0xFF), f);
        }
        std::fclose(f);
    }
}

// Blocks until all of text is queued, or returns early once the line is gone. A full ring or a
// refused write waits 5 ms and tries again.
void DemoHost::put(std::string_view text) {
    // The output ring takes what fits; the rest waits for room.
    while (!text.empty() && !gone()) {
        const int32_t room = PortOutFree(h_);
        if (room <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Never hands the port more than it reported free.
        const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(room));
        if (PortPutBlock(h_, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint16_t>(n)) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        text.remove_prefix(n);
    }
}

// A lost device latches lost_, so later calls skip the port query and run() can report LineLost.
bool DemoHost::gone() {
    if (stop_) return true;
    if (!lost_ && PortLineError(h_) == leDeviceLost) lost_ = true;
    return lost_;
}

// A NUL byte is returned as a space, because 0 is reserved to mean the line is gone.
int DemoHost::key() {
    while (!gone()) {
        if (PortCharReady(h_) > 0) {
            uint8_t c = 0;
            if (PortGetChar(h_, c) >= 0) return c == 0 ? ' ' : c;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return 0;
}

// Called after every transfer, before the result message. The flushed input would otherwise be
// taken as menu keys.
void DemoHost::settle() {
    // The caller's program may still be finishing its side (Zmodem's "OO",
    // a last acknowledgement): what it sends is not a key press.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    PortFlushIn(h_);
}

void DemoHost::pressAKey() {
    put(std::string("\r\n") + kWhite + "Press any key for the menu." + kReset);
    key();
}

// The session's main loop. A key of 0 means stop or a lost line and ends the loop, as does a
// Goodbye choice.
Ending DemoHost::run() {
    if (!open()) return Ending::OpenFailed;
    makeFiles();
    greet();
    bool loggedOff = false;
    while (!gone()) {
        menu();
        const int c = key();
        if (c == 0) break;
        // A host echoes the choice it takes.
        if (std::strchr("RVDUCG", std::toupper(c)))
            put(std::string(1, static_cast<char>(std::toupper(c))) + "\r\n");
        switch (std::toupper(c)) {
            case 'R':
                readPage();
                break;
            case 'V':
                vt100Page();
                break;
            case 'D':
                download();
                break;
            case 'U':
                upload();
                break;
            case 'C':
                chat();
                break;
            case 'G':
                logoff();
                loggedOff = true;
                break;
            default:
                break;
        }
        if (loggedOff) break;
    }
    // Logoff takes precedence; otherwise a lost device gives LineLost, and a stop() gives Stopped.
    const Ending e = loggedOff ? Ending::LoggedOff : lost_ ? Ending::LineLost : Ending::Stopped;
    close();
    return e;
}

// ---------------------------------------------------------------- pages

void DemoHost::greet() {
    // Resets attributes, clears the screen and homes the cursor before drawing the box.
    std::string s = "\x1b[0m\x1b[2J\x1b[H\r\n";
    // Inner width of the double-line box: each row is 62 columns between the vertical bars.
    const int w = 62;
    s += std::string("  ") + kCyan + kDbl_TL + repeat(kDbl_H, w) + kDbl_TR + "\r\n";
    auto row = [&](const std::string& colour, const std::string& text) {
        s += std::string("  ") + kCyan + kDbl_V + colour + pad(text, w) + kCyan + kDbl_V + "\r\n";
    };
    row(kWhite, "");
    row(kYellow, "     " + kShade1 + kShade2 + kShade3 + kBlock +
                     "  T A R V E X   D E M O   H O S T  " + kBlock + kShade3 + kShade2 + kShade1);
    row(kWhite, "");
    row(kGreen, "     A bulletin board that lives inside Tarvex.");
    row(kGreen, "     No modem, no cable: try the terminal and the transfers.");
    row(kWhite, "");
    s += std::string("  ") + kCyan + kDbl_BL + repeat(kDbl_H, w) + kDbl_BR + kReset + "\r\n  ";
    // A bar in the eight colours, bright over dark.
    for (int c = 0; c < 8; ++c)
        s += "\x1b[" + std::to_string(30 + c) + ";4" + std::to_string(c == 0 ? 7 : 0) + "m" +
             repeat(kBlock, 4) + "\x1b[1m" + repeat(kShade3, 2) + repeat(kShade1, 2) + "\x1b[0m";
    // The bar resets at the end of each block, and once more here in case output is cut.
    s += kReset;
    s += "\r\n";
    put(s);
}

void DemoHost::menu() {
    // Inner width of the menu box. Top row: 1 line + 1 space + "Main menu " (10) + 32 lines = 44.
    // Item rows: space + "[k] " (5) + a text padded to 39 = 44.
    const int w = 44;
    std::string s = "\r\n";
    s += std::string("  ") + kBlue + kSgl_TL + kSgl_H + " " + kYellow + "Main menu " + kBlue +
         repeat(kSgl_H, w - 12) + kSgl_TR + "\r\n";
    auto item = [&](char k, const std::string& text) {
        s += std::string("  ") + kBlue + kSgl_V + " " + kWhite + "[" + kMagenta + k + kWhite +
             "] " + kGreen + pad(text, static_cast<size_t>(w - 5)) + kBlue + kSgl_V + "\r\n";
    };
    item('R', "Read the bulletin (a page to scroll)");
    item('V', "VT100 screen test");
    item('D', "Download a file");
    item('U', "Upload a file");
    item('C', "Chat: type or paste, the host echoes");
    item('G', "Goodbye (log off and hang up)");
    s += std::string("  ") + kBlue + kSgl_BL + repeat(kSgl_H, w) + kSgl_BR + kReset + "\r\n";
    s += std::string("  ") + kWhite + "Your choice: " + kReset;
    put(s);
}

void DemoHost::readPage() {
    std::string s = std::string("\r\n\r\n") + kYellow + "Bulletin" + kReset + "\r\n\r\n";
    const char* lines[] = {
        "Welcome, caller. This page is longer than your screen: the lines that",
        "scroll off the top go to Tarvex's scrollback buffer, where you can read",
        "them again.",
        "",
        "What you are connected to:",
        "  Tarvex dialed this host through its simulated modem. You saw the",
        "  initialisation command, the dial and the CONNECT line with its speed.",
        "  The host sends no faster than that speed, so what you see arrive is",
        "  what a real line of that speed would give you.",
        "",
        "Things to try:",
        "  - Download a file with each protocol and watch the gauge and the rate.",
        "    Zmodem starts by itself; for the others choose Receive in Tarvex.",
        "  - Upload a file: choose Send in Tarvex once the host is ready.",
        "  - The VT100 screen test draws with cursor moves, attributes and a",
        "    scrolling region.",
        "  - Chat: type a line, or paste a few; the host echoes them back.",
        "  - Capture this page to a file, or print it.",
        "  - Goodbye logs off: the host hangs up and the carrier drops.",
        "",
        "About the files:",
        "  TARVEX.TXT is text with numbered lines; DEMO.BIN holds every byte value,",
        "  the protocols' control characters among them.",
        "  Uploads stay in a temporary folder of this session and are deleted",
        "  when you hang up.",
        "",
    };
    // Each line ends in CR LF.
    for (const char* l : lines) s += std::string(l) + "\r\n";
    // Forty numbered lines guarantee that the page is taller than a 24- or 25-row screen, so the
    // scrollback fills.
    for (int i = 1; i <= 40; ++i) {
        char buf[96];
        // The buffer is large enough for the longest line, about 70 bytes with both escapes.
        std::snprintf(buf, sizeof buf, "%s%02d%s Line %d of the scroll test: %s\r\n", kCyan, i,
                      kReset, i,
                      i % 3 == 0   ? "a line of the third kind."
                      : i % 3 == 1 ? "a line of the first kind."
                                   : "a line of the second kind.");
        s += buf;
    }
    s += std::string(kYellow) + "End of the bulletin." + kReset + "\r\n";
    put(s);
    pressAKey();
}

void DemoHost::vt100Page() {
    // The page speaks VT100 (a scrolling region, cursor save); other
    // emulations would show some of it as stray characters.
    put(std::string("\r\n") + kYellow + "VT100 screen test" + kReset +
        ": this page is written for a VT100.\r\n"
        "In Tarvex choose Terminal > Setup, emulation VT100, then press any key here\r\n"
        "(Q goes back to the menu).\r\n");
    // The screen is drawn only after this key, so the caller can switch the emulation first. A
    // lost line or Q returns to the menu.
    const int answer = key();
    if (answer == 0 || std::toupper(answer) == 'Q') return;
    std::string s = "\x1b[0m\x1b[2J\x1b[H";
    // A frame drawn with cursor positioning.
    s += "\x1b[1;1H+" + std::string(78, '-') + "+";
    // Rows 2 to 23 get bars at columns 1 and 80, closing the frame with the dashed rows 1 and 24.
    for (int r = 2; r < 24; ++r)
        s += "\x1b[" + std::to_string(r) + ";1H|\x1b[" + std::to_string(r) + ";80H|";
    s += "\x1b[24;1H+" + std::string(78, '-') + "+";
    s += "\x1b[2;25H\x1b[1mVT100 screen test\x1b[0m";
    // SGR 1, 4, 5 and 7 each reset with 0, so one attribute does not leak into the next word.
    s += "\x1b[4;4HAttributes: \x1b[1mbold\x1b[0m \x1b[4munderline\x1b[0m \x1b[5mblink\x1b[0m "
         "\x1b[7mreverse\x1b[0m \x1b[1;4;7mall three\x1b[0m";
    s += "\x1b[6;4HColours: ";
    for (int c = 0; c < 8; ++c) s += "\x1b[" + std::to_string(30 + c) + "m#";
    s += "\x1b[0m ";
    for (int c = 0; c < 8; ++c) s += "\x1b[" + std::to_string(40 + c) + "m \x1b[0m";
    // Cursor movement: up, down, forward, back from a known place.
    s += "\x1b[8;10H*\x1b[2B*\x1b[3C*\x1b[2A*\x1b[6D*";
    s += "\x1b[8;30HFive stars placed by cursor moves";
    s += "\x1b[9;30H(CUU CUD CUF CUB): three above, two below.";
    // Erase in line: the X's after the text are erased.
    s += "\x1b[12;4HErase to end of line:XXXXXXXXXX\x1b[10D\x1b[K done";
    // Save and restore the cursor.
    s += "\x1b[14;4HSave and restore: \x1b"
         "7\x1b[20;70Hfar\x1b"
         "8back here";
    // A scrolling region of four lines that scrolls six times.
    s += "\x1b[16;4HScrolling region (rows 17 to 20):";
    // Sets the scrolling region to rows 17 to 20.
    s += "\x1b[17;20r";
    // Each line but the first scrolls the region up by one before it is written.
    for (int i = 1; i <= 6; ++i)
        s +=
            std::string(i > 1 ? "\x1b[20;1H\n" : "") + "\x1b[20;6Hregion line " + std::to_string(i);
    // Restores the full-screen region before the sides are redrawn with absolute moves.
    s += kFullScreenRegion;
    // The scroll took the frame's sides along: draw them again.
    for (int r = 17; r <= 20; ++r)
        s += "\x1b[" + std::to_string(r) + ";1H|\x1b[" + std::to_string(r) + ";80H|";
    s += "\x1b[22;4HRegion lines 3 to 6 remain; the rows outside the region did not move.";
    s += "\x1b[23;4H";
    put(s);
    put(std::string(kWhite) + "Press any key for the menu." + kReset);
    key();
    // The region is reset again and the screen cleared, so the menu after this page draws on a
    // clean full screen.
    put(std::string(kFullScreenRegion) + "\x1b[0m\x1b[2J\x1b[H");
}

// Lists kProtocols and waits for a valid key. Keys that match nothing are ignored without echo. Q,
// Esc or a lost line returns 0.
int DemoHost::chooseProtocol(const char* what) {
    std::string s = std::string("\r\n\r\n") + kYellow + what + kReset + "\r\n";
    for (const auto& p : kProtocols)
        s += std::string("  ") + kWhite + "[" + kMagenta + p.key + kWhite + "] " + kGreen + p.name +
             "\r\n";
    s += std::string("  ") + kWhite + "[" + kMagenta + "Q" + kWhite + "] " + kGreen +
         "Back to the menu\r\n" + kWhite + "  Protocol: " + kReset;
    put(s);
    for (;;) {
        const int c = key();
        if (c == 0) return 0;
        const int k = std::toupper(c);
        if (k == 'Q' || k == 27) return 0;
        for (const auto& p : kProtocols)
            if (p.key == k) {
                put(std::string(1, static_cast<char>(k)) + "\r\n");
                return p.type;
            }
    }
}

void DemoHost::download() {
    // A type of 0 means the caller backed out.
    const uint16_t type = static_cast<uint16_t>(chooseProtocol("Download a file"));
    if (type == 0) return;
    // Every protocol but Xmodem offers "All of them", since only Xmodem sends a single file
    // without a name.
    const bool batch = type != ptXmodem1K;
    std::vector<FileInfo> files = listFiles(filesDir());
    std::string s = std::string("\r\n") + kYellow + "Files" + kReset + "\r\n";
    for (size_t i = 0; i < files.size(); ++i)
        s += std::string("  ") + kWhite + "[" + kMagenta + std::to_string(i + 1) + kWhite + "] " +
             kGreen + pad(files[i].name, 14) + std::to_string(files[i].size) + " bytes\r\n";
    if (batch)
        s += std::string("  ") + kWhite + "[" + kMagenta + "A" + kWhite + "] " + kGreen +
             "All of them\r\n";
    s += std::string("  ") + kWhite + "File: " + kReset;
    put(s);
    std::vector<std::string> chosen;
    // Waits until a key picks something. The digit is a 1-based index into the sorted list: '2'
    // picks files[1].
    while (chosen.empty()) {
        const int c = key();
        if (c == 0 || c == 27 || std::toupper(c) == 'Q') return;
        if (batch && std::toupper(c) == 'A') {
            for (const auto& f : files) chosen.push_back(filesDir() + "/" + f.name);
        } else if (c >= '1' && c < '1' + static_cast<int>(files.size())) {
            chosen.push_back(filesDir() + "/" + files[static_cast<size_t>(c - '1')].name);
        }
        if (!chosen.empty()) put(std::string(1, static_cast<char>(std::toupper(c))) + "\r\n");
    }
    // type came from kProtocols through chooseProtocol(), so the lookup finds an entry.
    const char* name = protocolOf(type)->name;
    put(std::string("\r\n") + kGreen + "Sending with " + name + ". " +
        (type == ptZmodem
             ? "Your program starts receiving by itself."
             : "Now start receiving in your program (Receive, " + std::string(name) + ").") +
        kReset + "\r\n");
    // Zmodem's sender starts the exchange itself; the other protocols wait for the caller's
    // program to start receiving.
    const int32_t r = transfer(true, type, chosen);
    // On a lost line or stop there is nobody to tell, so the result is not shown.
    if (gone()) return;
    settle();
    if (r == 0)
        put(std::string("\r\n") + kGreen + "Download complete." + kReset + "\r\n");
    else
        put(std::string("\r\n") + kRed + "Download failed: " + errorMessage(r) + kReset + "\r\n");
    pressAKey();
}

void DemoHost::upload() {
    const uint16_t type = static_cast<uint16_t>(chooseProtocol("Upload a file"));
    if (type == 0) return;
    // The session budget is checked before the transfer. acceptFile() enforces it again per file
    // during the transfer.
    if (uploadsTaken_ >= opt_.maxUploadFiles) {
        put(std::string(kRed) + "This session has taken all the uploads it keeps." + kReset +
            "\r\n");
        pressAKey();
        return;
    }
    const char* name = protocolOf(type)->name;
    char limit[64];
    // Integer division: the default 4194304 bytes shows as "4096 KB".
    std::snprintf(limit, sizeof limit, "%d KB", opt_.maxUploadBytes / 1024);
    put(std::string("\r\n") + kGreen + "Ready to receive with " + name +
        ". Now send from your program (Send, " + name + "), files up to " + limit + "." + kReset +
        "\r\n");
    // Snapshot taken before the transfer, so files that arrive during it can be marked new below.
    const std::vector<FileInfo> before = listFiles(uploadsDir());
    const int32_t r = transfer(false, type, {});
    if (gone()) return;
    settle();
    if (r == 0)
        put(std::string("\r\n") + kGreen + "Upload complete." + kReset + "\r\n");
    else
        put(std::string("\r\n") + kRed + "Upload failed: " + errorMessage(r) + kReset + "\r\n");
    // What arrived in this session, with a check the caller can compare.
    const std::vector<FileInfo> now = listFiles(uploadsDir());
    std::string s =
        std::string("\r\n") + kYellow + "Your uploads in this session:" + kReset + "\r\n";
    if (now.empty()) s += "  (none)\r\n";
    for (const auto& f : now) {
        char line[160];
        std::snprintf(line, sizeof line, "  %s%-24s%s %8lld bytes  CRC-32 %08X%s\r\n", kWhite,
                      f.name.c_str(), kGreen, static_cast<long long>(f.size), f.crc, kReset);
        // A file counts as new unless an earlier entry has the same name, size and CRC, so a file
        // overwritten with different content is also marked.
        bool isNew = true;
        for (const auto& b : before)
            if (b.name == f.name && b.size == f.size && b.crc == f.crc) isNew = false;
        s += line;
        // Inserted before the trailing CR LF that snprintf put at the end of the line.
        if (isNew) s.insert(s.size() - 2, std::string(" ") + kMagenta + "(new)" + kReset);
    }
    put(s);
    pressAKey();
}

// Line editor with echo. CR submits the line, an empty line ends the chat, and LF is ignored so CR
// LF pairs and pasted lines count once.
void DemoHost::chat() {
    put(std::string("\r\n\r\n") + kYellow + "Chat" + kReset +
        ": type or paste; the host echoes each line. An empty line ends the chat.\r\n" + kCyan +
        "> " + kReset);
    std::string line;
    for (;;) {
        const int c = key();
        if (c == 0) return;
        if (c == '\n') continue;  // after a CR, or a pasted line end
        if (c == '\r') {
            if (line.empty()) {
                put("\r\n");
                return;
            }
            put(std::string("\r\n") + kGreen + "You said: " + kReset + line + "\r\n" + kCyan +
                "> " + kReset);
            line.clear();
        } else if (c == 8 || c == 127) {
            if (!line.empty()) {
                line.pop_back();
                put("\b \b");
            }
        } else if (c >= 32 && line.size() < 200) {
            line += static_cast<char>(c);
            put(std::string(1, static_cast<char>(c)));
        }
    }
}

// Called from run() just before close(). The waits below let the text reach the line first.
void DemoHost::logoff() {
    put(std::string("\r\n") + kYellow + "Thank you for calling the Tarvex demo host." + kReset +
        "\r\n" + "The host hangs up now.\r\n");
    // Let the goodbye leave the ring before the line goes down.
    for (int i = 0; i < 200 && PortOutUsed(h_) > 0 && !stop_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Extra pause after the ring empties, for bytes still in transmission.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (opt_.dropDtrOnLogoff) PortSetDTR(h_, false);
}

}  // namespace tvx::demohost
