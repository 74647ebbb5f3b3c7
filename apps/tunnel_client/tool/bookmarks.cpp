/*
 * Keeps the bookmarks of paired devices in one map in memory and mirrors it in a JSON state file.
 * initializeState has to come first, as it sets the path that loading and saving use. After that,
 * lookups and listings read only the map. addBookmark changes the map alone, so its caller must
 * call saveState to keep the change, while deleteBookmark saves by itself. The map has no lock, so
 * these functions belong on one thread.
 */
#include "bookmarks.h"

#include "atomic_write.h"
#include "file_aside.h"
#include "file_io.h"
#include "home_dir.h"
#include "terminal_text.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

// Each key equals the index of its bookmark. Deleting leaves a gap that closes at the next load:
// keys 0, 1, 2 without 1 are saved in the order 0, 2 and come back as 0, 1.
std::map<int, Bookmark> gBookmarks;

// A required field that is missing or not a string throws, and loadState then rejects the whole
// file.
Bookmark bookmarkFromJson(const nlohmann::json& item)
{
    Bookmark bookmark;
    bookmark.deviceFingerprint = item.at("DeviceFingerprint").get<std::string>();
    bookmark.deviceId = item.at("DeviceId").get<std::string>();
    bookmark.productId = item.at("ProductId").get<std::string>();
    bookmark.sct = item.at("Sct").get<std::string>();
    // The direct candidate is optional, as saveState leaves it out when empty. A value of the
    // wrong type is treated like a missing one.
    try {
        bookmark.directCandidate = item.at("DirectCandidate").get<std::string>();
    } catch (std::exception&) {
        bookmark.directCandidate.clear();
    }
    return bookmark;
}

// True for an empty text as well.
bool onlyWhitespace(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The file is kept under another name so the next save cannot destroy the
// bookmarks it may still hold.
void setCorruptStateFileAside(const std::string& path)
{
    std::cerr << "IMPORTANT: Your state file (" << path << ") seems to be incorrect." << std::endl
              << "As a result no paired devices were loaded from it." << std::endl;
    // Holds the new name, or nothing if the rename failed. Either way loading carries on without
    // bookmarks.
    std::optional<std::string> aside = moveFileAside(path);
    if (aside) {
        std::cerr << "The state file " << path << " was renamed to " << *aside
                  << " so that it is not overwritten." << std::endl;
    } else {
        std::cerr << "The state file " << path << " could not be renamed aside; it will be replaced "
                  << "when a bookmark is saved." << std::endl;
    }
}

} // namespace

bool initializeState(const std::string& homeDir)
{
    setFilePaths(homeDir);
    return loadState();
}

// Returns false only when the path is not a regular file. A corrupt file is moved aside and still
// gives true, with no bookmarks.
bool loadState()
{
    // Cleared before anything can return, so no outcome leaves bookmarks from an earlier load
    // behind.
    gBookmarks.clear();
    const std::string path = stateFilePath();
    std::string text;
    ReadResult read = readRegularFile(path, text);
    if (read == ReadResult::NotRegular) {
        std::cerr << "The state file " << path << " is not a regular file." << std::endl;
        return false;
    }
    // A new or emptied file simply means no bookmarks yet.
    if (read != ReadResult::Ok || onlyWhitespace(text)) {
        return true;
    }

    try {
        // Only the first JSON value counts; what follows it is not read.
        nlohmann::json document;
        // Read through the stream operator because json::parse would treat text after the first
        // value as an error.
        std::istringstream stream(text);
        stream >> document;
        // A null document, like a missing or null device list below, is a valid state without
        // bookmarks and is not moved aside.
        if (document.is_null()) {
            return true;
        }
        if (!document.is_object()) {
            throw std::runtime_error("the state is not an object");
        }
        auto devices = document.find("devices");
        if (devices == document.end() || devices->is_null()) {
            return true;
        }
        if (!devices->is_array()) {
            throw std::runtime_error("the devices are not a list");
        }
        for (const nlohmann::json& item : *devices) {
            Bookmark bookmark = bookmarkFromJson(item);
            // The map started empty and grows by one each round, so the keys run 0, 1, 2 in file
            // order.
            int key = static_cast<int>(gBookmarks.size());
            bookmark.index = key;
            gBookmarks[key] = bookmark;
        }
    } catch (std::exception&) {
        // One bad entry discards them all, so the user notices at once
        // rather than after the next save has dropped the bad one.
        gBookmarks.clear();
        setCorruptStateFileAside(path);
    }
    return true;
}

bool saveState()
{
    // Explicitly an array, so that an empty map is written as [] and not as null.
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& [key, bookmark] : gBookmarks) {
        nlohmann::json item = {
            {"DeviceFingerprint", bookmark.deviceFingerprint},
            {"DeviceId", bookmark.deviceId},
            {"ProductId", bookmark.productId},
            {"Sct", bookmark.sct},
        };
        // Left out when empty, which loads back as empty. The index is not written at all, since
        // loading numbers the entries anew.
        if (!bookmark.directCandidate.empty()) {
            item["DirectCandidate"] = bookmark.directCandidate;
        }
        devices.push_back(item);
    }
    nlohmann::json document = {{"devices", devices}};
    // The connect tokens in it let anyone reach the devices remotely.
    return writeFileAtomically(document.dump(2), stateFilePath(), kPrivateFileMode);
}

void listBookmarks()
{
    if (gBookmarks.empty()) {
        std::cout << "No bookmarked devices were found. Maybe you should pair with a few devices?" << std::endl;
        return;
    }
    std::cout << "The following devices are saved in your bookmarks:" << std::endl;
    int counter = 0;
    for (const auto& [key, bookmark] : gBookmarks) {
        std::cout << "[" << counter << "] ProductId: " << printable(bookmark.productId)
                  << " DeviceId: " << printable(bookmark.deviceId) << std::endl;
        ++counter;
    }
}

bool deleteBookmark(unsigned int index)
{
    auto found = gBookmarks.find(static_cast<int>(index));
    if (found == gBookmarks.end()) {
        std::cerr << "The bookmark " << index << " does not exist" << std::endl;
        return false;
    }
    // The entry leaves memory before the file is written. If the save fails, the result is false
    // and the file still has the bookmark.
    gBookmarks.erase(found);
    return saveState();
}

std::optional<Bookmark> getBookmark(unsigned int index)
{
    // An index too large for int turns negative, such as 4294967295 into -1, and is refused below.
    int key = static_cast<int>(index);
    if (key < 0 || key >= static_cast<int>(gBookmarks.size())) {
        return std::nullopt;
    }
    auto found = gBookmarks.find(key);
    if (found == gBookmarks.end()) {
        return std::nullopt;
    }
    Bookmark bookmark = found->second;
    bookmark.index = key;
    return bookmark;
}

// Several entries may share a fingerprint, because addBookmark compares only device and product.
// The one with the lowest key is returned, as a copy.
std::optional<Bookmark> findBookmark(const std::string& fingerprint)
{
    for (const auto& [key, bookmark] : gBookmarks) {
        if (bookmark.deviceFingerprint == fingerprint) {
            Bookmark copy = bookmark;
            copy.index = key;
            return copy;
        }
    }
    return std::nullopt;
}

// Pairing again with a known device and product replaces that entry and keeps its key. Otherwise
// the key follows the last one: with keys 0 and 2 the count would give 2, which is taken, so 3 is
// used. The chosen key is also written to the caller's bookmark.
void addBookmark(Bookmark& bookmark)
{
    for (auto& [key, entry] : gBookmarks) {
        if (entry.deviceId == bookmark.deviceId && entry.productId == bookmark.productId) {
            bookmark.index = key;
            entry = bookmark;
            return;
        }
    }
    // After the last key rather than at the count, so that an entry deleted
    // earlier in the run cannot make the new one overwrite another.
    int key = gBookmarks.empty() ? 0 : gBookmarks.rbegin()->first + 1;
    bookmark.index = key;
    gBookmarks[key] = bookmark;
}

bool noBookmarks()
{
    return gBookmarks.empty();
}

// Index 3 with product pr-a and device de-b gives "[3] pr-a.de-b". The ids go through printable
// because the label is meant for a terminal.
std::string describeBookmark(const Bookmark& bookmark)
{
    // Appended piece by piece: g++ 12 warns falsely about a chain of
    // std::string additions starting with a literal.
    std::string label = "[";
    label += std::to_string(bookmark.index);
    label += "] ";
    label += printable(bookmark.productId);
    label += ".";
    label += printable(bookmark.deviceId);
    return label;
}
