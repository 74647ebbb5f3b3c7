// The client library, through its C interface, against the device runtime,
// through its own: one direct connection on loopback carrying CoAP, password
// authentication, a refused stream and datagrams, closed from either side.

#include "integration_support.hpp"

#include <api/api_connection.hpp>
#include <api/api_context.hpp>
#include <api/test/connection_support.hpp>
#include <api/velto_device_internal.h>
#include <connection/connection.hpp>
#include <connection/datagrams.hpp>
#include <core/vc_client_connection.h>
#include <core/vc_datagram.h>

#include <velto_client.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using velto::testing::CallbackCounter;

struct Inbox {
    std::mutex mutex;
    std::vector<Bytes> payloads;

    void add(const uint8_t* data, size_t length)
    {
        std::lock_guard<std::mutex> lock(mutex);
        payloads.emplace_back(data, data + length);
    }
    bool waitFor(size_t n, std::chrono::milliseconds limit = 5s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (payloads.size() >= n) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
};

void to_inbox(const uint8_t* payload, size_t length, void* userData)
{
    static_cast<Inbox*>(userData)->add(payload, length);
}

// Every future of these tests is counted, the events' too.
class ClientDeviceTest : public velto::testing::DeviceRuntimeFixture {
protected:
    VeltoClientFuture* counted()
    {
        VeltoClientFuture* f = newFuture();
        countedFutures.push_back(f);
        return f;
    }
    // Waits for a future whose operation has just been started.
    VeltoClientError wait(VeltoClientFuture* f, int64_t ms = 10000)
    {
        velto_client_future_set_callback(f, &CallbackCounter::callback, &counter);
        return velto_client_future_timed_wait(f, ms);
    }
    // A connection with the device as its one direct candidate.
    VeltoClientConnection* newConnection()
    {
        VeltoClientConnection* c = DeviceRuntimeFixture::newConnection();
        addDevice(c, device.localPort);
        return c;
    }
    int nextEvent(VeltoClientListener* l, int64_t ms = 5000)
    {
        VeltoClientFuture* f = counted();
        int event = -1;
        velto_client_listener_connection_event(l, f, &event);
        return wait(f, ms) == VELTO_CLIENT_EC_OK ? event : -1;
    }
    VeltoClientError authenticate(VeltoClientConnection* c, const char* user, const char* password)
    {
        VeltoClientFuture* f = counted();
        velto_client_connection_password_authenticate(c, user, password, f);
        return wait(f);
    }
    // Runs a closure on the client's core thread with the core connection.
    void onCore(VeltoClientConnection* c, const std::function<void(connection::Connection&)>& step)
    {
        api::ApiConnection* apiConnection = api::ApiConnection::fromHandle(c);
        api::postAndWait(apiConnection->getContext()->getCoreIoContext(),
                         [&] { step(*apiConnection->getConnection()); });
    }
    vc_datagram* deviceDatagrams(VeltoDeviceConnectionRef ref)
    {
        vc_connection* connection = vc_device_connection_from_ref(&device.device->core, ref);
        return connection != nullptr ? &connection->clientConnection->datagram : nullptr;
    }
};

TEST_F(ClientDeviceTest, OneConnectionCarriesCoapPasswordsStreamsAndDatagrams)
{
    velto_test::ConnectionEvents deviceEvents(device.device);
    velto_test::CoapResponder hello(device.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world", 205, 0);
    velto_test::PasswordResponder users(device.device, {{"admin", "correct horse"}});
    ASSERT_EQ(hello.initResult, VELTO_DEVICE_OK);
    ASSERT_EQ(users.initResult, VELTO_DEVICE_OK);

    VeltoClientConnection* c = newConnection();
    VeltoClientListener* events = listen(c);
    VeltoClientFuture* connected = counted();
    velto_client_connection_connect(c, connected);
    ASSERT_EQ(wait(connected), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
    VeltoDeviceConnectionRef ref = 0;
    VeltoDeviceConnectionEvent event = -1;
    ASSERT_TRUE(deviceEvents.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_OPENED);

    // Each side knows the other by the SHA-256 of its public key.
    std::string deviceExpected = publicKeySha256(device.privateKey);
    std::string clientExpected = publicKeySha256(privateKey);
    ASSERT_EQ(deviceExpected.size(), 64u);
    EXPECT_EQ(text(&velto_client_connection_get_device_fingerprint, c), deviceExpected);
    EXPECT_EQ(text(&velto_client_connection_get_client_fingerprint, c), clientExpected);
    EXPECT_EQ(device.clientFingerprint(ref), clientExpected);
    EXPECT_EQ(device.ownFingerprint(), deviceExpected);

    // A CoAP request to a resource of the device program.
    VeltoClientCoap* get = velto_client_coap_new(c, "GET", "/hello");
    ASSERT_NE(get, nullptr);
    VeltoClientFuture* executed = counted();
    velto_client_coap_execute(get, executed);
    ASSERT_EQ(wait(executed), VELTO_CLIENT_EC_OK);
    uint16_t status = 0;
    void* payload = nullptr;
    size_t length = 0;
    EXPECT_EQ(velto_client_coap_get_response_status_code(get, &status), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(status, 205);
    ASSERT_EQ(velto_client_coap_get_response_payload(get, &payload, &length), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(payload), length), "world");
    velto_client_coap_free(get);

    // Password authentication: the right password, then a wrong one.
    EXPECT_EQ(authenticate(c, "admin", "correct horse"), VELTO_CLIENT_EC_OK);
    EXPECT_TRUE(velto_device_connection_is_password_authenticated(device.device, ref));
    char* username = nullptr;
    ASSERT_EQ(velto_device_connection_get_password_authentication_username(device.device, ref, &username),
              VELTO_DEVICE_OK);
    EXPECT_STREQ(username, "admin");
    velto_device_string_free(username);
    EXPECT_EQ(authenticate(c, "admin", "wrong horse"), VELTO_CLIENT_EC_UNAUTHORIZED);
    EXPECT_EQ(users.asked(), (std::vector<std::string>{"admin", "admin"}));

    // This device has no stream listener: the stream is reset at once.
    VeltoClientStream* stream = velto_client_stream_new(c);
    ASSERT_NE(stream, nullptr);
    VeltoClientFuture* opened = counted();
    velto_client_stream_open(stream, opened, 4242);
    EXPECT_EQ(wait(opened), VELTO_CLIENT_EC_ABORTED);
    velto_client_stream_free(stream);

    // Datagrams between the two connection objects, both ways.
    Inbox atDevice, atClient;
    vc_datagram_receiver receiver{};
    velto_device_lock(device.device);
    vc_datagram* datagrams = deviceDatagrams(ref);
    vc_error added = datagrams != nullptr ? vc_datagram_add_receiver(datagrams, &receiver, &to_inbox, &atDevice)
                                          : VC_EC_INVALID_CONNECTION;
    velto_device_unlock(device.device);
    ASSERT_EQ(added, VC_EC_OK);
    ASSERT_EQ(receiver.port, 64u);
    boost::system::error_code sent;
    onCore(c, [&](connection::Connection& core) {
        core.getDatagrams()->setReceiver(
            receiver.port, [&](std::span<const uint8_t> p) { atClient.add(p.data(), p.size()); });
        const uint8_t ping[] = {'p', 'i', 'n', 'g'};
        sent = core.getDatagrams()->send(receiver.port, ping);
    });
    EXPECT_FALSE(sent) << sent.message();
    ASSERT_TRUE(atDevice.waitFor(1));
    EXPECT_EQ(atDevice.payloads[0], (Bytes{'p', 'i', 'n', 'g'}));
    const uint8_t pong[1000] = {'p', 'o', 'n', 'g'};
    velto_device_lock(device.device);
    vc_error back = vc_datagram_send(datagrams, receiver.port, pong, sizeof(pong));
    velto_device_unlock(device.device);
    EXPECT_EQ(back, VC_EC_OK);
    ASSERT_TRUE(atClient.waitFor(1));
    EXPECT_EQ(atClient.payloads[0], Bytes(pong, pong + sizeof(pong)));
    onCore(c, [&](connection::Connection& core) { core.getDatagrams()->removeReceiver(receiver.port); });

    // The client closes; the device sees the connection go.
    VeltoClientFuture* closed = counted();
    velto_client_connection_close(c, closed);
    EXPECT_EQ(wait(closed), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(nextEvent(events), VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
    ASSERT_TRUE(deviceEvents.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_CLOSED);
    // The device thread clears the receiver under the device lock, right
    // after it raised the event.
    velto_device_lock(device.device);
    vc_datagram* registered = receiver.datagram;
    velto_device_unlock(device.device);
    EXPECT_EQ(registered, nullptr) << "closing the connection unregistered the receiver";
    EXPECT_EQ(nextEvent(events, 300), -1) << "CLOSED once";

    // A second connection, which the device closes this time.
    VeltoClientConnection* second = newConnection();
    VeltoClientListener* secondEvents = listen(second);
    VeltoClientFuture* reconnected = counted();
    velto_client_connection_connect(second, reconnected);
    ASSERT_EQ(wait(reconnected), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(nextEvent(secondEvents), VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
    ASSERT_TRUE(deviceEvents.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_OPENED);
    EXPECT_EQ(ref, 2u);
    velto_device_close(device.device, device.future);
    EXPECT_EQ(velto_test::FutureWaiter(device.future).wait(), VELTO_DEVICE_OK);
    ASSERT_TRUE(deviceEvents.next(&ref, &event));
    EXPECT_EQ(event, VELTO_DEVICE_CONNECTION_EVENT_CLOSED);
    EXPECT_EQ(nextEvent(secondEvents), VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
    // Whatever the client starts now ends with an error.
    VeltoClientCoap* late = velto_client_coap_new(second, "GET", "/hello");
    VeltoClientFuture* refused = counted();
    velto_client_coap_execute(late, refused);
    EXPECT_NE(wait(refused), VELTO_CLIENT_EC_OK);
    velto_client_coap_free(late);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

// A client that keeps more requests in flight on one connection than the
// device holds for it (32) gets every one answered, in every round, without
// a 5.03 and without waiting for a retransmission: the client sends no more
// than the device takes, and the rest follow as answers come.
TEST_F(ClientDeviceTest, SixtyFourPipelinedRequestsOnOneConnectionAreAllServed)
{
    velto_test::CoapResponder hello(device.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world", 205, 0);
    ASSERT_EQ(hello.initResult, VELTO_DEVICE_OK);
    VeltoClientConnection* c = newConnection();
    VeltoClientFuture* connected = counted();
    velto_client_connection_connect(c, connected);
    ASSERT_EQ(wait(connected), VELTO_CLIENT_EC_OK);
    constexpr int kInFlight = 64;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::vector<VeltoClientCoap*> gets;
        std::vector<VeltoClientFuture*> futures;
        for (int i = 0; i < kInFlight; i++) {
            gets.push_back(velto_client_coap_new(c, "GET", "/hello"));
            futures.push_back(counted());
            velto_client_coap_execute(gets.back(), futures.back());
            velto_client_future_set_callback(futures.back(), &CallbackCounter::callback, &counter);
        }
        std::map<uint16_t, int> statuses;
        for (int i = 0; i < kInFlight; i++) {
            EXPECT_EQ(velto_client_future_timed_wait(futures[i], 10000), VELTO_CLIENT_EC_OK) << i;
            uint16_t status = 0;
            velto_client_coap_get_response_status_code(gets[i], &status);
            statuses[status]++;
            velto_client_coap_free(gets[i]);
        }
        EXPECT_EQ(statuses, (std::map<uint16_t, int>{{205, kInFlight}}));
    }
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

} // namespace
} // namespace velto::integration
