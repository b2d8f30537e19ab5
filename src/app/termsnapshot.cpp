/*
 * Drives a scripted run of the main window on timers: it opens the port, takes two pictures,
 * switches to the scrollback view and pages up, pictures that, drags a selection with synthesized
 * mouse events and copies it, then saves a last picture and the clipboard text, closes the port
 * and quits. Every step is a single-shot timer with the form as context, so the steps fire in
 * order of their delays and none runs once the form is gone.
 */
#include "app/termsnapshot.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include "app/mainform.h"

namespace tvx::app {

namespace {
constexpr int kOpenMs = 300;
constexpr int kFirstShotMs = 4000;
constexpr int kSecondShotMs = 8000;
constexpr int kStepMs = 600;
}  // namespace

bool scheduleTerminalSnapshots(TMainform& form) {
    QString dir = qEnvironmentVariable(kTermSnapshotVariable);
    // With the variable unset or empty, nothing is scheduled and the result is false.
    if (dir.isEmpty()) return false;
    QDir().mkpath(dir);
    TMainform* f = &form;
    QTimer::singleShot(kOpenMs, f, [f] {
        try {
            f->Comport->SetOpen(true);
            f->Online = true;
        } catch (const std::exception& e) {
            qWarning("port: %s", e.what());
        }
    });
    QTimer::singleShot(kFirstShotMs, f, [f, dir] { f->grab().save(dir + "/term-1.png"); });
    QTimer::singleShot(kSecondShotMs, f, [f, dir] {
        f->grab().save(dir + "/term-2.png");
        f->ScrollBack1->trigger();
        f->Terminal->setFocus();
        QKeyEvent key(QEvent::KeyPress, Qt::Key_PageUp, Qt::NoModifier);
        QApplication::sendEvent(f->Terminal, &key);
    });
    QTimer::singleShot(kSecondShotMs + kStepMs, f, [f, dir] {
        f->grab().save(dir + "/scrollback.png");
        f->ScrollBack1->trigger();
        QSize c = f->Terminal->cellSize();
        // The drag runs from cell column 2, row 2 to column 30, row 4, one pixel inside each cell;
        // with 8 by 16 pixel cells that is from (17,33) to (241,65).
        QPoint from(c.width() * 2 + 1, c.height() * 2 + 1),
            to(c.width() * 30 + 1, c.height() * 4 + 1);
        auto mouse = [f](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
            QMouseEvent e(type, QPointF(at), f->Terminal->mapToGlobal(QPointF(at)), Qt::LeftButton,
                          held, Qt::NoModifier);
            QApplication::sendEvent(f->Terminal, &e);
        };
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
        mouse(QEvent::MouseMove, to, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
        f->Copy1Click();
    });
    // Runs at 9200 ms, one step after the 8600 ms selection, so the copied text is on the
    // clipboard before it is written out.
    QTimer::singleShot(kSecondShotMs + 2 * kStepMs, f, [f, dir] {
        f->grab().save(dir + "/marked.png");
        QFile out(dir + "/copied.txt");
        if (out.open(QIODevice::WriteOnly)) out.write(QApplication::clipboard()->text().toUtf8());
        f->Comport->SetOpen(false);
        QApplication::quit();
    });
    return true;
}

}  // namespace tvx::app
