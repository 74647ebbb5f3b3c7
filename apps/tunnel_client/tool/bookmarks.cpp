// PLACEHOLDER
#include "bookmarks.h"
void initializeState(const std::string&) {}
void loadState() {}
bool saveState() { return false; }
void listBookmarks() {}
bool deleteBookmark(unsigned int) { return false; }
std::optional<Bookmark> getBookmark(unsigned int) { return std::nullopt; }
std::optional<Bookmark> findBookmark(const std::string&) { return std::nullopt; }
void addBookmark(Bookmark&) {}
bool noBookmarks() { return true; }
std::string describeBookmark(const Bookmark&) { return {}; }
