// How much a port may hand to the kernel on a line whose kernel queue
// clear_tx cannot empty (a pty, a socket, a pipe). Whatever the kernel
// holds there still reaches the far end after a restart, as stale data the
// receiver must pass over, so the pacer keeps it to a little line time at
// the rate the line drains: a tenth of a second after a restart, growing
// while the line needs none, up to a second (less where the queue is only
// modelled and the line has needed a restart, below). Each top-up is a wake-up of
// the port, and on a clean line stale data costs nothing, so there the
// port wakes seldom; on a noisy one it wakes often and little is in flight
// when the next error comes. A tty's queue is flushed, and is not paced.
//
// Where the kernel reports its queue (a socket, a pipe), the drain rate is
// measured: what left the queue per unit of time while it was not empty.
//
// A pty reports nothing (TIOCOUTQ reads 0 there whatever it holds). Its
// rate is the line's own, as the port was told it (the connect rate), and
// its queue is modelled from what was handed, from the first byte. Only a
// pty that fills shows how fast it drains, so the pacer lets one fill once
// when it may drain faster than its rate: when the far end answers a short
// message before that could have reached it at the rate, or when the line
// has carried a good deal without a restart (there stale data costs
// nothing).
// A pty that then takes many times its rate is fast and is not held back;
// one that takes its rate is paced again, knowing how much it holds when
// full.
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

    // The bound in line time at the drain rate: this much after a
    // restart...
    static constexpr std::int64_t IN_FLIGHT_MIN_NS = 100'000'000;
    // ...growing by this share of the time since the line last needed one
    // (or since the first byte), a smaller share once the run has needed
    // one...
    static constexpr double GROWTH_CLEAN = 1.0 / 20;
    static constexpr double GROWTH_NOISY = 1.0 / 50;
    // ...up to this, and to less on a line that has needed a restart.
    static constexpr std::int64_t IN_FLIGHT_MAX_NS = 1'000'000'000;
    static constexpr std::int64_t IN_FLIGHT_MAX_NOISY_NS = 400'000'000;
    // A modelled queue is a line at its rate (a pty standing for a modem
    // line, most often): what an error finds in flight there is lost with
    // it, at the line's own pace, so once the line has needed a restart it
    // is held closer; a few more wake-ups a second cost far less than those
    // bytes. A line that has needed none is held by what its wake-ups cost,
    // most of what a sender costs there: a wake-up costs the same whatever
    // it hands, so a clean start grows its bound with the bytes the line
    // has carried without an error, which is what tells a clean line (bit
    // errors come per byte, at any rate), not with the time: a second more
    // for each 576 KB, a fiftieth of the clean time at 115200 bit/s. The
    // first error, which comes after about 125 KB at a bit error rate of
    // 1e-6, then finds about 0.4 s at the most in flight at 38400 bit/s
    // instead of 0.7 s, and a clean 1 MiB at 115200 bit/s costs as many
    // wake-ups (about 190).
    static constexpr std::int64_t HIDDEN_IN_FLIGHT_MIN_NS = 50'000'000;
    static constexpr std::int64_t HIDDEN_IN_FLIGHT_START_NS = 150'000'000;
    static constexpr double HIDDEN_CLEAN_BYTES_A_SECOND = 576'000;
    static constexpr std::int64_t HIDDEN_IN_FLIGHT_MAX_NS = IN_FLIGHT_MAX_NS;
    static constexpr std::int64_t HIDDEN_IN_FLIGHT_MAX_NOISY_NS = 100'000'000;
    // Never less than this, so that a very slow line still moves whole
    // pieces; a queue whose rate is not known yet starts at the larger one.
    static constexpr std::size_t IN_FLIGHT_FLOOR = 64;
    static constexpr std::size_t UNKNOWN_RATE_FLOOR = 1024;
    // The queue is topped up to the bound once it is down to this share of
    // it: enough left for the line while the port wakes, and few wakes...
    static constexpr double TOP_UP_SHARE = 0.25;
    // ...but never to less than this line time (up to half the bound), for
    // a port that wakes late on a busy machine.
    static constexpr std::int64_t TOP_UP_LEFT_NS = 40'000'000;
    // A modelled queue is topped up only once it is down to that line time,
    // by as much as from a quarter of the bound's rule: the port wakes as
    // often per byte, and what an error finds in flight is on average half
    // a top-up and the margin, not half a top-up and a quarter of the rule.
    static constexpr bool HIDDEN_TOP_UP_AT_MARGIN = true;
    // A visible queue's rate is sampled over busy spells at least this long.
    static constexpr std::int64_t SAMPLE_NS = 20'000'000;
    // The modelled queue drains at the line's rate and no faster: a model
    // that drained faster would let the real queue creep up unseen, and a
    // paced pty that never fills never shows it.
    static constexpr double MODEL_MARGIN = 0;
    // An answer that comes sooner than the line time of what it answers
    // and of itself: the line is faster than its rate. What it answers is
    // everything handed since the queue was last empty, when the port had
    // nothing more to hand, and at least this much.
    static constexpr std::size_t EARLY_ANSWER_MIN_BYTES = 16;
    // An answer is at least this long (a reply frame). Fewer bytes right
    // behind a message are the end of what the far end said before it,
    // such as the second of a pair of ready bytes delivered a moment late.
    static constexpr std::size_t ANSWER_MIN_BYTES = 8;
    // A clear while the model holds no more than this (a header just
    // answered, which a fast line has long delivered) is no restart.
    static constexpr std::size_t ANSWERED_BYTES = 512;
    // A pty that has carried this much without a restart is let fill once.
    // Counted in bytes, not time: what tells a clean line is the bits it
    // carried, and a fast pty paced at a high rate (its early answer lost
    // to a busy machine's round trip) runs at that rate only this long, a
    // few seconds at 115200 bit/s.
    static constexpr double PROBE_CLEAN_BYTES = 32.0 * 1024;
    // Where the far end answered a message no sooner than its line time,
    // and that line time is longer than a round trip through two ptys on a
    // busy machine (7.8 to 11.5 ms measured), a fast pty would have answered
    // early: the line is at its rate, and letting it fill would only put
    // seconds of data where an error strands them. It fills only after a
    // far longer clean stretch. (At 38400 bit/s a header and its answer
    // take 14 ms; at 115200 bit/s 5 ms, which tells nothing.)
    static constexpr std::int64_t ANSWER_TELLS_NS = 12'000'000;
    static constexpr double PROBE_CLEAN_TOLD_BYTES = 256.0 * 1024;
    // Filling, more than this in the model without a refusal: no pty holds
    // that much, so the line drains faster than its rate.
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
    // (or 0) it is not bounded. May be given again (the connect rate after
    // the device's own).
    void set_line_rate(std::int64_t bits_per_second);

    // Bytes that may be handed to the kernel now (UNBOUNDED when nothing
    // holds them back). `queued`: what a visible kernel queue holds;
    // `wanted`: what the caller has waiting to go.
    std::size_t allowance(std::int64_t now_ns, std::int64_t queued, std::size_t wanted);
    // `n` bytes were handed at `now_ns`; `refused` when the kernel took
    // less than it was offered.
    void handed(std::int64_t now_ns, std::size_t n, bool refused);
    // `n` bytes came in from the far end; `all_handed` when the port held
    // nothing more to go.
    void heard(std::int64_t now_ns, std::size_t n, bool all_handed);
    // Whether heard() can tell the pacer anything now; the port asks
    // before it reads the clock for it.
    bool listening() const { return queue_ == Queue::hidden && phase_ == Phase::paced && !probed_; }
    // clear_tx discarded `discarded` bytes the port held and flushed what
    // the kernel let it. With anything held or in flight, a restart.
    void cleared(std::int64_t now_ns, std::size_t discarded);
    // For a caller held back: how long until the allowance grows.
    std::int64_t wait_ns(std::int64_t now_ns) const;

    // The drain rate in bytes a second; 0 while unknown.
    double rate() const { return rate_; }
    // The bound in bytes at `now_ns`, and in line time.
    std::size_t bound(std::int64_t now_ns) const;
    std::int64_t bound_ns(std::int64_t now_ns) const;
    // What is left in the queue when it is topped up, in bytes.
    double low_mark(std::int64_t now_ns) const;
    // The hidden queue as modelled, in bytes.
    double modelled() const { return model_; }
    // What a hidden queue still holds at `now_ns` as the model drains it,
    // also while it is let fill; negative where it is not modelled (no
    // rate, or found fast).
    double in_flight(std::int64_t now_ns) const;
    // A hidden queue whose model paces.
    bool pacing() const { return phase_ == Phase::paced; }
    // A hidden queue found to drain far faster than its rate.
    bool fast() const { return phase_ == Phase::fast; }
    // Restarts seen (clears with something in flight).
    int restarts() const { return restarts_; }

private:
    enum class Phase { unbounded, paced, probing, measuring, fast };

    void decay(std::int64_t now_ns);
    void begin(std::int64_t now_ns);

    Queue queue_;
    double rate_ = 0;
    bool begun_ = false;
    std::int64_t clean_since_ns_ = 0;  // the first byte, or the last restart
    double clean_bytes_ = 0;           // handed since then
    int restarts_ = 0;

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
    bool probed_ = false;           // it has filled once: what it is is known
    bool told_ = false;             // an answer came at the rate, slow enough to tell
    double model_ = 0;              // bytes the kernel and the far end's reader hold
    std::int64_t model_ns_ = 0;
    double burst_ = 0;              // handed since the model was last empty
    std::int64_t burst_end_ns_ = 0; // when the last of it was handed
    double burst_end_model_ = 0;    // and the model then
    double answered_ = 0;           // heard since then, all of it handed
    double drain_ = 0;              // the model's drain rate, bytes a second
    double capacity_ = 0;           // the model when the kernel first refused; 0 unknown
    std::int64_t anchor_ns_ = -1;   // when the kernel last refused
    std::int64_t measure_start_ = 0;
    double measure_bytes_ = 0;
};

}  // namespace qtrak
