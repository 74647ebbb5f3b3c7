// A fresh home directory per test, with the tool's paths pointed at it.
#pragma once

#include "bookmarks.h"
#include "home_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

class TempHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tunnel_client_state_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        ASSERT_TRUE(makeHomeDirectories(home));
        initializeState(home);
    }

    void TearDown() override { std::filesystem::remove_all(home); }

    static void writeText(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string readText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Files next to `path` whose names start with its name and ".corrupt-".
    static std::vector<std::string> asideFiles(const std::string& path)
    {
        std::filesystem::path p(path);
        std::string prefix = p.filename().string() + ".corrupt-";
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    // Starts a table row afresh: the file holds `content` (none: no file)
    // and nothing has been set aside yet.
    static void resetFile(const std::string& path, const std::optional<std::string>& content)
    {
        std::filesystem::remove(path);
        for (const std::string& old : asideFiles(path)) {
            std::filesystem::remove(old);
        }
        if (content) {
            writeText(path, *content);
        }
    }

    // The file was renamed aside with its text intact, and the message names
    // both places.
    static void expectSetAside(const std::string& path, const std::string& content, const std::string& err)
    {
        std::vector<std::string> aside = asideFiles(path);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readText(aside[0]), content);
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find(aside[0]), std::string::npos) << err;
    }

    std::string home;
};
