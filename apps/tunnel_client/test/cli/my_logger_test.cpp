/*
 * Checks the tunnel client's log output as the user sees it: the time stamp, the layout of a line,
 * the escaping of control characters and the choice of which records are printed. The stamp is
 * tested with fixed times, while the other tests capture stdout around one log call and compare
 * the text.
 */
#include "my_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <cctype>

namespace {

TEST(MyLogger, TimestampIsLocalTimeWithZeroPaddedMilliseconds)
{
    // The stamp is in local time, so the zone is fixed to make the expected texts hold on any
    // machine. The setting stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Row {
        long long millisSinceEpoch;
        const char* text;
    };
    // 09:05:07.042, a whole second, the last millisecond of a day.
    for (Row row : {Row{32707042, "09:05:07.042"}, Row{32707000, "09:05:07.000"}, Row{86399999, "23:59:59.999"}}) {
        std::chrono::system_clock::time_point when{std::chrono::milliseconds(row.millisSinceEpoch)};
        EXPECT_EQ(logTimestamp(when), row.text);
    }
}

TEST(MyLogger, OneLinePerRecordWithDeviceTextEscaped)
{
    testing::internal::CaptureStdout();
    MyLogger("warn").log(velto::client::LogMessage("name \x1b]0;owned\x07", "warn"));
    std::string line = testing::internal::GetCapturedStdout();
    // A 0 stands for any digit and the other characters for themselves, as the real time is not
    // known.
    const std::string shape = "00:00:00.000";
    // Must be fatal, because the loop below indexes the line up to the shape's length.
    ASSERT_GT(line.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0') {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
        } else {
            EXPECT_EQ(line[i], shape[i]) << line;
        }
    }
    EXPECT_EQ(line.substr(shape.size()), " [warn] - name \\e]0;owned\\x07\n");
}

// At the default level the library is asked for warnings, and only the UDP
// tunnels' reach the user beside the errors; any other level prints what it
// asked for.
TEST(MyLogger, TheDefaultLevelShowsTheTunnelsWarnings)
{
    EXPECT_EQ(MyLogger::libraryLevel("error"), "warn");
    EXPECT_EQ(MyLogger::libraryLevel("info"), "info");
    struct Row {
        const char* level;
        const char* severity;
        const char* module;
        bool printed;
    };
    // The first two rows differ only in the module, and the second and fourth only in the level.
    for (Row row : {Row{"error", "warn", "tunnel", true}, Row{"error", "warn", "connection", false},
                    Row{"error", "error", "connection", true}, Row{"warn", "warn", "connection", true},
                    Row{"info", "info", "tunnel", true}}) {
        testing::internal::CaptureStdout();
        MyLogger(row.level).log(velto::client::LogMessage("text", row.severity, row.module));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(!out.empty(), row.printed) << row.level << " " << row.severity << " " << row.module;
    }
}

} // namespace
