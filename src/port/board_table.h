// The StarGate board table: which channels each of up to four boards
// carries, with the built-in board and the changes serial.cfg makes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qtrak {

struct BoardEntry {
    std::uint16_t memory_segment = 0;      // real-mode segment of the shared-memory window
    std::uint16_t io_port = 0;             // I/O address of the control latch
    std::vector<std::int16_t> open_ports;  // ports open on this board
    std::int16_t first_port = 0;           // 0-based port number of channel 0
    std::int16_t port_count = 0;           // 0: no channels
};

constexpr int BOARD_ENTRIES = 4;

// One run's table; it lives in the run's context.
using BoardTable = std::array<BoardEntry, BOARD_ENTRIES>;

// The built-in contents: entry 0 at D000h with its latch at 200h,
// channels COM5-COM20; entries 1-3 empty.
BoardTable builtin_board_table();

// Replaces entry `index` whole. Refused (false, table unchanged) outside 0-3.
bool store_board_entry(BoardTable& table, int index, const BoardEntry& entry);

// Reads the five numbers of serial.cfg at `path` ("%d %x %x %d %d": entry,
// segment, latch, first port, channel count) and stores them. A missing or
// unreadable file, fewer than five readable numbers, or a value outside
// its field's range leaves the table as it was. true when stored.
bool apply_serial_cfg(BoardTable& table, const std::string& path);

// The first entry, in table order, whose channels hold `port`; -1 if none.
int board_for_port(const BoardTable& table, int port);

}  // namespace qtrak
