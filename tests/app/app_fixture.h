// Shared set-up for the window tests: one QApplication on the offscreen
// platform, and per test a temporary program folder (TARVEX_HOME) and a
// temporary configuration folder for the settings store.
#pragma once

#include <gtest/gtest.h>

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "app/mainform.h"
#include "app/programdir.h"

QApplication& testApp();

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    QString programDir() const { return tmp_.path() + "/home/"; }
    QString settingsPath() const;
    // The settings file, as another program would see it.
    std::unique_ptr<QSettings> openSettings() const;
    void writeSettingsFile(const QByteArray& bytes) const;
    QByteArray readSettingsFile() const;
    bool settingsFileExists() const;

    QTemporaryDir tmp_;
};
