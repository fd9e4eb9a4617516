// The simulated world: one virtual clock, a line pair with its faults, and
// the two ends as fibers that hand over at every wait.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/keyboard.h"
#include "host/screen.h"
#include "port/clock.h"
#include "fiber.h"
#include "port/serial_port.h"
#include "protocol/frame.h"
#include "sim.h"
#include "virtual_port.h"

namespace qtrak::sim {

// splitmix64: the same numbers from the same seed with any standard
// library, which the <random> distributions do not promise.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return p > 0 && unit() < p; }

private:
    std::uint64_t state_;
};

class World;

// A byte on its way, with its place in the stream its end wrote: the frame
// it belongs to (-1 for a signal byte or noise) and its index there (0 for
// the SOH). What the aimed faults look at.
struct WireByte {
    std::uint8_t value;
    std::int32_t frame = -1;
    std::int32_t at = 0;
};

// A frame as its end wrote it, and what the aimed faults do to it.
struct FrameInfo {
    FrameHead head;
    bool head_complete = false;
    int file = -1;                  // the file header last written before it
    bool planned = false;
    std::uint8_t flip[1 + FRAME_HEAD_SIZE] = {};  // by wire byte of SOH and head
    std::uint16_t drop = 0;         // wire bytes of SOH and head that go missing
    std::int32_t block_flip_at = -1;  // a byte of the block damaged
    std::uint8_t block_flip = 0;
    std::int32_t stall_after = -1;  // the line stops behind this wire byte ...
    int stall_hsec = 0;             // ... for this long
    std::int32_t eofs_after = 0;    // stale FRAME_EOF to follow the frame
    std::int32_t eof_size = 0;
};

// Reads what an end writes, frame by frame, so every byte is tagged with
// its frame before it leaves.
struct StreamParser {
    std::int32_t frame = -1;
    std::int32_t at = 0;
    std::int32_t end = 0;           // wire bytes of the frame in all
    std::uint8_t head[FRAME_HEAD_SIZE] = {};
    std::string text;               // a file header's block
};

// One direction: the sending port's buffer (clear_tx empties it), the
// kernel's queue (it cannot), the wire, and the far end's receive buffer.
struct Direction {
    std::deque<WireByte> tx;
    std::deque<WireByte> kernel;
    struct InFlight {
        std::int64_t arrives;
        std::uint8_t byte;
    };
    std::deque<InFlight> wire;
    std::deque<std::uint8_t> rx;
    Faults faults;
    Rng rng{0};
    double credit = 0;
    std::int64_t stalled_until = -1;
    int burst_left = 0;
    std::int64_t bytes_sent = 0;  // onto the wire
    long by_kind[FAULT_KINDS] = {};
    std::int64_t stale_left = 0;  // of the earlier call's bytes still to come
    std::int64_t flood_sent = 0;
    std::string name;             // "a>b"

    StreamParser parser;
    std::vector<FrameInfo> frames;
    std::vector<std::string> file_names;  // file headers written, by name, in order
    std::vector<std::int32_t> file_sizes;
    // Aimed faults that fired, and what they wait for.
    std::vector<bool> aimed_done;
    std::vector<int> aimed_stage;
    std::vector<std::int32_t> aimed_target;   // the offset a frame is made to read
    std::vector<int> aimed_left;              // frames, or copies, still to go
    std::vector<std::int32_t> aimed_frame;    // the frame an aim fired on
    int pending_eofs = 0;                     // FRAME_EOF copies to put in at the next frame
    int idle_eofs = 0;                        // ... or at once when the line has nothing else
    std::int32_t pending_eof_before = -1;     // ... or right before the frame at this offset
    std::int32_t pending_eof_size = 0;
    std::int64_t restarts_seen = 0;           // by the far end, since the last file header

    void count(int kind) { ++by_kind[kind]; }
    bool flooding(std::int64_t now) const {
        return faults.flood.from_hsec >= 0 && now >= faults.flood.from_hsec &&
               (faults.flood.hsec < 0 || now < faults.flood.from_hsec + faults.flood.hsec);
    }
    bool in_transit(std::int64_t now) const {
        return !tx.empty() || !kernel.empty() || !wire.empty() || stale_left > 0 || flooding(now);
    }
};

// The end's clock source: virtual time, and a wait hands over.
class SimTime final : public TimeSource {
public:
    SimTime(World& world, int end) : world_(world), end_(end) {}
    LocalTime local_now() override;
    std::int64_t monotonic_ns() override;
    void idle() override;

private:
    World& world_;
    int end_;
};

// One end's side of its line pair, for the port the end's run holds.
class WorldLine final : public vline::LineEnd {
public:
    WorldLine(World& world, int end);

    std::size_t rx_size() const override { return in_.rx.size(); }
    std::size_t take(std::uint8_t* out, std::size_t n, bool peek) override;
    std::size_t tx_room() const override;
    void put(const std::uint8_t* data, std::size_t n) override;
    std::int32_t tx_pending() const override;
    std::int32_t tx_in_flight() const override { return static_cast<std::int32_t>(out_.kernel.size()); }
    void clear_tx() override;
    std::int32_t tx_held() const override { return static_cast<std::int32_t>(out_.tx.size()); }
    bool clear_tx_but(std::size_t keep) override;
    bool swallows() const override;
    int modem_status() const override;
    void close() override { closed_ = true; }
    void wait() override;

private:
    World& world_;
    int end_;
    Direction& out_;
    Direction& in_;
    bool closed_ = false;
};

// An ESC at a virtual time, taken once.
class SimKeyboard final : public Keyboard {
public:
    SimKeyboard(World& world, std::int64_t esc_at) : world_(world), esc_at_(esc_at) {}
    bool key_waiting() override;
    int read_key() override;

private:
    World& world_;
    std::int64_t esc_at_;
};

// What the end's screen showed, as plain text.
class SimScreen final : public Screen {
public:
    bool detect_adapter() override { return false; }
    void clear_window() override {}
    void write(std::string_view text) override;
    void set_window(int, int, int, int) override {}
    CursorPos cursor() override { return {0, 0}; }
    void set_cursor(CursorPos) override {}
    void set_cursor_shape(int, int) override {}
    void write_status(std::string_view) override {}
    const std::string& text() const { return text_; }
    // A receiver's screen: the bytes of each file it completes, read as it
    // says so (before anything else can touch the file), by path.
    void watch_completions() { watching_ = true; }
    const std::map<std::string, std::vector<std::uint8_t>>& completions() const { return completions_; }

private:
    std::string text_;
    bool watching_ = false;
    std::string getting_;
    std::map<std::string, std::vector<std::uint8_t>> completions_;
};

// Ends are numbered by pair: 2p sends, 2p + 1 receives, on line pair p.
class World {
public:
    // One line pair for each entry of `lines`; `starts` (hundredths, one
    // per end, may be short) is when each end begins.
    World(const std::vector<LineSetup>& lines, std::uint64_t seed, std::ostream* trace,
          std::vector<std::int64_t> starts = {});
    ~World();

    std::int64_t now() const { return now_; }
    bool carrier(int end) const { return pair_of(end).carrier; }
    void hang_up(int pair);

    // Runs every end to its end, or until `limit` hundredths have passed;
    // then the carriers go and they get `grace` more to wind down. False
    // when an end was still running after that.
    bool run(std::vector<std::function<void()>> ends, std::int64_t limit, std::int64_t grace);
    bool limit_reached() const { return limit_reached_; }

    // An end found nothing to do: hand over to the scheduler.
    void yield(int end);
    void set_clock(int end, Clock* clock) { clocks_[static_cast<std::size_t>(end)] = clock; }

    // What `from` writes and what it reads.
    Direction& out(int end) { return end % 2 == 0 ? pair_of(end).ab : pair_of(end).ba; }
    Direction& in(int end) { return end % 2 == 0 ? pair_of(end).ba : pair_of(end).ab; }
    // The end queued `byte` for the line; clear_tx threw away what it had
    // queued.
    void written(int end, std::uint8_t byte);
    void cleared(int end);

    long faults() const;
    void count_faults(long by_kind[]) const;
    // Every data block pair `pair`'s sender wrote.
    std::vector<SentBlock> sent_blocks(std::size_t pair) const;
    std::int64_t key_time(int end) const { return key_at_[static_cast<std::size_t>(end)]; }
    void set_key_time(int end, std::int64_t t) { key_at_[static_cast<std::size_t>(end)] = t; }

private:
    struct Pair {
        LineSetup line;
        double bytes_per_hsec = 0;
        Direction ab, ba;
        bool carrier = true;
    };
    // Runs one end until it waits or ends; kept apart from the loops around
    // it, since swapcontext returns twice.
    void resume(int end);
    void tick();
    void move(Pair& p, Direction& d, bool sender_side);
    // The aimed faults of `d` for the byte about to go onto the wire: true
    // when it is to go missing.
    bool aim(Pair& p, Direction& d, WireByte& b);
    void plan(Direction& d, std::int32_t frame);
    // Stale FRAME_EOF waiting to go behind a header, onto the wire now.
    void put_stale_eofs(Direction& d, std::int64_t arrives);
    // The aimed faults on the frames around a file boundary, in either
    // direction; `names`: the file headers the sender has written.
    void plan_boundary(Direction& d, const std::vector<std::string>& names,
                       const std::vector<std::int32_t>& sizes, FrameInfo& f);
    void put_frame(Pair& p, Direction& d, const FrameHead& head);
    // The far end of `d` asked for the stream again from `offset`.
    void restart_requested(Direction& d, std::int32_t offset);
    bool started(int end) const { return now_ >= starts_[static_cast<std::size_t>(end)]; }
    Pair& pair_of(int end) { return pairs_[static_cast<std::size_t>(end / 2)]; }
    const Pair& pair_of(int end) const { return pairs_[static_cast<std::size_t>(end / 2)]; }
    std::int64_t wake_of(int end) const;

    std::vector<Pair> pairs_;
    std::int64_t now_ = 0;
    bool limit_reached_ = false;
    std::ostream* trace_;
    std::vector<Fiber> fibers_;
    int running_ = -1;
    std::vector<Clock*> clocks_;
    std::vector<std::int64_t> key_at_;
    std::vector<std::int64_t> starts_;
};

}  // namespace qtrak::sim
