/*
 * Hands out typed keys one at a time from a queue refilled only when empty, and supplies a
 * keyboard that never has one.
 */
#include "host/keyboard.h"

#include "host/key_queue.h"

namespace qtrak {

namespace {

class NoKeyboard final : public Keyboard {
public:
    bool key_waiting() override { return false; }
    int read_key() override { return -1; }
};

}  // namespace

Keyboard& no_keyboard() {
    static NoKeyboard none;
    return none;
}

std::unique_ptr<Keyboard> make_no_keyboard() { return std::make_unique<NoKeyboard>(); }

bool key_waiting(Keyboard& keyboard) { return keyboard.key_waiting(); }

int read_key(Keyboard& keyboard) { return keyboard.read_key(); }

bool QueuedKeyboard::key_waiting() {
    fill();
    return next_ < keys_.size();
}

int QueuedKeyboard::read_key() {
    fill();
    if (next_ >= keys_.size()) return -1;
    // Unsigned, so byte 0xFF gives 255, not the -1 of an empty queue.
    return static_cast<unsigned char>(keys_[next_++]);
}

void QueuedKeyboard::fill() {
    if (next_ < keys_.size()) return;
    keys_.clear();
    next_ = 0;
    // Reached only with the queue used up, so a reported descriptor stays out of waits until then.
    reported_ = false;
    take_typed(keys_);
}

}  // namespace qtrak
