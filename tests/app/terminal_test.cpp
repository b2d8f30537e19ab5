// The terminal in the main window over a pty named in the settings: what the
// far end writes shows, typed keys and the added line feed reach it, capture
// to a file, copy as UTF-8, paste with its limit, printing to PDF, and one
// repaint for a batch.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "app/messagebridge.h"
#include "app_fixture.h"
#include "terminal/screentext.h"

using namespace tvx::app;

namespace {

class TerminalTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(ensureProgramDir(programDir()));
        char name[256] = {};
        int slave = -1;
        // openpty hands back both ends of a fresh pty; the slave is closed at once because the
        // window opens it by the name written into the settings, while the test keeps only the
        // master.
        ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
        ::close(slave);
        // The master is made non-blocking, so the read loop in received() stops when nothing is
        // waiting and a full buffer makes send() wait and retry.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        // The settings map COM1 to the slave's name. They are written before the window is
        // created.
        writeSettingsFile(QByteArray("[Ports]\nCOM1=") + name + "\n");
        installPortPathLookup();
        bindMessageQueueToQt();
        form_ = std::make_unique<TMainform>(resolveProgramDir());
        form_->ShowMessage = [this](const QString& m) { messages_ << m; };
        form_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
        // Opening the port must make the terminal active. Online is then set by hand, and the
        // paste test shows that paste does nothing while it is false.
        form_->Comport->SetOpen(true);
        ASSERT_TRUE(form_->Terminal->Active());
        form_->Online = true;
    }
    void TearDown() override {
        // The port is closed before the window is destroyed, and the port lookup and message
        // binding are undone after it.
        if (form_) form_->Comport->SetOpen(false);
        form_.reset();
        unbindMessageQueueFromQt();
        tvx::setPortPathLookup(nullptr);
        ::close(master_);
        AppTest::TearDown();
    }
    // Writes all of bytes to the far end. A non-blocking write may take only part of them or fail
    // while the pty is full; qWait(5) then lets Qt run so the window can drain the slave before
    // the next try.
    void send(const QByteArray& bytes) {
        qsizetype done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else
                QTest::qWait(5);
        }
    }
    // What reached the far end within ms.
    QByteArray received(int ms = 500) {
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                char buf[8192];
                ssize_t n;
                while ((n = ::read(master_, buf, sizeof buf)) > 0) got.append(buf, n);
                return false;
            },
            ms);
        return got;
    }
    // Row r of the screen buffer as text, read through code page 437.
    std::string row(int r) {
        return tvx::terminal::rowText(form_->TerminalComp->Window().buffer(), r,
                                      tvx::terminal::CodePage::cp437);
    }

    int master_ = -1;
    std::unique_ptr<TMainform> form_;
    // Every text the window passes to ShowMessage, in order, so a test can count and inspect them.
    QStringList messages_;
};

}  // namespace

TEST_F(TerminalTest, TheFarEndShowsAndTypedKeysGoOut) {
    // ESC[1;33m selects bold yellow and ESC[0m resets it. The CR LF puts "world" on the row after
    // "hello".
    send("\x1b[1;33mhello\x1b[0m\r\nworld");
    // Row 1 is written last, so once it reads "world" both rows have arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(1) == "world"; }, 3000));
    EXPECT_EQ(row(0), "hello");
    // The widget painted the yellow text.
    QImage img = form_->Terminal->grab().toImage();
    // The scan covers one cell's height and five cells' width, the area "hello" takes at the top
    // left, and looks for a pure yellow pixel.
    bool yellow = false;
    QSize cell = form_->Terminal->cellSize();
    for (int y = 0; y < cell.height(); ++y)
        for (int x = 0; x < cell.width() * 5; ++x)
            yellow |= img.pixelColor(x, y) == QColor(255, 255, 0);
    EXPECT_TRUE(yellow);

    form_->Terminal->setFocus();
    QTest::keyClicks(form_->Terminal, "dir");
    QTest::keyClick(form_->Terminal, Qt::Key_Return);
    // With the default settings, Return reaches the far end as a lone CR. The next test covers
    // when a line feed is added.
    EXPECT_EQ(received(), "dir\r");
}

TEST_F(TerminalTest, EnterGetsALineFeedOnlyWithEchoAndAddLineFeed) {
    // Only the case with both local echo and AddLineFeed on sends CR LF; every other case sends CR
    // alone.
    struct Case {
        bool echo, addlf;
        const char* sent;
    } cases[] = {
        {true, true, "\r\n"}, {true, false, "\r"}, {false, true, "\r"}, {false, false, "\r"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // trigger() toggles the menu item, so it is pressed only when its check state differs from
        // the wanted echo setting.
        if (form_->LocalEcho1->isChecked() != c.echo) form_->LocalEcho1->trigger();
        EXPECT_EQ(form_->Terminal->HalfDuplex(), c.echo);
        form_->AddLineFeed = c.addlf;
        QTest::keyClick(form_->Terminal, Qt::Key_Return);
        // Each case drains everything it sent within 500 ms, so the next case starts with nothing
        // pending.
        EXPECT_EQ(received(), c.sent);
    }
}

TEST_F(TerminalTest, CaptureSessionRecordsWhatWasShownUntilUnchecked) {
    const QString file = programDir() + "session.cap";
    int asked = 0;
    // asked counts how often the file dialog is shown. The test expects one showing per capture
    // started.
    form_->ChooseCaptureFile = [&] {
        ++asked;
        return file;
    };
    form_->Capture1->trigger();
    EXPECT_TRUE(form_->Capture1->isChecked());
    EXPECT_EQ(form_->TerminalComp->Capture(), tvx::cmOn);
    send("captured text\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(0) == "captured text"; }, 3000));
    form_->Capture1->trigger();  // the second time: no dialog, capture stops
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(form_->Capture1->isChecked());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file holds exactly what the far end sent, including its CR LF.
    EXPECT_EQ(f.readAll(), "captured text\r\n");

    // A file that cannot be created: a clear message, no check mark.
    form_->ChooseCaptureFile = [&] { return programDir() + "no/such/folder/x.cap"; };
    form_->Capture1->trigger();
    EXPECT_FALSE(form_->Capture1->isChecked());
    // messages_ was empty before this step, so exactly one message means exactly one complaint.
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains("could not be opened"));
    // Cancelling the dialog changes nothing.
    form_->ChooseCaptureFile = [] { return QString(); };
    form_->Capture1->trigger();
    EXPECT_FALSE(form_->Capture1->isChecked());
}

// Capture goes on when its mode moves between on and append; the dialog
// offers to append to an existing file.
TEST_F(TerminalTest, CaptureAppendsToAnExistingFileAndSwitchingModesKeepsCapturing) {
    const QString file = programDir() + "old.cap";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("yesterday\r\n");
    }
    QStringList asked;
    form_->ChooseCaptureFile = [&] { return file; };
    form_->AskAppendOrReplace = [&](const QString& name) {
        asked << name;
        // Yes means append to the file; the mode check that follows relies on this.
        return QMessageBox::Yes;
    };
    form_->Capture1->trigger();
    ASSERT_EQ(asked, QStringList{file});
    EXPECT_EQ(form_->TerminalComp->Capture(), tvx::cmAppend);
    send("one\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(0) == "one"; }, 3000));
    // Append to on and back: the capture never stops.
    for (tvx::TCaptureMode m : {tvx::cmOn, tvx::cmAppend, tvx::cmOn}) {
        form_->TerminalComp->SetCapture(m);
        EXPECT_EQ(form_->TerminalComp->Capture(), m);
        EXPECT_TRUE(form_->TerminalComp->Window().capturing());
    }
    send("two\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(1) == "two"; }, 3000));
    form_->Capture1->trigger();
    EXPECT_FALSE(form_->TerminalComp->Window().capturing());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The old line comes first, then both lines shown during the capture.
    EXPECT_EQ(f.readAll(), "yesterday\r\none\r\ntwo\r\n");

    // "No" replaces it; Cancel leaves capture off.
    form_->AskAppendOrReplace = [](const QString&) { return QMessageBox::No; };
    form_->Capture1->trigger();
    send("three\r\n");
    // Rows 0 and 1 still hold "one" and "two", so the new line lands on row 2.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(2) == "three"; }, 3000));
    form_->Capture1->trigger();
    // The file is closed and reopened so the read starts over from the top of the replaced file.
    f.close();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "three\r\n");
    form_->AskAppendOrReplace = [](const QString&) { return QMessageBox::Cancel; };
    form_->Capture1->trigger();
    EXPECT_FALSE(form_->Capture1->isChecked());
    EXPECT_EQ(form_->TerminalComp->Capture(), tvx::cmOff);
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

TEST_F(TerminalTest, MarkedTextCopiesAsUtf8AndPasteSendsAtMost4095) {
    // ANSI BBS reads the incoming bytes through code page 437, the same page row() uses.
    form_->Termemu.setEmulatorType(tvx::terminal::etANSIBBS);
    // The test expects the three high bytes to show as the box characters checked on the next
    // line.
    send("\xc9\xcd\xbb box\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(0) == "╔═╗ box"; }, 3000));
    QSize c = form_->Terminal->cellSize();
    // The drag runs from the first cell to just past the left edge of the eighth cell, which
    // covers the seven characters "╔═╗ box".
    QTest::mousePress(form_->Terminal, Qt::LeftButton, {}, QPoint(1, 1));
    // The move event is built by hand so that it carries the left button as held during the drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(c.width() * 7 + 1, 1),
                     form_->Terminal->mapToGlobal(QPointF(c.width() * 7 + 1, 1)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form_->Terminal, &move);
    QTest::mouseRelease(form_->Terminal, Qt::LeftButton, {}, QPoint(c.width() * 7 + 1, 1));
    form_->Copy1->trigger();
    // The copy gives the UTF-8 characters, not the code-page bytes, and ends the marked line with
    // "\n".
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8("╔═╗ box\n"));

    // The text is 5000 characters long, so only 4095 may be sent and the other 905 are dropped.
    QApplication::clipboard()->setText(QString(5000, 'p'));
    form_->Paste1->trigger();
    // 1500 ms leaves the pty time to pass all 4095 bytes.
    EXPECT_EQ(received(1500), QByteArray(4095, 'p'));
    ASSERT_EQ(messages_.size(), 1) << "the user hears that text was left out";
    EXPECT_TRUE(messages_[0].contains("4095"));

    // With Online false, Paste2 must send nothing at all.
    form_->Online = false;
    form_->Paste2->trigger();
    EXPECT_EQ(received(200), "") << "paste while offline does nothing";
}

// Under xterm the marked text, and the printed rows, come from the wide
// plane: UTF-8 from the host copies as the same characters, a wide
// character once.
TEST_F(TerminalTest, XtermCopiesAndPrintsTheCodePointsItShows) {
    form_->Termemu.setEmulatorType(tvx::terminal::etXterm);
    // The host sends UTF-8 bytes: a two-byte letter, two three-byte wide characters and a
    // three-byte line character. shown is decoded from the same bytes.
    send("h\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87 \xe2\x94\x80\r\n");
    const QString shown = QString::fromUtf8("h\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87 \xe2\x94\x80");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return tvx::terminal::rowText(form_->TerminalComp->Window().buffer(), 0,
                                          tvx::terminal::CodePage::unicode) == shown.toStdString();
        },
        3000));
    QSize c = form_->Terminal->cellSize();
    // h, é, l, l, o and a space take 6 cells, the two wide characters 4, then a space and the line
    // character 1 each, giving 12. As in the cp437 test, the drag ends just past the last of those
    // cells.
    const int right = c.width() * 12 + 1;  // 12 cells: the two wide ones take two each
    QTest::mousePress(form_->Terminal, Qt::LeftButton, {}, QPoint(1, 1));
    QMouseEvent move(QEvent::MouseMove, QPointF(right, 1),
                     form_->Terminal->mapToGlobal(QPointF(right, 1)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(form_->Terminal, &move);
    QTest::mouseRelease(form_->Terminal, Qt::LeftButton, {}, QPoint(right, 1));
    form_->Copy1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), shown + "\n");

    // lineText reads the buffer row behind display row 1 and must give the characters back
    // unchanged.
    EXPECT_EQ(form_->Terminal->lineText(form_->TerminalComp->DisplayToBufferRow(1)), shown);
    // An 8-bit emulation reads the same row's bytes through its code page.
    form_->Termemu.setEmulatorType(tvx::terminal::etANSI);
    // The row's stored bytes are left as they are; only how they are read changes.
    EXPECT_NE(form_->Terminal->lineText(form_->TerminalComp->DisplayToBufferRow(1)), shown);
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

// A double-width row paints each character across two cells; its text
// stays the characters sent.
TEST_F(TerminalTest, XtermPaintsADoubleWidthRowTwiceAsWide) {
    form_->Termemu.setEmulatorType(tvx::terminal::etXterm);
    // ESC#6 makes the first line double-width. The second line is ordinary, with the same four
    // letters.
    send("\x1b#6MMMM\r\nMMMM\r\n");
    const auto& b = form_->TerminalComp->Window().buffer();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // pageTop + 1 is the second row of the page, the ordinary line. It is written last, so
            // its arrival means both lines are in.
            return tvx::terminal::rowText(b, b.pageTop + 1, tvx::terminal::CodePage::unicode) ==
                   "MMMM";
        },
        3000));
    EXPECT_EQ(form_->Terminal->lineText(form_->TerminalComp->DisplayToBufferRow(1)), "MMMM");
    const QImage img = form_->Terminal->grab().toImage();
    const QSize c = form_->Terminal->cellSize();
    // The background is sampled at column 30 in the middle of the first row, well to the right of
    // any text.
    const QColor background = img.pixelColor(c.width() * 30, c.height() / 2);
    // The columns of the leftmost and rightmost painted pixels of a row.
    auto extent = [&](int row) {
        int left = img.width(), right = -1;
        for (int y = row * c.height(); y < (row + 1) * c.height(); ++y)
            for (int x = 0; x < c.width() * 20; ++x)
                if (img.pixelColor(x, y) != background) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return std::pair(left, right);
    };
    const auto [doubleLeft, doubleRight] = extent(0);
    const auto [singleLeft, singleRight] = extent(1);
    ASSERT_GE(singleRight, 0);
    EXPECT_LT(singleLeft, c.width());
    // Four doubled letters take 8 cells, so the doubled row's right edge must fall between 6 and 8
    // cell widths, while the single row ends within 4.
    EXPECT_LT(doubleLeft, c.width() * 2);
    EXPECT_LT(singleRight, c.width() * 4);
    EXPECT_GE(doubleRight, c.width() * 6);  // inside the fourth doubled cell
    EXPECT_LT(doubleRight, c.width() * 8);
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

TEST_F(TerminalTest, PrintWindowAndBufferPrintEveryRowShown) {
    QByteArray lines;
    for (int i = 1; i <= 40; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
    send(lines);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(39) == "line 40"; }, 3000));
    const QString pdf = programDir() + "print.pdf";
    form_->PrintToFile = pdf;
    ASSERT_EQ(form_->TerminalComp->DisplayRows(), 25);

    form_->PrintWindow1->trigger();
    // The window shows 25 rows, and all of them are printed, the bottom one included.
    EXPECT_EQ(form_->LP1.LinesPrinted(), 25) << "the window's last row is printed too";
    EXPECT_TRUE(QFile::exists(pdf));
    EXPECT_GT(QFile(pdf).size(), 0);

    form_->PrintBuffer2->trigger();
    // PrintBuffer prints up to the buffer row behind the window's bottom row, 41 here, so
    // LinesPrinted must equal it.
    int32_t last = form_->TerminalComp->DisplayToBufferRow(25);
    EXPECT_EQ(last, 41);
    EXPECT_EQ(form_->LP1.LinesPrinted(), last);
    EXPECT_GE(form_->LP1.Pages(), 1);
    EXPECT_TRUE(messages_.isEmpty());
}

// The window cannot be made larger than the terminal's page, so printing
// after an enlargement prints the rows there are, with no error.
TEST_F(TerminalTest, AnEnlargedWindowKeepsToThePageAndPrintsWithoutError) {
    QByteArray lines;
    for (int i = 1; i <= 30; ++i) lines += "row " + QByteArray::number(i) + "\r\n";
    // "last" has no CR LF after it, so it stays on row 30 under the 30 numbered rows.
    send(lines + "last");
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(30) == "last"; }, 3000));
    // The requested size is far beyond any page of rows, and qWait(50) lets the layout settle.
    form_->resize(4000, 4000);
    QTest::qWait(50);
    const int page = form_->TerminalComp->PageHeight();
    // The terminal's height must not exceed the page's rows times the cell height.
    EXPECT_LE(form_->Terminal->height(), page * form_->Terminal->cellSize().height());
    EXPECT_LE(form_->TerminalComp->DisplayRows(), page);

    const QString pdf = programDir() + "big.pdf";
    form_->PrintToFile = pdf;
    form_->PrintWindow1->trigger();
    form_->PrintBuffer1->trigger();
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    EXPECT_EQ(form_->LP1.LinesPrinted(),
              form_->TerminalComp->DisplayToBufferRow(form_->TerminalComp->DisplayRows()));
    // The PDF holds the text, its last row included.
    QProcess p;
    p.start("pdftotext", {pdf, "-"});
    if (p.waitForFinished(10000) && p.exitCode() == 0) {
        const QByteArray text = p.readAllStandardOutput();
        EXPECT_TRUE(text.contains("row 1\n")) << text.toStdString();
        EXPECT_TRUE(text.contains("last")) << text.toStdString();
    }
}

// Leaving while connected asks first; a "no" keeps the window and the
// connection, a "yes" leaves and saves the settings.
TEST_F(TerminalTest, LeavingWhileConnectedAsksFirst) {
    QStringList questions;
    bool answer = false;
    // Each question is recorded, and the answer comes from answer, so the test decides between
    // staying and leaving.
    form_->AskYesNo = [&](const QString& q) {
        questions << q;
        return answer;
    };
    // A "no" refuses the close: the window stays and the port stays open.
    EXPECT_FALSE(form_->close());
    EXPECT_TRUE(form_->isVisible());
    EXPECT_TRUE(form_->Comport->Open());
    // The exit button asks a second time, so there are two questions.
    form_->ExitBtn->click();  // Alt+X
    EXPECT_TRUE(form_->isVisible());
    EXPECT_TRUE(form_->ExitBtn->isEnabled());
    ASSERT_EQ(questions.size(), 2);
    EXPECT_TRUE(questions[0].contains("Hang up and leave"));
    // Nothing is written to the settings while leaving is refused.
    EXPECT_TRUE(form_->Reg.writtenNames().isEmpty());

    answer = true;
    EXPECT_TRUE(form_->close());
    EXPECT_FALSE(form_->isVisible());
    EXPECT_FALSE(form_->Comport->Open());
    EXPECT_FALSE(form_->Reg.writtenNames().isEmpty());
    // The successful close asks a third question before it leaves.
    EXPECT_EQ(questions.size(), 3);
}

TEST_F(TerminalTest, ABurstOfDataRepaintsTheWidgetAFewTimesNotPerByte) {
    // The first 100 ms lets paints from the setup finish before counting starts.
    QTest::qWait(100);
    int before = form_->Terminal->paintCount();
    QByteArray burst;
    // Each piece is 17 bytes: a 5-byte colour change, "\x1b[3", a digit and "m", then 12 bytes of
    // "colour text ". With 2000 pieces the burst is 34000 bytes.
    for (int i = 0; i < 2000; ++i) burst += "\x1b[3" + QByteArray::number(i % 8) + "mcolour text ";
    send(burst);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return tvx::PortInUsed(form_->Comport->Handle()) == 0; }, 5000));
    QTest::qWait(100);
    int paints = form_->Terminal->paintCount() - before;
    EXPECT_GT(paints, 0);
    // Fewer than 200 paints for 34000 bytes means the repaints were batched.
    EXPECT_LT(paints, 200) << burst.size() << " bytes";
}
