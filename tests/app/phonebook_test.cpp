// The phone book windows and the transfer options window over a real
// "Phone.ini" in the test's program folder. Nested modal windows and message
// boxes are answered in place through the windows' hooks; serial ports are
// pty pairs named through TARVEX_COMn (every other port of the device list
// points nowhere, so the list is the same on every machine).
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTest>

#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/phonebook.h"
#include "app/protoptions.h"
#include "app_fixture.h"
#include "components/TvDial.h"
#include "engine/device.h"
#include "engine/engine_fixture.h"

using namespace tvx;
using namespace tvx::app;

namespace {

// Each test gets a fresh database and dialer created with owner, plus links that point the windows
// at this fixture's fields and hooks. What the windows change or ask is therefore read straight
// from the fixture.
class PhoneBookTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(programDir()));
        // The Linux device ops installed here are replaced in TearDown by the null device ops.
        installLinuxDevice();
        for (int n = kFirstListedPort; n <= kLastListedPort; ++n)
            setenv(("TARVEX_COM" + std::to_string(n)).c_str(), "/nonexistent/tarvex-tty", 1);
        pdb = new TTvxIniDBase(&owner);
        // configurePhoneBook is the same setup that stored applies to its second reader, so both
        // read one file.
        configurePhoneBook(*pdb);
        dialer = new TTvxDialerDialog(&owner);
        links.PDB = pdb;
        links.Dialer = dialer;
        // Line points at attempts, wait and lineDevice, so the redial bars and the device choice
        // write into these fields, where the tests read them.
        links.Line.MaxAttempts = &attempts;
        links.Line.RetryWait = &wait;
        links.Line.SelectedDevice = &lineDevice;
        // Exec stands in for running a modal window: it takes the oldest queued answer, runs it on
        // the dialog and returns the dialog's result. With no answer queued, it fails the test and
        // returns Rejected, so the code under test sees a cancel and goes on.
        links.Hooks.Exec = [this](QDialog& d) {
            if (answers.empty()) {
                ADD_FAILURE() << "unexpected window " << d.windowTitle().toStdString();
                return int(QDialog::Rejected);
            }
            // The answer is moved out and popped before it runs, because it may queue answers of
            // its own for the windows it opens.
            auto answer = std::move(answers.front());
            answers.pop_front();
            answer(d);
            return d.result();
        };
        links.Hooks.Warning = [this](QWidget*, const QString& t) { warnings << t; };
        links.Hooks.Error = [this](QWidget*, const QString& t) { errors << t; };
        // Confirm returns the fixture's confirm flag, which is true unless a test sets it, so a
        // test chooses the reply to each question.
        links.Hooks.Confirm = [this](QWidget*, const QString& t) {
            questions << t;
            return confirm;
        };
        links.Hooks.ShowHelp = [this](QWidget*, int context) { helpContexts.push_back(context); };
    }
    void TearDown() override {
        // An answer still queued means a window the test expected never opened.
        EXPECT_TRUE(answers.empty()) << "a window that was expected never opened";
        for (int n = kFirstListedPort; n <= kLastListedPort; ++n)
            unsetenv(("TARVEX_COM" + std::to_string(n)).c_str());
        installDeviceOps(nullDeviceOps());
        AppTest::TearDown();
    }

    QString phoneIni() const { return programDir() + kPhoneBookFileName; }
    void writePhoneIni(const QByteArray& text) {
        QFile f(phoneIni());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    QByteArray readPhoneIni() const {
        QFile f(phoneIni());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The record as the file holds it (a second reader of the same file).
    TPhoneRecord stored(const std::string& name) {
        // A separate TTvxIniDBase reads the file itself, so a check sees what was written rather
        // than what pdb holds.
        TTvxIniDBase other;
        configurePhoneBook(other);
        TPhoneRecord rec;
        other.GetRecord(name, rec.bytes());
        return rec;
    }

    // Queues what the next modal window does when it opens.
    template <typename W, typename Fn>
    void answer(Fn fn) {
        // The wrapper checks the dialog's type with dynamic_cast. On a mismatch, ASSERT_NE ends
        // only this lambda, and Exec then returns whatever result the dialog holds.
        answers.push_back([fn](QDialog& d) {
            auto* w = dynamic_cast<W*>(&d);
            ASSERT_NE(w, nullptr) << "another window opened: " << d.windowTitle().toStdString();
            fn(*w);
        });
    }
    // "&New" with the name and number typed and OK pressed.
    void addEntry(TPhone& book, const QString& name, const QString& phone, bool aa = false) {
        answer<TPhoneNum>([=](TPhoneNum& w) {
            w.NameText->setText(name);
            w.PhoneText->setText(phone);
            w.AACheck->setChecked(aa);
            w.OKBtn->click();
        });
        book.New1->click();
    }
    // Column 0 holds the names in display order, so rows gives the sort order as shown. Column 1
    // holds the number and column 2 the last connect time.
    static QStringList rows(TPhone& book) {
        QStringList out;
        for (int i = 0; i < book.PhoneList->topLevelItemCount(); ++i)
            out << book.PhoneList->topLevelItem(i)->text(0);
        return out;
    }
    // A click on the row named name.
    static void select(TPhone& book, const QString& name) {
        // setCurrentItem stands in for a click because the book follows its current row. The
        // ASSERT stops here when the name matches no row or more than one.
        auto found = book.PhoneList->findItems(name, Qt::MatchExactly, 0);
        ASSERT_EQ(found.size(), 1) << name.toStdString();
        book.PhoneList->setCurrentItem(found.front());
    }
    static QString selectedName(TPhone& book) {
        auto sel = book.PhoneList->selectedItems();
        return sel.isEmpty() ? QString() : sel.front()->text(0);
    }

    TTvxComponent owner;
    TTvxIniDBase* pdb = nullptr;
    TTvxDialerDialog* dialer = nullptr;
    int attempts = 3;
    int wait = 60;
    QString lineDevice;
    TPhoneBookState state;
    TPhoneBookLinks links;
    std::deque<std::function<void(QDialog&)>> answers;
    QStringList warnings, errors, questions;
    std::vector<int> helpContexts;
    bool confirm = true;
};

// fileText reads bytes as UTF-8 when they are valid UTF-8, and as Windows-1252 otherwise. A lone
// lead byte such as 0xC3 is not valid UTF-8, so it becomes one character. The bytes of the fourth
// case come back as code points of the same number.
TEST(PhoneRecordTest, FileTextIsUtf8ElseWindows1252AndComesBackUnchanged) {
    const struct {
        std::string bytes;
        QString text;
    } cases[] = {
        {"Caf\xE9 BBS", QString::fromUtf8("Caf\u00e9 BBS")},
        {"Caf\xC3\xA9 BBS", QString::fromUtf8("Caf\u00e9 BBS")},  // already UTF-8
        {"\x80\x85\x96\x9F", QString::fromUtf8("\u20ac\u2026\u2013\u0178")},
        {"\x81\x8D\x8F\x90\x9D", QString::fromUtf8("\u0081\u008d\u008f\u0090\u009d")},
        {"\xC3", QString::fromUtf8("\u00c3")},  // a cut UTF-8 sequence
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileText(c.bytes), c.text) << c.bytes;
        // fileBytes takes the new text and the bytes it came from. Text equal to fileText of those
        // bytes gives the bytes back unchanged, so each case round-trips.
        EXPECT_EQ(fileBytes(fileText(c.bytes), c.bytes), c.bytes) << c.bytes;
    }
    // Changed text goes out as UTF-8.
    EXPECT_EQ(fileBytes(QString::fromUtf8("Caf\u00e9"), "Cafe"), "Caf\xC3\xA9");

    // set with a QString keeps the stored bytes when the text reads the same, so the 0xFC byte
    // survives. A changed path is stored as UTF-8, which turns the u with umlaut into the two
    // bytes 0xC3 0xBC.
    TPhoneRecord rec;
    rec.set(pfScript, "C:\\B\xFCro\\x.scr");
    rec.set(pfScript, QString::fromUtf8("C:\\B\u00fcro\\x.scr"));
    EXPECT_EQ(rec.getStd(pfScript), "C:\\B\xFCro\\x.scr");
    rec.set(pfScript, QString::fromUtf8("C:\\B\u00fcro\\y.scr"));
    EXPECT_EQ(rec.getStd(pfScript), "C:\\B\xC3\xBCro\\y.scr");
    // A flag or a digit that already reads as the value chosen is left alone.
    rec.set(pfRTSCTS, "y");
    rec.setFlag(pfRTSCTS, false);
    EXPECT_EQ(rec.getStd(pfRTSCTS), "y");
    rec.setFlag(pfRTSCTS, true);
    EXPECT_EQ(rec.getStd(pfRTSCTS), "1");
    rec.set(pfBaud, "X");
    rec.setIndex(pfBaud, 7);
    EXPECT_EQ(rec.getStd(pfBaud), "X");
    rec.setIndex(pfBaud, 2);
    EXPECT_EQ(rec.getStd(pfBaud), "2");
}

TEST(PhoneRecordTest, FieldsIndexesAndPortNumbers) {
    TPhoneRecord rec;
    // kPhoneRecordSize must equal the size callerRecordSize computes from the field list. The list
    // has 37 fields, with Emulation last.
    EXPECT_EQ(kPhoneRecordSize, callerRecordSize(phoneBookFieldList()));
    const TDBFieldList fields = phoneBookFieldList();
    ASSERT_EQ(fields.size(), 37u);
    EXPECT_EQ(fields[2].Name, "Device");
    EXPECT_EQ(fields[2].MaxLength, 40);
    EXPECT_EQ(fields[35].Name, "Init");
    EXPECT_EQ(fields[35].MaxLength, 60);
    EXPECT_EQ(fields[36].Name, "Emulation");  // after the fields older files hold
    EXPECT_EQ(fields[36].MaxLength, 1);
    // The entry's emulation: a digit of one, anything else the settings'.
    for (const char* v : {"", "0", "6", "x", "5"}) {
        rec.set(pfEmulation, v);
        EXPECT_EQ(emulationOf(rec),
                  std::string(v) == "5" ? tvx::terminal::etXterm : tvx::terminal::etNone)
            << v;
    }
    // setEmulation writes the emulation's digit, which is 2 for etVT52, and clears the key for
    // etNone.
    setEmulation(rec, tvx::terminal::etVT52);
    EXPECT_EQ(rec.getStd(pfEmulation), "2");
    setEmulation(rec, tvx::terminal::etNone);
    EXPECT_EQ(rec.getStd(pfEmulation), "");

    // The cut keeps whole UTF-8 characters and leaves the next field alone.
    rec.set(pfDevice, "next");
    // The phone field takes 20 bytes: nine é make 18 bytes, so only "xy" of "xyz" fits. Ten digits
    // plus six € (3 bytes each) would be 28 bytes; three € bring it to 19 and a fourth would reach
    // 22, so the cut stops at 19. set returns false whenever it had to cut.
    EXPECT_FALSE(rec.set(pfPhone, QString(9, QChar(0x00E9)) + "xyz"));  // 18 + 3 bytes
    EXPECT_EQ(rec.get(pfPhone), QString(9, QChar(0x00E9)) + "xy");
    EXPECT_FALSE(rec.set(pfPhone, QString(10, QChar('1')) + QString(6, QChar(0x20AC))));
    EXPECT_EQ(rec.get(pfPhone), QString(10, QChar('1')) + QString(3, QChar(0x20AC)));
    EXPECT_EQ(rec.get(pfDevice), "next");

    // Flags: only "1" is set. Index digits out of range read as a new entry's.
    const struct {
        TPhoneField field;
        const char* text;
        int index;
    } digits[] = {
        {pfBaud, "9", 9},    {pfBaud, "X", 7},    {pfBaud, "", 7},     {pfParity, "4", 4},
        {pfParity, "5", 0},  {pfStop, "2", 0},    {pfNameC, "-", 2},   {pfFileman, "7", 7},
        {pfFileman, "8", 4}, {pfCRTrans, "3", 3}, {pfLFTrans, "a", 0}, {pfData, "3", 3},
    };
    for (const auto& d : digits) {
        rec.set(d.field, d.text);
        EXPECT_EQ(rec.index(d.field), d.index) << TPhoneRecord::key(d.field) << "=" << d.text;
    }
    rec.set(pfBaud, "X");
    // Baud index 7 is 38400 and index 0 is 300. The emulation key, cleared above, still gives
    // etNone.
    EXPECT_EQ(baudRateOf(rec), 38400);
    EXPECT_EQ(emulationOf(rec), tvx::terminal::etNone) << "no emulation keeps to the settings";
    rec.set(pfBaud, "0");
    EXPECT_EQ(baudRateOf(rec), 300);
    for (const char* t : {"0", "", "y", "2"}) {
        rec.set(pfAA, t);
        EXPECT_FALSE(rec.flag(pfAA)) << t;
    }
    rec.set(pfAA, "1");
    EXPECT_TRUE(rec.flag(pfAA));

    // portNumberOf reads the number after "Direct to COM" when there is one, even when the Port
    // digit says otherwise, as for COM12 and COM16 with "1". A missing number, one too long such
    // as 99999, another device or no device all fall back to the Port digit. A Port that is not a
    // digit gives 0.
    const struct {
        const char* device;
        const char* port;
        int number;
    } ports[] = {
        {"Direct to COM12", "1", 12},
        {"Direct to COM3", "3", 3},
        {"Direct to COM16", "1", 16},
        {"Modem line", "0", 0},
        {"", "5", 5},
        {"Direct to COM", "7", 7},
        {"Direct to COM99999", "2", 2},
        {"Direct to COMx", "x", 0},
    };
    for (const auto& p : ports) {
        rec.set(pfDevice, p.device);
        rec.set(pfPort, p.port);
        EXPECT_EQ(portNumberOf(rec), p.number) << p.device << " / " << p.port;
    }

    // setNewEntryDefaults rewrites the settings fields with new-entry values but leaves pfDevice
    // as it was.
    setNewEntryDefaults(rec);
    EXPECT_EQ(rec.getStd(pfBaud), "7");
    EXPECT_EQ(rec.getStd(pfRTSCTS), "1");
    EXPECT_EQ(rec.getStd(pfXon), "17");
    EXPECT_EQ(rec.getStd(pfEofTo), "364");
    EXPECT_EQ(rec.getStd(pfInit), "ATZ");
    EXPECT_EQ(rec.getStd(pfAA), "0");
    EXPECT_EQ(rec.getStd(pfDevice), "Direct to COMx");  // kept
}

TEST_F(PhoneBookTest, EmptyBookHasNoRowsAndDialOrPropertiesDoNothing) {
    TPhone book(state, links);
    book.show();
    EXPECT_EQ(book.PhoneList->topLevelItemCount(), 0);
    // No row is selected, so Dial and Properties open no window. Since no answer is queued, any
    // window that did open would fail the test through Exec.
    book.ExplorerButton1->click();
    book.ExplorerButton2->click();  // no window is expected
    EXPECT_TRUE(book.isVisible());
    EXPECT_FALSE(state.DialRequested);
    EXPECT_FALSE(state.AnswerRequested);
    EXPECT_TRUE(warnings.isEmpty());
    // Delete with nothing selected deletes nothing and forgets the selection.
    state.SelectedEntry = "ghost";
    // Delete still asks its question, then clears the stale SelectedEntry without deleting
    // anything.
    book.Del1->click();
    EXPECT_EQ(questions, QStringList{kDeleteQuestion});
    EXPECT_TRUE(state.SelectedEntry.isEmpty());
    // BitBtn1 closes the book with PhoneBookCancelled set.
    book.BitBtn1->click();
    EXPECT_TRUE(state.PhoneBookCancelled);
}

TEST_F(PhoneBookTest, NewEntriesAreSavedSortedAndNamesAreUniqueInAnyCase) {
    // The pty pair makes COM3 present and first in the device list, so new entries take Direct to
    // COM3 and port 3.
    test::PtyPair port3(3);
    TPhone book(state, links);
    addEntry(book, "Zulu", "555 0001");
    addEntry(book, "Alpha", "555 0002");
    addEntry(book, "bravo", "555 0003");
    // Rows sort without regard to case, so bravo falls between Alpha and Zulu.
    EXPECT_EQ(rows(book), (QStringList{"Alpha", "bravo", "Zulu"}));
    EXPECT_EQ(book.PhoneList->topLevelItem(0)->text(1), "555 0002");

    // A new entry takes the new-entry values and the first device present.
    const TPhoneRecord alpha = stored("Alpha");
    EXPECT_EQ(alpha.getStd(pfDevice), "Direct to COM3");
    EXPECT_EQ(alpha.getStd(pfPort), "3");
    EXPECT_EQ(alpha.getStd(pfBaud), "7");
    EXPECT_EQ(alpha.getStd(pfFileman), "4");
    EXPECT_EQ(alpha.getStd(pfKBlock), "80");
    EXPECT_EQ(alpha.getStd(pfInit), "ATZ");
    EXPECT_EQ(alpha.getStd(pfLast), "");

    // ALPHA matches Alpha when case is ignored, so there is one warning and the stored number
    // stays 555 0002. An entry with no name adds no row.
    addEntry(book, "ALPHA", "999");
    EXPECT_EQ(warnings, QStringList{kRecordExistsWarning});
    EXPECT_EQ(stored("Alpha").getStd(pfPhone), "555 0002");
    addEntry(book, "", "123");  // no name: nothing added
    EXPECT_EQ(rows(book).size(), 3);

    // Names the file cannot keep are refused in the window, which stays open.
    for (const QString& bad :
         {QString(" lead"), QString("a]b"), QString("Index"), QString(11, QChar(0x00E9))}) {
        errors.clear();
        answer<TPhoneNum>([&](TPhoneNum& w) {
            w.NameText->setText(bad);
            w.OKBtn->click();
            EXPECT_EQ(w.result(), QDialog::Rejected) << bad.toStdString();
        });
        book.New1->click();
        EXPECT_EQ(errors.size(), 1) << bad.toStdString();
    }
    EXPECT_EQ(rows(book).size(), 3);
    // NumRecords agrees with the rows: nothing refused reached the database.
    EXPECT_EQ(pdb->NumRecords(), 3);
}

// A name in use keeps the entry window open with everything as typed, so
// the name can be changed; the entry made is then the one selected, so Dial
// dials it.
TEST_F(PhoneBookTest, DuplicateNameKeepsWhatWasTypedAndNewSelectsTheNewEntry) {
    test::PtyPair port3(3);
    TPhone book(state, links);
    book.show();
    addEntry(book, "Alpha", "1");
    addEntry(book, "Zulu", "2");
    select(book, "Alpha");
    answer<TPhoneNum>([&](TPhoneNum& w) {
        w.NameText->setText("zulu");
        w.PhoneText->setText("555 0199");
        w.StartupScript->setText("/srv/logon.scr");
        // The TCParams answer is queued inside the entry's answer, just before BitBtn1 opens that
        // window, so the two windows take their answers in the order they open.
        answer<TCParams>([](TCParams& p) {
            p.BaudRateGroup->SetItemIndex(9);
            p.OKBtn->click();
        });
        w.BitBtn1->click();
        // zulu matches Zulu, so OK warns and leaves the window not accepted, with its fields as
        // typed. The same answer then renames the entry and presses OK again.
        w.OKBtn->click();
        EXPECT_EQ(warnings, QStringList{kRecordExistsWarning});
        EXPECT_NE(w.result(), QDialog::Accepted);
        EXPECT_EQ(w.NameText->text(), "zulu");
        EXPECT_EQ(w.PhoneText->text(), "555 0199");
        EXPECT_EQ(w.StartupScript->text(), "/srv/logon.scr");
        w.NameText->setText("Yankee");
        w.OKBtn->click();
        EXPECT_EQ(w.result(), QDialog::Accepted);
    });
    book.New1->click();
    EXPECT_EQ(warnings.size(), 1);
    EXPECT_EQ(rows(book), (QStringList{"Alpha", "Yankee", "Zulu"}));
    const TPhoneRecord made = stored("Yankee");
    EXPECT_EQ(made.getStd(pfPhone), "555 0199");
    EXPECT_EQ(made.getStd(pfScript), "/srv/logon.scr");
    // The baud chosen in the nested window before the failed OK is kept in the entry that is
    // finally made, and Zulu's record is untouched.
    EXPECT_EQ(made.getStd(pfBaud), "9");
    EXPECT_EQ(stored("Zulu").getStd(pfPhone), "2");

    // The new entry becomes the selected row and SelectedEntry, so Dial copies its record into
    // PhoneRec.
    EXPECT_EQ(selectedName(book), "Yankee");
    EXPECT_EQ(state.SelectedEntry, "Yankee");
    book.ExplorerButton1->click();
    EXPECT_TRUE(state.DialRequested);
    EXPECT_EQ(state.PhoneRec.get(pfName), "Yankee");
    EXPECT_EQ(state.PhoneRec.get(pfPhone), "555 0199");
}

// A phone book made on Windows: names and values in its code page show as
// Windows-1252, the entry can be chosen, edited, dialed and deleted, and
// every field the user did not change goes back byte for byte.
TEST_F(PhoneBookTest, WindowsCodePageEntriesWorkAndKeepTheirBytes) {
    test::PtyPair port3(3);
    // The file uses CRLF line ends and Windows-1252 bytes in a section name and in several values.
    // RTSCTS=y is not the "1" that setFlag writes, so it survives only if its field is left
    // unchanged.
    const QByteArray file =
        "[Index]\r\nCaf\xE9 BBS=#\r\nPlain=#\r\n"
        "[Defaults]\r\n_Entries=2\r\n"
        "[Caf\xE9 BBS]\r\nPhone=555 0100\r\nDevice=Direct to COM3\r\nPort=3\r\nbaud=5\r\n"
        "RTSCTS=y\r\nScript=C:\\B\xFCro\\x.scr\r\nAA=0\r\nLast=14.03.1999 \x96 18:04\r\n"
        "Init=AT&F \x80\r\nKBlock=94\r\n"
        "[Plain]\r\nPhone=1\r\nDevice=Direct to COM3\r\nPort=3\r\n";
    writePhoneIni(file);
    const QString cafe = QString::fromUtf8("Caf\u00e9 BBS");
    TPhone book(state, links);
    book.show();
    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
    // Names and the Last column are shown decoded from Windows-1252, while PhoneRec keeps the
    // name's raw bytes.
    EXPECT_EQ(rows(book), (QStringList{cafe, "Plain"}));
    EXPECT_EQ(book.PhoneList->topLevelItem(0)->text(2),
              QString::fromUtf8("14.03.1999 \u2013 18:04"));
    select(book, cafe);
    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
    EXPECT_EQ(state.PhoneRec.getStd(pfName), "Caf\xE9 BBS");
    EXPECT_EQ(state.PhoneRec.get(pfScript), QString::fromUtf8("C:\\B\u00fcro\\x.scr"));

    // OK with nothing changed, through every window of the entry: the file
    // stays as it was, to the byte.
    answer<TPhoneNum>([&](TPhoneNum& w) {
        EXPECT_EQ(w.NameText->text(), cafe);
        EXPECT_EQ(w.StartupScript->text(), QString::fromUtf8("C:\\B\u00fcro\\x.scr"));
        answer<TCParams>([](TCParams& p) {
            EXPECT_EQ(p.Init->text(), QString::fromUtf8("AT&F \u20ac"));
            p.OKBtn->click();
        });
        // Every nested window is opened and confirmed with its values untouched. Since the result
        // is compared with the original bytes, the CRLF ends and the key order must come through
        // as well.
        w.BitBtn1->click();
        answer<TProtOptions>([](TProtOptions& o) { o.OKBtn->click(); });
        w.FTrans->click();
        w.OKBtn->click();
        EXPECT_EQ(w.result(), QDialog::Accepted);
    });
    book.ExplorerButton2->click();
    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
    EXPECT_EQ(readPhoneIni(), file);

    // A changed number is written; the fields left alone keep their bytes.
    answer<TPhoneNum>([](TPhoneNum& w) {
        w.PhoneText->setText("555 0101");
        w.OKBtn->click();
    });
    book.ExplorerButton2->click();
    const QByteArray now = readPhoneIni();
    EXPECT_TRUE(now.contains("Phone=555 0101\r\n"));
    EXPECT_TRUE(now.contains("[Caf\xE9 BBS]\r\n"));
    EXPECT_TRUE(now.contains("Script=C:\\B\xFCro\\x.scr\r\n"));
    EXPECT_TRUE(now.contains("Init=AT&F \x80\r\n"));
    EXPECT_TRUE(now.contains("Last=14.03.1999 \x96 18:04\r\n"));
    EXPECT_TRUE(now.contains("RTSCTS=y\r\n"));
    EXPECT_FALSE(now.contains("\xEF\xBF\xBD"));  // no replacement character anywhere
    EXPECT_EQ(selectedName(book), cafe);

    // The same name typed in UTF-8, in any case, is taken.
    answer<TPhoneNum>([&](TPhoneNum& w) {
        w.NameText->setText(QString::fromUtf8("CAF\u00c9 bbs"));
        w.OKBtn->click();
        EXPECT_EQ(warnings, QStringList{kRecordExistsWarning});
        // The answer cancels after the warning, so New adds nothing.
        w.CancelBtn->click();
    });
    book.New1->click();

    // Dialed, then deleted.
    select(book, cafe);
    // Dial now carries the edited number. Delete, confirmed by default, removes the entry and
    // every trace of its name from the file.
    book.ExplorerButton1->click();
    EXPECT_TRUE(state.DialRequested);
    EXPECT_EQ(state.PhoneRec.getStd(pfName), "Caf\xE9 BBS");
    EXPECT_EQ(state.PhoneRec.get(pfPhone), "555 0101");
    book.Del1->click();
    EXPECT_EQ(rows(book), QStringList{"Plain"});
    EXPECT_FALSE(readPhoneIni().contains("Caf"));
    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
}

TEST_F(PhoneBookTest, SelectionIsRememberedAndDeleteForgetsIt) {
    test::PtyPair port2(2);
    {
        TPhone book(state, links);
        addEntry(book, "Alpha", "1");
        addEntry(book, "Beta", "2");
        select(book, "Beta");
        EXPECT_EQ(state.SelectedEntry, "Beta");
        EXPECT_EQ(state.PhoneRec.get(pfPhone), "2");
        // Keys move the selection too, and the record with it.
        QTest::keyClick(book.PhoneList, Qt::Key_Up);
        EXPECT_EQ(state.SelectedEntry, "Alpha");
        EXPECT_EQ(state.PhoneRec.get(pfPhone), "1");
        select(book, "Beta");
    }
    {
        // A second book over the same state reopens with Beta selected and its record loaded.
        TPhone book(state, links);
        EXPECT_EQ(selectedName(book), "Beta");
        EXPECT_EQ(state.PhoneRec.get(pfName), "Beta");
        // With confirm false, Delete is refused and both rows stay, yet SelectedEntry is cleared,
        // so Beta must be selected again before the confirmed Delete.
        confirm = false;
        book.Del1->click();
        EXPECT_EQ(rows(book).size(), 2);
        EXPECT_TRUE(state.SelectedEntry.isEmpty());
        select(book, "Beta");
        confirm = true;
        book.Del1->click();
        EXPECT_EQ(rows(book), QStringList{"Alpha"});
        // The key is gone from pdb and its section from the file, and no entry is selected
        // afterwards.
        EXPECT_FALSE(pdb->KeyExists("Beta"));
        EXPECT_FALSE(readPhoneIni().contains("[Beta]"));
        EXPECT_TRUE(state.SelectedEntry.isEmpty());
    }
    TPhone again(state, links);
    EXPECT_TRUE(selectedName(again).isEmpty());
    // With no row chosen, Delete keeps the record PhoneRec happens to hold.
    again.Del1->click();
    EXPECT_TRUE(pdb->KeyExists("Alpha"));
}

TEST_F(PhoneBookTest, DialOrAnswerAsTheEntrySaysAndNotWithoutDevice) {
    // The file uses LF line ends, and NoDev has no Device key. COM12 and COM2 have no pty here,
    // yet Host and Board still dial or answer.
    writePhoneIni(
        "[Index]\nHost=#\nBoard=#\nNoDev=#\n[Defaults]\n_Entries=3\n"
        "[Host]\nPhone=5551000\nDevice=Direct to COM12\nPort=1\nAA=0\n"
        "[Board]\nPhone=\nDevice=Direct to COM2\nPort=2\nAA=1\n"
        "[NoDev]\nPhone=5552000\n");
    struct Case {
        const char* entry;
        bool dial, answer;
    };
    for (const Case& c : {Case{"Host", true, false}, Case{"Board", false, true}}) {
        // The flags start opposite to the expected result, so the checks show that the constructor
        // clears them and that the double-click sets them afresh.
        state.AnswerRequested = !c.answer;  // left from an earlier window
        state.DialRequested = !c.dial;
        TPhone book(state, links);
        EXPECT_FALSE(state.DialRequested || state.AnswerRequested);
        book.show();
        select(book, c.entry);
        // A double-click accepts the book and dials or answers by the entry's AA flag: Host, with
        // AA=0, dials, and Board, with AA=1, answers.
        book.PhoneListDblClick();
        EXPECT_EQ(book.result(), QDialog::Accepted) << c.entry;
        EXPECT_EQ(state.DialRequested, c.dial) << c.entry;
        EXPECT_EQ(state.AnswerRequested, c.answer) << c.entry;
        EXPECT_EQ(state.PhoneRec.get(pfName), c.entry);
    }
    // PhoneRec still holds Board's record, whose device gives port 2.
    EXPECT_EQ(portNumberOf(state.PhoneRec), 2);

    TPhone book(state, links);
    book.show();
    select(book, "NoDev");
    // NoDev has no Device key, so Dial warns and the book stays open with neither flag set.
    book.ExplorerButton1->click();
    EXPECT_EQ(warnings, QStringList{kNoDeviceWarning});
    EXPECT_TRUE(book.isVisible());
    EXPECT_FALSE(state.DialRequested || state.AnswerRequested);

    // A row whose record went from the file meanwhile dials nothing (not
    // the record read before it).
    select(book, "Board");
    {
        // A second reader deletes Host from the file while the book still lists it. Selecting Host
        // then reports one error, and PhoneRec stays Board, which Dial and Properties must not
        // use.
        TTvxIniDBase other;
        configurePhoneBook(other);
        other.DelRecord("Host");
    }
    errors.clear();
    select(book, "Host");
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(state.PhoneRec.get(pfName), "Board");
    book.ExplorerButton1->click();
    book.ExplorerButton2->click();  // no window is expected
    EXPECT_FALSE(state.DialRequested || state.AnswerRequested);
    EXPECT_TRUE(book.isVisible());

    // OK1 accepts the book without setting PhoneBookCancelled.
    book.OK1->click();
    EXPECT_EQ(book.result(), QDialog::Accepted);
    EXPECT_FALSE(state.PhoneBookCancelled);
}

TEST_F(PhoneBookTest, HandWrittenFileWithMissingKeysAndNonsenseDigitsLoads) {
    // The file has no Defaults section and uses LF ends, and most settings fields hold values out
    // of range or of the wrong kind.
    writePhoneIni(
        "[Index]\nHost=#\nBare=#\nA name far longer than any key may be=#\n"
        "[Host]\nPhone=5551234\nDevice=Direct to COM12\nPort=1\nbaud=X\nParity=9\nData=\n"
        "Stop=77\nNameC=-1\nFileman=z\nCRTrans=3\nLFTrans=9\nRTSCTS=yes\nZ8K=1\n"
        "Emulation=9\n");
    TPhone book(state, links);
    // The entry whose name does not fit is left out, and said so.
    EXPECT_EQ(rows(book), (QStringList{"Bare", "Host"}));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("A name far longer than any key may be"));
    select(book, "Host");
    const TPhoneRecord& rec = state.PhoneRec;
    // Host has no Xon or Init key.
    EXPECT_EQ(rec.getStd(pfXon), "");  // missing keys read as empty
    EXPECT_EQ(rec.getStd(pfInit), "");
    EXPECT_EQ(portNumberOf(rec), 12);
    // Baud X falls back to index 7, which is 38400.
    EXPECT_EQ(baudRateOf(rec), 38400);

    // The windows read the same fallbacks. Parity 9, empty data bits and stop 77 show index 0, and
    // RTSCTS=yes is unchecked because only "1" counts as set. NameC -1 gives write-fail index 2,
    // Fileman z gives 4, LFTrans 9 gives 0, and Z8K=1 is checked.
    TCParams params(state.PhoneRec, links.Hooks);
    EXPECT_EQ(params.BaudRateGroup->ItemIndex(), 7);
    EXPECT_EQ(params.ParityGroup->ItemIndex(), 0);
    EXPECT_EQ(params.DataBitsGroup->ItemIndex(), 0);
    EXPECT_EQ(params.StopBitsGroup->ItemIndex(), 0);
    EXPECT_FALSE(params.RtsCtsBox->isChecked());
    TProtOptions options(state.PhoneRec, links.Hooks);
    EXPECT_EQ(options.gWriteFail->currentIndex(), 2);
    EXPECT_EQ(options.zFileManagment->currentIndex(), 4);
    EXPECT_EQ(options.sCRTrans->currentIndex(), 3);
    EXPECT_EQ(options.sLFTrans->currentIndex(), 0);
    EXPECT_TRUE(options.z8K->isChecked());

    // An entry with no section at all opens in the properties window.
    select(book, "Bare");
    EXPECT_EQ(state.PhoneRec.getStd(pfPhone), "");
    // The name of an existing entry cannot be edited in Properties. OK then writes the new number,
    // which creates the missing section.
    answer<TPhoneNum>([](TPhoneNum& w) {
        EXPECT_EQ(w.NameText->text(), "Bare");
        EXPECT_TRUE(w.NameText->isReadOnly());
        EXPECT_EQ(w.EmulationBox->currentText(), "Terminal settings");  // no Emulation key
        w.PhoneText->setText("42");
        w.OKBtn->click();
    });
    book.ExplorerButton2->click();
    EXPECT_EQ(stored("Bare").getStd(pfPhone), "42");
}

TEST_F(PhoneBookTest, DeviceListPortsAndLineDevices) {
    test::PtyPair port12(12);
    test::PtyPair port4(4);
    // The network lines come last, always there.
    const QStringList net{"Network (telnet)", "Network (RFC 2217)", "Network (TCP)"};
    // Present COM ports come in ascending number, COM4 before COM12, ahead of the network lines.
    EXPECT_EQ(phoneDeviceList(links.Line),
              QStringList({"Direct to COM4", "Direct to COM12"}) + net);

    // Line devices come first, and a device with no name shows as kNoNameDevice. When LineDevices
    // throws, the list is built as if it had none.
    links.Line.LineDevices = [] { return QStringList{"Modem A", ""}; };
    EXPECT_EQ(phoneDeviceList(links.Line),
              QStringList({"Modem A", kNoNameDevice, "Direct to COM4", "Direct to COM12"}) + net);
    links.Line.LineDevices = []() -> QStringList { throw std::runtime_error("no line API"); };
    EXPECT_EQ(phoneDeviceList(links.Line),
              QStringList({"Direct to COM4", "Direct to COM12"}) + net);

    QStringList configured;
    links.Line.LineDevices = [] { return QStringList{"Modem A"}; };
    links.Line.ConfigureLine = [&](QWidget*, const QString& d) { configured << d; };
    state.PhoneRec.set(pfDevice, "Direct to COM12");
    {
        // Opening Properties on Direct to COM12 writes the Port digit 1 into the record, while
        // portNumberOf still reads 12 from the device name.
        TPhoneNum w(state, links, TPhoneNumMode::Properties);
        EXPECT_EQ(w.PortComboBox->currentText(), "Direct to COM12");
        EXPECT_EQ(state.PhoneRec.getStd(pfPort), "1");  // the file keeps one digit
        EXPECT_EQ(portNumberOf(state.PhoneRec), 12);
        // Choosing a line device sets Port to 0 and names the device in lineDevice. BitBtn1 then
        // calls ConfigureLine; with no answer queued, the comm parameter window would have failed
        // the test.
        w.PortComboBox->setCurrentText("Modem A");
        EXPECT_EQ(state.PhoneRec.getStd(pfDevice), "Modem A");
        EXPECT_EQ(state.PhoneRec.getStd(pfPort), "0");
        EXPECT_EQ(lineDevice, "Modem A");
        EXPECT_EQ(portNumberOf(state.PhoneRec), 0);
        w.BitBtn1->click();  // the line's own dialog, not the port's
        EXPECT_EQ(configured, QStringList{"Modem A"});
        // Going back to a COM port writes its digit and clears lineDevice.
        w.PortComboBox->setCurrentText("Direct to COM4");
        EXPECT_EQ(state.PhoneRec.getStd(pfPort), "4");
        EXPECT_TRUE(lineDevice.isEmpty());
        // A network line: no port, no line device; the number is the address.
        w.PortComboBox->setCurrentText("Modem A");
        w.PortComboBox->setCurrentText("Network (RFC 2217)");
        EXPECT_EQ(state.PhoneRec.getStd(pfDevice), "Network (RFC 2217)");
        EXPECT_EQ(state.PhoneRec.getStd(pfPort), "0");
        EXPECT_TRUE(lineDevice.isEmpty());
        EXPECT_EQ(portNumberOf(state.PhoneRec), 0);
        state.PhoneRec.set(pfPhone, "10.0.0.9:4001");
        EXPECT_EQ(networkAddressOf(state.PhoneRec), "rfc2217://10.0.0.9:4001");
    }
    state.PhoneRec.set(pfDevice, "Direct to COM4");
    EXPECT_EQ(networkAddressOf(state.PhoneRec), "");
    // A device no longer present gives way to the first one listed.
    state.PhoneRec.set(pfDevice, "Direct to COM9");
    // COM9 has no pty, so the window falls back to index 0 and writes that device into the record.
    TPhoneNum w(state, links, TPhoneNumMode::Properties);
    EXPECT_EQ(w.PortComboBox->currentIndex(), 0);
    EXPECT_EQ(state.PhoneRec.getStd(pfDevice), "Modem A");
}

TEST_F(PhoneBookTest, PropertiesSaveTheEntryWithItsPortAndTransferSettings) {
    test::PtyPair port1(1);
    TPhone book(state, links);
    addEntry(book, "Host", "1");
    select(book, "Host");
    // The entry, comm and transfer windows are answered in the order they open. All three confirm,
    // so the entry's OK saves their changes together.
    answer<TPhoneNum>([this](TPhoneNum& w) {
        w.PhoneText->setText("5559999");
        w.StartupScript->setText("/tmp/logon.scr");
        w.AACheck->setChecked(true);
        EXPECT_EQ(w.EmulationBox->currentText(), "Terminal settings");
        w.EmulationBox->setCurrentText("xterm");
        answer<TCParams>([](TCParams& p) {
            p.BaudRateGroup->SetItemIndex(3);
            p.Init->setText("AT&F");
            p.OKBtn->click();
        });
        w.BitBtn1->click();
        answer<TProtOptions>([](TProtOptions& o) {
            o.z8K->setChecked(true);
            o.kBlockLen->setText("94");
            o.OKBtn->click();
        });
        w.FTrans->click();
        w.OKBtn->click();
    });
    book.ExplorerButton2->click();
    TPhoneRecord rec = stored("Host");
    EXPECT_EQ(rec.getStd(pfPhone), "5559999");
    EXPECT_EQ(rec.getStd(pfScript), "/tmp/logon.scr");
    EXPECT_EQ(rec.getStd(pfAA), "1");
    EXPECT_EQ(rec.getStd(pfBaud), "3");
    EXPECT_EQ(rec.getStd(pfInit), "AT&F");
    EXPECT_EQ(rec.getStd(pfZ8K), "1");
    EXPECT_EQ(rec.getStd(pfKBlock), "94");
    EXPECT_EQ(emulationOf(rec), tvx::terminal::etXterm);
    // The row's number column follows the saved phone at once.
    EXPECT_EQ(book.PhoneList->topLevelItem(0)->text(1), "5559999");

    // Cancel saves nothing, however the sub-windows ended.
    answer<TPhoneNum>([this](TPhoneNum& w) {
        // The emulation box starts at xterm, the value saved above.
        EXPECT_EQ(w.EmulationBox->currentText(), "xterm");
        w.EmulationBox->setCurrentText("VT52");
        w.PhoneText->setText("000");
        answer<TCParams>([](TCParams& p) {
            p.BaudRateGroup->SetItemIndex(9);
            p.OKBtn->click();
        });
        w.BitBtn1->click();
        w.CancelBtn->click();
    });
    book.ExplorerButton2->click();
    EXPECT_EQ(stored("Host"), rec);
    EXPECT_EQ(selectedName(book), "Host");
}

TEST_F(PhoneBookTest, CommPortParametersRoundTripAndRefuseOverlongText) {
    TPhoneRecord rec;
    setNewEntryDefaults(rec);
    const TPhoneRecord before = rec;
    {
        // TCParams works on rec and leaves it equal to before when cancelled, even after the baud
        // was changed in the window.
        TCParams p(rec, links.Hooks);
        EXPECT_EQ(p.BaudRateGroup->ItemIndex(), 7);
        EXPECT_TRUE(p.RtsCtsBox->isChecked());
        EXPECT_EQ(p.XONChar->text(), "17");
        EXPECT_EQ(p.Init->text(), "ATZ");
        p.BaudRateGroup->SetItemIndex(9);
        p.CancelBtn->click();
    }
    EXPECT_EQ(rec, before);
    {
        TCParams p(rec, links.Hooks);
        p.BaudRateGroup->SetItemIndex(9);
        p.ParityGroup->SetItemIndex(2);
        p.DataBitsGroup->SetItemIndex(1);
        p.StopBitsGroup->SetItemIndex(1);
        p.DtrDsrBox->setChecked(true);
        p.RtsCtsBox->setChecked(false);
        p.SWTransBox->setChecked(true);
        p.SWRecBox->setChecked(true);
        p.XONChar->setText("11");
        p.XOffChar->setText("13");
        p.Init->setText("AT&F1 S0=0");
        // OKBtnClick is called directly rather than through a click. It writes every control into
        // rec and accepts the window.
        p.OKBtnClick();
        EXPECT_EQ(p.result(), QDialog::Accepted);
    }
    const struct {
        TPhoneField field;
        const char* value;
    } want[] = {{pfBaud, "9"},   {pfParity, "2"}, {pfData, "1"},         {pfStop, "1"},
                {pfDTRDSR, "1"}, {pfRTSCTS, "0"}, {pfSWTrans, "1"},      {pfSWRec, "1"},
                {pfXon, "11"},   {pfXoff, "13"},  {pfInit, "AT&F1 S0=0"}};
    for (const auto& w : want)
        EXPECT_EQ(rec.getStd(w.field), w.value) << TPhoneRecord::key(w.field);
    // Baud index 9 is 115200.
    EXPECT_EQ(baudRateOf(rec), 115200);

    // 60 characters that take more than 60 bytes: refused, nothing written.
    const TPhoneRecord saved = rec;
    // Init allows 60 characters but the record field allows 60 bytes. AT plus 58 é is 118 bytes,
    // so OK refuses with an error naming 60, and the baud changed in the same window is not
    // written either.
    TCParams p(rec, links.Hooks);
    EXPECT_EQ(p.Init->maxLength(), 60);
    EXPECT_EQ(p.XONChar->maxLength(), 3);
    p.Init->setText("AT" + QString(58, QChar(0x00E9)));
    p.BaudRateGroup->SetItemIndex(0);
    p.OKBtnClick();
    EXPECT_EQ(p.result(), QDialog::Rejected);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("60")) << errors[0].toStdString();
    EXPECT_EQ(rec, saved);
}

TEST_F(PhoneBookTest, TransferOptionsRoundTripAndRefuseOverlongText) {
    TPhoneRecord rec;
    setNewEntryDefaults(rec);
    {
        TProtOptions o(rec, links.Hooks);
        EXPECT_FALSE(o.gHonorDirectory->isChecked());
        EXPECT_TRUE(o.gRTSLowForWrite->isChecked());
        EXPECT_TRUE(o.zOptionOverride->isChecked());
        EXPECT_EQ(o.gWriteFail->currentText(), "rename ");
        EXPECT_EQ(o.zFileManagment->currentText(), "overwrite");
        EXPECT_EQ(o.kBlockLen->text(), "80");
        EXPECT_EQ(o.kTimeout->text(), "5");
        EXPECT_EQ(o.sEOFTimeout->text(), "364");
        EXPECT_EQ(o.kBlockLen->maxLength(), 4);
        EXPECT_EQ(o.kWindows->maxLength(), 2);
        EXPECT_EQ(o.kTimeout->maxLength(), 3);
        EXPECT_EQ(o.sEOFTimeout->maxLength(), 5);
        // HelpBtn calls ShowHelp with kHelpContextTransferOptions. The box checked afterwards is
        // dropped by Cancel, leaving Hincom at 0.
        o.HelpBtn->click();
        o.gHonorDirectory->setChecked(true);
        o.CancelBtn->click();
    }
    EXPECT_EQ(helpContexts, std::vector<int>{kHelpContextTransferOptions});
    EXPECT_EQ(rec.getStd(pfHincom), "0");
    {
        TProtOptions o(rec, links.Hooks);
        o.gHonorDirectory->setChecked(true);
        o.gIncludeDirectory->setChecked(true);
        o.gRTSLowForWrite->setChecked(false);
        o.gAbortNoCarrier->setChecked(true);
        o.gWriteFail->setCurrentIndex(1);
        o.kBlockLen->setText("1024");
        o.kWindows->setText("31");
        o.kTimeout->setText("120");
        o.zOptionOverride->setChecked(false);
        o.zSkipNoFile->setChecked(true);
        o.zRecover->setChecked(true);
        o.z8K->setChecked(true);
        o.zFileManagment->setCurrentIndex(7);
        o.sInterCharDelay->setText("12");
        o.sInterLineDelay->setText("99999");
        o.sEOFTimeout->setText("0");
        o.sCRTrans->setCurrentIndex(2);
        o.sLFTrans->setCurrentIndex(3);
        o.OKBtn->click();
        EXPECT_EQ(o.result(), QDialog::Accepted);
    }
    // Each control maps to one field: the write-fail box to NameC, the file management box to
    // Fileman, and each checkbox to a flag written as 1 or 0.
    const struct {
        TPhoneField field;
        const char* value;
    } want[] = {{pfHincom, "1"},   {pfIncOut, "1"},     {pfRtsLow, "0"},        {pfAbortcd, "1"},
                {pfNameC, "1"},    {pfKBlock, "1024"},  {pfKWindows, "31"},     {pfKTimeout, "120"},
                {pfFileOver, "0"}, {pfSkipNew, "1"},    {pfCrash, "1"},         {pfZ8K, "1"},
                {pfFileman, "7"},  {pfCharDelay, "12"}, {pfLinedelay, "99999"}, {pfEofTo, "0"},
                {pfCRTrans, "2"},  {pfLFTrans, "3"}};
    for (const auto& w : want)
        EXPECT_EQ(rec.getStd(w.field), w.value) << TPhoneRecord::key(w.field);

    // A stored value longer than the edit's usual limit is shown whole.
    rec.set(pfKBlock, "12345");
    const TPhoneRecord saved = rec;
    TProtOptions o(rec, links.Hooks);
    EXPECT_EQ(o.kBlockLen->text(), "12345");
    // Three é are 6 bytes, too many for this field, so OK refuses with one error and writes
    // nothing.
    o.sInterCharDelay->setText(QString(3, QChar(0x00E9)));  // 6 bytes
    o.OKBtn->click();
    EXPECT_EQ(o.result(), QDialog::Rejected);
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(rec, saved);
}

TEST_F(PhoneBookTest, StartupScriptButtons) {
    const QString script = programDir() + "logon.scr";
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QStringList startedOn, edited;
    // OpenScript receives the current path when that file exists, and an empty string otherwise.
    // The path it returns goes into the edit.
    links.Hooks.OpenScript = [&](QWidget*, const QString& start) {
        startedOn << start;
        return programDir() + "other.scr";
    };
    {
        TPhoneNum w(state, links, TPhoneNumMode::NewEntry);
        EXPECT_FALSE(w.BitBtn3->isEnabled());  // no script editor yet
        EXPECT_FALSE(w.BitBtn4->isEnabled());
        w.StartupScript->setText(script);
        w.BitBtn2->click();
        w.StartupScript->setText("nowhere.scr");
        w.BitBtn2->click();
        EXPECT_EQ(startedOn, (QStringList{script, QString()}));
        EXPECT_EQ(w.StartupScript->text(), programDir() + "other.scr");
    }
    QString nextSaved;
    links.NewScript = [&](QWidget*) { return nextSaved; };
    links.EditScript = [&](QWidget*, const QString& path) { edited << path; };
    // A window made after NewScript and EditScript are set has both script buttons enabled.
    TPhoneNum w(state, links, TPhoneNumMode::NewEntry);
    EXPECT_TRUE(w.BitBtn3->isEnabled());
    EXPECT_TRUE(w.BitBtn4->isEnabled());
    w.StartupScript->setText(programDir() + "missing.scr");
    // Edit on a missing file reports kNoScriptError. On an existing file, EditScript gets its
    // path.
    w.BitBtn4->click();
    EXPECT_EQ(errors, QStringList{kNoScriptError});
    w.StartupScript->setText(script);
    w.BitBtn4->click();
    EXPECT_EQ(edited, QStringList{script});

    nextSaved = "/" + QString(100, 'd') + "/new.scr";  // does not fit the field
    // The overlong path from NewScript is refused with an error, and the edit keeps its old path.
    // A path that fits then replaces it.
    w.BitBtn3->click();
    EXPECT_EQ(errors.size(), 2);
    EXPECT_EQ(w.StartupScript->text(), script);
    nextSaved = programDir() + "new.scr";
    w.BitBtn3->click();
    EXPECT_EQ(w.StartupScript->text(), nextSaved);
}

TEST_F(PhoneBookTest, RedialTrackBarsSetTheDialerAndTheLineDevice) {
    attempts = 4;
    wait = 25;
    TPhone book(state, links);
    EXPECT_EQ(book.RTries->value(), 4);
    EXPECT_EQ(book.RWait->value(), 25);
    EXPECT_EQ(dialer->MaxDialTries, 10);  // opening changes nothing
    // Moving a bar writes both the linked field and the dialer's own setting.
    book.RTries->setValue(7);
    book.RWait->setValue(45);
    EXPECT_EQ(attempts, 7);
    EXPECT_EQ(dialer->MaxDialTries, 7);
    EXPECT_EQ(wait, 45);
    EXPECT_EQ(dialer->RetrySecs, 45);
    book.RTries->setValue(50);  // the bar's range holds
    // The requested 50 is clamped to the bar's maximum of 10, and that 10 is what reaches
    // attempts.
    EXPECT_EQ(attempts, 10);
}

// The windows as a user sees them; with TARVEX_SHOTS set to a folder, each
// is saved there as a picture.
TEST_F(PhoneBookTest, WindowsShowTheirControls) {
    test::PtyPair port1(1);
    test::PtyPair port12(12);
    const char* shots = std::getenv("TARVEX_SHOTS");
    auto shoot = [&](QWidget& w, const char* file) {
        w.show();
        // processEvents lets the shown window lay out and paint before it is grabbed. Without
        // TARVEX_SHOTS, only the show runs.
        QCoreApplication::processEvents();
        if (shots) {
            EXPECT_TRUE(w.grab().save(QString(shots) + "/" + file));
        }
    };

    TPhone book(state, links);
    addEntry(book, "Home BBS", "555-0100");
    addEntry(book, "Lab board", "");
    addEntry(book, "Archive", "1-800-555-0199");
    select(book, "Lab board");
    EXPECT_EQ(book.windowTitle(), "Phone entries");
    EXPECT_EQ(book.PhoneList->headerItem()->text(2), "Last Connect");
    EXPECT_EQ(book.PhoneList->columnWidth(0), 155);
    EXPECT_EQ(book.PhoneList->columnWidth(1), 155);
    EXPECT_EQ(book.PhoneList->columnWidth(2), 175);
    EXPECT_EQ(book.RTries->minimum(), 1);
    EXPECT_EQ(book.RTries->maximum(), 10);
    EXPECT_EQ(book.RWait->minimum(), 5);
    EXPECT_EQ(book.RWait->maximum(), 60);
    EXPECT_EQ(book.RWait->tickInterval(), 5);
    EXPECT_EQ(book.ExplorerButton1->text(), "D&ial");
    // Each named control must exist as a child so that it can be found by name.
    for (const char* name : {"PhoneList", "New1", "Del1", "ExplorerButton1", "ExplorerButton2",
                             "RTries", "RWait", "OK1", "BitBtn1"})
        EXPECT_NE(book.findChild<QWidget*>(name), nullptr) << name;
    shoot(book, "phone_entries.png");

    TPhoneNum entry(state, links, TPhoneNumMode::Properties);
    EXPECT_EQ(entry.windowTitle(), "Phone entry properties");
    EXPECT_EQ(entry.Header->text(), "Directory entry properties.");
    // The two pty ports and the network lines fill the device box, since no LineDevices is set
    // here.
    EXPECT_EQ(entry.PortComboBox->count(), 2 + networkDeviceNames().size());
    shoot(entry, "phone_entry_properties.png");

    TCParams params(state.PhoneRec, links.Hooks);
    EXPECT_EQ(params.windowTitle(), "Comport parameters");
    EXPECT_EQ(params.BaudRateGroup->count(), 10);
    EXPECT_EQ(params.SWRecBox->text(), "Software Recieve");
    shoot(params, "comport_parameters.png");

    TProtOptions options(state.PhoneRec, links.Hooks);
    EXPECT_EQ(options.windowTitle(), "File transfer protocol options");
    EXPECT_EQ(options.KermitGroup->title(), "&Kermit  options");
    EXPECT_EQ(options.gRTSLowForWrite->text(), " Set RTS low for disk writes");
    QStringList writeFail;
    for (int i = 0; i < options.gWriteFail->count(); ++i)
        writeFail << options.gWriteFail->itemText(i);
    EXPECT_EQ(writeFail, (QStringList{"none", "reject ", "rename ", "overwrite "}));
    EXPECT_EQ(options.zFileManagment->count(), 8);
    EXPECT_NE(options.findChild<QLabel*>(), nullptr);
    bool managment = false;
    // The loop looks through every label for the file management caption.
    for (QLabel* l : options.findChildren<QLabel*>()) managment |= l->text() == "File managment:";
    EXPECT_TRUE(managment);
    shoot(options, "transfer_options.png");
}

}  // namespace
