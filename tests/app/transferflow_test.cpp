// The main window's transfer flow, driven as a user would: the window is
// connected through the phone book to a pty, and lrzsz (or a small script
// speaking Zmodem headers) is the host at the far end. Every received file
// is compared byte for byte.
#include <sys/socket.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app/batchupload.h"
#include "app/downform.h"
#include "app/helpwindow.h"
#include "app/messagebridge.h"
#include "app_fixture.h"
#include "engine/device.h"
#include "engine/errors.h"
#include "peers/peer.h"
#include "terminal/screentext.h"
#include "transfer/bplus_script.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::app;
using namespace tvx::test;

namespace {

// Port 9 matches the TARVEX_COM9 variable set in SetUp.
constexpr int kPort = 9;
// Indexes passed to setItemIndex in the receive form's protocol list. protocolItem starts at 6,
// and the B+ test uses 9.
constexpr int kProtocolItemXmodemCrc = 1;
constexpr int kProtocolItemYmodem = 4;
constexpr int kProtocolItemKermit = 7;

// A Zmodem hex header as lrzsz writes it: ending CR, 0x8A, XON.
const std::string kZrqinit = "**\\030B00000000000000\\r\\212\\021";
// The headers are written as shell printf escapes, not raw bytes: "\\030" reaches printf as a
// backslash and 030, which printf turns into the byte itself.
const std::string kZrinit = "**\\030B0100000023be50\\r\\212\\021";
// Ten \030 bytes in printf form, sent after a header to break off the transfer it started.
const std::string kCancels = "\\030\\030\\030\\030\\030\\030\\030\\030\\030\\030";

// The peer's end of the line: a pty whose slave a program runs on, or a
// socket pair (lrzsz's receivers flush a tty as they exit, losing their last
// answer, so they talk over a socket).
class TransferTest : public AppTest {
  protected:
    void SetUp() override {
        // The skip comes before any setup, which is why TearDown checks form, pty and socketEnd
        // before touching them.
        if (!havePeer("sz") || !havePeer("rz") || !havePeer("sx") || !havePeer("rb"))
            GTEST_SKIP() << "lrzsz is not installed";
        AppTest::SetUp();
        platform::setMainThread();
        installLinuxDevice();
        bindMessageQueueToQt();
        QDir().mkpath(programDir());
        pty = std::make_unique<Pty>();
        // COM9 is pointed at the test pty's path through an environment variable.
        qputenv("TARVEX_COM9", QByteArray::fromStdString(pty->path()));
        form = std::make_unique<TMainform>(resolveProgramDir());
        form->ShowMessage = [this](const QString& t) { messages << t; };
        form->ShowInformation = [this](const QString& t) { messages << t; };
        // The phone book dialog is replaced: it loads the "Host" record, selects it and asks to
        // dial, as if the user had done so.
        form->RunPhoneBook = [this](TPhone&) {
            form->PDB->GetRecord("Host", form->Book.PhoneRec.bytes());
            form->Book.SelectedEntry = "Host";
            form->Book.DialRequested = true;
            return int(QDialog::Accepted);
        };
        // Every transfer dialog goes to workDialog instead of being shown.
        form->RunTransferDialog = [this](QDialog& d) { return workDialog(d); };
        // Records the folder the name dialog starts in. It returns receiveName, and an empty name
        // acts as a cancel.
        form->ChooseReceiveFile = [this](const QString& start) {
            receiveDialogStart = start;
            return receiveName;
        };
        dl = form->ProgramDir + kDownloadFolder;
    }
    void TearDown() override {
        // A window still connected is hung up before it is destroyed.
        if (form && form->Comport->Open()) form->Hangup1Click();
        form.reset();
        if (pty) {
            unbindMessageQueueFromQt();
            qunsetenv("TARVEX_COM9");
        }
        // The line simulator joins the descriptors closed after it, so it is released first.
        line.reset();
        if (socketEnd >= 0) ::close(socketEnd);
        peerPty.reset();
        pty.reset();
        AppTest::TearDown();
    }

    // The host entry: a direct line, no modem commands, no flow control.
    void connectLine(bool honorDirectory = false) {
        TPhoneRecord r;
        setNewEntryDefaults(r);
        r.set(pfName, "Host");
        r.set(pfPhone, "");
        r.set(pfInit, "");
        // A direct device on port 9 reaches the pty through COM9. honorDirectory sets pfHincom to
        // "1".
        r.set(pfDevice, directDeviceName(kPort));
        r.set(pfPort, QString::number(kPort));
        r.set(pfRTSCTS, "0");
        r.set(pfDTRDSR, "0");
        r.set(pfHincom, honorDirectory ? "1" : "0");
        form->PDB->AddRecord(r.bytes());
        form->PhoneBook1Click();
        // The dial must bring the window online with an auto-start trigger set; the messages are
        // printed if it fails.
        ASSERT_TRUE(form->Online) << messages.join("|").toStdString();
        ASSERT_NE(form->AutoStartTrigger, 0);
    }
    // A program on a tty of its own, joined to our line.
    std::unique_ptr<Peer> runOnTty(const std::vector<std::string>& argv, const std::string& dir) {
        // A second pty is opened for the program, and the LineSim joins its master to the window's
        // master, with no faults either way.
        peerPty = std::make_unique<Pty>();
        line = std::make_unique<LineSim>(pty->master(), peerPty->master(), LineFaults{},
                                         LineFaults{}, 1);
        return std::make_unique<Peer>(argv, dir, peerPty->path());
    }
    std::unique_ptr<Peer> runOnSocket(const std::vector<std::string>& argv,
                                      const std::string& dir) {
        // The peer gets sv[1], and the test's copy of it is closed once the peer is started. sv[0]
        // stays in socketEnd until TearDown.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        line = std::make_unique<LineSim>(pty->master(), sv[0], LineFaults{}, LineFaults{}, 1);
        auto peer = std::make_unique<Peer>(argv, dir, sv[1]);
        ::close(sv[1]);
        socketEnd = sv[0];
        return peer;
    }
    std::unique_ptr<Peer> runScript(const std::string& script, const std::string& dir) {
        // The script runs under sh -c on a pty of its own, so its printf output reaches the window
        // as line data.
        return runOnTty({"sh", "-c", script}, dir);
    }

    // The receive form gets protocolItem and is accepted unless cancelDialogs is set. The send
    // form gets each toSend path typed into its mask and added, then its OK result. Any other
    // dialog is rejected.
    int workDialog(QDialog& d) {
        if (auto* f = qobject_cast<TDownForm*>(&d)) {
            ++downForms;
            f->setItemIndex(protocolItem);
            return cancelDialogs ? int(QDialog::Rejected) : int(QDialog::Accepted);
        }
        if (auto* f = qobject_cast<TBatchUploadForm*>(&d)) {
            ++sendForms;
            if (cancelDialogs) return QDialog::Rejected;
            for (const QString& name : toSend) {
                f->MaskEdit->setText(name);
                f->AddBtnClick();
            }
            f->OKBtnClick();
            return f->result();
        }
        return QDialog::Rejected;
    }

    // Runs Qt's event loop in slices of up to 20 ms so the window's timers and port reads keep
    // working. It returns cond's value once more at the end, so a late success still counts.
    bool waitFor(std::function<bool()> cond, int ms = 60000) {
        QElapsedTimer t;
        t.start();
        while (!cond() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return cond();
    }
    void settle(int ms) {
        // The condition is never true, so the wait simply lasts ms while events are processed.
        waitFor([] { return false; }, ms);
    }
    QString state() const { return form->Statusbar1->panelText(TStatusBar::kStatePanel); }
    // If the log cannot be opened, readAll returns nothing and the text is empty.
    QString logText() const {
        QFile f(form->ProgramDir + kLogFileName);
        f.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(f.readAll());
    }
    // Each auto start writes one such line, so the count is the number of starts so far.
    int autoStarts() const { return logText().count("Autozmodem trigger received"); }
    // The nonblank screen rows 1 to Rows, read as code page 437, one per line.
    std::string screen() const {
        const auto& b = form->TerminalComp->Window().buffer();
        std::string out;
        for (int r = 1; r <= b.Rows; ++r) {
            std::string t = terminal::rowText(b, r, terminal::CodePage::cp437);
            if (t.find_first_not_of(' ') != std::string::npos) out += t + "\n";
        }
        return out;
    }
    bool screenShows(const std::string& text) const {
        const auto& b = form->TerminalComp->Window().buffer();
        for (int r = 1; r <= b.Rows; ++r)
            if (terminal::rowText(b, r, terminal::CodePage::cp437).find(text) != std::string::npos)
                return true;
        return false;
    }
    // Waits for the transfer to end and its outcome to show.
    bool finished(int ms = 120000) {
        return waitFor(
            [this] {
                // All four must hold: no protocol running, an outcome recorded, CompleteTimer
                // cleared, and the state panel showing that outcome.
                return !form->Protocol->InProgress() && !form->TransferOutcome.isEmpty() &&
                       form->CompleteTimer == 0 && state() == form->TransferOutcome;
            },
            ms);
    }

    std::unique_ptr<Pty> pty, peerPty;
    std::unique_ptr<LineSim> line;
    int socketEnd = -1;
    std::unique_ptr<TMainform> form;
    QStringList messages;
    QString dl;
    // The protocol index the receive form is given in workDialog.
    int protocolItem = 6;
    bool cancelDialogs = false;
    int downForms = 0, sendForms = 0;
    QStringList toSend;
    // receiveName is what the name dialog returns. receiveDialogStart is the folder it was opened
    // in.
    QString receiveName, receiveDialogStart;
};

// Xmodem pads its last block with Ctrl-Z.
void expectPadded(const std::string& got, const std::string& data) {
    ASSERT_GE(got.size(), data.size());
    EXPECT_EQ(got.compare(0, data.size(), data), 0);
    // Everything after the data must be Ctrl-Z, however many bytes of padding the last block
    // added.
    EXPECT_EQ(got.find_first_not_of('\x1a', data.size()), std::string::npos);
}

}  // namespace

TEST_F(TransferTest, SzStartsZmodemReceivesByItselfWithAndWithoutRz) {
    TempDir host;
    const std::string one = randomData(20000, 1), two = randomData(5000, 2);
    writeFile(host.file("one.bin"), one);
    writeFile(host.file("two.bin"), two);
    // This entry has pfHincom set to "1".
    connectLine(true);
    // lrzsz's sz types "rz" first; the second run has those three bytes cut
    // off, as senders that start with a bare header do, and sends its full
    // path, which must stay below the download folder.
    auto peer = runScript(
        "sz -q one.bin; sleep 1; printf '\\r\\nTVX-PROMPT$ '; sleep 2; "
        "sz -q -f " +
            host.file("two.bin") +
            " | (dd bs=1 count=3 of=/dev/null 2>/dev/null; cat); "
            "sleep 1; printf '\\r\\nTVX-AGAIN$ '",
        host.path());
    // The first sz must start one receive within 10 s, with no key pressed.
    ASSERT_TRUE(waitFor([this] { return autoStarts() == 1; }, 10000)) << logText().toStdString();
    ASSERT_TRUE(finished());
    EXPECT_EQ(state(), "Protocol complete");
    // The received name is stored upper-cased, as ONE.BIN.
    EXPECT_EQ(readFile((dl + "/ONE.BIN").toStdString()), one);
    // The buttons and the terminal are back; the title bar shows the
    // program's name alone again (the platform adds the name to any other).
    EXPECT_TRUE(form->TransferBtn->isEnabled());
    EXPECT_TRUE(form->Terminal->Active());
    EXPECT_EQ(form->windowTitle(), kAppTitle);
    EXPECT_EQ(form->Statusbar1->Gauge1->Progress(), 0);

    // The second run starts without the three bytes of "rz" and must still be detected.
    ASSERT_TRUE(waitFor([this] { return autoStarts() == 2; }, 30000)) << logText().toStdString();
    ASSERT_TRUE(finished());
    EXPECT_EQ(state(), "Protocol complete");
    EXPECT_EQ(peer->wait(20000), 0);
    std::string landed;
    // The sender gave its full path, so the file may land in a subfolder. It is searched for
    // recursively, and its path must begin with the download folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dl.toStdString()))
        if (e.is_regular_file() && e.path().filename() == "TWO.BIN") landed = e.path().string();
    ASSERT_FALSE(landed.empty());
    EXPECT_EQ(landed.rfind(dl.toStdString() + "/", 0), 0u) << landed;
    EXPECT_EQ(readFile(landed), two);
    // One start per run of the sender.
    EXPECT_EQ(autoStarts(), 2);
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

TEST_F(TransferTest, YmodemSendsThreeFilesToRbInTheOrderOfTheOutgoingList) {
    TempDir host, up;
    const std::vector<std::string> names = {"c.bin", "a.bin", "b.bin"};
    std::vector<std::string> data;
    for (size_t i = 0; i < names.size(); ++i) {
        // The files are 3000, 4000 and 5000 bytes, seeded 10, 11 and 12, and listed in the order
        // c, a, b.
        data.push_back(randomData(3000 + 1000 * i, static_cast<unsigned>(10 + i)));
        writeFile(up.file(names[i]), data.back());
        toSend << QString::fromStdString(up.file(names[i]));
    }
    connectLine();
    protocolItem = kProtocolItemYmodem;
    // The send form is filled by workDialog. The transfer starts and the terminal is set aside
    // before rb runs.
    form->Upload1Click();
    ASSERT_TRUE(form->Protocol->InProgress()) << messages.join("|").toStdString();
    EXPECT_EQ(state(), "Uploading. <esc> to cancel");
    EXPECT_FALSE(form->TransferBtn->isEnabled());
    EXPECT_FALSE(form->Terminal->Active());
    EXPECT_EQ(form->AutoStartTrigger, 0);
    auto peer = runOnSocket({"rb"}, host.path());
    ASSERT_TRUE(finished()) << state().toStdString();
    EXPECT_EQ(state(), "Protocol complete");
    EXPECT_EQ(peer->wait(20000), 0);
    EXPECT_EQ(form->SendList, toSend);
    // Each file whole, and written in the order of the list.
    struct stat prev {};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(readFile(host.file(names[i])), data[i]);
        struct stat st {};
        ASSERT_EQ(::stat(host.file(names[i]).c_str(), &st), 0);
        if (i > 0) {
            EXPECT_TRUE(st.st_ctim.tv_sec > prev.st_ctim.tv_sec ||
                        (st.st_ctim.tv_sec == prev.st_ctim.tv_sec &&
                         st.st_ctim.tv_nsec > prev.st_ctim.tv_nsec));
        }
        prev = st;
    }
    // The send-files window's folder is kept for the next time, with the
    // download folder, in the settings.
    EXPECT_EQ(form->UploadPath, QString::fromStdString(up.path()));
    // The folder dialog must open at the current download folder; it returns the host folder.
    form->ChooseDownloadPath = [&](const QString& start) {
        EXPECT_EQ(start, dl);
        return QString::fromStdString(host.path());
    };
    form->Paths1Click();
    EXPECT_EQ(form->DownloadPath, QString::fromStdString(host.path()));
    // SaveTermFont writes the settings, and the upload and download folders are read back from
    // them.
    form->SaveTermFont();
    auto s = openSettings();
    EXPECT_EQ(s->value("Upload").toString(), QString::fromStdString(up.path()));
    EXPECT_EQ(s->value("Download").toString(), QString::fromStdString(host.path()));
}

TEST_F(TransferTest, KermitSendsToGkermitAndReceivesFromIt) {
    TempDir host, up;
    const std::string out = randomData(6000, 21), in = randomData(4500, 22);
    writeFile(up.file("k.bin"), out);
    writeFile(host.file("back.bin"), in);
    toSend << QString::fromStdString(up.file("k.bin"));
    connectLine();
    protocolItem = kProtocolItemKermit;
    form->Upload1Click();
    ASSERT_TRUE(form->Protocol->InProgress()) << messages.join("|").toStdString();
    // gkermit is started as a receiver over a socket.
    auto receiver = runOnSocket({"gkermit", "-i", "-r"}, host.path());
    ASSERT_TRUE(finished()) << state().toStdString();
    EXPECT_EQ(state(), "Protocol complete");
    EXPECT_EQ(receiver->wait(20000), 0);
    EXPECT_EQ(readFile(host.file("k.bin")), out);

    // Kermit names its files: a receive asks for no name.
    form->Download1Click();
    ASSERT_TRUE(form->Protocol->InProgress()) << messages.join("|").toStdString();
    auto sender = runOnSocket({"gkermit", "-i", "-P", "-s", "back.bin"}, host.path());
    ASSERT_TRUE(finished()) << state().toStdString();
    EXPECT_EQ(state(), "Protocol complete");
    EXPECT_EQ(sender->wait(20000), 0);
    // The entry's "upper-case names" option may have changed the name.
    const QStringList got = QDir(dl).entryList(QDir::Files);
    ASSERT_EQ(got.size(), 1) << got.join(",").toStdString();
    EXPECT_EQ(got[0].toLower(), "back.bin");
    EXPECT_EQ(readFile((dl + "/" + got[0]).toStdString()), in);
}

TEST_F(TransferTest, XmodemReceiveAsksForItsNameInTheDownloadFolder) {
    TempDir host;
    const std::string data = randomData(2500, 7);
    writeFile(host.file("x.bin"), data);
    connectLine();
    protocolItem = kProtocolItemXmodemCrc;
    // A cancelled name dialog starts nothing.
    receiveName.clear();
    form->Download1Click();
    EXPECT_EQ(receiveDialogStart, dl);
    EXPECT_FALSE(form->Protocol->InProgress());
    EXPECT_TRUE(form->TransferBtn->isEnabled());

    receiveName = dl + "/named.dat";
    // sx is started first and waits for the receiver that the second click starts.
    auto peer = runOnTty({"sx", "x.bin"}, host.path());
    form->Download1Click();
    ASSERT_TRUE(form->Protocol->InProgress()) << messages.join("|").toStdString();
    ASSERT_TRUE(finished()) << state().toStdString();
    EXPECT_EQ(state(), "Protocol complete");
    expectPadded(readFile((dl + "/named.dat").toStdString()), data);
    // The only file in the download folder is the name typed in the dialog.
    EXPECT_EQ(QDir(dl).entryList(QDir::Files), QStringList{"named.dat"});
    EXPECT_EQ(peer->wait(20000), 0);
}

TEST_F(TransferTest, AFileThatCannotBeWrittenSaysWhyOnTheScreen) {
    TempDir host;
    writeFile(host.file("taken.bin"), randomData(1500, 9));
    connectLine();
    // Both the name and the one a collision renames to are taken.
    QDir().mkpath(dl);
    writeFile((dl + "/TAKEN.BIN").toStdString(), "old");
    writeFile((dl + "/$AKEN.BIN").toStdString(), "older");
    form->Protocol->SetWriteFailAction(wfWriteRename);
    protocolItem = kProtocolItemYmodem;
    // sb, started on a pty, sends taken.bin.
    auto peer = runOnTty({"sb", "taken.bin"}, host.path());
    form->Download1Click();
    ASSERT_TRUE(form->Protocol->InProgress()) << messages.join("|").toStdString();
    ASSERT_TRUE(finished()) << state().toStdString();
    // The transfer ends with ecCantWriteFile's message in the state panel, and neither old file is
    // touched.
    EXPECT_EQ(state(), QString::fromStdString(errorMessage(ecCantWriteFile)));
    EXPECT_EQ(readFile((dl + "/TAKEN.BIN").toStdString()), "old");
    EXPECT_EQ(readFile((dl + "/$AKEN.BIN").toStdString()), "older");
    // The note wraps at the screen's edge: read the rows as one text.
    const auto& b = form->TerminalComp->Window().buffer();
    std::string all;
    // The rows are joined with nothing between them, so a note split at the screen's edge reads
    // whole.
    for (int r = 1; r <= b.Rows; ++r) all += terminal::rowText(b, r, terminal::CodePage::cp437);
    EXPECT_NE(all.find("$AKEN.BIN was not written: that name is taken in " + dl.toStdString()),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\"Name collision\" under Transfer > Options."), std::string::npos);
    // The sender's exit status is not checked; only its end is waited for.
    peer->wait(20000);
}

TEST_F(TransferTest, EscCancelsAReceiveAndTheSenderIsNotStartedAgain) {
    TempDir host;
    // kPeerLargeSize keeps the transfer running long enough for Esc to land in the middle.
    writeFile(host.file("big.bin"), randomData(kPeerLargeSize, 3));
    connectLine();
    auto peer = runOnTty({"sz", "-q", "big.bin"}, host.path());
    // Esc is pressed only once bytes are flowing.
    ASSERT_TRUE(waitFor([this] { return form->Protocol->BytesTransferred() > 0; }, 30000));
    QTest::keyClick(form->Terminal, Qt::Key_Escape);
    // The panel reads "Upload Canceled" at once, even though this transfer is a receive.
    EXPECT_EQ(state(), "Upload Canceled");
    ASSERT_TRUE(finished());
    EXPECT_NE(state(), "Protocol complete");
    EXPECT_EQ(form->TransferOutcome, QString::fromStdString(errorMessage(ecCancelRequested)));
    EXPECT_TRUE(logText().contains("Transfer failed: " + form->TransferOutcome));
    // The sender heard the cancel and gave up.
    EXPECT_NE(peer->wait(30000), -1);
    // After a second of quiet, the sender's closing traffic must not have caused a second start.
    settle(1000);
    EXPECT_EQ(autoStarts(), 1);
    EXPECT_TRUE(form->Terminal->Active());
}

TEST_F(TransferTest, FailedStartShowsItsErrorAndARepeatingSenderIsStartedOncePerRun) {
    TempDir host;
    connectLine();
    // The retries come 0.3 s apart, inside the 1.5 s quiet time, so they count as the same run.
    // The 3 s pause is longer, so the next header begins a new run.
    form->AutoStartQuietMs = 1500;
    // A sender with no "rz": its header, then a cancel; the same header five
    // more times (its retries), then, after a quiet spell, a new run.
    const std::string script = "printf '" + kZrqinit + "'; sleep 0.5; printf '" + kCancels +
                               "'; for i in 1 2 3 4 5; do sleep 0.3; printf '" + kZrqinit +
                               "'; done; sleep 3; printf '" + kZrqinit + "'; sleep 0.5; printf '" +
                               kCancels + "'; sleep 1; printf 'TVX-DONE'";
    auto peer = runScript(script, host.path());
    ASSERT_TRUE(waitFor([this] { return autoStarts() == 1; }, 10000));
    ASSERT_TRUE(finished(30000));
    EXPECT_NE(form->TransferOutcome, "Protocol complete");
    EXPECT_FALSE(form->TransferOutcome.isEmpty());
    EXPECT_TRUE(logText().contains("Transfer failed: " + form->TransferOutcome));
    ASSERT_TRUE(waitFor([this] { return autoStarts() == 2; }, 15000)) << logText().toStdString();
    // TVX-DONE on the screen shows that the terminal is reading the line again after the second
    // failed start.
    ASSERT_TRUE(waitFor([this] { return screenShows("TVX-DONE"); }, 15000));
    EXPECT_EQ(autoStarts(), 2);
    EXPECT_EQ(peer->wait(10000), 0);
}

TEST_F(TransferTest, TwentyTransfersOnOneConnection) {
    TempDir host;
    std::string script;
    std::vector<std::string> data;
    for (int i = 0; i < 20; ++i) {
        // Sizes go from 100 to 803 bytes in steps of 37, and each file has its own seed.
        data.push_back(randomData(100 + 37 * i, static_cast<unsigned>(100 + i)));
        writeFile(host.file("f" + std::to_string(i) + ".bin"), data.back());
        script += "sz -q f" + std::to_string(i) + ".bin; sleep 1; ";
    }
    connectLine();
    auto peer = runScript(script, host.path());
    // The window's timers run in Qt's loop: wait there, not in the peer's.
    ASSERT_TRUE(waitFor([this] { return logText().count("Transfer complete") == 20; }, 300000))
        << logText().toStdString();
    ASSERT_TRUE(finished());
    EXPECT_EQ(peer->wait(10000), 0);
    EXPECT_EQ(autoStarts(), 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(readFile((dl + "/F" + QString::number(i) + ".BIN").toStdString()) == data[i])
            << i;
    EXPECT_EQ(logText().count("Transfer complete"), 20) << logText().toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

TEST_F(TransferTest, HostRzOffersTheSendFilesWindowOnce) {
    TempDir host, up;
    const std::string data = randomData(7000, 5);
    writeFile(up.file("give.bin"), data);
    connectLine();
    // Requests closer together than 1.5 s belong to the same run.
    form->AutoStartQuietMs = 1500;
    // Refused: the host's repeated requests open no second window.
    cancelDialogs = true;
    // Three requests 0.3 s apart, all within the quiet time, must open the send window only once.
    auto peer = runScript("printf '" + kZrinit + "'; sleep 0.3; printf '" + kZrinit +
                              "'; sleep 0.3; printf '" + kZrinit + "'",
                          host.path());
    ASSERT_TRUE(waitFor([this] { return sendForms == 1; }, 10000));
    EXPECT_EQ(peer->wait(10000), 0);
    settle(500);
    EXPECT_EQ(sendForms, 1);
    EXPECT_FALSE(form->Protocol->InProgress());
    // Two seconds is longer than the quiet time, so rz's request that follows counts as new.
    settle(2000);

    // Taken: the file goes to the host's rz.
    cancelDialogs = false;
    toSend << QString::fromStdString(up.file("give.bin"));
    // The script's peer and its line are dropped before rz gets a new pty and a new line.
    peer.reset();
    line.reset();
    auto rz = runOnTty({"rz", "-q"}, host.path());
    ASSERT_TRUE(waitFor([this] { return sendForms == 2; }, 10000));
    ASSERT_TRUE(finished());
    EXPECT_EQ(state(), "Protocol complete");
    EXPECT_EQ(rz->wait(20000), 0);
    EXPECT_EQ(readFile(host.file("give.bin")), data);
    EXPECT_EQ(sendForms, 2);
}

TEST_F(TransferTest, GaugeTitleAndRateAtHalfOfA2000ByteFile) {
    // The protocol's fields are set directly, and the status calls are made by hand, without any
    // transfer running.
    ProtocolData& p = form->Protocol->Data();
    p.SrcFileLen = 2000;
    p.BytesTransferred = 1000;
    p.ElapsedTicks = 182;  // ten seconds
    // soFirst shows the rate field and soLast hides it again.
    form->ProtocolProtocolStatus(soFirst);
    EXPECT_FALSE(form->Statusbar1->BPS->isHidden());
    form->ProtocolProtocolStatus(0);
    EXPECT_EQ(form->Statusbar1->Gauge1->Progress(), 50);
    // 1000 of 2000 bytes is 50%, and 1000 bytes in ten seconds is 100 CPS, shown right-aligned
    // with two leading blanks.
    EXPECT_EQ(form->windowTitle(), "50% Complete");
    EXPECT_EQ(form->Statusbar1->BPS->text(), "  100 CPS");
    form->ProtocolProtocolStatus(soLast);
    EXPECT_TRUE(form->Statusbar1->BPS->isHidden());
}

TEST_F(TransferTest, BPlusFromTheMenuSaysSoAndMenusNeedAConnection) {
    // Offline, the menu commands start nothing and say what to do first.
    form->Download1Click();
    form->Upload1Click();
    EXPECT_EQ(downForms, 0);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[0].startsWith("Not connected")) << messages[0].toStdString();
    connectLine();
    // Only item 9 is checked, for both receive and send. Each click gives one message and leaves
    // the terminal and its trigger as they were.
    for (int item : {9}) {
        for (bool send : {false, true}) {
            SCOPED_TRACE(item);
            messages.clear();
            protocolItem = item;
            send ? form->Upload1Click() : form->Download1Click();
            ASSERT_EQ(messages.size(), 1);
            EXPECT_TRUE(messages[0].endsWith("started by the host from the terminal."))
                << messages[0].toStdString();
            EXPECT_FALSE(form->Protocol->InProgress());
            EXPECT_TRUE(form->TransferBtn->isEnabled());
            EXPECT_TRUE(form->Terminal->Active());
            EXPECT_NE(form->AutoStartTrigger, 0);
        }
    }
    EXPECT_EQ(sendForms, 0);
}

TEST_F(TransferTest, OptionsWindowSwitchesAutoStartAndHelpShowsTheTransfersPage) {
    connectLine();
    std::vector<int> contexts;
    // The hook records each help context asked for, so the page it maps to can be checked.
    form->PhoneLinks.Hooks.ShowHelp = [&](QWidget*, int c) { contexts.push_back(c); };
    // The dialog must be the options window with auto start checked. The hook asks for help,
    // clears the box and presses OK.
    form->PhoneLinks.Hooks.Exec = [](QDialog& d) {
        auto* o = qobject_cast<TProtOptions*>(&d);
        EXPECT_NE(o, nullptr);
        if (!o) return int(QDialog::Rejected);
        EXPECT_TRUE(o->gAutoZmodem && o->gAutoZmodem->isChecked());
        o->HelpBtnClick();
        o->gAutoZmodem->setChecked(false);
        o->OKBtnClick();
        return o->result();
    };
    form->Options1Click();
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(helpPageForContext(contexts[0]), "transfers.html");
    EXPECT_FALSE(form->AutoStartEnabled);
    EXPECT_EQ(form->AutoStartTrigger, 0);
    EXPECT_EQ(form->ZrqinitTrigger, 0);
    // Clearing the box removes both triggers and saves ZmodemAutoStart as false.
    EXPECT_FALSE(openSettings()->value("ZmodemAutoStart").toBool());
    // A new window reads the switch back.
    form.reset();
    TMainform again(resolveProgramDir());
    EXPECT_FALSE(again.AutoStartEnabled);
}

TEST_F(TransferTest, SendFilesWindowMaskRulesAddAndRemove) {
    TempDir d;
    for (const char* n : {"one.txt", "two.txt", "pic.png"}) writeFile(d.file(n), "x");
    ::mkdir(d.file("sub").c_str(), 0755);
    const QString dir = QString::fromStdString(d.path());
    TBatchUploadForm f(dir);
    EXPECT_EQ(f.CurrentDir(), dir);
    EXPECT_TRUE(f.MaskEdit->text().isEmpty());
    // Only the three files are listed; the sub folder is not counted.
    EXPECT_EQ(f.FileList->count(), 3);
    EXPECT_FALSE(f.OKBtn->isEnabled());

    // A mask changes the file list instead of adding anything.
    f.MaskEdit->setText(dir + "/*.txt");
    f.AddBtnClick();
    EXPECT_EQ(f.FileList->count(), 2);
    EXPECT_EQ(f.OutgoingList->count(), 0);
    EXPECT_TRUE(f.MaskEdit->text().isEmpty());
    // A missing file or folder is refused.
    f.MaskEdit->setText("nothere.txt");
    f.AddBtnClick();
    f.MaskEdit->setText("/no/such/dir/a.txt");
    f.AddBtnClick();
    EXPECT_EQ(f.OutgoingList->count(), 0);
    // An existing name, with trailing blanks, is added once.
    f.MaskEdit->setText("two.txt  ");
    f.AddBtnClick();
    f.MaskEdit->setText("two.txt");
    f.AddBtnClick();
    ASSERT_EQ(f.OutgoingList->count(), 1);
    EXPECT_EQ(f.OutgoingList->item(0)->text(), dir + "/two.txt");
    EXPECT_TRUE(f.OKBtn->isEnabled());
    // With the edit empty, the selected files are added in the list's order.
    f.FileList->item(0)->setSelected(true);
    f.FileList->item(1)->setSelected(true);
    f.AddBtnClick();
    EXPECT_EQ(f.Outgoing(), (QStringList{dir + "/two.txt", dir + "/one.txt"}));
    // Remove takes the selected entries; the list emptied disables OK.
    f.OutgoingList->item(0)->setSelected(true);
    f.RemoveBtnClick();
    EXPECT_EQ(f.Outgoing(), QStringList{dir + "/one.txt"});
    f.OutgoingList->selectAll();
    f.RemoveBtnClick();
    EXPECT_FALSE(f.OKBtn->isEnabled());
    // OK with an empty outgoing list ends the dialog as Rejected.
    f.OKBtnClick();
    EXPECT_EQ(f.result(), QDialog::Rejected);
    // Empty edit with nothing selected closes as OK would.
    f.FileList->clearSelection();
    f.MaskEdit->setText(dir + "/pic.png");
    f.AddBtnClick();
    f.MaskEdit->clear();
    f.AddBtnClick();
    EXPECT_EQ(f.result(), QDialog::Accepted);
    EXPECT_EQ(f.Outgoing(), QStringList{dir + "/pic.png"});
}

namespace {

// The host's ENQ in the terminal starts a B+ download: the window sets the
// terminal aside, the file lands in the download folder under its own name
// (the host's folders dropped), and afterwards detection is on again.
TEST_F(TransferTest, BPlusHostStartsADownloadIntoTheDownloadFolder) {
    namespace bp = tvx::test::bplus;
    connectLine();
    ASSERT_TRUE(form->TerminalComp->BPlusEnabled());
    const std::string data = randomData(20000, 77);
    bool hostOk = false;
    bool terminalAsideDuringTransfer = false;
    // The thread plays a B+ host straight on the pty master, with no line simulator, while the
    // main thread runs Qt's loop.
    std::thread host([&] {
        bp::Host h(pty->master());
        if (!bp::hostHandshake(h, bp::Options{})) return;
        // The file name is sent with a host folder and backslashes. Only the last part,
        // upper-cased, may land in the download folder.
        h.send('T', "DB\\HOSTDIR\\b-plus.bin");
        if (h.ack(10000) != h.seq) return;
        hostOk = bp::hostSendFile(h, data, 512);
    });
    // The window's state is checked while the transfer runs and kept in flags, which are tested
    // after the join.
    const bool started = waitFor([&] { return form->Protocol->InProgress(); }, 20000);
    if (started) {
        terminalAsideDuringTransfer =
            !form->Terminal->Active() && !form->TransferBtn->isEnabled() &&
            !form->TerminalComp->BPlusEnabled() && state() == "Downloading. <esc> to cancel";
    }
    EXPECT_TRUE(finished(60000));
    // The thread is joined before hostOk is read.
    host.join();
    EXPECT_TRUE(started);
    EXPECT_TRUE(terminalAsideDuringTransfer);
    EXPECT_TRUE(hostOk);
    EXPECT_EQ(form->TransferOutcome, "Protocol complete");
    // Upper-cased as names from the line are.
    EXPECT_TRUE(readFile((dl + "/B-PLUS.BIN").toStdString()) == data);
    EXPECT_TRUE(form->Terminal->Active());
    EXPECT_TRUE(form->TerminalComp->BPlusEnabled());
    EXPECT_TRUE(form->TransferBtn->isEnabled());
}

}  // namespace
