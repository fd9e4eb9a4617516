// The stop signal noted by the platform's handler, read by every wait. An
// atomic, because on Windows the handler runs on a thread of its own; being
// lock-free it is as safe in a POSIX signal handler as a sig_atomic_t.
#pragma once

#include <atomic>

namespace qtrak {

extern std::atomic<int> pending_stop;
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace qtrak
