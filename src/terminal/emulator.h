// The emulators: a small state machine that turns the host's bytes into
// commands for the screen buffer, one character at a time.
//
// ANSI, VT52, VT100 and ANSI BBS share the machine and differ only in the
// sequences they accept and the commands they map them to. The xterm
// emulation has a parser of its own (xtermparser.h). ParserState and
// parseChar are the plain level; TTvxEmulator is the component a terminal
// attaches through the buffer's emulator hook.
//
// Threads: none of its own and no lock; it runs inside the screen buffer's
// executeChar on the terminal window's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "terminal/emucommand.h"
#include "terminal/xtermparser.h"

namespace tvx::terminal {

struct ScreenBuffer;

constexpr int kMaxCollected = 20;
constexpr int kMaxParams = 5;
constexpr int kMaxParamDigits = 5;

// States of the machine.
constexpr uint8_t psText = 0;
constexpr uint8_t psEscape = 1;
constexpr uint8_t psAfterSemicolon = 3;
constexpr uint8_t psDigits = 4;
constexpr uint8_t psCsi = 6;
constexpr uint8_t psDesignateG0 = 7;
constexpr uint8_t psDesignateG1 = 8;
constexpr uint8_t psPrivate = 10;
constexpr uint8_t psPrivateDigits = 11;

struct ParserState {
    uint8_t emulation = etANSI;
    bool firstChar = true;
    uint8_t attributes = 0;
    uint16_t collectedCount = 0;
    std::array<uint8_t, kMaxCollected> collected{};
    uint16_t paramIndex = 1;
    std::array<std::array<char, kMaxParamDigits>, kMaxParams> paramText{};
    std::array<uint8_t, kMaxParams> paramLength{};
    std::array<int32_t, kMaxParams> paramValue{};
    uint8_t state = psText;
};

// A fresh state for an emulation 1 to 4.
void initParser(ParserState& p, TEmulatorType emulation);

// Fills the command for one character.
void parseChar(ParserState& p, uint8_t ch, TEmuCommand& cmd);

class TTvxCustomEmulator;
using TProcessCharEvent =
    std::function<void(TTvxCustomEmulator& emulator, uint8_t c, TEmuCommand& command)>;

// The emulator component.
class TTvxCustomEmulator {
  public:
    TTvxCustomEmulator();
    virtual ~TTvxCustomEmulator();
    TTvxCustomEmulator(const TTvxCustomEmulator&) = delete;
    TTvxCustomEmulator& operator=(const TTvxCustomEmulator&) = delete;

    TEmulatorType emulatorType() const { return type_; }
    // A different value discards the parser state and starts a new one.
    void setEmulatorType(TEmulatorType type);

    // When assigned, replaces the built-in parser for every character.
    TProcessCharEvent OnProcessChar;

    // Set while a terminal uses this emulator (one terminal at a time).
    bool inUse() const { return inUse_; }
    void setInUse(bool inUse) { inUse_ = inUse; }

    // One character: OnProcessChar, else the built-in parser, else plain text.
    void processChar(uint8_t ch, TEmuCommand& command);

    // The buffer's emulator hook; the context is the emulator.
    static void hook(void* context, uint8_t ch, TEmuCommand& command);

    // Runs bytes through this emulator into b, as executeChar would one at
    // a time; text in a run of it skips the command record (see executeChars).
    void executeRun(ScreenBuffer& b, const uint8_t* data, size_t size);

    const ParserState* parser() const { return parser_.get(); }
    const XtermParser* xtermParser() const { return xterm_.get(); }

  private:
    TEmulatorType type_ = etNone;
    bool inUse_ = false;
    std::unique_ptr<ParserState> parser_;
    std::unique_ptr<XtermParser> xterm_;  // etXterm has its own parser
};

class TTvxEmulator : public TTvxCustomEmulator {};

// Executes bytes into the buffer exactly as executeChar on each in turn.
// With this library's emulator on the hook, runs of text go from the parser
// straight to the buffer, without a command record per byte.
void executeChars(ScreenBuffer& b, const uint8_t* data, size_t size);

}  // namespace tvx::terminal
