// Everything the run shares, reachable through one place: the settings, the
// open port, the screen, the keyboard, the clock and the block buffer. Tests
// install a Program of their own so that each case starts from a clean state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "port/serial_port.h"
#include "protocol/frame.h"
#include "session/session.h"

namespace qtrak {

class Screen;
class Keyboard;

struct Program {
    Session session;
    std::int16_t driver_type = DRIVER_UART;
    std::unique_ptr<SerialPort> port;
    Screen* screen = nullptr;      // nullptr: output is dropped
    Keyboard* keyboard = nullptr;  // nullptr: no key is ever waiting
    // The one block buffer of both sides; the extra byte keeps a header
    // text terminated.
    std::array<std::uint8_t, BLOCK_SIZE + 1> block{};
};

Program& program();
// Makes `p` the current program (nullptr: back to the built-in one).
void set_program(Program* p);

inline std::uint8_t* block_buffer() { return program().block.data(); }

}  // namespace qtrak
