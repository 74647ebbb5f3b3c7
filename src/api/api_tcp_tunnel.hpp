#pragma once

#include "api_connection.hpp"

#include <velto_client.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velto::tunnel {
class TcpTunnel;
}

namespace velto::api {

class ApiFuture;

// The object behind a VeltoClientTcpTunnel handle: holds the core tunnel
// handle and the connection's API object, so the connection and the context
// outlive the handle. The core tunnel is touched on the core thread only.
class ApiTcpTunnel : public std::enable_shared_from_this<ApiTcpTunnel> {
public:
    explicit ApiTcpTunnel(std::shared_ptr<ApiConnection> connection);
    ~ApiTcpTunnel();
    ApiTcpTunnel(const ApiTcpTunnel&) = delete;
    ApiTcpTunnel& operator=(const ApiTcpTunnel&) = delete;

    static VeltoClientTcpTunnel* toHandle(ApiTcpTunnel* t) { return reinterpret_cast<VeltoClientTcpTunnel*>(t); }
    static ApiTcpTunnel* fromHandle(VeltoClientTcpTunnel* t) { return reinterpret_cast<ApiTcpTunnel*>(t); }

    // Empty when the connection can make no tunnel.
    static std::shared_ptr<ApiTcpTunnel> create(std::shared_ptr<ApiConnection> connection);

    const std::shared_ptr<ApiContext>& getContext() const { return connection_->getContext(); }

    void open(std::shared_ptr<ApiFuture> future, const std::string& service, uint16_t localPort);
    void close(std::shared_ptr<ApiFuture> future);
    VeltoClientError getLocalPort(uint16_t* localPort);
    void stop();
    void free();

private:
    bool init();

    std::shared_ptr<ApiConnection> connection_;
    std::shared_ptr<tunnel::TcpTunnel> tunnel_;
    std::shared_ptr<ApiTcpTunnel> self_;
};

} // namespace velto::api
