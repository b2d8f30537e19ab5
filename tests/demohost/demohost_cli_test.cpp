// tvx demo-host on a pty, called as a user of another terminal program
// would: the menu read, a download and an upload with each protocol (tvx
// send and receive, and lrzsz's rz, as the caller's programs), files compared
// byte for byte, the upload bound, the chat echo, and logoff hanging up.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peers/peer.h"
#include "transfer/transfer_fixture.h"

using namespace tvx::test;

namespace {

class DemoHostCli : public ::testing::Test {
  protected:
    void SetUp() override {
        hostDir_ = tmp_.sub("host");
        // Held until the host has the line, so the pty does not read as hung up before.
        const int slave = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            for (int fd = 3; fd < 256; ++fd) ::close(fd);
            std::vector<std::string> args = {TVX_BINARY, "demo-host", "-d",           pty_.path(),
                                             "--dir",    hostDir_,    "--max-upload", "300000"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const bool menu = expect("Your choice: ");
        ::close(slave);
        ASSERT_TRUE(menu) << got_;
    }
    void TearDown() override {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Reads the line until text has appeared after what was already seen.
    bool expect(const std::string& text, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t at = got_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p{pty_.master(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
            if (n <= 0) return false;  // the host hung up
            got_.append(buf, static_cast<size_t>(n));
        }
    }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(pty_.master(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }
    // Runs the caller's transfer program on the line; its exit status.
    int runPeer(const std::vector<std::string>& argv, const std::string& dir) {
        Peer peer(argv, dir, pty_.master());
        return peer.wait(120000);
    }
    int hostExit(int ms = 10000) {
        for (int waited = 0; waited < ms && status_ < 0; waited += 20) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    TempDir tmp_;
    Pty pty_;
    std::string hostDir_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string got_;
    size_t seen_ = 0;
};

struct Way {
    const char* name;
    char key;             // the host's menu key for the protocol
    bool lrzsz;           // the caller's program is lrzsz, not tvx
    const char* receive;  // the caller's receive command (tvx protocol or lrzsz program)
    const char* send;     // the caller's send command
};

const Way kWays[] = {
    {"zmodem", 'Z', false, "zmodem", "zmodem"},       {"ymodem", 'Y', false, "ymodem", "ymodem"},
    {"xmodem", 'X', false, "xmodem-1k", "xmodem-1k"}, {"kermit", 'K', false, "kermit", "kermit"},
    {"lrzsz zmodem", 'Z', true, "rz", nullptr},
};

// The names and sizes in a folder, for failure messages.
std::string listing(const std::string& dir) {
    std::string out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                out += std::string(e->d_name) + " " +
                       std::to_string(readFile(dir + "/" + e->d_name).size()) + "; ";
        ::closedir(d);
    }
    return out;
}

TEST_F(DemoHostCli, GreetsWithArtAndAMenu) {
    // CP437 double box corners and a shade, and every menu entry.
    EXPECT_NE(got_.find("\xC9\xCD\xCD"), std::string::npos);
    EXPECT_NE(got_.find("\xB2\xDB"), std::string::npos);
    EXPECT_NE(got_.find("\x1b[1;36m"), std::string::npos);
    for (const char* item : {"Read the bulletin", "VT100 screen test", "Download a file",
                             "Upload a file", "Chat", "Goodbye"})
        EXPECT_NE(got_.find(item), std::string::npos) << item;
}

TEST_F(DemoHostCli, EveryProtocolDownloadsAndUploadsIntact) {
    const std::string want = readFile(hostDir_ + "/files/DEMO.BIN");
    ASSERT_EQ(want.size(), 65536u);
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.name);
        if (w.lrzsz && !havePeer("rz")) continue;
        // Download DEMO.BIN (the first file of the list).
        const std::string down = tmp_.sub(std::string("down-") + w.key + (w.lrzsz ? "l" : ""));
        type(std::string("D") + w.key);
        ASSERT_TRUE(expect("File: ")) << got_.substr(seen_);
        type("1");
        ASSERT_TRUE(expect("Sending with"));
        std::vector<std::string> rx;
        if (w.lrzsz)
            rx = {w.receive, "-q"};
        else if (w.key == 'X')
            rx = {TVX_BINARY, "receive", "-q", "-p", w.receive, down + "/DEMO.BIN"};
        else
            rx = {TVX_BINARY, "receive", "-q", "-p", w.receive, "-o", down};
        EXPECT_EQ(runPeer(rx, down), 0);
        ASSERT_TRUE(expect("Download complete.")) << got_.substr(seen_);
        // One file arrives; a Zmodem receiver may write its name in lower case.
        std::string arrived = "DEMO.BIN";
        if (!fileExists(down + "/" + arrived)) arrived = "demo.bin";
        EXPECT_TRUE(readFile(down + "/" + arrived) == want) << listing(down);
        ASSERT_TRUE(expect("Press any key"));
        type(" ");
        ASSERT_TRUE(expect("Your choice: "));
        // sz flushes its tty as it exits: on the pty the test shares with the
        // host that can throw away its last frames before the host reads them,
        // so the upload runs with our own sender only.
        if (w.lrzsz) continue;

        // Upload a file of our own; Xmodem keeps whole blocks, so its size is one.
        const std::string name =
            std::string("up-") + static_cast<char>(std::tolower(w.key)) + ".bin";
        const std::string data = randomData(w.key == 'X' ? 8192 : 20001, w.key);
        writeFile(tmp_.file(name), data);
        type(std::string("U") + w.key);
        ASSERT_TRUE(expect("Ready to receive"));
        const std::vector<std::string> tx = {TVX_BINARY, "send", "-q", "-p", w.send, name};
        EXPECT_EQ(runPeer(tx, tmp_.path()), 0);
        ASSERT_TRUE(expect("Upload complete.")) << got_.substr(seen_);
        const std::string stored = w.key == 'X' ? "xmodem-upload.bin" : name;
        EXPECT_TRUE(readFile(hostDir_ + "/uploads/" + stored) == data)
            << listing(hostDir_ + "/uploads");
        // The host lists what arrived.
        ASSERT_TRUE(expect(stored));
        ASSERT_TRUE(expect("Press any key"));
        type(" ");
        ASSERT_TRUE(expect("Your choice: "));
    }
}

TEST_F(DemoHostCli, AnUploadPastTheBoundFailsAndTheHostGoesOn) {
    writeFile(tmp_.file("big.bin"), randomData(400000, 7));
    type("UZ");
    ASSERT_TRUE(expect("files up to 292 KB"));
    EXPECT_NE(runPeer({TVX_BINARY, "send", "-q", "-p", "zmodem", "big.bin"}, tmp_.path()), 0);
    ASSERT_TRUE(expect("Upload failed")) << got_.substr(seen_);
    EXPECT_LE(readFile(hostDir_ + "/uploads/big.bin").size(), 300000u);
    ASSERT_TRUE(expect("Press any key"));
    type(" ");
    ASSERT_TRUE(expect("Your choice: "));
}

TEST_F(DemoHostCli, ChatEchoesTypingAndPasteThenLogoffHangsUp) {
    type("C");
    ASSERT_TRUE(expect("> "));
    // Typed with a mistake, then a pasted block of two lines.
    type("hellp\x7f");
    type("o\r");
    ASSERT_TRUE(expect("You said: \x1b[0mhello\r\n"));
    type("first line\r\nsecond line\r\n");
    ASSERT_TRUE(expect("You said: \x1b[0mfirst line"));
    ASSERT_TRUE(expect("You said: \x1b[0msecond line"));
    type("\r");
    ASSERT_TRUE(expect("Your choice: "));

    type("G");
    ASSERT_TRUE(expect("The host hangs up now."));
    EXPECT_EQ(hostExit(), 0);
    // The host has let go of the line: the pty reports the hang-up.
    char c;
    EXPECT_LE(::read(pty_.master(), &c, 1), 0);
}

TEST(DemoHostCommand, RefusesBadArgumentsAndAMissingDevice) {
    auto run = [](std::vector<std::string> args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    };
    EXPECT_EQ(run({TVX_BINARY, "demo-host", "--bogus"}), 2);
    EXPECT_EQ(run({TVX_BINARY, "demo-host", "-b", "fast"}), 2);
    EXPECT_EQ(run({TVX_BINARY, "demo-host", "-d", "/nonexistent/tty"}), 1);
}

}  // namespace
