// The xterm emulation's parser: bytes in, complete actions out.
//
// It decodes UTF-8 in text, runs C0 controls wherever they arrive (inside a
// sequence too, without ending it), collects CSI sequences with up to 16
// parameters, their ':' sub-parameters, a private marker and intermediates,
// ESC sequences with their intermediates, and OSC strings; DCS, SOS, PM and
// APC strings are read to their end and dropped. Each byte completes at most
// one action, which the screen buffer then executes (xtermExecute).
//
// Threads: none of its own and no lock; it runs inside the screen buffer's
// executeChar on the terminal window's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "terminal/emucommand.h"

namespace tvx::terminal {

constexpr int kXtermMaxParams = 16;
constexpr int kXtermMaxIntermediates = 2;
constexpr size_t kXtermMaxOsc = 512;   // longer strings are read, the rest dropped
constexpr int32_t kXtermDefault = -1;  // a parameter left empty
constexpr uint32_t kReplacementChar = 0xFFFD;

enum class XtermKind : uint8_t { None, Print, Control, Csi, Esc, Osc };

struct XtermAction {
    XtermKind kind = XtermKind::None;
    // Malformed UTF-8 ended before this byte: show U+FFFD first.
    bool replacementFirst = false;
    uint32_t codepoint = 0;  // Print
    uint8_t control = 0;     // Control: the C0 byte
    // Csi and Esc.
    uint8_t privateMarker = 0;  // '<', '=', '>' or '?' at the start of a CSI
    uint8_t intermediateCount = 0;
    std::array<uint8_t, kXtermMaxIntermediates> intermediates{};
    uint8_t final = 0;
    uint8_t paramCount = 0;
    std::array<int32_t, kXtermMaxParams> params{};
    uint32_t subParams = 0;  // bit i: parameter i followed a ':' (belongs to i - 1)
    // Osc: the number before the first ';' (-1 when none) and the text after.
    int32_t oscNumber = -1;
    std::string oscText;

    // Esc: read in VT52 mode (ESC Y's row and column are params 0 and 1,
    // 0-based).
    bool vt52 = false;

    int32_t param(int i, int32_t fallback) const {
        return i < paramCount && params[size_t(i)] >= 0 ? params[size_t(i)] : fallback;
    }
    bool intermediate(uint8_t ch) const { return intermediateCount == 1 && intermediates[0] == ch; }
};

enum class XtermState : uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    OscString,
    StringIgnore,  // DCS, SOS, PM, APC
    Vt52Row,       // after ESC Y in VT52 mode
    Vt52Column,
};

struct XtermParser {
    XtermState state = XtermState::Ground;
    bool stringIsOsc = false;
    // UTF-8 decoding of text.
    uint32_t utf8Code = 0;
    uint8_t utf8Need = 0;
    uint32_t utf8Min = 0;
    bool paramStarted = false;
    bool oscNumberDone = false;
    // VT52 mode (entered by CSI ? 2 l, left by ESC <): ESC sequences are the
    // VT52's, with no CSI or strings.
    bool vt52 = false;
    XtermAction action;
};

void initXtermParser(XtermParser& p);

// Fills the command for one byte: tcNone while collecting, else tcXterm with
// Action pointing at the parser's completed action.
void xtermParse(XtermParser& p, uint8_t ch, TEmuCommand& cmd);

// Encodes a code point as UTF-8.
void appendCodepointUtf8(std::string& out, uint32_t cp);

// Cells a code point takes: 0 (combining, zero width), 1, or 2 (wide).
int codepointWidth(uint32_t cp);

}  // namespace tvx::terminal
