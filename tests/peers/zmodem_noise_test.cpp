// Zmodem through a noisy line, seeded so every run sees the same faults:
// flipped bits, dropped bytes and bursts of garbage, each way. Our sender to
// lrzsz's rz, sz to our receiver, and ours to ours: every file arrives whole
// and both ends say so (finish code 0, rz and sz exit 0), and a side that
// reports success has the file. The lrzsz cases are skipped where lrzsz is
// missing.
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "peers/peer.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

constexpr size_t kFileSize = 200 * 1024;
constexpr uint16_t kBigOut = 40000;

struct Noise {
    const char* name;
    LineFaults faults;
    unsigned seed;
};


const Noise kNoises[] = {
    {"flipped bits", flips(), 11},
    {"dropped bytes", drops(), 12},
    {"garbage bursts", bursts(), 13},
};

class ZmodemNoise : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
        src = dir.sub("src");
        data = randomData(kFileSize, 77);
        writeFile(src + "/noisy.bin", data);
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    static bool haveLrzsz() { return havePeer("sz") && havePeer("rz"); }

    TempDir dir;
    std::string src;
    std::string data;
};

}  // namespace

TEST_F(ZmodemNoise, OurSenderToRz) {
    if (!haveLrzsz()) GTEST_SKIP() << "lrzsz is not installed";
    for (const Noise& n : kNoises) {
        SCOPED_TRACE(n.name);
        const std::string out = dir.sub(std::string("torz-") + std::to_string(n.seed));
        Pty pty, peerPty;
        LineSim line(pty.master(), peerPty.master(), n.faults, n.faults, n.seed);
        Side tx(pty.path(), kBigOut);
        tx.selectType(ptZmodem);
        tx.send({src + "/noisy.bin"});
        Peer peer({"rz"}, out, peerPty.path());
        ASSERT_TRUE(waitFinished({&tx}, 180000));
        EXPECT_EQ(peer.wait(30000), 0);
        EXPECT_EQ(tx.finishCode(), 0);
        EXPECT_EQ(tx.count(lcTransmitOK), 1);
        EXPECT_TRUE(readFile(out + "/noisy.bin") == data);
    }
}

TEST_F(ZmodemNoise, SzToOurReceiver) {
    if (!haveLrzsz()) GTEST_SKIP() << "lrzsz is not installed";
    for (const Noise& n : kNoises) {
        SCOPED_TRACE(n.name);
        const std::string out = dir.sub(std::string("fromsz-") + std::to_string(n.seed));
        Pty pty, peerPty;
        LineSim line(pty.master(), peerPty.master(), n.faults, n.faults, n.seed);
        Side rx(pty.path(), kBigOut);
        rx.selectType(ptZmodem);
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, out.c_str());
        // sz may take its "OO" back with its tty: the ZFIN retries are kept
        // short, and the missing goodbye is no failure.
        rx.p->FinishWait = 36;
        SetZmodemFinishRetry(*rx.p, 1);
        Peer peer({"sz", "noisy.bin"}, src, peerPty.path());
        rx.receive();
        ASSERT_TRUE(waitFinished({&rx}, 180000));
        EXPECT_EQ(peer.wait(30000), 0);
        EXPECT_EQ(rx.finishCode(), 0);
        EXPECT_EQ(rx.count(lcReceiveOK), 1);
        EXPECT_EQ(rx.count(lcReceiveFail), 0);
        EXPECT_TRUE(readFile(out + "/noisy.bin") == data);
    }
}

// Ours to ours with the timeouts as they come: a lost ZRPOS, ZDATA or ZEOF
// is asked for again within seconds, not after the minute a handshake may
// take.
TEST_F(ZmodemNoise, OursToOurs) {
    for (const Noise& n : kNoises) {
        SCOPED_TRACE(n.name);
        const std::string out = dir.sub(std::string("ours-") + std::to_string(n.seed));
        Pty a, c;
        LineSim line(a.master(), c.master(), n.faults, n.faults, n.seed);
        Side tx(a.path(), kBigOut), rx(c.path(), kBigOut);
        tx.selectType(ptZmodem);
        rx.selectType(ptZmodem);
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, out.c_str());
        rx.receive();
        tx.send({src + "/noisy.bin"});
        ASSERT_TRUE(waitFinished({&tx, &rx}, 180000));
        EXPECT_EQ(tx.finishCode(), 0);
        EXPECT_EQ(rx.finishCode(), 0);
        EXPECT_EQ(tx.count(lcTransmitOK), 1);
        EXPECT_EQ(rx.count(lcReceiveOK), 1);
        EXPECT_TRUE(readFile(out + "/noisy.bin") == data);
        EXPECT_GT(tx.p->TotalErrors + rx.p->TotalErrors, 0);
    }
}
