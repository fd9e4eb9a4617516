/*
 * Keeps a process-wide stack of callbacks, which exit_program empties before it flushes stdio and
 * exits.
 */
#include "host/exit.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace qtrak {

namespace {

struct RestoreAction {
    int id;
    std::function<void()> action;
};

// Built on first use, so static initializers elsewhere can register too.
std::vector<RestoreAction>& actions() {
    static std::vector<RestoreAction> list;
    return list;
}

int next_id = 1;

}  // namespace

int add_restore_action(std::function<void()> action) {
    actions().push_back({next_id, std::move(action)});
    return next_id++;
}

// An id already run or removed matches nothing and is ignored.
void remove_restore_action(int id) {
    auto& list = actions();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id == id) {
            list.erase(it);
            return;
        }
    }
}

void run_restore_actions() {
    auto& list = actions();
    while (!list.empty()) {
        auto action = std::move(list.back().action);
        // Popped before the call, so an action that re-enters here cannot run twice.
        list.pop_back();
        if (action) action();
    }
}

void exit_program(int code) {
    run_restore_actions();
    std::fflush(nullptr);
    std::exit(code);
}

}  // namespace qtrak
