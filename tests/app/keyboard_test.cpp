// Keys, the key map and the "Terminal Settings" window on the main window,
// with a pty as the line: what arrives at the far end for cursor and
// function keys under each keyboard emulation, control keys, doorway keys,
// copy and paste shortcuts, the wheel and the scrollback view, and the
// settings kept for the next start.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QRadioButton>
#include <QTest>
#include <QWheelEvent>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "app/messagebridge.h"
#include "app/termsettings.h"
#include "app_fixture.h"
#include "terminal/screentext.h"

using namespace tvx::app;

namespace {

// The escape byte that starts most expected key sequences below.
const QByteArray ESC("\x1b");

class KeyboardTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(ensureProgramDir(programDir()));
        char name[256] = {};
        int slave = -1;
        // The app opens the slave by the name written into the settings file, so the fixture
        // closes its own slave handle at once and keeps only the master.
        ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
        ::close(slave);
        // A non-blocking master lets received() drain it without hanging and lets send() retry
        // when the pty is full.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        // Kept so a test can append further sections to the same port setting, as the key map test
        // does.
        portSetting_ = QByteArray("[Ports]\nCOM1=") + name + "\n";
        writeSettingsFile(portSetting_);
        installPortPathLookup();
        bindMessageQueueToQt();
    }
    // The form closes its port before the message queue is unbound and before the master end is
    // closed.
    void TearDown() override {
        closeForm();
        unbindMessageQueueFromQt();
        tvx::setPortPathLookup(nullptr);
        ::close(master_);
        AppTest::TearDown();
    }
    void openForm() {
        // Each new form reads the settings file again, so a second openForm sees what the first
        // form saved.
        form_ = std::make_unique<TMainform>(resolveProgramDir());
        form_->ShowMessage = [this](const QString& m) { messages_ << m; };
        // Leaving while connected asks first; the tests leave without asking.
        form_->AskYesNo = [](const QString&) { return true; };
        form_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
        // The port has to be open and the terminal active before keys can reach the master.
        form_->Comport->SetOpen(true);
        ASSERT_TRUE(form_->Terminal->Active());
        form_->Online = true;
        form_->Terminal->setFocus();
    }
    void closeForm() {
        // Closes the port before destroying the form, and does nothing when no form is open.
        if (form_) form_->Comport->SetOpen(false);
        form_.reset();
    }
    void send(const QByteArray& bytes) {
        qsizetype done = 0;
        // Writes the rest of the bytes in a loop; when a write returns zero or fails, for example
        // on a full non-blocking pty, it waits 5 ms so the app can read, then retries.
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else
                QTest::qWait(5);
        }
    }
    QByteArray received(int ms = 300) {
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                char buf[4096];
                ssize_t n;
                while ((n = ::read(master_, buf, sizeof buf)) > 0) got.append(buf, n);
                return false;
            },
            ms);
        return got;
    }
    std::string row(int r) {
        // Rows are indexed in the whole buffer, history included, not just the visible page.
        return tvx::terminal::rowText(form_->TerminalComp->Window().buffer(), r,
                                      tvx::terminal::CodePage::cp437);
    }
    void wheel(int delta) {
        // The event goes straight to the terminal widget; a positive delta such as 120 is one
        // notch up.
        QPointF at(10, 10);
        QWheelEvent e(at, form_->Terminal->mapToGlobal(at), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(form_->Terminal, &e);
    }

    // Stays at -1 until openpty fills it in SetUp.
    int master_ = -1;
    QByteArray portSetting_;
    std::unique_ptr<TMainform> form_;
    QStringList messages_;
};

}  // namespace

TEST_F(KeyboardTest, CursorAndFunctionKeysSendEachEmulationsSequences) {
    openForm();
    ASSERT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    // A new user: the shipped map, ANSI keys, extended keys on.
    EXPECT_EQ(form_->KeyEmu.EmulatorType(), "ANSI");
    // The settings window is built on the stack and never shown; clicking its buttons changes
    // form_ at once.
    TTermForm setup(*form_);
    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        QByteArray ansi, vt52, vt100;
    } keys[] = {
        {Qt::Key_Up, {}, ESC + "[A", ESC + "A", ESC + "[A"},
        {Qt::Key_Down, {}, ESC + "[B", ESC + "B", ESC + "[B"},
        {Qt::Key_Right, {}, ESC + "[C", ESC + "C", ESC + "[C"},
        {Qt::Key_Left, {}, ESC + "[D", ESC + "D", ESC + "[D"},
        {Qt::Key_Home, {}, ESC + "[H", "", ESC + "[1~"},
        {Qt::Key_End, {}, ESC + "[F", "", ESC + "[4~"},
        {Qt::Key_PageUp, {}, ESC + "[I", "", ESC + "[5~"},
        {Qt::Key_PageDown, {}, ESC + "[G", "", ESC + "[6~"},
        {Qt::Key_Insert, {}, ESC + "[L", "", ESC + "[2~"},
        {Qt::Key_F1, {}, ESC + "[M", ESC + "P", ESC + "OP"},
        {Qt::Key_F4, {}, ESC + "[P", ESC + "S", ESC + "OS"},
        {Qt::Key_F5, {}, ESC + "[Q", "", ESC + "[15~"},
        {Qt::Key_F12, {}, ESC + "[X", "", ESC + "[24~"},
        // Keys the map leaves alone still send their characters.
        {Qt::Key_A, {}, "a", "a", "a"},
        {Qt::Key_Return, {}, "\r", "\r", "\r"},
    };
    // Button index, kKeyboardEmulations entry and column match: 0 is ANSI, 1 is VT52 and 2 is
    // VT100.
    for (int emulation = 0; emulation < 3; ++emulation) {
        SCOPED_TRACE(kKeyboardEmulations[emulation]);
        setup.KeyemButtons->button(emulation)->click();
        EXPECT_EQ(form_->KeyEmu.EmulatorType(), kKeyboardEmulations[emulation]);
        for (const Key& k : keys) {
            SCOPED_TRACE(QKeySequence(k.key).toString().toStdString());
            QTest::keyClick(form_->Terminal, k.key, k.mods);
            const QByteArray& want = emulation == 0 ? k.ansi : emulation == 1 ? k.vt52 : k.vt100;
            // An empty want means the key sends nothing under that emulation, so the shorter 100
            // ms wait is enough to catch anything that does go out.
            EXPECT_EQ(received(want.isEmpty() ? 100 : 300), want);
        }
    }
    EXPECT_TRUE(messages_.isEmpty());

    // With "Process Extendex Keys." off, the arrows and F-keys send nothing.
    setup.PExtended->click();
    EXPECT_FALSE(form_->KeyEmu.ProcessExtended());
    QTest::keyClick(form_->Terminal, Qt::Key_Up);
    QTest::keyClick(form_->Terminal, Qt::Key_F1);
    EXPECT_EQ(received(150), "");
}

TEST_F(KeyboardTest, TheSettingsWindowActsAtOnceAndTheNextStartKeepsIt) {
    openForm();
    {
        TTermForm setup(*form_);
        EXPECT_EQ(setup.windowTitle(), "Terminal Settings");
        EXPECT_TRUE(setup.TermEmButtons->button(0)->isChecked()) << "ANSI first";
        EXPECT_TRUE(setup.KeyemButtons->button(0)->isChecked());
        EXPECT_TRUE(setup.PExtended->isChecked());
        EXPECT_FALSE(setup.Pall->isChecked());
        EXPECT_FALSE(setup.Alf->isChecked());
        EXPECT_FALSE(setup.Doorway1->isVisible());
        ASSERT_EQ(setup.TermEmButtons->buttons().size(), int(std::size(kScreenEmulations)));

        // A half-received sequence is dropped when the screen emulation changes.
        send(ESC + "[1");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return form_->Termemu.parser() && form_->Termemu.parser()->state != 0; }, 3000));
        // Had the pending "ESC [1" survived, the "2J" sent next would complete "ESC [12J" instead
        // of printing; row 0 reading "2Jx" shows the sequence was dropped.
        setup.TermEmButtons->button(2)->click();
        EXPECT_EQ(form_->Termemu.emulatorType(), tvx::terminal::etVT100);
        send("2Jx");
        ASSERT_TRUE(QTest::qWaitFor([&] { return row(0) == "2Jx"; }, 3000)) << row(0);

        // One click on the sample text or background opens its chooser.
        int fonts = 0, colours = 0;
        // The hooks stand in for the font and colour dialogs; the counters show each click calls
        // its chooser exactly once.
        setup.ChooseFont = [&](TermFont& f) {
            ++fonts;
            f.name = "Courier New";
            f.setSize(12);
            return true;
        };
        setup.ChooseColor = [&](ColorRef& c) {
            ++colours;
            c = 0x800000;
            return true;
        };
        setup.show();
        QTest::mouseClick(setup.Label2, Qt::LeftButton);
        EXPECT_EQ(fonts, 1);
        EXPECT_EQ(form_->Terminal->Font().name, "Courier New");
        // Changing the font keeps the terminal at 25 rows by 80 columns.
        EXPECT_EQ(form_->Terminal->DisplayRows(), 25);
        EXPECT_EQ(form_->Terminal->DisplayColumns(), 80);
        EXPECT_EQ(setup.Label2->font().family(), qtFont(form_->Terminal->Font()).family());
        // The click lands at (3,3), inside the sample area rather than on the label.
        QTest::mouseClick(setup.Sample, Qt::LeftButton, {}, QPoint(3, 3));
        EXPECT_EQ(colours, 1);
        EXPECT_EQ(form_->Terminal->Color(), 0x800000);

        setup.KeyemButtons->button(1)->click();
        setup.Pall->click();
        setup.Alf->click();
        EXPECT_EQ(form_->KeyEmu.EmulatorType(), "VT52");
        EXPECT_TRUE(form_->KeyEmu.ProcessAllKeys());
        EXPECT_TRUE(form_->AddLineFeed);
        // The hidden doorway box clears both key options.
        setup.Doorway1->click();
        EXPECT_FALSE(form_->KeyEmu.ProcessAllKeys());
        EXPECT_FALSE(form_->KeyEmu.ProcessExtended());
        setup.PExtended->click();
        setup.BitBtn1->click();
    }
    form_->ExitBtn->click();
    closeForm();

    // This form reads the settings file written by the first one, so each value below must have
    // been saved when that form exited.
    openForm();
    EXPECT_EQ(form_->Termemu.emulatorType(), tvx::terminal::etVT100);
    EXPECT_EQ(form_->KeyEmu.EmulatorType(), "VT52");
    EXPECT_TRUE(form_->KeyEmu.ProcessExtended());
    EXPECT_FALSE(form_->KeyEmu.ProcessAllKeys());
    EXPECT_TRUE(form_->AddLineFeed);
    EXPECT_EQ(form_->Terminal->Font().name, "Courier New");
    EXPECT_EQ(form_->Terminal->Color(), 0x800000);
    QTest::keyClick(form_->Terminal, Qt::Key_Up);
    // VT52 Up is "ESC A", as in the emulation table of the first test.
    EXPECT_EQ(received(), ESC + "A");
}

TEST_F(KeyboardTest, AUsersKeyMapIsKeptAndAMissingTableIsToldWhileKeysStillGoOut) {
    // The user's own map, with no VT100 table, and VT100 kept from before.
    const QString map = programDir() + "TVKEYBRD.INI";
    // The index lists only MINE and ANSI, so the VT100 table asked for in the settings cannot be
    // found.
    const QByteArray mine =
        "[Index]\nMINE=#\nANSI=#\n\n[Defaults]\n_Entries=2\n\n"
        "[MINE]\nEMULATOR=MINE\nKey1=38,14,up!\n\n[ANSI]\nEMULATOR=ANSI\nKey1=38,14,ansi-up\n";
    {
        QFile f(map);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(mine);
    }
    writeSettingsFile(portSetting_ + "[v6.0]\nKeyEmu=VT100\n");
    openForm();
    // The message may arrive after openForm returns, so the test waits up to 2 s for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages_.isEmpty(); }, 2000));
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains(map)) << messages_[0].toStdString();
    EXPECT_TRUE(messages_[0].contains("\"VT100\""));
    EXPECT_TRUE(messages_[0].contains("Record not found in database"));
    {
        QFile f(map);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), mine) << "never overwritten";
    }
    // The first table of the map is in use; typed keys go out as ever.
    EXPECT_EQ(form_->KeyEmu.EmulatorType(), "MINE");
    QTest::keyClick(form_->Terminal, Qt::Key_Up);
    QTest::keyClicks(form_->Terminal, "ok");
    EXPECT_EQ(received(), "up!ok");

    // Choosing the missing table in the window says so and changes nothing.
    TTermForm setup(*form_);
    // Button 2 is VT100, which is missing; button 0 is ANSI, whose Up entry is "ansi-up".
    setup.KeyemButtons->button(2)->click();
    ASSERT_EQ(messages_.size(), 2);
    EXPECT_TRUE(messages_[1].contains("\"VT100\""));
    EXPECT_EQ(form_->KeyEmu.EmulatorType(), "MINE");
    setup.KeyemButtons->button(0)->click();
    QTest::keyClick(form_->Terminal, Qt::Key_Up);
    EXPECT_EQ(received(), "ansi-up");
}

// Under xterm the window sends what the host's modes ask for: the pad's
// keys in application keypad mode, the VT52 forms, CR LF in newline mode.
TEST_F(KeyboardTest, XtermKeysFollowTheModesTheHostSets) {
    openForm();
    form_->Termemu.setEmulatorType(tvx::terminal::etXterm);
    int step = 0;
    // Sends the mode sequences, a CR LF and a numbered marker, then waits until the cursor row
    // shows the marker, so every mode before it has been applied before keys are pressed.
    auto host = [&](const QByteArray& modes) {
        const std::string mark = "step " + std::to_string(++step);
        send(modes + "\r\n" + QByteArray::fromStdString(mark));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return tvx::terminal::rowText(form_->TerminalComp->Window().buffer(),
                                              form_->TerminalComp->Window().buffer().cursorRow,
                                              tvx::terminal::CodePage::unicode) == mark;
            },
            3000));
    };
    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        QByteArray sent;
    };
    auto press = [&](std::initializer_list<Key> keys) {
        for (const Key& k : keys) {
            SCOPED_TRACE(QKeySequence(k.key).toString().toStdString());
            QTest::keyClick(form_->Terminal, k.key, k.mods);
            EXPECT_EQ(received(), k.sent);
        }
    };
    // With no modes set, the keypad sends plain characters and Up sends the normal cursor form.
    host("");
    press({{Qt::Key_5, Qt::KeypadModifier, "5"},
           {Qt::Key_Enter, Qt::KeypadModifier, "\r"},
           {Qt::Key_Up, {}, ESC + "[A"}});
    // "ESC =" turns on application keypad mode and "ESC [?1h" application cursor keys; Return
    // stays a bare CR.
    host(ESC + "=" + ESC + "[?1h");
    press({{Qt::Key_5, Qt::KeypadModifier, ESC + "Ou"},
           {Qt::Key_Minus, Qt::KeypadModifier, ESC + "Om"},
           {Qt::Key_Enter, Qt::KeypadModifier, ESC + "OM"},
           {Qt::Key_Return, {}, "\r"},
           {Qt::Key_Up, {}, ESC + "OA"}});
    // "ESC [?2l" switches to VT52 mode, where the keypad, cursor and F1 keys use their VT52 forms.
    host(ESC + "[?2l");
    press({{Qt::Key_5, Qt::KeypadModifier, ESC + "?u"},
           {Qt::Key_Up, {}, ESC + "A"},
           {Qt::Key_F1, {}, ESC + "P"}});
    // "ESC <" leaves VT52 mode, "ESC >" restores the numeric keypad and "ESC [20h" turns on
    // newline mode, so Return sends CR LF.
    host(ESC + "<" + ESC + ">" + ESC + "[20h");
    press({{Qt::Key_Return, {}, "\r\n"},
           {Qt::Key_5, Qt::KeypadModifier, "5"},
           {Qt::Key_F1, {}, ESC + "OP"}});
    // Out of newline mode Enter is the typed CR, which the window's own
    // added line feed (with local echo) follows as under the other emulations.
    host(ESC + "[20l");
    form_->AddLineFeed = true;
    // trigger() toggles the action, so it is only called when local echo is off.
    if (!form_->LocalEcho1->isChecked()) form_->LocalEcho1->trigger();
    press({{Qt::Key_Return, {}, "\r\n"}});
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

TEST_F(KeyboardTest, AnEmptyKeyMapIsToldAndTheTerminalWorksWithoutIt) {
    // Opening with WriteOnly and closing at once leaves an empty key map file.
    QFile f(programDir() + "TVKEYBRD.INI");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    openForm();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages_.isEmpty(); }, 2000));
    EXPECT_TRUE(messages_[0].contains(programDir() + "TVKEYBRD.INI"));
    EXPECT_TRUE(messages_[0].contains("\"ANSI\""));
    QTest::keyClicks(form_->Terminal, "ls");
    QTest::keyClick(form_->Terminal, Qt::Key_Up);
    // Typed letters still go out, but Up sends nothing because there is no table.
    EXPECT_EQ(received(), "ls");
}

TEST_F(KeyboardTest, ControlKeysReachTheHostAndCopyPasteMoveToShiftedShortcuts) {
    openForm();
    struct Case {
        Qt::Key key;
        char byte;
    } controls[] = {{Qt::Key_C, 0x03},
                    {Qt::Key_V, 0x16},
                    {Qt::Key_A, 0x01},
                    {Qt::Key_Z, 0x1A},
                    {Qt::Key_BracketLeft, 0x1B}};
    // With "clip" on the clipboard, a Ctrl+V that pasted would send "clip" instead of byte 0x16.
    QApplication::clipboard()->setText("clip");
    for (const Case& c : controls) {
        SCOPED_TRACE(int(c.byte));
        QTest::keyClick(form_->Terminal, c.key, Qt::ControlModifier);
        EXPECT_EQ(received(), QByteArray(1, c.byte));
    }
    EXPECT_EQ(form_->Copy1->shortcut(), QKeySequence("Ctrl+Shift+C"));
    EXPECT_TRUE(form_->Copy1->shortcuts().contains(QKeySequence("Ctrl+Ins")));
    EXPECT_EQ(form_->Paste1->shortcut(), QKeySequence("Ctrl+Shift+V"));
    EXPECT_TRUE(form_->Paste1->shortcuts().contains(QKeySequence("Shift+Ins")));

    // Ctrl+Shift+V and Shift+Insert paste; nothing else goes out.
    QTest::keyClick(form_->Terminal, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(received(), "clip");
    QTest::keyClick(form_->Terminal, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(received(), "clip");

    // A marked row copies without the blanks that pad it; a click without a
    // drag leaves the clipboard as it was.
    send("abc  def\r\nnext");
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(1) == "next"; }, 3000));
    QSize cell = form_->Terminal->cellSize();
    // The drag runs from the first cell to column 40 of row 1, past the end of both texts.
    QPoint from(1, 1), to(cell.width() * 40, cell.height() + 1);
    QTest::mousePress(form_->Terminal, Qt::LeftButton, {}, from);
    // The move carries LeftButton in its held buttons so that the terminal treats it as a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(to), form_->Terminal->mapToGlobal(QPointF(to)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_->Terminal, &move);
    QTest::mouseRelease(form_->Terminal, Qt::LeftButton, {}, to);
    QTest::keyClick(form_->Terminal, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // Trailing blanks are dropped, the inner double space stays, and each row ends with a newline.
    EXPECT_EQ(QApplication::clipboard()->text(), "abc  def\nnext\n");
    EXPECT_EQ(received(100), "") << "the shortcut sends nothing to the host";

    QApplication::clipboard()->setText("keep");
    // A click without a drag marks nothing, so neither copy shortcut, Ctrl+Shift+C or Ctrl+Ins,
    // changes the clipboard.
    QTest::mouseClick(form_->Terminal, Qt::LeftButton, {}, QPoint(cell.width() * 2, 2));
    QTest::keyClick(form_->Terminal, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(form_->Terminal, Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "keep");
}

TEST_F(KeyboardTest, DoorwayAltKeysSendTheAltTableAndFunctionKeysTheirCodes) {
    openForm();
    // In doorway mode each key below sends a zero byte followed by its case's second byte.
    form_->TerminalComp->doorway = true;
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        char second;
    } cases[] = {
        {Qt::Key_P, Qt::AltModifier, 0x19},
        {Qt::Key_Q, Qt::AltModifier, 0x10},
        {Qt::Key_W, Qt::AltModifier, 0x11},
        {Qt::Key_X, Qt::AltModifier, 0x2D},
        {Qt::Key_Z, Qt::AltModifier, 0x2C},
        {Qt::Key_A, Qt::AltModifier, 0x1E},
        {Qt::Key_1, Qt::AltModifier, 0x78},
        {Qt::Key_F1, {}, 0x3B},
        {Qt::Key_F11, {}, 0x55},
        {Qt::Key_PageUp, {}, 0x49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(int(c.key) | c.mods.toInt()).toString().toStdString());
        QTest::keyClick(form_->Terminal, c.key, c.mods);
        EXPECT_EQ(received(), QByteArray("\0", 1) + c.second);
    }
}

TEST_F(KeyboardTest, TheWheelScrollsBackWithoutAModeAndTheWindowSaysSo) {
    openForm();
    QByteArray lines;
    // 60 numbered lines are more than one page, so the earliest lines go into history.
    for (int i = 0; i < 60; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
    send(lines);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(59) == "line 59"; }, 3000));
    const tvx::terminal::ScreenBuffer& b = form_->TerminalComp->Window().buffer();
    // The live page top is recorded before scrolling; a positive value means there is history
    // above it.
    const int32_t live = b.pageTop;
    ASSERT_GT(live, 0);

    wheel(120);
    EXPECT_TRUE(form_->Terminal->Scrollback());
    EXPECT_TRUE(form_->ScrollBack1->isChecked());
    // One wheel notch up moves the view three rows back.
    EXPECT_EQ(b.pageTop, live - 3);
    // The badge shows in the corner.
    QApplication::processEvents();
    QImage img = form_->Terminal->grab().toImage();
    QRect badge = form_->Terminal->scrollbackBadgeRect();
    EXPECT_EQ(img.pixelColor(badge.topLeft() + QPoint(1, 1)), QColor(Qt::yellow));

    // Data arriving meanwhile waits; typed keys still go out.
    send("later\r\n");
    QTest::keyClicks(form_->Terminal, "k");
    EXPECT_EQ(received(), "k");
    // The arriving text is held while scrolled back, so row 60 does not show it yet.
    EXPECT_NE(row(60), "later");

    // Down past the bottom of the history leaves the view.
    for (int i = 0; i < 40 && form_->Terminal->Scrollback(); ++i) wheel(-120);
    EXPECT_FALSE(form_->Terminal->Scrollback());
    EXPECT_FALSE(form_->ScrollBack1->isChecked());
    // The held "later" line shows once the view is live again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(60) == "later"; }, 3000));
    img = form_->Terminal->grab().toImage();
    EXPECT_NE(img.pixelColor(badge.topLeft() + QPoint(1, 1)), QColor(Qt::yellow));
}
