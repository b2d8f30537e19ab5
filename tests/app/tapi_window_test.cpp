// Telephony lines in the window: a line set up under "Lines…" whose device is
// a pty running the simulated modem, a phone-book entry on it dialed and
// answered through the line device, with the "Call Progress" window, the
// status bar and both logs.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "app/linedevices.h"
#include "app/messagebridge.h"
#include "app/phonebook.h"
#include "app_fixture.h"
#include "engine/engine_fixture.h"
#include "modem/modem_fixture.h"
#include "terminal/screentext.h"

using namespace tvx;
using namespace tvx::app;

namespace {

// Counts this process's descriptors whose /proc/self/fd link names path, proving the device was
// closed. readlink does not write a terminating NUL, so the zeroed buffer with one byte held back
// keeps the link a C string; "." and ".." fail readlink and are not counted.
int openCount(const std::string& path) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        char link[512] = {};
        const std::string p = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(p.c_str(), link, sizeof link - 1) > 0 && path == link) ++n;
    }
    closedir(d);
    return n;
}

class TapiWindowTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        platform::setMainThread();
        installLinuxDevice();
        bindMessageQueueToQt();
        QDir().mkpath(programDir());
        // openpty gives a master/slave pair; the slave is closed at once and only its name kept,
        // so the form opens the device by path like a real port while the simulated modem works
        // the master.
        int slave = -1;
        char name[128] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);
        device = name;
        sim = std::make_unique<modem::SimModem>(modem::makeFdLine(master), modem::makeEchoHost,
                                                test::fastScript());
        // The simulated modem is already running when the form is built.
        sim->start();
        makeForm();
    }
    void makeForm() {
        form = std::make_unique<TMainform>(resolveProgramDir());
        // Every message kind lands in messages, so tests inspect the text instead of showing
        // boxes.
        form->ShowMessage = [this](const QString& t) { messages << t; };
        form->ShowInformation = [this](const QString& t) { messages << t; };
        form->ShowError = [this](const QString& t) { messages << t; };
        // Stands in for the phone book window: loads the entry named by request and marks it for
        // answering if pfAA is set, otherwise for dialing. With an empty request nothing is
        // selected, yet it still reports Accepted.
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
    }
    void TearDown() override {
        // Hangs up first if still online or open, so nothing holds the pty when it goes away.
        if (form && (form->Online || form->Comport->Open())) form->Hangup1Click();
        form.reset();
        // Order matters: the form goes before the modem stops, and the modem stops before the
        // master it reads and writes is closed.
        sim->stop();
        sim.reset();
        ::close(master);
        unbindMessageQueueFromQt();
        AppTest::TearDown();
    }

    // Sets a line up through "Lines…" and its "Line" window, as a user does.
    void addLine(const QString& name, const QString& init = "ATZ") {
        // Fills the Line window's fields and accepts it; returns true only if the dialog took the
        // accept.
        form->RunLineDialog = [&](TLineConfigDialog& d) {
            d.NameEdit->setText(name);
            d.DeviceCombo->setEditText(QString::fromStdString(device));
            d.InitEdit->setText(init);
            d.accept();
            return d.result() == QDialog::Accepted;
        };
        // The Lines window adds one line, which opens the Line window hook above.
        form->RunLinesDialog = [](TLinesDialog& d) {
            d.AddBtnClick();
            return int(QDialog::Accepted);
        };
        form->Lines1Click();
    }
    void addEntry(const QString& name, const QString& phone, const QString& line, bool answer) {
        TPhoneRecord r;
        setNewEntryDefaults(r);
        r.set(pfName, name);
        r.set(pfPhone, phone);
        r.set(pfDevice, line);
        r.set(pfPort, "0");
        if (answer) r.set(pfAA, "1");
        form->PDB->AddRecord(r.bytes());
    }
    // Pumps the Qt event loop in waits of up to 20 ms until cond holds or ms passes, then checks
    // cond once more so a condition met on the last pass still counts.
    bool waitFor(std::function<bool()> cond, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!cond() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return cond();
    }
    // A missing file yields empty text, since readAll on an unopened file reads nothing.
    QString readText(const QString& file) const {
        QFile f(form->ProgramDir + file);
        f.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(f.readAll());
    }
    QString state() const { return form->Statusbar1->panelText(TStatusBar::kStatePanel); }
    // Non-empty status lines of Call Progress, in display order.
    QStringList progressLines() const {
        QStringList out;
        for (QLabel* l : form->TapiDisplay->dpStat)
            if (!l->text().isEmpty()) out << l->text();
        return out;
    }

    int master = -1;
    std::string device;
    std::unique_ptr<modem::SimModem> sim;
    std::unique_ptr<TMainform> form;
    QString request;
    QStringList messages;
};

TEST_F(TapiWindowTest, LinesAreSetUpKeptAndListedBeforeThePorts) {
    // With no line the list holds the direct ports only, and a line entry
    // says there is none.
    for (const QString& d : phoneDeviceList(form->PhoneLinks.Line))
        EXPECT_TRUE(d.startsWith("Direct to ") || networkDeviceNames().contains(d))
            << d.toStdString();
    // The entry names a line that does not exist while no line is set up.
    addEntry("Nowhere", "1", "Old modem", false);
    request = "Nowhere";
    form->PhoneBook1Click();
    EXPECT_TRUE(messages.join("|").contains(kNoLineDevices));
    EXPECT_FALSE(form->Online);

    // A name the phone book would take for a direct port is refused.
    form->RunLineDialog = [&](TLineConfigDialog& d) {
        d.NameEdit->setText("Direct modem");
        d.DeviceCombo->setEditText(QString::fromStdString(device));
        d.accept();
        // After accept the problem label is filled and the dialog is not accepted, so returning
        // false adds no line, as the Lines hook then checks.
        EXPECT_FALSE(d.ProblemLabel->text().isEmpty());
        return d.result() == QDialog::Accepted;
    };
    form->RunLinesDialog = [](TLinesDialog& d) {
        d.AddBtnClick();
        EXPECT_EQ(d.lines().size(), 0u);
        return int(QDialog::Accepted);
    };
    form->Lines1Click();
    EXPECT_TRUE(form->LineSet->lines().empty());

    addLine("Sim modem");
    const QStringList devices = phoneDeviceList(form->PhoneLinks.Line);
    ASSERT_FALSE(devices.isEmpty());
    // Lines are listed before the direct ports.
    EXPECT_EQ(devices.front(), "Sim modem");
    // Kept in the settings: a new window finds it again.
    form.reset();
    makeForm();
    ASSERT_EQ(form->LineSet->lines().size(), 1u);
    EXPECT_EQ(form->LineSet->lines()[0].Device, device);
    EXPECT_EQ(form->LineSet->lines()[0].InitCmd, "ATZ");
    // And removed through the same window.
    form->RunLinesDialog = [](TLinesDialog& d) {
        d.LineList->setCurrentRow(0);
        d.RemoveBtnClick();
        return int(QDialog::Accepted);
    };
    form->Lines1Click();
    EXPECT_TRUE(form->LineSet->lines().empty());
    // Adding, reloading and removing the line never opened the pty.
    EXPECT_EQ(openCount(device), 0) << "setting lines up opens no device";
}

TEST_F(TapiWindowTest, AnEntryOnALineIsDialedAndAnswered) {
    addLine("Sim modem");
    addEntry("BBS", "5551234", "Sim modem", false);
    addEntry("Callers", "", "Sim modem", true);
    // Two attempts, which Call Progress shows as the total.
    form->Pending.TapiMaxAttempts = 2;

    request = "BBS";
    form->PhoneBook1Click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    // Call Progress appears asynchronously, so the test waits for it.
    ASSERT_TRUE(waitFor([&] { return form->TapiDisplay->isVisible(); }));
    EXPECT_EQ(form->TapiDisplay->windowTitle(), "Call Progress");
    EXPECT_EQ(form->TapiDisplay->dpHeading->text(), "Dialing:");
    EXPECT_EQ(form->TapiDisplay->dpDialing->text(), "5551234");
    EXPECT_EQ(form->TapiDisplay->dpUsing->text(), "Sim modem");
    EXPECT_EQ(form->TapiDisplay->dpAttempt->text(), "1");
    EXPECT_EQ(form->TapiDisplay->dpTotalAttempts->text(), "2");
    ASSERT_TRUE(waitFor([&] { return form->Online && form->Comport->Open(); }));
    // The window closes on connection but keeps its lines, so progressLines still finds
    // "Connected!".
    EXPECT_FALSE(form->TapiDisplay->isVisible());
    EXPECT_TRUE(progressLines().contains("Connected!"));
    EXPECT_EQ(state(), "Connected to BBS");
    EXPECT_TRUE(form->Terminal->Active());
    EXPECT_TRUE(sim->waitCommand("DT5551234", 100));
    // The modem records commands without the AT prefix, so the line's ATZ appears as "Z" and the
    // dial as "DT5551234".
    EXPECT_EQ(sim->commands().front(), "Z") << "the line's init command goes first";
    // The terminal talks to the host behind the modem.
    form->Comport->PutString("echo me");
    ASSERT_TRUE(waitFor([&] {
        const auto& b = form->TerminalComp->Window().buffer();
        return terminal::rowText(b, b.cursorRow, terminal::CodePage::cp437).find("echo me") !=
               std::string::npos;
    }));

    form->Hangup1Click();
    EXPECT_FALSE(form->Online);
    EXPECT_FALSE(form->Comport->Open());
    EXPECT_EQ(openCount(device), 0) << "nothing stays open after Hangup";
    EXPECT_TRUE(waitFor([&] { return !sim->connected(); }, 3000));
    EXPECT_EQ(form->Tapi1->State(), tsIdle);

    request = "Callers";
    // An auto-answer entry goes online at once, before any call.
    form->PhoneBook1Click();
    EXPECT_TRUE(form->Online);
    EXPECT_EQ(state(), "Auto Answer mode");
    // The line listens once the modem took its init command again.
    ASSERT_TRUE(waitFor([&] {
        const auto c = sim->commands();
        return std::count(c.begin(), c.end(), "Z") == 2;
    }));
    QTest::qWait(300);
    sim->incomingCall(6);
    ASSERT_TRUE(waitFor([&] { return form->Tapi1->State() == tsConnected; }));
    EXPECT_TRUE(form->Online);
    EXPECT_TRUE(form->Comport->Open());
    EXPECT_EQ(form->TapiDisplay->dpHeading->text(), "Answering:");
    EXPECT_EQ(progressLines().count("Ringing"), 2);
    EXPECT_EQ(state(), "Connected to Callers");
    form->Hangup1Click();
    EXPECT_FALSE(form->Comport->Open());
    EXPECT_EQ(openCount(device), 0);

    const QString log = readText(kLogFileName);
    for (const char* line :
         {"tapi dialing 5551234", "Closing tapi port", "Set tapi autoanswer mode"})
        EXPECT_TRUE(log.contains(line)) << line;
    QStringList history;
    // Each history line is cut after its first " : " so only the event text remains; lines without
    // it, the blank separators, are kept whole, and the final "" comes from splitting the trailing
    // newline.
    for (const QString& l : readText(tvx::kTapiHistoryName).split('\n')) {
        const qsizetype at = l.indexOf(" : ");
        history << (at < 0 ? l : l.mid(at + 3));
    }
    EXPECT_EQ(history,
              (QStringList{"call started", "  dialing 5551234", "  connected", "  dropped",
                           "call finished", "", "call started", "  accepting", "  answering",
                           "  connected", "  dropped", "call finished", "", ""}));
}

TEST_F(TapiWindowTest, CancelInCallProgressGivesTheDeviceBack) {
    // Empty init, so no init command is sent.
    addLine("Sim modem", "");
    addEntry("Busy", "777", "Sim modem", false);
    // A busy outcome with three attempts and a 60 wait keeps the call in tsWaitRetry long enough
    // for the checks and the cancel.
    sim->setOutcome("777", modem::DialOutcome::Busy);
    form->Pending.TapiMaxAttempts = 3;
    form->Pending.TapiRetryWait = 60;
    request = "Busy";
    form->PhoneBook1Click();
    ASSERT_TRUE(waitFor([&] { return form->Tapi1->State() == tsWaitRetry; }));
    EXPECT_TRUE(form->TapiDisplay->isVisible());
    EXPECT_TRUE(progressLines().contains("Called number is busy"));
    EXPECT_TRUE(waitFor([&] {
        return progressLines().join("|").contains("Waiting for next retry...[elapsed seconds:");
    }));
    // A second dial while the first waits is refused.
    form->PhoneBook1Click();
    EXPECT_TRUE(messages.contains(kOnlineWarning));
    QTest::mouseClick(form->TapiDisplay->dpCancel, Qt::LeftButton);
    EXPECT_EQ(form->Tapi1->State(), tsIdle);
    EXPECT_FALSE(form->TapiDisplay->isVisible());
    EXPECT_FALSE(form->Online);
    EXPECT_EQ(openCount(device), 0);
    // And the next call goes out at once.
    sim->setOutcome("777", modem::DialOutcome::Connect);
    form->PhoneBook1Click();
    ASSERT_TRUE(waitFor([&] { return form->Online && form->Comport->Open(); }));
    form->Hangup1Click();
    EXPECT_EQ(openCount(device), 0);
}

TEST_F(TapiWindowTest, EntriesFollowARenamedLineAndRemovingALineInUseAsks) {
    addLine("Sim modem");
    addLine("Spare");
    addEntry("BBS", "5551234", "Sim modem", false);
    addEntry("Club", "5559999", "Sim modem", false);
    addEntry("Elsewhere", "1", "Spare", false);
    // Reads an entry's stored line name from the phone book database.
    const auto deviceOf = [&](const char* name) {
        TPhoneRecord r;
        form->PDB->GetRecord(name, r.bytes());
        return r.getStd(pfDevice);
    };
    // Renamed under "Lines…": the entries on it go along, the others stay.
    form->RunLineDialog = [](TLineConfigDialog& d) {
        d.NameEdit->setText("Office modem");
        d.accept();
        return d.result() == QDialog::Accepted;
    };
    form->RunLinesDialog = [](TLinesDialog& d) {
        // Row 0 is "Sim modem", the first line added.
        d.LineList->setCurrentRow(0);
        d.EditBtnClick();
        return int(QDialog::Accepted);
    };
    form->Lines1Click();
    EXPECT_EQ(deviceOf("BBS"), "Office modem");
    EXPECT_EQ(deviceOf("Club"), "Office modem");
    EXPECT_EQ(deviceOf("Elsewhere"), "Spare");
    request = "BBS";
    form->PhoneBook1Click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    ASSERT_TRUE(waitFor([&] { return form->Online && form->Comport->Open(); }));
    EXPECT_TRUE(sim->waitCommand("DT5551234", 100));
    form->Hangup1Click();

    // Renamed from an entry's "Configure": the entry being edited shows the
    // new name, and the stored entries follow.
    form->PDB->GetRecord("BBS", form->Book.PhoneRec.bytes());
    {
        // The editor opens on the entry loaded into Book.PhoneRec; BitBtn1Click opens the Line
        // window for its line, and the editor is destroyed at the end of the scope.
        TPhoneNum editor(form->Book, form->PhoneLinks, TPhoneNumMode::Properties, form.get());
        ASSERT_EQ(editor.PortComboBox->currentText(), "Office modem");
        form->RunLineDialog = [](TLineConfigDialog& d) {
            d.NameEdit->setText("Desk modem");
            d.accept();
            return d.result() == QDialog::Accepted;
        };
        editor.BitBtn1Click();
        EXPECT_EQ(editor.PortComboBox->currentText(), "Desk modem");
        EXPECT_EQ(form->Book.PhoneRec.get(pfDevice), "Desk modem");
    }
    EXPECT_EQ(form->LineSet->lines()[0].Name, "Desk modem");
    EXPECT_EQ(deviceOf("Club"), "Desk modem");

    // Removing a line that entries use asks first, naming them; "No" keeps it.
    QStringList asked;
    bool answer = false;
    // answer is captured by reference, so setting it to true later changes the next run's reply.
    form->AskYesNo = [&](const QString& text) {
        asked << text;
        return answer;
    };
    form->RunLinesDialog = [](TLinesDialog& d) {
        d.LineList->setCurrentRow(0);
        d.RemoveBtnClick();
        return int(QDialog::Accepted);
    };
    // With answer false the question is asked once, naming the line in quotes and both entries on
    // it, and both lines remain.
    form->Lines1Click();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].contains("\"Desk modem\"") && asked[0].contains("BBS") &&
                asked[0].contains("Club"))
        << asked[0].toStdString();
    EXPECT_EQ(form->LineSet->lines().size(), 2u);
    answer = true;
    // The same Lines hook runs again, now answered yes, and removes row 0.
    form->Lines1Click();
    ASSERT_EQ(form->LineSet->lines().size(), 1u);
    EXPECT_EQ(form->LineSet->lines()[0].Name, "Spare");
    // A line nobody uses goes without a question.
    asked.clear();
    // The new line lands in row 1 after "Spare" and is removed again; no entry uses it.
    form->RunLinesDialog = [](TLinesDialog& d) {
        d.AddBtnClick();
        d.LineList->setCurrentRow(1);
        d.RemoveBtnClick();
        return int(QDialog::Accepted);
    };
    form->RunLineDialog = [&](TLineConfigDialog& d) {
        d.NameEdit->setText("Unused");
        d.DeviceCombo->setEditText(QString::fromStdString(device));
        d.accept();
        return d.result() == QDialog::Accepted;
    };
    form->Lines1Click();
    EXPECT_TRUE(asked.isEmpty());

    // An entry whose line is gone says so when dialed, and nothing opens.
    messages.clear();
    // "Club" still names "Desk modem", which no longer exists.
    request = "Club";
    form->PhoneBook1Click();
    EXPECT_FALSE(form->Online);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("\"Desk modem\", which is not set up"))
        << messages[0].toStdString();
    EXPECT_EQ(form->Tapi1->State(), tsIdle);
    EXPECT_EQ(openCount(device), 0);
}

}  // namespace
