/*
 * Turns what one end wrote into what the other end receives, on a clock the caller passes in as
 * now. read_some puts bytes, with their fates already drawn, into queue_. deliver moves those
 * whose line time has passed into out_, and flush writes that to the far end. wants_read,
 * read_wake and deliver_wake tell the poll loop when to call them. Stalls and the hang-up are
 * placed by carried_, a byte count, not by time.
 */
#include "direction.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "line_timing.h"

namespace qline {

// At 9600 bit/s a byte takes 1041667 ns, rounded up from 1041666.67, and the cap is 4096 because
// one second of line is only 960 bytes.
Direction::Direction(int dir, const LineOptions& opts, uint64_t seed)
    : dir_(dir),
      // Rounded up so that the line is never faster than the rate.
      byte_nsec_(opts.rate_bps > 0
                     ? (BITS_PER_BYTE * NSEC_PER_SEC + opts.rate_bps - 1) / opts.rate_bps
                     : 0),
      tick_nsec_(opts.rate_bps > 0 ? BATCH_TICK_NSEC : 0),
      latency_nsec_(opts.dir[dir].latency_msec * NSEC_PER_MSEC),
      cap_bytes_(static_cast<size_t>(std::max(QUEUE_MIN_BYTES, opts.rate_bps / BITS_PER_BYTE))),
      stalls_(opts.dir[dir].stalls),
      has_hangup_(opts.dir[dir].hangup_at.has_value()),
      hangup_at_(opts.dir[dir].hangup_at.value_or(0)),
      faults_(opts.dir[dir], seed, dir) {
    if (has_hangup_ && hangup_at_ == 0) hangup_due_ = true;
}

void Direction::attach(int from, int to) {
    from_ = from;
    to_ = to;
}

bool Direction::wants_read(int64_t now) const {
    return from_ >= 0 && !hangup_due_ && !full_ && now >= next_read_;
}

int64_t Direction::read_wake() const {
    if (from_ < 0 || hangup_due_ || full_) return NEVER;
    return next_read_;
}

bool Direction::read_some(int64_t now) {
    Chunk c;
    c.ready = now + latency_nsec_;
    // Call only after wants_read: full_ is then false, so queued_ is below the cap and the size is
    // at least 1. A zero-length read would return 0 and pass for a failed master.
    c.bytes.resize(std::min(cap_bytes_ - queued_, static_cast<size_t>(READ_CHUNK_BYTES)));
    ssize_t n = read(from_, c.bytes.data(), c.bytes.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    c.bytes.resize(static_cast<size_t>(n));
    c.fates.resize(c.bytes.size());
    // Fates are drawn in stream order as bytes arrive, so pacing and stalls cannot change them.
    for (size_t i = 0; i < c.bytes.size(); ++i) c.fates[i] = faults_.apply(c.bytes[i]);
    queued_ += c.bytes.size();
    queue_.push_back(std::move(c));
    next_read_ = now + tick_nsec_;
    // Resuming only at half the cap lets a writer that keeps the line busy be read
    // in a few large pieces a second instead of a small one every tick.
    if (queued_ >= cap_bytes_) full_ = true;
    return true;
}

// Needs a non-empty queue. Changes no state, so deliver_wake can ask freely while deliver commits
// the stalls.
int64_t Direction::front_done(int64_t& stall_nsec, size_t& stall_count) const {
    const Chunk& c = queue_.front();
    int64_t start = std::max(c.ready, line_free_);
    stall_nsec = 0;
    stall_count = 0;
    // A stall at byte 100 delays the 101st byte, when carried_ is 100.
    for (size_t i = next_stall_; i < stalls_.size() && stalls_[i].at_byte <= carried_; ++i) {
        stall_nsec += stalls_[i].msec * NSEC_PER_MSEC;
        ++stall_count;
    }
    return start + stall_nsec + byte_nsec_;
}

void Direction::deliver(int64_t now) {
    if (!flush(now)) return;
    while (!queue_.empty()) {
        // Tested before each byte, so a hang-up at 3 lets exactly three through, dropped ones
        // included.
        if (has_hangup_ && carried_ >= hangup_at_) break;
        int64_t stall_nsec = 0;
        size_t stall_count = 0;
        int64_t done = front_done(stall_nsec, stall_count);
        if (done > now) break;
        next_stall_ += stall_count;
        stalls_fired_ += stall_count;
        line_free_ = done;
        ++carried_;
        Chunk& c = queue_.front();
        switch (c.fates[c.pos]) {
        case Fate::DROPPED: ++dropped_; break;
        case Fate::CORRUPTED: ++corrupted_; out_.push_back(c.bytes[c.pos]); break;
        case Fate::INTACT: out_.push_back(c.bytes[c.pos]); break;
        }
        --queued_;
        if (++c.pos == c.bytes.size()) queue_.pop_front();
    }
    if (full_ && queued_ <= cap_bytes_ / 2) full_ = false;
    if (has_hangup_ && carried_ >= hangup_at_) hangup_due_ = true;
    if (!out_.empty()) {
        last_flush_ = now;
        flush(now);
    }
}

bool Direction::flush(int64_t now) {
    // With no far end, or after a hard error, the loop ends and the waiting bytes are discarded,
    // yet flush returns true.
    while (out_pos_ < out_.size() && to_ >= 0) {
        ssize_t n = write(to_, out_.data() + out_pos_, out_.size() - out_pos_);
        if (n > 0) {
            out_pos_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            was_blocked_ = true;
            return false;
        } else {
            break;  // the far end is gone; what was in flight is lost with it
        }
    }
    out_.clear();
    out_pos_ = 0;
    if (was_blocked_) {
        // The line stood still while the far end was full; pace on from now
        // instead of bursting out the time that passed.
        was_blocked_ = false;
        line_free_ = std::max(line_free_, now);
    }
    return true;
}

int64_t Direction::deliver_wake() const {
    if (blocked() || queue_.empty() || (has_hangup_ && carried_ >= hangup_at_)) return NEVER;
    int64_t stall_nsec = 0;
    size_t stall_count = 0;
    // At 9600 bit/s this gathers about 19 bytes per write.
    return std::max(front_done(stall_nsec, stall_count), last_flush_ + tick_nsec_);
}

}  // namespace qline
