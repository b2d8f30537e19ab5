// A phone book of up to 10,000 entries: what one add, find, update and delete
// costs, and what listing every record costs, as the book grows. The
// complexity line of each family gives the measured growth: a lookup should
// stay flat, a change should grow with the file it rewrites, a listing with
// the number of records.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "inidb/inidb.h"

using namespace tvx;

namespace {

// The phone record's fields: name and maximum length; Name is the index.
const std::pair<const char*, int> kFields[] = {
    {"Name", 20},    {"Phone", 20},   {"Device", 40},   {"Port", 1},      {"baud", 1},
    {"Parity", 1},   {"Data", 1},     {"Stop", 1},      {"DTRDSR", 1},    {"RTSCTS", 1},
    {"SWTrans", 1},  {"SWRec", 1},    {"Xon", 3},       {"Xoff", 3},      {"Hincom", 1},
    {"IncOut", 1},   {"RtsLow", 1},   {"Abortcd", 1},   {"NameC", 1},     {"FileOver", 1},
    {"SkipNew", 1},  {"Crash", 1},    {"Z8K", 1},       {"Fileman", 1},   {"KBlock", 5},
    {"KWindows", 5}, {"KTimeout", 5}, {"CharDelay", 5}, {"Linedelay", 5}, {"EofTo", 5},
    {"CRTrans", 1},  {"LFTrans", 1},  {"Script", 80},   {"AA", 1},        {"Last", 40},
    {"Init", 60},
};

// Gives each field but Name its value for entry number entry: Phone runs 555-1000 to 555-9999 as
// entry % 9000, so entry 9000 repeats entry 0's number; Device cycles COM1 to COM4; Script differs
// per entry; any other field is length copies of '1', filled to its maximum, so KBlock (5) becomes
// "11111".
std::string valueOf(const char* field, int length, int entry) {
    std::string name(field);
    if (name == "Phone") return "555-" + std::to_string(1000 + entry % 9000);
    if (name == "Device") return "Direct to COM" + std::to_string(1 + entry % 4);
    if (name == "Script") return "/home/user/scripts/host" + std::to_string(entry) + ".scr";
    if (name == "Last") return "12/13/2026 16:00:00";
    if (name == "Init") return "ATZ&C1&D2";
    return std::string(static_cast<size_t>(length), '1');
}

// Index keys and section names run "Host 0", "Host 1" and so on; the families look up the middle
// one, "Host 5000" in a book of 10,000.
std::string entryName(int i) {
    return "Host " + std::to_string(i);
}

// Owns a temporary folder holding Phone.ini with the requested entries and one open database on
// it; the destructor drops the database first, then deletes the folder with the file.
class Book {
  public:
    explicit Book(int entries) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "tvx-inibench-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        path_ = dir_ + "/Phone.ini";
        // Written in one go through the profile model, as entering 10,000
        // entries one by one would only measure the set-up.
        platform::ProfileFile f(path_);
        f.refresh();
        auto& m = f.edit();
        m.setValue(kIniIndexSection, "None", "None");
        m.deleteKey(kIniIndexSection, "None");
        // The defaults section holds the entry count, the index lists every entry with "#", and
        // each entry's section holds the 35 fields other than Name, which is the section name:
        // 10,000 entries make 350,000 values.
        m.setValue(kIniDefaultsSection, kIniEntriesKey, std::to_string(entries));
        for (int i = 0; i < entries; ++i) m.setValue(kIniIndexSection, entryName(i), "#");
        for (int i = 0; i < entries; ++i) {
            for (const auto& [field, length] : kFields) {
                if (std::string(field) != "Name") {
                    m.setValue(entryName(i), field, valueOf(field, length, i));
                }
            }
        }
        // The whole model reaches disk in this one commit, and only then is the database opened,
        // so it reads the finished file.
        f.commit();
        db_ = open();
    }
    ~Book() {
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Fields are declared in kFields order with Name as the only indexed one, the same order
    // record() lays them out in, and PrepareIniDatabase runs once all are added.
    std::unique_ptr<IniDatabase> open() const {
        std::unique_ptr<IniDatabase> db;
        InitIniDatabase(db, path_);
        db->maxRecords = 1 << 30;  // the benchmark goes past the phone book's 999
        for (const auto& [field, length] : kFields) {
            AddIniDBStringField(*db, field, length, std::string(field) == "Name");
        }
        PrepareIniDatabase(*db);
        return db;
    }

    // Each field takes its length plus one byte of a zeroed record, so Name sits at 0, Phone at 21
    // and Device at 42; Name gets name, the rest entry 42's values.
    std::vector<uint8_t> record(const std::string& name) const {
        std::vector<uint8_t> r(static_cast<size_t>(db_->recordSize), 0);
        size_t off = 0;
        int i = 0;
        for (const auto& [field, length] : kFields) {
            std::string v = i++ == 0 ? name : valueOf(field, length, 42);
            iniPutString(r, off, length + 1, v);
            off += static_cast<size_t>(length) + 1;
        }
        return r;
    }

    IniDatabase& db() { return *db_; }
    double fileBytes() const { return static_cast<double>(std::filesystem::file_size(path_)); }

  private:
    std::string dir_, path_;
    std::unique_ptr<IniDatabase> db_;
};

// One book per size, shared by the families.
Book& book(int entries) {
    // A book is built on the first request for its size, before that family's timed loop, and kept
    // until exit, so later families of that size reuse it.
    static std::map<int, std::unique_ptr<Book>> books;
    auto& b = books[entries];
    if (!b) b = std::make_unique<Book>(entries);
    return *b;
}

void finish(benchmark::State& state, Book& b) {
    // Complexity() fits the timings against the entry count given here.
    state.SetComplexityN(state.range(0));
    state.counters["file_KiB"] = b.fileBytes() / 1024;
}

void BM_Open(benchmark::State& state) {
    Book& b = book(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(b.open());
    finish(state, b);
}

void BM_Find(benchmark::State& state) {
    Book& b = book(static_cast<int>(state.range(0)));
    std::string key = entryName(static_cast<int>(state.range(0)) / 2);
    // An empty-named record only gives GetIniRecord a buffer of the right size to fill.
    auto r = b.record("");
    for (auto _ : state) {
        benchmark::DoNotOptimize(IniKeyExists(b.db(), key));
        if (GetIniRecord(b.db(), key, r) != 0) state.SkipWithError("find failed");
    }
    finish(state, b);
}

void BM_Add(benchmark::State& state) {
    Book& b = book(static_cast<int>(state.range(0)));
    auto r = b.record("Brand new host");
    for (auto _ : state) {
        // Only the add is timed; removing the host again untimed keeps the book at the same size
        // for every iteration.
        if (AddIniRecord(b.db(), r) != 0) state.SkipWithError("add failed");
        state.PauseTiming();
        DelIniRecord(b.db(), "Brand new host");
        state.ResumeTiming();
    }
    finish(state, b);
}

void BM_Update(benchmark::State& state) {
    Book& b = book(static_cast<int>(state.range(0)));
    std::string key = entryName(static_cast<int>(state.range(0)) / 2);
    // The record's Name is the key itself, so each iteration stores entry 42's values under the
    // middle host.
    auto r = b.record(key);
    for (auto _ : state) {
        if (UpdIniRecord(b.db(), key, r) != 0) state.SkipWithError("update failed");
    }
    finish(state, b);
}

void BM_Delete(benchmark::State& state) {
    Book& b = book(static_cast<int>(state.range(0)));
    auto r = b.record("Short-lived host");
    for (auto _ : state) {
        // The mirror of BM_Add: the host goes back in untimed, so each timed delete works on a
        // book of the same size.
        state.PauseTiming();
        AddIniRecord(b.db(), r);
        state.ResumeTiming();
        if (DelIniRecord(b.db(), "Short-lived host") != 0) state.SkipWithError("delete failed");
    }
    finish(state, b);
}

void BM_List(benchmark::State& state) {
    Book& b = book(static_cast<int>(state.range(0)));
    std::vector<std::string> keys;
    for (auto _ : state) {
        if (GetIniIndexKeys(b.db(), keys) != 0) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(keys.data());
    }
    finish(state, b);
}

// Starts without an arrow because each use follows one; the sizes double from 1250 to 10000, each
// run for at least 0.2 s.
#define BOOK_SIZES                      \
    Arg(1250)                           \
        ->Arg(2500)                     \
        ->Arg(5000)                     \
        ->Arg(10000)                    \
        ->Unit(benchmark::kMicrosecond) \
        ->MinTime(0.2)                  \
        ->Complexity()

BENCHMARK(BM_Open)->BOOK_SIZES;
BENCHMARK(BM_Find)->BOOK_SIZES;
BENCHMARK(BM_Add)->BOOK_SIZES;
BENCHMARK(BM_Update)->BOOK_SIZES;
BENCHMARK(BM_Delete)->BOOK_SIZES;
BENCHMARK(BM_List)->BOOK_SIZES;

}  // namespace

BENCHMARK_MAIN();
