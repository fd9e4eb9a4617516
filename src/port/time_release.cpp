#include "port/time_release.h"

namespace qtrak {

bool TimeRelease::desqview_present() {
    if (presence_ == Presence::not_asked) {
        // The installation check. No DESQview runs under this host.
        ++checks_;
        presence_ = Presence::absent;
    }
    return presence_ == Presence::present;
}

void TimeRelease::release() {
    if (!wanted()) return;
    // DESQview's release and the INT 2Fh release are one and the same here:
    // the host's yield, once per call.
    if (desqview) desqview_present();
    ++releases_;
    yield_processor();
}

}  // namespace qtrak
