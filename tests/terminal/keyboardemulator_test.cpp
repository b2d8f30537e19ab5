// The keyboard emulator without a display: key entries as the map file holds
// them, the lookup over tables of keys and masks, and the component over real
// key map files (missing, empty, damaged, lacking a table, malformed).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/engine_fixture.h"
#include "engine/exceptions.h"
#include "terminal/keyboardemulator.h"

using namespace tvx;
using namespace tvx::terminal;
using tvx::test::TempDir;

namespace {

const std::string ESC = "\x1b";
// The longest sequence: twenty bytes with control characters among them.
const std::string kTwenty = ESC + "[24;2~" + ESC + "[1;5A" + "\x01\x02\x03\x7f" + ESC + "OP";

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A key map file with these records, each a list of Key field values.
std::string keyMapText(const std::vector<std::pair<std::string, std::vector<std::string>>>& recs) {
    std::string t = "[Index]\n";
    for (const auto& r : recs) t += r.first + "=#\n";
    t += "\n[Defaults]\n_Entries=" + std::to_string(recs.size()) + "\n\n";
    for (const auto& r : recs) {
        t += "[" + r.first + "]\nEMULATOR=" + r.first + "\n";
        for (size_t n = 0; n < r.second.size(); ++n)
            t += "Key" + std::to_string(n + 1) + "=" + r.second[n] + "\n";
        t += "\n";
    }
    return t;
}

// The key record the window fills in before the call.
KeyRecord press(uint16_t mods) {
    KeyRecord r;
    if (mods & kmShift) r.keyState[vkShift] = kKeyDownBit;
    if (mods & kmCtrl) r.keyState[vkControl] = kKeyDownBit;
    if (mods & kmAlt) r.keyState[vkMenu] = kKeyDownBit;
    return r;
}

// What a key sends through the emulator's hook; "-" when nothing is mapped.
std::string sent(TTvxCustomKeyboardEmulator& k, uint16_t vk, uint16_t mods = 0) {
    KeyRecord r = press(mods);
    TTvxCustomKeyboardEmulator::hook(&k, vk, r);
    return r.found ? r.mapped : "-";
}

}  // namespace

TEST(KeyEntry, FieldsParseAsTheMapWritesThem) {
    const std::string& twenty = kTwenty;
    ASSERT_EQ(twenty.size(), 20u);
    struct Case {
        std::string value;
        KeyMapEntry entry;
    } cases[] = {
        {"", {}},
        {"no comma at all", {}},
        {"112,14," + ESC + "OP", {112, 14, ESC + "OP"}},
        // One comma: everything after it is the sequence, the mask 0.
        {"112," + ESC + "OP", {112, 0, ESC + "OP"}},
        {"38,,x", {38, 0, "x"}},
        {"38,14,", {38, 14, ""}},
        {"38,14,a,b", {38, 14, "a,b"}},
        {"123,6," + twenty, {123, 6, twenty}},
        {"123,6," + twenty + "cut", {123, 6, twenty}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseKeyEntry(c.value), c.entry);
        if (!c.entry.sequence.empty()) {
            EXPECT_EQ(parseKeyEntry(formatKeyEntry(c.entry)), c.entry);
        }
    }
    for (const char* bad : {"x1,14,a", "38,1 4,a", "38,-1,a", ",14,a", "70000,14,a"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseKeyEntry(bad), EConvertError);
    }
}

TEST(KeyLookup, MasksExtendedAndAllKeysRules) {
    KeyMap map;
    const std::vector<std::string> fields = {
        "38,14,up",     "38,6,shift-up", "38,12,ctrl-up", "38,10,alt-up", "38,4,ctrl-shift-up",
        "112,14,f1",    "65,14,a",       "65,12,ctrl-a",  "49,14,one",    "13,14,enter",
        "45,14,insert", "46,14,first",   "46,14,second",  "9,0,never",    "16,14,shift",
        "17,14,ctrl",   "18,14,alt",     "20,14,caps",    "144,14,num",   "96,14,keypad0",
    };
    for (size_t n = 0; n < fields.size(); ++n) map.keys[n] = parseKeyEntry(fields[n]);

    struct Case {
        uint16_t vk, mods;
        bool all, extended;
        const char* mapped;  // nullptr: not found
        uint16_t mask;
    } cases[] = {
        {38, 0, false, true, "up", 14},
        {38, kmShift, false, true, "shift-up", 6},
        {38, kmCtrl, false, true, "ctrl-up", 12},
        {38, kmAlt, false, true, "alt-up", 10},
        {38, kmCtrl | kmShift, false, true, "ctrl-shift-up", 4},
        {38, kmCtrl | kmShift | kmAlt, false, true, nullptr, 0},
        // Cursor and function keys only with process-extended.
        {38, 0, true, false, nullptr, 14},
        {112, 0, false, true, "f1", 14},
        {112, 0, true, false, nullptr, 14},
        // Letters and digits only with process-all.
        {65, 0, false, true, nullptr, 14},
        {65, 0, true, false, "a", 14},
        {65, kmCtrl, true, false, "ctrl-a", 12},
        {49, 0, true, false, "one", 14},
        // Everything else is always looked up.
        {13, 0, false, false, "enter", 14},
        {45, 0, false, false, "insert", 14},
        {96, 0, false, false, "keypad0", 14},
        // The highest-numbered match wins; a mask of 0 never applies.
        {46, 0, false, false, "second", 14},
        {9, kmCtrl | kmShift | kmAlt, false, false, nullptr, 0},
        // Modifier and lock keys are never looked up.
        {16, 0, true, true, nullptr, 0},
        {17, 0, true, true, nullptr, 0},
        {18, 0, true, true, nullptr, 0},
        {20, 0, true, true, nullptr, 0},
        {144, 0, true, true, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.vk) + " mods " + std::to_string(c.mods));
        map.processAllKeys = c.all;
        map.processExtended = c.extended;
        KeyRecord r = press(c.mods);
        lookupKey(map, c.vk, r);
        EXPECT_EQ(r.found, c.mapped != nullptr);
        if (c.mapped) {
            EXPECT_EQ(r.mapped, c.mapped);
        }
        if (c.mask) {
            EXPECT_EQ(r.modifiers, c.mask);
        }
    }
    KeyRecord r = press(0);
    lookupKey(map, 112, r);
    EXPECT_TRUE(r.extended);
    lookupKey(map, 13, r);
    EXPECT_FALSE(r.extended);
}

TEST(KeyboardEmulator, EnablingReadsTheNamesAndTheFirstTable) {
    TempDir dir;
    const std::string file = dir.file("keys.ini");
    writeFile(file, keyMapText({{"ANSI", {"38,14," + ESC + "[A", "123,6," + kTwenty}},
                                {"VT52", {"38,14," + ESC + "A", "112,14," + ESC + "P"}},
                                {"VT100", {"38,14," + ESC + "[A", "112,14," + ESC + "OP"}}}));
    TTvxKeyboardEmulator k;
    EXPECT_EQ(k.MapFileName(), "TVKEYBRD.INI");
    EXPECT_FALSE(k.Enabled());
    EXPECT_EQ(sent(k, 13), "-") << "disabled: every key sends its character";
    k.SetProcessExtended(true);  // set before enabling, used once enabled
    k.SetMapFileName(file);
    k.SetEnabled(true);
    EXPECT_TRUE(k.Enabled());
    EXPECT_EQ(k.EmulatorNames(), (std::vector<std::string>{"ANSI", "VT52", "VT100"}));
    EXPECT_EQ(k.EmulatorType(), "ANSI");
    EXPECT_EQ(sent(k, 38), ESC + "[A");
    EXPECT_EQ(sent(k, 123, kmShift), kTwenty) << "the whole sequence comes through the file";
    k.SetEmulatorType("VT52");
    EXPECT_EQ(sent(k, 38), ESC + "A");
    EXPECT_EQ(sent(k, 112), ESC + "P");
    k.SetProcessExtended(false);
    EXPECT_EQ(sent(k, 112), "-") << "F1 needs process-extended";
    k.SetProcessExtended(true);

    // A table the map lacks: the error, and the table in use stays.
    try {
        k.SetEmulatorType("VT220");
        ADD_FAILURE() << "no error";
    } catch (const ERecordNotFound& e) {
        EXPECT_EQ(e.ErrorCode, -7008);
    }
    EXPECT_EQ(k.EmulatorType(), "VT52");
    EXPECT_EQ(sent(k, 38), ESC + "A");

    // Disabling drops the table; the hook then maps nothing.
    k.SetEnabled(false);
    EXPECT_FALSE(k.Enabled());
    EXPECT_TRUE(k.EmulatorNames().empty());
    EXPECT_EQ(k.EmulatorType(), "");
    EXPECT_EQ(sent(k, 38), "-");
}

TEST(KeyboardEmulator, MissingEmptyDamagedAndMalformedMaps) {
    TempDir dir;
    {
        // Missing: created empty, nothing mapped, any table is missing.
        TTvxKeyboardEmulator k;
        k.SetMapFileName(dir.file("new.ini"));
        k.SetProcessExtended(true);
        k.SetEnabled(true);
        EXPECT_TRUE(k.Enabled());
        EXPECT_NE(readFile(dir.file("new.ini")).find("[Index]"), std::string::npos);
        EXPECT_EQ(sent(k, 38), "-");
        EXPECT_THROW(k.SetEmulatorType("ANSI"), ERecordNotFound);
    }
    {
        // Damaged: bytes that are no INI file at all.
        writeFile(dir.file("damaged.ini"), std::string("\x00\x01\xff garbage [[[\n=\n", 17));
        TTvxKeyboardEmulator k;
        k.SetMapFileName(dir.file("damaged.ini"));
        k.SetEnabled(true);
        EXPECT_THROW(k.SetEmulatorType("ANSI"), ERecordNotFound);
        EXPECT_EQ(sent(k, 13), "-");
    }
    {
        // A folder in the way: the map cannot be opened, the emulator stays off.
        TTvxKeyboardEmulator k;
        k.SetMapFileName(dir.file("no/such/folder/keys.ini"));
        EXPECT_THROW(k.SetEnabled(true), ETvxException);
        EXPECT_FALSE(k.Enabled());
    }
    {
        // One record: enabled without choosing it, until it is set.
        writeFile(dir.file("one.ini"), keyMapText({{"VT100", {"13,14,enter"}}}));
        TTvxKeyboardEmulator k;
        k.SetEmulatorType("VT100");
        k.SetMapFileName(dir.file("one.ini"));
        k.SetEnabled(true);
        EXPECT_TRUE(k.EmulatorNames().empty());
        EXPECT_EQ(k.EmulatorType(), "VT100");
        EXPECT_EQ(sent(k, 13), "-");
        k.SetEmulatorType("VT100");
        EXPECT_EQ(sent(k, 13), "enter");
    }
    {
        // A malformed number raises the conversion error; the old table stays.
        writeFile(dir.file("bad.ini"),
                  keyMapText({{"A", {"13,14,a"}}, {"B", {"13,14,b", "1x3,14,c"}}}));
        TTvxKeyboardEmulator k;
        k.SetMapFileName(dir.file("bad.ini"));
        k.SetEnabled(true);
        EXPECT_THROW(k.SetEmulatorType("B"), EConvertError);
        EXPECT_EQ(k.EmulatorType(), "A");
        EXPECT_EQ(sent(k, 13), "a");
    }
}

TEST(KeyboardEmulator, ANewFileNameWhileEnabledOpensThatMap) {
    TempDir dir;
    writeFile(dir.file("one.ini"), keyMapText({{"X", {"13,14,one"}}, {"Y", {"13,14,y"}}}));
    writeFile(dir.file("two.ini"), keyMapText({{"X", {"13,14,two"}}, {"Z", {"13,14,z"}}}));
    TTvxKeyboardEmulator k;
    k.SetMapFileName(dir.file("one.ini"));
    k.SetEnabled(true);
    EXPECT_EQ(sent(k, 13), "one");
    k.SetMapFileName(dir.file("two.ini"));
    EXPECT_TRUE(k.Enabled());
    EXPECT_EQ(k.EmulatorNames(), (std::vector<std::string>{"X", "Z"}));
    EXPECT_EQ(sent(k, 13), "two");
}
