// The tunnel client tool's files as it finds them in its home directory: the
// first byte says which (even: the state file with the bookmarks, odd: the
// configuration file), the rest is its text. Bookmarks that load must save
// and load back unchanged.

#include <bookmarks.h>
#include <client_files.h>
#include <home_dir.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// A home directory of its own under the temporary folder, removed at exit; a
// plain array, so it is still there when the exit handler runs.
char gHome[4096];

void removeHome()
{
    std::error_code ec;
    std::filesystem::remove_all(gHome, ec);
}

std::string home()
{
    if (gHome[0] == '\0') {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-fuzz-home-XXXXXX").string();
        if (pattern.size() >= sizeof(gHome)) {
            abort();
        }
        memcpy(gHome, pattern.c_str(), pattern.size() + 1);
        if (mkdtemp(gHome) == nullptr) {
            abort();
        }
        std::atexit(&removeHome);
    }
    return gHome;
}

std::vector<Bookmark> bookmarks()
{
    std::vector<Bookmark> all;
    for (unsigned int i = 0;; i++) {
        std::optional<Bookmark> bookmark = getBookmark(i);
        if (!bookmark) {
            return all;
        }
        all.push_back(*bookmark);
    }
}

bool same(const Bookmark& a, const Bookmark& b)
{
    return a.index == b.index && a.deviceId == b.deviceId && a.productId == b.productId &&
           a.deviceFingerprint == b.deviceFingerprint && a.sct == b.sct && a.directCandidate == b.directCandidate;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The tool's complaints about bad files go nowhere here.
    static std::streambuf* quiet = std::cerr.rdbuf(nullptr);
    (void)quiet;
    // Each input starts from empty folders (a bad file is moved aside, not removed).
    static const bool made = makeHomeDirectories(home());
    if (!made) {
        abort();
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
        if (entry.is_regular_file()) {
            std::filesystem::remove(entry.path());
        }
    }
    setFilePaths(home());
    bool config = data[0] & 1;
    {
        std::ofstream out(config ? configFilePath() : stateFilePath(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 1), (std::streamsize)(size - 1));
    }
    if (config) {
        (void)readServerUrl();
        return 0;
    }
    loadState();
    std::vector<Bookmark> loaded = bookmarks();
    if (loaded.empty()) {
        return 0;
    }
    if (!saveState()) {
        abort();
    }
    loadState();
    std::vector<Bookmark> reloaded = bookmarks();
    if (reloaded.size() != loaded.size()) {
        abort();
    }
    for (size_t i = 0; i < loaded.size(); i++) {
        if (!same(loaded[i], reloaded[i])) {
            abort();
        }
    }
    return 0;
}
