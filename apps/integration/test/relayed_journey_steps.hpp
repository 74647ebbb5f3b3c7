#pragma once
// The steps a journey over a relayed connection repeats once connected: a
// CoAP request to the device's /hello resource, and a stream through a TCP
// tunnel to the device's echo service.
#include "tcp_tunnel_support.hpp"

#include <velto_client.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {

using FutureMaker = std::function<VeltoClientFuture*()>;

// GET /hello answers 2.05 "world".
inline void expectHelloOverCoap(VeltoClientConnection* c, const FutureMaker& future)
{
    VeltoClientCoap* coap = velto_client_coap_new(c, "GET", "/hello");
    ASSERT_NE(coap, nullptr);
    VeltoClientFuture* executed = future();
    velto_client_coap_execute(coap, executed);
    ASSERT_EQ(velto_client_future_timed_wait(executed, 10000), VELTO_CLIENT_EC_OK);
    uint16_t status = 0;
    EXPECT_EQ(velto_client_coap_get_response_status_code(coap, &status), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(status, 205);
    void* payload = nullptr;
    size_t length = 0;
    EXPECT_EQ(velto_client_coap_get_response_payload(coap, &payload, &length), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(payload), length), "world");
    velto_client_coap_free(coap);
}

// `size` patterned bytes through a TCP tunnel to the "echo" service come
// back whole; the tunnel goes to `tunnels` for the fixture to free.
inline void expectTunnelEcho(VeltoClientConnection* c, const FutureMaker& future,
                             std::vector<VeltoClientTcpTunnel*>& tunnels, size_t size, uint32_t seed)
{
    VeltoClientTcpTunnel* tunnel = velto_client_tcp_tunnel_new(c);
    tunnels.push_back(tunnel);
    VeltoClientFuture* opened = future();
    velto_client_tcp_tunnel_open(tunnel, opened, "echo", 0);
    ASSERT_EQ(velto_client_future_timed_wait(opened, 10000), VELTO_CLIENT_EC_OK);
    uint16_t port = 0;
    ASSERT_EQ(velto_client_tcp_tunnel_get_local_port(tunnel, &port), VELTO_CLIENT_EC_OK);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    std::string data = pattern(size, seed);
    std::string received;
    std::thread reader([&] { EXPECT_EQ(readToEnd(fd, &received), End::ORDERLY); });
    EXPECT_TRUE(sendAll(fd, data.data(), data.size()));
    shutdown(fd, SHUT_WR);
    reader.join();
    close(fd);
    EXPECT_TRUE(received == data) << received.size();
}

} // namespace velto::integration
