#include "world.h"

#include <cstdint>
#include <cstring>
#include <ostream>

#include "host/keyboard.h"

namespace qtrak::sim {

namespace {

// The simulated port's buffers, as large as the host port's.
constexpr std::size_t TX_CAPACITY = TX_BUFFER_SIZE;
constexpr std::size_t RX_CAPACITY = RX_BUFFER_SIZE;
// Virtual time starts on a Wednesday morning, far from the week's wrap.
constexpr std::int64_t START_TICK = 2 * HSEC_PER_DAY + 10 * 360'000;

}  // namespace

LocalTime SimTime::local_now() {
    const std::int64_t t = START_TICK + world_.now();
    const std::int64_t in_week = t % HSEC_PER_WEEK;
    const std::int64_t in_day = in_week % HSEC_PER_DAY;
    return LocalTime{static_cast<int>(in_week / HSEC_PER_DAY) + 1,
                     static_cast<int>(in_day / 360'000), static_cast<int>(in_day / 6'000 % 60),
                     static_cast<int>(in_day / 100 % 60), static_cast<int>(in_day % 100)};
}

std::int64_t SimTime::monotonic_ns() { return world_.now() * 10'000'000; }

void SimTime::idle() { world_.yield(end_); }

// ---- the port --------------------------------------------------------------

void SimPort::wait() {
    // Like a host port, an operation that finds nothing waits a moment and
    // looks once more before it answers: here the other end runs meanwhile.
    world_.yield(end_);
}

int SimPort::do_read_char() {
    if (in_.rx.empty()) wait();
    if (in_.rx.empty()) return PORT_RX_EMPTY;
    const int b = in_.rx.front();
    in_.rx.pop_front();
    return b;
}

int SimPort::do_peek_char() {
    if (in_.rx.empty()) wait();
    if (in_.rx.empty()) return PORT_RX_EMPTY;
    return in_.rx.front();
}

int SimPort::do_write_char(std::uint8_t byte) {
    if (!world_.carrier()) return 0;  // swallowed: nobody is there
    if (out_.tx.size() >= TX_CAPACITY) wait();
    if (!world_.carrier()) return 0;
    if (out_.tx.size() >= TX_CAPACITY) return PORT_TX_FULL;
    out_.tx.push_back(byte);
    return 0;
}

int SimPort::do_write_buffer(const std::uint8_t* data, std::uint16_t count) {
    if (count == 0) return 0;
    if (!world_.carrier()) return count;
    if (out_.tx.size() >= TX_CAPACITY) wait();
    if (!world_.carrier()) return count;
    const std::size_t room = TX_CAPACITY - out_.tx.size();
    const std::size_t n = count < room ? count : room;
    out_.tx.insert(out_.tx.end(), data, data + n);
    return static_cast<int>(n);
}

int SimPort::do_read_buffer(std::uint8_t* data, std::uint16_t count) {
    if (count == 0) return 0;
    if (in_.rx.empty()) wait();
    std::size_t n = 0;
    while (n < count && !in_.rx.empty()) {
        data[n++] = in_.rx.front();
        in_.rx.pop_front();
    }
    return static_cast<int>(n);
}

std::int32_t SimPort::do_rx_waiting() {
    if (in_.rx.empty()) wait();
    return static_cast<std::int32_t>(in_.rx.size());
}

std::int32_t SimPort::do_rx_ready() { return static_cast<std::int32_t>(in_.rx.size()); }

std::int32_t SimPort::do_tx_free() {
    const std::size_t used = out_.tx.size();
    return static_cast<std::int32_t>(used < TX_CAPACITY ? TX_CAPACITY - used : 0);
}

std::int32_t SimPort::do_tx_pending() {
    auto pending = [&] { return static_cast<std::int32_t>(out_.tx.size() + out_.kernel.size()); };
    if (pending() > 0) wait();
    return pending();
}

int SimPort::do_clear_tx() {
    out_.tx.clear();  // the kernel's queue stays: it is already out of reach
    return 0;
}

int SimPort::do_modem_status() { return world_.carrier() && !closed_ ? MODEM_DCD : 0; }

int SimPort::do_close_port() {
    closed_ = true;
    return 0;
}

// ---- the keyboard ------------------------------------------------------------

bool SimKeyboard::key_waiting() { return esc_at_ >= 0 && world_.now() >= esc_at_; }

int SimKeyboard::read_key() {
    if (!key_waiting()) return -1;
    esc_at_ = -1;
    return KEY_ESC;
}

// ---- the world ---------------------------------------------------------------

World::World(const LineSetup& line, std::uint64_t seed, std::ostream* trace)
    : line_(line), bytes_per_hsec_(line.bit_rate / 1000.0), trace_(trace) {
    ab_.faults = line.ab;
    ba_.faults = line.ba;
    ab_.rng = Rng(seed ^ 0xA5A5A5A5ull);
    ba_.rng = Rng(seed ^ 0x5A5A5A5A00ull);
    ab_.name = "a>b";
    ba_.name = "b>a";
}

World::~World() = default;

void World::hang_up() {
    if (!carrier_) return;
    carrier_ = false;
    if (trace_) *trace_ << "t=" << now_ << " carrier lost\n";
    for (Direction* d : {&ab_, &ba_}) {
        // What has already arrived at the far end is not taken back.
        while (!d->wire.empty() && d->wire.front().arrives <= now_ && d->rx.size() < RX_CAPACITY) {
            d->rx.push_back(d->wire.front().byte);
            d->wire.pop_front();
        }
        d->tx.clear();
        d->kernel.clear();
        d->wire.clear();
    }
}

void World::resume(int end) {
    if (fibers_[end].done()) return;
    running_ = end;
    fibers_[end].resume();
    running_ = -1;
}

void World::yield(int end) {
    (void)end;
    fibers_[running_].yield();
}

void World::move(Direction& d, bool sender_side) {
    if (!carrier_) return;
    // The kernel takes what it can from the port's buffer.
    while (d.kernel.size() < static_cast<std::size_t>(line_.kernel_queue) && !d.tx.empty()) {
        d.kernel.push_back(d.tx.front());
        d.tx.pop_front();
    }
    const bool stalled = d.stalled_until > now_;
    d.credit += bytes_per_hsec_;
    while (!stalled && d.credit >= 1.0 && (!d.kernel.empty() || !d.tx.empty())) {
        std::deque<std::uint8_t>& from = d.kernel.empty() ? d.tx : d.kernel;
        std::uint8_t b = from.front();
        from.pop_front();
        d.credit -= 1.0;
        ++d.bytes_sent;
        Faults& f = d.faults;
        bool keep = true;
        if (d.burst_left > 0) {
            --d.burst_left;
            b = static_cast<std::uint8_t>(d.rng.next());
        } else if (d.rng.chance(f.burst_rate)) {
            d.burst_left = f.burst_length;
            ++d.faults_done;
        }
        for (const Faults::AtByte& at : f.at_bytes) {
            if (at.byte != d.bytes_sent - 1) continue;
            b ^= at.flip;
            if (at.stall_hsec > 0) d.stalled_until = now_ + at.stall_hsec;
            ++d.faults_done;
        }
        if (d.rng.chance(f.bit_error_rate * 8)) {
            b ^= static_cast<std::uint8_t>(1u << d.rng.below(8));
            ++d.faults_done;
        }
        if (d.rng.chance(f.drop_rate)) {
            keep = false;
            ++d.faults_done;
        }
        if (keep) d.wire.push_back({now_ + line_.latency_hsec, b});
        if (d.rng.chance(f.insert_rate)) {
            d.wire.push_back({now_ + line_.latency_hsec, static_cast<std::uint8_t>(d.rng.next())});
            ++d.faults_done;
        }
        if (d.rng.chance(f.stall_rate)) {
            d.stalled_until = now_ + f.stall_hsec;
            ++d.faults_done;
        }
        if (d.stalled_until > now_) break;
        if (sender_side && line_.hangup_at_byte >= 0 && d.bytes_sent >= line_.hangup_at_byte) {
            hang_up();
            return;
        }
    }
    // Credit is not saved up while the line has nothing to send.
    if (d.credit > bytes_per_hsec_ + 1.0) d.credit = bytes_per_hsec_ + 1.0;
    std::size_t delivered = 0;
    while (!d.wire.empty() && d.wire.front().arrives <= now_ && d.rx.size() < RX_CAPACITY) {
        d.rx.push_back(d.wire.front().byte);
        d.wire.pop_front();
        ++delivered;
    }
    if (trace_ && delivered > 0) {
        *trace_ << "t=" << now_ << ' ' << d.name << ' ' << delivered << ':';
        const std::size_t show = delivered < 16 ? delivered : 16;
        static const char* hex = "0123456789abcdef";
        for (std::size_t i = d.rx.size() - delivered; i < d.rx.size() - delivered + show; ++i) {
            *trace_ << ' ' << hex[d.rx[i] >> 4] << hex[d.rx[i] & 15];
        }
        if (show < delivered) *trace_ << " ...";
        *trace_ << '\n';
    }
}

void World::tick() {
    ++now_;
    move(ab_, true);
    move(ba_, false);
}

std::int64_t World::wake_of(int end) const {
    std::int64_t wake = now_ + 1;
    if (fibers_[end].done()) return INT64_MAX;
    if (const Clock* clock = clocks_[end]) {
        std::int32_t deadline = 0;
        if (clock->watched(deadline)) {
            Clock copy = *clock;  // reading the clock does not change it
            const std::int32_t left = elapsed_hsec(copy.now_hsec(0), deadline);
            if (left > 1) wake = now_ + left;
        }
    }
    if (key_at_[end] >= 0 && key_at_[end] > now_ && key_at_[end] < wake) wake = key_at_[end];
    return wake;
}

bool World::run(std::function<void()> end_a, std::function<void()> end_b, std::int64_t limit,
                std::int64_t grace) {
    fibers_[0].prepare(std::move(end_a));
    fibers_[1].prepare(std::move(end_b));
    const std::int64_t hard_end = limit + grace;
    while (!(fibers_[0].done() && fibers_[1].done())) {
        resume(0);
        resume(1);
        if (fibers_[0].done() && fibers_[1].done()) break;
        if (now_ >= limit && !limit_reached_) {
            limit_reached_ = true;
            hang_up();
        }
        if (now_ >= hard_end) return false;
        // Both ends wait. With nothing on its way, time may jump to the
        // first moment either of them has something to look at.
        std::int64_t next = now_ + 1;
        if (!ab_.in_transit() && !ba_.in_transit()) {
            next = std::min(wake_of(0), wake_of(1));
            if (next == INT64_MAX || next <= now_) next = now_ + 1;
            if (next > hard_end) next = hard_end;
        }
        while (now_ < next) tick();
    }
    return true;
}

}  // namespace qtrak::sim
