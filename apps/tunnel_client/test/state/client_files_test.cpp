#include "client_files.h"
#include "fake_client.h"
#include "temp_home.h"

#include <sys/stat.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using ClientFilesTest = TempHome;

TEST_F(ClientFilesTest, ServerUrlFromEachConfigurationShape)
{
    struct Row {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::string url;
        bool setAside;
    };
    const std::vector<Row> rows = {
        {"url", R"({"ServerUrl": "https://127.0.0.1:1"})", "https://127.0.0.1:1", false},
        {"url is a number", R"({"ServerUrl": 5})", "", false},
        {"no url", "{}", "", false},
        {"not an object", R"(["https://127.0.0.1:1"])", "", false},
        {"missing file is created", std::nullopt, "", false},
        {"not json", R"({"ServerUrl": )", "", true},
        {"empty file", "", "", true},
        {"text after the value", R"({"ServerUrl": "https://127.0.0.1:1"} x)", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = configFilePath();
        resetFile(path, row.content);

        CaptureStderr();
        std::optional<std::string> url = readServerUrl();
        std::string err = GetCapturedStderr();

        ASSERT_TRUE(url);
        EXPECT_EQ(*url, row.url);
        if (row.setAside) {
            expectSetAside(path, *row.content, err);
            EXPECT_EQ(readText(path), "{}");
        } else {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(asideFiles(path).empty());
            EXPECT_EQ(readText(path), row.content.value_or("{}"));
        }
    }
}

TEST_F(ClientFilesTest, ConfigurationThatCannotBeCreatedGivesNone)
{
    std::filesystem::remove_all(home + "/config");
    CaptureStderr();
    EXPECT_FALSE(readServerUrl());
    EXPECT_EQ(GetCapturedStderr(), "The client configuration file " + configFilePath() +
                                       " does not exist and could not be generated. \n");
}

TEST_F(ClientFilesTest, KeyIsCreatedOnceAndOnlyForItsOwner)
{
    auto context = std::make_shared<fake::Context>();
    // Even with a umask that lets everything through, the key is never
    // readable by others, not even for a moment.
    mode_t old = umask(0);
    std::string key;
    bool loaded = loadPrivateKey(context, key);
    umask(old);

    ASSERT_TRUE(loaded);
    EXPECT_EQ(key, context->privateKey);
    struct stat st {};
    ASSERT_EQ(stat(keyFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string again;
    ASSERT_TRUE(loadPrivateKey(context, again));
    EXPECT_EQ(again, key);
    EXPECT_EQ(context->keysCreated, 1);
}

TEST_F(ClientFilesTest, KeyThatCannotBeWrittenIsReported)
{
    std::filesystem::remove_all(home + "/keys");
    auto context = std::make_shared<fake::Context>();
    std::string key;
    CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(loadPrivateKey(context, key));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(),
              "The private key file " + keyFilePath() + " does not exist and could not be generated. \n");
    EXPECT_EQ(out, "Could not open file stream to " + keyFilePath() + ".tmp\n");
}

} // namespace
