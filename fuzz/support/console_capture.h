// The real console screen writing into memory, so that a target can check
// what a far end's text made of the console: in plain mode not one control
// byte but the line end may reach it.
#pragma once

#include <cstdint>
#include <memory>

#include "host/screen.h"
#include "support/fuzz_line.h"

namespace qtrak::fuzz {

struct ConsoleChoice {
    bool terminal = false;  // full-screen mode with its own escape sequences
    bool utf8 = false;
};

class ConsoleCapture {
public:
    ConsoleCapture(FuzzTime& time, ConsoleChoice choice);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    Screen& screen() { return *screen_; }
    // Fails when a plain console got a control byte other than "\n" (or, on
    // a console that is not UTF-8, any byte from 80h on).
    void check();

private:
    ConsoleChoice choice_;
    int fd_;
    std::unique_ptr<Screen> screen_;
};

}  // namespace qtrak::fuzz
