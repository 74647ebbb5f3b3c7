#pragma once

#include "api_connection.hpp"

#include <velto_client.h>

#include <tunnel/udp_tunnel.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace velto::api {

class ApiFuture;

// The object behind a VeltoClientUdpTunnel handle: holds the core tunnel
// until it is freed, and the connection's API object for as long as it lives.
// The tunnel field is touched on the core thread only.
class ApiUdpTunnel : public std::enable_shared_from_this<ApiUdpTunnel> {
public:
    explicit ApiUdpTunnel(std::shared_ptr<ApiConnection> connection);
    ~ApiUdpTunnel();
    ApiUdpTunnel(const ApiUdpTunnel&) = delete;
    ApiUdpTunnel& operator=(const ApiUdpTunnel&) = delete;

    // Empty when the connection can give no tunnel.
    static std::shared_ptr<ApiUdpTunnel> create(std::shared_ptr<ApiConnection> connection);

    static VeltoClientUdpTunnel* toHandle(ApiUdpTunnel* t) { return reinterpret_cast<VeltoClientUdpTunnel*>(t); }
    static ApiUdpTunnel* fromHandle(VeltoClientUdpTunnel* t) { return reinterpret_cast<ApiUdpTunnel*>(t); }

    const std::shared_ptr<ApiContext>& getContext() const { return connection_->getContext(); }

    VeltoClientError setFragmentThreshold(uint64_t bytes);
    void open(std::shared_ptr<ApiFuture> future, const std::string& service, uint16_t localPort);
    void close(std::shared_ptr<ApiFuture> future);
    VeltoClientError getLocalPort(uint16_t* localPort);
    void stop();
    void free();

private:
    bool init();

    std::shared_ptr<ApiConnection> connection_;
    std::shared_ptr<tunnel::UdpTunnel> tunnel_;
    std::shared_ptr<ApiUdpTunnel> self_;
};

} // namespace velto::api
