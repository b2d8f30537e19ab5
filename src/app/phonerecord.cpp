/*
 * Reads and writes the fixed-layout phone record and turns its field bytes into display text and
 * back. Each field is found through phoneFieldOffset and its kPhoneFields row, so that table must
 * follow the enum order. Text setters pass the field's current bytes to fileBytes, so text the
 * user left alone keeps its original encoding. Flags, list indexes and the emulation are single
 * digits that fall back to defaults when they cannot be read.
 */
#include "app/phonerecord.h"

#include <QByteArray>

namespace tvx::app {

// The database reads and writes records of exactly this size, so changing any MaxLength changes
// this number.
static_assert(kPhoneRecordSize == 356, "37 fields of their maximum length plus a length byte");

namespace {

const TPhoneFieldInfo& info(TPhoneField f) {
    return kPhoneFields[static_cast<size_t>(f)];
}

// The longest prefix of value that fits max bytes without splitting a UTF-8
// sequence.
size_t cutLength(std::string_view value, size_t max) {
    // Example with max 3: "abé" is a, b, 0xC3, 0xA9. value[3] is the continuation byte 0xA9, so n
    // steps back to 2 and only "ab" is kept.
    if (value.size() <= max) return value.size();
    size_t n = max;
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Windows-1252 0x80 to 0x9F; the rest of the page is Latin-1. The
// unassigned 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the C1 controls, as
// Windows maps them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isUtf8(std::string_view bytes) {
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Invalid sequences decode to U+FFFD, which does not encode back to them.
    return QString::fromUtf8(raw).toUtf8() == raw;
}

// Accepts only a single character from '0' to '9' whose value is below choices.
bool isDigitIndex(std::string_view s, int choices, int& out) {
    if (s.size() != 1 || s[0] < '0' || s[0] > '9') return false;
    const int v = s[0] - '0';
    if (v >= choices) return false;
    out = v;
    return true;
}

}  // namespace

std::string TPhoneRecord::getStd(TPhoneField f) const {
    const size_t off = phoneFieldOffset(f);
    // The clamp keeps a damaged length byte from reading into the next field.
    const size_t len = std::min<size_t>(Data[off], info(f).MaxLength);
    return std::string(reinterpret_cast<const char*>(Data.data() + off + 1), len);
}

QString TPhoneRecord::get(TPhoneField f) const {
    return fileText(getStd(f));
}

bool TPhoneRecord::set(TPhoneField f, std::string_view value) {
    const size_t off = phoneFieldOffset(f);
    const size_t max = info(f).MaxLength;
    const size_t len = cutLength(value, max);
    Data[off] = static_cast<uint8_t>(len);
    std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(len),
              Data.begin() + static_cast<std::ptrdiff_t>(off + 1));
    // Zeroing the unused tail means records with the same text have the same bytes, which
    // operator== depends on.
    std::fill(Data.begin() + static_cast<std::ptrdiff_t>(off + 1 + len),
              Data.begin() + static_cast<std::ptrdiff_t>(off + 1 + max), 0);
    return len == value.size();
}

bool TPhoneRecord::set(TPhoneField f, const QString& value) {
    // The current bytes are passed in so that text equal to the decoded field is stored back byte
    // for byte.
    return set(f, std::string_view(fileBytes(value, getStd(f))));
}

bool TPhoneRecord::fits(TPhoneField f, const QString& value) {
    // Counts the UTF-8 length, since that is what set stores for changed text.
    return value.toUtf8().size() <= info(f).MaxLength;
}

QString fileText(std::string_view bytes) {
    if (isUtf8(bytes)) return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // Bytes outside 0x80–0x9F become the code point of the same number; for example, 0xE9
        // becomes U+00E9.
        text += QChar(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t{b});
    }
    return text;
}

std::string fileBytes(const QString& text, std::string_view original) {
    // Decoding the original again tells whether the user changed the text.
    if (text == fileText(original)) return std::string(original);
    return text.toStdString();
}

bool TPhoneRecord::flag(TPhoneField f) const {
    return getStd(f) == "1";
}

int TPhoneRecord::index(TPhoneField f) const {
    const int choices = info(f).Choices;
    int v = 0;
    if (choices > 0 && isDigitIndex(getStd(f), choices, v)) return v;
    // A field that is not a valid digit reads as a new entry's.
    isDigitIndex(info(f).NewEntry, choices > 0 ? choices : 10, v);
    return v;
}

void TPhoneRecord::setIndex(TPhoneField f, int i) {
    // Leaves the bytes untouched when they already read as i, including unreadable bytes that read
    // as the default.
    if (i == index(f)) return;
    const int choices = info(f).Choices;
    if (i < 0 || (choices > 0 && i >= choices) || i > 9) {
        set(f, info(f).NewEntry);
        return;
    }
    const char digit[2] = {static_cast<char>('0' + i), 0};
    set(f, digit);
}

TDBFieldList phoneBookFieldList() {
    TDBFieldList list;
    list.reserve(kPhoneFields.size());
    for (const TPhoneFieldInfo& f : kPhoneFields) list.push_back({f.MaxLength, true, f.Key});
    return list;
}

void configurePhoneBook(TTvxIniDBase& db, const std::string& fileName) {
    db.SetFieldList(phoneBookFieldList());
    db.SetIndexedField(kPhoneIndexedField);
    db.SetFileName(fileName);
}

void setNewEntryDefaults(TPhoneRecord& rec) {
    for (int i = 0; i < kPhoneFieldCount; ++i) {
        const auto f = static_cast<TPhoneField>(i);
        // These three fields are typed or picked by the user, so they are left as they are.
        if (f == pfName || f == pfPhone || f == pfDevice) continue;
        rec.set(f, info(f).NewEntry);
    }
}

int32_t baudRateOf(const TPhoneRecord& rec) {
    // index keeps baud between 0 and 9, so this lookup stays in range. For example, "3" gives
    // 2400.
    return kBaudRates[static_cast<size_t>(rec.index(pfBaud))];
}

int portNumberOf(const TPhoneRecord& rec) {
    const std::string device = rec.getStd(pfDevice);
    if (device == kDemoDeviceName) return kDemoPortNumber;
    const std::string_view prefix = kDirectDevicePrefix;
    const size_t at = device.find(prefix);
    if (at != std::string::npos) {
        // At most three digits: a longer number names no port.
        int n = 0, digits = 0;
        // The prefix may appear anywhere in Device. For example, "Direct to COM12" gives 12, while
        // "Direct to COM1234" has four digits and falls back to the Port digit.
        for (size_t i = at + prefix.size();
             i < device.size() && device[i] >= '0' && device[i] <= '9'; ++i, ++digits)
            if (digits < 3) n = n * 10 + (device[i] - '0');
        if (n > 0 && digits <= 3) return n;
    }
    const std::string port = rec.getStd(pfPort);
    if (port.size() == 1 && port[0] >= '1' && port[0] <= '9') return port[0] - '0';
    return 0;
}

QString directDeviceName(int port) {
    return QString(kDirectDevicePrefix) + QString::number(port);
}

QString networkAddressOf(const TPhoneRecord& rec) {
    static const char* const schemes[] = {"telnet://", "rfc2217://", "tcp://"};
    const qsizetype kind = networkDeviceNames().indexOf(rec.get(pfDevice));
    if (kind < 0) return {};
    return schemes[kind] + rec.get(pfPhone).trimmed();
}

tvx::terminal::TEmulatorType emulationOf(const TPhoneRecord& rec) {
    using namespace tvx::terminal;
    const std::string v = rec.getStd(pfEmulation);
    // Only the digits from etANSI to etXterm name an emulation; any other value keeps the terminal
    // settings.
    if (v.size() != 1 || v[0] < '0' + etANSI || v[0] > '0' + etXterm) return etNone;
    return static_cast<TEmulatorType>(v[0] - '0');
}

void setEmulation(TPhoneRecord& rec, tvx::terminal::TEmulatorType type) {
    using namespace tvx::terminal;
    // As in setIndex, a field that already reads as type is not rewritten.
    if (type == emulationOf(rec)) return;
    if (type < etANSI || type > etXterm) {
        rec.set(pfEmulation, "");
        return;
    }
    const char digit[2] = {static_cast<char>('0' + type), 0};
    rec.set(pfEmulation, digit);
}

}  // namespace tvx::app
