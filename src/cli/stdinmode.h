// What the tvx commands that run over a line share: the flag their signal
// handler raises, and stdin's terminal mode, put back when the command ends
// (the port makes a terminal on stdin raw).
#pragma once

#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace tvx::cli {

inline volatile sig_atomic_t g_interrupted = 0;
inline void onSignal(int) {
    g_interrupted = 1;
}

class StdinMode {
  public:
    StdinMode() { saved_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &mode_) == 0; }
    ~StdinMode() {
        if (saved_) tcsetattr(STDIN_FILENO, TCSADRAIN, &mode_);
    }
    StdinMode(const StdinMode&) = delete;
    StdinMode& operator=(const StdinMode&) = delete;

  private:
    termios mode_{};
    bool saved_ = false;
};

}  // namespace tvx::cli
