#include "app_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {
QApplication* g_app = nullptr;
}

QApplication& testApp() {
    return *g_app;
}

// The application must outlive every test and go before the exit handlers
// run, so the tests bring their own main (gtest_main's is then not linked).
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_app = &app;
    // A message box that a test forgot to answer would wait for ever on the
    // offscreen platform: one left open for 10 s is reported and dismissed,
    // so the test fails on its own checks instead of hanging the suite.
    QTimer watchdog;
    QPointer<QWidget> seen;
    int seenTicks = 0;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box != seen) {
            seen = box;
            seenTicks = 0;
            return;
        }
        if (++seenTicks < 20) return;
        std::fprintf(stderr, "A message box nobody answered was dismissed: %s\n",
                     box->text().toLocal8Bit().constData());
        ADD_FAILURE() << "unanswered message box: " << box->text().toStdString();
        box->reject();
        seen = nullptr;
    });
    watchdog.start(500);
    int rc = RUN_ALL_TESTS();
    g_app = nullptr;
    return rc;
}

void AppTest::SetUp() {
    testApp();
    ASSERT_TRUE(tmp_.isValid());
    qputenv("TARVEX_HOME", programDir().toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, tmp_.path() + "/config");
}

void AppTest::TearDown() {
    qunsetenv("TARVEX_HOME");
}

QString AppTest::settingsPath() const {
    return tmp_.path() + "/config/Vantrell/Tarvex version 6.0.conf";
}

std::unique_ptr<QSettings> AppTest::openSettings() const {
    auto s = std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    s->beginGroup("v6.0");
    return s;
}

void AppTest::writeSettingsFile(const QByteArray& bytes) const {
    QDir().mkpath(QFileInfo(settingsPath()).path());
    QFile f(settingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray AppTest::readSettingsFile() const {
    QFile f(settingsPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool AppTest::settingsFileExists() const {
    return QFileInfo::exists(settingsPath());
}
