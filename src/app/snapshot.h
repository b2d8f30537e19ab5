// A debugging aid: with TARVEX_SNAPSHOT set to a folder, the program saves
// pictures of its window, of an open drop-down menu, of the right-click menu,
// of the about box and of the help window there, then quits. Used to look at
// the window on a display without a desktop (Xvfb).
#pragma once

namespace tvx::app {

class TMainform;

constexpr const char* kSnapshotVariable = "TARVEX_SNAPSHOT";

// Schedules the pictures when the variable is set; false otherwise.
bool scheduleSnapshots(TMainform& form);

}  // namespace tvx::app
