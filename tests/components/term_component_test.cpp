// The terminal component: defaults, geometry rules, activation following the
// port component over a pty, shared emulators, capture switching, doorway keys
// and the buffer reads printing uses; CompuServe B+ start detection against a
// scripted host.
#include "components/TvTerm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/errors.h"
#include "engine/exceptions.h"
#include "terminal/screentext.h"
#include "transfer/bplus_script.h"

using namespace tvx;
using tvx::test::PtyPair;
using tvx::test::TempDir;
using tvx::test::waitFor;

namespace {

constexpr int kCom = 9;

struct TermComponent : ::testing::Test {
    void SetUp() override {
        platform::setMainThread();
        installLinuxDevice();
    }
    void TearDown() override { platform::processMessages(); }
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

template <typename E, typename F>
int32_t raised(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.ErrorCode;
    }
    return 0;
}

}  // namespace

TEST_F(TermComponent, StartsWithItsPublishedDefaults) {
    TTvxBPTerminal t;
    EXPECT_EQ(t.ComPort(), nullptr);
    EXPECT_FALSE(t.doorway);
    EXPECT_TRUE(t.Active());
    EXPECT_EQ(t.ScrollBars(), ssNone);
    EXPECT_EQ(t.AutoScroll(), asNone);
    EXPECT_EQ(t.IntegralSize(), isBoth);
    EXPECT_FALSE(t.Scrollback());
    EXPECT_EQ(t.Emulator(), nullptr);
    EXPECT_EQ(t.Rows(), 200);
    EXPECT_EQ(t.Columns(), 80);
    EXPECT_EQ(t.PageHeight(), 25);
    EXPECT_EQ(t.CaptureFile(), "TVX.CAP");
    EXPECT_EQ(t.Capture(), cmOff);
    EXPECT_EQ(t.Color(), clBlack);
    EXPECT_EQ(t.Font().Name, "Terminal");
    EXPECT_EQ(t.Font().Size(), 9);
    EXPECT_EQ(t.Font().Pitch, fpFixed);
    EXPECT_EQ(t.Font().Color, clSilver);
    EXPECT_TRUE(t.WantTabs());
    EXPECT_EQ(t.BlinkTime(), 550);
    EXPECT_TRUE(t.PersistentMark());
    EXPECT_FALSE(t.HalfDuplex());
    EXPECT_EQ(t.Width(), 200);
    EXPECT_EQ(t.Height(), 200);
    // Once the window exists the display follows the stored rows and columns.
    t.Window();
    EXPECT_EQ(t.DisplayRows(), 15);
    EXPECT_EQ(t.DisplayColumns(), 40);
}

TEST_F(TermComponent, GeometryKeepsRowsAboveThePageAndRefusesImpossibleBuffers) {
    TTvxBPTerminal t;
    t.SetRows(10);
    EXPECT_EQ(t.Rows(), 25) << "raised to the page height";
    t.SetRows(100);
    t.SetPageHeight(150);
    EXPECT_EQ(t.PageHeight(), 100) << "lowered to the rows";
    t.SetPageHeight(25);
    EXPECT_EQ(raised<EBufferTooBig>([&] { t.SetRows(1000); }), ecBufferTooBig);
    t.SetRows(200);
    EXPECT_EQ(raised<EBadArgument>([&] { t.SetColumns(134); }), ecBadArgument);
    t.SetColumns(80);
    EXPECT_EQ(t.Window().buffer().Rows, 200);

    // DisplayRows only under an integral height; cut to the page.
    t.SetDisplayRows(40);
    EXPECT_EQ(t.DisplayRows(), 25);
    t.SetIntegralSize(isWidth);
    t.SetDisplayRows(10);
    EXPECT_EQ(t.DisplayRows(), 25) << "ignored";
    t.SetIntegralSize(isBoth);

    // The rows printing reads.
    t.WriteString("first\r\nsecond");
    EXPECT_EQ(t.DisplayToBufferRow(0), 1);
    EXPECT_EQ(t.DisplayToBufferRow(2), 2);
    EXPECT_EQ(raised<EBadArgument>([&] { t.DisplayToBufferRow(26); }), ecBadArgument);
    EXPECT_EQ(t.GetBufferLine(2), "second" + std::string(74, ' '));
    EXPECT_EQ(raised<EBadArgument>([&] { t.GetBufferLine(0); }), ecBadArgument);
    EXPECT_EQ(raised<EBadArgument>([&] { t.GetBufferLine(201); }), ecBadArgument);
}

TEST_F(TermComponent, ActivationFollowsThePortOpeningAndClosing) {
    PtyPair pty(kCom);
    terminal::TTvxEmulator emu;
    emu.setEmulatorType(terminal::etANSI);
    TTvxComponent form;
    auto* port = new TTvxComPort(&form);
    port->SetComNumber(kCom);
    port->AutoOpen = false;
    {
        TTvxBPTerminal alone;
        alone.SetActive(false);
        EXPECT_EQ(raised<EPortNotAssigned>([&] { alone.SetActive(true); }), ecPortNotAssigned);
    }
    // A terminal on the form finds the form's port when its window is made.
    auto* t = new TTvxBPTerminal(&form);
    t->SetEmulator(&emu);
    EXPECT_EQ(t->ComPort(), port);
    t->SetActive(true);
    EXPECT_FALSE(t->Active()) << "pending while the port is closed";

    port->SetOpen(true);
    EXPECT_TRUE(t->Active());
    pty.write("\x1b[1;31mred\x1b[0m");
    auto text = [&] {
        return terminal::rowText(t->Window().buffer(), 0, terminal::CodePage::cp437);
    };
    ASSERT_TRUE(waitFor([&] { return text() == "red"; }));

    port->SetOpen(false);
    EXPECT_FALSE(t->Active());
    port->SetOpen(true);
    EXPECT_TRUE(t->Active()) << "the pending activation completes at the next open";
    pty.write(" again");
    ASSERT_TRUE(waitFor([&] { return text() == "red again"; }));

    // Typed keys reach the far end; with half duplex they show too.
    t->SetHalfDuplex(true);
    t->Window().keyChar('k');
    EXPECT_EQ(pty.read(1), "k");
    EXPECT_EQ(text(), "red againk");
    port->SetOpen(false);
}

TEST_F(TermComponent, StatusReportsTheCursorAndZeroInScrollbackView) {
    TTvxBPTerminal t;
    std::vector<std::array<int, 4>> seen;
    t.OnTerminalStatus = [&](TTvxCustomTerminal*, uint8_t row, uint8_t col, uint16_t bufRow,
                             uint16_t bufCol) {
        seen.push_back({row, col, bufRow, bufCol});
    };
    t.WriteString("ab\r\ncd");
    platform::processMessages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::array<int, 4>{2, 3, 1, 1}));
    t.SetScrollback(true);
    platform::processMessages();
    EXPECT_EQ(seen.back(), (std::array<int, 4>{0, 0, 1, 1}));
    t.SetScrollback(false);
}

TEST_F(TermComponent, TwoTerminalsCannotShareAnEmulator) {
    terminal::TTvxEmulator emu;
    TTvxBPTerminal a, b;
    a.SetEmulator(&emu);
    b.SetEmulator(&emu);
    EXPECT_EQ(a.Emulator(), &emu);
    EXPECT_EQ(b.Emulator(), nullptr);
    a.SetEmulator(nullptr);
    b.SetEmulator(&emu);
    EXPECT_EQ(b.Emulator(), &emu);
}

TEST_F(TermComponent, CaptureSwitchesFilesAndKeepsCapturingBetweenOnAndAppend) {
    TempDir dir;
    TTvxBPTerminal t;
    t.SetCaptureFile(dir.file("one.cap"));
    t.SetCapture(cmOn);
    t.WriteString("1");
    // A new name continues the capture in the new file.
    t.SetCaptureFile(dir.file("two.cap"));
    EXPECT_EQ(t.Capture(), cmOn);
    t.WriteString("2");
    EXPECT_EQ(slurp(dir.file("one.cap")), "1");
    // cmOn to cmAppend and back: the open file stays open, nothing is lost.
    t.SetCapture(cmAppend);
    EXPECT_EQ(t.Capture(), cmAppend);
    EXPECT_TRUE(t.Window().capturing());
    t.WriteString("3");
    t.SetCapture(cmOn);
    EXPECT_TRUE(t.Window().capturing());
    t.WriteString("4");
    t.SetCapture(cmOff);
    EXPECT_FALSE(t.Window().capturing());
    EXPECT_EQ(slurp(dir.file("two.cap")), "234");

    t.SetCapture(cmOff);
    t.SetCaptureFile(dir.file("missing/x.cap"));
    EXPECT_EQ(raised<EInOutError>([&] { t.SetCapture(cmOn); }), 2) << "file not found";
    EXPECT_EQ(t.Capture(), cmOn) << "the property keeps the new value";
    EXPECT_FALSE(t.Window().capturing());
}

TEST_F(TermComponent, DoorwayKeysSendPcScanCodes) {
    struct Case {
        uint16_t vk;
        char16_t altChar;
        uint16_t mods;
        int second;  // -1: nothing sent
    } cases[] = {
        {'1', '1', terminal::kmAlt, 0x78},
        {'9', '9', terminal::kmAlt, 0x80},
        {0xBA, ':', terminal::kmAlt, 0x81},
        {'0', '0', terminal::kmAlt, -1},
        {'A', 'a', terminal::kmAlt, 0x1E},
        {'O', 'o', terminal::kmAlt, 0x18},
        // p to z have the character codes of F1 to F11's virtual keys; the
        // Alt table goes by the character, the function keys by the key.
        {'P', 'p', terminal::kmAlt, 0x19},
        {'Q', 'q', terminal::kmAlt, 0x10},
        {'W', 'w', terminal::kmAlt, 0x11},
        {'Z', 'z', terminal::kmAlt, 0x2C},
        {'A', 0, 0, -1},
        {terminal::vkF1, 0, 0, 0x3B},
        {terminal::vkF11, 0, terminal::kmAlt, 0x55},
        {terminal::vkPrior, 0, 0, 0x49},
        {terminal::vkF12, 0, terminal::kmShift, 0x56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vk);
        uint8_t out[2] = {0xFF, 0xFF};
        bool sent = TTvxCustomTerminal::DoorwayKeyDownBytes(c.vk, c.altChar, c.mods, out);
        EXPECT_EQ(sent, c.second >= 0);
        if (sent) {
            EXPECT_EQ(out[0], 0);
            EXPECT_EQ(out[1], c.second);
        }
    }
    uint8_t out[2];
    ASSERT_TRUE(TTvxCustomTerminal::DoorwayKeyUpBytes(terminal::vkLeft, out));
    EXPECT_EQ(out[1], 0x4B);
    EXPECT_FALSE(TTvxCustomTerminal::DoorwayKeyUpBytes(terminal::vkPrior, out));
}

TEST_F(TermComponent, TwoTerminalsCannotShareOneKeyboardEmulator) {
    terminal::TTvxKeyboardEmulator keys;
    {
        TTvxBPTerminal first, second;
        first.SetKeyBoardEmu(&keys);
        EXPECT_EQ(first.KeyBoardEmu(), &keys);
        EXPECT_TRUE(keys.inUse());
        second.SetKeyBoardEmu(&keys);
        EXPECT_EQ(second.KeyBoardEmu(), nullptr);
        first.SetKeyBoardEmu(nullptr);
        EXPECT_FALSE(keys.inUse());
        second.SetKeyBoardEmu(&keys);
        EXPECT_EQ(second.KeyBoardEmu(), &keys);
    }
    EXPECT_FALSE(keys.inUse()) << "a destroyed terminal lets its emulator go";
}

TEST_F(TermComponent, ColoursFindOrTakeTheirPaletteEntriesAndFontsMustBeFixed) {
    TTvxBPTerminal t;
    t.SetColor(0x800000);  // navy as 0x00BBGGRR: palette index 4
    EXPECT_EQ(t.Window().currentColors() >> 16, 4u);
    t.SetColor(0x123456);  // not in the palette: replaces the background entry
    EXPECT_EQ(t.Window().palette()[4], 0x563412u);

    TTerminalFont f;
    f.Name = "Some Sans";
    f.Pitch = fpVariable;
    t.SetFont(f);
    EXPECT_EQ(t.Font().Name, "Terminal") << "refused by the window";
    EXPECT_EQ(t.Font().Size(), 9);
}

// B+ start detection: the probes are answered through the protocol
// component, the host's download request starts it receiving, and nothing of
// the exchange reaches the screen. A name from the host stays in the
// protocol's folder.
TEST_F(TermComponent, BPlusHostStartsADownloadFromTheTerminal) {
    namespace bp = tvx::test::bplus;
    PtyPair pty(kCom);
    TempDir dir;
    const std::string down = dir.file("");
    terminal::TTvxEmulator emu;
    emu.setEmulatorType(terminal::etANSI);
    TTvxComponent form;
    auto* port = new TTvxComPort(&form);
    port->SetComNumber(kCom);
    port->AutoOpen = false;
    auto* proto = new TTvxProtocol(&form);
    proto->SetComPort(port);
    proto->SetDestinationDirectory(down);
    proto->SetUpcaseFileNames(false);
    auto* t = new TTvxBPTerminal(&form);
    t->SetEmulator(&emu);
    t->SetProtocol(proto);
    int starts = 0;
    int exchanges = 0;
    // The owner sets the terminal aside for the transfer, as the main window does.
    t->OnBPlusStart = [&](TTvxCustomTerminal* term) {
        ++starts;
        term->SetActive(false);
    };
    t->OnBPlusExchange = [&](TTvxCustomTerminal*) { ++exchanges; };
    bool finished = false;
    int32_t code = 1;
    proto->OnProtocolFinish = [&](TTvxCustomProtocol*, int32_t c) {
        finished = true;
        code = c;
    };
    port->SetOpen(true);
    t->SetActive(true);
    t->EnableBPlus(true);

    bp::Host h(pty.master());
    // The identification, answered at once.
    h.write("\x1bI");
    std::string id;
    while (id.size() < 24) {
        std::optional<uint8_t> c;
        ASSERT_TRUE(waitFor([&] { return (c = h.byte(1)).has_value(); }));
        id += static_cast<char>(*c);
    }
    EXPECT_EQ(id, "#IB1,SS8o,GF,PB,DT,+234\r");

    const std::string data = std::string(3000, 'x') + "\x10\x03\x05\x93 end";
    bool hostOk = false;
    std::thread host([&] {
        bp::Options o;
        if (!bp::hostHandshake(h, o)) return;
        h.send('T', "DB/tmp/elsewhere/escape.txt");
        if (h.ack() != h.seq) return;
        hostOk = bp::hostSendFile(h, data, 512);
    });
    EXPECT_TRUE(waitFor([&] { return finished; }, 20000));
    host.join();
    EXPECT_TRUE(hostOk) << testing::PrintToString(h.seen());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(exchanges, 2) << "the parameters, then the request";
    EXPECT_FALSE(t->BPlusEnabled()) << "detection is off once a transfer starts";
    EXPECT_TRUE(slurp(dir.file("escape.txt")) == data);
    // Nothing of the packets was shown (the probes themselves may be).
    const std::string shown =
        terminal::rowText(t->Window().buffer(), 0, terminal::CodePage::cp437) +
        terminal::rowText(t->Window().buffer(), 1, terminal::CodePage::cp437);
    EXPECT_EQ(shown.find_first_of("B+x"), std::string::npos) << shown;
    port->SetOpen(false);
}

// Under xterm a buffer row is read from the code points, as UTF-8: a wide
// character once, for its two cells.
TEST_F(TermComponent, BufferLinesUnderXtermAreUtf8) {
    terminal::TTvxEmulator emu;
    emu.setEmulatorType(terminal::etXterm);
    TTvxBPTerminal t;
    t.SetEmulator(&emu);
    t.WriteString("h\xc3\xa9llo \xe4\xb8\xad|\r\n\x1b(0lqk\x1b(B");
    EXPECT_EQ(t.GetBufferLine(1), "h\xc3\xa9llo \xe4\xb8\xad|" + std::string(71, ' '));
    EXPECT_EQ(t.GetBufferLine(2), "\u250c\u2500\u2510" + std::string(77, ' '));
    EXPECT_EQ(t.GetBufferLine(3), std::string(80, ' '));
}
