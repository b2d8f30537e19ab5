/*
 * Collects a few facts about the machine and shows them in a borderless modal box under the
 * program's title. readMachineInfo reads the processor and system name from /proc/cpuinfo and
 * /etc/os-release, falling back to uname fields, and takes the user from the password database and
 * the host from gethostname. The constructor calls it once per box and lays the results out as
 * caption/value rows, with an OK button that accepts the dialog.
 */
#include "app/about.h"

#include <QFile>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "app/mainform.h"

namespace tvx::app {

namespace {

// Returns the value on the first line whose text before the first sep, trimmed, equals key; e.g.
// PRETTY_NAME="Example OS 1" with '=' gives Example OS 1. A file that cannot be opened and a key
// that is absent both give an empty string.
QString firstMatch(const QString& path, const QString& key, QChar sep) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    // Both files are small; an odd one cannot make the box hang.
    const QStringList lines = QString::fromUtf8(f.read(1 << 20)).split('\n');
    for (const QString& line : lines) {
        int at = line.indexOf(sep);
        // at > 0 skips lines that start with the separator or lack it.
        if (at > 0 && line.left(at).trimmed() == key) {
            QString v = line.mid(at + 1).trimmed();
            // Quotes are removed only when they enclose the whole value, so a lone quote stays.
            if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

}  // namespace

MachineInfo readMachineInfo() {
    MachineInfo m;
    utsname u{};
    // The zero-initialised utsname keeps every fallback field empty when uname fails, and
    // haveUname stops those fields being used at all.
    bool haveUname = uname(&u) == 0;
    m.processor = firstMatch("/proc/cpuinfo", "model name", ':');
    if (m.processor.isEmpty() && haveUname) m.processor = QString::fromLocal8Bit(u.machine);
    m.osName = firstMatch("/etc/os-release", "PRETTY_NAME", '=');
    if (m.osName.isEmpty() && haveUname) m.osName = QString::fromLocal8Bit(u.sysname);
    if (haveUname) {
        m.osVersion = QString::fromLocal8Bit(u.release);
        m.osBuild = QString::fromLocal8Bit(u.version);
    }
    // getpwuid can return null for an unknown uid; owner then stays empty.
    if (const passwd* pw = getpwuid(getuid())) m.owner = QString::fromLocal8Bit(pw->pw_name);
    char host[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so the name ends even if it
    // is truncated.
    if (gethostname(host, sizeof host - 1) == 0) m.organisation = QString::fromLocal8Bit(host);
    return m;
}

// The window is frameless, so the raised QFrame below, with zero outer margins, draws the only
// border.
TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("AboutBox");
    setModal(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    frame->setLineWidth(2);
    outer->addWidget(frame);
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(10);

    auto* title = new QLabel(kAppTitle, frame);
    title->setObjectName("Title");
    QFont tf = title->font();
    tf.setPixelSize(30);
    tf.setBold(true);
    title->setFont(tf);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet("color: #1f3f8f;");
    auto* shadow = new QGraphicsDropShadowEffect(title);
    shadow->setOffset(3, 3);
    shadow->setBlurRadius(4);
    shadow->setColor(QColor(0, 0, 0, 110));
    title->setGraphicsEffect(shadow);
    col->addWidget(title);

    MachineInfo m = readMachineInfo();
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    // Tarvex's own version first; the kernel's release and build are the
    // system's, and say so.
    const std::pair<const char*, QString> rows[] = {
        {"Tarvex version:", QString(kTarvexVersion)},
        {"Processor:", m.processor},
        {"Operating system:", m.osName},
        {"System version:", m.osVersion},
        {"System build:", m.osBuild},
        {"User:", m.owner},
        {"Host:", m.organisation},
    };
    int r = 0;
    for (const auto& [caption, value] : rows) {
        grid->addWidget(new QLabel(caption, frame), r, 0, Qt::AlignRight | Qt::AlignTop);
        auto* v = new QLabel(value, frame);
        // Each value label is named from its caption with colons and spaces removed, e.g.
        // "Operating system:" gives "Operatingsystem".
        v->setObjectName(QString(caption).remove(':').remove(' '));
        v->setWordWrap(true);
        // Word wrap with a minimum width lets a long kernel build string wrap instead of widening
        // the box.
        v->setMinimumWidth(260);
        grid->addWidget(v, r, 1);
        ++r;
    }
    col->addLayout(grid);

    auto* ok = new QPushButton("OK", frame);
    ok->setObjectName("OKButton");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    col->addWidget(ok, 0, Qt::AlignCenter);
}

}  // namespace tvx::app
