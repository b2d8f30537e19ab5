// The Linux serial device layer: termios and ioctls on a file descriptor.
//
// The device handle is the descriptor. Each open device has a record in a
// process-wide map: two eventfds (one wakes the dispatch thread's poll, one
// the output thread's), the event mask, the last modem lines and error
// counters seen, and a lost flag set when the device fails while open.
//
// Threads: the dispatch thread calls waitEvent, the output thread (and a
// writer that finds the output ring empty) writeSome, the output thread
// waitWritable, the dispatch thread and the owners the rest.
// devicesLock guards the map; each record's own mutex guards its counters and
// control-block shadow; the mask and flags are atomics.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <linux/serial.h>

#include "engine/device.h"
#include "engine/device_net.h"
#include "engine/errors.h"
#include "engine/tty_termios.h"

namespace tvx {

namespace {

// Modem lines and error counters are looked at this often while waiting,
// where the driver has them (a pty has neither).
constexpr int kLinePollMs = 50;
constexpr int32_t kNoDevice = -103;
constexpr int32_t kStreamWriteMax = 1024;  // bytes a stream is given in one write

struct LinuxDevice {
    int fd = -1;                                // read, waited on, and every tty call
    int outFd = -1;                             // written: fd itself, but for a stream pair
    bool stream = false;                        // a pair of descriptors that need not be a tty
    int savedInFlags = -1, savedOutFlags = -1;  // a stream's file flags, given back at close
    int eventWake = -1;
    int writeWake = -1;
    bool adopted = false;
    std::atomic<uint32_t> mask{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> lost{false};
    std::atomic<bool> lostReported{false};

    std::mutex lock;     // guards the fields below
    int lastLines = -1;  // ms* bits, -1 when the driver has no modem lines
    bool haveCounts = false;
    bool noCounts = false;
    serial_icounter_struct counts{};
    uint32_t pendingErrors = 0;
    ControlBlock shadow;

    ~LinuxDevice() {
        if (eventWake >= 0) ::close(eventWake);
        if (writeWake >= 0) ::close(writeWake);
    }
};

std::mutex devicesLock;
std::map<int, std::shared_ptr<LinuxDevice>> devices;

std::shared_ptr<LinuxDevice> find(DeviceHandle dev) {
    std::lock_guard<std::mutex> g(devicesLock);
    auto it = devices.find(dev);
    return it == devices.end() ? nullptr : it->second;
}

int32_t mapErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return kOsFileNotFound;
        case ENOTDIR:
            return kOsPathNotFound;
        case EACCES:
        case EPERM:
        case EBUSY:
        case EWOULDBLOCK:
            return kOsAccessDenied;
        case ENOMEM:
            return kOsNotEnoughMemory;
        case EINVAL:
            return kOsInvalidParameter;
        default:
            return kOsGenFailure;
    }
}

void signal(int efd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(efd, &one, sizeof one);
}

void drainWake(int efd) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
}

int linesFromTiocm(int m) {
    int r = 0;
    if (m & TIOCM_CTS) r |= msCts;
    if (m & TIOCM_DSR) r |= msDsr;
    if (m & TIOCM_RNG) r |= msRing;
    if (m & TIOCM_CAR) r |= msDcd;
    return r;
}

int readLines(int fd) {
    int m = 0;
    if (ioctl(fd, TIOCMGET, &m) < 0) return -1;
    return linesFromTiocm(m);
}

// Error bits from the driver's counters since the last look. Lock held.
uint32_t countErrors(LinuxDevice& d) {
    if (d.noCounts) return 0;
    serial_icounter_struct now{};
    if (ioctl(d.fd, TIOCGICOUNT, &now) < 0) {
        d.noCounts = !d.haveCounts;  // a driver without counters (a pty) is not asked again
        return 0;
    }
    uint32_t bits = 0;
    if (d.haveCounts) {
        if (now.buf_overrun != d.counts.buf_overrun) bits |= ceRxOver;
        if (now.overrun != d.counts.overrun) bits |= ceOverrun;
        if (now.parity != d.counts.parity) bits |= ceRxParity;
        if (now.frame != d.counts.frame) bits |= ceFrame;
        if (now.brk != d.counts.brk) bits |= ceBreak;
    }
    d.counts = now;
    d.haveCounts = true;
    return bits;
}

void markLost(LinuxDevice& d) {
    if (!d.lost.exchange(true)) signal(d.writeWake);
}

std::shared_ptr<LinuxDevice> attach(int fd, bool adopted) {
    auto d = std::make_shared<LinuxDevice>();
    d->fd = fd;
    d->outFd = fd;
    d->adopted = adopted;
    d->eventWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->writeWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->eventWake < 0 || d->writeWake < 0) return nullptr;
    d->lastLines = readLines(fd);
    countErrors(*d);
    tty::readControl(fd, d->shadow);
    std::lock_guard<std::mutex> g(devicesLock);
    devices[fd] = d;
    return d;
}

std::shared_ptr<LinuxDevice> detach(DeviceHandle dev) {
    std::lock_guard<std::mutex> g(devicesLock);
    auto it = devices.find(dev);
    if (it == devices.end()) return nullptr;
    auto d = it->second;
    devices.erase(it);
    return d;
}

// "fd:IN,OUT": a program's own stdin and stdout, say, which may be a socket,
// pipes or a terminal. Both are duplicated, made non-blocking (their flags
// are given back at close) and a terminal among them is made raw; the line
// settings of anything else are kept only as a shadow.
int32_t openStream(const std::string& spec) {
    int in = -1, out = -1;
    char extra = 0;
    if (std::sscanf(spec.c_str(), "fd:%d,%d%c", &in, &out, &extra) != 2 || in < 0 || out < 0) {
        setDeviceLastError(kOsFileNotFound);
        return -1;
    }
    const int fd = fcntl(in, F_DUPFD_CLOEXEC, 3);
    const int outFd = fd < 0 ? -1 : fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (outFd < 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        setDeviceLastError(mapErrno(err));
        return -1;
    }
    const int inFlags = fcntl(fd, F_GETFL), outFlags = fcntl(outFd, F_GETFL);
    if (inFlags >= 0) fcntl(fd, F_SETFL, inFlags | O_NONBLOCK);
    if (outFlags >= 0) fcntl(outFd, F_SETFL, outFlags | O_NONBLOCK);
    if (isatty(fd)) tty::makeRaw(fd);
    auto d = attach(fd, false);
    if (!d) {
        ::close(fd);
        ::close(outFd);
        setDeviceLastError(kOsNotEnoughMemory);
        return ecOutOfMemory;
    }
    d->outFd = outFd;
    d->stream = true;
    d->savedInFlags = inFlags;
    d->savedOutFlags = outFlags;
    return fd;
}

int32_t linuxOpen(const char* name, uint16_t, uint16_t) {
    const std::string path = resolveDevicePath(name);
    if (path.empty()) {
        setDeviceLastError(kOsFileNotFound);
        return -1;
    }
    if (path.rfind("fd:", 0) == 0) return openStream(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setDeviceLastError(mapErrno(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        ::close(fd);
        setDeviceLastError(kOsFileNotFound);
        return -1;
    }
    // Nobody else may open it while we hold it, and we do not take a device
    // someone else holds.
    ioctl(fd, TIOCEXCL);
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        const int err = errno;
        ::close(fd);
        setDeviceLastError(mapErrno(err));
        return -1;
    }
    if (tty::makeRaw(fd) < 0) {
        const int err = errno;
        ::close(fd);
        setDeviceLastError(mapErrno(err));
        return -1;
    }
    if (!attach(fd, false)) {
        ::close(fd);
        setDeviceLastError(kOsNotEnoughMemory);
        return ecOutOfMemory;
    }
    return fd;
}

int32_t linuxClose(DeviceHandle dev) {
    auto d = detach(dev);
    if (!d) return -1;
    if (d->stream) {
        if (d->savedOutFlags >= 0) fcntl(d->outFd, F_SETFL, d->savedOutFlags);
        if (d->savedInFlags >= 0) fcntl(d->fd, F_SETFL, d->savedInFlags);
        ::close(d->outFd);
        ::close(d->fd);
        return 0;
    }
    ioctl(d->fd, TIOCNXCL);
    ::close(d->fd);
    return 0;
}

int32_t linuxAdopt(DeviceHandle dev, int32_t attachFlag) {
    if (attachFlag) {
        if (dev < 0 || fcntl(dev, F_GETFD) < 0) {
            setDeviceLastError(kOsGenFailure);
            return -1;
        }
        const int flags = fcntl(dev, F_GETFL);
        if (flags >= 0) fcntl(dev, F_SETFL, flags | O_NONBLOCK);
        return attach(dev, true) ? 0 : -1;
    }
    auto d = detach(dev);
    if (!d) return -1;
    ::close(d->fd);
    return 0;
}

int32_t linuxEscape(DeviceHandle dev, int32_t fn) {
    auto d = find(dev);
    if (!d) return 0;
    int bit;
    switch (fn) {
        case escSetDtr:
        case escClrDtr:
            bit = TIOCM_DTR;
            ioctl(d->fd, fn == escSetDtr ? TIOCMBIS : TIOCMBIC, &bit);
            break;
        case escSetRts:
        case escClrRts:
            bit = TIOCM_RTS;
            ioctl(d->fd, fn == escSetRts ? TIOCMBIS : TIOCMBIC, &bit);
            break;
        case escSetBreak:
            ioctl(d->fd, TIOCSBRK);
            break;
        case escClrBreak:
            ioctl(d->fd, TIOCCBRK);
            break;
        case escSetXoff:
            tcflow(d->fd, TCIOFF);
            break;
        case escSetXon:
            tcflow(d->fd, TCION);
            break;
    }
    return 0;  // a line the driver lacks (ptys have no DTR) is no error
}

int32_t linuxFlush(DeviceHandle dev, int32_t input) {
    auto d = find(dev);
    if (!d) return kNoDevice;
    if (input) {
        if (tcflush(d->fd, TCIFLUSH) < 0 && !d->lost && !d->stream) return mapErrno(errno);
        return 0;
    }
    const int32_t r = engineFlushOutput(dev);
    if (r < 0) return r;
    tcflush(d->outFd, TCOFLUSH);
    return 0;
}

int32_t linuxGetError(DeviceHandle dev, DeviceStatus* status) {
    auto d = find(dev);
    if (!d) return kNoDevice;
    const int32_t out = engineOutputWaiting(dev);
    if (out < 0) return kNoDevice;
    uint32_t errors;
    {
        std::lock_guard<std::mutex> g(d->lock);
        errors = d->pendingErrors | countErrors(*d);
        d->pendingErrors = 0;
    }
    int avail = 0;
    if (d->lost) {
        errors |= ceDeviceLost;
    } else if (ioctl(d->fd, FIONREAD, &avail) < 0) {
        avail = 0;
    }
    status->Errors = errors;
    status->InQueue = static_cast<uint32_t>(std::max(avail, 0));
    status->OutQueue = static_cast<uint32_t>(out);
    return static_cast<int32_t>(errors);
}

int32_t linuxRead(DeviceHandle dev, uint8_t* buf, int32_t count) {
    auto d = find(dev);
    if (!d) return kNoDevice;
    if (d->lost || count <= 0) return 0;
    const ssize_t r = ::read(d->fd, buf, static_cast<size_t>(count));
    if (r >= 0) return static_cast<int32_t>(r);
    if (errno != EAGAIN && errno != EINTR) markLost(*d);
    return 0;
}

int32_t linuxGetState(DeviceHandle dev, ControlBlock* cb) {
    auto d = find(dev);
    if (!d) return -1;
    std::lock_guard<std::mutex> g(d->lock);
    tty::readControl(d->fd, d->shadow);
    *cb = d->shadow;
    return 0;
}

int32_t linuxSetState(DeviceHandle dev, const ControlBlock* cb) {
    auto d = find(dev);
    if (!d) return -1;
    std::lock_guard<std::mutex> g(d->lock);
    if (d->stream && !isatty(d->fd)) {
        d->shadow = *cb;  // a socket or a pipe has no line settings
        return 0;
    }
    // Linux has no DTR/DSR flow control: refused by name, never taken and
    // then not done.
    if ((cb->Flags & cbDtrControl) == cbDtrHandshake || (cb->Flags & cbOutxDsrFlow)) {
        setDeviceLastError(kOsInvalidParameter);
        return ecNoDtrDsrFlow;
    }
    if (tty::applyControl(d->fd, *cb) < 0) {
        setDeviceLastError(mapErrno(errno));
        return -1;
    }
    const uint32_t oldFlags = d->shadow.Flags;
    d->shadow = *cb;
    // DTR and RTS move only when their control mode changes (see
    // lineDriveFor); a handshake mode leaves RTS to the driver. A pty has
    // neither line, which is no error.
    const struct {
        uint32_t mask, enable;
        int bit;
    } lines[] = {{cbDtrControl, cbDtrEnable, TIOCM_DTR}, {cbRtsControl, cbRtsEnable, TIOCM_RTS}};
    for (const auto& l : lines) {
        int bit = l.bit;
        switch (lineDriveFor(oldFlags & l.mask, cb->Flags & l.mask, l.enable)) {
            case LineDrive::Raise:
                ioctl(d->fd, TIOCMBIS, &bit);
                break;
            case LineDrive::Lower:
                ioctl(d->fd, TIOCMBIC, &bit);
                break;
            case LineDrive::Leave:
                break;
        }
    }
    return 0;
}

int32_t linuxSetBreak(DeviceHandle dev) {
    auto d = find(dev);
    return d && ioctl(d->fd, TIOCSBRK) == 0 ? 0 : -1;
}

int32_t linuxClearBreak(DeviceHandle dev) {
    auto d = find(dev);
    return d && ioctl(d->fd, TIOCCBRK) == 0 ? 0 : -1;
}

int32_t linuxTransmitChar(DeviceHandle dev, uint8_t c) {
    auto d = find(dev);
    return d && ::write(d->outFd, &c, 1) == 1 ? 0 : -1;
}

int32_t linuxWrite(DeviceHandle dev, const uint8_t* data, int32_t count) {
    auto d = find(dev);
    if (!d) return kNoDevice;
    if (d->lost) return 0;  // the caller reports -3004
    return engineQueueOutput(dev, data, count);
}

int32_t linuxSetEventMask(DeviceHandle dev, uint32_t mask) {
    auto d = find(dev);
    if (!d) return -1;
    d->mask = mask;
    d->stopped = mask == 0;
    if (mask == 0) signal(d->eventWake);
    return 0;
}

int32_t linuxWaitEvent(DeviceHandle dev, uint32_t mask, uint32_t* events, uint32_t timeoutMs) {
    auto d = find(dev);
    if (!d) return -kOsGenFailure;
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == 0xFFFFFFFFu;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        if (d->stopped) return kWaitWoken;
        if (d->lost && !d->lostReported.exchange(true)) {
            // Reported once; carrier and the other lines count as dropped.
            uint32_t ev = evErr;
            std::lock_guard<std::mutex> g(d->lock);
            if (d->lastLines > 0) ev |= evCts | evDsr | evRlsd;
            d->lastLines = d->lastLines < 0 ? -1 : 0;
            *events = ev & mask;
            if (*events) return kWaitReady;
        }
        bool pollLines;
        {
            std::lock_guard<std::mutex> g(d->lock);
            pollLines = !d->lost && ((d->lastLines >= 0 && (mask & kModemEvents)) ||
                                     (d->haveCounts && (mask & kLineEvents)));
        }
        int slice = -1;
        if (!forever) {
            // Rounded up: a part of a millisecond left must not become a
            // poll that returns at once, again and again, until it is over.
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                    .count();
            slice = static_cast<int>((std::max<int64_t>(left, 0) + 999) / 1000);
        }
        if (pollLines && (slice < 0 || slice > kLinePollMs)) slice = kLinePollMs;
        pollfd fds[2] = {{d->eventWake, POLLIN, 0}, {d->fd, 0, 0}};
        // A lost device is not polled again: it would report a hang-up for ever.
        nfds_t n = 1;
        if (!d->lost) {
            fds[1].events = (mask & evRxChar) ? POLLIN : 0;
            n = 2;
        }
        const int r = ::poll(fds, n, slice);
        if (r < 0 && errno != EINTR) return -mapErrno(errno);
        if (fds[0].revents & POLLIN) {
            drainWake(d->eventWake);
            return kWaitWoken;
        }
        uint32_t ev = 0;
        if (n == 2 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            markLost(*d);
            continue;
        }
        if (n == 2 && (fds[1].revents & POLLIN)) ev |= evRxChar;
        if (pollLines) {
            std::lock_guard<std::mutex> g(d->lock);
            if (d->lastLines >= 0) {
                const int lines = readLines(d->fd);
                if (lines >= 0) {
                    const int diff = lines ^ d->lastLines;
                    if (diff & msCts) ev |= evCts;
                    if (diff & msDsr) ev |= evDsr;
                    if (diff & msDcd) ev |= evRlsd;
                    if (diff & msRing) ev |= (lines & msRing) ? evRing : evRingTrailingEdge;
                    d->lastLines = lines;
                }
            }
            if (d->haveCounts) {
                const uint32_t bits = countErrors(*d);
                d->pendingErrors |= bits;
                if (bits & ceBreak) ev |= evBreak;
                if (bits & ~ceBreak) ev |= evErr;
            }
        }
        ev &= mask;
        if (ev) {
            *events = ev;
            return kWaitReady;
        }
        if (!forever && Clock::now() >= deadline) return kWaitTimedOut;
    }
}

int32_t linuxWriteSome(DeviceHandle dev, const uint8_t* data, int32_t count) {
    auto d = find(dev);
    if (!d) return -kOsGenFailure;
    if (d->lost) return -kOsGenFailure;
    // What a pipe or socket has taken cannot be flushed back: written in
    // pieces of at most kStreamWriteMax it holds about half of what one large
    // write leaves in it, so a protocol restart throws less line time away.
    if (d->stream && count > kStreamWriteMax) count = kStreamWriteMax;
    const ssize_t r = ::write(d->outFd, data, static_cast<size_t>(count));
    if (r >= 0) return static_cast<int32_t>(r);
    if (errno == EAGAIN || errno == EINTR) return 0;
    const int32_t err = mapErrno(errno);
    if (errno == EIO || errno == ENXIO || errno == ENODEV) markLost(*d);
    return -err;
}

int32_t linuxWaitWritable(DeviceHandle dev, uint32_t timeoutMs) {
    auto d = find(dev);
    if (!d) return kWaitWoken;
    pollfd fds[2] = {{d->writeWake, POLLIN, 0}, {d->outFd, POLLOUT, 0}};
    const nfds_t n = d->lost ? 1 : 2;
    const int r = ::poll(fds, n, timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs));
    if (fds[0].revents & POLLIN) {
        drainWake(d->writeWake);
        // A lost device wakes the writer too; its next write fails at once.
        return d->lost ? kWaitReady : kWaitWoken;
    }
    if (r == 0) return kWaitTimedOut;
    if (n == 2 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) markLost(*d);
    return kWaitReady;
}

void linuxWakeWriter(DeviceHandle dev) {
    if (auto d = find(dev)) signal(d->writeWake);
}

void linuxWakeEvent(DeviceHandle dev) {
    if (auto d = find(dev)) signal(d->eventWake);
}

int32_t linuxModemLines(DeviceHandle dev) {
    auto d = find(dev);
    if (!d) return -1;
    if (d->lost) return 0;
    return readLines(d->fd);
}

int32_t linuxDriverOutQueued(DeviceHandle dev) {
    auto d = find(dev);
    if (!d || d->lost) return 0;
    int queued = 0;
    if (ioctl(d->outFd, TIOCOUTQ, &queued) < 0) return 0;  // a socket's is SIOCOUTQ
    return queued;
}

bool linuxExists(const char* name) {
    // Never opened: an open raises DTR and RTS, which resets some boards.
    const std::string path = resolveDevicePath(name);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) < 0 || !S_ISCHR(st.st_mode)) return false;
    // A ttyS node with no UART behind it reports type 0 in sysfs.
    const std::string base = path.substr(path.find_last_of('/') + 1);
    std::ifstream type("/sys/class/tty/" + base + "/type");
    int t = -1;
    if (type >> t && t == 0) return false;
    return true;
}

DeviceOps makeLinuxOps() {
    DeviceOps o = nullDeviceOps();
    o.buildControlBlock = [](const char*, ControlBlock*) { return int32_t{-1}; };
    o.clearBreak = linuxClearBreak;
    o.close = linuxClose;
    o.escape = linuxEscape;
    o.flush = linuxFlush;
    o.getError = linuxGetError;
    o.readFailed = [](DeviceHandle, int32_t) { return int32_t{0}; };
    o.getState = linuxGetState;
    o.open = linuxOpen;
    o.read = linuxRead;
    o.setBreak = linuxSetBreak;
    o.noOperation = [] { return int32_t{0}; };
    o.setState = linuxSetState;
    o.transmitChar = linuxTransmitChar;
    o.unsupported = [] { return ecNotSupported; };
    o.write = linuxWrite;
    o.optionsChanged = [](DeviceHandle, int32_t) { return int32_t{0}; };
    o.adopt = linuxAdopt;
    o.setQueues = [](DeviceHandle, uint16_t, uint16_t) { return int32_t{1}; };
    o.setEventMask = linuxSetEventMask;
    o.waitEvent = linuxWaitEvent;
    o.writeSome = linuxWriteSome;
    o.waitWritable = linuxWaitWritable;
    o.wakeWriter = linuxWakeWriter;
    o.modemLines = linuxModemLines;
    o.exists = linuxExists;
    o.driverOutQueued = linuxDriverOutQueued;
    o.wakeEvent = linuxWakeEvent;
    return o;
}

}  // namespace

const DeviceOps& serialDeviceOps() {
    static const DeviceOps ops = makeLinuxOps();
    return ops;
}

}  // namespace tvx
