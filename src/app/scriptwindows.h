// The script windows: the picker TScrDialog ("Execute Script") and the
// editor Tscredit ("Script Editor").
//
// The picker runs and checks scripts in the main window's script component
// through TScriptLinks; the editor checks with a script component of its own
// that has no port. Both ask for files and show messages through hooks the
// tests replace.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <functional>
#include <memory>

#include "components/TvScript.h"

namespace tvx::app {

constexpr const char* kScriptOk = "Script is OK to use.";
constexpr const char* kScriptWait = "Wait until current script finishes executing";
constexpr const char* kScriptMissing = "Script does not exist";
constexpr const char* kScriptFilter = "Script files (*.scr);;All Files (*)";

// The report of a preparation error: "Error in line number N - text".
QString scriptErrorLine(const tvx::TTvxCustomScript& s);

// What the windows ask of the user; each may be replaced.
struct TScriptHooks {
    std::function<QString(QWidget* parent, const QString& start)> OpenFile;
    std::function<QString(QWidget* parent, const QString& start)> SaveFile;
    std::function<void(QWidget* parent, const QString& text)> Information;
    std::function<void(QWidget* parent, const QString& text)> Warning;
    std::function<void(QWidget* parent, const QString& text)> Error;
    TScriptHooks();  // message boxes and file dialogs
};

class Tscredit : public QDialog {
    Q_OBJECT
  public:
    explicit Tscredit(QWidget* parent, TScriptHooks hooks = {});

    // Loads a file and presets both dialogs to it.
    bool loadFile(const QString& path);
    QString fileName() const { return fileName_; }

    QPlainTextEdit* Memo1;
    QPushButton* Bitbtn1;  // "&Load"
    QPushButton* SaveBtn;
    QPushButton* Checkit;
    QPushButton* Bitbtn2;          // "&New"
    QPushButton* BitBtn4;          // "&Done"
    QPushButton* ExplorerButton6;  // "&Help"
    std::function<void()> ShowHelp;

  public slots:
    void LoadClick();
    bool SaveClick();
    void CheckClick();
    void NewClick();
    void DoneClick();

  private:
    TScriptHooks hooks_;
    QString fileName_;   // the save dialog's file name
    QString openStart_;  // the open dialog's
    tvx::TTvxScript Script1;
};

// What the picker reaches on the main window.
struct TScriptLinks {
    tvx::TTvxScript* Scr1 = nullptr;
    bool* ScriptRunning = nullptr;
    // Prepares and starts path in Scr1; shows the error report on failure.
    std::function<bool(const QString& path)> Run;
    std::function<void(QWidget* parent, const QString& path)> Edit;
};

class TScrDialog : public QDialog {
    Q_OBJECT
  public:
    TScrDialog(QWidget* parent, TScriptLinks links, TScriptHooks hooks = {});

    QLineEdit* Edit1;
    QPushButton* SpeedButton1;  // "Directory"
    QPushButton* SpeedButton2;  // "Edit script"
    QPushButton* SpeedButton3;  // "Check"
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

  public slots:
    void DirectoryClick();
    void EditClick();
    void CheckClick();
    void OKClick();

  protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

  private:
    TScriptLinks links_;
    TScriptHooks hooks_;
};

}  // namespace tvx::app
