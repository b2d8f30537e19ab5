// The built-in demo host in the window: the phone-book entry a first start
// gets, and the in-memory line the entry's device stands for.
#pragma once

#include <QString>

namespace tvx::app {

constexpr const char* kDemoEntryName = "Tarvex Demo Host";
constexpr const char* kDemoEntryPhone = "555-0100";

// On a first start (no phone book in the program folder yet) writes one with
// the demo host's entry. True when it wrote one.
bool seedDemoEntry(const QString& programDir);

}  // namespace tvx::app
