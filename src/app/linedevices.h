// The windows of the telephony lines: "Call Progress" (the line device's
// status display), a line's own configuration ("Line") and the list of lines
// ("Lines") with adding and removing.
//
// Threads: main thread only.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "components/TvTapi.h"
#include "telephony/line.h"

namespace tvx::app {

// "Call Progress": shows what TapiStatus keeps, while it says so; "Cancel"
// gives up the call.
class TTvxStandardTapiDisplay : public QDialog {
    Q_OBJECT
  public:
    TTvxStandardTapiDisplay(tvx::TTvxTapiStatus& status, tvx::TTvxCustomTapiDevice& device,
                            QWidget* parent = nullptr);
    ~TTvxStandardTapiDisplay() override;

    QLabel* dpHeading;
    QLabel* dpDialing;
    QLabel* dpUsing;
    QLabel* dpAttempt;
    QLabel* dpTotalAttempts;
    QLabel* dpStat[kTapiStatusLines];
    QPushButton* dpCancel;

    // Takes what the status keeps now.
    void refresh();

  protected:
    void reject() override;

  private:
    tvx::TTvxTapiStatus& status_;
    tvx::TTvxCustomTapiDevice& device_;
};

// Whether config may be saved among lines (other than the one at index,
// -1 for a new one): "" when it may, else what is wrong.
QString lineConfigProblem(const tvx::telephony::LineConfig& config,
                          const std::vector<tvx::telephony::LineConfig>& lines, int index);

// "Line": a line's name, device, initialisation command and dial prefix. The
// device list holds the serial devices present (never opened).
class TLineConfigDialog : public QDialog {
    Q_OBJECT
  public:
    TLineConfigDialog(const tvx::telephony::LineConfig& config,
                      std::vector<tvx::telephony::LineConfig> others, int index,
                      const std::vector<std::string>& devices, QWidget* parent = nullptr);
    tvx::telephony::LineConfig config() const;

    QLineEdit* NameEdit;
    QComboBox* DeviceCombo;
    QLineEdit* InitEdit;
    QLineEdit* PrefixEdit;
    QLabel* ProblemLabel;
    QPushButton* OkBtn;

  public slots:
    void accept() override;

  private:
    std::vector<tvx::telephony::LineConfig> lines_;
    int index_;
};

// "Lines": the lines set up, with Add, Edit and Remove. Works on a copy;
// lines() gives the result once accepted, renames() the lines whose name
// changed (so the phone-book entries on them can follow). Removing a line
// that entries still name asks first.
class TLinesDialog : public QDialog {
    Q_OBJECT
  public:
    TLinesDialog(std::vector<tvx::telephony::LineConfig> lines, QWidget* parent = nullptr);
    const std::vector<tvx::telephony::LineConfig>& lines() const { return lines_; }
    // Old name to new name, for every line that was there at the start,
    // is still there and has a new name.
    std::map<std::string, std::string> renames() const;

    QListWidget* LineList;
    QPushButton* AddBtn;
    QPushButton* EditBtn;
    QPushButton* RemoveBtn;
    QPushButton* OkBtn;
    // Runs a line's dialog; true when accepted (tests replace it).
    std::function<bool(TLineConfigDialog& dialog)> RunLine;
    // The serial devices offered (tests replace it).
    std::function<std::vector<std::string>()> Devices;
    // Names of the phone-book entries whose device is the line named so.
    std::function<QStringList(const std::string& line)> EntriesUsing;
    // Asks whether to go on (Yes/No); tests replace it.
    std::function<bool(const QString& text)> Confirm;

    void AddBtnClick();
    void EditBtnClick();
    void RemoveBtnClick();

  private:
    void fill();
    std::vector<tvx::telephony::LineConfig> lines_;
    std::vector<std::string> origin_;  // each line's name at the start; "" for one added
};

}  // namespace tvx::app
