/*
 * Checks what listServices, printService and printDeviceInfo print and return, using a scripted
 * fake connection where requests are involved. A test fills connection.answers under keys made of
 * the method and path, runs the listing through list(), which captures both output streams, and
 * compares the text. The listing first asks for the array of ids and then for the details of one
 * id after another, so the recorded requests show how far it got. A path without a script answers
 * 4.04, which some tests rely on.
 */
#include "fake_connection.h"
#include "services.h"

#include <gtest/gtest.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

nlohmann::json service(const std::string& id, const std::string& type, const std::string& host, int port)
{
    return {{"Id", id}, {"Type", type}, {"Host", host}, {"Port", port}};
}

struct Listing {
    bool ok;
    std::string out;
    std::string err;
};

Listing list(fake::Connection& connection, bool udp)
{
    // The connection lives on the test's stack, so the deleter does nothing; a real delete here
    // would free a local variable. It also means that the pointer must not be kept beyond the
    // test.
    auto shared = std::shared_ptr<fake::Connection>(&connection, [](fake::Connection*) {});
    CaptureStdout();
    CaptureStderr();
    bool ok = listServices(shared, udp);
    return {ok, GetCapturedStdout(), GetCapturedStderr()};
}

TEST(ListServices, EmptyListPrintsOnlyTheHeading)
{
    fake::Connection connection;
    connection.answers["GET /tcp-tunnels/services"] = {fake::cbor(nlohmann::json::array())};
    auto result = list(connection, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, "Available services ...\n");
    EXPECT_EQ(result.err, "");
}

TEST(ListServices, ServiceAnswered404IsSkippedAndTheRestIsPrinted)
{
    fake::Connection connection;
    // The id "gone" has no detail script, so its request gets the default 4.04. It stands before
    // "ssh" to show that the listing carries on after the skip.
    connection.answers["GET /tcp-tunnels/services"] = {fake::cbor(nlohmann::json::array({"gone", "ssh"}))};
    connection.answers["GET /tcp-tunnels/services/ssh"] = {fake::cbor(service("ssh", "tcp", "127.0.0.1", 22))};
    auto result = list(connection, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, "Available services ...\n"
                          "Service: ssh        Type: tcp        Host: 127.0.0.1  Port: 22\n");
    EXPECT_EQ(connection.requestKeys(), (std::vector<std::string>{"GET /tcp-tunnels/services",
                                                                  "GET /tcp-tunnels/services/gone",
                                                                  "GET /tcp-tunnels/services/ssh"}));
}

// A detail that was answered but is malformed is treated more strictly than a 4.04: it ends the
// listing with an error. The heading is already on stdout by then, so it stays in the output.
TEST(ListServices, BadServiceDetailStopsTheListing)
{
    struct Case {
        const char* name;
        nlohmann::json firstDetail;
    } cases[] = {
        {"no Host", {{"Id", "a"}, {"Type", "tcp"}, {"Port", 1}}},
        {"Port is a text", {{"Id", "a"}, {"Type", "tcp"}, {"Host", "h"}, {"Port", "22"}}},
        {"not a map", nlohmann::json::array({1, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Connection connection;
        connection.answers["GET /tcp-tunnels/services"] = {fake::cbor(nlohmann::json::array({"a", "b"}))};
        connection.answers["GET /tcp-tunnels/services/a"] = {fake::cbor(c.firstDetail)};
        // The second service is valid, so a listing that wrongly carried on would print its line
        // and make a third request.
        connection.answers["GET /tcp-tunnels/services/b"] = {fake::cbor(service("b", "tcp", "h", 2))};
        auto result = list(connection, false);
        EXPECT_FALSE(result.ok);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The rest of the message is left open.
        EXPECT_EQ(result.err.rfind("Failed to get services: ", 0), 0u) << result.err;
        EXPECT_EQ(result.out, "Available services ...\n");
        EXPECT_EQ(connection.requests.size(), 2u) << "the listing goes no further";
    }
}

TEST(ListServices, ListElementThatIsNotATextFails)
{
    fake::Connection connection;
    connection.answers["GET /tcp-tunnels/services"] = {fake::cbor(nlohmann::json::array({42}))};
    auto result = list(connection, false);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.err.rfind("Failed to get services: ", 0), 0u);
}

// A macro rather than a constant, because adjacent string literals are joined at compile time and
// the table needs plain const char pointers.
#define UDP_HINT "If this is a UDP tunnel device, list its services with --experimental-udp --services\n"

TEST(ListServices, RefusedListGivesTheCouldNotGetText)
{
    struct Case {
        const char* name;
        fake::Answer answer;
        bool udp;
        const char* err;
    } cases[] = {
        // Without TCP tunnels a device answers 4.04 or 4.03: the hint names
        // the option that lists UDP tunnel services.
        {"403", fake::text(403, ""), false, "could not get list of services\n" UDP_HINT},
        {"404", fake::Answer{}, false, "could not get list of services\n" UDP_HINT},
        {"205 but not CBOR", fake::text(205, "[]"), false, "could not get list of services\n"},
        {"500", fake::text(500, ""), false, "could not get list of services\n"},
        {"UDP 404", fake::Answer{}, true, "could not get list of UDP services\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Connection connection;
        // The path comes from servicesPath, so the row's udp flag picks the same resource for the
        // script and for the listing. A default Answer is the 4.04 case.
        connection.answers[std::string("GET ") + servicesPath(c.udp)] = {c.answer};
        auto result = list(connection, c.udp);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.err, c.err);
        // Unlike a bad detail, a refused list fails before the heading is printed.
        EXPECT_EQ(result.out, "");
    }
}

TEST(ListServices, UdpUsesTheExperimentalResources)
{
    fake::Connection connection;
    connection.answers["GET /experimental/udp-tunnels/services"] = {fake::cbor(nlohmann::json::array({"dns"}))};
    connection.answers["GET /experimental/udp-tunnels/services/dns"] = {fake::cbor(service("dns", "udp", "h", 53))};
    auto result = list(connection, true);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, "Available UDP services ...\n"
                          "Service: dns        Type: udp        Host: h  Port: 53\n");
}

TEST(ListServices, ListThatIsNotAnArrayPrintsNothing)
{
    fake::Connection connection;
    // The nested braces build a map with the key "ssh", not an array. The result still counts as
    // success, but even the heading is left out, whereas an empty array prints it.
    connection.answers["GET /tcp-tunnels/services"] = {fake::cbor({{"ssh", 1}})};
    auto result = list(connection, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, "");
}

TEST(ListServices, FailedRequestReachesTheCaller)
{
    fake::Connection connection;
    connection.answers["GET /tcp-tunnels/services"] = {fake::Answer{0, -1, {}, VELTO_CLIENT_EC_STOPPED}};
    auto shared = std::shared_ptr<fake::Connection>(&connection, [](fake::Connection*) {});
    // Called directly because an exception inside list() would skip the calls that end the two
    // captures. The error code makes the fake's future throw when waited on, and listServices lets
    // that exception through.
    EXPECT_THROW(listServices(shared, false), velto::client::VeltoException);
}

// Padding fills up to ten characters and never cuts: "ssh" gets seven spaces plus the separator,
// while the thirteen-character id is printed whole. The width counts the escaped text, so the
// escape sequence in the third row takes six characters and gets four spaces of padding.
TEST(PrintService, PadsIdAndTypeToTenAndEscapesDeviceText)
{
    struct Case {
        nlohmann::json service;
        const char* line;
    } cases[] = {
        {service("ssh", "tcp", "127.0.0.1", 22), "Service: ssh        Type: tcp        Host: 127.0.0.1  Port: 22\n"},
        {service("0123456789abc", "0123456789", "h", 65535),
         "Service: 0123456789abc Type: 0123456789 Host: h  Port: 65535\n"},
        {service("a\x1b[2J", "t\n", "h\r", 1), "Service: a\\e[2J     Type: t\\n        Host: h\\r  Port: 1\n"},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        printService(c.service);
        EXPECT_EQ(GetCapturedStdout(), c.line);
    }
}

TEST(PrintDeviceInfo, LeavesOutMissingAppNameAndVersion)
{
    IAM::PairingInfo info;
    info.ProductId = "pr-1";
    info.DeviceId = "de-1";
    info.FriendlyName = "Kitchen\x1b]0;x";
    info.VeltoVersion = "1.2.3";
    info.Modes = {IAM::LocalInitial};
    CaptureStdout();
    printDeviceInfo(info);
    std::string out = GetCapturedStdout();
    // Stops after the bullet of the first pairing mode, so the wording of the mode itself is not
    // fixed by this test.
    std::string head = "Successfully retrieved device info:\n"
                       "# Product ID   : pr-1\n"
                       "# Device ID    : de-1\n"
                       "# Friendly Name: Kitchen\\e]0;x\n"
                       "# Velto Version: 1.2.3\n"
                       "# Pairing modes:\n"
                       "# * ";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.find("App"), std::string::npos);

    // The same info object is reused with both fields set; the search text also pins their place
    // between the version and the pairing modes.
    info.AppName = "heat";
    info.AppVersion = "0.9";
    CaptureStdout();
    printDeviceInfo(info);
    out = GetCapturedStdout();
    EXPECT_NE(out.find("# Velto Version: 1.2.3\n# App Name     : heat\n# App Version  : 0.9\n# Pairing modes:\n"),
              std::string::npos)
        << out;
}

} // namespace
