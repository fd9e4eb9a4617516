#include "host/keyboard.h"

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

}  // namespace qtrak
