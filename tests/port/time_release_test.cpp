#include "port/time_release.h"

#include <gtest/gtest.h>

#include "support/program_fixture.h"

namespace qtrak::test {
namespace {

class TimeReleaseTest : public ProgramTest {};

TEST_F(TimeReleaseTest, NoFlagNoYieldAndNoDesqviewQuestion) {
    const long yields = time_slice_releases();
    const int asked = desqview_checks();
    for (int i = 0; i < 3; ++i) release_time_slice();
    EXPECT_EQ(time_slice_releases(), yields);
    EXPECT_EQ(desqview_checks(), asked);
}

TEST_F(TimeReleaseTest, WindowsReleaseYieldsOncePerCallWithoutAskingForDesqview) {
    s().release_int2f = 1;
    const long yields = time_slice_releases();
    const int asked = desqview_checks();
    for (int i = 0; i < 4; ++i) release_time_slice();
    EXPECT_EQ(time_slice_releases(), yields + 4);
    EXPECT_EQ(desqview_checks(), asked);
}

TEST_F(TimeReleaseTest, DesqviewIsAskedOnceAndFoundAbsent) {
    s().release_desqview = 1;
    s().release_int2f = 1;  // both: still one yield per call
    const long yields = time_slice_releases();
    for (int i = 0; i < 5; ++i) release_time_slice();
    EXPECT_EQ(time_slice_releases(), yields + 5);
    EXPECT_EQ(desqview_checks(), 1) << "the answer holds for the rest of the run";
    EXPECT_FALSE(desqview_present());
    EXPECT_EQ(desqview_checks(), 1);
}

}  // namespace
}  // namespace qtrak::test
