// The about box: a borderless modal window with the program's title, the
// machine's processor, the operating system's name, version and build, and
// the user and host in place of a registered owner and organisation.
#pragma once

#include <QDialog>
#include <QString>

namespace tvx::app {

// Tarvex's own version, from the build.
#ifdef TARVEX_VERSION_TEXT
constexpr const char* kTarvexVersion = TARVEX_VERSION_TEXT;
#else
constexpr const char* kTarvexVersion = "6.0.0";
#endif

struct MachineInfo {
    QString processor;
    QString osName;
    QString osVersion;
    QString osBuild;
    QString owner;         // the user
    QString organisation;  // the host
};

MachineInfo readMachineInfo();

class TAboutBox : public QDialog {
    Q_OBJECT
  public:
    explicit TAboutBox(QWidget* parent = nullptr);
};

}  // namespace tvx::app
