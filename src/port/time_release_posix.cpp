/*
 * Backs TimeRelease::release on POSIX hosts with one scheduler call.
 */
#include "port/time_release.h"

#include <sched.h>

namespace qtrak {

// Does not sleep: with no other thread ready, it returns at once.
void yield_processor() { sched_yield(); }

}  // namespace qtrak
