// Zmodem: the line codec (escaping, checks, bounds), the file management
// options and resume, the machines against a far end scripted by the test
// over a pty (block halving after ZRPOS, the attention string, ZFIN retries),
// and our sender against our receiver over the line simulator: batches,
// skipped files, moderate and hopeless noise, a broken line resumed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "engine/errors.h"
#include "transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

constexpr uint8_t kZDLE = 0x18;

// A record used only for its codec: no port, no owner.
struct Codec {
    Codec() {
        InitProtocolData(p, 0, 0);
        InitZmodem(*p);
        SetZmodem8K(*p, true);
    }
    ~Codec() {
        DoneZmodem(*p);
        DoneProtocolData(p);
    }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    ProtocolData* p = nullptr;
};

std::string escaped(const ProtocolData& p) {
    return std::string(reinterpret_cast<const char*>(p.EscBuffer.data()), p.EscLen);
}

// Decodes a whole subpacket from bytes; returns the reader's result.
int decode(Codec& c, const std::string& bytes, bool crc32) {
    c.p->UseCRC32 = crc32;
    zmodemStartSubpacket(*c.p);
    EXPECT_TRUE(
        zmodemQueueInput(*c.p, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return zmodemReadSubpacket(*c.p);
}

// The far end of a pty, spoken by the test: headers and subpackets out,
// headers and subpackets in, through a codec record.
class FarEnd {
  public:
    explicit FarEnd(int fd) : fd_(fd) {}

    void write(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t w = ::write(fd_, s.data() + done, s.size() - done);
            if (w > 0) done += static_cast<size_t>(w);
        }
    }
    static std::string pos(int32_t v) {
        const auto u = static_cast<uint32_t>(v);
        return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                static_cast<char>(u >> 24)};
    }
    void hex(uint8_t type, const std::string& four) {
        std::string raw(1, static_cast<char>(type));
        raw += four;
        const uint16_t crc = blockCrc16(reinterpret_cast<const uint8_t*>(raw.data()), 5);
        raw.push_back(static_cast<char>(crc >> 8));
        raw.push_back(static_cast<char>(crc));
        std::string out =
            "**\x18"
            "B";
        static const char digits[] = "0123456789abcdef";
        for (unsigned char b : raw) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
        out += "\r\x8a\x11";
        write(out);
    }
    // A binary header with CRC-16, every byte that needs it escaped.
    void bin(uint8_t type, const std::string& four) {
        std::string raw(1, static_cast<char>(type));
        raw += four;
        const uint16_t crc = blockCrc16(reinterpret_cast<const uint8_t*>(raw.data()), 5);
        raw.push_back(static_cast<char>(crc >> 8));
        raw.push_back(static_cast<char>(crc));
        std::string out =
            "*\x18"
            "A";
        for (unsigned char b : raw) {
            if (b == 0x18 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x90 || b == 0x91 ||
                b == 0x93) {
                out.push_back(static_cast<char>(kZDLE));
                out.push_back(static_cast<char>(b ^ 0x40));
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
        write(out);
    }
    // A data subpacket with CRC-16 (what follows a CRC-16 binary header).
    void subpacket(const std::string& data, uint8_t end) {
        c_.p->SendCRC32 = 0;
        c_.p->EscapeAll = 0;
        zmodemBuildSubpacket(*c_.p, reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<uint16_t>(data.size()), end);
        write(escaped(*c_.p));
    }

    // Bytes from the line until the reader completes; false on time-out.
    bool fill(const std::function<int()>& reader, int& result, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            result = reader();
            if (result != kZReadMore) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            // The owner's questions are answered meanwhile.
            platform::processMessages();
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, 5) <= 0) continue;
            uint8_t buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                raw_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                zmodemQueueInput(*c_.p, buf, static_cast<size_t>(n));
            }
        }
    }
    // The next good header's type, or -1 on time-out.
    int header(int ms = 20000) {
        int r = 0;
        do {
            if (!fill([&] { return zmodemReadHeader(*c_.p); }, r, ms)) return -1;
        } while (r != kZReadDone);
        return c_.p->RxType;
    }
    int32_t rxPos() const { return c_.p->RxPos; }
    // The next subpacket (CRC-32 behind our sender's headers): its size, or
    // -1 when it did not arrive good.
    int subpacketIn(uint16_t& end) {
        c_.p->UseCRC32 = c_.p->SendCRC32 = 1;
        c_.p->BlockLen = 8192;
        zmodemStartSubpacket(*c_.p);
        int r = 0;
        if (!fill([&] { return zmodemReadSubpacket(*c_.p); }, r) || r != kZReadDone) return -1;
        end = c_.p->SaveStatus;
        return c_.p->DataCount;
    }
    const std::string& raw() const { return raw_; }

  private:
    int fd_;
    Codec c_;
    std::string raw_;
};

// Our receiver on a pty, into dir: the far end, a sender the test speaks
// for, has its ZRINIT.
void startReceiving(Side& rx, FarEnd& far, const TempDir& dir) {
    rx.selectType(ptZmodem);
    rx.p->UpcaseFileNames = 0;
    SetDestDir(*rx.p, dir.path().c_str());
    rx.receive();
    ASSERT_EQ(far.header(), ZRINIT);
}

// A file offered: ZFILE and its information, name and size.
void offerFile(FarEnd& far, const std::string& name, size_t size) {
    far.bin(ZFILE, std::string(4, '\0'));
    far.subpacket(name + '\0' + std::to_string(size) + " 0" + '\0', 'k');
}

// The batch ends: ZFIN, the receiver's ZFIN, "OO".
void endBatch(FarEnd& far) {
    far.hex(ZFIN, std::string(4, '\0'));
    ASSERT_EQ(far.header(), ZFIN);
    far.write("OO");
}

// The whole file in one frame from the start, its end, and the batch's end.
void sendDataAndEnd(FarEnd& far, const std::string& data) {
    far.bin(ZDATA, FarEnd::pos(0));
    far.subpacket(data, 'h');
    far.bin(ZEOF, FarEnd::pos(static_cast<int32_t>(data.size())));
    ASSERT_EQ(far.header(), ZRINIT);
    ASSERT_NO_FATAL_FAILURE(endBatch(far));
}

class Zmodem : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    static void quick(Side& s) {
        s.p->HandshakeWait = 36;
        s.p->TransmitTimeout = 91;
        s.p->FinishWait = 36;
    }
};

}  // namespace

// ---------------------------------------------------------------- codec

TEST_F(Zmodem, EscapingOfTheSender) {
    Codec c;
    const uint8_t data[] = {0x18, 0x98, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, '@',
                            0x0D, 0xC0, 0x8D, 'a',  0x0D, 0x7F, 0xFF, 0x00};
    c.p->SendCRC32 = 1;
    c.p->LastSent = 0;
    zmodemBuildSubpacket(*c.p, data, sizeof data, 'h');
    const std::string out = escaped(*c.p);
    const std::string want =
        "\x18X"  // 0x18 as ZDLE "X"
        "\x98"   // 0x98 as it is
        "\x18P\x18Q\x18S\x18\xd0\x18\xd1\x18\xd3"
        "@\x18M"        // CR after "@" escaped
        "\xc0\x18\xcd"  // 0x8D after 0xC0 escaped
        "a\x0d"         // CR after anything else as it is
        "\x7f\xff\x00"
        "\x18h";
    EXPECT_EQ(out.substr(0, want.size()), want);
    // The CRC-32 of a text long enough for the check's eight-byte steps, known
    // from elsewhere: over the data and the end byte, low byte first.
    const std::string text = "The quick brown fox jumps over the lazy dog";
    zmodemBuildSubpacket(*c.p, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint16_t>(text.size()), 'h');
    EXPECT_EQ(escaped(*c.p), text + "\x18h" + std::string("\x4c\xc1\x2f\xce", 4));
    // Escaping every control character: 0x00-0x1F and 0x80-0x9F.
    c.p->EscapeAll = 1;
    const uint8_t ctl[] = {0x01, 0x1F, 0x81, 0x9F, 0x20, 0xA0};
    zmodemBuildSubpacket(*c.p, ctl, sizeof ctl, 'h');
    EXPECT_EQ(escaped(*c.p).substr(0, 10),
              std::string("\x18\x41\x18\x5f\x18\xc1\x18\xdf\x20\xa0", 10));
}

// Every byte value survives the trip, with either check, escaped or not;
// a damaged byte anywhere is caught.
TEST_F(Zmodem, SubpacketsRoundTripAndDamageIsCaught) {
    Codec tx, rx;
    const std::string data = randomData(8192, 3) + std::string("\x18\x18\x11\x13\x91\x93", 6);
    for (const bool crc32 : {false, true}) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(std::string(crc32 ? "CRC-32" : "CRC-16") + (all ? " escape all" : ""));
            tx.p->SendCRC32 = crc32;
            tx.p->EscapeAll = all;
            const std::string block = data.substr(0, 3000) + data.substr(8192);
            zmodemBuildSubpacket(*tx.p, reinterpret_cast<const uint8_t*>(block.data()),
                                 static_cast<uint16_t>(block.size()), 'k');
            std::string wire = escaped(*tx.p);
            // XON and XOFF the line may add are dropped by the reader.
            wire.insert(100, "\x11");
            wire.insert(200, "\x93");
            ASSERT_EQ(decode(rx, wire, crc32), kZReadDone);
            EXPECT_EQ(rx.p->SaveStatus, stGotCrcW);
            EXPECT_TRUE(std::string(reinterpret_cast<char*>(rx.p->DataBlock.data()),
                                    rx.p->DataCount) == block);
            for (size_t at : {size_t{0}, wire.size() / 2, wire.size() - 3}) {
                std::string bad = wire;
                bad[at] = static_cast<char>(bad[at] ^ 0x04);
                rx.p->ZInPos = rx.p->ZInLen = 0;
                const int r = decode(rx, bad, crc32);
                EXPECT_TRUE(r == kZReadBad || r == kZReadMore) << at;
            }
            rx.p->ZInPos = rx.p->ZInLen = 0;
        }
    }
}

// Nothing longer than BlockLen is stored; five CAN in a row cancel.
TEST_F(Zmodem, BoundsAndCancel) {
    Codec tx, rx;
    rx.p->BlockLen = 1024;
    const std::string big = randomData(1025, 8);
    tx.p->SendCRC32 = 1;
    zmodemBuildSubpacket(*tx.p, reinterpret_cast<const uint8_t*>(big.data()), 1025, 'i');
    EXPECT_EQ(decode(rx, escaped(*tx.p), true), kZReadLong);
    EXPECT_LE(rx.p->DataCount, 1024);
    EXPECT_EQ(rx.p->ProtocolStatus, stLongPacket);
    rx.p->ZInPos = rx.p->ZInLen = 0;
    rx.p->HeaderState = 0;
    // A cancel sequence in the middle of a header: the header is lost, the
    // cancel is not.
    const std::string cancel =
        "**\x18"
        "B00" +
        std::string(8, '\x18') + std::string(8, '\b');
    ASSERT_TRUE(
        zmodemQueueInput(*rx.p, reinterpret_cast<const uint8_t*>(cancel.data()), cancel.size()));
    int r;
    while ((r = zmodemReadHeader(*rx.p)) == kZReadBad) {
    }
    EXPECT_EQ(r, kZReadCancel);
    EXPECT_EQ(rx.p->ProtocolStatus, stCancelRequested);
}

// Names from the ZFILE information stay below the destination.
TEST_F(Zmodem, FileInformationNames) {
    Codec c;
    TempDir dir;
    SetDestDir(*c.p, dir.path().c_str());
    c.p->UpcaseFileNames = 0;
    struct Case {
        std::string name;
        bool honor;
        std::string want;  // "" for refused
    } cases[] = {
        {"plain.bin", false, "/plain.bin"},
        {"/etc/passwd", false, "/passwd"},
        {"/etc/passwd", true, "/etc/passwd"},
        {"../up.bin", false, ""},
        {"a/../../up.bin", true, ""},
        {"\\..\\up.bin", false, ""},
        {"C:\\win\\x.bin", false, "/x.bin"},
        {"C:\\win\\x.bin", true, "/win/x.bin"},
        {"ctl\x01\x1b.bin", false, "/ctl__.bin"},
        {"", false, ""},
        {std::string(254, 'n'), false, "/" + std::string(254, 'n')},
        {std::string(255, 'n'), false, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name.substr(0, 40));
        const std::string info = k.name + std::string(
                                              "\0"
                                              "1234 14000000000\0",
                                              18);
        std::memcpy(c.p->DataBlock.data(), info.data(), info.size());
        c.p->DataCount = static_cast<uint16_t>(info.size());
        c.p->Flags = k.honor ? pfHonorDirectory : 0;
        std::strcpy(c.p->PathName, "unchanged");
        const int32_t r = zmodemParseFileInfo(*c.p);
        if (k.want.empty()) {
            EXPECT_EQ(r, ecFileRejected);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(std::string(c.p->PathName), dir.path() + k.want);
            EXPECT_EQ(c.p->SrcFileLen, 1234);
            EXPECT_EQ(c.p->SrcFileTime, 014000000000);
        }
    }
}

// ---------------------------------------------------------------- files

// The file management options and resume, as the receiver's prepare hook
// takes them: which files are written, and from where.
TEST_F(Zmodem, FileManagementAndResume) {
    Codec c;
    TempDir dir;
    const std::string path = dir.file("f.bin");
    struct Case {
        uint16_t option;
        bool exists;
        time_t localTime;
        size_t localLen;
        bool resume;
        bool written;
        int32_t from;  // FileOfs of the first byte written
    } cases[] = {
        {zfoWriteProtect, false, 0, 0, false, true, 0},
        {zfoWriteProtect, true, 1000, 10, false, false, 0},
        {zfoWriteNewer, true, 1000, 10, false, true, 0},  // remote 2000 is newer
        {zfoWriteNewer, true, 3000, 10, false, false, 0},
        {zfoWriteCrc, true, 3000, 10, false, false, 0},
        {zfoWriteNewerLonger, true, 3000, 10, false, true, 0},  // local shorter
        {zfoWriteNewerLonger, true, 3000, 20000, false, false, 0},
        {zfoWriteDifferent, true, 2000, 10000, false, false, 0},
        {zfoWriteDifferent, true, 2000, 10, false, true, 0},
        {zfoWriteClobber, true, 3000, 10, false, true, 0},
        {zfoNoOption, true, 3000, 10, false, true, 0},
        {zfoWriteAppend, true, 3000, 10, false, true, 0},
        {zfoSkipNoFile | zfoWriteClobber, false, 0, 0, false, false, 0},
        {zfoWriteProtect, true, 3000, 3000, true, true, 3000},  // resume 3000 of 10000
        {zfoWriteProtect, true, 3000, 10000, true, false, 0},   // nothing left to resume
    };
    const std::string local = randomData(20000, 1);
    const std::string block = randomData(100, 2);
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.option) + (k.exists ? " exists" : "") +
                     (k.resume ? " resume" : ""));
        ::unlink(path.c_str());
        if (k.exists) {
            writeFile(path, local.substr(0, k.localLen));
            setFileTime(path, k.localTime);
        }
        SetPathName(*c.p, path.c_str());
        c.p->FileMgmtOption = k.option;
        c.p->ConvOption = k.resume ? 3 : 0;
        c.p->SrcFileLen = 10000;
        c.p->SrcFileTime = 2000;
        c.p->ProtocolStatus = stOK;
        c.p->ProtocolError = 0;
        ZmodemPrepareWriting(*c.p);
        EXPECT_EQ(c.p->ProtocolError, 0);
        EXPECT_EQ(c.p->FileOpen != 0, k.written);
        if (!k.written) {
            EXPECT_TRUE(c.p->ProtocolStatus == stCantWriteFile ||
                        c.p->ProtocolStatus == stNoLocalFile);
            EXPECT_EQ(fileExists(path), k.exists);
            continue;
        }
        EXPECT_EQ(c.p->FileOfs, k.from);
        EXPECT_EQ(c.p->InitFilePos, k.from);
        EXPECT_FALSE(c.p->WriteBlockProc(*c.p, reinterpret_cast<const uint8_t*>(block.data()),
                                         static_cast<uint16_t>(block.size())));
        c.p->FileOfs += static_cast<int32_t>(block.size());
        ZmodemFinishWriting(*c.p);
        EXPECT_EQ(c.p->ProtocolError, 0);
        std::string want = block;
        if (k.resume || k.option == zfoWriteAppend) want = local.substr(0, k.localLen) + block;
        EXPECT_TRUE(readFile(path) == want);
        EXPECT_EQ(fileTime(path), 2000);
    }
}

// ---------------------------------------------------------------- machines

// After ZRPOS the sender halves its block: four blocks of 512, then 1024
// again. (A sender streams far ahead of the receiver, so a second ZRPOS on
// a live line meets full blocks again and halves them to 512 once more.)
TEST_F(Zmodem, SenderHalvesTheBlockAfterZrpos) {
    TempDir dir;
    writeFile(dir.file("big.bin"), randomData(4 * 1024 * 1024, 5));
    Pty pty;
    Side tx(pty.path());
    tx.selectType(ptZmodem);
    quick(tx);
    tx.send({dir.file("big.bin")});
    FarEnd far(pty.master());
    far.hex(ZRINIT, std::string("\0\0\0\x23", 4));
    int type;
    while ((type = far.header()) == ZRQINIT) {
    }
    ASSERT_EQ(type, ZFILE);
    uint16_t end = 0;
    ASSERT_GT(far.subpacketIn(end), 0);
    far.hex(ZRPOS, FarEnd::pos(0));
    // Reads the data frame that starts at pos: the sizes of its first n blocks.
    auto blocksFrom = [&](int32_t pos, int n) {
        std::vector<int> sizes;
        while (far.header() != ZDATA || far.rxPos() != pos) {
        }
        for (int i = 0; i < n; ++i) sizes.push_back(far.subpacketIn(end));
        return sizes;
    };
    EXPECT_EQ(blocksFrom(0, 3), (std::vector<int>{1024, 1024, 1024}));
    far.hex(ZRPOS, FarEnd::pos(0));
    EXPECT_EQ(blocksFrom(0, 6), (std::vector<int>{512, 512, 512, 512, 1024, 1024}));
    far.hex(ZRPOS, FarEnd::pos(1024));
    EXPECT_EQ(blocksFrom(1024, 2), (std::vector<int>{512, 512}));
    far.hex(ZRPOS, FarEnd::pos(2048));
    EXPECT_EQ(blocksFrom(2048, 5), (std::vector<int>{512, 512, 512, 512, 1024}));
    CancelProtocol(*tx.p);
    ASSERT_TRUE(waitFinished({&tx}, 30000));
    EXPECT_EQ(tx.finishCode(), ecCancelRequested);
}

// A garbled reply while the sender streams (a ZACK or a ZRPOS, it cannot
// tell) does not restart it: the subpacket going out ends its frame (ZCRCE)
// and a ZDATA at the position right after it follows, so a receiver in step
// reads on and nothing queued is thrown away. A good ZRPOS still restarts.
TEST_F(Zmodem, GarbledReplyWhileStreamingBeginsANewFrameWhereItIs) {
    TempDir dir;
    writeFile(dir.file("big.bin"), randomData(4 * 1024 * 1024, 6));
    Pty pty;
    Side tx(pty.path());
    tx.selectType(ptZmodem);
    quick(tx);
    tx.send({dir.file("big.bin")});
    FarEnd far(pty.master());
    far.hex(ZRINIT, std::string("\0\0\0\x23", 4));
    int type;
    while ((type = far.header()) == ZRQINIT) {
    }
    ASSERT_EQ(type, ZFILE);
    uint16_t end = 0;
    ASSERT_GT(far.subpacketIn(end), 0);
    far.hex(ZRPOS, FarEnd::pos(0));
    while (far.header() != ZDATA || far.rxPos() != 0) {
    }
    int32_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const int n = far.subpacketIn(end);
        ASSERT_EQ(n, 1024);
        pos += n;
    }
    // A hex ZRPOS with one digit of its check wrong.
    far.write("**\x18" "B0900000000ffff\r\x8a\x11");
    // Every subpacket arrives good until the frame ends, right behind the
    // ones already read: no flush cut the stream.
    for (;;) {
        const int n = far.subpacketIn(end);
        ASSERT_GT(n, 0) << "at " << pos;
        pos += n;
        if (end == stGotCrcE) break;
        ASSERT_LT(pos, 2 * 1024 * 1024) << "the frame never ended";
    }
    ASSERT_EQ(far.header(), ZDATA);
    EXPECT_EQ(far.rxPos(), pos);
    EXPECT_EQ(far.subpacketIn(end), 1024);
    // A good ZRPOS restarts where it asks, as before.
    far.hex(ZRPOS, FarEnd::pos(2048));
    while (far.header() != ZDATA || far.rxPos() != 2048) {
    }
    EXPECT_EQ(far.subpacketIn(end), 512);
    CancelProtocol(*tx.p);
    ASSERT_TRUE(waitFinished({&tx}, 30000));
    EXPECT_EQ(tx.finishCode(), ecCancelRequested);
}

// A receiver takes a new data frame at its position after a frame's end
// (ZCRCE) without asking for it again, and the file arrives whole.
TEST_F(Zmodem, ReceiverTakesANewFrameAfterAFramesEnd) {
    TempDir dir;
    Pty pty;
    Side rx(pty.path());
    FarEnd far(pty.master());
    ASSERT_NO_FATAL_FAILURE(startReceiving(rx, far, dir));
    offerFile(far, "two.bin", 300);
    ASSERT_EQ(far.header(), ZRPOS);
    EXPECT_EQ(far.rxPos(), 0);
    const std::string a(100, 'a'), b(200, 'b');
    far.bin(ZDATA, FarEnd::pos(0));
    far.subpacket(a, 'h');
    far.bin(ZDATA, FarEnd::pos(100));
    far.subpacket(b, 'h');
    far.bin(ZEOF, FarEnd::pos(300));
    ASSERT_EQ(far.header(), ZRINIT);  // a ZRPOS here would say it asked again
    ASSERT_NO_FATAL_FAILURE(endBatch(far));
    ASSERT_TRUE(waitFinished({&rx}, 30000));
    EXPECT_EQ(rx.finishCode(), 0);
    EXPECT_EQ(rx.count(lcReceiveOK), 1);
    EXPECT_EQ(readFile(dir.file("two.bin")), a + b);
}

// A receiver keeps the attention string of ZSINIT (bounded to its field) and
// sends it before the ZRPOS that follows a damaged subpacket.
TEST_F(Zmodem, AttentionBeforeZrposAfterADataError) {
    TempDir dir;
    Pty pty;
    Side rx(pty.path());
    FarEnd far(pty.master());
    ASSERT_NO_FATAL_FAILURE(startReceiving(rx, far, dir));
    far.bin(ZSINIT, std::string("\0\0\0\0", 4));
    const std::string attn = "ATTN" + std::string(100, '!');  // longer than the field
    far.subpacket(attn + std::string(1, '\0'), 'k');
    ASSERT_EQ(far.header(), ZACK);
    {
        std::lock_guard<std::recursive_mutex> g(rx.p->Lock);
        EXPECT_EQ(std::string(rx.p->Attention), attn.substr(0, 31));
    }
    offerFile(far, "a.bin", 300);
    ASSERT_EQ(far.header(), ZRPOS);
    EXPECT_EQ(far.rxPos(), 0);
    far.bin(ZDATA, FarEnd::pos(0));
    far.subpacket(std::string(100, 'x'), 'i');
    const size_t before = far.raw().size();
    std::string bad = std::string(100, 'y') + "\x18i\x01\x02";  // a wrong check
    far.write(bad);
    ASSERT_EQ(far.header(), ZRPOS);
    EXPECT_EQ(far.rxPos(), 100);
    const std::string after = far.raw().substr(before);
    EXPECT_EQ(after.find(attn.substr(0, 31)), 0u) << after.size();
    CancelProtocol(*rx.p);
    ASSERT_TRUE(waitFinished({&rx}, 30000));
}

// A refused name is skipped once: the same offer again (our ZSKIP lost) gets
// ZSKIP again without a second report, and after the skip a silent line gets
// ZRINIT, never a ZSKIP that would skip whatever the sender offers next.
TEST_F(Zmodem, RefusedNameIsSkippedOnceAndTheBatchGoesOn) {
    TempDir dir;
    Pty pty;
    Side rx(pty.path());
    rx.selectType(ptZmodem);
    rx.p->UpcaseFileNames = 0;
    rx.p->HandshakeWait = 18;
    SetDestDir(*rx.p, dir.path().c_str());
    rx.receive();
    FarEnd far(pty.master());
    ASSERT_EQ(far.header(), ZRINIT);
    const std::string evil(
        "../up.bin\0"
        "3 0\0",
        14);
    for (int offer = 0; offer < 2; ++offer) {
        far.bin(ZFILE, std::string("\0\0\0\0", 4));
        far.subpacket(evil, 'k');
        ASSERT_EQ(far.header(), ZSKIP);
    }
    EXPECT_EQ(rx.count(lcReceiveSkip), 1);
    // The next offer went astray: the receiver asks again with ZRINIT.
    ASSERT_EQ(far.header(5000), ZRINIT);
    offerFile(far, "ok.bin", 2);
    ASSERT_EQ(far.header(), ZRPOS);
    far.bin(ZDATA, FarEnd::pos(0));
    far.subpacket("ok", 'h');
    far.hex(ZEOF, FarEnd::pos(2));
    ASSERT_EQ(far.header(), ZRINIT);
    ASSERT_NO_FATAL_FAILURE(endBatch(far));
    ASSERT_TRUE(waitFinished({&rx}, 30000));
    EXPECT_EQ(rx.finishCode(), 0);
    EXPECT_EQ(rx.count(lcReceiveSkip), 1);
    EXPECT_EQ(rx.count(lcReceiveOK), 1);
    EXPECT_EQ(readFile(dir.file("ok.bin")), "ok");
    EXPECT_FALSE(fileExists(dir.file("up.bin")));
}

// The receiver says ZFIN FinishRetry times in all when no "OO" comes (once
// with 0), and ends successfully: every file was in.
TEST_F(Zmodem, FinishRetryCountsEveryZfin) {
    for (uint16_t retries : {0, 1, 3}) {
        SCOPED_TRACE(retries);
        Pty pty;
        Side rx(pty.path());
        rx.selectType(ptZmodem);
        ASSERT_EQ(SetZmodemFinishRetry(*rx.p, retries), 0);
        rx.p->FinishWait = 9;
        rx.receive();
        FarEnd far(pty.master());
        ASSERT_EQ(far.header(), ZRINIT);
        far.hex(ZFIN, std::string(4, '\0'));
        int zfins = 0;
        while (far.header(1500) == ZFIN) ++zfins;
        ASSERT_TRUE(waitFinished({&rx}, 30000));
        EXPECT_EQ(rx.finishCode(), 0);
        EXPECT_EQ(zfins, std::max<int>(retries, 1));
    }
}

// A sender on a pseudo-terminal flushes its tty as it exits and its "OO" can
// go with it: the host's prompt that comes instead ends the wait at once and
// stays for the terminal (the default FinishWait would hold the window for
// 20 seconds). A ZFIN that comes again gets ours again.
TEST_F(Zmodem, TheHostsPromptInPlaceOfTheGoodbyeEndsTheWait) {
    for (const bool repeat : {false, true}) {
        SCOPED_TRACE(repeat);
        Pty pty;
        Side rx(pty.path());
        rx.selectType(ptZmodem);
        rx.receive();
        FarEnd far(pty.master());
        ASSERT_EQ(far.header(), ZRINIT);
        far.hex(ZFIN, std::string(4, '\0'));
        ASSERT_EQ(far.header(), ZFIN);
        if (repeat) {
            far.hex(ZFIN, std::string(4, '\0'));
            ASSERT_EQ(far.header(), ZFIN);
        }
        const std::string prompt = "\r\n\x1b[?2004huser@host:~$ ";
        far.write(prompt);
        ASSERT_TRUE(waitFinished({&rx}, 8000));  // well inside the 20 s wait
        EXPECT_EQ(rx.finishCode(), 0);
        const std::string expected = prompt.substr(2);
        for (int i = 0; i < 200 && PortInUsed(rx.port()) < static_cast<int32_t>(expected.size()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<uint8_t> left(expected.size());
        ASSERT_EQ(PortGetBlock(rx.port(), left.data(), static_cast<uint16_t>(left.size())), 0);
        EXPECT_EQ(std::string(left.begin(), left.end()), expected);
    }
}

// A sender that did not hear our ZRINIT whole waits for it: lrzsz's sz says
// ZNAK, a sender at the end of a file says ZEOF again. Either gets ZRINIT at
// once, not after the minute a handshake may take (nor at the re-ask of a
// silent line, two seconds on).
TEST_F(Zmodem, ASenderThatMissedOurZrinitGetsItAgainAtOnce) {
    TempDir dir;
    Pty pty;
    Side rx(pty.path());
    FarEnd far(pty.master());
    ASSERT_NO_FATAL_FAILURE(startReceiving(rx, far, dir));
    far.bin(ZNAK, FarEnd::pos(0));
    ASSERT_EQ(far.header(1500), ZRINIT);
    offerFile(far, "e.bin", 5);
    ASSERT_EQ(far.header(), ZRPOS);
    far.bin(ZDATA, FarEnd::pos(0));
    far.subpacket("12345", 'h');
    far.bin(ZEOF, FarEnd::pos(5));
    ASSERT_EQ(far.header(), ZRINIT);
    far.bin(ZEOF, FarEnd::pos(5));
    ASSERT_EQ(far.header(1500), ZRINIT);
    far.bin(ZNAK, FarEnd::pos(0));
    ASSERT_EQ(far.header(1500), ZRINIT);
    ASSERT_NO_FATAL_FAILURE(endBatch(far));
    ASSERT_TRUE(waitFinished({&rx}, 30000));
    EXPECT_EQ(rx.finishCode(), 0);
    EXPECT_EQ(rx.count(lcReceiveOK), 1);
    EXPECT_EQ(readFile(dir.file("e.bin")), "12345");
}

// File information that arrives damaged, or cut short with the line silent
// after it, gets a ZNAK (a sender offers again at once on it) within
// seconds, and the offer made again is taken.
TEST_F(Zmodem, DamagedOrCutShortFileInformationGetsZnak) {
    const std::string info(
        "f.bin\0"
        "3 0\0",
        10);
    for (const bool cutShort : {false, true}) {
        SCOPED_TRACE(cutShort);
        TempDir dir;
        Pty pty;
        Side rx(pty.path());
        FarEnd far(pty.master());
        ASSERT_NO_FATAL_FAILURE(startReceiving(rx, far, dir));
        far.bin(ZFILE, std::string("\0\0\0\0", 4));
        if (cutShort)
            far.write(info);  // its end and check are lost
        else
            far.write(info + "\x18k\x01\x02");  // a wrong check
        ASSERT_EQ(far.header(10000), ZNAK);
        far.bin(ZFILE, std::string("\0\0\0\0", 4));
        far.subpacket(info, 'k');
        ASSERT_EQ(far.header(), ZRPOS);
        ASSERT_NO_FATAL_FAILURE(sendDataAndEnd(far, "abc"));
        ASSERT_TRUE(waitFinished({&rx}, 30000));
        EXPECT_EQ(rx.finishCode(), 0);
        EXPECT_EQ(readFile(dir.file("f.bin")), "abc");
    }
}

// A sender that hears ZRINIT after its ZFILE reads on until the line has
// been quiet for five seconds, then offers again (lrzsz's sz). A receiver
// that lost the offer and keeps asking must leave it that quiet spell: the
// sender here behaves so, and gets its file in.
TEST_F(Zmodem, ASenderWaitingForAQuietLineGetsItsTurn) {
    TempDir dir;
    Pty pty;
    Side rx(pty.path());
    FarEnd far(pty.master());
    ASSERT_NO_FATAL_FAILURE(startReceiving(rx, far, dir));
    // The offer's header arrives garbled: a wrong check.
    far.write(std::string("*\x18"
                          "A\x04\0\0\0\0\x12\x34",
                          10));
    ASSERT_EQ(far.header(), ZRINIT);
    const auto start = std::chrono::steady_clock::now();
    bool quiet = false;
    while (!quiet && std::chrono::steady_clock::now() - start < std::chrono::seconds(40))
        quiet = far.header(5000) < 0;
    ASSERT_TRUE(quiet) << "the receiver never left the line quiet for five seconds";
    offerFile(far, "q.bin", 2);
    ASSERT_EQ(far.header(), ZRPOS);
    CancelProtocol(*rx.p);
    ASSERT_TRUE(waitFinished({&rx}, 30000));
}

// A receiver that finds a long run of data and no header after its ZRPOS
// asks again; behind deep line buffers the answer can come later than that
// run, so the next run it takes is longer, and the answer is taken.
TEST_F(Zmodem, StaleDataAfterZrposIsBorneLongerEachTime) {
    TempDir dir;
    Pty pty;
    Side rx(pty.path());
    FarEnd far(pty.master());
    ASSERT_NO_FATAL_FAILURE(startReceiving(rx, far, dir));
    offerFile(far, "g.bin", 3);
    ASSERT_EQ(far.header(), ZRPOS);
    const std::string stale(40000, 'x');  // more than the first run it takes
    far.write(stale);
    ASSERT_EQ(far.header(), ZRPOS);
    far.write(stale);
    ASSERT_NO_FATAL_FAILURE(sendDataAndEnd(far, "abc"));
    ASSERT_TRUE(waitFinished({&rx}, 30000));
    EXPECT_EQ(rx.finishCode(), 0);
    EXPECT_EQ(readFile(dir.file("g.bin")), "abc");
}

// A sender that says ZFIN again did not get ours: it is answered whatever
// FinishRetry (which counts our own time-outs), or the sender would wait its
// whole time-out before it exits.
TEST_F(Zmodem, AZfinSaidAgainIsAnswered) {
    for (uint16_t retries : {0, 1}) {
        SCOPED_TRACE(retries);
        Pty pty;
        Side rx(pty.path());
        rx.selectType(ptZmodem);
        ASSERT_EQ(SetZmodemFinishRetry(*rx.p, retries), 0);
        rx.receive();
        FarEnd far(pty.master());
        ASSERT_EQ(far.header(), ZRINIT);
        far.hex(ZFIN, std::string(4, '\0'));
        ASSERT_EQ(far.header(), ZFIN);
        ASSERT_NO_FATAL_FAILURE(endBatch(far));
        ASSERT_TRUE(waitFinished({&rx}, 30000));
        EXPECT_EQ(rx.finishCode(), 0);
    }
}

// ---------------------------------------------------------------- our own line

struct Batch {
    std::vector<std::string> paths;
    std::vector<std::string> datas;
};

Batch makeBatch(const TempDir& dir, const std::vector<size_t>& sizes, unsigned seed) {
    Batch b;
    for (size_t i = 0; i < sizes.size(); ++i) {
        b.datas.push_back(randomData(sizes[i], seed + static_cast<unsigned>(i)));
        b.paths.push_back(dir.file("f" + std::to_string(i) + ".bin"));
        writeFile(b.paths.back(), b.datas.back());
        setFileTime(b.paths.back(), static_cast<time_t>(1600000001 + i));
    }
    return b;
}

void expectReceived(const Batch& b, const std::string& in) {
    for (size_t i = 0; i < b.paths.size(); ++i) {
        const std::string got = in + "/f" + std::to_string(i) + ".bin";
        EXPECT_TRUE(readFile(got) == b.datas[i]) << got;
        EXPECT_EQ(fileTime(got), static_cast<time_t>(1600000001 + i)) << got;
    }
}

TEST_F(Zmodem, OurSenderToOurReceiverIn1KAnd8K) {
    for (const bool eightK : {false, true}) {
        SCOPED_TRACE(eightK ? "8K" : "1K");
        TempDir dir;
        const std::string in = dir.sub("in");
        const Batch b = makeBatch(dir, {0, 1, 1024, 8193, 300000}, 20);
        Pty a, c;
        LineSim line(a.master(), c.master(), {}, {}, 1);
        Side tx(a.path(), 40000), rx(c.path(), 40000);
        tx.selectType(ptZmodem);
        rx.selectType(ptZmodem);
        ASSERT_EQ(SetZmodem8K(*tx.p, eightK), 0);
        ASSERT_EQ(SetZmodem8K(*rx.p, eightK), 0);
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, in.c_str());
        rx.receive();
        tx.send(b.paths);
        ASSERT_TRUE(waitFinished({&tx, &rx}, 120000));
        EXPECT_EQ(tx.finishCode(), 0);
        EXPECT_EQ(rx.finishCode(), 0);
        EXPECT_EQ(rx.count(lcReceiveOK), 5);
        expectReceived(b, in);
    }
}

// A file the receiver must not overwrite is skipped with ZSKIP; the next
// file of the batch is received as usual.
TEST_F(Zmodem, WriteProtectSkipsAndTheBatchGoesOn) {
    TempDir dir;
    const std::string in = dir.sub("in");
    const Batch b = makeBatch(dir, {500, 700}, 30);
    writeFile(in + "/f0.bin", "keep");
    Pty a, c;
    LineSim line(a.master(), c.master(), {}, {}, 1);
    Side tx(a.path()), rx(c.path());
    tx.selectType(ptZmodem);
    rx.selectType(ptZmodem);
    tx.p->FileMgmtOption = zfoWriteProtect;
    rx.p->UpcaseFileNames = 0;
    SetDestDir(*rx.p, in.c_str());
    rx.receive();
    tx.send(b.paths);
    ASSERT_TRUE(waitFinished({&tx, &rx}, 60000));
    EXPECT_EQ(tx.finishCode(), 0);
    EXPECT_EQ(rx.finishCode(), 0);
    EXPECT_EQ(readFile(in + "/f0.bin"), "keep");
    EXPECT_TRUE(readFile(in + "/f1.bin") == b.datas[1]);
    EXPECT_EQ(tx.count(lcTransmitSkip), 1);
    EXPECT_EQ(tx.count(lcTransmitOK), 1);
    EXPECT_EQ(rx.count(lcReceiveSkip), 1);
    EXPECT_EQ(rx.count(lcReceiveOK), 1);
}

TEST_F(Zmodem, ModerateNoiseStillDeliversWholeFiles) {
    TempDir dir;
    const std::string in = dir.sub("in");
    const Batch b = makeBatch(dir, {3000, 70000, 200000}, 40);
    Pty a, c;
    LineFaults noise;
    noise.bitFlip = 1e-4;
    noise.drop = 5e-5;
    noise.garbage = 0.01;
    noise.silenceAfter = 90000;
    noise.silenceMs = 2500;
    LineFaults back;
    back.bitFlip = 1e-4;
    back.garbage = 0.01;
    LineSim line(a.master(), c.master(), noise, back, 42);
    Side tx(a.path()), rx(c.path());
    tx.selectType(ptZmodem);
    rx.selectType(ptZmodem);
    quick(tx);
    quick(rx);
    rx.p->UpcaseFileNames = 0;
    SetDestDir(*rx.p, in.c_str());
    rx.receive();
    tx.send(b.paths);
    ASSERT_TRUE(waitFinished({&tx, &rx}, 180000));
    EXPECT_EQ(tx.finishCode(), 0);
    EXPECT_EQ(rx.finishCode(), 0);
    expectReceived(b, in);
    EXPECT_GT(rx.p->TotalErrors + tx.p->TotalErrors, 0);
}

// Hopeless noise ends both sides with an error, never with a file taken as
// whole.
TEST_F(Zmodem, HopelessNoiseEndsWithAnError) {
    TempDir dir;
    const std::string in = dir.sub("in");
    const Batch b = makeBatch(dir, {100000}, 50);
    Pty a, c;
    LineFaults noise;
    noise.bitFlip = 0.02;
    noise.garbage = 0.5;
    LineSim line(a.master(), c.master(), noise, noise, 7);
    Side tx(a.path()), rx(c.path());
    tx.selectType(ptZmodem);
    rx.selectType(ptZmodem);
    quick(tx);
    quick(rx);
    rx.p->HandshakeRetry = 3;
    tx.p->HandshakeRetry = 3;
    rx.p->UpcaseFileNames = 0;
    SetDestDir(*rx.p, in.c_str());
    rx.receive();
    tx.send(b.paths);
    ASSERT_TRUE(waitFinished({&tx, &rx}, 300000));
    EXPECT_NE(tx.finishCode(), 0);
    EXPECT_NE(rx.finishCode(), 0);
    EXPECT_EQ(rx.count(lcReceiveOK), 0);
    EXPECT_EQ(tx.count(lcTransmitOK), 0);
    const int32_t codes[] = {ecTooManyErrors, ecCancelRequested, ecTimeout};
    EXPECT_NE(std::find(std::begin(codes), std::end(codes), tx.finishCode()), std::end(codes));
    EXPECT_NE(std::find(std::begin(codes), std::end(codes), rx.finishCode()), std::end(codes));
}

// A line broken midway leaves a good part of the file; the next transfer
// with Recover asks for the rest only, and the file comes out whole.
TEST_F(Zmodem, ResumesAfterABrokenLine) {
    TempDir dir;
    const std::string in = dir.sub("in");
    const Batch b = makeBatch(dir, {16 * 1024 * 1024 + 3}, 60);
    const std::string part = in + "/f0.bin";
    Pty a, c;
    {
        auto line =
            std::make_unique<LineSim>(a.master(), c.master(), LineFaults{}, LineFaults{}, 1);
        Side tx(a.path()), rx(c.path());
        tx.selectType(ptZmodem);
        rx.selectType(ptZmodem);
        quick(tx);
        quick(rx);
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, in.c_str());
        rx.receive();
        tx.send(b.paths);
        platform::processMessagesUntil(
            [&] {
                struct stat st {};
                return ::stat(part.c_str(), &st) == 0 && st.st_size > 512 * 1024;
            },
            60000);
        line.reset();  // the line breaks
        ASSERT_TRUE(waitFinished({&tx, &rx}, 120000))
            << int(tx.p->ZState) << " " << int(rx.p->ZState) << " " << tx.finished()
            << rx.finished();
        EXPECT_NE(tx.finishCode(), 0);
        EXPECT_NE(rx.finishCode(), 0);
        EXPECT_EQ(rx.count(lcReceiveFail), 1);
    }
    const std::string partial = readFile(part);
    ASSERT_GT(partial.size(), 0u);
    ASSERT_LT(partial.size(), b.datas[0].size());
    EXPECT_TRUE(b.datas[0].compare(0, partial.size(), partial) == 0);
    {
        Pty a2, c2;
        LineSim line(a2.master(), c2.master(), {}, {}, 1);
        Side tx(a2.path()), rx(c2.path());
        tx.selectType(ptZmodem);
        rx.selectType(ptZmodem);
        rx.p->Recover = 1;
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, in.c_str());
        rx.receive();
        tx.send(b.paths);
        ASSERT_TRUE(waitFinished({&tx, &rx}, 120000))
            << int(tx.p->ZState) << " " << int(rx.p->ZState) << " " << tx.finished()
            << rx.finished();
        EXPECT_EQ(tx.finishCode(), 0);
        EXPECT_EQ(rx.finishCode(), 0);
        EXPECT_EQ(rx.p->InitFilePos, static_cast<int32_t>(partial.size()));
        EXPECT_EQ(tx.p->InitFilePos, static_cast<int32_t>(partial.size()));
    }
    expectReceived(b, in);
}
