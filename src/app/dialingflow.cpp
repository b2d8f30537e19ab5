// The dialing flow of the main window: applying a phone-book entry to the
// port, opening it, dialing or answering through the modem and dialer, the
// carrier watch, and hanging up.
//
// Threads: all of it runs on the main thread; the modem's events reach here
// posted from the dispatch thread.
#include "app/mainform.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include "app/dialprogress.h"
#include "app/resources.h"
#include "engine/errors.h"

namespace tvx::app {

// ---- Connecting and hanging up ----

void TMainform::logLine(const QString& text) {
    try {
        Log1->LogLine(text.toStdString());
    } catch (const std::exception&) {
        // A connection log that cannot be written must not stop the
        // connection; the terminal still shows what happens.
    }
}

int TMainform::entryPort() const {
    return portNumberOf(Book.PhoneRec);
}

void TMainform::PhoneBook1Click() {
    Book.PhoneBookCancelled = false;
    int result = QDialog::Rejected;
    {
        TPhone book(Book, PhoneLinks, this);
        result = RunPhoneBook(book);
    }
    if (Online && !ConnectedEntry.isEmpty()) {
        // Whatever was selected, the connection's record stays the working copy.
        try {
            Book.PhoneRec.set(pfName, ConnectedEntry);
            PDB->GetRecord(ConnectedEntry.toStdString(), Book.PhoneRec.bytes());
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
                            !Book.PhoneRec.get(pfDevice).contains("Direct");
                if (Online) {
                    ShowMessage(kOnlineWarning);
                    Book.DialRequested = Book.AnswerRequested = false;
                    logLine("Attempted a connect while online");
                } else {
                    applyDevice();
                    ConnectedEntry = Book.PhoneRec.get(pfName);
                    if (!UsingTapi) applyLineSettings();
                    if (Comport->TapiMode == tvx::tmOff) {
                        connectDirect();
                    } else {
                        // A line device: the telephony layer takes the call
                        // here; this system has none to offer.
                        logLine(Book.AnswerRequested
                                    ? QString("Set tapi autoanswer mode")
                                    : "tapi dialing " + Book.PhoneRec.get(pfPhone));
                        ConnectedEntry.clear();
                        throw std::runtime_error(kNoLineDevices);
                    }
                }
            }
            SetProtocol();
        }
        Options1->setEnabled(!Book.PhoneRec.get(pfName).isEmpty());
    } catch (const std::exception& e) {
        // The fixed text alone hides why the connect failed.
        ShowInformation(
            QString("%1\n\n%2").arg(kConnectFailedInfo, QString::fromStdString(e.what())));
    }
}

void TMainform::applyDevice() {
    if (!UsingTapi) Comport->SetComNumber(static_cast<uint16_t>(entryPort()));
    // The line device's selection is set here once line devices exist.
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
    const QString port = QString::number(entryPort());
    Comport->SetOpen(true);
    Terminal->setActive(true);
    Online = true;
    TerminalComp->ClearBuffer();
    TerminalComp->WriteString(("Connected to Comport " + port + "\r\n\n").toStdString());
    Statusbar1->setPanelText(TStatusBar::kStatePanel, "Direct connected to Com " + port);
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
        const QString phone = Book.PhoneRec.get(pfPhone);
        if (!phone.isEmpty()) {
            Dialer->PhoneNumber = phone.toStdString();
            logLine("Begin dialing");
            // The modem's events report how the dial ended.
            Dialer->Execute();
        }
    }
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
    if (!waitForCommand(Modem->CommandDeadlineMs(cmd)) || CmdOutcome == tvx::msCmdTimedOut)
        logLine("The modem did not answer the initialisation command");
    else if (CmdOutcome == tvx::msModemError)
        logLine("The modem refused the initialisation command");
}

void TMainform::startStartupScript() {
    // The start-up script of the entry starts here once scripts exist: a
    // Script naming an existing file is prepared, started and shown as
    // "Running Script".
}

void TMainform::stampLastConnect() {
    const QString now =
        QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
    Book.PhoneRec.set(pfLast, now);
    const std::string name = Book.PhoneRec.getStd(pfName);
    if (name.empty()) return;
    try {
        PDB->UpdRecord(name, Book.PhoneRec.bytes());
    } catch (const std::exception& e) {
        logLine(QString("The phone book could not be updated: %1")
                    .arg(QString::fromStdString(e.what())));
    }
}

void TMainform::lightsOff() {
    for (TStatusLightWidget* l : Statusbar1->lights()) l->setLit(false);
}

void TMainform::Hangup1Click() {
    // A failed dial leaves the port open with Online clear: hanging up
    // still closes it.
    if (!Online && !Comport->Open()) return;
    TerminalComp->WriteString("Attempting to unhook.   Please wait.\r\n\n");
    TerminalComp->FlushDisplay();
    logLine("Begin hangup sequence");
    Terminal->setScrollback(false);
    // A running script is cancelled here once scripts exist.
    Timer1->stop();
    try {
        Modem->SetStarted(false);
    } catch (const std::exception&) {
    }
    ScriptRunning = false;
    ConnectedEntry.clear();
    try {
        CmdProcessed = false;
        logLine("Sent modem hangup command");
        if (Comport->Open() && Comport->DCD()) {
            Modem->Hangup();
            waitForCommand(Modem->CommandDeadlineMs(Modem->HangupCmd()));
        }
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
    } catch (const std::exception& e) {
        logLine(QString("Hangup: %1").arg(QString::fromStdString(e.what())));
        try {
            Comport->SetOpen(false);
        } catch (const std::exception&) {
        }
    }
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
            } else {
                Statusbar1->setPanelText(TStatusBar::kStatePanel,
                                         QString("Direct connected to COM%1").arg(entryPort()));
            }
        } else {
            logLine("Carrier signal detected");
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

}  // namespace tvx::app
