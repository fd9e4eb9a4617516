// The simulated world: one virtual clock, a line pair with its faults, and
// the two ends as fibers that hand over at every wait.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/keyboard.h"
#include "host/screen.h"
#include "port/clock.h"
#include "fiber.h"
#include "port/serial_port.h"
#include "sim.h"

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

// One direction: the sending port's buffer (clear_tx empties it), the
// kernel's queue (it cannot), the wire, and the far end's receive buffer.
struct Direction {
    std::deque<std::uint8_t> tx;
    std::deque<std::uint8_t> kernel;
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
    long faults_done = 0;
    std::string name;             // "a>b"

    bool in_transit() const { return !tx.empty() || !kernel.empty() || !wire.empty(); }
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

class SimPort final : public SerialPort {
public:
    SimPort(World& world, int end, Direction& out, Direction& in)
        : world_(world), end_(end), out_(out), in_(in) {}

protected:
    int do_read_char() override;
    int do_peek_char() override;
    int do_write_char(std::uint8_t byte) override;
    int do_close_port() override;
    int do_use_xon_xoff(bool) override { return 0; }
    int do_use_rts_cts(bool) override { return 0; }
    int do_set_rts(bool) override { return 0; }
    std::int32_t do_tx_pending() override;
    std::int32_t do_tx_free() override;
    std::int32_t do_rx_waiting() override;
    std::int32_t do_rx_ready() override;
    int do_clear_tx() override;
    int do_write_buffer(const std::uint8_t* data, std::uint16_t count) override;
    int do_read_buffer(std::uint8_t* data, std::uint16_t count) override;
    int do_modem_status() override;

private:
    void wait();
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
    void write(std::string_view text) override { text_.append(text); }
    void set_window(int, int, int, int) override {}
    CursorPos cursor() override { return {0, 0}; }
    void set_cursor(CursorPos) override {}
    void set_cursor_shape(int, int) override {}
    void write_status(std::string_view) override {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class World {
public:
    World(const LineSetup& line, std::uint64_t seed, std::ostream* trace);
    ~World();

    std::int64_t now() const { return now_; }
    bool carrier() const { return carrier_; }
    void hang_up();

    // Runs both ends to their end, or until `limit` hundredths have passed;
    // then the carrier goes and they get `grace` more to wind down. False
    // when an end was still running after that.
    bool run(std::function<void()> end_a, std::function<void()> end_b, std::int64_t limit,
             std::int64_t grace);
    bool limit_reached() const { return limit_reached_; }

    // An end found nothing to do: hand over to the scheduler.
    void yield(int end);
    void set_clock(int end, Clock* clock) { clocks_[end] = clock; }

    Direction& dir(int from) { return from == 0 ? ab_ : ba_; }
    long faults() const { return ab_.faults_done + ba_.faults_done; }
    std::int64_t key_time(int end) const { return key_at_[end]; }
    void set_key_time(int end, std::int64_t t) { key_at_[end] = t; }

private:
    // Runs one end until it waits or ends; kept apart from the loops around
    // it, since swapcontext returns twice.
    void resume(int end);
    void tick();
    void move(Direction& d, bool sender_side);
    std::int64_t wake_of(int end) const;

    Direction ab_, ba_;
    LineSetup line_;
    double bytes_per_hsec_;
    std::int64_t now_ = 0;
    bool carrier_ = true;
    bool limit_reached_ = false;
    std::ostream* trace_;
    Fiber fibers_[2];
    int running_ = -1;
    Clock* clocks_[2] = {nullptr, nullptr};
    std::int64_t key_at_[2] = {-1, -1};
};

}  // namespace qtrak::sim
