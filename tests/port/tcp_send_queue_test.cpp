// A socket's queue from the connection's counters: what was handed and not
// sent, plus what was sent and not acknowledged, and no estimate that
// sticks when the counters mean something else by their figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "port/tcp_send_queue.h"

namespace qtrak::test {
namespace {

struct Step {
    std::size_t handed;  // handed to the socket before the look
    TcpCounters now;
    std::uint64_t queued;
};

struct Case {
    const char* what;
    TcpCounters at_start;
    std::vector<Step> steps;
};

constexpr std::uint64_t OPEN = 65535;  // the far end's window, open

TEST(TcpSendQueue, CountsWhatIsUnsentAndUnacknowledged) {
    const Case cases[] = {
        {"the caller's greeting is none of the port's; unsent and in flight both count",
         {500, 0, 100, OPEN},
         {{1000, {500, 0, 0, 0}, 1000},          // the window shut: nothing sent yet
          {0, {1100, 0, 600, OPEN}, 1000},       // 400 unsent, 600 unacknowledged
          {0, {1500, 0, 200, OPEN}, 200},        // all sent, 200 unacknowledged
          {0, {1500, 0, 0, OPEN}, 0}}},
        {"a retransmission is no new byte sent",
         {0, 0, 0, OPEN},
         {{1000, {1300, 300, 700, OPEN}, 700},
          {500, {1300, 300, 700, OPEN}, 1200}}},
        {"the caller's unsent bytes went first: sent beyond what was handed is none of ours",
         {500, 0, 0, OPEN},
         {{1000, {1700, 0, 100, OPEN}, 100},
          {500, {1700, 0, 100, 0}, 600}}},
        {"retransmissions counted apart: an idle socket holds nothing, and the next bytes count from there",
         {0, 0, 0, OPEN},
         {{1000, {1000, 300, 0, OPEN}, 0},
          {100, {1100, 300, 100, OPEN}, 100}}},
        {"a window that stays shut keeps the unsent bytes queued",
         {0, 0, 0, OPEN},
         {{2000, {1000, 0, 0, 0}, 1000},
          {0, {1000, 0, 0, 0}, 1000},
          {0, {2000, 0, 0, OPEN}, 0}}},
        {"counters that go back are no more unsent than was handed",
         {5000, 0, 0, OPEN},
         {{1000, {4000, 0, 0, 0}, 1000},
          {0, {4500, 0, 200, OPEN}, 700}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpSendQueue queue;
        queue.start(c.at_start);
        int look = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(::testing::Message() << "look " << ++look);
            queue.handed(step.handed);
            EXPECT_EQ(queue.queued(step.now), step.queued);
        }
    }
}

}  // namespace
}  // namespace qtrak::test
