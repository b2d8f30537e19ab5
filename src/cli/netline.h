// A network line given with -d ("telnet://host:port" and the like) opens at
// once and connects in the background: the tvx commands wait here for the
// connection before they start, with Ctrl-C ending the wait.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

#include "cli/stdinmode.h"
#include "engine/device_net.h"
#include "engine/errors.h"
#include "platform/messages.h"

namespace tvx::cli {

// True when the port's line is no network line or it has connected; else the
// reason is printed as "cmd: device: message" and the result is false.
inline bool waitForNetworkLine(PortHandle port, const char* cmd, const std::string& device) {
    if (PortNetworkState(port) == ecBadHandle) return true;
    struct sigaction sa {};
    struct sigaction oldInt {
    }, oldTerm{};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    platform::processMessagesUntil(
        [&] { return g_interrupted || PortNetworkState(port) != kNetConnecting; },
        platform::kInfiniteWait);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    const int32_t state = PortNetworkState(port);
    if (state == kNetConnected) return true;
    const std::string why = g_interrupted ? errorMessage(ecCancelRequested) : errorMessage(state);
    std::fprintf(stderr, "%s: %s: %s\n", cmd, device.c_str(), why.c_str());
    return false;
}

}  // namespace tvx::cli
