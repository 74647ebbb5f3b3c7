// Where the device program keeps its files when no folder is given: the same
// place as the tunnel client, and which folders it makes on the way.

#include <common/home_dir.h>

#include <testing/scoped_environment.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// File operations that only remember the folders they were asked to make.
struct FolderLog {
    std::vector<std::string> made;
    // Value-initialised, so operations other than mkdir stay null and the tested code can call
    // nothing else through this table.
    file_ops ops{};

    FolderLog()
    {
        // The table points back at this object, so a FolderLog must not be copied or moved: the
        // copy would go on recording into the original.
        ops.userData = this;
        // A lambda without captures converts to a plain function pointer; the object is reached
        // through userData instead.
        ops.mkdir = [](void* userData, const char* path) {
            static_cast<FolderLog*>(userData)->made.emplace_back(path);
            return FILE_OPS_OK;
        };
    }
};

TEST(HomeDir, DefaultFollowsTheSameRuleAsTheTunnelClient)
{
    // An empty optional among the variables means unset, which differs from set to ""; in expected
    // it stands for a NULL result.
    struct Row {
        const char* name;
        const char* given;
        std::optional<std::string> appData, xdg, home;
        std::optional<std::string> expected;
        std::vector<std::string> made;
    };
    // The made column lists parents before children and leaves out the last folder: HOME=/h gives
    // the path /h/.config/velto/rimo, but only /h/.config and /h/.config/velto are made. A given
    // folder causes no mkdir at all.
    const std::vector<Row> rows = {
        {"the given folder wins", "/srv/device", "/a", "/x", "/h", "/srv/device", {}},
        {"a given relative folder is kept", "here", std::nullopt, std::nullopt, "/h", "here", {}},
        {"APPDATA before the rest", nullptr, "/a", "/x", "/h", "/a/velto/rimo", {"/a/velto"}},
        {"XDG_CONFIG_HOME without APPDATA", nullptr, std::nullopt, "/x", "/h", "/x/velto/rimo", {"/x", "/x/velto"}},
        {"a relative XDG_CONFIG_HOME is ignored", nullptr, std::nullopt, "x", "/h", "/h/.config/velto/rimo",
         {"/h/.config", "/h/.config/velto"}},
        {"an empty XDG_CONFIG_HOME is ignored", nullptr, std::nullopt, "", "/h", "/h/.config/velto/rimo",
         {"/h/.config", "/h/.config/velto"}},
        {"HOME alone", nullptr, std::nullopt, std::nullopt, "/h", "/h/.config/velto/rimo",
         {"/h/.config", "/h/.config/velto"}},
        {"an empty HOME tells nothing", nullptr, std::nullopt, std::nullopt, "", std::nullopt, {}},
        {"nothing known", nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        velto_test::ScopedEnvironment env({{"APPDATA", row.appData}, {"XDG_CONFIG_HOME", row.xdg}, {"HOME", row.home}});
        FolderLog folders;
        char* path = home_dir_path(&folders.ops, row.given);
        // NULL is turned into an empty optional first, because a std::string cannot be built from
        // a null pointer.
        EXPECT_EQ(path != nullptr ? std::optional<std::string>(path) : std::nullopt, row.expected);
        EXPECT_EQ(folders.made, row.made);
        free(path);
    }
}

} // namespace
