// Running a real transfer program (lrzsz's sz, rz, sx, rx, sb, rb) as the
// far end of an interop test, and the file sizes those tests move.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/messages.h"

namespace tvx::test {

inline bool havePeer(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Asks for the tty to become the program's controlling terminal (C-Kermit
// in remote mode talks on its terminal, not on whatever stdin is).
struct ControllingTty {};
inline constexpr ControllingTty kControllingTty{};

// A program run in dir with its stdin and stdout on fd (the slave of a pty
// of its own, or a socket), its stderr on /dev/null. The caller keeps fd.
class Peer {
  public:
    Peer(const std::vector<std::string>& argv, const std::string& dir, int fd) {
        start(argv, dir, fd);
    }
    // The same on the tty at path, opened for the program alone.
    Peer(const std::vector<std::string>& argv, const std::string& dir, const std::string& tty) {
        const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
        start(argv, dir, fd);
        if (fd >= 0) ::close(fd);
    }
    // The same in a session of its own, with the tty at path as its
    // controlling terminal.
    Peer(const std::vector<std::string>& argv, const std::string& dir, const std::string& tty,
         ControllingTty) {
        start(argv, dir, -1, tty.c_str());
    }
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Exit status, or -1 when it has not ended within ms. The message queue
    // is served meanwhile, so our side of the transfer goes on.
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
    void start(const std::vector<std::string>& argv, const std::string& dir, int fd,
               const char* controllingTty = nullptr) {
        pid_ = fork();
        if (pid_ == 0) {
            if (controllingTty) {
                setsid();
                fd = ::open(controllingTty, O_RDWR);
                if (fd >= 0) ioctl(fd, TIOCSCTTY, 0);
            }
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

    pid_t pid_ = -1;
    bool done_ = false;
};

inline const size_t kPeerSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 8191, 8192, 8193};
inline constexpr size_t kPeerLargeSize = 3 * 1024 * 1024 + 17;

}  // namespace tvx::test
