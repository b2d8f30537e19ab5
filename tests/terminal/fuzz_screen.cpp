// libFuzzer target: any byte stream through an emulator and a screen buffer.
// The first bytes choose the emulation, the geometry and the visible rows;
// the buffer's invariants are checked after every character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "term_fixture.h"

using namespace tvx::terminal;

namespace {

struct Geometry {
    uint16_t rows, cols, page;
};
constexpr Geometry kGeometries[] = {
    {200, 80, 25},   {25, 80, 25},  {1, 1, 1},   {3, 133, 2},
    {491, 133, 100}, {65535, 1, 1}, {30, 10, 5}, {40, 7, 40},
};
constexpr size_t kHeader = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const Geometry& g = kGeometries[data[1] % (sizeof kGeometries / sizeof kGeometries[0])];
    testing::Term t(TEmulatorType(data[0] % kEmulatorTypeCount), g.rows, g.cols, g.page);
    setVisibleSize(t.b, uint16_t(1 + data[2] % g.page), g.cols);
    t.b.events.capture = nullptr;  // no need to keep every character
    for (size_t i = kHeader; i < size; ++i) {
        executeChar(t.b, data[i]);
        if (!testing::invariantFault(t.b).empty()) std::abort();
    }
    return 0;
}
