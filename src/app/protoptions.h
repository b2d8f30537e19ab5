// The transfer options window "File transfer protocol options": the
// general, Kermit, Zmodem and ASCII settings of one phone record. It opens
// filled from the record's transfer fields and writes them back on OK only;
// the record reaches the file when the phone book saves the entry.
//
// Also here: the hooks through which the phone book windows and this one
// show message boxes, file dialogs, help and their modal children, so tests
// can answer them in place.
//
// Threads: main thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <initializer_list>

#include "app/phonerecord.h"

namespace tvx::app {

// The help page of the transfer options: the transfers page.
constexpr int kHelpContextTransferOptions = 4;

// How the windows talk to the user. A member left empty takes the standard
// form (withDefaults).
struct TWindowHooks {
    // Runs a modal child window and gives its result. Standard: exec().
    std::function<int(QDialog& dialog)> Exec;
    // Message boxes with an OK button.
    std::function<void(QWidget* parent, const QString& text)> Warning;
    std::function<void(QWidget* parent, const QString& text)> Error;
    // A confirmation with OK and Cancel; true for OK.
    std::function<bool(QWidget* parent, const QString& text)> Confirm;
    // The file dialog for a script, starting on start (a file or empty); an
    // empty result is a cancel.
    std::function<QString(QWidget* parent, const QString& start)> OpenScript;
    // The help pages at a help context.
    std::function<void(QWidget* parent, int context)> ShowHelp;

    TWindowHooks withDefaults() const;
};

// The Qt form of "Script files|*.scr|Any file|*.*".
constexpr const char* kScriptFileFilter = "Script files (*.scr);;Any file (*)";

// The text of an edit may go into field f: an error message naming label
// when it is too long or holds what the file cannot store, else empty. With
// the record the text goes into, the text it shows now is always taken (it
// goes back as the bytes it came with).
QString refuseFieldText(TPhoneField f, const QString& label, const QString& text,
                        const TPhoneRecord* current = nullptr);

// An edit and the field its text goes into.
struct TFieldEdit {
    QLineEdit* edit;
    TPhoneField field;
    const char* label;
};
// Checks the edits in order; the first text refused is reported through
// hooks.Error, its edit gets the focus, and the result is true.
bool refuseFieldEdits(QWidget* parent, const TWindowHooks& hooks,
                      std::initializer_list<TFieldEdit> edits,
                      const TPhoneRecord* current = nullptr);

class TProtOptions : public QDialog {
    Q_OBJECT
  public:
    // autoStart, when given, is the program's Zmodem auto-start switch: the
    // window shows it and writes it back on OK.
    TProtOptions(TPhoneRecord& rec, const TWindowHooks& hooks, QWidget* parent = nullptr,
                 bool* autoStart = nullptr);

    // General options
    QGroupBox* GeneralGroup;
    QCheckBox* gHonorDirectory;
    QCheckBox* gIncludeDirectory;
    QCheckBox* gRTSLowForWrite;
    QCheckBox* gAbortNoCarrier;
    QComboBox* gWriteFail;
    // Shown only with the auto-start switch.
    QCheckBox* gAutoZmodem = nullptr;
    // Kermit options
    QGroupBox* KermitGroup;
    QLineEdit* kBlockLen;
    QLineEdit* kWindows;
    QLineEdit* kTimeout;
    // Zmodem options
    QGroupBox* ZmodemGroup;
    QCheckBox* zOptionOverride;
    QCheckBox* zSkipNoFile;
    QCheckBox* zRecover;
    QCheckBox* z8K;
    QComboBox* zFileManagment;
    // Ascii options
    QGroupBox* AsciiGroup;
    QLineEdit* sInterCharDelay;
    QLineEdit* sInterLineDelay;
    QLineEdit* sEOFTimeout;
    QComboBox* sCRTrans;
    QComboBox* sLFTrans;

    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QPushButton* HelpBtn;

  public slots:
    // Writes every control into its field and closes; refuses (and stays
    // open) when a text does not fit its field.
    void OKBtnClick();
    void HelpBtnClick();

  private:
    void fill();

    TPhoneRecord& rec_;
    TWindowHooks hooks_;
    bool* autoStart_ = nullptr;
};

}  // namespace tvx::app
