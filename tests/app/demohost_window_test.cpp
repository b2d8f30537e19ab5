// The demo host as a new user meets it: a fresh program folder gets its
// phone-book entry, dialing it goes through the simulated modem (the init
// string, the dial, CONNECT with the entry's speed, the lights), the menu
// shows on the screen, a Zmodem download starts by itself and lands whole,
// and Goodbye drops the carrier.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/demoentry.h"
#include "app/messagebridge.h"
#include "app/phonerecord.h"
#include "app_fixture.h"
#include "engine/device.h"
#include "modem/simmodem.h"
#include "terminal/screentext.h"
#include "transfer/transfer_fixture.h"

using namespace tvx;
using namespace tvx::app;

namespace {

class DemoHostWindowTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        platform::setMainThread();
        installLinuxDevice();
        bindMessageQueueToQt();
        QDir().mkpath(programDir());
        seeded = seedDemoEntry(programDir());
        form = std::make_unique<TMainform>(resolveProgramDir());
        form->ShowMessage = [this](const QString& t) { messages << t; };
        form->ShowInformation = [this](const QString& t) { messages << t; };
        form->ShowError = [this](const QString& t) { messages << t; };
        form->RunPhoneBook = [this](TPhone&) {
            form->PDB->GetRecord(kDemoEntryName, form->Book.PhoneRec.bytes());
            form->Book.SelectedEntry = kDemoEntryName;
            form->Book.DialRequested = true;
            return int(QDialog::Accepted);
        };
    }
    void TearDown() override {
        if (form && (form->Online || form->Comport->Open())) form->Hangup1Click();
        form.reset();
        unbindMessageQueueFromQt();
        AppTest::TearDown();
    }
    bool waitFor(std::function<bool()> cond, int ms = 20000) {
        QElapsedTimer t;
        t.start();
        while (!cond() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return cond();
    }
    bool screenShows(const std::string& text) const {
        const auto& b = form->TerminalComp->Window().buffer();
        for (int r = 1; r <= b.Rows; ++r)
            if (terminal::rowText(b, r, terminal::CodePage::cp437).find(text) != std::string::npos)
                return true;
        return false;
    }
    QString state() const { return form->Statusbar1->panelText(TStatusBar::kStatePanel); }

    bool seeded = false;
    std::unique_ptr<TMainform> form;
    QStringList messages;
};

TEST_F(DemoHostWindowTest, FirstStartDialsTheDemoHostDownloadsAndLogsOff) {
    ASSERT_TRUE(seeded);
    EXPECT_FALSE(seedDemoEntry(programDir()));  // only on a first start
    EXPECT_EQ(form->PDB->NumRecords(), 1);
    EXPECT_TRUE(screenShows(kDemoEntryName));  // the first-start hint names it

    form->PhoneBook1Click();
    ASSERT_TRUE(form->DemoHostLine);
    ASSERT_TRUE(waitFor([this] { return state() == "Connected at 38400 Bps"; }))
        << state().toStdString() << messages.join("|").toStdString();
    const auto cmds = form->DemoHostLine->modem().commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds.front(), "Z");
    EXPECT_NE(cmds.back().find("555-0100"), std::string::npos) << cmds.back();
    EXPECT_TRUE(waitFor([this] { return form->Comport->DCD(); }));
    // Carrier, and the compression and error-correction tags of the CONNECT line.
    for (TStatusLightWidget* light :
         {form->Statusbar1->DCDL, form->Statusbar1->Clight, form->Statusbar1->ELight})
        EXPECT_TRUE(waitFor([light] { return light->Lit(); })) << light->objectName().toStdString();
    ASSERT_TRUE(waitFor([this] { return screenShows("Your choice:"); }));
    EXPECT_TRUE(screenShows("Main menu"));
    // Other ports still open through the Linux layer: the device list is intact.
    EXPECT_TRUE(phoneDeviceList(form->PhoneLinks.Line).contains(kDemoDeviceName));

    // Zmodem: the host starts sending, the window receives by itself.
    form->Comport->PutString("DZ1");
    ASSERT_TRUE(waitFor([this] { return form->Protocol->InProgress(); }))
        << messages.join("|").toStdString();
    ASSERT_TRUE(waitFor([this] { return screenShows("Download complete."); }, 180000))
        << messages.join("|").toStdString();
    std::string landed;
    const std::string dl = (form->ProgramDir + kDownloadFolder).toStdString();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dl))
        if (e.is_regular_file()) landed = e.path().string();
    ASSERT_FALSE(landed.empty());
    const std::string got = test::readFile(landed);
    ASSERT_EQ(got.size(), 65536u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(static_cast<uint8_t>(got[i]), i);

    // Goodbye: the host logs off and the modem drops the carrier.
    ASSERT_TRUE(waitFor([this] { return screenShows("Press any key"); }));
    form->Comport->PutString(" ");
    ASSERT_TRUE(waitFor([this] { return screenShows("Your choice:"); }));
    form->Comport->PutString("G");
    EXPECT_TRUE(waitFor([this] { return !form->Statusbar1->DCDL->Lit(); }));
    EXPECT_TRUE(waitFor([this] { return state() == kCarrierLostState; }))
        << state().toStdString();
    EXPECT_TRUE(screenShows("Thank you for calling"));
    form->Hangup1Click();
    EXPECT_FALSE(form->Online);
    EXPECT_FALSE(form->Statusbar1->Clight->Lit());
    EXPECT_TRUE(waitFor([this] { return !form->DemoHostLine->modem().connected(); }));
}

TEST_F(DemoHostWindowTest, AfterGoodbyeTheWindowSaysTheCallEndedAndHowToGoOn) {
    form->PhoneBook1Click();
    ASSERT_TRUE(waitFor([this] { return screenShows("Your choice:"); }))
        << state().toStdString() << messages.join("|").toStdString();
    form->Comport->PutString("G");
    ASSERT_TRUE(waitFor([this] { return state() == kCarrierLostState; }))
        << state().toStdString();
    // True: the carrier and the call's lights are out, the port is still
    // open, and the screen says what closes it.
    // (The carrier light follows the line through the light controller.)
    EXPECT_TRUE(waitFor([this] { return !form->Statusbar1->DCDL->Lit(); }));
    EXPECT_FALSE(form->Statusbar1->Clight->Lit());
    EXPECT_FALSE(form->Statusbar1->ELight->Lit());
    EXPECT_TRUE(form->Comport->Open());
    EXPECT_TRUE(screenShows(kCarrierLostNote));
    // Dialing now says why it cannot, and what to do.
    form->PhoneBook1Click();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], kCallEndedWarning);
    // Hangup closes it, and the next dial goes through.
    form->Hangup1Click();
    EXPECT_FALSE(form->Online);
    EXPECT_FALSE(form->Comport->Open());
    EXPECT_EQ(state(), "Not Connected");
    messages.clear();
    form->PhoneBook1Click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    ASSERT_TRUE(waitFor([this] { return state() == "Connected at 38400 Bps"; }))
        << state().toStdString();
}

}  // namespace

namespace {

TEST_F(DemoHostWindowTest, TheEntryPropertiesKeepTheDemoDevice) {
    form->PDB->GetRecord(kDemoEntryName, form->Book.PhoneRec.bytes());
    TPhoneNum w(form->Book, form->PhoneLinks, TPhoneNumMode::Properties);
    // Offered last, after the ports present, and kept as the entry's device.
    EXPECT_EQ(w.PortComboBox->itemText(w.PortComboBox->count() - 1), kDemoDeviceName);
    EXPECT_EQ(w.PortComboBox->currentText(), kDemoDeviceName);
    EXPECT_EQ(portNumberOf(form->Book.PhoneRec), kDemoPortNumber);
    // Chosen over another device, it is a direct line of ours, not a line device.
    form->Book.PhoneRec.set(pfDevice, "Direct to COM5");
    form->Book.PhoneRec.set(pfPort, "5");
    w.PortComboBoxChange();  // the list still shows the demo host
    EXPECT_EQ(form->Book.PhoneRec.getStd(pfDevice), kDemoDeviceName);
    EXPECT_EQ(form->Book.PhoneRec.getStd(pfPort), "0");
    EXPECT_EQ(portNumberOf(form->Book.PhoneRec), kDemoPortNumber);
}

}  // namespace
