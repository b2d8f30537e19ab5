// tvx: the command-line face of the Tarvex library.
#include <cstdio>
#include <cstring>

#include "cli/command.h"

namespace tvx::cli {
std::map<std::string, Command>& commands() {
    // A function-local static is built on first use, so Registrar objects in other files can add
    // to it during static initialization, whatever order those files are initialized in.
    static std::map<std::string, Command> table;
    return table;
}
}  // namespace tvx::cli

static void usage(FILE* out) {
    std::fprintf(out, "usage: tvx COMMAND [OPTIONS...]\n\ncommands:\n");
    for (const auto& [name, cmd] : tvx::cli::commands())
        std::fprintf(out, "  %-10s %s\n", name.c_str(), cmd.summary.c_str());
    std::fprintf(out, "\n'tvx COMMAND --help' describes a command.\n");
}

int main(int argc, char** argv) {
    // No command at all is an error: the list goes to stderr with status 2, while --help prints it
    // to stdout with status 0.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    auto& table = tvx::cli::commands();
    auto it = table.find(argv[1]);
    if (it == table.end()) {
        std::fprintf(stderr, "tvx: unknown command '%s'\n", argv[1]);
        usage(stderr);
        return 2;
    }
    // argv + 1 makes the command's own name its argv[0], so each command parses its options from
    // index 1.
    return it->second.run(argc - 1, argv + 1);
}
