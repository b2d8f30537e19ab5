// tvx send and tvx receive, started as a user would: over two ptys joined by
// a clean line, over stdin and stdout against lrzsz, and their refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/peer.h"
#include "transfer/transfer_fixture.h"

using namespace tvx::test;

namespace {

// A child process with its stderr captured in a file.
class Child {
  public:
    // stdinFd/stdoutFd: -1 keeps /dev/null.
    Child(std::vector<std::string> args, const std::string& errFile, int stdinFd = -1,
          int stdoutFd = -1, const std::string& cwd = "") {
        // execvp takes a null-terminated array of char pointers; they point into args, which is a
        // by-value parameter and so stays alive until the exec replaces the process.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // After the fork only the child (pid_ 0) rewires its descriptors and runs the program. The
        // parent keeps the pid for wait and the destructor. A failed fork leaves pid_ negative, so
        // the destructor kills nothing.
        pid_ = ::fork();
        if (pid_ == 0) {
            // /dev/null stands in for stdin or stdout when the caller passed -1. The child then
            // never reads from or writes to the test's own terminal.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(stdinFd >= 0 ? stdinFd : null, 0);
            ::dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
            // O_TRUNC empties the file for each child, so a name reused in a loop (err("usage"),
            // err("idle")) holds only the latest child's messages. waitForText also reads this
            // same file.
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            // Closing every descriptor from 3 to 255 drops inherited pipe ends and the null and
            // err descriptors. Otherwise a child could hold another pipe's write end open, and
            // that pipe's reader would never see end of file.
            for (int fd = 3; fd < 256; ++fd) ::close(fd);
            // A failed chdir exits with 126 and a failed exec with 127. A child that never started
            // is then told apart from tvx's own 0, 1 and 2.
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // Only a child not yet reaped (status_ still -1) is killed and reaped. A test that fails or
    // times out therefore leaves no process running, while a child already waited for is left
    // alone.
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when it has not ended within ms.
    int wait(int ms = 60000) {
        // The deadline is fixed once, so ms bounds the whole wait however many polls it takes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (status_ < 0) {
            int st = 0;
            // WNOHANG makes this a poll, repeated every 20 ms. An exit gives its code; a death by
            // signal gives 128 plus the signal, so SIGKILL (9) yields 137.
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            // A timeout returns -1 and leaves status_ at -1, so a later wait can poll again and
            // the destructor still kills the child.
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Once set, status_ skips the loop, so later calls return the cached status without
        // calling waitpid on a reaped pid.
        return status_;
    }

  private:
    // -1 until the fork returns; the child's pid afterwards.
    pid_t pid_ = -1;
    // -1 until waitpid has reaped the child; its decoded exit status afterwards.
    int status_ = -1;
};

// Waits until the file holds text, or ms have passed.
bool waitForText(const std::string& file, const std::string& text, int ms = 30000) {
    // The whole file is reread on each 10 ms poll, so text may appear anywhere in it, not only in
    // the newest write.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (readFile(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Each test gets its own TempDir. err(name) gives the path that receives one child's stderr.
struct TransferCli : ::testing::Test {
    TempDir dir;
    std::string err(const std::string& name) { return dir.file(name + ".err"); }
};

}  // namespace

// tvx runs on both ends, each on its own pty. Batch protocols carry two files named by the sender.
// xmodem-1k carries one, which the receiver must name itself.
TEST_F(TransferCli, SendAndReceiveEachOtherOverPtys) {
    const std::string one = randomData(20000, 1), two = randomData(1, 2);
    writeFile(dir.file("one.bin"), one);
    writeFile(dir.file("two.txt"), two);
    // option is appended to both command lines when present, and batch decides which side lists
    // the file names.
    const struct {
        const char* protocol;
        bool batch;
        const char* option;
    } runs[] = {{"xmodem-1k", false, nullptr},
                {"ymodem", true, nullptr},
                {"ymodem-g", true, nullptr},
                {"zmodem", true, "--zmodem-8k"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.protocol);
        const std::string out = dir.sub(std::string("out-") + run.protocol);
        Pty a, b;
        LineSim line(a.master(), b.master(), {}, {}, 1);
        // Each tvx opens its own pty by its device path through -d.
        std::vector<std::string> send = {TVX_BINARY, "send", "-p", run.protocol, "-d", a.path()};
        std::vector<std::string> receive = {TVX_BINARY, "receive", "-p", run.protocol,
                                            "-d",       b.path(),  "-o", out};
        // Both ends: a receiver takes subpackets no longer than its own blocks.
        for (auto* args : {&send, &receive})
            if (run.option) args->push_back(run.option);
        // Files go after the options. A non-batch receive instead gets the output name "one.bin",
        // because the protocol sends no name.
        send.push_back(dir.file("one.bin"));
        if (run.batch)
            send.push_back(dir.file("two.txt"));
        else
            receive.push_back("one.bin");
        // The sender is ready (its first report is out) before the receiver
        // makes its first request.
        Child tx(send, err("tx"));
        // Starting the receiver only after the sender's first " bytes, " report keeps the
        // receiver's first request from arriving before the sender is reading.
        EXPECT_TRUE(waitForText(err("tx"), " bytes, "));
        Child rx(receive, err("rx"));
        // Both must exit 0. Each stderr file is printed when they do not.
        EXPECT_EQ(tx.wait(), 0) << readFile(err("tx"));
        EXPECT_EQ(rx.wait(), 0) << readFile(err("rx"));
        const std::string got = readFile(out + "/one.bin");
        if (run.batch) {
            EXPECT_TRUE(got == one);
            EXPECT_TRUE(readFile(out + "/two.txt") == two);
        } else {
            // 20000 is a multiple of neither 128 nor 1024, so the received file runs past the
            // data. Only the first 20000 bytes are compared.
            EXPECT_TRUE(got.substr(0, one.size()) == one);  // padded to whole blocks
        }
        // Progress on stderr, one plain line at a time when it is no terminal.
        EXPECT_NE(readFile(err("rx")).find(out + "/one.bin: "), std::string::npos);
        // The sender's progress names the total, which is one.bin's 20000 bytes.
        EXPECT_NE(readFile(err("tx")).find(" of 20000 bytes, "), std::string::npos);
    }
}

// Kermit starts the sender first, as above. The ascii receiver is started and awaited first, so it
// is reading before any text goes out. It is then given 1500 under --ascii-eof-time to end the
// receive.
TEST_F(TransferCli, KermitAndAsciiOverPtys) {
    const std::string one = randomData(30000, 5), two = randomData(3, 6);
    writeFile(dir.file("one.bin"), one);
    writeFile(dir.file("two.bin"), two);
    writeFile(dir.file("text.txt"), "line one\nline two\n");
    const struct {
        const char* name;
        std::vector<std::string> send, receive;
        bool receiverFirst;
    } runs[] = {
        {"kermit",
         {"-p", "kermit", "--kermit-packet", "1024", "--kermit-windows", "8", "-c", "3",
          dir.file("one.bin"), dir.file("two.bin")},
         {"-p", "kermit", "--kermit-packet", "1024", "--kermit-windows", "8", "-c", "3",
          "--kermit-timeout", "2"},
         false},
        {"ascii",
         {"-p", "ascii", "--ascii-lf", "add-cr", "--ascii-char-delay", "1", dir.file("text.txt")},
         {"-p", "ascii", "--ascii-eof-time", "1500", "text.txt"},
         true},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        const std::string out = dir.sub(std::string("out-") + run.name);
        Pty a, b;
        LineSim line(a.master(), b.master(), {}, {}, 1);
        std::vector<std::string> send = {TVX_BINARY, "send", "-d", a.path()};
        std::vector<std::string> receive = {TVX_BINARY, "receive", "-d", b.path(), "-o", out};
        send.insert(send.end(), run.send.begin(), run.send.end());
        receive.insert(receive.end(), run.receive.begin(), run.receive.end());
        std::optional<Child> tx, rx;
        if (run.receiverFirst) {
            rx.emplace(receive, err("rx"));
            EXPECT_TRUE(waitForText(err("rx"), " bytes, "));
            tx.emplace(send, err("tx"));
        } else {
            tx.emplace(send, err("tx"));
            EXPECT_TRUE(waitForText(err("tx"), " bytes, "));
            rx.emplace(receive, err("rx"));
        }
        EXPECT_EQ(tx->wait(), 0) << readFile(err("tx"));
        EXPECT_EQ(rx->wait(), 0) << readFile(err("rx"));
        if (run.receiverFirst) {
            // --ascii-lf add-cr turns each "\n" into "\r\n", as the expected text shows.
            EXPECT_EQ(readFile(out + "/text.txt"), "line one\r\nline two\r\n");
        } else {
            EXPECT_TRUE(readFile(out + "/one.bin") == one);
            EXPECT_TRUE(readFile(out + "/two.bin") == two);
        }
    }
}

// Pipes replace the ptys. tvx reads ab[0] and writes ba[1], and the lrzsz peer reads ba[0] and
// writes ab[1]. The peer runs in out, so a receiving rb or rz writes data.bin there.
TEST_F(TransferCli, OverStdioAgainstLrzsz) {
    const std::string data = randomData(50000, 3);
    writeFile(dir.file("data.bin"), data);
    const struct {
        const char* protocol;
        bool ours;  // tvx sends
        std::vector<std::string> peer;
    } runs[] = {{"ymodem", false, {"sb", dir.file("data.bin")}},
                {"ymodem", true, {"rb"}},
                {"zmodem", false, {"sz", dir.file("data.bin")}},
                {"zmodem", true, {"rz"}}};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.protocol) + (run.ours ? " sent by tvx" : " sent by lrzsz"));
        const std::string out = dir.sub(std::string(run.protocol) + (run.ours ? "-rx" : "-tx"));
        int ab[2], ba[2];
        ASSERT_EQ(::pipe(ab), 0);
        ASSERT_EQ(::pipe(ba), 0);
        const std::vector<std::string> tvx =
            run.ours
                ? std::vector<std::string>{TVX_BINARY, "send", "-p", run.protocol,
                                           dir.file("data.bin")}
                : std::vector<std::string>{TVX_BINARY, "receive", "-p", run.protocol, "-o", out};
        Child t(tvx, err("tvx"), ab[0], ba[1]);
        Child p(run.peer, err("peer"), ba[0], ab[1], out);
        // The parent closes its copies of all four ends once both children have them. Otherwise
        // the open write ends would keep each reader from seeing end of file when the other side
        // exits.
        for (int fd : {ab[0], ab[1], ba[0], ba[1]}) ::close(fd);
        EXPECT_EQ(t.wait(), 0) << readFile(err("tvx"));
        EXPECT_EQ(p.wait(), 0) << readFile(err("peer"));
        EXPECT_TRUE(readFile(out + "/data.bin") == data);
    }
}

// Each run first leaves a 20000-byte partial data.bin. Without options tvx keeps it and exits 1.
// --recover, or the overriding overwrite option, ends with the whole 60000 bytes and status 0.
TEST_F(TransferCli, ZmodemRecoverAndFileOptionsReachTheReceiver) {
    const std::string data = randomData(60000, 4);
    writeFile(dir.file("data.bin"), data);
    const struct {
        std::vector<std::string> options;
        bool whole;
    } runs[] = {{{}, false},  // sz asks for nothing: an existing file is kept
                {{"--recover"}, true},
                {{"--option-override", "--file-option", "overwrite"}, true}};
    // n numbers the runs for the trace and gives each one its own out directory.
    int n = 0;
    for (const auto& run : runs) {
        SCOPED_TRACE(n);
        const std::string out = dir.sub("out" + std::to_string(n++));
        // What an interrupted receive left behind.
        writeFile(out + "/data.bin", data.substr(0, 20000));
        int ab[2], ba[2];
        ASSERT_EQ(::pipe(ab), 0);
        ASSERT_EQ(::pipe(ba), 0);
        std::vector<std::string> tvx = {TVX_BINARY, "receive", "-p", "zmodem", "-o", out};
        tvx.insert(tvx.end(), run.options.begin(), run.options.end());
        Child t(tvx, err("tvx"), ab[0], ba[1]);
        Child p({"sz", dir.file("data.bin")}, err("peer"), ba[0], ab[1]);
        for (int fd : {ab[0], ab[1], ba[0], ba[1]}) ::close(fd);
        EXPECT_EQ(t.wait(), run.whole ? 0 : 1) << readFile(err("tvx"));
        // sz's status is not checked; it is only reaped.
        p.wait();
        const std::string got = readFile(out + "/data.bin");
        EXPECT_TRUE(run.whole ? got == data : got == data.substr(0, 20000)) << got.size();
    }
}

// What tvx says of a file that did not move: skipped by the receiver or
// refused, named, with exit status 1; the rest of the batch still moves.
TEST_F(TransferCli, SaysWhatHappenedToEachFile) {
    // The test is skipped unless the peers rz and sb are found.
    if (!havePeer("rz") || !havePeer("sb")) GTEST_SKIP() << "lrzsz is not installed";
    writeFile(dir.file("data.bin"), "fresh");
    // kept/data.bin holds "old"; the first run sends data.bin holding "fresh" into that directory
    // and expects it reported as skipped.
    const std::string kept = dir.sub("kept");
    writeFile(kept + "/data.bin", "old");
    // Peers run from work, so "../data.bin" names a file outside it, which the receiving tvx must
    // refuse.
    const std::string work = dir.sub("work");
    writeFile(work + "/plain.bin", "plain");
    const struct {
        std::vector<std::string> tvx;
        std::vector<std::string> peer;
        std::string cwd;
        std::string said;
    } runs[] = {
        {{TVX_BINARY, "send", "-p", "zmodem", dir.file("data.bin")},
         {"rz", "-p"},
         kept,
         "data.bin: skipped by the receiver"},
        {{TVX_BINARY, "receive", "-p", "zmodem", "-o", dir.sub("zout")},
         {"sz", "-f", "../data.bin", "plain.bin"},
         work,
         "../data.bin: refused"},
        {{TVX_BINARY, "receive", "-p", "ymodem", "-o", dir.sub("yout")},
         {"sb", "-f", "../data.bin", "plain.bin"},
         work,
         "../data.bin: refused"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.peer[0]);
        int ab[2], ba[2];
        ASSERT_EQ(::pipe(ab), 0);
        ASSERT_EQ(::pipe(ba), 0);
        Child t(run.tvx, err("tvx"), ab[0], ba[1]);
        Child p(run.peer, err("peer"), ba[0], ab[1], run.cwd);
        for (int fd : {ab[0], ab[1], ba[0], ba[1]}) ::close(fd);
        // One file not moving is enough for exit status 1.
        EXPECT_EQ(t.wait(), 1);
        p.wait();
        const std::string said = readFile(err("tvx"));
        EXPECT_NE(said.find(run.said), std::string::npos) << said;
        // The generic write-failure text must not appear; each file must get its own verdict.
        EXPECT_EQ(said.find("Cant write file"), std::string::npos) << said;
        // For receive runs the last argument is the -o directory. plain.bin arriving there shows
        // the rest of the batch still moved after the refusal.
        if (run.tvx[1] == std::string("receive")) {
            EXPECT_EQ(readFile(run.tvx.back() + "/plain.bin"), "plain");
        }
    }
    // Checked after all runs: the skipped send left the existing file untouched.
    EXPECT_EQ(readFile(kept + "/data.bin"), "old");
}

// Failures at run time exit 1. Refused or pointless command lines exit 2.
TEST_F(TransferCli, FailuresAndUsage) {
    // A real pty is the device, so the only failure left is the unreadable file.
    Pty a;
    // A file that cannot be read: non-zero, with the error's message.
    Child missing({TVX_BINARY, "send", "-p", "xmodem", "-d", a.path(), dir.file("nothing")},
                  err("missing"));
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_NE(readFile(err("missing")).find("tvx send: File not found"), std::string::npos)
        << readFile(err("missing"));

    // A device that does not exist.
    Child noDevice({TVX_BINARY, "receive", "-p", "ymodem", "-d", dir.file("tty")}, err("dev"));
    EXPECT_EQ(noDevice.wait(), 1);
    // The message starts with the device path and a colon.
    EXPECT_NE(readFile(err("dev")).find(dir.file("tty") + ": "), std::string::npos);

    // Options it does not know, and names Xmodem cannot carry.
    const std::vector<std::vector<std::string>> refused = {
        {TVX_BINARY, "send", "-p", "kermit-x", "x"},
        {TVX_BINARY, "send", "-p", "kermit", "--kermit-windows", "many", "x"},
        {TVX_BINARY, "send", "-p", "ascii", "--ascii-cr", "add-cr", "x"},
        {TVX_BINARY, "receive", "-p", "ascii"},
        {TVX_BINARY, "receive", "-p", "kermit", "name"},
        {TVX_BINARY, "send", "-p", "ascii", "a", "b"},
        {TVX_BINARY, "send", "-p", "zmodem", "--file-option", "crc", "x"},
        {TVX_BINARY, "receive", "-p", "xmodem"},
        {TVX_BINARY, "receive", "-p", "zmodem", "name"},
        {TVX_BINARY, "send", "-p", "xmodem", "a", "b"},
    };
    // Each refused command line must exit 2. The trace shows args[2] and args[3], the -p and its
    // protocol.
    for (const auto& args : refused) {
        Child c(args, err("usage"));
        EXPECT_EQ(c.wait(), 2) << args[2] << " " << args[3];
    }
    // Options that would change nothing for the protocol and direction.
    const std::vector<std::vector<std::string>> idle = {
        {TVX_BINARY, "send", "-p", "zmodem", "-c", "crc16", "x"},
        {TVX_BINARY, "send", "-p", "xmodem", "-c", "checksum", "x"},
        {TVX_BINARY, "receive", "-p", "zmodem", "-c", "crc32"},
        {TVX_BINARY, "receive", "-p", "ymodem", "-c", "checksum"},
        {TVX_BINARY, "receive", "-p", "xmodem-crc", "-c", "crc32", "x"},
        {TVX_BINARY, "receive", "-p", "zmodem", "-w", "fail"},
        {TVX_BINARY, "send", "-p", "ymodem", "--zmodem-8k", "x"},
        {TVX_BINARY, "send", "-p", "zmodem", "--honor-directory", "x"},
        {TVX_BINARY, "receive", "-p", "ymodem", "--option-override"},
    };
    // Here the trace shows the protocol and the first option. Each of these also has to say "does
    // nothing".
    for (const auto& args : idle) {
        Child c(args, err("idle"));
        EXPECT_EQ(c.wait(), 2) << args[3] << " " << args[4];
        EXPECT_NE(readFile(err("idle")).find("does nothing"), std::string::npos)
            << readFile(err("idle"));
    }

    // stdout goes through a pipe. The parent closes its write end, so the read below ends once the
    // child exits.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    Child help({TVX_BINARY, "send", "--help"}, err("help"), -1, out[1]);
    ::close(out[1]);
    EXPECT_EQ(help.wait(), 0);
    std::string text;
    char buf[4096];
    // The loop reads until read returns 0 at end of file, or fails.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    // Each listed protocol and option must appear somewhere in the help text.
    for (const char* word : {"xmodem-1k-g",
                             "ymodem-g",
                             "zmodem",
                             "-c checksum|crc16|crc32",
                             "--zmodem-8k",
                             "--recover",
                             "--file-option",
                             "--honor-directory",
                             "--include-directory",
                             "--upcase",
                             "-w overwrite|fail|rename",
                             "kermit, ascii",
                             "--kermit-packet",
                             "--kermit-windows",
                             "--kermit-timeout",
                             "--ascii-char-delay",
                             "--ascii-line-delay",
                             "--ascii-cr",
                             "--ascii-lf",
                             "--ascii-eof-time"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}
