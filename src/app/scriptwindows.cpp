/*
 * Provides the script editor and the script picker. The editor keeps the text in a plain edit,
 * loads and saves it through the TScriptHooks file dialogs, and checks it by preparing its own
 * script object from the saved file. The picker takes a path and, through TScriptLinks, checks it
 * with the shared Scr1, opens the editor or runs it. Every message box and file dialog goes
 * through the hooks, which the TScriptHooks constructor fills with standard Qt dialogs. Files are
 * read as UTF-8 when the bytes allow it, otherwise as Latin-1, and are always written as UTF-8.
 */
#include "app/scriptwindows.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTextBlock>
#include <QVBoxLayout>

namespace tvx::app {

namespace {
// A push button the tests find by name; Return never presses it by default.
QPushButton* namedButton(QWidget* parent, const char* name, const char* text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // In a QDialog an auto-default button becomes the default when it has focus, so without this
    // Return would press whichever button had focus.
    b->setAutoDefault(false);
    return b;
}
}  // namespace

namespace {

constexpr const char* kEditorCaption = "Script Editor";
constexpr const char* kPickerCaption = "Execute Script";

// Files hold bytes: valid UTF-8 shows as such, anything else is Windows text.
QString fromFileBytes(const QByteArray& b) {
    // A round trip is the test: when decoding and re-encoding give the same bytes, they were valid
    // UTF-8. For example, a lone byte 0xE9 decodes to U+FFFD, which re-encodes to three bytes that
    // differ, so it is read as Latin-1 instead.
    QString s = QString::fromUtf8(b);
    if (s.toUtf8() == b) return s;
    // Latin-1 turns each byte into one character, so this path never fails.
    return QString::fromLatin1(b);
}

}  // namespace

QString scriptErrorLine(const tvx::TTvxCustomScript& s) {
    return QString("Error in line number %1 - ").arg(s.ErrLineNum());
}

TScriptHooks::TScriptHooks() {
    OpenFile = [](QWidget* p, const QString& start) {
        return QFileDialog::getOpenFileName(p, "Open", start, kScriptFilter);
    };
    SaveFile = [](QWidget* p, const QString& start) {
        // A dialog object is used instead of the static helper so that a name typed without an
        // extension gets ".scr".
        QFileDialog d(p, "Save As", start, kScriptFilter);
        d.setAcceptMode(QFileDialog::AcceptSave);
        d.setDefaultSuffix("scr");
        if (!start.isEmpty()) d.selectFile(start);
        // Cancel, or accept with no file selected, gives an empty string, which SaveClick treats
        // as a cancel.
        return d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()
                   ? d.selectedFiles().first()
                   : QString();
    };
    Information = [](QWidget* p, const QString& t) {
        QMessageBox::information(p, "Information", t);
    };
    Warning = [](QWidget* p, const QString& t) { QMessageBox::warning(p, "Warning", t); };
    Error = [](QWidget* p, const QString& t) { QMessageBox::critical(p, "Error", t); };
}

// ---- The editor ----

Tscredit::Tscredit(QWidget* parent, TScriptHooks hooks)
    : QDialog(parent), hooks_(std::move(hooks)), Script1(nullptr) {
    setWindowTitle(kEditorCaption);
    setObjectName("scredit");
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Without wrapping, each line shown is one text block, the unit CheckClick uses to find an
    // error line.
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The right-click menu shows exactly the four actions added below.
    Memo1->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto addAction = [this](const char* text, auto slot) {
        auto* a = new QAction(text, Memo1);
        connect(a, &QAction::triggered, this, slot);
        Memo1->addAction(a);
    };
    addAction("Cut", [this] { Memo1->cut(); });
    addAction("Copy", [this] { Memo1->copy(); });
    addAction("Paste", [this] { Memo1->paste(); });
    addAction("Check", [this] { CheckClick(); });

    auto button = [this](const char* name, const char* text) {
        return namedButton(this, name, text);
    };
    Bitbtn1 = button("Bitbtn1", "&Load");
    SaveBtn = button("SaveBtn", "&Save");
    Checkit = button("Checkit", "&Check");
    Bitbtn2 = button("Bitbtn2", "&New");
    BitBtn4 = button("BitBtn4", "&Done");
    ExplorerButton6 = button("ExplorerButton6", "&Help");
    connect(Bitbtn1, &QPushButton::clicked, this, &Tscredit::LoadClick);
    connect(SaveBtn, &QPushButton::clicked, this, [this] { SaveClick(); });
    connect(Checkit, &QPushButton::clicked, this, &Tscredit::CheckClick);
    connect(Bitbtn2, &QPushButton::clicked, this, &Tscredit::NewClick);
    connect(BitBtn4, &QPushButton::clicked, this, &Tscredit::DoneClick);
    connect(ExplorerButton6, &QPushButton::clicked, this, [this] {
        // ShowHelp may be left empty, and the button then does nothing.
        if (ShowHelp) ShowHelp();
    });

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {Bitbtn1, SaveBtn, Checkit, Bitbtn2, BitBtn4, ExplorerButton6})
        buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Memo1);
    layout->addLayout(buttons);
    resize(560, 420);
}

bool Tscredit::loadFile(const QString& path) {
    QFile f(path);
    // When the file cannot be opened, the text, the names and the modified mark all stay as they
    // were.
    if (!f.open(QIODevice::ReadOnly)) return false;
    Memo1->setPlainText(fromFileBytes(f.readAll()));
    // Marked unmodified, so Done and Check do not ask to save a file that was only loaded.
    Memo1->document()->setModified(false);
    fileName_ = path;
    openStart_ = path;
    return true;
}

void Tscredit::LoadClick() {
    const QString path = hooks_.OpenFile(this, openStart_);
    if (!path.isEmpty()) loadFile(path);
}

bool Tscredit::SaveClick() {
    // The save dialog is always shown, starting at the current name; a cancel writes nothing and
    // returns false.
    const QString path = hooks_.SaveFile(this, fileName_);
    if (path.isEmpty()) return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        hooks_.Error(this, QString("Unable to write %1").arg(path));
        return false;
    }
    QByteArray text = Memo1->toPlainText().toUtf8();
    // For example, "a\nb" is saved as "a\nb\n"; an empty text stays empty.
    if (!text.isEmpty() && !text.endsWith('\n')) text.append('\n');
    f.write(text);
    f.close();
    fileName_ = path;
    openStart_ = path;
    Memo1->document()->setModified(false);
    return true;
}

void Tscredit::CheckClick() {
    // Check reads the file on disk, not the edit, so unsaved text is saved first; if that save is
    // cancelled, the last saved or loaded file is checked.
    if (Memo1->document()->isModified()) SaveClick();
    try {
        Script1.SetScriptFile(fileName_.toStdString());
        Script1.PrepareScript();
        hooks_.Information(this, kScriptOk);
    } catch (const tvx::Eerror&) {
        hooks_.Warning(this,
                       scriptErrorLine(Script1) + "\n" + QString::fromStdString(Script1.ErrDesc()));
        // An undefined label has no line of its own: its first use is shown.
        const int line = Script1.ErrLineNum() ? Script1.ErrLineNum() : Script1.ErrRefLine();
        const QTextBlock block = Memo1->document()->findBlockByNumber(line - 1);
        if (line > 0 && block.isValid()) {
            QTextCursor c(block);
            // Anchored at the start of the line and moved to its end, so the whole error line is
            // selected.
            c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            Memo1->setTextCursor(c);
        }
        Memo1->setFocus();
    }
}

void Tscredit::NewClick() {
    // With the name cleared, the next save dialog starts with no file.
    fileName_.clear();
    openStart_.clear();
    Memo1->clear();
    Memo1->document()->setModified(false);
    Memo1->setFocus();
}

void Tscredit::DoneClick() {
    // Accepts even when the save is cancelled or fails, so the edits are then lost.
    if (Memo1->document()->isModified()) SaveClick();
    accept();
}

// ---- The picker ----

TScrDialog::TScrDialog(QWidget* parent, TScriptLinks links, TScriptHooks hooks)
    : QDialog(parent), links_(std::move(links)), hooks_(std::move(hooks)) {
    setWindowTitle(kPickerCaption);
    setObjectName("ScrDialog");
    Edit1 = new QLineEdit(this);
    Edit1->setObjectName("Edit1");
    Edit1->setPlaceholderText("Choose a script file to execute.");
    // The filter lets eventFilter catch Return before the edit gets it.
    Edit1->installEventFilter(this);
    auto button = [this](const char* name, const char* text) {
        return namedButton(this, name, text);
    };
    SpeedButton1 = button("SpeedButton1", "Directory");
    SpeedButton2 = button("SpeedButton2", "Edit script");
    SpeedButton3 = button("SpeedButton3", "Check");
    OKBtn = button("OKBtn", "OK");
    CancelBtn = button("CancelBtn", "Cancel");
    connect(SpeedButton1, &QPushButton::clicked, this, &TScrDialog::DirectoryClick);
    connect(SpeedButton2, &QPushButton::clicked, this, &TScrDialog::EditClick);
    connect(SpeedButton3, &QPushButton::clicked, this, &TScrDialog::CheckClick);
    connect(OKBtn, &QPushButton::clicked, this, &TScrDialog::OKClick);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto* tools = new QHBoxLayout;
    for (QPushButton* b : {SpeedButton1, SpeedButton2, SpeedButton3}) tools->addWidget(b);
    auto* ends = new QHBoxLayout;
    ends->addStretch();
    ends->addWidget(OKBtn);
    ends->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Script file:", this));
    layout->addWidget(Edit1);
    layout->addLayout(tools);
    layout->addLayout(ends);
}

void TScrDialog::showEvent(QShowEvent* e) {
    // Each showing starts with an empty path.
    Edit1->clear();
    QDialog::showEvent(e);
}

bool TScrDialog::eventFilter(QObject* o, QEvent* e) {
    // Enter in the path field does nothing.
    if (o == Edit1 && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        // Returning true consumes the key, so neither the edit nor the dialog acts on it.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QDialog::eventFilter(o, e);
}

void TScrDialog::DirectoryClick() {
    // Starts in the current working folder, not at the path already typed.
    const QString path = hooks_.OpenFile(this, QDir::currentPath());
    if (!path.isEmpty()) Edit1->setText(path);
}

void TScrDialog::EditClick() {
    const QString path = Edit1->text();
    if (path.isEmpty()) return;
    if (!QFileInfo(path).isFile()) {
        hooks_.Error(this, kScriptMissing);
        return;
    }
    if (links_.Edit) links_.Edit(this, path);
}

void TScrDialog::CheckClick() {
    const QString path = Edit1->text();
    if (path.isEmpty()) return;
    // Check prepares the same Scr1 that runs scripts, so it is refused while a script runs;
    // without the pointer, this test is skipped.
    if (links_.ScriptRunning && *links_.ScriptRunning) {
        hooks_.Information(this, kScriptWait);
        return;
    }
    if (!QFileInfo(path).isFile()) {
        hooks_.Error(this, kScriptMissing);
        return;
    }
    tvx::TTvxScript& s = *links_.Scr1;
    try {
        s.SetScriptFile(path.toStdString());
        s.PrepareScript();
        hooks_.Information(this, kScriptOk);
    } catch (const tvx::Eerror&) {
        hooks_.Warning(
            this, scriptErrorLine(s) + QString::fromStdString(s.ErrDesc()) + "   Script Aborting");
    }
}

void TScrDialog::OKClick() {
    const QString path = Edit1->text();
    // Closes in every case: an empty or missing path, or no Run link, closes without a message,
    // and Run's result is not used.
    if (!path.isEmpty() && QFileInfo(path).isFile() && links_.Run) links_.Run(path);
    accept();
}

}  // namespace tvx::app
