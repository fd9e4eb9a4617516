// What /T changes: a wait for the line gives the processor back at each
// idle look, whichever release /T names; without /T, or with a letter it
// does not know, it never does. The wait itself lasts as long either way.
#include "port/time_release.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "session/options.h"
#include "support/program_fixture.h"

namespace qtrak::test {
namespace {

struct SlashTCase {
    const char* name;
    std::vector<std::string> args;
    bool releases;
};

void PrintTo(const SlashTCase& c, std::ostream* os) { *os << c.name; }

class SlashTTest : public ProgramTest, public ::testing::WithParamInterface<SlashTCase> {};

TEST_P(SlashTTest, AWaitForTheLineGivesTimeBackOnlyWhenAsked) {
    const SlashTCase& c = GetParam();
    std::int16_t driver = DRIVER_UART;
    for (const std::string& arg : c.args) apply_argument(s(), driver, arg);
    const long before = time_slice_releases();
    const std::int64_t start = clock.ticks();
    EXPECT_FALSE(await_input(1)) << "nothing comes";
    EXPECT_EQ(clock.ticks() - start, 100) << "a second, released or not";
    if (c.releases) {
        EXPECT_GT(time_slice_releases() - before, 0);
    } else {
        EXPECT_EQ(time_slice_releases() - before, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, SlashTTest,
    ::testing::Values(SlashTCase{"NoSlashT", {}, false}, SlashTCase{"Windows", {"/TW"}, true},
                      SlashTCase{"Os2", {"/to"}, true}, SlashTCase{"Desqview", {"/TD"}, true},
                      SlashTCase{"Both", {"/TW", "/TD"}, true},
                      SlashTCase{"UnknownLetter", {"/TX"}, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qtrak::test
