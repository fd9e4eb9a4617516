#include "port/termios2_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qtrak {

bool get_line_rates(int fd, std::uint32_t& input_rate, std::uint32_t& output_rate) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    input_rate = t.c_ispeed;
    output_rate = t.c_ospeed;
    return true;
}

bool set_line_rates(int fd, std::uint32_t input_rate, std::uint32_t output_rate) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    // BOTHER in both speed fields: the kernel takes the rates as numbers
    // and the driver picks the nearest divisor its clock allows.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = input_rate;
    t.c_ospeed = output_rate;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool set_custom_rate(int fd, std::uint32_t rate) { return set_line_rates(fd, rate, rate); }

}  // namespace qtrak
