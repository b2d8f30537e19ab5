// tvx modem-sim: started as a user would, dialed through the pty it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// Reads from fd until text has appeared or ms have passed.
bool expect(int fd, const std::string& text, std::string& got, int ms = 5000) {
    // The deadline is fixed once, so each poll waits only for the time left; text already in got
    // counts, so a caller can keep one buffer across several expectations.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or interruption loops back to recheck the deadline instead of reading.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or a read error ends the wait with false at once, for example when the child
        // closes the pipe.
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

TEST(ModemSimCommand, PrintsItsPtyAndAnswersThere) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, stdout becomes the pipe's write end so the parent reads what the command
    // prints; _exit(127) is reached only if execl fails.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(TVX_BINARY, TVX_BINARY, "modem-sim", "--busy", "7", "--dial-ms", "100",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string path;
    // Waits for the first newline of the command's output; pop_back strips that newline, leaving
    // the printed path.
    ASSERT_TRUE(expect(out[0], "\n", path));
    path.pop_back();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t;
    tcgetattr(fd, &t);
    // Raw mode stops echo and CR translation on the tty, so replies compare byte for byte.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    std::string got;
    // The command was started with --busy 7, so dialing 7 must give BUSY while 8 connects; got
    // keeps everything read so far.
    ASSERT_EQ(::write(fd, "ATDT7\r", 6), 6);
    EXPECT_TRUE(expect(fd, "\r\nBUSY\r\n", got));
    ASSERT_EQ(::write(fd, "ATDT8\r", 6), 6);
    EXPECT_TRUE(expect(fd, "CONNECT 14400/ARQ/V42BIS\r\n", got));
    ASSERT_EQ(::write(fd, "echo me", 7), 7);
    EXPECT_TRUE(expect(fd, "echo me", got));
    ::close(fd);

    ::kill(pid, SIGTERM);
    int status = 0;
    // SIGTERM must lead to a normal exit with status 0, not death by the signal.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(out[0]);
}

}  // namespace
