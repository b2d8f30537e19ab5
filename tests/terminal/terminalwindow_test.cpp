// The terminal window over a real port on a pseudo-terminal: received bytes,
// keystrokes, echo, the scrollback view, repaint coalescing, paint runs,
// marking and copying, capture files and the blink phase.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/engine_fixture.h"
#include "engine/errors.h"
#include "terminal/emulator.h"
#include "terminal/screentext.h"
#include "terminal/terminalwindow.h"

using namespace tvx;
using namespace tvx::terminal;
using tvx::test::PtyPair;
using tvx::test::TempDir;
using tvx::test::waitFor;

namespace {

constexpr int kCom = 7;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A window with an ANSI emulator, 10 x 8 pixel cells and an 80 x 25 client.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setMainThread();
        emu.setEmulatorType(etANSI);
        setEmulatorHook(w.buffer(), &TTvxEmulator::hook, &emu);
        w.view.invalidate = [this](const PixelRect& r, bool) {
            ++invalidations;
            last = r;
        };
        w.view.setClipboard = [this](const std::string& s) {
            clipboard = s;
            return true;
        };
        w.notify = [this](uint32_t msg, uintptr_t wp, intptr_t) {
            if (msg == twmError) errors.push_back(int16_t(wp));
        };
        ASSERT_EQ(w.setFont({10, 8, true}), 1);
        w.resized(80 * 10, 25 * 8);
    }
    void openPort() {
        installLinuxDevice();
        pty = std::make_unique<PtyPair>(kCom);
        ASSERT_EQ(test::openPort(h, kCom), 0);
        PortRemoveOptions(h, optDirectReads);  // as the port component does
        w.setPort(h);
        ASSERT_EQ(w.registerPort(1), 0);
    }
    void TearDown() override {
        if (h) {
            w.unregisterPort();
            PortClose(h);
        }
        platform::processMessages();
    }
    std::string row(int r) const { return rowText(w.buffer(), r, CodePage::cp437); }
    void type(const std::string& s) {
        for (char c : s) w.keyChar(uint8_t(c));
    }

    TerminalWindow w;
    TTvxEmulator emu;
    std::unique_ptr<PtyPair> pty;
    PortHandle h = 0;
    int invalidations = 0;
    PixelRect last;
    std::string clipboard;
    std::vector<int16_t> errors;
};

}  // namespace

TEST_F(WindowTest, BytesFromTheLineAppearAndKeysReachTheLine) {
    openPort();
    pty->write("hello\r\nworld\x1b[6n");
    ASSERT_TRUE(waitFor([&] { return row(1) == "world"; }));
    EXPECT_EQ(row(0), "hello");
    // The cursor report goes back to the host.
    EXPECT_EQ(pty->read(6), "\x1b[2;6R");

    type("ls\r");
    EXPECT_EQ(pty->read(3), "ls\r");
    EXPECT_EQ(row(1), "world") << "full duplex shows nothing typed";

    w.setHalfDuplex(true);
    type("ab");
    EXPECT_EQ(pty->read(2), "ab");
    EXPECT_EQ(row(1), "worldab");
}

TEST_F(WindowTest, BytesArrivingInScrollbackViewWaitInThePort) {
    openPort();
    pty->write("one\r\n");
    ASSERT_TRUE(waitFor([&] { return row(0) == "one"; }));
    w.toggleScrollback();
    pty->write("two\r\n");
    ASSERT_TRUE(waitFor([&] { return PortInUsed(h) == 5; }));
    platform::processMessages();
    EXPECT_EQ(row(1), "");

    // Typed characters still go out; arrows move the view, never the line.
    w.keyDown(vkUp, 0, true);
    type("x");
    EXPECT_EQ(pty->read(1), "x");

    w.toggleScrollback();
    ASSERT_TRUE(waitFor([&] { return row(1) == "two"; }));
    EXPECT_EQ(PortInUsed(h), 0);
}

// Bytes that came while another user had the port (a transfer ending as the
// host prints its prompt) were offered already: the window takes them as it
// registers again, not only when more arrive.
TEST_F(WindowTest, BytesThatCameWhileUnregisteredAppearOnRegistering) {
    openPort();
    pty->write("one\r\n");
    ASSERT_TRUE(waitFor([&] { return row(0) == "one"; }));
    ASSERT_EQ(w.unregisterPort(), 0);
    pty->write("prompt$ ");
    ASSERT_TRUE(waitFor([&] { return PortInUsed(h) == 8; }));
    usleep(200 * 1000);  // the dispatcher has scanned them by now
    platform::processMessages();
    ASSERT_EQ(w.registerPort(1), 0);
    ASSERT_TRUE(waitFor([&] { return row(1) == "prompt$"; }));
    EXPECT_EQ(PortInUsed(h), 0);
}

TEST_F(WindowTest, ABatchRepaintsOnceAndOnlyTheCellsWritten) {
    w.flush();  // the new buffer's first full repaint
    invalidations = 0;
    std::string text(500, 'x');
    w.writeString(reinterpret_cast<const uint8_t*>(text.data()), 5);
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(last.left, 0);
    EXPECT_EQ(last.right, 50);
    EXPECT_EQ(last.bottom, 8);

    // Many lines and a scroll still make one repaint of the whole client.
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "line\r\n";
    invalidations = 0;
    w.writeString(reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(last.right, 800);
    EXPECT_EQ(last.bottom, 200);
}

TEST_F(WindowTest, PaintDrawsOneRunPerColourAndMarkedStretch) {
    const std::string s = "\x1b[31mAB\x1b[32mCD\x1b[0mEF";
    w.writeString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    auto runs = [&] {
        std::vector<std::string> out;
        w.paint({0, 0, 60, 8}, [&](const TextRun& r) {
            char c[16];
            std::snprintf(c, sizeof c, "@%d:%06X", r.x, r.foreground);
            out.push_back(r.text + c);
        });
        return out;
    };
    EXPECT_EQ(runs(), (std::vector<std::string>{"AB@0:800000", "CD@20:008000", "EF@40:C0C0C0"}));

    // A selection from column 1 to 3 cuts the runs at its edges.
    w.mouseDown(15, 3, false);
    w.mouseMove(35, 3);
    w.mouseUp();
    EXPECT_EQ(runs(), (std::vector<std::string>{"A@0:800000", "BC@10:000000", "D@30:008000",
                                                "EF@40:C0C0C0"}));
}

TEST_F(WindowTest, CopyTakesTheMarkedCellsRowByRow) {
    const std::string s = "0123456789\r\nabcdefghij\r\nABCDEFGHIJ";
    w.writeString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    struct Case {
        int x0, y0, x1, y1;
        std::string copied;
    } cases[] = {
        {25, 4, 55, 4, "234\r\n"},  // one row, columns 2 to 5
        {55, 4, 25, 4, "234\r\n"},  // dragged to the left
        // Over three rows: to the end of the earlier rows, from 0 on later
        // ones; the blanks padding a row to the screen's width stay behind.
        {75, 4, 25, 20, "789\r\nabcdefghij\r\nAB\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copied.substr(0, 10));
        w.mouseDown(c.x0, c.y0, false);
        w.mouseMove(c.x1, c.y1);
        clipboard = "untouched";
        w.copy();  // only a finished selection copies
        EXPECT_EQ(clipboard, "untouched") << "still marking";
        w.mouseUp();
        w.copy();
        EXPECT_EQ(clipboard, c.copied);
    }
    // A click without a drag marks nothing, and a copy then leaves the
    // clipboard alone.
    w.mouseDown(35, 4, false);
    w.mouseUp();
    EXPECT_FALSE(w.marked());
    clipboard = "untouched";
    w.copy();
    EXPECT_EQ(clipboard, "untouched");

    // A point on a cell's right edge belongs to that cell.
    EXPECT_EQ(w.cellAt(10, 8).column, 0);
    EXPECT_EQ(w.cellAt(10, 8).row, 0);
    EXPECT_EQ(w.cellAt(-5, 11).column, 0);
    EXPECT_EQ(w.cellAt(11, 11).column, 1);
}

TEST_F(WindowTest, CaptureFilesStartStopAppendAndTruncate) {
    TempDir dir;
    const std::string f = dir.file("cap.txt");
    auto write = [&](const std::string& s) {
        w.writeString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    { std::ofstream(f) << "old contents"; }
    ASSERT_EQ(w.capture(true, false, f), 0);
    write("A");
    // A start request while capturing stops the capture.
    EXPECT_EQ(w.capture(true, false, f), 0);
    EXPECT_FALSE(w.capturing());
    EXPECT_EQ(readFile(f), "A") << "truncated, and the last character kept";

    ASSERT_EQ(w.capture(true, true, f), 0);
    write("B\r\n");
    w.capture(false, false, "");
    EXPECT_EQ(readFile(f), "AB\r\n");

    const std::string missing = dir.file("new.cap");
    ASSERT_EQ(w.capture(true, true, missing), 0) << "append creates a missing file";
    w.capture(false, false, "");
    EXPECT_EQ(::access(missing.c_str(), F_OK), 0);

    // An empty name captures into CAPTURE.CAP in the current folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.file("").c_str()), 0);
    EXPECT_EQ(w.capture(true, false, ""), 0);
    write("z");
    w.capture(false, false, "");
    EXPECT_EQ(readFile(dir.file("CAPTURE.CAP")), "z");
    ASSERT_EQ(chdir(cwd), 0);

    // 20000 characters go through the 8 KB buffer whole.
    ASSERT_EQ(w.capture(true, false, f), 0);
    write(std::string(20000, 'q'));
    w.capture(false, false, "");
    EXPECT_EQ(readFile(f), std::string(20000, 'q'));

    EXPECT_LT(w.capture(true, false, dir.file("no/such/folder")), 0);
    EXPECT_FALSE(w.capturing());
}

TEST_F(WindowTest, AFailedCaptureWriteEndsCaptureAndTellsTheComponent) {
    ASSERT_EQ(w.capture(true, false, "/dev/full"), 0);
    std::string text(kCaptureBufferSize + 10, 'x');
    w.writeString(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_FALSE(w.capturing());
    platform::processMessages();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], ecShortWrite);
    // The session goes on.
    w.writeString(reinterpret_cast<const uint8_t*>("ok"), 2);
    EXPECT_EQ(w.buffer().chars[0], 'x');
}

namespace {
// A keyboard hook that maps F1 to "\x1bOP" and nothing else.
void testHook(void* context, uint16_t vk, KeyRecord& rec) {
    ++*static_cast<int*>(context);
    if (vk == 0x70) {
        rec.found = true;
        rec.mapped = "\x1bOP";
    }
}
}  // namespace

TEST_F(WindowTest, KeyboardHookSendsAMappedKeyOnce) {
    openPort();
    int calls = 0;
    w.setKeyEmulator(&testHook, &calls);
    w.keyDown(0x70, 0, false);
    w.keyChar('p');  // the character of a mapped key sends nothing
    w.keyDown('A', kmShift, false);
    w.keyChar('A');
    EXPECT_EQ(pty->read(4), "\x1bOPA");
    EXPECT_EQ(calls, 2);

    // Half duplex shows the mapped bytes too (ESC O P runs through the emulator).
    w.setHalfDuplex(true);
    w.keyDown(0x70, 0, false);
    EXPECT_EQ(pty->read(3), "\x1bOP");
}

TEST_F(WindowTest, FontsScrollbackViewAndBlink) {
    EXPECT_EQ(w.setFont({7, 9, false}), 0) << "variable pitch is refused";
    EXPECT_EQ(w.cellSize(), (10u << 8) | 8u);
    int32_t mw, mh;
    w.maxClientSize(mw, mh);
    EXPECT_EQ(mw, 800);
    EXPECT_EQ(mh, 200);

    // Scrollback: 60 lines, then the view moves over them and comes back.
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "L" + std::to_string(i) + "\r\n";
    w.writeString(reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
    int32_t top = w.pageTop();
    EXPECT_GT(top, 0);
    w.toggleScrollback();
    w.keyDown(vkPrior, 0, true);
    EXPECT_EQ(w.pageTop(), top - 25);
    w.scrollBarRequest(true, ScrollRequest::Thumb, 3);
    EXPECT_EQ(w.pageTop(), 3);
    w.scrollBarRequest(true, ScrollRequest::Top);
    EXPECT_EQ(w.pageTop(), 0);
    w.toggleScrollback();
    EXPECT_EQ(w.pageTop(), top);

    // Blinking cells swap between their colours and the background.
    const std::string s = "\x1b[5;31mB";
    w.writeString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    const ScreenBuffer& b = w.buffer();
    uint32_t cell = uint32_t(b.cursorRow) * b.Columns + b.cursorColumn - 1;
    uint8_t written = b.written[cell];
    w.timer(kBlinkTimerId);
    EXPECT_EQ(b.shown[cell], uint8_t((written >> 4) * 0x11));
    w.timer(kBlinkTimerId);
    EXPECT_EQ(b.shown[cell], written);
}
