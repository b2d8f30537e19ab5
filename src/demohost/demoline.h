// The demo host on a line of its own inside the program, so a phone-book
// entry can call it with no hardware:
//
//   program's port --(in-memory line, port n)-- simulated modem --(pty pair)-- demo host
//
// The in-memory line carries carrier, DSR and CTS, so the status lights, the
// carrier watch and the modem dialogue behave as with a real modem. Each call
// that connects starts a fresh host session on a pty pair made for it; the
// session reaches the pty through the Linux device layer, which must be the
// active layer when the call connects. The modem passes the host's output on
// no faster than the line speed of the program's port, so transfers take the
// time they would take on a real line.
//
// Threads: the modem's worker moves the data and starts and ends sessions;
// each session runs its host on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>

namespace tvx::memdev {
class MemoryLine;
}
namespace tvx::modem {
class SimModem;
}

namespace tvx::demohost {

class DemoLine {
  public:
    // Creates the in-memory line of port portNumber and starts the modem on it.
    explicit DemoLine(int portNumber);
    ~DemoLine();
    DemoLine(const DemoLine&) = delete;
    DemoLine& operator=(const DemoLine&) = delete;

    int portNumber() const { return port_; }
    // The CONNECT line of the next call reports this speed.
    void setConnectSpeed(int32_t bps);
    modem::SimModem& modem() { return *modem_; }
    std::shared_ptr<memdev::MemoryLine> line() const { return line_; }

  private:
    int port_;
    std::shared_ptr<memdev::MemoryLine> line_;
    std::unique_ptr<modem::SimModem> modem_;
};

}  // namespace tvx::demohost
