/*
 * parse turns profile text into a ProfileModel that keeps every line with its own line end. Lines
 * before the first header form a preamble, and each header starts a section with body lines and
 * trailing blank lines; index_ lists every copy of a section name, and each section maps folded
 * keys to the body position of their first line. Edits rewrite lines in place or mark lines and
 * sections dead instead of removing them, so serialize gives back untouched text byte for byte.
 * ProfileFile ties a model to one path: load reads the whole file, refresh reloads only when the
 * file's stat identity changed, and commit writes dirty models through writeAtomic, a temp file
 * plus rename. The one-shot functions build a fresh ProfileFile for each call.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace tvx::platform {

namespace {

// parse strips this prefix and records it in bom_, and serialize writes it back.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
// Compared as unsigned, so bytes of 0x80 and above are not control characters.
bool isControl(char c) {
    return static_cast<unsigned char>(c) < 0x20;
}
bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// Only space and tab count as blanks; parse has already removed a CR before the line feed.
std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimLeft(s);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Names compare by ASCII case only; bytes above 127 compare exactly, as the
// code page of a name is unknown.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// a against a name folded already.
bool equalFolded(std::string_view a, std::string_view folded) {
    if (a.size() != folded.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != folded[i]) return false;
    }
    return true;
}

// None yields nothing, so an unterminated last line stays unterminated.
std::string_view eolText(ProfileEol eol) {
    switch (eol) {
        case ProfileEol::CrLf:
            return "\r\n";
        case ProfileEol::Lf:
            return "\n";
        case ProfileEol::None:
            break;
    }
    return "";
}

// The key of a body line, or empty when the line holds none.
std::string_view lineKey(std::string_view text) {
    std::string_view s = trimLeft(text);
    // Comments starting with ';' and headers are never keys, and neither is a line without '='; "
    // Name = x" gives "Name", while "=x" gives an empty key and counts as no key.
    if (s.empty() || s.front() == ';' || s.front() == '[') return {};
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return {};
    return trim(s.substr(0, eq));
}

std::string_view lineValue(std::string_view text) {
    size_t eq = text.find('=');
    // Callers pass lines that lineKey accepted. The value is trimmed, then one pair of matching
    // quotes is stripped: `k = "a b" ` gives `a b`, while `'x"` stays as written.
    std::string_view v = trim(text.substr(eq + 1));
    if (v.size() >= 2 && isQuote(v.front()) && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return v;
}

// Quotes a value the reader would otherwise change (blanks at an end, a pair
// of surrounding quotes), so it reads back as written.
std::string encodeValue(std::string_view value) {
    // For example " a" is stored as "\" a\"", and 'x' as "\"'x'\"", which reads back as 'x'.
    bool quote = !value.empty() &&
                 (isBlank(value.front()) || isBlank(value.back()) ||
                  (value.size() >= 2 && isQuote(value.front()) && value.back() == value.front()));
    if (!quote) return std::string(value);
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    out += value;
    out += '"';
    return out;
}

// The input starts with '['; the name runs to the first ']' or to the end and is trimmed, so "[
// Foo ] ;c" gives "Foo".
std::string sectionName(std::string_view trimmedHeader) {
    std::string_view s = trimmedHeader.substr(1);
    size_t close = s.find(']');
    if (close != std::string_view::npos) s = s.substr(0, close);
    return std::string(trim(s));
}

std::string describe(const std::string& path, int err) {
    return path + ": " + std::generic_category().message(err);
}

}  // namespace

// ---------------------------------------------------------------- the model

ProfileModel ProfileModel::parse(std::string_view text) {
    ProfileModel m;
    if (text.substr(0, kBom.size()) == kBom) {
        m.bom_ = true;
        text.remove_prefix(kBom.size());
    }
    bool styleKnown = false;
    ProfileSection* cur = nullptr;
    std::vector<ProfileLine> blanks;  // held back until we know whether the section goes on
    size_t pos = 0;
    while (pos < text.size()) {
        ProfileLine line;
        std::string_view raw;
        // Lines split on LF, and a CR just before it makes the line CrLf.
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            raw = text.substr(pos);
            line.eol = ProfileEol::None;
            pos = text.size();
        } else {
            raw = text.substr(pos, nl - pos);
            pos = nl + 1;
            line.eol = ProfileEol::Lf;
            if (!raw.empty() && raw.back() == '\r') {
                raw.remove_suffix(1);
                line.eol = ProfileEol::CrLf;
            }
            // The first terminated line sets style_, which new lines use and which is inserted
            // before anything that follows an unterminated line.
            if (!styleKnown) {
                m.style_ = line.eol;
                styleKnown = true;
            }
        }
        line.text = std::string(raw);
        std::string_view s = trimLeft(raw);
        // Before the first header every line, comments included, goes to the preamble.
        if (!cur) {
            if (s.empty() || s.front() != '[') {
                m.preamble_.push_back(std::move(line));
                continue;
            }
        }
        // Blank lines wait here: before a header they become the current section's trailer, before
        // a body line they join the body. Keys that setValue appends therefore land before a
        // section's trailing blanks.
        if (s.empty()) {
            blanks.push_back(std::move(line));
            continue;
        }
        if (s.front() == '[') {
            if (cur) cur->trailer = std::move(blanks);
            blanks.clear();
            std::string name = sectionName(s);
            // A repeated header gets its own section; index_ lists every copy in file order.
            m.index_[fold(name)].push_back(static_cast<uint32_t>(m.sections_.size()));
            m.sections_.push_back(ProfileSection{});
            cur = &m.sections_.back();
            cur->name = std::move(name);
            cur->header = std::move(line);
            continue;
        }
        for (auto& b : blanks) cur->body.push_back(std::move(b));
        blanks.clear();
        std::string_view key = lineKey(line.text);
        // emplace keeps the first line of a repeated key; later duplicates remain body lines but
        // are not indexed.
        if (!key.empty()) cur->keys.emplace(fold(key), static_cast<uint32_t>(cur->body.size()));
        cur->body.push_back(std::move(line));
    }
    if (cur) cur->trailer = std::move(blanks);
    // serialize reserves space from this size.
    m.sizeHint_ = text.size();
    return m;
}

std::string ProfileModel::serialize() const {
    std::string out;
    out.reserve(sizeHint_ + sizeHint_ / 16 + 256);
    if (bom_) out += kBom;
    bool open = false;  // the last line written had no line end
    auto emit = [&](const ProfileLine& l) {
        if (l.dead) return;
        // When a line follows one written without a line end, such as a key appended after an
        // unterminated last line, style_'s line end separates them: "x=1" followed by "y=2" gives
        // "x=1\ny=2\n" in Lf style.
        if (open) out += eolText(style_);
        out += l.text;
        out += eolText(l.eol);
        open = l.eol == ProfileEol::None;
    };
    for (const auto& l : preamble_) emit(l);
    for (const auto& sec : sections_) {
        if (sec.dead) continue;
        emit(sec.header);
        for (const auto& l : sec.body) emit(l);
        for (const auto& l : sec.trailer) emit(l);
    }
    return out;
}

// Returns the first copy in file order.
const ProfileSection* ProfileModel::firstSection(std::string_view section) const {
    auto it = index_.find(fold(section));
    if (it == index_.end() || it->second.empty()) return nullptr;
    return &sections_[it->second.front()];
}

ProfileSection* ProfileModel::firstSection(std::string_view section) {
    return const_cast<ProfileSection*>(std::as_const(*this).firstSection(section));
}

// Searches copies in file order, so a key found only in a later duplicate section is still
// returned.
const ProfileLine* ProfileModel::findKey(std::string_view section, std::string_view key) const {
    auto it = index_.find(fold(section));
    if (it == index_.end()) return nullptr;
    std::string k = fold(key);
    for (uint32_t i : it->second) {
        const ProfileSection& sec = sections_[i];
        auto kt = sec.keys.find(k);
        if (kt != sec.keys.end()) return &sec.body[kt->second];
    }
    return nullptr;
}

std::optional<std::string> ProfileModel::value(std::string_view section,
                                               std::string_view key) const {
    const ProfileLine* line = findKey(section, key);
    if (!line) return std::nullopt;
    return std::string(lineValue(line->text));
}

bool ProfileModel::hasSection(std::string_view section) const {
    return firstSection(section) != nullptr;
}

// Lists live key lines in file order across all copies of the section, with each key's spelling
// taken from the file.
std::vector<std::pair<std::string, std::string>> ProfileModel::entries(
    std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = index_.find(fold(section));
    if (it == index_.end()) return out;
    const auto& copies = it->second;
    for (size_t c = 0; c < copies.size(); ++c) {
        const ProfileSection& sec = sections_[copies[c]];
        for (size_t p = 0; p < sec.body.size(); ++p) {
            const ProfileLine& l = sec.body[p];
            if (l.dead) continue;
            std::string_view k = lineKey(l.text);
            if (k.empty()) continue;
            // Only the first live line of a key counts: the one its entry
            // points at, in the first copy of the section that has it.
            std::string f = fold(k);
            auto kt = sec.keys.find(f);
            // Skips duplicate lines of a key and lines of deleted keys, which are no longer in
            // keys.
            if (kt == sec.keys.end() || kt->second != p) continue;
            bool earlier = false;
            // A key already present in an earlier copy hides this one.
            for (size_t e = 0; e < c && !earlier; ++e) {
                earlier = sections_[copies[e]].keys.count(f) != 0;
            }
            if (!earlier) out.emplace_back(std::string(k), std::string(lineValue(l.text)));
        }
    }
    return out;
}

std::vector<std::string> ProfileModel::keys(std::string_view section) const {
    std::vector<std::string> out;
    for (auto& [key, value] : entries(section)) out.push_back(std::move(key));
    return out;
}

// Names are deduplicated by folded form; the first spelling wins and dead sections are left out.
std::vector<std::string> ProfileModel::sections() const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& sec : sections_) {
        if (!sec.dead && seen.insert(fold(sec.name)).second) out.push_back(sec.name);
    }
    return out;
}

// The section goes at the end, with a header in style_. The returned reference into sections_ is
// valid only until the next section is added.
ProfileSection& ProfileModel::addSection(std::string_view name) {
    index_[fold(name)].push_back(static_cast<uint32_t>(sections_.size()));
    sections_.push_back(ProfileSection{});
    ProfileSection& sec = sections_.back();
    sec.name = std::string(name);
    sec.header.text = "[" + sec.name + "]";
    sec.header.eol = style_;
    return sec;
}

bool ProfileModel::setValue(std::string_view section, std::string_view key,
                            std::string_view value) {
    // A name or value that the reader could not read back is refused, and nothing changes.
    if (!isStorableSectionName(section) || !isStorableKeyName(key) || !isStorableValue(value)) {
        return false;
    }
    std::string encoded = encodeValue(value);
    // An existing key's line is rewritten in place, keeping its line end and the key's spelling in
    // the file.
    if (const ProfileLine* found = findKey(section, key)) {
        // Keep the key as the file spells it.
        auto& line = const_cast<ProfileLine&>(*found);
        // Copied first, because lineKey views into line.text, which is about to be replaced.
        std::string written(lineKey(line.text));
        line.text = written + "=" + encoded;
        return true;
    }
    // A new key goes at the end of the first copy's body, before its trailing blanks; when the
    // section has no copy, one is added at the end.
    ProfileSection* sec = firstSection(section);
    if (!sec) sec = &addSection(section);
    ProfileLine line;
    line.text = std::string(key) + "=" + encoded;
    line.eol = style_;
    sec->keys.emplace(fold(key), static_cast<uint32_t>(sec->body.size()));
    sec->body.push_back(std::move(line));
    return true;
}

// In every copy of the section, marks dead every live line from the key's first position on whose
// key folds equal, duplicates included, then drops the index entry. Dead lines stay in place so
// the positions stored in keys remain valid.
void ProfileModel::deleteKey(std::string_view section, std::string_view key) {
    auto it = index_.find(fold(section));
    if (it == index_.end()) return;
    std::string k = fold(key);
    for (uint32_t i : it->second) {
        ProfileSection& sec = sections_[i];
        auto kt = sec.keys.find(k);
        if (kt == sec.keys.end()) continue;
        for (size_t p = kt->second; p < sec.body.size(); ++p) {
            ProfileLine& line = sec.body[p];
            if (!line.dead && equalFolded(lineKey(line.text), k)) line.dead = true;
        }
        sec.keys.erase(kt);
    }
}

// Every copy is marked dead and its lines freed; serialize skips the header too. Erasing the index
// entry makes a later setValue create a new section.
void ProfileModel::deleteSection(std::string_view section) {
    auto it = index_.find(fold(section));
    if (it == index_.end()) return;
    for (uint32_t i : it->second) {
        ProfileSection& sec = sections_[i];
        sec.dead = true;
        sec.body = {};
        sec.trailer = {};
        sec.keys = {};
    }
    index_.erase(it);
}

// ------------------------------------------------------------- name checks

bool isStorableSectionName(std::string_view name) {
    // A ']' would end the name early in sectionName; tabs are rejected as control characters.
    if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
    for (char c : name) {
        if (isControl(c) || c == ']') return false;
    }
    return true;
}

bool isStorableKeyName(std::string_view name) {
    if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
    // A leading '[' or ';' would make the line a header or a comment, and the first '=' ends a
    // key.
    if (name.front() == '[' || name.front() == ';') return false;
    for (char c : name) {
        if (isControl(c) || c == '=') return false;
    }
    return true;
}

bool isStorableValue(std::string_view value) {
    // The length of 3 makes the NUL byte part of the set.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Reads an optional sign and leading digits and stops at the first other character: " 12abc" gives
// 12, "abc" gives 0.
int32_t profileInteger(std::string_view value) {
    std::string_view s = trim(value);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        // The cap of INT32_MAX+1 lets the magnitude reach INT32_MIN and stops overflow on long
        // digit strings.
        if (n > int64_t{INT32_MAX} + 1) n = int64_t{INT32_MAX} + 1;  // saturate
    }
    if (negative) n = -n;
    // "3000000000" gives 2147483647 and "-3000000000" gives -2147483648.
    if (n > INT32_MAX) n = INT32_MAX;
    return static_cast<int32_t>(n);
}

std::string profilePath(const std::string& name) {
    // A name containing '/' is used as is; otherwise the directory is TARVEX_HOME, then HOME plus
    // /.local/share/Tarvex, then the current directory, and empty variables are skipped.
    if (name.find('/') != std::string::npos) return name;
    std::string home;
    if (const char* h = std::getenv("TARVEX_HOME"); h && *h) {
        home = h;
    } else if (const char* u = std::getenv("HOME"); u && *u) {
        home = std::string(u) + "/.local/share/Tarvex";
    } else {
        home = ".";
    }
    if (home.back() != '/') home += '/';
    return home + name;
}

// ------------------------------------------------------------ atomic write

namespace {

struct WriteResult {
    int err = 0;
    struct stat st {};  // of the written file, taken before the rename
};

// Loops over partial writes and retries on EINTR; returns 0 or the errno.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

WriteResult writeAtomic(const std::string& path, std::string_view data) {
    WriteResult r;
    // Write through a link to its file, so the link stays a link.
    std::string target = path;
    struct stat st {};
    // When the name is a link, the path it resolves to is written; if realpath fails, target stays
    // path.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed) {
        if (S_ISDIR(st.st_mode)) return {EISDIR, {}};
        // A file without write permission is read-only for everybody, as the
        // Windows attribute is; the rename would otherwise replace it.
        if ((st.st_mode & 0222) == 0) return {EACCES, {}};
        if (::access(target.c_str(), W_OK) != 0) return {errno, {}};
    }
    size_t slash = target.rfind('/');
    // "a/b/c" gives directory "a/b", "/x" gives "/", and "c" gives ".".
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    static std::atomic<unsigned> serial{0};
    std::string tmp;
    int fd = -1;
    // Temp names are dir/.base.pid.serial.tmp, created with O_EXCL and tried up to 100 times while
    // the name exists; serial is atomic so threads do not collide.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "/." + base + "." + std::to_string(::getpid()) + "." +
              std::to_string(serial++) + ".tmp";
        // An existing file's mode is copied later by fchmod; a new file gets 0666 reduced by the
        // umask.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return {errno, {}};
    }
    if (fd < 0) return {EEXIST, {}};

    // Closes the descriptor if it is still open and removes the temp file.
    auto abandon = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return WriteResult{err, {}};
    };
    if (int err = writeAll(fd, data)) return abandon(err);
    if (existed) {
        if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon(errno);
        // Keeping the owner only works for root; a plain user's file is its own anyway.
        [[maybe_unused]] int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    }
    // The data reaches the disk before the rename, so the name never points at an unwritten file.
    if (::fsync(fd) != 0) return abandon(errno);
    // The temp file keeps its inode and times through the rename, so this stat is the identity
    // refresh later compares against.
    if (::fstat(fd, &r.st) != 0) return abandon(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return abandon(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(errno);
    // The rename itself must reach the disk before we call the write done.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return r;
}

}  // namespace

int writeFileAtomically(const std::string& path, std::string_view data) {
    return writeAtomic(path, data).err;
}

// ---------------------------------------------------------------- the file

namespace {
// Any change in device, inode, size or nanosecond mtime counts as a different file.
template <typename Identity>
Identity identityOf(const struct stat& st) {
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = static_cast<uint64_t>(st.st_size);
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    return id;
}
}  // namespace

// Records the error and its text and returns false, so callers can return fail(...) directly.
bool ProfileFile::fail(int err) {
    errno_ = err;
    errorText_ = describe(path_, err);
    return false;
}

bool ProfileFile::load() {
    // Everything is reset first, so a failed load leaves an empty model with readable_ false,
    // which commit refuses to write.
    loaded_ = true;
    dirty_ = false;
    ++generation_;
    model_ = ProfileModel{};
    seen_.reset();
    exists_ = false;
    readable_ = false;
    // Non-blocking, so a FIFO under the name cannot hang the reader.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            readable_ = true;  // a missing file is an empty one
            return true;
        }
        return fail(errno);
    }
    struct stat st {};
    int err = 0;
    std::string data;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        // FIFOs, devices and other non-regular files are refused with EINVAL.
        err = EINVAL;
    } else if (static_cast<uint64_t>(st.st_size) > kProfileMaxFileSize) {
        err = EFBIG;
    } else {
        // Reads until end of file rather than st_size, growing the buffer by 4096 bytes when full,
        // so a file that grows during the read is read whole, up to the cap.
        data.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (true) {
            if (got == data.size()) data.resize(data.size() + 4096);  // grew meanwhile
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
            if (got > kProfileMaxFileSize) {
                err = EFBIG;
                break;
            }
        }
        data.resize(got);
    }
    ::close(fd);
    if (err) return fail(err);
    model_ = ProfileModel::parse(data);
    seen_ = identityOf<Identity>(st);
    exists_ = true;
    readable_ = true;
    return true;
}

bool ProfileFile::refresh() {
    // A dirty model is always reloaded, which drops unsaved edits.
    if (loaded_ && readable_ && !dirty_) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0) {
            if (seen_ && identityOf<Identity>(st) == *seen_) return true;
        } else if (errno == ENOENT && !seen_) {
            return true;  // still missing
        }
    }
    return load();
}

bool ProfileFile::commit() {
    if (!dirty_) return true;
    if (!readable_) {
        // The model is not the file: writing it would wipe what we could not read.
        dirty_ = false;
        return fail(errno_ ? errno_ : EIO);
    }
    // On failure the model is reloaded to match the disk, and the write's error is restored over
    // whatever load recorded.
    WriteResult r = writeAtomic(path_, model_.serialize());
    if (r.err) {
        fail(r.err);
        int err = errno_;
        std::string text = errorText_;
        load();
        errno_ = err;
        errorText_ = std::move(text);
        return false;
    }
    dirty_ = false;
    exists_ = true;
    // Taken from the written file, so the next refresh does not reload this write.
    seen_ = identityOf<Identity>(r.st);
    return true;
}

void ProfileFile::discard() {
    if (!dirty_) return;
    int err = errno_;
    std::string text = errorText_;
    load();
    // The earlier error is kept only when the reload succeeded; otherwise load's error stands.
    if (readable_) {
        errno_ = err;
        errorText_ = std::move(text);
    }
}

// ------------------------------------------------------------ one-shot calls

std::string getProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view defaultValue) {
    ProfileFile f(profilePath(path));
    // A read error is ignored here: the model is then empty and the default is returned.
    f.refresh();
    return f.model().value(section, key).value_or(std::string(defaultValue));
}

int32_t getProfileInt(const std::string& path, std::string_view section, std::string_view key,
                      int32_t defaultValue) {
    ProfileFile f(profilePath(path));
    f.refresh();
    auto v = f.model().value(section, key);
    // An empty value gives the default, but a non-numeric one gives 0 through profileInteger.
    if (!v || v->empty()) return defaultValue;
    return profileInteger(*v);
}

std::vector<std::string> getProfileKeys(const std::string& path, std::string_view section) {
    ProfileFile f(profilePath(path));
    f.refresh();
    return f.model().keys(section);
}

std::vector<std::string> getProfileSections(const std::string& path) {
    ProfileFile f(profilePath(path));
    f.refresh();
    return f.model().sections();
}

bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value) {
    ProfileFile f(profilePath(path));
    // A file that could not be read is never written over.
    if (!f.refresh()) return false;
    if (value) {
        // An unstorable name or value fails before anything is written.
        if (!f.edit().setValue(section, key, *value)) return false;
    } else {
        // A missing value deletes the key; commit writes only when the model is dirty.
        f.edit().deleteKey(section, key);
    }
    return f.commit();
}

bool deleteProfileSection(const std::string& path, std::string_view section) {
    ProfileFile f(profilePath(path));
    if (!f.refresh()) return false;
    f.edit().deleteSection(section);
    return f.commit();
}

}  // namespace tvx::platform
