// The persisted settings: first start, written only by the Exit button and in
// order, kept by the window's close button, and read value by value from a
// damaged file.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <ostream>

#include "app/settingsstore.h"
#include "app/termfont.h"
#include "app_fixture.h"
#include "engine/device.h"

using namespace tvx::app;

namespace {

// Everything the settings reach, as the window holds it after start.
struct Values {
    QString fontName;
    int fontHeight;
    ColorRef fontColor;
    bool bold, italic;
    ColorRef back;
    QString upload, download;
    bool echo;
    int termEmu;
    QString keyEmu;
    // tapiAttempts and tapiWait come from Pending while dialTries and dialWait come from the
    // dialer, so the tests can see whether stored retry values reached both places.
    int tapiAttempts, dialTries, tapiWait, dialWait;
    bool addLf, allKeys, extended;
    // The defaulted comparison checks every field, so EXPECT_EQ on two Values fails on any single
    // differing setting and prints both sides through the operator<< below.
    bool operator==(const Values&) const = default;
};

// Lets gtest print a Values in failure messages instead of a raw byte dump; each field carries a
// short tag so the differing one can be found on a single line.
std::ostream& operator<<(std::ostream& os, const Values& v) {
    return os << v.fontName.toStdString() << " h" << v.fontHeight << " c" << v.fontColor << " b"
              << v.bold << " i" << v.italic << " bg" << v.back << " up=" << v.upload.toStdString()
              << " down=" << v.download.toStdString() << " echo" << v.echo << " emu" << v.termEmu
              << " keys=" << v.keyEmu.toStdString() << " tries" << v.tapiAttempts << "/"
              << v.dialTries << " wait" << v.tapiWait << "/" << v.dialWait << " lf" << v.addLf
              << " all" << v.allKeys << " ext" << v.extended;
}

// Builds the Values in struct order from where the window keeps each setting: font and background
// from the terminal, echo from its half-duplex flag, emulator types from the two emulators, and
// retries from both Pending and the dialer.
Values valuesOf(const TMainform& f) {
    const TermFont& t = f.Terminal->Font();
    return {t.name,
            t.height,
            t.color,
            t.bold,
            t.italic,
            f.Terminal->Color(),
            f.UploadPath,
            f.DownloadPath,
            f.Terminal->HalfDuplex(),
            f.Termemu.emulatorType(),
            QString::fromStdString(f.KeyEmu.EmulatorType()),
            f.Pending.TapiMaxAttempts,
            f.Dialer->MaxDialTries,
            f.Pending.TapiRetryWait,
            f.Dialer->RetrySecs,
            f.AddLineFeed,
            f.KeyEmu.ProcessAllKeys(),
            f.KeyEmu.ProcessExtended()};
}

// Expected state after a first start with no settings file. Only the download path depends on the
// directory, joined without a separator, so "/opt/x/" gives "/opt/x/Download".
Values defaultsFor(const QString& programDir) {
    return {"Terminal", -12,
            kClSilver,  false,
            false,      kClBlack,
            "",         programDir + "Download",
            false,      tvx::terminal::etANSI,
            "ANSI",     3,
            10,         60,
            60,         false,
            false,      true};
}

}  // namespace

TEST_F(AppTest, FirstStartWithNoSettingsTakesTheDefaultsAndCentres) {
    // The form is built from resolveProgramDir() and compared with programDir(), so the two must
    // resolve to the same directory.
    TMainform form(resolveProgramDir());
    EXPECT_EQ(form.ProgramDir, programDir());
    EXPECT_EQ(valuesOf(form), defaultsFor(programDir()));
    EXPECT_FALSE(form.LocalEcho1->isChecked());
    // The shipped key map was installed and is in use: arrows and function
    // keys work without opening any window.
    EXPECT_EQ(form.KeyEmu.MapFileName(), (programDir() + "TVKEYBRD.INI").toStdString());
    EXPECT_TRUE(QFileInfo::exists(programDir() + "TVKEYBRD.INI"));
    EXPECT_TRUE(form.KeyEmu.Enabled());
    // Compared by address: the terminal component must hold the window's own KeyEmu, not a copy.
    EXPECT_EQ(form.TerminalComp->KeyBoardEmu(), &form.KeyEmu);
    EXPECT_EQ(form.windowTitle(), "TARVEX 6.0");
    EXPECT_EQ(form.Terminal->DisplayRows(), 25);
    EXPECT_EQ(form.Terminal->DisplayColumns(), 80);

    // The window fits the terminal and sits in the middle of the screen.
    QSize t = form.Terminal->outerSize();
    // The window's size follows the terminal's outer size with fixed margins, compared exactly so
    // any change to the frame or bars shows up here.
    EXPECT_EQ(form.width(), t.width() + 7);
    EXPECT_EQ(form.height(), t.height() + 7 + 60 + 27);
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Centring uses integer division, e.g. a 1920-wide screen and a 600-wide window give x = 660.
    EXPECT_EQ(form.x(), (screen.width() - form.width()) / 2);
    EXPECT_EQ(form.y(), (screen.height() - form.height()) / 2);
    // The terminal's actual size is checked only after the window is exposed, once the layout has
    // run.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.Terminal->size(), t) << "the layout gives the terminal exactly its cells";

    // Reading wrote nothing.
    EXPECT_FALSE(settingsFileExists());
}

TEST_F(AppTest, ExitButtonWritesEveryValueInOrderAndTheNextStartReadsThemBack) {
    Values changed;
    {
        // The inner scope destroys the first form before the file is read, so the second start
        // sees only what was written.
        TMainform form(resolveProgramDir());
        TermFont f = form.Terminal->Font();
        f.name = "Courier New";
        f.height = -16;
        f.color = 0x00FFFF;
        f.bold = true;
        // A modified copy of the current font is set, so fields left alone, such as italic, keep
        // their value.
        form.Terminal->setTermFont(f);
        form.Terminal->setColor(0x800000);
        form.LocalEcho1->trigger();
        // The comma checks that a path containing one survives writing and reading back.
        form.UploadPath = programDir() + "up, with a comma";
        form.DownloadPath = "/tmp/elsewhere";
        form.Termemu.setEmulatorType(tvx::terminal::etVT100);
        form.KeyEmu.SetEmulatorType("VT52");
        form.Pending.TapiMaxAttempts = 7;
        form.Pending.TapiRetryWait = 45;
        form.KeyEmu.SetProcessAllKeys(true);
        form.KeyEmu.SetProcessExtended(false);
        form.AddLineFeed = true;
        // Snapshot taken before Exit, used as the expected state of the next start.
        changed = valuesOf(form);
        form.show();
        form.ExitBtn->click();
        EXPECT_FALSE(form.isVisible());
        EXPECT_FALSE(form.ExitBtn->isEnabled());
        // writtenNames lists the keys in write order and is compared whole, so adding, dropping or
        // reordering a key fails here; TFontSize and Reconnect are written although Values has no
        // field for them.
        EXPECT_EQ(form.Reg.writtenNames(),
                  QStringList({"TFontName", "TFontSize", "TFontHeight", "TFontColor", "TFontBold",
                               "TFontItalic", "TermEmu", "KeyEmu", "Retries", "WaitTime", "Echo",
                               "Upload", "Download", "BColor", "AllKeys", "Extended", "Addlf",
                               "Reconnect"}));
    }
    auto s = openSettings();
    EXPECT_EQ(s->value("TFontName").toString(), "Courier New");
    EXPECT_EQ(s->value("TFontSize").toInt(), 12);  // 16 pixels at 96 per inch
    EXPECT_EQ(s->value("TFontHeight").toInt(), -16);
    EXPECT_EQ(s->value("Retries").toInt(), 7);
    EXPECT_EQ(s->value("WaitTime").toInt(), 45);
    EXPECT_EQ(s->value("Echo").toBool(), true);

    TMainform again(resolveProgramDir());
    // The retry values come back into the dialer too.
    changed.dialTries = 7;
    changed.dialWait = 45;
    EXPECT_EQ(valuesOf(again), changed);
    EXPECT_TRUE(again.LocalEcho1->isChecked());
}

// Every way out saves the settings: closing the window as well as Exit.
TEST_F(AppTest, ClosingTheWindowSavesTheSettingsToo) {
    writeSettingsFile(
        "[v6.0]\nTFontName=Courier New\nTFontHeight=-14\nEcho=false\nTermEmu=2\n"
        "KeyEmu=VT52\nDownload=/srv/down\n");
    {
        TMainform form(resolveProgramDir());
        EXPECT_EQ(form.Terminal->Font().name, "Courier New");
        EXPECT_EQ(form.Termemu.emulatorType(), tvx::terminal::etVT52);
        form.show();
        form.LocalEcho1->trigger();
        form.Termemu.setEmulatorType(tvx::terminal::etANSIBBS);
        form.AddLineFeed = true;
        // A pending send-list entry, which closing must clear.
        form.SendList << "a.zip";
        // close() returning true means the close was accepted; saving has to happen on this path
        // as well as on Exit.
        EXPECT_TRUE(form.close());
        EXPECT_FALSE(form.ExitBtn->isEnabled());
        EXPECT_TRUE(form.SendList.isEmpty());
        // The same 18 keys as the Exit path.
        EXPECT_EQ(form.Reg.writtenNames().size(), 18);
    }
    auto s = openSettings();
    EXPECT_EQ(s->value("Echo").toBool(), true);
    EXPECT_EQ(s->value("TermEmu").toInt(), int(tvx::terminal::etANSIBBS));
    EXPECT_EQ(s->value("Addlf").toBool(), true);
    // Download was not changed in the window, so the value read at start is written back
    // unchanged.
    EXPECT_EQ(s->value("Download").toString(), "/srv/down");
}

// A damaged settings file costs only the values it damaged.
struct DamageCase {
    const char* name;
    QByteArray file;
    // Each case edits a copy of the defaults into what its file should give, so only the values
    // that survive the damage need stating.
    void (*expect)(Values&);  // what differs from the defaults
};

// gtest prints the parameter with this; printing only the name keeps the raw file bytes out of
// test output.
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class DamagedSettings : public AppTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedSettings, GiveTheDefaultsValueByValue) {
    writeSettingsFile(GetParam().file);
    TMainform form(resolveProgramDir());
    Values want = defaultsFor(programDir());
    GetParam().expect(want);
    EXPECT_EQ(valuesOf(form), want);
    EXPECT_EQ(form.Terminal->DisplayRows(), 25);
    EXPECT_EQ(form.windowTitle(), "TARVEX 6.0");

    // Leaving with Exit writes a clean file that reads back as what was shown;
    // the retry values then reach the dialer as well.
    form.ExitBtn->click();
    // The next start copies the saved retries into the dialer, so the dialer fields now equal the
    // pending ones; with the defaults, 3 attempts and a 60 wait, dialTries goes from 10 to 3 and
    // dialWait stays 60.
    want.dialTries = want.tapiAttempts;
    want.dialWait = want.tapiWait;
    EXPECT_EQ(openSettings()->value("TFontHeight").toInt(), want.fontHeight);
    EXPECT_EQ(openSettings()->value("Download").toString(), want.download);
    TMainform again(resolveProgramDir());
    // A new form reading the rewritten file must show exactly what the damaged start showed.
    EXPECT_EQ(valuesOf(again), want);
}

// Each case's file is written before the form starts; the last case puts Echo and TermEmu outside
// the [v6.0] group, where they must be ignored, and the absurd-size case keeps every default
// except TermEmu=0.
INSTANTIATE_TEST_SUITE_P(
    Settings, DamagedSettings,
    ::testing::Values(
        DamageCase{"binary_garbage", QByteArray("\x00\xff\x13[v6.0\x01\n=\n\xfe\xfe=\x00", 17),
                   [](Values&) {}},
        DamageCase{"not_ini_at_all", QByteArray(3000, '['), [](Values&) {}},
        DamageCase{"wrong_types_one_by_one",
                   "[v6.0]\nTFontName=DejaVu Sans Mono, Bold\nTFontSize=big\n"
                   "TFontHeight=-20\nTFontColor=@Variant(garbage)\nBColor=255\n"
                   "TFontBold=maybe\nTFontItalic=1\nEcho=yes\nTermEmu=9\nKeyEmu=VT100\n"
                   "Retries=x7\nWaitTime=30\nAddlf=true\nAllKeys=0\nExtended=2\n",
                   [](Values& v) {
                       // Only values that parse as their type replace the defaults: -20, 255, 1,
                       // VT100, 30 and true are taken, while big, x7, maybe, yes, TermEmu=9 and
                       // the given font name leave theirs. WaitTime reaches both the pending and
                       // the dialer wait at start.
                       v.fontHeight = -20;
                       v.back = 255;
                       v.italic = true;
                       v.keyEmu = "VT100";
                       v.tapiWait = v.dialWait = 30;
                       v.addLf = true;
                       v.extended = true;
                   }},
        DamageCase{"absurd_sizes_and_empty_names",
                   "[v6.0]\nTFontName=\nTFontSize=-3\nTFontHeight=100000\nKeyEmu=\n"
                   "Retries=-1\nTermEmu=0\n",
                   [](Values& v) { v.termEmu = tvx::terminal::etNone; }},
        DamageCase{"values_outside_the_group", "[General]\nEcho=true\n[v5.0]\nTermEmu=3\n",
                   [](Values&) {}}),
    [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

TEST_F(AppTest, SettingsThatCannotBeWrittenAreReportedNotPassedOffAsSaved) {
    // A plain file where the company folder should be: nothing can be written.
    QDir().mkpath(tmp_.path() + "/config");
    {
        // The file is created empty and closed at the end of the scope; its mere presence is what
        // blocks the write.
        QFile blocker(tmp_.path() + "/config/Vantrell");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    TMainform form(resolveProgramDir());
    form.show();
    QString warning;
    // click() below runs the modal box's event loop; this timer fires inside it, captures the box
    // text and accepts it. If no box is visible when it fires, warning stays empty and the check
    // below fails.
    QTimer::singleShot(50, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                warning = box->text();
                box->accept();
            }
    });
    form.ExitBtn->click();
    EXPECT_TRUE(warning.contains("could not be written")) << warning.toStdString();
    EXPECT_FALSE(form.isVisible()) << "the program still closes";
}

TEST_F(AppTest, PortDevicesComeFromTheSettingsThenTheEnvironment) {
    // Only the [Ports] group is consulted, so COM5 under [v6.0] is ignored and falls through to
    // its environment variable.
    writeSettingsFile("[Ports]\nCOM3=/dev/ttyUSB7\nCOM4=a, b\n[v6.0]\nCOM5=/dev/wrong\n");
    // The lookup is installed here and reset to nullptr at the end so later tests start without
    // it.
    installPortPathLookup();
    qputenv("TARVEX_COM4", "/dev/ttyACM1");
    qputenv("TARVEX_COM5", "/dev/ttyACM2");
    EXPECT_EQ(tvx::resolveDevicePath("COM3"), "/dev/ttyUSB7");
    EXPECT_EQ(tvx::resolveDevicePath("COM4"), "/dev/ttyACM1") << "a damaged value is passed over";
    EXPECT_EQ(tvx::resolveDevicePath("COM5"), "/dev/ttyACM2");
    // With neither a setting nor an environment variable, COM9 gets a default path, here
    // /dev/ttyS8.
    EXPECT_EQ(tvx::resolveDevicePath("COM9"), "/dev/ttyS8");
    // The environment is process-wide; EXPECT rather than ASSERT above keeps these cleanup lines
    // reachable.
    qunsetenv("TARVEX_COM4");
    qunsetenv("TARVEX_COM5");
    tvx::setPortPathLookup(nullptr);
}
