// The pictures and help pages built into the program. The resource object
// lives in a static library, so it is pulled in and registered explicitly.
#include <QtGlobal>

#include "app/resources.h"

static void initTarvexResources() {
    Q_INIT_RESOURCE(tarvex);
}

namespace tvx::app {

void initResources() {
    static bool done = false;
    if (!done) {
        initTarvexResources();
        done = true;
    }
}

}  // namespace tvx::app
