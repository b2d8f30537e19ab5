/*
 * Checks that a status-light controller mirrors a port on an in-memory line: modem lines, receive
 * and transmit activity, errors and breaks. The fixture puts a port numbered 33, a memdev line of
 * the same number, eight lights and a controller on one owner, and the controller finds the port
 * through that owner. Tests open the port, turn monitoring on, drive the line with setModemLines,
 * send and raiseErrors, and poll the lights with waitFor. Further cases cover the owner's own
 * handlers sharing events, monitoring asked for before the port opens, and deleted lights and
 * ports being dropped by the controller.
 */
#include "components/TvStatLt.h"

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/errors.h"
#include "engine/exceptions.h"
#include "engine/memory_device.h"

using namespace tvx;
using tvx::test::waitFor;

namespace {

// An owner with a port on an in-memory line, eight lights and a controller.
struct Lights : ::testing::Test {
    static constexpr int kPort = 33;
    TTvxComponent owner;
    TTvxComPort* port = nullptr;
    TTvxSLController* ctl = nullptr;
    // Handed to the controller in SetUp and kept here so the tests can look at each light.
    TLightSet set;
    std::shared_ptr<memdev::MemoryLine> line;

    void SetUp() override {
        platform::setMainThread();
        // The memory line and the port share number 33; the device layer switch makes the port
        // open that line rather than a serial device.
        line = memdev::createLine(kPort);
        port = new TTvxComPort(&owner);
        port->SetDeviceLayer(dlOther);
        port->InstallDeviceLayer = [] { memdev::installMemoryDevice(); };
        port->SetComNumber(kPort);
        ctl = new TTvxSLController(&owner);
        set.CTSLight = new TTvxStatusLight(&owner);
        set.DSRLight = new TTvxStatusLight(&owner);
        set.DCDLight = new TTvxStatusLight(&owner);
        set.RINGLight = new TTvxStatusLight(&owner);
        set.TXDLight = new TTvxStatusLight(&owner);
        set.RXDLight = new TTvxStatusLight(&owner);
        set.ERRORLight = new TTvxStatusLight(&owner);
        set.BREAKLight = new TTvxStatusLight(&owner);
        ctl->SetLights(set);
    }
    void TearDown() override {
        if (port->Open()) port->SetOpen(false);
        platform::processMessages();
        memdev::removeLine(kPort);
        // Puts the normal device layer back for tests that follow in the same process.
        installLinuxDevice();
    }
};

}  // namespace

TEST_F(Lights, ControllerFindsThePortAndNeedsOne) {
    EXPECT_EQ(ctl->ComPort(), port);
    TTvxSLController lonely;
    // A controller without an owner has no port to watch, so asking it to monitor throws.
    EXPECT_THROW(lonely.SetMonitoring(true), EPortNotAssigned);
}

TEST_F(Lights, LinesFollowTheModemAndTheTriggerIsArmedAgain) {
    // Set before opening, so the first three checks need no wait: the lights show the state as
    // monitoring starts.
    line->setModemLines(msCts | msDsr);
    port->SetOpen(true);
    ctl->SetMonitoring(true);
    EXPECT_TRUE(set.CTSLight->Lit());
    EXPECT_TRUE(set.DSRLight->Lit());
    EXPECT_FALSE(set.DCDLight->Lit());
    line->setModemLines(msCts | msDsr | msDcd);
    ASSERT_TRUE(waitFor([&] { return set.DCDLight->Lit(); }));
    line->setModemLines(msCts | msDsr);  // carrier drops
    ASSERT_TRUE(waitFor([&] { return !set.DCDLight->Lit(); }));
    line->setModemLines(msDsr);
    ASSERT_TRUE(waitFor([&] { return !set.CTSLight->Lit(); }));
    EXPECT_TRUE(set.DSRLight->Lit());
}

TEST_F(Lights, ReceiveLightGoesOutOnceTheBytesAreRead) {
    port->SetOpen(true);
    ctl->SetMonitoring(true);
    line->send("x");
    ASSERT_TRUE(waitFor([&] { return set.RXDLight->Lit(); }));
    // Unread: the light stays on across several timer checks.
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(set.RXDLight->Lit());
    // Reading the byte empties the buffer, and only then does the light go out.
    EXPECT_EQ(port->GetChar(), 'x');
    ASSERT_TRUE(waitFor([&] { return !set.RXDLight->Lit(); }));
}

TEST_F(Lights, TransmitLightFlashesWhileBytesGoOut) {
    port->SetOpen(true);
    ctl->SetMonitoring(true);
    port->PutString("ATZ\r");
    ASSERT_TRUE(waitFor([&] { return set.TXDLight->Lit(); }));
    ASSERT_TRUE(waitFor([&] { return !set.TXDLight->Lit(); }));
    // Armed again: a second write lights it again.
    port->PutString("AT\r");
    ASSERT_TRUE(waitFor([&] { return set.TXDLight->Lit(); }));
}

TEST_F(Lights, ErrorAndBreakLightsTimeOutAndWatchAgain) {
    // A short off time-out, so the error light goes dark again within waitFor.
    ctl->ErrorOffTimeout = 4;
    port->SetOpen(true);
    ctl->SetMonitoring(true);
    line->raiseErrors(ceOverrun);
    ASSERT_TRUE(waitFor([&] { return set.ERRORLight->Lit(); }));
    ASSERT_TRUE(waitFor([&] { return !set.ERRORLight->Lit(); }));
    // A second, different error lights it again, showing that errors are watched anew after the
    // time-out.
    line->raiseErrors(ceFrame);
    ASSERT_TRUE(waitFor([&] { return set.ERRORLight->Lit(); }));
    line->raiseErrors(ceBreak);
    ASSERT_TRUE(waitFor([&] { return set.BREAKLight->Lit(); }));
}

TEST_F(Lights, OwnerHandlersStillSeeEveryEventAndComeBackAtClose) {
    int ownerStatus = 0, ownerAvail = 0;
    port->OnTriggerStatus = [&](TTvxCustomComPort*, uint16_t) { ++ownerStatus; };
    port->OnTriggerAvail = [&](TTvxCustomComPort*, uint16_t) { ++ownerAvail; };
    port->SetOpen(true);
    // The owner's own status trigger beside the controller's; both must see the DCD change.
    uint16_t mine = port->AddStatusTrigger(stModem);
    port->SetStatusTrigger(mine, 0x80, true);
    ctl->SetMonitoring(true);
    line->setModemLines(msDcd);
    ASSERT_TRUE(waitFor([&] { return ownerStatus >= 2 && set.DCDLight->Lit(); }));
    line->send("a");
    ASSERT_TRUE(waitFor([&] { return ownerAvail == 1; }));

    port->SetOpen(false);
    // Closing the port ends monitoring, and opening it again does not restart it.
    EXPECT_FALSE(ctl->Monitoring());
    ownerStatus = 0;
    port->SetOpen(true);  // the owner's trigger came back with the port
    EXPECT_FALSE(ctl->Monitoring());
    port->SetStatusTrigger(mine, 0x80, true);
    line->setModemLines(0);
    ASSERT_TRUE(waitFor([&] { return ownerStatus == 1; }));
    EXPECT_TRUE(set.DCDLight->Lit());  // no longer driven
}

TEST_F(Lights, AWishMadeWhileClosedStartsAtTheNextOpenAndRemovedLightsAreForgotten) {
    // Monitoring asked for while the port is closed is remembered, not started.
    ctl->SetMonitoring(true);
    EXPECT_FALSE(ctl->Monitoring());
    delete set.RINGLight;
    EXPECT_EQ(ctl->Lights().RINGLight, nullptr);
    line->setModemLines(msDcd);
    port->SetOpen(true);
    EXPECT_TRUE(ctl->Monitoring());
    EXPECT_TRUE(set.DCDLight->Lit());
    delete port;  // the controller lets go of it
    port = new TTvxComPort(&owner);
    // The new port does not become the controller's port.
    EXPECT_EQ(ctl->ComPort(), nullptr);
}
