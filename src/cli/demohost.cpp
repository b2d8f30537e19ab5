// tvx demo-host: the built-in demo host on a device, or on stdin and stdout,
// so that another terminal program (or a test) can call it.
//
// Threads: the host runs on a thread of its own; the main thread waits for
// it and passes on an interrupt.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "cli/command.h"
#include "cli/stdinmode.h"
#include "demohost/demohost.h"
#include "engine/device.h"
#include "platform/messages.h"

using namespace tvx;

namespace {

// The port number the device is reached under.
constexpr int kCliComNumber = 1;

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: tvx demo-host [-d DEVICE] [-b BAUD] [--dir DIR] [--max-upload BYTES]\n"
                 "  -d DEVICE   the line to serve (a serial device or a pty); without it\n"
                 "              the host talks on stdin and stdout\n"
                 "  -b BAUD     line speed (default 38400)\n"
                 "  --dir DIR   keep the host's files and uploads in DIR (default: a\n"
                 "              temporary folder, removed at the end)\n"
                 "  --max-upload BYTES  largest file a caller may upload (default 4 MB)\n"
                 "The host serves one caller and ends when the caller logs off.\n");
}

// Parses the options into demohost::Options, points the simulated COM port at the chosen line,
// runs the host on a worker thread, and turns how it ended into the exit status: 0 only after a
// log-off.
int runDemoHost(int argc, char** argv) {
    demohost::Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        // An option that needs a value but stands last falls through to the unknown-option error
        // below, so a trailing "-d" reports "unknown option '-d'".
        if ((a == "-d" || a == "-b" || a == "--dir" || a == "--max-upload") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "-d") {
                o.device = v;
            } else if (a == "--dir") {
                o.workDir = v;
            } else if (a == "--max-upload") {
                char* end = nullptr;
                const long m = std::strtol(v.c_str(), &end, 10);
                // The upper bound is the largest int32_t, so the cast below keeps the value; 0 and
                // negative sizes are refused.
                if (v.empty() || *end || m < 1 || m > 0x7FFFFFFF) {
                    std::fprintf(stderr, "tvx demo-host: bad size '%s'\n", v.c_str());
                    return 2;
                }
                o.maxUploadBytes = static_cast<int32_t>(m);
            } else {
                char* end = nullptr;
                const long b = std::strtol(v.c_str(), &end, 10);
                // Any whole number from 50 to 4000000 is accepted here and passed on in o.baud.
                if (v.empty() || *end || b < 50 || b > 4000000) {
                    std::fprintf(stderr, "tvx demo-host: bad speed '%s'\n", v.c_str());
                    return 2;
                }
                o.baud = static_cast<int32_t>(b);
            }
            continue;
        }
        std::fprintf(stderr, "tvx demo-host: unknown option '%s'\n", a.c_str());
        usage(stderr);
        return 2;
    }
    platform::setMainThread();
    std::optional<cli::StdinMode> stdinMode;
    std::string device = o.device;
    // With no -d the host talks on descriptors 0 and 1. stdinMode is set up only in that case, and
    // it is destroyed when the function returns.
    if (device.empty()) {
        stdinMode.emplace();
        device = "fd:0,1";
    }
    // The host is always given the name of COM port 1. The lookup resolves that number, and only
    // that one, to the real device or to the stdin/stdout pair; every other number maps to an
    // empty path.
    setPortPathLookup([device](int n) { return n == kCliComNumber ? device : std::string(); });
    o.device = "\\\\.\\COM" + std::to_string(kCliComNumber);
    installLinuxDevice();

    // sa is zero-initialized, so no flags and an empty signal mask are used.
    struct sigaction sa {};
    sa.sa_handler = cli::onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    demohost::DemoHost host(o);
    std::atomic<bool> done{false};
    demohost::Ending ending = demohost::Ending::Stopped;
    // ending is written by the worker and read only after join, which orders the write before the
    // read.
    std::thread worker([&] {
        ending = host.run();
        done = true;
    });
    // The main thread polls every 50 ms and calls host.stop() itself, which keeps stop out of the
    // signal handler. After an interrupt, stop is called on each pass until the worker finishes.
    while (!done) {
        if (cli::g_interrupted) host.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    // Cleared after the worker has ended, so the lookup no longer resolves port 1 to this device.
    setPortPathLookup(nullptr);
    switch (ending) {
        case demohost::Ending::LoggedOff:
            return 0;
        case demohost::Ending::OpenFailed:
            std::fprintf(stderr, "tvx demo-host: %s: %s\n", device.c_str(), host.error().c_str());
            return 1;
        case demohost::Ending::LineLost:
            std::fprintf(stderr, "tvx demo-host: the line was lost\n");
            return 1;
        // An interrupted run ends with status 1 and prints no message.
        case demohost::Ending::Stopped:
            return 1;
    }
    return 1;
}

}  // namespace

static ::tvx::cli::Registrar tvxCommand_demoHost("demo-host",
                                                 "run the built-in demo host on a device or stdin",
                                                 runDemoHost);
