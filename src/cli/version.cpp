/*
 * Registers a version command that prints the program name and version, then returns 0.
 */
#include <cstdio>

#include "cli/command.h"

static int runVersion(int, char**) {
    std::printf("tvx (Tarvex) 6.0\n");
    return 0;
}

TVX_COMMAND(version, "print the version", runVersion);
