// The main window's scripts: "Run" (the picker), "Edit" (the editor), "Stop",
// the start-up script of a phone entry, and the end of a script in Scr1.
#include <QFileInfo>

#include "app/mainform.h"
#include "app/scriptwindows.h"

namespace tvx::app {

// Must run before runScript, Run1Click and Stop1Click, since they all use Scr1. It also sets the
// editor and picker runners and the phone entry's links.
void TMainform::createScript() {
    Scr1 = new tvx::TTvxScript(&Components);
    Scr1->Name = "Scr1";
    Scr1->SetComPort(Comport);
    Scr1->SetProtocol(Protocol);
    Scr1->SetTerminal(TerminalComp);
    // Clearing ScriptRunning here is what lets runScript accept the next script.
    Scr1->OnScriptFinish = [this](tvx::TTvxCustomScript*, int32_t) {
        logLine("Script finished");
        ScriptRunning = false;
        Statusbar1->setPanelText(TStatusBar::kStatePanel, "Script complete");
    };
    Scr1->OnScriptLog = [this](tvx::TTvxCustomScript*, const std::string& text) {
        logLine(QString::fromStdString(text));
    };
    // Returns the editor's file name only when it closes accepted; Done always accepts, so even an
    // unsaved new text gives its (empty) name.
    RunScriptEditor = [this](QWidget* parent, const QString& path) {
        Tscredit editor(parent, ScriptHooks);
        editor.ShowHelp = [this] { Help1Click(); };
        if (!path.isEmpty() && QFileInfo(path).isFile()) editor.loadFile(path);
        return editor.exec() == QDialog::Accepted ? editor.fileName() : QString();
    };
    RunScriptPicker = [](TScrDialog& picker) { picker.exec(); };
    // The phone entry's "New" and "Edit" open the same editor.
    PhoneLinks.NewScript = [this](QWidget* parent) { return RunScriptEditor(parent, QString()); };
    PhoneLinks.EditScript = [this](QWidget* parent, const QString& path) {
        RunScriptEditor(parent, path);
    };
}

bool TMainform::runScript(const QString& path, TStatusBar::Panel panel) {
    // Both the flag and the engine are checked, so a script started elsewhere also blocks a new
    // one.
    if (ScriptRunning || Scr1->Running()) {
        ScriptHooks.Information(this, kScriptWait);
        return false;
    }
    // When loading or preparing fails, ScriptRunning stays false and the status bar is left
    // unchanged.
    try {
        Scr1->SetScriptFile(path.toStdString());
        Scr1->PrepareScript();
    } catch (const tvx::Eerror&) {
        ShowMessage(scriptErrorLine(*Scr1) + QString::fromStdString(Scr1->ErrDesc()) +
                    "   Script Aborting");
        return false;
    }
    Statusbar1->setPanelText(panel, "Running Script");
    // Set before StartScript: a script that ends at once runs OnScriptFinish inside the call,
    // which then clears the flag again.
    ScriptRunning = true;
    Scr1->StartScript();  // a script that never waits has finished already
    return true;
}

void TMainform::Run1Click() {
    TScriptLinks links;
    links.Scr1 = Scr1;
    links.ScriptRunning = &ScriptRunning;
    // Scripts started from the picker report on the port panel.
    links.Run = [this](const QString& path) { return runScript(path, TStatusBar::kPortPanel); };
    links.Edit = [this](QWidget* parent, const QString& path) { RunScriptEditor(parent, path); };
    TScrDialog picker(this, links, ScriptHooks);
    RunScriptPicker(picker);
}

void TMainform::Edit1Click() {
    RunScriptEditor(this, Book.PhoneRec.get(pfScript));
}

void TMainform::Stop1Click() {
    Scr1->CancelScript();
    ScriptRunning = false;
    Statusbar1->setPanelText(TStatusBar::kStatePanel, "Script has been canceled");
}

}  // namespace tvx::app
