// The demo host's phone-book entry and its line. The entry's device
// (kDemoDeviceName) is port kDemoPortNumber on the in-memory line of
// demohost/demoline.h: the port component opens it through the memory
// device layer, and the layer that was active before comes back as soon as
// the port holds its copy, so other ports and the device list keep the
// Linux layer.
#include "app/demoentry.h"

#include <QFileInfo>

#include "app/mainform.h"
#include "app/phonerecord.h"
#include "components/TvIniDB.h"
#include "demohost/demoline.h"
#include "engine/device.h"
#include "engine/memory_device.h"

namespace tvx::app {

bool seedDemoEntry(const QString& programDir) {
    QString dir = programDir;
    if (!dir.endsWith('/')) dir += '/';
    const QString file = dir + kPhoneBookFileName;
    if (QFileInfo::exists(file)) return false;
    try {
        TTvxIniDBase db(nullptr);
        configurePhoneBook(db, file.toStdString());
        TPhoneRecord r;
        setNewEntryDefaults(r);
        r.set(pfName, kDemoEntryName);
        r.set(pfPhone, kDemoEntryPhone);
        r.set(pfDevice, kDemoDeviceName);
        r.set(pfPort, "0");
        if (!db.IsOpen()) db.Open();
        db.AddRecord(r.bytes());
        return true;
    } catch (const std::exception&) {
        // A folder that cannot be written gets no entry; the rest of the
        // start reports it as before.
        return false;
    }
}

bool TMainform::isDemoEntry() const {
    return Book.PhoneRec.getStd(pfDevice) == kDemoDeviceName;
}

void TMainform::selectDemoLine(bool on) {
    if (on) {
        if (!DemoHostLine) DemoHostLine = std::make_unique<demohost::DemoLine>(kDemoPortNumber);
        DemoHostLine->setConnectSpeed(baudRateOf(Book.PhoneRec));
        if (!DemoSaved) {
            DemoSavedLayer = Comport->DeviceLayer();
            DemoSavedInstaller = Comport->InstallDeviceLayer;
            DemoSaved = true;
        }
        Comport->SetDeviceLayer(dlOther);
        Comport->InstallDeviceLayer = [this] {
            DemoLayerBefore = activeDeviceOps();
            DemoLayerSwapped = true;
            memdev::installMemoryDevice();
        };
        return;
    }
    if (!DemoSaved) return;
    Comport->SetDeviceLayer(DemoSavedLayer);
    Comport->InstallDeviceLayer = DemoSavedInstaller;
    DemoSaved = false;
}

void TMainform::restoreLayerAfterDemoOpen() {
    if (!DemoLayerSwapped) return;
    installDeviceOps(DemoLayerBefore);
    DemoLayerSwapped = false;
}

}  // namespace tvx::app
