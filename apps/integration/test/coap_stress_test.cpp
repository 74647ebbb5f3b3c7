// A short run of the CoAP stress program: 16 threads of one client
// application uploading and downloading block-wise on one connection, two
// executions each, the 32 the client keeps in flight. No answer may be
// wrong: a transfer that goes on is never cut off to make room, and a
// request refused 5.03 is asked again.

#include "coap_stress.hpp"

#include <gtest/gtest.h>

namespace velto::integration {
namespace {

TEST(CoapStress, SixteenThreadsOfUploadsAndDownloadsGetOnlyRightAnswers)
{
    CoapStress stress;
    ASSERT_EQ(stress.start(), "");
    CoapStressTally tally;
    stress.run(16, 2, 8, &tally);
    SCOPED_TRACE(tally.summary());
    EXPECT_EQ(tally.wrongAnswers(), 0u);
    EXPECT_EQ(tally.unresolved.load(), 0u);
    EXPECT_EQ(tally.failed.load(), 0u);
    EXPECT_GT(tally.answered.load(), 100u);
}

}  // namespace
}  // namespace velto::integration
