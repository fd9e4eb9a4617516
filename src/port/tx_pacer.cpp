#include "port/tx_pacer.h"

#include <algorithm>

namespace qtrak {

namespace {

constexpr double NS_PER_SEC = 1e9;
constexpr double BITS_PER_BYTE = 10;
// Shortest and longest wait of a caller held back by the bound: no finer
// than the kernel's own timers are worth, and no longer than the longest
// top-up interval.
constexpr std::int64_t MIN_WAIT_NS = 1'000'000;
constexpr std::int64_t MAX_WAIT_NS = TxPacer::IN_FLIGHT_MAX_NS;
// A wake a little after the model reaches its low mark, not just before it.
constexpr double WAKE_MARGIN_NS = 1'000'000;
// Below this the model counts as empty.
constexpr double EMPTY_BYTES = 0.5;

std::int64_t clamp_wait(double ns) {
    if (!(ns > static_cast<double>(MIN_WAIT_NS))) return MIN_WAIT_NS;
    if (ns > static_cast<double>(MAX_WAIT_NS)) return MAX_WAIT_NS;
    return static_cast<std::int64_t>(ns);
}

}  // namespace

void TxPacer::set_line_rate(std::int64_t bits_per_second) {
    if (queue_ != Queue::hidden || bits_per_second <= 0) return;
    rate_ = static_cast<double>(bits_per_second) / BITS_PER_BYTE;
    drain_ = rate_ * (1 + MODEL_MARGIN);
    if (phase_ == Phase::unbounded) phase_ = Phase::paced;
}

void TxPacer::begin(std::int64_t now_ns) {
    if (begun_) return;
    begun_ = true;
    clean_since_ns_ = now_ns;
    model_ns_ = now_ns;
}

std::int64_t TxPacer::bound_ns(std::int64_t now_ns) const {
    const bool noisy = restarts_ > 0;
    const double since = begun_ ? static_cast<double>(std::max<std::int64_t>(0, now_ns - clean_since_ns_)) : 0;
    const bool hidden = queue_ == Queue::hidden;
    const auto least = static_cast<double>(
        hidden ? (noisy ? HIDDEN_IN_FLIGHT_MIN_NS : HIDDEN_IN_FLIGHT_START_NS) : IN_FLIGHT_MIN_NS);
    const double ns = hidden && !noisy ? least + clean_bytes_ / HIDDEN_CLEAN_BYTES_A_SECOND * NS_PER_SEC
                                       : least + since * (noisy ? GROWTH_NOISY : GROWTH_CLEAN);
    const auto most = static_cast<double>(
        noisy ? (hidden ? HIDDEN_IN_FLIGHT_MAX_NOISY_NS : IN_FLIGHT_MAX_NOISY_NS)
              : (hidden ? HIDDEN_IN_FLIGHT_MAX_NS : IN_FLIGHT_MAX_NS));
    double bound = std::min(ns, most);
    if (hidden && HIDDEN_TOP_UP_AT_MARGIN) {
        // The same top-up, from the margin instead of from the share.
        const double share = bound * TOP_UP_SHARE;
        const double margin = std::min(static_cast<double>(TOP_UP_LEFT_NS), bound / 2);
        if (share > margin) bound -= share - margin;
    }
    return static_cast<std::int64_t>(bound);
}

std::size_t TxPacer::bound(std::int64_t now_ns) const {
    if (rate_ <= 0) return UNKNOWN_RATE_FLOOR;
    const double bytes = rate_ * static_cast<double>(bound_ns(now_ns)) / NS_PER_SEC;
    return bytes > static_cast<double>(IN_FLIGHT_FLOOR) ? static_cast<std::size_t>(bytes) : IN_FLIGHT_FLOOR;
}

double TxPacer::low_mark(std::int64_t now_ns) const {
    const auto limit = static_cast<double>(bound(now_ns));
    const double left = rate_ * static_cast<double>(TOP_UP_LEFT_NS) / NS_PER_SEC;
    if (queue_ == Queue::hidden && HIDDEN_TOP_UP_AT_MARGIN) return std::min(left, limit / 2);
    return std::max(limit * TOP_UP_SHARE, std::min(left, limit / 2));
}

void TxPacer::decay(std::int64_t now_ns) {
    const double dt = static_cast<double>(now_ns - model_ns_) / NS_PER_SEC;
    if (dt > 0) model_ = std::max(0.0, model_ - drain_ * dt);
    model_ns_ = now_ns;
}

std::size_t TxPacer::allowance(std::int64_t now_ns, std::int64_t queued, std::size_t wanted) {
    switch (queue_) {
    case Queue::flushable:
        return UNBOUNDED;
    case Queue::hidden: {
        if (phase_ != Phase::paced) return UNBOUNDED;
        begin(now_ns);
        decay(now_ns);
        // A pty that has streamed a good deal without a restart may be a
        // fast one that calls itself slow; letting it fill once costs
        // nothing on a clean line.
        const double stretch = told_ ? PROBE_CLEAN_TOLD_BYTES : PROBE_CLEAN_BYTES;
        if (!probed_ && restarts_ == 0 && clean_bytes_ >= stretch && model_ > EMPTY_BYTES) {
            phase_ = Phase::probing;
            return UNBOUNDED;
        }
        const auto limit = static_cast<double>(bound(now_ns));
        // Topped up only once most of it has drained: a few large writes
        // a second, not a trickle of small ones.
        return model_ <= low_mark(now_ns) ? static_cast<std::size_t>(limit - model_) : 0;
    }
    case Queue::visible:
        break;
    }
    begin(now_ns);
    if (queued < 0) queued = 0;
    if (sampled_) {
        const std::int64_t dt = now_ns - last_ns_;
        const std::int64_t drained = std::max<std::int64_t>(0, handed_since_ - (queued - last_queued_));
        // Busy from the last look on: it held bytes right after that pass.
        if (dt > 0 && last_queued_ + handed_since_ > 0) {
            if (queued > 0) {
                // Busy from one look to the next: what left is the rate.
                window_bytes_ += drained;
                window_ns_ += dt;
                if (window_ns_ >= SAMPLE_NS) {
                    const double sample = static_cast<double>(window_bytes_) * NS_PER_SEC /
                                          static_cast<double>(window_ns_);
                    rate_ = rate_ > 0 ? 0.75 * rate_ + 0.25 * sample : sample;
                    window_bytes_ = 0;
                    window_ns_ = 0;
                }
            } else if (held_back_) {
                // It ran dry while bytes were held back: the line is faster
                // than the bound allowed for. At least double it.
                const double lower = static_cast<double>(drained) * NS_PER_SEC / static_cast<double>(dt);
                const double floor_rate = 2.0 * static_cast<double>(UNKNOWN_RATE_FLOOR) * NS_PER_SEC /
                                          static_cast<double>(IN_FLIGHT_MIN_NS);
                rate_ = std::max({2 * rate_, lower, floor_rate});
                window_bytes_ = 0;
                window_ns_ = 0;
            }
        }
    }
    sampled_ = true;
    last_ns_ = now_ns;
    last_queued_ = queued;
    handed_since_ = 0;
    const std::size_t limit = bound(now_ns);
    const auto held = static_cast<std::size_t>(queued);
    // As for a pty: topped up once most of it has drained.
    const std::size_t allow =
        static_cast<double>(held) <= low_mark(now_ns) ? limit - held : 0;
    held_back_ = allow < wanted;
    return allow;
}

void TxPacer::handed(std::int64_t now_ns, std::size_t n, bool refused) {
    if (queue_ == Queue::visible) {
        handed_since_ += static_cast<std::int64_t>(n);
        return;
    }
    if (queue_ != Queue::hidden) return;
    switch (phase_) {
    case Phase::unbounded:
    case Phase::fast:
        return;
    case Phase::probing:
        decay(now_ns);
        model_ += static_cast<double>(n);
        if (refused) {
            phase_ = Phase::measuring;
            measure_start_ = now_ns;
            measure_bytes_ = 0;
        } else if (model_ > FAST_LINE_BYTES) {
            phase_ = Phase::fast;
        }
        return;
    case Phase::measuring: {
        decay(now_ns);
        model_ += static_cast<double>(n);
        measure_bytes_ += static_cast<double>(n);
        const std::int64_t span = now_ns - measure_start_;
        if (span < MEASURE_NS) return;
        const double beyond = std::max(0.0, measure_bytes_ - READER_BUFFER_BYTES);
        if (beyond * NS_PER_SEC / static_cast<double>(span) > FAST_LINE_FACTOR * rate_) {
            phase_ = Phase::fast;
            return;
        }
        // Full at its rate: the model holds what the kernel and the far
        // end's reader hold, and paces from here.
        capacity_ = std::max(model_, static_cast<double>(bound(now_ns)));
        model_ = capacity_;
        anchor_ns_ = now_ns;
        probed_ = true;
        phase_ = Phase::paced;
        return;
    }
    case Phase::paced:
        break;
    }
    begin(now_ns);
    decay(now_ns);
    if (model_ <= EMPTY_BYTES) burst_ = 0;
    burst_ += static_cast<double>(n);
    model_ += static_cast<double>(n);
    clean_bytes_ += static_cast<double>(n);
    burst_end_ns_ = now_ns;
    burst_end_model_ = model_;
    if (n > 0) answered_ = 0;
    if (!refused) return;
    if (capacity_ <= 0) {
        // Full within the bound: it drains slower than its rate said, or
        // holds less than the bound. Taking what it takes for a while
        // shows which.
        phase_ = Phase::measuring;
        measure_start_ = now_ns;
        measure_bytes_ = 0;
        return;
    }
    if (model_ >= capacity_) return;
    // Refused although the model had room: the real queue is full, as when
    // it first refused, and the line drains slower than the model. Half the
    // difference, spread over the time since the last refusal, comes off
    // the model's drain rate, and the model holds back until that queue has
    // drained.
    if (now_ns - anchor_ns_ >= CORRECT_AFTER_NS) {
        const double since = static_cast<double>(now_ns - anchor_ns_) / NS_PER_SEC;
        drain_ = std::max(MIN_DRAIN_SHARE * rate_, drain_ - 0.5 * (capacity_ - model_) / since);
    }
    anchor_ns_ = now_ns;
    model_ = capacity_;
}

void TxPacer::heard(std::int64_t now_ns, std::size_t n, bool all_handed) {
    if (!listening()) return;
    // Bytes that come while the port still holds more to hand may be a
    // restart request from the middle of the stream, sent before the far
    // end had the rest; with everything handed, they answer all of it.
    if (!all_handed || burst_ < static_cast<double>(EARLY_ANSWER_MIN_BYTES)) return;
    answered_ += static_cast<double>(n);
    if (answered_ < static_cast<double>(ANSWER_MIN_BYTES)) return;
    // On a line that runs at its rate, an answer comes no sooner than the
    // line time of the message and of the answer itself. One that comes
    // sooner shows a line faster than its rate. (Bytes the far end sent on
    // its own may look the same; then the pty only fills once.)
    const double elapsed = static_cast<double>(now_ns - burst_end_ns_) / NS_PER_SEC;
    const double exchange = burst_end_model_ + answered_;
    if (rate_ * elapsed < exchange) {
        phase_ = Phase::probing;
    } else if (exchange / rate_ * NS_PER_SEC >= static_cast<double>(ANSWER_TELLS_NS)) {
        told_ = true;
    }
    burst_ = 0;
    answered_ = 0;
}

void TxPacer::cleared(std::int64_t now_ns, std::size_t discarded) {
    // A stream that begins clears a queue that holds nothing, or no more
    // than the message just answered (on a fast line the model still counts
    // that as in flight); a restart clears more.
    bool held = discarded > 0;
    if (queue_ == Queue::hidden && phase_ != Phase::unbounded && phase_ != Phase::fast) {
        decay(now_ns);
        // Filling, the model says nothing of what the line still holds:
        // only bytes the port itself held tell a restart.
        if (phase_ == Phase::paced) held = held || model_ > static_cast<double>(ANSWERED_BYTES);
        if (held && (phase_ == Phase::probing || phase_ == Phase::measuring)) {
            // Interrupted by a restart: a line that needs restarts is no
            // fast link in disguise. Paced again, as before.
            probed_ = true;
            phase_ = Phase::paced;
        }
        model_ = std::min(model_, PTY_UNFLUSHED_BYTES + static_cast<double>(bound(now_ns)));
        burst_ = model_;
    } else if (queue_ == Queue::visible) {
        held = held || last_queued_ > 0 || handed_since_ > 0;
    }
    if (held && begun_) {
        ++restarts_;
        clean_since_ns_ = now_ns;
        clean_bytes_ = 0;
    }
}

double TxPacer::in_flight(std::int64_t now_ns) const {
    // While it fills the model holds all that was handed, drained at the
    // rate: on a line at its rate that is what is still on its way, and a
    // restart meanwhile must wait for it as much as a paced one.
    if (queue_ != Queue::hidden || phase_ == Phase::unbounded || phase_ == Phase::fast) return -1;
    const double dt = static_cast<double>(now_ns - model_ns_) / NS_PER_SEC;
    return dt > 0 ? std::max(0.0, model_ - drain_ * dt) : model_;
}

std::int64_t TxPacer::wait_ns(std::int64_t now_ns) const {
    const double low = low_mark(now_ns);
    if (queue_ == Queue::visible) {
        if (rate_ <= 0) return MIN_WAIT_NS;
        return clamp_wait((static_cast<double>(last_queued_) - low) * NS_PER_SEC / rate_ + WAKE_MARGIN_NS);
    }
    if (queue_ == Queue::hidden && phase_ == Phase::paced && drain_ > 0) {
        const double drain = drain_;
        const double dt = static_cast<double>(now_ns - model_ns_) / NS_PER_SEC;
        const double model = std::max(0.0, model_ - drain * dt);
        return clamp_wait((model - low) * NS_PER_SEC / drain + WAKE_MARGIN_NS);
    }
    return MIN_WAIT_NS;
}

}  // namespace qtrak
