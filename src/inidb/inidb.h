// The INI database engine: a table of fixed-layout records kept in a profile
// file. Each record is a section named by its key; the "Index" section lists
// the keys ("key=#") in the order they were added; "Defaults" holds the record
// count ("_Entries") and a default for every field.
//
// Every operation returns 0 (or a count where stated) or a negative code of
// the shared error table; none raises.
//
// The file is parsed once into a model and re-parsed only when it changed on
// disk, so a record operation costs a lookup, not a parse. Each operation that
// changes the file edits the model and writes the file once, atomically: a
// record is either wholly written or not at all, and a failed write leaves
// the previous file whole.
//
// Threads: a database belongs to the thread that uses it, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace tvx {

constexpr int32_t kIniMaxFieldName = 21;
constexpr int32_t kIniMaxRecordSize = 65520;
constexpr int32_t kIniMaxIndexLength = 31;
constexpr int32_t kIniMaxRecords = 999;
constexpr int32_t kIniIntFieldSize = 4;

inline constexpr std::string_view kIniIndexSection = "Index";
inline constexpr std::string_view kIniDefaultsSection = "Defaults";
inline constexpr std::string_view kIniEntriesKey = "_Entries";
// The value of every Index key; as a field value it reads back as "".
inline constexpr std::string_view kIniPresentMark = "#";

struct IniField {
    std::string name;
    int32_t size = 0;  // bytes in a record: maximum length + 1, or 4 for an integer
    bool isString = true;
    bool isIndex = false;
};

struct IniDatabase {
    std::string fileName;          // as given
    std::vector<IniField> fields;  // the record layout, in definition order
    int32_t recordCount = 0;       // mirrored in _Entries
    int32_t recordSize = 0;
    std::vector<uint8_t> defaults;  // one record of defaults, once prepared
    bool prepared = false;
    int32_t maxRecords = kIniMaxRecords;  // the limit of adds; only measurements raise it
    platform::ProfileFile file{""};
    uint64_t seenGeneration = 0;  // of the model the count was taken from
    std::string lastError;        // "path: reason" of the last failed read or write
};

int32_t InitIniDatabase(std::unique_ptr<IniDatabase>& db, const std::string& fileName);
int32_t AddIniDBStringField(IniDatabase& db, const std::string& name, int32_t maxLength,
                            bool isIndex);
int32_t AddIniDBIntField(IniDatabase& db, const std::string& name);
// An empty defaults record means none.
int32_t PrepareIniDatabase(IniDatabase& db, std::span<const uint8_t> defaults = {});
int32_t ChangeIniDefaults(IniDatabase& db, std::span<const uint8_t> defaults);
bool IniKeyExists(IniDatabase& db, std::string_view key);
int32_t AddIniRecord(IniDatabase& db, std::span<const uint8_t> record);
int32_t UpdIniRecord(IniDatabase& db, std::string_view oldKey, std::span<const uint8_t> record);
int32_t DelIniRecord(IniDatabase& db, std::string_view key);
int32_t GetIniRecord(IniDatabase& db, std::string_view key, std::span<uint8_t> record);
// Bytes for every key as NUL-terminated strings at the longest index length.
int32_t GetIniKeysSize(const IniDatabase& db);
// The keys in Index order.
int32_t GetIniIndexKeys(IniDatabase& db, std::vector<std::string>& keys);
// The same as NUL-terminated strings ended by an empty one; keys that do not
// fit whole are left out.
int32_t GetIniIndexKeys(IniDatabase& db, char* buffer, int32_t size);
int32_t NumIniRecs(const IniDatabase& db);
void DoneIniDatabase(std::unique_ptr<IniDatabase>& db);

// Record buffers: the fields end to end, a string as NUL-terminated text in
// its size bytes, an integer as 32-bit little-endian.
size_t iniFieldOffset(const IniDatabase& db, size_t field);
std::string iniGetString(std::span<const uint8_t> record, size_t offset, int32_t size);
// Cut to size - 1 characters; the rest of the field is zero-filled.
void iniPutString(std::span<uint8_t> record, size_t offset, int32_t size, std::string_view value);
int32_t iniGetInt(std::span<const uint8_t> record, size_t offset);
void iniPutInt(std::span<uint8_t> record, size_t offset, int32_t value);

// Whether text can be a record key: a key becomes a section name and an Index
// key, so "]", "=", control characters (line breaks among them), blanks at
// either end, a leading "[" or ";" and the names Index and Defaults would
// damage the file.
bool iniIsValidRecordKey(std::string_view key);

}  // namespace tvx
