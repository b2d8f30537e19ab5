// The dialing flow of the main window: applying a phone-book entry to the
// port, opening it, dialing or answering through the modem and dialer, the
// carrier watch, and hanging up.
//
// Threads: all of it runs on the main thread; the modem's events reach here
// posted from the dispatch thread.
#include "app/mainform.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include "app/dialprogress.h"
#include "app/resources.h"
#include "app/settingsstore.h"
#include "engine/device.h"
#include "engine/device_net.h"
#include "engine/errors.h"
#include "engine/exceptions.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tvx::app {

namespace {
// A port that would not open, with the message that says why.
class EOpenFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The port number a network entry's address is opened under.
constexpr int kNetworkComNumber = 255;
// Rows of the terminal's screen, as telnet's window size reports them.
constexpr int kTerminalScreenRows = 25;

bool isNetworkLine(tvx::TTvxComPort& port) {
    return port.Open() && tvx::PortNetworkState(port.Handle()) != tvx::ecBadHandle;
}
}  // namespace

// ---- Connecting and hanging up ----

void TMainform::logLine(const QString& text) {
    try {
        Log1->LogLine(text.toStdString());
    } catch (const std::exception& e) {
        // A connection log that cannot be written must not stop the
        // connection; the user hears of it once, with the reason, and later
        // lines still try (a freed disk lets them through).
        if (LogFailed) return;
        LogFailed = true;
        const QString why = QString::fromStdString(e.what());
        QTimer::singleShot(0, this, [this, why] {
            ShowMessage(QString("The connection log cannot be written (%1). Tarvex goes on "
                                "without it.")
                            .arg(why));
        });
    }
}

bool TMainform::lineIsSetUp(const std::string& name) const {
    const std::vector<std::string> names = Tapi1->TapiDevices();
    return std::find(names.begin(), names.end(), name) != names.end();
}

int TMainform::entryPort() const {
    return portNumberOf(Book.PhoneRec);
}

void TMainform::PhoneBook1Click() {
    Book.PhoneBookCancelled = false;
    int result = QDialog::Rejected;
    bool connecting = false;  // the connect steps are under way
    {
        TPhone book(Book, PhoneLinks, this);
        result = RunPhoneBook(book);
    }
    if (Online && !ConnectedEntry.isEmpty()) {
        // Whatever was selected, the connection's record stays the working copy.
        try {
            Book.PhoneRec.set(pfName, ConnectedEntry);
            PDB->GetRecord(ConnectedKey, Book.PhoneRec.bytes());
        } catch (const std::exception& e) {
            ShowMessage(QString::fromStdString(e.what()));
        }
    }
    if (Book.PhoneBookCancelled) return;
    try {
        if (result == QDialog::Accepted || Book.DialRequested || Book.AnswerRequested) {
            if (Book.DialRequested || Book.AnswerRequested) {
                Terminal->setScrollback(false);
                UsingTapi = Book.PhoneRec.getStd(pfPort) == "0" &&
                            !Book.PhoneRec.get(pfDevice).contains("Direct") &&
                            networkAddressOf(Book.PhoneRec).isEmpty();
                // A line still dialing or waiting is a connection under way.
                if (Online || Tapi1->State() > tvx::tsIdle) {
                    ShowMessage(CallEnded ? kCallEndedWarning : kOnlineWarning);
                    Book.DialRequested = Book.AnswerRequested = false;
                    logLine("Attempted a connect while online");
                } else {
                    ReconnectTimer->stop();  // a new connection replaces the watch
                    connecting = true;
                    applyDevice();
                    ConnectedEntry = Book.PhoneRec.get(pfName);
                    ConnectedKey = Book.PhoneRec.getStd(pfName);
                    if (!UsingTapi) applyLineSettings();
                    applyEntryEmulation();
                    if (!networkAddressOf(Book.PhoneRec).isEmpty()) {
                        connectNetwork();
                    } else if (Comport->TapiMode == tvx::tmOff) {
                        connectDirect();
                    } else if (Tapi1->TapiDevices().empty()) {
                        // A line entry with no line set up.
                        logLine(Book.AnswerRequested
                                    ? QString("Set tapi autoanswer mode")
                                    : "tapi dialing " + Book.PhoneRec.get(pfPhone));
                        ConnectedEntry.clear();
                        ConnectedKey.clear();
                        throw EOpenFailed(kNoLineDevices);
                    } else if (!lineIsSetUp(Tapi1->SelectedDevice)) {
                        const QString line = Book.PhoneRec.get(pfDevice);
                        logLine("tapi dialing " + Book.PhoneRec.get(pfPhone));
                        ConnectedEntry.clear();
                        ConnectedKey.clear();
                        throw EOpenFailed(
                            QString("This entry's device is the line \"%1\", which is not set "
                                    "up (any more).\n\nChoose another device for the entry under "
                                    "Properties, or set the line up under Phone > Lines….")
                                .arg(line)
                                .toStdString());
                    } else {
                        connectTapi();
                    }
                    connecting = false;
                }
            }
            SetProtocol();
        }
        Options1->setEnabled(!Book.PhoneRec.get(pfName).isEmpty());
    } catch (const EOpenFailed& e) {
        const QString text = QString::fromStdString(e.what());
        logLine(text);
        goOffline("Not Connected");
        ShowError(text);
    } catch (const std::exception& e) {
        // A failed connect leaves nothing half open; an error after it (the
        // transfer settings) leaves a live connection alone.
        const QString text = QString::fromStdString(e.what());
        logLine(text);
        if (connecting) goOffline("Not Connected");
        ShowError(connecting ? QString("The connection could not be made.\n\n%1").arg(text) : text);
    }
}

QString TMainform::devicePathOf(int port) {
    return QString::fromStdString(tvx::resolveDevicePath(("COM" + std::to_string(port)).c_str()));
}

QString TMainform::openFailureText(int port, const QString& path, const std::exception& e) {
    const QString where = QString("COM%1 (%2)").arg(port).arg(path);
    const QString detail = QString::fromStdString(e.what());
    const auto* tvxError = dynamic_cast<const tvx::ETvxException*>(&e);
    const int32_t code = tvxError ? tvxError->ErrorCode : 0;
    if (code == ecNoPortSelected)
        return QString("No port is chosen for this entry.\n\n%1").arg(detail);
    const QByteArray local = QFile::encodeName(path);
    struct stat st {};
    if (path.isEmpty() || ::stat(local.constData(), &st) != 0)
        return QString(
                   "%1 does not exist.\n\nIs the device plugged in? The port's device is "
                   "set under Ports/COM%2 in the settings or by TARVEX_COM%2.")
            .arg(where)
            .arg(port);
    if (::access(local.constData(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
        const group* g = ::getgrgid(st.st_gid);
        const QString group = g ? QString::fromLocal8Bit(g->gr_name) : QString("dialout");
        return QString(
                   "%1: no permission: add your user to the %2 group (sudo usermod -aG %2 "
                   "$USER), then log in again.")
            .arg(where, group);
    }
    if (code == ecAlreadyOpen)
        return QString(
                   "%1 is in use by another program.\n\nClose the program that holds it "
                   "and try again.")
            .arg(where);
    return QString("%1 could not be opened.\n\n%2").arg(where, detail);
}

void TMainform::applyDevice() {
    selectDemoLine(isDemoEntry());
    if (!networkAddressOf(Book.PhoneRec).isEmpty()) {
        Comport->TapiMode = tvx::tmOff;
        UsingTapi = false;
        return;
    }
    if (!UsingTapi) Comport->SetComNumber(static_cast<uint16_t>(entryPort()));
    Tapi1->SelectedDevice = UsingTapi ? Book.PhoneRec.getStd(pfDevice) : std::string();
    if (Book.PhoneRec.get(pfDevice).contains("Direct")) {
        Comport->TapiMode = tvx::tmOff;
        UsingTapi = false;
    } else {
        Comport->TapiMode = tvx::tmAuto;
        UsingTapi = true;
    }
}

void TMainform::applyLineSettings() {
    const TPhoneRecord& r = Book.PhoneRec;
    Comport->SetBaud(baudRateOf(r));
    Comport->SetParity(static_cast<tvx::TParity>(r.index(pfParity)));
    Comport->SetDataBits(static_cast<uint16_t>(8 - r.index(pfData)));
    Comport->SetStopBits(static_cast<uint16_t>(r.index(pfStop) + 1));
    uint16_t hw = 0;
    if (r.flag(pfDTRDSR)) hw |= tvx::hwfUseDTR | tvx::hwfRequireDSR;
    if (r.flag(pfRTSCTS)) hw |= tvx::hwfUseRTS | tvx::hwfRequireCTS;
    Comport->SetHWFlowOptions(hw);
    const bool tx = r.flag(pfSWTrans), rx = r.flag(pfSWRec);
    Comport->SetSWFlowOptions(tx && rx ? tvx::swfBoth
                              : tx     ? tvx::swfTransmit
                              : rx     ? tvx::swfReceive
                                       : tvx::swfNone);
    // A character code that is not a number from 0 to 255 keeps the
    // port's own XON or XOFF.
    auto code = [](const QString& text, char fallback) {
        bool ok = false;
        const int v = text.trimmed().toInt(&ok);
        return ok && v >= 0 && v <= 255 ? static_cast<char>(v) : fallback;
    };
    Comport->SetXOffChar(code(r.get(pfXoff), Comport->XOffChar()));
    Comport->SetXOnChar(code(r.get(pfXon), Comport->XOnChar()));
}

void TMainform::applyEntryEmulation() {
    using namespace tvx::terminal;
    const TEmulatorType entry = emulationOf(Book.PhoneRec);
    if (entry == etNone) {
        if (SettingsEmulation < 0) return;
        Termemu.setEmulatorType(static_cast<TEmulatorType>(SettingsEmulation));
        SettingsEmulation = -1;
    } else {
        if (SettingsEmulation < 0) SettingsEmulation = Termemu.emulatorType();
        Termemu.setEmulatorType(entry);
    }
    Terminal->update();
}

void TMainform::SetProtocol() {
    const TPhoneRecord& r = Book.PhoneRec;
    // A number field that is not a number takes the value given.
    auto number = [&r](TPhoneField f, uint16_t fallback) {
        bool ok = false;
        const uint v = r.get(f).trimmed().toUInt(&ok);
        return ok && v <= 0xFFFF ? static_cast<uint16_t>(v) : fallback;
    };
    Protocol->SetHonorDirectory(r.flag(pfHincom));
    Protocol->SetIncludeDirectory(r.flag(pfIncOut));
    Protocol->SetRTSLowForWrite(r.flag(pfRtsLow));
    Protocol->SetAbortNoCarrier(r.flag(pfAbortcd));
    Protocol->SetWriteFailAction(static_cast<tvx::TWriteFailAction>(r.index(pfNameC)));
    Protocol->SetZmodemOptionOverride(r.flag(pfFileOver));
    Protocol->SetZmodemSkipNoFile(r.flag(pfSkipNew));
    Protocol->SetZmodemRecover(r.flag(pfCrash));
    Protocol->SetZmodem8K(r.flag(pfZ8K));
    Protocol->SetZmodemFileOption(static_cast<tvx::TZmodemFileOptions>(r.index(pfFileman)));
    Protocol->SetKermitMaxLen(number(pfKBlock, 64));
    Protocol->SetKermitMaxWindows(number(pfKWindows, 0));
    Protocol->SetKermitTimeoutSecs(number(pfKTimeout, 5));
    Protocol->SetAsciiCharDelay(number(pfCharDelay, 0));
    Protocol->SetAsciiLineDelay(number(pfLinedelay, 0));
    Protocol->SetAsciiCRTranslation(static_cast<tvx::TAsciiEOLTranslation>(r.index(pfCRTrans)));
    Protocol->SetAsciiLFTranslation(static_cast<tvx::TAsciiEOLTranslation>(r.index(pfLFTrans)));
    Protocol->SetAsciiEOFTimeout(number(pfEofTo, 5));
}

void TMainform::connectDirect() {
    const int portNumber = entryPort();
    const QString port = QString::number(portNumber);
    // Our own port still open (a connection not yet hung up): that is the
    // one case the classic "already open" text describes.
    if (Comport->Open()) throw EOpenFailed(kConnectFailedInfo);
    try {
        Comport->SetOpen(true);
        restoreLayerAfterDemoOpen();
    } catch (const std::exception& e) {
        restoreLayerAfterDemoOpen();
        throw EOpenFailed(openFailureText(portNumber, devicePathOf(portNumber), e).toStdString());
    }
    ModemConnected = false;
    CallEnded = false;
    // Where this device lives, and its stable USB link when it has one, for
    // finding it again should it vanish.
    LostPath = devicePathOf(portNumber);
    LostLink.clear();
    const QString real = QFileInfo(LostPath).canonicalFilePath();
    if (QFileInfo(LostPath).dir().canonicalPath() == QDir(SerialByIdFolder).canonicalPath()) {
        LostLink = LostPath;
    } else if (!real.isEmpty()) {
        const QDir byId(SerialByIdFolder);
        for (const QFileInfo& link : byId.entryInfoList(QDir::System | QDir::Files))
            if (link.canonicalFilePath() == real) {
                LostLink = link.absoluteFilePath();
                break;
            }
    }
    Terminal->setActive(true);
    Online = true;
    TerminalComp->ClearBuffer();
    TerminalComp->WriteString(("Connected to Comport " + port + "\r\n\n").toStdString());
    // A modem entry is dialing, not connected, until the modem says so.
    const QString phone = Book.PhoneRec.get(pfPhone);
    const bool dialing = !Book.AnswerRequested && !phone.isEmpty();
    Statusbar1->setPanelText(TStatusBar::kStatePanel,
                             dialing ? "Dialing " + phone : "Direct connected to Com " + port);
    if (!dialing) EverConnected = true;
    DisplayCom();
    logLine("Direct connected to comport " + port);
    TerminalComp->FlushDisplay();
    Terminal->setFocus();
    afterOpen();
    Modem->SetStarted(true);
    if (Book.AnswerRequested) {
        showWaiting();
        sendInitCommand();
        Modem->AutoAnswer(kAnswerRings);
        logLine("Set direct mode auto answer");
    } else {
        sendInitCommand();
        logLine("Initialized the modem");
        if (dialing) {
            Dialer->PhoneNumber = phone.toStdString();
            logLine("Begin dialing");
            DialLastResult.clear();
            DialFailures = 0;
            DialAborted = false;
            dialEnded(Dialer->Execute());
        }
    }
}

void TMainform::connectNetwork() {
    const QString address = networkAddressOf(Book.PhoneRec);
    tvx::NetAddress parsed;
    if (!tvx::parseNetworkAddress(address.toStdString(), &parsed))
        throw EOpenFailed(QString("\"%1\" is not a network address: give the host and port in "
                                  "the number field, as host:port.")
                              .arg(Book.PhoneRec.get(pfPhone))
                              .toStdString());
    const QString where = QString::fromStdString(tvx::networkHostPort(parsed));
    if (Comport->Open()) throw EOpenFailed(kConnectFailedInfo);
    // Telnet tells the host the emulation and the screen's size.
    const char* type = "ANSI";
    switch (Termemu.emulatorType()) {
        case tvx::terminal::etVT52:
            type = "VT52";
            break;
        case tvx::terminal::etVT100:
            type = "VT100";
            break;
        case tvx::terminal::etXterm:
            type = "XTERM";
            break;
        case tvx::terminal::etNone:
            type = "DUMB";
            break;
        default:
            break;
    }
    tvx::setNetworkTerminal(type, TerminalComp->Columns(), kTerminalScreenRows);
    // The port names its device by number: for this open, that number is
    // the address.
    const std::string target = address.toStdString();
    Comport->SetComNumber(kNetworkComNumber);
    tvx::setPortPathLookup(
        [target](int n) { return n == kNetworkComNumber ? target : std::string(); });
    try {
        Comport->SetOpen(true);
    } catch (const std::exception& e) {
        installPortPathLookup();
        throw EOpenFailed(
            QString("%1 could not be opened.\n\n%2").arg(where, e.what()).toStdString());
    }
    installPortPathLookup();
    logLine("Connecting to " + address);
    Statusbar1->setPanelText(TStatusBar::kStatePanel, "Connecting to " + where);
    // The connection is made in the background; the window stays alive and
    // Cancel gives up.
    QProgressDialog wait(QString("Connecting to %1").arg(where), "Cancel", 0, 0, this);
    wait.setWindowTitle("Connecting");
    wait.setWindowModality(Qt::WindowModal);
    wait.setMinimumDuration(300);
    int32_t state = tvx::kNetConnecting;
    while ((state = tvx::PortNetworkState(Comport->Handle())) == tvx::kNetConnecting &&
           !wait.wasCanceled())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const bool cancelled = wait.wasCanceled();
    wait.reset();
    if (state != tvx::kNetConnected) {
        Comport->SetOpen(false);
        throw EOpenFailed(
            (cancelled ? QString("Connecting to %1 was cancelled.").arg(where)
                       : QString("%1: %2").arg(where, QString::fromStdString(errorMessage(state))))
                .toStdString());
    }
    ModemConnected = false;
    CallEnded = false;
    LostPath.clear();
    LostLink.clear();
    Terminal->setActive(true);
    Online = true;
    EverConnected = true;
    TerminalComp->ClearBuffer();
    TerminalComp->WriteString(("Connected to " + where + "\r\n\n").toStdString());
    Statusbar1->setPanelText(TStatusBar::kStatePanel, "Connected to " + where);
    DisplayCom();
    logLine("Connected to " + address);
    TerminalComp->FlushDisplay();
    Terminal->setFocus();
    afterOpen();
    stampLastConnect();
    // The start-up script runs as after a modem's connect.
    if (!Book.AnswerRequested) Timer1->start();
}

void TMainform::trackDialResult(const QString& result) {
    DialLastResult = result;
    ++DialFailures;
}

void TMainform::dialEnded(bool connected) {
    if (connected) {
        ModemConnected = true;
        EverConnected = true;
        if (Statusbar1->panelText(TStatusBar::kStatePanel).startsWith("Dialing"))
            Statusbar1->setPanelText(TStatusBar::kStatePanel,
                                     "Connected to " + Book.PhoneRec.get(pfName));
        return;
    }
    // Say how it ended; the port goes back to offline, ready for the next dial.
    using tvx::dialerHas;
    const TDialerOptions opts = Dialer->DialerOptions;
    QString summary;
    if (DialAborted) {
        summary = "Dialing aborted";
    } else if (DialLastResult.isEmpty()) {
        summary = "Dialing failed";
    } else if ((DialLastResult == "Remote answered with voice" &&
                dialerHas(opts, tvx::mdAbortOnVoice)) ||
               (DialLastResult == "No dial tone" && dialerHas(opts, tvx::mdAbortOnNoDialtone)) ||
               (DialLastResult == "The modem returned an error" &&
                dialerHas(opts, tvx::mdAbortOnError)) ||
               (DialLastResult == "Busy" && dialerHas(opts, tvx::mdAbortOnBusy)) ||
               (DialLastResult == "No carrier" && dialerHas(opts, tvx::mdAbortOnNoCarrier))) {
        summary = DialLastResult + ", dialing stopped";
    } else {
        summary = QString("%1, gave up after %2 %3")
                      .arg(DialLastResult)
                      .arg(DialFailures)
                      .arg(DialFailures == 1 ? "try" : "tries");
    }
    logLine(summary);
    TerminalComp->WriteString((summary + "\r\n\n").toStdString());
    TerminalComp->FlushDisplay();
    goOffline(summary);
}

void TMainform::goOffline(const QString& state) {
    // The quiet end of a connection that is already gone: no hang-up
    // command, the port closed, the window ready to connect again.
    Timer1->stop();
    try {
        Modem->SetStarted(false);
    } catch (const std::exception&) {
    }
    try {
        if (Comport->Open()) Comport->RemoveAllTriggers();
    } catch (const std::exception&) {
    }
    CarrierTrigger = 0;
    LineLostTrigger = 0;
    AutoStartTrigger = 0;
    try {
        TerminalComp->EnableBPlus(false);
        Comport->SetOpen(false);
    } catch (const std::exception&) {
    }
    ScriptRunning = false;
    ConnectedEntry.clear();
    ConnectedKey.clear();
    ModemConnected = false;
    CallEnded = false;
    Online = false;
    Book.AnswerRequested = false;
    Book.DialRequested = false;
    Statusbar1->setPanelText(TStatusBar::kPortPanel, "Offline");
    Statusbar1->setPanelText(TStatusBar::kStatePanel, state);
    lightsOff();
    Slights->SetMonitoring(false);
    Statusbar1->HidePanel->show();
}

void TMainform::afterOpen() {
    EnableZmodemAutoStart();
    if (CarrierTrigger) {
        try {
            Comport->RemoveTrigger(CarrierTrigger);
        } catch (const std::exception&) {
        }
    }
    CarrierTrigger = Comport->AddStatusTrigger(tvx::stModem);
    Comport->SetStatusTrigger(CarrierTrigger, kCarrierDetectMask, true);
    // A device that fails while open (a USB adapter pulled, the far end of a
    // pty closed) reports itself through this one.
    if (LineLostTrigger) {
        try {
            Comport->RemoveTrigger(LineLostTrigger);
        } catch (const std::exception&) {
        }
    }
    LineLostTrigger = Comport->AddStatusTrigger(tvx::stLineError);
    Comport->SetStatusTrigger(LineLostTrigger, tvx::lsDeviceLost, true);
    TerminalComp->EnableBPlus(true);
    if (!UsingTapi) {
        if (Book.AnswerRequested) startStartupScript();
        Slights->SetMonitoring(true);
        Statusbar1->HidePanel->hide();
    } else {
        Statusbar1->HidePanel->show();
    }
}

void TMainform::showWaiting() {
    TerminalComp->ClearBuffer();
    TerminalComp->WriteString("Waiting for call\r\n\n");
    TerminalComp->FlushDisplay();
    Statusbar1->setPanelText(TStatusBar::kStatePanel, "Auto Answer mode");
}

bool TMainform::waitForCommand(uint32_t deadlineMs) {
    QElapsedTimer t;
    t.start();
    while (!CmdProcessed && static_cast<uint64_t>(t.elapsed()) < deadlineMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return CmdProcessed;
}

void TMainform::sendInitCommand() {
    CmdProcessed = false;
    const std::string init = Book.PhoneRec.getStd(pfInit);
    if (init.empty()) return;
    const std::string cmd = (init + "^M").substr(0, kInitCommandLength);
    CmdOutcome = tvx::msModemOk;
    Modem->SendCommand(cmd);
    // The modem's own time-out ends every command; the deadline is for a
    // modem engine that never reports at all. Either way the flow goes on,
    // and the log says why the modem may not be ready.
    // The screen says so too, with where the command is set.
    const QString shown = QString::fromStdString(init);
    QString note;
    if (!waitForCommand(Modem->CommandDeadlineMs(cmd)) || CmdOutcome == tvx::msCmdTimedOut) {
        logLine("The modem did not answer the initialisation command");
        note = QString("The modem did not answer \"%1\". A cable without a modem needs no "
                       "initialisation command: clear it under Properties > Configure.")
                   .arg(shown);
    } else if (CmdOutcome == tvx::msModemError) {
        logLine("The modem refused the initialisation command");
        note = QString("The modem refused \"%1\" (ERROR): check the initialisation command "
                       "under Properties > Configure.")
                   .arg(shown);
    }
    if (!note.isEmpty()) {
        TerminalComp->WriteString(("\r\n" + note + "\r\n").toStdString());
        TerminalComp->FlushDisplay();
    }
}

void TMainform::startStartupScript() {
    // A Script naming an existing file is prepared, started and shown as
    // "Running Script" (scriptflow.cpp).
    const QString path = Book.PhoneRec.get(pfScript);
    if (path.isEmpty() || !QFileInfo(path).isFile()) return;
    runScript(path, TStatusBar::kStatePanel);
}

void TMainform::stampLastConnect() {
    // The stamp goes on the entry of this connection, read afresh from the
    // phone book: the window may show another entry, or this one with
    // changes the user has not saved, and neither is written here.
    const QString now =
        QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
    // The key is the name's bytes as the file holds them (a Windows code
    // page name is not its UTF-8 text).
    const std::string key = ConnectedKey.empty() ? Book.PhoneRec.getStd(pfName) : ConnectedKey;
    if (Book.PhoneRec.getStd(pfName) == key) Book.PhoneRec.set(pfLast, now);
    if (key.empty()) return;
    try {
        TPhoneRecord stored;
        PDB->GetRecord(key, stored.bytes());
        stored.set(pfLast, now);
        PDB->UpdRecord(key, stored.bytes());
    } catch (const std::exception& e) {
        logLine(QString("The phone book could not be updated: %1")
                    .arg(QString::fromStdString(e.what())));
    }
}

void TMainform::lightsOff() {
    for (TStatusLightWidget* l : Statusbar1->lights()) l->setLit(false);
}

void TMainform::Hangup1Click() {
    // Hangup also ends the watch for a vanished device.
    if (ReconnectTimer->isActive()) {
        ReconnectTimer->stop();
        logLine("Stopped waiting for the lost device");
        Statusbar1->setPanelText(TStatusBar::kStatePanel, "Not Connected");
    }
    // A port left open with Online clear: hanging up still closes it; and
    // a line still dialing is given up.
    if (!Online && !Comport->Open() && Tapi1->State() <= tvx::tsIdle) return;
    TerminalComp->WriteString("Attempting to unhook.   Please wait.\r\n\n");
    TerminalComp->FlushDisplay();
    logLine("Begin hangup sequence");
    Terminal->setScrollback(false);
    if (ScriptRunning) Scr1->CancelScript();
    Timer1->stop();
    ReconnectTimer->stop();
    ScriptRunning = false;
    ConnectedEntry.clear();
    ConnectedKey.clear();
    try {
        if (UsingTapi || Tapi1->State() > tvx::tsIdle) {
            // The line device drops the call and closes the port it was given.
            hangUpTapi();
        } else {
            CmdProcessed = false;
            // After a call our modem made or took, the hang-up command goes out
            // whatever the carrier line shows: a cable without that wire keeps
            // it low while the modem is still online. The modem is stopped only
            // after it, as the command needs it running.
            // A network line hangs up by closing: no modem sits at our end.
            if (Comport->Open() && !isNetworkLine(*Comport) &&
                (ModemConnected || Comport->DCD())) {
                // A modem takes "+++" as its escape only after a guard time of
                // silence on the line (S12, a second by default): keys typed just
                // before the hang-up would otherwise turn it into data.
                QElapsedTimer guard;
                guard.start();
                while (guard.elapsed() < kEscapeGuardMs)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                Modem->Hangup();
                logLine("Sent modem hangup command");
                waitForCommand(Modem->CommandDeadlineMs(Modem->HangupCmd()));
            }
            Modem->SetStarted(false);
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < kHangupSettleMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (Comport->Open()) Comport->RemoveAllTriggers();
            CarrierTrigger = 0;
            AutoStartTrigger = 0;
            TerminalComp->EnableBPlus(false);
            Comport->SetOpen(false);
            logLine("Comport is now closed");
        }
    } catch (const std::exception& e) {
        logLine(QString("Hangup: %1").arg(QString::fromStdString(e.what())));
        try {
            Modem->SetStarted(false);
            Comport->SetOpen(false);
        } catch (const std::exception&) {
        }
    }
    ModemConnected = false;
    CallEnded = false;
    LineLostTrigger = 0;
    Statusbar1->setPanelText(TStatusBar::kPortPanel, "Offline");
    Statusbar1->setPanelText(TStatusBar::kStatePanel, "Not Connected");
    TerminalComp->WriteString("Comport has been closed\r\n\n");
    TerminalComp->FlushDisplay();
    lightsOff();
    Slights->SetMonitoring(false);
    Online = false;
    Book.AnswerRequested = false;
    Statusbar1->HidePanel->show();
}

void TMainform::carrierChanged() {
    try {
        Comport->SetStatusTrigger(CarrierTrigger, kCarrierDetectMask, true);
        if (!Comport->DCD()) {
            if (UsingTapi) return;
            logLine("Lost carrier");
            Statusbar1->Clight->setLit(false);
            Statusbar1->ELight->setLit(false);
            Statusbar1->setPanelText(TStatusBar::kPortPanel, "Offline");
            if (Book.AnswerRequested) {
                Statusbar1->setPanelText(TStatusBar::kStatePanel, "Autoanswer Mode");
                // A call that drops while the modem is still settling its
                // connection is given up first, so the modem waits again.
                if (Modem->AttemptingConnect()) Modem->CancelCall();
                Modem->AutoAnswer(kAnswerRings);
                logLine("Set direct connect autoanswer mode");
            } else if (ModemConnected || isNetworkLine(*Comport)) {
                // The call has ended; the port stays open until "Hangup",
                // and the window says so where the user looks.
                ModemConnected = false;
                CallEnded = true;
                Statusbar1->setPanelText(TStatusBar::kStatePanel, kCarrierLostState);
                TerminalComp->WriteString(std::string("\r\n") + kCarrierLostNote + "\r\n");
                TerminalComp->FlushDisplay();
            } else {
                Statusbar1->setPanelText(TStatusBar::kStatePanel,
                                         QString("Direct connected to COM%1").arg(entryPort()));
            }
        } else {
            logLine("Carrier signal detected");
            CallEnded = false;
            DisplayCom();
            stampLastConnect();
        }
    } catch (const std::exception& e) {
        // A port that failed under the watch: say so and leave the rest to
        // the user's hang-up.
        logLine(QString("Carrier watch: %1").arg(QString::fromStdString(e.what())));
    }
}

void TMainform::hangUpDirect() {
    // The window closes whatever the port says: a port error here is shown
    // by nobody, so it must not keep the close from completing.
    try {
        if (Comport->Open() && Comport->DCD()) {
            Comport->SetDTR(false);
            Comport->SetDTR(true);
        }
    } catch (const std::exception&) {
    }
    Terminal->setActive(false);
    // The modem stops here once it lands.
    try {
        Slights->SetMonitoring(false);
        Comport->SetOpen(false);
    } catch (const std::exception&) {
    }
}

// ---- A device that vanished ----

void TMainform::lineLost() {
    if (!Comport->Open()) return;
    if (isNetworkLine(*Comport)) {
        // A connection that ended: say why; it is not watched for.
        const int32_t why = tvx::PortNetworkState(Comport->Handle());
        const QString text =
            QString("Connection to %1 ended: %2")
                .arg(networkAddressOf(Book.PhoneRec),
                     QString::fromStdString(errorMessage(why < 0 ? why : tvx::ecNetDropped)));
        logLine(text);
        Terminal->setScrollback(false);
        TerminalComp->WriteString(("\r\n" + text + "\r\n\n").toStdString());
        TerminalComp->FlushDisplay();
        goOffline("Connection closed");
        return;
    }
    const int port = Comport->ComNumber();
    const QString path = LostPath.isEmpty() ? devicePathOf(port) : LostPath;
    // Only a cable entry comes back by itself: a modem entry would need a
    // new dial, an answering one its rings.
    const bool watch = Reconnect1->isChecked() && !UsingTapi && !Book.AnswerRequested &&
                       Book.PhoneRec.get(pfPhone).isEmpty();
    TPhoneRecord entry = Book.PhoneRec;
    if (!ConnectedEntry.isEmpty()) {
        try {
            PDB->GetRecord(ConnectedKey, entry.bytes());
        } catch (const std::exception&) {
            entry = Book.PhoneRec;
        }
    }
    // A line's call cannot go on without its port.
    if (Tapi1->State() > tvx::tsIdle) Tapi1->CancelCall();
    const QString text = QString("Line lost: COM%1 (%2) is gone").arg(port).arg(path);
    logLine(text);
    Terminal->setScrollback(false);
    TerminalComp->WriteString(("\r\n" + text + "\r\n\n").toStdString());
    QString state = QString("Line lost on Com %1").arg(port);
    if (watch) {
        state += ", waiting";
        TerminalComp->WriteString("Waiting for the device to return; Hangup stops waiting.\r\n\n");
    }
    TerminalComp->FlushDisplay();
    goOffline(state);
    if (watch) {
        LostEntry = entry;
        LostPath = path;
        LostSeenGone = false;
        ReconnectTimer->start();
    }
}

void TMainform::setReconnect(bool on) {
    Reconnect1->setChecked(on);
    if (!on) ReconnectTimer->stop();
}

void TMainform::tryReconnect() {
    if (Online || Comport->Open()) {
        ReconnectTimer->stop();
        return;
    }
    // The same path, or the adapter's stable link when it comes back under
    // another name.
    QString found;
    if (QFileInfo::exists(LostPath))
        found = LostPath;
    else if (!LostLink.isEmpty() && QFileInfo::exists(LostLink))
        found = LostLink;
    if (found.isEmpty()) {
        LostSeenGone = true;
        return;
    }
    // A node still there from the old device is not its return.
    if (!LostSeenGone) return;
    const int port = portNumberOf(LostEntry);
    const bool viaLink = found != devicePathOf(port);
    if (viaLink) {
        const std::string link = found.toStdString();
        tvx::setPortPathLookup([port, link](int n) -> std::string {
            if (n == port) return link;
            QSettings s(QSettings::NativeFormat, QSettings::UserScope, kRegCompany,
                        kRegApplication);
            const QVariant v = s.value(QString("%1/COM%2").arg(kPortsGroup).arg(n));
            return v.typeId() == QMetaType::QString ? v.toString().trimmed().toStdString()
                                                    : std::string();
        });
    }
    Book.PhoneRec = LostEntry;
    Book.DialRequested = true;
    Book.AnswerRequested = false;
    bool ok = false;
    try {
        applyDevice();
        ConnectedEntry = Book.PhoneRec.get(pfName);
        ConnectedKey = Book.PhoneRec.getStd(pfName);
        applyLineSettings();
        connectDirect();
        SetProtocol();
        ok = true;
    } catch (const std::exception&) {
        // Not ready yet (still settling, or taken): the next look tries again.
        ConnectedEntry.clear();
        ConnectedKey.clear();
        Online = false;
    }
    if (viaLink) installPortPathLookup();
    Book.DialRequested = false;
    if (!ok) return;
    ReconnectTimer->stop();
    const QString text = QString("Reconnected to COM%1 (%2)").arg(port).arg(found);
    logLine(text);
    TerminalComp->WriteString((text + "\r\n\n").toStdString());
    TerminalComp->FlushDisplay();
    Statusbar1->setPanelText(TStatusBar::kStatePanel, QString("Reconnected to Com %1").arg(port));
}

}  // namespace tvx::app
