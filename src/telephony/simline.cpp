/*
 * Provides a single simulated modem line over a pseudo-terminal. The constructor opens the pty and
 * closes the slave so the line can reopen it by path. The master goes to a simulated modem whose
 * worker starts at once. create() builds a modem line on the slave path, and setConfig() keeps
 * that path whatever config arrives.
 */
#include "telephony/simline.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <stdexcept>

#include "telephony/modemline.h"

namespace tvx::telephony {

SimulatedLines::SimulatedLines(const std::string& name, const modem::SimScript& script) {
    int slave = -1;
    char path[128] = {};
    if (openpty(&master_, &slave, path, nullptr, nullptr) < 0)
        throw std::runtime_error("no pseudo-terminal for the simulated line");
    // The line opens the slave by its name; the modem keeps the master.
    ::close(slave);
    // FD_CLOEXEC keeps the master out of any child process started later.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    config_.Name = name;
    config_.Device = path;
    config_.DialPrefix = "ATDT";
    modem_ =
        std::make_unique<modem::SimModem>(modem::makeFdLine(master_), modem::makeEchoHost, script);
    modem_->start();
}

SimulatedLines::~SimulatedLines() {
    // The modem is stopped and destroyed before the master it was given is closed.
    modem_->stop();
    modem_.reset();
    ::close(master_);
}

void SimulatedLines::setConfig(size_t, const LineConfig& config) {
    // The device is the simulation's own.
    const std::string device = config_.Device;
    config_ = config;
    config_.Device = device;
}

std::unique_ptr<Line> SimulatedLines::create(size_t index) {
    // Only index 0 exists, in step with count() returning 1.
    if (index != 0) return nullptr;
    return std::make_unique<ModemLine>(config_);
}

}  // namespace tvx::telephony
