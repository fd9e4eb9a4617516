#include "port/time_release.h"

#include <sched.h>

#include "session/program.h"

namespace qtrak {

namespace {

// DESQview's presence: asked on the first release that wants it, then kept
// for the rest of the run.
enum class Presence { not_asked, absent, present };
Presence desqview = Presence::not_asked;
int checks = 0;
long releases = 0;

// The installation check. No DESQview runs under this host.
bool ask_desqview() {
    ++checks;
    return false;
}

}  // namespace

bool desqview_present() {
    if (desqview == Presence::not_asked) {
        desqview = ask_desqview() ? Presence::present : Presence::absent;
    }
    return desqview == Presence::present;
}

int desqview_checks() { return checks; }

long time_slice_releases() { return releases; }

void release_time_slice() {
    const Session& s = session();
    if (!s.release_int2f && !s.release_desqview) return;
    // DESQview's release and the INT 2Fh release are one and the same here:
    // the host's yield, once per call.
    if (s.release_desqview) desqview_present();
    ++releases;
    sched_yield();
}

}  // namespace qtrak
