// One direction of the line: reads what one end writes, applies the faults, and
// hands each byte to the other end once its line time has passed.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "faults.h"
#include "options.h"

namespace qline {

constexpr int64_t NEVER = INT64_MAX;

class Direction {
public:
    Direction(int dir, const LineOptions& opts, uint64_t seed);

    // from: master of the writing end; to: master of the reading end.
    void attach(int from, int to);

    // Whether to poll the writer now; false from when the queue is full until it is
    // down to half (back-pressure), and until the batch tick after the last read.
    bool wants_read(int64_t now) const;
    // When wants_read may become true without the queue changing; NEVER if it cannot.
    int64_t read_wake() const;
    // Reads what the writer offered. False when the writer's master failed for good.
    bool read_some(int64_t now);
    void stop_reading() { from_ = -1; }

    // Hands the far end every byte whose line time has passed, stopping at a
    // hang-up point. Bytes the far end cannot take yet wait in order (the line
    // stands still meanwhile, as with hardware flow control).
    void deliver(int64_t now);
    // Retries bytes the far end could not take; true when none are left waiting.
    bool flush(int64_t now);
    bool blocked() const { return out_pos_ < out_.size(); }
    // When deliver has work to do; NEVER if none (or blocked: wait for POLLOUT).
    int64_t deliver_wake() const;

    bool hangup_due() const { return hangup_due_; }
    bool idle() const { return queue_.empty() && !blocked(); }

    int dir() const { return dir_; }
    int from() const { return from_; }
    int to() const { return to_; }
    uint64_t carried() const { return carried_; }
    uint64_t dropped() const { return dropped_; }
    uint64_t corrupted() const { return corrupted_; }
    uint64_t stalls() const { return stalls_fired_; }
    uint64_t faults() const { return dropped_ + corrupted_ + stalls_fired_; }

private:
    struct Chunk {
        int64_t ready;  // read time plus latency
        std::vector<uint8_t> bytes;
        std::vector<Fate> fates;
        size_t pos = 0;
    };

    // Line time at which the next queued byte has fully arrived, counting the stalls
    // that begin before it (their total and number in stall_nsec, stall_count).
    int64_t front_done(int64_t& stall_nsec, size_t& stall_count) const;

    int dir_;
    int from_ = -1;
    int to_ = -1;
    int64_t byte_nsec_;  // 0: unpaced
    int64_t tick_nsec_;
    int64_t latency_nsec_;
    size_t cap_bytes_;
    std::vector<Stall> stalls_;
    size_t next_stall_ = 0;
    bool has_hangup_;
    uint64_t hangup_at_;
    FaultModel faults_;

    std::deque<Chunk> queue_;
    size_t queued_ = 0;
    std::vector<uint8_t> out_;  // delivered, not yet taken by the far end
    size_t out_pos_ = 0;
    bool was_blocked_ = false;
    bool full_ = false;  // reading paused until the queue is down to half its cap
    int64_t line_free_ = 0;  // line time when the last carried byte finished
    int64_t next_read_ = 0;
    int64_t last_flush_ = 0;
    bool hangup_due_ = false;

    uint64_t carried_ = 0;  // bytes that finished their line time, dropped ones included
    uint64_t dropped_ = 0;
    uint64_t corrupted_ = 0;
    uint64_t stalls_fired_ = 0;
};

}  // namespace qline
