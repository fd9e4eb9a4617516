// How much a port may hand to the kernel on a line whose kernel queue
// clear_tx cannot empty (a pty, a socket, a pipe). Whatever the kernel
// holds there still reaches the far end after a restart, as stale data the
// receiver must pass over, so the pacer keeps it to about a quarter of a
// second of line time at the rate the line drains. A tty's queue is
// flushed, and is not paced.
//
// Where the kernel reports its queue (a socket, a pipe), the drain rate is
// measured: what left the queue per unit of time while it was not empty.
//
// A pty reports nothing, and takes bytes until it is full. There the rate
// is the line's own, as the port set it on the tty (the connect rate), and
// the queue is modelled from what was handed. At first nothing is held
// back: a paced line soon fills, the kernel refuses, and from then on the
// model paces it. A line that takes far more than any pty can hold
// without refusing, or many times its rate while full, drains faster than
// its rate says (an unpaced pty) and stays unbounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace qtrak {

class TxPacer {
public:
    enum class Queue {
        flushable,  // clear_tx empties it: no bound
        visible,    // the kernel says how much it holds
        hidden,     // it does not (a pty): modelled
    };

    // The bound: this much line time at the drain rate...
    static constexpr std::int64_t IN_FLIGHT_NS = 250'000'000;
    // ...and never less than this, so that a line whose rate is not known
    // yet, or is very slow, still moves whole pieces.
    static constexpr std::size_t IN_FLIGHT_FLOOR = 1024;
    // The queue is topped up to the bound once it is down to this share of
    // it: enough left for the line while the port wakes, and few wakes.
    static constexpr double TOP_UP_SHARE = 0.25;
    // A visible queue's rate is sampled over busy spells at least this long.
    static constexpr std::int64_t SAMPLE_NS = 20'000'000;
    // The modelled queue drains this much faster than the line's rate, so
    // that a line a touch faster than its rate does not run dry; the real
    // queue then grows slowly instead, until the kernel refuses and the
    // model is set right.
    static constexpr double MODEL_MARGIN = 0.005;
    // More than this in the model without a refusal: no pty holds that
    // much, so the line drains faster than its rate.
    static constexpr double FAST_LINE_BYTES = 256.0 * 1024;
    // Once it has refused, what it takes over this long tells a line paced
    // at its rate from a fast one...
    static constexpr std::int64_t MEASURE_NS = 1'000'000'000;
    // ...which takes more than this many times its rate, beyond what a far
    // end's reader may take at first into a buffer of its own.
    static constexpr double FAST_LINE_FACTOR = 8;
    static constexpr double READER_BUFFER_BYTES = 8192;
    // The model's drain rate is corrected from refusals at least this far
    // apart, and never below this share of the line's rate.
    static constexpr std::int64_t CORRECT_AFTER_NS = 10'000'000'000;
    static constexpr double MIN_DRAIN_SHARE = 0.9;
    // What a pty's flush cannot reach: the far end's line discipline holds
    // up to this much.
    static constexpr double PTY_UNFLUSHED_BYTES = 4096;

    static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

    explicit TxPacer(Queue queue = Queue::flushable) : queue_(queue) {}

    Queue queue() const { return queue_; }

    // A hidden queue's line rate in bit/s (10 bits to a byte); without one
    // (or 0) it is not bounded.
    void set_line_rate(std::int64_t bits_per_second);

    // Bytes that may be handed to the kernel now (UNBOUNDED when nothing
    // holds them back). `queued`: what a visible kernel queue holds;
    // `wanted`: what the caller has waiting to go.
    std::size_t allowance(std::int64_t now_ns, std::int64_t queued, std::size_t wanted);
    // `n` bytes were handed at `now_ns`; `refused` when the kernel took
    // less than it was offered.
    void handed(std::int64_t now_ns, std::size_t n, bool refused);
    // clear_tx discarded what the port held and flushed what the kernel let
    // it.
    void cleared(std::int64_t now_ns);
    // For a caller held back: how long until the allowance grows.
    std::int64_t wait_ns(std::int64_t now_ns) const;

    // The drain rate in bytes a second; 0 while unknown.
    double rate() const { return rate_; }
    // The bound in bytes now.
    std::size_t bound() const;
    // The hidden queue as modelled, in bytes.
    double modelled() const { return model_; }
    // A hidden queue whose model paces.
    bool pacing() const { return phase_ == Phase::paced; }

private:
    enum class Phase { unbounded, probing, measuring, paced, fast };

    void decay(std::int64_t now_ns);

    Queue queue_;
    double rate_ = 0;

    // Visible queue.
    bool sampled_ = false;
    std::int64_t last_ns_ = 0;
    std::int64_t last_queued_ = 0;
    std::int64_t handed_since_ = 0;
    std::int64_t window_bytes_ = 0;
    std::int64_t window_ns_ = 0;
    bool held_back_ = false;

    // Hidden queue.
    Phase phase_ = Phase::unbounded;
    double model_ = 0;              // bytes the kernel and the far end's reader hold
    std::int64_t model_ns_ = 0;
    double drain_ = 0;              // the model's drain rate, bytes a second
    double capacity_ = 0;           // the model when the kernel first refused
    std::int64_t anchor_ns_ = -1;   // when the kernel last refused
    std::int64_t measure_start_ = 0;
    double measure_bytes_ = 0;
};

}  // namespace qtrak
