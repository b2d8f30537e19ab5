// The main window: layout, menus and buttons, keys and mouse, trigger routing.
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <thread>
#include <vector>

#include "app/about.h"
#include "app/helpwindow.h"
#include "app/messagebridge.h"
#include "app_fixture.h"
#include "platform/messages.h"
#include "terminal/screentext.h"

using namespace tvx::app;

// Each button is checked for its object name, its caption with the & mnemonic, the menu it drops,
// its 54-pixel height inside the 60-pixel bar and that it has an icon. ExitBtn drops no menu, so
// its expected menu is nullptr.
TEST_F(AppTest, ToolButtonsAndMenusCarryTheirCaptionsAndShortcuts) {
    TMainform form(resolveProgramDir());
    struct Button {
        QToolButton* button;
        const char* name;
        const char* caption;
        QMenu* menu;
    };
    for (const Button& b : std::initializer_list<Button>{
             {form.PhoneBtn, "PhoneBtn", "&Phone", form.PhoneMenu},
             {form.TerminalBtn, "TerminalBtn", "&Terminal", form.TermMenu},
             {form.TransferBtn, "TransferBtn", "T&ransfer", form.TransMenu},
             {form.ScriptsBtn, "ScriptsBtn", "&Scripts", form.scrmenu},
             {form.Printbtn, "Printbtn", "Print", form.Printmenu},
             {form.HelpBtn, "HelpBtn", "&Help", form.Helpmenu1},
             {form.ExitBtn, "ExitBtn", "E&xit", nullptr}}) {
        // SCOPED_TRACE adds the button's name to every failure in this pass, since the table loop
        // otherwise gives no hint of which row failed.
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.button->objectName(), b.name);
        EXPECT_EQ(b.button->text(), b.caption);
        EXPECT_EQ(b.button->menu(), b.menu);
        EXPECT_EQ(b.button->height(), 54);
        EXPECT_FALSE(b.button->icon().isNull());
    }
    EXPECT_EQ(form.ButtonBar->height(), 60);

    // menu: item name, caption, shortcut ("" for none), enabled at start.
    struct Item {
        const char* name;
        const char* caption;
        const char* shortcut;
        bool enabled;
    };
    // Each menu is paired with its expected actions in display order, because actions are compared
    // by index. Only Copy1 and Paste1 carry shortcuts; their TermPop twins Copy2 and Paste2 have
    // none. Options1 is the one item disabled at start.
    const std::vector<std::pair<QMenu*, std::vector<Item>>> menus = {
        {form.PhoneMenu,
         {{"PhoneBook1", "PhoneBook", "", true},
          {"Hangup1", "Hangup", "", true},
          {"Reconnect1", "Reconnect Lost Line", "", true},
          {"Lines1", "Lines…", "", true}}},
        {form.TermMenu,
         {{"Setup1", "Setup", "", true},
          {"LocalEcho1", "Local Echo", "", true},
          {"Capture1", "Capture Session", "", true},
          {"Copy1", "Copy", "Ctrl+Shift+C", true},
          {"Paste1", "Paste", "Ctrl+Shift+V", true},
          {"ScrollBack1", "ScrollBack", "", true}}},
        {form.TransMenu,
         {{"Download1", "Recieve", "", true},
          {"Upload1", "Send", "", true},
          {"Options1", "Options", "", false},
          {"Paths1", "Download Path", "", true}}},
        {form.scrmenu,
         {{"Run1", "Run", "", true}, {"Edit1", "Edit", "", true}, {"Stop1", "Stop", "", true}}},
        {form.Printmenu,
         {{"PrintWindow1", "Print Window", "", true}, {"PrintBuffer1", "Print Buffer", "", true}}},
        {form.Helpmenu1, {{"Help1", "Help", "", true}, {"About1", "About", "", true}}},
        {form.TermPop,
         {{"Print1", "Print Window", "", true},
          {"PrintBuffer2", "Print Buffer", "", true},
          {"Copy2", "Copy", "", true},
          {"Paste2", "Paste", "", true},
          {"CancelTransfer1", "Cancel Transfer", "", true}}},
    };
    for (const auto& [menu, items] : menus) {
        SCOPED_TRACE(menu->objectName().toStdString());
        const QList<QAction*> actions = menu->actions();
        // The size check is an ASSERT, so a menu with fewer actions stops here rather than
        // indexing past the end of actions.
        ASSERT_EQ(actions.size(), static_cast<qsizetype>(items.size()));
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(items[i].name);
            EXPECT_EQ(actions[i]->objectName(), items[i].name);
            EXPECT_EQ(actions[i]->text(), items[i].caption);
            // QKeySequence::toString gives an empty string when there is no shortcut, which is why
            // "" in the table means none.
            EXPECT_EQ(actions[i]->shortcut().toString(), items[i].shortcut);
            EXPECT_EQ(actions[i]->isEnabled(), items[i].enabled);
        }
    }
    // The Scripts menu also shows tooltips for its items.
    EXPECT_TRUE(form.scrmenu->toolTipsVisible());
}

TEST_F(AppTest, AFirstStartSaysWhatToDoNextUntilAPortOpens) {
    TMainform form(resolveProgramDir());
    // The state panel's hint and the terminal text below both point the user at Phone > PhoneBook
    // and its New and Dial buttons.
    EXPECT_TRUE(form.Statusbar1->panelText(TStatusBar::kStatePanel).contains("PhoneBook"));
    // The terminal's screen buffer is read as text. rowText renders one row through code page 437,
    // and rows are joined with newlines so that a failure prints the top ten rows as they look.
    const auto& b = form.TerminalComp->Window().buffer();
    QString shown;
    for (int r = 0; r < 10; ++r)
        shown +=
            QString::fromStdString(tvx::terminal::rowText(b, r, tvx::terminal::CodePage::cp437)) +
            "\n";
    EXPECT_TRUE(shown.contains("Phone > PhoneBook")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("New")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Dial")) << shown.toStdString();
}

TEST_F(AppTest, AToolButtonDropsItsMenuDownUnderIt) {
    TMainform form(resolveProgramDir());
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    bool shown = false;
    QPoint at;
    // The menu runs its own loop; look at it from inside and close it.
    QTimer::singleShot(50, [&] {
        shown = form.TermMenu->isVisible();
        at = form.TermMenu->pos();
        form.TermMenu->close();
    });
    // mouseClick returns only after the timer, firing 50 ms into the menu's loop, has closed the
    // menu, so shown and at are set before they are checked.
    QTest::mouseClick(form.TerminalBtn, Qt::LeftButton);
    EXPECT_TRUE(shown);
    // The expected place is the button's bottom-left corner in global coordinates, so the menu's
    // top-left sits right under the button's left edge.
    QPoint under = form.TerminalBtn->mapToGlobal(QPoint(0, form.TerminalBtn->height()));
    EXPECT_EQ(at, under);
}

TEST_F(AppTest, StatusBarHasItsPanelsLightsAndGauge) {
    TMainform form(resolveProgramDir());
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    TStatusBar* sb = form.Statusbar1;
    // The bar is 27 pixels high, with panels of 110, 100 and 250 pixels. The fourth panel takes
    // what is left, so only a lower bound holds for it, and the gauge follows it at 15 pixels
    // narrower.
    EXPECT_EQ(sb->height(), 27);
    EXPECT_EQ(sb->panel(0)->width(), 110);
    EXPECT_EQ(sb->panel(1)->width(), 100);
    EXPECT_EQ(sb->panel(2)->width(), 250);
    EXPECT_GE(sb->panel(3)->width(), 100);
    EXPECT_EQ(sb->Gauge1->width(), sb->panel(3)->width() - 15);
    EXPECT_EQ(sb->Gauge1->Progress(), 0);
    // At start nothing is connected: the gauge is at 0, the BPS label is blank and the port panel
    // is empty.
    EXPECT_TRUE(sb->BPS->text().trimmed().isEmpty());
    EXPECT_TRUE(sb->panelText(TStatusBar::kPortPanel).isEmpty());
    // The state panel holds the first-start hint.
    EXPECT_FALSE(sb->panelText(TStatusBar::kStatePanel).isEmpty());

    // The hints' order is the expected order of the lights on screen. Each light is a 10 by 10
    // square whose x must rise strictly from the one before.
    const char* hints[] = {"Carrier", "Clear to Send", "Data set ready", "Transmit",
                           "Receive", "Ring",          "Compression",    "Error Correction"};
    auto lights = sb->lights();
    int lastX = -1;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(hints[i]);
        EXPECT_EQ(lights[i]->toolTip(), hints[i]);
        EXPECT_EQ(lights[i]->size(), QSize(10, 10));
        EXPECT_GT(lights[i]->x(), lastX);  // left to right in the order of the hints
        lastX = lights[i]->x();
        EXPECT_FALSE(lights[i]->Lit());
        // HidePanel lies over every light while it is visible.
        EXPECT_TRUE(sb->HidePanel->geometry().contains(lights[i]->geometry()));
    }
    EXPECT_TRUE(sb->HidePanel->isVisible());

    // Lit and unlit lights paint their colours.
    sb->HidePanel->hide();
    sb->DCDL->setLit(true);
    QImage img = sb->grab().toImage();
    QPoint lit = sb->DCDL->mapTo(sb, QPoint(5, 5));
    QPoint dark = sb->CTSL->mapTo(sb, QPoint(5, 5));
    // A lit light paints pure red, and an unlit one paints green (0, 128, 0).
    EXPECT_EQ(QColor(img.pixel(lit)), QColor(255, 0, 0));
    EXPECT_EQ(QColor(img.pixel(dark)), QColor(0, 128, 0));

    // With Online set, Shutofflights puts the lit carrier light out again.
    form.Online = true;
    form.Shutofflights();
    EXPECT_FALSE(sb->DCDL->Lit());
}

TEST_F(AppTest, EscWithNoTransferReachesTheTerminal) {
    TMainform form(resolveProgramDir());
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // QSignalSpy keeps each emission's arguments. The first argument of keyPressed is the Qt key
    // code, so Escape and A must arrive in that order.
    QSignalSpy keys(form.Terminal, &TTerminalWidget::keyPressed);
    QTest::keyClick(form.Terminal, Qt::Key_Escape);
    QTest::keyClick(form.Terminal, Qt::Key_A);
    ASSERT_EQ(keys.count(), 2);
    EXPECT_EQ(keys[0][0].toInt(), Qt::Key_Escape);
    EXPECT_EQ(keys[1][0].toInt(), Qt::Key_A);
}

TEST_F(AppTest, RightClickOnTheTerminalOpensTermPopLeftClickDoesNot) {
    TMainform form(resolveProgramDir());
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // A left click at (30, 30) must leave the popup closed. The right click at the same point
    // opens TermPop with its top-left at that point in global coordinates.
    QTest::mouseClick(form.Terminal, Qt::LeftButton, {}, QPoint(30, 30));
    EXPECT_FALSE(form.TermPop->isVisible());
    QTest::mouseClick(form.Terminal, Qt::RightButton, {}, QPoint(30, 30));
    EXPECT_TRUE(form.TermPop->isVisible());
    EXPECT_EQ(form.TermPop->pos(), form.Terminal->mapToGlobal(QPoint(30, 30)));
    // The popup is shown without a nested loop, so the test checks it right after the click and
    // closes it itself.
    form.TermPop->close();
}

TEST_F(AppTest, TriggerEventsAreRoutedByHandle) {
    TMainform form(resolveProgramDir());
    // CompleteTimer holds the handle of the timer that marks a finished protocol.
    // ComportTriggerTimer acts only on a handle equal to it: it clears CompleteTimer to 0 and
    // writes "Protocol complete" to the state panel.
    form.CompleteTimer = 5;
    form.Statusbar1->setPanelText(TStatusBar::kStatePanel, "Receiving");
    // Any other timer, and no timer at all, change nothing.
    for (uint16_t other : {uint16_t(4), uint16_t(6), uint16_t(0)}) {
        form.ComportTriggerTimer(other);
        EXPECT_EQ(form.CompleteTimer, 5);
        EXPECT_EQ(form.Statusbar1->panelText(TStatusBar::kStatePanel), "Receiving");
    }
    form.ComportTriggerTimer(5);
    EXPECT_EQ(form.CompleteTimer, 0);
    EXPECT_EQ(form.Statusbar1->panelText(TStatusBar::kStatePanel), "Protocol complete");
    // With CompleteTimer cleared, a handle 0 never counts as it.
    form.Statusbar1->setPanelText(TStatusBar::kStatePanel, "Idle");
    form.ComportTriggerTimer(0);
    EXPECT_EQ(form.Statusbar1->panelText(TStatusBar::kStatePanel), "Idle");
}

TEST_F(AppTest, DisableBtnsSwitchesTheNineControlsTogether) {
    TMainform form(resolveProgramDir());
    // The lambda reads the nine controls in a fixed order, so each comparison against a
    // nine-element vector checks every control separately.
    auto states = [&] {
        return std::vector<bool>{form.PhoneBtn->isEnabled(),    form.Hangup1->isEnabled(),
                                 form.TerminalBtn->isEnabled(), form.TransferBtn->isEnabled(),
                                 form.ScriptsBtn->isEnabled(),  form.HelpBtn->isEnabled(),
                                 form.ExitBtn->isEnabled(),     form.ScrollBack1->isEnabled(),
                                 form.Printbtn->isEnabled()};
    };
    form.DisableBtns(false);
    EXPECT_EQ(states(), std::vector<bool>(9, false));
    EXPECT_TRUE(form.PhoneBook1->isEnabled()) << "only the listed controls change";
    form.DisableBtns(true);
    EXPECT_EQ(states(), std::vector<bool>(9, true));
}

TEST_F(AppTest, SizeToFontFitsTheWindowAroundTheTerminalAndKeepsItOnScreen) {
    TMainform form(resolveProgramDir());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Each pass sets the terminal's font to a new height, then SizeToFont refits the form around
    // the terminal's new outer size.
    for (int height : {-8, -16, -40}) {
        SCOPED_TRACE(height);
        TermFont f = form.Terminal->Font();
        f.height = height;
        form.Terminal->setTermFont(f);
        form.SizeToFont();
        QSize t = form.Terminal->outerSize();
        // The frame adds 7 pixels each way, and the height also takes the 60-pixel button bar and
        // the 27-pixel status bar. The minimum size hint wins when it is larger. For example, a
        // terminal outer size of 640 by 400 gives a 647 by 494 form.
        EXPECT_EQ(form.width(), std::max(t.width() + 7, form.minimumSizeHint().width()));
        EXPECT_EQ(form.height(),
                  std::max(t.height() + 7 + 60 + 27, form.minimumSizeHint().height()));
        // Centred, or at the top left corner when it is larger than the screen.
        EXPECT_EQ(form.x(), std::max(0, (screen.width() - form.width()) / 2));
        EXPECT_EQ(form.y(), std::max(0, (screen.height() - form.height()) / 2));
    }
}

TEST_F(AppTest, LocalEchoAndScrollBackFollowTheirItems) {
    TMainform form(resolveProgramDir());
    // Each trigger flips the setting, so two triggers bring it back to where it started, which is
    // off.
    form.LocalEcho1->trigger();
    EXPECT_TRUE(form.Terminal->HalfDuplex());
    form.LocalEcho1->trigger();
    EXPECT_FALSE(form.Terminal->HalfDuplex());
    form.ScrollBack1->trigger();
    EXPECT_TRUE(form.Terminal->Scrollback());
    form.ScrollBack1->trigger();
    EXPECT_FALSE(form.Terminal->Scrollback());
}

TEST_F(AppTest, HelpOpensTheContentsAndAboutShowsTheMachine) {
    TMainform form(resolveProgramDir());
    form.Help1->trigger();
    ASSERT_NE(form.helpWindow(), nullptr);
    EXPECT_TRUE(form.helpWindow()->isVisible());
    QTextBrowser* b = form.helpWindow()->browser();
    // Help opens on index.html, whose text holds both Contents and Index. Each page then loaded
    // from the qrc:/help/ resource must render some text.
    EXPECT_EQ(b->source().fileName(), "index.html");
    EXPECT_TRUE(b->toPlainText().contains("Contents"));
    EXPECT_TRUE(b->toPlainText().contains("Index"));
    // Every link of the contents leads to a page that exists.
    for (const char* page :
         {"connecting.html", "terminal.html", "transfers.html", "scripts.html", "files.html"}) {
        b->setSource(QUrl(QString("qrc:/help/") + page));
        EXPECT_FALSE(b->toPlainText().isEmpty()) << page;
    }
    EXPECT_EQ(helpPageForContext(99), "index.html");

    QString title, processor, os, version, systemVersion;
    bool frameless = false;
    // About1 runs the box modally, so trigger blocks until OK is pressed. The timer fires inside
    // that loop, finds the visible top-level widget named AboutBox, copies its labels and clicks
    // OK so that trigger returns.
    QTimer::singleShot(50, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() != "AboutBox" || !w->isVisible()) continue;
            frameless = w->windowFlags().testFlag(Qt::FramelessWindowHint);
            title = w->findChild<QLabel*>("Title")->text();
            processor = w->findChild<QLabel*>("Processor")->text();
            os = w->findChild<QLabel*>("Operatingsystem")->text();
            version = w->findChild<QLabel*>("Tarvexversion")->text();
            systemVersion = w->findChild<QLabel*>("Systemversion")->text();
            QTest::mouseClick(w->findChild<QPushButton*>("OKButton"), Qt::LeftButton);
        }
    });
    form.About1->trigger();  // modal until OK
    EXPECT_EQ(title, "TARVEX 6.0");
    EXPECT_TRUE(frameless);
    EXPECT_FALSE(processor.isEmpty());
    EXPECT_FALSE(os.isEmpty());
    // The program's own version, and the kernel's release labelled as the system's.
    EXPECT_EQ(version, kTarvexVersion);
    EXPECT_FALSE(systemVersion.isEmpty());
    EXPECT_NE(systemVersion, version);
}

TEST_F(AppTest, ProgramDirComesFromTarvexHomeOrTheDataFolder) {
    qputenv("TARVEX_HOME", (tmp_.path() + "/a/b").toLocal8Bit());
    // TARVEX_HOME is taken as the program folder with a trailing slash added, and ensureProgramDir
    // then creates the whole missing a/b path.
    EXPECT_EQ(resolveProgramDir(), tmp_.path() + "/a/b/");
    EXPECT_TRUE(ensureProgramDir(resolveProgramDir()));
    EXPECT_TRUE(QDir(tmp_.path() + "/a/b").exists());

    qunsetenv("TARVEX_HOME");
    QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", (tmp_.path() + "/data").toLocal8Bit());
    // Without TARVEX_HOME, the folder is Tarvex under XDG_DATA_HOME, again with a trailing slash.
    EXPECT_EQ(resolveProgramDir(), tmp_.path() + "/data/Tarvex/");
    // qgetenv gives a null array when the variable was unset, so isNull tells unset from
    // set-but-empty and the earlier state is put back exactly.
    if (oldData.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", oldData);
}

TEST_F(AppTest, MessagesPostedFromAnotherThreadRunInTheQtEventLoop) {
    // bindMessageQueueToQt hooks the platform message queue into Qt's event loop. The callback
    // records, for each message, the thread it runs on.
    bindMessageQueueToQt();
    std::vector<std::thread::id> ranOn;
    auto target = tvx::platform::createTarget([&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
        ranOn.push_back(std::this_thread::get_id());
        return 0;
    });
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            tvx::platform::postMessage(target, tvx::platform::kUserMessageBase);
    });
    // Joining first means all three messages are queued before the test thread runs its event
    // loop. qWaitFor then spins that loop for up to 2000 ms until all three callbacks have run.
    poster.join();
    // Nothing drains the queue but Qt's own event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ranOn.size() == 3; }, 2000));
    // Every callback ran on the test thread, not on the poster thread.
    for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
    tvx::platform::destroyTarget(target);
    unbindMessageQueueFromQt();
}

TEST_F(AppTest, KeyboardReachesTheButtonsAndTheShortcuts) {
    TMainform form(resolveProgramDir());
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // Alt and the underlined letter drops the button's menu.
    bool shown = false;
    // Alt+R matches the R of T&ransfer. The menu may open after keyClick returns, so the test
    // waits 400 ms, past the 300 ms timer that reads the menu and closes it.
    QTimer::singleShot(300, [&] {
        shown = form.TransMenu->isVisible();
        form.TransMenu->close();
    });
    QTest::keyClick(form.Terminal, Qt::Key_R, Qt::AltModifier);
    QTest::qWait(400);
    EXPECT_TRUE(shown);
    // A menu of greyed-out items may leave the window inactive when it closes.
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    // The spies count the triggered emissions of Copy1 and Paste1 across the six key presses that
    // follow.
    QSignalSpy copy(form.Copy1, &QAction::triggered);
    QSignalSpy paste(form.Paste1, &QAction::triggered);
    // Ctrl+C and Ctrl+V belong to the host; the shifted keys and the
    // Insert pair copy and paste.
    QTest::keyClick(form.Terminal, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(form.Terminal, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(copy.count(), 0);
    EXPECT_EQ(paste.count(), 0);
    QTest::keyClick(form.Terminal, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(form.Terminal, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(form.Terminal, Qt::Key_Insert, Qt::ControlModifier);
    QTest::keyClick(form.Terminal, Qt::Key_Insert, Qt::ShiftModifier);
    // There are two copies (Ctrl+Shift+C and Ctrl+Insert) and two pastes (Ctrl+Shift+V and
    // Shift+Insert); plain Ctrl+C and Ctrl+V added none.
    EXPECT_EQ(copy.count(), 2);
    EXPECT_EQ(paste.count(), 2);
}

TEST_F(AppTest, EachRunKeepsThePreviousRunsLogBesideItsOwn) {
    QDir().mkpath(programDir());
    // Each pass builds a form and destroys it at the end of the loop body, so every run starts
    // with the previous run's log on disk, and that log ends up under the .1 name.
    for (const char* run : {"first run", "second run", "third run"}) {
        TMainform form(resolveProgramDir());
        form.Log1->LogLine(run);
    }
    // An unopened file reads as empty, so a missing log fails the endsWith checks with its empty
    // text printed.
    auto read = [](const QString& name) {
        QFile f(name);
        f.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(f.readAll());
    };
    const QString log = read(programDir() + kLogFileName);
    const QString previous = read(programDir() + kLogFileName + ".1");
    // Each logged line ends with " - " and the logged text, after a prefix. The main log holds
    // only the third run and .1 holds the second.
    EXPECT_TRUE(log.endsWith(" - third run\n")) << log.toStdString();
    EXPECT_FALSE(log.contains("second run"));
    EXPECT_TRUE(previous.endsWith(" - second run\n")) << previous.toStdString();
}
