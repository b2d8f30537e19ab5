// A line on the simulated modem, for tests and demonstrations: a pty pair
// whose master side runs the simulated modem (an echo host behind it) and
// whose slave side is the line's device. The line itself is a modem line,
// so everything a real modem line does runs unchanged.
//
// Threads: the simulated modem runs its own worker; the set is used on the
// main thread.
#pragma once

#include <memory>

#include "modem/simmodem.h"
#include "telephony/line.h"

namespace tvx::telephony {

class SimulatedLines : public LineProvider {
  public:
    explicit SimulatedLines(const std::string& name = "Simulated modem",
                            const modem::SimScript& script = {});
    ~SimulatedLines() override;
    SimulatedLines(const SimulatedLines&) = delete;
    SimulatedLines& operator=(const SimulatedLines&) = delete;

    size_t count() const override { return 1; }
    LineConfig config(size_t) const override { return config_; }
    void setConfig(size_t, const LineConfig& config) override;
    std::unique_ptr<Line> create(size_t index) override;

    modem::SimModem& modem() { return *modem_; }
    const std::string& devicePath() const { return config_.Device; }

  private:
    int master_ = -1;
    LineConfig config_;
    std::unique_ptr<modem::SimModem> modem_;
};

}  // namespace tvx::telephony
