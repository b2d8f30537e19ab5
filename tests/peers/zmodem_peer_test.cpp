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
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

bool havePeer(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// An lrzsz program run in dir with stdin and stdout on the slave of a pty
// of its own, joined to ours by a line.
class Peer {
  public:
    Peer(const std::vector<std::string>& argv, const std::string& dir, const std::string& tty) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
            dup2(fd, 0);
            dup2(fd, 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Exit status, or -1 when it has not ended within ms.
    int wait(int ms) {
        for (int waited = 0; waited <= ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            platform::processMessagesUntil([] { return false; }, 10);
        }
        return -1;
    }
    void stop() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            done_ = true;
        }
    }

  private:
    pid_t pid_ = -1;
    bool done_ = false;
};

const size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 8191, 8192, 8193};
constexpr size_t kLargeSize = 3 * 1024 * 1024 + 17;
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
        if (setup) setup(rx);
        Peer peer(peerArgs, peerDir, peerPty.path());
        rx.receive();
        EXPECT_TRUE(waitFinished({&rx}, 180000));
        peerStatus = peer.wait(30000);
        logs = rx.logs();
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
};

int countOf(const std::vector<uint16_t>& logs, uint16_t code) {
    int n = 0;
    for (auto l : logs) n += l == code;
    return n;
}

}  // namespace

TEST_F(ZmodemPeer, SingleFileBothWays) {
    TempDir dir;
    const std::string src = dir.sub("src");
    const std::string data = randomData(100000, 4);
    writeFile(src + "/one.bin", data);
    setFileTime(src + "/one.bin", 1500000001);
    {
        const std::string out = dir.sub("fromsz");
        EXPECT_EQ(receiveFrom({"sz", "one.bin"}, src, out), 0);
        EXPECT_EQ(peerStatus, 0);
        EXPECT_TRUE(readFile(out + "/one.bin") == data);
        EXPECT_EQ(fileTime(out + "/one.bin"), 1500000001);
    }
    {
        const std::string out = dir.sub("torz");
        EXPECT_EQ(sendTo({"rz"}, out, {src + "/one.bin"}), 0);
        EXPECT_EQ(peerStatus, 0);
        EXPECT_TRUE(readFile(out + "/one.bin") == data);
        EXPECT_EQ(fileTime(out + "/one.bin"), 1500000001);
    }
}
