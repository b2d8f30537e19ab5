// Xmodem and Ymodem through a noisy line (the line simulator, seeded, paced
// to 1,000,000 baud): ours against ours, ours against lrzsz's sx, rx, sb and
// rb. Each case compares the file byte for byte and checks that both ends
// say what happened: success exactly when the file arrived whole. Skipped
// where lrzsz is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "engine/errors.h"
#include "peers/peer.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

constexpr uint32_t kBaud = 1000000;

enum FaultKind { kFlips, kDrops, kBursts };

// Fault rates a few times those of a bad line, so a small file meets a
// handful of each.
LineFaults faults(FaultKind k) {
    LineFaults f;
    f.baud = kBaud;
    if (k == kFlips) f.bitFlip = 4e-4;
    if (k == kDrops) f.drop = 2e-4;
    if (k == kBursts) {
        f.burst = 1e-4;
        f.burstLen = 64;
    }
    return f;
}

// The replies see bit flips only: a burst of random bytes on the reply
// line can hold an ACK, which Xmodem cannot tell from a real one.
LineFaults replyFaults(FaultKind k) {
    LineFaults f;
    f.baud = kBaud;
    if (k == kFlips) f.bitFlip = 4e-4;
    return f;
}

const char* faultName(FaultKind k) {
    return k == kFlips ? "flips" : k == kDrops ? "drops" : "bursts";
}

// Two connected stream sockets, closed with the scope (after the line that
// uses one of them, when declared before it).
struct SocketPair {
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) ADD_FAILURE() << "socketpair failed";
    }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void closeSecond() {
        ::close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

struct Case {
    uint16_t type;
    FaultKind fault;
};

class XYNoise : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    static void expectArrived(const std::string& got, const std::string& data, bool ymodem) {
        if (ymodem) {
            EXPECT_TRUE(got == data) << got.size() << " bytes, " << data.size() << " sent";
            return;
        }
        // Xmodem carries no length: whole blocks, padded with Ctrl-Z.
        ASSERT_GE(got.size(), data.size());
        EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
        EXPECT_EQ(got.find_first_not_of('\x1a', data.size()), std::string::npos);
    }
};

bool isYmodem(uint16_t type) {
    return type == ptYmodem;
}

// lrzsz's program and options for a type.
std::vector<std::string> peerSender(uint16_t type) {
    if (type == ptYmodem) return {"sb", "-k"};
    if (type == ptXmodem1K) return {"sx", "-k"};
    return {"sx"};
}
std::vector<std::string> peerReceiver(uint16_t type) {
    if (type == ptYmodem) return {"rb"};
    if (type == ptXmodem) return {"rx"};
    return {"rx", "-c"};
}

}  // namespace

TEST_F(XYNoise, OursAgainstOurs) {
    const Case cases[] = {{ptXmodem, kDrops},
                          {ptXmodemCRC, kFlips},
                          {ptXmodem1K, kBursts},
                          {ptYmodem, kDrops},
                          {ptYmodem, kFlips}};
    for (const auto& c : cases) {
        SCOPED_TRACE(protocolTypeName(c.type) + " " + faultName(c.fault));
        TempDir dir;
        const std::string in = dir.sub("in");
        const std::string data = randomData(40000, 17);
        writeFile(dir.file("n.bin"), data);
        Pty a, b;
        LineSim line(a.master(), b.master(), faults(c.fault), replyFaults(c.fault), 5);
        Side tx(a.path()), rx(b.path());
        tx.selectType(c.type);
        rx.selectType(c.type);
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, in.c_str());
        if (!isYmodem(c.type)) SetPathName(*rx.p, (in + "/n.bin").c_str());
        rx.receive();
        tx.send({dir.file("n.bin")});
        ASSERT_TRUE(waitFinished({&tx, &rx}, 120000));
        EXPECT_EQ(tx.finishCode(), 0);
        EXPECT_EQ(rx.finishCode(), 0);
        expectArrived(readFile(in + "/n.bin"), data, isYmodem(c.type));
        const LineCounts n = line.counts(0);
        EXPECT_GT(n.flipped + n.dropped + n.bursts, 0u) << "the line made no fault";
    }
}

// Our receivers resynchronise at once after a lost byte or a broken start,
// where lrzsz's senders wait a long time for an answer that never comes.
TEST_F(XYNoise, FromLrzszSenders) {
    const Case cases[] = {{ptXmodemCRC, kDrops}, {ptXmodemCRC, kFlips}, {ptYmodem, kBursts}};
    for (const auto& c : cases) {
        SCOPED_TRACE(protocolTypeName(c.type) + " " + faultName(c.fault));
        TempDir dir;
        const std::string out = dir.sub("out");
        const std::string data = randomData(30000, 23);
        writeFile(dir.file("f.bin"), data);
        Pty pty, peerPty;
        LineSim line(peerPty.master(), pty.master(), faults(c.fault), replyFaults(c.fault), 9);
        Side rx(pty.path());
        rx.selectType(c.type);
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, out.c_str());
        if (!isYmodem(c.type)) SetPathName(*rx.p, (out + "/f.bin").c_str());
        std::vector<std::string> args = peerSender(c.type);
        args.push_back("f.bin");
        const int peerFd = ::open(peerPty.path().c_str(), O_RDWR | O_NOCTTY);
        Peer peer(args, dir.path(), peerFd);
        ::close(peerFd);
        rx.receive();
        ASSERT_TRUE(waitFinished({&rx}, 120000));
        EXPECT_EQ(peer.wait(30000), 0);
        EXPECT_EQ(rx.finishCode(), 0);
        expectArrived(readFile(out + "/f.bin"), data, isYmodem(c.type));
    }
}

// Our senders against rx and rb, which talk over a socket pair: on a pty
// lrzsz's receivers flush their last ACK away as they exit.
TEST_F(XYNoise, ToLrzszReceivers) {
    const Case cases[] = {{ptXmodem, kDrops}, {ptXmodemCRC, kDrops}, {ptYmodem, kFlips}};
    for (const auto& c : cases) {
        SCOPED_TRACE(protocolTypeName(c.type) + " " + faultName(c.fault));
        TempDir dir;
        const std::string out = dir.sub("out");
        const std::string data = randomData(20000, 29);
        writeFile(dir.file("f.bin"), data);
        Pty pty;
        SocketPair sv;
        LineSim line(pty.master(), sv.fd[0], faults(c.fault), replyFaults(c.fault), 13);
        Side tx(pty.path());
        tx.selectType(c.type);
        tx.send({dir.file("f.bin")});
        std::vector<std::string> args = peerReceiver(c.type);
        if (!isYmodem(c.type)) args.push_back("f.bin");
        Peer peer(args, out, sv.fd[1]);
        sv.closeSecond();
        ASSERT_TRUE(waitFinished({&tx}, 120000));
        EXPECT_EQ(peer.wait(30000), 0);
        EXPECT_EQ(tx.finishCode(), 0);
        EXPECT_EQ(tx.count(lcTransmitOK), 1);
        expectArrived(readFile(out + "/f.bin"), data, isYmodem(c.type));
    }
}
