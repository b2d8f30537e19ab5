/*
 * Lets the user build an ordered list of full file names to send, by browsing folders, filtering
 * with a wildcard mask, or typing a path. dir_ and mask_ hold the current folder and mask.
 * setCurrentDir refills the folder list and then refreshFiles, which filters the folder's files
 * through matchMask. Every addition goes through addFile, which normalises the name and skips
 * duplicates, and every change to the outgoing list ends in updateOK, so OK is enabled only while
 * something is queued. AddBtnClick decides from the mask edit and the file selection what Add
 * means.
 */
#include "app/batchupload.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "transfer/protocol.h"

namespace tvx::app {

namespace {

// Only '*' and '?' count as wildcards; this decides whether Add treats the typed text as a mask.
bool hasWildcard(const QString& s) {
    return s.contains('*') || s.contains('?');
}

// The edit's text without the blanks and control characters at its end.
QString trimmedEnd(QString s) {
    while (!s.isEmpty() && s.back().unicode() <= ' ') s.chop(1);
    return s;
}

}  // namespace

TBatchUploadForm::TBatchUploadForm(const QString& uploadPath, QWidget* parent) : QDialog(parent) {
    setObjectName("BatchUploadForm");
    setWindowTitle("Send Files");
    setModal(true);
    // The dialog is fixed in size and has no context-help button.
    setWindowFlags((windowFlags() | Qt::MSWindowsFixedSizeDialogHint) &
                   ~Qt::WindowContextHelpButtonHint);

    DirLabel = new QLabel(this);
    DirLabel->setObjectName("DirLabel");
    DirList = new QListWidget(this);
    DirList->setObjectName("DirList");
    FileList = new QListWidget(this);
    FileList->setObjectName("FileList");
    FileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    MaskEdit = new QLineEdit(this);
    MaskEdit->setObjectName("MaskEdit");
    MaskEdit->setMaxLength(kMaskEditLength);
    MaskEdit->setText("*.*");
    auto* maskLabel = new QLabel("&Mask:", this);
    maskLabel->setBuddy(MaskEdit);
    OutgoingList = new QListWidget(this);
    OutgoingList->setObjectName("OutgoingList");
    OutgoingList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* outLabel = new QLabel("&Outgoing Files:", this);
    outLabel->setBuddy(OutgoingList);

    AddBtn = new QPushButton("&Add", this);
    AddBtn->setObjectName("AddBtn");
    AddBtn->setDefault(true);
    RemoveBtn = new QPushButton("&Remove", this);
    RemoveBtn->setObjectName("RemoveBtn");
    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    // Disabled until addFile queues a name; updateOK keeps this in step afterwards.
    OKBtn->setEnabled(false);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");

    auto* grid = new QGridLayout;
    grid->addWidget(maskLabel, 0, 0);
    grid->addWidget(MaskEdit, 0, 1);
    grid->addWidget(DirLabel, 1, 0, 1, 2);
    grid->addWidget(FileList, 2, 0);
    grid->addWidget(DirList, 2, 1);
    grid->addWidget(outLabel, 3, 0, 1, 2);
    grid->addWidget(OutgoingList, 4, 0, 1, 2);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(AddBtn);
    buttons->addWidget(RemoveBtn);
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto* row = new QHBoxLayout(this);
    row->addLayout(grid, 1);
    row->addLayout(buttons);

    connect(AddBtn, &QPushButton::clicked, this, &TBatchUploadForm::AddBtnClick);
    connect(RemoveBtn, &QPushButton::clicked, this, &TBatchUploadForm::RemoveBtnClick);
    connect(OKBtn, &QPushButton::clicked, this, &TBatchUploadForm::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(FileList, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        if (item) addFile(QDir(dir_).filePath(item->text()));
    });
    connect(OutgoingList, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        // Deleting the item removes it from the list, so OK is re-evaluated right after.
        delete item;
        updateOK();
    });
    connect(DirList, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        // ".." is resolved here and cleaned by setCurrentDir, e.g. /d/sub/.. becomes /d.
        if (item) setCurrentDir(QDir(dir_).absoluteFilePath(item->text()));
    });

    // An empty path or one that is not a folder falls back to the process's current folder.
    const bool haveUpload = !uploadPath.isEmpty() && QFileInfo(uploadPath).isDir();
    setCurrentDir(haveUpload ? uploadPath : QDir::currentPath());
    MaskEdit->clear();
}

QStringList TBatchUploadForm::Outgoing() const {
    QStringList out;
    for (int i = 0; i < OutgoingList->count(); ++i) out << OutgoingList->item(i)->text();
    return out;
}

void TBatchUploadForm::setCurrentDir(const QString& dir) {
    dir_ = QDir::cleanPath(QDir(dir).absolutePath());
    DirLabel->setText(dir_);
    DirList->clear();
    const QDir d(dir_);
    // The ".." entry is offered everywhere except at the root.
    if (!d.isRoot()) DirList->addItem("..");
    DirList->addItems(d.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name));
    refreshFiles();
}

void TBatchUploadForm::refreshFiles() {
    FileList->clear();
    // matchMask takes C strings, so the mask is converted once, outside the loop.
    const std::string mask = mask_.toStdString();
    // Hidden files are listed and filtered like any others.
    for (const QString& name : QDir(dir_).entryList(QDir::Files | QDir::Hidden, QDir::Name))
        if (matchMask(mask.c_str(), name.toStdString().c_str())) FileList->addItem(name);
}

// The name is made absolute and cleaned before the exact, case-sensitive lookup, so /a/./b and
// /a/b count as one entry; a duplicate returns false and changes nothing.
bool TBatchUploadForm::addFile(const QString& path) {
    const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (!OutgoingList->findItems(full, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty())
        return false;
    OutgoingList->addItem(full);
    updateOK();
    return true;
}

// Beeps and returns focus to the mask edit so the typed text can be corrected.
void TBatchUploadForm::refuseText() {
    QApplication::beep();
    MaskEdit->setFocus();
}

void TBatchUploadForm::updateOK() {
    OKBtn->setEnabled(OutgoingList->count() > 0);
}

void TBatchUploadForm::AddBtnClick() {
    const QString raw = MaskEdit->text();
    // Typed text takes precedence over the selection whenever it contains a wildcard or nothing is
    // selected.
    if (hasWildcard(raw) || FileList->selectedItems().isEmpty()) {
        const QString text = trimmedEnd(raw);
        // Blank text makes Add behave like OK.
        if (text.isEmpty()) {
            OKBtnClick();
            return;
        }
        // Relative text is resolved against dir_, while absolute text stays as typed.
        const QFileInfo info(QDir(dir_).absoluteFilePath(text));
        const QString folder = info.absolutePath();
        if (!QFileInfo(folder).isDir()) {
            refuseText();
            return;
        }
        if (hasWildcard(info.fileName())) {
            // A mask: the file list shows what it matches, in its folder.
            mask_ = info.fileName();
            setCurrentDir(folder);
            MaskEdit->clear();
            return;
        }
        if (info.isDir()) {
            setCurrentDir(info.absoluteFilePath());
            MaskEdit->clear();
            return;
        }
        // A name that is neither a folder nor an existing file is refused and left in the edit.
        if (!info.isFile()) {
            refuseText();
            return;
        }
        addFile(info.absoluteFilePath());
        MaskEdit->clear();
        return;
    }
    // The files selected in the file list, in the list's order.
    for (int i = 0; i < FileList->count(); ++i) {
        QListWidgetItem* item = FileList->item(i);
        if (item->isSelected()) addFile(QDir(dir_).filePath(item->text()));
    }
}

void TBatchUploadForm::RemoveBtnClick() {
    for (QListWidgetItem* item : OutgoingList->selectedItems()) delete item;
    updateOK();
}

void TBatchUploadForm::OKBtnClick() {
    // With nothing queued, OK is ignored and the dialog stays open.
    if (OutgoingList->count() == 0) return;
    accept();
}

}  // namespace tvx::app
