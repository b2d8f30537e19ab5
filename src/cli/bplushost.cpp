// tvx bplus-host: plays the host of a CompuServe B+ conversation on a device,
// so that a terminal on the other end of the line can be tried: it probes,
// negotiates, asks for the downloads and uploads given, in that order, and
// can misbehave on purpose. The exit status is 0 exactly when every transfer
// succeeded.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/command.h"
#include "transfer/bplus_host.h"

using namespace tvx;

namespace {

// Exit statuses other than 0: 1 when the line cannot be used or a transfer fails, and 2 for a
// command line or speed that cannot be used. The value, number and bad lambdas below end the
// process with 2 directly instead of returning.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Only the signal handler sets this flag. It reaches runBPlusHost through opt.cancel, so an
// interrupt gets to the conversation while the handler touches nothing but this flag.
std::atomic<bool> g_cancel{false};

void onHostSignal(int) {
    g_cancel = true;
}

void usage(FILE* out) {
    std::fprintf(
        out,
        "usage: tvx bplus-host -d DEVICE --serve DIR [options]\n"
        "  -d, --device DEVICE   the line (a tty or pty) the terminal is on\n"
        "  -b, --baud N          line speed (default 115200)\n"
        "  --serve DIR           downloads are read from DIR\n"
        "  --store DIR           uploads are written into DIR (default: the --serve DIR)\n"
        "  --download NAME       the terminal downloads NAME from DIR (repeatable)\n"
        "  --upload NAME         the terminal uploads a file the host stores as NAME\n"
        "  --as NAME             the name put into the previous request (default: its NAME)\n"
        "  --type A|B            file type of the previous request (default B)\n"
        "  --check crc|checksum  the check the host asks for (default crc)\n"
        "  --quote default|everything\n"
        "                        the control characters the host wants quoted (default default)\n"
        "  --window 1|2          packets in flight when the host sends (default 2)\n"
        "  --block BYTES         largest block the host offers: 128 to 2048 (default 2048)\n"
        "  --no-identity         do not send ESC I\n"
        "  --no-info             no file-size packet before a download\n"
        "  --refuse-resume       answer every resume request with a refusal\n"
        "  --fault lost-ack|bad-check|failure|stall\n"
        "                        misbehave once, at the data packet --fault-packet (default 2)\n"
        "  --fault-packet N\n"
        "  --stall-ms N          length of the stall (default 40000)\n"
        "  --timeout-ms N        wait for the terminal this long before retrying (default 10000)\n"
        "  -v, --verbose         tell each step on stderr\n");
}

// Puts a terminal device into raw mode at the given speed. A descriptor that is no terminal, where
// tcgetattr fails, is used as it is and counts as success. Only the listed speeds map to a termios
// constant; any other, such as 14400, returns false without changing the line.
bool setRaw(int fd, int baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return true;  // not a terminal: a socket or a pipe
    cfmakeraw(&t);
    // CLOCAL makes the line ignore the modem control lines and CREAD enables the receiver, so
    // reads work without carrier.
    t.c_cflag |= CLOCAL | CREAD;
    speed_t sp = B115200;
    switch (baud) {
        case 1200:
            sp = B1200;
            break;
        case 2400:
            sp = B2400;
            break;
        case 4800:
            sp = B4800;
            break;
        case 9600:
            sp = B9600;
            break;
        case 19200:
            sp = B19200;
            break;
        case 38400:
            sp = B38400;
            break;
        case 57600:
            sp = B57600;
            break;
        case 115200:
            sp = B115200;
            break;
        case 230400:
            sp = B230400;
            break;
        default:
            return false;
    }
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    // TCSANOW applies the settings at once instead of after pending output drains.
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Returns false both when stat fails, for example on a missing path, and when the path exists but
// is no directory.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

static int runBPlusHostCommand(int argc, char** argv) {
    BPlusHostOptions opt;
    // Cleared so that the check after the loop can tell whether --serve was given, whatever
    // default BPlusHostOptions carries.
    opt.serveDir.clear();
    std::string device;
    int baud = 115200;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as this option's value and advances i past it. An option
        // standing last on the line ends the process with the usage status instead of returning.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tvx bplus-host: %s needs a value\n", a.c_str());
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        // Parses the value as a whole decimal number in lo..hi. An empty value, trailing text as
        // in "12k", or an out-of-range value such as "--window 3" ends the process with status 2.
        auto number = [&](long lo, long hi) -> long {
            const char* v = value();
            char* end = nullptr;
            const long n = std::strtol(v, &end, 10);
            if (!*v || *end || n < lo || n > hi) {
                std::fprintf(stderr,
                             "tvx bplus-host: %s wants a number from %ld to %ld, not '%s'\n",
                             a.c_str(), lo, hi, v);
                std::exit(kExitUsage);
            }
            return n;
        };
        auto bad = [&](const char* what) {
            std::fprintf(stderr, "tvx bplus-host: %s: %s\n", a.c_str(), what);
            std::exit(kExitUsage);
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "-d" || a == "--device") {
            device = value();
        } else if (a == "-b" || a == "--baud") {
            baud = static_cast<int>(number(300, 230400));
        } else if (a == "--serve") {
            opt.serveDir = value();
        } else if (a == "--store") {
            opt.storeDir = value();
        } else if (a == "--download" || a == "--upload") {
            // Each --download or --upload appends one job, and the jobs keep the order given. --as
            // and --type below change only the last job appended.
            BPlusHostJob job;
            job.upload = a == "--upload";
            job.localName = value();
            // The name is checked here, before any folder is touched, so a rejected name stops the
            // command with status 2.
            if (!bplusHostNameIsSafe(job.localName))
                bad("the name must be relative, inside the folder, without \"..\"");
            opt.jobs.push_back(job);
        } else if (a == "--as") {
            // The value is consumed before the check, so "--as x" with no earlier job reports that
            // it must follow a request rather than treating x as an option.
            const char* v = value();
            if (opt.jobs.empty()) bad("comes after a --download or --upload");
            opt.jobs.back().wireName = v;
        } else if (a == "--type") {
            const std::string v = value();
            if (opt.jobs.empty()) bad("comes after a --download or --upload");
            if (v != "A" && v != "B") bad("the type is A or B");
            // Only "A" or "B" pass the check, so the first character is the whole value.
            opt.jobs.back().fileType = v[0];
        } else if (a == "--check") {
            const std::string v = value();
            if (v == "crc")
                opt.crc = true;
            else if (v == "checksum")
                opt.crc = false;
            else
                bad("crc or checksum");
        } else if (a == "--quote") {
            const std::string v = value();
            if (v == "default")
                opt.quoteEverything = false;
            else if (v == "everything")
                opt.quoteEverything = true;
            else
                bad("default or everything");
        } else if (a == "--window") {
            opt.window = static_cast<int>(number(1, 2));
        } else if (a == "--block") {
            // Block sizes are given in units of 128 bytes: 1024 gives code 8, 2048 gives code 16,
            // and 200 is refused as no multiple.
            const long n = number(128, 2048);
            if (n % 128) bad("a multiple of 128");
            opt.blockCode = static_cast<uint8_t>(n / 128);
        } else if (a == "--no-identity") {
            opt.probeIdentity = false;
        } else if (a == "--no-info") {
            opt.sendFileInfo = false;
        } else if (a == "--refuse-resume") {
            opt.allowResume = false;
        } else if (a == "--fault") {
            const std::string v = value();
            if (v == "lost-ack")
                opt.fault = BPlusFault::LostAck;
            else if (v == "bad-check")
                opt.fault = BPlusFault::BadCheck;
            else if (v == "failure")
                opt.fault = BPlusFault::Failure;
            else if (v == "stall")
                opt.fault = BPlusFault::Stall;
            else
                bad("lost-ack, bad-check, failure or stall");
        } else if (a == "--fault-packet") {
            // These fields are set apart from --fault itself, so --fault-packet and --stall-ms may
            // come before or after it.
            opt.faultPacket = static_cast<int>(number(1, 1000000));
        } else if (a == "--stall-ms") {
            opt.stallMs = static_cast<int>(number(0, 3600000));
        } else if (a == "--timeout-ms") {
            opt.replyTimeoutMs = static_cast<int>(number(100, 600000));
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr, "tvx bplus-host: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return kExitUsage;
        }
    }
    if (device.empty() || opt.serveDir.empty()) {
        std::fprintf(stderr, "tvx bplus-host: -d DEVICE and --serve DIR are needed\n");
        usage(stderr);
        return kExitUsage;
    }
    if (!isDirectory(opt.serveDir)) {
        std::fprintf(stderr, "tvx bplus-host: %s is not a folder\n", opt.serveDir.c_str());
        return kExitUsage;
    }
    // An unset --store is not checked; only a given one must be an existing folder.
    if (!opt.storeDir.empty() && !isDirectory(opt.storeDir)) {
        std::fprintf(stderr, "tvx bplus-host: %s is not a folder\n", opt.storeDir.c_str());
        return kExitUsage;
    }
    // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK lets open
    // return on a serial line without waiting for carrier. The descriptor stays non-blocking when
    // it is handed to runBPlusHost.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "tvx bplus-host: cannot open %s: %s\n", device.c_str(),
                     std::strerror(errno));
        return kExitFailed;
    }
    // A speed the command line accepted but setRaw has no constant for is reported as a usage
    // error, with status 2.
    if (!setRaw(fd, baud)) {
        std::fprintf(stderr, "tvx bplus-host: cannot set %s to %d bit/s\n", device.c_str(), baud);
        ::close(fd);
        return kExitUsage;
    }
    // Each log line goes to stderr with its own newline, so the steps and the final summary share
    // one stream.
    if (verbose)
        opt.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // The handlers are installed only now, after the arguments and the device are settled. An
    // interrupt before this point ends the process the default way.
    opt.cancel = &g_cancel;
    signal(SIGINT, onHostSignal);
    signal(SIGTERM, onHostSignal);
    // With SIGPIPE ignored, a write to a line whose other end has closed fails with an error
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    const BPlusHostResult r = runBPlusHost(fd, opt);
    ::close(fd);
    // An error with no job results means the conversation ended before any transfer. Otherwise
    // each job's outcome is printed below, and r.ok alone decides the status.
    if (!r.error.empty() && r.jobs.empty()) {
        std::fprintf(stderr, "tvx bplus-host: %s\n", r.error.c_str());
        return kExitFailed;
    }
    // The i-th result is paired with the i-th job given on the command line, so the summary lines
    // follow the order of the options.
    for (size_t i = 0; i < r.jobs.size(); ++i) {
        const BPlusHostJob& job = opt.jobs[i];
        const BPlusJobResult& j = r.jobs[i];
        std::fprintf(stderr, "%s %s: %s", job.upload ? "upload" : "download", job.localName.c_str(),
                     j.ok ? "done" : j.error.c_str());
        if (j.ok) std::fprintf(stderr, ", %llu bytes", static_cast<unsigned long long>(j.bytes));
        // Printed after the outcome, so a resumed job that failed still shows where it resumed.
        if (j.resumed)
            std::fprintf(stderr, ", resumed at %llu",
                         static_cast<unsigned long long>(j.resumeOffset));
        std::fprintf(stderr, "\n");
    }
    return r.ok ? 0 : kExitFailed;
}

// Registration happens during static initialization, before main looks the command up under the
// name bplus-host.
static ::tvx::cli::Registrar tvxCommand_bplusHost(
    "bplus-host", "play a CompuServe B+ host on a device, to try a terminal", runBPlusHostCommand);
