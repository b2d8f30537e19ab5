// The main window's scripts: a phone entry's start-up script run after the
// simulated modem connects (the host behind it echoes), the picker's Check,
// Run and its refusals, the editor's Save, Check with the bad line selected,
// and Stop.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextCursor>

#include <functional>
#include <memory>

#include "app/dialprogress.h"
#include "app/messagebridge.h"
#include "app/phonebook.h"
#include "app/scriptwindows.h"
#include "app_fixture.h"
#include "engine/memory_device.h"
#include "modem/modem_fixture.h"

using namespace tvx;
using namespace tvx::app;

namespace {

constexpr int kPort = 45;

class ScriptWindowTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        platform::setMainThread();
        installLinuxDevice();
        bindMessageQueueToQt();
        // Creates the simulator on kPort before the form is built, then replaces each of the
        // form's message, script-hook and file dialogs with lambdas. The message hooks append
        // their text to messages, so tests read what would have been shown instead of waiting on
        // modal boxes.
        QDir().mkpath(programDir());
        sim = std::make_unique<test::SimOnMemory>(kPort);
        form = std::make_unique<TMainform>(resolveProgramDir());
        form->Comport->SetDeviceLayer(dlOther);
        // The port uses the dlOther layer, and opening it installs the in-memory device.
        form->Comport->InstallDeviceLayer = [] { memdev::installMemoryDevice(); };
        form->ShowMessage = [this](const QString& t) { messages << t; };
        form->ShowInformation = [this](const QString& t) { messages << t; };
        auto note = [this](QWidget*, const QString& t) { messages << t; };
        form->ScriptHooks.Information = note;
        form->ScriptHooks.Warning = note;
        form->ScriptHooks.Error = note;
        // Stands in for the save dialog and returns whatever path the test put in saveAs, which is
        // empty until a test sets it.
        form->ScriptHooks.SaveFile = [this](QWidget*, const QString&) { return saveAs; };
        // Stands in for the phone book dialog: it loads the record named "Host" from PDB into
        // Book.PhoneRec, marks it selected, asks for a dial and reports Accepted.
        form->RunPhoneBook = [this](TPhone&) {
            form->PDB->GetRecord("Host", form->Book.PhoneRec.bytes());
            form->Book.SelectedEntry = "Host";
            form->Book.DialRequested = true;
            return int(QDialog::Accepted);
        };
        // Limits dialing to a single try.
        form->Dialer->MaxDialTries = 1;
    }
    void TearDown() override {
        // Hangs up if the form is still online or the port is open, then releases form before sim,
        // the reverse of their creation order, and clears the dialer's progress window.
        if (form->Online || form->Comport->Open()) form->Hangup1Click();
        form.reset();
        sim.reset();
        TTvxDialerDialog::SetProgressWindow(nullptr);
        unbindMessageQueueFromQt();
        AppTest::TearDown();
    }
    // Writes the bytes unchanged into the test's temporary directory and returns the full path.
    QString writeScript(const QString& name, const QByteArray& text) {
        const QString path = tmp_.path() + "/" + name;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return path;
    }
    // Polls cond, handling events for at most 20 ms per pass, until it holds or ms (15 s by
    // default) have passed. The result is cond's final value, so a condition that turns true at
    // the very end still counts.
    bool waitFor(std::function<bool()> cond, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (!cond() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return cond();
    }
    QString panel(TStatusBar::Panel p) const { return form->Statusbar1->panelText(p); }

    std::unique_ptr<test::SimOnMemory> sim;
    std::unique_ptr<TMainform> form;
    QStringList messages;
    QString saveAs;
};

TEST_F(ScriptWindowTest, StartupScriptOfADialedEntryRunsAfterTheConnection) {
    const QString script = writeScript("logon.scr",
                                       "; the host behind the modem echoes what it gets\n"
                                       "; (the pause, 27 ticks, keeps the script running long enough\n"
                                       "; for the test to see it run: without it the script\n"
                                       "; can start and finish inside the window's own wait\n"
                                       "; for the modem's answer to its initialisation)\n"
                                       "DELAY 27\n"
                                       "SEND 'hello host^M'\n"
                                       "WAIT 'HELLO HOST' 182\n"
                                       "IF TIMEOUT Bad\n"
                                       "DISPLAY 'logged on'\n"
                                       "GOTO End\n"
                                       ":Bad\n"
                                       "DISPLAY 'no echo'\n"
                                       ":End\n");
    // The entry runs script on connect. Its port field keeps only the first character of "45",
    // that is "4", while pfDevice names port 45 in full.
    TPhoneRecord r;
    setNewEntryDefaults(r);
    r.set(pfName, "Host");
    r.set(pfPhone, "5551234");
    r.set(pfDevice, directDeviceName(kPort));
    r.set(pfPort, QString::number(kPort).left(1));
    r.set(pfScript, script);
    form->PDB->AddRecord(r.bytes());
    // Goes through the RunPhoneBook hook, which selects "Host" and requests the dial.
    form->PhoneBook1Click();
    // The state panel should read "Running Script" while the script runs and "Script complete"
    // after it ends. No hook may have received a message, and the log file in ProgramDir must
    // record "Script finished".
    ASSERT_TRUE(waitFor([this] { return form->ScriptRunning; }))
        << messages.join("|").toStdString();
    EXPECT_EQ(panel(TStatusBar::kStatePanel), "Running Script");
    ASSERT_TRUE(waitFor([this] { return !form->ScriptRunning; }));
    EXPECT_EQ(panel(TStatusBar::kStatePanel), "Script complete");
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    QFile log(form->ProgramDir + kLogFileName);
    log.open(QIODevice::ReadOnly);
    EXPECT_TRUE(QString::fromLocal8Bit(log.readAll()).contains("Script finished"));
    // DISPLAY wrote into the terminal.
    EXPECT_EQ(form->Scr1->LastResult(), 1);
}

TEST_F(ScriptWindowTest, PickerChecksRefusesAndRunsAndStopCancels) {
    const QString good = writeScript("good.scr", "DELAY 1000\n");
    const QString bad = writeScript("bad.scr", "DISPLAY ok\nFROB\n");
    TScrDialog* shown = nullptr;
    std::function<void(TScrDialog&)> work;
    // Shows the picker, checks that Edit1 starts empty, then runs the current work, which each
    // stage of the test swaps out.
    form->RunScriptPicker = [&](TScrDialog& p) {
        shown = &p;
        p.show();
        EXPECT_TRUE(p.Edit1->text().isEmpty());
        work(p);
    };
    // Check: a bad script, a missing one, a good one.
    work = [&](TScrDialog& p) {
        p.Edit1->setText(bad);
        p.SpeedButton3->click();
        p.Edit1->setText(tmp_.path() + "/none.scr");
        p.SpeedButton3->click();
        p.Edit1->setText(good);
        p.SpeedButton3->click();
        p.CancelBtn->click();
    };
    form->Run1Click();
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages[0], "Error in line number 2 - Not a valid script command   Script Aborting");
    EXPECT_EQ(messages[1], kScriptMissing);
    EXPECT_EQ(messages[2], kScriptOk);
    messages.clear();

    // OK runs it: "Running Script" in the second panel. Its DELAY needs the
    // port open.
    form->Comport->SetComNumber(kPort);
    // Opens the port on kPort, the same port the simulator was built on.
    form->Comport->SetOpen(true);
    work = [&](TScrDialog& p) {
        p.Edit1->setText(good);
        p.OKBtn->click();
    };
    form->Run1Click();
    // Run1Click returns while the script is still running, because DELAY 1000 is still counting.
    // Unlike the dial test, the text goes to the port panel.
    EXPECT_TRUE(form->ScriptRunning);
    EXPECT_TRUE(form->Scr1->Running());
    EXPECT_EQ(panel(TStatusBar::kPortPanel), "Running Script");
    // Check while it runs is refused and leaves Scr1 alone.
    work = [&](TScrDialog& p) {
        p.Edit1->setText(bad);
        p.SpeedButton3->click();
        p.CancelBtn->click();
    };
    form->Run1Click();
    // The only message is kScriptWait, and Scr1 still holds good.scr rather than the bad file.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], kScriptWait);
    EXPECT_EQ(form->Scr1->ScriptFile(), good.toStdString());

    // Stop clears both the form's flag and Scr1's running state, and writes the cancel text into
    // the state panel.
    form->Stop1Click();
    EXPECT_FALSE(form->ScriptRunning);
    EXPECT_FALSE(form->Scr1->Running());
    EXPECT_EQ(panel(TStatusBar::kStatePanel), "Script has been canceled");
    // Stop with nothing running still says so.
    form->Statusbar1->setPanelText(TStatusBar::kStatePanel, "");
    form->Stop1Click();
    EXPECT_EQ(panel(TStatusBar::kStatePanel), "Script has been canceled");
}

TEST_F(ScriptWindowTest, EditorSavesChecksAndSelectsTheBadLine) {
    // Bitbtn2 starts a new script, so the typed text is unsaved. Checkit therefore gets its path
    // from the SaveFile hook (saveAs) and writes the file before checking it.
    Tscredit editor(form.get(), form->ScriptHooks);
    editor.show();
    saveAs = tmp_.path() + "/new.scr";
    editor.Bitbtn2->click();  // New
    // Typed in: the memo has changes.
    editor.Memo1->insertPlainText("SEND 'ATZ^M'\nWAIT OK 18\nWAIT OK\nDISPLAY done\n");
    editor.Checkit->click();  // saves first, then checks
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0],
              "Error in line number 3 - \nBad format for second parameter\ror second parameter "
              "missing");
    EXPECT_EQ(editor.Memo1->textCursor().selectedText(), "WAIT OK");
    QFile f(saveAs);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().startsWith("SEND 'ATZ^M'\n"));
    messages.clear();
    // Replaces the whole memo with the two valid lines. The check passes, and the editor keeps
    // saveAs as its file name.
    editor.Memo1->selectAll();
    editor.Memo1->insertPlainText("SEND 'ATZ^M'\nWAIT OK 18\n");
    editor.Checkit->click();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], kScriptOk);
    EXPECT_EQ(editor.fileName(), saveAs);
    // Done takes the file; a fresh editor loads it.
    editor.BitBtn4->click();
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    // A second editor reads back exactly the two-line text, which shows that the second Check
    // saved the file again.
    Tscredit again(form.get(), form->ScriptHooks);
    ASSERT_TRUE(again.loadFile(saveAs));
    EXPECT_EQ(again.Memo1->toPlainText(), "SEND 'ATZ^M'\nWAIT OK 18\n");
}

}  // namespace
