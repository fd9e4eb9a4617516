#include "port/time_release.h"

#include <windows.h>

namespace qtrak {

void yield_processor() {
    // Another thread ready to run on this processor gets it; with none, a
    // zero sleep offers the slice to any other.
    if (!SwitchToThread()) Sleep(0);
}

}  // namespace qtrak
