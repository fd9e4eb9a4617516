// A pty pair for tests: the master is the far end or the terminal's user,
// the slave the device under test.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qtrak::test {

// What arrives at `fd` until it stays quiet for `quiet_ms`; with 0 only
// what is there now.
std::string read_until_quiet(int fd, int quiet_ms = 0);

class Pty {
public:
    enum class Master { blocking, nonblocking };
    // `by_path` leaves opening the slave to the code under test.
    enum class Slave { by_path, opened };

    explicit Pty(Master master = Master::blocking, Slave slave = Slave::by_path);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Both ends usable as asked for.
    bool ok() const;
    int master() const { return master_; }
    int slave() const { return slave_; }  // -1 unless opened
    const std::string& slave_path() const { return slave_path_; }

    // Closing the master is a hang-up for the slave's side.
    void hang_up();
    // Puts the opened slave into raw mode.
    bool make_raw() const;
    tcflag_t lflag() const;  // of the opened slave

    // True when the master took all of it in one write.
    bool send(const void* data, std::size_t n) const;
    bool send(std::string_view bytes) const { return send(bytes.data(), bytes.size()); }
    bool send(const std::vector<std::uint8_t>& bytes) const {
        return send(bytes.data(), bytes.size());
    }
    // Whatever a non-blocking master can read now.
    std::vector<std::uint8_t> take() const;
    // What the master reads until the line stays quiet for `quiet_ms`.
    std::string receive(int quiet_ms = 0) const { return read_until_quiet(master_, quiet_ms); }

private:
    int master_ = -1;
    int slave_ = -1;
    bool want_slave_ = false;
    std::string slave_path_;
};

}  // namespace qtrak::test
