// tvx send / tvx receive: the protocol component from the command line, in
// the manner of sz and rz. Without -d the transfer runs over the tool's own
// stdin and stdout, so it works in a remote shell or behind socat.
//
// Threads: the main thread opens the port component, starts the protocol
// component and serves the message queue, where its events (status, log,
// next file, error, finish) arrive. The port's own threads run the protocol's
// steps. Without -d the port's device is the pair stdin/stdout itself
// ("fd:0,1"), whatever they are: a socket, pipes or a terminal.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/netline.h"
#include "cli/stdinmode.h"
#include "components/TvPort.h"
#include "components/TvProtocol.h"
#include "engine/device.h"
#include "engine/errors.h"
#include "engine/exceptions.h"
#include "platform/messages.h"
#include "transfer/protocol.h"
#include "transfer/zmodem.h"

using namespace tvx;
using tvx::cli::g_interrupted;
using tvx::cli::onSignal;
using tvx::cli::StdinMode;

namespace {

// Input buffer of the port component in bytes.
constexpr uint16_t kPortInSize = 8192;
// Room for an escaped 8 KB Zmodem block and its framing.
constexpr uint16_t kPortOutSize = kZmodem8KMinOutBuffer;
constexpr int32_t kDefaultBaud = 115200;
// Exit status for a command line that parse or run refuses.
constexpr int kExitUsage = 2;
// Exit status for any failure after the command line was accepted.
constexpr int kExitFailed = 1;
// The port number the device is reached under.
constexpr uint16_t kCliComNumber = 1;

// Name-to-value entry. Each lookup scans the whole table comparing strings, so a name that matches
// nothing leaves the value unchanged.
struct ProtocolChoice {
    const char* name;
    uint16_t type;
};

// The names -p accepts. refuseIdleOptions also uses this table to name the protocol in its
// messages.
const ProtocolChoice kProtocols[] = {
    {"xmodem", ptXmodem},         {"xmodem-crc", ptXmodemCRC}, {"xmodem-1k", ptXmodem1K},
    {"xmodem-1k-g", ptXmodem1KG}, {"ymodem", ptYmodem},        {"ymodem-g", ptYmodemG},
    {"zmodem", ptZmodem},         {"kermit", ptKermit},        {"ascii", ptAscii},
};

struct WriteFailChoice {
    const char* name;
    uint16_t action;
};

// The names -w accepts. Without -w, Options keeps rename.
const WriteFailChoice kWriteFail[] = {
    {"overwrite", wfWriteAnyway},
    {"fail", wfWriteFail},
    {"rename", wfWriteRename},
    {"resume", wfWriteResume},
};

struct FileOptionChoice {
    const char* name;
    TZmodemFileOptions option;
};

// Zmodem's file management options, as the transfer options window lists
// them (the CRC comparison is not offered).
const FileOptionChoice kFileOptions[] = {
    {"none", zfoNoOption},        {"newer-or-longer", zfoWriteNewerLonger},
    {"append", zfoWriteAppend},   {"overwrite", zfoWriteClobber},
    {"newer", zfoWriteNewer},     {"different", zfoWriteDifferent},
    {"protect", zfoWriteProtect},
};

// ---- options ----

struct Options {
    // Set by run before parse, not by any option. When it is true, parse does not accept -o.
    bool send = false;
    // ptNoProtocol means -p was not given, and parse then refuses the command line.
    TProtocolType type = ptNoProtocol;
    std::string device;
    int32_t baud = kDefaultBaud;
    std::string outDir;
    std::vector<std::string> files;
    // bcmNone means -c was not given. setUp then leaves the component's own block check alone.
    TBlockCheckMethod check = bcmNone;
    TWriteFailAction writeFail = wfWriteRename;
    // Kept apart from writeFail, because writeFail always holds a value. refuseIdleOptions needs
    // to know whether -w was actually typed.
    bool writeFailGiven = false;
    bool honorDir = false;
    bool includeDir = false;
    bool upcase = false;
    bool zmodem8K = false;
    bool recover = false;
    bool fileOptionGiven = false;
    // Passed to the component only when fileOptionGiven is set. Otherwise the component keeps its
    // own setting.
    TZmodemFileOptions fileOption = zfoWriteNewer;
    bool optionOverride = false;
    bool skipNoFile = false;
    bool quiet = false;
    // Kermit and ASCII settings; -1: the component's default.
    int kermitLen = -1;
    int kermitWindows = -1;
    int kermitTimeout = -1;
    int asciiCharDelay = -1;
    int asciiLineDelay = -1;
    int asciiCR = -1;
    int asciiLF = -1;
    int asciiEofMs = -1;
    bool asciiSuppressCtrlZ = false;

    // These are the protocols that carry file names and move several files. The Xmodem kinds and
    // ASCII move one unnamed file.
    bool batch() const {
        return type == ptYmodem || type == ptYmodemG || type == ptZmodem || type == ptKermit;
    }
};

// usage prints to stdout for --help and to stderr after a refused command line.
void usage(bool send, FILE* out) {
    if (send)
        std::fprintf(out, "usage: tvx send -p PROTOCOL [-d DEVICE] [-b BAUD] [options] FILE...\n");
    else
        std::fprintf(out,
                     "usage: tvx receive -p PROTOCOL [-d DEVICE] [-b BAUD] [-o DIR] [options] "
                     "[FILE]\n");
    std::fprintf(out,
                 "\nPROTOCOL: xmodem, xmodem-crc, xmodem-1k, xmodem-1k-g, ymodem, ymodem-g, "
                 "zmodem,\n"
                 "          kermit, ascii\n"
                 "Xmodem and ASCII move one file and carry no name: give the file to write "
                 "when\nreceiving.\n"
                 "Without -d the transfer runs over stdin and stdout.\n\n"
                 "  -p PROTOCOL          the protocol\n"
                 "  -d DEVICE            serial device (a path), or a network line:\n"
                 "                       telnet://HOST:PORT, rfc2217://HOST:PORT, tcp://HOST:PORT\n"
                 "  -b BAUD              line speed (default 115200)\n"
                 "  -o DIR               where received files go (default: here)\n"
                 "  -c checksum|crc16|crc32\n"
                 "                       block check an Xmodem receiver asks for (checksum or "
                 "crc16);\n"
                 "                       senders and the other protocols use the check the "
                 "receiver\n"
                 "                       asks for or agrees to\n"
                 "  -w overwrite|fail|rename|resume\n"
                 "                       an existing file (default rename: \"$\" for its first "
                 "letter)\n"
                 "  --honor-directory    keep the sender's sub-folders below DIR\n"
                 "  --include-directory  send each file's directory with its name\n"
                 "  --upcase             upper-case file names\n"
                 "  --zmodem-8k          Zmodem with 8 KB blocks\n"
                 "  --recover            Zmodem crash recovery: resume an interrupted file\n"
                 "  --file-option none|newer-or-longer|append|overwrite|newer|different|protect\n"
                 "                       Zmodem file management (default newer)\n"
                 "  --option-override    receive: our file management option, not the "
                 "sender's\n"
                 "  --skip-no-file       Zmodem: skip files that do not exist at the receiver\n"
                 "  -c 1|2|3             Kermit block check (one-character checksum, "
                 "two-character\n"
                 "                       checksum, three-character CRC)\n"
                 "  --kermit-packet N    Kermit packet length: up to 94 plain, 95 to 1024 long "
                 "packets\n"
                 "  --kermit-windows N   Kermit sliding window slots (0 or 1: none; up to 27)\n"
                 "  --kermit-timeout S   Kermit timeout in seconds\n"
                 "  --ascii-char-delay MS  ASCII pause after every character sent\n"
                 "  --ascii-line-delay MS  ASCII pause after every end of line sent\n"
                 "  --ascii-cr none|strip|add-lf   ASCII CR translation\n"
                 "  --ascii-lf none|strip|add-cr   ASCII LF translation\n"
                 "  --ascii-eof-time MS  ASCII receive ends after this long without a "
                 "character\n"
                 "  --ascii-no-ctrlz     ASCII: drop Ctrl-Z (sending, it also ends its block)\n"
                 "  -q                   no progress\n");
}

// The numeric Kermit and ASCII options.
int* kermitAsciiNumber(Options& o, const std::string& a) {
    // Returns the field a numeric option fills, or nullptr for any other argument. This lets parse
    // handle all six options in one branch.
    if (a == "--kermit-packet") return &o.kermitLen;
    if (a == "--kermit-windows") return &o.kermitWindows;
    if (a == "--kermit-timeout") return &o.kermitTimeout;
    if (a == "--ascii-char-delay") return &o.asciiCharDelay;
    if (a == "--ascii-line-delay") return &o.asciiLineDelay;
    if (a == "--ascii-eof-time") return &o.asciiEofMs;
    return nullptr;
}

// An option that would change nothing for this protocol and direction is
// refused, so no one believes it took effect.
bool refuseIdleOptions(const Options& o, std::string& err) {
    // Each check below is tried in order. The first one that applies writes err and returns false,
    // so only one reason is reported at a time.
    const bool zmodem = o.type == ptZmodem;
    const bool kermit = o.type == ptKermit;
    const bool ascii = o.type == ptAscii;
    const bool xmodemCheck = o.type == ptXmodem || o.type == ptXmodemCRC;
    const char* proto = "this protocol";
    // Finds the protocol's -p name by its type, for the message.
    for (const auto& pc : kProtocols)
        if (pc.type == o.type) proto = pc.name;
    const std::string dir = o.send ? "sending" : "receiving";
    auto idle = [&](const std::string& option, const std::string& why) {
        err = option + " does nothing when " + dir + " with " + proto + ": " + why;
        return false;
    };
    // Kermit takes -c 1, 2 or 3. "checksum" is also allowed, because it gives the same value as 1.
    // crc16 and crc32 are refused.
    if (kermit && o.check != bcmNone && o.check != bcmChecksum && o.check != bcmChecksum2 &&
        o.check != bcmCrcK)
        return idle("-c", "Kermit's block checks are 1, 2 and 3");
    // For the other protocols, any -c is refused when sending. When receiving, only xmodem and
    // xmodem-crc take it, and then not crc32. For example, receive -p xmodem-1k -c crc16 is
    // refused, and so is receive -p xmodem -c crc32.
    if (o.check != bcmNone && !kermit) {
        if (o.send) return idle("-c", "a sender uses the block check the receiver asks for");
        if (!xmodemCheck)
            return idle("-c", zmodem ? "the block check is agreed with the sender"
                                     : "its block check is always crc16");
        if (o.check == bcmCrc32) return idle("-c crc32", "Xmodem has checksum or crc16");
    }
    // -w is refused when sending, and for a Zmodem receiver, which uses --file-option instead.
    if (o.writeFailGiven && (o.send || zmodem))
        return idle("-w", o.send ? "the receiver decides" : "Zmodem uses --file-option");
    if (o.honorDir && (o.send || !o.batch()))
        return idle("--honor-directory",
                    o.send ? "it applies to received names" : "Xmodem carries no name");
    if (o.includeDir && (!o.send || !o.batch()))
        return idle("--include-directory",
                    !o.send ? "it applies to sent names" : "Xmodem carries no name");
    if (!zmodem) {
        if (o.zmodem8K) return idle("--zmodem-8k", "it is a Zmodem option");
        if (o.recover) return idle("--recover", "it is a Zmodem option");
        if (o.fileOptionGiven) return idle("--file-option", "it is a Zmodem option");
        if (o.skipNoFile) return idle("--skip-no-file", "it is a Zmodem option");
    }
    // The test kermitTimeout > 0 matches setUpKermitAscii, where a timeout of 0 counts as not
    // given.
    if (!kermit && (o.kermitLen >= 0 || o.kermitWindows >= 0 || o.kermitTimeout > 0))
        return idle("--kermit-*", "it is a Kermit option");
    if (!ascii && (o.asciiCharDelay >= 0 || o.asciiLineDelay >= 0 || o.asciiCR >= 0 ||
                   o.asciiLF >= 0 || o.asciiEofMs >= 0 || o.asciiSuppressCtrlZ))
        return idle("--ascii-*", "it is an ASCII option");
    if (o.optionOverride && (o.send || !zmodem))
        return idle("--option-override", "it is a Zmodem receiver's option");
    return true;
}

// Walks argv once, and a later repeat of an option overrides the earlier one. Arguments without a
// leading dash collect into files. The file-count rules and refuseIdleOptions run only after the
// whole walk, so option order does not matter.
bool parse(int argc, char** argv, Options& o, std::string& err) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // value advances i, which it captures by reference, so the outer loop skips the option's
        // value.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                err = "option " + a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-p") {
            if (!value(v)) return false;
            // Reset before the lookup, so a second -p with an unknown name is refused instead of
            // keeping the earlier protocol.
            o.type = ptNoProtocol;
            for (const auto& pc : kProtocols)
                if (v == pc.name) o.type = pc.type;
            if (o.type == ptNoProtocol) {
                err = "unknown protocol '" + v + "'";
                return false;
            }
        } else if (a == "-d") {
            if (!value(o.device)) return false;
        } else if (a == "-b") {
            if (!value(v)) return false;
            o.baud = std::atoi(v.c_str());
            if (o.baud <= 0) {
                err = "bad line speed '" + v + "'";
                return false;
            }
        } else if (a == "-o" && !o.send) {
            if (!value(o.outDir)) return false;
        } else if (a == "-c") {
            if (!value(v)) return false;
            // "checksum" and "1" give the same value. Which checks a protocol actually takes is
            // settled later by refuseIdleOptions.
            if (v == "checksum" || v == "1")
                o.check = bcmChecksum;
            else if (v == "2")
                o.check = bcmChecksum2;
            else if (v == "3")
                o.check = bcmCrcK;
            else if (v == "crc16")
                o.check = bcmCrc16;
            else if (v == "crc32")
                o.check = bcmCrc32;
            else {
                err = "unknown block check '" + v + "'";
                return false;
            }
        } else if (a == "-w") {
            if (!value(v)) return false;
            bool found = false;
            for (const auto& w : kWriteFail)
                if (v == w.name) {
                    o.writeFail = w.action;
                    found = true;
                }
            o.writeFailGiven = true;
            if (!found) {
                err = "unknown write-fail action '" + v + "'";
                return false;
            }
        } else if (a == "--file-option") {
            if (!value(v)) return false;
            bool found = false;
            for (const auto& f : kFileOptions)
                if (v == f.name) {
                    o.fileOption = f.option;
                    found = true;
                }
            if (!found) {
                err = "unknown file option '" + v + "'";
                return false;
            }
            o.fileOptionGiven = true;
        } else if (a == "--honor-directory") {
            o.honorDir = true;
        } else if (a == "--include-directory") {
            o.includeDir = true;
        } else if (a == "--upcase") {
            o.upcase = true;
        } else if (a == "--zmodem-8k") {
            o.zmodem8K = true;
        } else if (a == "--recover") {
            o.recover = true;
        } else if (a == "--option-override") {
            o.optionOverride = true;
        } else if (a == "--skip-no-file") {
            o.skipNoFile = true;
        } else if (a == "-q") {
            o.quiet = true;
        } else if (int* num = kermitAsciiNumber(o, a)) {
            if (!value(v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 0 || n > 65535) {
                err = "bad value '" + v + "' for " + a;
                return false;
            }
            *num = static_cast<int>(n);
        } else if (a == "--ascii-cr" || a == "--ascii-lf") {
            if (!value(v)) return false;
            const bool cr = a == "--ascii-cr";
            // t stays -1 unless the name fits the option. add-lf is valid only for --ascii-cr and
            // add-cr only for --ascii-lf, so --ascii-lf add-lf is refused.
            int t = -1;
            if (v == "none") t = aetNone;
            if (v == "strip") t = aetStrip;
            if (cr && v == "add-lf") t = aetAddLFAfter;
            if (!cr && v == "add-cr") t = aetAddCRBefore;
            if (t < 0) {
                err = "unknown translation '" + v + "' for " + a;
                return false;
            }
            (cr ? o.asciiCR : o.asciiLF) = t;
        } else if (a == "--ascii-no-ctrlz") {
            o.asciiSuppressCtrlZ = true;
        } else if (a.size() > 1 && a[0] == '-') {
            err = "unknown option '" + a + "'";
            return false;
        } else {
            o.files.push_back(a);
        }
    }
    if (o.type == ptNoProtocol) {
        err = "no protocol given (-p)";
        return false;
    }
    // File counts by case: sending needs at least one file, and Xmodem or ASCII exactly one.
    // Receiving with Xmodem or ASCII needs exactly one, the name to write. Receiving with a batch
    // protocol takes none.
    if (o.send && o.files.empty()) {
        err = "no file to send";
        return false;
    }
    if (o.send && !o.batch() && o.files.size() > 1) {
        err = "Xmodem and ASCII send one file; use ymodem, zmodem or kermit for several";
        return false;
    }
    if (!o.send && !o.batch() && o.files.size() != 1) {
        err = "Xmodem and ASCII carry no name: give the file to write";
        return false;
    }
    if (!o.send && o.batch() && !o.files.empty()) {
        err = "Ymodem, Zmodem and Kermit name their files themselves";
        return false;
    }
    return refuseIdleOptions(o, err);
}

// ---- the transfer ----

struct Session {
    // Holds the state the protocol's event handlers write, which run reads after the message loop
    // ends.
    Options opt;
    TTvxProtocol* proto = nullptr;
    // Index of the next name OnProtocolNextFile hands out from opt.files.
    size_t nextFile = 0;
    int filesOk = 0;
    int filesFailed = 0;
    bool finished = false;
    int32_t finishCode = 0;
    int32_t lastError = 0;
    uint16_t finalStatus = stOK;
    // Chooses between the redrawn progress line and plain log lines.
    bool tty = false;
    // lastLine and lastName throttle the plain lines to one a second, except when a file starts,
    // ends or changes.
    std::chrono::steady_clock::time_point lastLine{};
    std::string lastName;

    void progress(uint16_t options) {
        if (opt.quiet) return;
        const int32_t total = proto->FileLength();
        // Whole blocks may count past the end of the file.
        const int32_t done =
            total > 0 ? std::min(proto->BytesTransferred(), total) : proto->BytesTransferred();
        // Ticks are turned into seconds. The rate leaves out InitialPosition, so bytes already
        // present when a file is resumed do not inflate it.
        const double secs = proto->ElapsedTicks() * (platform::kMsPerTick / 1000.0);
        const double rate = secs > 0 ? (done - proto->InitialPosition()) / secs : 0;
        const std::string name = proto->FileName();
        const auto now = std::chrono::steady_clock::now();
        if (tty) {
            const int width = 20;
            // The product is taken in 64 bits so done * width cannot overflow. For example, 5000
            // of 20000 bytes fills 5 of the 20 slots with '#', and '.' fills the rest.
            const int filled = total > 0 ? static_cast<int>(int64_t{done} * width / total) : 0;
            std::string bar(static_cast<size_t>(std::min(filled, width)), '#');
            bar.resize(width, '.');
            // Seconds left at the current rate, printed as m:ss. For example, 125 prints as 2:05.
            const int left = rate > 0 && total > done ? static_cast<int>((total - done) / rate) : 0;
            // The leading \r returns to the start of the line, so each update overwrites the one
            // before. The name is padded or cut to 24 characters.
            std::fprintf(stderr, "\r%-24.24s [%s] %10d/%d %8.1f KB/s %3d:%02d ", name.c_str(),
                         bar.c_str(), done, total, rate / 1024, left / 60, left % 60);
            if (options & soLast) std::fputc('\n', stderr);
        } else if ((options & (soFirst | soLast)) || name != lastName ||
                   now - lastLine >= std::chrono::seconds(1)) {
            std::fprintf(stderr, "%s: %d of %d bytes, %.1f KB/s, %s\n",
                         name.empty() ? "-" : name.c_str(), done, total, rate / 1024,
                         statusText(proto->ProtocolStatus()).c_str());
            lastLine = now;
        }
        lastName = name;
    }

    // Says at once, for each file that did not move whole, what happened to
    // it. The step waits for this report, so the status is the file's.
    void notMoved(uint16_t log) {
        // A receive skip is explained by the protocol status: a refused name, no local file for
        // --skip-no-file, or a file the option keeps. Failures prefer the last error code
        // reported, and otherwise the status.
        const std::string name = proto->FileName().empty() ? "-" : proto->FileName();
        const uint16_t st = proto->ProtocolStatus();
        std::string what;
        if (log == lcReceiveSkip && st == stFileRejected)
            what = "refused: its name would leave the download directory or does not fit";
        else if (log == lcReceiveSkip && st == stNoLocalFile)
            what = "skipped: there is no local file to update (--skip-no-file)";
        else if (log == lcReceiveSkip && st == stCantWriteFile)
            what = "skipped: the file exists and the file option keeps it";
        else if (log == lcReceiveSkip)
            what = "skipped by the receiver";
        else if (log == lcTransmitSkip)
            what = "skipped by the receiver";
        else if (lastError != 0)
            what = "failed: " + errorMessage(lastError);
        else
            what = "failed: " + statusText(st);
        std::fprintf(stderr, "%s: %s: %s\n", opt.send ? "tvx send" : "tvx receive", name.c_str(),
                     what.c_str());
    }

    void watch(TTvxProtocol& p) {
        proto = &p;
        // Both handlers write to stderr, which keeps stdout free for the line when no -d is given.
        p.OnProtocolStatus = [this](TTvxCustomProtocol*, uint16_t options) { progress(options); };
        p.OnProtocolLog = [this](TTvxCustomProtocol*, uint16_t log) {
            // Each file gets its line as it starts, however short it is.
            if (log == lcTransmitStart || log == lcReceiveStart) progress(0);
            // Skips count as failed too, so run's final tally treats them as files not moved.
            if (log == lcTransmitOK || log == lcReceiveOK) ++filesOk;
            if (log == lcTransmitFail || log == lcReceiveFail || log == lcTransmitSkip ||
                log == lcReceiveSkip) {
                ++filesFailed;
                notMoved(log);
            }
        };
        p.OnProtocolNextFile = [this](TTvxCustomProtocol*, std::string& name) {
            // Once the list is used up, name is left as the component passed it.
            if (nextFile < opt.files.size()) name = opt.files[nextFile++];
        };
        // Only the latest code is kept. notMoved reads it for the next failed file.
        p.OnProtocolError = [this](TTvxCustomProtocol*, int32_t code) { lastError = code; };
        p.OnProtocolFinish = [this](TTvxCustomProtocol*, int32_t code) {
            finishCode = code;
            // The status is captured at finish, for run's final report.
            finalStatus = proto->ProtocolStatus();
            finished = true;
        };
    }
};

// The Kermit and ASCII options. The Kermit timeout is both the one announced
// and the one this side waits.
void setUpKermitAscii(TTvxProtocol& p, const Options& o) {
    // parse keeps these values within 0..65535, so the casts do not change them.
    if (o.kermitLen >= 0) p.SetKermitMaxLen(static_cast<uint16_t>(o.kermitLen));
    if (o.kermitWindows >= 0) p.SetKermitMaxWindows(static_cast<uint16_t>(o.kermitWindows));
    if (o.kermitTimeout > 0) {
        p.SetKermitTimeoutSecs(static_cast<uint16_t>(o.kermitTimeout));
        // Only for Kermit, the timeout is also made this side's handshake wait. It is converted to
        // ticks as seconds × 1000 / kMsPerTick and capped at 65535.
        if (o.type == ptKermit)
            p.SetHandshakeWait(static_cast<uint16_t>(
                std::min<int64_t>(int64_t{o.kermitTimeout} * 1000 / platform::kMsPerTick, 65535)));
    }
    if (o.asciiCharDelay >= 0) p.SetAsciiCharDelay(static_cast<uint16_t>(o.asciiCharDelay));
    if (o.asciiLineDelay >= 0) p.SetAsciiLineDelay(static_cast<uint16_t>(o.asciiLineDelay));
    if (o.asciiCR >= 0) p.SetAsciiCRTranslation(static_cast<TAsciiEOLTranslation>(o.asciiCR));
    if (o.asciiLF >= 0) p.SetAsciiLFTranslation(static_cast<TAsciiEOLTranslation>(o.asciiLF));
    // Milliseconds are rounded up to whole ticks, with at least one tick, so --ascii-eof-time 0
    // still waits one tick.
    if (o.asciiEofMs >= 0)
        p.SetAsciiEOFTimeout(static_cast<uint16_t>(std::max<int64_t>(
            1, (int64_t{o.asciiEofMs} + platform::kMsPerTick - 1) / platform::kMsPerTick)));
    // Always set, so without --ascii-no-ctrlz the component gets false rather than keeping its own
    // default.
    p.SetAsciiSuppressCtrlZ(o.asciiSuppressCtrlZ);
}

// Applies the options to the protocol component; raises what it refuses.
void setUp(TTvxProtocol& p, const Options& o) {
    // The type is set first, so the block check and the other settings below are applied under
    // that protocol's rules.
    p.SetProtocolType(o.type);
    // Through the component's rule: a check the protocol does not take is
    // ignored, as Xmodem's checksum/CRC switch the type.
    if (o.check != bcmNone) p.SetBlockCheckMethod(o.check);
    p.SetUpcaseFileNames(o.upcase);
    // Always applied, rename by default, even where refuseIdleOptions has made -w unavailable.
    p.SetWriteFailAction(o.writeFail);
    p.SetHonorDirectory(o.honorDir);
    p.SetIncludeDirectory(o.includeDir);
    p.SetZmodem8K(o.zmodem8K);
    p.SetZmodemRecover(o.recover);
    if (o.fileOptionGiven) p.SetZmodemFileOption(o.fileOption);
    p.SetZmodemOptionOverride(o.optionOverride);
    p.SetZmodemSkipNoFile(o.skipNoFile);
    setUpKermitAscii(p, o);
    // -o is the destination. For an Xmodem or ASCII receive it is replaced below by the folder of
    // the file named.
    p.SetDestinationDirectory(o.outDir);
    if (!o.send && !o.batch()) {
        // The user's own name: a local path, taken as given below -o.
        const std::string& f = o.files[0];
        // A relative name goes below -o and an absolute one stays as it is. The split is at the
        // last slash: /tmp/a.bin gives /tmp and a.bin, /a.bin gives / and a.bin, and -o out with
        // sub/x gives out/sub and x.
        const std::string path = o.outDir.empty() || f[0] == '/' ? f : o.outDir + "/" + f;
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            p.SetDestinationDirectory(slash == 0 ? "/" : path.substr(0, slash));
            p.SetFileName(path.substr(slash + 1));
        } else {
            p.SetDestinationDirectory("");
            p.SetFileName(path);
        }
    }
}

// Flow: parse, open the port, wire the Session's handlers, set up and start the protocol, serve
// messages until it finishes, close, then turn the finish code and the per-file tally into the
// exit status.
int run(bool send, int argc, char** argv) {
    Session s;
    s.opt.send = send;
    const char* cmd = send ? "tvx send" : "tvx receive";
    // --help is recognized only as the first argument. Anywhere else, parse refuses it as an
    // unknown option.
    if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        usage(send, stdout);
        return 0;
    }
    std::string err;
    if (!parse(argc, argv, s.opt, err)) {
        std::fprintf(stderr, "%s: %s\n", cmd, err.c_str());
        usage(send, stderr);
        return kExitUsage;
    }
    // Progress goes to stderr, so stderr decides whether the redrawn bar is used.
    s.tty = isatty(STDERR_FILENO);

    platform::setMainThread();
    std::optional<StdinMode> stdinMode;
    std::string device = s.opt.device;
    if (device.empty()) {
        stdinMode.emplace();
        device = "fd:0,1";
    }
    // The port component names its device by number: ours is the one given.
    setPortPathLookup([device](int n) { return n == kCliComNumber ? device : std::string(); });

    int32_t r = 0;
    {
        // proto is declared after port, so it is destroyed first, while the port it points to
        // still exists.
        TTvxComPort port;
        port.SetComNumber(kCliComNumber);
        port.SetBaud(s.opt.baud);
        port.SetInSize(kPortInSize);
        port.SetOutSize(kPortOutSize);
        try {
            port.SetOpen(true);
        } catch (const std::exception& e) {
            setPortPathLookup(nullptr);
            std::fprintf(stderr, "%s: %s: %s\n", cmd, device.c_str(), e.what());
            return kExitFailed;
        }
        // On failure the port is closed here, because the normal close below is skipped.
        if (!tvx::cli::waitForNetworkLine(port.Handle(), cmd, device)) {
            port.SetOpen(false);
            setPortPathLookup(nullptr);
            return kExitFailed;
        }
        TTvxProtocol proto;
        proto.SetComPort(&port);
        // The handlers are wired before setUp and before the start, so no event from the protocol
        // is missed.
        s.watch(proto);
        try {
            // setUp can throw for a setting the component refuses. Such a throw lands in the catch
            // blocks below with the port still open.
            setUp(proto, s.opt);
            // The handlers only set g_interrupted. Before this point, SIGINT and SIGTERM keep
            // their default action.
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigaction(SIGINT, &sa, nullptr);
            sigaction(SIGTERM, &sa, nullptr);
            if (send)
                proto.StartTransmit();
            else
                proto.StartReceive();
            bool cancelled = false;
            platform::processMessagesUntil(
                [&] {
                    // CancelProtocol is asked for only once. The loop then keeps waiting for the
                    // finish event, which sets s.finished.
                    if (g_interrupted && !cancelled) {
                        cancelled = true;
                        proto.CancelProtocol();
                    }
                    return s.finished;
                },
                platform::kInfiniteWait);
            r = s.finishCode;
        } catch (const ETvxException& e) {
            // An exception carrying code 0 is mapped to ecBadArgument, so r is always non-zero
            // after any exception.
            r = e.ErrorCode ? e.ErrorCode : ecBadArgument;
            std::fprintf(stderr, "%s: %s\n", cmd, e.what());
        } catch (const std::exception& e) {
            r = ecBadArgument;
            std::fprintf(stderr, "%s: %s\n", cmd, e.what());
        }
        try {
            port.SetOpen(false);
        } catch (const std::exception&) {
            // Nothing is traced here: closing writes no file.
        }
        // Here setup or start failed before any finish event. The message has already been
        // printed, so the finish report below is skipped.
        if (!s.finished && r != 0) {
            setPortPathLookup(nullptr);
            return kExitFailed;
        }
    }
    setPortPathLookup(nullptr);
    if (r != 0) {
        // The finish code, and the last status when it tells more.
        const uint16_t st = s.finished ? s.finalStatus : stOK;
        std::string why = errorMessage(r);
        // The status is appended only when it adds something, meaning it is not OK, end of file or
        // handshake, and is not the status the code itself maps from.
        if (st != stOK && st != stEndFile && st != stHandshake && errorOfStatus(st) != r)
            why += " (" + statusText(st) + ")";
        std::fprintf(stderr, "%s: %s\n", cmd, why.c_str());
        return kExitFailed;
    }
    // The transfer itself ended well; 0 only when every file moved whole.
    // Each file that did not was named when it happened.
    const int expected = send ? static_cast<int>(s.opt.files.size()) : 0;
    if (s.filesFailed > 0 || s.filesOk < expected) {
        const int missing = std::max(s.filesFailed, expected - s.filesOk);
        std::fprintf(stderr, "%s: %d file%s not %s\n", cmd, missing, missing == 1 ? "" : "s",
                     send ? "sent" : "received");
        return kExitFailed;
    }
    // An Xmodem or ASCII receive that ends well but logged no file is still reported as a protocol
    // error.
    if (!send && s.filesOk == 0 && !s.opt.batch()) {
        std::fprintf(stderr, "%s: %s\n", cmd, errorMessage(ecProtocolError).c_str());
        return kExitFailed;
    }
    return 0;
}

// The two commands differ only in direction, which run passes into Options.send.
int runSend(int argc, char** argv) {
    return run(true, argc, argv);
}
int runReceive(int argc, char** argv) {
    return run(false, argc, argv);
}

}  // namespace

// Registers the two commands under the names send and receive, each with its one-line summary.
TVX_COMMAND(send, "send files with Xmodem, Ymodem, Zmodem, Kermit or ASCII, as sz does", runSend);
TVX_COMMAND(receive, "receive files with Xmodem, Ymodem, Zmodem, Kermit or ASCII, as rz does",
            runReceive);
