/*
 * Keeps one pointer to the current Program, which starts at the built-in instance and never
 * becomes null.
 */
#include "session/program.h"

namespace qtrak {

namespace {
Program builtin_program;
Program* active = &builtin_program;
}  // namespace

Program& program() { return *active; }

void set_program(Program* p) { active = p ? p : &builtin_program; }

Session& session() { return program().session; }

}  // namespace qtrak
