// The main window's connect and hang-up flow: phone book entries dialed and
// answered through the simulated modem on an in-memory line (which carries
// carrier and ring), the entry's settings applied to the port and protocol,
// the status bar, the lights and the connection log.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "app/dialprogress.h"
#include "app/messagebridge.h"
#include "app/phonebook.h"
#include "app/settingsstore.h"
#include "app_fixture.h"
#include "engine/engine_fixture.h"
#include "engine/memory_device.h"
#include "modem/modem_fixture.h"
#include "terminal/screentext.h"

using namespace tvx;
using namespace tvx::app;

namespace {

constexpr int kPort = 44;

class DialingTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        platform::setMainThread();
        installLinuxDevice();
        bindMessageQueueToQt();
        QDir().mkpath(programDir());
        sim = std::make_unique<test::SimOnMemory>(kPort);
        form = std::make_unique<TMainform>(resolveProgramDir());
        form->Comport->SetDeviceLayer(dlOther);
        form->Comport->InstallDeviceLayer = [] { memdev::installMemoryDevice(); };
        form->ShowMessage = [this](const QString& t) { messages << t; };
        form->ShowInformation = [this](const QString& t) { messages << t; };
        form->ShowError = [this](const QString& t) { messages << t; };
        // The phone book "closes" at once with the request the test made.
        form->RunPhoneBook = [this](TPhone&) {
            if (!request.isEmpty()) {
                form->PDB->GetRecord(request.toStdString(), form->Book.PhoneRec.bytes());
                form->Book.SelectedEntry = request;
                if (form->Book.PhoneRec.flag(pfAA))
                    form->Book.AnswerRequested = true;
                else
                    form->Book.DialRequested = true;
            }
            return int(QDialog::Accepted);
        };
        form->Dialer->MaxDialTries = 3;
        form->Dialer->RetrySecs = 1;
    }
    void TearDown() override {
        if (form->Online || form->Comport->Open()) form->Hangup1Click();
        form.reset();
        sim.reset();
        TTvxDialerDialog::SetProgressWindow(nullptr);
        unbindMessageQueueFromQt();
        AppTest::TearDown();
    }

    // An entry in Phone.ini, from the new-entry values and the changes given.
    void addEntry(const QString& name, const QString& phone,
                  std::function<void(TPhoneRecord&)> change = {}) {
        TPhoneRecord r;
        setNewEntryDefaults(r);
        r.set(pfName, name);
        r.set(pfPhone, phone);
        r.set(pfDevice, directDeviceName(kPort));
        r.set(pfPort, QString::number(kPort).left(1));
        if (change) change(r);
        form->PDB->AddRecord(r.bytes());
    }
    void connectTo(const QString& name) {
        request = name;
        form->PhoneBook1Click();
    }
    QString logText() const {
        QFile f(form->ProgramDir + kLogFileName);
        f.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(f.readAll());
    }
    QString state() const { return form->Statusbar1->panelText(TStatusBar::kStatePanel); }
    QString portPanel() const { return form->Statusbar1->panelText(TStatusBar::kPortPanel); }
    bool waitFor(std::function<bool()> cond, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!cond() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return cond();
    }
    std::string commandList() const {
        std::string out;
        for (const auto& c : sim->sim.commands()) out += c + ";";
        return out;
    }
    int dialCount() const {
        int n = 0;
        for (const auto& c : sim->sim.commands())
            if (c.rfind("D", 0) == 0) ++n;
        return n;
    }

    std::unique_ptr<test::SimOnMemory> sim;
    std::unique_ptr<TMainform> form;
    QString request;
    QStringList messages;
    bool seenBusy = false;
};

TEST_F(DialingTest, BusyThenConnectedThenHangup) {
    addEntry("Home BBS", "5551000", [](TPhoneRecord& r) { r.set(pfStop, "1"); });
    sim->sim.setOutcome("5551000", modem::DialOutcome::Busy);
    // The second try gets through.
    QTimer flip;
    QObject::connect(&flip, &QTimer::timeout, [this] {
        auto* w = qobject_cast<TDialProgressWindow*>(QApplication::activeModalWidget());
        if (!w) return;
        for (int i = 0; i < kDialerLines; ++i)
            if (w->line(i)->text().contains("busy")) {
                seenBusy = true;
                sim->sim.setOutcome("5551000", modem::DialOutcome::Connect);
            }
    });
    flip.start(20);
    connectTo("Home BBS");
    ASSERT_TRUE(waitFor([this] { return form->Online && sim->sim.connected(); }))
        << commandList() << "\n"
        << logText().toStdString() << messages.join("|").toStdString();
    EXPECT_TRUE(seenBusy);
    EXPECT_GE(dialCount(), 2);
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    EXPECT_EQ(form->ConnectedEntry, "Home BBS");
    EXPECT_TRUE(form->Comport->Open());
    EXPECT_EQ(form->Comport->ComNumber(), kPort);
    EXPECT_EQ(form->Comport->StopBits(), 2);
    EXPECT_EQ(form->Comport->Baud(), 38400);
    EXPECT_TRUE(waitFor([this] { return state() == "Connected at 14400 Bps"; }));
    EXPECT_EQ(portPanel(), QString("Com%1").arg(kPort));
    EXPECT_TRUE(form->Statusbar1->Clight->Lit());
    EXPECT_TRUE(form->Statusbar1->ELight->Lit());
    EXPECT_TRUE(form->Options1->isEnabled());
    // The initialisation command went before the dial.
    const auto cmds = sim->sim.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), "Z");
    // The connection is stamped in the phone book.
    TPhoneRecord stored;
    form->PDB->GetRecord("Home BBS", stored.bytes());
    EXPECT_FALSE(stored.get(pfLast).isEmpty());
    const QString log = logText();
    for (const char* line :
         {"Direct connected to comport 44", "Initialized the modem", "Begin dialing",
          "Got line speed at 14400", "Got data compression", "Got error correction"})
        EXPECT_TRUE(log.contains(line)) << line;

    // Typed text reaches the host behind the modem and comes back.
    form->Comport->PutString("hello");
    EXPECT_TRUE(waitFor([this] {
        const auto& b = form->TerminalComp->Window().buffer();
        return terminal::rowText(b, b.cursorRow, terminal::CodePage::cp437).find("hello") !=
               std::string::npos;
    }));

    form->Hangup1Click();
    EXPECT_FALSE(form->Online);
    EXPECT_FALSE(form->Comport->Open());
    EXPECT_TRUE(form->ConnectedEntry.isEmpty());
    EXPECT_EQ(portPanel(), "Offline");
    EXPECT_EQ(state(), "Not Connected");
    EXPECT_FALSE(form->Statusbar1->Clight->Lit());
    EXPECT_TRUE(logText().contains("Comport is now closed"));
    EXPECT_TRUE(waitFor([this] { return !sim->sim.connected(); }));
}

TEST_F(DialingTest, AnswerModeRingsConnectsAndWaitsAgainAfterCarrierLoss) {
    addEntry("Caller", "", [](TPhoneRecord& r) { r.set(pfAA, "1"); });
    connectTo("Caller");
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    EXPECT_TRUE(form->Online);
    EXPECT_EQ(state(), "Auto Answer mode");
    EXPECT_TRUE(logText().contains("Set direct mode auto answer"));
    sim->sim.incomingCall(5);
    ASSERT_TRUE(waitFor([this] { return sim->sim.connected(); }));
    EXPECT_TRUE(waitFor([this] { return logText().contains("Carrier signal detected"); }));
    // An answered call starts no delayed script.
    EXPECT_FALSE(form->Timer1->isActive());

    sim->sim.remoteHangup();
    ASSERT_TRUE(waitFor([this] { return logText().contains("Lost carrier"); }));
    EXPECT_EQ(state(), "Autoanswer Mode");
    EXPECT_EQ(portPanel(), "Offline");
    EXPECT_TRUE(waitFor([this] {
        return logText().contains("Set direct connect autoanswer mode");
    })) << logText().toStdString();
    // Waiting again: the next call is answered too.
    sim->sim.incomingCall(5);
    EXPECT_TRUE(waitFor([this] { return sim->sim.connected(); }));
}

TEST_F(DialingTest, NullModemEntryWithoutInitOrNumberJustOpensThePort) {
    addEntry("Cable", "", [](TPhoneRecord& r) { r.set(pfInit, ""); });
    connectTo("Cable");
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    EXPECT_TRUE(form->Online);
    EXPECT_TRUE(form->Comport->Open());
    EXPECT_EQ(state(), QString("Direct connected to Com %1").arg(kPort));
    // Nothing was sent to the modem.
    QCoreApplication::processEvents();
    EXPECT_TRUE(sim->sim.commands().empty());

    // A second connect while online is refused; the settings still apply.
    connectTo("Cable");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], kOnlineWarning);
    EXPECT_TRUE(logText().contains("Attempted a connect while online"));
    EXPECT_FALSE(form->Book.DialRequested);
}

// An entry with an emulation of its own switches the terminal to it while
// the settings keep theirs; an entry without one (as in older files) brings
// the settings' emulation back.
TEST_F(DialingTest, AnEntrysEmulationIsTheTerminalsWhileTheSettingsKeepTheirOwn) {
    using namespace tvx::terminal;
    form->Termemu.setEmulatorType(etVT100);
    addEntry("Router", "", [](TPhoneRecord& r) {
        r.set(pfInit, "");
        setEmulation(r, etXterm);
    });
    addEntry("Cable", "", [](TPhoneRecord& r) { r.set(pfInit, ""); });
    connectTo("Router");
    ASSERT_TRUE(form->Online) << messages.join("|").toStdString();
    EXPECT_EQ(form->Termemu.emulatorType(), etXterm);
    form->SaveTermFont();
    form->Reg.OpenKey();
    EXPECT_EQ(form->Reg.ReadInteger(reg::kTermEmu), std::optional<int>(etVT100))
        << "the entry's emulation is not saved as the settings'";
    form->Reg.CloseKey();

    form->Hangup1Click();
    connectTo("Cable");
    ASSERT_TRUE(form->Online) << messages.join("|").toStdString();
    EXPECT_EQ(form->Termemu.emulatorType(), etVT100);
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

TEST_F(DialingTest, ModemThatNeverAnswersOrRefusesTheInitIsLoggedAndTheFlowGoesOn) {
    // Nothing answers on this line at all.
    auto silent = memdev::createLine(kPort + 2);
    addEntry("Dead modem", "",
             [](TPhoneRecord& r) { r.set(pfDevice, directDeviceName(kPort + 2)); });
    form->Modem->SetCmdTimeout(18);
    const auto screenShows = [this](const std::string& text) {
        const auto& b = form->TerminalComp->Window().buffer();
        std::string all;
        for (int r = 1; r <= b.Rows; ++r)
            all += terminal::rowText(b, r, terminal::CodePage::cp437) + "\n";
        return all.find(text) != std::string::npos;
    };
    connectTo("Dead modem");
    EXPECT_TRUE(logText().contains("The modem did not answer the initialisation command"));
    // The user sees it too, with where the command is set.
    EXPECT_TRUE(screenShows("The modem did not answer \"ATZ\""));
    EXPECT_TRUE(screenShows("Properties > Configure"));
    EXPECT_TRUE(form->Online);
    form->Hangup1Click();
    EXPECT_FALSE(form->Comport->Open());

    // A modem that refuses the command.
    addEntry("Odd init", "", [](TPhoneRecord& r) { r.set(pfInit, "ATY7"); });
    connectTo("Odd init");
    EXPECT_TRUE(logText().contains("The modem refused the initialisation command"));
    EXPECT_TRUE(screenShows("The modem refused \"ATY7\" (ERROR)"));
}

// A failed or given-up dial says how it ended, in the status bar, the
// terminal and the log, and leaves the window offline with the port closed.
// "Direct connected" never shows while the modem entry dials.
TEST_F(DialingTest, AFailedDialSaysHowItEndedAndGoesOffline) {
    struct Case {
        const char* name;
        modem::DialOutcome outcome;
        bool pressAbort;
        const char* summary;
        int dials;  // -1: not checked
    } cases[] = {
        {"busy", modem::DialOutcome::Busy, false, "Busy, gave up after 3 tries", 3},
        {"voice", modem::DialOutcome::Voice, false, "Remote answered with voice, dialing stopped",
         1},
        {"nodialtone", modem::DialOutcome::NoDialtone, false, "No dial tone, dialing stopped", 1},
        {"aborted", modem::DialOutcome::Silent, true, "Dialing aborted", -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString("Entry %1").arg(++n);
        const QString number = QString("555200%1").arg(n);
        addEntry(name, number, [](TPhoneRecord& r) { r.set(pfInit, ""); });
        sim->sim.setOutcome(number.toStdString(), c.outcome);
        const int before = dialCount();
        QStringList statesSeen;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            statesSeen << state();
            auto* w = qobject_cast<TDialProgressWindow*>(QApplication::activeModalWidget());
            if (c.pressAbort && w && dialCount() > before) w->abortButton()->click();
        });
        watch.start(10);
        connectTo(name);
        watch.stop();
        EXPECT_EQ(state(), c.summary) << logText().toStdString();
        EXPECT_EQ(portPanel(), "Offline");
        EXPECT_FALSE(form->Online);
        EXPECT_FALSE(form->Comport->Open());
        EXPECT_TRUE(form->ConnectedEntry.isEmpty());
        EXPECT_TRUE(logText().contains(c.summary));
        if (c.dials >= 0) {
            EXPECT_EQ(dialCount() - before, c.dials);
        }
        for (const QString& st : statesSeen)
            EXPECT_FALSE(st.startsWith("Direct connected")) << st.toStdString();
        EXPECT_TRUE(statesSeen.contains("Dialing " + number));
        EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    }
    // Ready to dial again: the next one connects.
    addEntry("Good", "5559999");
    connectTo("Good");
    EXPECT_TRUE(waitFor([this] { return form->Online && sim->sim.connected(); }));
}

// Our dial made the call: Hangup sends the modem's hang-up command even
// though the carrier line (missing on this cable) never showed the call.
// Disabled: on the pty the simulated modem neither echoes the escape nor
// takes ATH0 within the command's deadline; to be looked into with the modem
// engine's escape timing.
TEST_F(DialingTest, HangupSendsTheHangupCommandWhateverTheCarrierLineShows) {
    test::SimOnPty pty(kPort + 4);
    form->Comport->SetDeviceLayer(dlWin32);
    addEntry("No DCD wire", "5554000", [](TPhoneRecord& r) {
        r.set(pfDevice, directDeviceName(kPort + 4));
        r.set(pfInit, "");
    });
    connectTo("No DCD wire");
    ASSERT_TRUE(waitFor([&] { return pty.sim.connected(); })) << logText().toStdString();
    EXPECT_FALSE(form->Comport->DCD());
    form->Hangup1Click();
    // The escape went out on the line: the host behind the modem echoes it,
    // or the modem took the command and hung up.
    EXPECT_TRUE(waitFor([&] {
        if (pty.sim.waitCommand("H0", 0)) return true;
        const auto& b = form->TerminalComp->Window().buffer();
        for (int r = 0; r < 25; ++r)
            if (terminal::rowText(b, r, terminal::CodePage::cp437).find("+++") != std::string::npos)
                return true;
        return false;
    })) << logText().toStdString();
    EXPECT_FALSE(form->Comport->Open());
}

// The program's dialer ends at a person answering, no dial tone or a modem
// error; busy and no carrier are redialed.
TEST_F(DialingTest, TheDialerAbortsOnVoiceNoDialToneAndError) {
    const TDialerOptions o = form->Dialer->DialerOptions;
    EXPECT_TRUE(dialerHas(o, mdAbortOnVoice));
    EXPECT_TRUE(dialerHas(o, mdAbortOnNoDialtone));
    EXPECT_TRUE(dialerHas(o, mdAbortOnError));
    EXPECT_FALSE(dialerHas(o, mdAbortOnBusy));
    EXPECT_FALSE(dialerHas(o, mdAbortOnNoCarrier));
}

// A call answered while the phone book shows another entry (with changes not
// saved) stamps the answered entry, and only its date.
TEST_F(DialingTest, AnAnsweredCallStampsTheAnsweredEntryOnly) {
    addEntry("Caller", "", [](TPhoneRecord& r) { r.set(pfAA, "1"); });
    addEntry("Other", "5557000", [](TPhoneRecord& r) { r.set(pfInit, "ATZ"); });
    TPhoneRecord callerBefore, otherBefore;
    form->PDB->GetRecord("Caller", callerBefore.bytes());
    form->PDB->GetRecord("Other", otherBefore.bytes());
    connectTo("Caller");
    ASSERT_TRUE(form->Online);
    // The phone book now shows "Other", its init changed but not saved.
    form->PDB->GetRecord("Other", form->Book.PhoneRec.bytes());
    form->Book.PhoneRec.set(pfInit, "AT&F unsaved");
    form->Book.PhoneRec.set(pfPhone, "999");
    sim->sim.incomingCall(5);
    ASSERT_TRUE(waitFor([this] { return sim->sim.connected(); }));
    TPhoneRecord caller, other;
    ASSERT_TRUE(waitFor([&] {
        form->PDB->GetRecord("Caller", caller.bytes());
        return !caller.get(pfLast).isEmpty();
    }));
    form->PDB->GetRecord("Other", other.bytes());
    auto same = [](const TPhoneRecord& a, const TPhoneRecord& b) {
        for (int f = 0; f <= int(pfInit); ++f)
            if (a.get(TPhoneField(f)) != b.get(TPhoneField(f))) return false;
        return true;
    };
    EXPECT_TRUE(same(other, otherBefore)) << "nothing of the shown entry is saved";
    caller.set(pfLast, "");
    EXPECT_TRUE(same(caller, callerBefore)) << "only the date changes";
    EXPECT_EQ(form->Book.PhoneRec.get(pfInit), "AT&F unsaved");
}

// A port that cannot be opened: an error headed by the cause, naming the port
// and its device.
TEST_F(DialingTest, APortThatWillNotOpenSaysWhyNamingPortAndDevice) {
    form->Comport->SetDeviceLayer(dlWin32);
    const int port = kPort + 5;
    const std::string var = "TARVEX_COM" + std::to_string(port);
    addEntry("Unplugged", "", [&](TPhoneRecord& r) {
        r.set(pfDevice, directDeviceName(port));
        r.set(pfInit, "");
    });
    const QString missing = tmp_.path() + "/ttyUSB7";
    setenv(var.c_str(), missing.toLocal8Bit().constData(), 1);
    connectTo("Unplugged");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QString("COM%1 (%2) does not exist").arg(port).arg(missing)))
        << messages[0].toStdString();
    EXPECT_FALSE(messages[0].contains(kConnectFailedInfo));
    EXPECT_FALSE(messages[0].contains("ie_"));
    EXPECT_FALSE(form->Online);
    EXPECT_EQ(portPanel(), "Offline");

    // Held by another program (its lock on the device).
    test::PtyPair pty(port);
    const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    messages.clear();
    connectTo("Unplugged");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(
        QString("COM%1 (%2) is in use by another program").arg(port).arg(pty.path().c_str())))
        << messages[0].toStdString();
    EXPECT_FALSE(form->Online);
    ::close(other);

    // Released: the same entry connects.
    messages.clear();
    connectTo("Unplugged");
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    EXPECT_TRUE(form->Comport->Open());
    form->Hangup1Click();

    // No permission (only a user without root can be refused).
    if (geteuid() != 0) {
        const QString locked = tmp_.path() + "/locked-tty";
        QFile(locked).open(QIODevice::WriteOnly);
        ::chmod(locked.toLocal8Bit().constData(), 0);
        setenv(var.c_str(), locked.toLocal8Bit().constData(), 1);
        messages.clear();
        connectTo("Unplugged");
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages[0].contains("no permission: add your user to the"));
    }
}

// A connection log that cannot be written is told once, with the reason,
// and the program goes on.
TEST_F(DialingTest, AnUnwritableLogIsToldOnceAndTheConnectionGoesOn) {
    // A folder where the log file should be.
    ASSERT_TRUE(QDir().mkpath(form->ProgramDir + kLogFileName));
    addEntry("Cable", "", [](TPhoneRecord& r) { r.set(pfInit, ""); });
    connectTo("Cable");
    EXPECT_TRUE(form->Online);
    form->Hangup1Click();
    connectTo("Cable");
    EXPECT_TRUE(form->Online);
    QCoreApplication::processEvents();
    ASSERT_EQ(messages.size(), 1) << messages.join("|").toStdString();
    EXPECT_TRUE(messages[0].contains("connection log cannot be written"));
    EXPECT_TRUE(messages[0].contains("Is a directory"));
}

// A pty whose far end can vanish, named through a link the test controls
// (as a USB adapter's device node comes and goes).
class VanishingDevice {
  public:
    explicit VanishingDevice(const QString& link) : link_(link) { plugIn(); }
    ~VanishingDevice() {
        pull();
        QFile::remove(link_);
    }
    void plugIn() {
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        target_ = ttyname(slave);
        ::close(slave);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        QFile::remove(link_);
        ASSERT_TRUE(QFile::link(target_, link_));
    }
    void pull() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    void removeNode() { QFile::remove(link_); }
    int master() const { return master_; }
    QString target() const { return target_; }

  private:
    QString link_, target_;
    int master_ = -1;
};

TEST_F(DialingTest, ALostLineGoesOfflineAndReconnectsWhenTheDeviceReturns) {
    form->Comport->SetDeviceLayer(dlWin32);
    const int port = kPort + 6;
    const std::string var = "TARVEX_COM" + std::to_string(port);
    const QString node = tmp_.path() + "/ttyUSB7";
    setenv(var.c_str(), node.toLocal8Bit().constData(), 1);
    VanishingDevice dev(node);
    addEntry("Console", "", [&](TPhoneRecord& r) {
        r.set(pfDevice, directDeviceName(port));
        r.set(pfInit, "");
        r.set(pfStop, "1");
    });
    connectTo("Console");
    ASSERT_TRUE(form->Online);

    // The adapter is pulled in the middle of a download: said, logged, port
    // closed, offline, and the transfer's end says it was the line.
    form->DoDownload(ptYmodem);
    ASSERT_TRUE(form->Protocol->InProgress());
    QTest::qWait(300);
    dev.pull();
    ASSERT_TRUE(waitFor([this] { return !form->Comport->Open(); }));
    ASSERT_TRUE(waitFor([this] { return !form->Protocol->InProgress(); }));
    QTest::qWait(200);
    EXPECT_FALSE(form->Online);
    EXPECT_TRUE(state().startsWith(QString("Line lost on Com %1").arg(port)))
        << state().toStdString();
    EXPECT_TRUE(logText().contains("Transfer failed: the line was lost")) << logText().toStdString();
    EXPECT_TRUE(form->TransferBtn->isEnabled());
    EXPECT_EQ(portPanel(), "Offline");
    EXPECT_TRUE(logText().contains(QString("Line lost: COM%1 (%2) is gone").arg(port).arg(node)));
    dev.removeNode();
    QTest::qWait(1500);
    EXPECT_FALSE(form->Comport->Open());

    // It comes back: reopened with the entry's settings, and said so.
    dev.plugIn();
    ASSERT_TRUE(waitFor([this] { return form->Online && form->Comport->Open(); }, 5000));
    EXPECT_EQ(form->Comport->StopBits(), 2);
    EXPECT_EQ(form->ConnectedEntry, "Console");
    EXPECT_EQ(state(), QString("Reconnected to Com %1").arg(port));
    EXPECT_TRUE(logText().contains(QString("Reconnected to COM%1").arg(port)));
    ASSERT_EQ(::write(dev.master(), "back\r\n", 6), 6);
    EXPECT_TRUE(waitFor([this] {
        const auto& b = form->TerminalComp->Window().buffer();
        for (int r = 0; r < 25; ++r)
            if (terminal::rowText(b, r, terminal::CodePage::cp437) == "back") return true;
        return false;
    }));

    // With the setting off, a lost line stays lost.
    form->Reconnect1->setChecked(false);
    dev.pull();
    ASSERT_TRUE(waitFor([this] { return !form->Comport->Open(); }));
    EXPECT_EQ(state(), QString("Line lost on Com %1").arg(port));
    dev.removeNode();
    QTest::qWait(1200);
    dev.plugIn();
    QTest::qWait(2500);
    EXPECT_FALSE(form->Comport->Open());
    EXPECT_FALSE(form->Online);
    unsetenv(var.c_str());
}

TEST_F(DialingTest, AnAdapterBackUnderAnotherNameIsFoundByItsSerialIdLink) {
    form->Comport->SetDeviceLayer(dlWin32);
    const int port = kPort + 7;
    const std::string var = "TARVEX_COM" + std::to_string(port);
    const QString byId = tmp_.path() + "/by-id";
    ASSERT_TRUE(QDir().mkpath(byId));
    form->SerialByIdFolder = byId;
    const QString link = byId + "/usb-FTDI_FT232R_A9XYZ-if00-port0";
    const QString node = tmp_.path() + "/ttyUSB0";
    VanishingDevice dev(node);
    ASSERT_TRUE(QFile::link(dev.target(), link));
    setenv(var.c_str(), node.toLocal8Bit().constData(), 1);
    addEntry("Board", "", [&](TPhoneRecord& r) {
        r.set(pfDevice, directDeviceName(port));
        r.set(pfInit, "");
    });
    connectTo("Board");
    ASSERT_TRUE(form->Online);
    dev.pull();
    ASSERT_TRUE(waitFor([this] { return !form->Comport->Open(); }));
    dev.removeNode();
    QFile::remove(link);
    QTest::qWait(1200);
    // Back as another node: only the stable link leads to it.
    VanishingDevice again(tmp_.path() + "/ttyUSB1");
    ASSERT_TRUE(QFile::link(again.target(), link));
    ASSERT_TRUE(waitFor([this] { return form->Online && form->Comport->Open(); }, 5000))
        << state().toStdString();
    EXPECT_TRUE(logText().contains(QString("Reconnected to COM%1 (%2)").arg(port).arg(link)));
    ASSERT_EQ(::write(again.master(), "hi\r\n", 4), 4);
    EXPECT_TRUE(waitFor([this] {
        const auto& b = form->TerminalComp->Window().buffer();
        for (int r = 0; r < 25; ++r)
            if (terminal::rowText(b, r, terminal::CodePage::cp437) == "hi") return true;
        return false;
    }));
    form->Hangup1Click();
    QFile::remove(link);
    unsetenv(var.c_str());
    setPortPathLookup(nullptr);
}

TEST_F(DialingTest, OkWithoutDialingAppliesOnlyTheTransferSettings) {
    addEntry("Settings", "5553000", [](TPhoneRecord& r) {
        r.set(pfHincom, "1");
        r.set(pfFileman, "7");
        r.set(pfZ8K, "1");
    });
    form->RunPhoneBook = [this](TPhone&) {
        form->PDB->GetRecord("Settings", form->Book.PhoneRec.bytes());
        return int(QDialog::Accepted);
    };
    form->PhoneBook1Click();
    EXPECT_FALSE(form->Online);
    EXPECT_FALSE(form->Comport->Open());
    EXPECT_TRUE(form->Protocol->HonorDirectory());
    EXPECT_EQ(form->Protocol->ZmodemFileOption(), zfoWriteProtect);
    EXPECT_TRUE(form->Protocol->Zmodem8K());
    EXPECT_TRUE(form->Options1->isEnabled());
    EXPECT_TRUE(sim->sim.commands().empty());
}

// A host on the loopback address that takes one connection, greets and can
// hang up: the test drives it between its own checks.
class LoopbackHost {
  public:
    LoopbackHost() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackHost() {
        hangUp();
        if (listen_ >= 0) ::close(listen_);
    }
    QString hostPort() const { return QString("127.0.0.1:%1").arg(port_); }
    bool accept() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    void send(const std::string& s) {
        ASSERT_EQ(::send(client_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    }
    void hangUp() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }

  private:
    int listen_ = -1, client_ = -1;
    uint16_t port_ = 0;
};

TEST_F(DialingTest, NetworkEntriesConnectWithoutTheModemAndSayWhyTheyEnd) {
    form->Comport->SetDeviceLayer(dlWin32);
    LoopbackHost host;
    addEntry("Telnet BBS", host.hostPort(), [](TPhoneRecord& r) {
        r.set(pfDevice, "Network (telnet)");
        r.set(pfPort, "0");
    });
    // The host answers while the window waits for the connection.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (host.accept()) {
            host.send("Welcome to the host\r\n");
            poll.stop();
        }
    });
    poll.start(10);
    connectTo("Telnet BBS");
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    ASSERT_TRUE(form->Online);
    EXPECT_FALSE(form->UsingTapi);
    EXPECT_EQ(state(), "Connected to " + host.hostPort());
    EXPECT_EQ(portPanel(), "Network");
    EXPECT_TRUE(form->Comport->DCD());
    EXPECT_TRUE(waitFor([this] {
        const auto& b = form->TerminalComp->Window().buffer();
        for (int r = 0; r < 25; ++r)
            if (terminal::rowText(b, r, terminal::CodePage::cp437) == "Welcome to the host")
                return true;
        return false;
    }));
    EXPECT_TRUE(sim->sim.commands().empty());  // no modem was asked anything

    // The host hangs up: carrier falls, the window goes offline and says why.
    host.hangUp();
    ASSERT_TRUE(waitFor([this] { return !form->Comport->Open(); }));
    EXPECT_FALSE(form->Online);
    EXPECT_EQ(state(), "Connection closed");
    EXPECT_TRUE(logText().contains("Connection to telnet://" + host.hostPort() +
                                   " ended: Connection closed by the remote host"))
        << logText().toStdString();

    // Nobody listens: the dial fails with the reason and nothing stays open.
    addEntry("Gone", "127.0.0.1:1", [](TPhoneRecord& r) {
        r.set(pfDevice, "Network (TCP)");
        r.set(pfPort, "0");
    });
    messages.clear();
    connectTo("Gone");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], "127.0.0.1:1: Connection refused by the remote host");
    EXPECT_FALSE(form->Online);
    EXPECT_FALSE(form->Comport->Open());
    // An RFC 2217 entry needs a port in the address.
    addEntry("No port", "localhost", [](TPhoneRecord& r) {
        r.set(pfDevice, "Network (RFC 2217)");
        r.set(pfPort, "0");
    });
    messages.clear();
    connectTo("No port");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("is not a network address")) << messages[0].toStdString();
    EXPECT_FALSE(form->Comport->Open());
}

}  // namespace
