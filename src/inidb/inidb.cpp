/*
 * Keeps fixed-layout binary records in a profile file. Each record's non-index fields become keys
 * in a section named by the index field's text, Index lists the record keys with the present mark,
 * and Defaults holds the count and a default for each field. The AddIniDB* calls build the layout,
 * then PrepareIniDatabase freezes it, loads or creates the file and fills the defaults record;
 * record calls refuse to run before that. Each public call first re-reads the file through
 * refreshFile, edits the model and writes it once through commitFile, and moves recordCount only
 * after a successful commit. guarded turns allocation failures into ecOutOfMemory.
 */
#include "inidb/inidb.h"

#include <cstring>
#include <new>

#include "engine/errors.h"

namespace tvx {

namespace {

// Case is folded for ASCII A-Z only; every other byte must match exactly.
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The check ignores case, so "index" and "DEFAULTS" are reserved too.
bool isReservedSection(std::string_view name) {
    return equalNoCase(name, kIniIndexSection) || equalNoCase(name, kIniDefaultsSection);
}

// The engine never raises: an allocation failure anywhere becomes -8.
template <typename Fn>
int32_t guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
}

// The first field flagged isIndex is the index. Callers compare field addresses against this
// pointer, so any later isIndex field is handled like an ordinary one.
const IniField* indexField(const IniDatabase& db) {
    for (const auto& f : db.fields) {
        if (f.isIndex) return &f;
    }
    return nullptr;
}

int32_t readyForRecords(const IniDatabase& db) {
    if (db.fields.empty()) return ecNoFieldsDefined;
    if (!db.prepared) return ecDatabaseNotPrepared;
    return 0;
}

// Only entries whose value is exactly the present mark count; an entry with any other value is
// neither counted nor listed.
int32_t countRecords(const platform::ProfileModel& model) {
    int32_t n = 0;
    for (const auto& [key, value] : model.entries(kIniIndexSection)) {
        if (value == kIniPresentMark) ++n;
    }
    return n;
}

// Brings the model up to date with the file. When somebody else changed the
// file, the count is taken again from Index, so it always matches the keys
// that can be listed and read.
bool refreshFile(IniDatabase& db) {
    if (!db.file.refresh()) {
        db.lastError = db.file.errorText();
        return false;
    }
    // Before preparation the count is left alone, and PrepareIniDatabase takes it itself.
    if (db.file.generation() != db.seenGeneration) {
        db.seenGeneration = db.file.generation();
        if (db.prepared) db.recordCount = countRecords(db.file.model());
    }
    return true;
}

int32_t commitFile(IniDatabase& db) {
    if (db.file.commit()) return 0;
    db.lastError = db.file.errorText();
    refreshFile(db);  // the model was re-read: keep the count in step with it
    return ecIniWrite;
}

bool keyListed(const IniDatabase& db, std::string_view key) {
    return db.file.model().value(kIniIndexSection, key) == kIniPresentMark;
}

// Field sizes are added up until the index field is reached. With an int field (4 bytes) followed
// by an index string of size 32, the key is read at offset 4, at most 31 characters. With no index
// field the key is empty.
std::string recordKey(const IniDatabase& db, std::span<const uint8_t> record) {
    size_t off = 0;
    for (const auto& f : db.fields) {
        if (&f == indexField(db)) return iniGetString(record, off, f.size);
        off += static_cast<size_t>(f.size);
    }
    return {};
}

// Every string the record would write must be storable; checked before the
// first edit, so a refused record changes nothing.
int32_t checkValues(const IniDatabase& db, std::span<const uint8_t> record) {
    size_t off = 0;
    const IniField* idx = indexField(db);
    // The index field is skipped because it becomes a section name and is checked by
    // iniIsValidRecordKey instead.
    for (const auto& f : db.fields) {
        if (&f != idx && f.isString &&
            !platform::isStorableValue(iniGetString(record, off, f.size))) {
            return ecBadArgument;
        }
        off += static_cast<size_t>(f.size);
    }
    return 0;
}

// Writes every non-index field into the record's section. An empty string
// removes the key, so the default applies again, except that a stored "#"
// stays (it reads as "" already and keeps an empty value against a default).
// False when the model refused a write; callers check names and values first,
// so that means a fault of our own, and the edits are dropped.
bool putFields(IniDatabase& db, std::string_view key, std::span<const uint8_t> record) {
    platform::ProfileModel& m = db.file.edit();
    bool ok = true;
    size_t off = 0;
    const IniField* idx = indexField(db);
    for (const auto& f : db.fields) {
        if (&f != idx) {
            if (!f.isString) {
                // An integer is stored as decimal text; for example, -5 becomes "-5". setValue
                // runs before "&& ok", so the remaining fields are still written after a failure.
                ok = m.setValue(key, f.name, std::to_string(iniGetInt(record, off))) && ok;
            } else if (std::string v = iniGetString(record, off, f.size); !v.empty()) {
                ok = m.setValue(key, f.name, v) && ok;
            } else if (m.value(key, f.name) != kIniPresentMark) {
                m.deleteKey(key, f.name);
            }
        }
        off += static_cast<size_t>(f.size);
    }
    if (!ok) db.file.discard();
    return ok;
}

// The results of setValue are not checked here, because both callers run checkValues on these
// values first.
void putDefaults(IniDatabase& db) {
    platform::ProfileModel& m = db.file.edit();
    size_t off = 0;
    const IniField* idx = indexField(db);
    for (const auto& f : db.fields) {
        if (&f != idx) {
            std::string v = f.isString ? iniGetString(db.defaults, off, f.size)
                                       : std::to_string(iniGetInt(db.defaults, off));
            m.setValue(kIniDefaultsSection, f.name, v);
        }
        off += static_cast<size_t>(f.size);
    }
}

// Callers pass the count the commit will produce, and they change recordCount only once the commit
// succeeds.
void putCount(IniDatabase& db, int32_t count) {
    db.file.edit().setValue(kIniDefaultsSection, kIniEntriesKey, std::to_string(count));
}

int32_t addField(IniDatabase& db, const std::string& name, int64_t size, bool isString,
                 bool isIndex) {
    // The layout is fixed once the defaults record has been sized from it.
    if (db.prepared) return ecInternal;
    if (size < 1) return ecBadArgument;
    // size already includes the terminating NUL. maxLength 31 gives size 32, and 32 - 1 = 31 is
    // accepted; maxLength 32 is refused with ecDataTooLarge.
    if (db.recordSize + size > kIniMaxRecordSize || (isIndex && size - 1 > kIniMaxIndexLength)) {
        return ecDataTooLarge;
    }
    if (name.size() > static_cast<size_t>(kIniMaxFieldName)) return ecKeyTooLong;
    // A field name is a key in every section: it must survive the file, and
    // must not collide with the count or with another field.
    if (!platform::isStorableKeyName(name) || equalNoCase(name, kIniEntriesKey)) {
        return ecBadArgument;
    }
    for (const auto& f : db.fields) {
        if (equalNoCase(f.name, name)) return ecBadArgument;
    }
    db.fields.push_back(IniField{name, static_cast<int32_t>(size), isString, isIndex});
    // Fields are laid out in the order they are defined, so a field's offset is the sum of the
    // sizes before it.
    db.recordSize += static_cast<int32_t>(size);
    return 0;
}

}  // namespace

// ------------------------------------------------------------ record bytes

size_t iniFieldOffset(const IniDatabase& db, size_t field) {
    size_t off = 0;
    // A field number past the end gives the full record size.
    for (size_t i = 0; i < field && i < db.fields.size(); ++i) off += db.fields[i].size;
    return off;
}

std::string iniGetString(std::span<const uint8_t> record, size_t offset, int32_t size) {
    // Reading stops at the first NUL, at size - 1 bytes, or at the end of the record. For example,
    // size 8 over the bytes "abcdefgh" gives "abcdefg".
    if (size < 1 || offset >= record.size()) return {};
    size_t max = std::min(static_cast<size_t>(size) - 1, record.size() - offset);
    const char* p = reinterpret_cast<const char*>(record.data() + offset);
    return std::string(p, strnlen(p, max));
}

void iniPutString(std::span<uint8_t> record, size_t offset, int32_t size, std::string_view value) {
    // A field that does not fit in the buffer is silently left alone. Zero-filling the rest means
    // stale bytes never follow the new text.
    if (size < 1 || offset + static_cast<size_t>(size) > record.size()) return;
    size_t n = std::min(value.size(), static_cast<size_t>(size) - 1);
    std::memcpy(record.data() + offset, value.data(), n);
    std::memset(record.data() + offset + n, 0, static_cast<size_t>(size) - n);
}

int32_t iniGetInt(std::span<const uint8_t> record, size_t offset) {
    if (offset + 4 > record.size()) return 0;
    const uint8_t* p = record.data() + offset;
    // The bytes are little-endian; 01 02 00 00 gives 513.
    uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<int32_t>(v);
}

void iniPutInt(std::span<uint8_t> record, size_t offset, int32_t value) {
    if (offset + 4 > record.size()) return;
    auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool iniIsValidRecordKey(std::string_view key) {
    // The key becomes both a section name and a key in Index, so it must be storable as both.
    return platform::isStorableSectionName(key) && platform::isStorableKeyName(key) &&
           !isReservedSection(key);
}

// ---------------------------------------------------------------- set-up

int32_t InitIniDatabase(std::unique_ptr<IniDatabase>& db, const std::string& fileName) {
    return guarded([&] {
        // Any database already held in db is replaced.
        db = std::make_unique<IniDatabase>();
        db->fileName = fileName;
        db->file = platform::ProfileFile(platform::profilePath(fileName));
        return 0;
    });
}

int32_t AddIniDBStringField(IniDatabase& db, const std::string& name, int32_t maxLength,
                            bool isIndex) {
    // The sum is taken in 64 bits, so a maxLength of INT32_MAX cannot overflow before addField
    // rejects it. The extra byte holds the NUL.
    return guarded([&] { return addField(db, name, int64_t{maxLength} + 1, true, isIndex); });
}

int32_t AddIniDBIntField(IniDatabase& db, const std::string& name) {
    // Integer fields can never be the index.
    return guarded([&] { return addField(db, name, kIniIntFieldSize, false, false); });
}

int32_t PrepareIniDatabase(IniDatabase& db, std::span<const uint8_t> defaults) {
    return guarded([&]() -> int32_t {
        if (db.fields.empty()) return ecNoFieldsDefined;
        if (!indexField(db)) return ecNoIndexKey;
        if (!defaults.empty() && defaults.size() < static_cast<size_t>(db.recordSize)) {
            return ecBadArgument;
        }
        // Cleared first, so a failed preparation leaves the record calls refused.
        db.prepared = false;
        db.defaults.assign(static_cast<size_t>(db.recordSize), 0);
        if (!refreshFile(db)) {
            db.defaults.clear();
            return ecIniRead;
        }
        const platform::ProfileModel& m = db.file.model();
        // For an existing file the given defaults are ignored and the file's Defaults section is
        // read instead. A missing string reads as "", and a missing or empty integer reads as 0.
        if (db.file.exists()) {
            // Index is what the records are; _Entries only mirrors it.
            db.recordCount = countRecords(m);
            size_t off = 0;
            const IniField* idx = indexField(db);
            for (const auto& f : db.fields) {
                if (&f != idx) {
                    auto v = m.value(kIniDefaultsSection, f.name);
                    if (f.isString) {
                        iniPutString(db.defaults, off, f.size, v.value_or(""));
                    } else {
                        iniPutInt(db.defaults, off,
                                  v && !v->empty() ? platform::profileInteger(*v) : 0);
                    }
                }
                off += static_cast<size_t>(f.size);
            }
            db.prepared = true;
            return 0;
        }
        // A new file: an empty Index first, then Defaults with the count and
        // the given defaults, written in one go.
        if (!defaults.empty()) {
            if (int32_t rc = checkValues(db, defaults)) {
                db.defaults.clear();
                return rc;
            }
            std::memcpy(db.defaults.data(), defaults.data(), db.defaults.size());
        }
        platform::ProfileModel& e = db.file.edit();
        // The placeholder key exists only to create Index; deleting it leaves the section empty.
        e.setValue(kIniIndexSection, "None", "None");
        e.deleteKey(kIniIndexSection, "None");
        db.recordCount = 0;
        putCount(db, 0);
        if (!defaults.empty()) putDefaults(db);
        if (int32_t rc = commitFile(db)) {
            db.defaults.clear();
            return rc;
        }
        db.prepared = true;
        return 0;
    });
}

int32_t ChangeIniDefaults(IniDatabase& db, std::span<const uint8_t> defaults) {
    return guarded([&]() -> int32_t {
        if (db.fields.empty()) return ecNoFieldsDefined;
        if (!db.prepared) return ecDatabaseNotPrepared;
        if (defaults.size() < static_cast<size_t>(db.recordSize)) return ecBadArgument;
        if (int32_t rc = checkValues(db, defaults)) return rc;
        if (!refreshFile(db)) return ecIniRead;
        // Kept so that the defaults in memory can be put back if the write fails.
        std::vector<uint8_t> previous = db.defaults;
        std::memcpy(db.defaults.data(), defaults.data(), db.defaults.size());
        putDefaults(db);
        if (int32_t rc = commitFile(db)) {
            db.defaults = std::move(previous);  // memory keeps matching the file
            return rc;
        }
        return 0;
    });
}

// ------------------------------------------------------------------ records

bool IniKeyExists(IniDatabase& db, std::string_view key) {
    try {
        // Every failure, including a failed read, returns false, the same answer as for an absent
        // key.
        if (!db.prepared || !refreshFile(db)) return false;
        return keyListed(db, key);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int32_t AddIniRecord(IniDatabase& db, std::span<const uint8_t> record) {
    return guarded([&]() -> int32_t {
        if (int32_t rc = readyForRecords(db)) return rc;
        if (record.size() < static_cast<size_t>(db.recordSize)) return ecBadArgument;
        if (!refreshFile(db)) return ecIniRead;
        // The limit is checked after refreshing, against a count taken fresh if someone else
        // changed the file.
        if (db.recordCount >= db.maxRecords) return ecDatabaseFull;
        std::string key = recordKey(db, record);
        if (!iniIsValidRecordKey(key)) return ecBadIndexKeyName;
        if (int32_t rc = checkValues(db, record)) return rc;
        if (keyListed(db, key)) return ecRecordExists;
        db.file.edit().setValue(kIniIndexSection, key, kIniPresentMark);
        if (!putFields(db, key, record)) return ecInternal;
        // Written as the count after the add; recordCount itself changes only after the commit.
        putCount(db, db.recordCount + 1);
        if (int32_t rc = commitFile(db)) return rc;
        ++db.recordCount;
        return 0;
    });
}

int32_t UpdIniRecord(IniDatabase& db, std::string_view oldKey, std::span<const uint8_t> record) {
    return guarded([&]() -> int32_t {
        if (int32_t rc = readyForRecords(db)) return rc;
        if (record.size() < static_cast<size_t>(db.recordSize)) return ecBadArgument;
        if (!refreshFile(db)) return ecIniRead;
        if (!keyListed(db, oldKey)) return ecRecordNotFound;
        std::string key = recordKey(db, record);
        if (int32_t rc = checkValues(db, record)) return rc;
        // A key that differs only in case is an update in place under the old spelling, and the
        // count does not change.
        if (equalNoCase(key, oldKey)) {
            // A hand-made Index entry whose name cannot be a section has no
            // section to write to: say so rather than report success.
            if (!iniIsValidRecordKey(oldKey)) return ecBadIndexKeyName;
            if (!putFields(db, oldKey, record)) return ecInternal;
            return commitFile(db);
        }
        // A new key: the old record is deleted and the new one added at the
        // end of Index, in one write. The new key is checked first, so a
        // refused update leaves the old record in place.
        if (!iniIsValidRecordKey(key)) return ecBadIndexKeyName;
        if (keyListed(db, key)) return ecRecordExists;
        platform::ProfileModel& m = db.file.edit();
        m.deleteKey(kIniIndexSection, oldKey);
        if (!isReservedSection(oldKey)) m.deleteSection(oldKey);
        m.setValue(kIniIndexSection, key, kIniPresentMark);
        if (!putFields(db, key, record)) return ecInternal;
        // One record is removed and one added, so neither _Entries nor recordCount changes.
        return commitFile(db);
    });
}

int32_t DelIniRecord(IniDatabase& db, std::string_view key) {
    return guarded([&]() -> int32_t {
        if (int32_t rc = readyForRecords(db)) return rc;
        if (!refreshFile(db)) return ecIniRead;
        if (!keyListed(db, key)) return ecRecordNotFound;
        platform::ProfileModel& m = db.file.edit();
        m.deleteKey(kIniIndexSection, key);
        // A hand-made Index entry named like Index or Defaults has no section
        // of its own; deleting it must not take the database's sections along.
        if (!isReservedSection(key)) m.deleteSection(key);
        putCount(db, db.recordCount - 1);
        if (int32_t rc = commitFile(db)) return rc;
        --db.recordCount;
        return 0;
    });
}

int32_t GetIniRecord(IniDatabase& db, std::string_view key, std::span<uint8_t> record) {
    return guarded([&]() -> int32_t {
        if (int32_t rc = readyForRecords(db)) return rc;
        if (record.size() < static_cast<size_t>(db.recordSize)) return ecBadArgument;
        if (!refreshFile(db)) return ecIniRead;
        if (!keyListed(db, key)) return ecRecordNotFound;
        const platform::ProfileModel& m = db.file.model();
        size_t off = 0;
        const IniField* idx = indexField(db);
        for (const auto& f : db.fields) {
            // A missing or empty integer value takes the default. An absent field with default 30
            // reads as 30.
            if (!f.isString) {
                auto v = m.value(key, f.name);
                iniPutInt(
                    record, off,
                    v && !v->empty() ? platform::profileInteger(*v) : iniGetInt(db.defaults, off));
            } else if (&f == idx) {
                // The index field is filled from the key as it was asked for, cut to size - 1
                // characters.
                iniPutString(record, off, f.size, key);
            } else {
                auto v = m.value(key, f.name);
                // A value that is present but empty stays empty; only a missing key falls back to
                // the default.
                std::string s = v ? *v : iniGetString(db.defaults, off, f.size);
                if (s == kIniPresentMark) s.clear();
                iniPutString(record, off, f.size, s);
            }
            off += static_cast<size_t>(f.size);
        }
        return 0;
    });
}

int32_t GetIniKeysSize(const IniDatabase& db) {
    // For 3 records this gives 3 * 32 + 1 = 97 bytes: each key may take up to 31 characters plus
    // its NUL, and one byte closes the list.
    return db.recordCount * (kIniMaxIndexLength + 1) + 1;
}

int32_t GetIniIndexKeys(IniDatabase& db, std::vector<std::string>& keys) {
    return guarded([&]() -> int32_t {
        keys.clear();
        if (!db.prepared) return ecDatabaseNotPrepared;
        if (!refreshFile(db)) return ecIniRead;
        // With a count of zero the call returns ecDatabaseEmpty and keys stays empty.
        if (db.recordCount == 0) return ecDatabaseEmpty;
        const platform::ProfileModel& m = db.file.model();
        for (auto& [key, value] : m.entries(kIniIndexSection)) {
            if (value == kIniPresentMark) keys.push_back(std::move(key));
        }
        return keys.empty() ? ecIniRead : 0;
    });
}

int32_t GetIniIndexKeys(IniDatabase& db, char* buffer, int32_t size) {
    if (!buffer || size < 1) return ecBadArgument;
    buffer[0] = '\0';
    std::vector<std::string> keys;
    if (int32_t rc = GetIniIndexKeys(db, keys)) return rc;
    size_t used = 0, room = static_cast<size_t>(size) - 1;  // one for the closing empty string
    for (const auto& k : keys) {
        // A key that does not fit is skipped, and a shorter key after it may still fit. With size
        // 10, room is 9: "abc" uses 4 bytes, "defghi" would need 11 and is skipped, "xy" brings
        // the total to 7, and buffer[7] ends the list.
        if (k.find('\0') != std::string::npos || used + k.size() + 1 > room) continue;
        std::memcpy(buffer + used, k.c_str(), k.size() + 1);
        used += k.size() + 1;
    }
    buffer[used] = '\0';
    return 0;
}

int32_t NumIniRecs(const IniDatabase& db) {
    return db.recordCount;
}

void DoneIniDatabase(std::unique_ptr<IniDatabase>& db) {
    // The file object is destroyed along with the database. Pending edits are not committed here.
    db.reset();
}

}  // namespace tvx
