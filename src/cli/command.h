// Sub-commands of tvx. Each .cpp of this folder registers its own:
//
//   static int runScreen(int argc, char** argv);
//   TVX_COMMAND(screen, "render a byte stream as a terminal page", runScreen);
//
// argv[0] is the sub-command's name; the result is the process exit status.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tvx::cli {

struct Command {
    std::string summary;
    std::function<int(int, char**)> run;
};

std::map<std::string, Command>& commands();

struct Registrar {
    Registrar(const char* name, const char* summary, std::function<int(int, char**)> run) {
        commands()[name] = Command{summary, std::move(run)};
    }
};

}  // namespace tvx::cli

#define TVX_COMMAND(name, summary, fn) \
    static ::tvx::cli::Registrar tvxCommand_##name(#name, summary, fn)
