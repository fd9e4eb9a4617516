// How the process ends: the restore actions (terminal modes, the keyboard)
// run first, whatever the exit code. Only main() and the last-resort signal
// path end the process; everything else returns its exit code.
#pragma once

#include <functional>

namespace qtrak {

// Ends the run with `code` after running the restore actions, newest first.
[[noreturn]] void exit_program(int code);

// Registers an action for exit_program. Returns an id for
// remove_restore_action.
int add_restore_action(std::function<void()> action);
void remove_restore_action(int id);
// Runs and forgets every restore action now.
void run_restore_actions();

}  // namespace qtrak
