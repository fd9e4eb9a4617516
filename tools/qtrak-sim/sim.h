// The deterministic two-ended simulation: the real sender and the real
// receiver, each with a run of its own, on a simulated line pair under one
// virtual clock. Exactly one end runs at a time; each hands over when it
// waits, and virtual time moves only when both wait. One seed draws the
// batch, the line, its faults and the copies already held; the same seed
// gives the same bytes, screens and outcome on every machine.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qtrak::sim {

// One direction of the line and what goes wrong on it.
struct Faults {
    double bit_error_rate = 0;       // per bit
    double burst_rate = 0;           // per byte: a run of damaged bytes starts
    int burst_length = 0;
    double drop_rate = 0;            // per byte
    double insert_rate = 0;          // per byte: a random byte is added
    double stall_rate = 0;           // per byte: the line stops delivering
    int stall_hsec = 0;
    // Faults at given bytes of the direction's stream (counted from 0 as
    // they go onto the wire): a bit mask to flip, or a stall.
    struct AtByte {
        std::int64_t byte;
        std::uint8_t flip = 0;
        int stall_hsec = 0;
    };
    std::vector<AtByte> at_bytes;
};

struct LineSetup {
    std::int32_t bit_rate = 38400;
    int latency_hsec = 0;            // one way
    std::int32_t kernel_queue = 0;   // bytes in flight that clear_tx cannot take back
    Faults ab;                       // sender to receiver
    Faults ba;                       // receiver to sender
    std::int64_t hangup_at_byte = -1;  // sender bytes on the wire before the carrier goes
};

// A copy the receiving side already holds when the run starts.
enum class Held { none, shorter_same_stamp, complete_same_stamp, other_stamp };

struct FileSetup {
    std::string name;        // in the sender's directory
    std::string local_name;  // where it must land; empty when the receiver must refuse it
    std::vector<std::uint8_t> content;
    std::uint32_t stamp_unix = 0;   // the source's modification time
    Held held = Held::none;
    std::size_t held_length = 0;    // of a shorter copy
};

struct Scenario {
    std::uint64_t seed = 0;
    std::vector<FileSetup> files;
    LineSetup line;
    bool keep_partial = true;       // false: /K
    bool sender_quick = false;      // /Q on the sending end
    bool receiver_quick = false;    // /Q on the receiving end
    std::int64_t sender_esc_at = -1;    // virtual hundredths after the start
    std::int64_t receiver_esc_at = -1;
    bool second_run = false;        // a clean run after the first, which must resume
    bool all_completed = false;     // /A on both ends
    bool overwrite = false;         // /EO on the receiving end
};

// Draws everything from one seed.
Scenario draw_scenario(std::uint64_t seed);

struct RunReport {
    bool passed = true;
    std::vector<std::string> failures;  // one line each
    std::int64_t virtual_hsec = 0;      // both runs
    int sender_exit = -1;
    int receiver_exit = -1;
    int completed = 0;                  // files the receiver logged complete
    long faults = 0;                    // faults injected
    // Completed files that differ only in blocks whose damage kept their
    // length and their CRC-16: what the wire's check cannot see, counted
    // apart from the failures.
    int crc_collisions = 0;
    std::string sender_screen;          // of the first run
    std::string receiver_screen;
    std::string second_sender_screen;   // of the second run, if any
    std::string second_receiver_screen;
};

// Runs the scenario in `work_dir` (made fresh, removed after unless
// `keep`); `trace` (may be null) gets the wire and both screens.
RunReport run_scenario(const Scenario& s, const std::string& work_dir, std::ostream* trace,
                       bool keep = false);

// One-line description of what a seed drew.
std::string describe(const Scenario& s);

}  // namespace qtrak::sim
