// Feeds arbitrary bytes to the profile reader, then checks what the phone
// book relies on: an untouched file is written back byte for byte, every
// listed key reads, and an edit derived from the input reads back as written
// after a round trip through the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/profile.h"

using tvx::platform::ProfileModel;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The next piece of the input up to a 0xFF byte (or its end).
std::string_view take(std::string_view& s) {
    size_t cut = s.find('\xff');
    std::string_view piece = s.substr(0, cut);
    s.remove_prefix(cut == std::string_view::npos ? s.size() : cut + 1);
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ProfileModel m = ProfileModel::parse(text);
    check(m.serialize() == text);
    for (const auto& section : m.sections()) {
        check(m.hasSection(section));
        for (const auto& [key, value] : m.entries(section)) {
            check(m.value(section, key) == value);  // the listed copy is the one read
            tvx::platform::profileInteger(value);
        }
    }

    // The tail of the input names an edit: section, key, value.
    std::string_view rest = text.substr(text.size() / 2);
    std::string section(take(rest)), key(take(rest)), value(take(rest));
    if (m.setValue(section, key, value)) {
        ProfileModel back = ProfileModel::parse(m.serialize());
        check(back.value(section, key) == value);
        check(back.serialize() == m.serialize());
        back.deleteKey(section, key);
        check(!ProfileModel::parse(back.serialize()).value(section, key));
        back.deleteSection(section);
        check(!ProfileModel::parse(back.serialize()).hasSection(section));
    } else {
        check(!tvx::platform::isStorableSectionName(section) ||
              !tvx::platform::isStorableKeyName(key) || !tvx::platform::isStorableValue(value));
    }
    return 0;
}
