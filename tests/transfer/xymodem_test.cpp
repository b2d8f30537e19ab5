// The Xmodem and Ymodem machines against a far end the test speaks itself on
// the master of a pty: stray EOT and CAN bytes between good blocks, the
// damaged block or header that ends a streaming receive, blocks broken by a
// lost byte or by noise, and a sender whose EOTs go unanswered.
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

// The sending end of the line, spoken by the test. While it waits for the
// receiver it serves the message queue, where the receiver's questions and
// reports arrive.
class ScriptedSender {
  public:
    explicit ScriptedSender(int fd) : fd_(fd) {}

    void write(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t w = ::write(fd_, s.data() + done, s.size() - done);
            if (w > 0) done += static_cast<size_t>(w);
        }
    }
    // A block numbered num with CRC-16; a damaged one has its check wrong.
    static std::string block(uint8_t num, const std::string& data, bool damaged = false) {
        std::string b(1, static_cast<char>(data.size() == 1024 ? cSTX : cSOH));
        b.push_back(static_cast<char>(num));
        b.push_back(static_cast<char>(~num));
        b += data;
        const uint16_t crc =
            blockCrc16(reinterpret_cast<const uint8_t*>(data.data()), data.size()) ^
            (damaged ? 1 : 0);
        b.push_back(static_cast<char>(crc >> 8));
        b.push_back(static_cast<char>(crc));
        return b;
    }
    // Skips what comes until c; false when it has not come within ms.
    bool expect(uint8_t c, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            uint8_t b;
            if (next(b)) {
                if (b == c) return true;
                continue;
            }
        }
        return false;
    }
    // Serves the queue for ms, keeping what arrives.
    void pause(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint8_t b;
        while (std::chrono::steady_clock::now() < end) next(b);
    }
    const std::string& heard() const { return heard_; }

  private:
    bool next(uint8_t& b) {
        platform::processMessages();
        if (pos_ < heard_.size()) {
            b = static_cast<uint8_t>(heard_[pos_++]);
            return true;
        }
        pollfd pf{fd_, POLLIN, 0};
        if (::poll(&pf, 1, 5) <= 0) return false;
        char buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) heard_.append(buf, static_cast<size_t>(n));
        return false;
    }

    int fd_;
    std::string heard_;
    size_t pos_ = 0;
};

class XYmodem : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }
};

std::string header(const std::string& name, size_t length) {
    std::string h = name;
    h.push_back('\0');
    h += std::to_string(length);
    h.resize(128, '\0');
    return h;
}

}  // namespace

// Noise between good blocks never ends or cancels a file: the EOT and CAN
// counts start again with every block, so only EOTs (or CANs) in a row count.
TEST_F(XYmodem, StrayEotAndCanBetweenBlocksAreNoise) {
    enum Noise { kStrayEot, kStrayCans };
    const struct {
        uint16_t type;
        Noise noise;
    } cases[] = {{ptXmodemCRC, kStrayEot},
                 {ptXmodemCRC, kStrayCans},
                 {ptYmodem, kStrayEot},
                 {ptYmodem, kStrayCans}};
    for (const auto& c : cases) {
        SCOPED_TRACE(protocolTypeName(c.type) + (c.noise == kStrayEot ? " EOT" : " CAN"));
        TempDir dir;
        Pty pty;
        Side rx(pty.path());
        rx.selectType(c.type);
        rx.p->UpcaseFileNames = 0;
        rx.p->BlockWait = 18;  // about a second
        rx.p->HandshakeWait = 36;
        SetDestDir(*rx.p, dir.path().c_str());
        // The machine changes the type's word as it runs: read it now.
        const bool ymodem = rx.ymodem();
        if (!ymodem) SetPathName(*rx.p, dir.file("x.bin").c_str());
        const std::string data = randomData(3 * 128, 13);
        auto part = [&](int i) { return data.substr(static_cast<size_t>(i) * 128, 128); };
        rx.receive();
        ScriptedSender tx(pty.master());
        ASSERT_TRUE(tx.expect('C'));
        if (ymodem) {
            tx.write(ScriptedSender::block(0, header("x.bin", data.size())));
            ASSERT_TRUE(tx.expect(cACK));
            ASSERT_TRUE(tx.expect('C'));
        }
        if (c.noise == kStrayEot) {
            tx.write(ScriptedSender::block(1, part(0)));
            ASSERT_TRUE(tx.expect(cACK));
            tx.write("\x04");  // a lone EOT: answered with NAK
            ASSERT_TRUE(tx.expect(cNAK));
            tx.write(ScriptedSender::block(1, part(0)));  // taken as a duplicate
            ASSERT_TRUE(tx.expect(cACK));
            tx.write(ScriptedSender::block(2, part(1)));
            ASSERT_TRUE(tx.expect(cACK));
            // Silence longer than the block wait (a lost ACK, say) is no
            // second EOT: the file is not ended short.
            tx.pause(1800);
            ASSERT_FALSE(rx.finished()) << "ended after two blocks";
            tx.write(ScriptedSender::block(3, part(2)));
        } else {
            for (int i = 0; i < 3; ++i) {
                tx.write("\x18" + ScriptedSender::block(static_cast<uint8_t>(i + 1), part(i)));
                if (i < 2) {
                    ASSERT_TRUE(tx.expect(cACK));
                }
            }
        }
        ASSERT_TRUE(tx.expect(cACK));
        ASSERT_FALSE(rx.finished());
        tx.write("\x04");
        ASSERT_TRUE(tx.expect(cNAK));
        tx.write("\x04");
        ASSERT_TRUE(tx.expect(cACK));
        if (ymodem) {
            ASSERT_TRUE(tx.expect('C'));
            tx.write(ScriptedSender::block(0, std::string(128, '\0')));
        }
        ASSERT_TRUE(waitFinished({&rx}, 10000));
        EXPECT_EQ(rx.finishCode(), 0);
        EXPECT_TRUE(readFile(dir.file("x.bin")) == data);
        EXPECT_EQ(rx.count(lcReceiveOK), 1);
    }
}

// A streaming sender cannot resend: a damaged block (Xmodem 1K G) or header
// (Ymodem G) ends the receive with an error that says so, and the sender is
// cancelled rather than left streaming into nothing.
TEST_F(XYmodem, StreamingReceiversFailLoudlyAndCancel) {
    for (uint16_t type : {ptXmodem1KG, ptYmodemG}) {
        SCOPED_TRACE(protocolTypeName(type));
        TempDir dir;
        Pty pty;
        Side rx(pty.path());
        rx.selectType(type);
        SetDestDir(*rx.p, dir.path().c_str());
        const bool ymodem = rx.ymodem();
        if (!ymodem) SetPathName(*rx.p, dir.file("g.bin").c_str());
        rx.receive();
        ScriptedSender tx(pty.master());
        ASSERT_TRUE(tx.expect('G'));
        if (ymodem)
            tx.write(ScriptedSender::block(0, header("g.bin", 1000), true));
        else
            tx.write(ScriptedSender::block(1, randomData(1024, 5), true));
        ASSERT_TRUE(tx.expect(cCAN));
        ASSERT_TRUE(waitFinished({&rx}, 10000));
        EXPECT_EQ(rx.finishCode(), ecTooManyErrors);
        EXPECT_EQ(rx.count(lcReceiveOK), 0);
    }
}

// The sender waits one block wait for each reply, then resends: a receiver
// that has gone quiet hears the block again about every block wait.
TEST_F(XYmodem, SenderResendsAfterOneBlockWait) {
    TempDir dir;
    writeFile(dir.file("s.bin"), randomData(300, 3));
    Pty pty;
    Side tx(pty.path());
    tx.selectType(ptXmodemCRC);
    tx.p->BlockWait = 18;  // about a second
    tx.send({dir.file("s.bin")});
    ScriptedSender rx(pty.master());
    rx.write("C");
    // Six block waits: the block and five resends (three when each wait
    // were doubled).
    rx.pause(6 * 1000 + 500);
    const std::string first = ScriptedSender::block(1, std::string(128, '\0')).substr(0, 3);
    size_t copies = 0;
    for (size_t at = rx.heard().find(first); at != std::string::npos;
         at = rx.heard().find(first, at + 1))
        ++copies;
    EXPECT_GE(copies, 5u);
    EXPECT_LE(copies, 7u);
    {
        // The rest of the tries go quickly.
        std::lock_guard<std::recursive_mutex> g(tx.p->Lock);
        tx.p->BlockWait = 1;
    }
    ASSERT_TRUE(waitFinished({&tx}, 30000));
    EXPECT_EQ(tx.finishCode(), ecTooManyErrors);
}

// A block the line has broken is asked for again as soon as the line goes
// quiet, not after the receiver's block wait (set far out here): a lost
// byte leaves the block short with the sender waiting for the answer; a
// burst of noise (with block starts in it) or a damaged start byte must not
// make the receiver take the rest of the block for a new one. Each fault is
// answered with a single NAK (or, before the first block, the handshake
// character), after which the block, sent again, is taken.
TEST_F(XYmodem, BrokenBlocksAreAskedForAgainOnceTheLineIsQuiet) {
    enum Fault { kByteLost, kNoiseBurst, kStartDamaged };
    const struct {
        uint16_t type;
        Fault fault;
        int block;  // the block the fault hits (1 or 2)
    } cases[] = {{ptXmodemCRC, kByteLost, 2},     {ptXmodemCRC, kNoiseBurst, 2},
                 {ptXmodemCRC, kStartDamaged, 2}, {ptXmodem1K, kByteLost, 1},
                 {ptYmodem, kByteLost, 2},        {ptYmodem, kNoiseBurst, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(protocolTypeName(c.type) + " fault " + std::to_string(c.fault) + " block " +
                     std::to_string(c.block));
        TempDir dir;
        Pty pty;
        Side rx(pty.path());
        rx.selectType(c.type);
        rx.p->UpcaseFileNames = 0;
        rx.p->BlockWait = 546;  // 30 s: far longer than the test waits
        SetDestDir(*rx.p, dir.path().c_str());
        const bool ymodem = rx.ymodem();
        if (!ymodem) SetPathName(*rx.p, dir.file("n.bin").c_str());
        const size_t len = c.type == ptXmodemCRC ? 128 : 1024;
        // Data full of block starts, so a receiver that scans into a block
        // finds one.
        std::string data = randomData(2 * len, 21);
        for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i % 2 ? 1 : 2);
        rx.receive();
        ScriptedSender tx(pty.master());
        ASSERT_TRUE(tx.expect('C'));
        if (ymodem) {
            tx.write(ScriptedSender::block(0, header("n.bin", data.size())));
            ASSERT_TRUE(tx.expect(cACK));
            ASSERT_TRUE(tx.expect('C'));
        }
        for (int b = 1; b <= 2; ++b) {
            const std::string good = ScriptedSender::block(
                static_cast<uint8_t>(b), data.substr(static_cast<size_t>(b - 1) * len, len));
            if (b == c.block) {
                std::string bad = good;
                if (c.fault == kByteLost) bad.erase(bad.size() / 2, 1);
                if (c.fault == kNoiseBurst) {
                    const std::string noise = "\x02\x01\xfe" + randomData(61, 4);
                    bad.insert(bad.size() / 3, noise);
                }
                if (c.fault == kStartDamaged) bad[0] = static_cast<char>(bad[0] ^ 0x80);
                const size_t before = tx.heard().size();
                tx.write(bad);
                // Before the first block the receiver asks with its
                // handshake character again (a NAK would ask for checksums).
                const uint8_t ask = b == 1 ? 'C' : cNAK;
                ASSERT_TRUE(tx.expect(ask, 10000)) << "no answer while the line was quiet";
                tx.pause(300);
                EXPECT_EQ(tx.heard().substr(before), std::string(1, static_cast<char>(ask)))
                    << "one answer to one broken block";
            }
            tx.write(good);
            ASSERT_TRUE(tx.expect(cACK));
        }
        tx.write("\x04");
        ASSERT_TRUE(tx.expect(cNAK));
        tx.write("\x04");
        ASSERT_TRUE(tx.expect(cACK));
        if (ymodem) {
            ASSERT_TRUE(tx.expect('C'));
            tx.write(ScriptedSender::block(0, std::string(128, '\0')));
        }
        ASSERT_TRUE(waitFinished({&rx}, 10000));
        EXPECT_EQ(rx.finishCode(), 0);
        EXPECT_TRUE(readFile(dir.file("n.bin")) == data);
    }
}

// After its EOT the sender waits for the answer; an EOT met by silence
// counts as a NAK does, so a receiver that has gone (or whose last ACK the
// line lost) ends the transfer after the third EOT, with a time-out and the
// file logged failed: nothing says the file arrived.
TEST_F(XYmodem, SenderEndsAfterThreeUnansweredEots) {
    TempDir dir;
    writeFile(dir.file("e.bin"), randomData(200, 8));
    Pty pty;
    Side tx(pty.path());
    tx.selectType(ptXmodemCRC);
    tx.p->BlockWait = 18;  // about a second
    tx.send({dir.file("e.bin")});
    ScriptedSender rx(pty.master());
    rx.write("C");
    ASSERT_TRUE(rx.expect(cSOH));
    rx.pause(200);
    rx.write("\x06");
    ASSERT_TRUE(rx.expect(cSOH));
    rx.pause(200);
    rx.write("\x06");
    ASSERT_TRUE(waitFinished({&tx}, 30000));
    rx.pause(100);
    EXPECT_EQ(tx.finishCode(), ecTimeout);
    EXPECT_EQ(tx.count(lcTransmitOK), 0);
    EXPECT_EQ(tx.count(lcTransmitFail), 1);
    const std::string& heard = rx.heard();
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard.substr(heard.size() - 3), std::string(3, '\x04'));
}

// A line that carries nothing but noise is purged and asked again a limited
// number of times, then the receive ends with too many errors and cancels,
// rather than asking for ever.
TEST_F(XYmodem, ReceiverGivesUpOnNothingButNoise) {
    for (uint16_t type : {ptXmodemCRC, ptYmodem}) {
        SCOPED_TRACE(protocolTypeName(type));
        TempDir dir;
        Pty pty;
        Side rx(pty.path());
        rx.selectType(type);
        SetDestDir(*rx.p, dir.path().c_str());
        if (!rx.ymodem()) SetPathName(*rx.p, dir.file("z.bin").c_str());
        rx.receive();
        ScriptedSender tx(pty.master());
        ASSERT_TRUE(tx.expect('C'));
        for (int i = 0; i < 100 && !rx.finished(); ++i) {
            tx.write(std::string(40, '\x55'));
            tx.pause(250);
        }
        ASSERT_TRUE(rx.finished());
        EXPECT_EQ(rx.finishCode(), ecTooManyErrors);
        EXPECT_NE(tx.heard().find("\x18\x18\x18"), std::string::npos);
        EXPECT_EQ(rx.count(lcReceiveOK), 0);
    }
}
