// Screen texts that more than one side of the protocol shows, in one place:
// a far end's user, or a script, reads them as they stand.
#pragma once

namespace qtrak {

// The transfer is cancelled after too much trouble (the wording is the
// program's own, misspelling included).
constexpr const char* TOO_MANY_ERRORS = "To Many Error, Canceling Transfer.\n";
// ESC at this end gave the transfer up.
constexpr const char* KEYBOARD_ABORT = "Received Abort Request From The Keyboard\n";
// The sender gave up the file in the middle of it.
constexpr const char* SENDER_ABORT = "Received Abort Request From The Sender\n";

}  // namespace qtrak
