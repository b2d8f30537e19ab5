#include "app/mainform.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/about.h"
#include "app/demoentry.h"
#include "app/dialprogress.h"
#include "app/helpwindow.h"
#include "app/resources.h"
#include "engine/device_net.h"
#include "engine/errors.h"

namespace tvx::app {

namespace {
constexpr const char* kTileResource = ":/pictures/tile.svg";
constexpr int kToolIconSize = 32;
constexpr int kFormFontPixels = 11;
// Values outside these bounds are damage in the settings file, not a font.
constexpr int kMaxFontPoints = 150;
constexpr int kMaxFontPixels = 200;
}  // namespace

TMainform::TMainform(const QString& programDir, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ProgramDir(programDir) {
    initResources();
    setObjectName("Mainform");
    setWindowTitle(kAppTitle);
    QFont formFont(faceForFontName("MS Sans Serif"));
    formFont.setPixelSize(kFormFontPixels);
    setFont(formFont);

    buildMenus();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildButtonBar();
    column->addWidget(ButtonBar);

    Panel2 = new TTiledPanel(kTileResource, this);
    Panel2->setObjectName("Panel2");
    Panel2->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel2->setLineWidth(1);
    auto* client = new QVBoxLayout(Panel2);
    // With the one-pixel bevel these make the seven pixels SizeToFont allows.
    client->setContentsMargins(2, 2, 3, 3);
    createTerminal();
    Terminal = new TTerminalWidget(TerminalComp, Panel2);
    client->addWidget(Terminal);
    column->addWidget(Panel2, 1);

    Statusbar1 = new TStatusBar(this);
    column->addWidget(Statusbar1);

    connect(Terminal, &TTerminalWidget::keyPressed, this, &TMainform::TerminalKeyPress);
    connect(Terminal, &TTerminalWidget::mouseReleased, this, &TMainform::TerminalMouseUp);
    // A host's own title (xterm) goes in front of the program's name, which
    // the title bar adds by itself.
    connect(Terminal, &TTerminalWidget::titleChanged, this, [this](const QString& title) {
        setWindowTitle(title.isEmpty() ? QString(kAppTitle) : title);
    });
    connect(Terminal, &TTerminalWidget::scrollbackChanged, ScrollBack1, &QAction::setChecked);
    // Key preview: the window sees every key before the focused control.
    qApp->installEventFilter(this);

    createComponents();
    FormCreate();
    Terminal->setFocus();
}

TMainform::~TMainform() {
    qApp->removeEventFilter(this);
    // The line device may still end a call as it goes: the window hears no more of it.
    Tapi1->OnTapiPortOpen = Tapi1->OnTapiConnect = Tapi1->OnTapiFail = Tapi1->OnTapiPortClose =
        nullptr;
    delete TapiDisplay;  // before the status it shows
    TapiDisplay = nullptr;
    Comport->DeregisterUserCallback(this);
    // The widget goes before the component it shows.
    delete Terminal;
    Terminal = nullptr;
    // And the component before Termemu, the emulator it holds.
    delete TerminalComp;
    TerminalComp = nullptr;
}

void TMainform::createTerminal() {
    if (!ProgramDir.endsWith('/')) ProgramDir += '/';
    ShowMessage = [this](const QString& text) { QMessageBox::warning(this, kAppTitle, text); };
    ShowInformation = [this](const QString& text) {
        QMessageBox::information(this, kAppTitle, text);
    };
    AskAppendOrReplace = [this](const QString& name) {
        return QMessageBox::question(
            this, kAppTitle,
            QString("%1 exists.\n\nAppend the session to it? (No replaces it.)").arg(name),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    };
    ShowError = [this](const QString& text) { QMessageBox::critical(this, kAppTitle, text); };
    AskYesNo = [this](const QString& text) {
        return QMessageBox::question(this, kAppTitle, text) == QMessageBox::Yes;
    };
    RunPhoneBook = [](TPhone& book) { return book.exec(); };
    ChooseCaptureFile = [this] {
        // A save dialog: its button says "Save"; an existing file is offered
        // for appending afterwards (AskAppendOrReplace).
        QFileDialog d(this, "Capture Session", ProgramDir, kCaptureDialogFilter);
        d.setDefaultSuffix(kCaptureDialogExt);
        d.setAcceptMode(QFileDialog::AcceptSave);
        d.setFileMode(QFileDialog::AnyFile);
        d.setOption(QFileDialog::DontConfirmOverwrite);
        return d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()
                   ? d.selectedFiles().first()
                   : QString();
    };
    TerminalComp = new tvx::TTvxBPTerminal(&Components);
    TerminalComp->Name = "Terminal";
    TerminalComp->BeginLoading();
    TerminalComp->SetRows(kTerminalRows);
    TerminalComp->SetDisplayRows(kTerminalDisplayRows);
    TerminalComp->SetDisplayColumns(kTerminalDisplayColumns);
    // Capture files live in the program folder unless the user picks another.
    TerminalComp->SetCaptureFile((ProgramDir + kTerminalCaptureFile).toStdString());
    tvx::TTerminalFont font;
    font.Height = kTerminalFontHeight;
    font.Color = tvx::clSilver;
    TerminalComp->SetFont(font);
    TerminalComp->SetBlinkTime(kTerminalBlinkTime);
    TerminalComp->SetPersistentMark(true);
    TerminalComp->SetHalfDuplex(false);
    TerminalComp->SetEmulator(&Termemu);
    // Arrow, page and function keys go through the key map from the start.
    KeyEmu.SetProcessAllKeys(false);
    KeyEmu.SetProcessExtended(true);
    TerminalComp->SetKeyBoardEmu(&KeyEmu);
    TerminalComp->EndLoading();
    TerminalComp->OnTerminalError = [this](tvx::TTvxCustomTerminal*, uint16_t code) {
        terminalError(code);
    };

    Log1 = new tvx::TLog(&Components);
    Log1->Name = "Log1";
    Log1->Filename = (ProgramDir + kLogFileName).toStdString();
    Log1->AppendFile = false;
    // Each run starts a new log; the previous run's stays beside it.
    Log1->KeepPrevious = true;
    Log1->DateStamp = true;
    Log1->TimeStamp = true;

    LP1.FontName = "Courier New";
    LP1.FontPoints = kPrinterFontPoints;
}

QToolButton* TMainform::makeToolButton(const char* name, const QString& caption,
                                       const char* picture, QMenu* menu) {
    auto* b = new QToolButton(ButtonBar);
    b->setObjectName(name);
    b->setText(caption);
    b->setIcon(QIcon(QString(":/pictures/") + picture));
    b->setIconSize(QSize(kToolIconSize, kToolIconSize));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setFixedSize(kToolButtonWidth, kToolButtonHeight);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);  // the terminal keeps the keyboard
    if (menu) {
        b->setMenu(menu);
        b->setPopupMode(QToolButton::InstantPopup);  // drops the menu down under the button
    }
    ButtonBar->layout()->addWidget(b);
    return b;
}

void TMainform::buildButtonBar() {
    ButtonBar = new TTiledPanel(kTileResource, this);
    ButtonBar->setObjectName("ButtonBar");
    ButtonBar->setFixedHeight(kButtonBarHeight);
    ButtonBar->setStyleSheet(
        "QToolButton { color: black; }"
        "QToolButton::menu-indicator { image: none; }");
    auto* row = new QHBoxLayout(ButtonBar);
    row->setContentsMargins(4, (kButtonBarHeight - kToolButtonHeight) / 2, 4,
                            (kButtonBarHeight - kToolButtonHeight) / 2);
    row->setSpacing(2);
    PhoneBtn = makeToolButton("PhoneBtn", "&Phone", "phone.svg", PhoneMenu);
    TerminalBtn = makeToolButton("TerminalBtn", "&Terminal", "terminal.svg", TermMenu);
    TransferBtn = makeToolButton("TransferBtn", "T&ransfer", "transfer.svg", TransMenu);
    ScriptsBtn = makeToolButton("ScriptsBtn", "&Scripts", "scripts.svg", scrmenu);
    Printbtn = makeToolButton("Printbtn", "Print", "print.svg", Printmenu);
    HelpBtn = makeToolButton("HelpBtn", "&Help", "help.svg", Helpmenu1);
    ExitBtn = makeToolButton("ExitBtn", "E&xit", "exit.svg", nullptr);
    row->addStretch(1);
    connect(ExitBtn, &QToolButton::clicked, this, &TMainform::ExitBtnClick);
}

void TMainform::buildMenus() {
    auto menu = [this](const char* name) {
        auto* m = new QMenu(this);
        m->setObjectName(name);
        return m;
    };
    auto item = [this](QMenu* m, const char* name, const QString& caption, auto handler) {
        QAction* a = m->addAction(caption);
        a->setObjectName(name);
        connect(a, &QAction::triggered, this, handler);
        return a;
    };

    PhoneMenu = menu("PhoneMenu");
    PhoneBook1 = item(PhoneMenu, "PhoneBook1", "PhoneBook", &TMainform::PhoneBook1Click);
    Hangup1 = item(PhoneMenu, "Hangup1", "Hangup", &TMainform::Hangup1Click);
    Reconnect1 = PhoneMenu->addAction("Reconnect Lost Line");
    Reconnect1->setObjectName("Reconnect1");
    Reconnect1->setCheckable(true);
    Reconnect1->setChecked(true);
    Reconnect1->setToolTip(
        "While a cable entry's device is gone, reopen it with the entry's settings when it "
        "returns");
    connect(Reconnect1, &QAction::toggled, this, [this](bool on) { setReconnect(on); });
    Lines1 = item(PhoneMenu, "Lines1", "Lines…", &TMainform::Lines1Click);

    TermMenu = menu("TermMenu");
    Setup1 = item(TermMenu, "Setup1", "Setup", &TMainform::Setup1Click);
    LocalEcho1 = item(TermMenu, "LocalEcho1", "Local Echo", &TMainform::LocalEcho1Click);
    LocalEcho1->setCheckable(true);
    Capture1 = item(TermMenu, "Capture1", "Capture Session", &TMainform::Capture1Click);
    Capture1->setCheckable(true);
    // Ctrl+C and Ctrl+V belong to the host, as every control key does.
    Copy1 = item(TermMenu, "Copy1", "Copy", &TMainform::Copy1Click);
    Copy1->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), QKeySequence(Qt::CTRL | Qt::Key_Insert)});
    Paste1 = item(TermMenu, "Paste1", "Paste", &TMainform::Paste1Click);
    Paste1->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), QKeySequence(Qt::SHIFT | Qt::Key_Insert)});
    ScrollBack1 = item(TermMenu, "ScrollBack1", "ScrollBack", &TMainform::ScrollBack1Click);
    ScrollBack1->setCheckable(true);
    // The shortcuts work anywhere in the window, not only in the open menu.
    addAction(Copy1);
    addAction(Paste1);

    TransMenu = menu("TransMenu");
    Download1 = item(TransMenu, "Download1", "Recieve", &TMainform::Download1Click);
    Upload1 = item(TransMenu, "Upload1", "Send", &TMainform::Upload1Click);
    Options1 = item(TransMenu, "Options1", "Options", &TMainform::Options1Click);
    Options1->setEnabled(false);
    Paths1 = item(TransMenu, "Paths1", "Download Path", &TMainform::Paths1Click);

    scrmenu = menu("scrmenu");
    Run1 = item(scrmenu, "Run1", "Run", &TMainform::Run1Click);
    Edit1 = item(scrmenu, "Edit1", "Edit", &TMainform::Edit1Click);
    Stop1 = item(scrmenu, "Stop1", "Stop", &TMainform::Stop1Click);

    Printmenu = menu("Printmenu");
    PrintWindow1 = item(Printmenu, "PrintWindow1", "Print Window", &TMainform::PrintWindow1Click);
    PrintBuffer1 = item(Printmenu, "PrintBuffer1", "Print Buffer", &TMainform::PrintBuffer1Click);

    Helpmenu1 = menu("Helpmenu1");
    Help1 = item(Helpmenu1, "Help1", "Help", &TMainform::Help1Click);
    About1 = item(Helpmenu1, "About1", "About", &TMainform::About1Click);

    TermPop = menu("TermPop");
    Print1 = item(TermPop, "Print1", "Print Window", &TMainform::Print1Click);
    PrintBuffer2 = item(TermPop, "PrintBuffer2", "Print Buffer", &TMainform::PrintBuffer2Click);
    Copy2 = item(TermPop, "Copy2", "Copy", &TMainform::Copy2Click);
    Paste2 = item(TermPop, "Paste2", "Paste", &TMainform::Paste2Click);
    CancelTransfer1 =
        item(TermPop, "CancelTransfer1", "Cancel Transfer", &TMainform::CancelTransfer1Click);

    for (QMenu* m : {PhoneMenu, TermMenu, TransMenu, scrmenu, Printmenu, Helpmenu1, TermPop})
        m->setToolTipsVisible(true);
}

void TMainform::createComponents() {
    // Set up as loaded from the window's description: the setters only store,
    // nothing opens.
    Comport = new tvx::TTvxComPort(&Components);
    Comport->Name = "Comport";
    Comport->BeginLoading();
    Comport->SetComNumber(kComportNumber);
    Comport->SetInSize(kComportBufferSize);
    Comport->SetOutSize(kComportBufferSize);
    Comport->AutoOpen = false;
    Comport->SetHWFlowOptions(tvx::hwfUseRTS | tvx::hwfRequireCTS);
    Comport->SetBufferFull(kComportBufferFull);
    Comport->SetBufferResume(kComportBufferResume);
    // The trace and dispatch log are written into the program folder.
    Comport->TraceName = (ProgramDir + kComportTraceName).toStdString();
    Comport->LogName = (ProgramDir + kComportLogName).toStdString();
    Comport->SetUseMSRShadow(false);
    Comport->SetUseEventWord(false);
    Comport->TapiMode = tvx::tmOff;
    Comport->OnTriggerData = [this](tvx::TTvxCustomComPort*, uint16_t h) { ComportTriggerData(h); };
    Comport->OnTriggerStatus = [this](tvx::TTvxCustomComPort*, uint16_t h) {
        ComportTriggerStatus(h);
    };
    Comport->OnTriggerTimer = [this](tvx::TTvxCustomComPort*, uint16_t h) {
        ComportTriggerTimer(h);
    };
    Comport->EndLoading();
    // The terminal reads and writes this port from the moment it opens.
    TerminalComp->SetComPort(Comport);
    // The first-start hint leaves the terminal when a port opens.
    Comport->RegisterUserCallback(this, [this](tvx::TTvxCustomComPort*, bool opening) {
        if (!opening || !HintShown) return;
        HintShown = false;
        TerminalComp->ClearBuffer();
    });

    // Created after Comport, so the controller takes it as its port.
    Slights = new tvx::TTvxSLController(&Components);
    Slights->Name = "Slights";
    // The six line lights are assigned so that a user sees the lines; the
    // compression and error-correction lights belong to the modem's events.
    tvx::TLightSet set;
    set.CTSLight = Statusbar1->CTSL->light();
    set.DSRLight = Statusbar1->DSRL->light();
    set.DCDLight = Statusbar1->DCDL->light();
    set.RINGLight = Statusbar1->RingL->light();
    set.TXDLight = Statusbar1->TXDL->light();
    set.RXDLight = Statusbar1->RXDL->light();
    Slights->SetLights(set);

    // The transfer protocol, set up as the window designs it; the phone
    // book's transfer settings reach it through SetProtocol.
    Protocol = new tvx::TTvxProtocol(&Components);
    Protocol->Name = "Protocol";
    Protocol->BeginLoading();
    Protocol->SetComPort(Comport);
    Protocol->SetProtocolType(tvx::ptZmodem);
    Protocol->SetFileMask("*.*");
    Protocol->SetBlockCheckMethod(tvx::bcmCrc32);
    Protocol->SetHandshakeWait(1092);
    Protocol->SetOverhead(20);
    Protocol->SetKermitPadCharacter(0);
    Protocol->EndLoading();
    createScript();
    setupTransfers();

    // The modem takes Comport, the dialer the modem (the first of each).
    Modem = new tvx::TTvxModem(&Components);
    Modem->Name = "Modem";
    tvx::TTagSet compression;
    compression.String1 = "42BIS";
    compression.String2 = "MNP5";
    Modem->SetDataCompressionTags(compression);
    tvx::TTagSet correction;
    correction.String1 = "ARQ";
    correction.String2 = "V34";
    correction.String3 = "V32";
    correction.String4 = "LAPM";
    Modem->SetErrorCorrectionTags(correction);
    Dialer = new tvx::TTvxDialerDialog(&Components);
    Dialer->Name = "Dialer";
    // A person answering, no dial tone or a modem error end the dialing at
    // once: redialing cannot help with any of them.
    Dialer->DialerOptions = tvx::dialerSet(tvx::mdAbortOnVoice) |
                            tvx::dialerSet(tvx::mdAbortOnNoDialtone) |
                            tvx::dialerSet(tvx::mdAbortOnError);
    installDialProgressWindow(this, [self = QPointer<TMainform>(this)] {
        if (self) self->DialAborted = true;
    });
    Modem->OnModemConnect = [this](tvx::TTvxCustomModem*) { Online = true; };
    Modem->OnGotLineSpeed = [this](tvx::TTvxCustomModem*, int32_t speed) {
        logLine(QString("Got line speed at %1").arg(speed));
        Statusbar1->setPanelText(TStatusBar::kStatePanel,
                                 QString("Connected at %1 Bps").arg(speed));
    };
    Modem->OnGotDataCompression = [this](tvx::TTvxCustomModem*) {
        logLine("Got data compression");
        Statusbar1->Clight->setLit(true);
    };
    Modem->OnGotErrCorrection = [this](tvx::TTvxCustomModem*) {
        logLine("Got error correction");
        Statusbar1->ELight->setLit(true);
    };
    Modem->OnCommandProcessed = [this](tvx::TTvxCustomModem*, tvx::TModemStatus what, int32_t) {
        CmdOutcome = what;
        CmdProcessed = true;
    };
    Modem->OnModemIsConnected = [this](tvx::TTvxCustomModem*) {
        if (isMinimized()) showNormal();
        Online = true;
        ModemConnected = true;
        CallEnded = false;
        EverConnected = true;
        if (!Book.AnswerRequested) Timer1->start();
        stampLastConnect();
    };
    Modem->OnConnectFailed = [this](tvx::TTvxCustomModem*) { Online = false; };
    // How each dial attempt ended, for the summary when the dialer gives up.
    Modem->OnModemBusy = [this](tvx::TTvxCustomModem*) { trackDialResult("Busy"); };
    Modem->OnModemVoice = [this](tvx::TTvxCustomModem*) {
        trackDialResult("Remote answered with voice");
    };
    Modem->OnModemError = [this](tvx::TTvxCustomModem*) {
        trackDialResult("The modem returned an error");
    };
    Modem->OnModemNoCarrier = [this](tvx::TTvxCustomModem*) { trackDialResult("No carrier"); };
    Modem->OnModemNoDialTone = [this](tvx::TTvxCustomModem*) { trackDialResult("No dial tone"); };
    Modem->OnDialTimedOut = [this](tvx::TTvxCustomModem*) { trackDialResult("No answer"); };

    PDB = new tvx::TTvxIniDBase(&Components);
    PDB->Name = "PDB";
    configurePhoneBook(*PDB, (ProgramDir + kPhoneBookFileName).toStdString());
    PhoneLinks.PDB = PDB;
    PhoneLinks.Dialer = Dialer;
    PhoneLinks.Line.MaxAttempts = &Pending.TapiMaxAttempts;
    PhoneLinks.Line.RetryWait = &Pending.TapiRetryWait;
    createLineDevice();
    PhoneLinks.Line.DemoHost = true;

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(kScriptStartDelayMs);
    connect(Timer1, &QTimer::timeout, this, [this] {
        Timer1->stop();
        startStartupScript();
    });
    ReconnectTimer = new QTimer(this);
    ReconnectTimer->setObjectName("ReconnectTimer");
    ReconnectTimer->setInterval(kReconnectPollMs);
    connect(ReconnectTimer, &QTimer::timeout, this, &TMainform::tryReconnect);
}

void TMainform::FormCreate() {
    if (!ProgramDir.endsWith('/')) ProgramDir += '/';
    startKeyEmu();
    Online = false;
    Statusbar1->resize(kStatusBarStartWidth, TStatusBar::kHeight);
    try {
        GetTermFOnt();
    } catch (const std::exception&) {
        // A component refusing a stored value (say a keyboard emulation the
        // key map lacks) leaves the rest as designed; the window still fits.
        Reg.CloseKey();
        SizeToFont();
    }
    Statusbar1->setLightHints(true);
    Terminal->ClearBuffer();
    showFirstStepsHint();
    AutoStartTrigger = 0;
    Book.SelectedEntry.clear();
    SendList.clear();
    SendIndex = 0;
}

void TMainform::GetTermFOnt() {
    Reg.OpenKey();
    TermFont f = Terminal->Font();
    ColorRef back = Terminal->Color();
    if (auto v = Reg.ReadString(reg::kTFontName); v && !v->trimmed().isEmpty()) f.name = *v;
    if (auto v = Reg.ReadInteger(reg::kTFontSize); v && *v > 0 && *v <= kMaxFontPoints)
        f.setSize(*v);
    if (auto v = Reg.ReadInteger(reg::kTFontHeight); v && *v != 0 && std::abs(*v) <= kMaxFontPixels)
        f.height = *v;
    if (auto v = Reg.ReadInteger(reg::kTFontColor)) f.color = *v;
    if (auto v = Reg.ReadInteger(reg::kBColor)) back = *v;
    // Bold and italic are applied after the keyboard emulation.
    bool bold = Reg.ReadBool(reg::kTFontBold).value_or(false);
    bool italic = Reg.ReadBool(reg::kTFontItalic).value_or(false);
    UploadPath = Reg.ReadString(reg::kUpload).value_or(QString());
    DownloadPath = Reg.ReadString(reg::kDownload).value_or(ProgramDir + kDownloadFolder);
    if (auto v = Reg.ReadBool(reg::kEcho)) Terminal->setHalfDuplex(*v);
    LocalEcho1->setChecked(Terminal->HalfDuplex());

    using tvx::terminal::etANSI;
    int emu = Reg.ReadInteger(reg::kTermEmu).value_or(etANSI);
    if (emu < tvx::terminal::etNone || emu > tvx::terminal::etXterm)
        emu = etANSI;  // not an emulation: the default
    Termemu.setEmulatorType(static_cast<tvx::terminal::TEmulatorType>(emu));
    QString keys = Reg.ReadString(reg::kKeyEmu).value_or(kDefaultKeyEmulation);
    if (keys.isEmpty()) keys = kDefaultKeyEmulation;
    try {
        KeyEmu.SetEmulatorType(keys.toStdString());
    } catch (const std::exception& e) {
        keyMapTrouble(keys, e);
    }
    if (auto v = Reg.ReadInteger(reg::kRetries); v && *v >= 0) {
        Pending.TapiMaxAttempts = *v;
        Dialer->MaxDialTries = *v;
    }
    if (auto v = Reg.ReadInteger(reg::kWaitTime); v && *v >= 0) {
        Dialer->RetrySecs = *v;
        Pending.TapiRetryWait = *v;
    }
    if (auto v = Reg.ReadBool(reg::kAddlf)) AddLineFeed = *v;
    if (auto v = Reg.ReadBool(reg::kReconnect)) Reconnect1->setChecked(*v);
    if (auto v = Reg.ReadBool(reg::kAllKeys)) KeyEmu.SetProcessAllKeys(*v);
    if (auto v = Reg.ReadBool(reg::kExtended)) KeyEmu.SetProcessExtended(*v);
    f.bold = bold;
    f.italic = italic;
    Terminal->setTermFont(f);
    Terminal->setColor(back);
    Reg.CloseKey();

    setWindowTitle(kAppTitle);
    Terminal->setDisplayRows(kStartDisplayRows);
    Terminal->setDisplayColumns(kStartDisplayColumns);
    SizeToFont();
}

void TMainform::SaveTermFont() {
    const TermFont& f = Terminal->Font();
    Reg.OpenKey();
    Reg.WriteString(reg::kTFontName, f.name);
    Reg.WriteInteger(reg::kTFontSize, f.size());
    Reg.WriteInteger(reg::kTFontHeight, f.height);
    Reg.WriteInteger(reg::kTFontColor, f.color);
    Reg.WriteBool(reg::kTFontBold, f.bold);
    Reg.WriteBool(reg::kTFontItalic, f.italic);
    // An entry's emulation in force is not the settings' own.
    Reg.WriteInteger(reg::kTermEmu,
                     SettingsEmulation >= 0 ? SettingsEmulation : Termemu.emulatorType());
    Reg.WriteString(reg::kKeyEmu, QString::fromStdString(KeyEmu.EmulatorType()));
    Reg.WriteInteger(reg::kRetries, Pending.TapiMaxAttempts);
    Reg.WriteInteger(reg::kWaitTime, Pending.TapiRetryWait);
    Reg.WriteBool(reg::kEcho, Terminal->HalfDuplex());
    Reg.WriteString(reg::kUpload, UploadPath);
    Reg.WriteString(reg::kDownload, DownloadPath);
    Reg.WriteInteger(reg::kBColor, Terminal->Color());
    Reg.WriteBool(reg::kAllKeys, KeyEmu.ProcessAllKeys());
    Reg.WriteBool(reg::kExtended, KeyEmu.ProcessExtended());
    Reg.WriteBool(reg::kAddlf, AddLineFeed);
    Reg.WriteBool(reg::kReconnect, Reconnect1->isChecked());
    QString file = Reg.fileName();
    // QSettings reports a failed write only through its status after the
    // sync; an unwritable file must not pass for saved settings.
    if (Reg.CloseKey() == QSettings::AccessError)
        throw std::runtime_error("The settings could not be written to " + file.toStdString());
}

void TMainform::SizeToFont() {
    // The terminal never grows past its page (its columns by its page
    // height, in cells), and the window keeps to that: a larger one would
    // show rows the buffer does not have.
    int32_t pageW = 0, pageH = 0;
    TerminalComp->Window().maxClientSize(pageW, pageH);
    if (pageW > 0 && pageH > 0) {
        Terminal->setMaximumSize(pageW, pageH);
        const int bars = Statusbar1->height() + ButtonBar->height() + kTerminalFrame;
        setMaximumSize(std::max(pageW + kTerminalFrame, minimumSizeHint().width()),
                       std::max(pageH + bars, minimumSizeHint().height()));
    }
    QSize t = Terminal->outerSize();
    int w = t.width() + kTerminalFrame;
    int h = Statusbar1->height() + ButtonBar->height() + t.height() + kTerminalFrame;
    // Never narrower than the button bar and the status bar need: with a
    // small font the terminal gets a margin rather than the panels being cut.
    resize(QSize(w, h).expandedTo(minimumSizeHint()));
    QScreen* s = screen();
    if (!s) s = QGuiApplication::primaryScreen();
    if (!s) return;
    QRect scr = s->geometry();
    QSize outer = isVisible() ? frameGeometry().size() : size();
    move(std::max(0, scr.x() + (scr.width() - outer.width()) / 2),
         std::max(0, scr.y() + (scr.height() - outer.height()) / 2));
}

void TMainform::DisableBtns(bool enable) {
    for (QToolButton* b :
         {PhoneBtn, TerminalBtn, TransferBtn, ScriptsBtn, HelpBtn, ExitBtn, Printbtn})
        b->setEnabled(enable);
    Hangup1->setEnabled(enable);
    ScrollBack1->setEnabled(enable);
}

void TMainform::DisplayCom() {
    if (Comport->Open())
        Statusbar1->setPanelText(TStatusBar::kPortPanel,
                                 DemoHostLine && Comport->ComNumber() == kDemoPortNumber
                                     ? QString("Demo line")
                                 : tvx::PortNetworkState(Comport->Handle()) != tvx::ecBadHandle
                                     ? QString("Network")
                                     : QString("Com%1").arg(Comport->ComNumber()));
}

void TMainform::Shutofflights() {
    Slights->SetMonitoring(false);
    for (TStatusLightWidget* l : Statusbar1->lights()) l->setLit(false);
}

// ---- Port trigger routing ----

void TMainform::ComportTriggerData(uint16_t triggerHandle) {
    if (triggerHandle == 0) return;
    if (triggerHandle == AutoStartTrigger || triggerHandle == ZrqinitTrigger)
        autoStartHit(triggerHandle == AutoStartTrigger);
    else if (triggerHandle == ZrinitTrigger)
        offerSendFiles();
}

void TMainform::ComportTriggerStatus(uint16_t triggerHandle) {
    if (triggerHandle != 0 && triggerHandle == CarrierTrigger) carrierChanged();
    // Told inside the port's delivery: the port closes once that is over.
    if (triggerHandle != 0 && triggerHandle == LineLostTrigger)
        QTimer::singleShot(0, this, [this] { lineLost(); });
}

void TMainform::ComportTriggerTimer(uint16_t triggerHandle) {
    if (triggerHandle != 0 && triggerHandle == CompleteTimer) completeTimerFired();
}

// ---- Keys and mouse ----

bool TMainform::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && w->window() == this && FormKeyDown(static_cast<QKeyEvent*>(e)->key())) return true;
    }
    return QWidget::eventFilter(watched, e);
}

bool TMainform::FormKeyDown(int key) {
    if (key == Qt::Key_Escape && transferInProgress()) {
        CancelTransfer1Click();
        return true;
    }
    return false;
}

void TMainform::TerminalKeyPress(int, const QString& text) {
    if (text == QStringLiteral("\r") && Terminal->HalfDuplex() && AddLineFeed && Comport->Open()) {
        try {
            Comport->PutChar('\n');
        } catch (const std::exception& e) {
            ShowMessage(QString::fromStdString(e.what()));
        }
    }
}

void TMainform::TerminalMouseUp(Qt::MouseButton button, QPoint pos) {
    if (button == Qt::RightButton) TermPop->popup(Terminal->mapToGlobal(pos));
}

// ---- Help ----

void TMainform::Help1Click() {
    if (!helpWindow_) helpWindow_ = new THelpWindow(this);
    helpWindow_->showContext(kHelpContextContents);
}

void TMainform::About1Click() {
    TAboutBox box(this);
    box.exec();
}

std::string TMainform::demoHint() {
    // Only while the phone book still has the demo host's entry.
    try {
        if (!PDB->KeyExists(kDemoEntryName)) return {};
    } catch (const std::exception&) {
        return {};
    }
    return std::string("No modem or cable at hand? Dial \"") + kDemoEntryName +
           "\": a host built into\r\nTarvex, with files to download and room for uploads.\r\n\n";
}

void TMainform::showFirstStepsHint() {
    // A first start shows what to do next until a connection is made.
    TerminalComp->WriteString(
        "Welcome to Tarvex.\r\n\n"
        "To connect: open Phone > PhoneBook, make a new entry with New (or choose one),\r\n"
        "then press Dial. A cable entry opens its port; a modem entry dials its number.\r\n\n" +
        demoHint() + "Help > Help describes the rest.\r\n");
    TerminalComp->FlushDisplay();
    HintShown = true;
    Statusbar1->setPanelText(TStatusBar::kStatePanel, "Phone > PhoneBook to connect");
}

// ---- Leaving ----

bool TMainform::confirmLeaving() {
    if (LeaveConfirmed) return true;
    const bool transfer = transferInProgress();
    if (!Online && !transfer) return true;
    const QString what = transfer ? QString("A file transfer is running.")
                         : ConnectedEntry.isEmpty()
                             ? QString("A connection is open.")
                             : QString("You are connected to %1.").arg(ConnectedEntry);
    if (!AskYesNo(what + " Hang up and leave Tarvex?")) return false;
    LeaveConfirmed = true;
    return true;
}

void TMainform::saveOnLeaving() {
    if (SettingsSaved) return;
    SettingsSaved = true;
    try {
        SaveTermFont();
    } catch (const std::exception& e) {
        ShowMessage(QString::fromStdString(e.what()));
    }
}

void TMainform::ExitBtnClick() {
    if (!confirmLeaving()) return;
    ExitBtn->setEnabled(false);
    Hangup1Click();
    if (Scr1->Running()) Scr1->CancelScript();
    Terminal->setActive(false);
    // Modem stops here once it lands.
    ScriptRunning = false;
    saveOnLeaving();
    close();
}

bool TMainform::FormCloseQuery() {
    ExitBtn->setEnabled(false);
    if (Online) {
        Shutofflights();
        if (UsingTapi) {
            // The line device drops the call, the message loop running
            // until it reports, with a deadline so a line that never
            // reports back cannot hang the close.
            hangUpTapi();
        } else {
            hangUpDirect();
        }
    }
    SendList.clear();
    ReconnectTimer->stop();
    return true;
}

void TMainform::closeEvent(QCloseEvent* e) {
    // A live connection or transfer is not ended without asking; the
    // settings are written on every way out, the close button included.
    if (!confirmLeaving()) {
        e->ignore();
        return;
    }
    if (FormCloseQuery()) {
        saveOnLeaving();
        e->accept();
    } else {
        e->ignore();
    }
}

}  // namespace tvx::app
