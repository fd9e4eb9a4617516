// A Keyboard whose keys come from the test: pressed now, or due at a
// virtual time (a now_hsec(0) value), in the order queued.
#pragma once

#include <cstdint>
#include <deque>

#include "host/keyboard.h"
#include "port/clock.h"

namespace qtrak::test {

class ScriptedKeyboard final : public Keyboard {
public:
    // The clock timed keys are due by.
    void set_clock(Clock& clock) { clock_ = &clock; }

    // The key is waiting from now on.
    void press(int key);
    // The key is waiting once the time value `at_hsec` is reached. A key
    // waits behind the keys queued before it.
    void press_at(std::int32_t at_hsec, int key);

    bool key_waiting() override;
    int read_key() override;

    long waits() const { return waits_; }  // key_waiting() calls
    long reads() const { return reads_; }  // read_key() calls
    long taken() const { return taken_; }  // keys handed out
    std::size_t queued() const { return keys_.size(); }

private:
    struct Key {
        bool timed;
        std::int32_t at;
        int key;
    };
    bool front_due() const;

    Clock* clock_ = nullptr;
    std::deque<Key> keys_;
    long waits_ = 0;
    long reads_ = 0;
    long taken_ = 0;
};

}  // namespace qtrak::test
