// libFuzzer target over the script reader: arbitrary file contents are split
// into lines and translated. A translation either fails with a known code
// and a line inside the script, or gives nodes whose texts keep their bounds
// and whose jumps land on labels.
#include <cstdlib>
#include <string>

#include "components/scriptparse.h"

using namespace tvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto lines = splitScriptLines(text);
    const ScriptTranslation t = translateScript(lines);
    if (t.error) {
        if (!t.nodes.empty() || t.errorLine > lines.size()) std::abort();
        if (scriptErrorText(t.error).empty()) std::abort();
        return 0;
    }
    if (t.nodes.empty()) std::abort();
    for (const auto& n : t.nodes) {
        if (n.Line == 0 || n.Line > lines.size()) std::abort();
        if (n.Command != scLabel && n.Text.size() > kMaxScriptToken) std::abort();
        if (n.Command == scIf || n.Command == scGoto) {
            if (n.Target < 0 || static_cast<size_t>(n.Target) >= t.nodes.size()) std::abort();
            if (t.nodes[n.Target].Command != scLabel || t.nodes[n.Target].Text != n.Text)
                std::abort();
        }
        if (n.Command == scDelete && n.Text.find('/') != std::string::npos) std::abort();
    }
    return 0;
}
