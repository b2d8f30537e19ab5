// The window's port: designed settings, trigger events routed by handle from
// a real open port, and the close path while online with a direct port. The
// port runs over the engine's in-memory line, which shows carrier and DTR,
// and once over a pseudo-terminal named in the settings file.
#include <QTest>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "app/messagebridge.h"
#include "app/settingsstore.h"
#include "app_fixture.h"
#include "engine/memory_device.h"

using namespace tvx::app;

namespace {

class ComportTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        line_ = tvx::memdev::createLine(1);
        bindMessageQueueToQt();
    }
    void TearDown() override {
        unbindMessageQueueFromQt();
        tvx::memdev::removeLine(1);
        tvx::installDeviceOps(tvx::nullDeviceOps());
        AppTest::TearDown();
    }
    // The window's port, moved onto the in-memory line, opened.
    void openPort(TMainform& form) {
        // The layer and its installer must be set before SetOpen(true), since opening is what
        // brings in the device layer; opened the other way, the port would try its designed layer
        // instead of line_.
        form.Comport->SetDeviceLayer(tvx::dlOther);
        form.Comport->InstallDeviceLayer = tvx::memdev::installMemoryDevice;
        form.Comport->SetOpen(true);
    }
    std::shared_ptr<tvx::memdev::MemoryLine> line_;
};

}  // namespace

TEST_F(ComportTest, PortIsSetUpAsDesignedAndStaysClosedAtStart) {
    TMainform form(resolveProgramDir());
    tvx::TTvxComPort* p = form.Comport;
    EXPECT_EQ(p->ComNumber(), 1);
    // These values pin the form's designed port settings: changing the defaults means changing
    // them here.
    EXPECT_EQ(p->InSize(), 16414);
    EXPECT_EQ(p->OutSize(), 16414);
    EXPECT_FALSE(p->AutoOpen);
    EXPECT_EQ(p->HWFlowOptions(), tvx::hwfUseRTS | tvx::hwfRequireCTS);
    EXPECT_EQ(p->BufferFull(), 14772);
    EXPECT_EQ(p->BufferResume(), 1024);
    EXPECT_EQ(p->TraceName, (programDir() + "TVX.TRC").toStdString());
    EXPECT_EQ(p->LogName, (programDir() + "TVX.LOG").toStdString());
    EXPECT_FALSE(p->UseMSRShadow());
    EXPECT_FALSE(p->UseEventWord());
    EXPECT_EQ(p->TapiMode, tvx::tmOff);
    EXPECT_FALSE(p->Open());
    EXPECT_FALSE(line_->isOpen());
    // With the port closed, DisplayCom leaves the port panel empty; once open it reads "Com1", as
    // the next test checks.
    form.DisplayCom();
    EXPECT_TRUE(form.Statusbar1->panelText(TStatusBar::kPortPanel).isEmpty());
}

TEST_F(ComportTest, TimerTriggersOfTheOpenPortAreRoutedByHandle) {
    TMainform form(resolveProgramDir());
    openPort(form);
    ASSERT_TRUE(line_->isOpen());
    form.DisplayCom();
    EXPECT_EQ(form.Statusbar1->panelText(TStatusBar::kPortPanel), "Com1");

    // Two triggers from one port: only the handle stored in CompleteTimer may end the protocol, so
    // the other firing must leave the state panel and CompleteTimer alone.
    uint16_t other = form.Comport->AddTimerTrigger();
    uint16_t complete = form.Comport->AddTimerTrigger();
    form.CompleteTimer = complete;
    form.Statusbar1->setPanelText(TStatusBar::kStatePanel, "Receiving");
    form.Comport->SetTimerTrigger(other, 1, true);
    QTest::qWait(300);  // several ticks: the other timer has fired by now
    EXPECT_EQ(form.Statusbar1->panelText(TStatusBar::kStatePanel), "Receiving");
    EXPECT_EQ(form.CompleteTimer, complete);

    // Firing the stored handle sets "Protocol complete" and clears CompleteTimer to 0, which marks
    // the trigger as consumed.
    form.Comport->SetTimerTrigger(complete, 1, true);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return form.Statusbar1->panelText(TStatusBar::kStatePanel) == "Protocol complete"; },
        3000));
    EXPECT_EQ(form.CompleteTimer, 0);
    form.Comport->SetOpen(false);
}

TEST_F(ComportTest, ClosingWhileOnlineWithADirectPortAsksHangsUpAndSavesTheSettings) {
    // Written before the form exists, so these values are read at start and must survive the save
    // on close.
    writeSettingsFile("[v6.0]\nTermEmu=3\nEcho=true\n");
    int asked = 0;
    {
        TMainform form(resolveProgramDir());
        // Counts each question and always answers yes, since ++asked is at least 1; the count is
        // checked after the form is gone.
        form.AskYesNo = [&](const QString&) { return ++asked > 0; };
        form.show();
        // Carrier, CTS and DSR are raised before opening, so the port sees an online line from the
        // start.
        line_->setModemLines(tvx::msDcd | tvx::msCts | tvx::msDsr);
        openPort(form);
        ASSERT_TRUE(line_->isOpen());
        form.Online = true;
        form.Statusbar1->HidePanel->hide();
        form.Statusbar1->DCDL->setLit(true);

        // Closing while online asks once, hangs up, closes the line, stops the terminal and turns
        // the lights off; the form's destruction at the end of the block writes the settings read
        // below.
        EXPECT_TRUE(form.close());
        EXPECT_FALSE(form.Comport->Open());
        EXPECT_FALSE(line_->isOpen());
        EXPECT_FALSE(form.Terminal->Active());
        EXPECT_FALSE(form.Statusbar1->DCDL->Lit()) << "the lights go out";
    }
    EXPECT_EQ(asked, 1);
    // Every way out saves the settings, the values read at start included.
    EXPECT_EQ(openSettings()->value("TermEmu").toInt(), 3);
    EXPECT_EQ(openSettings()->value("Echo").toBool(), true);
}

TEST_F(ComportTest, ClosingStillCompletesWhenThePortHasFailed) {
    TMainform form(resolveProgramDir());
    form.show();
    openPort(form);
    ASSERT_TRUE(line_->isOpen());
    form.Online = true;
    // The line fails under the open port; close must still return true and hide the window rather
    // than stall on the dead device.
    line_->fail();  // the adapter is pulled while online
    form.AskYesNo = [](const QString&) { return true; };
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.isVisible());
}

TEST_F(ComportTest, MonitoringLightsTheLineLightsAndLeavesTheWindowItsEvents) {
    TMainform form(resolveProgramDir());
    EXPECT_EQ(form.Slights->ComPort(), form.Comport);
    EXPECT_FALSE(form.Slights->Monitoring());
    openPort(form);
    form.Slights->SetMonitoring(true);
    TStatusBar* sb = form.Statusbar1;
    // Only DCD and CTS are raised, so DSR stays dark, and the compression light ignores the line
    // altogether.
    line_->setModemLines(tvx::msDcd | tvx::msCts);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sb->DCDL->Lit() && sb->CTSL->Lit(); }, 3000));
    EXPECT_FALSE(sb->DSRL->Lit());
    EXPECT_FALSE(sb->Clight->Lit()) << "compression follows the modem, not the line";
    line_->send("hello");
    EXPECT_TRUE(QTest::qWaitFor([&] { return sb->RXDL->Lit(); }, 3000));

    // With the controller chained in front, the window still gets its timer.
    uint16_t complete = form.Comport->AddTimerTrigger();
    form.CompleteTimer = complete;
    form.Comport->SetTimerTrigger(complete, 1, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.CompleteTimer == 0; }, 3000));

    // Shutofflights both stops monitoring and puts out every light, including those lit by
    // received data.
    form.Shutofflights();
    EXPECT_FALSE(form.Slights->Monitoring());
    for (TStatusLightWidget* l : sb->lights()) EXPECT_FALSE(l->Lit());
    form.Comport->SetOpen(false);
}

// Uses the plain fixture: the port opens a real pseudo-terminal whose slave name is given as COM1
// in the settings file's Ports section, resolved through installPortPathLookup.
TEST_F(AppTest, WindowPortOpensTheDeviceNamedInTheSettings) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    writeSettingsFile(QByteArray("[Ports]\nCOM1=") + name + "\n");
    installPortPathLookup();
    {
        TMainform form(resolveProgramDir());
        form.Comport->SetOpen(true);
        ASSERT_TRUE(form.Comport->Open());
        form.DisplayCom();
        EXPECT_EQ(form.Statusbar1->panelText(TStatusBar::kPortPanel), "Com1");
        form.Comport->PutString("ATZ\r");
        std::string got;
        char buf[64];
        // Polls the master up to 100 times at 20 ms each and stops once four bytes have arrived,
        // since the string may come in pieces.
        for (int i = 0; i < 100 && got.size() < 4; ++i) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
            }
        }
        EXPECT_EQ(got, "ATZ\r");
        form.Comport->SetOpen(false);
    }
    // The lookup is cleared after the form is destroyed, and the pty ends are closed last, so the
    // port never sees a closed device while it is still open.
    tvx::setPortPathLookup(nullptr);
    close(slave);
    close(master);
}
