// The main window's connect and hang-up flow: phone book entries dialed and
// answered through the simulated modem on an in-memory line (which carries
// carrier and ring), the entry's settings applied to the port and protocol,
// the status bar, the lights and the connection log.
#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <functional>
#include <memory>

#include "app/dialprogress.h"
#include "app/messagebridge.h"
#include "app/phonebook.h"
#include "app_fixture.h"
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
        << commandList() << "\n" << logText().toStdString() << messages.join("|").toStdString();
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
    for (const char* line : {"Direct connected to comport 44", "Initialized the modem",
                             "Begin dialing", "Got line speed at 14400", "Got data compression",
                             "Got error correction"})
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
    EXPECT_TRUE(waitFor([this] { return logText().contains("Set direct connect autoanswer mode"); }))
        << logText().toStdString();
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

TEST_F(DialingTest, ModemThatNeverAnswersOrRefusesTheInitIsLoggedAndTheFlowGoesOn) {
    // Nothing answers on this line at all.
    auto silent = memdev::createLine(kPort + 2);
    addEntry("Dead modem", "", [](TPhoneRecord& r) {
        r.set(pfDevice, directDeviceName(kPort + 2));
    });
    form->Modem->SetCmdTimeout(18);
    connectTo("Dead modem");
    EXPECT_TRUE(logText().contains("The modem did not answer the initialisation command"));
    EXPECT_TRUE(form->Online);
    form->Hangup1Click();
    EXPECT_FALSE(form->Comport->Open());

    // A modem that refuses the command.
    addEntry("Odd init", "", [](TPhoneRecord& r) { r.set(pfInit, "ATY7"); });
    connectTo("Odd init");
    EXPECT_TRUE(logText().contains("The modem refused the initialisation command"));
}

TEST_F(DialingTest, FailedDialLeavesThePortForHangupToClose) {
    addEntry("Busy line", "5552000");
    sim->sim.setOutcome("5552000", modem::DialOutcome::Busy);
    form->Dialer->MaxDialTries = 1;
    connectTo("Busy line");
    EXPECT_TRUE(waitFor([this] { return !form->Online; }));
    EXPECT_TRUE(form->Comport->Open());
    form->Hangup1Click();
    EXPECT_FALSE(form->Comport->Open());
    EXPECT_TRUE(logText().contains("Comport is now closed"));
}

TEST_F(DialingTest, AConnectThatFailsSaysWhy) {
    addEntry("Nowhere", "1", [](TPhoneRecord& r) {
        // A port with no device behind it.
        r.set(pfDevice, directDeviceName(kPort + 1));
    });
    connectTo("Nowhere");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(kConnectFailedInfo)) << messages[0].toStdString();
    EXPECT_GT(messages[0].size(), QString(kConnectFailedInfo).size() + 4);
    EXPECT_FALSE(form->Comport->Open());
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

}  // namespace
