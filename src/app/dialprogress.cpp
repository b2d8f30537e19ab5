/*
 * Shows a modal window that mirrors a TDialerForm's lines and passes Cycle, Extend and Abort
 * clicks back to the form. installDialProgressWindow registers a factory with TTvxDialerDialog,
 * and for each dial that factory builds one window on the stack and runs it. The constructor hooks
 * the form's OnLinesChanged and OnClose callbacks, and the destructor clears them. The form ends
 * the window through OnClose, which maps its ok flag to Accepted or Rejected.
 */
#include "app/dialprogress.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace tvx::app {

TDialProgressWindow::TDialProgressWindow(TDialerForm& form, bool ctl3d, QWidget* parent)
    : QDialog(parent), form_(form) {
    setWindowTitle("Dial Progress");
    setModal(true);
    auto* box = new QVBoxLayout(this);
    for (int i = 0; i < kDialerLines; ++i) {
        lines_[i] = new QLabel(QString::fromStdString(form.Line(i)), this);
        lines_[i]->setObjectName(QString("Line%1").arg(i + 1));
        // One line each: long results are not wrapped into the next label.
        lines_[i]->setWordWrap(false);
        lines_[i]->setMinimumWidth(320);
        if (ctl3d) lines_[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        box->addWidget(lines_[i]);
    }
    auto* buttons = new QHBoxLayout;
    cycle_ = new QPushButton("&Cycle", this);
    extend_ = new QPushButton("&Extend", this);
    abort_ = new QPushButton("Abort", this);
    buttons->addWidget(cycle_);
    buttons->addWidget(extend_);
    buttons->addWidget(abort_);
    box->addLayout(buttons);

    connect(cycle_, &QPushButton::clicked, this, [this] { form_.Cycle(); });
    connect(extend_, &QPushButton::clicked, this, [this] { form_.Extend(); });
    connect(abort_, &QPushButton::clicked, this, [this] {
        // The user give-up is reported only while the form is still open. A click after the dial
        // has ended still calls Abort but tells OnUserAbort nothing.
        if (!form_.Closed() && OnUserAbort) OnUserAbort();
        form_.Abort();
    });
    form_.OnLinesChanged = [this] { showLines(); };
    form_.OnClose = [this](bool ok) { done(ok ? QDialog::Accepted : QDialog::Rejected); };
    showLines();
}

TDialProgressWindow::~TDialProgressWindow() {
    // Both callbacks capture this, so they must be cleared before the window is freed when the
    // factory's scope ends.
    form_.OnLinesChanged = nullptr;
    form_.OnClose = nullptr;
}

void TDialProgressWindow::showLines() {
    for (int i = 0; i < kDialerLines; ++i)
        lines_[i]->setText(QString::fromStdString(form_.Line(i)));
}

void TDialProgressWindow::reject() {
    if (!form_.Closed()) {
        if (OnUserAbort) OnUserAbort();
        form_.Abort();  // closes through OnClose
        // Abort normally ends the dialog through OnClose and done(). The base reject runs only if
        // the window is somehow still visible afterwards, so the close box never leaves it open.
        if (isVisible()) QDialog::reject();
        return;
    }
    QDialog::reject();
}

void installDialProgressWindow(QWidget* parent, std::function<void()> onUserAbort) {
    // QPointer turns null if the main window is deleted, so a later dial gets a window with no
    // parent rather than a dangling one.
    QPointer<QWidget> owner(parent);
    TTvxDialerDialog::SetProgressWindow([owner, onUserAbort](TDialerForm& form, bool ctl3d) {
        TDialProgressWindow w(form, ctl3d, owner.data());
        w.OnUserAbort = onUserAbort;
        // The form may have closed before the window is shown (a dial that
        // failed at once): then there is nothing to wait for.
        if (!form.Closed()) w.exec();
    });
}

}  // namespace tvx::app
