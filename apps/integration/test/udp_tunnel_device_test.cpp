// The device's UDP tunnel service against the client library's connection on
// loopback: CoAP service look-ups and flow requests through the client's CoAP
// client, tunnel datagrams through its connection datagrams, and a UDP echo
// server behind the device. Payloads up to 65507 bytes go out and come back
// through the shared tunnel datagram codec.

#include "integration_support.hpp"
#include "udp_tunnel_support.hpp"

#include <api/api_connection.hpp>
#include <api/api_context.hpp>
#include <connection/connection.hpp>
#include <connection/datagrams.hpp>
#include <udp_tunnel/vm_udp_tunnel_codec.h>
#include <udp_tunnel/vm_udp_tunnel_reassembly.h>

#include <velto_client.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The status stays 0 when the request got no answer in time, and the body stays null when the
// answer carried no payload.
struct Response {
    uint16_t status = 0;
    nlohmann::json body;
};

// Whole payloads rebuilt from the tunnel datagrams of one port.
struct TunnelInbox {
    // Guards the reassembly and the payloads. handle() holds it across the whole codec call, so
    // code that reads payloads while datagrams may arrive must take it as well.
    std::mutex mutex;
    vm_udp_tunnel_reassembly reassembly{};
    std::vector<Bytes> payloads;
    // Nothing advances this, so the reassembly sees no time pass between datagrams, however slow
    // the run is.
    uint32_t now = 0;

    TunnelInbox() { vm_udp_tunnel_reassembly_init(&reassembly, VM_UDP_TUNNEL_MAX_UDP_PAYLOAD, nullptr); }
    ~TunnelInbox() { vm_udp_tunnel_reassembly_clear(&reassembly); }
    void handle(std::span<const uint8_t> datagram)
    {
        std::lock_guard<std::mutex> lock(mutex);
        vm_udp_tunnel_reassembly_handle(&reassembly, datagram.data(), datagram.size(), now, &TunnelInbox::deliver,
                                        this);
    }
    // Takes no lock itself, as it relies on being called from within handle(). An empty payload is
    // appended as an empty entry, so it still counts in waitFor().
    static void deliver(const uint8_t* payload, size_t length, void* userData)
    {
        static_cast<TunnelInbox*>(userData)->payloads.emplace_back(payload, payload + length);
    }
    // Here n is the total since construction, not the number of new payloads, so a caller that
    // waits for its third echo passes 3. The lock is dropped before each sleep, otherwise handle()
    // could not add anything.
    bool waitFor(size_t n, std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (payloads.size() >= n) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        // The i / 253 term keeps the pattern from repeating every 256 bytes, which would hide
        // misplaced fragments. With seed 1, index 0 gives 7, while index 256 gives 7 + 7936 + 1 =
        // 7944, which is 8 as a byte.
        b[i] = (uint8_t)(seed * 7 + i * 31 + i / 253);
    }
    return b;
}

class UdpTunnelDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(device.device, nullptr);
        ASSERT_NE(echo.port, 0);
        VeltoDevice* d = device.device;
        ASSERT_EQ(addEchoServices(device.device, echo.port), VELTO_DEVICE_OK);
        // The largest threshold: whole tunnel datagrams of 1424 bytes in 1435-byte records.
        ASSERT_EQ(velto_device_udp_tunnel_set_fragment_threshold(d, 1423), VELTO_DEVICE_OK);
        // The listener was already set up in the Authorizer's constructor, before SetUp ran, so
        // its result can only be checked here.
        ASSERT_EQ(authorizer.initResult, VELTO_DEVICE_OK);
        ASSERT_EQ(device.start(), VELTO_DEVICE_OK);

        client = velto_client_new();
        ASSERT_NE(client, nullptr);
        VeltoClientFuture* f = velto_client_future_new(client);
        ASSERT_EQ(connectDirect(client, device.localPort, f, &connection), VELTO_CLIENT_EC_OK);
        velto_client_future_free(f);
    }
    void TearDown() override
    {
        // gtest calls TearDown even after a fatal failure in SetUp, so the client may not exist
        // yet. When it does, the connection goes first, then the client is stopped and freed.
        if (client != nullptr) {
            velto_client_connection_free(connection);
            velto_client_stop(client);
            velto_client_free(client);
        }
    }

    // Runs one request to its end, blocking the test thread for up to 10 seconds. Failures are not
    // reported here: they show as status 0, which none of the expected codes match.
    Response coap(const char* method, const std::string& path, const nlohmann::json* body = nullptr)
    {
        Response r;
        VeltoClientCoap* request = velto_client_coap_new(connection, method, path.c_str());
        if (body != nullptr) {
            std::vector<uint8_t> cbor = nlohmann::json::to_cbor(*body);
            // 60 is CoAP's content format number for CBOR.
            velto_client_coap_set_request_payload(request, 60, cbor.data(), cbor.size());
        }
        VeltoClientFuture* f = velto_client_future_new(client);
        velto_client_coap_execute(request, f);
        if (velto_client_future_timed_wait(f, 10000) == VELTO_CLIENT_EC_OK) {
            velto_client_coap_get_response_status_code(request, &r.status);
            void* payload = nullptr;
            size_t length = 0;
            if (velto_client_coap_get_response_payload(request, &payload, &length) == VELTO_CLIENT_EC_OK &&
                length > 0) {
                // The two flags demand that the whole payload is one CBOR value, and make
                // malformed input a discarded value instead of an exception.
                r.body = nlohmann::json::from_cbor((const uint8_t*)payload, (const uint8_t*)payload + length,
                                                   true, false);
            }
        }
        velto_client_future_free(f);
        velto_client_coap_free(request);
        return r;
    }
    // Returns the flow's datagram port, or 0 for anything but a 2.01 answer with a port in it. The
    // full answer stays in lastFlow, so a test can check why a flow was refused or what limits
    // were granted.
    uint64_t openFlow(const char* service)
    {
        nlohmann::json request = {{"MaxDatagramSize", 65507}};
        Response r = coap("POST", std::string("/experimental/udp-tunnels/services/") + service + "/flows", &request);
        lastFlow = r;
        return r.status == 201 ? r.body.value("DatagramPort", 0ull) : 0;
    }
    // Runs the step on the core's own context and waits for it. Callers capture locals by
    // reference and read them right after the call, so the step has to be finished by then.
    void onCore(const std::function<void(connection::Connection&)>& step)
    {
        api::ApiConnection* apiConnection = api::ApiConnection::fromHandle(connection);
        api::postAndWait(apiConnection->getContext()->getCoreIoContext(),
                         [&] { step(*apiConnection->getConnection()); });
    }
    // Sends one payload as the client's tunnel would: whole or in fragments
    // within the connection's largest datagram, waiting for send slots.
    bool sendPayload(uint64_t port, const Bytes& payload, uint64_t id)
    {
        // Asked anew for each payload, because the room changes when a test raises the
        // connection's largest datagram size.
        size_t room = 0;
        onCore([&](connection::Connection& core) { room = core.getDatagrams()->maxPayloadSize(port); });
        vm_udp_tunnel_fragment_plan plan{};
        auto result = vm_udp_tunnel_plan(&plan, payload.data(), payload.size(), room, VM_UDP_TUNNEL_MAX_UDP_PAYLOAD, id);
        std::vector<Bytes> datagrams;
        if (result == VM_UDP_TUNNEL_PLAN_WHOLE) {
            // Each buffer starts with the full room, and the writer's returned length then trims
            // it to what was written.
            datagrams.emplace_back(room);
            datagrams.back().resize(vm_udp_tunnel_write_whole(payload.data(), payload.size(), datagrams.back().data(),
                                                              room));
        } else if (result == VM_UDP_TUNNEL_PLAN_FRAGMENTED) {
            for (unsigned i = 0; i < plan.fragmentCount; i++) {
                datagrams.emplace_back(room);
                datagrams.back().resize(vm_udp_tunnel_write_fragment(&plan, (uint8_t)i, datagrams.back().data(), room));
            }
        } else {
            return false;
        }
        for (const Bytes& d : datagrams) {
            bool sent = false;
            // Up to 2000 tries with a 1 ms pause give a busy connection at least 2 seconds per
            // datagram. The pause is on the test thread, so the core stays free to finish earlier
            // sends. Giving up part way leaves the earlier fragments sent.
            for (int attempt = 0; attempt < 2000 && !sent; attempt++) {
                // send() returns an error value that is false on success, hence the negation.
                onCore([&](connection::Connection& core) { sent = !core.getDatagrams()->send(port, d); });
                if (!sent) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            if (!sent) {
                return false;
            }
        }
        return true;
    }

    // The order matters: the authorizer is built from device.device, so the device must come
    // first. Destruction runs backwards, which stops the authorizer while the device still exists.
    LoopbackDevice device;
    UdpEchoServer echo;
    Authorizer authorizer{device.device, "secret"};
    VeltoClient* client = nullptr;
    VeltoClientConnection* connection = nullptr;
    Response lastFlow;
};

TEST_F(UdpTunnelDeviceTest, EchoesComeBackIntactWholeAndFragmented)
{
    velto_test::DeviceLogCapture deviceLog(device.device, "info");
    Response info = coap("GET", "/experimental/udp-tunnels/services/echo");
    // Status codes are CoAP's class and detail run together: 205 is 2.05 Content, 201 is 2.01
    // Created, 202 is 2.02 Deleted and 403 is 4.03 Forbidden.
    ASSERT_EQ(info.status, 205);
    EXPECT_EQ(info.body["Id"], "echo");
    EXPECT_EQ(info.body["Type"], "udp-echo");
    EXPECT_EQ(info.body["Host"], "127.0.0.1");
    EXPECT_EQ(info.body["Port"], echo.port);

    uint64_t port = openFlow("echo");
    ASSERT_NE(port, 0u) << lastFlow.status;
    EXPECT_EQ(lastFlow.body["MaxDatagramSize"], 65507);
    EXPECT_EQ(lastFlow.body["IdleTimeout"], 120);

    // The receiver below holds a reference to this inbox, so it has to be removed before the test
    // returns.
    TunnelInbox inbox;
    bool largest = false;
    onCore([&](connection::Connection& core) {
        core.getDatagrams()->setReceiver(port, [&](std::span<const uint8_t> d) { inbox.handle(d); });
        // The client's largest datagram: 1435 bytes, 1488 with header and record.
        largest = !core.getDatagrams()->setMaxDatagramSize(connection::Datagrams::kLargestMaxDatagramSize);
    });
    ASSERT_TRUE(largest);

    // 1423 and 1424 lie on either side of the device's fragment threshold from SetUp. 0 checks
    // that an empty datagram is carried too, and 65507 is the most UDP over IPv4 can hold: 65535
    // less 20 bytes of IP header and 8 of UDP header.
    const size_t sizes[] = {0, 1, 1024, 1400, 1423, 1424, 1429, 3000, 65507};
    uint64_t id = 0;
    for (size_t i = 0; i < std::size(sizes); i++) {
        SCOPED_TRACE(sizes[i]);
        Bytes payload = pattern(sizes[i], (uint8_t)i);
        ASSERT_TRUE(sendPayload(port, payload, id++));
        // One payload is under way at a time, so echo i must land at index i. A duplicate echo
        // would shift the later ones and fail their comparison.
        ASSERT_TRUE(inbox.waitFor(i + 1)) << "echo of " << sizes[i] << " bytes";
        std::lock_guard<std::mutex> lock(inbox.mutex);
        EXPECT_TRUE(inbox.payloads[i] == payload) << "intact";
    }

    EXPECT_EQ(coap("DELETE", "/experimental/udp-tunnels/flows/" + std::to_string(port)).status, 202);
    // Waiting for the device's own log line makes sure the flow is closed before the echo count is
    // read.
    EXPECT_TRUE(deviceLog.waitFor("Udp tunnel flow closed, port: " + std::to_string(port) +
                                  ", reason: closed by the client"));
    int before = echo.echoed.load();
    ASSERT_TRUE(sendPayload(port, pattern(10, 1), id++));
    // An echo that must not happen gives no signal, so the test allows a fixed time for one to
    // show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(echo.echoed.load(), before) << "a deleted flow carries nothing";
    onCore([&](connection::Connection& core) { core.getDatagrams()->removeReceiver(port); });
}

TEST_F(UdpTunnelDeviceTest, IdleFlowsCloseAndForbiddenServicesAreRefused)
{
    velto_test::DeviceLogCapture deviceLog(device.device, "info");
    EXPECT_EQ(coap("GET", "/experimental/udp-tunnels/services/secret").status, 403);
    EXPECT_EQ(openFlow("secret"), 0u);
    EXPECT_EQ(lastFlow.status, 403) << "the client may not use this service";
    EXPECT_EQ(openFlow("missing"), 0u);
    EXPECT_EQ(lastFlow.status, 404);

    // Set while the device is running: the flow opened next is granted the new timeout, as its
    // answer shows.
    ASSERT_EQ(velto_device_udp_tunnel_set_idle_timeout(device.device, 1), VELTO_DEVICE_OK);
    uint64_t port = openFlow("echo");
    ASSERT_NE(port, 0u);
    EXPECT_EQ(lastFlow.body["IdleTimeout"], 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(deviceLog.waitFor("Udp tunnel flow closed, port: " + std::to_string(port) + ", reason: idle timeout",
                                  5000));
    // The clock starts only after the flow's answer has arrived, a little later than the device's
    // timer may have, so the bound is 900 ms and not the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(coap("DELETE", "/experimental/udp-tunnels/flows/" + std::to_string(port)).status, 404) << "gone";
}

// The device is never started, as the settings are checked at the call itself.
TEST(UdpTunnelDeviceApi, SettingsRefuseWhatTheyCannotUse)
{
    LoopbackDevice device;
    VeltoDevice* d = device.device;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(velto_device_udp_tunnel_add_service(d, "a", "t", "localhost", 1), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_udp_tunnel_add_service(d, "a", "t", nullptr, 1), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_udp_tunnel_add_service(d, "a", "t", "::1", 1), VELTO_DEVICE_INVALID_ARGUMENT);
    // A numeric IPv4 address is accepted, unlike the host name, the null and the IPv6 address
    // above.
    EXPECT_EQ(velto_device_udp_tunnel_add_service(d, "a", "t", "127.0.0.2", 1), VELTO_DEVICE_OK);
    // The service id alone decides: another port does not make a second "a" acceptable.
    EXPECT_EQ(velto_device_udp_tunnel_add_service(d, "a", "t", "127.0.0.2", 2), VELTO_DEVICE_IN_USE);
    EXPECT_EQ(velto_device_udp_tunnel_add_service_metadata(d, "a", nullptr, "v"), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_udp_tunnel_add_service_metadata(d, "b", "k", "v"), VELTO_DEVICE_UNKNOWN)
        << "not found is a core code the API does not pass";
    EXPECT_EQ(velto_device_udp_tunnel_limit_flows_by_type(d, nullptr, 1), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_udp_tunnel_limit_flows_by_type(d, "t", 1), VELTO_DEVICE_OK);
    // One above the 1423 that the fixture sets successfully; likewise 65508 below is one above the
    // largest UDP payload.
    EXPECT_EQ(velto_device_udp_tunnel_set_fragment_threshold(d, 1424), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_udp_tunnel_set_idle_timeout(d, 0), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_udp_tunnel_set_max_datagram_size(d, 65508), VELTO_DEVICE_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace velto::integration
