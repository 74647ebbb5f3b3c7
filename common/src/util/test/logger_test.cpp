/*
 * Runs the logging helpers against a CaptureLogger and reads back the records it kept. Trackers
 * report objects as they come and go, the C-style print call passes through an adapter that picks
 * the severity, and a lookup turns severity numbers into text. The adapter test clears the capture
 * before each print, because it then expects exactly one record, or none.
 */
#include <util/common_log_adapter.hpp>
#include <util/object_tracker.hpp>
#include <util/test/capture_logger.hpp>

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

TEST(ObjectTracker, CountsLiveObjectsPerClassAndLogsAtTrace)
{
    auto logger = std::make_shared<testing::CaptureLogger>(log::TRACE);
    {
        // Two trackers share a class name, so A counts 2 and C counts 1 until the inner scope
        // destroys all three.
        util::ObjectTracker a(logger, "velto::test::A");
        util::ObjectTracker b(logger, "velto::test::A");
        util::ObjectTracker c(logger, "velto::test::C");
        auto live = logger->getLiveObjects();
        EXPECT_EQ(live["velto::test::A"], 2);
        EXPECT_EQ(live["velto::test::C"], 1);
    }
    EXPECT_TRUE(logger->getLiveObjects().empty()) << "classes at 0 leave the report";
    auto created = logger->matching("Object created velto::test::A");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].module, "object_tracker");
    EXPECT_EQ(created[0].severity, log::TRACE);
    EXPECT_EQ(logger->matching("Object destroyed velto::test::C").size(), 1u);

    auto quiet = std::make_shared<testing::CaptureLogger>(log::INFO);
    { util::ObjectTracker d(quiet, "velto::test::D"); }
    EXPECT_TRUE(quiet->records().empty());
    util::ObjectTracker none(nullptr, "velto::test::E"); // a tracker without a logger is allowed
}

TEST(SeverityText, KnownAndUnknown)
{
    EXPECT_STREQ(log::severityText(0), "error");
    EXPECT_STREQ(log::severityText(4), "trace");
    // 5 and -1 lie just past either end of 0 to 4. The result there is an empty string and not
    // null, which EXPECT_STREQ tells apart.
    EXPECT_STREQ(log::severityText(5), "");
    EXPECT_STREQ(log::severityText(-1), "");
}

TEST(CommonLogAdapter, MapsLevelsAndCutsLongMessages)
{
    auto logger = std::make_shared<testing::CaptureLogger>(log::TRACE);
    log::CommonLogAdapter adapter(logger);
    struct Case {
        int level;
        // 1, 2, 4 and 8 each have a severity; 16 and 3 (1 and 2 combined) match none of them and
        // come out as ERROR.
        int severity;
    } cases[] = {{1, log::ERROR}, {2, log::WARN}, {4, log::INFO}, {8, log::TRACE}, {16, log::ERROR}, {3, log::ERROR}};
    for (auto c : cases) {
        logger->clear();
        velto_common_log_print(adapter.record(), c.level, "stream", "engine.c", 12, "n=%d", c.level);
        ASSERT_EQ(logger->records().size(), 1u) << c.level;
        auto r = logger->records()[0];
        EXPECT_EQ(r.severity, c.severity) << c.level;
        EXPECT_EQ(r.module, "stream");
        EXPECT_EQ(r.file, "engine.c");
        EXPECT_EQ(r.line, 12);
        EXPECT_EQ(r.message, "n=" + std::to_string(c.level));
    }
    logger->clear();
    std::string longText(3000, 'x');
    velto_common_log_print(adapter.record(), 1, "stream", "f", 1, "%s", longText.c_str());
    ASSERT_EQ(logger->records().size(), 1u);
    // The 3000 characters arrive as one record cut to 2047, not split over several.
    EXPECT_EQ(logger->records()[0].message.size(), 2047u);

    logger->clear();
    // The level is raised after the adapter was built and still takes effect: level 8 maps to
    // TRACE, which INFO leaves out.
    logger->setLevel(log::INFO);
    velto_common_log_print(adapter.record(), 8, "stream", "f", 1, "hidden");
    EXPECT_TRUE(logger->records().empty());
}

} // namespace
} // namespace velto
