// The send-files window "Send Files": a directory list and a multi-select
// file list of the current folder, a mask edit, and the outgoing list of full
// file names in the order they were added. "&Add" takes what the mask edit
// names (a file, or a mask that becomes the file list's) or else the files
// selected in the file list; OK closes only with a file to send.
//
// Linux has no drives, so the drive box is not there; names keep the case
// they have, and a name is listed once (compared exactly).
//
// Threads: main thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>

namespace tvx::app {

constexpr int kMaskEditLength = 79;

class TBatchUploadForm : public QDialog {
    Q_OBJECT
  public:
    // Opens in uploadPath when that folder exists, else in the current one.
    explicit TBatchUploadForm(const QString& uploadPath, QWidget* parent = nullptr);

    // The outgoing list, in order.
    QStringList Outgoing() const;
    QString CurrentDir() const { return dir_; }
    QString FileMask() const { return mask_; }
    // Moves the directory and file lists to dir.
    void setCurrentDir(const QString& dir);

    QLabel* DirLabel;
    QListWidget* DirList;
    QListWidget* FileList;
    QLineEdit* MaskEdit;
    QListWidget* OutgoingList;
    QPushButton* AddBtn;
    QPushButton* RemoveBtn;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

  public slots:
    void AddBtnClick();
    void RemoveBtnClick();
    void OKBtnClick();

  private:
    void refreshFiles();
    bool addFile(const QString& path);
    void refuseText();
    void updateOK();

    QString dir_;
    QString mask_ = "*.*";
};

}  // namespace tvx::app
