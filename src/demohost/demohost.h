// The demo host: a small bulletin board that runs inside the library, so a
// new user has something to call with no modem and no cable. It greets with
// ANSI art, and offers from its menu a page of text, a VT100 screen, file
// downloads and uploads with Zmodem, Ymodem, Xmodem and Kermit (our own
// protocol machines, host side), a chat line that echoes what is typed, and
// logoff.
//
// It runs on an engine port: a pty that the program made (the built-in line
// of demoline.h), a serial device, or stdin and stdout ("fd:0,1") for
// `tvx demo-host`.
//
// Threads: run() is the host's own thread (any thread but the main one in
// the window, the main thread in tvx): it opens the port, reads the keys and
// writes its pages. A transfer's steps run on the port's dispatch thread; the
// host thread waits for it to end. stop() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/port.h"

namespace tvx::demohost {

struct Options {
    // The device the port opens: a path, or a name the port path lookup resolves.
    std::string device;
    int32_t baud = 38400;
    // Where the host keeps its files ("files" for downloads, "uploads" for
    // what callers send). Empty: a new temporary folder, removed at the end.
    std::string workDir;
    // Uploads are bounded: a larger file fails, further files are refused.
    int32_t maxUploadBytes = 4 * 1024 * 1024;
    int maxUploadFiles = 16;
    // Logging off drops DTR before the port closes (a serial line then sees the hang-up).
    bool dropDtrOnLogoff = true;
};

// What a session ended with.
enum class Ending { LoggedOff, Stopped, LineLost, OpenFailed };

class DemoHost {
  public:
    explicit DemoHost(Options opt);
    ~DemoHost();
    DemoHost(const DemoHost&) = delete;
    DemoHost& operator=(const DemoHost&) = delete;

    // Serves one caller until logoff, stop() or a lost line.
    Ending run();
    // Ends run() soon, cancelling a transfer in progress.
    void stop();
    // Why the port did not open (OpenFailed).
    std::string error() const { return error_; }
    // The folders in use (valid once run() has begun).
    std::string filesDir() const { return work_ + "/files"; }
    std::string uploadsDir() const { return work_ + "/uploads"; }

  private:
    bool open();
    void close();
    void makeFiles();
    // Output, queued as the ring takes it.
    void put(std::string_view text);
    // Waits for a key; 0 on stop or a lost line.
    int key();
    bool gone();
    void greet();
    void menu();
    void readPage();
    void vt100Page();
    void download();
    void upload();
    void chat();
    void logoff();
    // Runs one transfer on the port; the error code, 0 when it went well.
    int32_t transfer(bool send, uint16_t type, const std::vector<std::string>& files);
    int chooseProtocol(const char* what);
    void pressAKey();
    // After a transfer: lets the line fall quiet and drops what came.
    void settle();

    Options opt_;
    std::string work_;
    bool ownWork_ = false;
    PortHandle h_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::string error_;
    int uploadsTaken_ = 0;

  public:
    // Used by the transfer hooks (dispatch thread).
    struct Transfer;
};

}  // namespace tvx::demohost
