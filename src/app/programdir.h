// The program folder: where the phone book, the key map, "Download", the
// connection log and the capture and trace files live.
#pragma once

#include <QString>

namespace tvx::app {

constexpr const char* kProgramDirVariable = "TARVEX_HOME";

// TARVEX_HOME when set, else the user's data folder + "Tarvex/"; always ends
// in "/". Does not create anything.
QString resolveProgramDir();

// Creates the folder (and its parents) when missing. False when it cannot.
bool ensureProgramDir(const QString& dir);

}  // namespace tvx::app
