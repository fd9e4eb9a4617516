// The process ends in one place. Restore actions (terminal modes, the
// keyboard) run first, whatever the exit code.
#pragma once

#include <functional>

namespace qtrak {

// Ends the run with `code` after running the restore actions, newest first.
[[noreturn]] void exit_program(int code);

// Registers an action for exit_program (and for a fatal signal). Returns an
// id for remove_restore_action.
int add_restore_action(std::function<void()> action);
void remove_restore_action(int id);
// Runs and forgets every restore action now.
void run_restore_actions();

// Tests replace how the process ends; the hook must not return.
using ExitHook = void (*)(int code);
void set_exit_hook(ExitHook hook);  // nullptr: std::exit

}  // namespace qtrak
