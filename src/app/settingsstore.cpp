/*
 * Keeps the window's settings in one QSettings group that is opened on the first write, or by an
 * explicit OpenKey, and is flushed and released by CloseKey; it also gives the port engine a
 * lookup of per-port device paths from the same file. Each read goes through ValueExists, so while
 * the store is closed every read is absent. Each typed read accepts only the variant types it can
 * convert and returns absent otherwise. Each write records its name in written_ in order, repeats
 * included.
 */
#include "app/settingsstore.h"

#include "engine/device.h"

namespace tvx::app {

void installPortPathLookup() {
    // Called by the engine when a port opens; a QSettings of its own per call
    // keeps the lookup safe on any thread.
    tvx::setPortPathLookup([](int portNumber) -> std::string {
        // This object never enters kRegVersion, so port 3 is looked up as "Ports/COM3" at the top
        // of the file; a missing or non-string value gives an empty path.
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, kRegCompany, kRegApplication);
        QVariant v = s.value(QString("%1/COM%2").arg(kPortsGroup).arg(portNumber));
        if (v.typeId() != QMetaType::QString) return {};
        return v.toString().trimmed().toStdString();
    });
}

void TSettingsStore::OpenKey() {
    // A second call is a no-op, so the group is never begun twice and no pending writes are
    // dropped.
    if (settings_) return;
    settings_ = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            kRegCompany, kRegApplication);
    settings_->beginGroup(kRegVersion);
}

QSettings::Status TSettingsStore::CloseKey() {
    if (!settings_) return QSettings::NoError;
    settings_->endGroup();
    settings_->sync();
    // The status is taken before the reset because status() reports NoError once settings_ is
    // gone.
    QSettings::Status s = settings_->status();
    settings_.reset();
    return s;
}

QSettings::Status TSettingsStore::status() const {
    return settings_ ? settings_->status() : QSettings::NoError;
}

QString TSettingsStore::fileName() const {
    return settings_ ? settings_->fileName() : QString();
}

bool TSettingsStore::ValueExists(const QString& name) const {
    return settings_ && settings_->contains(name);
}

std::optional<QString> TSettingsStore::ReadString(const QString& name) const {
    if (!ValueExists(name)) return std::nullopt;
    QVariant v = settings_->value(name);
    // A bare comma list in the file comes back as a string list: not a string.
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

std::optional<int> TSettingsStore::ReadInteger(const QString& name) const {
    if (!ValueExists(name)) return std::nullopt;
    QVariant v = settings_->value(name);
    // Values set in this session keep their type; text values arrive as strings, so the trimmed
    // parse below turns " 42 " into 42 and "4x" or an out-of-range number into absent.
    if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) {
        bool ok = false;
        int n = v.toInt(&ok);
        return ok ? std::optional<int>(n) : std::nullopt;
    }
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    bool ok = false;
    int n = v.toString().trimmed().toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

std::optional<bool> TSettingsStore::ReadBool(const QString& name) const {
    if (!ValueExists(name)) return std::nullopt;
    QVariant v = settings_->value(name);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    QString s = v.toString().trimmed();
    // "TRUE" reads as true; other text falls through to the numeric rule, so "2" is true, "0" is
    // false and "yes" is absent.
    if (s.compare("true", Qt::CaseInsensitive) == 0) return true;
    if (s.compare("false", Qt::CaseInsensitive) == 0) return false;
    // Booleans kept as numbers: non-zero is true.
    bool ok = false;
    int n = s.toInt(&ok);
    return ok ? std::optional<bool>(n != 0) : std::nullopt;
}

void TSettingsStore::WriteString(const QString& name, const QString& value) {
    OpenKey();
    settings_->setValue(name, value);
    // Writing the same name twice lists it twice.
    written_.append(name);
}

void TSettingsStore::WriteInteger(const QString& name, int value) {
    OpenKey();
    settings_->setValue(name, value);
    written_.append(name);
}

void TSettingsStore::WriteBool(const QString& name, bool value) {
    OpenKey();
    settings_->setValue(name, value);
    written_.append(name);
}

}  // namespace tvx::app
