// The settings store ("Reg"): the window's persisted values in one key,
// kept by QSettings in its native format (an INI file under the user's
// configuration folder, "Vantrell/Tarvex version 6.0.conf", group "v6.0").
//
// Inactive until used: the file is opened by OpenKey and released, written
// back if anything was written, by CloseKey. Reads never raise: a value that
// is missing, or present with the wrong type, reads as absent, one value at a
// time, so a damaged file costs only the values it damaged.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tvx::app {

constexpr const char* kRegCompany = "Vantrell";
constexpr const char* kRegApplication = "Tarvex version 6.0";
constexpr const char* kRegVersion = "v6.0";

// The serial device of each port may be set in the same file, as the value
// "Ports/COMn" (outside the window's group). This gives the port engine its
// lookup of those values.
constexpr const char* kPortsGroup = "Ports";
void installPortPathLookup();

class TSettingsStore {
  public:
    TSettingsStore() = default;
    ~TSettingsStore() { CloseKey(); }
    TSettingsStore(const TSettingsStore&) = delete;
    TSettingsStore& operator=(const TSettingsStore&) = delete;

    // Opens the key (the group), nothing is written by opening.
    void OpenKey();
    // Writes back what was written and releases the file; the status tells
    // whether the file could be read and, after writes, written.
    QSettings::Status CloseKey();
    bool isOpen() const { return settings_ != nullptr; }
    // QSettings' view of the file: a damaged or unreadable file reads as empty.
    QSettings::Status status() const;
    QString fileName() const;

    bool ValueExists(const QString& name) const;
    std::optional<QString> ReadString(const QString& name) const;
    std::optional<int> ReadInteger(const QString& name) const;
    std::optional<bool> ReadBool(const QString& name) const;

    void WriteString(const QString& name, const QString& value);
    void WriteInteger(const QString& name, int value);
    void WriteBool(const QString& name, bool value);

    // The names written since the store was made, in order.
    const QStringList& writtenNames() const { return written_; }

  private:
    std::unique_ptr<QSettings> settings_;
    QStringList written_;
};

}  // namespace tvx::app
