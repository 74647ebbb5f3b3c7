// The answer to "may this thread run on more than one processor?" follows
// the thread's affinity within the recheck interval, on any clock.

#include <processors/velto_processors.h>

#include <gtest/gtest.h>
#include <testing/processor_affinity.h>

#include <sched.h>

#include <thread>

namespace {

TEST(Processors, AThreadMovedToOneProcessorIsToldSoWithinTheRecheck)
{
    const cpu_set_t all = velto_test::allowedProcessors();
    if (CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "this process may run on one processor only";
    }
    const cpu_set_t one = velto_test::firstProcessorOf(all);
    // On a thread of its own, which takes its affinity with it when it ends.
    std::thread moved([&] {
        velto_processors_answer answer{};
        // The clock wraps between the first answer and the recheck.
        const uint32_t start = 0xFFFFFFFFu - VELTO_PROCESSORS_RECHECK_MS / 2;
        EXPECT_TRUE(velto_processors_several(&answer, start));
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        EXPECT_TRUE(velto_processors_several(&answer, start + VELTO_PROCESSORS_RECHECK_MS - 1))
            << "the answer stands until it is a recheck old";
        EXPECT_FALSE(velto_processors_several(&answer, start + VELTO_PROCESSORS_RECHECK_MS));
        ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
        EXPECT_TRUE(velto_processors_several(&answer, start + 2 * VELTO_PROCESSORS_RECHECK_MS))
            << "a thread given its processors back may spin again";
    });
    moved.join();
}

} // namespace
