/*
 * Tests the profile reader and writer in two layers. ProfileModel parses text into sections and
 * keys that are looked up without regard to case or surrounding blanks, edits lines in place,
 * writes untouched lines back byte for byte, and refuses names or values that would damage the
 * file. ProfileFile holds a model for one path: refresh reads it, edit changes it, and then commit
 * writes it by temporary file and rename, or discard drops the edits. The one-shot calls resolve a
 * bare file name against the folder named by TARVEX_HOME. Some file tests change permissions and
 * run the step unprivileged so that those permissions are actually enforced.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "ini_test_util.h"

using namespace tvx::platform;
using tvx::test::TempDir;

namespace {

// A CRLF file that mixes a comment, a blank line, padded section and key names, quoted values, a
// value holding "=", a line with no "=", a commented-out key and a last line with no line end;
// each of these is checked below.
const std::string kWindowsText =
    "; written by hand\r\n"
    "[Index]\r\n"
    "Host One=#\r\n"
    "  host two =  #  \r\n"
    "\r\n"
    "[ defaults ]\r\n"
    "_Entries=2\r\n"
    "Note=\"  padded  \"\r\n"
    "Quoted='single'\r\n"
    "Equals=a=b\r\n"
    "not a key line\r\n"
    ";Commented=1\r\n"
    "[HOST ONE]\r\n"
    "Phone=555-0100\r\n"
    "Tries=-12 times";

}  // namespace

TEST(ProfileModel, ReadsAWindowsFileWithoutRegardToCaseOrBlanks) {
    ProfileModel m = ProfileModel::parse(kWindowsText);
    EXPECT_EQ(m.value("INDEX", "host one"), "#");
    EXPECT_EQ(m.value("index", "HOST TWO"), "#");
    EXPECT_EQ(m.value("Defaults", "_entries"), "2");
    EXPECT_EQ(m.value("Defaults", "Note"), "  padded  ");  // quotes keep the blanks
    EXPECT_EQ(m.value("Defaults", "Quoted"), "single");
    EXPECT_EQ(m.value("Defaults", "Equals"), "a=b");
    // A line without "=" and a line starting with ";" stay in the text but give no key.
    EXPECT_EQ(m.value("Defaults", "not a key line"), std::nullopt);
    EXPECT_EQ(m.value("Defaults", ";Commented"), std::nullopt);
    EXPECT_EQ(m.value("Host one", "tries"), "-12 times");  // last line without a line end
    EXPECT_EQ(m.value("Nowhere", "Phone"), std::nullopt);
    // Keys are reported in file order with their written spelling, trimmed of blanks, so "  host
    // two " is listed as "host two".
    EXPECT_EQ(m.keys("index"), (std::vector<std::string>{"Host One", "host two"}));
    EXPECT_EQ(m.keys("Defaults"),
              (std::vector<std::string>{"_Entries", "Note", "Quoted", "Equals"}));
    // The header "[ defaults ]" is listed as "defaults" because blanks inside the brackets are
    // trimmed.
    EXPECT_EQ(m.sections(), (std::vector<std::string>{"Index", "defaults", "HOST ONE"}));
    EXPECT_TRUE(m.hasSection("DEFAULTS"));
    EXPECT_TRUE(m.keys("missing").empty());
}

TEST(ProfileModel, WritesBackUnchangedLinesByteForByteAndNewLinesInTheFilesStyle) {
    ProfileModel m = ProfileModel::parse(kWindowsText);
    // An unedited model must reproduce the input exactly, including CRLF and the missing final
    // line end.
    EXPECT_EQ(m.serialize(), kWindowsText);

    ASSERT_TRUE(m.setValue("index", "HOST ONE", "changed"));  // replaced in place, spelling kept
    ASSERT_TRUE(m.setValue("Index", "Host Three", "#"));      // appended before the blank line
    ASSERT_TRUE(m.setValue("Host One", "Phone", "555-0199"));
    ASSERT_TRUE(m.setValue("New Section", "Key", "v"));  // after the unterminated last line
    // Deleting a key removes its whole line, and the lines around it keep their bytes.
    m.deleteKey("DEFAULTS", "quoted");
    // New lines copy the file's CRLF style, and the unterminated "Tries" line gains a CRLF before
    // the new section is appended after it.
    EXPECT_EQ(m.serialize(),
              "; written by hand\r\n"
              "[Index]\r\n"
              "Host One=changed\r\n"
              "  host two =  #  \r\n"
              "Host Three=#\r\n"
              "\r\n"
              "[ defaults ]\r\n"
              "_Entries=2\r\n"
              "Note=\"  padded  \"\r\n"
              "Equals=a=b\r\n"
              "not a key line\r\n"
              ";Commented=1\r\n"
              "[HOST ONE]\r\n"
              "Phone=555-0199\r\n"
              "Tries=-12 times\r\n"
              "[New Section]\r\n"
              "Key=v\r\n");

    // Matching is case-insensitive, so "host one" removes the "[HOST ONE]" header together with
    // all of its lines.
    m.deleteSection("host one");
    EXPECT_FALSE(m.hasSection("Host One"));
    ProfileModel again = ProfileModel::parse(m.serialize());
    EXPECT_EQ(again.sections(), (std::vector<std::string>{"Index", "defaults", "New Section"}));
    // A section made again after its deletion goes to the end of the file.
    ASSERT_TRUE(m.setValue("Host One", "Phone", "1"));
    EXPECT_EQ(m.sections().back(), "Host One");
}

TEST(ProfileModel, NewFileUsesLfAndKeepsAByteOrderMark) {
    // An empty input has no line end to copy, so new lines use LF.
    ProfileModel m = ProfileModel::parse("");
    ASSERT_TRUE(m.setValue("Index", "None", "None"));
    // Deleting the only key leaves the "[Index]" header in place, so the section still exists.
    m.deleteKey("Index", "None");
    ASSERT_TRUE(m.setValue("Defaults", "_Entries", "0"));
    EXPECT_EQ(m.serialize(), "[Index]\n[Defaults]\n_Entries=0\n");

    // The UTF-8 byte order mark does not hide the first header from the reader, and it is kept on
    // output.
    ProfileModel bom = ProfileModel::parse("\xEF\xBB\xBF[Index]\nA=#\n");
    EXPECT_EQ(bom.value("Index", "A"), "#");
    EXPECT_EQ(bom.serialize(), "\xEF\xBB\xBF[Index]\nA=#\n");
}

TEST(ProfileModel, DuplicateSectionsAndKeysActMergedAndGoAwayWhole) {
    const std::string text =
        "[Rec]\nA=first\nA=second\n[Other]\nX=1\n[rec]\nA=third\nB=only here\n";
    ProfileModel m = ProfileModel::parse(text);
    // With duplicates, the first occurrence wins on read; "B" exists only in the second "[rec]"
    // copy, yet it still reads under "Rec".
    EXPECT_EQ(m.value("Rec", "A"), "first");
    EXPECT_EQ(m.value("Rec", "B"), "only here");
    EXPECT_EQ(m.keys("Rec"), (std::vector<std::string>{"A", "B"}));
    // The second copy adds no section name of its own.
    EXPECT_EQ(m.sections(), (std::vector<std::string>{"Rec", "Other"}));

    ASSERT_TRUE(m.setValue("REC", "b", "changed"));  // where it is, in the second copy
    EXPECT_EQ(m.value("Rec", "B"), "changed");
    m.deleteKey("Rec", "a");  // every copy, so no older value shows through
    EXPECT_EQ(m.value("Rec", "A"), std::nullopt);
    // Both "A" lines of the first copy and the one in the second copy are gone, while the emptied
    // "[Rec]" header stays.
    EXPECT_EQ(m.serialize(), "[Rec]\n[Other]\nX=1\n[rec]\nB=changed\n");
    m.deleteSection("REC");
    // deleteSection removes every copy of the section, headers included.
    EXPECT_EQ(m.serialize(), "[Other]\nX=1\n");
}

// These values need quoting on write, since the reader trims blanks and strips outer quotes; the
// list includes leading or trailing blanks, quote characters and control bytes, and each must
// survive a serialize and parse round trip unchanged.
TEST(ProfileModel, EveryStorableValueReadsBackAsWritten) {
    const std::string values[] = {
        "",      "#",      "plain",        " lead",     "trail ",  "\tTab\t",
        "\"q\"", "'s'",    "\"",           "\"open",    "a=b=c",   "; not a comment",
        "[x]",   "\x1bOP", "\x7f\x01\x02", "\xE9t\xE9", "\" x \"", "ATZ&C1 ",
    };
    for (const auto& v : values) {
        // Each value replaces the existing "K=old" line rather than adding a new key.
        ProfileModel m = ProfileModel::parse("[S]\r\nK=old\r\n");
        ASSERT_TRUE(m.setValue("S", "K", v)) << v;
        ProfileModel back = ProfileModel::parse(m.serialize());
        EXPECT_EQ(back.value("S", "K"), v) << "[" << v << "] written as " << m.serialize();
    }
}

TEST(ProfileModel, RefusesNamesAndValuesThatWouldDamageTheFile) {
    struct Case {
        std::string section, key, value;
    };
    // The cases cover "]" in a section name, empty names, blanks at the edge of a name (a read
    // would trim them away), line breaks, "=" in a key, a key starting with "[" or ";", and CR, LF
    // or NUL in a value.
    const Case cases[] = {
        {"A]B", "K", "v"},
        {"", "K", "v"},
        {" S", "K", "v"},
        {"S ", "K", "v"},
        {"Line\nBreak", "K", "v"},
        {"S", "K=1", "v"},
        {"S", "", "v"},
        {"S", "[K", "v"},
        {"S", ";K", "v"},
        {"S", " K", "v"},
        {"S", "K\r", "v"},
        {"S", "K", "two\r\nlines"},
        {"S", "K", "cr\ronly"},
        {"S", "K", std::string("n\0ul", 4)},
    };
    const std::string text = "[S]\nK=kept\n";
    for (const auto& c : cases) {
        ProfileModel m = ProfileModel::parse(text);
        EXPECT_FALSE(m.setValue(c.section, c.key, c.value)) << c.section << "/" << c.key;
        // A refused setValue must leave the model exactly as it was parsed.
        EXPECT_EQ(m.serialize(), text);
    }
    EXPECT_TRUE(isStorableSectionName("Host = one"));  // "=" is harmless in a section name
    EXPECT_TRUE(isStorableKeyName("a]b"));             // and "]" in a key
}

TEST(ProfileModel, IntegerIsTheLeadingDecimalNumber) {
    // Leading blanks are skipped, a sign is accepted, anything after the digits is ignored, and no
    // digits gives 0. Out-of-range numbers clamp, so "99999999999" gives 2147483647.
    const std::pair<std::string, int32_t> cases[] = {
        {"364", 364},
        {"  -12 tries", -12},
        {"+7", 7},
        {"x12", 0},
        {"", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"12.5", 12},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(profileInteger(text), n) << text;
}

TEST(ProfileFile, WritesAtomicallyAndSeesChangesMadeByOthers) {
    TempDir dir;
    std::string path = dir.file("Phone.ini");
    ProfileFile f(path);
    // Refreshing a missing file succeeds with an empty model, and exists() then reports false.
    ASSERT_TRUE(f.refresh());
    EXPECT_FALSE(f.exists());
    ASSERT_TRUE(f.edit().setValue("Index", "A", "#"));
    ASSERT_TRUE(f.commit());
    EXPECT_TRUE(f.exists());
    EXPECT_EQ(tvx::test::readFile(path), "[Index]\nA=#\n");
    // The commit writes a temporary file and renames it over the path, so only the profile
    // remains.
    EXPECT_EQ(tvx::test::filesIn(dir.path()), 1u);  // no temporary file left behind

    // Nothing changed on disk: no re-parse.
    uint64_t gen = f.generation();
    ASSERT_TRUE(f.refresh());
    // An unchanged file on disk leaves the generation counter where it was.
    EXPECT_EQ(f.generation(), gen);

    // Another writer (here: the one-shot call) replaces the file; the next read sees it.
    ASSERT_TRUE(writeProfileString(path, "Index", "B", "#"));
    ASSERT_TRUE(f.refresh());
    // The one-shot write replaced the file, so refresh parses it again and raises the generation.
    EXPECT_GT(f.generation(), gen);
    EXPECT_EQ(f.model().value("Index", "B"), "#");

    // Edits not committed are dropped by discard.
    ASSERT_TRUE(f.edit().setValue("Index", "C", "#"));
    // discard returns the model to what was last read from disk.
    f.discard();
    EXPECT_EQ(f.model().value("Index", "C"), std::nullopt);

    // Permissions of an existing file survive the rename.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(f.refresh());
    ASSERT_TRUE(f.edit().setValue("Index", "C", "#"));
    ASSERT_TRUE(f.commit());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The write replaces the link's target and keeps both its CRLF style and the link itself.
TEST(ProfileFile, WritesThroughASymbolicLink) {
    TempDir dir;
    tvx::test::writeFile(dir.file("real.ini"), "[S]\r\nK=1\r\n");
    ASSERT_EQ(::symlink("real.ini", dir.file("link.ini").c_str()), 0);
    ASSERT_TRUE(writeProfileString(dir.file("link.ini"), "S", "K", "2"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tvx::test::readFile(dir.file("real.ini")), "[S]\r\nK=2\r\n");
}

TEST(ProfileFile, AFailedWriteLeavesTheOldFileWholeAndSaysWhy) {
    TempDir dir;
    const std::string before = "[Index]\r\nA=#\r\n[A]\r\nPhone=1\r\n";
    std::string path = dir.file("Phone.ini");

    // Read-only file: refused even though the folder would allow the rename.
    tvx::test::writeFile(path, before);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ProfileFile ro(path);
    ASSERT_TRUE(ro.refresh());
    ASSERT_TRUE(ro.edit().setValue("A", "Phone", "2"));
    // The commit fails with EACCES, errorText includes the system message, and the model is read
    // again, so it shows "1" and not the lost edit.
    EXPECT_FALSE(ro.commit());
    EXPECT_EQ(ro.lastErrno(), EACCES);
    EXPECT_NE(ro.errorText().find("Permission denied"), std::string::npos) << ro.errorText();
    EXPECT_EQ(ro.model().value("A", "Phone"), "1");  // the model was read again
    EXPECT_EQ(tvx::test::readFile(path), before);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    // A write that runs out of room (as on a full disk).
    {
        ProfileFile f(path);
        ASSERT_TRUE(f.refresh());
        ASSERT_TRUE(f.edit().setValue("A", "Phone", std::string(4096, '9')));
        // The 1024-byte limit makes writing the 4096-character value fail with EFBIG, and neither
        // the old file nor a leftover temporary file is affected.
        tvx::test::FileSizeLimit limit(1024);
        EXPECT_FALSE(f.commit());
        EXPECT_EQ(f.lastErrno(), EFBIG);
    }
    EXPECT_EQ(tvx::test::readFile(path), before);
    EXPECT_EQ(tvx::test::filesIn(dir.path()), 1u);

    // Read-only folder: the file may be written, but no temporary file can be made.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The lambda returns 0 when every step behaves, and 1, 2 or 3 to say which step did not.
    int rc = tvx::test::runUnprivileged([&] {
        ProfileFile f(path);
        if (!f.refresh()) return 1;
        f.edit().setValue("A", "Phone", "3");
        if (f.commit()) return 2;
        return f.lastErrno() == EACCES ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tvx::test::readFile(path), before);
    EXPECT_EQ(tvx::test::filesIn(dir.path()), 1u);
}

TEST(ProfileFile, AFileThatCannotBeReadIsNeverWrittenOver) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.file("Phone.ini");
    tvx::test::writeFile(path, "[Index]\nA=#\n");
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);  // writable, not readable
    int rc = tvx::test::runUnprivileged([&] {
        ProfileFile f(path);
        // Refresh must fail with EACCES, and the later commit must fail too, so contents that were
        // never read are not replaced by a model that lacks them.
        if (f.refresh()) return 1;
        if (f.lastErrno() != EACCES) return 2;
        f.edit().setValue("Index", "B", "#");
        return f.commit() ? 3 : 0;
    });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(tvx::test::readFile(path), "[Index]\nA=#\n");

    // A folder under the name is an error, not an empty profile.
    ProfileFile d(dir.path());
    // A folder at the path makes refresh fail with EISDIR.
    EXPECT_FALSE(d.refresh());
    EXPECT_EQ(d.lastErrno(), EISDIR);
}

TEST(ProfileFile, OneShotCallsUseTheProgramFolderForABareName) {
    TempDir dir;
    ::setenv("TARVEX_HOME", dir.path().c_str(), 1);
    // A bare name is placed in the TARVEX_HOME folder, while a name with a path part is used as
    // given.
    EXPECT_EQ(profilePath("tvKeybrd.ini"), dir.file("tvKeybrd.ini"));
    EXPECT_EQ(profilePath("./x.ini"), "./x.ini");
    ASSERT_TRUE(writeProfileString("tvKeybrd.ini", "Index", "VT100", "#"));
    ASSERT_TRUE(writeProfileString("tvKeybrd.ini", "VT100", "Key1", "112,14,\x1bOP"));
    ASSERT_TRUE(writeProfileString("tvKeybrd.ini", "VT100", "Key2", "36"));
    // Lookups ignore case, and the given default is returned only when the key is missing.
    EXPECT_EQ(getProfileString("tvKeybrd.ini", "vt100", "KEY1", "none"), "112,14,\x1bOP");
    EXPECT_EQ(getProfileString("tvKeybrd.ini", "vt100", "Key9", "none"), "none");
    EXPECT_EQ(getProfileInt("tvKeybrd.ini", "VT100", "Key2", 5), 36);
    EXPECT_EQ(getProfileInt("tvKeybrd.ini", "VT100", "Key9", 5), 5);
    EXPECT_EQ(getProfileKeys("tvKeybrd.ini", "VT100"), (std::vector<std::string>{"Key1", "Key2"}));
    // Passing std::nullopt as the value deletes the key.
    ASSERT_TRUE(writeProfileString("tvKeybrd.ini", "VT100", "Key1", std::nullopt));
    ASSERT_TRUE(deleteProfileSection("tvKeybrd.ini", "Index"));
    EXPECT_EQ(getProfileSections("tvKeybrd.ini"), (std::vector<std::string>{"VT100"}));
    // The file was created by these calls, so it uses LF.
    EXPECT_EQ(tvx::test::readFile(dir.file("tvKeybrd.ini")), "[VT100]\nKey2=36\n");
    // The one-shot write refuses "=" in a key just as setValue does.
    EXPECT_FALSE(writeProfileString("tvKeybrd.ini", "VT100", "Bad=Key", "1"));
    ::unsetenv("TARVEX_HOME");
}
