// The emulators: the parser alone (bytes to commands) and each emulation
// through a screen buffer (bytes to page, cursor and replies).
#include "terminal/emulator.h"

#include <gtest/gtest.h>

#include "term_fixture.h"

using namespace tvx::terminal;
using tvx::terminal::testing::invariantFault;
using tvx::terminal::testing::Term;

namespace {

// Runs the bytes through a fresh parser and returns the last command.
TEmuCommand parse(TEmulatorType type, const std::string& bytes) {
    ParserState p;
    initParser(p, type);
    TEmuCommand cmd;
    // cmd is reused across bytes, so what comes back is whatever the final byte left in it.
    for (unsigned char ch : bytes) parseChar(p, ch, cmd);
    return cmd;
}

}  // namespace

// Each sequence must give its command code with ParamX and ParamY. In a goto the first number is
// the row, in ParamY, and the second is the column, in ParamX. Omitted numbers take per-emulation
// defaults: ESC [ K gives ParamY 1 under ANSI and 0 under VT100. Counts are stored in a byte, so
// 300 becomes 44, and only five digits are read, so 1234567 counts as 12345. The bytes are split
// after \x1b wherever the next character is a hex digit, because the escape would otherwise
// swallow it.
TEST(Parser, SequencesMapToCommandsWithTheirArguments) {
    struct Case {
        TEmulatorType type;
        const char* bytes;
        uint8_t code, x, y;
    } cases[] = {
        {etANSI, "\x1b[5;10H", tcGotoXY, 10, 5},
        {etANSI, "\x1b[H", tcGotoXY, 1, 1},
        {etANSI, "\x1b[3A", tcUp, 0, 3},
        {etANSI, "\x1b[300A", tcUp, 0, 44},
        {etANSI, "\x1b[99999B", tcDown, 0, uint8_t(99999 % 256)},
        {etANSI, "\x1b[1234567B", tcDown, 0, uint8_t(12345 % 256)},  // five digits kept
        {etANSI, "\x1b[4a", tcRight, 4, 0},
        {etANSI, "\x1b[J", tcED, 0, 0},
        {etANSI, "\x1b[2J", tcED, 2, 0},
        {etANSI, "\x1b[K", tcEL, 0, 1},
        {etANSI, "\x1b[7`", tcCHA, 7, 0},
        {etANSI, "\x1b[c", tcDA, 1, 1},
        {etANSI, "\x1b[0c", tcDA, 0, 1},
        {etANSI, "\x1b[6n", tcStatusReport, 6, 0},
        {etANSI, "\x1b[3;4R", tcCPR, 4, 3},
        {etANSI, "\x1b[2X", tcECH, 2, 0},
        {etANSI, "\x1b[d", tcVPA, 0, 1},
        {etANSI, "\x1b[=5h", tcSetMode, 5, 0},
        {etANSI,
         "\x1b"
         "D",
         tcDown, 0, 1},
        {etANSI, "\x1bM", tcRI, 0, 0},
        {etANSI, "\x1bH", tcHTS, 0, 0},
        {etANSI, "\x1b[s", tcSaveCursor, 0, 0},
        {etANSI, "\x1b[u", tcRestoreCursor, 0, 0},
        {etANSIBBS, "\x1b[2;3f", tcGotoXY, 3, 2},
        {etANSIBBS, "\x1b[M", tcDL, 0, 1},
        {etVT100, "\x1b[J", tcED, 0, 1},
        {etVT100, "\x1b[K", tcEL, 0, 0},
        {etVT100, "\x1b[r", tcSetScrollRegion, 1, 1},
        {etVT100, "\x1b[1;24r", tcSetScrollRegion, 1, 24},
        {etVT100, "\x1b[0c", tcDA, 0, 1},
        {etVT100, "\x1bZ", tcDA, 0, 1},
        {etVT100, "\x1b[4h", tcIRM, 1, 0},
        {etVT100, "\x1b[20l", tcLNM, 0, 0},
        {etVT100,
         "\x1b"
         "7",
         tcSaveCursor, 0, 0},
        {etVT100,
         "\x1b"
         "8",
         tcRestoreCursor, 0, 0},
        {etVT100, "\x1b(0", tcNone, 0, 0},
        {etVT100, "\x1b[?25l", tcNone, 0, 0},
        {etVT52, "\x1bZ", tcDA, 0, 0},
        {etVT52, "\x1bH", tcGotoXY, 1, 1},
        {etVT52,
         "\x1b"
         "A",
         tcUp, 0, 1},
        {etVT52,
         "\x1b"
         "C",
         tcRight, 1, 0},
        {etVT52, "\x1bJ", tcED, 0, 0},
        {etVT52, "\x1bK", tcEL, 0, 0},
    };
    for (const auto& c : cases) {
        TEmuCommand cmd = parse(c.type, c.bytes);
        // c.bytes + 1 skips the ESC so the failure message stays readable.
        std::string what = std::to_string(c.type) + " " + (c.bytes + 1);
        EXPECT_EQ(cmd.Code, c.code) << what;
        EXPECT_EQ(cmd.ParamX, c.x) << what;
        EXPECT_EQ(cmd.ParamY, c.y) << what;
        // Emulation is checked only for commands other than tcNone.
        if (c.code != tcNone) {
            EXPECT_EQ(cmd.Emulation, c.type) << what;
        }
    }
}

// A sequence the parser gives up on yields tcError, puts up to eleven characters counted from the
// ESC in Extra, and returns the parser to text. An empty expected string means the sequence must
// never be rejected.
TEST(Parser, RejectedSequencesGiveTheirFirstElevenCharacters) {
    struct Case {
        const char* bytes;
        const char* extra;
    } cases[] = {
        {"\x1b[1;;", "\x1b[1;;"},
        {"\x1b[1;2;3;4;5;", "\x1b[1;2;3;4;5"},  // a sixth parameter, cut to 11
        {"\x1b[1;2;3;4?", ""},                  // "?" counts as a parameter too
        {"AB\t\x1b[;;", "\x1b[;;"},             // collected from the ESC on
    };
    for (const auto& c : cases) {
        ParserState p;
        initParser(p, etANSI);
        TEmuCommand cmd;
        // Gathered over all bytes, since a later byte could overwrite a tcError left in cmd.
        bool rejected = false;
        for (unsigned char ch : std::string(c.bytes)) {
            parseChar(p, ch, cmd);
            rejected = rejected || cmd.Code == tcError;
        }
        if (!*c.extra) {
            EXPECT_FALSE(rejected) << c.bytes + 1;
            continue;
        }
        EXPECT_EQ(cmd.Code, tcError) << c.bytes + 1;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmd.Extra)), c.extra);
        EXPECT_EQ(p.state, psText);
    }
}

// Each case checks only the colour state after its last byte. Bold adds 8 to the foreground, so
// 1;31 gives 9 and bold on the default 7 gives 15; 22 clears the bold flag, but the foreground
// stays bright. Under ANSI a later SGR builds on the earlier one, while under VT100 each starts
// from the defaults, which drops the first bold. Reset, 39;49 and the unknown 38;48;99 all end at
// 7 on 0.
TEST(Parser, SelectGraphicRendition) {
    struct Case {
        TEmulatorType type;
        const char* bytes;
        uint8_t fg, bg, attrs;
    } cases[] = {
        {etANSI, "\x1b[31m", 1, 0, 0},
        {etANSI, "\x1b[1;31m", 9, 0, attrBold},
        {etANSI, "\x1b[1;31m\x1b[22m", 9, 0, 0},  // brightening stays
        {etANSI, "\x1b[1m\x1b[4;44m", 15, 4, attrBold | attrUnderline},
        {etANSI, "\x1b[5;7;8m\x1b[25;27m", 7, 0, attrInvisible},
        {etANSI, "\x1b[33;41m\x1b[m", 7, 0, 0},
        {etANSI, "\x1b[33;41m\x1b[39;49m", 7, 0, 0},
        {etANSI, "\x1b[;1m", 15, 0, attrBold},
        {etANSI, "\x1b[38;48;99m", 7, 0, 0},
        {etVT100, "\x1b[1m\x1b[4;32m", 2, 0, attrUnderline},  // VT100 starts afresh
        {etVT100, "\x1b[1;32m\x1b[m", 7, 0, 0},
    };
    for (const auto& c : cases) {
        TEmuCommand cmd = parse(c.type, c.bytes);
        std::string what = std::to_string(c.type) + " " + c.bytes;
        EXPECT_EQ(cmd.Code, tcSetAttribute) << what;
        EXPECT_EQ(cmd.Foreground, c.fg) << what;
        EXPECT_EQ(cmd.Background, c.bg) << what;
        EXPECT_EQ(cmd.Attributes, c.attrs) << what;
    }
}

TEST(Parser, FirstCharacterResetsTheCommandColours) {
    ParserState p;
    initParser(p, etANSI);
    TEmuCommand cmd;
    cmd.Foreground = 12;
    cmd.Background = 3;
    cmd.Attributes = attrBlink;
    // The first character after initParser resets the colours to 7 on 0 with no attributes; the
    // second character leaves the hand-set value alone.
    parseChar(p, 'x', cmd);
    EXPECT_EQ(cmd.Foreground, 7);
    EXPECT_EQ(cmd.Background, 0);
    EXPECT_EQ(cmd.Attributes, 0);
    cmd.Foreground = 12;
    parseChar(p, 'y', cmd);
    EXPECT_EQ(cmd.Foreground, 12);
}

// A fresh TTvxEmulator is ANSI with a parser. Changing the type throws away the half-read ESC [,
// so the 5 arrives as plain text. etNone has no parser at all and passes even ESC through as a
// character.
TEST(EmulatorComponent, TypeChangeStartsAFreshParserAndOnProcessCharReplacesIt) {
    TTvxEmulator emu;
    EXPECT_EQ(emu.emulatorType(), etANSI);
    ASSERT_NE(emu.parser(), nullptr);
    TEmuCommand cmd;
    emu.processChar(0x1b, cmd);
    emu.processChar('[', cmd);
    emu.setEmulatorType(etVT100);
    emu.processChar('5', cmd);
    EXPECT_EQ(cmd.Code, tcChar);  // the half-read sequence is gone
    emu.setEmulatorType(etNone);
    EXPECT_EQ(emu.parser(), nullptr);
    emu.processChar(0x1b, cmd);
    EXPECT_EQ(cmd.Code, tcChar);
    EXPECT_EQ(cmd.Character, 0x1b);

    // The handler sees the buffer's own record and decides alone.
    Term t(etVT100);
    int calls = 0;
    // With OnProcessChar set, the handler gets every byte and alone decides the command. The four
    // bytes of ESC [ 2 J give four calls and land as text, with the ESC shown as !.
    t.emu.OnProcessChar = [&](TTvxCustomEmulator& self, uint8_t c, TEmuCommand& command) {
        EXPECT_EQ(&self, &t.emu);
        EXPECT_EQ(&command, &t.b.command);
        ++calls;
        command.Code = tcChar;
        command.Character = c == 0x1b ? '!' : c;
    };
    t.feed("\x1b[2J");
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(t.row(1), "![2J");
}

// Each emulation through the buffer: bytes to page text, cursor and replies.
TEST(Emulation, PagesCursorsAndReplies) {
    // page is the page text with rows separated by newlines, row and col are the 1-based cursor
    // after the bytes, and replies is what the emulator sent back.
    struct Case {
        TEmulatorType type;
        const char* bytes;
        const char* page;
        int row, col;
        const char* replies;
    } cases[] = {
        // VT100
        {etVT100, "\x1b[c", "c", 1, 2, ""},
        {etVT100, "\x1b[0c", "", 1, 1, "\x1b[?1;0c"},
        {etVT100, "\x1bZ", "", 1, 1, "\x1b[?1;0c"},
        {etVT100, "\x1b[1;;5H", "5H", 1, 3, ""},
        {etVT100, "\x1b[1;2;3;4;5;6m", "6m", 1, 3, ""},
        {etVT100, "\x1b(0ab\x1b)Bc", "abc", 1, 4, ""},
        {etVT100, "\x1b(Zx", "Zx", 1, 3, ""},
        {etVT100, "\x1b[?7hX\x1b[?1049hY", "X049hY", 1, 7, ""},
        {etVT100, "\x1b[1hX", "hX", 1, 3, ""},
        {etVT100,
         "AB\x0e\x0f"
         "C",
         "ABC", 1, 4, ""},
        {etVT100,
         "\x1b[5;10H\x1b"
         "7\x1b[H\x1b"
         "8X",
         "\n\n\n\n         X", 5, 11, ""},
        {etVT100, "\x1b[3;7H\x1b[6n", "", 3, 7, "\x1b[3;7R"},
        {etVT100, "\x1b[12\x1b[3m", "\xE2\x90\x9B[3m", 1, 5, ""},  // ESC ends the sequence
        {etVT100, "AB\x1b[\rC", "CB", 1, 2, ""},
        {etVT100,
         "ab\x1b"
         "cd",
         "abd", 1, 4, ""},                       // RIS is not executed
        {etVT100, "x\x1b[2;4r", "x", 1, 1, ""},  // a region homes the cursor
        {etVT100,
         "\x1b[4;1H\x1b"
         "DX",
         "\n\n\n\nX", 5, 2, ""},
        // ANSI
        {etANSI, "\x1b[c", "", 1, 1, ""},
        {etANSI, "\x1b[0c", "", 1, 1, "\x1b[?1;0c"},
        {etANSI, "\x1b(B", "(B", 1, 3, ""},
        {etANSI,
         "\x1b"
         "7",
         "7", 1, 2, ""},
        {etANSI, "\x1b[?7h", "7h", 1, 3, ""},
        {etANSI, "\x1b[5;5H\x1b[u", "", 1, 1, ""},  // nothing saved: home
        {etANSI, "\x1b[5;5H\x1b[s\x1b[H\x1b[u", "", 5, 5, ""},
        {etANSI, "abc\x1b[2D\x1b[@X", "aXbc", 1, 3, ""},
        {etANSI, "abc\x1b[G\x1b[P", "bc", 1, 1, ""},
        {etANSI, "a\tb", "a       b", 1, 10, ""},
        {etANSI, "x\x0cy", "y", 1, 2, ""},  // form feed clears the page
        {etANSI, "\x1b[2;2Habcd\x1b[2D\x1b[1K", "\n    d", 2, 4, ""},
        {etANSI, "\x1b[5n\x1b[6n", "", 1, 1, "\x1b[1;1R"},
        // ANSI BBS: the PC character set
        {etANSIBBS, "\xdb\xb0\x01", "\xE2\x96\x88\xE2\x96\x91\xE2\x98\xBA", 1, 4, ""},
        {etANSIBBS, "\x1b[5;5H\x1b[u", "", 5, 5, ""},  // nothing saved: nothing moves
        {etANSIBBS, "\x1b[3C\x1b[1;44mX", "   X", 1, 5, ""},
        // VT52
        {etVT52, "\x1bZ", "", 1, 1, "\x1b/Z"},
        {etVT52, "\x1b[2J", "[2J", 1, 4, ""},
        {etVT52, "\x1bYab", "Yab", 1, 4, ""},
        {etVT52,
         "ab\x1b"
         "D\x1b"
         "D\x1b"
         "C\x1b"
         "Bx",
         "ab\n x", 2, 3, ""},
        {etVT52,
         "abcdef\x1b"
         "D\x1b"
         "D\x1bK",
         "abcd", 1, 5, ""},
        {etVT52,
         "one\r\ntwo\x1bH\x1b"
         "C\x1bJ",
         "o", 1, 2, ""},
        {etVT52,
         "\x1b"
         "F\x1b"
         "G\x1b=",
         "FG=", 1, 4, ""},
        // none: every byte is text
        {etNone, "\x1b[1m", "\xE2\x90\x9B[1m", 1, 5, ""},
        // Windows-1252 above 127 for the other emulations
        {etANSI, "\x80\xe9", "\xE2\x82\xAC\xC3\xA9", 1, 3, ""},
    };
    // Each case starts from a fresh Term. Cases such as ESC [ 1 ; ; 5 H show that a rejected
    // sequence drops what was read and the remaining bytes print as text. With nothing saved, ESC
    // [ u homes the cursor under ANSI but moves nothing under ANSI BBS.
    for (const auto& c : cases) {
        Term t(c.type);
        t.feed(c.bytes);
        std::string what = std::to_string(c.type) + " " + c.bytes;
        EXPECT_EQ(t.page(), c.page) << what;
        EXPECT_EQ(t.pageRow(), c.row) << what;
        EXPECT_EQ(t.column(), c.col) << what;
        EXPECT_EQ(t.replies, c.replies) << what;
        // invariantFault returns an empty string when the buffer's internal rules still hold after
        // the bytes.
        EXPECT_EQ(invariantFault(t.b), "") << what;
    }
}

// The attribute byte holds the background in its high nibble and the foreground in its low one, as
// 07 for plain B and 70 for reversed C show. With blinkHidden set, a blinking cell is shown as 00
// while written keeps its real attribute.
TEST(Emulation, ColoursReachTheCells) {
    Term t(etANSIBBS);
    t.feed("\x1b[1;33;44mA\x1b[0mB\x1b[7mC");
    EXPECT_EQ(rowAttributes(t.b, 0), "0:4b+b 1:07 2:70+r 3:00");
    t.feed("\x1b[0m\x1b[5mD");
    t.b.blinkHidden = true;
    t.feed("E");
    EXPECT_EQ(t.b.shown[4], 0x00);  // blinking in the hidden phase
    EXPECT_EQ(t.b.written[4], 0x07);

    // Erase under VT100 in reverse video paints the erased page in the
    // foreground; erase in line does not (its rule flag is 0).
    Term v(etVT100);
    // Green on red, reversed, gives 0x21: background 2, foreground 1. After ESC [ J the background
    // takes the foreground's 1 as well.
    v.feed("\x1b[7;32;41m\x1b[K");
    EXPECT_EQ(v.b.shown[0], 0x21);
    v.feed("\x1b[J");
    EXPECT_EQ(v.b.shown[0], 0x11);
}

// Text long enough to scroll, with a region, under VT100.
TEST(Emulation, Vt100RegionScrollKeepsTheRowsOutsideIt) {
    Term t(etVT100, 100, 40, 10);
    t.feed("\x1b[1;1Hheader\x1b[10;1Hfooter\x1b[2;9r\x1b[2;1H");
    for (int i = 0; i < 30; ++i) t.feed("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(t.row(1), "header");
    EXPECT_EQ(t.row(10), "footer");
    EXPECT_EQ(t.row(2), "line 23");
    EXPECT_EQ(t.row(8), "line 29");
    EXPECT_EQ(t.row(9), "");
    EXPECT_EQ(t.bufferRow(t.b.pageTop - 1), "line 22");
    EXPECT_EQ(invariantFault(t.b), "");
}
