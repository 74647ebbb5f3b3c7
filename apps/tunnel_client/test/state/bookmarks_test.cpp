/*
 * Checks the bookmark list kept in memory and the JSON state file behind it, including what
 * happens to files that cannot be used. The tests go through free functions that share one list:
 * loadState fills it from the file, addBookmark and deleteBookmark change it, and saveState writes
 * it out. Several expectations, such as the first added device getting index 0, need a test to
 * begin with an empty list. Calling loadState again within a test stands for the next run of the
 * program.
 */
#include "bookmarks.h"
#include "file_aside.h"
#include "temp_home.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <sys/stat.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Start of the warning; the path and the rest of the sentence are added where it is compared.
const char* const kImportant = "IMPORTANT: Your state file (";

// Leaving out Sct gives an entry that is valid JSON but lacks a field the loader insists on.
std::string bookmarkJson(const std::string& id, bool withSct = true)
{
    nlohmann::json item = {{"DeviceFingerprint", "fp-" + id}, {"DeviceId", "de-" + id}, {"ProductId", "pr-" + id}};
    if (withSct) {
        item["Sct"] = "sct-" + id;
    }
    return item.dump();
}

// Joins the items as raw text, so a test can also put in something that is not an object: the item
// 7 after one bookmark gives an array of an object and a number.
std::string stateWith(const std::vector<std::string>& items)
{
    std::string text = R"({"devices": [)";
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i ? "," : "") + items[i];
    }
    return text + "]}";
}

// The index is not set here; addBookmark writes it into the object it is given.
Bookmark makeBookmark(const std::string& id, const std::string& direct = "")
{
    Bookmark b;
    b.deviceId = "de-" + id;
    b.productId = "pr-" + id;
    b.deviceFingerprint = "fp-" + id;
    b.sct = "sct-" + id;
    b.directCandidate = direct;
    return b;
}

// Counts upwards from 0 to the first index without a bookmark. A gap would end the count early, so
// after a deletion the state is loaded again before counting.
size_t bookmarkCount()
{
    size_t n = 0;
    while (getBookmark(static_cast<unsigned>(n))) {
        ++n;
    }
    return n;
}

using StateFileTest = TempHome;

// What a state file of each shape loads as. A file that cannot be used is
// reported and kept aside, so that the next save does not destroy it.
TEST_F(StateFileTest, LoadsOrSetsAsideEachShape)
{
    struct Row {
        const char* name;
        std::optional<std::string> content;  // none: no file
        size_t bookmarks;
        bool setAside;
    };
    // Loading is all or nothing: one bad entry among three leaves no bookmarks, not two. Empty or
    // null content is an ordinary empty state and stays in place. Reading ends with the first JSON
    // value, so trailing text does no harm.
    const std::vector<Row> rows = {
        {"missing", std::nullopt, 0, false},
        {"empty", "", 0, false},
        {"whitespace", " \n", 0, false},
        {"empty object", "{}", 0, false},
        {"null devices", R"({"devices": null})", 0, false},
        {"no devices", R"({"devices": []})", 0, false},
        {"two devices", stateWith({bookmarkJson("a"), bookmarkJson("b")}), 2, false},
        {"text after the value is not read", stateWith({bookmarkJson("a")}) + " trailing", 1, false},
        {"array", "[]", 0, true},
        {"array of strings", R"(["a", "b"])", 0, true},
        {"not json", R"({"devices": [)", 0, true},
        {"devices is a number", R"({"devices": 5})", 0, true},
        {"second of three lacks Sct", stateWith({bookmarkJson("a"), bookmarkJson("b", false), bookmarkJson("c")}),
         0, true},
        {"element is not an object", stateWith({bookmarkJson("a"), "7"}), 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = stateFilePath();
        resetFile(path, row.content);

        CaptureStderr();
        loadState();
        std::string err = GetCapturedStderr();

        // The row with one device follows the row with two, so a load that added to the list
        // instead of replacing it would be noticed.
        EXPECT_EQ(bookmarkCount(), row.bookmarks);
        if (row.setAside) {
            // Searched for rather than compared whole, because the same output is also handed to
            // expectSetAside.
            EXPECT_NE(err.find(kImportant + path + ") seems to be incorrect.\n"
                                              "As a result no paired devices were loaded from it.\n"),
                      std::string::npos)
                << err;
            expectSetAside(path, *row.content, err);
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(asideFiles(path).empty());
        }
    }
}

// A FIFO or a directory in place of the state file is refused at once: not
// waited on, not set aside, not replaced.
TEST_F(StateFileTest, RefusesAStateFileThatIsNotARegularFile)
{
    const std::string path = stateFilePath();
    for (const char* kind : {"fifo", "directory"}) {
        SCOPED_TRACE(kind);
        resetFile(path, std::nullopt);
        if (std::string(kind) == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer appears, and there is none
            // here, so a loader that opened it that way would hang instead of failing.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(path));
        }
        CaptureStderr();
        EXPECT_FALSE(loadState());
        EXPECT_EQ(GetCapturedStderr(), "The state file " + path + " is not a regular file.\n");
        EXPECT_EQ(bookmarkCount(), 0u);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_TRUE(asideFiles(path).empty());
        // Clears the path for the next kind; remove also takes a directory as long as it is empty.
        std::filesystem::remove(path);
    }
}

TEST_F(StateFileTest, SaveWritesTheFileFormatAndLoadsBack)
{
    Bookmark relayOnly = makeBookmark("a");
    Bookmark direct = makeBookmark("b", "192.0.2.20");
    addBookmark(relayOnly);
    addBookmark(direct);
    ASSERT_TRUE(saveState());

    // The whole text is compared, so indentation and the alphabetical order of the keys count too.
    // DirectCandidate is left out when it is empty, as for the first device.
    const std::string expected = R"({
  "devices": [
    {
      "DeviceFingerprint": "fp-a",
      "DeviceId": "de-a",
      "ProductId": "pr-a",
      "Sct": "sct-a"
    },
    {
      "DeviceFingerprint": "fp-b",
      "DeviceId": "de-b",
      "DirectCandidate": "192.0.2.20",
      "ProductId": "pr-b",
      "Sct": "sct-b"
    }
  ]
})";
    EXPECT_EQ(readText(stateFilePath()), expected);

    // The connect tokens must not be readable by other users.
    struct stat st {};
    ASSERT_EQ(stat(stateFilePath().c_str(), &st), 0);
    // The mask 077 covers the permission bits of group and others: mode 0600 gives 0, while 0644
    // would give 044 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);

    loadState();
    std::optional<Bookmark> first = getBookmark(0);
    std::optional<Bookmark> second = getBookmark(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->directCandidate, "");
    EXPECT_EQ(first->sct, "sct-a");
    EXPECT_EQ(second->directCandidate, "192.0.2.20");
    EXPECT_EQ(second->deviceFingerprint, "fp-b");
    EXPECT_EQ(second->index, 1);
}

// A wrong type in this optional field costs only the field, whereas an entry without Sct makes the
// whole file unusable.
TEST_F(StateFileTest, DirectCandidateThatIsNotTextReadsAsEmpty)
{
    nlohmann::json item = nlohmann::json::parse(bookmarkJson("a"));
    item["DirectCandidate"] = 5;
    writeText(stateFilePath(), stateWith({item.dump()}));
    loadState();
    std::optional<Bookmark> b = getBookmark(0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->directCandidate, "");
}

TEST_F(StateFileTest, DeletingMovesLaterBookmarksDownInTheNextRun)
{
    writeText(stateFilePath(), stateWith({bookmarkJson("a"), bookmarkJson("b"), bookmarkJson("c")}));
    loadState();

    CaptureStderr();
    EXPECT_FALSE(deleteBookmark(7));
    EXPECT_EQ(GetCapturedStderr(), "The bookmark 7 does not exist\n");

    // There is no saveState call before the reload, so the two remaining entries show that
    // deleteBookmark writes the file itself. After the reload "c" has moved from index 2 to 1.
    ASSERT_TRUE(deleteBookmark(1));
    loadState();
    ASSERT_EQ(bookmarkCount(), 2u);
    EXPECT_EQ(getBookmark(0)->deviceId, "de-a");
    EXPECT_EQ(getBookmark(1)->deviceId, "de-c");
    EXPECT_EQ(getBookmark(1)->index, 1);
}

TEST_F(StateFileTest, GetBookmarkRefusesIndicesOutOfRange)
{
    writeText(stateFilePath(), stateWith({bookmarkJson("a"), bookmarkJson("b")}));
    loadState();
    struct Row {
        unsigned int index;
        bool found;
    };
    // Index 2 is the first one past the end. UINT_MAX becomes -1 when converted to int, so a
    // bounds check on a signed value could let it through, while INT_MAX stays a large positive
    // number.
    for (Row row : {Row{0, true}, Row{1, true}, Row{2, false}, Row{UINT_MAX, false}, Row{INT_MAX, false}}) {
        SCOPED_TRACE(row.index);
        std::optional<Bookmark> b = getBookmark(row.index);
        ASSERT_EQ(b.has_value(), row.found);
        if (b) {
            EXPECT_EQ(b->index, static_cast<int>(row.index));
        }
    }
}

// Product id and device id together identify a device. A match is overwritten in place, so the
// numbers users see stay the same, and the old fingerprint no longer finds anything. Without a
// match the bookmark gets the next index, here 2.
TEST_F(StateFileTest, AddReplacesTheSameDeviceAndKeepsItsIndex)
{
    Bookmark a = makeBookmark("a");
    Bookmark b = makeBookmark("b");
    addBookmark(a);
    addBookmark(b);
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(b.index, 1);

    // Paired again: same product and device, new key and token.
    Bookmark again = makeBookmark("a");
    again.deviceFingerprint = "fp-new";
    again.sct = "sct-new";
    addBookmark(again);
    EXPECT_EQ(again.index, 0);
    EXPECT_EQ(bookmarkCount(), 2u);
    EXPECT_EQ(getBookmark(0)->sct, "sct-new");
    EXPECT_EQ(findBookmark("fp-new")->index, 0);
    EXPECT_FALSE(findBookmark("fp-a"));

    // Same device id under another product is another device.
    Bookmark other = makeBookmark("a");
    other.productId = "pr-other";
    addBookmark(other);
    EXPECT_EQ(other.index, 2);
}

TEST_F(StateFileTest, AddAfterDeleteInTheSameRunOverwritesNothing)
{
    Bookmark a = makeBookmark("a"), b = makeBookmark("b"), c = makeBookmark("c");
    addBookmark(a);
    addBookmark(b);
    addBookmark(c);
    // Two bookmarks are left after this. If "c" still sits at index 2, a new index taken from the
    // count would also be 2 and overwrite it. The test therefore looks up by fingerprint and
    // leaves the index of "d" open.
    ASSERT_TRUE(deleteBookmark(0));
    Bookmark d = makeBookmark("d");
    addBookmark(d);
    EXPECT_TRUE(findBookmark("fp-c"));
    EXPECT_TRUE(findBookmark("fp-d"));
}

TEST_F(StateFileTest, ListingShowsEachDeviceWithItsNumber)
{
    CaptureStdout();
    listBookmarks();
    EXPECT_EQ(GetCapturedStdout(), "No bookmarked devices were found. Maybe you should pair with a few devices?\n");

    Bookmark a = makeBookmark("a");
    Bookmark odd = makeBookmark("b");
    // The listing must show the escape character as visible text, or printing a stored id could
    // clear the user's terminal.
    odd.deviceId = "de-\x1b[2J";  // a terminal escape stored from a device
    addBookmark(a);
    addBookmark(odd);
    CaptureStdout();
    listBookmarks();
    EXPECT_EQ(GetCapturedStdout(),
              "The following devices are saved in your bookmarks:\n"
              "[0] ProductId: pr-a DeviceId: de-a\n"
              "[1] ProductId: pr-b DeviceId: de-\\e[2J\n");
    // Works on the local object because addBookmark has set its index to 0.
    EXPECT_EQ(describeBookmark(a), "[0] pr-a.de-a");
}

TEST_F(StateFileTest, SettingAsideNeverReplacesAnEarlierAsideFile)
{
    const std::string path = stateFilePath();
    writeText(path, "first");
    std::optional<std::string> one = moveFileAside(path);
    writeText(path, "second");
    // The second move follows at once, so a name built from a coarse clock alone would clash with
    // the first and lose its content.
    std::optional<std::string> two = moveFileAside(path);
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(readText(*one), "first");
    EXPECT_EQ(readText(*two), "second");
    EXPECT_FALSE(moveFileAside(path)) << "nothing left to move";
}

} // namespace
