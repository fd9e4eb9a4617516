/*
 * Builds the board table, lets serial.cfg replace one entry of it, and finds the board that holds
 * a port. apply_serial_cfg reads and checks its numbers before store_board_entry touches the
 * table, so a failure on the way changes nothing.
 */
#include "port/board_table.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace qtrak {

namespace {

BoardEntry builtin_board() {
    BoardEntry e;
    e.memory_segment = 0xD000;
    e.io_port = 0x200;
    // Ports count from 0: 16 channels from 4 are ports 4 to 19, COM5 to COM20.
    e.first_port = 4;
    e.port_count = 16;
    return e;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// EOF is negative and gives -1 like any other non-digit, which ends the digit loop in scan_number.
int digit_value(int c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One number the way scanf's %d or %x reads it: leading white space, an
// optional sign, for %x an optional 0x. Values beyond any field's range are
// kept just beyond it, so that the range check refuses them; the text never
// overflows a variable.
bool scan_number(std::FILE* f, int base, std::int64_t& value) {
    // A value below 2^32 times 16 plus a digit stays under 2^36, far inside 64 bits; later digits
    // are read but no longer added.
    constexpr std::int64_t LIMIT = std::int64_t{1} << 32;
    int c = std::fgetc(f);
    while (c != EOF && std::isspace(c)) c = std::fgetc(f);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::fgetc(f);
    }
    if (base == 16 && c == '0') {
        // A leading 0 may be a digit or the start of 0x. For "07" the 7 goes back and the 0 is
        // scanned as a digit; "0x" with no hex digit after it fails below.
        c = std::fgetc(f);
        if (c == 'x' || c == 'X') {
            c = std::fgetc(f);
        } else {
            std::ungetc(c, f);
            c = '0';
        }
    }
    if (digit_value(c, base) < 0) return false;
    value = 0;
    for (int d = digit_value(c, base); d >= 0; d = digit_value(c, base)) {
        if (value < LIMIT) value = value * base + d;
        c = std::fgetc(f);
    }
    // The character that ended the number may begin the next one: "4-1" reads as 4, then -1.
    if (c != EOF) std::ungetc(c, f);
    if (negative) value = -value;
    return true;
}

bool in_range(std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; }

}  // namespace

BoardTable builtin_board_table() { return {builtin_board(), {}, {}, {}}; }

bool store_board_entry(BoardTable& table, int index, const BoardEntry& entry) {
    if (index < 0 || index >= BOARD_ENTRIES) return false;
    table[static_cast<std::size_t>(index)] = entry;
    // A replaced entry starts with no open ports, whatever the caller's copy listed.
    table[static_cast<std::size_t>(index)].open_ports.clear();
    return true;
}

bool apply_serial_cfg(BoardTable& table, const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
    if (!f) return false;
    constexpr int BASES[5] = {10, 16, 16, 10, 10};
    std::int64_t v[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (!scan_number(f.get(), BASES[i], v[i])) return false;
    }
    // The entry number is only held to int's range here, so that the cast below cannot fold 2^32
    // to 0; store_board_entry refuses what lies outside the table.
    if (!in_range(v[0], -2147483647L - 1, 2147483647L) || !in_range(v[1], 0, 0xFFFF) ||
        !in_range(v[2], 0, 0xFFFF) || !in_range(v[3], -32768, 32767) ||
        !in_range(v[4], -32768, 32767)) {
        return false;
    }
    BoardEntry e;
    e.memory_segment = static_cast<std::uint16_t>(v[1]);
    e.io_port = static_cast<std::uint16_t>(v[2]);
    e.first_port = static_cast<std::int16_t>(v[3]);
    e.port_count = static_cast<std::int16_t>(v[4]);
    return store_board_entry(table, static_cast<int>(v[0]), e);
}

int board_for_port(const BoardTable& table, int port) {
    for (int i = 0; i < BOARD_ENTRIES; ++i) {
        const BoardEntry& e = table[static_cast<std::size_t>(i)];
        // The sum is done in int, so 16-bit fields cannot overflow it, and a zero or negative
        // count matches no port.
        if (port >= e.first_port && port < e.first_port + e.port_count) return i;
    }
    return -1;
}

}  // namespace qtrak
