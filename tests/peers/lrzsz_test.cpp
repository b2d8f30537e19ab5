// Xmodem and Ymodem against lrzsz (sx/rx, sb/rb) over pty pairs, both ways:
// every file compared byte for byte, dates where the protocol carries them,
// batches, and hostile names sent by sb. Skipped where lrzsz is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "engine/errors.h"
#include "peers/peer.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

// Two connected stream sockets, closed with the scope.
class SocketPair {
  public:
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd_) != 0) ADD_FAILURE() << "socketpair failed";
    }
    ~SocketPair() {
        for (int fd : fd_)
            if (fd >= 0) ::close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int operator[](int i) const { return fd_[i]; }
    void closeSecond() {
        ::close(fd_[1]);
        fd_[1] = -1;
    }

  private:
    int fd_[2] = {-1, -1};
};

const auto& kSizes = kPeerSizes;
constexpr size_t kLargeSize = kPeerLargeSize;

class Lrzsz : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!havePeer("sx") || !havePeer("rx") || !havePeer("sb") || !havePeer("rb"))
            GTEST_SKIP() << "lrzsz is not installed";
        platform::setMainThread();
        installLinuxDevice();
    }

    // Our receiver against a peer sender; returns our finish code.
    int32_t receiveFrom(const std::vector<std::string>& peerArgs, const std::string& peerDir,
                        uint16_t type, const std::string& destDir, const std::string& xName,
                        uint16_t flags = 0) {
        Pty pty, peerPty;
        LineSim line(pty.master(), peerPty.master(), {}, {}, 1);
        Side rx(pty.path());
        rx.selectType(type);
        rx.p->UpcaseFileNames = 0;
        rx.p->Flags |= flags;
        SetDestDir(*rx.p, destDir.c_str());
        if (!rx.ymodem()) SetPathName(*rx.p, (destDir + "/" + xName).c_str());
        const int peerFd = ::open(peerPty.path().c_str(), O_RDWR | O_NOCTTY);
        Peer peer(peerArgs, peerDir, peerFd);
        ::close(peerFd);
        rx.receive();
        EXPECT_TRUE(waitFinished({&rx}, 120000));
        peerStatus = peer.wait(20000);
        logs = rx.logs();
        return rx.finishCode();
    }

    // Our sender against a peer receiver; returns our finish code. The
    // receiver talks over a socket pair, not a tty: lrzsz's receivers write
    // their last ACK and then flush their terminal's output as they exit,
    // and on a pty that flush throws the ACK away whenever the line has not
    // read it within that microsecond or two. Our sender would then wait in
    // vain for the answer to its EOT.
    int32_t sendTo(const std::vector<std::string>& peerArgs, const std::string& peerDir,
                   uint16_t type, const std::vector<std::string>& files) {
        Pty pty;
        SocketPair sv;
        LineSim line(pty.master(), sv[0], {}, {}, 1);
        Side tx(pty.path());
        tx.selectType(type);
        // Started first: the start empties the input, which would lose the
        // peer's first handshake character.
        tx.send(files);
        Peer peer(peerArgs, peerDir, sv[1]);
        sv.closeSecond();
        EXPECT_TRUE(waitFinished({&tx}, 120000));
        // The port closes only after the peer had the last bytes.
        peerStatus = peer.wait(20000);
        return tx.finishCode();
    }

    int peerStatus = 0;
    std::vector<uint16_t> logs;
};

// Xmodem has no length: the file arrives in whole blocks padded with Ctrl-Z.
void expectPadded(const std::string& got, const std::string& data) {
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
    EXPECT_EQ(got.find_first_not_of('\x1a', data.size()), std::string::npos);
    EXPECT_LT(got.size() - data.size(), 1024u);
}

}  // namespace

TEST_F(Lrzsz, XmodemFromSx) {
    struct Variant {
        const char* flag;  // sx option
        uint16_t ours;
    } variants[] = {{nullptr, ptXmodem}, {nullptr, ptXmodemCRC}, {"-k", ptXmodem1K}};
    for (const auto& v : variants) {
        for (size_t size : kSizes) {
            SCOPED_TRACE(protocolTypeName(v.ours) + " " + std::to_string(size));
            TempDir dir;
            const std::string out = dir.sub("out");
            const std::string data = randomData(size, static_cast<unsigned>(size + 1));
            writeFile(dir.file("f.bin"), data);
            std::vector<std::string> args = {"sx"};
            if (v.flag) args.push_back(v.flag);
            args.push_back("f.bin");
            EXPECT_EQ(receiveFrom(args, dir.path(), v.ours, out, "f.bin"), 0);
            EXPECT_EQ(peerStatus, 0);
            expectPadded(readFile(out + "/f.bin"), data);
        }
    }
}

TEST_F(Lrzsz, XmodemToRx) {
    struct Variant {
        const char* flag;  // rx option
        uint16_t ours;
    } variants[] = {{nullptr, ptXmodem}, {"-c", ptXmodemCRC}, {"-c", ptXmodem1K}};
    for (const auto& v : variants) {
        for (size_t size : kSizes) {
            SCOPED_TRACE(protocolTypeName(v.ours) + " " + std::to_string(size));
            TempDir dir;
            const std::string out = dir.sub("out");
            const std::string data = randomData(size, static_cast<unsigned>(size + 2));
            writeFile(dir.file("f.bin"), data);
            std::vector<std::string> args = {"rx"};
            if (v.flag) args.push_back(v.flag);
            args.push_back("f.bin");
            EXPECT_EQ(sendTo(args, out, v.ours, {dir.file("f.bin")}), 0);
            EXPECT_EQ(peerStatus, 0);
            expectPadded(readFile(out + "/f.bin"), data);
        }
    }
}

TEST_F(Lrzsz, LargeFileBothWays) {
    TempDir dir;
    const std::string data = randomData(kLargeSize, 99);
    writeFile(dir.file("big.bin"), data);
    setFileTime(dir.file("big.bin"), 1500000001);
    {
        const std::string out = dir.sub("x");
        EXPECT_EQ(receiveFrom({"sx", "-k", "big.bin"}, dir.path(), ptXmodem1K, out, "big.bin"), 0);
        expectPadded(readFile(out + "/big.bin"), data);
    }
    {
        const std::string out = dir.sub("y");
        EXPECT_EQ(receiveFrom({"sb", "big.bin"}, dir.path(), ptYmodem, out, ""), 0);
        EXPECT_TRUE(readFile(out + "/big.bin") == data);
        EXPECT_EQ(fileTime(out + "/big.bin"), 1500000001);
    }
    {
        const std::string out = dir.sub("rb");
        EXPECT_EQ(sendTo({"rb"}, out, ptYmodem, {dir.file("big.bin")}), 0);
        EXPECT_EQ(peerStatus, 0);
        EXPECT_TRUE(readFile(out + "/big.bin") == data);
        EXPECT_EQ(fileTime(out + "/big.bin"), 1500000001);
    }
}

// Every size of the table in one batch each way, with dates.
TEST_F(Lrzsz, YmodemBatchesBothWays) {
    TempDir dir;
    const std::string src = dir.sub("src");
    std::vector<std::string> names, paths;
    for (size_t size : kSizes) {
        const std::string name = "f" + std::to_string(size) + ".bin";
        writeFile(src + "/" + name, randomData(size, static_cast<unsigned>(size + 3)));
        setFileTime(src + "/" + name, static_cast<time_t>(1400000000 + size));
        names.push_back(name);
        paths.push_back(src + "/" + name);
    }
    {
        const std::string out = dir.sub("fromsb");
        std::vector<std::string> args = {"sb"};
        args.insert(args.end(), names.begin(), names.end());
        EXPECT_EQ(receiveFrom(args, src, ptYmodem, out, ""), 0);
        EXPECT_EQ(peerStatus, 0);
        for (const auto& n : names) {
            EXPECT_TRUE(readFile(out + "/" + n) == readFile(src + "/" + n)) << n;
            EXPECT_EQ(fileTime(out + "/" + n), fileTime(src + "/" + n)) << n;
        }
    }
    {
        const std::string out = dir.sub("torb");
        EXPECT_EQ(sendTo({"rb"}, out, ptYmodem, paths), 0);
        EXPECT_EQ(peerStatus, 0);
        for (const auto& n : names) {
            EXPECT_TRUE(fileExists(out + "/" + n)) << n;
            EXPECT_TRUE(readFile(out + "/" + n) == readFile(src + "/" + n)) << n;
            EXPECT_EQ(fileTime(out + "/" + n), fileTime(src + "/" + n)) << n;
        }
    }
}

// Names sb puts on the line never take a file out of the destination.
TEST_F(Lrzsz, HostileNamesFromSb) {
    TempDir dir;
    const std::string work = dir.sub("work");
    const std::string out = dir.sub("out");
    writeFile(dir.file("up.bin"), "up");
    writeFile(work + "/plain.bin", "plain");
    // sb -f sends the name as given, "../" included. The file is refused
    // once, and the batch goes on to the next file and its end.
    for (uint16_t flags : {uint16_t{pfHonorDirectory}, uint16_t{0}}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(
            receiveFrom({"sb", "-f", "../up.bin", "plain.bin"}, work, ptYmodem, out, "", flags), 0);
        EXPECT_EQ(peerStatus, 0);
        EXPECT_EQ(std::count(logs.begin(), logs.end(), lcReceiveSkip), 1);
        EXPECT_EQ(std::count(logs.begin(), logs.end(), lcReceiveOK), 1);
        EXPECT_EQ(readFile(out + "/plain.bin"), "plain");
        EXPECT_EQ(readFile(dir.file("up.bin")), "up");
        EXPECT_FALSE(fileExists(out + "/up.bin"));
        ::unlink((out + "/plain.bin").c_str());
    }
    // An absolute name lands below the destination (sb may shorten it).
    EXPECT_EQ(
        receiveFrom({"sb", "-f", work + "/plain.bin"}, work, ptYmodem, out, "", pfHonorDirectory),
        0);
    int found = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out))
        if (e.path().filename() == "plain.bin" && readFile(e.path().string()) == "plain") ++found;
    EXPECT_EQ(found, 1);
}
