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

// What went wrong, counted by kind.
enum FaultKind {
    FAULT_BIT_ERROR,
    FAULT_BURST,
    FAULT_DROP,
    FAULT_INSERT,
    FAULT_STALL,
    FAULT_AT_BYTE,             // scripted
    FAULT_HEAD_ONTO_POSITION,  // aimed, below
    FAULT_SOH_IN_HEAD,
    FAULT_STALE_ONTO_POSITION,
    FAULT_EOF_BEHIND_RESTART,
    FAULT_FLOOD,
    FAULT_STALE_TAIL,
    FAULT_TWO_RECEIVERS,
    FAULT_FRAME_LOST,         // aimed at a file boundary
    FAULT_FRAME_LATE,
    FAULT_EOF_AFTER_HEADER,
    FAULT_FRAME_DAMAGED,
    FAULT_KINDS
};
const char* fault_kind_name(int kind);

// A fault aimed at the frames of one file as they go onto the wire: the
// simulation reads both streams, so it knows each frame's offset and where
// the receiver asked to go on from.
struct Aimed {
    enum class Kind : std::uint8_t {
        // The head of the first data frame at or past `at` is damaged
        // (`field`, `bit`; `soh_at` also makes that byte of the frame 0x01),
        // then the next data frame's offset is damaged to read the first
        // one's: where the receiver, which lost the first head, stands.
        head_onto_position,
        // A block byte of the first data frame at or past `at` is damaged;
        // once the receiver asks for the stream again from R, the `nth`
        // (from 0) data frame that goes out with another offset reads R.
        stale_onto_position,
        // A block byte of the first data frame at or past `at` is damaged
        // (one of the last: the FRAME_EOF is already on its way behind
        // it); then `copies` FRAME_EOF more follow the next restart
        // requests, each at the next frame boundary or right before the
        // frame that the request asked for.
        eof_behind_restart,
        // At a file boundary. Frames of `frame_type` that belong to `file`
        // (on the receiver's side: written after its header arrived, the
        // replies to it; on the sender's side: its headers) go missing,
        // those whose place among them (from 0) is a bit set in `copies`.
        frames_lost,
        // As frames_lost, but the line stops for `hsec` before their last
        // byte: a line that hands a frame over in pieces.
        frame_tail_late,
        // Once the header of `file` is on the wire, `copies` FRAME_EOF of
        // the file before it follow at the next pause or frame: a stale
        // end of the previous file behind the next offer.
        eof_after_header,
        // As frames_lost, but bit `bit` of their head's `field` (offset or
        // crc) is flipped instead: a header whose tag or text comes damaged.
        frames_damaged,
    };
    enum class Field : std::uint8_t { magic, type, length, crc, cut, offset };
    Kind kind = Kind::head_onto_position;
    std::string file;      // as announced
    std::int32_t at = 0;
    Field field = Field::magic;
    int bit = 0;           // within the field; for `cut`, the head bytes lost (1 to 3)
    int soh_at = -1;       // a byte of the frame (1 to 12) made 0x01; -1 none
    int nth = 0;
    int copies = 0;
    bool before_resend = false;
    std::uint16_t frame_type = 0;
    int hsec = 0;
};

// Random bytes at the line's rate from `from_hsec` on, for `hsec` (-1: for
// good), whether the end sends or not; what it sends is lost meanwhile.
struct Flood {
    std::int64_t from_hsec = -1;
    std::int64_t hsec = 0;
};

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
    std::vector<Aimed> aimed;
    Flood flood;
    // An earlier call's bytes: held in the receive buffer when the port
    // opens, and still on the line ahead of anything the end writes.
    std::vector<std::uint8_t> stale_held, stale_line;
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
    std::int64_t sender_start_hsec = 0;  // of the first run: the sender begins after the receiver
    // Of the first run: the receiver begins after the sender, and its port's
    // opening discards the offers that came first.
    std::int64_t receiver_start_hsec = 0;
    bool second_run = false;        // a clean run after the first, which must resume
    bool all_completed = false;     // /A on both ends
    bool overwrite = false;         // /EO on the receiving end
    // A second pair of ends with an upload directory of the same name: its
    // own batch (names shared with the first), line and modes, started
    // `start_hsec` after the first pair.
    struct Rival {
        std::vector<FileSetup> files;
        LineSetup line;
        bool sender_quick = false;
        bool receiver_quick = false;
        std::int64_t start_hsec = 0;
    };
    std::vector<Rival> rivals;      // none or one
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
    long by_kind[FAULT_KINDS] = {};
    int rival_completed = 0;            // files the rival's receiver logged complete
    // Completed files that differ only in blocks whose damage kept their
    // CRC-16 (the block's bytes, or one bit of its length, damaged): what
    // the wire's check cannot see, counted apart from the failures.
    int crc_collisions = 0;
    int crc_collisions_aimed = 0;       // of those, in seeds with aimed faults or a rival
    std::string sender_screen;          // of the first run
    std::string receiver_screen;
    std::string second_sender_screen;   // of the second run, if any
    std::string second_receiver_screen;
    std::string rival_sender_screen;
    std::string rival_receiver_screen;
};

// Runs the scenario in `work_dir` (made fresh, removed after unless
// `keep`); `trace` (may be null) gets the wire and both screens.
RunReport run_scenario(const Scenario& s, const std::string& work_dir, std::ostream* trace,
                       bool keep = false);

// A data block as its sender wrote it, before any fault touched it.
struct SentBlock {
    std::string file;  // as its header named it
    std::int32_t offset = 0;
    std::uint16_t length = 0;
    std::uint16_t crc = 0;
};

// Whether `got` (a file, or a prefix of it) differs from `want` only in
// blocks whose damage the CRC-16 cannot see: the run's invariants count
// such a file apart, as the line's doing, not the protocol's. `sent`, the
// blocks the sender wrote of the file, also lets a block count whose
// length lost or gained one bit, where what came kept the CRC the sender
// gave that block.
bool crc_collision(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                   const std::vector<SentBlock>& sent = {});

// One-line description of what a seed drew.
std::string describe(const Scenario& s);

}  // namespace qtrak::sim
