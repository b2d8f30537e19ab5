// Registers the built-in pictures and help pages; safe to call more than once.
#pragma once

namespace tvx::app {
void initResources();
}
