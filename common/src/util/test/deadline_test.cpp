#include <util/util.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace velto::util {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Deadline, IsNowPlusTheWaitAndSaturatesAtTheClocksEnd)
{
    auto before = Clock::now();
    auto in100 = deadlineAfter(milliseconds(100));
    auto in250 = deadlineAfter(uint64_t{250});
    auto after = Clock::now();
    EXPECT_GE(in100, before + milliseconds(100));
    EXPECT_LE(in100, after + milliseconds(100));
    EXPECT_GE(in250, before + milliseconds(250));
    EXPECT_LE(in250, after + milliseconds(250));

    // No wait and a negative one are both now, never the past.
    for (milliseconds none : {milliseconds(0), milliseconds(-5), milliseconds::min()}) {
        before = Clock::now();
        auto deadline = deadlineAfter(none);
        EXPECT_GE(deadline, before) << none.count();
        EXPECT_LE(deadline, Clock::now()) << none.count();
    }

    // Waits beyond the clock's range do not wrap into the past.
    const uint64_t past = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (uint64_t huge : {past, past + 1, std::numeric_limits<uint64_t>::max()}) {
        EXPECT_EQ(deadlineAfter(huge), Clock::time_point::max()) << huge;
    }
    EXPECT_EQ(deadlineAfter(milliseconds::max()), Clock::time_point::max());
}

} // namespace
} // namespace velto::util
