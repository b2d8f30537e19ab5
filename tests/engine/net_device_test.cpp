// Network lines against servers on the loopback address: a small telnet
// server of the test's own (which can also play a served serial port), lrzsz
// behind it, and ser2net serving a pty.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/device_net.h"
#include "engine/errors.h"
#include "engine_fixture.h"
#include "peers/peer.h"

using namespace tvx;
using namespace tvx::test;

namespace {

// Telnet command bytes: IAC starts every command, and a doubled IAC stands for one data byte 255.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
// Option numbers that the server below offers, takes or watches for.
constexpr uint8_t kBinary = 0, kEcho = 1, kSga = 3, kTtype = 24, kNaws = 31, kComPort = 44;

// Every byte value twice over (512 bytes), then a tail of further IAC and CR bytes, so escaping
// and CR handling are both exercised.
std::string allBytes() {
    std::string s;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    s += "\xff\xff\xff\r\n\r\x00\r";
    return s;
}

// Doubles each 255 so a telnet peer reads it as data, e.g. "a\xffb" becomes "a\xff\xffb".
std::string escapeIac(const std::string& s) {
    std::string out;
    for (char c : s) {
        out.push_back(c);
        if (static_cast<uint8_t>(c) == IAC) out.push_back(c);
    }
    return out;
}

// A telnet server for one client on 127.0.0.1, on a thread of its own. It
// offers and takes options as a host would, records what the client says,
// and passes the client's data on to a descriptor (a program behind it) or
// keeps it for the test.
class TelnetServer {
  public:
    // Which options the server agrees to; SGA, TTYPE and NAWS are taken and SGA and ECHO offered
    // in every case.
    struct Options {
        bool binary = true;    // takes and offers binary transmission
        bool comPort = false;  // takes the serial-port option
    };
    // Binds port 0 so the kernel picks a free port, which getsockname reads back into port_; the
    // eventfd lets other threads wake the poll in run().
    explicit TelnetServer(Options o) : opt_(o) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot listen on the loopback address";
        port_ = ntohs(a.sin_port);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    TelnetServer() : TelnetServer(Options{}) {}
    ~TelnetServer() { stop(); }

    // Passes the client's data to fd and fd's output to the client.
    void bridge(int fd) { bridge_ = fd; }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // Setting stop_ and kicking makes poll return at once instead of after its 1 s timeout; since
    // the descriptors are reset to -1 and the thread is no longer joinable, the destructor's
    // second call does nothing.
    void stop() {
        if (thread_.joinable()) {
            stop_ = true;
            kick();
            thread_.join();
        }
        for (int* fd : {&client_, &listen_, &wake_})
            if (*fd >= 0) ::close(*fd), *fd = -1;
    }

    std::string url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    // Bytes to the client as they stand (commands, or data already escaped).
    void sendRaw(const std::string& bytes) {
        {
            std::lock_guard<std::mutex> g(lock_);
            outbox_ += bytes;
        }
        kick();
    }
    void sendData(const std::string& data) { sendRaw(escapeIac(data)); }
    // Sends IAC SB 44 cmd value IAC SE; a value of 255 is doubled inside the body, so 0xff goes
    // out as two bytes.
    void sendComPort(uint8_t cmd, uint8_t value) {
        sendRaw(std::string{char(IAC), char(SB), char(kComPort), char(cmd), char(value)} +
                (value == IAC ? std::string(1, char(IAC)) : "") + std::string{char(IAC), char(SE)});
    }
    // Makes run() close the client after flushing the outbox; client_ then becomes -2, so no new
    // client is accepted.
    void dropClient() {
        drop_ = true;
        kick();
    }

    std::string data() const {
        std::lock_guard<std::mutex> g(lock_);
        return data_;
    }
    std::string raw() const {
        std::lock_guard<std::mutex> g(lock_);
        return raw_;
    }
    bool saw(uint8_t verb, uint8_t opt) const {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : commands_)
            if (c.first == verb && c.second == opt) return true;
        return false;
    }
    // Bodies of the client's subnegotiations of one option, in order.
    std::vector<std::string> subnegs(uint8_t opt) const {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> r;
        for (auto& s : subnegs_)
            if (s.first == opt) r.push_back(s.second);
        return r;
    }
    bool sawSubneg(uint8_t opt, const std::string& body) const {
        for (auto& s : subnegs(opt))
            if (s == body) return true;
        return false;
    }

  private:
    // Adds 1 to the eventfd counter; the descriptor is non-blocking, so this never waits, and a
    // failed write is ignored.
    void kick() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
    }
    // Loops over partial sends; MSG_NOSIGNAL turns a vanished peer into an error instead of
    // SIGPIPE, and on any error the rest is dropped. Only the server thread calls it.
    void sendNow(const std::string& bytes) {
        size_t done = 0;
        while (client_ >= 0 && done < bytes.size()) {
            const ssize_t n =
                ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Records what was asked, so that a later WILL or DO from the client gets no second DO or WILL
    // and negotiation cannot loop.
    void command(uint8_t verb, uint8_t opt) {
        sendNow(std::string{char(IAC), char(verb), char(opt)});
        (verb == DO ? sentDo_ : sentWill_)[opt] = true;
    }
    // The opening offers on accept; the client's answers reach onCommand through decode.
    void greet() {
        command(DO, kTtype);
        command(DO, kNaws);
        command(WILL, kEcho);
        command(WILL, kSga);
        command(DO, kSga);
        if (opt_.binary) {
            command(WILL, kBinary);
            command(DO, kBinary);
        }
        if (opt_.comPort) command(DO, kComPort);
    }
    // Options the client may enable on its side (its WILL gets DO); anything else gets DONT.
    bool takes(uint8_t opt) const {
        return opt == kSga || opt == kTtype || opt == kNaws || (opt == kBinary && opt_.binary) ||
               (opt == kComPort && opt_.comPort);
    }
    // Options the server enables on its side when asked with DO; anything else gets WONT.
    bool offers(uint8_t opt) const {
        return opt == kSga || opt == kEcho || (opt == kBinary && opt_.binary);
    }
    // Every command is recorded for saw(), and only WILL and DO get a reply. A WILL TTYPE that is
    // taken is followed by SB TTYPE SEND (1), which asks for the terminal name that arrives as an
    // IS body.
    void onCommand(uint8_t verb, uint8_t opt) {
        {
            std::lock_guard<std::mutex> g(lock_);
            commands_.push_back({verb, opt});
        }
        if (verb == WILL) {
            if (!takes(opt))
                command(DONT, opt);
            else if (!sentDo_[opt])
                command(DO, opt);
            if (opt == kTtype && takes(opt))
                sendNow(std::string{char(IAC), char(SB), char(kTtype), 1, char(IAC), char(SE)});
        } else if (verb == DO) {
            if (!offers(opt))
                command(WONT, opt);
            else if (!sentWill_[opt])
                command(WILL, opt);
        }
    }
    // Byte-level state machine: 0 plain data, 1 after IAC, 2 waiting for the option of WILL to
    // DONT, 3 waiting for the subnegotiation option, 4 inside its body, 5 after an IAC in the
    // body. The state persists across calls, so a command split between two reads still decodes.
    void decode(const uint8_t* p, size_t n) {
        std::string data;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            switch (state_) {
                case 0:
                    // Outside binary mode a NUL right after CR is dropped, as NVT sends a bare CR
                    // as CR NUL: "a\r\0b" yields "a\rb". lastCr_ survives across calls for a pair
                    // split between reads.
                    if (b == IAC)
                        state_ = 1;
                    else if (!(b == 0 && lastCr_ && !opt_.binary))
                        data.push_back(char(b));
                    lastCr_ = b == '\r';
                    break;
                case 1:
                    state_ = 0;
                    // IAC IAC yields one data 255; any other command byte, such as NOP or GA, is
                    // dropped and the state returns to 0.
                    if (b == IAC)
                        data.push_back(char(IAC));
                    else if (b >= WILL && b <= DONT)
                        verb_ = b, state_ = 2;
                    else if (b == SB)
                        state_ = 3;
                    break;
                case 2:
                    onCommand(verb_, b);
                    state_ = 0;
                    break;
                case 3:
                    sbOpt_ = b;
                    sb_.clear();
                    state_ = 4;
                    break;
                case 4:
                    if (b == IAC)
                        state_ = 5;
                    else
                        sb_.push_back(char(b));
                    break;
                case 5:
                    // IAC IAC inside a body is a literal 255; any other byte after IAC, normally
                    // SE, ends the body and records it.
                    if (b == IAC) {
                        sb_.push_back(char(IAC));
                        state_ = 4;
                    } else {
                        std::lock_guard<std::mutex> g(lock_);
                        subnegs_.push_back({sbOpt_, sb_});
                        state_ = 0;
                    }
                    break;
            }
        }
        // Decoded data goes to the bridged program and is also kept in data_ for the test; a
        // failed write drops the rest for the program only.
        if (data.empty()) return;
        if (bridge_ >= 0) {
            size_t done = 0;
            while (done < data.size()) {
                const ssize_t w = ::write(bridge_, data.data() + done, data.size() - done);
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        data_ += data;
    }
    // One loop serves everything: wake-ups, then the outbox, then accept or client input, then
    // output from the bridged program.
    void run() {
        while (!stop_) {
            pollfd fds[3] = {{wake_, POLLIN, 0},
                             {client_ >= 0 ? client_ : listen_, POLLIN, 0},
                             {client_ >= 0 ? bridge_ : -1, POLLIN, 0}};
            // A failed poll, such as EINTR, simply tries again.
            if (::poll(fds, 3, 1000) < 0) continue;
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wake_, &v, sizeof v);
            }
            // What the test asked for waits until there is a client.
            if (client_ >= 0) {
                std::string out;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    out.swap(outbox_);
                }
                sendNow(out);
                // Closed after the outbox has been flushed, so data queued before dropClient still
                // reaches the client.
                if (drop_) {
                    ::close(client_);
                    client_ = -2;  // no second client
                }
            }
            // The continue skips reading this round; the new client's input is picked up on the
            // next poll.
            if (client_ == -1 && (fds[1].revents & POLLIN)) {
                client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client_ >= 0) greet();
                kick();  // anything the test asked for meanwhile
                continue;
            }
            // POLLHUP is included so a peer that closed is noticed; recv then returns 0 and the
            // client is marked gone.
            if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
                uint8_t buf[8192];
                const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(client_);
                    client_ = -2;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(lock_);
                    raw_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                }
                decode(buf, static_cast<size_t>(n));
            }
            // The program's output is escaped so any 255 it writes reaches the client as data.
            if (client_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
                char buf[8192];
                const ssize_t n = ::read(bridge_, buf, sizeof buf);
                if (n <= 0) {
                    // Only stops polling it; the descriptor stays open for its owner to close.
                    bridge_ = -1;  // the program ended
                    continue;
                }
                sendNow(escapeIac(std::string(buf, static_cast<size_t>(n))));
            }
        }
    }

    Options opt_;
    int listen_ = -1, wake_ = -1, client_ = -1, bridge_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false}, drop_{false};
    // Indexed by option byte: set once DO (sentDo_) or WILL (sentWill_) has gone out for that
    // option.
    bool sentDo_[256] = {}, sentWill_[256] = {};
    int state_ = 0;
    uint8_t verb_ = 0, sbOpt_ = 0;
    bool lastCr_ = false;
    std::string sb_;
    // Guards outbox_, data_, raw_, commands_ and subnegs_, which the test thread and server thread
    // share; the negotiation state is touched only by the server thread.
    mutable std::mutex lock_;
    std::string outbox_, data_, raw_;
    std::vector<std::pair<uint8_t, uint8_t>> commands_;
    std::vector<std::pair<uint8_t, std::string>> subnegs_;
};

// A free TCP port on the loopback address (for a server that wants one given).
uint16_t freePort() {
    // Binds port 0 to learn a free port, then closes the socket, so nothing listens there at
    // return.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// n bytes from the port, as they arrive (fewer when they stop coming).
std::string takeBytes(PortHandle h, size_t n) {
    std::string got;
    waitFor(
        [&] {
            const size_t k = std::min<size_t>(static_cast<size_t>(std::max(PortInUsed(h), 0)),
                                              std::min<size_t>(1024, n - got.size()));
            uint8_t buf[1024];
            if (k > 0 && PortGetBlock(h, buf, static_cast<uint16_t>(k)) >= 0)
                got.append(reinterpret_cast<char*>(buf), k);
            return got.size() >= n;
        },
        10000);
    return got;
}

class NetDevice : public ::testing::Test {
  protected:
    // The connect timeout is reset both here and in TearDown, because some tests shorten it.
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
        setNetworkConnectTimeout(30000);
    }
    void TearDown() override {
        if (h_) PortClose(h_);
        setNetworkConnectTimeout(30000);
    }
    // The network address goes where a device name would; 8192-byte buffers, 19200 baud, no
    // parity, 8 data bits, 1 stop bit.
    int32_t open(const std::string& name) {
        return PortOpen(h_, 0, name.c_str(), 8192, 8192, 19200, kParityNone, 8, 1);
    }
    // Waits up to 10 s for the state to leave connecting, then requires that it ended up connected
    // rather than in an error.
    bool connected() {
        return waitFor([&] { return PortNetworkState(h_) != kNetConnecting; }, 10000) &&
               PortNetworkState(h_) == kNetConnected;
    }
    // The size is cast to uint16_t, so a block must stay under 65536 bytes.
    void put(const std::string& s) {
        ASSERT_EQ(PortPutBlock(h_, reinterpret_cast<const uint8_t*>(s.data()),
                               static_cast<uint16_t>(s.size())),
                  0);
    }
    std::string get(size_t n) { return takeBytes(h_, n); }
    PortHandle h_ = 0;
};

// A telnet address without a port gets 23, and an IPv6 host is written in brackets.
TEST_F(NetDevice, AddressesAreParsedAndBadOnesRefusedAtOpen) {
    NetAddress a;
    ASSERT_TRUE(parseNetworkAddress("telnet://bbs.example.org", &a));
    EXPECT_EQ(a.kind, NetKind::Telnet);
    EXPECT_EQ(a.port, 23);
    ASSERT_TRUE(parseNetworkAddress("RFC2217://[::1]:4001/", &a));
    EXPECT_EQ(a.kind, NetKind::Rfc2217);
    EXPECT_EQ(a.host, "::1");
    EXPECT_EQ(networkHostPort(a), "[::1]:4001");
    // Rejected: tcp or rfc2217 without a port, an empty host, port 0 or 65536, a non-numeric port,
    // bare colons in the host, and an unclosed bracket. Opening any of them fails before a handle
    // is made, so h_ stays 0.
    for (const char* bad : {"tcp://127.0.0.1", "rfc2217://host", "telnet://:23", "tcp://h:0",
                            "tcp://h:65536", "tcp://h:2x", "telnet://a:b:c", "tcp://[::1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseNetworkAddress(bad, nullptr));
        EXPECT_EQ(open(bad), ecNetBadAddress);
        EXPECT_EQ(h_, 0);
    }
    EXPECT_NE(errorMessage(ecNetBadAddress), "");
}

TEST_F(NetDevice, TelnetNegotiatesAndCarriesEveryByteBothWays) {
    setNetworkTerminal("VT100", 132, 43);
    TelnetServer server;
    server.start();
    ASSERT_EQ(open(server.url("telnet")), 0);
    ASSERT_TRUE(connected());
    EXPECT_TRUE(waitFor([&] { return PortDCD(h_) == 1; }));
    EXPECT_EQ(PortCTS(h_), 1);
    EXPECT_EQ(PortDSR(h_), 1);

    // The TTYPE body is IS (0) followed by the name.
    EXPECT_TRUE(waitFor([&] { return server.sawSubneg(kTtype, std::string("\0VT100", 6)); }));
    // NAWS sends width then height as 16-bit big-endian values: 132 is 0x0084 and 43 is 0x002b.
    EXPECT_TRUE(server.sawSubneg(kNaws, std::string("\0\x84\0\x2b", 4)));
    for (auto [verb, opt] : std::vector<std::pair<uint8_t, uint8_t>>{
             {WILL, kBinary}, {DO, kBinary}, {DO, kSga}, {WILL, kSga}, {DO, kEcho}})
        EXPECT_TRUE(server.saw(verb, opt)) << int(verb) << " " << int(opt);

    const std::string bytes = allBytes();
    put(bytes);
    // In binary mode every 255 is escaped on the way out and nothing is added or dropped, so the
    // data must come through exactly.
    EXPECT_TRUE(waitFor([&] { return server.data().size() >= bytes.size(); }));
    EXPECT_TRUE(server.data() == bytes);
    server.sendData(bytes);
    EXPECT_TRUE(get(bytes.size()) == bytes);

    // A new window size goes at once.
    setNetworkTerminal("VT100", 100, 30);
    // 100 is 0x0064 and 30 is 0x001e, sent while connected, without reopening.
    EXPECT_TRUE(waitFor([&] { return server.sawSubneg(kNaws, std::string("\0\x64\0\x1e", 4)); }));
}

TEST_F(NetDevice, WithoutBinaryModeCarriageReturnsTravelAsNvtSays) {
    TelnetServer server(TelnetServer::Options{.binary = false});
    server.start();
    ASSERT_EQ(open(server.url("telnet")), 0);
    ASSERT_TRUE(connected());
    // Without binary mode a CR not followed by LF goes out as CR NUL, and 255 is still doubled:
    // these 6 bytes become 9 on the wire.
    put(std::string("a\rb\r\n\xff", 6));
    EXPECT_TRUE(waitFor([&] { return server.data().size() >= 6; }));
    EXPECT_EQ(server.data(), std::string("a\rb\r\n\xff", 6));
    EXPECT_NE(server.raw().find(std::string("a\r\0b\r\0\n\xff\xff", 9)), std::string::npos);
    // Incoming CR NUL is stripped to CR, so 7 raw bytes arrive as 6.
    server.sendRaw(std::string("x\r\0y\r\nz", 7));
    EXPECT_EQ(get(6), "x\ry\r\nz");
}

TEST_F(NetDevice, RawTcpLeavesBytesAlone) {
    TelnetServer server(TelnetServer::Options{.binary = true});
    server.start();
    ASSERT_EQ(open(server.url("tcp")), 0);
    ASSERT_TRUE(connected());
    // These bytes are IAC WILL ECHO; the server's decoder records them as a command only if the
    // client did not escape them.
    put("\xff\xfb\x01");
    EXPECT_TRUE(waitFor([&] { return server.raw().size() >= 3; }));
    // Sent as they stand: to the server they are a command, not data.
    EXPECT_EQ(server.raw().substr(0, 3), "\xff\xfb\x01");
    EXPECT_TRUE(server.saw(WILL, kEcho));
}

TEST_F(NetDevice, FailedAndDroppedConnectionsSayWhy) {
    struct Case {
        const char* what;
        std::string address;
        int32_t error;
    };
    // Refusal comes from the closed port; the second case needs a name that cannot resolve, and is
    // allowed 20 s for the resolver.
    const uint16_t closed = freePort();  // nothing listens there
    for (const Case& c :
         {Case{"refused", "telnet://127.0.0.1:" + std::to_string(closed), ecNetRefused},
          Case{"no such host", "tcp://no..such..host:23", ecNetNoHost}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(open(c.address), 0);  // the open itself never waits
        EXPECT_TRUE(waitFor([&] { return PortNetworkState(h_) != kNetConnecting; }, 20000));
        EXPECT_EQ(PortNetworkState(h_), c.error);
        EXPECT_EQ(PortDCD(h_), 0);
        EXPECT_EQ(PortClose(h_), 0);
        // Already closed, so TearDown must not close it again.
        h_ = 0;
        EXPECT_NE(errorMessage(c.error), "");
    }

    // Dropped by the far end: carrier falls and the line is reported lost.
    TelnetServer server;
    server.start();
    ASSERT_EQ(open(server.url("telnet")), 0);
    ASSERT_TRUE(connected());
    EXPECT_TRUE(waitFor([&] { return PortDCD(h_) == 1; }));
    server.dropClient();
    // The drop shows up three ways: the network state, carrier, and a line error; after it,
    // PortPutBlock fails with ecPutBlockFail.
    EXPECT_TRUE(waitFor([&] { return PortNetworkState(h_) == ecNetDropped; }));
    EXPECT_TRUE(waitFor([&] { return PortDCD(h_) == 0; }));
    EXPECT_TRUE(waitFor([&] { return PortLineError(h_) == leDeviceLost; }));
    EXPECT_EQ(PortPutBlock(h_, reinterpret_cast<const uint8_t*>("x"), 1), ecPutBlockFail);
}

TEST_F(NetDevice, SlowConnectTimesOutAndCloseCancelsIt) {
    // A listener whose queue is full: further connections hang in the SYN.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 0), 0);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string address = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    ::usleep(100000);

    // With 600 ms allowed, the open returns at once in the connecting state and ends in
    // ecNetTimeout.
    setNetworkConnectTimeout(600);
    ASSERT_EQ(open(address), 0);
    EXPECT_EQ(PortNetworkState(h_), kNetConnecting);
    EXPECT_TRUE(waitFor([&] { return PortNetworkState(h_) != kNetConnecting; }, 10000));
    EXPECT_EQ(PortNetworkState(h_), ecNetTimeout);
    EXPECT_EQ(PortClose(h_), 0);
    h_ = 0;

    // Closed while connecting: the close does not wait for the network.
    setNetworkConnectTimeout(60000);
    // A 60 s timeout, yet the close must return within 5 s, so it cannot be waiting out the
    // connect.
    ASSERT_EQ(open(address), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PortClose(h_), 0);
    h_ = 0;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    for (int f : fillers) ::close(f);
    ::close(s);
}

TEST_F(NetDevice, ServedSerialPortTakesSettingsAndReportsItsLines) {
    TelnetServer server(TelnetServer::Options{.comPort = true});
    server.start();
    ASSERT_EQ(open(server.url("rfc2217")), 0);
    ASSERT_TRUE(connected());
    auto sawCom = [&](std::string body) {
        return waitFor([&] { return server.sawSubneg(kComPort, body); });
    };
    // The settings given at open go once the server takes the option.
    EXPECT_TRUE(sawCom(std::string("\x01\0\0\x4b\0", 5)));  // 19200
    // In the serial-port option the first body byte is the command and the rest its value; at
    // 19200 the baud rate goes as four big-endian bytes, 0x00004B00.
    EXPECT_TRUE(sawCom("\x02\x08"));
    EXPECT_TRUE(sawCom("\x03\x01"));
    EXPECT_TRUE(sawCom("\x04\x01"));
    EXPECT_TRUE(sawCom(std::string("\x0b\xff", 2)));  // every modem line, please

    // Traced from this call: 1200 is 0x000004B0, 7 data bits go as 7, even parity as 3, and 2 stop
    // bits as 2.
    ASSERT_EQ(PortSetLine(h_, 1200, kParityEven, 7, 2), 0);
    EXPECT_TRUE(sawCom(std::string("\x01\0\0\x04\xb0", 5)));
    EXPECT_TRUE(sawCom("\x02\x07"));
    EXPECT_TRUE(sawCom("\x03\x03"));
    EXPECT_TRUE(sawCom("\x04\x02"));
    // Command 5 carries the control value: DTR off gives 9, RTS off 12, DTR on 8, RTS on 11.
    ASSERT_EQ(PortSetDTR(h_, false), 0);
    EXPECT_TRUE(sawCom("\x05\x09"));
    ASSERT_EQ(PortSetRTS(h_, false), 0);
    EXPECT_TRUE(sawCom("\x05\x0c"));
    ASSERT_EQ(PortSetDTR(h_, true), 0);
    EXPECT_TRUE(sawCom("\x05\x08"));
    ASSERT_EQ(PortSetRTS(h_, true), 0);
    EXPECT_TRUE(sawCom("\x05\x0b"));
    // Hardware flow sends values 3 and 16; the software flow below sends 2 and 15, and a break
    // sends 5, then 6 when it ends.
    ASSERT_EQ(PortSetHWFlow(h_, 6000, 1000, 2 | 8), 0);
    EXPECT_TRUE(sawCom("\x05\x03"));
    EXPECT_TRUE(sawCom("\x05\x10"));
    ASSERT_EQ(PortClearHWFlow(h_), 0);
    ASSERT_EQ(PortSetSWFlow(h_, 6000, 1000, 1 | 2), 0);
    EXPECT_TRUE(sawCom("\x05\x02"));
    EXPECT_TRUE(sawCom("\x05\x0f"));
    ASSERT_EQ(PortSendBreak(h_, 1, false), 0);
    EXPECT_TRUE(sawCom("\x05\x05"));
    EXPECT_TRUE(sawCom("\x05\x06"));

    // The far port's lines replace the connection's own.
    server.sendComPort(107, 0x30);  // CTS and DSR, no carrier
    // The server's replies use the client's command plus 100: 107 carries modem lines, with 0x10
    // CTS and 0x20 DSR.
    EXPECT_TRUE(waitFor([&] { return PortDCD(h_) == 0; }));
    EXPECT_EQ(PortCTS(h_), 1);
    server.sendComPort(107, 0x80 | 0x08);  // carrier, CTS and DSR gone
    EXPECT_TRUE(waitFor([&] { return PortDCD(h_) == 1; }));
    EXPECT_EQ(PortCTS(h_), 0);
    EXPECT_EQ(PortDSR(h_), 0);
    PortRI(h_);
    server.sendComPort(107, 0x80 | 0x40);
    EXPECT_TRUE(waitFor([&] { return (PortModemStatus(h_, 0xFF) & msRing) != 0; }));
    server.sendComPort(107, 0x80 | 0x04);
    EXPECT_TRUE(waitFor([&] { return PortRI(h_) == 1; }));
    // A break the far port saw.
    server.sendComPort(106, 0x10);
    EXPECT_TRUE(waitFor([&] { return PortLineBreak(h_) == 1; }));
    // Data with IAC bytes still travels whole.
    const std::string bytes = allBytes();
    // Data with 255 bytes must still arrive whole while the option is active alongside it.
    server.sendData(bytes);
    EXPECT_TRUE(get(bytes.size()) == bytes);
}

// Runs TVX_BINARY with args, with stdin and stdout on /dev/null and stderr in errFile, and polls
// every 20 ms for up to 120000 ms (6000 rounds).
int runTvx(const std::vector<std::string>& args, const std::string& errFile) {
    std::vector<std::string> all = {TVX_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // A failed exec exits with 127.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    for (int waited = 0; waited < 120000; waited += 20) {
        // Returns the exit status, or 128 if the process died by a signal; after the deadline it
        // is killed and -1 is returned.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        ::usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}
// mkdir errors, such as the directory already existing, are ignored.
std::string makeDir(const TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    ::mkdir(path.c_str(), 0755);
    return path;
}

// lrzsz behind the test's telnet server, and tvx at our end: every byte
// value, IAC above all, must come through a Zmodem and a Ymodem transfer.
class NetTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!havePeer("sz") || !havePeer("rz") || !havePeer("sb")) GTEST_SKIP() << "no lrzsz";
        platform::setMainThread();
    }
    // 40000 bytes of 0xff, with every 97th byte set to the low byte of its index: 0, 97, 194, then
    // 291 becomes 35.
    static std::string iacFile() {
        std::string data(40000, '\xff');
        for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>(i);
        return data;
    }
};

std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(NetTransfer, IacFilesCrossTelnetBothWays) {
    TempDir dir;
    const std::string data = iacFile();
    { std::ofstream(dir.file("iac.bin"), std::ios::binary) << data; }
    struct Run {
        const char* protocol;
        std::vector<std::string> peer;  // sends iac.bin
    };
    for (const Run& r :
         {Run{"zmodem", {"sz", "-q", "iac.bin"}}, Run{"ymodem", {"sb", "-q", "iac.bin"}}}) {
        // Each protocol gets a new socket pair and server, because a server takes only one client.
        SCOPED_TRACE(r.protocol);
        int sv[2];
        // sv[0] is bridged to the server; sv[1] is given to the lrzsz peer.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        TelnetServer server;
        server.bridge(sv[0]);
        server.start();
        Peer peer(r.peer, dir.file("."), sv[1]);
        ::close(sv[1]);
        const std::string out = makeDir(dir, std::string("in-") + r.protocol);
        EXPECT_EQ(runTvx({"receive", "-p", r.protocol, "-d", server.url("telnet"), "-o", out},
                         dir.file("err.txt")),
                  0)
            << readAll(dir.file("err.txt"));
        // Compares with == inside EXPECT_TRUE, so a 40000-byte mismatch is reported without
        // printing both strings.
        EXPECT_TRUE(readAll(out + "/iac.bin") == data);
        peer.wait(5000);
        server.stop();
        ::close(sv[0]);
    }
    // And from us to rz.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    TelnetServer server;
    server.bridge(sv[0]);
    server.start();
    const std::string out = makeDir(dir, "to-rz");
    Peer peer({"rz", "-q"}, out, sv[1]);
    ::close(sv[1]);
    EXPECT_EQ(runTvx({"send", "-p", "zmodem", "-d", server.url("telnet"), dir.file("iac.bin")},
                     dir.file("err.txt")),
              0)
        << readAll(dir.file("err.txt"));
    EXPECT_EQ(peer.wait(20000), 0);
    EXPECT_TRUE(readAll(out + "/iac.bin") == data);
    server.stop();
    ::close(sv[0]);
}

TEST_F(NetTransfer, ScriptsRunOverTelnet) {
    TempDir dir;
    { std::ofstream(dir.file("s.scr")) << "SEND 'ping^M'\nWAIT pong 182\n"; }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    TelnetServer server;
    server.bridge(sv[0]);
    // The script sends "ping" and CR (^M), then waits for "pong".
    server.start();
    // The host: takes "ping" and its CR, answers.
    Peer host({"sh", "-c", "head -c 5 >/dev/null; echo pong; sleep 2"}, dir.file("."), sv[1]);
    ::close(sv[1]);
    EXPECT_EQ(
        runTvx({"script", "-d", server.url("telnet"), dir.file("s.scr")}, dir.file("err.txt")), 0)
        << readAll(dir.file("err.txt"));
    // The first five bytes must be "ping" followed by one CR, which is all the host reads.
    EXPECT_EQ(server.data().substr(0, 5), "ping\r");
    server.stop();
    ::close(sv[0]);
}

TEST_F(NetTransfer, TvxSaysWhyANetworkLineFailed) {
    TempDir dir;
    // A port with nothing listening, so tvx must exit with 1 and name both the address and the
    // refusal message on stderr.
    const std::string address = "telnet://127.0.0.1:" + std::to_string(freePort());
    EXPECT_EQ(runTvx({"receive", "-p", "zmodem", "-d", address}, dir.file("err.txt")), 1);
    const std::string err = readAll(dir.file("err.txt"));
    EXPECT_NE(err.find(address), std::string::npos) << err;
    EXPECT_NE(err.find(errorMessage(ecNetRefused)), std::string::npos) << err;
}

// ser2net serving a pty of the test's own on the loopback address.
class Ser2net : public ::testing::Test {
  protected:
    // The pty slave is the serial device ser2net serves; the test reads and writes its far end
    // through master_.
    void SetUp() override {
        if (!havePeer("ser2net")) GTEST_SKIP() << "ser2net is not installed";
        platform::setMainThread();
        installLinuxDevice();
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) FAIL() << "openpty";
        path_ = ttyname(slave_);
        port_ = freePort();
        // The accepter serves the serial-port telnet option on the loopback port; the connector
        // opens the slave path at 9600 8N1.
        std::ofstream(dir_.file("ser2net.yaml"))
            << "connection: &line\n"
            << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
            << "  connector: serialdev," << path_ << ",9600n81,local\n";
        pid_ = fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // The ser2net child gets /dev/null for all three standard descriptors; 127 means it
            // could not be run.
            const std::string cfg = dir_.file("ser2net.yaml"), pid = dir_.file("ser2net.pid");
            ::execlp("ser2net", "ser2net", "-n", "-d", "-c", cfg.c_str(), "-P", pid.c_str(),
                     nullptr);
            ::_exit(127);
        }
        // Ready once it takes connections.
        const bool up = waitFor([&] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            return ok;
        });
        // Probing with plain connects means ser2net is accepting before any test opens its port.
        ASSERT_TRUE(up) << "ser2net did not start";
        // Let it see the probe go before the real client comes.
        ::usleep(200000);
    }
    // The handle is closed before ser2net is stopped and reaped, and the pty descriptors are
    // closed last.
    void TearDown() override {
        if (h_) PortClose(h_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    TempDir dir_;
    int master_ = -1, slave_ = -1;
    std::string path_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    PortHandle h_ = 0;
};

TEST_F(Ser2net, LineSettingsReachThePtyAndDataPasses) {
    ASSERT_EQ(PortOpen(h_, 0, url().c_str(), 8192, 8192, 9600, kParityNone, 8, 1), 0);
    ASSERT_TRUE(waitFor([&] { return PortNetworkState(h_) != kNetConnecting; }, 10000));
    ASSERT_EQ(PortNetworkState(h_), kNetConnected);
    // The far port's lines come back (a pty has none: all of them low).
    EXPECT_TRUE(waitFor([&] { return PortDCD(h_) == 0; }));
    EXPECT_EQ(PortCTS(h_), 0);

    // A pty keeps the speed and the stop bits (it has no parity or data size).
    ASSERT_EQ(PortSetLine(h_, 38400, kParityNone, 8, 2), 0);
    // Each new setting is checked on the slave itself with tcgetattr: the output speed and CSTOPB.
    EXPECT_TRUE(waitFor([&] {
        termios t{};
        return tcgetattr(slave_, &t) == 0 && cfgetospeed(&t) == B38400 && (t.c_cflag & CSTOPB);
    }));
    ASSERT_EQ(PortSetLine(h_, 115200, kParityNone, 8, 1), 0);
    EXPECT_TRUE(waitFor([&] {
        termios t{};
        return tcgetattr(slave_, &t) == 0 && cfgetospeed(&t) == B115200 && !(t.c_cflag & CSTOPB);
    }));

    const std::string bytes = allBytes();
    ASSERT_EQ(PortPutBlock(h_, reinterpret_cast<const uint8_t*>(bytes.data()),
                           static_cast<uint16_t>(bytes.size())),
              0);
    std::string got;
    // Reads the pty master until the whole block has passed through ser2net.
    waitFor([&] {
        char buf[1024];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return got.size() >= bytes.size();
    });
    EXPECT_TRUE(got == bytes);
    // The same block goes back the other way, from the pty to the port.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::string back = takeBytes(h_, bytes.size());
    EXPECT_TRUE(back == bytes);
}

TEST_F(Ser2net, ZmodemThroughTheServedPort) {
    if (!havePeer("sz")) GTEST_SKIP() << "no lrzsz";
    // 30000 bytes of 0xff with every 13th byte set to the low byte of i * 7: 0, 91, 182, then 273
    // becomes 17.
    std::string data(30000, '\xff');
    for (size_t i = 0; i < data.size(); i += 13) data[i] = static_cast<char>(i * 7);
    { std::ofstream(dir_.file("line.bin"), std::ios::binary) << data; }
    // sz at the pty's far end; tvx on the network.
    ::close(slave_);
    // ser2net opens the slave by its path for itself; the test's descriptor is dropped, and the -1
    // stops TearDown from closing it again.
    slave_ = -1;
    Peer peer({"sz", "-q", "line.bin"}, dir_.file("."), master_);
    const std::string out = makeDir(dir_, "in");
    const int rc =
        runTvx({"receive", "-p", "zmodem", "-d", url(), "-o", out}, dir_.file("err.txt"));
    EXPECT_EQ(rc, 0) << readAll(dir_.file("err.txt"));
    EXPECT_TRUE(readAll(out + "/line.bin") == data);
    peer.wait(5000);
}

}  // namespace
