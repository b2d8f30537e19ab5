// Network lines: TCP, telnet and telnet with the serial-port option.
//
// Each open line has a record in a process-wide map under a handle that is
// one of its own eventfds (it wakes the dispatch thread's wait), so a handle
// never collides with a serial device's descriptor. A connector thread
// resolves the name and makes the connection; it holds the record and hands
// over the socket when it is done, or the reason it failed.
//
// Bytes from the network are decoded (telnet commands answered, IAC IAC
// made one byte, modem-state notices taken in) on the dispatch thread into
// the record's input queue, which read() empties. Bytes to the network are
// encoded into the record's output queue and sent as the socket takes them,
// by the output thread, or by the dispatch thread while the output ring is
// empty (telnet answers, the serial-port commands, the tail of a write).
//
// Threads: the record's mutex guards everything in it but the atomics. It is
// never held while the engine's port lock is taken (engineQueueOutput,
// engineFlushOutput), and a port's lock may be held when it is taken.
#include "engine/device_net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/errors.h"
#include "engine/port_internal.h"

namespace tvx {

namespace {

constexpr int32_t kNoDevice = -103;
constexpr size_t kInQueueLimit = 64 * 1024;  // the socket is not read while this much waits
constexpr size_t kReadChunk = 16 * 1024;
// How long netClose keeps trying to send queued output before it closes the socket anyway.
constexpr int kCloseDrainMs = 500;

// Telnet.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
// These are the option codes the negotiation handles; weOffer and weAccept decide which ones are
// agreed to, and every other option is refused.
constexpr uint8_t optBinary = 0, optEcho = 1, optSga = 3, optTtype = 24, optNaws = 31,
                  optComPort = 44;
// These are the first body bytes of a TERMINAL-TYPE subnegotiation: the far end sends ttypeSend,
// and onSubneg answers with ttypeIs followed by the name.
constexpr uint8_t ttypeIs = 0, ttypeSend = 1;

// Serial-port option commands (client numbering; the server answers + 100).
constexpr uint8_t cpSetBaud = 1, cpSetDataSize = 2, cpSetParity = 3, cpSetStopSize = 4,
                  cpSetControl = 5, cpNotifyLineState = 6, cpNotifyModemState = 7,
                  cpSetLineStateMask = 10, cpSetModemStateMask = 11, cpPurgeData = 12;
// This is added to a command code to match the server's form, e.g. a modem-state notice arrives as
// cpServer + cpNotifyModemState = 107.
constexpr uint8_t cpServer = 100;
// SET-CONTROL values.
constexpr uint8_t ctlFlowNone = 1, ctlFlowXonXoff = 2, ctlFlowHardware = 3, ctlBreakOn = 5,
                  ctlBreakOff = 6, ctlDtrOn = 8, ctlDtrOff = 9, ctlRtsOn = 11, ctlRtsOff = 12,
                  ctlInFlowNone = 14, ctlInFlowXonXoff = 15, ctlInFlowHardware = 16,
                  ctlInFlowDtr = 18, ctlFlowDsr = 19;
// NOTIFY-LINESTATE bits.
constexpr uint8_t lsOverrun = 0x02, lsParity = 0x04, lsFraming = 0x08, lsBreak = 0x10;

// Read when a connector thread computes its deadline, so a change affects only connections whose
// connector starts afterwards.
std::atomic<uint32_t> g_connectTimeoutMs{30000};
// The terminal name and window size are shared by every line, and g_termLock guards all three.
// sendNaws and the TERMINAL-TYPE answer read them; setNetworkTerminal writes them.
std::mutex g_termLock;
std::string g_termType = "ANSI";
int g_cols = 80, g_rows = 25;

// Holds the state of one open network line. The table, the connector thread and each call in
// progress share it by shared_ptr, so it outlives netClose until the last holder lets go.
struct NetDevice {
    NetAddress addr;
    // Also polled by netWaitEvent; netSetEventMask(0) and netWakeEvent signal it to end a wait
    // with kWaitWoken.
    int eventWake = -1;  // the handle
    // finishConnect, dropLine and netWriteSome signal it, and netWaitEvent drains it and goes
    // round again to read the new state.
    int notify = -1;     // the connector's news for waitEvent
    // netWaitWritable polls it; it is signalled when the line connects or is lost, and by
    // netWakeWriter.
    int writeWake = -1;
    // netClose signals it after removing the record; the connector then closes its socket and
    // returns without calling finishConnect.
    int cancel = -1;  // ends the connector's wait
    std::atomic<uint32_t> mask{0};
    // True while the mask is zero; netWaitEvent returns kWaitWoken at the top of each pass while
    // it is set.
    std::atomic<bool> stopped{false};
    // Set once by dropLine; afterwards netWrite returns 0, netWriteSome fails and currentLines
    // reads all lines low.
    std::atomic<bool> lost{false};
    // Makes a loss show as evErr in only one netWaitEvent pass.
    std::atomic<bool> lostReported{false};

    std::mutex lock;  // guards the fields below
    // netClose sets it under the lock, so a connector that finishes late closes its socket instead
    // of storing it.
    bool closed = false;
    // Holds -1 until connected and again after dropLine or netClose; many calls test it to tell
    // whether a connection is live.
    int sock = -1;
    // dropLine replaces only kNetConnecting or kNetConnected, so the first error recorded here
    // stays.
    int32_t state = kNetConnecting;
    std::deque<uint8_t> in;
    std::vector<uint8_t> out;  // encoded, not yet sent
    // Holds the overrun, parity, framing and break bits from line-state notices; netGetError
    // reports and clears them.
    uint32_t pendingErrors = 0;
    // Holds the event bits gathered by onSubneg; the next netWaitEvent pass reports and clears
    // them.
    uint32_t pendingEvents = 0;
    // netWaitEvent compares this with currentLines to turn each change into a CTS, DSR, RLSD or
    // ring event.
    int lastLines = 0;     // as last reported to the dispatch thread
    int remoteLines = -1;  // from the far serial port, -1 until it says
    // netGetState returns it unchanged, so the owner reads back exactly what it set, even on a
    // plain TCP or telnet line.
    ControlBlock shadow;   // the line settings the owner asked for
    ControlBlock sent;     // what the far serial port was told
    // False until the first full send; localEnabled clears it so that agreeing to the serial-port
    // option sends every setting.
    bool sentAny = false;
    // Telnet.
    enum class Rx { Data, Iac, Will, Wont, Do, Dont, SbOpt, Sb, SbIac } rx = Rx::Data;
    uint8_t sbOpt = 0;
    // The body is capped at 512 bytes; bytes past the cap are dropped, while the end of the
    // subnegotiation is still found.
    std::vector<uint8_t> sb;
    // Whether the last data byte was CR, so that a NUL right after it can be dropped.
    bool lastCr = false;
    // us and him say whether an option is on for our side or the far side. usAsked and himAsked
    // say that we sent WILL or DO and are waiting, so the reply is not answered again.
    bool us[256] = {}, usAsked[256] = {}, him[256] = {}, himAsked[256] = {};

    // Every kind but Tcp runs the telnet protocol, so Rfc2217 lines are telnet too.
    bool telnet() const { return addr.kind != NetKind::Tcp; }
    // Serial-port commands go out only once the far end has said DO to that option.
    bool comPort() const { return addr.kind == NetKind::Rfc2217 && us[optComPort]; }

    // Closes each eventfd that was made and the socket when the last shared_ptr goes, which may
    // happen on the connector thread.
    ~NetDevice() {
        for (int fd : {eventWake, notify, writeWake, cancel})
            if (fd >= 0) ::close(fd);
        if (sock >= 0) ::close(sock);
    }
};

// Guards only the map, and is never held while a record's own lock is taken.
std::mutex devicesLock;
// Keyed by each record's eventWake descriptor, which is also the DeviceHandle given to callers.
std::map<int, std::shared_ptr<NetDevice>> devices;

// Returns a shared_ptr, so the record stays alive for the whole call even if netClose erases it
// meanwhile; returns null for an unknown handle.
std::shared_ptr<NetDevice> find(DeviceHandle dev) {
    std::lock_guard<std::mutex> g(devicesLock);
    auto it = devices.find(dev);
    return it == devices.end() ? nullptr : it->second;
}

// Adds one to the eventfd counter so that any poll on it sees POLLIN; the write result is ignored.
void signal(int efd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(efd, &one, sizeof one);
}

// Reading an eventfd without EFD_SEMAPHORE resets its counter to zero, so many signals collapse
// into one wake.
void drainWake(int efd) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
}

// ---- output, lock held ----

// Sends what the socket takes now; false when the connection failed.
bool flushOut(NetDevice& d) {
    // Calls send in a loop until the queue empties or the socket would block; the sent bytes are
    // erased once at the end, not after each send.
    size_t done = 0;
    // With no socket the loop does nothing and true is returned, so output queued before a socket
    // exists stays queued.
    while (done < d.out.size() && d.sock >= 0) {
        const ssize_t r =
            ::send(d.sock, d.out.data() + done, d.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        // A full socket buffer or an interrupt leaves the rest queued. Any other error, or send
        // returning 0, counts as a failed connection.
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // Drops what was already sent even on failure, so the queue holds only unsent bytes.
        d.out.erase(d.out.begin(), d.out.begin() + static_cast<std::ptrdiff_t>(done));
        return false;
    }
    d.out.erase(d.out.begin(), d.out.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
}

// Queues a three-byte command: IAC, the verb, then the option. Nothing is sent until the next
// flushOut.
void command(NetDevice& d, uint8_t verb, uint8_t opt) {
    d.out.insert(d.out.end(), {IAC, verb, opt});
}

// A subnegotiation; IAC bytes of the body are doubled.
void subneg(NetDevice& d, uint8_t opt, const std::vector<uint8_t>& body) {
    d.out.insert(d.out.end(), {IAC, SB, opt});
    for (uint8_t b : body) {
        d.out.push_back(b);
        if (b == IAC) d.out.push_back(IAC);
    }
    d.out.insert(d.out.end(), {IAC, SE});
}

// A plain TCP line sends the bytes as they are. On telnet each IAC is doubled, and while our
// binary option is off a NUL follows each CR, e.g. 'A' CR IAC becomes 'A' CR NUL IAC IAC.
void encodeData(NetDevice& d, const uint8_t* data, size_t n) {
    if (!d.telnet()) {
        d.out.insert(d.out.end(), data, data + n);
        return;
    }
    // Our side's binary option decides this, since it governs what we send.
    const bool binary = d.us[optBinary];
    for (size_t i = 0; i < n; ++i) {
        d.out.push_back(data[i]);
        if (data[i] == IAC) d.out.push_back(IAC);
        // Outside binary mode a CR alone goes as CR NUL (the far end drops the NUL).
        else if (data[i] == '\r' && !binary)
            d.out.push_back(0);
    }
}

// Copies the size under g_termLock while the caller holds the record's lock. setNetworkTerminal
// drops g_termLock before taking record locks, so the two are never taken the other way round.
void sendNaws(NetDevice& d) {
    int cols, rows;
    {
        std::lock_guard<std::mutex> g(g_termLock);
        cols = g_cols;
        rows = g_rows;
    }
    // Sends 16-bit big-endian columns then rows, e.g. 80x25 queues IAC SB 31 0 80 0 25 IAC SE.
    subneg(d, optNaws,
           {static_cast<uint8_t>(cols >> 8), static_cast<uint8_t>(cols),
            static_cast<uint8_t>(rows >> 8), static_cast<uint8_t>(rows)});
}

// Queues one SET-CONTROL command carrying the given value.
void comControl(NetDevice& d, uint8_t value) {
    subneg(d, optComPort, {cpSetControl, value});
}

// Tells the far serial port what changed since it was last told.
void sendComSettings(NetDevice& d) {
    // Until the option is agreed, nothing is queued and sent is left alone; localEnabled calls
    // again with sentAny cleared once it is agreed.
    if (!d.comPort()) return;
    const ControlBlock& c = d.shadow;
    const ControlBlock& o = d.sent;
    // When all is true, every setting is sent regardless of sent, as right after the option is
    // first agreed.
    const bool all = !d.sentAny;
    // The baud rate goes as four bytes, high byte first, e.g. 9600 goes as 0 0 37 128.
    if (all || c.BaudRate != o.BaudRate)
        subneg(d, optComPort,
               {cpSetBaud, static_cast<uint8_t>(c.BaudRate >> 24),
                static_cast<uint8_t>(c.BaudRate >> 16), static_cast<uint8_t>(c.BaudRate >> 8),
                static_cast<uint8_t>(c.BaudRate)});
    if (all || c.ByteSize != o.ByteSize) subneg(d, optComPort, {cpSetDataSize, c.ByteSize});
    // Parity values 0 to 4 are sent as 1 to 5, and any value above 4 is also sent as 5.
    if (all || c.Parity != o.Parity)
        subneg(d, optComPort, {cpSetParity, static_cast<uint8_t>(std::min<int>(c.Parity, 4) + 1)});
    if (all || c.StopBits != o.StopBits) {
        // Two stop bits are sent as 2 and one-and-a-half as 3; any other value is sent as 1.
        const uint8_t v = c.StopBits == kTwoStopBits ? 2 : c.StopBits == kOne5StopBits ? 3 : 1;
        subneg(d, optComPort, {cpSetStopSize, v});
    }
    // Only a change in these bits resends flow control and possibly DTR and RTS. A change to baud,
    // size, parity or stop bits alone leaves the lines untouched.
    const uint32_t flowBits =
        cbOutX | cbInX | cbOutxCtsFlow | cbOutxDsrFlow | cbDtrControl | cbRtsControl;
    if (all || ((c.Flags ^ o.Flags) & flowBits)) {
        // One output flow mode is chosen by priority: XON/XOFF first, then CTS, then DSR, and
        // otherwise none.
        uint8_t outFlow = ctlFlowNone;
        if (c.Flags & cbOutX)
            outFlow = ctlFlowXonXoff;
        else if (c.Flags & cbOutxCtsFlow)
            outFlow = ctlFlowHardware;
        else if (c.Flags & cbOutxDsrFlow)
            outFlow = ctlFlowDsr;
        // The input flow mode is chosen the same way: XON/XOFF, then the RTS handshake, then the
        // DTR handshake, and otherwise none.
        uint8_t inFlow = ctlInFlowNone;
        if (c.Flags & cbInX)
            inFlow = ctlInFlowXonXoff;
        else if ((c.Flags & cbRtsControl) == cbRtsHandshake)
            inFlow = ctlInFlowHardware;
        else if ((c.Flags & cbDtrControl) == cbDtrHandshake)
            inFlow = ctlInFlowDtr;
        // Both flow commands are sent on every pass through this branch, even if only one side
        // changed.
        comControl(d, outFlow);
        comControl(d, inFlow);
        // DTR and RTS move only when their mode changes, as on a local port.
        const struct {
            uint32_t mask, enable;
            uint8_t on, off;
        } lines[] = {{cbDtrControl, cbDtrEnable, ctlDtrOn, ctlDtrOff},
                     {cbRtsControl, cbRtsEnable, ctlRtsOn, ctlRtsOff}};
        for (const auto& l : lines) {
            // On the first send, was is all ones rather than the bits from sent, and lineDriveFor
            // decides from that and the new mode whether to raise, lower or leave each line.
            const uint32_t was = all ? 0xFFFFFFFFu : (o.Flags & l.mask);
            switch (lineDriveFor(was, c.Flags & l.mask, l.enable)) {
                case LineDrive::Raise:
                    comControl(d, l.on);
                    break;
                case LineDrive::Lower:
                    comControl(d, l.off);
                    break;
                case LineDrive::Leave:
                    break;
            }
        }
    }
    // Marked as sent once it is queued; the caller's flushOut puts it on the wire.
    d.sent = c;
    d.sentAny = true;
}

// ---- telnet negotiation, lock held ----

bool weOffer(const NetDevice& d, uint8_t opt) {
    // Lists the options we enable on our side when asked with DO. The serial-port option is
    // offered only on rfc2217 lines.
    switch (opt) {
        case optBinary:
        case optSga:
        case optTtype:
        case optNaws:
            return true;
        case optComPort:
            return d.addr.kind == NetKind::Rfc2217;
        default:
            return false;
    }
}

// Lists the options we let the far side enable with WILL; any other is refused with DONT.
bool weAccept(uint8_t opt) {
    return opt == optBinary || opt == optSga || opt == optEcho;
}

// Marks the request, so the far end's DO is taken as the reply rather than answered.
void askWill(NetDevice& d, uint8_t opt) {
    d.usAsked[opt] = true;
    command(d, WILL, opt);
}

// Marks the request, so the far end's WILL is taken as the reply rather than answered.
void askDo(NetDevice& d, uint8_t opt) {
    d.himAsked[opt] = true;
    command(d, DO, opt);
}

// Opens negotiation at once rather than waiting for the far end. It is called only from
// finishConnect under the lock, before any data can be queued for the new socket.
void startTelnet(NetDevice& d) {
    if (!d.telnet()) return;
    askWill(d, optBinary);
    askDo(d, optBinary);
    askWill(d, optSga);
    askDo(d, optSga);
    askWill(d, optTtype);
    askWill(d, optNaws);
    if (d.addr.kind == NetKind::Rfc2217) askWill(d, optComPort);
}

// Runs when one of our options turns on. NAWS sends the current size at once. The serial-port
// option resends every setting and asks for notices of the four line errors and of all modem-state
// bits.
void localEnabled(NetDevice& d, uint8_t opt) {
    if (opt == optNaws) sendNaws(d);
    if (opt == optComPort) {
        d.sentAny = false;
        sendComSettings(d);
        subneg(d, optComPort, {cpSetLineStateMask, lsOverrun | lsParity | lsFraming | lsBreak});
        subneg(d, optComPort, {cpSetModemStateMask, 0xFF});
    }
}

// Replies only to requests that change state, so the two sides never loop. A DO for an option
// already on gets no reply, and a DO that answers our own WILL is not answered again.
void onVerb(NetDevice& d, NetDevice::Rx verb, uint8_t opt) {
    switch (verb) {
        case NetDevice::Rx::Do:
            // A refused option gets WONT every time it is asked for.
            if (!weOffer(d, opt)) {
                command(d, WONT, opt);
            } else if (!d.us[opt]) {
                d.us[opt] = true;
                if (!d.usAsked[opt]) command(d, WILL, opt);
                d.usAsked[opt] = false;
                localEnabled(d, opt);
            }
            break;
        case NetDevice::Rx::Dont:
            // A DONT for an option that is neither on nor asked for is ignored. If we had asked,
            // the DONT is itself the refusal and needs no reply.
            if (d.us[opt] || d.usAsked[opt]) {
                if (!d.usAsked[opt]) command(d, WONT, opt);
                d.us[opt] = d.usAsked[opt] = false;
            }
            break;
        case NetDevice::Rx::Will:
            // The far side's options follow the same rules mirrored, with DO and DONT as the
            // replies.
            if (!weAccept(opt)) {
                command(d, DONT, opt);
            } else if (!d.him[opt]) {
                d.him[opt] = true;
                if (!d.himAsked[opt]) command(d, DO, opt);
                d.himAsked[opt] = false;
            }
            break;
        case NetDevice::Rx::Wont:
            if (d.him[opt] || d.himAsked[opt]) {
                if (!d.himAsked[opt]) command(d, DONT, opt);
                d.him[opt] = d.himAsked[opt] = false;
            }
            break;
        default:
            break;
    }
}

// Handles only two kinds of subnegotiation: a terminal-type request, and the serial-port server's
// modem-state and line-state notices. Any other kind is ignored.
void onSubneg(NetDevice& d) {
    // The request is answered only while our TERMINAL-TYPE option is on, that is, after the far
    // end said DO to it.
    if (d.sbOpt == optTtype && !d.sb.empty() && d.sb[0] == ttypeSend && d.us[optTtype]) {
        std::string type;
        {
            std::lock_guard<std::mutex> g(g_termLock);
            type = g_termType;
        }
        std::vector<uint8_t> body{ttypeIs};
        body.insert(body.end(), type.begin(), type.end());
        subneg(d, optTtype, body);
        return;
    }
    // Serial-port notices need at least a command byte and a value byte; shorter bodies are
    // ignored.
    if (d.sbOpt != optComPort || d.addr.kind != NetKind::Rfc2217 || d.sb.size() < 2) return;
    const uint8_t cmd = d.sb[0], v = d.sb[1];
    if (cmd == cpServer + cpNotifyModemState) {
        // before stays -1 until the first modem-state notice, so the first notice cannot raise a
        // trailing-edge event.
        const int before = d.remoteLines < 0 ? -1 : d.remoteLines;
        // Only the state bits are kept; from now on currentLines returns these instead of the
        // all-high default.
        d.remoteLines = v & msStateBits;
        // A ring that came and went between two notices still counts.
        if ((v & msRingEnded) && before >= 0 && !(before & msRing))
            d.pendingEvents |= evRingTrailingEdge;
    } else if (cmd == cpServer + cpNotifyLineState) {
        // Translates the option's line-state bits into the engine's error bits; any other bits in
        // the notice are ignored.
        uint32_t bits = 0;
        if (v & lsOverrun) bits |= ceOverrun;
        if (v & lsParity) bits |= ceRxParity;
        if (v & lsFraming) bits |= ceFrame;
        if (v & lsBreak) bits |= ceBreak;
        d.pendingErrors |= bits;
        // A break gives evBreak and any other error gives evErr; both are set if both arrived.
        if (bits & ceBreak) d.pendingEvents |= evBreak;
        if (bits & ~ceBreak) d.pendingEvents |= evErr;
    }
}

// Feeds bytes through the Rx state machine held in the record. readSocket sends any replies this
// queues right after.
void decode(NetDevice& d, const uint8_t* p, size_t n) {
    using Rx = NetDevice::Rx;
    // Plain TCP has no protocol, so every byte is data.
    if (!d.telnet()) {
        d.in.insert(d.in.end(), p, p + n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        switch (d.rx) {
            case Rx::Data:
                if (b == IAC) {
                    d.rx = Rx::Iac;
                } else {
                    // Outside binary mode the far end sends a lone CR as CR NUL.
                    if (!(b == 0 && d.lastCr && !d.him[optBinary])) d.in.push_back(b);
                    // Set on each data byte, so only a NUL directly after a CR is dropped, e.g. CR
                    // NUL 'A' gives CR 'A', while 'A' NUL stays 'A' NUL.
                    d.lastCr = b == '\r';
                }
                break;
            case Rx::Iac:
                // Reset first, so any command byte not matched below returns the decoder to data.
                d.rx = Rx::Data;
                if (b == IAC) {
                    // IAC IAC is one data byte of value 255, and it ends any pending CR.
                    d.in.push_back(IAC);
                    d.lastCr = false;
                } else if (b == WILL) {
                    d.rx = Rx::Will;
                } else if (b == WONT) {
                    d.rx = Rx::Wont;
                } else if (b == DO) {
                    d.rx = Rx::Do;
                } else if (b == DONT) {
                    d.rx = Rx::Dont;
                } else if (b == SB) {
                    d.rx = Rx::SbOpt;
                }
                break;  // NOP, GA and the rest carry nothing for us
            case Rx::Will:
            case Rx::Wont:
            case Rx::Do:
            case Rx::Dont:
                // The byte after a verb is its option; the verb's Rx value is passed on as the
                // verb.
                onVerb(d, d.rx, b);
                d.rx = Rx::Data;
                break;
            case Rx::SbOpt:
                d.sbOpt = b;
                d.sb.clear();
                d.rx = Rx::Sb;
                break;
            case Rx::Sb:
                // An IAC inside the body is either doubled data or the start of IAC SE.
                if (b == IAC)
                    d.rx = Rx::SbIac;
                else if (d.sb.size() < 512)
                    d.sb.push_back(b);
                break;
            case Rx::SbIac:
                // IAC IAC inside a body is one 255 byte. IAC followed by any other byte ends the
                // body, whether or not that byte is SE.
                if (b == IAC) {
                    if (d.sb.size() < 512) d.sb.push_back(IAC);
                    d.rx = Rx::Sb;
                } else {
                    onSubneg(d);
                    d.rx = Rx::Data;
                }
                break;
        }
    }
}

// ---- connection state ----

// Carrier, DSR and CTS follow the connection; on a served serial port they
// are the far port's lines once it has told them.
int currentLines(const NetDevice& d) {
    // All lines read low while connecting and after a loss, so a connect or a drop shows up as
    // CTS, DSR and RLSD changes in netWaitEvent.
    if (d.state != kNetConnected || d.lost) return 0;
    if (d.addr.kind == NetKind::Rfc2217 && d.remoteLines >= 0) return d.remoteLines;
    // A plain line, or an rfc2217 line before its first notice, shows CTS, DSR and carrier high
    // while connected.
    return msCts | msDsr | msDcd;
}

// Ends the line for good. Lock held.
void dropLine(NetDevice& d, int32_t why) {
    // why is recorded only over kNetConnecting or kNetConnected, so an earlier error state is
    // kept.
    if (d.state == kNetConnected || d.state == kNetConnecting) d.state = why;
    if (d.sock >= 0) {
        ::close(d.sock);
        d.sock = -1;
    }
    // Unsent output is discarded, since there is no socket left to send it on.
    d.out.clear();
    // Wakes the writer and the event waiter only on the first loss, so a line dropped twice
    // signals only once.
    if (!d.lost.exchange(true)) {
        signal(d.writeWake);
        signal(d.notify);
    }
}

// Reads what the socket has and decodes it. Lock held.
void readSocket(NetDevice& d) {
    // Does nothing when the queue is at its limit, leaving the data in the socket until netRead
    // empties some of the queue.
    if (d.sock < 0 || d.in.size() >= kInQueueLimit) return;
    uint8_t buf[kReadChunk];
    const ssize_t r = ::recv(d.sock, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
        decode(d, buf, static_cast<size_t>(r));
        // decode may have queued telnet replies; they are sent now, so negotiation does not wait
        // for the next write.
        if (!d.out.empty() && !flushOut(d)) dropLine(d, ecNetDropped);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        dropLine(d, ecNetDropped);
    }
}

// Maps the last connect errno to the engine's code; anything but a refusal or a timeout counts as
// unreachable.
int32_t connectError(int err) {
    switch (err) {
        case ECONNREFUSED:
            return ecNetRefused;
        case ETIMEDOUT:
            return ecNetTimeout;
        default:
            return ecNetUnreachable;
    }
}

// Hands the connector's result to the record under its lock, then wakes both waiters so they see
// the new state.
void finishConnect(const std::shared_ptr<NetDevice>& d, int sock, int32_t error) {
    {
        std::lock_guard<std::mutex> g(d->lock);
        // netClose has already run and the record is out of the table, so the socket is closed
        // here and nobody is woken.
        if (d->closed) {
            if (sock >= 0) ::close(sock);
            return;
        }
        if (sock >= 0) {
            d->sock = sock;
            d->state = kNetConnected;
            startTelnet(*d);
            // Sends the opening negotiation at once; if the socket fails already, the line is
            // dropped with ecNetDropped.
            if (!flushOut(*d)) dropLine(*d, ecNetDropped);
        } else {
            // On failure, dropLine records error as the state in place of kNetConnecting.
            dropLine(*d, error);
        }
    }
    signal(d->notify);
    signal(d->writeWake);
}

// The connector thread: resolves the name, tries each address in turn.
void connectLine(std::shared_ptr<NetDevice> d) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers every address, so the timeout is not applied per address. It starts
    // before name resolution, and getaddrinfo itself is not bounded by it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_connectTimeoutMs);
    addrinfo hints{};
    // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses, which are tried in the
    // order it gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(d->addr.port);
    // A failed lookup or an empty result is reported as ecNetNoHost.
    if (getaddrinfo(d->addr.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        finishConnect(d, -1, ecNetNoHost);
        return;
    }
    int32_t error = ecNetUnreachable;
    int sock = -1;
    bool cancelled = false;
    // The loop stops at the first connected socket or on cancel.
    for (addrinfo* ai = res; ai && sock < 0 && !cancelled; ai = ai->ai_next) {
        const int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // An address whose socket cannot be created is skipped, and error is left unchanged.
        if (s < 0) continue;
        int err = 0;
        if (::connect(s, ai->ai_addr, ai->ai_addrlen) < 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // If the deadline runs out before poll reports anything, this address fails as
                // timed out.
                err = ETIMEDOUT;
                for (;;) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - Clock::now())
                                          .count();
                    if (left <= 0) break;
                    pollfd fds[2] = {{s, POLLOUT, 0}, {d->cancel, POLLIN, 0}};
                    const int r = ::poll(fds, 2, static_cast<int>(left));
                    // An interrupted poll is retried with whatever time is left.
                    if (r < 0 && errno == EINTR) continue;
                    // Cancel is checked before the socket's result, so a close wins over a connect
                    // that completes at the same moment.
                    if (fds[1].revents & POLLIN) {
                        cancelled = true;
                        break;
                    }
                    if (r > 0) {
                        socklen_t len = sizeof err;
                        // The result of the non-blocking connect is read from SO_ERROR, where zero
                        // means connected.
                        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
                        break;
                    }
                }
            }
        }
        // Once any address refuses, later failures do not change the result, e.g. refused then
        // timed out reports ecNetRefused. If every socket() call fails, the result stays
        // ecNetUnreachable.
        if (err == 0 && !cancelled) {
            sock = s;
        } else {
            ::close(s);
            // A refusal says more than an address that could not be reached.
            if (error != ecNetRefused) error = connectError(err);
        }
    }
    freeaddrinfo(res);
    if (sock >= 0) {
        const int one = 1;
        // Disables Nagle's algorithm so that small telnet replies and single characters go out at
        // once.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // On cancel the record is already closed and out of the table, so nothing is handed over.
    if (cancelled) return;
    finishConnect(d, sock, error);
}

// ---- the table ----

int32_t netOpen(const char* name, uint16_t, uint16_t) {
    std::string text = name ? name : "";
    // A name that is not a network URL is looked up as a device path, and the result must parse as
    // one.
    if (!isNetworkAddress(text)) text = resolveDevicePath(name);
    NetAddress addr;
    if (!parseNetworkAddress(text, &addr)) {
        setDeviceLastError(-ecNetBadAddress);
        return -1;
    }
    auto d = std::make_shared<NetDevice>();
    d->addr = addr;
    // Four eventfds are made, and the first of them also serves as the handle.
    d->eventWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->notify = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->writeWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->cancel = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // On failure the record is freed along with the shared_ptr, and its destructor closes
    // whichever eventfds were made.
    if (d->eventWake < 0 || d->notify < 0 || d->writeWake < 0 || d->cancel < 0) {
        setDeviceLastError(kOsNotEnoughMemory);
        return ecOutOfMemory;
    }
    try {
        // The thread gets its own copy of the shared_ptr, so the record outlives even a netClose
        // that comes at once.
        std::thread(connectLine, d).detach();
    } catch (const std::system_error&) {
        setDeviceLastError(kOsNotEnoughMemory);
        return ecOutOfMemory;
    }
    // The record goes into the table only after the thread starts; finishConnect reaches it
    // through its pointer, not through the table.
    std::lock_guard<std::mutex> g(devicesLock);
    devices[d->eventWake] = d;
    // The handle is an eventfd number, which stays open as long as the record exists, so two live
    // lines cannot share a handle.
    return d->eventWake;
}

// Removes the record from the table first, so no new call can find it, then drains the output and
// tells the connector to stop.
int32_t netClose(DeviceHandle dev) {
    std::shared_ptr<NetDevice> d;
    {
        std::lock_guard<std::mutex> g(devicesLock);
        auto it = devices.find(dev);
        if (it == devices.end()) return -1;
        d = it->second;
        devices.erase(it);
    }
    std::unique_lock<std::mutex> g(d->lock);
    // From here on, a connector that finishes late discards its socket.
    d->closed = true;
    // The last of a transfer may still wait here: give it a moment to go.
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(kCloseDrainMs);
    // Each pass sends what fits, then waits for socket space until the drain time runs out. A send
    // failure, an empty queue or a lost socket ends the loop.
    while (d->sock >= 0 && !d->out.empty() && flushOut(*d) && !d->out.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{d->sock, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    if (d->sock >= 0) {
        ::close(d->sock);
        d->sock = -1;
    }
    // The lock is released before signalling; a connector that is still waiting then closes its
    // own socket.
    g.unlock();
    signal(d->cancel);
    return 0;
}

// Drives DTR, RTS or break on the far serial port. On other lines, or before the option is agreed,
// it does nothing and still returns 0.
int32_t netEscape(DeviceHandle dev, int32_t fn) {
    auto d = find(dev);
    if (!d) return 0;
    std::lock_guard<std::mutex> g(d->lock);
    if (!d->comPort()) return 0;
    switch (fn) {
        case escSetDtr:
            comControl(*d, ctlDtrOn);
            break;
        case escClrDtr:
            comControl(*d, ctlDtrOff);
            break;
        case escSetRts:
            comControl(*d, ctlRtsOn);
            break;
        case escClrRts:
            comControl(*d, ctlRtsOff);
            break;
        case escSetBreak:
            comControl(*d, ctlBreakOn);
            break;
        case escClrBreak:
            comControl(*d, ctlBreakOff);
            break;
        default:
            return 0;
    }
    if (!flushOut(*d)) dropLine(*d, ecNetDropped);
    return 0;
}

// An output flush goes through the engine's queue first, without the record's lock held. The
// queued purge then asks the far port to clear input (1) or output (2).
int32_t netFlush(DeviceHandle dev, int32_t input) {
    auto d = find(dev);
    if (!d) return kNoDevice;
    if (!input) {
        const int32_t r = engineFlushOutput(dev);
        if (r < 0) return r;
    }
    std::lock_guard<std::mutex> g(d->lock);
    // Clears only the decoded queue; bytes still in the socket are read later.
    if (input) d->in.clear();
    if (d->comPort()) {
        subneg(*d, optComPort, {cpPurgeData, static_cast<uint8_t>(input ? 1 : 2)});
        if (!flushOut(*d)) dropLine(*d, ecNetDropped);
    }
    return 0;
}

// Reads the engine's output count before taking the lock. It then returns and clears the pending
// error bits, adding ceDeviceLost on every call after a loss.
int32_t netGetError(DeviceHandle dev, DeviceStatus* status) {
    auto d = find(dev);
    if (!d) return kNoDevice;
    const int32_t out = engineOutputWaiting(dev);
    // Any engine error here is reported as no device.
    if (out < 0) return kNoDevice;
    std::lock_guard<std::mutex> g(d->lock);
    uint32_t errors = d->pendingErrors;
    d->pendingErrors = 0;
    if (d->lost) errors |= ceDeviceLost;
    status->Errors = errors;
    status->InQueue = static_cast<uint32_t>(d->in.size());
    status->OutQueue = static_cast<uint32_t>(out);
    return static_cast<int32_t>(errors);
}

// Makes one socket read only when the queue is empty, so a caller polling read makes progress
// without the dispatch thread; returns 0 when nothing is there.
int32_t netRead(DeviceHandle dev, uint8_t* buf, int32_t count) {
    auto d = find(dev);
    if (!d) return kNoDevice;
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> g(d->lock);
    if (d->in.empty()) readSocket(*d);
    // For example, with 10 bytes queued and count 4, it returns 4 and leaves 6 queued.
    const size_t n = std::min(d->in.size(), static_cast<size_t>(count));
    std::copy_n(d->in.begin(), n, buf);
    d->in.erase(d->in.begin(), d->in.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int32_t>(n);
}

int32_t netGetState(DeviceHandle dev, ControlBlock* cb) {
    auto d = find(dev);
    if (!d) return -1;
    std::lock_guard<std::mutex> g(d->lock);
    *cb = d->shadow;
    return 0;
}

int32_t netSetState(DeviceHandle dev, const ControlBlock* cb) {
    auto d = find(dev);
    if (!d) return -1;
    std::lock_guard<std::mutex> g(d->lock);
    // The settings are stored even when they cannot be sent, so they go out once the option turns
    // on.
    d->shadow = *cb;
    // Before the far port agrees to the option the settings wait; they all
    // go when it does.
    if (d->comPort() && d->sock >= 0) {
        sendComSettings(*d);
        if (!flushOut(*d)) dropLine(*d, ecNetDropped);
    }
    return 0;
}

// Break goes through escape, which ignores lines without the serial-port option; the result only
// says whether the handle exists.
int32_t netSetBreak(DeviceHandle dev) {
    netEscape(dev, escSetBreak);
    return find(dev) ? 0 : -1;
}

int32_t netClearBreak(DeviceHandle dev) {
    netEscape(dev, escClrBreak);
    return find(dev) ? 0 : -1;
}

int32_t netWrite(DeviceHandle dev, const uint8_t* data, int32_t count) {
    auto d = find(dev);
    if (!d) return kNoDevice;
    if (d->lost) return 0;  // the caller reports -3004
    // Hands the data to engineQueueOutput without holding the record's lock, as the header notes
    // require.
    return engineQueueOutput(dev, data, count);
}

// Encodes one byte behind any unsent tail in out and sends at once; fails before a socket exists,
// after a loss, or on a send failure.
int32_t netTransmitChar(DeviceHandle dev, uint8_t c) {
    auto d = find(dev);
    if (!d) return -1;
    std::lock_guard<std::mutex> g(d->lock);
    if (d->sock < 0) return -1;
    encodeData(*d, &c, 1);
    return flushOut(*d) ? 0 : -1;
}

// A zero mask wakes any netWaitEvent, which then returns kWaitWoken on each call until a nonzero
// mask is set.
int32_t netSetEventMask(DeviceHandle dev, uint32_t mask) {
    auto d = find(dev);
    if (!d) return -1;
    d->mask = mask;
    d->stopped = mask == 0;
    if (mask == 0) signal(d->eventWake);
    return 0;
}

// Each pass gathers events under the lock and returns if any match mask. Otherwise it polls the
// wake fds and the socket, services the socket, and goes round again.
int32_t netWaitEvent(DeviceHandle dev, uint32_t mask, uint32_t* events, uint32_t timeoutMs) {
    auto d = find(dev);
    if (!d) return -kOsGenFailure;
    using Clock = std::chrono::steady_clock;
    // The value 0xFFFFFFFF means no timeout, and poll is then given -1.
    const bool forever = timeoutMs == 0xFFFFFFFFu;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        if (d->stopped) return kWaitWoken;
        uint32_t ev = 0;
        int sock;
        short want = 0;
        {
            std::lock_guard<std::mutex> g(d->lock);
            // A loss raises evErr only once, on the first pass after it happens.
            if (d->lost && !d->lostReported.exchange(true)) ev |= evErr;
            const int lines = currentLines(*d);
            const int diff = lines ^ d->lastLines;
            if (diff & msCts) ev |= evCts;
            if (diff & msDsr) ev |= evDsr;
            if (diff & msDcd) ev |= evRlsd;
            // A rising ring gives evRing, and a falling one gives evRingTrailingEdge.
            if (diff & msRing) ev |= (lines & msRing) ? evRing : evRingTrailingEdge;
            // lastLines is updated even when the mask filters out these events, so a masked change
            // is never reported later.
            d->lastLines = lines;
            ev |= d->pendingEvents;
            d->pendingEvents = 0;
            // evRxChar is raised on every pass while unread data is queued, not only when new data
            // arrives.
            if (!d->in.empty()) ev |= evRxChar;
            sock = d->sock;
            if (sock >= 0) {
                if (d->in.size() < kInQueueLimit) want |= POLLIN;
                if (!d->out.empty()) want |= POLLOUT;
            }
        }
        // Bits outside mask are dropped, including pending bits that were already cleared above.
        ev &= mask;
        if (ev) {
            *events = ev;
            return kWaitReady;
        }
        int slice = -1;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                    .count();
            // Rounds the time left up to whole milliseconds, e.g. 1500 µs gives 2, so poll does
            // not return just before the deadline.
            slice = static_cast<int>((std::max<int64_t>(left, 0) + 999) / 1000);
        }
        // A socket with nothing wanted of it (a full input queue) is left
        // out: its hang-up would be reported again and again.
        pollfd fds[3] = {{d->eventWake, POLLIN, 0}, {d->notify, POLLIN, 0}, {sock, want, 0}};
        // The socket is left out before a connection exists and while nothing is wanted of it.
        const nfds_t n = sock >= 0 && want ? 3 : 2;
        const int r = ::poll(fds, n, slice);
        // EINTR is not treated as an error, and the loop goes round again.
        if (r < 0 && errno != EINTR) return -kOsGenFailure;
        if (fds[0].revents & POLLIN) {
            drainWake(d->eventWake);
            return kWaitWoken;
        }
        // notify is only drained here; the next pass reads the state it announced.
        if (fds[1].revents & POLLIN) drainWake(d->notify);
        if (n == 3 && fds[2].revents) {
            std::lock_guard<std::mutex> g(d->lock);
            // The socket is serviced only if the record still holds the same one after the lock
            // was dropped.
            if (d->sock == sock) {
                // Hang-up and error also go to readSocket, where recv reports them and the line is
                // dropped.
                if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) readSocket(*d);
                if (d->sock >= 0 && !d->out.empty() && !flushOut(*d)) dropLine(*d, ecNetDropped);
            }
            continue;
        }
        // The timeout is checked only after a poll that saw nothing; an interrupted or serviced
        // pass goes round first.
        if (r == 0 && !forever && Clock::now() >= deadline) return kWaitTimedOut;
    }
}

// Takes a whole buffer or none of it. Leftovers from the previous call go first, and new data is
// taken only once out is empty.
int32_t netWriteSome(DeviceHandle dev, const uint8_t* data, int32_t count) {
    auto d = find(dev);
    if (!d) return -kOsGenFailure;
    std::lock_guard<std::mutex> g(d->lock);
    if (d->lost) return -kOsGenFailure;
    if (d->sock < 0) return 0;  // still connecting
    if (!flushOut(*d)) {
        dropLine(*d, ecNetDropped);
        return -kOsGenFailure;
    }
    if (!d->out.empty()) return 0;
    // Encoding may add bytes, such as doubled IAC or CR NUL, so out can grow past count; the
    // return value still counts the caller's bytes.
    encodeData(*d, data, static_cast<size_t>(count));
    if (!flushOut(*d)) {
        dropLine(*d, ecNetDropped);
        return -kOsGenFailure;
    }
    // What the socket did not take yet goes from our queue.
    if (!d->out.empty()) signal(d->notify);
    return count;
}

// Waits for writeWake or for socket space. Before a socket exists only writeWake is polled, so a
// connect or a loss ends the wait through it.
int32_t netWaitWritable(DeviceHandle dev, uint32_t timeoutMs) {
    auto d = find(dev);
    // An unknown handle returns kWaitWoken at once.
    if (!d) return kWaitWoken;
    int sock;
    {
        std::lock_guard<std::mutex> g(d->lock);
        sock = d->sock;
    }
    pollfd fds[2] = {{d->writeWake, POLLIN, 0}, {sock, POLLOUT, 0}};
    const nfds_t n = sock >= 0 ? 2 : 1;
    const int r = ::poll(fds, n, timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs));
    if (fds[0].revents & POLLIN) {
        drainWake(d->writeWake);
        // After a loss the writer is told ready, so its next netWriteSome call returns the
        // failure.
        return d->lost ? kWaitReady : kWaitWoken;
    }
    if (r == 0) return kWaitTimedOut;
    return kWaitReady;
}

void netWakeWriter(DeviceHandle dev) {
    if (auto d = find(dev)) signal(d->writeWake);
}

void netWakeEvent(DeviceHandle dev) {
    if (auto d = find(dev)) signal(d->eventWake);
}

// Gives the same view of the lines that netWaitEvent compares, read under the lock.
int32_t netModemLines(DeviceHandle dev) {
    auto d = find(dev);
    if (!d) return -1;
    std::lock_guard<std::mutex> g(d->lock);
    return currentLines(*d);
}

// Counts our unsent bytes plus what the kernel still holds for the socket, as reported by
// TIOCOUTQ; a failed query counts as zero.
int32_t netDriverOutQueued(DeviceHandle dev) {
    auto d = find(dev);
    if (!d) return 0;
    std::lock_guard<std::mutex> g(d->lock);
    int queued = 0;
    if (d->sock >= 0 && ioctl(d->sock, TIOCOUTQ, &queued) < 0) queued = 0;
    return static_cast<int32_t>(d->out.size()) + std::max(queued, 0);
}

// Starts from nullDeviceOps and fills in the network entries. buildControlBlock and adopt fail,
// while readFailed and optionsChanged succeed and do nothing.
DeviceOps makeNetOps() {
    DeviceOps o = nullDeviceOps();
    o.buildControlBlock = [](const char*, ControlBlock*) { return int32_t{-1}; };
    o.clearBreak = netClearBreak;
    o.close = netClose;
    o.escape = netEscape;
    o.flush = netFlush;
    o.getError = netGetError;
    o.readFailed = [](DeviceHandle, int32_t) { return int32_t{0}; };
    o.getState = netGetState;
    o.open = netOpen;
    o.read = netRead;
    o.setBreak = netSetBreak;
    o.noOperation = [] { return int32_t{0}; };
    o.setState = netSetState;
    o.transmitChar = netTransmitChar;
    o.unsupported = [] { return ecNotSupported; };
    o.write = netWrite;
    o.optionsChanged = [](DeviceHandle, int32_t) { return int32_t{0}; };
    o.adopt = [](DeviceHandle, int32_t) {
        setDeviceLastError(kOsGenFailure);
        return int32_t{-1};
    };
    o.setQueues = [](DeviceHandle, uint16_t, uint16_t) { return int32_t{1}; };
    o.setEventMask = netSetEventMask;
    o.waitEvent = netWaitEvent;
    o.writeSome = netWriteSome;
    o.waitWritable = netWaitWritable;
    o.wakeWriter = netWakeWriter;
    o.modemLines = netModemLines;
    // A name counts if it is a network URL or resolves to one.
    o.exists = [](const char* name) {
        return name && (isNetworkAddress(name) || isNetworkAddress(resolveDevicePath(name)));
    };
    o.driverOutQueued = netDriverOutQueued;
    o.wakeEvent = netWakeEvent;
    return o;
}

// Whether a name given to open or exists is a network line.
bool networkName(const char* name) {
    if (!name) return false;
    if (isNetworkAddress(name)) return true;
    // A name for which portNumberFromName gives 0 is not looked up as a device path.
    if (portNumberFromName(name) == 0) return false;
    return isNetworkAddress(resolveDevicePath(name));
}

// Any handle that is not in the table goes to the serial layer.
const DeviceOps& by(DeviceHandle dev) {
    return networkOwnsDevice(dev) ? networkDeviceOps() : serialDeviceOps();
}

// The serial layer with network names and handles sent to the network layer.
DeviceOps makeRoutingOps() {
    DeviceOps o = serialDeviceOps();
    o.clearBreak = [](DeviceHandle d) { return by(d).clearBreak(d); };
    o.close = [](DeviceHandle d) { return by(d).close(d); };
    o.escape = [](DeviceHandle d, int32_t f) { return by(d).escape(d, f); };
    o.flush = [](DeviceHandle d, int32_t i) { return by(d).flush(d, i); };
    o.getError = [](DeviceHandle d, DeviceStatus* s) { return by(d).getError(d, s); };
    o.readFailed = [](DeviceHandle d, int32_t c) { return by(d).readFailed(d, c); };
    o.getState = [](DeviceHandle d, ControlBlock* c) { return by(d).getState(d, c); };
    o.open = [](const char* name, uint16_t in, uint16_t out) {
        return networkName(name) ? networkDeviceOps().open(name, in, out)
                                 : serialDeviceOps().open(name, in, out);
    };
    o.read = [](DeviceHandle d, uint8_t* b, int32_t n) { return by(d).read(d, b, n); };
    o.setBreak = [](DeviceHandle d) { return by(d).setBreak(d); };
    o.setState = [](DeviceHandle d, const ControlBlock* c) { return by(d).setState(d, c); };
    o.transmitChar = [](DeviceHandle d, uint8_t c) { return by(d).transmitChar(d, c); };
    o.write = [](DeviceHandle d, const uint8_t* b, int32_t n) { return by(d).write(d, b, n); };
    o.optionsChanged = [](DeviceHandle d, int32_t s) { return by(d).optionsChanged(d, s); };
    o.setQueues = [](DeviceHandle d, uint16_t i, uint16_t n) { return by(d).setQueues(d, i, n); };
    o.setEventMask = [](DeviceHandle d, uint32_t m) { return by(d).setEventMask(d, m); };
    o.waitEvent = [](DeviceHandle d, uint32_t m, uint32_t* e, uint32_t t) {
        return by(d).waitEvent(d, m, e, t);
    };
    o.writeSome = [](DeviceHandle d, const uint8_t* b, int32_t n) {
        return by(d).writeSome(d, b, n);
    };
    o.waitWritable = [](DeviceHandle d, uint32_t t) { return by(d).waitWritable(d, t); };
    o.wakeWriter = [](DeviceHandle d) { by(d).wakeWriter(d); };
    o.modemLines = [](DeviceHandle d) { return by(d).modemLines(d); };
    o.exists = [](const char* name) { return networkName(name) || serialDeviceOps().exists(name); };
    // These two entries may be null in an ops table, so they are checked before the call.
    o.driverOutQueued = [](DeviceHandle d) {
        const DeviceOps& ops = by(d);
        return ops.driverOutQueued ? ops.driverOutQueued(d) : 0;
    };
    o.wakeEvent = [](DeviceHandle d) {
        const DeviceOps& ops = by(d);
        if (ops.wakeEvent) ops.wakeEvent(d);
    };
    return o;
}

}  // namespace

// Matches only the scheme prefix, ignoring case; the rest is not checked here, so
// parseNetworkAddress may still reject the name.
bool isNetworkAddress(const std::string& text) {
    for (const char* scheme : {"telnet://", "rfc2217://", "tcp://"})
        if (text.size() >= std::strlen(scheme) &&
            strncasecmp(text.c_str(), scheme, std::strlen(scheme)) == 0)
            return true;
    return false;
}

bool parseNetworkAddress(const std::string& text, NetAddress* out) {
    static const struct {
        const char* scheme;
        NetKind kind;
        uint16_t defaultPort;
    } schemes[] = {{"telnet://", NetKind::Telnet, 23},
                   {"rfc2217://", NetKind::Rfc2217, 0},
                   {"tcp://", NetKind::Tcp, 0}};
    for (const auto& s : schemes) {
        const size_t len = std::strlen(s.scheme);
        if (text.size() < len || strncasecmp(text.c_str(), s.scheme, len) != 0) continue;
        std::string rest = text.substr(len);
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
        NetAddress a;
        a.kind = s.kind;
        std::string portText;
        if (!rest.empty() && rest[0] == '[') {
            const size_t close = rest.find(']');
            if (close == std::string::npos) return false;
            a.host = rest.substr(1, close - 1);
            const std::string tail = rest.substr(close + 1);
            if (!tail.empty()) {
                if (tail[0] != ':') return false;
                portText = tail.substr(1);
            }
        } else {
            const size_t colon = rest.rfind(':');
            if (colon != std::string::npos && rest.find(':') != colon) return false;
            a.host = rest.substr(0, colon);
            if (colon != std::string::npos) portText = rest.substr(colon + 1);
        }
        // An empty host, or one containing a space, slash or tab, fails.
        if (a.host.empty() || a.host.find_first_of(" /\t") != std::string::npos) return false;
        if (portText.empty()) {
            if (s.defaultPort == 0) return false;
            a.port = s.defaultPort;
        } else {
            // At most five digits are passed to stol, so it cannot overflow; 0 and values above
            // 65535 fail.
            if (portText.size() > 5 ||
                portText.find_first_not_of("0123456789") != std::string::npos)
                return false;
            const long p = std::stol(portText);
            if (p < 1 || p > 65535) return false;
            a.port = static_cast<uint16_t>(p);
        }
        // out may be null when the caller only validates the text.
        if (out) *out = a;
        return true;
    }
    return false;
}

// Puts brackets back around any host that contains a colon, e.g. host ::1 with port 23 gives
// [::1]:23.
std::string networkHostPort(const NetAddress& a) {
    const bool v6 = a.host.find(':') != std::string::npos;
    return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

// Built once, on the first call, as a function-local static.
const DeviceOps& networkDeviceOps() {
    static const DeviceOps ops = makeNetOps();
    return ops;
}

bool networkOwnsDevice(DeviceHandle dev) {
    std::lock_guard<std::mutex> g(devicesLock);
    return devices.count(dev) != 0;
}

// Returns kNetConnecting, kNetConnected or the error that ended the line, or ecBadHandle for a
// closed or unknown handle.
int32_t networkLineState(DeviceHandle dev) {
    auto d = find(dev);
    if (!d) return ecBadHandle;
    std::lock_guard<std::mutex> g(d->lock);
    return d->state;
}

int32_t PortNetworkState(PortHandle h) {
    auto rec = detail::acquirePort(h);
    if (!rec) return ecBadHandle;
    // Another layer's handles (the memory line's small numbers) may equal
    // one of ours: only a port opened through this layer has a network line.
    if (rec->Ops.waitEvent != linuxDeviceOps().waitEvent &&
        rec->Ops.waitEvent != networkDeviceOps().waitEvent)
        return ecBadHandle;
    // A port whose device is a serial one still gets ecBadHandle here, since its handle is not in
    // the table.
    return networkLineState(rec->Device);
}

// Updates the shared type and size used by later NAWS and TERMINAL-TYPE answers. When something
// changed, each connected line with NAWS on gets the new size at once.
void setNetworkTerminal(const std::string& type, int columns, int rows) {
    {
        std::lock_guard<std::mutex> g(g_termLock);
        // same is computed from the requested values before clamping, e.g. asking for 80x25 with
        // 80x25 already stored skips the resend.
        const bool same = type == g_termType && columns == g_cols && rows == g_rows;
        if (!type.empty()) g_termType = type;
        // Clamped to 1..65535, so each value fits the two bytes that NAWS sends.
        g_cols = std::clamp(columns, 1, 65535);
        g_rows = std::clamp(rows, 1, 65535);
        if (same) return;
    }
    // Records are copied out so that devicesLock is not held while each record's lock is taken.
    std::vector<std::shared_ptr<NetDevice>> all;
    {
        std::lock_guard<std::mutex> g(devicesLock);
        for (auto& [h, d] : devices) all.push_back(d);
    }
    for (auto& d : all) {
        std::lock_guard<std::mutex> g(d->lock);
        if (d->sock >= 0 && d->us[optNaws]) {
            sendNaws(*d);
            if (!flushOut(*d)) dropLine(*d, ecNetDropped);
        }
    }
}

void setNetworkConnectTimeout(uint32_t ms) {
    g_connectTimeoutMs = ms;
}

// Built once; PortNetworkState compares a port's waitEvent with this table and with
// networkDeviceOps to recognise ports opened through this layer.
const DeviceOps& linuxDeviceOps() {
    static const DeviceOps ops = makeRoutingOps();
    return ops;
}

}  // namespace tvx
