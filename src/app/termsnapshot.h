// A debugging aid for the terminal: with TARVEX_TERM_SNAPSHOT set to a
// folder, the program opens its port at start (the device named by the
// settings or TARVEX_COM1), saves pictures of the window while the far end
// writes to it ("term-1.png", "term-2.png"), of the scrollback view a page up
// ("scrollback.png") and of a marked selection ("marked.png"), writes the
// copied text to "copied.txt", then quits.
#pragma once

namespace tvx::app {

class TMainform;

constexpr const char* kTermSnapshotVariable = "TARVEX_TERM_SNAPSHOT";

bool scheduleTerminalSnapshots(TMainform& form);

}  // namespace tvx::app
