/*
 * Hands out queued keys strictly from the front, so a timed key not yet due also holds back the
 * untimed ones behind it.
 */
#include "support/scripted_keyboard.h"

#include "port/clock.h"

namespace qtrak::test {

void ScriptedKeyboard::press(int key) { keys_.push_back({false, 0, key}); }

void ScriptedKeyboard::press_at(std::int32_t at_hsec, int key) {
    keys_.push_back({true, at_hsec, key});
}

bool ScriptedKeyboard::front_due() const {
    if (keys_.empty()) return false;
    const Key& k = keys_.front();
    // Without a clock a timed key is never due.
    return !k.timed || (clock_ != nullptr && clock_->deadline_passed(k.at));
}

bool ScriptedKeyboard::key_waiting() {
    ++waits_;
    return front_due();
}

int ScriptedKeyboard::read_key() {
    ++reads_;
    // Counted in reads_, but not in taken_.
    if (!front_due()) return -1;
    int key = keys_.front().key;
    keys_.pop_front();
    ++taken_;
    return key;
}

}  // namespace qtrak::test
