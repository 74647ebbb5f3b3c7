// The program's file writes: whole files with private modes, replaced in one
// step, and failures that leave nothing behind.

#include <common/file_ops.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A new temporary directory for one test, removed with its contents when the object goes out of
// scope, which also happens when an ASSERT leaves the test early.
struct Folder {
    std::string path;
    Folder()
    {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char templ[] = "/tmp/file_ops_test_XXXXXX";
        path = mkdtemp(templ);
    }
    ~Folder() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }
    // Hidden entries are included, so a leftover temporary file shows up whatever its name.
    // readdir promises no order; a caller expecting several names has to sort them.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        DIR* dir = opendir(path.c_str());
        while (dirent* e = readdir(dir)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
                out.push_back(n);
            }
        }
        closedir(dir);
        return out;
    }
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FileOps, WritesReplaceWholeFilesAndFailuresLeaveNothing)
{
    file_ops ops;
    file_ops_init_posix(&ops);
    Folder folder;
    std::string file = folder.path + "/state.json";

    ASSERT_EQ(ops.write(nullptr, file.c_str(), "first", 5), FILE_OPS_OK);
    // The second write meets an existing file, so this covers replacement and not just creation.
    // The texts differ in length, 5 and 7 bytes, which lets the size check below tell them apart.
    ASSERT_EQ(ops.write(nullptr, file.c_str(), "second!", 7), FILE_OPS_OK);
    EXPECT_EQ(read(file), "second!");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"state.json"}) << "no temporary file stays";
    size_t size = 0;
    EXPECT_EQ(ops.size(nullptr, file.c_str(), &size), FILE_OPS_OK);
    EXPECT_EQ(size, 7u);

    // A file that cannot be replaced keeps what it had, and no temporary
    // file is left beside it.
    std::string dir = folder.path + "/taken";
    ASSERT_EQ(ops.mkdir(nullptr, dir.c_str()), FILE_OPS_OK);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Two ways to fail: the target is a directory, which a file cannot replace, and the parent
    // folder does not exist. The listing afterwards must show just the two names made on purpose.
    EXPECT_EQ(ops.write(nullptr, dir.c_str(), "x", 1), FILE_OPS_FAILED);
    EXPECT_EQ(ops.write(nullptr, (folder.path + "/missing/file").c_str(), "x", 1), FILE_OPS_FAILED);
    auto names = folder.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"state.json", "taken"}));

    EXPECT_EQ(ops.exists(nullptr, (folder.path + "/nothing").c_str()), FILE_OPS_NOT_FOUND);
    EXPECT_EQ(ops.size(nullptr, (folder.path + "/nothing").c_str(), &size), FILE_OPS_NOT_FOUND);
}

// Only regular files are measured and read: a directory would measure as
// 2^63 bytes, and the open of a FIFO nobody writes to would wait forever.
TEST(FileOps, OnlyRegularFilesAreMeasuredAndRead)
{
    file_ops ops;
    file_ops_init_posix(&ops);
    Folder folder;
    const std::string dir = folder.path + "/dir";
    const std::string fifo = folder.path + "/fifo";
    const std::string file = folder.path + "/file";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(ops.write(nullptr, file.c_str(), "text", 4), FILE_OPS_OK);
    char buffer[16];
    for (const std::string& path : {dir, fifo}) {
        size_t size = 0;
        size_t length = 0;
        // Existence is separate from being readable: both paths exist, yet size and read must
        // answer NOT_REGULAR.
        EXPECT_EQ(ops.exists(nullptr, path.c_str()), FILE_OPS_OK) << path;
        EXPECT_EQ(ops.size(nullptr, path.c_str(), &size), FILE_OPS_NOT_REGULAR) << path;
        EXPECT_EQ(ops.read(nullptr, path.c_str(), buffer, sizeof(buffer), &length), FILE_OPS_NOT_REGULAR) << path;
    }
    size_t length = 0;
    ASSERT_EQ(ops.read(nullptr, file.c_str(), buffer, sizeof(buffer), &length), FILE_OPS_OK);
    // The string is built from the reported length, so the test does not rely on read adding a
    // terminator to the buffer.
    EXPECT_EQ(std::string(buffer, length), "text");
}

} // namespace
