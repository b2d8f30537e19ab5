// The INI database component: the record table of inidb/ configured by
// properties (file name, field list, indexed field) and used through a few
// record operations that raise exceptions. The program's phone book "PDB" is
// one of these, over "Phone.ini".
//
// The component opens its database on first use. Callers pass records in
// their own layout: the fields in field-list order with nothing between them,
// a string field as a length byte followed by maximum-length characters, an
// integer field as a native 32-bit integer. The component converts to and
// from the engine's layout.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "components/TvComponent.h"
#include "inidb/inidb.h"

namespace tvx {

struct TDBFieldInfo {
    uint16_t MaxLength = 0;  // characters; ignored for an integer field
    bool StringType = true;  // false: a 32-bit integer field
    std::string Name;
};
using TDBFieldList = std::vector<TDBFieldInfo>;
using TDBIndexedField = std::string;  // at most 21 characters

inline constexpr char kIniDBDefaultFileName[] = "DATABASE.INI";
inline constexpr char kIniDBDefaultFieldName[] = "Default";
constexpr uint16_t kIniDBDefaultFieldLength = 20;
// The name under which the field list is stored with the component.
inline constexpr char kFakePropertyName[] = "FakeProperty";

// Bytes of a record in the caller's layout.
size_t callerRecordSize(const TDBFieldList& fields);

class TTvxCustomIniDBase : public TTvxComponent {
  public:
    explicit TTvxCustomIniDBase(TTvxComponent* owner = nullptr);
    ~TTvxCustomIniDBase() override;

    bool KeyExists(const std::string& key);
    void AddRecord(std::span<const uint8_t> record);
    void UpdRecord(const std::string& key, std::span<const uint8_t> record);
    void DelRecord(const std::string& key);
    void GetRecord(const std::string& key, std::span<uint8_t> record);
    int32_t NumRecords();
    // Owned by the component; valid until the next change.
    const std::vector<std::string>& Index();

    // The stored field list ("FakeProperty"): reading replaces the list as
    // it stands, without checks, as the loader does; writing gives it back.
    void ReadFakeProperty(const TDBFieldList& triples);
    TDBFieldList WriteFakeProperty() const { return fieldList_; }

    bool IsOpen() const { return open_; }
    void Open();
    void Close();

  protected:
    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& name);
    const TDBFieldList& FieldList() const { return fieldList_; }
    void SetFieldList(const TDBFieldList& list);
    const TDBIndexedField& IndexedField() const { return indexedField_; }
    void SetIndexedField(const TDBIndexedField& name);
    bool SortedIndex() const { return sortedIndex_; }
    void SetSortedIndex(bool sorted);

  private:
    bool ensureOpen();
    int32_t check(int32_t code, const std::string& key = {});
    void toEngine(std::span<const uint8_t> record);
    void fromEngine(std::span<uint8_t> record) const;
    void checkCallerRecord(size_t size);
    std::string engineKey() const;  // of the record in buffer_

    std::string fileName_ = kIniDBDefaultFileName;
    TDBFieldList fieldList_{{kIniDBDefaultFieldLength, true, kIniDBDefaultFieldName}};
    TDBIndexedField indexedField_ = kIniDBDefaultFieldName;
    bool sortedIndex_ = false;
    std::unique_ptr<IniDatabase> db_;
    std::vector<std::string> keyList_;
    std::vector<uint8_t> buffer_;  // one record in the engine's layout
    bool stale_ = true;            // keyList_ must be read again
    bool open_ = false;
};

class TTvxIniDBase : public TTvxCustomIniDBase {
  public:
    using TTvxCustomIniDBase::TTvxCustomIniDBase;

    using TTvxCustomIniDBase::FieldList;
    using TTvxCustomIniDBase::FileName;
    using TTvxCustomIniDBase::IndexedField;
    using TTvxCustomIniDBase::SetFieldList;
    using TTvxCustomIniDBase::SetFileName;
    using TTvxCustomIniDBase::SetIndexedField;
    using TTvxCustomIniDBase::SetSortedIndex;
    using TTvxCustomIniDBase::SortedIndex;
};

}  // namespace tvx
