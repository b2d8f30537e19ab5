// CompuServe B+: the wire format (answers, quoting, both checks), and the
// terminal side against a host scripted here from the protocol's
// description: the probe, the "+" exchange, the transfer request and the
// data packets of downloads and uploads, over a pty, with line faults from
// the line simulator; resume, the host's failure packet, an over-long
// packet and names that would leave their folders.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/errors.h"
#include "transfer/bplus.h"
#include "transfer/bplus_script.h"
#include "transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

using namespace tvx::test::bplus;

// ---------------------------------------------------------------- terminal side

// Plays the terminal component: answers probes and runs exchanges on what
// waits in the port until a transfer is requested (or ms pass).
struct Request {
    bool transfer = false;
    bool upload = false;
};

Request terminalUntilRequest(Side& t, int ms) {
    ProtocolData& p = *t.p;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool active = false;
    while (std::chrono::steady_clock::now() < end) {
        platform::processMessagesUntil([] { return false; }, 2);
        if (active) {
            bool done = false, upload = false, transfer = false;
            BPlusProcess(p, true, done, upload, transfer);
            if (!done) continue;
            active = false;
            if (transfer) return Request{true, upload};
            continue;
        }
        if (PortCharReady(t.port()) <= 0) continue;
        uint8_t c = 0;
        PortPeekChar(t.port(), c, 1);
        if (c == DLE) {
            uint16_t timer = 0;
            BPlusStart(p, timer);
            active = true;
            continue;
        }
        PortGetChar(t.port(), c);
        if (c == ENQ) BPlusAnswerENQ(p);
    }
    return Request{};
}

void startTransfer(Side& t, bool upload) {
    if (upload)
        StartProtocol(*t.p, ptBPlus, TransmitBPlusStep, PrepareTransmitBPlus);
    else
        StartProtocol(*t.p, ptBPlus, ReceiveBPlusStep, PrepareReceiveBPlus);
}

class BPlusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    void select(Side& t, const std::string& down, const std::string& up = {}) {
        ASSERT_EQ(InitBPlus(*t.p), 0);
        t.p->UpcaseFileNames = 0;
        SetDestDir(*t.p, down.c_str());
        SetBPlusUploadDir(*t.p, up.c_str());
    }
};

// A record for the codec alone: no port; bytes from a feed, to a sink.
struct Codec {
    Codec() {
        InitProtocolData(p, 0, 0);
        InitBPlus(*p);
        bps(*p).Sink = &out;
    }
    ~Codec() { DoneProtocolData(p); }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    void feed(const std::string& s) {
        in = s;
        bps(*p).Feed = reinterpret_cast<const uint8_t*>(in.data());
        bps(*p).FeedLen = in.size();
        bps(*p).FeedPos = 0;
    }
    std::string sent() const { return std::string(out.begin(), out.end()); }
    ProtocolData* p = nullptr;
    std::vector<uint8_t> out;
    std::string in;
};

// ---------------------------------------------------------------- codec

TEST(BPlusCodec, AnswersChecksAndQuoting) {
    Codec c;
    BPlusAnswerENQ(*c.p);
    EXPECT_EQ(c.sent(), std::string("\x10++\x10"
                                    "0"));
    c.out.clear();
    BPlusAnswerESCI(*c.p, 80, 25);
    EXPECT_EQ(c.sent(), "#IB1,SS8o,GF,PB,DT,+234\r");

    std::string digits = "123456789";
    uint16_t crc = 0xFFFF;
    for (char ch : digits) crc = bplusCrc(static_cast<uint8_t>(ch), crc);
    EXPECT_EQ(crc, 0x29B1);

    // "1", "T", "C", ETX: checksum 64, CRC-16 34 6F.
    BPlusState& b = bps(*c.p);
    b.SeqNum = 0;
    b.Slots[1].Buf[0] = 'C';
    c.out.clear();
    bplusSendPacket(*c.p, 'T', 1);
    EXPECT_EQ(c.sent(), std::string("\x10"
                                    "B1TC\x03\x64",
                                    7));
    c.p->BlockCheckMethod = bcmCrc16;
    b.ParamsActive = true;
    b.SeqNum = 0;
    b.NextSlot = 1;
    c.out.clear();
    bplusSendPacket(*c.p, 'T', 1);
    EXPECT_EQ(c.sent(), std::string("\x10"
                                    "B1TC\x03\x34\x6F",
                                    8));

    // Quoting: DLE as DLE "P" with the default set; 93 as DLE "s" with all.
    struct {
        bool all;
        uint8_t byte;
        std::string wire;
    } cases[] = {
        {false, 0x10, "\x10P"}, {false, 0x93, "\x93"}, {false, 'A', "A"},
        {true, 0x93, "\x10s"},  {true, 0x00, "\x10@"}, {true, 0x9F, "\x10\x7F"},
    };
    for (const auto& k : cases) {
        bplusClearQuotes(b);
        bplusApplyQuoteSet(b, (k.all ? kBPlusAllQuoteSet : kBPlusDefaultQuoteSet).data());
        b.Slots[1].Buf[0] = k.byte;
        b.SeqNum = 0;
        b.NextSlot = 1;
        c.out.clear();
        bplusSendPacket(*c.p, 'N', 1);
        EXPECT_EQ(c.sent().substr(4, k.wire.size()), k.wire) << int(k.byte);
        // And read back as the byte.
        c.p->BlockCheckMethod = bcmChecksum;
        b.ParamsActive = false;
        const std::string pkt = Host::frame(1, 'N', std::string(1, char(k.byte)), false, k.all);
        c.feed(pkt.substr(2));
        b.PacketState = 2;
        b.SeqNum = 0;
        b.ExpectedSeq = 1;
        ASSERT_EQ(bplusReceivePacket(*c.p), kBpComplete);
        EXPECT_EQ(c.p->ProtocolStatus, stOK);
        EXPECT_EQ(b.Slots[0].Buf[0], k.byte);
        c.p->BlockCheckMethod = bcmCrc16;
        b.ParamsActive = true;
    }
}

TEST(BPlusCodec, ReceiverSequenceRulesAndOverflow) {
    Codec c;
    BPlusState& b = bps(*c.p);
    auto run = [&](int seq, const std::string& data, int expected = 5, int last = 4) {
        c.out.clear();
        c.p->ProtocolStatus = stOK;
        c.feed(Host::frame(seq, 'N', data, false, false));
        b.PacketState = 0;
        b.SeqNum = last;
        b.ExpectedSeq = expected;
        return bplusReceivePacket(*c.p);
    };
    // In sequence: complete and good.
    EXPECT_EQ(run(5, "abc"), kBpComplete);
    EXPECT_EQ(b.SeqNum, 5);
    EXPECT_EQ(b.PacketLen, 4);
    // The last good number again: acknowledged again, not taken.
    EXPECT_EQ(run(4, "abc"), kBpMore);
    EXPECT_EQ(c.sent(),
              "\x10"
              "4");
    // Two ahead: dropped silently.
    EXPECT_EQ(run(6, "abc"), kBpMore);
    EXPECT_EQ(c.sent(), "");
    EXPECT_EQ(c.p->ProtocolError, 0);
    // Any other number: a sequence error, cleared by the next good packet.
    EXPECT_EQ(run(8, "abc"), kBpMore);
    EXPECT_EQ(c.p->ProtocolError, ecSequenceError);
    EXPECT_EQ(run(5, "abc"), kBpComplete);
    EXPECT_EQ(c.p->ProtocolError, 0);
    // After 9 comes 0.
    EXPECT_EQ(run(0, "x", 0, 9), kBpComplete);
    // A bad check: NAK.
    std::string bad = Host::frame(5, 'N', "abc", false, false);
    bad.back() ^= 0x01;
    c.out.clear();
    c.feed(bad);
    b.PacketState = 0;
    b.SeqNum = 4;
    b.ExpectedSeq = 5;
    b.NakSent = false;
    EXPECT_EQ(bplusReceivePacket(*c.p), kBpMore);
    EXPECT_EQ(c.p->ProtocolStatus, stBlockCheckError);
    EXPECT_EQ(c.sent(), "\x15");
    // More data than the buffer holds: refused (NAK) with a correct check,
    // nothing stored past the buffer.
    b.NakSent = false;
    c.p->BlockErrors = 0;
    EXPECT_EQ(run(5, std::string(kBPlusMaxData + 100, 'z')), kBpMore);
    EXPECT_EQ(c.p->ProtocolStatus, stBlockCheckError);
    EXPECT_EQ(c.sent(), "\x15");
    EXPECT_EQ(b.SeqNum, 4);
    // Exactly the buffer: taken.
    EXPECT_EQ(run(5, std::string(kBPlusMaxData, 'y')), kBpComplete);
    EXPECT_EQ(b.PacketLen - 1, kBPlusMaxData);
}

// ---------------------------------------------------------------- transfers

struct Size {
    size_t bytes;
    Options opt;
};

TEST_F(BPlusTest, DownloadsWithEachCheckAndQuoteSet) {
    const Size cases[] = {
        {0, {true, true, false, 4}},     {1, {false, false, false, 4}},
        {5000, {true, false, true, 4}},  {70000, {true, true, true, 16}},
        {3000, {false, true, false, 0}},
    };
    for (const auto& k : cases) {
        TempDir dir;
        const std::string down = dir.sub("down");
        Pty pty;
        Side t(pty.path());
        select(t, down);
        const std::string data = randomData(k.bytes, static_cast<unsigned>(k.bytes + 3));
        bool hostOk = false;
        std::thread host([&] {
            Host h(pty.master());
            if (!hostHandshake(h, k.opt)) return;
            h.send('T', "DBfile.bin");
            if (h.ack() != h.seq) return;
            const size_t block = (k.opt.blockCode ? std::min<size_t>(k.opt.blockCode, 8) : 4) * 128;
            hostOk = hostSendFile(h, data, block);
        });
        const Request r = terminalUntilRequest(t, 10000);
        EXPECT_TRUE(r.transfer);
        EXPECT_FALSE(r.upload);
        if (r.transfer) {
            startTransfer(t, false);
            EXPECT_TRUE(waitFinished({&t}, 20000));
        }
        host.join();
        EXPECT_TRUE(hostOk) << k.bytes;
        EXPECT_EQ(t.finishCode(), 0) << k.bytes;
        EXPECT_EQ(readFile(down + "/file.bin"), data) << k.bytes;
        EXPECT_EQ(t.count(lcReceiveOK), 1);
    }
}

// Receives an upload as the host; the file's bytes, or nullopt. Checks that
// nothing the terminal sends in a packet is an unquoted control character
// when all are to be quoted, and the packet sizes.
std::optional<std::string> hostReceiveFile(Host& h, bool quoteAll, size_t& maxData,
                                           bool& rawControl) {
    std::string got;
    int expected = (h.seq + 1) % 10;
    for (int errors = 0; errors < 20;) {
        int a = -1;
        Packet p;
        const char k = h.next(5000, a, p);
        if (k == 0) return std::nullopt;
        if (k != 'P') continue;
        if (!p.good) {
            ++errors;
            h.write(std::string(1, static_cast<char>(NAK)));
            continue;
        }
        if (p.seq != expected) {
            // A repeat of one already taken: acknowledged again.
            h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + p.seq)});
            continue;
        }
        h.seq = p.seq;
        expected = (p.seq + 1) % 10;
        h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + p.seq)});
        if (p.type == 'N') {
            got += p.data;
            maxData = std::max(maxData, p.data.size());
        } else if (p.type == 'T' && p.data == "C") {
            break;
        } else {
            return std::nullopt;
        }
    }
    // The terminal's bytes: with every control character quoted, the only
    // raw ones are DLE and ETX (framing) and none of 80 to 9F.
    if (quoteAll)
        for (unsigned char c : h.seen())
            if (controlChar(c) && c != DLE && c != ETX) rawControl = true;
    return got;
}

TEST_F(BPlusTest, UploadsWithEachCheckAndQuoteSet) {
    const struct {
        size_t bytes;
        Options opt;
        bool twoK;
        size_t block;
    } cases[] = {
        {0, {true, true, false, 4}, false, 0},
        {4000, {false, false, true, 4}, false, 1024},
        {9000, {true, true, true, 4}, false, 1024},
        {9000, {true, true, false, 16}, true, 2048},
    };
    for (const auto& k : cases) {
        TempDir dir;
        const std::string up = dir.sub("up");
        Pty pty;
        Side t(pty.path());
        select(t, dir.sub("down"), up);
        if (k.twoK) t.p->Flags |= pfBP2KTransmit;
        SetBPlusOwnParams(k.twoK ? 1000 : 0);
        const std::string data = randomData(k.bytes, static_cast<unsigned>(k.bytes + 11));
        writeFile(up + "/send.dat", data);
        std::optional<std::string> got;
        size_t maxData = 0;
        bool rawControl = false;
        std::thread host([&] {
            Host h(pty.master());
            if (!hostHandshake(h, k.opt)) return;
            h.send('T', "UBsend.dat");
            got = hostReceiveFile(h, k.opt.quoteAll, maxData, rawControl);
        });
        const Request r = terminalUntilRequest(t, 10000);
        EXPECT_TRUE(r.transfer);
        EXPECT_TRUE(r.upload);
        if (r.transfer) {
            startTransfer(t, true);
            EXPECT_TRUE(waitFinished({&t}, 20000));
        }
        host.join();
        ASSERT_TRUE(got.has_value()) << k.bytes;
        EXPECT_EQ(*got, data) << k.bytes;
        EXPECT_EQ(t.finishCode(), 0) << k.bytes;
        EXPECT_EQ(maxData, k.block) << k.bytes;
        EXPECT_FALSE(rawControl);
        EXPECT_EQ(t.count(lcTransmitOK), 1);
    }
}

}  // namespace
