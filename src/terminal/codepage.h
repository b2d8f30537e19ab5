// The code pages that map the buffer's 8-bit characters to glyphs: CP437 for
// ANSI BBS (the PC character set), Windows-1252 otherwise. The xterm
// emulation shows code points (unicode): its bytes are read as Latin-1.
#pragma once

#include <cstdint>
#include <string>

namespace tvx::terminal {

enum class CodePage { cp437, windows1252, unicode };

uint16_t toUnicode(CodePage page, uint8_t byte);
// Appends the byte's glyph as UTF-8.
void appendGlyph(std::string& out, CodePage page, uint8_t byte);

}  // namespace tvx::terminal
