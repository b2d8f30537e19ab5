// tvx script started as a user would: on a pty whose far end the test plays,
// over stdin and stdout, and with scripts that fail to prepare or to run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transfer/transfer_fixture.h"

using namespace tvx::test;

namespace {

// tvx script in its own process; stdout and stderr go to files.
class Tvx {
  public:
    // Forks and runs the binary's script subcommand with args. In the child, stdin and stdout go
    // to lineFd when one is given, otherwise to /dev/null and outFile, and stderr always goes to
    // errFile. The parent returns at once.
    Tvx(std::vector<std::string> args, const std::string& outFile, const std::string& errFile,
        int lineFd = -1) {
        args.insert(args.begin(), {TVX_BINARY, "script"});
        std::vector<char*> argv;
        // argv points into the strings held by args, so args must stay alive until execv; it does,
        // because the child execs inside this constructor.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(lineFd >= 0 ? lineFd : null, 0);
            ::dup2(lineFd >= 0 ? lineFd : out, 1);
            ::dup2(err, 2);
            // Each descriptor from 3 to 255 is closed, so the child keeps no copies of the test's
            // pty master or socket ends; the ones it needs are already on 0, 1 and 2.
            for (int fd = 3; fd < 256; ++fd) ::close(fd);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // Kills and reaps the child only when wait never recorded a status, for example after a
    // timeout.
    ~Tvx() {
        if (status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Polls every 10 ms without blocking until the child ends or ms passes.
    int wait(int ms = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (status_ < 0) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // A normal exit gives its code; death by signal gives 128 plus the signal, so
                // SIGKILL (9) gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            // On timeout it returns -1 and leaves status_ unset, so the destructor still kills the
            // child.
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    void signal(int sig) { ::kill(pid_, sig); }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Reads from fd until text has come (or ms passed); returns all read.
std::string readUntil(int fd, const std::string& text, int ms = 10000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The 20 ms poll keeps the deadline checked even when nothing arrives; a read of 0 or an error
    // is ignored, and the loop goes on until the deadline.
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The far end answers as a person would, not within the microseconds
// between a SEND and the WAIT after it.
void say(int fd, const std::string& s) {
    // Waits 100 ms before writing, so the script has reached its WAIT.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size()));
}

// Each test gets a fresh TempDir; every Tvx run truncates the same out and err files.
struct ScriptCli : ::testing::Test {
    TempDir dir;
    std::string out() { return dir.file("out"); }
    std::string err() { return dir.file("err"); }
    // Every call overwrites the same s.scr, so a script must be written just before the Tvx that
    // runs it.
    std::string script(const std::string& text) {
        writeFile(dir.file("s.scr"), text);
        return dir.file("s.scr");
    }
};

TEST_F(ScriptCli, LogsOnThroughADeviceAndShowsWhatArrives) {
    Pty pty;
    Tvx tvx({"-d", pty.path(), "-b", "9600",
             script("INITPORT COM1 115200\n"
                    "SEND 'user^M'\n"
                    "WAIT 'PASSWORD:' 182\n"
                    "SEND 'secret^M'\n"
                    "WAITMULTI 'denied|welcome' 182\n"
                    "IF 1 Out\n"
                    "DISPLAY '[in]'\n"
                    ":Out\n")},
            out(), err());
    // The script's SEND turns ^M into a carriage return, and that is what arrives here.
    EXPECT_NE(readUntil(pty.master(), "user\r").find("user\r"), std::string::npos);
    say(pty.master(), "password: ");
    EXPECT_NE(readUntil(pty.master(), "secret\r").find("secret\r"), std::string::npos);
    say(pty.master(), "Welcome aboard\r\n");
    ASSERT_EQ(tvx.wait(), 0) << readFile(err());
    const std::string shown = readFile(out());
    EXPECT_NE(shown.find("password: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Welcome aboard"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[in]"), std::string::npos) << shown;
}

TEST_F(ScriptCli, RunsOverStdinAndStdout) {
    int sv[2];
    // sv[1] becomes the child's stdin and stdout; the parent closes its copy and talks over sv[0].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Tvx tvx({script("SEND 'ping^M'\nWAIT pong 182\nDISPLAY 'got pong'\n")}, out(), err(), sv[1]);
    ::close(sv[1]);
    EXPECT_NE(readUntil(sv[0], "ping\r").find("ping\r"), std::string::npos);
    say(sv[0], "PONG\r\n");
    ASSERT_EQ(tvx.wait(), 0) << readFile(err());
    // stdout is the line: what the script shows goes to stderr.
    EXPECT_NE(readFile(err()).find("got pong"), std::string::npos);
    ::close(sv[0]);
}

TEST_F(ScriptCli, FailuresExitWithTheirLineAndText) {
    Pty pty;
    const struct {
        const char* text;
        const char* expect;
    } cases[] = {
        {"DISPLAY ok\n\nFROB\n", "line 3: Not a valid script command (error 9901)"},
        {"DISPLAY ok\nGOTO Nowhere\n", "line 2: Label is referenced but never defined"},
        {"", "The script holds no commands"},
        {"SEND x\nCHDIR /no/such/dir\n", "line 2: Cannot change to directory"},
        {"WAIT never 2\n", "the script ended after its last wait timed out"},
    };
    // Each case finishes its wait before the next one rewrites s.scr and truncates err, so the
    // cases share one pty and one set of files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Tvx tvx({"-d", pty.path(), script(c.text)}, out(), err());
        EXPECT_EQ(tvx.wait(), 1);
        EXPECT_NE(readFile(err()).find(c.expect), std::string::npos) << readFile(err());
    }
    // A script path that does not exist must fail with exit 1 and a DOS-style error text.
    Tvx missing({"-d", pty.path(), dir.file("none.scr")}, out(), err());
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_NE(readFile(err()).find("DOS error 2 while processing script"), std::string::npos);
    // Running with no arguments is a usage error and exits with 2.
    Tvx usage({}, out(), err());
    EXPECT_EQ(usage.wait(), 2);
}

TEST_F(ScriptCli, AnInterruptCancelsAWaitingScript) {
    Pty pty;
    // The 100000 timeout keeps the WAIT from ending by itself within the test, so only the signal
    // can stop it.
    Tvx tvx({"-d", pty.path(), script("SEND go\nWAIT never 100000\n")}, out(), err());
    EXPECT_NE(readUntil(pty.master(), "go").find("go"), std::string::npos);
    // The signal is sent only after "go" is seen, so the script is already inside its WAIT.
    tvx.signal(SIGINT);
    EXPECT_EQ(tvx.wait(), 1);
    EXPECT_NE(readFile(err()).find("Script has been canceled"), std::string::npos);
}

}  // namespace
