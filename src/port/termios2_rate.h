// Line rates that have no Bxxx constant, through the kernel's termios2
// (BOTHER). Kept apart because <asm/termbits.h> cannot share a file with
// <termios.h>.
#pragma once

#include <cstdint>

namespace qtrak {

// Sets both directions of the tty on `fd` to `rate` bit/s, leaving every
// other setting alone. false with errno when the kernel refuses.
bool set_custom_rate(int fd, std::uint32_t rate);

// The input and output rates the kernel holds for the tty on `fd`, and
// setting them back (a rate found in use when the port was opened).
bool get_line_rates(int fd, std::uint32_t& input_rate, std::uint32_t& output_rate);
bool set_line_rates(int fd, std::uint32_t input_rate, std::uint32_t output_rate);

}  // namespace qtrak
