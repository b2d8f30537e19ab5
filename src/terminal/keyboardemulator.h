// The keyboard emulator: turns a key press into the bytes an emulated
// terminal's keyboard would send (cursor, page and function keys), read from a
// key map file that holds one table per emulation.
//
// The key map is an INI database (inidb/inidb.h): the index field "EMULATOR"
// and the fields Key1 to Key100, one record per emulation. A field reads
// "virtual key,mask,sequence": decimal virtual-key code, decimal modifier
// mask, then the sequence byte for byte (control characters as they are).
// The mask has 0x02 set when Ctrl is up, 0x04 when Alt is up and 0x08 when
// Shift is up, so a plain key is 14 and a mask of 0 never matches.
//
// KeyMapEntry, parseKeyEntry and lookupKey are the plain level;
// TTvxKeyboardEmulator is the component the terminal installs as the keyboard
// hook of its window.
//
// Threads: none of its own and no lock; it runs on the terminal window's
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "inidb/inidb.h"
#include "terminal/terminalwindow.h"

namespace tvx::terminal {

constexpr const char* kDefaultKeyMapFile = "TVKEYBRD.INI";
constexpr const char* kKeyMapIndexField = "EMULATOR";
constexpr const char* kKeyMapKeyField = "Key";  // followed by 1 to 100
constexpr int32_t kKeyMapEntries = 100;
constexpr int32_t kKeyMapNameLength = 30;
// A field holds the key, the mask and up to kMaxMappedSequence bytes: the
// longest key and mask ("65535,65535,") leave room for the whole sequence.
constexpr int32_t kKeyMapFieldLength = 12 + int32_t(kMaxMappedSequence);
constexpr size_t kKeyMapNamesLength = 119;

// Modifier mask bits: set while the modifier is up.
constexpr uint16_t kmaskNoCtrl = 0x02;
constexpr uint16_t kmaskNoAlt = 0x04;
constexpr uint16_t kmaskNoShift = 0x08;
constexpr uint16_t kmaskPlain = kmaskNoCtrl | kmaskNoAlt | kmaskNoShift;

struct KeyMapEntry {
    uint16_t virtualKey = 0;
    uint16_t mask = 0;
    std::string sequence;  // at most kMaxMappedSequence bytes
    bool operator==(const KeyMapEntry&) const = default;
};

// A key or mask field that is not a decimal number.
class EConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One field value as an entry: without a first comma the entry is empty;
// without a second comma the rest is the sequence and the mask 0. Raises
// EConvertError for a key or mask that is not a decimal number.
KeyMapEntry parseKeyEntry(std::string_view value);
// The field value of an entry (the inverse of parseKeyEntry).
std::string formatKeyEntry(const KeyMapEntry& e);

// The mask of the modifiers held in a keyboard state.
uint16_t modifierMask(const std::array<uint8_t, 256>& keyState);

// What the component holds while enabled.
struct KeyMap {
    std::unique_ptr<IniDatabase> db;
    std::string emulation;
    bool processAllKeys = false;
    bool processExtended = false;
    std::array<KeyMapEntry, kKeyMapEntries> keys{};
};

// The lookup of a key in a table (r.keyState read before the call).
void lookupKey(const KeyMap& map, uint16_t virtualKey, KeyRecord& r);

class TTvxCustomKeyboardEmulator {
  public:
    TTvxCustomKeyboardEmulator() = default;
    virtual ~TTvxCustomKeyboardEmulator();
    TTvxCustomKeyboardEmulator(const TTvxCustomKeyboardEmulator&) = delete;
    TTvxCustomKeyboardEmulator& operator=(const TTvxCustomKeyboardEmulator&) = delete;

    // Opening the map raises the INI database's exception for its code and
    // leaves the emulator disabled.
    bool Enabled() const { return map_ != nullptr; }
    void SetEnabled(bool on);
    const std::string& MapFileName() const { return mapFileName_; }
    void SetMapFileName(const std::string& name);
    // Loading a table the map lacks raises ERecordNotFound (-7008); the
    // previous table and name stay. A malformed field raises EConvertError.
    const std::string& EmulatorType() const { return emulatorType_; }
    void SetEmulatorType(const std::string& name);
    bool ProcessAllKeys() const { return processAllKeys_; }
    void SetProcessAllKeys(bool on);
    bool ProcessExtended() const { return processExtended_; }
    void SetProcessExtended(bool on);

    // The emulations found in the map when it was enabled, in file order.
    const std::vector<std::string>& EmulatorNames() const { return names_; }
    const KeyMap* Map() const { return map_.get(); }

    // Set while a terminal uses this emulator (one terminal at a time).
    bool inUse() const { return inUse_; }
    void setInUse(bool on) { inUse_ = on; }

    // The window's keyboard hook; the context is the emulator.
    static void hook(void* context, uint16_t virtualKey, KeyRecord& r);

  private:
    void open();
    void close();
    void loadTable(const std::string& name);

    std::unique_ptr<KeyMap> map_;
    std::string mapFileName_ = kDefaultKeyMapFile;
    std::string emulatorType_;
    bool processAllKeys_ = false;
    bool processExtended_ = false;
    bool inUse_ = false;
    std::vector<std::string> names_;
};

class TTvxKeyboardEmulator : public TTvxCustomKeyboardEmulator {};

}  // namespace tvx::terminal
