// The phone book windows:
//  - TPhone "Phone entries": the list of "Phone.ini" with new, delete,
//    properties, dial (or answer) and the redial track bars;
//  - TPhoneNum "Phone entry properties": name, number, device, start-up
//    script and answer mode of one entry, with "Configure" (TCParams) and
//    "File Transfer Options" (TProtOptions);
//  - TCParams "Comport parameters": line settings and modem initialisation.
//
// All of them work on TPhoneBookState::PhoneRec, the working copy that the
// main window applies when it connects. Only New and Properties (ended with
// OK) write the file.
//
// The main window runs the phone book like this:
//
//     TPhone book(state, links, this);
//     book.exec();
//     // state.PhoneBookCancelled, state.DialRequested, state.AnswerRequested
//     // and state.PhoneRec tell what to do next.
//
// Threads: main thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStringList>
#include <QTreeWidget>

#include <functional>

#include "app/phonerecord.h"
#include "app/protoptions.h"
#include "components/TvIniDB.h"

class QButtonGroup;

namespace tvx {
class TTvxDialerDialog;
}

namespace tvx::app {

// The telephony line devices as far as the windows reach them. Linux has no
// telephony API, so nothing here needs to be set; once line devices exist
// they are listed in front of the direct ports.
struct TLineDeviceLink {
    int* MaxAttempts = nullptr;         // redial attempts (the device's default 3)
    int* RetryWait = nullptr;           // seconds between attempts (default 60)
    QString* SelectedDevice = nullptr;  // the line in use; empty for a direct port
    // Names of the line devices in device order, as shown ("" for one
    // without a name). May throw: the list then holds only the direct ports.
    std::function<QStringList()> LineDevices;
    // Shows a line's own configuration dialog.
    std::function<void(QWidget* parent, const QString& device)> ConfigureLine;
    // The list ends with the built-in demo host (kDemoDeviceName).
    bool DemoHost = false;
};

// What the phone book windows reach on the main window.
struct TPhoneBookLinks {
    TTvxIniDBase* PDB = nullptr;         // the phone book store (configurePhoneBook)
    TTvxDialerDialog* Dialer = nullptr;  // MaxDialTries and RetrySecs follow the track bars
    TLineDeviceLink Line;
    // The script editor. NewScript opens it empty and gives the path it
    // saved under (empty when cancelled); EditScript opens an existing file.
    // Without them "New" and "Edit" of the properties window stay disabled.
    std::function<QString(QWidget* parent)> NewScript;
    std::function<void(QWidget* parent, const QString& path)> EditScript;
    TWindowHooks Hooks;
};

constexpr const char* kNoDeviceWarning =
    "You need to specify a modem device in the properties page";
constexpr const char* kRecordExistsWarning = "Phone Record Allready Exists";
constexpr const char* kDeleteQuestion = "Are you sure you want to delete this item?";
constexpr const char* kNoScriptError = "Script does not exist";
constexpr const char* kNoNameDevice = "<noname>";

// The devices an entry can use: the line devices first, then "Direct to
// COM" n for every port 1 to 16 that is present (found without opening it).
QStringList phoneDeviceList(const TLineDeviceLink& line);

// A group of radio buttons with one chosen item, laid out in columns.
class TRadioGroup : public QGroupBox {
    Q_OBJECT
  public:
    TRadioGroup(const QString& caption, const QStringList& items, int columns,
                QWidget* parent = nullptr);
    int ItemIndex() const;
    // An index outside the items clears the choice.
    void SetItemIndex(int i);
    int count() const;
    QAbstractButton* button(int i) const;

  private:
    QButtonGroup* group_;
};

// "Comport parameters": opens filled from rec; OK writes the line settings
// and the initialisation command back.
class TCParams : public QDialog {
    Q_OBJECT
  public:
    TCParams(TPhoneRecord& rec, const TWindowHooks& hooks, QWidget* parent = nullptr);

    TRadioGroup* BaudRateGroup;
    TRadioGroup* ParityGroup;
    TRadioGroup* DataBitsGroup;
    TRadioGroup* StopBitsGroup;
    QGroupBox* FlowControlGroup;
    QCheckBox* DtrDsrBox;
    QCheckBox* RtsCtsBox;
    QCheckBox* SWTransBox;
    QCheckBox* SWRecBox;
    QLineEdit* XONChar;
    QLineEdit* XOffChar;
    QLineEdit* Init;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

  public slots:
    void OKBtnClick();

  private:
    TPhoneRecord& rec_;
    TWindowHooks hooks_;
};

enum class TPhoneNumMode { NewEntry, Properties };

// "Phone entry properties". The device list, "Configure" and "File
// Transfer Options" change state.PhoneRec at once; the name, number, script,
// answer box and emulation are read by the caller after OK.
class TPhoneNum : public QDialog {
    Q_OBJECT
  public:
    TPhoneNum(TPhoneBookState& state, const TPhoneBookLinks& links, TPhoneNumMode mode,
              QWidget* parent = nullptr);

    QLabel* Header;
    QLineEdit* NameText;
    QLineEdit* PhoneText;
    QComboBox* PortComboBox;
    QPushButton* FTrans;
    QPushButton* BitBtn1;  // Configure
    QLineEdit* StartupScript;
    QPushButton* BitBtn2;  // Find
    QPushButton* BitBtn3;  // New
    QPushButton* BitBtn4;  // Edit
    QCheckBox* AACheck;
    // "Terminal settings" first, then the screen emulations.
    QComboBox* EmulationBox;
    // The emulation chosen in EmulationBox; etNone for the terminal settings.
    tvx::terminal::TEmulatorType emulation() const;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

    // The script editor; copied from the links, may be replaced before exec.
    std::function<QString(QWidget* parent)> NewScript;
    std::function<void(QWidget* parent, const QString& path)> EditScript;
    // Enables "New" and "Edit" as the hooks allow (after replacing them).
    void updateScriptButtons();

  public slots:
    void PortComboBoxChange();
    void BitBtn1Click();  // Configure
    void FTransClick();
    void BitBtn2Click();  // Find
    void BitBtn3Click();  // New
    void BitBtn4Click();  // Edit
    // Closes with OK unless a text is refused (an empty name is let through:
    // the phone book then adds nothing).
    void OKBtnClick();

  private:
    void fillDevices();
    bool takeScriptPath(const QString& path);

    TPhoneBookState& state_;
    TPhoneBookLinks links_;
    TWindowHooks hooks_;
    TPhoneNumMode mode_;
};

// "Phone entries". Opening it rebuilds the list, clears the requests and
// selects the entry last clicked.
class TPhone : public QDialog {
    Q_OBJECT
  public:
    TPhone(TPhoneBookState& state, const TPhoneBookLinks& links, QWidget* parent = nullptr);

    QTreeWidget* PhoneList;
    QMenu* PhoneMenu;
    QAction* PopNew;
    QAction* PopDelete;
    QAction* PopProperties;
    QPushButton* New1;
    QPushButton* Del1;
    QPushButton* ExplorerButton1;  // Dial
    QPushButton* ExplorerButton2;  // Properties
    QSlider* RTries;
    QSlider* RWait;
    QPushButton* OK1;
    QPushButton* BitBtn1;  // Cancel

    void UpdateList();
    void Finditem();
    void ShowSelected();

  public slots:
    void PhoneListClick();
    void PhoneListDblClick();
    void New1Click();
    void Del1Click();
    void ExplorerButton1Click();
    void ExplorerButton2Click();
    void OK1Click();
    void BitBtn1Click();
    void RTriesChange(int position);
    void RWaitChange(int position);

  protected:
    bool event(QEvent* e) override;
    void reject() override;

  private:
    QTreeWidgetItem* selectedRow() const;
    bool holdsRecordOf(const QTreeWidgetItem* row) const;
    struct Busy {
        explicit Busy(int& n) : n_(n) { ++n_; }
        ~Busy() { --n_; }
        int& n_;
    };
    template <typename Fn>
    void guarded(Fn&& fn);

    TPhoneBookState& state_;
    TPhoneBookLinks links_;
    TWindowHooks hooks_;
    int ownAttempts_ = 3;  // stand-ins when no line device is linked
    int ownWait_ = 60;
    int busy_ = 0;  // New or Properties is running
};

}  // namespace tvx::app
