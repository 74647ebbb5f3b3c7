/*
 * Checks how service arguments are parsed, how tunnels are opened from them, and how the command
 * waits until the connection closes. Opening and waiting block the calling thread, so a second
 * thread plays the other side: it polls listenerCount() until the wait has registered its listener
 * and only then emits events, since an event sent earlier would reach nobody. Deadlines bound the
 * polling. The returned bool tells a close the user asked for with Ctrl-C (true) from a device
 * that went away (false).
 */
#include "fake_connection.h"
#include "tunnels.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const char* kFormatText = " cannot be parsed as service:port\n";

// The port is optional and becomes 0 when left out. Leading blanks and trailing characters around
// the digits are accepted, so "ssh:22x" gives 22, but a second colon, no digits, a negative number
// or a value above 65535 is refused. The longest number does not fit in 32 bits either.
TEST(ParseServiceArgument, Table)
{
    struct Case {
        std::string argument;
        bool ok;
        std::string service;
        uint16_t port;
    } cases[] = {
        {"ssh", true, "ssh", 0},
        {"", true, "", 0},
        {"ssh:4242", true, "ssh", 4242},
        {":4242", true, "", 4242},
        {"ssh:0", true, "ssh", 0},
        {"ssh:65535", true, "ssh", 65535},
        {"ssh: 22", true, "ssh", 22},
        {"ssh:22x", true, "ssh", 22},
        {"a:b:1", false, "", 0},
        {"ssh:abc", false, "", 0},
        {"ssh:", false, "", 0},
        {"ssh:-1", false, "", 0},
        {"ssh:65536", false, "", 0},
        {"ssh:70000", false, "", 0},
        {"ssh:99999999999", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // The start values differ from the expected results, so a success that forgot to write an
        // output would show: "ssh" must turn the 7 into 0.
        std::string service = "unchanged";
        uint16_t port = 7;
        CaptureStderr();
        bool ok = parseServiceArgument(c.argument, service, port);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(service, c.service);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, "the format for the service is not correct the string " + c.argument + kFormatText);
        }
    }
}

struct TunnelRun {
    bool ok;
    std::string out;
    std::string err;
};

// Opens the tunnels; when they all open, the device "goes away" once the
// tool waits, which ends the command.
TunnelRun openTunnels(std::shared_ptr<fake::Connection> connection, const std::vector<std::string>& arguments,
                      bool udp)
{
    // Set when the command returns, so that a run that fails before waiting does not keep the
    // device thread polling until its deadline.
    std::atomic<bool> done{false};
    std::thread device([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // A registered listener is the sign that the tunnels are open and the command has
            // begun to wait. Starting this thread early is harmless because the count is 0 until
            // then.
            if (connection->listenerCount() > 0) {
                connection->emit(VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    CaptureStdout();
    CaptureStderr();
    bool ok = udp ? openUdpTunnels(connection, arguments) : openTcpTunnels(connection, arguments);
    done = true;
    // The thread uses locals by reference, so it must end before this function returns; destroying
    // a joinable std::thread would also terminate the process.
    device.join();
    return {ok, GetCapturedStdout(), GetCapturedStderr()};
}

TEST(OpenTunnels, OpensEachAndWaitsUntilTheDeviceGoesAway)
{
    auto connection = std::make_shared<fake::Connection>();
    auto run = openTunnels(connection, {"ssh", "http:4242"}, false);
    EXPECT_FALSE(run.ok) << "a device that went away is a failure of the command";
    EXPECT_EQ(run.out, "TCP Tunnel opened for the service ssh listening on the local port 40123\n"
                       "TCP Tunnel opened for the service http listening on the local port 4242\n"
                       "Connection closed, closing application\n");
    EXPECT_EQ(connection->openedTunnels.size(), 2u);
    // The fake records the port that was asked for, whereas the printed 40123 is what
    // getLocalPort() reported afterwards.
    EXPECT_EQ(connection->openedTunnels[0].port, 0) << "port 0 lets the library choose";
    EXPECT_EQ(*connection->liveTunnels, 0) << "the tunnels are released when the command ends";
    EXPECT_EQ(connection->listenerCount(), 0u);
}

TEST(OpenTunnels, UdpTexts)
{
    auto connection = std::make_shared<fake::Connection>();
    auto run = openTunnels(connection, {"dns:5353"}, true);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.out, "UDP Tunnel opened for the service dns listening on the local UDP endpoint 127.0.0.1:5353\n"
                       "Connection closed, closing application\n");

    // A fresh connection keeps the listeners and tunnel records of the first run out of the
    // second.
    connection = std::make_shared<fake::Connection>();
    connection->failingServices["dns"] = VELTO_CLIENT_EC_NOT_FOUND;
    run = openTunnels(connection, {"dns"}, true);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.out, std::string("Failed to open a UDP tunnel to dns error: ") +
                           velto_client_error_get_message(VELTO_CLIENT_EC_NOT_FOUND) + "\n");
}

// Arguments are handled one at a time: even when the second cannot be parsed, the first tunnel has
// already been opened and announced. Exactly one record remains, because a failing open is not
// recorded and an unparsable argument never reaches open().
TEST(OpenTunnels, FailingSecondArgumentReleasesTheFirst)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* lastLine;
    } cases[] = {
        {{"ssh", "missing:80"}, "Failed to open a tunnel to missing:80 error: "},
        {{"ssh", "ssh:abc"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        auto connection = std::make_shared<fake::Connection>();
        connection->failingServices["missing"] = VELTO_CLIENT_EC_NOT_FOUND;
        auto run = openTunnels(connection, c.arguments, false);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.out.rfind("TCP Tunnel opened for the service ssh listening on the local port 40123\n", 0), 0u);
        EXPECT_NE(run.out.find(c.lastLine), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Connection closed"), std::string::npos) << "no wait after a failure";
        EXPECT_EQ(*connection->liveTunnels, 0);
        EXPECT_EQ(connection->openedTunnels.size(), 1u);
    }
}

TEST(WaitForClose, OtherEventsDoNotEndTheWait)
{
    auto connection = std::make_shared<fake::Connection>();
    // The future of std::async waits for its task when destroyed. Declared after the connection,
    // it is destroyed first, so the task never uses a connection reference that has gone.
    auto waiting = std::async(std::launch::async, [&] { return waitForClose(connection); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connection->listenerCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    connection->emit(VELTO_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED);
    connection->emit(VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
    // A timeout is the wanted result here: after two unrelated events the wait must still be
    // running.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Keeps the closing message out of the test log; the text is thrown away below.
    CaptureStdout();
    connection->emit(VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
    connection->emit(VELTO_CLIENT_CONNECTION_EVENT_CLOSED);  // a second one is harmless
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    GetCapturedStdout();
    EXPECT_FALSE(waiting.get()) << "no signal asked for this close";
    EXPECT_EQ(connection->listenerCount(), 0u);
}

TEST(WaitForClose, CtrlCClosesTheConnectionAndEndsTheWait)
{
    auto connection = std::make_shared<fake::Connection>();
    // Starts before the waiting thread so that nothing it prints can escape the capture.
    CaptureStdout();
    auto waiting = std::async(std::launch::async, [&] { return waitForClose(connection); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connection->listenerCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Signal target is set right after the listener; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The default action of SIGINT would end the whole test process, so the handler has to be in
    // place by now, hence the pause above.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    auto status = waiting.wait_for(std::chrono::seconds(10));
    // Read before the assertion, so that a failed assertion does not leave stdout captured for
    // later tests.
    std::string out = GetCapturedStdout();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(out, "Caught signal 2\nConnection closed, closing application\n");
    // Nothing in the test emits the closed event up to here; it comes from the fake's close(),
    // which the signal led to.
    EXPECT_EQ(connection->closeCalls, 1);
    EXPECT_TRUE(waiting.get()) << "the close was asked for";

    // Outside the wait a Ctrl-C is still caught (the process lives on) but closes nothing.
    CaptureStdout();
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong
    // close time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string late = GetCapturedStdout();
    EXPECT_EQ(late, "Caught signal 2\n");
    EXPECT_EQ(connection->closeCalls, 1);

    // That late signal asked for nothing: the next wait, ended by the device,
    // is not taken for one the user ended.
    auto next = std::async(std::launch::async, [&] { return waitForClose(connection); });
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // This works because the first wait removed its listener; a leftover one would end the loop
    // before the new wait is ready.
    while (connection->listenerCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    CaptureStdout();
    connection->emit(VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    GetCapturedStdout();
    EXPECT_FALSE(next.get());
}

} // namespace
