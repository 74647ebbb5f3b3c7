#include "file_io.h"
#include "temp_home.h"

#include <sys/stat.h>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using FileIoTest = TempHome;

TEST_F(FileIoTest, WriterReplacesAndLeavesNoTemporaryFile)
{
    const std::string path = home + "/file.json";
    ASSERT_TRUE(writeFileAtomically("old", path));
    ASSERT_TRUE(writeFileAtomically("new text", path));
    EXPECT_EQ(readText(path), "new text");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // A stale temporary file from an interrupted run is replaced.
    writeText(path + ".tmp", "stale stale stale");
    ASSERT_TRUE(writeFileAtomically("x", path));
    EXPECT_EQ(readText(path), "x");
}

// A failing rename must leave the target as it was: the writer must not
// remove it first. An empty directory is something a remove would take away.
TEST_F(FileIoTest, FailedRenameKeepsTargetAndNewTextInTemporary)
{
    const std::string path = home + "/target";
    std::filesystem::create_directory(path);
    CaptureStdout();
    EXPECT_FALSE(writeFileAtomically("new", path));
    EXPECT_EQ(GetCapturedStdout(), "Could not replace file " + path + " with " + path + ".tmp\n");
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(readText(path + ".tmp"), "new");
}

TEST_F(FileIoTest, TemporaryThatCannotBeCreatedLeavesOldFileIntact)
{
    const std::string path = home + "/file.json";
    writeText(path, "old");
    std::filesystem::create_directories(path + ".tmp/blocked");
    CaptureStdout();
    EXPECT_FALSE(writeFileAtomically("new", path));
    EXPECT_EQ(GetCapturedStdout(), "Could not open file stream to " + path + ".tmp\n");
    EXPECT_EQ(readText(path), "old");
}

TEST_F(FileIoTest, ReaderReportsWhatItCannotRead)
{
    struct Row {
        const char* name;
        std::string path;
        std::string message;  // empty: reads
    };
    writeText(home + "/three", std::string("a\0b", 3));
    // Nobody ever writes to the FIFO: a reader that opened it blocking would wait forever.
    ASSERT_EQ(mkfifo((home + "/fifo").c_str(), 0600), 0);
    const std::vector<Row> rows = {
        {"file with a zero byte", home + "/three", ""},
        {"missing", home + "/none", "Could not open input stream for file " + home + "/none\n"},
        {"directory", home + "/state",
         "Could not read input stream for file " + home + "/state: it is not a regular file\n"},
        {"FIFO", home + "/fifo", "Could not read input stream for file " + home + "/fifo: it is not a regular file\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = "untouched";
        CaptureStdout();
        bool ok = readFile(row.path, text);
        EXPECT_EQ(GetCapturedStdout(), row.message);
        EXPECT_EQ(ok, row.message.empty());
        if (ok) {
            EXPECT_EQ(text, std::string("a\0b", 3));
        }
    }
    EXPECT_TRUE(fileExists(home + "/three"));
    EXPECT_FALSE(fileExists(home + "/none"));
}

} // namespace
