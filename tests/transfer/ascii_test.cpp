// ASCII: the sender against the far end of a pty read by the test (CR and
// LF translation, Ctrl-Z, pacing), the receiver fed by the test (Ctrl-Z, the
// end-of-file time, translation).
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "engine/errors.h"
#include "transfer_fixture.h"

using namespace tvx;
using namespace tvx::test;

namespace {

class Ascii : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { EXPECT_EQ(PortOpenCount(), 0); }

    // Sends file through our sender; returns what reached the far end.
    std::string sendFile(const std::string& file, const std::function<void(Side&)>& setup) {
        Pty pty;
        Side tx(pty.path());
        tx.selectType(ptAscii);
        if (setup) setup(tx);
        tx.send({file});
        std::string got;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            char buf[4096];
            pollfd pf{pty.master(), POLLIN, 0};
            if (::poll(&pf, 1, 0) > 0) {
                const ssize_t n = ::read(pty.master(), buf, sizeof buf);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (tx.finished()) break;
            platform::processMessagesUntil([] { return false; }, 5);
        }
        EXPECT_TRUE(tx.finished());
        finishCode = tx.finishCode();
        logs = tx.logs();
        return got;
    }

    // Our receiver writing name below dir, fed by feed(master fd).
    std::string receive(const std::string& dir, const std::function<void(Side&)>& setup,
                        const std::function<void(int)>& feed) {
        Pty pty;
        Side rx(pty.path());
        rx.selectType(ptAscii);
        rx.p->UpcaseFileNames = 0;
        rx.p->WriteFailAction = wfWriteAnyway;
        SetDestDir(*rx.p, dir.c_str());
        EXPECT_EQ(SetReceiveFileName(*rx.p, "got.txt"), 0);
        if (setup) setup(rx);
        rx.receive();
        feed(pty.master());
        EXPECT_TRUE(waitFinished({&rx}, 30000));
        finishCode = rx.finishCode();
        logs = rx.logs();
        return readFile(dir + "/got.txt");
    }

    int32_t finishCode = 0;
    std::vector<uint16_t> logs;
};

void put(int fd, const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

TEST_F(Ascii, SendTranslatesLineEndsAndNeverSendsCtrlZ) {
    TempDir dir;
    const std::string text = "first\r\nsecond\x1a line\r\n";
    writeFile(dir.file("a.txt"), text);
    // CR gets an LF, LF is dropped: CR LF line ends stay CR LF.
    EXPECT_EQ(sendFile(dir.file("a.txt"),
                       [](Side& s) { SetAsciiTranslations(*s.p, kAetAddLFAfter, kAetStrip); }),
              "first\r\nsecond line\r\n");
    EXPECT_EQ(finishCode, 0);
    EXPECT_EQ(logs, (std::vector<uint16_t>{lcTransmitStart, lcTransmitOK}));
    // LF alone becomes CR LF; CR dropped.
    writeFile(dir.file("b.txt"), "x\ny\r\n");
    EXPECT_EQ(sendFile(dir.file("b.txt"),
                       [](Side& s) { SetAsciiTranslations(*s.p, kAetStrip, kAetAddCRBefore); }),
              "x\r\ny\r\n");
    // With suppression a Ctrl-Z also ends its 60-byte block; the next block
    // goes out.
    const std::string block1 = "head\x1a" + std::string(55, 'x');
    writeFile(dir.file("c.txt"), block1 + "tail");
    EXPECT_EQ(sendFile(dir.file("c.txt"), [](Side& s) { s.p->Flags |= pfAsciiSuppressCtrlZ; }),
              "headtail");
    // A larger file arrives whole.
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\r\n";
    writeFile(dir.file("d.txt"), big);
    EXPECT_TRUE(sendFile(dir.file("d.txt"), nullptr) == big);
    // A missing file fails.
    sendFile(dir.file("none.txt"), nullptr);
    EXPECT_NE(finishCode, 0);
}

TEST_F(Ascii, PacingWaitsAfterCharactersAndLines) {
    TempDir dir;
    writeFile(dir.file("p.txt"), "ab\rcd\r");
    const auto start = std::chrono::steady_clock::now();
    // 100 ms after each character (a 2-tick timer once 250 ms would be
    // reached) and 500 ms after each CR (always the timer).
    EXPECT_EQ(sendFile(dir.file("p.txt"), [](Side& s) { SetAsciiDelays(*s.p, 100, 500); }),
              "ab\rcd\r");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_GE(ms, 6 * 100 + 2 * 500 - 100);
    EXPECT_EQ(finishCode, 0);
}

TEST_F(Ascii, ReceiveEndsAtCtrlZOrWhenTheLineStaysQuiet) {
    TempDir dir;
    const auto eof = [](Side& s) { SetAsciiEOFTimeout(*s.p, 9); };
    // Ctrl-Z in a short piece: written when the end-of-file time passes.
    EXPECT_EQ(receive(dir.path(), eof, [](int fd) { put(fd, "HELLO\x1a"); }), "HELLO\x1a");
    EXPECT_EQ(finishCode, 0);
    EXPECT_EQ(logs, (std::vector<uint16_t>{lcReceiveStart, lcReceiveOK}));
    EXPECT_EQ(receive(
                  dir.path(),
                  [&](Side& s) {
                      eof(s);
                      s.p->Flags |= pfAsciiSuppressCtrlZ;
                  },
                  [](int fd) { put(fd, "HELLO\x1a"); }),
              "HELLO");
    // A Ctrl-Z inside a full piece ends the receive at once; the rest of its
    // piece is dropped.
    std::string text = std::string(30, 'a') + "\x1a" + std::string(100, 'b');
    EXPECT_EQ(receive(dir.path(), nullptr, [&](int fd) { put(fd, text); }),
              std::string(30, 'a') + "\x1a");
    // Three characters: a data event's byte count is no trigger handle.
    EXPECT_EQ(receive(dir.path(), eof, [](int fd) { put(fd, "abc"); }), "abc");
    // LF stored as CR LF.
    EXPECT_EQ(receive(
                  dir.path(),
                  [&](Side& s) {
                      eof(s);
                      SetAsciiTranslations(*s.p, kAetNone, kAetAddCRBefore);
                  },
                  [](int fd) { put(fd, "a\nb"); }),
              "a\r\nb");
}

TEST_F(Ascii, ASlowSenderIsNotCutOffWhileItSends) {
    TempDir dir;
    // One character every 150 ms, end-of-file time 0.5 s: a piece of 60
    // takes 9 s, but every character re-arms the timer.
    std::string text;
    for (int i = 0; i < 20; ++i) text += static_cast<char>('a' + i);
    const std::string got = receive(
        dir.path(), [](Side& s) { SetAsciiEOFTimeout(*s.p, 9); },
        [&](int fd) {
            for (char c : text) {
                platform::processMessagesUntil([] { return false; }, 150);
                ASSERT_EQ(::write(fd, &c, 1), 1);
            }
        });
    EXPECT_EQ(got, text);
    EXPECT_EQ(finishCode, 0);
}

TEST_F(Ascii, AReceiveWithoutANameFails) {
    Pty pty;
    Side rx(pty.path());
    rx.selectType(ptAscii);
    rx.receive();
    EXPECT_TRUE(waitFinished({&rx}, 5000));
    EXPECT_EQ(rx.finishCode(), ecNoFilename);
}

}  // namespace
