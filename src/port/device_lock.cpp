/*
 * Takes and drops a device's flock, repeating a call that a signal interrupts.
 */
#include "port/device_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace qtrak {

DeviceLock lock_device(int fd) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return DeviceLock::locked;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return DeviceLock::busy;
        // No call follows flock, so errno still holds its cause.
        return DeviceLock::failed;
    }
}

void unlock_device(int fd) {
    while (flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

}  // namespace qtrak
