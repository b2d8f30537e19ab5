// Profile strings: INI files with the Windows profile semantics.
//
// Section and key names match without regard to ASCII case and around
// surrounding blanks; a new key goes at the end of its section, a new section
// at the end of the file; a missing key reads as the caller's default. Lines
// this reader does not understand (comments, text before the first section,
// blank lines, lines without "=") are kept as they are. A file written on
// Windows keeps its CRLF line ends when written back; a new file gets LF.
//
// Duplicates in a hand-edited file behave as if merged: the first occurrence
// of a section or key is the one read and replaced, and deleting a key or a
// section removes every occurrence, so a deleted entry never comes back.
//
// A value whose leading or trailing blanks or surrounding quotes the reader
// would strip is written inside double quotes, so every value reads back as it
// was written. Names and values that cannot be stored without corrupting the
// file (line breaks, "=" in a key, "]" in a section name) are refused.
//
// Every write replaces the file atomically: a temporary file beside it is
// written and synced, then renamed over it. A failed write leaves the
// previous file whole.
//
// Threads: a ProfileModel or ProfileFile is used by one thread at a time (its
// owner's). The one-shot functions at the bottom share no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tvx::platform {

// Largest file the reader accepts; anything bigger is not a profile.
constexpr uint64_t kProfileMaxFileSize = 64u * 1024 * 1024;

enum class ProfileEol : uint8_t { None, Lf, CrLf };

struct ProfileLine {
    std::string text;  // without the line end
    ProfileEol eol = ProfileEol::Lf;
    bool dead = false;  // deleted; skipped when written
};

struct ProfileSection {
    std::string name;  // as written, without brackets and blanks
    ProfileLine header;
    std::vector<ProfileLine> body;     // key lines and anything else up to the trailer
    std::vector<ProfileLine> trailer;  // blank lines that end the section
    // Folded key -> position in body of its first live line. Later lines of
    // the same key (a hand-edited file) are found by a scan when deleted.
    std::unordered_map<std::string, uint32_t> keys;
    bool dead = false;
};

// The parsed file. Lookups are by hash, so a read costs nothing like a parse.
class ProfileModel {
  public:
    // Parses any bytes; never fails. A UTF-8 byte-order mark is skipped and kept.
    static ProfileModel parse(std::string_view text);
    // The file text: unchanged lines byte for byte as read.
    std::string serialize() const;

    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    bool hasSection(std::string_view section) const;
    // Distinct key names of a section in file order, as written.
    std::vector<std::string> keys(std::string_view section) const;
    // The same with the value each one reads as, in one pass.
    std::vector<std::pair<std::string, std::string>> entries(std::string_view section) const;
    // Distinct section names in file order, as written.
    std::vector<std::string> sections() const;

    // Replaces the first occurrence's value or appends the key, creating the
    // section as needed. False, with nothing changed, when the section, key
    // or value cannot be stored (see isStorable...).
    bool setValue(std::string_view section, std::string_view key, std::string_view value);
    void deleteKey(std::string_view section, std::string_view key);
    void deleteSection(std::string_view section);

  private:
    ProfileSection* firstSection(std::string_view section);
    const ProfileSection* firstSection(std::string_view section) const;
    const ProfileLine* findKey(std::string_view section, std::string_view key) const;
    ProfileSection& addSection(std::string_view name);

    size_t sizeHint_ = 0;  // bytes of the text parsed, to size the output once
    bool bom_ = false;
    ProfileEol style_ = ProfileEol::Lf;  // line end for new lines
    std::vector<ProfileLine> preamble_;  // lines before the first section
    std::vector<ProfileSection> sections_;
    // Folded section name -> indexes into sections_ of its live occurrences.
    std::unordered_map<std::string, std::vector<uint32_t>> index_;
};

// Names and values the writer can store so that they read back unchanged.
// Section: not empty, no "]", no control characters, no blanks at either end.
// Key: as a section, and no "=", not starting with "[" or ";".
// Value: no CR, LF or NUL.
bool isStorableSectionName(std::string_view name);
bool isStorableKeyName(std::string_view name);
bool isStorableValue(std::string_view value);

// The leading decimal number of a value (optional sign, saturated to 32
// bits); 0 when it starts with no digit.
int32_t profileInteger(std::string_view value);

// Where a profile file name points: a name with a "/" as given; a bare name
// in the program folder ($TARVEX_HOME, else ~/.local/share/Tarvex).
std::string profilePath(const std::string& name);

// One profile file on disk with its parsed model. Reads see the file as it is
// now: refresh() re-parses when the file changed since it was last read or
// written (identity, size and modification time), and costs one stat otherwise.
// Edits change the model only; commit() writes the file once.
class ProfileFile {
  public:
    explicit ProfileFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // False when the file exists but cannot be read; the model is then empty
    // and must not be written over the file (commit refuses).
    bool refresh();
    // True when a regular file was found by the last refresh.
    bool exists() const { return exists_; }
    // Counts the re-parses, so a user of the model can tell when the file
    // was changed by someone else.
    uint64_t generation() const { return generation_; }

    const ProfileModel& model() const { return model_; }
    ProfileModel& edit() {
        dirty_ = true;
        return model_;
    }

    // Writes the model when edited. On failure the edits are dropped and the
    // model re-read, so it matches the file again.
    bool commit();
    // Drops uncommitted edits.
    void discard();

    // errno and "path: reason" of the last failure.
    int lastErrno() const { return errno_; }
    const std::string& errorText() const { return errorText_; }

  private:
    struct Identity {
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtimeSec = 0, mtimeNsec = 0;
        bool operator==(const Identity&) const = default;
    };
    bool fail(int err);
    bool load();

    std::string path_;
    ProfileModel model_;
    std::optional<Identity> seen_;  // of the file the model came from
    bool loaded_ = false;
    bool readable_ = true;
    bool exists_ = false;
    bool dirty_ = false;
    uint64_t generation_ = 0;
    int errno_ = 0;
    std::string errorText_;
};

// Writes data to path through a temporary file and a rename. An existing
// file keeps its permissions; a read-only file is refused (EACCES), even
// though the folder would allow the rename. Returns 0 or an errno value.
int writeFileAtomically(const std::string& path, std::string_view data);

// One-shot operations on a file named by path (see profilePath), each reading
// the file and, for writes, replacing it once. Writes return false on failure.
std::string getProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view defaultValue);
int32_t getProfileInt(const std::string& path, std::string_view section, std::string_view key,
                      int32_t defaultValue);
std::vector<std::string> getProfileKeys(const std::string& path, std::string_view section);
std::vector<std::string> getProfileSections(const std::string& path);
// A value of std::nullopt deletes the key.
bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value);
bool deleteProfileSection(const std::string& path, std::string_view section);

}  // namespace tvx::platform
