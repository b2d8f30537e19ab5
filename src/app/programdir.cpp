#include "app/programdir.h"

#include <QDir>
#include <QStandardPaths>

namespace tvx::app {

QString resolveProgramDir() {
    QString dir = qEnvironmentVariable(kProgramDirVariable);
    if (dir.isEmpty()) {
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (dir.isEmpty()) dir = QDir::homePath() + "/.local/share";
        dir += "/Tarvex";
    }
    // Absolute, so a later change of the working folder cannot move it.
    dir = QDir(dir).absolutePath();
    if (!dir.endsWith('/')) dir += '/';
    return dir;
}

bool ensureProgramDir(const QString& dir) {
    return QDir().mkpath(dir);
}

}  // namespace tvx::app
