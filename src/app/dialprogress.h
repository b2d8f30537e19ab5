// The "Dial Progress" window: a modal view of the dialer's progress form,
// thirteen one-line labels and the "&Cycle", "&Extend" and abort buttons.
// installDialProgressWindow() makes TTvxDialerDialog::Execute show it.
//
// Threads: main thread only (the dialer's events come there).
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <functional>

#include "components/TvDial.h"

namespace tvx::app {

class TDialProgressWindow : public QDialog {
    Q_OBJECT
  public:
    TDialProgressWindow(TDialerForm& form, bool ctl3d, QWidget* parent = nullptr);
    ~TDialProgressWindow() override;

    QLabel* line(int i) const { return lines_[i]; }
    QPushButton* cycleButton() const { return cycle_; }
    QPushButton* extendButton() const { return extend_; }
    QPushButton* abortButton() const { return abort_; }
    // Told when the user gives up (the abort button or closing the window).
    std::function<void()> OnUserAbort;

  protected:
    // Closing from the title bar is the abort button.
    void reject() override;

  private:
    void showLines();

    TDialerForm& form_;
    QLabel* lines_[kDialerLines] = {};
    QPushButton* cycle_ = nullptr;
    QPushButton* extend_ = nullptr;
    QPushButton* abort_ = nullptr;
};

// Shows the window for every dial from now on (parent: the main window).
// onUserAbort, when given, is told when the user gives up the dialing.
void installDialProgressWindow(QWidget* parent, std::function<void()> onUserAbort = {});

}  // namespace tvx::app
