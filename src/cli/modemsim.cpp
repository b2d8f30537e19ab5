// tvx modem-sim: a simulated Hayes modem on a pty it creates. It prints the
// slave's path; point a port at it (Ports/COMn or TARVEX_COMn) and dial.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command.h"
#include "modem/simmodem.h"

namespace {

// Set by the SIGINT and SIGTERM handler and checked once a second by the main loop.
std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop = true;
}

void usage() {
    std::fprintf(stderr,
                 "usage: tvx modem-sim [options] [-- program args...]\n"
                 "  --busy NUMBER        dialing NUMBER gives BUSY (repeatable)\n"
                 "  --no-carrier NUMBER  dialing NUMBER gives NO CARRIER\n"
                 "  --voice NUMBER       dialing NUMBER gives VOICE\n"
                 "  --silent NUMBER      dialing NUMBER never gives a result\n"
                 "  --no-dialtone        every dial gives NO DIALTONE\n"
                 "  --connect TEXT       the connect line (default \"CONNECT 14400/ARQ/V42BIS\")\n"
                 "  --dial-ms N          time from dial to result (default 2000)\n"
                 "  --ring-every N       ring an incoming call every N seconds\n"
                 "  -- program args...   the host behind the modem (default: echo)\n");
}

}  // namespace

static int runModemSim(int argc, char** argv) {
    using namespace tvx::modem;
    SimScript script;
    script.dialMs = 2000;
    int ringEvery = 0;
    std::vector<std::string> program;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // Each of these options assigns an outcome to a number, so a number named twice keeps the
        // last outcome given.
        if (a == "--busy")
            script.numbers[value()] = DialOutcome::Busy;
        else if (a == "--no-carrier")
            script.numbers[value()] = DialOutcome::NoCarrier;
        else if (a == "--voice")
            script.numbers[value()] = DialOutcome::Voice;
        else if (a == "--silent")
            script.numbers[value()] = DialOutcome::Silent;
        else if (a == "--no-dialtone")
            script.dialTone = false;
        else if (a == "--connect")
            script.connectString = value();
        else if (a == "--dial-ms")
            script.dialMs = static_cast<uint32_t>(std::atoi(value()));
        else if (a == "--ring-every")
            ringEvery = std::atoi(value());
        else if (a == "--") {
            // Everything after "--" is the host program and its arguments, even words that look
            // like options.
            for (++i; i < argc; ++i) program.push_back(argv[i]);
        } else {
            usage();
            return 2;
        }
    }
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    // The slave stays open here so the master never sees a hang-up while no
    // program has the line open.
    termios t;
    // Raw mode on the slave means the bytes a program writes reach the modem unchanged, with no
    // echo or line editing.
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // Output nobody reads is dropped rather than blocking the modem.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // The slave path is the only thing printed on stdout. It is flushed at once so that a parent
    // reading through a pipe gets it before the modem starts.
    std::printf("%s\n", ttyname(slave));
    std::fflush(stdout);

    HostFactory host = makeEchoHost;
    // The factory calls makeProgramHost each time it is called, using its own copy of the argument
    // list.
    if (!program.empty()) host = [program] { return makeProgramHost(program); };
    SimModem sim(makeFdLine(master), host, script);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);
    sim.start();
    int seconds = 0;
    while (!g_stop) {
        ::sleep(1);
        // seconds counts passes of the one-second sleep. With --ring-every 5 a call rings at 5, 10
        // and 15 seconds, skipped while a call is connected.
        if (ringEvery > 0 && ++seconds % ringEvery == 0 && !sim.connected()) sim.incomingCall(6);
    }
    // sim is stopped before the descriptors it was given are closed.
    sim.stop();
    ::close(slave);
    ::close(master);
    return 0;
}

static ::tvx::cli::Registrar tvxCommand_modemSim("modem-sim",
                                                 "run a simulated Hayes modem on a new pty",
                                                 runModemSim);
