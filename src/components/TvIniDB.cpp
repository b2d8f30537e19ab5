/*
 * Implements the INI database component over the inidb engine. Open builds the engine database
 * from fileName_ and fieldList_, marks the field named by indexedField_ as the index, and then
 * sizes buffer_ to one engine record. Every record operation calls ensureOpen first, so the first
 * use opens the database. Writes convert the caller's record into buffer_ with toEngine, and reads
 * convert it back with fromEngine. Engine codes pass through check, which turns negative ones into
 * exceptions except while loading, and stale_ tells Index when the cached key list must be read
 * again.
 */
#include "components/TvIniDB.h"

#include <algorithm>
#include <cstring>

#include "engine/errors.h"
#include "engine/exceptions.h"

namespace tvx {

namespace {

// Upper-cases ASCII letters only; every other byte, including non-ASCII ones, is kept, so name
// matching and sorting ignore case only for a–z.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

bool equalNoCase(const std::string& a, const std::string& b) {
    return upper(a) == upper(b);
}

// Integer fields never qualify, and neither does a string field longer than kIniMaxIndexLength.
bool canBeIndex(const TDBFieldInfo& f) {
    return f.StringType && f.MaxLength <= kIniMaxIndexLength;
}

// An exception of class E with a text of our own and the code it stands for.
template <typename E>
[[noreturn]] void raiseText(int32_t code, const std::string& text) {
    E e(text);
    e.ErrorCode = code;
    throw e;
}

}  // namespace

size_t callerRecordSize(const TDBFieldList& fields) {
    size_t n = 0;
    // A string field takes one length byte plus MaxLength characters, and an integer field takes
    // kIniIntFieldSize bytes; the default list of one 20-character string field gives 21 bytes.
    for (const auto& f : fields) n += f.StringType ? 1 + size_t{f.MaxLength} : kIniIntFieldSize;
    return n;
}

TTvxCustomIniDBase::TTvxCustomIniDBase(TTvxComponent* owner) : TTvxComponent(owner) {}

TTvxCustomIniDBase::~TTvxCustomIniDBase() {
    Close();
}

// Engine codes become exceptions by the library's class rule; the file and
// key errors carry what went wrong, since "Generic INI file write error"
// alone cannot tell a full disk from a read-only folder.
int32_t TTvxCustomIniDBase::check(int32_t code, const std::string& key) {
    // Non-negative codes mean success and are returned unchanged; while loading, negative codes
    // are returned too instead of thrown, so callers still test the result.
    if (code >= 0 || isLoading()) return code;
    // detail stays empty when there is no engine database to ask.
    std::string detail = db_ ? db_->lastError : std::string();
    switch (code) {
        case ecIniWrite:
            raiseText<EIniWrite>(code, errorMessage(code) + (detail.empty() ? "" : ": " + detail));
        case ecIniRead:
            raiseText<EIniRead>(code, errorMessage(code) + (detail.empty() ? "" : ": " + detail));
        case ecBadIndexKeyName:
            raiseText<EINI>(code, errorMessage(code) + " \"" + key +
                                      "\": a key may not be empty, hold \"]\", \"=\" or control "
                                      "characters such as line breaks, begin with \"[\", \";\" "
                                      "or a blank, end with a blank, or be Index or Defaults");
        case ecBadArgument:
            raiseText<EBadArgument>(
                code, errorMessage(code) + ": a field value may not hold a line break");
        default:
            // Every other code is left to the library's CheckException.
            return CheckException(*this, code);
    }
}

void TTvxCustomIniDBase::Open() {
    // While designing or loading nothing opens, so ensureOpen returns false and the record
    // operations do nothing.
    if (isDesigning() || isLoading()) return;
    if (open_) Close();
    try {
        check(InitIniDatabase(db_, fileName_));
        // Cut and upper-cased the same way SetIndexedField stores it, so the comparison below
        // ignores case.
        std::string index = upper(indexedField_).substr(0, kIniMaxFieldName);
        for (const auto& f : fieldList_) {
            int32_t rc = f.StringType ? AddIniDBStringField(*db_, f.Name, f.MaxLength,
                                                            upper(f.Name) == index)
                                      : AddIniDBIntField(*db_, f.Name);
            // The engine refuses a name that is a key already or could not
            // be one in the file: that is a fault of the field list.
            if (rc == ecBadArgument) {
                raiseText<EBadFieldList>(
                    ecBadFieldList, errorMessage(ecBadFieldList) + ": the field name \"" + f.Name +
                                        "\" is used twice or cannot be an INI key");
            }
            check(rc);
        }
        // Prepare comes after all fields are added; only then is db_->recordSize known, so buffer_
        // is sized after it.
        check(PrepareIniDatabase(*db_));
        buffer_.assign(static_cast<size_t>(db_->recordSize), 0);
        stale_ = true;
        open_ = true;
    } catch (...) {
        // Any failure, whether an engine code or a field-list fault, closes again, so open_ is
        // only ever true after a complete open.
        Close();
        throw;
    }
}

void TTvxCustomIniDBase::Close() {
    buffer_.clear();
    DoneIniDatabase(db_);
    open_ = false;
}

// False only when Open returned without opening (designing or loading); a failing Open passes its
// exception on.
bool TTvxCustomIniDBase::ensureOpen() {
    if (!open_) Open();
    return open_;
}

void TTvxCustomIniDBase::checkCallerRecord(size_t size) {
    size_t need = callerRecordSize(fieldList_);
    // A shorter record is refused except while loading; a longer one is accepted and its extra
    // bytes are ignored.
    if (size < need && !isLoading()) {
        raiseText<EBadArgument>(
            ecBadArgument, errorMessage(ecBadArgument) + ": a record of " + std::to_string(size) +
                               " bytes, the field list needs " + std::to_string(need));
    }
}

// co walks the caller's layout and eo walks the engine's, advanced by the engine's own field size;
// field i of the engine matches list entry i because Open added the fields in list order.
void TTvxCustomIniDBase::toEngine(std::span<const uint8_t> record) {
    size_t co = 0, eo = 0;
    for (size_t i = 0; i < fieldList_.size(); ++i) {
        const TDBFieldInfo& f = fieldList_[i];
        int32_t size = db_->fields[i].size;
        if (f.StringType) {
            // The length byte is clamped to MaxLength, so a byte of 30 on a 20-character field
            // takes 20 characters and never reads past the field.
            size_t len = std::min<size_t>(record[co], f.MaxLength);
            std::string_view text(reinterpret_cast<const char*>(record.data() + co + 1), len);
            iniPutString(buffer_, eo, size, text);
            co += 1 + size_t{f.MaxLength};
        } else {
            int32_t v;
            // memcpy, because the integer may sit at any offset in the caller's record.
            std::memcpy(&v, record.data() + co, sizeof v);
            iniPutInt(buffer_, eo, v);
            co += kIniIntFieldSize;
        }
        eo += static_cast<size_t>(size);
    }
}

void TTvxCustomIniDBase::fromEngine(std::span<uint8_t> record) const {
    size_t co = 0, eo = 0;
    for (size_t i = 0; i < fieldList_.size(); ++i) {
        const TDBFieldInfo& f = fieldList_[i];
        int32_t size = db_->fields[i].size;
        if (f.StringType) {
            std::string s = iniGetString(buffer_, eo, size);
            // Also capped at 255 so the length fits its single byte; a longer MaxLength keeps its
            // full width, and the rest is zero-filled.
            size_t len = std::min({s.size(), size_t{f.MaxLength}, size_t{255}});
            record[co] = static_cast<uint8_t>(len);
            std::memcpy(record.data() + co + 1, s.data(), len);
            // Zero-fills the unused characters so nothing of a previous, longer value is left in
            // the caller's record.
            std::memset(record.data() + co + 1 + len, 0, f.MaxLength - len);
            co += 1 + size_t{f.MaxLength};
        } else {
            int32_t v = iniGetInt(buffer_, eo);
            std::memcpy(record.data() + co, &v, sizeof v);
            co += kIniIntFieldSize;
        }
        eo += static_cast<size_t>(size);
    }
}

// Only used to name the key in error texts; empty when no field is marked as the index.
std::string TTvxCustomIniDBase::engineKey() const {
    for (size_t i = 0; i < db_->fields.size(); ++i) {
        if (db_->fields[i].isIndex) {
            return iniGetString(buffer_, iniFieldOffset(*db_, i), db_->fields[i].size);
        }
    }
    return {};
}

bool TTvxCustomIniDBase::KeyExists(const std::string& key) {
    if (!ensureOpen()) return false;
    return IniKeyExists(*db_, key);
}

void TTvxCustomIniDBase::AddRecord(std::span<const uint8_t> record) {
    if (!ensureOpen()) return;
    checkCallerRecord(record.size());
    toEngine(record);
    stale_ = true;
    // stale_ is set before the call, so even a write that throws forces the key list to be read
    // again.
    check(AddIniRecord(*db_, buffer_), engineKey());
}

void TTvxCustomIniDBase::UpdRecord(const std::string& key, std::span<const uint8_t> record) {
    if (!ensureOpen()) return;
    checkCallerRecord(record.size());
    toEngine(record);
    stale_ = true;
    check(UpdIniRecord(*db_, key, buffer_), engineKey());
}

void TTvxCustomIniDBase::DelRecord(const std::string& key) {
    if (!ensureOpen()) return;
    stale_ = true;
    check(DelIniRecord(*db_, key), key);
}

void TTvxCustomIniDBase::GetRecord(const std::string& key, std::span<uint8_t> record) {
    if (!ensureOpen()) return;
    checkCallerRecord(record.size());
    // When check returns an error instead of throwing, the caller's record is left untouched.
    if (check(GetIniRecord(*db_, key, buffer_), key) < 0) return;
    fromEngine(record);
}

int32_t TTvxCustomIniDBase::NumRecords() {
    if (!ensureOpen()) return 0;
    return NumIniRecs(*db_);
}

const std::vector<std::string>& TTvxCustomIniDBase::Index() {
    // The cached list is returned while nothing has changed, and also when the database cannot be
    // opened.
    if (!ensureOpen() || !stale_) return keyList_;
    keyList_.clear();
    if (NumIniRecs(*db_) > 0) {
        std::vector<std::string> keys;
        // Only an estimate: the key bytes divided by the longest key plus one.
        keys.reserve(static_cast<size_t>(GetIniKeysSize(*db_)) / (kIniMaxIndexLength + 1));
        // On failure keyList_ stays empty and stale_ stays set, so the next call tries again.
        if (check(GetIniIndexKeys(*db_, keys)) < 0) return keyList_;
        keyList_ = std::move(keys);
        if (sortedIndex_) {
            // Compares upper-cased copies; keys equal apart from case keep the engine's order.
            std::stable_sort(
                keyList_.begin(), keyList_.end(),
                [](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
        }
    }
    // An empty database also clears stale_, leaving an empty list.
    stale_ = false;
    return keyList_;
}

void TTvxCustomIniDBase::ReadFakeProperty(const TDBFieldList& triples) {
    // The engine's layout follows the list: an open database must not outlive it.
    Close();
    fieldList_ = triples;
}

void TTvxCustomIniDBase::SetFileName(const std::string& name) {
    std::string n = name;
    while (!n.empty() && static_cast<unsigned char>(n.back()) < 33) n.pop_back();
    if (n.empty()) return;
    fileName_ = n;
    // Only an open database is reopened on the new file; otherwise the name takes effect at the
    // next open.
    if (open_ && !isDesigning() && !isLoading()) Open();
}

void TTvxCustomIniDBase::SetFieldList(const TDBFieldList& list) {
    if (isDesigning() || isLoading()) return;
    // A list with no field able to be the index is refused, and the old list and open state stay
    // as they were.
    auto first = std::find_if(list.begin(), list.end(), canBeIndex);
    if (first == list.end()) {
        check(ecBadFieldList);
        return;
    }
    bool wasOpen = open_;
    Close();
    fieldList_ = list;
    // Exists, since the match above is a string field; the index moves to the first string field
    // of the new list, and because Close cleared open_, only the Open below reopens.
    auto firstString = std::find_if(fieldList_.begin(), fieldList_.end(),
                                    [](const TDBFieldInfo& f) { return f.StringType; });
    SetIndexedField(firstString->Name);
    if (wasOpen) Open();
}

void TTvxCustomIniDBase::SetIndexedField(const TDBIndexedField& name) {
    if (isDesigning() || isLoading()) {
        indexedField_ = name.substr(0, kIniMaxFieldName);
        return;
    }
    // The name must match ignoring case and the field must be able to be an index.
    bool found = std::any_of(fieldList_.begin(), fieldList_.end(), [&](const TDBFieldInfo& f) {
        return equalNoCase(f.Name, name) && canBeIndex(f);
    });
    if (!found) check(ecBadFieldForIndex);
    // Reached only when check did not throw.
    indexedField_ = name.substr(0, kIniMaxFieldName);
    if (open_) Open();
}

void TTvxCustomIniDBase::SetSortedIndex(bool sorted) {
    sortedIndex_ = sorted;
    // At design time only the flag changes.
    if (!isDesigning()) stale_ = true;
}

}  // namespace tvx
