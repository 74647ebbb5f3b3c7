#include "connect_device.h"
#include "fake_client.h"
#include "temp_home.h"

#include <algorithm>
#include <functional>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const char* const kPublicKeyLine =
    "The public key of the device does not match the public key in the pairing. Repair the device with the client.";

Bookmark paired(const std::string& direct = "")
{
    Bookmark b;
    b.index = 0;
    b.productId = "pr-abc";
    b.deviceId = "de-xyz";
    b.deviceFingerprint = "aa11";
    b.sct = "sct-1";
    b.directCandidate = direct;
    return b;
}

bool contains(const std::vector<std::string>& calls, const std::string& call)
{
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

size_t position(const std::vector<std::string>& calls, const std::string& call)
{
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

bool sentRequest(const std::vector<std::string>& calls)
{
    return std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("request", 0) == 0; });
}

using ConnectDeviceTest = TempHome;

// Each row sets up the fake, connects, and checks the output and the calls.
// None of them reaches a usable connection: the fake answers GET /iam/me with
// 4.03, so even a matching device ends in the "not paired" message.
TEST_F(ConnectDeviceTest, ExplainsEveryWayAConnectEnds)
{
    struct Row {
        const char* name;
        Bookmark bookmark;
        bool waitForAttach;
        std::function<void(fake::Connection&)> setUp;
        std::vector<std::string> out;  // fragments of standard output
        std::vector<std::string> err;  // fragments of standard error
        std::function<void(const std::vector<std::string>&)> checkCalls;
    };
    const std::string timeoutText = velto_client_error_get_message(VELTO_CLIENT_EC_TIMEOUT);
    const std::string notFoundText = velto_client_error_get_message(VELTO_CLIENT_EC_NOT_FOUND);
    const std::vector<Row> rows = {
        {"direct candidate on the device's local port, before the connect", paired("192.0.2.20"), false,
         [](fake::Connection& c) { c.deviceFingerprint = "aa11"; },
         {"Connecting to device: pr-abc.de-xyz\n"},
         {"The client is not paired with device, do the pairing again\n"},
         [](const std::vector<std::string>& calls) {
             EXPECT_LT(position(calls, "enableDirectCandidates"), position(calls, "addDirectCandidate 192.0.2.20 5592"));
             EXPECT_LT(position(calls, "addDirectCandidate 192.0.2.20 5592"), position(calls, "endOfDirectCandidates"));
             EXPECT_LT(position(calls, "endOfDirectCandidates"), position(calls, "connect"));
             EXPECT_TRUE(contains(calls, "setApplicationName tunnel_client"));
             EXPECT_TRUE(contains(calls, "setApplicationVersion 1.0.0-HEAD.142+f1065dc"));
             EXPECT_TRUE(contains(calls, "setServerConnectToken sct-1"));
             EXPECT_FALSE(std::any_of(calls.begin(), calls.end(),
                                      [](const std::string& c) { return c.rfind("setServerUrl", 0) == 0; }))
                 << "an empty server URL leaves the library's default";
             for (const std::string& c : calls) {
                 if (c.rfind("request", 0) == 0) {
                     EXPECT_EQ(c, "request GET /iam/me");
                 }
             }
         }},
        {"no direct candidate, empty token still set", [] { Bookmark b = paired(); b.sct = ""; return b; }(), false,
         [](fake::Connection& c) { c.deviceFingerprint = "aa11"; }, {}, {},
         [](const std::vector<std::string>& calls) {
             EXPECT_FALSE(contains(calls, "enableDirectCandidates"));
             EXPECT_TRUE(contains(calls, "setServerConnectToken "));
         }},
        {"waiting for attach prints a dot per pending second", paired(), true,
         [](fake::Connection& c) {
             c.deviceFingerprint = "aa11";
             c.pendingPolls = 3;
         },
         {"Waiting for device to attach...\n"}, {},
         [](const std::vector<std::string>& calls) {
             EXPECT_LT(position(calls, R"(setOptions {"IgnoreDeviceNotAttached":true})"), position(calls, "connect"));
         }},
        {"no channels shows both channel results", paired(), false,
         [](fake::Connection& c) {
             c.connectCode = VELTO_CLIENT_EC_NO_CHANNELS;
             c.localChannelCode = VELTO_CLIENT_EC_TIMEOUT;
             c.remoteChannelCode = VELTO_CLIENT_EC_NOT_FOUND;
         },
         {},
         {"Not Connected.\n The Local status is: " + timeoutText + "\n The Remote status is: " + notFoundText + "\n"},
         [](const std::vector<std::string>& calls) { EXPECT_FALSE(sentRequest(calls)); }},
        {"other connect error", paired(), true,
         [](fake::Connection& c) {
             c.connectCode = VELTO_CLIENT_EC_TIMEOUT;
             c.pendingPolls = 1;
         },
         {"Waiting for device to attach."}, {"Connect failed " + timeoutText + "\n"},
         [](const std::vector<std::string>& calls) { EXPECT_FALSE(sentRequest(calls)); }},
        {"another key is refused before any request", paired(), false,
         [](fake::Connection& c) { c.deviceFingerprint = "bb22"; },
         {},
         {std::string(kPublicKeyLine) + "\n", "[0] pr-abc.de-xyz", "aa11", "bb22"},
         [](const std::vector<std::string>& calls) { EXPECT_FALSE(sentRequest(calls)); }},
        {"fingerprint not available", paired(), false,
         [](fake::Connection& c) { c.fingerprintThrows = true; },
         {}, {"Missing device fingerprint in state, pair with the device again\n"},
         [](const std::vector<std::string>& calls) { EXPECT_FALSE(sentRequest(calls)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto context = std::make_shared<fake::Context>();
        row.setUp(*context->connection);

        CaptureStdout();
        CaptureStderr();
        auto connection = connectDevice(context, row.bookmark, row.waitForAttach);
        std::string err = GetCapturedStderr();
        std::string out = GetCapturedStdout();

        EXPECT_EQ(connection, nullptr);
        for (const std::string& fragment : row.out) {
            EXPECT_NE(out.find(fragment), std::string::npos) << "missing \"" << fragment << "\" in\n" << out;
        }
        for (const std::string& fragment : row.err) {
            EXPECT_NE(err.find(fragment), std::string::npos) << "missing \"" << fragment << "\" in\n" << err;
        }
        row.checkCalls(context->connection->calls);
    }
}

TEST_F(ConnectDeviceTest, MismatchNamesTheExpectedFingerprintFirst)
{
    auto context = std::make_shared<fake::Context>();
    context->connection->deviceFingerprint = "bb22";
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(connectDevice(context, paired(), false), nullptr);
    GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind(kPublicKeyLine, 0), 0u) << err;
    EXPECT_LT(err.find("aa11"), err.find("bb22")) << err;
}

TEST_F(ConnectDeviceTest, MissingConfigurationStopsBeforeAnyConnection)
{
    std::filesystem::remove_all(home + "/config");
    auto context = std::make_shared<fake::Context>();
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(connectDevice(context, paired(), false), nullptr);
    GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("The example is missing the client configuration file (" + configFilePath() + ").\n"
                       "The client configuration file is a json file which can be\n"
                       "used to change the server URL used for remote connections.\n"
                       "In normal scenarios, the file should simply contain an\n"
                       "empty json document:{\n"
                       "}\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(context->connection->calls.empty());
}

TEST_F(ConnectDeviceTest, ServerUrlFromTheConfigurationIsSet)
{
    writeText(configFilePath(), R"({"ServerUrl": "https://127.0.0.1:1"})");
    auto context = std::make_shared<fake::Context>();
    context->connection->deviceFingerprint = "aa11";
    CaptureStderr();
    CaptureStdout();
    connectDevice(context, paired(), false);
    GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_TRUE(contains(context->connection->calls, "setServerUrl https://127.0.0.1:1"));
}

} // namespace
