// The "Dial Progress" window over a real dial through the simulated modem.
#include "app/dialprogress.h"

#include <QApplication>
#include <QTimer>

#include <functional>

#include "app/messagebridge.h"
#include "app_fixture.h"
#include "modem/modem_fixture.h"

using namespace tvx;
using namespace tvx::app;

namespace {

// The simulated modem listens on this port number and the com port is set to the same one, so
// opening the port reaches the simulator.
constexpr int kPort = 47;

class DialProgressTest : public AppTest {
  protected:
    // The order matters: the simulator is created before the port is numbered, and every component
    // is created with owner passed in and is never deleted here.
    void SetUp() override {
        AppTest::SetUp();
        tvx::platform::setMainThread();
        tvx::installLinuxDevice();
        bindMessageQueueToQt();
        sim = std::make_unique<test::SimOnPty>(kPort);
        port = new TTvxComPort(&owner);
        port->SetComNumber(kPort);
        modem = new TTvxModem(&owner);
        dialer = new TTvxDialerDialog(&owner);
        dialer->PhoneNumber = "5551000";
        installDialProgressWindow(nullptr);
    }
    // The progress window is cleared first, then the modem is stopped before its port closes, and
    // the message queue is unbound only after both.
    void TearDown() override {
        TTvxDialerDialog::SetProgressWindow(nullptr);
        modem->SetStarted(false);
        port->SetOpen(false);
        unbindMessageQueueFromQt();
        AppTest::TearDown();
    }
    // Looks at the window every 50 ms while it is up; act gets it and the
    // texts of its lines in use.
    void watch(std::function<void(TDialProgressWindow&, const QStringList&)> act) {
        // The timer is parented to qApp and lives until stopWatching deletes it, so act runs on
        // every tick in between.
        poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, poll, [act] {
            // Ticks while no progress window is the active modal widget do nothing, so act only
            // ever sees an open window.
            auto* w = qobject_cast<TDialProgressWindow*>(QApplication::activeModalWidget());
            if (!w) return;
            QStringList lines;
            // Blank lines are skipped but the order is kept, so last() is the lowest line that has
            // text.
            for (int i = 0; i < kDialerLines; ++i)
                if (!w->line(i)->text().isEmpty()) lines << w->line(i)->text();
            act(*w, lines);
        });
        poll->start(50);
    }
    // Must run before the test's locals go away, since act usually captures them by reference.
    void stopWatching() { delete poll; }

    std::unique_ptr<test::SimOnPty> sim;
    TTvxComponent owner;
    TTvxComPort* port;
    TTvxModem* modem;
    TTvxDialerDialog* dialer;
    QTimer* poll = nullptr;
};

// The first dial reports busy, and the busy handler switches the outcome so the retry after the
// wait connects.
TEST_F(DialProgressTest, BusyThenCycleThroughTheWaitConnects) {
    sim->sim.setOutcome("5551000", modem::DialOutcome::Busy);
    modem->OnModemBusy = [&](TTvxCustomModem*) {
        sim->sim.setOutcome("5551000", modem::DialOutcome::Connect);
    };
    dialer->RetrySecs = 30;
    QString title, buttons;
    QStringList seen;
    bool cycled = false;
    watch([&](TDialProgressWindow& w, const QStringList& lines) {
        title = w.windowTitle();
        buttons = w.cycleButton()->text() + "|" + w.extendButton()->text() + "|" +
                  w.abortButton()->text();
        for (const QString& l : lines)
            if (!seen.contains(l)) seen << l;
        // The cycled flag limits it to one click, on the first tick that shows the wait line.
        if (!cycled && !lines.isEmpty() && lines.last().startsWith("Waiting . . .")) {
            cycled = true;
            w.cycleButton()->click();
        }
    });
    EXPECT_TRUE(dialer->Execute());
    stopWatching();
    EXPECT_EQ(title, "Dial Progress");
    EXPECT_EQ(buttons, "&Cycle|&Extend|Abort");
    EXPECT_TRUE(cycled);
    EXPECT_TRUE(seen.contains("Dialing . . . 60"));
    EXPECT_TRUE(seen.contains("Connection Result: Remote is busy"));
    // Cycling a wait adds no "Cycling" line.
    EXPECT_FALSE(seen.contains("Cycling dial attempt . . ."));
    EXPECT_TRUE(sim->sim.connected());
}

// A silent outcome leaves the dial unanswered, so only the buttons can end it.
TEST_F(DialProgressTest, ExtendThenAbortClosesTheWindow) {
    sim->sim.setOutcome("5551000", modem::DialOutcome::Silent);
    bool extended = false, aborted = false;
    QString lastLine;
    watch([&](TDialProgressWindow& w, const QStringList& lines) {
        if (lines.isEmpty()) return;
        lastLine = lines.last();
        // Abort is reached only if the line moves from "Dialing . . . 60" to "Dialing . . . 63"
        // after Extend, so the dial must still be running after Extend is clicked.
        if (!extended && lastLine == "Dialing . . . 60") {
            extended = true;
            w.extendButton()->click();
        } else if (extended && !aborted && lastLine == "Dialing . . . 63") {
            aborted = true;
            w.abortButton()->click();
        }
    });
    // An aborted dial makes Execute return false, and the modem stops trying to connect.
    EXPECT_FALSE(dialer->Execute());
    stopWatching();
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(modem->AttemptingConnect());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
