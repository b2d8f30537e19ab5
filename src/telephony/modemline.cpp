#include "telephony/modemline.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "engine/device.h"
#include "engine/tty_termios.h"

namespace tvx::telephony {

namespace {

constexpr uint32_t kMsgCarrierEvent = platform::kUserMessageBase + 0x70;
constexpr uint32_t kMsgHangupDone = platform::kUserMessageBase + 0x71;
// How long a bare "connect failed" waits for the engine's reason.
constexpr uint32_t kFailedCheckTimer = 1;
constexpr uint32_t kFailedCheckMs = 300;
// An offered call that stops ringing is gone: the caller hung up before it
// was answered. Modems ring on a steady cadence (about 6 s between RINGs on
// most exchanges), so a call is given up when no RING came for twice the
// last gap and a second more; after its first ring, for a little over the
// slowest usual cadence.
constexpr uint32_t kRingGapTimer = 2;
constexpr uint32_t kFirstRingGapMs = 10000;
constexpr uint32_t kRingGapSlackMs = 1000;
constexpr uint16_t kLineBufferSize = 4096;
// Rings the engine waits for before it would answer by itself: the line
// answers when told, so never.
constexpr int32_t kNeverAnswer = 255;
constexpr uint16_t kCarrierMask = msDcd;
constexpr int kDtrDropMs = 600;
constexpr int kEscapeGuardMs = 1100;  // a little over the modems' usual guard time
constexpr int kHangupSettleMs = 300;
constexpr int kDrainMs = 500;
constexpr int kSecondCancelMs = 100;

modem::ModemConfig engineConfig(const LineConfig& c) {
    modem::ModemConfig m;
    m.Commands[modem::mcInit] = c.InitCmd;
    m.Commands[modem::mcDialPrefix] = c.DialPrefix.empty() ? "ATDT" : c.DialPrefix;
    m.Commands[modem::mcDialTerm] = "^M";
    m.Commands[modem::mcDialCancel] = "^M";
    m.Commands[modem::mcHangup] = "+++~~~ATH0^M";
    m.Commands[modem::mcConfig] = "";
    m.Commands[modem::mcAnswer] = "ATA^M";
    const char* rsp[] = {"OK",         "CONNECT",     "BUSY",  "VOICE",
                         "NO CARRIER", "NO DIALTONE", "ERROR", "RING"};
    for (int i = 0; i < modem::kModemResponseCount; ++i) m.Responses[i] = rsp[i];
    // With a tag of each kind in the result the call is up at once;
    // without, after the engine's short wait for them.
    m.ErrCorrTags = {"ARQ", "LAPM", "V42", "MNP"};
    m.DataCompTags = {"42BIS", "MNP5"};
    m.LockDTE = true;
    return m;
}

// The carrier watch on the program's port: the context is the line's target.
void watchProc(TargetHandle, uint32_t msg, uintptr_t wParam, intptr_t, void* context) {
    if (msg != kMsgTriggerData && msg != kMsgTriggerStatus) return;
    platform::postMessage(static_cast<TargetHandle>(reinterpret_cast<uintptr_t>(context)),
                          kMsgCarrierEvent, wParam);
}

void* watchContext(TargetHandle t) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(t));
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool hasModemLines(int fd) {
    int lines = 0;
    return ioctl(fd, TIOCMGET, &lines) == 0;
}

}  // namespace

ModemLine::ModemLine(LineConfig config) : config_(std::move(config)) {}

ModemLine::~ModemLine() {
    close();
}

int32_t ModemLine::open(bool owner, LineCallback callback) {
    if (open_) return leInvalCallState;
    callback_ = std::move(callback);
    owner_ = owner;
    open_ = true;
    state_ = State::Idle;
    if (!owner) return 0;
    // Taking calls needs the modem now, to hear it ring.
    const int32_t rc = openDevice();
    if (rc < 0) {
        open_ = false;
        state_ = State::Closed;
        return rc;
    }
    sendInit(State::ListenInit);
    return 0;
}

int32_t ModemLine::openDevice() {
    if (fd_ >= 0) return 0;
    if (config_.Device.empty()) return leNoDevice;
    const int fd = ::open(config_.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return err == ENOENT || err == ENODEV || err == ENXIO || err == ENOTDIR
                   ? leNoDevice
                   : (err == EBUSY || err == EACCES || err == EPERM ? leResourceInUse
                                                                    : leOperationFailed);
    }
    struct stat st {};
    if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        ::close(fd);
        return leNoDevice;
    }
    // As the port layer does: nobody else opens it while the line has it,
    // and a device another program holds is left alone.
    ioctl(fd, TIOCEXCL);
    if (flock(fd, LOCK_EX | LOCK_NB) < 0 || tty::makeRaw(fd) < 0) {
        ::close(fd);
        return leResourceInUse;
    }
    // What the modem said while nobody listened (the end of an earlier
    // call) is not an answer to this one.
    tcflush(fd, TCIFLUSH);
    fd_ = fd;
    // The line's port works on a copy of the descriptor, so closing it
    // leaves the line's own hold (and the modem's call) in place.
    const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    installLinuxDevice();
    int32_t rc = copy < 0 ? leOperationFailed
                          : PortAdopt(port_, 0, config_.Device.c_str(), kLineBufferSize,
                                      kLineBufferSize, kModemLineRate, 0, 8, 1, copy);
    if (rc < 0 || port_ == 0) {
        if (copy >= 0) ::close(copy);
        port_ = 0;
        closeDevice();
        return leOperationFailed;
    }
    PortRemoveOptions(port_, optDirectReads);
    PortSetLine(port_, kModemLineRate, 0, 8, 1);
    PortSetDTR(port_, true);
    rc = modem::InitModem(modem_, port_, engineConfig(config_));
    if (rc >= 0) {
        const TargetHandle t = target();
        modem::AddModemNotify(*modem_, [t](uint32_t msg, uintptr_t w, intptr_t l) {
            platform::postMessage(t, msg, w, l);
        });
        rc = modem::StartModem(*modem_, false);
    }
    if (rc < 0) {
        closeDevice();
        return leOperationFailed;
    }
    return 0;
}

void ModemLine::closeEngine() {
    if (modem_) modem::DoneModem(modem_);
    if (port_) {
        // What the engine last sent (the cancel of a dial) goes out first.
        for (int waited = 0; waited < kDrainMs && PortOutUsed(port_) > 0; waited += 10) sleepMs(10);
        PortClose(port_);
    }
    port_ = 0;
}

void ModemLine::closeDevice() {
    closeEngine();
    if (fd_ >= 0 && abandoned_) {
        // A modem still busy with the command line it just took may miss
        // the cancel that followed at once; a second one a moment later
        // ends the attempt for sure (a modem idle already ignores it).
        sleepMs(kSecondCancelMs);
        (void)!::write(fd_, "\r", 1);
        sleepMs(kSecondCancelMs);
    }
    abandoned_ = false;
    if (fd_ >= 0) {
        ioctl(fd_, TIOCNXCL);
        ::close(fd_);  // the last hold: DTR drops, the modem hangs up
    }
    fd_ = -1;
}

void ModemLine::sendInit(State next) {
    state_ = next;
    std::string init = config_.InitCmd;
    if (!init.empty() && modem_) {
        if (init.size() < 2 || init.compare(init.size() - 2, 2, "^M") != 0) init += "^M";
        if (modem::ModemSendCommand(*modem_, init) >= 0) return;  // kMsgCommandProcessed goes on
    }
    if (next == State::Init)
        dial();
    else
        listen();
}

void ModemLine::listen() {
    platform::killTimer(target(), kRingGapTimer);
    rings_ = 0;
    state_ = State::Listening;
    if (!modem_ || modem::ModemAutoAnswer(*modem_, kNeverAnswer) < 0) ended(dmUnavail);
}

void ModemLine::dial() {
    state_ = State::Dialing;
    if (!modem_ || modem::ModemDial(*modem_, number_) < 0) {
        ended(dmUnavail);
        return;
    }
    callState(csDialing);
}

void ModemLine::ended(uint32_t mode) {
    state_ = State::Ended;
    callState(csDisconnected, mode);
}

int32_t ModemLine::makeCall(const std::string& number) {
    if (!open_ || owner_ || state_ != State::Idle) return leInvalCallState;
    const int32_t id = nextRequest();
    number_ = number;
    rate_ = 0;
    if (openDevice() < 0) {
        // Missing, or another program has it: the call cannot be made.
        state_ = State::Ended;
        reply(id, leCallUnavail);
        return id;
    }
    reply(id, 0);
    sendInit(State::Init);
    return id;
}

int32_t ModemLine::accept() {
    if (state_ != State::Ringing) return leInvalCallState;
    const int32_t id = nextRequest();
    reply(id, 0);
    return id;
}

int32_t ModemLine::answer() {
    if (state_ != State::Ringing || !modem_) return leInvalCallState;
    platform::killTimer(target(), kRingGapTimer);
    const int32_t id = nextRequest();
    rate_ = 0;
    modem::ModemCancel(*modem_);  // out of the wait for rings
    if (modem::ModemAnswer(*modem_) < 0) {
        reply(id, leOperationFailed);
        ended(dmUnavail);
        return id;
    }
    state_ = State::Answering;
    reply(id, 0);
    return id;
}

int32_t ModemLine::drop() {
    if (!open_) return leInvalCallState;
    const int32_t id = nextRequest();
    switch (state_) {
        case State::Connected:
        case State::HandedOver: {
            // A call that is up is hung up for real: DTR low where the
            // device has it, and the escape and ATH0 for a modem that
            // ignores DTR. The line's own port goes first (the device is
            // the program's port's, or nobody's, while this runs).
            unwatch();
            closeEngine();
            state_ = State::HangingUp;
            dropRequest_ = id;
            const int fd = fd_;
            const TargetHandle t = target();
            joinHangup();
            hangup_ = std::thread([fd, t, id] {
                int dtr = TIOCM_DTR;
                if (hasModemLines(fd)) {
                    ioctl(fd, TIOCMBIC, &dtr);
                    sleepMs(kDtrDropMs);
                    ioctl(fd, TIOCMBIS, &dtr);
                }
                sleepMs(kEscapeGuardMs);
                (void)!::write(fd, "+++", 3);
                sleepMs(kEscapeGuardMs);
                (void)!::write(fd, "ATH0\r", 5);
                sleepMs(kHangupSettleMs);
                platform::postMessage(t, kMsgHangupDone, static_cast<uintptr_t>(id));
            });
            return id;
        }
        case State::Init:
        case State::Dialing:
        case State::Answering:
        case State::ListenInit:
            if (modem_) modem::ModemCancel(*modem_);
            abandoned_ = true;
            break;
        default:
            break;
    }
    unwatch();
    state_ = State::Dropped;
    reply(id, 0);
    return id;
}

void ModemLine::deallocateCall() {
    if (state_ == State::HangingUp) joinHangup();
    unwatch();
    rate_ = 0;
    number_.clear();
    if (owner_ && open_ && modem_) {
        listen();  // the next call is waited for on the same device
        return;
    }
    if (owner_ && open_) {
        // The engine went with the call; taking calls needs it back.
        closeDevice();
        if (openDevice() < 0) {
            ended(dmUnavail);
            return;
        }
        sendInit(State::ListenInit);
        return;
    }
    closeDevice();
    if (open_) state_ = State::Idle;
}

int ModemLine::takeDevice() {
    if (state_ != State::Connected || fd_ < 0) return -1;
    closeEngine();
    const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return -1;
    state_ = State::HandedOver;
    return copy;
}

void ModemLine::watchPort(PortHandle port) {
    unwatch();
    if (state_ != State::HandedOver || port == 0) return;
    watched_ = port;
    PortAddNotify(port, 0, watchProc, true, watchContext(target()));
    // A device with modem lines tells the end of a call by its carrier; a
    // line that has none (a pty) only by the modem's "NO CARRIER".
    watchDcd_ = hasModemLines(fd_);
    if (watchDcd_) {
        const int32_t h = PortAddStatusTrigger(port, stModem);
        if (h > 0) {
            watchTrigger_ = static_cast<uint16_t>(h);
            PortSetStatusTrigger(port, watchTrigger_, kCarrierMask, true);
        }
    } else {
        const int32_t h = PortAddDataTrigger(port, "NO CARRIER", false, 10);
        if (h > 0) watchTrigger_ = static_cast<uint16_t>(h);
    }
}

void ModemLine::unwatch() {
    if (!watched_) return;
    if (watchTrigger_) PortRemoveTrigger(watched_, watchTrigger_);
    PortRemoveNotify(watched_, 0, watchProc, watchContext(target()));
    watched_ = 0;
    watchTrigger_ = 0;
}

void ModemLine::joinHangup() {
    if (hangup_.joinable()) hangup_.join();
}

void ModemLine::close() {
    platform::killTimer(target(), kFailedCheckTimer);
    platform::killTimer(target(), kRingGapTimer);
    joinHangup();
    unwatch();
    closeDevice();
    open_ = false;
    owner_ = false;
    state_ = State::Closed;
}

void ModemLine::onMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    using namespace modem;
    if (msg == kMsgHangupDone) {
        joinHangup();
        if (state_ == State::HangingUp) state_ = State::Dropped;
        reply(static_cast<int32_t>(wParam), 0);
        return;
    }
    if (msg == kMsgCarrierEvent) {
        if (state_ != State::HandedOver || static_cast<uint16_t>(wParam) != watchTrigger_) return;
        if (watchDcd_ && PortDCD(watched_) > 0) {
            PortSetStatusTrigger(watched_, watchTrigger_, kCarrierMask, true);
            return;
        }
        unwatch();
        ended(dmNormal);
        return;
    }
    const bool calling = state_ == State::Dialing || state_ == State::Answering;
    switch (msg) {
        case kMsgCommandProcessed:
            if (state_ == State::Init) dial();
            if (state_ == State::ListenInit) listen();
            return;
        case kMsgGotLineSpeed:
            rate_ = static_cast<int32_t>(lParam);
            return;
        case kMsgModemConnect:
            if (calling) callState(csProceeding);
            return;
        case kMsgModemIsConnected:
            if (!calling) return;
            state_ = State::Connected;
            callState(csConnected);
            return;
        case kMsgModemRing:
            if (state_ != State::Listening && state_ != State::Ringing) return;
            {
                const auto now = std::chrono::steady_clock::now();
                uint32_t gap = kFirstRingGapMs;
                if (rings_ > 0) {
                    const auto since =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - lastRing_);
                    gap = static_cast<uint32_t>(since.count()) * 2 + kRingGapSlackMs;
                }
                lastRing_ = now;
                platform::setTimer(target(), kRingGapTimer, gap);
            }
            if (++rings_ == 1) {
                state_ = State::Ringing;
                callState(csOffering, mmDataModem);
            }
            postLine({LineMsg::LineDevState, ldsRinging, 0, rings_});
            return;
        case kMsgModemBusy:
            if (calling) ended(dmBusy);
            return;
        case kMsgModemNoCarrier:
        case kMsgDialTimedOut:
        case kMsgAnswerTimedOut:
            if (calling) ended(dmNoAnswer);
            return;
        case kMsgModemNoDialTone:
            if (calling) ended(dmNoDialtone);
            return;
        case kMsgModemVoice:
            if (calling) ended(dmUnreachable);
            return;
        case kMsgModemError:
            if (calling) ended(dmUnavail);
            return;
        case kMsgConnectFailed:
            // The engine says this first and then why (busy, no carrier...),
            // from another thread: only a failure that stays alone for a
            // moment is told as such.
            if (calling) platform::setTimer(target(), kFailedCheckTimer, kFailedCheckMs);
            return;
        case platform::kMsgTimer:
            if (wParam == kRingGapTimer) {
                platform::killTimer(target(), kRingGapTimer);
                if (state_ != State::Ringing) return;
                // The caller hung up before the call was answered. The
                // count starts again with the next call; the engine leaves
                // its wait for rings, which listening arms afresh.
                rings_ = 0;
                if (modem_) modem::ModemCancel(*modem_);
                ended(dmNormal);
                return;
            }
            platform::killTimer(target(), kFailedCheckTimer);
            if (calling) ended(dmUnavail);
            return;
        default:
            return;
    }
}

}  // namespace tvx::telephony
