// The phone record: one host of the phone book "Phone.ini", kept through the
// INI database component PDB. A record is 37 text fields in a fixed order,
// each a length byte followed by its maximum number of characters (the
// caller layout of TTvxIniDBase), so a record goes to and from PDB as it is.
//
// Flags are "1" or "0" (anything else reads as "0"); list choices are one
// decimal digit. A field's maximum counts bytes. Field text is shown as
// UTF-8 when its bytes are valid UTF-8 and as Windows-1252 otherwise (a
// phone book made on Windows); text the user did not change goes back as
// the bytes it came with, new text as UTF-8.
//
// Also here: the shared working state of the phone book windows and the
// main window (PhoneRec, the selection and the request flags).
//
// Threads: main thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "components/TvIniDB.h"
#include "terminal/emucommand.h"

namespace tvx::app {

// The fields in record order.
enum TPhoneField : int {
    pfName,
    pfPhone,
    pfDevice,
    pfPort,
    pfBaud,
    pfParity,
    pfData,
    pfStop,
    pfDTRDSR,
    pfRTSCTS,
    pfSWTrans,
    pfSWRec,
    pfXon,
    pfXoff,
    pfHincom,
    pfIncOut,
    pfRtsLow,
    pfAbortcd,
    pfNameC,
    pfFileOver,
    pfSkipNew,
    pfCrash,
    pfZ8K,
    pfFileman,
    pfKBlock,
    pfKWindows,
    pfKTimeout,
    pfCharDelay,
    pfLinedelay,
    pfEofTo,
    pfCRTrans,
    pfLFTrans,
    pfScript,
    pfAA,
    pfLast,
    pfInit,
    // The screen emulation the entry connects with: the emulation's number,
    // or empty (as in files made before the field existed) for the terminal
    // settings' own.
    pfEmulation,
};
constexpr int kPhoneFieldCount = pfEmulation + 1;

struct TPhoneFieldInfo {
    const char* Key;       // key in the record's section ("Name" is the section)
    uint8_t MaxLength;     // characters (bytes) the field holds
    const char* NewEntry;  // value of a new entry
    int Choices;           // list fields: number of index values; 0 otherwise
};

// In record order; "Name" and "Phone" are typed by the user and Device is
// chosen from the device list, so their new-entry values are empty.
inline constexpr std::array<TPhoneFieldInfo, kPhoneFieldCount> kPhoneFields{{
    {"Name", 20, "", 0},      {"Phone", 20, "", 0},     {"Device", 40, "", 0},
    {"Port", 1, "0", 0},      {"baud", 1, "7", 10},     {"Parity", 1, "0", 5},
    {"Data", 1, "0", 4},      {"Stop", 1, "0", 2},      {"DTRDSR", 1, "0", 0},
    {"RTSCTS", 1, "1", 0},    {"SWTrans", 1, "0", 0},   {"SWRec", 1, "0", 0},
    {"Xon", 3, "17", 0},      {"Xoff", 3, "19", 0},     {"Hincom", 1, "0", 0},
    {"IncOut", 1, "0", 0},    {"RtsLow", 1, "1", 0},    {"Abortcd", 1, "0", 0},
    {"NameC", 1, "2", 4},     {"FileOver", 1, "1", 0},  {"SkipNew", 1, "0", 0},
    {"Crash", 1, "0", 0},     {"Z8K", 1, "0", 0},       {"Fileman", 1, "4", 8},
    {"KBlock", 5, "80", 0},   {"KWindows", 5, "0", 0},  {"KTimeout", 5, "5", 0},
    {"CharDelay", 5, "0", 0}, {"Linedelay", 5, "0", 0}, {"EofTo", 5, "364", 0},
    {"CRTrans", 1, "0", 4},   {"LFTrans", 1, "0", 4},   {"Script", 80, "", 0},
    {"AA", 1, "0", 0},        {"Last", 40, "", 0},      {"Init", 60, "ATZ", 0},
    {"Emulation", 1, "", 0},
}};

constexpr size_t phoneFieldOffset(int field) {
    size_t off = 0;
    for (int i = 0; i < field; ++i) off += 1u + kPhoneFields[static_cast<size_t>(i)].MaxLength;
    return off;
}
constexpr size_t kPhoneRecordSize = phoneFieldOffset(kPhoneFieldCount);

constexpr const char* kPhoneBookFileName = "Phone.ini";
constexpr const char* kPhoneIndexedField = "Name";
constexpr const char* kDirectDevicePrefix = "Direct to COM";
// The built-in demo host's device: an in-memory line of this port number
// with the simulated modem and the demo host behind it (app/demoentry.cpp).
constexpr const char* kDemoDeviceName = "Direct to Demo Host";
constexpr int kDemoPortNumber = 99;
// Direct ports offered in the device list.
constexpr int kFirstListedPort = 1;
constexpr int kLastListedPort = 16;

// Bit rates of the baud index 0 to 9.
inline constexpr std::array<int32_t, 10> kBaudRates{300,  600,   1200,  2400,  4800,
                                                    9600, 19200, 38400, 57600, 115200};

class TPhoneRecord {
  public:
    // All fields empty.
    TPhoneRecord() { Data.fill(0); }

    static int maxLength(TPhoneField f) { return kPhoneFields[static_cast<size_t>(f)].MaxLength; }
    static const char* key(TPhoneField f) { return kPhoneFields[static_cast<size_t>(f)].Key; }

    // The field's bytes as the file holds them.
    std::string getStd(TPhoneField f) const;
    // The field as text to show (see fileText).
    QString get(TPhoneField f) const;
    // Stores the bytes cut to the field's maximum (never inside a UTF-8
    // sequence); true when they fitted whole.
    bool set(TPhoneField f, std::string_view value);
    // Text equal to what get(f) shows keeps the field's bytes as they are;
    // other text is stored as UTF-8, cut as above.
    bool set(TPhoneField f, const QString& value);
    bool set(TPhoneField f, const char* value) { return set(f, std::string_view(value)); }
    // True when the value fits the field without a cut.
    static bool fits(TPhoneField f, const QString& value);

    // "1" is true; anything else false.
    bool flag(TPhoneField f) const;
    // Stores "1" or "0"; a field that already reads as on stays as it is.
    void setFlag(TPhoneField f, bool on) {
        if (flag(f) != on) set(f, on ? "1" : "0");
    }
    // A list field's digit; the new-entry value when the field is not one
    // digit below the field's number of choices.
    int index(TPhoneField f) const;
    // Stores the digit; a field that already reads as i stays as it is.
    void setIndex(TPhoneField f, int i);

    // The caller layout PDB reads and writes.
    std::span<uint8_t> bytes() { return Data; }
    std::span<const uint8_t> bytes() const { return Data; }

    bool operator==(const TPhoneRecord&) const = default;

    std::array<uint8_t, kPhoneRecordSize> Data;
};

// Bytes from a file as text: UTF-8 when they are valid UTF-8, else
// Windows-1252 (its five unassigned bytes become the C1 controls of the same
// number, so every byte has a character and comes back from it).
QString fileText(std::string_view bytes);
// The bytes fileText shows as text, when text came from it unchanged; else
// text as UTF-8.
std::string fileBytes(const QString& text, std::string_view original);

// PDB's field list: the 37 string fields with their maximum lengths.
TDBFieldList phoneBookFieldList();
// Makes db the phone book: the field list, IndexedField "Name" and the file
// (a bare name lives in the program folder; a path is taken as it is).
void configurePhoneBook(TTvxIniDBase& db, const std::string& fileName = kPhoneBookFileName);

// Puts the new-entry values into every field but Name, Phone and Device.
void setNewEntryDefaults(TPhoneRecord& rec);

// The bit rate of the baud index (the new-entry rate for a nonsense digit).
int32_t baudRateOf(const TPhoneRecord& rec);
// The port number of a direct device: the number after "Direct to COM" in
// Device when there is one, so ports above 9 survive the one-digit Port
// field; else the Port digit. 0 for a line device or no usable number.
// The demo host's device gives kDemoPortNumber.
int portNumberOf(const TPhoneRecord& rec);
// "Direct to COM" + n.
QString directDeviceName(int port);

// Network entries: Device is one of these items of the device list and the
// number field holds the host and port ("host:port"; telnet's port may be
// left out). Dialing one connects without the modem.
inline const QStringList& networkDeviceNames() {
    static const QStringList names{"Network (telnet)", "Network (RFC 2217)", "Network (TCP)"};
    return names;
}
// The address a network entry connects to ("telnet://host:port" and the
// like); empty for any other entry.
QString networkAddressOf(const TPhoneRecord& rec);
// The entry's screen emulation; etNone when it keeps to the terminal
// settings (an empty field, or one that names no emulation).
tvx::terminal::TEmulatorType emulationOf(const TPhoneRecord& rec);
// Stores the emulation's number; etNone (or no emulation) empties the field.
void setEmulation(TPhoneRecord& rec, tvx::terminal::TEmulatorType type);

// The working state shared by the phone book windows and the main window;
// one instance lives as long as the program.
struct TPhoneBookState {
    TPhoneRecord PhoneRec;         // the current record, which the windows edit
    QString SelectedEntry;         // name of the entry last clicked; empty after a delete
    bool DialRequested = false;    // closed with a request to dial PhoneRec
    bool AnswerRequested = false;  // closed with a request to wait for calls
    bool PhoneBookCancelled = false;
};

}  // namespace tvx::app
