#pragma once
// The fixture of the tests that drive connections through the C interface:
// a client context with a private key, and every handle a test makes through
// it, freed after the test in the order the library wants (tunnels,
// connections, listeners, futures, then the context). The client tests and
// the client-to-device tests share it.

#include "api_test_support.hpp"
#include "callback_counter.hpp"

#include <test_support/loopback_device.h>
#include <velto_client.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velto::testing {

class ConnectionFixture : public ClientFixture {
protected:
    // Options that keep every test on loopback and short.
    static constexpr const char* kLoopbackOptions =
        R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000,"DtlsHelloTimeout":3000})";

    void SetUp() override
    {
        ClientFixture::SetUp();
        char* key = nullptr;
        ASSERT_EQ(velto_client_create_private_key(client, &key), VELTO_CLIENT_EC_OK);
        privateKey = key;
        velto_client_string_free(key);
    }
    void TearDown() override
    {
        for (auto* t : tcpTunnels) {
            velto_client_tcp_tunnel_free(t);
        }
        for (auto* t : udpTunnels) {
            velto_client_udp_tunnel_free(t);
        }
        for (auto* c : connections) {
            velto_client_connection_free(c);
        }
        for (auto* l : listeners) {
            velto_client_listener_free(l);
        }
        for (auto* f : futures) {
            velto_client_future_free(f);
        }
        ClientFixture::TearDown();
    }

    VeltoClientFuture* newFuture()
    {
        futures.push_back(velto_client_future_new(client));
        return futures.back();
    }
    // Starts counting the future's callbacks; call after starting the operation.
    VeltoClientFuture* counted(VeltoClientFuture* f)
    {
        velto_client_future_set_callback(f, &CallbackCounter::callback, &counter);
        countedFutures.push_back(f);
        return f;
    }
    VeltoClientConnection* newConnection(const char* options = kLoopbackOptions)
    {
        VeltoClientConnection* c = velto_client_connection_new(client);
        connections.push_back(c);
        EXPECT_EQ(velto_client_connection_set_options(c, options), VELTO_CLIENT_EC_OK);
        EXPECT_EQ(velto_client_connection_set_private_key(c, privateKey.c_str()), VELTO_CLIENT_EC_OK);
        return c;
    }
    void addDevice(VeltoClientConnection* c, uint16_t port, bool end = true)
    {
        ASSERT_EQ(velto_client_connection_enable_direct_candidates(c), VELTO_CLIENT_EC_OK);
        ASSERT_EQ(velto_client_connection_add_direct_candidate(c, "127.0.0.1", port), VELTO_CLIENT_EC_OK);
        if (end) {
            ASSERT_EQ(velto_client_connection_end_of_direct_candidates(c), VELTO_CLIENT_EC_OK);
        }
    }
    VeltoClientListener* listen(VeltoClientConnection* c)
    {
        VeltoClientListener* l = velto_client_listener_new(client);
        listeners.push_back(l);
        EXPECT_EQ(velto_client_connection_events_init_listener(c, l), VELTO_CLIENT_EC_OK);
        return l;
    }
    // The next event, or -1 when none comes in time.
    int nextEvent(VeltoClientListener* l, int timeoutMs = 5000)
    {
        VeltoClientFuture* f = newFuture();
        int event = -1;
        velto_client_listener_connection_event(l, f, &event);
        if (velto_client_future_timed_wait(f, timeoutMs) != VELTO_CLIENT_EC_OK) {
            return -1;
        }
        return event;
    }
    VeltoClientError connect(VeltoClientConnection* c, int timeoutMs = 10000)
    {
        VeltoClientFuture* f = newFuture();
        velto_client_connection_connect(c, f);
        counted(f);
        return velto_client_future_timed_wait(f, timeoutMs);
    }
    VeltoClientConnection* connectedConnection(uint16_t port)
    {
        VeltoClientConnection* c = newConnection();
        addDevice(c, port);
        EXPECT_EQ(connect(c), VELTO_CLIENT_EC_OK);
        return c;
    }
    // Any test device that tells its UDP port.
    template <typename Device>
    VeltoClientConnection* connectedConnection(Device& device)
    {
        return connectedConnection(device.port());
    }
    std::string text(VeltoClientError (*getter)(VeltoClientConnection*, char**), VeltoClientConnection* c,
                     VeltoClientError* result = nullptr)
    {
        char* out = nullptr;
        VeltoClientError ec = getter(c, &out);
        if (result != nullptr) {
            *result = ec;
        }
        std::string copy = out ? out : "";
        velto_client_string_free(out);
        return copy;
    }

    std::string privateKey;
    std::vector<VeltoClientConnection*> connections;
    std::vector<VeltoClientListener*> listeners;
    std::vector<VeltoClientFuture*> futures;
    std::vector<VeltoClientFuture*> countedFutures;
    std::vector<VeltoClientTcpTunnel*> tcpTunnels;
    std::vector<VeltoClientUdpTunnel*> udpTunnels;
    CallbackCounter counter;
};

// Against the device runtime itself, started on loopback for every test; for
// the tests that need nothing a real device cannot do.
class DeviceRuntimeFixture : public ConnectionFixture {
protected:
    void SetUp() override
    {
        ConnectionFixture::SetUp();
        ASSERT_NE(device.device, nullptr);
        ASSERT_EQ(device.start(), VELTO_DEVICE_OK);
    }
    VeltoClientConnection* connectedConnection() { return ConnectionFixture::connectedConnection(device.localPort); }

    // Destroyed after TearDown has freed the client side.
    velto_test::LoopbackDevice device;
};

// The device runtime with three CoAP resources: GET hello answered "world",
// POST echo answered 2.04 with what it was sent, and GET silent, which holds
// its answers back for ever, so that only a stop or a free ends an execution.
class CoapResourcesFixture : public DeviceRuntimeFixture {
protected:
    void SetUp() override
    {
        DeviceRuntimeFixture::SetUp();
        ASSERT_EQ(hello.initResult, VELTO_DEVICE_OK);
        ASSERT_EQ(echo.initResult, VELTO_DEVICE_OK);
        ASSERT_EQ(silent.initResult, VELTO_DEVICE_OK);
    }

    velto_test::CoapResponder hello{device.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world"};
    velto_test::CoapResponder echo{device.device, VELTO_DEVICE_COAP_POST, {"echo"},
                                   velto_test::CoapResponder::Echo{204}};
    velto_test::CoapSilentResource silent{device.device, VELTO_DEVICE_COAP_GET, {"silent"}};
};

} // namespace velto::testing
