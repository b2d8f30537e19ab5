// tvx script: runs a script headless, for a logon or a nightly transfer from
// cron. Without -d the line is the tool's own stdin and stdout, as for tvx
// send and receive; what the script shows and what arrives then goes to
// stderr, else to stdout.
//
// Threads: the main thread owns the port, protocol and script components and
// serves the message queue, where the port's triggers, the protocol's events
// and the script's own go-on messages arrive. The port's threads run the
// protocol's steps.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/netline.h"
#include "cli/stdinmode.h"
#include "components/TvPort.h"
#include "components/TvProtocol.h"
#include "components/TvScript.h"
#include "engine/device.h"
#include "engine/errors.h"
#include "platform/messages.h"
#include "transfer/zmodem.h"

using namespace tvx;
using tvx::cli::g_interrupted;
using tvx::cli::onSignal;
using tvx::cli::StdinMode;

namespace {

constexpr uint16_t kPortInSize = 8192;
constexpr uint16_t kPortOutSize = kZmodem8KMinOutBuffer;
constexpr int32_t kDefaultBaud = 115200;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;
constexpr uint16_t kCliComNumber = 1;
constexpr const char* kCmd = "tvx script";

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: tvx script [-d DEVICE] [-b BAUD] FILE\n\n"
                 "Runs the script FILE on the line: DEVICE (a path or a network address), else\n"
                 "stdin and stdout.\n"
                 "The line is COM1 to the script (INITPORT COM1 9600 sets its speed).\n"
                 "Shown text and what arrives go to stdout, or to stderr without -d.\n"
                 "The exit status is 0 when the script ran to its end and its last wait or\n"
                 "transfer succeeded, 1 with the line and the error otherwise.\n\n"
                 "  -d DEVICE   serial device, or telnet://HOST:PORT, rfc2217://HOST:PORT,\n"
                 "              tcp://HOST:PORT\n"
                 "  -b BAUD     line speed (default 115200)\n");
}

// ErrDesc holds a CR between its two halves.
std::string oneLine(std::string s) {
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

}  // namespace

static int runScript(int argc, char** argv) {
    std::string device, file;
    int32_t baud = kDefaultBaud;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if ((a == "-d" || a == "-b") && i + 1 >= argc) {
            std::fprintf(stderr, "%s: option %s needs a value\n", kCmd, a.c_str());
            return kExitUsage;
        }
        if (a == "-d") {
            device = argv[++i];
        } else if (a == "-b") {
            const std::string v = argv[++i];
            char* end = nullptr;
            const long b = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || b <= 0 || b > INT32_MAX) {
                std::fprintf(stderr, "%s: bad line speed '%s'\n", kCmd, v.c_str());
                return kExitUsage;
            }
            baud = static_cast<int32_t>(b);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "%s: unknown option '%s'\n", kCmd, a.c_str());
            usage(stderr);
            return kExitUsage;
        } else if (file.empty()) {
            file = a;
        } else {
            std::fprintf(stderr, "%s: one script at a time\n", kCmd);
            return kExitUsage;
        }
    }
    if (file.empty()) {
        usage(stderr);
        return kExitUsage;
    }

    // Called before any component is created and before processMessagesUntil below, which serves
    // the message queue on this same thread.
    platform::setMainThread();
    std::optional<StdinMode> stdinMode;
    FILE* out = stdout;
    // Without -d, StdinMode keeps stdin's terminal mode, if stdin is a terminal, and puts it back
    // when runScript returns on any path. Output moves to stderr because stdout now carries the
    // line.
    if (device.empty()) {
        stdinMode.emplace();
        device = "fd:0,1";
        out = stderr;  // stdout is the line
    }
    // COM1 is the line given; other numbers resolve as usual.
    setPortPathLookup([device](int n) { return n == kCliComNumber ? device : std::string(); });

    int status = 0;
    {
        // The three components below are created with new and handed &owner. None is deleted in
        // this function, and owner ends at the closing brace of this block, before the lookup is
        // cleared.
        TTvxComponent owner;
        auto* port = new TTvxComPort(&owner);
        // Number 1 is the only one the lookup above turns into the device, so the port opens the
        // line given.
        port->SetComNumber(kCliComNumber);
        port->SetBaud(baud);
        port->SetInSize(kPortInSize);
        port->SetOutSize(kPortOutSize);
        auto* proto = new TTvxProtocol(&owner);
        proto->SetComPort(port);
        // File names received by the script's transfers keep the case the sender gave them.
        proto->SetUpcaseFileNames(false);
        auto* script = new TTvxScript(&owner);
        script->SetComPort(port);
        // The script gets both the port and the protocol, so its commands can wait on the line and
        // also start transfers over it.
        script->SetProtocol(proto);

        // The script is prepared before the port opens. A script that fails to prepare is reported
        // without the line ever being touched. The line reported is ErrLineNum, or ErrRefLine when
        // ErrLineNum is 0.
        script->SetScriptFile(file);
        try {
            script->PrepareScript();
        } catch (const Eerror&) {
            const uint16_t line =
                script->ErrLineNum() ? script->ErrLineNum() : script->ErrRefLine();
            std::fprintf(stderr, "%s: %s: line %u: %s (error %d)\n", kCmd, file.c_str(), line,
                         oneLine(script->ErrDesc()).c_str(), script->ErrCode());
            setPortPathLookup(nullptr);
            return kExitFailed;
        }
        try {
            // Opening can throw, for example for a device that does not exist. The message then
            // names the device, not the script.
            port->SetOpen(true);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s: %s\n", kCmd, device.c_str(), e.what());
            setPortPathLookup(nullptr);
            return kExitFailed;
        }
        // For a network address, the connection must be ready before the script starts. On failure
        // the port is closed here, because the normal close at the end is skipped.
        if (!tvx::cli::waitForNetworkLine(port->Handle(), kCmd, device)) {
            port->SetOpen(false);
            setPortPathLookup(nullptr);
            return kExitFailed;
        }

        // In the terminal's place: what arrives outside transfers is shown.
        port->OnTriggerAvail = [script, out](TTvxCustomComPort* cp, uint16_t count) {
            if (script->TransferActive()) return;
            std::string buf(count, '\0');
            cp->GetBlock(buf.data(), count);
            std::fwrite(buf.data(), 1, buf.size(), out);
            std::fflush(out);
        };
        // Shown text goes to the same stream as the received bytes, so both appear in their order
        // on the line.
        script->OnScriptDisplay = [out](TTvxCustomScript*, const std::string& msg) {
            std::fwrite(msg.data(), 1, msg.size(), out);
            std::fflush(out);
        };
        script->OnScriptLog = [](TTvxCustomScript*, const std::string& msg) {
            std::fprintf(stderr, "%s: %s\n", kCmd, msg.c_str());
        };
        // Only a file's final outcome is printed. Every other log code maps to nullptr and prints
        // nothing.
        proto->OnProtocolLog = [proto](TTvxCustomProtocol*, uint16_t log) {
            const char* what = log == lcReceiveOK                              ? "received"
                               : log == lcTransmitOK                           ? "sent"
                               : log == lcReceiveFail || log == lcTransmitFail ? "failed"
                               : log == lcReceiveSkip || log == lcTransmitSkip ? "skipped"
                                                                               : nullptr;
            if (what) std::fprintf(stderr, "%s: %s %s\n", kCmd, what, proto->FileName().c_str());
        };
        bool finished = false;
        int32_t condition = 0;
        // finished and condition are captured by reference. This handler runs on the main thread
        // inside processMessagesUntil, where the predicate below reads them.
        script->OnScriptFinish = [&](TTvxCustomScript*, int32_t c) {
            finished = true;
            condition = c;
        };

        // The handlers only set g_interrupted, and the loop's predicate polls it. They are
        // installed only after the line is open, so an earlier Ctrl-C ends the process by the
        // default action.
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        bool cancelled = false;
        try {
            script->StartScript();
            platform::processMessagesUntil(
                [&] {
                    // CancelScript is asked for only once, and not after the script has finished.
                    // The loop still waits for the finish event, so the script must report its end
                    // after being cancelled.
                    if (g_interrupted && !cancelled && !finished) {
                        cancelled = true;
                        script->CancelScript();
                    }
                    return finished;
                },
                platform::kInfiniteWait);
        } catch (const std::exception& e) {
            // An exception from StartScript or from the loop gives status 1 and skips the checks
            // below.
            std::fprintf(stderr, "%s: %s\n", kCmd, e.what());
            status = kExitFailed;
        }
        // The checks run in order. Cancellation comes first, then a non-zero finish condition with
        // the script's error line, and then the last result. For example, a script that ends
        // normally with condition 0, but whose last wait timed out, exits with 1.
        if (status == 0) {
            if (cancelled) {
                std::fprintf(stderr, "%s: Script has been canceled\n", kCmd);
                status = kExitFailed;
            } else if (condition != 0) {
                std::fprintf(stderr, "%s: %s: line %u: %s\n", kCmd, file.c_str(),
                             script->ErrLineNum(), oneLine(script->ErrDesc()).c_str());
                status = kExitFailed;
            } else if (script->LastResult() == kCondTimeout || script->LastResult() == kCondFail) {
                std::fprintf(
                    stderr, "%s: %s: the script ended after its last %s\n", kCmd, file.c_str(),
                    script->LastResult() == kCondTimeout ? "wait timed out" : "command failed");
                status = kExitFailed;
            }
        }
        // What came with the last match is shown before the line closes.
        if (port->Open() && port->InBuffUsed() > 0) {
            std::string rest(port->InBuffUsed(), '\0');
            port->GetBlock(rest.data(), static_cast<uint16_t>(rest.size()));
            std::fwrite(rest.data(), 1, rest.size(), out);
            std::fflush(out);
        }
        try {
            // An error while closing is ignored, because the exit status is already decided.
            port->SetOpen(false);
        } catch (const std::exception&) {
        }
    }
    setPortPathLookup(nullptr);
    return status;
}

// Registers runScript under the command name script, with the one-line summary given.
TVX_COMMAND(script, "run a script (logon, transfers) on a device or stdin/stdout", runScript);
