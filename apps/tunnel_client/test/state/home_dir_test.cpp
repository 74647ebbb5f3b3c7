#include "home_dir.h"

#include <testing/scoped_environment.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(HomeDir, FilePathsUseForwardSlashesAndOneSeparator)
{
    struct Row {
        std::string home;
        std::string prefix;
    };
    const std::vector<Row> rows = {
        {"/srv/tc", "/srv/tc/"},
        {"/srv/tc/", "/srv/tc/"},
        {"C:\\data\\tc", "C:/data/tc/"},
        {"C:\\data\\tc\\", "C:/data/tc/"},
        {".", "./"},
        {"/", "/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.home);
        setFilePaths(row.home);
        EXPECT_EQ(configFilePath(), row.prefix + "config/tcp_tunnel_client_config.json");
        EXPECT_EQ(stateFilePath(), row.prefix + "state/tcp_tunnel_client_state.json");
        EXPECT_EQ(keyFilePath(), row.prefix + "keys/client.key");
    }
}

using Environment = velto_test::ScopedEnvironment;

TEST(HomeDir, DefaultFollowsTheApplicationDataFolder)
{
    struct Row {
        const char* name;
        std::optional<std::string> appData, xdg, home;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"APPDATA wins", "C:\\Users\\u\\AppData\\Roaming", "/x", "/h", "C:\\Users\\u\\AppData\\Roaming/velto/rimo"},
        {"XDG without APPDATA", std::nullopt, "/x", "/h", "/x/velto/rimo"},
        {"relative XDG is ignored", std::nullopt, "rel", "/h", "/h/.config/velto/rimo"},
        {"HOME only", std::nullopt, std::nullopt, "/h", "/h/.config/velto/rimo"},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, "."},
        {"empty APPDATA is not set", "", std::nullopt, std::nullopt, "."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Environment env({{"APPDATA", row.appData}, {"XDG_CONFIG_HOME", row.xdg}, {"HOME", row.home}});
        EXPECT_EQ(defaultHomeDir(), row.expected);
    }
}

TEST(HomeDir, MakeHomeDirectoriesBuildsTheTree)
{
    char pattern[] = "/tmp/tunnel_client_home_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path base = pattern;

    {
        Environment env({{"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
        EXPECT_FALSE(makeHomeDirectories(""));
    }
    {
        Environment env({{"APPDATA", base.string()}});
        EXPECT_TRUE(makeHomeDirectories(""));
        for (const char* sub : {"config", "state", "keys"}) {
            EXPECT_TRUE(std::filesystem::is_directory(base / "velto" / "rimo" / sub)) << sub;
        }
    }
    // An explicit home is created one level deep; an existing one is fine.
    EXPECT_TRUE(makeHomeDirectories((base / "given").string()));
    EXPECT_TRUE(makeHomeDirectories((base / "given").string()));
    EXPECT_TRUE(std::filesystem::is_directory(base / "given" / "keys"));
    auto keysMode = std::filesystem::status(base / "given" / "keys").permissions();
    EXPECT_EQ(keysMode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    std::filesystem::remove_all(base);
}

} // namespace
