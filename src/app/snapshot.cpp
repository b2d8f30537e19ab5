/*
 * When the snapshot variable names a folder, creates the folder and queues timed steps on the main
 * form, kSettleMs apart. The steps save PNGs of the window, the screen, two drop-down menus, the
 * right-click menu, a lit status bar, the help window and the about box, then quit. Each step
 * closes what the step before it opened. The timers take the form as context, so none fires after
 * the form is gone.
 */
#include "app/snapshot.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "app/about.h"
#include "app/helpwindow.h"
#include "app/mainform.h"

namespace tvx::app {

namespace {
constexpr int kSettleMs = 600;

void saveScreen(const QString& dir, const char* name) {
    QScreen* s = QGuiApplication::primaryScreen();
    if (s) s->grabWindow(0).save(dir + "/" + name);
}

void saveWidget(QWidget* w, const QString& dir, const char* name) {
    w->grab().save(dir + "/" + name);
}
}  // namespace

bool scheduleSnapshots(TMainform& form) {
    QString dir = qEnvironmentVariable(kSnapshotVariable);
    if (dir.isEmpty()) return false;
    QDir().mkpath(dir);
    TMainform* f = &form;
    // Each step runs after the previous one has been painted.
    QTimer::singleShot(kSettleMs, f, [f, dir] {
        saveWidget(f, dir, "window.png");
        saveScreen(dir, "screen.png");
        // showMenu runs its own loop; the timer at 2 * kSettleMs fires inside that loop, saves the
        // screen and closes the menu, which lets this step finish.
        f->TerminalBtn->showMenu();  // returns when the menu closes
    });
    QTimer::singleShot(2 * kSettleMs, f, [f, dir] {
        saveScreen(dir, "termmenu.png");
        f->TermMenu->close();
    });
    QTimer::singleShot(3 * kSettleMs, f, [f, dir] { f->TransferBtn->showMenu(); });
    QTimer::singleShot(4 * kSettleMs, f, [f, dir] {
        saveScreen(dir, "transmenu.png");
        f->TransMenu->close();
        f->TerminalMouseUp(Qt::RightButton, QPoint(40, 40));
    });
    QTimer::singleShot(5 * kSettleMs, f, [f, dir] {
        saveScreen(dir, "termpop.png");
        f->TermPop->close();
        f->Statusbar1->HidePanel->hide();
        f->Statusbar1->DCDL->setLit(true);
        f->Statusbar1->RXDL->setLit(true);
        f->Statusbar1->setPanelText(TStatusBar::kPortPanel, "Com1");
        f->Statusbar1->setPanelText(TStatusBar::kStatePanel, "Direct connect");
        f->Statusbar1->Gauge1->setProgress(42);
        f->Statusbar1->BPS->setText("11520");
    });
    QTimer::singleShot(6 * kSettleMs, f, [f, dir] {
        // Twice the size: the lights are only ten pixels wide.
        QPixmap bar = f->Statusbar1->grab();
        // For example, a status bar 27 pixels high is saved at 54.
        bar.scaled(bar.size() * 2).save(dir + "/statusbar-lit.png");
        f->Help1Click();
    });
    QTimer::singleShot(7 * kSettleMs, f, [f, dir] {
        saveWidget(f->helpWindow(), dir, "help.png");
        f->helpWindow()->close();
        // About1Click blocks in a modal loop, so this capture is queued first; it fires inside
        // that loop, finds the box by object name, saves it and accepts it, and only then does
        // quit run.
        QTimer::singleShot(kSettleMs, f, [dir] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "AboutBox" && w->isVisible()) {
                    saveWidget(w, dir, "about.png");
                    static_cast<QDialog*>(w)->accept();
                }
        });
        f->About1Click();  // modal: returns once the box is saved and closed
        QApplication::quit();
    });
    return true;
}

}  // namespace tvx::app
