// The transfer flow of the main window: "Recieve", "Send", "Options" and
// "Download Path"; starting the protocol with the buttons and the terminal
// set aside; progress in the status bar, the gauge and the title; cancel;
// the finish with its outcome; and the Zmodem auto-start.
//
// Auto-start watches the line for three things while no transfer runs: "rz",
// CR, "**" (lrzsz's sz announcing itself), a bare ZRQINIT hex header (senders
// that do not type "rz"), and a ZRINIT hex header (the host's rz asking for
// files, which offers the send-files window). A start that was cancelled or
// failed is held: further headers of the same sender only extend the hold,
// which ends when no header has been seen for a while or a new "rz" run
// begins, so a sender repeating its header cannot start receive after
// receive. The send offer is held the same way.
//
// A CompuServe B+ transfer is started by the host while the terminal is in
// use: the terminal component answers the host, and once a file is asked
// for, the window sets itself aside as for any other transfer. Downloads land
// in the download folder; uploads may only name files below the upload
// folder.
//
// Threads: main thread only; the protocol's events and the port's trigger
// events arrive here through their message targets.
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "app/batchupload.h"
#include "app/downform.h"
#include "app/mainform.h"
#include "app/protoptions.h"
#include "engine/errors.h"

namespace tvx::app {

namespace {

constexpr const char* kStateProtocolComplete = "Protocol complete";
constexpr const char* kStateUploading = "Uploading. <esc> to cancel";
constexpr const char* kStateDownloading = "Downloading. <esc> to cancel";
constexpr const char* kStateCanceled = "Upload Canceled";
constexpr const char* kUploadFilter = "Any FIle (*)";
constexpr const char* kCpsFormat = "%5.0f CPS";
// What the line shows before a Zmodem transfer: lrzsz's "rz" and the two hex
// headers (ZPAD ZPAD ZDLE 'B' and the frame type in hex).
constexpr const char kTriggerRz[] = "rz\r**";
constexpr const char kTriggerZrqinit[] =
    "**\x18"
    "B00";
constexpr const char kTriggerZrinit[] =
    "**\x18"
    "B01";
// One second, in ticks, before the outcome shows.
constexpr int32_t kCompleteTicks = 18;
constexpr const char* kAutoStartSetting = "ZmodemAutoStart";
constexpr double kTicksPerSecond = 18.2;
// After "rz", how long the sender's ZRQINIT may take to follow.
constexpr int kRzGraceMs = 500;
// After a ZRQINIT, how long before the receive starts.
constexpr int kHeaderSettleMs = 300;

bool isBatch(TProtocolType type) {
    return type == ptYmodem || type == ptYmodemG || type == ptZmodem || type == ptKermit;
}

bool carriesNames(TProtocolType type) {
    return type == ptYmodem || type == ptYmodemG || type == ptZmodem || type == ptKermit ||
           type == ptBPlus;
}

const char* const kProtocolNames[] = {
    "",         "Xmodem", "Xmodem crc", "Xmodem 1K", "Xmodem 1K G",  "Ymodem",
    "Ymodem G", "Zmodem", "Kermit",     "Ascii",     "Compuserve B+"};

}  // namespace

// ---- Set-up ----

void TMainform::setupTransfers() {
    RunTransferDialog = [](QDialog& d) { return d.exec(); };
    ChooseUploadFile = [this](const QString& start) {
        QFileDialog d(this, QString(), start, kUploadFilter);
        d.setFileMode(QFileDialog::ExistingFile);
        d.setDefaultSuffix("CAP");
        return d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()
                   ? d.selectedFiles().first()
                   : QString();
    };
    ChooseReceiveFile = [this](const QString& start) {
        return QFileDialog::getSaveFileName(this, "Save the received file as", start);
    };
    ChooseDownloadPath = [this](const QString& start) {
        return QFileDialog::getExistingDirectory(this, "Download Path", start);
    };
    Protocol->OnProtocolNextFile = [this](TTvxCustomProtocol*, std::string& FName) {
        ProtocolProtocolNextFile(FName);
    };
    Protocol->OnProtocolStatus = [this](TTvxCustomProtocol*, uint16_t Options) {
        ProtocolProtocolStatus(Options);
    };
    Protocol->OnProtocolFinish = [this](TTvxCustomProtocol*, int32_t ErrorCode) {
        ProtocolProtocolFinish(ErrorCode);
    };
    TerminalComp->SetProtocol(Protocol);
    TerminalComp->OnBPlusExchange = [this](TTvxCustomTerminal*) {
        // The folders are read as the host starts asking, so a changed
        // download path counts.
        try {
            Protocol->SetDestinationDirectory(receiveFolder().toStdString());
            const bool haveUpload = !UploadPath.isEmpty() && QFileInfo(UploadPath).isDir();
            Protocol->SetBPlusUploadDirectory(haveUpload ? UploadPath.toStdString()
                                                         : std::string());
        } catch (const std::exception& e) {
            logLine(QString("Compuserve B+: %1").arg(QString::fromStdString(e.what())));
        }
    };
    TerminalComp->OnBPlusStart = [this](TTvxCustomTerminal*) {
        autoStarted_ = false;
        DisableBtns(false);
        removeAutoStart();
        Terminal->setActive(false);
        const bool upload = TerminalComp->BPlusUploadRequested();
        Statusbar1->setPanelText(TStatusBar::kStatePanel,
                                 upload ? kStateUploading : kStateDownloading);
        logLine(upload ? QString("Compuserve B+ upload requested by the host")
                       : QString("Compuserve B+ download requested by the host"));
    };
    // Handles of triggers die with the port: forget ours as it closes.
    Comport->RegisterUserCallback(this, [this](TTvxCustomComPort*, bool opening) {
        if (!opening) transferPortClosing();
    });
    autoHoldTimer_ = new QTimer(this);
    autoHoldTimer_->setSingleShot(true);
    connect(autoHoldTimer_, &QTimer::timeout, this, [this] { autoHeld_ = false; });
    offerHoldTimer_ = new QTimer(this);
    offerHoldTimer_->setSingleShot(true);
    connect(offerHoldTimer_, &QTimer::timeout, this, [this] { offerHeld_ = false; });
    rzGraceTimer_ = new QTimer(this);
    rzGraceTimer_->setSingleShot(true);
    connect(rzGraceTimer_, &QTimer::timeout, this, [this] {
        if (!transferInProgress() && !offering_ && AutoStartEnabled) startAutoZmodem();
    });
    try {
        Reg.OpenKey();
        AutoStartEnabled = Reg.ReadBool(kAutoStartSetting).value_or(true);
        Reg.CloseKey();
    } catch (const std::exception&) {
        // Unreadable settings leave auto-start on, as it starts.
    }
}

bool TMainform::transferInProgress() const {
    return Protocol && Protocol->InProgress();
}

bool TMainform::protocolAvailable(TProtocolType type) {
    if (type == ptBPlus) {
        // B+ is started by the host from the terminal, never from this menu.
        ShowMessage(QString("%1 transfers are started by the host from the terminal.")
                        .arg(kProtocolNames[type]));
        return false;
    }
    return type >= ptXmodem && type <= ptAscii;
}

QString TMainform::receiveFolder() {
    // The default download folder is made when it is missing, so received
    // files do not land in the program folder among its own files.
    if (!DownloadPath.isEmpty() && !QFileInfo(DownloadPath).isDir() &&
        DownloadPath == ProgramDir + kDownloadFolder)
        QDir().mkpath(DownloadPath);
    return !DownloadPath.isEmpty() && QFileInfo(DownloadPath).isDir() ? DownloadPath : ProgramDir;
}

bool TMainform::readyToTransfer() {
    if (transferInProgress()) return false;
    if (!Online) {
        // Said rather than ignored: the menu item works once connected.
        ShowMessage(kNotConnectedForTransfer);
        return false;
    }
    return true;
}

TProtocolType TMainform::chooseProtocol() {
    if (!readyToTransfer()) return ptNoProtocol;
    TDownForm form(this);
    connect(&form, &TDownForm::helpRequested, this,
            [this](int context) { PhoneLinks.Hooks.withDefaults().ShowHelp(this, context); });
    if (RunTransferDialog(form) != QDialog::Accepted || form.ItemIndex() < 0) return ptNoProtocol;
    ChosenProtocol = form.ItemIndex() + 1;
    const auto type = static_cast<TProtocolType>(ChosenProtocol);
    return protocolAvailable(type) ? type : ptNoProtocol;
}

// ---- Menu commands ----

void TMainform::Download1Click() {
    const TProtocolType type = chooseProtocol();
    if (type == ptNoProtocol) return;
    try {
        const QString folder = receiveFolder();
        Protocol->SetDestinationDirectory(folder.toStdString());
        if (!carriesNames(type)) {
            // The Xmodem family brings no name: the user gives one.
            const QString name = ChooseReceiveFile(folder);
            if (name.isEmpty()) return;
            const QFileInfo chosen(name);
            Protocol->SetDestinationDirectory(chosen.absolutePath().toStdString());
            Protocol->SetFileName(chosen.fileName().toStdString());
            // The name the user typed is kept as typed: upper-casing is for
            // names from the line.
            upcaseToRestore_ = Protocol->UpcaseFileNames();
            Protocol->SetUpcaseFileNames(false);
        }
    } catch (const std::exception& e) {
        ShowMessage(QString::fromStdString(e.what()));
        return;
    }
    autoStarted_ = false;
    DoDownload(type);
}

void TMainform::Upload1Click() {
    const TProtocolType type = chooseProtocol();
    if (type == ptNoProtocol) return;
    try {
        const bool haveUpload = !UploadPath.isEmpty() && QFileInfo(UploadPath).isDir();
        Protocol->SetDestinationDirectory(haveUpload ? UploadPath.toStdString() : std::string());
    } catch (const std::exception& e) {
        ShowMessage(QString::fromStdString(e.what()));
        return;
    }
    DoUpload(type);
}

void TMainform::Options1Click() {
    // The window changes PhoneRec in memory only; the phone book saves it.
    const bool wasOn = AutoStartEnabled;
    TProtOptions options(Book.PhoneRec, PhoneLinks.Hooks, this, &AutoStartEnabled);
    PhoneLinks.Hooks.withDefaults().Exec(options);
    if (AutoStartEnabled != wasOn) {
        try {
            Reg.OpenKey();
            Reg.WriteBool(kAutoStartSetting, AutoStartEnabled);
            Reg.CloseKey();
        } catch (const std::exception& e) {
            ShowMessage(QString::fromStdString(e.what()));
        }
        if (!transferInProgress()) {
            try {
                if (AutoStartEnabled)
                    EnableZmodemAutoStart();
                else
                    removeAutoStart();
            } catch (const std::exception& e) {
                ShowMessage(QString::fromStdString(e.what()));
            }
        }
    }
    try {
        SetProtocol();
    } catch (const std::exception& e) {
        ShowMessage(QString::fromStdString(e.what()));
    }
}

void TMainform::Paths1Click() {
    const QString chosen = ChooseDownloadPath(DownloadPath);
    // The directory dialog leaves the current directory as it was, so there
    // is nothing to set back.
    if (!chosen.isEmpty()) DownloadPath = QDir::cleanPath(chosen);
}

void TMainform::CancelTransfer1Click() {
    if (!transferInProgress()) return;
    // The protocol drops what waits to go out before its cancel sequence;
    // flushing after it would throw that sequence away unsent.
    Protocol->CancelProtocol();
    Statusbar1->setPanelText(TStatusBar::kStatePanel, kStateCanceled);
}

// ---- Starting ----

void TMainform::DoDownload(TProtocolType type) {
    if (transferInProgress() || !protocolAvailable(type)) return;
    DisableBtns(false);
    try {
        Protocol->SetProtocolType(type);
        removeAutoStart();
        TerminalComp->EnableBPlus(false);
        Terminal->setActive(false);
        Statusbar1->setPanelText(TStatusBar::kStatePanel, kStateDownloading);
        Protocol->StartReceive();
    } catch (const std::exception& e) {
        restoreAfterTransfer();
        ShowMessage(QString::fromStdString(e.what()));
    }
}

void TMainform::DoUpload(TProtocolType type) {
    if (transferInProgress() || !protocolAvailable(type)) return;
    if (isBatch(type)) {
        SendList.clear();
        TBatchUploadForm form(UploadPath, this);
        if (RunTransferDialog(form) != QDialog::Accepted || form.Outgoing().isEmpty()) return;
        SendList = form.Outgoing();
        SendIndex = 0;
        // The next send starts where the last file came from.
        UploadPath = QFileInfo(SendList.back()).absolutePath();
    } else {
        const bool haveUpload = !UploadPath.isEmpty() && QFileInfo(UploadPath).isDir();
        const QString name = ChooseUploadFile(haveUpload ? UploadPath : ProgramDir);
        if (name.isEmpty()) return;
        const QFileInfo chosen(name);
        if (!chosen.isFile() || !chosen.isReadable()) {
            ShowMessage(QString("%1 cannot be read.").arg(name));
            return;
        }
        UploadFileName = chosen.absoluteFilePath();
        UploadPath = chosen.absolutePath();
        try {
            Protocol->SetFileMask(UploadFileName.toStdString());
        } catch (const std::exception& e) {
            ShowMessage(QString::fromStdString(e.what()));
            return;
        }
    }
    autoStarted_ = false;
    DisableBtns(false);
    try {
        removeAutoStart();
        TerminalComp->EnableBPlus(false);
        Terminal->setActive(false);
        Protocol->SetProtocolType(type);
        Statusbar1->setPanelText(TStatusBar::kStatePanel, kStateUploading);
        Protocol->StartTransmit();
    } catch (const std::exception& e) {
        restoreAfterTransfer();
        ShowMessage(QString::fromStdString(e.what()));
    }
}

// ---- The protocol's events ----

void TMainform::ProtocolProtocolNextFile(std::string& FName) {
    if (isBatch(Protocol->ProtocolType())) {
        if (SendIndex < SendList.size())
            FName = SendList[SendIndex++].toStdString();
        else
            FName.clear();
    } else {
        FName = UploadFileName.toStdString();
    }
}

void TMainform::ProtocolProtocolStatus(uint16_t Options) {
    if (Options & soFirst) Statusbar1->BPS->show();
    if (Options & soLast) {
        Statusbar1->BPS->hide();
        return;
    }
    const int32_t remaining = Protocol->BytesRemaining();
    if (remaining == 0) return;
    const int32_t done = Protocol->BytesTransferred();
    const int percent =
        static_cast<int>(static_cast<double>(done) / (static_cast<double>(done) + remaining) * 100);
    setWindowTitle(QString("%1% Complete").arg(percent));
    Statusbar1->Gauge1->setProgress(percent);
    const int32_t ticks = Protocol->ElapsedTicks();
    const double cps =
        ticks > 0 ? (done - Protocol->InitialPosition()) / (ticks / kTicksPerSecond) : 0.0;
    Statusbar1->BPS->setText(QString::asprintf(kCpsFormat, cps));
}

void TMainform::ProtocolProtocolFinish(int32_t ErrorCode) {
    // A transfer whose port closed under it ended with the line, whatever
    // the protocol calls it (its own end is a cancel): the status bar keeps
    // saying why the line went.
    const bool lineGone = ErrorCode != 0 && !Comport->Open();
    TransferOutcome = ErrorCode == 0 ? QString(kStateProtocolComplete)
                      : lineGone     ? Statusbar1->panelText(TStatusBar::kStatePanel)
                                     : QString::fromStdString(errorMessage(ErrorCode));
    logLine(ErrorCode == 0 ? QString("Transfer complete")
            : lineGone     ? QString("Transfer failed: the line was lost")
                           : QString("Transfer failed: %1").arg(TransferOutcome));
    if (ErrorCode == ecCantWriteFile) {
        // The status bar's "Cant write file" alone leaves the user guessing.
        const QFileInfo file(QString::fromStdString(Protocol->FileName()));
        TerminalComp->WriteString(
            QString("\r\n%1 was not written: that name is taken in %2. Move the old file "
                    "away, or change \"Name collision\" under Transfer > Options.\r\n")
                .arg(file.fileName(), QDir::toNativeSeparators(file.path()))
                .toStdString());
        TerminalComp->FlushDisplay();
    }
    if (lineGone) {
        const QString file = QString::fromStdString(Protocol->FileName());
        TerminalComp->WriteString(
            (QString("The transfer stopped with the line%1.\r\n\n")
                 .arg(file.isEmpty() ? QString() : QString(": %1 is not whole").arg(file)))
                .toStdString());
        TerminalComp->FlushDisplay();
    }
    // A start of ours that did not complete is not repeated for the same
    // sender: its further headers only extend the hold.
    if (autoStarted_ && ErrorCode != 0) {
        autoHeld_ = true;
        autoHoldTimer_->start(AutoStartQuietMs);
    }
    autoStarted_ = false;
    if (isMinimized()) showNormal();
    restoreAfterTransfer();
    if (!Comport->Open()) {
        Statusbar1->setPanelText(TStatusBar::kStatePanel, TransferOutcome);
        return;
    }
    try {
        // One complete-timer at a time: a transfer that ends before the last
        // one fired takes its place instead of using up another trigger.
        if (CompleteTimer) {
            const uint16_t old = CompleteTimer;
            CompleteTimer = 0;
            Comport->RemoveTrigger(old);
        }
        CompleteTimer = Comport->AddTimerTrigger();
        Comport->SetTimerTrigger(CompleteTimer, kCompleteTicks, true);
    } catch (const std::exception&) {
        Statusbar1->setPanelText(TStatusBar::kStatePanel, TransferOutcome);
    }
}

void TMainform::restoreAfterTransfer() {
    if (upcaseToRestore_) {
        Protocol->SetUpcaseFileNames(true);
        upcaseToRestore_ = false;
    }
    DisableBtns(true);
    try {
        EnableZmodemAutoStart();
    } catch (const std::exception& e) {
        logLine(QString("Zmodem auto-start: %1").arg(QString::fromStdString(e.what())));
    }
    TerminalComp->EnableBPlus(true);
    Terminal->setActive(true);
    Statusbar1->Gauge1->setProgress(0);
    Statusbar1->BPS->hide();
    // The title bar shows the window's caption again (a title that differs
    // from the program's name would be shown in front of it, doubled).
    setWindowTitle(kAppTitle);
}

void TMainform::completeTimerFired() {
    const uint16_t h = CompleteTimer;
    CompleteTimer = 0;
    Statusbar1->setPanelText(TStatusBar::kStatePanel, TransferOutcome.isEmpty()
                                                          ? QString(kStateProtocolComplete)
                                                          : TransferOutcome);
    try {
        Comport->RemoveTrigger(h);
    } catch (const std::exception&) {
    }
}

// ---- Zmodem auto-start ----

void TMainform::EnableZmodemAutoStart() {
    if (!Comport->Open()) return;
    removeAutoStart();
    if (!AutoStartEnabled) return;
    AutoStartTrigger = Comport->AddDataTrigger(kTriggerRz, false);
    ZrqinitTrigger = Comport->AddDataTrigger(kTriggerZrqinit, false);
    ZrinitTrigger = Comport->AddDataTrigger(kTriggerZrinit, false);
}

void TMainform::removeAutoStart() {
    for (uint16_t* h : {&AutoStartTrigger, &ZrqinitTrigger, &ZrinitTrigger}) {
        const uint16_t old = *h;
        *h = 0;
        if (old == 0 || !Comport->Open()) continue;
        try {
            Comport->RemoveTrigger(old);
        } catch (const std::exception&) {
            // Gone already (the port cleared its triggers).
        }
    }
}

void TMainform::transferPortClosing() {
    removeAutoStart();
    if (CompleteTimer) {
        const uint16_t old = CompleteTimer;
        CompleteTimer = 0;
        try {
            Comport->RemoveTrigger(old);
        } catch (const std::exception&) {
        }
    }
    autoHoldTimer_->stop();
    offerHoldTimer_->stop();
    rzGraceTimer_->stop();
    autoHeld_ = offerHeld_ = false;
}

void TMainform::autoStartHit(bool newRun) {
    if (transferInProgress() || offering_ || !AutoStartEnabled) return;
    if (newRun) {
        // "rz" starts a new run of a sender. The receive starts on the
        // ZRQINIT that follows it: started at the "**", the receiver's
        // first ZRINIT would reach lrzsz's sz before it listens, and the
        // header's rest would be thrown away with the input, leaving both
        // sides waiting for sz's next try twenty seconds later.
        autoHeld_ = false;
        autoHoldTimer_->stop();
        rzGraceTimer_->start(kRzGraceMs);
        return;
    }
    // A bare header during a hold is the same sender trying again.
    if (autoHeld_ && !rzGraceTimer_->isActive()) {
        autoHoldTimer_->start(AutoStartQuietMs);
        return;
    }
    // The sender is given a moment to finish its header and listen: an
    // answer sent while it is still writing is lost to the flush lrzsz's sz
    // makes of its input, and both sides then wait for its next try.
    rzGraceTimer_->start(kHeaderSettleMs);
}

void TMainform::startAutoZmodem() {
    rzGraceTimer_->stop();
    logLine("Autozmodem trigger received");
    try {
        Protocol->SetDestinationDirectory(receiveFolder().toStdString());
    } catch (const std::exception& e) {
        ShowMessage(QString::fromStdString(e.what()));
        return;
    }
    autoStarted_ = true;
    DoDownload(ptZmodem);
}

void TMainform::offerSendFiles() {
    if (transferInProgress() || offering_ || !AutoStartEnabled) return;
    if (offerHeld_) {
        offerHoldTimer_->start(AutoStartQuietMs);
        return;
    }
    // One window per request of the host: the headers it repeats while the
    // window is open, or after it closed, do not open another.
    offering_ = true;
    offerHeld_ = true;
    logLine("Zmodem receiver on the line: offering to send");
    DoUpload(ptZmodem);
    offering_ = false;
    offerHoldTimer_->start(AutoStartQuietMs);
}

}  // namespace tvx::app
