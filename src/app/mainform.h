// TMainform: the program's one main window.
//
// It owns every component of the system and wires them together; its tool
// buttons drop down the menus whose commands lead to the other flows; it
// keeps the persisted settings, the status bar and the lights, and routes the
// port's trigger events by handle.
//
// Threads: everything here runs on the main thread. Components whose events
// arise on the dispatch thread (the modem and what reacts to it) post them to
// the main thread through their message targets before they reach this window.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/linedevices.h"
#include "app/lineprinter.h"
#include "app/phonebook.h"
#include "app/scriptwindows.h"
#include "app/settingsstore.h"
#include "app/statusbar.h"
#include "app/terminalwidget.h"
#include "app/tiledpanel.h"
#include "components/TvComponent.h"
#include "components/TvDial.h"
#include "components/TvIniDB.h"
#include "components/TvModem.h"
#include "components/TvPort.h"
#include "components/TvProtocol.h"
#include "components/TvScript.h"
#include "components/TvStatLt.h"
#include "components/TvTapi.h"
#include "components/TvTerm.h"
#include "components/log.h"
#include "demohost/demoline.h"
#include "engine/device.h"
#include "terminal/emulator.h"
#include "terminal/keyboardemulator.h"

namespace tvx::app {

class THelpWindow;

constexpr const char* kAppTitle = "TARVEX 6.0";
constexpr const char* kKeyMapFileName = tvx::terminal::kDefaultKeyMapFile;
constexpr const char* kDownloadFolder = "Download";
constexpr int kStartDisplayRows = 25;
constexpr int kStartDisplayColumns = 80;
constexpr int kButtonBarHeight = 60;
constexpr int kToolButtonHeight = 54;
constexpr int kToolButtonWidth = 64;
// The window is this much larger than the terminal, around Panel2's bevel.
constexpr int kTerminalFrame = 7;
constexpr int kStatusBarStartWidth = 484;

// Comport as the window designs it.
constexpr uint16_t kComportNumber = 1;
constexpr uint16_t kComportBufferSize = 16414;  // input and output
constexpr uint16_t kComportBufferFull = 14772;
constexpr uint16_t kComportBufferResume = 1024;
constexpr const char* kComportTraceName = "TVX.TRC";
constexpr const char* kComportLogName = "TVX.LOG";

// Terminal as the window designs it.
constexpr uint16_t kTerminalRows = 500;
constexpr uint16_t kTerminalDisplayRows = 24;
constexpr uint16_t kTerminalDisplayColumns = 78;
constexpr const char* kTerminalCaptureFile = "TVX.CAP";
constexpr int kTerminalFontHeight = -12;
constexpr uint16_t kTerminalBlinkTime = 550;

// Log1 and the terminal features.
constexpr const char* kLogFileName = "tarvex.log";
constexpr size_t kPasteBufferSize = 4096;  // at most 4095 characters and a zero
constexpr const char* kCaptureDialogExt = "cap";
constexpr const char* kCaptureDialogFilter = "*.cap Capture Files (*.cap);;All Files (*)";
constexpr double kPrinterFontPoints = 10;

// The persisted value names, in the order SaveTermFont writes them.
namespace reg {
constexpr const char* kTFontName = "TFontName";
constexpr const char* kTFontSize = "TFontSize";
constexpr const char* kTFontHeight = "TFontHeight";
constexpr const char* kTFontColor = "TFontColor";
constexpr const char* kTFontBold = "TFontBold";
constexpr const char* kTFontItalic = "TFontItalic";
constexpr const char* kTermEmu = "TermEmu";
constexpr const char* kKeyEmu = "KeyEmu";
constexpr const char* kRetries = "Retries";
constexpr const char* kWaitTime = "WaitTime";
constexpr const char* kEcho = "Echo";
constexpr const char* kUpload = "Upload";
constexpr const char* kDownload = "Download";
constexpr const char* kBColor = "BColor";
constexpr const char* kAllKeys = "AllKeys";
constexpr const char* kExtended = "Extended";
constexpr const char* kAddlf = "Addlf";
// Whether a direct entry whose device vanished is reopened when it returns.
constexpr const char* kReconnect = "Reconnect";
}  // namespace reg

constexpr const char* kDefaultKeyEmulation = "ANSI";

// Help contexts of the help pages.
constexpr int kHelpContextContents = 1;

// The properties of owned components that the window persists or sets,
// held here until each component lands and takes its own over.
struct PendingComponentSettings {
    // Tapi1 (the telephony line device): its redial attempts and wait
    int TapiMaxAttempts = 3;
    int TapiRetryWait = 60;
};

// The dialing flow's texts.
constexpr const char* kOnlineWarning =
    "You must terminate your current connect before changing the comport settings";
constexpr const char* kConnectFailedInfo = "Comport Allready open";
// A call whose carrier was lost: the port stays open until "Hangup".
constexpr const char* kCarrierLostState = "Carrier lost: Phone > Hangup";
constexpr const char* kCarrierLostNote =
    "Carrier lost: the call has ended. Phone > Hangup closes the port.";
constexpr const char* kCallEndedWarning =
    "The call has ended (the carrier was lost), but its port is still open.\n\nChoose "
    "Phone > Hangup to close it, then dial again.";
constexpr const char* kNoLineDevices = "There are no telephony line devices on this system";
constexpr const char* kNotConnectedForTransfer =
    "Not connected: open Phone > PhoneBook and dial an entry before moving files.";
constexpr int kAnswerRings = 2;
constexpr int kHangupSettleMs = 2000;
constexpr int kEscapeGuardMs = 1100;  // a little over the modems' usual guard time
constexpr int kScriptStartDelayMs = 1000;
constexpr uint16_t kCarrierDetectMask = 0x80;
constexpr size_t kInitCommandLength = 62;
// How often a vanished device is looked for, and where the stable names of
// USB adapters live.
constexpr int kReconnectPollMs = 1000;
constexpr const char* kSerialByIdFolder = "/dev/serial/by-id";
// What the window says until the first connection.
constexpr const char* kFirstStepsHint =
    "Not connected. Open Phone > PhoneBook, make or choose an entry and press Dial.";

class TMainform : public QWidget {
    Q_OBJECT
  public:
    // programDir: the folder resolved at start, ending in "/".
    explicit TMainform(const QString& programDir, QWidget* parent = nullptr);
    ~TMainform() override;

    // ---- Window operations used by other flows ----
    void DisableBtns(bool enable);
    void SizeToFont();
    void DisplayCom();
    void Shutofflights();
    // Writes the persisted settings; raises std::runtime_error when the
    // settings file cannot be written.
    void SaveTermFont();
    // Reads them; a value that is missing or of the wrong type leaves what
    // the window already has.
    void GetTermFOnt();

    // ---- Port trigger routing (events of Comport) ----
    void ComportTriggerData(uint16_t triggerHandle);
    void ComportTriggerStatus(uint16_t triggerHandle);
    void ComportTriggerTimer(uint16_t triggerHandle);

    // ---- Controls ----
    TTiledPanel* ButtonBar;
    QToolButton* PhoneBtn;
    QToolButton* TerminalBtn;
    QToolButton* TransferBtn;
    QToolButton* ScriptsBtn;
    QToolButton* Printbtn;
    QToolButton* HelpBtn;
    QToolButton* ExitBtn;
    TTiledPanel* Panel2;
    TStatusBar* Statusbar1;

    QMenu* PhoneMenu;
    QAction* PhoneBook1;
    QAction* Hangup1;
    QAction* Reconnect1;  // reopen a direct entry's device when it returns
    QMenu* TermMenu;
    QAction* Setup1;
    QAction* LocalEcho1;
    QAction* Capture1;
    QAction* Copy1;
    QAction* Paste1;
    QAction* ScrollBack1;
    QMenu* TransMenu;
    QAction* Download1;
    QAction* Upload1;
    QAction* Options1;
    QAction* Paths1;
    QMenu* scrmenu;
    QAction* Run1;
    QAction* Edit1;
    QAction* Stop1;
    QMenu* Printmenu;
    QAction* PrintWindow1;
    QAction* PrintBuffer1;
    QMenu* Helpmenu1;
    QAction* Help1;
    QAction* About1;
    QMenu* TermPop;
    QAction* Print1;
    QAction* PrintBuffer2;
    QAction* Copy2;
    QAction* Paste2;
    QAction* CancelTransfer1;

    // ---- Owned components ----
    // The owner of every library component. The rest join here as their
    // units land: KeyEmu
    // (TTvxKeyboardEmulator), Protocol (TTvxProtocol), Modem, Dialer, Tapi1
    // and TapiStatus, PDB (TTvxIniDBase, with the phone record's fields),
    // and Scr1 (TTvxScript). Until then
    // the settings of theirs the window keeps live in Pending.
    tvx::TTvxComponent Components;
    tvx::TTvxComPort* Comport;
    // The terminal's emulator; "TermEmu" persists its type.
    tvx::terminal::TTvxEmulator Termemu;
    // The terminal settings' emulation while a phone-book entry's own is in
    // force (the settings keep it); -1 while Termemu runs the settings' own.
    int SettingsEmulation = -1;
    // The terminal's keyboard emulator; "KeyEmu", "AllKeys" and "Extended"
    // persist its table and options.
    tvx::terminal::TTvxKeyboardEmulator KeyEmu;
    // Drives the six line lights of the status bar while it monitors.
    tvx::TTvxSLController* Slights;
    PendingComponentSettings Pending;
    // The terminal component and the widget that shows it in Panel2.
    tvx::TTvxBPTerminal* TerminalComp;
    TTerminalWidget* Terminal;
    tvx::TLog* Log1;
    TLinePrinter LP1;
    // The transfer protocol, the modem with its dialer, and the phone book.
    tvx::TTvxProtocol* Protocol;
    tvx::TTvxModem* Modem;
    tvx::TTvxDialerDialog* Dialer;
    tvx::TTvxIniDBase* PDB;
    // Runs scripts: the picker's and the phone entries' start-up scripts.
    tvx::TTvxScript* Scr1 = nullptr;
    // Starts the start-up script of a dialed entry a second after connecting.
    QTimer* Timer1;
    TSettingsStore Reg;

    // ---- Application state ----
    QString ProgramDir;
    QString DownloadPath;
    QString UploadPath;
    uint16_t AutoStartTrigger = 0;
    uint16_t CompleteTimer = 0;
    QStringList SendList;
    int SendIndex = 0;
    int ChosenProtocol = 0;
    bool Online = false;
    // The built-in demo host's line, made on the first call to it.
    std::unique_ptr<demohost::DemoLine> DemoHostLine;
    bool UsingTapi = false;
    QString ConnectedEntry;
    std::string ConnectedKey;  // its name as the phone book file holds it
    bool CmdProcessed = false;
    tvx::TModemStatus CmdOutcome = tvx::msModemOk;  // how the last command ended
    bool TapiPortClosed = false;
    bool ScriptRunning = false;
    uint16_t CarrierTrigger = 0;  // the carrier watch
    // PhoneRec, SelectedEntry and the phone book's request flags.
    TPhoneBookState Book;
    bool AddLineFeed = false;

    THelpWindow* helpWindow() const { return helpWindow_; }

    // Where "Capture Session" asks for its file (an open dialog; tests
    // replace it). An empty name is a cancel.
    std::function<QString()> ChooseCaptureFile;
    // When set, print jobs go to this PDF file without the print dialog.
    QString PrintToFile;
    // Messages for the user (a message box; tests replace it).
    std::function<void(const QString&)> ShowMessage;
    // Errors for the user (an error box; tests replace it).
    std::function<void(const QString&)> ShowError;
    // Whether capture appends to an existing file: Yes appends, No replaces,
    // Cancel gives up (a message box; tests replace it).
    std::function<QMessageBox::StandardButton(const QString& file)> AskAppendOrReplace;
    // A yes/no question; true for yes (a message box; tests replace it).
    std::function<bool(const QString&)> AskYesNo;
    // Information for the user (a message box; tests replace it).
    std::function<void(const QString&)> ShowInformation;
    // Runs the phone book window modally and gives its result (tests
    // replace it to work the window).
    std::function<int(TPhone& book)> RunPhoneBook;
    // What the phone book windows reach here; the hooks may be replaced.
    TPhoneBookLinks PhoneLinks;
    // The script windows' file dialogs and messages (tests replace them).
    TScriptHooks ScriptHooks;
    // Runs the script editor modally, loaded with path when it exists; gives
    // the file it was saved under (tests replace it to work the window).
    std::function<QString(QWidget* parent, const QString& path)> RunScriptEditor;
    // Runs the script picker modally (tests replace it).
    std::function<void(TScrDialog& picker)> RunScriptPicker;

    // ---- Line loss, dial outcome and reconnecting ----
    // Where a vanished device's stable link is looked for (tests move it).
    QString SerialByIdFolder = kSerialByIdFolder;
    uint16_t LineLostTrigger = 0;  // status trigger on the device-lost bit
    bool ModemConnected = false;   // the modem reported a call up (dialed or answered)
    bool CallEnded = false;        // that call's carrier went; the port waits for "Hangup"
    bool LogFailed = false;        // the connection log could not be written (told once)
    bool EverConnected = false;    // a connection was made in this run
    bool HintShown = false;        // the terminal shows the first-start hint
    QTimer* ReconnectTimer;
    // The entry whose device vanished, its device path and /dev/serial/by-id link.
    TPhoneRecord LostEntry;
    QString LostPath, LostLink;
    bool LostSeenGone = false;  // the vanished device's path was seen empty
    // How the current dial is going, for the closing summary.
    QString DialLastResult;
    int DialFailures = 0;
    bool DialAborted = false;
    // The device path of a port number, as the engine resolves it.
    static QString devicePathOf(int port);
    // The message for a port that would not open: the cause first, naming the
    // port and its device.
    static QString openFailureText(int port, const QString& path, const std::exception& e);
    void setReconnect(bool on);

    // ---- The transfer flow (transferflow.cpp) ----
    void DoDownload(tvx::TProtocolType type);
    void DoUpload(tvx::TProtocolType type);
    // Arms the Zmodem auto-start triggers (when the switch is on).
    void EnableZmodemAutoStart();
    void ProtocolProtocolNextFile(std::string& FName);
    void ProtocolProtocolStatus(uint16_t Options);
    void ProtocolProtocolFinish(int32_t ErrorCode);
    // Runs the transfer windows modally (the protocol choice and send-files
    // windows); tests replace it to work them.
    std::function<int(QDialog& dialog)> RunTransferDialog;
    // The file a single-file send reads (an open dialog); empty cancels.
    std::function<QString(const QString& startDir)> ChooseUploadFile;
    // The file a receive without names writes (a save dialog); empty cancels.
    std::function<QString(const QString& startDir)> ChooseReceiveFile;
    // The download folder (a directory dialog); empty cancels.
    std::function<QString(const QString& startDir)> ChooseDownloadPath;
    // Zmodem auto-start and the send offer on a host's rz; on by default.
    bool AutoStartEnabled = true;
    // How long a held auto-start or send offer waits for the line to be free
    // of headers: longer than lrzsz waits between its repeated headers (10 s
    // for rz, 20 s for sz), so its retries never start another round.
    int AutoStartQuietMs = 30000;
    uint16_t ZrqinitTrigger = 0;  // a bare ZRQINIT header
    uint16_t ZrinitTrigger = 0;   // the host's rz asking for files
    QString UploadFileName;       // the file of a single-file send
    // What the last transfer came to, shown when CompleteTimer fires.
    QString TransferOutcome;

    // ---- Telephony lines (lineflow.cpp) ----
    // The line device with its status, its call history and the "Call
    // Progress" window; the lines are the modems set up under "Lines…".
    tvx::TTvxTapiDevice* Tapi1 = nullptr;
    tvx::TTvxTapiStatus* TapiStatus = nullptr;
    tvx::TTvxTapiLog* TapiLog1 = nullptr;
    TTvxStandardTapiDisplay* TapiDisplay = nullptr;
    std::shared_ptr<tvx::telephony::ModemLineSet> LineSet;
    QString TapiSelected;  // the phone book's line choice
    QAction* Lines1 = nullptr;
    // Run the "Lines" and "Line" windows modally (tests replace them).
    std::function<int(TLinesDialog& dialog)> RunLinesDialog;
    std::function<bool(TLineConfigDialog& dialog)> RunLineDialog;
    // How long a hang-up waits for the line device to report (ms).
    int TapiCloseWaitMs = 15000;

  public slots:
    // Phone (connect and hang up)
    void PhoneBook1Click();
    void Hangup1Click();
    // Terminal
    void Setup1Click();
    void LocalEcho1Click();
    void Capture1Click();
    void Copy1Click();
    void Paste1Click();
    void ScrollBack1Click();
    // Transfer
    void Download1Click();
    void Upload1Click();
    void Options1Click();
    void Paths1Click();
    // Scripts
    void Run1Click();
    void Edit1Click();
    void Stop1Click();
    // Print
    void PrintWindow1Click();
    void PrintBuffer1Click();
    // Help
    void Help1Click();
    void About1Click();
    // The terminal's right-click menu
    void Print1Click();
    void PrintBuffer2Click();
    void Copy2Click();
    void Paste2Click();
    void CancelTransfer1Click();
    // Exit
    void ExitBtnClick();
    // Phone: the telephony lines
    void Lines1Click();

    void TerminalKeyPress(int key, const QString& text);
    void TerminalMouseUp(Qt::MouseButton button, QPoint pos);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    // FormKeyDown: every key of the window arrives here first. True when it
    // was used up.
    bool FormKeyDown(int key);
    bool FormCloseQuery();
    void hangUpDirect();
    // Asks before a live connection or transfer is ended by leaving; true
    // to go on.
    bool confirmLeaving();
    void saveOnLeaving();
    bool LeaveConfirmed = false;
    bool SettingsSaved = false;

    // ---- The dialing flow ----
    // The demo host's entry and line (demoentry.cpp).
    bool isDemoEntry() const;
    void selectDemoLine(bool on);
    void restoreLayerAfterDemoOpen();
    // The first-start hint's line about the demo host, when its entry exists.
    std::string demoHint();
    bool DemoSaved = false, DemoLayerSwapped = false;
    TDeviceLayer DemoSavedLayer = dlWin32;
    std::function<void()> DemoSavedInstaller;
    DeviceOps DemoLayerBefore{};
    void applyDevice();
    void applyLineSettings();
    // The terminal takes PhoneRec's emulation, or the settings' own when the
    // entry has none.
    void applyEntryEmulation();
    // Applies the transfer settings of PhoneRec to Protocol.
    void SetProtocol();
    void connectDirect();
    // Dialing a network entry: opens its address and waits for the connection.
    void connectNetwork();
    void afterOpen();
    void showWaiting();
    // Sends the entry's initialisation command and waits for the modem to
    // have processed it (never longer than the modem's own deadline).
    void sendInitCommand();
    bool waitForCommand(uint32_t deadlineMs);
    void startStartupScript();
    // The script flow (scriptflow.cpp).
    void createScript();
    // Prepares and starts path in Scr1, with "Running Script" in panel;
    // shows the error report when it does not prepare.
    bool runScript(const QString& path, TStatusBar::Panel panel);
    void stampLastConnect();
    void lightsOff();
    void lineLost();
    void goOffline(const QString& state);
    void tryReconnect();
    void dialEnded(bool connected);
    void trackDialResult(const QString& result);
    void showFirstStepsHint();
    // The port number of the current entry's direct device.
    int entryPort() const;
    void logLine(const QString& text);
    // The line device (lineflow.cpp).
    void createLineDevice();
    void saveLines();
    // Names of the phone-book entries whose device is the line named so.
    QStringList entriesOnLine(const std::string& line);
    // Whether a line of that name is set up.
    bool lineIsSetUp(const std::string& name) const;
    // Gives the entries on a renamed line (old name to new) the new name.
    void carryEntriesToLines(const std::map<std::string, std::string>& renames);
    void connectTapi();
    // Drops the line device's call and waits for its port to close.
    void hangUpTapi();

  private:
    void FormCreate();
    void createComponents();
    void createTerminal();
    void buildButtonBar();
    void buildMenus();
    QToolButton* makeToolButton(const char* name, const QString& caption, const char* picture,
                                QMenu* menu);
    bool transferInProgress() const;
    // Whether a transfer may start now; says why not when offline.
    bool readyToTransfer();
    // The protocol choice window for Recieve and Send; ptNoProtocol when
    // nothing is to start.
    tvx::TProtocolType chooseProtocol();
    void startAutoZmodem();
    // The transfer flow's own parts (transferflow.cpp).
    void setupTransfers();
    void removeAutoStart();
    void autoStartHit(bool newRun);
    void offerSendFiles();
    void completeTimerFired();
    void transferPortClosing();
    bool protocolAvailable(tvx::TProtocolType type);
    QString receiveFolder();
    void restoreAfterTransfer();
    bool autoStarted_ = false;
    bool upcaseToRestore_ = false;
    bool autoHeld_ = false;
    bool offerHeld_ = false;
    bool offering_ = false;
    QTimer* autoHoldTimer_ = nullptr;
    QTimer* offerHoldTimer_ = nullptr;
    QTimer* rzGraceTimer_ = nullptr;
    void carrierChanged();
    void printRows(bool wholeBuffer);
    void terminalError(uint16_t code);
    // The key map at start (termsettings.cpp): installed when missing, then
    // opened; a failure is told and the terminal goes on without it.
    void startKeyEmu();
    void keyMapTrouble(const QString& emulation, const std::exception& e);

    THelpWindow* helpWindow_ = nullptr;
};

}  // namespace tvx::app
