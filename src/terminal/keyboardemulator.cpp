// The keyboard emulator. Threads: see the header (none of its own).
#include "terminal/keyboardemulator.h"

#include <algorithm>
#include <charconv>

#include "engine/errors.h"
#include "engine/exceptions.h"

namespace tvx::terminal {

namespace {

constexpr uint16_t vkFirstDigit = '0';
constexpr uint16_t vkLastDigit = '9';
constexpr uint16_t vkFirstLetter = 'A';
constexpr uint16_t vkLastLetter = 'Z';

// Turns a negative result code from the INI database calls into the exception that raiseForCode
// raises for it; zero and positive results pass through, so each call can be wrapped without
// testing its value.
void check(int32_t code) {
    if (code < 0) raiseForCode(code);
}

// The whole text must be one decimal number from 0 to 65535: "38" gives 38, while "", "3a", "-1",
// " 38" and "70000" all raise EConvertError. The message names both the bad field and the full
// entry value. from_chars stops at the first non-digit, so the end check is what rejects trailing
// text.
uint16_t decimalField(std::string_view text, std::string_view value) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 0xFFFF)
        throw EConvertError("'" + std::string(text) + "' is not a valid number in the key entry '" +
                            std::string(value) + "'");
    return uint16_t(v);
}

// Shift, Ctrl, Alt, Caps Lock and Num Lock: lookupKey returns for these before it records the key
// or the modifiers in the record.
bool isNeverLookedUp(uint16_t k) {
    return k == vkShift || k == vkControl || k == vkMenu || k == vkCapital || k == vkNumLock;
}

// Page, cursor and F1 to F12 keys count as extended; they reach the table only while
// processExtended is set.
bool isExtendedKey(uint16_t k) {
    return (k >= vkPrior && k <= vkDown) || (k >= vkF1 && k <= vkF12);
}

// Digit and letter keys are tested by their character codes; they reach the table only while
// processAllKeys is set.
bool isDigitOrLetter(uint16_t k) {
    return (k >= vkFirstDigit && k <= vkLastDigit) || (k >= vkFirstLetter && k <= vkLastLetter);
}

}  // namespace

// Splits at the first two commas; any later commas stay in the sequence. "38,14,abc" gives key 38,
// mask 14 and "abc". "38,abc" gives mask 0, which lookupKey never matches. Text with no comma
// gives an all-zero entry. The sequence is cut to kMaxMappedSequence bytes in both forms.
KeyMapEntry parseKeyEntry(std::string_view value) {
    KeyMapEntry e;
    size_t first = value.find(',');
    if (first == std::string_view::npos) return e;
    e.virtualKey = decimalField(value.substr(0, first), value);
    std::string_view rest = value.substr(first + 1);
    size_t second = rest.find(',');
    if (second == std::string_view::npos) {
        e.sequence = std::string(rest.substr(0, kMaxMappedSequence));
        return e;
    }
    // An empty mask (two commas in a row) leaves 0.
    if (second > 0) e.mask = decimalField(rest.substr(0, second), value);
    e.sequence = std::string(rest.substr(second + 1, kMaxMappedSequence));
    return e;
}

// The mask is always written. A two-field entry therefore comes back as "38,0,abc", which parses
// to the same key, mask 0 and sequence.
std::string formatKeyEntry(const KeyMapEntry& e) {
    return std::to_string(e.virtualKey) + "," + std::to_string(e.mask) + "," + e.sequence;
}

// Each modifier whose state byte lacks kKeyDownBit adds its "up" bit. With nothing held the mask
// is 14 (kmaskPlain); with only Ctrl held it is 12; with Ctrl and Shift held it is 4.
uint16_t modifierMask(const std::array<uint8_t, 256>& keyState) {
    uint16_t m = 0;
    if (!(keyState[vkControl] & kKeyDownBit)) m |= kmaskNoCtrl;
    if (!(keyState[vkMenu] & kKeyDownBit)) m |= kmaskNoAlt;
    if (!(keyState[vkShift] & kKeyDownBit)) m |= kmaskNoShift;
    return m;
}

// found and extended are cleared first, so a key that returns early never reports the previous
// key's result.
void lookupKey(const KeyMap& map, uint16_t k, KeyRecord& r) {
    r.found = false;
    r.extended = false;
    if (isNeverLookedUp(k)) return;
    r.virtualKey = k;
    r.modifiers = modifierMask(r.keyState);
    // extended is set even when processExtended stops the lookup, so the caller can still tell the
    // key apart.
    if (isExtendedKey(k)) {
        r.extended = true;
        if (!map.processExtended) return;
    }
    if (isDigitOrLetter(k) && !map.processAllKeys) return;
    // Later entries overwrite earlier ones: the highest-numbered match wins.
    for (const KeyMapEntry& e : map.keys) {
        // The match needs the exact mask. Shift+Up needs an entry with mask 6 (Ctrl and Alt up),
        // and a mask of 0 can never match.
        if (e.virtualKey == k && e.mask == r.modifiers && e.mask != 0) {
            r.found = true;
            r.mapped = e.sequence;
        }
    }
}

// ---- The component ----

TTvxCustomKeyboardEmulator::~TTvxCustomKeyboardEmulator() {
    // close releases the database and drops the table, so a destroyed emulator keeps no map open.
    close();
}

// If open throws, map_ stays null and Enabled() stays false.
void TTvxCustomKeyboardEmulator::SetEnabled(bool on) {
    if (on == Enabled()) return;
    if (on)
        open();
    else
        close();
}

// The map is built in a local pointer and moved into map_ only after every database call has
// succeeded. On failure the catch releases the half-made database and rethrows, so the emulator
// stays disabled.
void TTvxCustomKeyboardEmulator::open() {
    auto map = std::make_unique<KeyMap>();
    try {
        check(InitIniDatabase(map->db, mapFileName_));
        check(AddIniDBStringField(*map->db, kKeyMapIndexField, kKeyMapNameLength, true));
        for (int32_t n = 1; n <= kKeyMapEntries; ++n)
            check(AddIniDBStringField(*map->db, kKeyMapKeyField + std::to_string(n),
                                      kKeyMapFieldLength, false));
        // Without a defaults record: a missing map is created empty.
        check(PrepareIniDatabase(*map->db));
    } catch (...) {
        DoneIniDatabase(map->db);
        throw;
    }
    map->processAllKeys = processAllKeys_;
    map->processExtended = processExtended_;
    map_ = std::move(map);
    names_.clear();
    // Names are read, and the first of them loaded, only when the database reports more than one
    // record. Otherwise names_ stays empty, no table is loaded, and every key entry stays zero and
    // never matches.
    if (NumIniRecs(*map_->db) > 1) {
        std::vector<std::string> keys;
        check(GetIniIndexKeys(*map_->db, keys));
        size_t used = 0;
        for (const std::string& k : keys) {
            // The names as NUL-separated text fit in kKeyMapNamesLength.
            if (used + k.size() + 1 > kKeyMapNamesLength) break;
            used += k.size() + 1;
            names_.push_back(k);
        }
        if (!names_.empty()) SetEmulatorType(names_.front());
    }
}

// The chosen emulation name is forgotten too, so a later open starts again from the map's first
// name.
void TTvxCustomKeyboardEmulator::close() {
    if (map_) DoneIniDatabase(map_->db);
    map_.reset();
    names_.clear();
    emulatorType_.clear();
}

// While enabled, the new file is opened at once. If that open throws, the emulator is left
// disabled and keeps the new name.
void TTvxCustomKeyboardEmulator::SetMapFileName(const std::string& name) {
    if (name == mapFileName_) return;
    mapFileName_ = name;
    if (Enabled()) {
        close();
        open();
    }
}

void TTvxCustomKeyboardEmulator::SetEmulatorType(const std::string& name) {
    // The same name loads again when the open map holds another table (a
    // single-record map enables without choosing its record).
    if (name == emulatorType_ && (!map_ || map_->emulation == name)) return;
    // loadTable runs before the name is stored, so if it throws, emulatorType_ keeps its old
    // value.
    if (map_) loadTable(name);
    emulatorType_ = name;
}

// The record is read by its index name into a buffer of the database's record size. Field 0 is the
// index, and fields 1 to 100 hold Key1 to Key100, which is why each key is read from field n + 1.
void TTvxCustomKeyboardEmulator::loadTable(const std::string& name) {
    IniDatabase& db = *map_->db;
    std::vector<uint8_t> record(size_t(db.recordSize));
    check(GetIniRecord(db, name, record));
    std::array<KeyMapEntry, kKeyMapEntries> keys{};
    for (int32_t n = 0; n < kKeyMapEntries; ++n) {
        size_t field = size_t(n) + 1;
        std::string value = iniGetString(record, iniFieldOffset(db, field), db.fields[field].size);
        keys[size_t(n)] = parseKeyEntry(value);
    }
    // Only a table read whole replaces the one in use.
    map_->keys = std::move(keys);
    // The stored name is cut to the index field's length of kKeyMapNameLength characters.
    map_->emulation = name.substr(0, size_t(kKeyMapNameLength));
}

// The flag is kept in the component so that a later open copies it into the new map. It is also
// set on the live map so that it takes effect on the next key.
void TTvxCustomKeyboardEmulator::SetProcessAllKeys(bool on) {
    processAllKeys_ = on;
    if (map_) map_->processAllKeys = on;
}

void TTvxCustomKeyboardEmulator::SetProcessExtended(bool on) {
    processExtended_ = on;
    if (map_) map_->processExtended = on;
}

// With no context or no open map, the record is reset and keeps only the key, so found is false
// and no sequence is sent.
void TTvxCustomKeyboardEmulator::hook(void* context, uint16_t virtualKey, KeyRecord& r) {
    auto* self = static_cast<TTvxCustomKeyboardEmulator*>(context);
    if (!self || !self->map_) {
        r = KeyRecord{};
        r.virtualKey = virtualKey;
        return;
    }
    lookupKey(*self->map_, virtualKey, r);
}

}  // namespace tvx::terminal
