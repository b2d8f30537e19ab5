// The command record between the emulators and the screen buffer.
//
// For every received character an emulator fills one TEmuCommand: write the
// character, ignore it (a sequence is being collected), or the command a
// complete escape sequence stands for. The screen buffer executes the record
// without knowing which emulation produced it. Fields an emulator does not set
// for a command keep their values from earlier commands.
#pragma once

#include <cstdint>

namespace tvx::terminal {

// Emulations. One byte on the wire of the component's properties.
enum TEmulatorType : uint8_t {
    etNone = 0,
    etANSI = 1,
    etVT52 = 2,
    etVT100 = 3,
    etANSIBBS = 4,
    // An xterm-class terminal for today's hosts: UTF-8, VT220 and xterm
    // sequences. Its parser hands the buffer whole sequences (tcXterm).
    etXterm = 5,
};
constexpr int kEmulatorTypeCount = 6;

// Command codes. The buffer executes those listed in its header; every other
// code (tcError included) leaves the buffer as it is.
// clang-format off
constexpr uint8_t tcNone = 0;
constexpr uint8_t tcChar = 1;
constexpr uint8_t tcGotoXY = 2;
constexpr uint8_t tcUp = 3;
constexpr uint8_t tcDown = 4;
constexpr uint8_t tcRight = 5;
constexpr uint8_t tcLeft = 6;
constexpr uint8_t tcClearBelow = 7;
constexpr uint8_t tcClearAbove = 8;
constexpr uint8_t tcClearScreen = 9;
constexpr uint8_t tcClearEndOfLine = 10;
constexpr uint8_t tcClearStartOfLine = 11;
constexpr uint8_t tcClearLine = 12;
constexpr uint8_t tcSetMode = 13;
constexpr uint8_t tcSetAttribute = 16;
constexpr uint8_t tcSaveCursor = 17;
constexpr uint8_t tcRestoreCursor = 18;
constexpr uint8_t tcStatusReport = 19;
constexpr uint8_t tcString = 20;
constexpr uint8_t tcTab = 21;
constexpr uint8_t tcKAM = 22;
constexpr uint8_t tcCRM = 23;
constexpr uint8_t tcIRM = 24;
constexpr uint8_t tcLNM = 25;
constexpr uint8_t tcRIS = 26;
constexpr uint8_t tcRI = 27;
constexpr uint8_t tcCBT = 31;
constexpr uint8_t tcCCH = 32;
constexpr uint8_t tcCHA = 33;
constexpr uint8_t tcCHT = 34;
constexpr uint8_t tcCNL = 35;
constexpr uint8_t tcCPL = 36;
constexpr uint8_t tcCPR = 37;
constexpr uint8_t tcCTC = 39;
constexpr uint8_t tcCVT = 40;
constexpr uint8_t tcDA = 41;
constexpr uint8_t tcDAQ = 42;
constexpr uint8_t tcDCH = 43;
constexpr uint8_t tcDCS = 44;
constexpr uint8_t tcDL = 45;
constexpr uint8_t tcEA = 48;
constexpr uint8_t tcECH = 49;
constexpr uint8_t tcED = 50;
constexpr uint8_t tcEF = 51;
constexpr uint8_t tcEL = 52;
constexpr uint8_t tcEMI = 53;
constexpr uint8_t tcEPA = 54;
constexpr uint8_t tcESA = 55;
constexpr uint8_t tcHTJ = 64;
constexpr uint8_t tcHTS = 65;
constexpr uint8_t tcICH = 66;
constexpr uint8_t tcIL = 67;
constexpr uint8_t tcINT = 68;
constexpr uint8_t tcMC = 70;
constexpr uint8_t tcMW = 71;
constexpr uint8_t tcNEL = 76;
constexpr uint8_t tcNP = 77;
constexpr uint8_t tcPLD = 80;
constexpr uint8_t tcPLU = 81;
constexpr uint8_t tcPM = 82;
constexpr uint8_t tcPP = 83;
constexpr uint8_t tcPU1 = 87;
constexpr uint8_t tcPU2 = 88;
constexpr uint8_t tcREP = 90;
constexpr uint8_t tcRM = 91;
constexpr uint8_t tcSD = 95;
constexpr uint8_t tcSEE = 97;
constexpr uint8_t tcSPA = 99;
constexpr uint8_t tcSSA = 100;
constexpr uint8_t tcSS2 = 101;
constexpr uint8_t tcSS3 = 102;
constexpr uint8_t tcST = 103;
constexpr uint8_t tcSTS = 104;
constexpr uint8_t tcSU = 105;
constexpr uint8_t tcTBC = 106;
constexpr uint8_t tcVPA = 111;
constexpr uint8_t tcVTS = 112;
constexpr uint8_t tcSetScrollRegion = 113;
constexpr uint8_t tcXterm = 200;  // Action holds a complete xterm action
constexpr uint8_t tcError = 255;
// clang-format on

// Cell attribute bits.
constexpr uint8_t attrBlink = 0x01;
constexpr uint8_t attrReverse = 0x02;
constexpr uint8_t attrBold = 0x04;
constexpr uint8_t attrInvisible = 0x08;
constexpr uint8_t attrUnderline = 0x10;
// Only the xterm emulation sets these.
constexpr uint8_t attrFaint = 0x20;
constexpr uint8_t attrItalic = 0x40;
constexpr uint8_t attrStrike = 0x80;

struct XtermAction;

// Extra holds a count byte and up to 11 characters for tcString, or the first
// 11 characters of a rejected sequence for tcError.
constexpr int kExtraSize = 12;
constexpr int kExtraChars = 11;

struct TEmuCommand {
    uint8_t Character = 0;
    uint8_t Code = tcNone;
    uint8_t ParamX = 0;
    uint8_t ParamY = 0;
    uint8_t Foreground = 7;
    uint8_t Background = 0;
    uint8_t Attributes = 0;
    uint8_t Emulation = etNone;
    uint8_t Extra[kExtraSize] = {};
    // For tcXterm: the action the xterm parser completed with this byte. It
    // belongs to the parser and is read only while the byte is executed.
    const XtermAction* Action = nullptr;
};

// The emulator hook a screen buffer runs for every character: it fills the
// command record for the character.
using EmulatorProc = void (*)(void* context, uint8_t ch, TEmuCommand& command);

}  // namespace tvx::terminal
