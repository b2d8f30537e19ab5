// Our sender against our receiver over two ptys joined by the line
// simulator: clean lines, moderate and hopeless noise, silence, hostile
// names, and the owner that does not answer.
#include <gtest/gtest.h>

#include <cctype>

#include "engine/errors.h"
#include "transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

class Line : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    // Short waits keep the error paths quick; the counts are unchanged.
    static void quick(Side& s) {
        s.p->BlockWait = 18;
        s.p->HandshakeWait = 36;
    }
};

struct Case {
    uint16_t type;
    size_t size;
};

}  // namespace

TEST_F(Line, EveryVariantMovesFilesWhole) {
    const Case runs[] = {{ptXmodem, 1},      {ptXmodem, 128},     {ptXmodemCRC, 129},
                         {ptXmodem1K, 1025}, {ptXmodem1K, 20000}, {ptXmodem1KG, 30000},
                         {ptYmodem, 0},      {ptYmodem, 8193},    {ptYmodemG, 40000}};
    for (const auto& run : runs) {
        SCOPED_TRACE(protocolTypeName(run.type) + " " + std::to_string(run.size));
        TempDir dir;
        const std::string in = dir.sub("in");
        const std::string data = randomData(run.size, static_cast<unsigned>(run.size));
        writeFile(dir.file("data.bin"), data);
        setFileTime(dir.file("data.bin"), 1600000003);
        Pty a, b;
        LineSim line(a.master(), b.master(), {}, {}, 1);
        Side tx(a.path()), rx(b.path());
        tx.selectType(run.type);
        rx.selectType(run.type);
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, in.c_str());
        if (!rx.ymodem()) SetPathName(*rx.p, (in + "/data.bin").c_str());
        rx.receive();
        tx.send({dir.file("data.bin")});
        ASSERT_TRUE(waitFinished({&tx, &rx}, 60000));
        EXPECT_EQ(tx.finishCode(), 0);
        EXPECT_EQ(rx.finishCode(), 0);
        const std::string got = readFile(in + "/data.bin");
        if (rx.ymodem()) {
            EXPECT_TRUE(got == data) << got.size() << " bytes, " << data.size() << " sent";
            EXPECT_EQ(rx.receivedSizes(),
                      std::vector<long long>{static_cast<long long>(data.size())});
            EXPECT_EQ(fileTime(in + "/data.bin"), 1600000003);
        } else {
            // Xmodem carries no length: whole blocks, padded with Ctrl-Z.
            ASSERT_GE(got.size(), data.size());
            EXPECT_TRUE(got.substr(0, data.size()) == data);
            EXPECT_EQ(got.find_first_not_of('\x1a', data.size()), std::string::npos);
            EXPECT_EQ(got.size() % 128, 0u);
        }
        EXPECT_EQ(tx.count(lcTransmitOK), 1);
        EXPECT_EQ(rx.count(lcReceiveOK), 1);
    }
}

TEST_F(Line, YmodemBatchAndModerateNoise) {
    TempDir dir;
    const std::string in = dir.sub("in");
    std::vector<std::string> files;
    std::vector<std::string> datas;
    for (int i = 0; i < 3; ++i) {
        datas.push_back(randomData(3000 + 7000 * i, 10 + i));
        files.push_back(dir.file("f" + std::to_string(i) + ".bin"));
        writeFile(files.back(), datas.back());
    }
    Pty a, b;
    // Noise on the data; the one-byte replies see bit flips only (a reply
    // garbled into another valid reply is beyond what Xmodem can detect).
    LineFaults noise;
    noise.bitFlip = 1e-4;
    noise.drop = 5e-5;
    noise.garbage = 0.005;
    LineFaults replies;
    replies.bitFlip = 1e-4;
    LineSim line(a.master(), b.master(), noise, replies, 42);
    Side tx(a.path()), rx(b.path());
    tx.selectType(ptYmodem);
    rx.selectType(ptYmodem);
    quick(tx);
    quick(rx);
    rx.p->UpcaseFileNames = 0;
    SetDestDir(*rx.p, in.c_str());
    rx.receive();
    tx.send(files);
    ASSERT_TRUE(waitFinished({&tx, &rx}, 120000));
    EXPECT_EQ(tx.finishCode(), 0);
    EXPECT_EQ(rx.finishCode(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(readFile(in + "/f" + std::to_string(i) + ".bin") == datas[i]) << i;
}

// Hopeless noise ends with an error on both sides, never with a success
// over a damaged file.
TEST_F(Line, HopelessNoiseEndsWithAnError) {
    for (uint16_t type : {ptXmodem1K, ptYmodem}) {
        TempDir dir;
        const std::string in = dir.sub("in");
        const std::string data = randomData(20000, 5);
        writeFile(dir.file("d.bin"), data);
        Pty a, b;
        LineFaults noise;
        noise.bitFlip = 0.02;
        noise.garbage = 0.5;
        LineSim line(a.master(), b.master(), noise, noise, 7);
        Side tx(a.path()), rx(b.path());
        tx.selectType(type);
        rx.selectType(type);
        quick(tx);
        quick(rx);
        SetDestDir(*rx.p, in.c_str());
        if (!rx.ymodem()) SetPathName(*rx.p, (in + "/d.bin").c_str());
        rx.receive();
        tx.send({dir.file("d.bin")});
        ASSERT_TRUE(waitFinished({&tx, &rx}, 180000));
        EXPECT_NE(tx.finishCode(), 0);
        EXPECT_NE(rx.finishCode(), 0);
        EXPECT_EQ(rx.count(lcReceiveOK), 0);
    }
}

// A receiver that stops answering after the handshake: every resend counts,
// so the sender gives up instead of resending for ever.
TEST_F(Line, SilentReceiverEndsTheSender) {
    TempDir dir;
    writeFile(dir.file("d.bin"), randomData(5000, 9));
    Pty a;
    Side tx(a.path());
    tx.selectType(ptXmodem1K);
    quick(tx);
    tx.send({dir.file("d.bin")});
    ASSERT_EQ(::write(a.master(), "C", 1), 1);
    ASSERT_TRUE(waitFinished({&tx}, 60000));
    EXPECT_EQ(tx.finishCode(), ecTooManyErrors);
    EXPECT_EQ(tx.count(lcTransmitFail), 1);
}

// A silence longer than the block wait in the middle of a block: the
// transfer recovers or ends with an error, never with a damaged file taken
// as whole. (Both sides time out; the block may then be resent twice and
// the second ACK is indistinguishable from the next block's, which the
// receiver detects as a sequence error.)
TEST_F(Line, LongSilenceNeverPassesADamagedFile) {
    TempDir dir;
    const std::string in = dir.sub("in");
    const std::string data = randomData(30000, 11);
    writeFile(dir.file("d.bin"), data);
    Pty a, b;
    LineFaults pause;
    pause.silenceAfter = 9000;
    pause.silenceMs = 1500;
    LineSim line(a.master(), b.master(), pause, {}, 3);
    Side tx(a.path()), rx(b.path());
    tx.selectType(ptYmodem);
    rx.selectType(ptYmodem);
    quick(tx);
    quick(rx);
    rx.p->UpcaseFileNames = 0;
    SetDestDir(*rx.p, in.c_str());
    rx.receive();
    tx.send({dir.file("d.bin")});
    ASSERT_TRUE(waitFinished({&tx, &rx}, 60000));
    if (rx.finishCode() == 0) {
        const std::string got = readFile(in + "/d.bin");
        EXPECT_TRUE(got == data) << got.size() << " bytes, " << data.size() << " sent";
    } else {
        EXPECT_EQ(rx.count(lcReceiveOK), 0);
    }
}

// Names our own sender puts on the line (with its directory) that would
// leave the receiver's folder are refused there (the file skipped, the batch
// going on); nothing lands outside.
TEST_F(Line, HostileNamesFromOurSender) {
    TempDir dir;
    const std::string in = dir.sub("in");
    dir.sub("in/deep");
    writeFile(dir.file("evil.bin"), "evil");
    const std::string names[] = {dir.path() + "/in/deep/../../evil.bin", dir.file("evil.bin")};
    for (const auto& name : names) {
        Pty a, b;
        LineSim line(a.master(), b.master(), {}, {}, 1);
        Side tx(a.path()), rx(b.path());
        tx.selectType(ptYmodem);
        rx.selectType(ptYmodem);
        tx.p->Flags |= pfIncludeDirectory;
        rx.p->Flags |= pfHonorDirectory;
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, in.c_str());
        rx.receive();
        tx.send({name});
        ASSERT_TRUE(waitFinished({&tx, &rx}, 60000));
        if (name.find("..") != std::string::npos) {
            // Refused once, its data dropped, and the batch ends as usual.
            EXPECT_EQ(rx.finishCode(), 0);
            EXPECT_EQ(rx.count(lcReceiveSkip), 1);
            EXPECT_EQ(rx.count(lcReceiveOK), 0);
            EXPECT_EQ(tx.finishCode(), 0);
            EXPECT_FALSE(fileExists(in + "/evil.bin"));
        } else {
            // An absolute name lands below the destination.
            EXPECT_EQ(rx.finishCode(), 0);
            std::string lower = dir.file("evil.bin");  // Ymodem sends names in lower case
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
            EXPECT_EQ(readFile(in + lower), "evil");
        }
        EXPECT_EQ(readFile(dir.file("evil.bin")), "evil");
    }
}

// An owner that does not answer a question in time means "no".
TEST_F(Line, UnansweredQuestionTakesNo) {
    Pty a;
    Side tx(a.path());
    tx.selectType(ptYmodem);
    tx.answerNextFile = false;
    std::thread reply([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(::write(a.master(), "C", 1), 1);
    });
    tx.send({});
    reply.join();
    ASSERT_TRUE(waitFinished({&tx}, 20000));
    EXPECT_EQ(tx.count(lcTransmitOK), 0);
}

TEST_F(Line, CancelEndsBothSides) {
    TempDir dir;
    const std::string in = dir.sub("in");
    writeFile(dir.file("d.bin"), randomData(400000, 2));
    Pty a, b;
    // The line stalls part way, so the cancel always meets a transfer
    // under way however fast the machine is.
    LineFaults stall;
    stall.silenceMs = 3000;
    stall.silenceAfter = 60000;
    LineSim line(a.master(), b.master(), stall, {}, 1);
    Side tx(a.path()), rx(b.path());
    tx.selectType(ptYmodem);
    rx.selectType(ptYmodem);
    quick(rx);
    SetDestDir(*rx.p, in.c_str());
    rx.receive();
    tx.send({dir.file("d.bin")});
    platform::processMessagesUntil([&] { return tx.reportedBytes() > 20000; }, 20000);
    CancelProtocol(*tx.p);
    ASSERT_TRUE(waitFinished({&tx, &rx}, 60000));
    EXPECT_EQ(tx.finishCode(), ecCancelRequested);
    // The cancel may land inside a block the receiver is collecting: it then
    // ends on its own time-outs, never with a success.
    EXPECT_NE(rx.finishCode(), 0);
    EXPECT_EQ(rx.count(lcReceiveOK), 0);
}
