// Program start: the application with its title, the main window, the
// message loop until the window closes.
#include <QApplication>

#include "app/demoentry.h"
#include "app/mainform.h"
#include "app/messagebridge.h"
#include "app/programdir.h"
#include "app/settingsstore.h"
#include "app/snapshot.h"
#include "app/termsnapshot.h"
#include "engine/device.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(tvx::app::kAppTitle);
    QApplication::setApplicationDisplayName(tvx::app::kAppTitle);
    QApplication::setWindowIcon(QIcon(":/pictures/terminal.svg"));
    tvx::app::bindMessageQueueToQt();
    // The port engine opens real serial devices, found through the settings.
    tvx::installLinuxDevice();
    tvx::app::installPortPathLookup();

    QString programDir = tvx::app::resolveProgramDir();
    tvx::app::ensureProgramDir(programDir);
    // A first start finds the demo host in the phone book, ready to dial.
    tvx::app::seedDemoEntry(programDir);
    int rc = 0;
    {
        tvx::app::TMainform form(programDir);
        form.show();
        tvx::app::scheduleSnapshots(form);
        tvx::app::scheduleTerminalSnapshots(form);
        rc = app.exec();
    }
    tvx::app::unbindMessageQueueFromQt();
    return rc;
}
