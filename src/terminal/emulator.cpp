// The emulators' state machine. Threads: see the header.
#include "terminal/emulator.h"

#include <cstring>

#include "terminal/screenbuffer.h"
#include "terminal/xtermscreen.h"

namespace tvx::terminal {

namespace {

// ASCII control bytes that the text state handles itself: ESC, HT, FF, SO and SI.
constexpr uint8_t kEsc = 27;
constexpr uint8_t kTab = 9;
constexpr uint8_t kFormFeed = 12;
constexpr uint8_t kShiftOut = 14;
constexpr uint8_t kShiftIn = 15;

// SGR values.
constexpr int kSgrReset = 0;
constexpr int kSgrBold = 1;
constexpr int kSgrUnderline = 4;
constexpr int kSgrBlink = 5;
constexpr int kSgrReverse = 7;
constexpr int kSgrInvisible = 8;
constexpr int kSgrNoBold = 22;
constexpr int kSgrNoUnderline = 24;
constexpr int kSgrNoBlink = 25;
constexpr int kSgrNoReverse = 27;
constexpr int kSgrNoInvisible = 28;
constexpr int kSgrForeground = 30;
constexpr int kSgrDefaultForeground = 39;
constexpr int kSgrBackground = 40;
constexpr int kSgrDefaultBackground = 49;
// The same colours TEmuCommand starts with, so an SGR reset returns the record to its initial
// colours.
constexpr uint8_t kDefaultForeground = 7;
constexpr uint8_t kDefaultBackground = 0;
// Added to a foreground below 8 while bold is on, so red (1) is shown as 9.
constexpr uint8_t kBrightOffset = 8;

// VT100 modes of "h" and "l".
constexpr int kModeKam = 2;
// ANSI mode numbers for VT100 "h"/"l": 2 KAM, 3 CRM, 4 IRM, 20 LNM.
constexpr int kModeCrm = 3;
constexpr int kModeIrm = 4;
constexpr int kModeLnm = 20;

// Only paramLength is cleared, not paramText or paramValue; convertParams reads lengths alone, so
// stale digits are never seen. paramIndex is 1-based, so a new sequence starts with one slot in
// use.
void reset(ParserState& p) {
    p.paramIndex = 1;
    p.paramLength.fill(0);
    p.state = psText;
    p.collectedCount = 0;
}

// Turns the sequence collected so far, ESC first, into a tcError record and resets the parser so
// the next byte is read as text.
void error(ParserState& p, TEmuCommand& cmd) {
    cmd.Code = tcError;
    std::memset(cmd.Extra, 0, sizeof cmd.Extra);
    // At most 11 bytes are copied, so the twelfth byte of Extra stays 0 from the memset.
    int n = p.collectedCount < kExtraChars ? p.collectedCount : kExtraChars;
    std::memcpy(cmd.Extra, p.collected.data(), size_t(n));
    reset(p);
}

// Writes into the slot of the current 1-based paramIndex; digits beyond kMaxParamDigits are
// dropped, so the value is built from the leading digits only.
void appendDigit(ParserState& p, uint8_t ch) {
    int i = p.paramIndex - 1;
    if (p.paramLength[i] < kMaxParamDigits) p.paramText[i][p.paramLength[i]++] = char(ch);
}

// Every slot without digits becomes 1, the default count for cursor moves. Other slots are read as
// decimal, e.g. "ESC[;5H" gives {1, 5, 1, ...}.
void convertParams(ParserState& p, uint8_t final) {
    for (int i = 0; i < kMaxParams; ++i) {
        if (p.paramLength[i] == 0) {
            p.paramValue[i] = 1;
            continue;
        }
        int32_t v = 0;
        for (int k = 0; k < p.paramLength[i]; ++k) v = v * 10 + (p.paramText[i][k] - '0');
        p.paramValue[i] = v;
    }
    // For J, K and m, an empty first parameter means 0 instead, so "ESC[J" clears from the cursor
    // down and "ESC[m" resets the rendition.
    if (p.paramLength[0] == 0 && (final == 'J' || final == 'K' || final == 'm'))
        p.paramValue[0] = 0;
}

// Walks the parameter slots in use. Foreground and Background are changed only in the record,
// which keeps them between commands. Attributes live in the parser. Unlisted values such as 38 or
// 90 fall through to default and change nothing.
void selectGraphicRendition(ParserState& p, TEmuCommand& cmd) {
    cmd.Code = tcSetAttribute;
    // VT100 clears the attribute bits first, so each "m" states the whole set; ANSI and ANSI BBS
    // add to the bits left by earlier sequences.
    if (p.emulation == etVT100) p.attributes = 0;
    for (int i = 0; i < p.paramIndex && i < kMaxParams; ++i) {
        int v = p.paramValue[i];
        switch (v) {
            case kSgrReset:
                cmd.Foreground = kDefaultForeground;
                cmd.Background = kDefaultBackground;
                p.attributes = 0;
                break;
            case kSgrBold:
                p.attributes |= attrBold;
                break;
            case kSgrUnderline:
                p.attributes |= attrUnderline;
                break;
            case kSgrBlink:
                p.attributes |= attrBlink;
                break;
            case kSgrReverse:
                p.attributes |= attrReverse;
                break;
            case kSgrInvisible:
                p.attributes |= attrInvisible;
                break;
            case kSgrNoBold:
                p.attributes &= uint8_t(~attrBold);
                break;
            case kSgrNoUnderline:
                p.attributes &= uint8_t(~attrUnderline);
                break;
            case kSgrNoBlink:
                p.attributes &= uint8_t(~attrBlink);
                break;
            case kSgrNoReverse:
                p.attributes &= uint8_t(~attrReverse);
                break;
            case kSgrNoInvisible:
                p.attributes &= uint8_t(~attrInvisible);
                break;
            case kSgrDefaultForeground:
                cmd.Foreground = kDefaultForeground;
                break;
            case kSgrDefaultBackground:
                cmd.Background = kDefaultBackground;
                break;
            default:
                if (v >= kSgrForeground && v < kSgrForeground + 8)
                    cmd.Foreground = uint8_t(v - kSgrForeground);
                else if (v >= kSgrBackground && v < kSgrBackground + 8)
                    cmd.Background = uint8_t(v - kSgrBackground);
                break;
        }
    }
    // Applied after the loop, so order within one sequence does not matter: "ESC[1;31m" and
    // "ESC[31;1m" both give foreground 9. A foreground already at 8 or above is left alone.
    if ((p.attributes & attrBold) && cmd.Foreground < kBrightOffset)
        cmd.Foreground += kBrightOffset;
    cmd.Attributes = p.attributes;
}

// The ESC-final table for ANSI and ANSI BBS. escapeFinal has already set tcChar, so any final not
// listed is written as a character.
void ansiEscape(uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case 'D':
            cmd.Code = tcDown;
            cmd.ParamY = 1;
            break;
        case 'E':
            cmd.Code = tcNEL;
            break;
        case 'F':
            cmd.Code = tcSSA;
            break;
        case 'G':
            cmd.Code = tcESA;
            break;
        case 'H':
            cmd.Code = tcHTS;
            break;
        case 'I':
            cmd.Code = tcHTJ;
            break;
        case 'J':
            cmd.Code = tcVTS;
            break;
        case 'K':
            cmd.Code = tcPLD;
            break;
        case 'L':
            cmd.Code = tcPLU;
            break;
        case 'M':
            cmd.Code = tcRI;
            break;
        case 'N':
            cmd.Code = tcSS2;
            break;
        case 'O':
            cmd.Code = tcSS3;
            break;
        case 'P':
            cmd.Code = tcDCS;
            break;
        case 'Q':
            cmd.Code = tcPU1;
            break;
        case 'R':
            cmd.Code = tcPU2;
            break;
        case 'S':
            cmd.Code = tcSTS;
            break;
        case 'T':
            cmd.Code = tcCCH;
            break;
        case 'U':
            cmd.Code = tcMW;
            break;
        case 'V':
            cmd.Code = tcSPA;
            break;
        case 'W':
            cmd.Code = tcEPA;
            break;
        case '\\':
            cmd.Code = tcST;
            break;
        case '^':
            cmd.Code = tcPM;
            break;
        case 'a':
            cmd.Code = tcINT;
            break;
        case 'b':
            cmd.Code = tcEMI;
            break;
        case 'c':
            cmd.Code = tcRIS;
            break;
        default:
            break;
    }
}

// The VT100 ESC-final table; any final not listed stays tcChar and is written.
void vt100Escape(uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case '7':
            cmd.Code = tcSaveCursor;
            break;
        case '8':
            cmd.Code = tcRestoreCursor;
            break;
        case '=':
        // Keypad mode selections are taken as tcNone: the whole sequence is swallowed and nothing
        // is shown.
        case '>':
            cmd.Code = tcNone;
            break;
        case 'D':
            cmd.Code = tcDown;
            cmd.ParamY = 1;
            break;
        case 'E':
            cmd.Code = tcNEL;
            break;
        case 'H':
            cmd.Code = tcHTS;
            break;
        case 'M':
            cmd.Code = tcRI;
            break;
        case 'Z':
            cmd.Code = tcDA;
            // ESC Z gives the same record as CSI 0 c (ParamX 0, ParamY 1); VT52's ESC Z below uses
            // ParamY 0 instead.
            cmd.ParamX = 0;
            cmd.ParamY = 1;
            break;
        case 'c':
            cmd.Code = tcRIS;
            break;
        default:
            break;
    }
}

// VT52 ESC J and ESC K erase from the cursor to the end of the screen and of
// the line, as the VT52 does, not the whole page or line.
void vt52Escape(uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case 'A':
            cmd.Code = tcUp;
            cmd.ParamY = 1;
            break;
        case 'B':
            cmd.Code = tcDown;
            cmd.ParamY = 1;
            break;
        case 'C':
            cmd.Code = tcRight;
            cmd.ParamX = 1;
            break;
        case 'D':
            cmd.Code = tcLeft;
            cmd.ParamX = 1;
            break;
        case 'H':
            cmd.Code = tcGotoXY;
            cmd.ParamX = 1;
            cmd.ParamY = 1;
            break;
        case 'J':
            cmd.Code = tcED;
            cmd.ParamX = 0;
            cmd.ParamY = 0;
            break;
        case 'K':
            cmd.Code = tcEL;
            cmd.ParamX = 0;
            cmd.ParamY = 0;
            break;
        case 'Z':
            cmd.Code = tcDA;
            cmd.ParamX = 0;
            cmd.ParamY = 0;
            break;
        case 'c':
            cmd.Code = tcRIS;
            break;
        default:
            break;  // F, G, I, <, =, > and the rest are written
    }
}

// Parameters are truncated to a byte, so 300 arrives as 44. The x helper sets only ParamX and y
// only ParamY; the other field keeps its value from earlier commands. Unlisted finals keep tcChar
// from csiFinal, so the final byte is written.
void ansiCsi(ParserState& p, uint8_t ch, TEmuCommand& cmd) {
    uint8_t p1 = uint8_t(p.paramValue[0]);
    uint8_t p2 = uint8_t(p.paramValue[1]);
    auto x = [&](uint8_t code) {
        cmd.Code = code;
        cmd.ParamX = p1;
    };
    auto y = [&](uint8_t code) {
        cmd.Code = code;
        cmd.ParamY = p1;
    };
    switch (ch) {
        case '@':
            x(tcICH);
            break;
        case 'A':
            y(tcUp);
            break;
        case 'B':
            y(tcDown);
            break;
        case 'C':
        case 'a':
            x(tcRight);
            break;
        case 'D':
            x(tcLeft);
            break;
        case 'E':
            y(tcCNL);
            break;
        case 'F':
            y(tcCPL);
            break;
        case 'G':
        case '`':
            x(tcCHA);
            break;
        case 'H':
        case 'f':
            // Row comes first on the wire: "ESC[5;10H" gives ParamY 5 and ParamX 10, and "ESC[H"
            // gives 1, 1 from convertParams.
            cmd.Code = tcGotoXY;
            cmd.ParamX = p2;
            cmd.ParamY = p1;
            break;
        case 'I':
            x(tcCHT);
            break;
        case 'J':
            x(tcED);
            // ANSI passes ParamY 0 for J and 1 for K, while VT100 passes 1 and 0. ParamX carries
            // the erase mode from p1.
            cmd.ParamY = 0;
            break;
        case 'K':
            x(tcEL);
            cmd.ParamY = 1;
            break;
        case 'L':
            y(tcIL);
            break;
        case 'M':
            y(tcDL);
            break;
        case 'N':
            x(tcEF);
            break;
        case 'O':
            x(tcEA);
            break;
        case 'P':
            x(tcDCH);
            break;
        case 'Q':
            x(tcSEE);
            break;
        case 'R':
            cmd.Code = tcCPR;
            cmd.ParamX = p2;
            cmd.ParamY = p1;
            break;
        case 'S':
            y(tcSU);
            break;
        case 'T':
            y(tcSD);
            break;
        case 'U':
            y(tcNP);
            break;
        case 'V':
            y(tcPP);
            break;
        case 'W':
            x(tcCTC);
            break;
        case 'X':
            x(tcECH);
            break;
        case 'Y':
            y(tcCVT);
            break;
        case 'Z':
            x(tcCBT);
            break;
        case 'b':
            x(tcREP);
            break;
        case 'c':
            x(tcDA);
            cmd.ParamY = 1;
            break;
        case 'd':
            y(tcVPA);
            break;
        case 'e':
            y(tcDown);
            break;
        case 'g':
            x(tcTBC);
            break;
        case 'h':
            x(tcSetMode);
            break;
        case 'i':
            x(tcMC);
            break;
        case 'l':
            x(tcRM);
            break;
        case 'm':
            selectGraphicRendition(p, cmd);
            break;
        case 'n':
            x(tcStatusReport);
            break;
        case 'o':
            x(tcDAQ);
            break;
        case 's':
            cmd.Code = tcSaveCursor;
            break;
        case 'u':
            cmd.Code = tcRestoreCursor;
            break;
        default:
            break;
    }
}

// The smaller VT100 CSI set. v1 keeps the untruncated first value, where the mode and DA checks
// need it.
void vt100Csi(ParserState& p, uint8_t ch, TEmuCommand& cmd) {
    int32_t v1 = p.paramValue[0];
    uint8_t p1 = uint8_t(v1);
    uint8_t p2 = uint8_t(p.paramValue[1]);
    auto x = [&](uint8_t code) {
        cmd.Code = code;
        cmd.ParamX = p1;
    };
    auto y = [&](uint8_t code) {
        cmd.Code = code;
        cmd.ParamY = p1;
    };
    switch (ch) {
        case 'A':
            y(tcUp);
            break;
        case 'B':
            y(tcDown);
            break;
        case 'C':
            x(tcRight);
            break;
        case 'D':
            x(tcLeft);
            break;
        case 'H':
        case 'f':
            cmd.Code = tcGotoXY;
            cmd.ParamX = p2;
            cmd.ParamY = p1;
            break;
        case 'J':
            x(tcED);
            cmd.ParamY = 1;
            break;
        case 'K':
            x(tcEL);
            cmd.ParamY = 0;
            break;
        case 'L':
            y(tcIL);
            break;
        case 'M':
            y(tcDL);
            break;
        case 'R':
            cmd.Code = tcCPR;
            cmd.ParamX = p2;
            cmd.ParamY = p1;
            break;
        case 'c':
            if (v1 == 0) {
                cmd.Code = tcDA;
                cmd.ParamX = 0;
                cmd.ParamY = 1;
            }
            break;
        case 'h':
        case 'l': {
            // The mode test uses v1 rather than p1, so "ESC[276h" is not mistaken for LNM, though
            // uint8_t(276) is 20. A mode outside the four leaves tcChar and the final is written.
            uint8_t code = v1 == kModeKam   ? tcKAM
                           : v1 == kModeCrm ? tcCRM
                           : v1 == kModeIrm ? tcIRM
                           : v1 == kModeLnm ? tcLNM
                                            : tcChar;
            cmd.Code = code;
            // ParamX 1 means set ('h'), 0 means reset ('l').
            if (code != tcChar) cmd.ParamX = ch == 'h' ? 1 : 0;
            break;
        }
        case 'i':
            x(tcMC);
            break;
        case 'm':
            selectGraphicRendition(p, cmd);
            break;
        case 'n':
            x(tcStatusReport);
            break;
        case 'r':
            // Unlike GotoXY, the top margin goes into ParamX and the bottom into ParamY; empty
            // values become 1 each.
            cmd.Code = tcSetScrollRegion;
            cmd.ParamX = p1;
            cmd.ParamY = p2;
            break;
        default:
            break;
    }
}

// Defaults the record to tcChar before dispatch, so an unknown final is shown as a character.
// Every emulation but VT100 uses the ANSI table; VT52 never reaches here, because its '[' is not a
// CSI start. The reset afterwards makes the next byte text again.
void csiFinal(ParserState& p, uint8_t ch, TEmuCommand& cmd) {
    convertParams(p, ch);
    cmd.Emulation = p.emulation;
    cmd.Character = ch;
    cmd.Code = tcChar;
    if (p.emulation == etVT100)
        vt100Csi(p, ch, cmd);
    else
        ansiCsi(p, ch, cmd);
    reset(p);
}

// Character was already set to ch by parseChar. ANSI and ANSI BBS share one table through the
// default branch.
void escapeFinal(ParserState& p, uint8_t ch, TEmuCommand& cmd) {
    cmd.Emulation = p.emulation;
    cmd.Code = tcChar;
    switch (p.emulation) {
        case etVT100:
            vt100Escape(ch, cmd);
            break;
        case etVT52:
            vt52Escape(ch, cmd);
            break;
        default:
            ansiEscape(ch, cmd);
            break;
    }
    reset(p);
}

// The next parameter; false when the sequence would get a sixth.
bool nextParam(ParserState& p) {
    ++p.paramIndex;
    return p.paramIndex <= kMaxParams;
}

}  // namespace

// Rebuilds the whole state from ParserState's defaults, dropping any partial sequence, and then
// sets the emulation.
void initParser(ParserState& p, TEmulatorType emulation) {
    p = ParserState{};
    p.emulation = emulation;
}

// Fills the record for one byte. Code starts as tcNone, so every byte inside an unfinished
// sequence is swallowed; only the byte that completes or breaks a sequence gets another code.
void parseChar(ParserState& p, uint8_t ch, TEmuCommand& cmd) {
    // On the first byte after init, the record's colours and attributes are reset. The record
    // otherwise carries them over from earlier commands, possibly set by another emulation.
    if (p.firstChar) {
        p.firstChar = false;
        cmd.Foreground = kDefaultForeground;
        cmd.Background = kDefaultBackground;
        cmd.Attributes = 0;
        p.attributes = 0;
    }
    // collected keeps the sequence for error reports; bytes beyond kMaxCollected are not stored.
    if (p.collectedCount < kMaxCollected) p.collected[p.collectedCount++] = ch;
    cmd.Character = ch;
    cmd.Code = tcNone;

    switch (p.state) {
        case psText:
            switch (ch) {
                case kTab:
                    cmd.Code = tcTab;
                    break;
                case kFormFeed:
                    cmd.Code = tcClearScreen;
                    // Form feed clears the whole screen as mode 2 would.
                    cmd.ParamX = 2;
                    break;
                case kShiftOut:
                case kShiftIn:
                    break;
                case kEsc:
                    p.state = psEscape;
                    break;
                default:
                    // CR, LF, BS and every other byte not listed are passed on as tcChar for the
                    // buffer to handle.
                    cmd.Code = tcChar;
                    break;
            }
            // A sequence is collected from its ESC on.
            p.collectedCount = ch == kEsc ? 1 : 0;
            // For a text byte, collected[0] holds that byte with a count of 0; executeRun rebuilds
            // this same state after a fast run.
            p.collected[0] = ch;
            break;
        case psEscape:
            // ESC [ does not start CSI in VT52, and ESC ( / ESC ) start a designation only in
            // VT100. For every other case the byte is the final of a two-byte escape.
            if (ch == '[' && p.emulation != etVT52)
                p.state = psCsi;
            else if (ch == '(' && p.emulation == etVT100)
                p.state = psDesignateG0;
            else if (ch == ')' && p.emulation == etVT100)
                p.state = psDesignateG1;
            else
                escapeFinal(p, ch, cmd);
            break;
        case psCsi:
        case psDigits:
        case psAfterSemicolon:
            if (ch >= '0' && ch <= '9') {
                appendDigit(p, ch);
                p.state = psDigits;
            } else if (ch == ';') {
                if (p.state == psAfterSemicolon || !nextParam(p))
                    error(p, cmd);
                else
                    p.state = psAfterSemicolon;
            } else if (ch == '=') {
                // ignored
            } else if (ch == '?') {
                // '?' opens a fresh slot for the private mode number, so "ESC[1?" fails only if
                // that slot would be past the last.
                if (!nextParam(p))
                    error(p, cmd);
                else
                    p.state = psPrivate;
            } else {
                // Any other byte, a control byte included, ends the sequence as its final.
                csiFinal(p, ch, cmd);
            }
            break;
        case psDesignateG0:
        case psDesignateG1:
            // The designated character set is not tracked: the known finals are swallowed, and
            // anything else is written. Either way the sequence ends.
            if (ch == '0' || ch == '1' || ch == '2' || ch == 'A' || ch == 'B')
                cmd.Code = tcNone;
            else
                cmd.Code = tcChar;
            reset(p);
            break;
        case psPrivate:
        case psPrivateDigits:
            // Private sequences mean something only to VT100. Under ANSI, "ESC[?25h" writes "25h":
            // the '2' ends the sequence as text, and '5' and 'h' follow as text.
            if (p.emulation != etVT100) {
                cmd.Code = tcChar;
                reset(p);
            } else if (ch >= '1' && ch <= '9') {
                appendDigit(p, ch);
                p.state = psPrivateDigits;
            } else if (ch == 'h' || ch == 'l') {
                // Private mode sets and resets are swallowed whole: every byte of "ESC[?25h" gives
                // tcNone.
                cmd.Code = tcNone;
                reset(p);
            } else {
                cmd.Code = tcChar;
                reset(p);
            }
            break;
        default:
            // A state that no case handles puts the parser back to text.
            reset(p);
            break;
    }
}

// ---- the component ----

TTvxCustomEmulator::TTvxCustomEmulator() {
    setEmulatorType(etANSI);
}

TTvxCustomEmulator::~TTvxCustomEmulator() {
    // Setting etNone frees both parsers.
    setEmulatorType(etNone);
}

void TTvxCustomEmulator::setEmulatorType(TEmulatorType type) {
    // Only a change of type, or a missing parser, rebuilds parsers. Choosing the current type
    // again keeps a sequence that is being collected. A real change drops any partial sequence and
    // starts with firstChar handling again.
    if (type == type_ && (type == etNone || parser_ || xterm_)) return;
    parser_.reset();
    xterm_.reset();
    type_ = type;
    // Types 1 to 4 share the 8-bit parser, and etXterm has its own. etNone or any other value
    // leaves both null, so processChar passes every byte through as tcChar.
    if (type >= etANSI && type <= etANSIBBS) {
        parser_ = std::make_unique<ParserState>();
        initParser(*parser_, type);
    } else if (type == etXterm) {
        xterm_ = std::make_unique<XtermParser>();
        initXtermParser(*xterm_);
    }
}

void TTvxCustomEmulator::processChar(uint8_t ch, TEmuCommand& command) {
    // A handler set in OnProcessChar replaces both parsers and alone fills the record.
    if (OnProcessChar) {
        OnProcessChar(*this, ch, command);
    } else if (parser_) {
        parseChar(*parser_, ch, command);
    } else if (xterm_) {
        xtermParse(*xterm_, ch, command);
    } else {
        command.Character = ch;
        command.Code = tcChar;
    }
}

void TTvxCustomEmulator::hook(void* context, uint8_t ch, TEmuCommand& command) {
    // Matches EmulatorProc; the context must be the TTvxCustomEmulator passed along with this
    // hook.
    static_cast<TTvxCustomEmulator*>(context)->processChar(ch, command);
}

namespace {

// The bytes the 8-bit parser makes tcChar of in text.
bool isText8(uint8_t ch) {
    // Must stay the exact complement of the special bytes in parseChar's text switch, or a fast
    // run would handle a byte differently than parseChar does.
    return ch != kTab && ch != kFormFeed && ch != kShiftOut && ch != kShiftIn && ch != kEsc;
}

}  // namespace

// Splits data into runs that the active parser would treat as plain text and writes each run at
// once. The byte that ends a run, or any byte when no run is possible, goes through executeChar.
// The check is repeated for each byte, because executeChar can change the parser state. E.g. "AB
// ESC [m": "AB" is one run, then ESC, '[' and 'm' go one by one.
void TTvxCustomEmulator::executeRun(ScreenBuffer& b, const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i < size) {
        size_t j = i;
        // The fast path applies only without a capture handler and only when the buffer has
        // planes.
        if (!OnProcessChar && hasPlanes(b)) {
            // A parser still at firstChar is excluded, so its first byte resets the colours
            // through parseChar.
            if (parser_ && parser_->state == psText && !parser_->firstChar) {
                // What parseChar and executeCommand do with text, a run at once.
                while (j < size && isText8(data[j])) ++j;
                if (j > i) {
                    writeText(b, data + i, j - i);
                    // (A capture handler may have changed the emulation meanwhile.)
                    if (parser_) {
                        parser_->collectedCount = 0;
                        parser_->collected[0] = data[j - 1];
                    }
                    // The record ends as the run's last byte would have left it, so the next byte
                    // and any reader of b.command see the same state as byte-by-byte parsing.
                    b.command.Character = data[j - 1];
                    b.command.Code = tcChar;
                }
            } else if (xterm_ && xterm_->state == XtermState::Ground && xterm_->utf8Need == 0) {
                while (j < size && data[j] >= 0x20 && data[j] < 0x7F) ++j;
                if (j > i) {
                    xtermPrintAscii(b, data + i, j - i);
                    // The parser and the record as the run's last byte leaves them.
                    if (xterm_) {
                        XtermAction& a = xterm_->action;
                        a.replacementFirst = false;
                        a.kind = XtermKind::Print;
                        a.codepoint = data[j - 1];
                        TEmuCommand& cmd = b.command;
                        cmd.Character = data[j - 1];
                        cmd.Code = tcXterm;
                        cmd.Emulation = etXterm;
                        cmd.Action = &a;
                    }
                }
            }
        }
        // j equal to size means the run used up the data. Otherwise data[j] is the byte that
        // stopped the run, or data[i] itself when no run was possible.
        if (j >= size) break;
        executeChar(b, data[j]);
        i = j + 1;
    }
}

void executeChars(ScreenBuffer& b, const uint8_t* data, size_t size) {
    // The run path is taken only when the buffer's hook is this class's hook with a context. Any
    // other hook gets every byte through executeChar.
    if (b.hookProc == &TTvxCustomEmulator::hook && b.hookContext) {
        static_cast<TTvxCustomEmulator*>(b.hookContext)->executeRun(b, data, size);
        return;
    }
    for (size_t i = 0; i < size; ++i) executeChar(b, data[i]);
}

}  // namespace tvx::terminal
