/*
 * Tests the INI-file database component against files in a fresh temporary folder that TARVEX_HOME
 * points at for each test. CallerRecord builds records in the caller's binary layout: each string
 * field is one length byte plus MaxLength bytes, each integer field is four bytes, in list order.
 * TTvxIniDBase opens on its first data call and creates a missing file. It re-opens when its file
 * name or field list changes while it is open. Between BeginLoading and EndLoading its setters
 * only store values.
 */
#include "components/TvIniDB.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/errors.h"
#include "engine/exceptions.h"
#include "ini_test_util.h"

using namespace tvx;
using tvx::test::readFile;
using tvx::test::TempDir;
using tvx::test::writeFile;

namespace {

// The phone record: 36 string fields, Name first.
const TDBFieldList kPhoneFields = {
    {20, true, "Name"},     {20, true, "Phone"},   {40, true, "Device"},  {1, true, "Port"},
    {1, true, "baud"},      {1, true, "Parity"},   {1, true, "Data"},     {1, true, "Stop"},
    {1, true, "DTRDSR"},    {1, true, "RTSCTS"},   {1, true, "SWTrans"},  {1, true, "SWRec"},
    {3, true, "Xon"},       {3, true, "Xoff"},     {1, true, "Hincom"},   {1, true, "IncOut"},
    {1, true, "RtsLow"},    {1, true, "Abortcd"},  {1, true, "NameC"},    {1, true, "FileOver"},
    {1, true, "SkipNew"},   {1, true, "Crash"},    {1, true, "Z8K"},      {1, true, "Fileman"},
    {5, true, "KBlock"},    {5, true, "KWindows"}, {5, true, "KTimeout"}, {5, true, "CharDelay"},
    {5, true, "Linedelay"}, {5, true, "EofTo"},    {1, true, "CRTrans"},  {1, true, "LFTrans"},
    {80, true, "Script"},   {1, true, "AA"},       {40, true, "Last"},    {60, true, "Init"},
};

// A record in the caller's layout, addressed by field name.
class CallerRecord {
  public:
    // The buffer starts zero-filled, so every string field reads as empty and every integer as 0
    // until set.
    explicit CallerRecord(const TDBFieldList& fields)
        : fields_(fields), bytes_(callerRecordSize(fields), 0) {}

    // Writes the length byte, then the text. The copy is not bounded by the field, so callers keep
    // values within MaxLength. A shorter value leaves the old tail bytes in place, hidden only by
    // the new length byte.
    CallerRecord& set(const std::string& name, const std::string& value) {
        size_t off = offset(name);
        bytes_[off] = static_cast<uint8_t>(value.size());
        std::memcpy(bytes_.data() + off + 1, value.data(), value.size());
        return *this;
    }
    // Copies the four raw bytes of v in host byte order to the field's offset.
    CallerRecord& setInt(const std::string& name, int32_t v) {
        std::memcpy(bytes_.data() + offset(name), &v, 4);
        return *this;
    }
    // Takes the stored length byte as it is, so this relies on GetRecord writing a length no
    // larger than the field.
    std::string get(const std::string& name) const {
        size_t off = offset(name);
        return std::string(reinterpret_cast<const char*>(bytes_.data() + off + 1), bytes_[off]);
    }
    int32_t getInt(const std::string& name) const {
        int32_t v;
        std::memcpy(&v, bytes_.data() + offset(name), 4);
        return v;
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

  private:
    // Sums field sizes in list order up to the named field. With kPhoneFields, Name is at 0, Phone
    // at 21 (1+20), Device at 42 and Port at 83 (42+1+40). An unknown name records a test failure
    // and returns 0, so the call then acts on the first field.
    size_t offset(const std::string& name) const {
        size_t off = 0;
        for (const auto& f : fields_) {
            if (f.Name == name) return off;
            off += f.StringType ? 1 + f.MaxLength : 4;
        }
        ADD_FAILURE() << "no field " << name;
        return 0;
    }
    TDBFieldList fields_;
    std::vector<uint8_t> bytes_;
};

// The program folder of a test: TARVEX_HOME for as long as it lives.
class Home {
  public:
    // The third argument 1 overwrites any existing value. Relative file names such as "Phone.ini"
    // then land in this folder, as the later tests read them back through file().
    Home() { ::setenv("TARVEX_HOME", dir_.path().c_str(), 1); }
    // Clears the variable and does not restore any earlier value.
    ~Home() { ::unsetenv("TARVEX_HOME"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& path() const { return dir_.path(); }

  private:
    // Constructed before the constructor body runs, so the folder exists when TARVEX_HOME is set.
    // It is destroyed only after the destructor body has unset the variable.
    TempDir dir_;
};

// Only sets properties. No file is touched until the first data call.
std::unique_ptr<TTvxIniDBase> phoneBook() {
    auto pdb = std::make_unique<TTvxIniDBase>();
    pdb->SetFileName("Phone.ini");
    pdb->SetFieldList(kPhoneFields);
    return pdb;
}

// Returns a copy of the E that fn throws. Any other std::exception fails the test and is rethrown.
// If nothing is thrown, the test fails and a logic_error is thrown, so the caller never uses a
// result that does not exist.
template <typename E, typename Fn>
E raised(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
        throw;
    }
    ADD_FAILURE() << "nothing raised";
    throw std::logic_error("nothing raised");
}

}  // namespace

TEST(TvIniDB, OpensOnFirstUseAndCreatesAMissingFile) {
    Home home;
    TTvxIniDBase pdb;
    // The defaults are a one-field list indexed on "Default". Setting the phone list moves the
    // index to its first string field, Name.
    EXPECT_EQ(pdb.FileName(), "DATABASE.INI");
    EXPECT_EQ(pdb.IndexedField(), "Default");
    ASSERT_EQ(pdb.FieldList().size(), 1u);
    pdb.SetFileName("Phone.ini");
    pdb.SetFieldList(kPhoneFields);
    EXPECT_EQ(pdb.IndexedField(), "Name");
    // Setters alone neither open the component nor create a file.
    EXPECT_FALSE(pdb.IsOpen());
    EXPECT_EQ(tvx::test::filesIn(home.path()), 0u);

    // This first data call opens the component and creates the missing file.
    EXPECT_EQ(pdb.NumRecords(), 0);
    EXPECT_TRUE(pdb.IsOpen());
    EXPECT_TRUE(pdb.Index().empty());
    // A newly created file uses bare LF line ends.
    EXPECT_EQ(readFile(home.file("Phone.ini")), "[Index]\n[Defaults]\n_Entries=0\n");
}

TEST(TvIniDB, KeepsThePhoneBookWrittenOnWindows) {
    Home home;
    writeFile(home.file("Phone.ini"), tvx::test::fixture("Phone.ini"));
    auto pdb = phoneBook();
    EXPECT_EQ(pdb->NumRecords(), 3);
    // The index keeps the file's own order and spelling until sorting is switched on.
    EXPECT_EQ(pdb->Index(), (std::vector<std::string>{"BBS One", "router console", "Old Host"}));
    pdb->SetSortedIndex(true);
    EXPECT_EQ(pdb->Index(), (std::vector<std::string>{"BBS One", "Old Host", "router console"}));

    CallerRecord rec(kPhoneFields);
    // The key lookup ignores case: "Router Console" finds the stored "router console".
    pdb->GetRecord("Router Console", rec.bytes());
    EXPECT_EQ(rec.get("Name"), "Router Console");  // as passed in, not as stored
    EXPECT_EQ(rec.get("Phone"), "");               // the file has no such key
    EXPECT_EQ(rec.get("Device"), "Direct to COM2");
    // Field names match the file's keys ignoring case.
    EXPECT_EQ(rec.get("baud"), "5");  // written "BAUD"
    EXPECT_EQ(rec.get("SWTrans"), "1");
    EXPECT_EQ(rec.get("Script"), "C:\\TARVEX\\ROUTER.SCR");
    EXPECT_EQ(rec.get("Init"), "AT&F");

    // A new entry, then a changed one; the key list follows.
    CallerRecord fresh(kPhoneFields);
    fresh.set("Name", "Lab Modem").set("Phone", "555-0142").set("Device", "Direct to COM3");
    fresh.set("baud", "9").set("Init", "ATZ");
    // The record's key is taken from the indexed field, Name.
    pdb->AddRecord(fresh.bytes());
    EXPECT_TRUE(pdb->KeyExists("LAB MODEM"));
    EXPECT_EQ(pdb->NumRecords(), 4);
    EXPECT_EQ(pdb->Index().front(), "BBS One");
    EXPECT_EQ(pdb->Index()[1], "Lab Modem");  // sorted
    fresh.set("Last", "12/13/2026 16:00:00");
    pdb->UpdRecord("lab modem", fresh.bytes());
    pdb->DelRecord("Old Host");
    EXPECT_EQ(pdb->Index(), (std::vector<std::string>{"BBS One", "Lab Modem", "router console"}));

    // Another component on the same file reads what this one wrote.
    auto other = phoneBook();
    CallerRecord back(kPhoneFields);
    other->GetRecord("Lab Modem", back.bytes());
    EXPECT_EQ(back.get("Phone"), "555-0142");
    EXPECT_EQ(back.get("Last"), "12/13/2026 16:00:00");
    // The Script field was never set, so it reads back empty.
    EXPECT_EQ(back.get("Script"), "");
    std::string text = readFile(home.file("Phone.ini"));
    // The new section uses CRLF here, following this file, unlike the LF of a file the component
    // creates.
    EXPECT_NE(text.find("[Lab Modem]\r\nPhone=555-0142\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Old Host"), std::string::npos);
}

TEST(TvIniDB, IntegerFieldsAndOverlongStringsConvert) {
    Home home;
    TTvxIniDBase db;
    db.SetFileName(home.file("counts.ini"));
    // The caller layout is Key at 0 (11 bytes), Count at 11 (4 bytes) and Code at 15 (5 bytes), 20
    // bytes in all.
    TDBFieldList fields = {{10, true, "Key"}, {0, false, "Count"}, {4, true, "Code"}};
    db.SetFieldList(fields);
    CallerRecord rec(fields);
    rec.set("Key", "k1").setInt("Count", -123456).set("Code", "AB");
    db.AddRecord(rec.bytes());
    CallerRecord back(fields);
    db.GetRecord("k1", back.bytes());
    EXPECT_EQ(back.getInt("Count"), -123456);
    EXPECT_EQ(back.get("Code"), "AB");

    // A length byte larger than the field's capacity is held to the capacity.
    rec.bytes()[callerRecordSize(fields) - 5] = 200;
    // Bytes 16 to 19 are Code's four text bytes.
    std::memcpy(rec.bytes().data() + callerRecordSize(fields) - 4, "WXYZ", 4);
    db.UpdRecord("k1", rec.bytes());
    // The lookup ignores case, and the key field is returned as passed ("K1"), not as stored.
    db.GetRecord("K1", back.bytes());
    EXPECT_EQ(back.get("Code"), "WXYZ");
    EXPECT_EQ(back.get("Key"), "K1");
}

TEST(TvIniDB, EngineErrorsRaiseTheirClassesWithClearMessages) {
    Home home;
    auto pdb = phoneBook();
    CallerRecord rec(kPhoneFields);
    rec.set("Name", "Dup");
    pdb->AddRecord(rec.bytes());
    // "DUP" collides with the stored "Dup" because keys compare ignoring case.
    rec.set("Name", "DUP");

    auto exists = raised<ERecordExists>([&] { pdb->AddRecord(rec.bytes()); });
    EXPECT_EQ(exists.ErrorCode, ecRecordExists);
    EXPECT_STREQ(exists.what(), "Record already exists");
    auto missing = raised<ERecordNotFound>([&] { pdb->GetRecord("Nobody", rec.bytes()); });
    EXPECT_EQ(missing.ErrorCode, ecRecordNotFound);
    EXPECT_STREQ(missing.what(), "Record not found in database");
    raised<ERecordNotFound>([&] { pdb->DelRecord("Nobody"); });
    raised<ERecordNotFound>([&] { pdb->UpdRecord("Nobody", rec.bytes()); });

    // A key containing "=" is rejected.
    rec.set("Name", "a=b");
    auto badKey = raised<EINI>([&] { pdb->AddRecord(rec.bytes()); });
    EXPECT_EQ(badKey.ErrorCode, ecBadIndexKeyName);
    EXPECT_NE(std::string(badKey.what()).find("Invalid index key name \"a=b\""), std::string::npos)
        << badKey.what();
    // A value containing a line break is rejected.
    rec.set("Name", "Fine").set("Init", "ATZ\r\nATDT");
    auto badValue = raised<EBadArgument>([&] { pdb->AddRecord(rec.bytes()); });
    EXPECT_NE(std::string(badValue.what()).find("line break"), std::string::npos);
    // A 10-byte buffer is smaller than the phone record, so both AddRecord and GetRecord reject
    // it.
    std::vector<uint8_t> tooSmall(10);
    auto small = raised<EBadArgument>([&] { pdb->AddRecord(tooSmall); });
    EXPECT_NE(std::string(small.what()).find("a record of 10 bytes"), std::string::npos);
    raised<EBadArgument>([&] { pdb->GetRecord("Dup", tooSmall); });
    // None of the rejected calls added a record.
    EXPECT_EQ(pdb->NumRecords(), 1);

    ASSERT_EQ(::chmod(home.file("Phone.ini").c_str(), 0444), 0);
    rec.set("Init", "ATZ");
    auto write = raised<EIniWrite>([&] { pdb->AddRecord(rec.bytes()); });
    EXPECT_EQ(write.ErrorCode, ecIniWrite);
    EXPECT_NE(std::string(write.what()).find("Generic INI file write error: "), std::string::npos);
    EXPECT_NE(std::string(write.what()).find("Phone.ini: Permission denied"), std::string::npos)
        << write.what();
    EXPECT_TRUE(pdb->IsOpen());  // a failed record operation leaves it open
    ASSERT_EQ(::chmod(home.file("Phone.ini").c_str(), 0644), 0);

    // Fills the Index section with exactly kIniMaxRecords entries, so one more add overflows it.
    // The expected message names the limit as 999.
    std::string full = "[Index]\n";
    for (int i = 0; i < kIniMaxRecords; ++i) full += "E" + std::to_string(i) + "=#\n";
    writeFile(home.file("Full.ini"), full);
    // The component switches to the new file while it is open.
    pdb->SetFileName("Full.ini");
    rec.set("Name", "One too many");
    auto db = raised<EDatabaseFull>([&] { pdb->AddRecord(rec.bytes()); });
    EXPECT_STREQ(db.what(), "Maximum database records (999) reached");

    // A failed open leaves the component closed.
    TDBFieldList longName = kPhoneFields;
    // The field name is too long to serve as a key.
    longName[1].Name = "ThisFieldNameIsTooLong";
    // Because the component was open, the setter re-opens it and the open fails. A failed open
    // leaves it closed, and the next data call tries again and fails the same way.
    raised<EKeyTooLong>([&] { pdb->SetFieldList(longName); });  // re-opens, as it was open
    EXPECT_FALSE(pdb->IsOpen());
    raised<EKeyTooLong>([&] { pdb->NumRecords(); });
    EXPECT_FALSE(pdb->IsOpen());
    // Field names the file cannot hold apart.
    TTvxIniDBase twice;
    twice.SetFileName(home.file("twice.ini"));
    // ReadFakeProperty stores the list without checks. "Note" and "NOTE" clash only when the file
    // is opened, because names are compared ignoring case.
    twice.ReadFakeProperty({{20, true, "Default"}, {5, true, "Note"}, {5, true, "NOTE"}});
    auto dup = raised<EBadFieldList>([&] { twice.NumRecords(); });
    EXPECT_NE(std::string(dup.what()).find("\"NOTE\" is used twice"), std::string::npos);
    // Not prepared, no index: the internal class.
    TTvxIniDBase noIndex;
    noIndex.SetFileName(home.file("x.ini"));
    // The stored list lacks the default indexed field "Default", so the open finds no index key.
    noIndex.ReadFakeProperty({{20, true, "A"}});
    auto internal = raised<EInternal>([&] { noIndex.NumRecords(); });
    EXPECT_EQ(internal.ErrorCode, ecNoIndexKey);
}

TEST(TvIniDB, PropertySettersCheckAndReopen) {
    Home home;
    auto pdb = phoneBook();
    // A blank name is ignored and the old name is kept.
    pdb->SetFileName("   ");
    EXPECT_EQ(pdb->FileName(), "Phone.ini");
    // Surrounding whitespace, including CR and LF, is trimmed.
    pdb->SetFileName("Other.ini \t\r\n");
    EXPECT_EQ(pdb->FileName(), "Other.ini");
    EXPECT_EQ(pdb->NumRecords(), 0);
    // A new name while open: the database moves to the new file at once.
    pdb->SetFileName("Third.ini");
    EXPECT_TRUE(pdb->IsOpen());
    EXPECT_NE(readFile(home.file("Third.ini")), "");

    // Rejected lists leave the old 36-field list in place and the component open.
    auto list = raised<EBadFieldList>([&] { pdb->SetFieldList({}); });
    EXPECT_EQ(list.ErrorCode, ecBadFieldList);
    EXPECT_STREQ(list.what(), "Bad field list in INI component");
    raised<EBadFieldList>([&] { pdb->SetFieldList({{40, true, "Long"}, {0, false, "N"}}); });
    EXPECT_EQ(pdb->FieldList().size(), 36u);  // unchanged
    EXPECT_TRUE(pdb->IsOpen());

    // The list passes (a short string field exists) but the first string
    // field, which becomes the index, is too long for one.
    auto index = raised<EBadFieldForIndex>([&] {
        // This list is stored and the component is closed. The indexed field keeps its old name,
        // even though no field now carries it.
        pdb->SetFieldList({{40, true, "Long"}, {10, true, "Short"}});
    });
    EXPECT_STREQ(index.what(), "Bad field index in INI component");
    EXPECT_FALSE(pdb->IsOpen());
    EXPECT_EQ(pdb->FieldList().size(), 2u);
    EXPECT_EQ(pdb->IndexedField(), "Name");  // kept

    // An unknown field cannot be the index. "short" matches "Short" ignoring case and is stored as
    // passed.
    raised<EBadFieldForIndex>([&] { pdb->SetIndexedField("Nothing"); });
    pdb->SetIndexedField("short");
    EXPECT_EQ(pdb->IndexedField(), "short");
    TTvxIniDBase withInt;
    // The index moves to the first string field, "Key". An integer field is refused as an index.
    withInt.SetFieldList({{10, true, "Key"}, {0, false, "Count"}});
    raised<EBadFieldForIndex>([&] { withInt.SetIndexedField("Count"); });
    EXPECT_EQ(withInt.IndexedField(), "Key");
}

TEST(TvIniDB, WhileLoadingSettersOnlyStoreAndNothingOpens) {
    Home home;
    TTvxIniDBase pdb;
    pdb.BeginLoading();
    pdb.SetFileName("Phone.ini");
    pdb.ReadFakeProperty(kPhoneFields);
    // While loading, the name is stored unchecked but cut to 21 characters.
    pdb.SetIndexedField("AnythingAtAllThatIsLong");  // stored, cut to 21
    EXPECT_EQ(pdb.IndexedField(), "AnythingAtAllThatIsLo");
    // Ignored while loading, so the phone list stays.
    pdb.SetFieldList({});  // ignored while loading
    pdb.SetIndexedField("Name");
    // While loading, data calls return empty results and open nothing.
    EXPECT_EQ(pdb.NumRecords(), 0);
    EXPECT_FALSE(pdb.KeyExists("x"));
    EXPECT_FALSE(pdb.IsOpen());
    EXPECT_EQ(tvx::test::filesIn(home.path()), 0u);
    // After loading ends, the next data call opens the component and creates the file.
    pdb.EndLoading();

    EXPECT_EQ(pdb.WriteFakeProperty().size(), 36u);
    EXPECT_EQ(pdb.WriteFakeProperty()[35].Name, "Init");
    EXPECT_EQ(pdb.NumRecords(), 0);
    EXPECT_TRUE(pdb.IsOpen());
    EXPECT_EQ(tvx::test::filesIn(home.path()), 1u);
}
