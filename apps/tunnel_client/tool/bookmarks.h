// The bookmarks of paired devices: the table held during a run and the state
// file it is loaded from and saved to.
#pragma once

#include <optional>
#include <string>

struct Bookmark {
    int index = 0;
    std::string deviceId;
    std::string productId;
    std::string deviceFingerprint;
    std::string sct;
    std::string directCandidate;
};

// Sets the file paths under the home directory and loads the bookmarks;
// false, after a message, when the state file is not a regular file (the
// tool then ends rather than replace it).
bool initializeState(const std::string& homeDir);
bool loadState();
bool saveState();
void listBookmarks();
bool deleteBookmark(unsigned int index);
std::optional<Bookmark> getBookmark(unsigned int index);
std::optional<Bookmark> findBookmark(const std::string& fingerprint);
// Inserts or replaces (same product and device id) and sets bookmark.index.
void addBookmark(Bookmark& bookmark);
bool noBookmarks();
// "[index] productId.deviceId"
std::string describeBookmark(const Bookmark& bookmark);
