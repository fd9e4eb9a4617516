#include "port/buffered_port.h"

#include <cstdint>

#include "port/clock.h"
#include "port/line_time.h"

namespace qtrak {

std::int64_t BufferedPort::now_ns() { return host_time_source().monotonic_ns(); }

void BufferedPort::use_telnet() {
    telnet_ = std::make_unique<TelnetCodec>();
    telnet_->start();
}

void BufferedPort::pace_at(std::int32_t rate) {
    pacer_.set_line_rate(rate);
    if (rate > 0) line_rate_ = rate;
}

void BufferedPort::close_if_open() {
    if (open_) close_port();
}

void BufferedPort::note_hang_up() {
    hung_up_ = true;
    tx_.clear();
}

void BufferedPort::pump() {
    pump_rx();
    pump_tx();
}

void BufferedPort::pump_rx() {
    while (open_ && !hung_up_ && rx_.room() > 0) {
        std::size_t run = 0;
        std::uint8_t* space = rx_.back_run(run);
        const std::size_t got = read_some(space, run);
        if (got == 0) return;
        // Commands are taken out in place; the data never outgrows them.
        rx_.added(telnet_ ? telnet_->decode(space, got, space) : got);
        if (pacer_.listening()) pacer_.heard(now_ns(), got, tx_.empty() && !replies_waiting());
        if (got < run) return;  // the host is empty
    }
}

void BufferedPort::pump_tx() {
    tx_paced_ = false;
    collect_writes();
    const bool paced = pacer_.queue() != TxPacer::Queue::flushable;
    std::int64_t now = 0;  // read only when there is something to hand over

    std::size_t handed = 0;
    bool refused = false;
    // Asked once a pass; the pacer hears of the pass as a whole, so that a
    // write taken whole before one refused does not look like room.
    std::size_t allow = TxPacer::UNBOUNDED;
    bool asked = false;
    while (open_ && !hung_up_ && host_takes_more()) {
        // Telnet replies go ahead of queued data, between whole commands.
        const bool reply = telnet_ && telnet_->reply_due();
        std::size_t run = 0;
        const std::uint8_t* bytes = reply ? telnet_->reply_run(run) : tx_.front_run(run);
        if (run == 0) break;
        if (paced) {
            if (!asked) {
                now = now_ns();
                const std::size_t wanted = tx_.size() + (telnet_ ? telnet_->replies_waiting() : 0);
                const std::int64_t queued =
                    pacer_.queue() == TxPacer::Queue::visible ? paced_queue() : 0;
                allow = pacer_.allowance(now, queued, wanted);
                asked = true;
            }
            if (allow == 0) {
                tx_paced_ = true;
                break;
            }
            if (run > allow) run = allow;
        }
        const Handed put = write_some(bytes, run);
        if (put.sent > 0) {
            handed += put.sent;
            if (allow != TxPacer::UNBOUNDED) allow -= put.sent;
            if (reply) {
                telnet_->replies_sent(put.sent);
            } else {
                if (telnet_) telnet_->data_sent(bytes, put.sent);
                tx_.drop(put.sent);
            }
        }
        if (put.refused) {
            refused = true;
            break;
        }
        if (put.sent < run) break;
    }
    if (paced && (handed > 0 || refused)) pacer_.handed(now, handed, refused);
    hook_idle();
}

void BufferedPort::hook_idle() {
    // While an answer may still tell how fast the line is, a pause of the
    // run must not hide when it came.
    const bool want = open_ && !hung_up_ && pacer_.listening();
    Clock* clock = wait_clock();
    if (want == (idle_clock_ != nullptr) || (want && clock == nullptr)) return;
    if (want) {
        idle_clock_ = clock;
        clock->set_idle_sleeper(&BufferedPort::sleep_idle, this);
    } else {
        idle_clock_->unset_idle_sleeper(this);
        idle_clock_ = nullptr;
    }
}

bool BufferedPort::sleep_idle(void* self, const timespec& limit) {
    return static_cast<BufferedPort*>(self)->sleep_on_line(limit);
}

int BufferedPort::do_read(std::uint8_t* data, std::uint16_t count, bool peek) {
    pump();
    if (count == 0) return 0;
    if (rx_.empty()) wait_for_input(count, peek);
    return static_cast<int>(peek ? rx_.peek(data, count) : rx_.take(data, count));
}

int BufferedPort::do_write(const std::uint8_t* data, std::uint16_t count) {
    pump();
    if (count == 0) return 0;
    // An escaped 0xFF needs two bytes of room.
    const std::size_t need = telnet_ && data[0] == telnet::IAC ? 2 : 1;
    if (tx_.room() < need && !hung_up_) wait_for_line(false);
    if (hung_up_) return count;  // swallowed, as by a UART without a modem
    // Counted in the caller's bytes: escaping happens here, as they are
    // queued.
    const std::size_t queued =
        telnet_ ? TelnetCodec::encode_into(tx_, data, count).taken : tx_.put(data, count);
    pump_tx();
    return static_cast<int>(queued);
}

std::int32_t BufferedPort::tx_queued() {
    const std::size_t replies = telnet_ ? telnet_->replies_waiting() : 0;
    return static_cast<std::int32_t>(tx_.size() + replies) + host_tx_queue();
}

std::int32_t BufferedPort::do_queued(Queue which) {
    switch (which) {
    case Queue::rx_waiting:
        pump();
        if (rx_.empty()) wait_for_line(false);
        return static_cast<std::int32_t>(rx_.size());
    case Queue::rx_ready:
        look_afresh();
        pump();
        return static_cast<std::int32_t>(rx_.size());
    case Queue::rx_arrived:
        return rx_arrived_now();
    case Queue::tx_pending: {
        if (!offers_tx_pending) return PORT_UNSUPPORTED;
        pump();
        std::int32_t pending = tx_queued();
        if (pending > 0) {
            wait_for_line(tx_.empty());
            pending = tx_queued();
        }
        return pending;
    }
    case Queue::tx_free:
        pump();
        return static_cast<std::int32_t>(tx_.room());
    case Queue::tx_in_flight:
        return tx_in_flight_now();
    case Queue::tx_held:
        // No pump: a clear that follows takes back what is counted.
        return tx_held_now();
    }
    return PORT_UNSUPPORTED;
}

std::int32_t BufferedPort::tx_in_flight_now() {
    if (!open_ || hung_up_) return 0;
    switch (pacer_.queue()) {
    case TxPacer::Queue::flushable:
        // What the flush left: a UART's FIFO at most.
        return host_tx_queue();
    case TxPacer::Queue::hidden: {
        // A pty says nothing; the model says what it still holds.
        const double modelled = pacer_.in_flight(now_ns());
        return modelled > 0 ? static_cast<std::int32_t>(modelled + 0.5) : host_tx_queue();
    }
    case TxPacer::Queue::visible:
        break;
    }
    const std::int64_t counted = paced_queue();
    const std::int64_t host = host_tx_queue();
    const std::int64_t queued = counted > host ? counted : host;
    // A queue that drains faster than the line's rate holds less line time
    // than its bytes say.
    const double rate = line_rate_ / static_cast<double>(LINE_BITS_PER_BYTE);
    const double measured = pacer_.rate();
    const double bytes = line_rate_ > 0 && measured > rate ? static_cast<double>(queued) * rate / measured
                                                            : static_cast<double>(queued);
    return bytes < INT32_MAX ? static_cast<std::int32_t>(bytes) : INT32_MAX;
}

std::size_t BufferedPort::tx_bytes_of(std::size_t data) const {
    if (!telnet_) return data < tx_.size() ? data : tx_.size();
    // The second half of a pair already half out belongs to a byte gone.
    std::size_t at = telnet_->data_owed();
    for (; data > 0 && at < tx_.size(); --data) at += tx_.at(at) == telnet::IAC ? std::size_t{2} : std::size_t{1};
    return at < tx_.size() ? at : tx_.size();
}

std::int32_t BufferedPort::tx_held_now() const {
    if (!telnet_) return static_cast<std::int32_t>(tx_.size());
    std::int32_t held = 0;
    for (std::size_t at = telnet_->data_owed(); at < tx_.size(); ++held) {
        at += tx_.at(at) == telnet::IAC ? std::size_t{2} : std::size_t{1};
    }
    return held;
}

void BufferedPort::clear_tx_keeping(std::size_t keep) {
    // No pump first: the bytes being discarded must not be handed over.
    // On telnet the second half of an IAC pair already half out stays, or
    // the far end would join the first with our next byte.
    if (telnet_ && telnet_->data_owed() > keep) keep = telnet_->data_owed();
    const std::size_t discarded = tx_.size() - keep;
    tx_.keep_front(keep);
    pacer_.cleared(now_ns(), discarded);
    // The host's queue too, so that a restart takes effect at once; not
    // under telnet, where the codec counts those bytes as gone out whole.
    if (open_ && !hung_up_ && !telnet_) clear_host_tx();
}

int BufferedPort::do_clear_tx() {
    clear_tx_keeping(0);
    return 0;
}

int BufferedPort::do_clear_tx_but(std::int32_t keep) {
    // A host queue that the clear empties holds the front of the frame
    // that is partly out: cut there, its rest would only be a headless
    // tail.
    const bool cut = open_ && !hung_up_ && !telnet_ && host_tx_clears() && host_tx_queue() > 0;
    clear_tx_keeping(cut || keep <= 0 ? 0 : tx_bytes_of(static_cast<std::size_t>(keep)));
    return 0;
}

int BufferedPort::do_close_port() {
    if (!open_) return 0;
    if (idle_clock_ != nullptr) {
        idle_clock_->unset_idle_sleeper(this);
        idle_clock_ = nullptr;
    }
    // What the host takes now still goes out; the rest goes with the port.
    pump_tx();
    release_line();
    open_ = false;
    tx_.clear();
    rx_.clear();
    if (on_close) {
        auto done = std::move(on_close);
        on_close = nullptr;
        done();
    }
    return 0;
}

}  // namespace qtrak
