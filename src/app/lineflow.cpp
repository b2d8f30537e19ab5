// The main window's side of the telephony lines: the line device Tapi1 with
// its status, call history and "Call Progress" window; the lines kept in the
// settings; the "Lines…" command; and the reactions to the device's events.
//
// Threads: main thread only (the lines deliver their messages there).
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>

#include "app/mainform.h"
#include "app/settingsstore.h"

namespace tvx::app {

namespace {

constexpr const char* kLinesGroup = "Lines";
constexpr const char* kLineName = "Name";
constexpr const char* kLineDevice = "Device";
constexpr const char* kLineInit = "Init";
constexpr const char* kLinePrefix = "DialPrefix";

QSettings* linesSettings() {
    return new QSettings(QSettings::NativeFormat, QSettings::UserScope, kRegCompany,
                         kRegApplication);
}

std::vector<tvx::telephony::LineConfig> readLines() {
    std::unique_ptr<QSettings> s(linesSettings());
    std::vector<tvx::telephony::LineConfig> out;
    const int n = s->beginReadArray(kLinesGroup);
    for (int i = 0; i < n; ++i) {
        s->setArrayIndex(i);
        tvx::telephony::LineConfig c;
        c.Name = s->value(kLineName).toString().toStdString();
        c.Device = s->value(kLineDevice).toString().toStdString();
        c.InitCmd = s->value(kLineInit).toString().toStdString();
        c.DialPrefix = s->value(kLinePrefix, "ATDT").toString().toStdString();
        // A damaged entry (no name, or a name the phone book would take for
        // a direct port) is left out rather than offered.
        if (lineConfigProblem(c, out, -1).isEmpty()) out.push_back(c);
    }
    s->endArray();
    return out;
}

}  // namespace

void TMainform::createLineDevice() {
    TapiStatus = new tvx::TTvxTapiStatus(&Components);
    TapiStatus->Name = "TapiStatus";
    TapiLog1 = new tvx::TTvxTapiLog(&Components);
    TapiLog1->Name = "TapiLog1";
    TapiLog1->TapiHistoryName = (ProgramDir + tvx::kTapiHistoryName).toStdString();
    Tapi1 = new tvx::TTvxTapiDevice(&Components);
    Tapi1->Name = "Tapi1";
    Tapi1->SetComPort(Comport);
    Tapi1->SetStatusDisplay(TapiStatus);
    Tapi1->SetTapiLog(TapiLog1);
    // The port stays the direct entries' until a line entry is dialed.
    Comport->TapiMode = tvx::tmOff;
    LineSet = std::make_shared<tvx::telephony::ModemLineSet>(readLines());
    LineSet->OnChanged = [this](const std::vector<tvx::telephony::LineConfig>&) { saveLines(); };
    Tapi1->SetLines(LineSet);
    TapiDisplay = new TTvxStandardTapiDisplay(*TapiStatus, *Tapi1, this);

    RunLinesDialog = [](TLinesDialog& d) { return d.exec(); };
    RunLineDialog = [](TLineConfigDialog& d) { return d.exec() == QDialog::Accepted; };
    Tapi1->OnConfigDialog = [this](tvx::telephony::LineConfig& config) {
        const auto& lines = LineSet->lines();
        int index = -1;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].Name == config.Name) index = static_cast<int>(i);
        QWidget* parent = QApplication::activeModalWidget();
        TLineConfigDialog d(config, lines, index, tvx::telephony::presentSerialDevices(),
                            parent ? parent : this);
        if (!RunLineDialog(d)) return false;
        const std::string before = config.Name;
        config = d.config();
        if (index >= 0 && config.Name != before) {
            carryEntriesToLines({{before, config.Name}});
            // The entry being edited names the line by its new name too.
            if (TapiSelected == QString::fromStdString(before))
                TapiSelected = QString::fromStdString(config.Name);
        }
        return true;
    };

    PhoneLinks.Line.SelectedDevice = &TapiSelected;
    PhoneLinks.Line.LineDevices = [this] {
        QStringList out;
        if (!Tapi1->ShowTapiDevices) return out;
        for (const std::string& name : Tapi1->TapiDevices()) out << QString::fromStdString(name);
        return out;
    };
    PhoneLinks.Line.ConfigureLine = [this](QWidget*, const QString& device) {
        Tapi1->SelectedDevice = device.toStdString();
        try {
            Tapi1->ShowConfigDialog();
        } catch (const std::exception& e) {
            ShowError(QString::fromStdString(e.what()));
        }
    };

    Tapi1->OnTapiPortOpen = [this](tvx::TTvxCustomTapiDevice*) { Terminal->setActive(true); };
    Tapi1->OnTapiConnect = [this](tvx::TTvxCustomTapiDevice*) {
        if (isMinimized()) showNormal();
        TapiDisplay->hide();
        Online = true;
        EverConnected = true;
        stampLastConnect();
        afterOpen();
        Statusbar1->setPanelText(TStatusBar::kStatePanel,
                                 "Connected to " + Book.PhoneRec.get(pfName));
        DisplayCom();
        startStartupScript();
    };
    Tapi1->OnTapiFail = [this](tvx::TTvxCustomTapiDevice*) {
        Online = false;
        // The call was not made (or no longer waited for): nothing is connected.
        ConnectedEntry.clear();
        ConnectedKey.clear();
        Book.AnswerRequested = false;
        Statusbar1->setPanelText(TStatusBar::kStatePanel, "Not Connected");
    };
    Tapi1->OnTapiPortClose = [this](tvx::TTvxCustomTapiDevice*) {
        Online = false;
        Statusbar1->setPanelText(TStatusBar::kStatePanel,
                                 "Disconnected from " + Book.PhoneRec.get(pfName));
        Statusbar1->setPanelText(TStatusBar::kPortPanel, "Offline");
        TapiPortClosed = true;
        lightsOff();
        if (ScriptRunning) {
            Scr1->CancelScript();
            ScriptRunning = false;
        }
        CarrierTrigger = 0;
        LineLostTrigger = 0;
        AutoStartTrigger = 0;
    };
}

void TMainform::saveLines() {
    std::unique_ptr<QSettings> s(linesSettings());
    s->remove(kLinesGroup);
    s->beginWriteArray(kLinesGroup, static_cast<int>(LineSet->lines().size()));
    int i = 0;
    for (const auto& c : LineSet->lines()) {
        s->setArrayIndex(i++);
        s->setValue(kLineName, QString::fromStdString(c.Name));
        s->setValue(kLineDevice, QString::fromStdString(c.Device));
        s->setValue(kLineInit, QString::fromStdString(c.InitCmd));
        s->setValue(kLinePrefix, QString::fromStdString(c.DialPrefix));
    }
    s->endArray();
    s->sync();
    if (s->status() != QSettings::NoError)
        ShowError("The lines could not be written to the settings file.");
}

void TMainform::Lines1Click() {
    TLinesDialog d(LineSet->lines(), this);
    d.RunLine = [this](TLineConfigDialog& line) { return RunLineDialog(line); };
    d.EntriesUsing = [this](const std::string& line) { return entriesOnLine(line); };
    d.Confirm = [this](const QString& text) { return AskYesNo(text); };
    if (RunLinesDialog(d) != QDialog::Accepted) return;
    if (Tapi1->State() > tvx::tsIdle) {
        // The line of a call stays as it is until the call has ended.
        ShowMessage("The lines can be changed once the current call has ended.");
        return;
    }
    LineSet->setLines(d.lines());
    saveLines();
    carryEntriesToLines(d.renames());
}

QStringList TMainform::entriesOnLine(const std::string& line) {
    QStringList out;
    if (line.empty()) return out;
    try {
        const std::vector<std::string> keys = PDB->Index();
        for (const std::string& key : keys) {
            TPhoneRecord r;
            PDB->GetRecord(key, r.bytes());
            if (r.getStd(pfPort) == "0" && r.getStd(pfDevice) == line) out << r.get(pfName);
        }
    } catch (const std::exception&) {
        // An unreadable phone book has no entries to name.
    }
    return out;
}

void TMainform::carryEntriesToLines(const std::map<std::string, std::string>& renames) {
    if (renames.empty()) return;
    // One pass, so that two lines that swapped names swap their entries too.
    try {
        const std::vector<std::string> keys = PDB->Index();
        for (const std::string& key : keys) {
            TPhoneRecord r;
            PDB->GetRecord(key, r.bytes());
            if (r.getStd(pfPort) != "0") continue;
            const auto to = renames.find(r.getStd(pfDevice));
            if (to == renames.end()) continue;
            r.set(pfDevice, std::string_view(to->second));
            PDB->UpdRecord(key, r.bytes());
        }
    } catch (const std::exception& e) {
        ShowError(QString("The phone book could not be brought up to date with the lines' new "
                          "names (%1).")
                      .arg(QString::fromStdString(e.what())));
    }
    // The working copy follows as well.
    if (Book.PhoneRec.getStd(pfPort) == "0") {
        const auto to = renames.find(Book.PhoneRec.getStd(pfDevice));
        if (to != renames.end()) Book.PhoneRec.set(pfDevice, std::string_view(to->second));
    }
}

void TMainform::connectTapi() {
    Tapi1->MaxAttempts = static_cast<uint16_t>(std::max(1, Pending.TapiMaxAttempts));
    Tapi1->RetryWait = static_cast<uint16_t>(std::max(0, Pending.TapiRetryWait));
    if (Book.AnswerRequested) {
        logLine("Set tapi autoanswer mode");
        Tapi1->AutoAnswer();
        Online = true;
        showWaiting();
        return;
    }
    const QString phone = Book.PhoneRec.get(pfPhone);
    logLine("tapi dialing " + phone);
    Tapi1->Dial(phone.toStdString());
    Statusbar1->setPanelText(TStatusBar::kStatePanel, "Dialing " + phone);
}

void TMainform::hangUpTapi() {
    logLine("Closing tapi port");
    TapiPortClosed = false;
    if (Tapi1->CancelCall()) return;  // nothing was open
    // The line reports the end of the call; a line that never does cannot
    // hold the window for ever.
    QElapsedTimer t;
    t.start();
    while (!TapiPortClosed && Tapi1->State() > tvx::tsIdle && t.elapsed() < TapiCloseWaitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

}  // namespace tvx::app
