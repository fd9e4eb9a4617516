// The run's claim on a tty device: an exclusive flock on the open device,
// as picocom and minicom take it, so that two programs started on one line
// (a second node configured on the same port, a terminal program left
// running) do not both talk to the modem. The lock belongs to the open
// file description and ends with its last close, also when the process
// dies.
#pragma once

namespace qtrak {

enum class DeviceLock {
    locked,  // ours until unlock_device or close
    busy,    // another open of the device holds it (errno EWOULDBLOCK)
    failed,  // the device cannot be locked at all (errno says why)
};

// Locks without waiting.
DeviceLock lock_device(int fd);

// Gives the lock up before the descriptor is closed.
void unlock_device(int fd);

}  // namespace qtrak
