// Kermit: the codec (prefixing, block checks, the packet reader's bounds),
// send-init negotiation, the receiver against a far end scripted by the test
// (names kept below the destination, a discarded file), and our sender
// against our receiver over the line simulator with windows and long
// packets, under moderate and hopeless noise.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "engine/errors.h"
#include "transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

// A record used only for its codec: no port, no owner.
struct Codec {
    // InitProtocolData creates the record through the reference to p, so it must come before
    // InitKermit, which fills the p->Kermit that k() reads.
    Codec() {
        InitProtocolData(p, 0, 0);
        InitKermit(*p);
    }
    // Tears down in the reverse order of the constructor: the Kermit state first, then the record
    // that holds it.
    ~Codec() {
        DoneKermit(*p);
        DoneProtocolData(p);
    }
    // Copying is refused because two copies would hold the same p, and each destructor would
    // release it.
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    KermitState& k() { return *p->Kermit; }
    ProtocolData* p = nullptr;
};

// The length is passed explicitly, so zero bytes in the data are kept rather than ending the
// string.
std::string bytes(const uint8_t* b, size_t n) {
    return std::string(reinterpret_cast<const char*>(b), n);
}

// used counts the input bytes the encoder consumed and n the encoded bytes it wrote; the
// expectation on used fails if the encoder stopped early for lack of room in out.
std::string encode(const KermitCodec& c, const std::string& in) {
    uint8_t out[8192];
    size_t used = 0;
    const size_t n = kermitEncode(c, reinterpret_cast<const uint8_t*>(in.data()), in.size(), used,
                                  out, sizeof out);
    EXPECT_EQ(used, in.size());
    return bytes(out, n);
}

// Appends every piece the decoder hands to the callback and checks each against kKermitMaxLong;
// returning true lets the decoder go on, and the result is the decoder's own verdict on the input.
bool decode(const KermitCodec& c, const std::string& in, std::string& out) {
    out.clear();
    return kermitDecode(c, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                        [&](const uint8_t* b, size_t n) {
                            EXPECT_LE(n, kKermitMaxLong);
                            out += bytes(b, n);
                            return true;
                        });
}

TEST(KermitCodec, PrefixingOfControlEighthBitAndRepeats) {
    KermitCodec plain;  // control prefixing only
    KermitCodec rept;
    rept.rept = '~';
    KermitCodec amp = rept;
    amp.qbin = '&';
    // tochar adds 32, and a control byte goes as the prefix plus the byte XOR 64, so \x01 is #A
    // and \x7f is #?. With repeats on, five A are ~, tochar(5) '%', A, while four stay literal. A
    // hundred zeros split as ~~ (count 94) with #@ and ~& (count 6) with #@. The '&' codec sets
    // the eighth bit apart, so \xA6 is & and then its low half, itself the '&' prefix, quoted as
    // #&.
    const struct {
        const KermitCodec* c;
        std::string in, out;
    } cases[] = {
        {&rept, "AAAAA", "~%A"},  {&rept, "AAAA", "AAAA"},
        {&plain, "\x01", "#A"},   {&plain, "#", "##"},
        {&plain, "~", "~"},       {&rept, "~", "#~"},
        {&plain, "\x7f", "#?"},   {&plain, "\x81", std::string("#") + '\xC1'},
        {&plain, "\xE1", "\xE1"}, {&amp, "\xC1", "&A"},
        {&amp, "&", "#&"},        {&amp, "\xA6", "&#&"},
        {&amp, "\x81", "&#A"},    {&rept, std::string(100, '\0'), "~~#@~&#@"},
    };
    // Each case must encode to exactly the expected text and decode back to its input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode(*c.c, c.in), c.out);
        std::string back;
        EXPECT_TRUE(decode(*c.c, c.out, back));
        EXPECT_EQ(back, c.in);
    }
    // Random data of every byte value through each codec, in packet-sized
    // pieces, comes back whole.
    const std::string data = randomData(20000, 5) + std::string(500, 'x') + std::string(7, '~');
    for (const KermitCodec* c : {&plain, &rept, &amp}) {
        std::string got;
        size_t pos = 0;
        while (pos < data.size()) {
            uint8_t out[1024];
            size_t used = 0;
            // Only 90 bytes of room are given, so each call takes as much input as fits; used
            // above zero guarantees progress, so the loop ends.
            const size_t n = kermitEncode(*c, reinterpret_cast<const uint8_t*>(data.data()) + pos,
                                          data.size() - pos, used, out, 90);
            ASSERT_GT(used, 0u);
            ASSERT_LE(n, 90u);
            // The check only bites for the codec with an eighth-bit prefix: there no byte below 32
            // may reach the line.
            for (size_t i = 0; i < n; ++i) ASSERT_TRUE(out[i] >= 32 || out[i] >= 0x80 || !c->qbin);
            std::string piece;
            // Each piece is decoded on its own, so no prefix may be split between two encoder
            // calls.
            ASSERT_TRUE(decode(*c, bytes(out, n), piece));
            got += piece;
            pos += used;
        }
        EXPECT_TRUE(got == data);
    }
    // Data that ends inside a prefix is refused, not read past.
    std::string out;
    // In turn: a control prefix with nothing after it, a repeat prefix without its count, a count
    // without its character, and an eighth-bit prefix without its character.
    for (const char* bad : {"#", "~", "~%", "&"}) EXPECT_FALSE(decode(amp, bad, out)) << bad;
    // A repeat count expands in pieces of at most 1024 bytes.
    std::string many;
    // Each "~~X" is 94 copies of X, so forty give 3760 bytes, more than one 1024-byte piece;
    // decode checks the size of every piece.
    for (int i = 0; i < 40; ++i) many += "~~X";
    EXPECT_TRUE(decode(rept, many, out));
    EXPECT_EQ(out, std::string(40 * 94, 'X'));
}

TEST(KermitCodec, PacketsAndTheirChecksAsPeersWriteThem) {
    uint8_t out[64];
    // Acknowledgements as C-Kermit takes them, one for each check type.
    const struct {
        uint8_t seq, type, chkt;
        std::string line;
    } cases[] = {
        {0, 'N', '1', "\x01# N3\r"},
        {1, 'Y', '2', "\x01$!Y\">\r"},
        {1, 'Y', '3', "\x01%!Y,\\I\r"},
    };
    for (const auto& c : cases) {
        // 13 is the carriage return that ends each expected line.
        const size_t n = kermitBuildPacket(c.seq, c.type, nullptr, 0, c.chkt, 13, 0, 0, out);
        EXPECT_EQ(bytes(out, n), c.line);
    }
    // A long packet reads back through the reader whole, also byte by byte.
    Codec codec;
    // The reader must expect the three-character check the packet is built with.
    codec.k().Negotiated = 1;
    codec.k().Chkt = '3';
    const std::string data(1000, 'q');
    std::vector<uint8_t> pkt(1100);
    const size_t n = kermitBuildPacket(5, 'D', reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size(), '3', 13, 2, 'x', pkt.data());
    EXPECT_EQ(pkt[3], ' ');  // LEN 0: the extended form
    // The packet is complete on its last check character, one before the closing CR; the result
    // after the CR itself is not checked.
    for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(kermitQueueInput(*codec.p, &pkt[i], 1));
        const int r = kermitReadPacket(*codec.p);
        if (i + 2 < n) {
            ASSERT_EQ(r, kKReadMore) << i;
        } else if (i + 2 == n) {
            ASSERT_EQ(r, kKReadDone);
        }
    }
    EXPECT_EQ(codec.k().PacketType, 'D');
    EXPECT_EQ(codec.k().RxSeq, 5);
    EXPECT_EQ(bytes(kermitPacketData(*codec.p), codec.k().RxLen), data);
    // One flipped bit is a bad check.
    pkt[500] ^= 1;
    ASSERT_TRUE(kermitQueueInput(*codec.p, pkt.data(), n));
    EXPECT_EQ(kermitReadPacket(*codec.p), kKReadBad);
}

TEST(KermitCodec, ALengthBeyondTheBufferIsRefusedBeforeItIsStored) {
    Codec codec;
    // LENX announcing 90 * 95 bytes with a good header check.
    uint8_t hdr[6] = {kKermitSOH, ' ', '!', 'D', tochar(90), tochar(0)};
    uint8_t h;
    // The header check covers the five characters after SOH, so the packet is refused for the 90 *
    // 95 = 8550 bytes it announces and not for a bad check; the 5000 bytes that follow fall short
    // of that.
    kermitBlockCheck('1', hdr + 1, 5, &h);
    std::string line = bytes(hdr, 6) + char(h) + std::string(5000, 'A') + "\r";
    ASSERT_TRUE(
        kermitQueueInput(*codec.p, reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    EXPECT_EQ(kermitReadPacket(*codec.p), kKReadBad);
    // The reader goes on with the next packet.
    uint8_t ack[16];
    const size_t n = kermitBuildPacket(2, 'Y', nullptr, 0, '1', 13, 0, 0, ack);
    // Reads on until the reader asks for more input, so the acknowledgement is queued only after
    // the refused packet's bytes are used up.
    while (kermitReadPacket(*codec.p) != kKReadMore) {
    }
    ASSERT_TRUE(kermitQueueInput(*codec.p, ack, n));
    EXPECT_EQ(kermitReadPacket(*codec.p), kKReadDone);
    EXPECT_EQ(codec.k().PacketType, 'Y');
}

TEST(KermitCodec, SendInitNegotiation) {
    // The peer's data is read by position as the Kermit send-init fields: in ~/ @-#Y3~ the seventh
    // character Y is the eighth-bit field and 3 the check type. In the long cases the two
    // characters after the window field give the length, 9 * 95 + 45 = 900, and 40 * 95 = 3800,
    // which is above 1024 and so yields 500. In the windows case mask 4|1 has the continuation
    // bit, so tochar(8) is skipped and 12 windows meet our 4.
    const struct {
        const char* name;
        std::string remote;  // the peer's send-init data
        uint16_t localLong, localWindows;
        bool receiver;
        uint8_t chkt;
        uint16_t sendLen, tableSize;
        uint8_t qbin, rept;
    } cases[] = {
        // A receiver takes the sender's check, three characters included.
        {"check3", "~/ @-#Y3~", 0, 0, true, '3', 80, 1, 0, '~'},
        // A sender keeps its own only when the receiver agrees.
        {"sender-disagreed", "~/ @-#Y3~", 0, 0, false, '1', 80, 1, 0, '~'},
        // Long packets: 0 from the peer uses MAXL, above 1024 gives 500.
        {"long-zero", std::string("~/ @-#Y1~") + char(tochar(2)) + "!  ", 1024, 0, true, '1', 80, 1,
         0, '~'},
        {"long-big", std::string("~/ @-#Y1~") + char(tochar(2)) + "!" + char(tochar(40)) + " ",
         1024, 0, true, '1', 500, 1, 0, '~'},
        {"long-900",
         std::string("~/ @-#Y1~") + char(tochar(2)) + "!" + char(tochar(9)) + char(tochar(45)),
         1024, 0, true, '1', 900, 1, 0, '~'},
        // Windows: the smaller count; continued capability bytes skipped.
        {"windows",
         std::string("~/ @-#Y1~") + char(tochar(4 | 1)) + char(tochar(8)) + char(tochar(12)), 0, 4,
         true, '1', 80, 4, 0, '~'},
        // Eighth-bit prefixing only when the peer names a prefix; no repeats
        // when it names another.
        {"qbin", "p/ @-#&1%", 0, 0, true, '1', 80, 1, '&', 0},
        // A short send-init takes the defaults.
        {"short", "p", 0, 0, true, '1', 80, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Codec codec;
        if (c.localLong) {
            ASSERT_EQ(SetKermitLongPackets(*codec.p, c.localLong), 0);
        }
        if (c.localWindows) {
            ASSERT_EQ(SetKermitWindows(*codec.p, c.localWindows), 0);
        }
        // The expected values assume that our side proposes the single-character check.
        codec.k().LocalParams.CHKT = '1';
        ASSERT_EQ(kermitTakeSendInit(*codec.p, reinterpret_cast<const uint8_t*>(c.remote.data()),
                                     c.remote.size(), c.receiver),
                  0);
        EXPECT_EQ(codec.k().Chkt, c.chkt);
        EXPECT_EQ(codec.k().SendLen, c.sendLen);
        EXPECT_EQ(codec.k().TableSize, c.tableSize);
        EXPECT_EQ(codec.k().Codec.qbin, c.qbin);
        EXPECT_EQ(codec.k().Codec.rept, c.rept);
    }
}

// ---------------------------------------------------------------- scripted

// The far end of a pty, spoken by the test through a codec record.
class FarEnd {
  public:
    explicit FarEnd(int fd) : fd_(fd) {}
    // Send-init packets always go with check '1', since it comes before any agreement; every other
    // packet uses the check the test stored in the far end's codec after the exchange.
    void send(uint8_t seq, uint8_t type, const std::string& data) {
        uint8_t out[2048];
        const size_t n =
            kermitBuildPacket(seq, type, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                              type == 'S' ? '1' : codec.k().Chkt, 13, 0, 0, out);
        ASSERT_EQ(::write(fd_, out, n), static_cast<ssize_t>(n));
    }
    // The next packet from our side, serving the message queue meanwhile;
    // its type, or 0 when none came.
    uint8_t next(int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // A packet already buffered is returned before reading more, so several packets from
            // one read come out one per call.
            if (kermitReadPacket(*codec.p) == kKReadDone) return codec.k().PacketType;
            uint8_t buf[4096];
            pollfd pf{fd_, POLLIN, 0};
            // The poll never blocks; only when no bytes wait is the message queue served, for up
            // to 5 ms, with a predicate that never ends it early.
            if (::poll(&pf, 1, 0) > 0) {
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0) kermitQueueInput(*codec.p, buf, static_cast<size_t>(n));
                continue;
            }
            platform::processMessagesUntil([] { return false; }, 5);
        }
        return 0;
    }
    // The far end's own reader; tests read the type and RxSeq of the last packet from our side
    // from it.
    Codec codec;

  private:
    int fd_;
};

class KermitScripted : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    // Every port opened during a test must be closed by its end.
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    // Our receiver with the send-init exchange done.
    void start(Side& rx, FarEnd& far, const std::string& dest) {
        rx.selectType(ptKermit);
        rx.p->UpcaseFileNames = 0;
        rx.p->HandshakeWait = 18;
        SetDestDir(*rx.p, dest.c_str());
        rx.receive();
        // Our answer is read with the far end's codec still unnegotiated; only afterwards does the
        // far end switch to the agreed check '1' for the packets it sends and reads.
        far.send(0, 'S', "~/ @-#Y1~");
        ASSERT_EQ(far.next(), 'Y');
        far.codec.k().Negotiated = 1;
        far.codec.k().Chkt = '1';
    }
};

TEST_F(KermitScripted, NamesStayInsideTheDestination) {
    TempDir dir;
    const std::string dest = dir.sub("in");
    const struct {
        const char* name;
        bool honor;
        const char* written;  // below dest; nullptr: refused
    } cases[] = {
        {"/etc/sub/evil.txt", false, "evil.txt"},
        {"../../x/../evil.txt", false, nullptr},
        {"../evil.txt", true, nullptr},
        {"sub/ok.txt", true, "sub/ok.txt"},
    };
    ::mkdir((dest + "/sub").c_str(), 0755);
    // Without the honor flag, leading directories are dropped, so /etc/sub/evil.txt lands as
    // evil.txt in dest; a name going up with .. is refused either way, and sub/ok.txt keeps its
    // directory only when honored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Side rx(pty.path());
        FarEnd far(pty.master());
        if (c.honor) rx.p->Flags |= pfHonorDirectory;
        start(rx, far, dest);
        far.send(1, 'F', c.name);
        if (!c.written) {
            // Reads off acknowledgements until a packet of another type comes, or none within five
            // seconds.
            while (far.next() == 'Y') {
            }
            EXPECT_TRUE(waitFinished({&rx}, 5000));
            EXPECT_EQ(rx.finishCode(), ecFileRejected);
        } else {
            ASSERT_EQ(far.next(), 'Y');
            far.send(2, 'D', "data");
            ASSERT_EQ(far.next(), 'Y');
            far.send(3, 'Z', "");
            ASSERT_EQ(far.next(), 'Y');
            far.send(4, 'B', "");
            ASSERT_EQ(far.next(), 'Y');
            EXPECT_TRUE(waitFinished({&rx}, 5000));
            EXPECT_EQ(rx.finishCode(), 0);
            EXPECT_EQ(readFile(dest + "/" + c.written), "data");
        }
        // dir is the parent of dest, where a name going up one level would have landed.
        EXPECT_FALSE(fileExists(dir.file("evil.txt")));
    }
}

TEST_F(KermitScripted, ADiscardRemovesOnlyTheFileThisTransferWrote) {
    TempDir dir;
    // A file of the same name is kept: the new one goes to "$.bin".
    writeFile(dir.file("a.bin"), "old");
    Pty pty;
    Side rx(pty.path());
    FarEnd far(pty.master());
    start(rx, far, dir.path());
    // Set before the file packet is sent, so it applies to the name clash with a.bin.
    rx.p->WriteFailAction = wfWriteRename;
    far.send(1, 'F', "a.bin");
    ASSERT_EQ(far.next(), 'Y');
    far.send(2, 'D', "new data");
    ASSERT_EQ(far.next(), 'Y');
    // Data "D" in the end-of-file packet asks the receiver to discard the file.
    far.send(3, 'Z', "D");
    EXPECT_TRUE(waitFinished({&rx}, 5000));
    EXPECT_EQ(rx.finishCode(), ecCancelRequested);
    EXPECT_EQ(readFile(dir.file("a.bin")), "old");
    EXPECT_FALSE(fileExists(dir.file("$.bin")));
    EXPECT_EQ(rx.count(lcReceiveOK), 0);
}

// A sender that missed the answer to its send-init sends it again: the
// answer comes again with the single-character check a sender expects
// before the exchange is settled, not with the check just agreed.
TEST_F(KermitScripted, ARepeatedSendInitIsAnsweredWithCheckTypeOne) {
    TempDir dir;
    Pty pty;
    Side rx(pty.path());
    FarEnd far(pty.master());
    rx.selectType(ptKermit);
    rx.p->UpcaseFileNames = 0;
    // Our side chooses the three-character check, matching the 3 in the sender's proposal.
    rx.p->BlockCheckMethod = bcmCrcK;
    SetDestDir(*rx.p, dir.path().c_str());
    rx.receive();
    // Both send-inits carry sequence 0 and each is answered with sequence 0; the far end is still
    // unnegotiated, so each answer can only be read if it carries check type one.
    for (int i = 0; i < 2; ++i) {
        far.send(0, 'S', "~/ @-#Y3~");
        ASSERT_EQ(far.next(), 'Y') << "answer " << i;
        EXPECT_EQ(far.codec.k().RxSeq, 0);
    }
    // Only after both answers does the far end switch to the agreed check '3'.
    far.codec.k().Negotiated = 1;
    far.codec.k().Chkt = '3';
    far.send(1, 'F', "s.txt");
    ASSERT_EQ(far.next(), 'Y');
    far.send(2, 'D', "data");
    ASSERT_EQ(far.next(), 'Y');
    far.send(3, 'Z', "");
    ASSERT_EQ(far.next(), 'Y');
    far.send(4, 'B', "");
    ASSERT_EQ(far.next(), 'Y');
    EXPECT_TRUE(waitFinished({&rx}, 5000));
    EXPECT_EQ(rx.finishCode(), 0);
    EXPECT_EQ(readFile(dir.file("s.txt")), "data");
}

TEST_F(KermitScripted, WindowedReceiverAsksOnlyForTheMissingPacket) {
    TempDir dir;
    Pty pty;
    Side rx(pty.path());
    FarEnd far(pty.master());
    rx.selectType(ptKermit);
    ASSERT_EQ(SetKermitWindows(*rx.p, 4), 0);
    rx.p->UpcaseFileNames = 0;
    SetDestDir(*rx.p, dir.path().c_str());
    rx.receive();
    // Capability mask tochar(4) and window field tochar(4) offer four windows, the same count as
    // ours.
    far.send(0, 'S', std::string("~/ @-#Y1~") + char(tochar(4)) + char(tochar(4)));
    ASSERT_EQ(far.next(), 'Y');
    {
        // The state is read under the record's lock, as the transfer runs beside the test.
        std::lock_guard<std::recursive_mutex> g(rx.p->Lock);
        EXPECT_EQ(rx.p->Kermit->TableSize, 4);
    }
    far.codec.k().Negotiated = 1;
    far.send(1, 'F', "w.txt");
    ASSERT_EQ(far.next(), 'Y');
    // Packet 3 is lost: 4 and 5 arrive first.
    far.send(2, 'D', "aa");
    ASSERT_EQ(far.next(), 'Y');
    EXPECT_EQ(far.codec.k().RxSeq, 2);
    // With 3 missing, packet 4 draws a NAK for 3 first and then its own ACK; only the gap is asked
    // for.
    far.send(4, 'D', "cc");
    ASSERT_EQ(far.next(), 'N');
    EXPECT_EQ(far.codec.k().RxSeq, 3);
    ASSERT_EQ(far.next(), 'Y');
    EXPECT_EQ(far.codec.k().RxSeq, 4);
    far.send(5, 'D', "dd");
    ASSERT_EQ(far.next(), 'Y');
    EXPECT_EQ(far.codec.k().RxSeq, 5);
    // The late packet fills the gap; the file must come out in sequence order although the data
    // came as 2, 4, 5, 3.
    far.send(3, 'D', "bb");
    ASSERT_EQ(far.next(), 'Y');
    far.send(6, 'Z', "");
    ASSERT_EQ(far.next(), 'Y');
    far.send(7, 'B', "");
    ASSERT_EQ(far.next(), 'Y');
    EXPECT_TRUE(waitFinished({&rx}, 5000));
    EXPECT_EQ(rx.finishCode(), 0);
    EXPECT_EQ(readFile(dir.file("w.txt")), "aabbccdd");
}

// ---------------------------------------------------------------- line

class KermitLine : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    // The finish codes of both sides and the log codes the receiver recorded.
    struct Result {
        int32_t tx, rx;
        std::vector<uint16_t> rxLogs;
    };

    Result run(const LineFaults& ab, const LineFaults& ba, const std::vector<std::string>& files,
               const std::string& dest, uint16_t len, uint16_t windows, uint16_t method,
               unsigned seed = 3) {
        Pty a, b;
        LineSim line(a.master(), b.master(), ab, ba, seed);
        Side tx(a.path()), rx(b.path());
        for (Side* s : {&tx, &rx}) {
            s->selectType(ptKermit);
            s->p->UpcaseFileNames = 0;
            s->p->HandshakeWait = 9;
            s->p->HandshakeRetry = 15;
            // Lengths above the short-packet limit need the long-packet setting; the others go
            // through the plain maximum length.
            if (len > kKermitMaxShort) {
                EXPECT_EQ(SetKermitLongPackets(*s->p, len), 0);
            } else {
                EXPECT_EQ(SetKermitMaxLen(*s->p, len), 0);
            }
            EXPECT_EQ(SetKermitWindows(*s->p, windows), 0);
            s->p->BlockCheckMethod = method;
        }
        SetDestDir(*rx.p, dest.c_str());
        rx.receive();
        tx.send(files);
        // Both sides get up to 300000 ms, as noisy runs retry many times.
        EXPECT_TRUE(waitFinished({&tx, &rx}, 300000));
        return {tx.finishCode(), rx.finishCode(), rx.logs()};
    }
};

TEST_F(KermitLine, BatchesWithWindowsAndLongPacketsOnACleanLine) {
    const struct {
        uint16_t len, windows, method;
    } settings[] = {
        {80, 0, bcmChecksum}, {1024, 0, bcmChecksum2}, {1024, 27, bcmCrcK}, {94, 4, bcmCrcK}};
    for (const auto& s : settings) {
        // For example, 1024 with 27 windows traces as 102427.
        SCOPED_TRACE(s.len * 100 + s.windows);
        TempDir src, dst;
        std::vector<std::string> files;
        unsigned seed = 1;
        // An empty file, a single byte, one just under 1024 and one of many packets, each with its
        // own seed.
        for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{70001}}) {
            files.push_back(src.file("f" + std::to_string(size)));
            writeFile(files.back(), randomData(size, seed++));
        }
        const Result r = run({}, {}, files, dst.path(), s.len, s.windows, s.method);
        EXPECT_EQ(r.tx, 0);
        EXPECT_EQ(r.rx, 0);
        // Files are matched by base name, so src/f70001 is compared with dst/f70001.
        for (const auto& f : files)
            EXPECT_TRUE(readFile(f) == readFile(dst.file(f.substr(f.rfind('/') + 1)))) << f;
    }
}

TEST_F(KermitLine, ACancelEndsBothSidesAndNoFileCountsAsReceived) {
    for (bool cancelSender : {true, false}) {
        SCOPED_TRACE(cancelSender);
        TempDir src, dst;
        writeFile(src.file("big.bin"), randomData(400000, 21));
        Pty a, b;
        // The line stalls part way, so the cancel always meets a transfer
        // under way however fast the machine is.
        LineFaults stall;
        stall.silenceMs = 3000;
        stall.silenceAfter = 60000;
        LineSim line(a.master(), b.master(), stall, {}, 1);
        Side tx(a.path()), rx(b.path());
        for (Side* s : {&tx, &rx}) {
            s->selectType(ptKermit);
            s->p->UpcaseFileNames = 0;
        }
        SetDestDir(*rx.p, dst.path().c_str());
        rx.receive();
        tx.send({src.file("big.bin")});
        // Cancel once data flows.
        platform::processMessagesUntil([&] { return rx.reportedBytes() > 20000; }, 60000);
        CancelProtocol(*(cancelSender ? tx.p : rx.p));
        EXPECT_TRUE(waitFinished({&tx, &rx}, 60000));
        // The side that cancelled ends with ecCancelRequested; the other need only end with some
        // error.
        EXPECT_EQ((cancelSender ? tx : rx).finishCode(), ecCancelRequested);
        EXPECT_NE((cancelSender ? rx : tx).finishCode(), 0);
        EXPECT_EQ(rx.count(lcReceiveOK), 0);
        EXPECT_EQ(rx.count(lcReceiveFail), 1);
        EXPECT_EQ(tx.count(lcTransmitOK), 0);
    }
}

TEST_F(KermitLine, ModerateNoiseCompletesHopelessNoiseFails) {
    TempDir src;
    const std::string file = src.file("noisy.bin");
    writeFile(file, randomData(60000, 11));
    LineFaults moderate;
    moderate.bitFlip = 0.0002;
    moderate.drop = 0.0002;
    moderate.garbage = 0.02;
    // The same moderate faults act on both directions, once without windows and once with 8.
    for (uint16_t windows : {0, 8}) {
        SCOPED_TRACE(windows);
        TempDir dst;
        const Result r = run(moderate, moderate, {file}, dst.path(), 1024, windows, bcmCrcK);
        EXPECT_EQ(r.tx, 0);
        EXPECT_EQ(r.rx, 0);
        EXPECT_TRUE(readFile(file) == readFile(dst.file("noisy.bin")));
    }
    // Hopeless: both ends give up with the protocol error; a file logged as
    // received would have to be whole.
    LineFaults hopeless;
    hopeless.bitFlip = 0.05;
    TempDir dst;
    // The plain checksum under a 5% bit-flip rate leaves errors that neither side can get past.
    const Result r = run(hopeless, hopeless, {file}, dst.path(), 1024, 8, bcmChecksum);
    EXPECT_NE(r.tx, 0);
    EXPECT_NE(r.rx, 0);
    // A receive logged as successful counts only if the copy matches the source.
    for (uint16_t l : r.rxLogs)
        if (l == lcReceiveOK) {
            EXPECT_TRUE(readFile(file) == readFile(dst.file("noisy.bin")));
        }
}

}  // namespace
