/*
 * Turns script text into checked nodes before anything runs. splitScriptLines cuts the text into
 * lines. translateScript passes each line to translateLine, which tokenizes it with Tokenizer,
 * finds the command in kCommands and checks its parameters into one TTvxScriptNode. The first
 * error stops translation and returns no nodes at all. Once every line is read, each IF and GOTO
 * is bound to its label's node index. scriptErrorText turns the resulting error code into text.
 */
#include "components/scriptparse.h"

#include <cctype>
#include <optional>

#include "transfer/protocol.h"

namespace tvx {

// Looked up in order by UPLOAD and DOWNLOAD: the first entry equal to the upper-cased name gives
// the node its Text and protocol type.
const ScriptProtocolName kScriptProtocols[9] = {
    {"XMODEM", ptXmodem},       {"XMODEMCRC", ptXmodemCRC}, {"XMODEM1K", ptXmodem1K},
    {"XMODEM1KG", ptXmodem1KG}, {"YMODEM", ptYmodem},       {"YMODEMG", ptYmodemG},
    {"ZMODEM", ptZmodem},       {"KERMIT", ptKermit},       {"ASCII", ptAscii},
};

namespace {

struct SetOptionName {
    const char* name;
    uint8_t option;
};

// The lookup in SET does not stop at a hit, so it depends on these names being distinct. A name
// found nowhere leaves Option 0, which SET refuses.
const SetOptionName kSetOptions[] = {
    {"RETRY", ssRetry},
    {"DIRECTORY", ssDirectory},
    {"FILEMASK", ssFileMask},
    {"FILENAME", ssFileName},
    {"WRITEFAIL", ssWriteFail},
    {"WRITERENAME", ssWriteRename},
    {"WRITEANYWAY", ssWriteAnyway},
    {"ZWRITECLOBBER", ssZWriteClobber},
    {"ZWRITEPROTECT", ssZWriteProtect},
    {"ZWRITENEWER", ssZWriteNewer},
    {"ZSKIPNOFILE", ssZSkipNoFile},
};

struct CommandName {
    const char* name;
    uint8_t command;
};

// Every code here is nonzero (scLabel is 2 and the rest follow it), so a code still 0 after the
// lookup means the command is unknown.
const CommandName kCommands[] = {
    {"INITPORT", scInitPort},
    {"DONEPORT", scDonePort},
    {"SEND", scSend},
    {"WAIT", scWait},
    {"WAITMULTI", scWaitMulti},
    {"IF", scIf},
    {"DISPLAY", scDisplay},
    {"GOTO", scGoto},
    {"SENDBREAK", scSendBreak},
    {"DELAY", scDelay},
    {"SET", scSet},
    {"UPLOAD", scUpload},
    {"DOWNLOAD", scDownload},
    {"CHDIR", scChDir},
    {"DELETE", scDelete},
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A byte from 128 up is skipped only before a token. An unquoted token stops only at a blank, a
// control character or a comma, so such bytes inside a token are kept.
bool isSeparator(unsigned char c) {
    return c < 33 || c >= 128 || c == ',';
}

// A token: its text, or nothing when the line has no more.
using Token = std::optional<std::string>;

// Holds a reference to the line, so the line must outlive the tokenizer; each call to next resumes
// at pos_.
class Tokenizer {
  public:
    explicit Tokenizer(const std::string& line) : s_(line) {}
    // False when a token is longer than the limit.
    bool next(Token& out) {
        out.reset();
        while (pos_ < s_.size() && isSeparator(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        if (pos_ >= s_.size()) return true;
        std::string t;
        // A quoted token ends at the next quote, or takes the rest of the line when there is none;
        // a quote cannot be escaped. Two quotes in a row give a token that is present but empty,
        // which hasText refuses.
        if (s_[pos_] == '\'') {
            const size_t end = s_.find('\'', pos_ + 1);
            const size_t stop = end == std::string::npos ? s_.size() : end;
            t = s_.substr(pos_ + 1, stop - pos_ - 1);
            pos_ = end == std::string::npos ? s_.size() : end + 1;
        } else {
            const size_t start = pos_;
            while (pos_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[pos_]);
                if (c < 33 || c == ',') break;
                ++pos_;
            }
            t = s_.substr(start, pos_ - start);
        }
        // The length is checked after the token is cut out, so a 129-character token makes next
        // return false and the line fails with seTooLong.
        if (t.size() > kMaxScriptToken) return false;
        out = std::move(t);
        return true;
    }

  private:
    const std::string& s_;
    size_t pos_ = 0;
};

enum class NumberResult { Ok, Bad, TooLarge };

// Digits only, with no sign and no blanks. The limit is checked after each digit, so with limit
// 255 the text "2560" stops at 256 as TooLarge. v never exceeds the limit before it is multiplied,
// so the uint64_t cannot overflow.
NumberResult parseNumber(const Token& t, uint32_t limit, uint32_t& out) {
    if (!t || t->empty()) return NumberResult::Bad;
    uint64_t v = 0;
    for (char c : *t) {
        if (c < '0' || c > '9') return NumberResult::Bad;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > limit) return NumberResult::TooLarge;
    }
    out = static_cast<uint32_t>(v);
    return NumberResult::Ok;
}

// The error for a number parameter, 0 when it is fine.
int32_t numberError(const Token& t, uint32_t limit, uint32_t& out, int32_t badCode) {
    switch (parseNumber(t, limit, out)) {
        case NumberResult::Ok:
            return 0;
        case NumberResult::TooLarge:
            return seNumberTooLarge;
        default:
            return badCode;
    }
}

// A local name or mask: refused when empty.
bool hasText(const Token& t) {
    return t && !t->empty();
}

// Translates one line into node (Command 0 when the line holds none).
int32_t translateLine(const std::string& line, TTvxScriptNode& node) {
    // The command and both parameters are read before the command is looked up, so an overlong
    // parameter reports seTooLong even on an unknown command.
    Tokenizer tk(line);
    Token cmd, p1, p2;
    if (!tk.next(cmd)) return seTooLong;
    // A blank line, or one whose first token starts with ";", leaves Command 0, and
    // translateScript drops the node. A ";" in a later token is just the ignored rest of the line.
    if (!cmd || (*cmd)[0] == ';') return 0;
    // The label name is the rest of the first token, upper-cased, so it cannot hold a blank; ":"
    // alone gives an empty name.
    if ((*cmd)[0] == ':') {
        node.Command = scLabel;
        node.Text = upper(cmd->substr(1));
        return 0;
    }
    if (!tk.next(p1) || !tk.next(p2)) return seTooLong;
    const std::string name = upper(*cmd);
    uint8_t code = 0;
    for (const auto& c : kCommands)
        if (name == c.name) code = c.command;
    if (code == 0) return seBadCommand;
    node.Command = code;

    // The translated text goes into node.Text. An absent parameter is accepted and leaves the text
    // empty, so SEND with no text is valid. The length is checked after translation.
    auto escaped = [&](const Token& t) -> int32_t {
        if (!t) return 0;
        if (!translateEscapes(*t, node.Text)) return seTrailingCaret;
        if (node.Text.size() > kMaxScriptToken) return seTooLong;
        return 0;
    };

    switch (code) {
        case scInitPort: {
            if (!p1) return seBadFirstParam;
            const std::string port = upper(*p1);
            // "com3" becomes "COM3", giving port 3. "COM" alone, "COM0" or any name not starting
            // with COM is refused. The second parameter (the baud rate) must be a nonzero number.
            if (port.size() < 4 || port.compare(0, 3, "COM") != 0) return seBadFirstParam;
            uint32_t n = 0;
            if (parseNumber(Token(port.substr(3)), kMaxScriptPort, n) != NumberResult::Ok || n == 0)
                return seBadFirstParam;
            node.Port = static_cast<uint16_t>(n);
            if (int32_t e = numberError(p2, kMaxScriptNumber, node.Number, seBadSecondParam))
                return e;
            if (node.Number == 0) return seBadSecondParam;
            return 0;
        }
        case scDonePort:
            return 0;
        case scSend:
        case scDisplay:
            return escaped(p1);
        case scWait:
            if (!hasText(p1)) return seBadFirstParam;
            if (int32_t e = escaped(p1)) return e;
            return numberError(p2, kMaxScriptNumber, node.Number, seBadSecondParam);
        case scWaitMulti: {
            if (!hasText(p1)) return seBadFirstParam;
            node.Text = upper(*p1);
            // Counts the strings separated by "|": "OK|BUSY" gives 2. "OK||X", or a leading or
            // trailing "|", hits an empty piece and is refused. The text is stored upper-cased,
            // and no "^" escapes are translated.
            size_t count = 1, start = 0;
            for (;;) {
                const size_t bar = node.Text.find('|', start);
                const size_t end = bar == std::string::npos ? node.Text.size() : bar;
                if (end == start) return seBadFirstParam;  // an empty string never matches
                if (bar == std::string::npos) break;
                ++count;
                start = bar + 1;
            }
            if (count > kMaxWaitStrings) return seTooManyStrings;
            return numberError(p2, kMaxScriptNumber, node.Number, seBadSecondParam);
        }
        case scIf: {
            if (!p1) return seBadFirstParam;
            const std::string c = upper(*p1);
            if (c == "SUCCESS") {
                node.Condition = kCondSuccess;
            } else if (c == "TIMEOUT") {
                node.Condition = kCondTimeout;
            } else if (c == "FAIL") {
                node.Condition = kCondFail;
            } else {
                // A number condition is compared with the last result, so "IF 2 Label" follows a
                // WAITMULTI match of its second string.
                uint32_t n = 0;
                if (int32_t e = numberError(p1, kMaxScriptNumber, n, seBadFirstParam)) return e;
                node.Condition = static_cast<int32_t>(n);
            }
            if (!hasText(p2)) return seBadSecondParam;
            node.Text = upper(*p2);
            return 0;
        }
        case scGoto:
            if (!hasText(p1)) return seBadFirstParam;
            node.Text = upper(*p1);
            return 0;
        case scSendBreak:
        case scDelay:
            // Both commands take their number from the first parameter.
            return numberError(p1, kMaxScriptNumber, node.Number, seBadSecondParam);
        case scSet: {
            if (!p1) return seBadSetOption;
            const std::string opt = upper(*p1);
            for (const auto& o : kSetOptions)
                if (opt == o.name) node.Option = o.option;
            switch (node.Option) {
                case 0:
                    return seBadSetOption;
                case ssRetry:
                    return numberError(p2, kMaxRetryLimit, node.Number, seBadSecondParam);
                case ssDirectory:
                case ssFileMask:
                    if (!hasText(p2)) return seBadSecondParam;
                    node.Text = *p2;
                    return 0;
                // FILENAME accepts a missing or empty value, leaving Text empty.
                case ssFileName:
                    node.Text = p2 ? *p2 : std::string();
                    return 0;
                // Takes TRUE, ON, FALSE or OFF in any case; any other value or none is refused.
                case ssZSkipNoFile: {
                    const std::string v = p2 ? upper(*p2) : std::string();
                    if (v == "TRUE" || v == "ON")
                        node.Number = 1;
                    else if (v == "FALSE" || v == "OFF")
                        node.Number = 0;
                    else
                        return seBadSecondParam;
                    return 0;
                }
                // The remaining write options take no value, and the second parameter is ignored.
                default:
                    return 0;
            }
        }
        case scUpload:
        case scDownload: {
            // The protocol name comes from the first parameter, and the second is ignored. Text
            // keeps the upper-cased name, and Number the protocol type from the table.
            const std::string proto = p1 ? upper(*p1) : std::string();
            for (const auto& p : kScriptProtocols)
                if (proto == p.name) {
                    node.Text = proto;
                    node.Number = p.type;
                    return 0;
                }
            return seBadSecondParam;
        }
        case scChDir:
            if (!hasText(p1)) return seBadFirstParam;
            node.Text = *p1;
            return 0;
        case scDelete:
            // Only files of the script's own directory: a mask has no folder.
            if (!hasText(p1) || p1->find_first_of("/\\") != std::string::npos)
                return seBadFirstParam;
            node.Text = *p1;
            return 0;
    }
    return seBadCommand;
}

}  // namespace

// "^M" gives 'M' (77) minus 64, which is 13. Lower case maps the same, so "^m" is 13 too. A
// character below '@' wraps in 8 bits: "^1" gives 49 minus 64, which is 241. out is cleared first.
bool translateEscapes(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '^') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 1 >= in.size()) return false;
        const char c = in[++i];
        if (c == '^') {
            out.push_back('^');
        } else {
            const int u = std::toupper(static_cast<unsigned char>(c));
            out.push_back(static_cast<char>(static_cast<uint8_t>(u - 64)));
        }
    }
    return true;
}

// CR LF is one break, so "a\r\n\nb" gives "a", "", "b". A break at the end adds no empty last
// line: "a\n" gives just "a". *crlf is set when any CR LF was seen.
std::vector<std::string> splitScriptLines(const std::string& text, bool* crlf) {
    std::vector<std::string> lines;
    bool sawCrlf = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            sawCrlf = true;
            ++i;
        }
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    if (crlf) *crlf = sawCrlf;
    return lines;
}

ScriptTranslation translateScript(const std::vector<std::string>& lines) {
    ScriptTranslation r;
    if (lines.empty()) {
        r.error = seEmptyScript;
        return r;
    }
    // Checked before any line is read, so Line and errorLine always fit in 16 bits; errorLine
    // reports the limit itself.
    if (lines.size() > kMaxScriptLines) {
        r.error = seTooManyLines;
        r.errorLine = static_cast<uint16_t>(kMaxScriptLines);
        return r;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        TTvxScriptNode node;
        node.Line = static_cast<uint16_t>(i + 1);
        // The nodes are cleared so that a failed script never yields part of its nodes.
        if (int32_t e = translateLine(lines[i], node)) {
            r.error = e;
            r.errorLine = node.Line;
            r.nodes.clear();
            return r;
        }
        if (node.Command != 0) r.nodes.push_back(std::move(node));
    }
    // Labels are nodes, so only a script of blank and comment lines ends up here.
    if (r.nodes.empty()) {
        r.error = seEmptyScript;
        return r;
    }
    // Jumps go to the first label of the name.
    for (auto& n : r.nodes) {
        if (n.Command != scIf && n.Command != scGoto) continue;
        for (size_t j = 0; j < r.nodes.size(); ++j)
            if (r.nodes[j].Command == scLabel && r.nodes[j].Text == n.Text) {
                n.Target = static_cast<int32_t>(j);
                break;
            }
        if (n.Target < 0) {
            r.error = seUndefinedLabel;
            r.errorLine = 0;
            r.referenceLine = n.Line;
            r.nodes.clear();
            return r;
        }
    }
    return r;
}

// The "\r" in two texts splits each of them over two lines where it is shown. Any code not listed,
// such as 2, gives "DOS error 2 while processing script".
std::string scriptErrorText(int32_t code) {
    switch (code) {
        case seBadCommand:
            return "Not a valid script command";
        case seBadFirstParam:
            return "Bad format for first parameter\ror first parameter missing";
        case seBadSecondParam:
            return "Bad format for second parameter\ror second parameter missing";
        case seUndefinedLabel:
            return "Label is referenced but never defined";
        case seBadSetOption:
            return "Bad option in SET command";
        case seTooManyStrings:
            return "Too many strings in WaitMulti command";
        case seTooLong:
            return "Command string too long";
        case seNumberTooLarge:
            return "Number too large for this parameter";
        case seTrailingCaret:
            return "A ^ at the end of a text has no character to stand for";
        case seEmptyScript:
            return "The script holds no commands";
        case seTooManyLines:
            return "The script has too many lines (at most 65535)";
        default:
            return "DOS error " + std::to_string(code) + " while processing script";
    }
}

}  // namespace tvx
