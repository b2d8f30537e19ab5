/*
 * Exercises a record database kept in an INI text file. A layout is built from string and int
 * fields, one string field marked as the index, and PrepareIniDatabase then reads or creates the
 * file. The file keeps an [Index] section listing each record key with a # mark, a [Defaults]
 * section holding _Entries and the default values, and one section per record whose missing keys
 * fall back to those defaults. Records pass through byte buffers laid out at iniFieldOffset
 * positions, built here by record() and read back by field() and iniGetInt. Every field must be
 * added before Prepare, and record calls need a prepared database.
 */
#include "inidb/inidb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <variant>

#include "engine/errors.h"
#include "ini_test_util.h"

using namespace tvx;
using tvx::test::readFile;
using tvx::test::TempDir;
using tvx::test::writeFile;

namespace {

using Value = std::variant<std::string, int32_t>;

// A record in the engine's layout from one value per field.
std::vector<uint8_t> record(const IniDatabase& db, const std::vector<Value>& values) {
    // Zero-filled buffer of recordSize bytes: fields without a value stay zero, so record(db, {})
    // gives an empty buffer for reads, and extra values are ignored; a value of the wrong
    // alternative for its field makes std::get throw.
    std::vector<uint8_t> r(static_cast<size_t>(db.recordSize), 0);
    for (size_t i = 0; i < db.fields.size() && i < values.size(); ++i) {
        size_t off = iniFieldOffset(db, i);
        if (db.fields[i].isString) {
            iniPutString(r, off, db.fields[i].size, std::get<std::string>(values[i]));
        } else {
            iniPutInt(r, off, std::get<int32_t>(values[i]));
        }
    }
    return r;
}

std::string field(const IniDatabase& db, const std::vector<uint8_t>& r, size_t i) {
    // Reads string field i as text; int fields are read with iniGetInt instead.
    return iniGetString(r, iniFieldOffset(db, i), db.fields[i].size);
}

// The layout of the example database: Name (20, the index), Note (30), Tries.
std::unique_ptr<IniDatabase> hosts(const std::string& path) {
    // Uses EXPECT rather than ASSERT because the helper returns a value; a failed step is reported
    // and the database is still returned.
    std::unique_ptr<IniDatabase> db;
    EXPECT_EQ(InitIniDatabase(db, path), 0);
    EXPECT_EQ(AddIniDBStringField(*db, "Name", 20, true), 0);
    EXPECT_EQ(AddIniDBStringField(*db, "Note", 30, false), 0);
    EXPECT_EQ(AddIniDBIntField(*db, "Tries"), 0);
    return db;
}

std::vector<uint8_t> hostDefaults(const IniDatabase& db) {
    // The index field and Note are empty; Tries defaults to 3.
    return record(db, {std::string(), std::string(), int32_t{3}});
}

std::vector<std::string> indexKeys(IniDatabase& db) {
    std::vector<std::string> keys;
    GetIniIndexKeys(db, keys);
    return keys;
}

// The key map layout: EMULATOR (30, the index) and Key1 to Key100 (20 each).
std::unique_ptr<IniDatabase> keyMap(const std::string& path) {
    std::unique_ptr<IniDatabase> db;
    EXPECT_EQ(InitIniDatabase(db, path), 0);
    EXPECT_EQ(AddIniDBStringField(*db, "EMULATOR", 30, true), 0);
    // Key1 to Key100 follow the index field, so Key n is field n of a record.
    for (int i = 1; i <= 100; ++i) {
        EXPECT_EQ(AddIniDBStringField(*db, "Key" + std::to_string(i), 20, false), 0);
    }
    return db;
}

}  // namespace

TEST(IniDatabase, LayoutLimitsAndOrderOfChecks) {
    std::unique_ptr<IniDatabase> db;
    // Prepare answers with layout errors here, not a file error, so those checks come before the
    // file is touched.
    ASSERT_EQ(InitIniDatabase(db, "/nonexistent/x.ini"), 0);
    EXPECT_EQ(PrepareIniDatabase(*db), ecNoFieldsDefined);
    EXPECT_EQ(AddIniRecord(*db, {}), ecNoFieldsDefined);
    EXPECT_EQ(AddIniDBStringField(*db, std::string(22, 'N'), 20, false), ecKeyTooLong);
    // A 21-character field name is accepted and a 22-character one is refused.
    EXPECT_EQ(AddIniDBStringField(*db, std::string(21, 'N'), 20, false), 0);
    // An index field of 32 is too large; the key map below uses 30.
    EXPECT_EQ(AddIniDBStringField(*db, "Idx", 32, true), ecDataTooLarge);
    // The size is checked before the name.
    EXPECT_EQ(AddIniDBStringField(*db, std::string(30, 'N'), 32, true), ecDataTooLarge);
    EXPECT_EQ(AddIniDBStringField(*db, "Big", 65520 - 21, false), ecDataTooLarge);
    // A string field of size n takes n + 1 bytes: 21 for the 20-byte field, 65495 here, and 4 for
    // the int, 65520 in total, so one more int no longer fits.
    EXPECT_EQ(AddIniDBStringField(*db, "Big", 65520 - 21 - 4 - 1, false), 0);
    EXPECT_EQ(AddIniDBIntField(*db, "Count"), 0);
    EXPECT_EQ(db->recordSize, 65520);
    EXPECT_EQ(AddIniDBIntField(*db, "More"), ecDataTooLarge);
    // With fields but no index, Prepare reports ecNoIndexKey, record calls report
    // ecDatabaseNotPrepared, and IniKeyExists just answers false.
    EXPECT_EQ(PrepareIniDatabase(*db), ecNoIndexKey);
    EXPECT_EQ(AddIniRecord(*db, {}), ecDatabaseNotPrepared);
    EXPECT_FALSE(IniKeyExists(*db, "x"));

    // Names that would damage the file or shadow the count, and negative lengths.
    std::unique_ptr<IniDatabase> other;
    ASSERT_EQ(InitIniDatabase(other, "/nonexistent/y.ini"), 0);
    EXPECT_EQ(AddIniDBStringField(*other, "Name", 20, true), 0);
    // An equals sign, the count key in another case, Name again in another case, an empty name, a
    // leading space and a leading bracket are all refused.
    for (const char* bad : {"A=B", "_entries", "NAME", "", " Lead", "[x"}) {
        EXPECT_EQ(AddIniDBStringField(*other, bad, 5, false), ecBadArgument) << bad;
    }
    EXPECT_EQ(AddIniDBStringField(*other, "Neg", -2, false), ecBadArgument);
}

TEST(IniDatabase, NewFileStartsWithAnEmptyIndexAndTheDefaults) {
    TempDir dir;
    std::string path = dir.file("hosts.ini");
    auto db = hosts(path);
    auto defaults = hostDefaults(*db);
    ASSERT_EQ(PrepareIniDatabase(*db, defaults), 0);
    // A new file gets LF line ends and _Entries first under [Defaults], followed by the non-index
    // fields only.
    EXPECT_EQ(readFile(path), "[Index]\n[Defaults]\n_Entries=0\nNote=\nTries=3\n");
    EXPECT_EQ(NumIniRecs(*db), 0);
    std::vector<std::string> keys;
    EXPECT_EQ(GetIniIndexKeys(*db, keys), ecDatabaseEmpty);
    EXPECT_EQ(AddIniDBIntField(*db, "Late"), ecInternal);  // the layout is fixed now

    ASSERT_EQ(AddIniRecord(*db, record(*db, {"Host one", "first host", int32_t{3}})), 0);
    // The record's section leaves out the index field, because the section name holds the key, and
    // its Index entry is key=#.
    EXPECT_EQ(readFile(path),
              "[Index]\nHost one=#\n[Defaults]\n_Entries=1\nNote=\nTries=3\n"
              "[Host one]\nNote=first host\nTries=3\n");

    // An existing file keeps its defaults; those passed in are not used.
    auto again = hosts(path);
    auto otherDefaults = record(*again, {std::string(), "ignored", int32_t{9}});
    // Defaults already in the file win: Tries stays 3, not 9.
    ASSERT_EQ(PrepareIniDatabase(*again, otherDefaults), 0);
    EXPECT_EQ(iniGetInt(again->defaults, iniFieldOffset(*again, 2)), 3);
    EXPECT_EQ(NumIniRecs(*again), 1);

    // ChangeIniDefaults rewrites them in memory and in the file.
    ASSERT_EQ(ChangeIniDefaults(*again, record(*again, {std::string(), "n/a", int32_t{5}})), 0);
    EXPECT_EQ(readFile(path),
              "[Index]\nHost one=#\n[Defaults]\n_Entries=1\nNote=n/a\nTries=5\n"
              "[Host one]\nNote=first host\nTries=3\n");
}

TEST(IniDatabase, RecordsAddReadUpdateAndDelete) {
    TempDir dir;
    std::string path = dir.file("hosts.ini");
    auto db = hosts(path);
    ASSERT_EQ(PrepareIniDatabase(*db, hostDefaults(*db)), 0);
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
        ASSERT_EQ(
            AddIniRecord(*db, record(*db, {name, std::string("note of ") + name, int32_t{1}})), 0);
    }
    // Keys compare without case, so BETA duplicates Beta.
    EXPECT_EQ(AddIniRecord(*db, record(*db, {"BETA", "dup", int32_t{1}})), ecRecordExists);
    EXPECT_TRUE(IniKeyExists(*db, "gamma"));
    EXPECT_FALSE(IniKeyExists(*db, "Delta"));

    // Read under a key in another case: the index field holds the key as given.
    auto r = record(*db, {});
    // The index field is filled from the key passed in, so it reads bETA, not the stored Beta.
    ASSERT_EQ(GetIniRecord(*db, "bETA", r), 0);
    EXPECT_EQ(field(*db, r, 0), "bETA");
    EXPECT_EQ(field(*db, r, 1), "note of Beta");
    EXPECT_EQ(iniGetInt(r, iniFieldOffset(*db, 2)), 1);
    EXPECT_EQ(GetIniRecord(*db, "Delta", r), ecRecordNotFound);

    // Same key in any case: rewritten in place, Index order kept.
    ASSERT_EQ(UpdIniRecord(*db, "alpha", record(*db, {"ALPHA", "new", int32_t{-7}})), 0);
    EXPECT_EQ(indexKeys(*db), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    ASSERT_EQ(GetIniRecord(*db, "Alpha", r), 0);
    EXPECT_EQ(field(*db, r, 1), "new");
    EXPECT_EQ(iniGetInt(r, iniFieldOffset(*db, 2)), -7);

    // A new key moves the record to the end; onto an existing key it is
    // refused and the old record stays.
    EXPECT_EQ(UpdIniRecord(*db, "Alpha", record(*db, {"Gamma", "x", int32_t{0}})), ecRecordExists);
    EXPECT_TRUE(IniKeyExists(*db, "Alpha"));
    ASSERT_EQ(UpdIniRecord(*db, "Alpha", record(*db, {"Omega", "moved", int32_t{2}})), 0);
    EXPECT_EQ(indexKeys(*db), (std::vector<std::string>{"Beta", "Gamma", "Omega"}));
    EXPECT_EQ(NumIniRecs(*db), 3);
    // After the rename the old key Alpha is gone, so an update under it reports ecRecordNotFound.
    EXPECT_EQ(UpdIniRecord(*db, "Alpha", r), ecRecordNotFound);

    ASSERT_EQ(DelIniRecord(*db, "GAMMA"), 0);
    EXPECT_EQ(DelIniRecord(*db, "Gamma"), ecRecordNotFound);
    EXPECT_EQ(NumIniRecs(*db), 2);
    EXPECT_EQ(readFile(path),
              "[Index]\nBeta=#\nOmega=#\n[Defaults]\n_Entries=2\nNote=\nTries=3\n"
              "[Beta]\nNote=note of Beta\nTries=1\n[Omega]\nNote=moved\nTries=2\n");

    char buf[12];
    ASSERT_EQ(GetIniIndexKeys(*db, buf, sizeof buf), 0);
    // Keys are packed as NUL-terminated strings with one more NUL at the end: 4 + 1 + 5 + 1 + 1 =
    // 12 bytes.
    EXPECT_EQ(std::string(buf, 12), std::string("Beta\0Omega\0\0", 12));
    ASSERT_EQ(GetIniIndexKeys(*db, buf, 8), 0);  // Omega does not fit whole
    // With 8 bytes, Beta and its NUL take 5; Omega would need 6 more, so it is left out and the
    // closing NUL follows Beta.
    EXPECT_EQ(std::string(buf, 6), std::string("Beta\0\0", 6));
    // GetIniKeysSize counts 32 bytes per key plus one, whatever the actual key lengths.
    EXPECT_EQ(GetIniKeysSize(*db), 2 * 32 + 1);
}

TEST(IniDatabase, EmptyValuesHashMarksAndOverlongValues) {
    TempDir dir;
    std::string path = dir.file("hosts.ini");
    // A hand-written CRLF file whose record stores Note as # and has no Tries key.
    writeFile(path,
              "[Index]\r\nA=#\r\n[Defaults]\r\n_Entries=1\r\nNote=default note\r\nTries=3\r\n"
              "[A]\r\nNote=#\r\n");
    auto db = hosts(path);
    ASSERT_EQ(PrepareIniDatabase(*db), 0);
    auto r = record(*db, {});
    // "#" keeps a field empty against a non-empty default.
    ASSERT_EQ(GetIniRecord(*db, "A", r), 0);
    EXPECT_EQ(field(*db, r, 1), "");
    EXPECT_EQ(iniGetInt(r, iniFieldOffset(*db, 2)), 3);  // missing: the default

    // Writing "" over "#" keeps the "#".
    ASSERT_EQ(UpdIniRecord(*db, "A", record(*db, {"A", "", int32_t{3}})), 0);
    // The rewrite keeps the file's CRLF line ends.
    EXPECT_NE(readFile(path).find("Note=#\r\n"), std::string::npos);

    // Writing "" over anything else removes the key: the default shows again.
    // That holds for a value that merely begins with "#", too.
    for (const char* stored : {"something", "#12"}) {
        // Store a value, then clear it; after each clear the default note must show again.
        ASSERT_EQ(UpdIniRecord(*db, "A", record(*db, {"A", stored, int32_t{3}})), 0);
        ASSERT_EQ(UpdIniRecord(*db, "A", record(*db, {"A", "", int32_t{3}})), 0);
        ASSERT_EQ(GetIniRecord(*db, "A", r), 0);
        EXPECT_EQ(field(*db, r, 1), "default note") << stored;
    }

    // A value longer than the field is cut to the field's length.
    writeFile(path, readFile(path) + "Note=" + std::string(100, 'x') + "\r\n");
    ASSERT_EQ(GetIniRecord(*db, "A", r), 0);
    EXPECT_EQ(field(*db, r, 1), std::string(30, 'x'));
}

TEST(IniDatabase, TheThousandthRecordIsRefusedAndTheFileStaysAsItWas) {
    TempDir dir;
    std::string path = dir.file("hosts.ini");
    std::string text = "[Index]\r\n";
    // Writes kIniMaxRecords Index entries, Host 0 to Host 998, and a matching count, with no
    // record sections.
    for (int i = 0; i < kIniMaxRecords; ++i) text += "Host " + std::to_string(i) + "=#\r\n";
    text += "[Defaults]\r\n_Entries=999\r\n";
    writeFile(path, text);
    auto db = hosts(path);
    ASSERT_EQ(PrepareIniDatabase(*db), 0);
    EXPECT_EQ(NumIniRecs(*db), 999);
    // The refusal comes before anything is written: the text stays byte for byte the same and the
    // list still ends at Host 998.
    EXPECT_EQ(AddIniRecord(*db, record(*db, {"One more", "", int32_t{0}})), ecDatabaseFull);
    EXPECT_EQ(readFile(path), text);
    EXPECT_EQ(indexKeys(*db).size(), 999u);
    EXPECT_EQ(indexKeys(*db)[998], "Host 998");
}

TEST(IniDatabase, KeysAndValuesThatWouldDamageTheFileAreRefused) {
    TempDir dir;
    std::string path = dir.file("hosts.ini");
    auto db = hosts(path);
    ASSERT_EQ(PrepareIniDatabase(*db), 0);
    ASSERT_EQ(AddIniRecord(*db, record(*db, {"Good", "", int32_t{0}})), 0);
    const std::string before = readFile(path);
    // Brackets, equals signs, line breaks, empty or space-padded keys, a leading bracket or
    // semicolon, the names Index and Defaults in any case, and a tab are refused both for adds and
    // for renames.
    for (const char* key : {"a]b", "a=b", "two\r\nlines", "lf\nonly", "", " lead", "trail ",
                            "[open", ";semi", "Index", "DEFAULTS", "tab\there"}) {
        EXPECT_EQ(AddIniRecord(*db, record(*db, {key, "", int32_t{0}})), ecBadIndexKeyName) << key;
        EXPECT_EQ(UpdIniRecord(*db, "Good", record(*db, {key, "", int32_t{0}})), ecBadIndexKeyName)
            << key;
    }
    // Line breaks inside a value are refused with ecBadArgument for records and defaults alike,
    // and the file is left untouched.
    EXPECT_EQ(AddIniRecord(*db, record(*db, {"New", "two\r\nlines", int32_t{0}})), ecBadArgument);
    EXPECT_EQ(UpdIniRecord(*db, "Good", record(*db, {"Good", "a\nb", int32_t{0}})), ecBadArgument);
    EXPECT_EQ(ChangeIniDefaults(*db, record(*db, {"", "x\ry", int32_t{0}})), ecBadArgument);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(NumIniRecs(*db), 1);
    // Other punctuation is fine inside a record key.
    ASSERT_EQ(AddIniRecord(*db, record(*db, {"Mike's #1; 2400 & up", "", int32_t{0}})), 0);
    EXPECT_TRUE(IniKeyExists(*db, "mike's #1; 2400 & UP"));

    // A hand-made entry whose key cannot be a section: it reads and can be
    // deleted, but an update is refused rather than reported done and lost.
    writeFile(path, "[Index]\r\nodd]key=#\r\n[Defaults]\r\n_Entries=1\r\n");
    auto r = record(*db, {});
    EXPECT_EQ(GetIniRecord(*db, "odd]key", r), 0);
    EXPECT_EQ(UpdIniRecord(*db, "ODD]KEY", record(*db, {"odd]key", "n", int32_t{1}})),
              ecBadIndexKeyName);
    // Deleting still works for such a key, and the count drops to 0.
    EXPECT_EQ(DelIniRecord(*db, "odd]key"), 0);
    EXPECT_EQ(NumIniRecs(*db), 0);
}

TEST(IniDatabase, ReadsAndUpdatesPhoneBookWrittenOnWindows) {
    TempDir dir;
    std::string path = dir.file("Phone.ini");
    const std::string original = tvx::test::fixture("Phone.ini");
    writeFile(path, original);
    std::unique_ptr<IniDatabase> db;
    ASSERT_EQ(InitIniDatabase(db, path), 0);
    ASSERT_EQ(AddIniDBStringField(*db, "Name", 20, true), 0);
    // Field order after Name at 0: 1 Phone, 2 Device, 3 Script, 4 Last, 5 Init.
    for (const char* f : {"Phone", "Device", "Script", "Last", "Init"}) {
        ASSERT_EQ(AddIniDBStringField(*db, f, 60, false), 0);
    }
    ASSERT_EQ(PrepareIniDatabase(*db), 0);
    EXPECT_EQ(NumIniRecs(*db), 3);
    // Keys come back spelled as in the Index section and in file order.
    EXPECT_EQ(indexKeys(*db), (std::vector<std::string>{"BBS One", "router console", "Old Host"}));
    auto r = record(*db, {});
    ASSERT_EQ(GetIniRecord(*db, "Router Console", r), 0);
    EXPECT_EQ(field(*db, r, 1), "");  // missing key, no default
    EXPECT_EQ(field(*db, r, 2), "Direct to COM2");
    EXPECT_EQ(field(*db, r, 3), "C:\\TARVEX\\ROUTER.SCR");
    EXPECT_EQ(field(*db, r, 5), "AT&F");
    ASSERT_EQ(GetIniRecord(*db, "old host", r), 0);
    EXPECT_EQ(field(*db, r, 1), "");  // "#"
    EXPECT_EQ(field(*db, r, 5), "ATZ&C1&D2");

    // Stamping the last connection touches one line; the rest of the file,
    // comments, unknown keys and CRLF included, stays byte for byte.
    ASSERT_EQ(GetIniRecord(*db, "BBS One", r), 0);
    iniPutString(r, iniFieldOffset(*db, 4), 61, "12/13/2026 16:00:00");
    ASSERT_EQ(UpdIniRecord(*db, "BBS One", r), 0);
    std::string expected = original;
    size_t at = expected.find("Last=12/03/1998 21:14:07");
    // 24 is the length of the old Last line, so the replacement swaps exactly that line.
    expected.replace(at, 24, "Last=12/13/2026 16:00:00");
    EXPECT_EQ(readFile(path), expected);

    // A new record: CRLF like the rest; the unknown key of another survives.
    ASSERT_EQ(
        AddIniRecord(*db, record(*db, {"New BBS", "555-0123", "Direct to COM3", "", "", "ATZ"})),
        0);
    // The new Index entry follows the last one and _Entries rises to 4; the empty Script and Last
    // are not written for the new record.
    std::string after = readFile(path);
    EXPECT_NE(after.find("Old Host=#\r\nNew BBS=#\r\n[Defaults]\r\n_Entries=4\r\n"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("Init=ATZ\r\n\r\n[ROUTER CONSOLE]"), std::string::npos);
    EXPECT_NE(after.find("Comment=this key is not a field\r\n"), std::string::npos);
    EXPECT_TRUE(
        after.ends_with("[New BBS]\r\nPhone=555-0123\r\nDevice=Direct to COM3\r\n"
                        "Init=ATZ\r\n"));
    // Every LF in the updated file must follow a CR.
    for (size_t i = after.find('\n'); i != std::string::npos; i = after.find('\n', i + 1)) {
        ASSERT_EQ(after[i - 1], '\r') << "bare LF at " << i;
    }
}

TEST(IniDatabase, KeyMapKeepsControlBytesOfItsSequences) {
    TempDir dir;
    std::string path = dir.file("tvKeybrd.ini");
    writeFile(path, tvx::test::fixture("tvKeybrd.ini"));
    auto db = keyMap(path);
    ASSERT_EQ(PrepareIniDatabase(*db), 0);
    EXPECT_EQ(indexKeys(*db), (std::vector<std::string>{"VT100", "ANSI"}));
    auto r = record(*db, {});
    // ESC and DEL bytes inside values come back unchanged, and Key5 of VT100 is empty.
    ASSERT_EQ(GetIniRecord(*db, "vt100", r), 0);
    EXPECT_EQ(field(*db, r, 1), "112,14,\x1bOP");
    EXPECT_EQ(field(*db, r, 3), "38,14,\x1b[A");
    EXPECT_EQ(field(*db, r, 5), "");
    ASSERT_EQ(GetIniRecord(*db, "ANSI", r), 0);
    EXPECT_EQ(field(*db, r, 2), "8,12,\x7f");
}

TEST(IniDatabase, DamagedFilesGiveErrorsOrWorkNeverCrash) {
    struct Case {
        const char* what;
        std::string text;
        int32_t count;                 // records after preparing
        std::string keep = "[Index]";  // text that deleting every record must leave
    };
    // The count comes from the Index entries, not from _Entries: -5 still gives 1, A and a
    // collapse to one key across two Index sections, B=1 is no mark, and Defaults and index listed
    // as keys count as records; the length 39 keeps the embedded NUL bytes in the garbage text.
    const Case cases[] = {
        {"empty file", "", 0},
        {"no Index", "[Defaults]\r\n_Entries=2\r\n[A]\r\nNote=x\r\n", 0},
        {"no Defaults", "[Index]\r\nA=#\r\nB=#\r\n[A]\r\nNote=x\r\n", 2},
        {"count disagrees", "[Index]\nA=#\n[Defaults]\n_Entries=-5\n", 1},
        {"duplicates",
         "[Index]\nA=#\na=#\n[Index]\nB=#\n[Defaults]\n_Entries=3\n[A]\nNote=1\n"
         "[a]\nNote=2\nNote=3\n",
         2},
        {"not a mark", "[Index]\nA=#\nB=1\n[Defaults]\n_Entries=2\n", 1},
        {"reserved names listed", "[Index]\nDefaults=#\nindex=#\n[Defaults]\nNote=dflt\n", 2,
         "[Defaults]\nNote=dflt\n"},
        {"overlong",
         "[Index]\n" + std::string(300, 'K') + "=#\n[Defaults]\nNote=" + std::string(5000, 'v') +
             "\n_Entries=1\n[" + std::string(300, 'K') + "]\nNote=" + std::string(100000, 'n') +
             "\n",
         1},
        {"garbage",
         std::string("\x00\xff[Index\n=#\n\x01\x02=\x03\r\r\n[]\n=\n[Index]]]\nA=#\n", 39), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("hosts.ini");
        writeFile(path, c.text);
        auto db = hosts(path);
        // Every damaged file must still prepare.
        ASSERT_EQ(PrepareIniDatabase(*db), 0);
        EXPECT_EQ(NumIniRecs(*db), c.count);
        std::vector<std::string> keys;
        int32_t rc = GetIniIndexKeys(*db, keys);
        EXPECT_EQ(rc, c.count ? 0 : ecDatabaseEmpty);
        EXPECT_EQ(static_cast<int32_t>(keys.size()), c.count);
        auto r = record(*db, {});
        for (const auto& k : keys) {
            EXPECT_EQ(GetIniRecord(*db, k, r), 0);
            // Every listed record reads, and Note never exceeds its 30 bytes even when the file
            // holds 100000.
            EXPECT_LE(field(*db, r, 1).size(), 30u);
        }
        // The database keeps working: add, then delete everything listed.
        ASSERT_EQ(AddIniRecord(*db, record(*db, {"Fresh", "n", int32_t{1}})), 0);
        GetIniIndexKeys(*db, keys);
        // Deleting every listed key, reserved names included, must bring the count to 0, leave
        // _Entries=0 in the file and keep the keep text.
        for (const auto& k : keys) EXPECT_EQ(DelIniRecord(*db, k), 0) << k.substr(0, 20);
        EXPECT_EQ(NumIniRecs(*db), 0);
        auto reopened = hosts(path);
        ASSERT_EQ(PrepareIniDatabase(*reopened), 0);
        EXPECT_EQ(NumIniRecs(*reopened), 0);
        EXPECT_NE(readFile(path).find("_Entries=0"), std::string::npos);
        EXPECT_NE(readFile(path).find(c.keep), std::string::npos) << readFile(path);
    }

    // A folder where the file should be, and a missing folder.
    TempDir dir;
    // A folder given as the path fails on reading, with the OS text in lastError; a missing parent
    // folder fails when the new file is written.
    auto db = hosts(dir.path());
    EXPECT_EQ(PrepareIniDatabase(*db), ecIniRead);
    EXPECT_NE(db->lastError.find("Is a directory"), std::string::npos) << db->lastError;
    auto nowhere = hosts(dir.file("missing/hosts.ini"));
    EXPECT_EQ(PrepareIniDatabase(*nowhere), ecIniWrite);
    EXPECT_NE(nowhere->lastError.find("No such file or directory"), std::string::npos);
}

TEST(IniDatabase, FailedWritesKeepTheFileAndTheCount) {
    TempDir dir;
    std::string path = dir.file("hosts.ini");
    auto db = hosts(path);
    ASSERT_EQ(PrepareIniDatabase(*db), 0);
    ASSERT_EQ(AddIniRecord(*db, record(*db, {"Kept", "k", int32_t{1}})), 0);
    const std::string before = readFile(path);

    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    // On a read-only file, writes fail with the OS message, and neither the index nor the count
    // changes.
    EXPECT_EQ(AddIniRecord(*db, record(*db, {"New", "", int32_t{0}})), ecIniWrite);
    EXPECT_NE(db->lastError.find("Permission denied"), std::string::npos) << db->lastError;
    EXPECT_EQ(DelIniRecord(*db, "Kept"), ecIniWrite);
    EXPECT_EQ(NumIniRecs(*db), 1);
    EXPECT_FALSE(IniKeyExists(*db, "New"));
    EXPECT_TRUE(IniKeyExists(*db, "Kept"));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    {
        // The limit is the current size plus 10, less than the new record needs, so the write
        // fails and lastError says too large.
        tvx::test::FileSizeLimit limit(before.size() + 10);
        EXPECT_EQ(AddIniRecord(*db, record(*db, {"Big", std::string(30, 'b'), int32_t{0}})),
                  ecIniWrite);
    }
    EXPECT_NE(db->lastError.find("too large"), std::string::npos) << db->lastError;
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(NumIniRecs(*db), 1);
    // Only hosts.ini is in the folder, so the failed write left no other file behind.
    EXPECT_EQ(tvx::test::filesIn(dir.path()), 1u);
    // And once there is room again, the same record goes in.
    EXPECT_EQ(AddIniRecord(*db, record(*db, {"Big", std::string(30, 'b'), int32_t{0}})), 0);
    EXPECT_EQ(NumIniRecs(*db), 2);
}

TEST(IniDatabase, ChangesMadeByAnotherWriterAreSeen) {
    TempDir dir;
    std::string path = dir.file("hosts.ini");
    auto a = hosts(path);
    auto b = hosts(path);
    ASSERT_EQ(PrepareIniDatabase(*a), 0);
    ASSERT_EQ(PrepareIniDatabase(*b), 0);
    ASSERT_EQ(AddIniRecord(*a, record(*a, {"From A", "a", int32_t{1}})), 0);
    // b sees a's record without being prepared again, so each call reads the current file.
    EXPECT_TRUE(IniKeyExists(*b, "From A"));
    EXPECT_EQ(NumIniRecs(*b), 1);
    ASSERT_EQ(AddIniRecord(*b, record(*b, {"From B", "b", int32_t{2}})), 0);
    EXPECT_EQ(indexKeys(*a), (std::vector<std::string>{"From A", "From B"}));
    EXPECT_EQ(NumIniRecs(*a), 2);
    EXPECT_NE(readFile(path).find("_Entries=2"), std::string::npos);
}
