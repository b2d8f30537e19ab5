// An in-memory serial line installed through the device table: the far end
// is driven by code (tests, demonstrations), and it shows what a pty cannot:
// modem lines (CTS, DSR, ring, carrier), break, line errors, a device that
// fails while open, a write that never finishes, short reads.
//
// Port n of the engine ("\\.\COMn") opens the line created for n.
//
// Threads: any thread drives the far end; the port's threads use the device
// side. One mutex per line guards its state; a condition variable wakes the
// waiting dispatch and output threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/device.h"

namespace tvx::memdev {

class MemoryLine {
  public:
    // Far end to port: bytes the port will receive.
    void send(std::string_view bytes);
    // Port to far end: takes what the port has sent so far.
    std::string takeSent();
    // Waits until at least n bytes have been sent (and not taken); false on time-out.
    bool waitSent(size_t n, uint32_t timeoutMs);

    // Modem lines as msCts | msDsr | msRing | msDcd; changes raise events.
    void setModemLines(uint8_t lines);
    // Receive errors (ceOverrun, ceRxParity, ceFrame, ceBreak, ceRxOver).
    void raiseErrors(uint32_t errors);
    // The device fails for good (adapter pulled).
    void fail();
    // While blocked the line takes no output (a far end that never reads).
    void setOutputBlocked(bool blocked);
    // Every other read (the first, third, ...) gives at most this many bytes,
    // fewer than announced; 0 turns it off.
    void setShortReads(uint32_t bytes);
    // The line settings the device reports from now on (as a driver would).
    void setControlBlock(const ControlBlock& cb);
    // The next setState calls fail.
    void setRejectState(bool reject);
    // Waiting with the ring trailing edge in the mask fails with invalid parameter.
    void setRejectRingTrailingEdge(bool reject);

    bool dtr() const;
    bool rts() const;
    // How often DTR and RTS went from high to low while the line was open
    // (a modem hangs up, a board resets).
    uint32_t dtrDrops() const;
    uint32_t rtsDrops() const;
    bool breakOn() const;
    bool isOpen() const;
    ControlBlock state() const;
    // Every mask the port asked to wait with, last one.
    uint32_t lastWaitMask() const;

  private:
    friend struct Access;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    std::deque<uint8_t> rx_;
    std::string tx_;
    uint8_t lines_ = 0;
    uint32_t errors_ = 0;
    uint32_t events_ = 0;
    uint32_t mask_ = 0;
    uint32_t lastWaitMask_ = 0;
    bool stopped_ = false;
    bool wakeEvent_ = false;
    bool wakeWriter_ = false;
    bool lost_ = false;
    bool outputBlocked_ = false;
    uint32_t readCap_ = 0;
    uint32_t reads_ = 0;
    bool rejectState_ = false;
    bool rejectRingTe_ = false;
    bool dtr_ = false, rts_ = false, break_ = false;
    uint32_t dtrDrops_ = 0, rtsDrops_ = 0;
    ControlBlock cb_;
};

const DeviceOps& memoryDeviceOps();
inline void installMemoryDevice() {
    installDeviceOps(memoryDeviceOps());
}

// Creates (or replaces) the line that port n opens.
std::shared_ptr<MemoryLine> createLine(int portNumber);
void removeLine(int portNumber);
std::shared_ptr<MemoryLine> line(int portNumber);

}  // namespace tvx::memdev
