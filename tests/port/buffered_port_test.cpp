// The host ports' shared core on a scripted host: a clear that keeps the
// rest of a frame whose head has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "port/buffered_port.h"
#include "port/telnet.h"

namespace qtrak::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A host that takes as many bytes as the test allows, and a queue of its
// own that a clear may or may not empty.
class ScriptedHost final : public BufferedPort {
public:
    explicit ScriptedHost(bool clears) : BufferedPort(TxPacer::Queue::flushable), clears_(clears) {}
    ~ScriptedHost() override { close_if_open(); }

    // Lets the host take `n` more bytes, and pumps.
    void take(std::size_t n) {
        allow_ = n;
        tx_free();
        allow_ = 0;
    }
    Bytes wire;                    // what the host took
    std::int32_t host_queue = 0;   // what it says it still holds
    bool host_cleared = false;

    int in_fd() const override { return -1; }
    int out_fd() const override { return -1; }

protected:
    std::size_t read_some(std::uint8_t*, std::size_t) override { return 0; }
    Handed write_some(const std::uint8_t* bytes, std::size_t n) override {
        const std::size_t sent = std::min(n, allow_);
        wire.insert(wire.end(), bytes, bytes + sent);
        allow_ -= sent;
        return {sent, sent < n};
    }
    bool host_takes_more() const override { return allow_ > 0; }
    void wait_for_line(bool) override {}
    std::int32_t host_tx_queue() override { return host_queue; }
    void clear_host_tx() override { host_cleared = true; }
    bool host_tx_clears() const override { return clears_; }
    void release_line() override {}
    int do_modem_status() override { return MODEM_DCD; }

private:
    bool clears_;
    std::size_t allow_ = 0;
};

// The data on a telnet wire: commands left out, doubled 0xFF made one.
Bytes telnet_data(const Bytes& wire) {
    Bytes data;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != telnet::IAC) {
            data.push_back(wire[i]);
        } else if (i + 1 < wire.size() && wire[i + 1] == telnet::IAC) {
            data.push_back(telnet::IAC);
            ++i;
        } else {
            i += 2;  // a negotiation
        }
    }
    return data;
}

Bytes frame(std::size_t n, std::uint8_t fill, std::initializer_list<std::size_t> iacs) {
    Bytes f(n, fill);
    for (std::size_t at : iacs) f[at] = telnet::IAC;
    return f;
}

struct KeepCase {
    const char* name;
    bool telnet;
    std::size_t taken;      // wire bytes the host took before the clear
    bool host_clears;       // the clear empties the host's queue ...
    std::int32_t host_queue;  // ... which holds this much
    std::int32_t held;      // tx_held then, in data bytes
    bool whole;             // the first frame reaches the host whole
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class ClearTxBut : public ::testing::TestWithParam<KeepCase> {};

TEST_P(ClearTxBut, TheFrameWhoseHeadHasGoneGoesWholeAndNothingElseOfTheQueue) {
    const KeepCase& c = GetParam();
    ScriptedHost port(c.host_clears);
    if (c.telnet) {
        port.use_telnet();
        port.take(1000);  // its opening requests
        port.wire.clear();
    }
    const Bytes first = frame(40, 'a', {5, 20, 21});
    const Bytes second = frame(30, 'b', {3});
    ASSERT_EQ(port.write_buffer(first.data(), static_cast<std::uint16_t>(first.size())).count, first.size());
    ASSERT_EQ(port.write_buffer(second.data(), static_cast<std::uint16_t>(second.size())).count, second.size());
    port.take(c.taken);
    port.host_queue = c.host_queue;

    const std::int32_t held = port.tx_held();
    EXPECT_EQ(held, c.held);
    const std::int32_t gone = static_cast<std::int32_t>(first.size() + second.size()) - held;
    EXPECT_EQ(port.clear_tx_but(static_cast<std::int32_t>(first.size()) - gone), PortResult::done);
    EXPECT_EQ(port.host_cleared, !c.telnet);
    const Bytes marker = {'Z', 'Y'};
    port.write_buffer(marker.data(), 2);
    port.take(1000);

    const Bytes data = c.telnet ? telnet_data(port.wire) : port.wire;
    Bytes want(first.begin(), c.whole ? first.end() : first.begin() + gone);
    want.insert(want.end(), marker.begin(), marker.end());
    EXPECT_EQ(data, want);
}

INSTANTIATE_TEST_SUITE_P(
    Host, ClearTxBut,
    ::testing::Values(KeepCase{"Plain", false, 12, false, 4096, 58, true},
                      // A tty's queue that a clear empties cuts the frame there
                      // anyway; once that queue is empty, nothing of it is cut.
                      KeepCase{"TtyQueueFull", false, 12, true, 4096, 58, false},
                      KeepCase{"TtyQueueEmpty", false, 12, true, 0, 58, true},
                      // Counted as written: 12 wire bytes carry 11 data bytes.
                      KeepCase{"Telnet", true, 12, false, 0, 59, true},
                      // The host took the first half of a doubled 0xFF.
                      KeepCase{"TelnetHalfAPairOut", true, 6, false, 0, 64, true}),
    [](const ::testing::TestParamInfo<KeepCase>& p) { return std::string(p.param.name); });

TEST(ClearTxBut, NothingToKeepClearsAllButTheHalfOfAPairOut) {
    ScriptedHost port(false);
    port.use_telnet();
    port.take(1000);
    port.wire.clear();
    const Bytes f = frame(10, 'c', {2});
    port.write_buffer(f.data(), 10);
    port.take(3);  // 'c', 'c' and the first half of the pair
    EXPECT_EQ(port.clear_tx_but(0), PortResult::done);
    EXPECT_EQ(port.tx_held(), 0);
    port.take(1000);
    EXPECT_EQ(port.wire, (Bytes{'c', 'c', telnet::IAC, telnet::IAC}));
}

}  // namespace
}  // namespace qtrak::test
