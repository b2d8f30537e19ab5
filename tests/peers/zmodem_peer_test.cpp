// Zmodem against lrzsz (sz/rz) over pty pairs, both ways: every file
// compared byte for byte and by date, batches, 8K blocks, resume of an
// interrupted receive, and hostile names sent by sz. Skipped where lrzsz is
// missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/errors.h"
#include "peers/peer.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

const auto& kSizes = kPeerSizes;
constexpr size_t kLargeSize = kPeerLargeSize;
// Room for an escaped 8K subpacket and its framing.
constexpr uint16_t kBigOut = 40000;

class ZmodemPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!havePeer("sz") || !havePeer("rz")) GTEST_SKIP() << "lrzsz is not installed";
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    // Our receiver against sz; returns our finish code.
    int32_t receiveFrom(const std::vector<std::string>& peerArgs, const std::string& peerDir,
                        const std::string& destDir,
                        const std::function<void(Side&)>& setup = nullptr) {
        Pty pty, peerPty;
        LineSim line(pty.master(), peerPty.master(), {}, {}, 1);
        Side rx(pty.path(), kBigOut);
        rx.selectType(ptZmodem);
        rx.p->UpcaseFileNames = 0;
        SetDestDir(*rx.p, destDir.c_str());
        // sz empties its tty right after its "OO", which on a pty can take
        // the "OO" back before the line has it: the receiver then ends after
        // its ZFIN retries, here kept short.
        rx.p->FinishWait = 36;
        SetZmodemFinishRetry(*rx.p, 1);
        if (setup) setup(rx);
        Peer peer(peerArgs, peerDir, peerPty.path());
        rx.receive();
        EXPECT_TRUE(waitFinished({&rx}, 180000));
        peerStatus = peer.wait(30000);
        logs = rx.logs();
        initFilePos = rx.p->InitFilePos;
        return rx.finishCode();
    }

    // Our sender against rz; returns our finish code.
    int32_t sendTo(const std::vector<std::string>& peerArgs, const std::string& peerDir,
                   const std::vector<std::string>& files,
                   const std::function<void(Side&)>& setup = nullptr) {
        Pty pty, peerPty;
        LineSim line(pty.master(), peerPty.master(), {}, {}, 1);
        Side tx(pty.path(), kBigOut);
        tx.selectType(ptZmodem);
        if (setup) setup(tx);
        tx.send(files);
        Peer peer(peerArgs, peerDir, peerPty.path());
        EXPECT_TRUE(waitFinished({&tx}, 180000));
        peerStatus = peer.wait(30000);
        logs = tx.logs();
        return tx.finishCode();
    }

    int peerStatus = 0;
    std::vector<uint16_t> logs;
    int32_t initFilePos = 0;
};

int countOf(const std::vector<uint16_t>& logs, uint16_t code) {
    int n = 0;
    for (auto l : logs) n += l == code;
    return n;
}

}  // namespace

// Every size of the table in one batch each way, with dates; the second
// round with every control character escaped (sz -e, rz -e).
TEST_F(ZmodemPeer, BatchesOfEverySizeBothWays) {
    TempDir dir;
    const std::string src = dir.sub("src");
    std::vector<std::string> names, paths;
    for (size_t size : kSizes) {
        const std::string name = "f" + std::to_string(size) + ".bin";
        writeFile(src + "/" + name, randomData(size, static_cast<unsigned>(size + 3)));
        setFileTime(src + "/" + name, static_cast<time_t>(1400000001 + size));
        names.push_back(name);
        paths.push_back(src + "/" + name);
    }
    for (const bool escapeAll : {false, true}) {
        SCOPED_TRACE(escapeAll ? "escape all" : "plain");
        const std::string tag = escapeAll ? "e" : "p";
        {
            const std::string out = dir.sub("fromsz" + tag);
            std::vector<std::string> args = {"sz"};
            if (escapeAll) args.push_back("-e");
            args.insert(args.end(), names.begin(), names.end());
            EXPECT_EQ(receiveFrom(args, src, out), 0);
            EXPECT_EQ(peerStatus, 0);
            EXPECT_EQ(countOf(logs, lcReceiveOK), static_cast<int>(names.size()));
            for (const auto& n : names) {
                EXPECT_TRUE(readFile(out + "/" + n) == readFile(src + "/" + n)) << n;
                EXPECT_EQ(fileTime(out + "/" + n), fileTime(src + "/" + n)) << n;
            }
        }
        {
            const std::string out = dir.sub("torz" + tag);
            std::vector<std::string> args = {"rz"};
            if (escapeAll) args.push_back("-e");
            EXPECT_EQ(sendTo(args, out, paths), 0);
            EXPECT_EQ(peerStatus, 0);
            EXPECT_EQ(countOf(logs, lcTransmitOK), static_cast<int>(names.size()));
            for (const auto& n : names) {
                EXPECT_TRUE(fileExists(out + "/" + n)) << n;
                EXPECT_TRUE(readFile(out + "/" + n) == readFile(src + "/" + n)) << n;
                EXPECT_EQ(fileTime(out + "/" + n), fileTime(src + "/" + n)) << n;
            }
        }
    }
}

// A few MB both ways, in 1K and in 8K blocks.
TEST_F(ZmodemPeer, LargeFileBothWaysIn1KAnd8KBlocks) {
    TempDir dir;
    const std::string src = dir.sub("src");
    const std::string data = randomData(kLargeSize, 99);
    writeFile(src + "/big.bin", data);
    setFileTime(src + "/big.bin", 1500000001);
    for (const bool eightK : {false, true}) {
        SCOPED_TRACE(eightK ? "8K" : "1K");
        const std::string tag = eightK ? "8" : "1";
        auto with8K = [&](Side& s) { ASSERT_EQ(SetZmodem8K(*s.p, eightK), 0); };
        {
            const std::string out = dir.sub("fromsz" + tag);
            std::vector<std::string> args = {"sz"};
            if (eightK) args.push_back("-8");
            args.push_back("big.bin");
            EXPECT_EQ(receiveFrom(args, src, out, with8K), 0);
            EXPECT_EQ(peerStatus, 0);
            EXPECT_TRUE(readFile(out + "/big.bin") == data);
            EXPECT_EQ(fileTime(out + "/big.bin"), 1500000001);
        }
        {
            const std::string out = dir.sub("torz" + tag);
            EXPECT_EQ(sendTo({"rz"}, out, {src + "/big.bin"}, with8K), 0);
            EXPECT_EQ(peerStatus, 0);
            EXPECT_TRUE(readFile(out + "/big.bin") == data);
            EXPECT_EQ(fileTime(out + "/big.bin"), 1500000001);
        }
    }
}

// A receive broken off midway (sz killed) resumes where the file ends: asked
// for by sz -r, or by our own Recover with a plain sz.
TEST_F(ZmodemPeer, ResumeOfAnInterruptedReceive) {
    TempDir dir;
    const std::string src = dir.sub("src");
    const std::string data = randomData(24 * 1024 * 1024 + 5, 7);
    writeFile(src + "/r.bin", data);
    setFileTime(src + "/r.bin", 1500000003);
    for (const bool ourRecover : {false, true}) {
        SCOPED_TRACE(ourRecover ? "Recover" : "sz -r");
        const std::string out = dir.sub(ourRecover ? "ours" : "szr");
        const std::string part = out + "/r.bin";
        {
            Pty pty, peerPty;
            LineSim line(pty.master(), peerPty.master(), {}, {}, 1);
            Side rx(pty.path(), kBigOut);
            rx.selectType(ptZmodem);
            rx.p->UpcaseFileNames = 0;
            SetDestDir(*rx.p, out.c_str());
            Peer peer({"sz", "r.bin"}, src, peerPty.path());
            rx.receive();
            // Broken off once a good part is on disk.
            platform::processMessagesUntil(
                [&] {
                    struct stat st {};
                    return ::stat(part.c_str(), &st) == 0 && st.st_size > 1024 * 1024;
                },
                120000);
            peer.stop();
            CancelProtocol(*rx.p);
            ASSERT_TRUE(waitFinished({&rx}, 60000));
            EXPECT_NE(rx.finishCode(), 0);
        }
        const std::string partial = readFile(part);
        ASSERT_GT(partial.size(), 0u);
        ASSERT_LT(partial.size(), data.size());
        EXPECT_TRUE(data.compare(0, partial.size(), partial) == 0);
        std::vector<std::string> args = {"sz"};
        if (!ourRecover) args.push_back("-r");
        args.push_back("r.bin");
        EXPECT_EQ(receiveFrom(args, src, out, [&](Side& s) { s.p->Recover = ourRecover; }), 0);
        EXPECT_EQ(initFilePos, static_cast<int32_t>(partial.size()));
        EXPECT_EQ(peerStatus, 0);
        EXPECT_TRUE(readFile(part) == data);
        EXPECT_EQ(fileTime(part), 1500000003);
        EXPECT_EQ(countOf(logs, lcReceiveOK), 1);
    }
}

// Names sz puts on the line never take a file out of the destination.
TEST_F(ZmodemPeer, HostileNamesFromSz) {
    TempDir dir;
    const std::string work = dir.sub("work");
    const std::string out = dir.sub("out");
    writeFile(dir.file("up.bin"), "up");
    writeFile(work + "/..\\bs.bin", "bs");
    writeFile(work + "/C:drive.bin", "drive");
    writeFile(work + "/ctl\x01\x1b.bin", "ctl");
    writeFile(work + "/plain.bin", "plain");
    const std::string longName(255, 'n');
    writeFile(work + "/" + longName, "long");
    struct Case {
        std::vector<std::string> args;
        uint16_t flags;
    } cases[] = {
        {{"sz", "-f", "../up.bin"}, 0},
        {{"sz", "-f", "../up.bin"}, pfHonorDirectory},
        {{"sz", "..\\bs.bin"}, pfHonorDirectory},
        {{"sz", "-f", work + "/plain.bin"}, pfHonorDirectory},
        {{"sz", "-f", work + "/plain.bin"}, 0},
        {{"sz", "C:drive.bin"}, 0},
        {{"sz", "ctl\x01\x1b.bin"}, 0},
        {{"sz", longName}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + (c.flags ? " honouring directories" : ""));
        // A refused name skips the file; the batch itself ends well.
        EXPECT_EQ(receiveFrom(c.args, work, out, [&](Side& s) { s.p->Flags |= c.flags; }), 0);
    }
    // Nothing outside the destination was touched or made.
    EXPECT_EQ(readFile(dir.file("up.bin")), "up");
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"out", "up.bin", "work"}));
    // What was taken landed below it, under a harmless name.
    std::vector<std::string> landed;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out))
        if (e.is_regular_file())
            landed.push_back(std::filesystem::relative(e.path(), out).string());
    std::sort(landed.begin(), landed.end());
    const std::string deep = work.substr(1) + "/plain.bin";
    std::vector<std::string> expected = {"ctl__.bin", "drive.bin", deep, "plain.bin"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(landed, expected);
    EXPECT_FALSE(fileExists(out + "/up.bin"));

    // A refused file is skipped once; the batch goes on to the next file
    // and ends, and sz hears the skip.
    const std::string next = dir.sub("next");
    EXPECT_EQ(receiveFrom({"sz", "-f", "../up.bin", "plain.bin"}, work, next), 0);
    EXPECT_EQ(peerStatus, 0);
    EXPECT_EQ(countOf(logs, lcReceiveSkip), 1);
    EXPECT_EQ(countOf(logs, lcReceiveOK), 1);
    EXPECT_EQ(readFile(next + "/plain.bin"), "plain");
    EXPECT_EQ(readFile(dir.file("up.bin")), "up");
}
