// The part the host keyboards share: what the host says was typed is taken
// into a queue in one go, and handed out a key at a time.
#pragma once

#include <cstddef>
#include <string>

#include "host/keyboard.h"

namespace qtrak {

class QueuedKeyboard : public Keyboard {
public:
    bool key_waiting() override;
    int read_key() override;
    int wait_fd() override { return reported_ || gone_ ? -1 : wait_fd_; }
    void wait_fd_ready() override { reported_ = true; }

protected:
    // `wait_fd`: the descriptor that turns readable when a key is typed.
    explicit QueuedKeyboard(int wait_fd) : wait_fd_(wait_fd) {}

    // Appends to `keys` what has been typed since the last look, without
    // waiting. Asked only once every queued key has been read.
    virtual void take_typed(std::string& keys) = 0;
    // The keyboard is gone: no wait may be woken by it again.
    void keyboard_gone() { gone_ = true; }

private:
    void fill();

    int wait_fd_;
    std::string keys_;
    std::size_t next_ = 0;
    bool reported_ = false;
    bool gone_ = false;
};

}  // namespace qtrak
