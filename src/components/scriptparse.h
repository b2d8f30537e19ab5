// The script reader: lines of a script become nodes, and the whole script is
// checked (commands, parameters, labels) before anything runs.
//
// One command per line. Separators (blanks, control characters, bytes from
// 128 up and commas) are skipped before every token; a token in single
// quotes runs to the next quote, any other to the next blank or comma. The
// first token is the command, the next two its parameters, the rest is
// ignored. ";" starts a comment, ":" a label.
//
// Names and paths keep the case they were written in; commands, options,
// protocol names and labels compare without regard to case.
//
// Threads: plain functions over values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

// Node command codes.
constexpr uint8_t scLabel = 2;
constexpr uint8_t scInitPort = 3;
constexpr uint8_t scDonePort = 4;
constexpr uint8_t scSend = 5;
constexpr uint8_t scWait = 6;
constexpr uint8_t scWaitMulti = 7;
constexpr uint8_t scIf = 8;
constexpr uint8_t scDisplay = 9;
constexpr uint8_t scGoto = 10;
constexpr uint8_t scSendBreak = 11;
constexpr uint8_t scDelay = 12;
constexpr uint8_t scSet = 13;
constexpr uint8_t scUpload = 14;
constexpr uint8_t scDownload = 15;
constexpr uint8_t scChDir = 16;
constexpr uint8_t scDelete = 17;

// SET options.
constexpr uint8_t ssRetry = 1;
constexpr uint8_t ssDirectory = 2;
constexpr uint8_t ssFileMask = 3;
constexpr uint8_t ssFileName = 4;
constexpr uint8_t ssWriteFail = 5;
constexpr uint8_t ssWriteRename = 6;
constexpr uint8_t ssWriteAnyway = 7;
constexpr uint8_t ssZWriteClobber = 8;
constexpr uint8_t ssZWriteProtect = 9;
constexpr uint8_t ssZWriteNewer = 10;
constexpr uint8_t ssZSkipNoFile = 11;

// Condition values: what the last command gave and what IF compares with.
// A WAITMULTI match of its n-th string gives n.
constexpr int32_t kCondSuccess = 1;
constexpr int32_t kCondTimeout = 1001;
constexpr int32_t kCondFail = 1002;

// Preparation errors (ErrDesc follows from the code: scriptErrorText).
constexpr int32_t seBadCommand = 9901;
constexpr int32_t seBadFirstParam = 9902;
constexpr int32_t seBadSecondParam = 9903;
constexpr int32_t seUndefinedLabel = 9904;
constexpr int32_t seBadSetOption = 9905;
constexpr int32_t seTooManyStrings = 9906;
constexpr int32_t seTooLong = 9908;
// Errors of our own for input the classic numbers do not describe.
constexpr int32_t seNumberTooLarge = 9909;
constexpr int32_t seTrailingCaret = 9910;
constexpr int32_t seEmptyScript = 9911;
constexpr int32_t seTooManyLines = 9912;

constexpr size_t kMaxScriptToken = 128;  // characters of a token or text
constexpr size_t kMaxWaitStrings = 20;   // strings of one WAITMULTI
constexpr uint32_t kMaxScriptNumber = 2147483647u;
constexpr uint32_t kMaxRetryLimit = 255;  // the retry limit is 8-bit
constexpr uint32_t kMaxScriptPort = 255;
constexpr size_t kMaxScriptLines = 65535;  // ErrLineNum is 16-bit

// One translated line.
struct TTvxScriptNode {
    uint8_t Command = 0;
    std::string Text;       // prepared as the command needs it
    uint8_t Option = 0;     // SET option
    uint32_t Number = 0;    // ticks, baud rate, retry count
    int32_t Condition = 0;  // IF condition value
    uint16_t Port = 0;      // INITPORT port number
    uint16_t Line = 0;      // line of the script, from 1
    int32_t Target = -1;    // IF and GOTO: index of the label's node
};

// The protocol types the transfer commands name, in table order.
struct ScriptProtocolName {
    const char* name;
    uint16_t type;
};
extern const ScriptProtocolName kScriptProtocols[9];

// Result of translating a script. error 0 means success.
struct ScriptTranslation {
    std::vector<TTvxScriptNode> nodes;
    int32_t error = 0;
    uint16_t errorLine = 0;  // 0 for an undefined label
    // For an undefined label: the first line that names it (a hint only).
    uint16_t referenceLine = 0;
};

// Translates and checks every line.
ScriptTranslation translateScript(const std::vector<std::string>& lines);

// ErrDesc for a code: the classic texts, ours, else "DOS error N while
// processing script".
std::string scriptErrorText(int32_t code);

// Splits file contents into lines at CR LF, LF or a lone CR.
std::vector<std::string> splitScriptLines(const std::string& text, bool* crlf = nullptr);

// "^" notation: "^^" is "^", "^c" the code of upper-case c minus 64.
// False when the text ends in a lone "^".
bool translateEscapes(const std::string& in, std::string& out);

}  // namespace tvx
