#pragma once
// The object behind a tunnel handle of the C API, one template over the
// tunnel's kind (TCP or UDP). It holds the core tunnel until the handle is
// freed, and the connection's API object for as long as it lives, so the
// connection and the context outlive the handle. The tunnel field is touched
// on the core thread only.
//
// A kind says its core tunnel and handle types, the prefix of its C names
// (for the call records), how a connection makes one and how one opens; its
// own C entry points are in api_<kind>_tunnel.cpp.

#include "api_connection.hpp"

#include <velto_client.h>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto::tunnel {
class TcpTunnel;
class UdpTunnel;
} // namespace velto::tunnel

namespace velto::api {

class ApiFuture;

using TunnelCompletion = std::function<void(const boost::system::error_code&)>;

struct TcpTunnelKind {
    using Core = tunnel::TcpTunnel;
    using Handle = VeltoClientTcpTunnel;
    static constexpr const char* functionPrefix = "velto_client_tcp_tunnel";
    static std::shared_ptr<Core> make(connection::Connection& connection);
    static void open(Core& tunnel, const std::string& service, uint16_t localPort, TunnelCompletion completion);
};

struct UdpTunnelKind {
    using Core = tunnel::UdpTunnel;
    using Handle = VeltoClientUdpTunnel;
    static constexpr const char* functionPrefix = "velto_client_udp_tunnel";
    static std::shared_ptr<Core> make(connection::Connection& connection);
    static void open(Core& tunnel, const std::string& service, uint16_t localPort, TunnelCompletion completion);
};

template <class Kind>
class ApiTunnel : public std::enable_shared_from_this<ApiTunnel<Kind>> {
public:
    using Core = typename Kind::Core;
    using Handle = typename Kind::Handle;
    // Runs on the core thread with the core tunnel.
    using Step = std::function<boost::system::error_code(Core&)>;

    explicit ApiTunnel(std::shared_ptr<ApiConnection> connection);
    ~ApiTunnel();
    ApiTunnel(const ApiTunnel&) = delete;
    ApiTunnel& operator=(const ApiTunnel&) = delete;

    static Handle* toHandle(ApiTunnel* t) { return reinterpret_cast<Handle*>(t); }
    static ApiTunnel* fromHandle(Handle* t) { return reinterpret_cast<ApiTunnel*>(t); }

    // Empty when the connection can give no tunnel.
    static std::shared_ptr<ApiTunnel> create(std::shared_ptr<ApiConnection> connection);

    const std::shared_ptr<ApiContext>& getContext() const { return connection_->getContext(); }

    void open(std::shared_ptr<ApiFuture> future, const std::string& service, uint16_t localPort);
    void close(std::shared_ptr<ApiFuture> future);
    VeltoClientError getLocalPort(uint16_t* localPort);
    // A kind's own settings; CommonError::invalid_state once the tunnel is freed.
    VeltoClientError onTunnel(Step step);
    void stop();
    void free();

    // The C entry points whose work is the same for every kind, each with
    // its call record.
    static Handle* apiNew(VeltoClientConnection* connection);
    static void apiStop(Handle* tunnel);
    static void apiFree(Handle* tunnel);

private:
    bool init();
    // The call's name in the records: the kind's prefix and the operation.
    static std::string functionName(const char* operation);

    std::shared_ptr<ApiConnection> connection_;
    std::shared_ptr<Core> tunnel_;
    std::shared_ptr<ApiTunnel> self_;
};

using ApiTcpTunnel = ApiTunnel<TcpTunnelKind>;
using ApiUdpTunnel = ApiTunnel<UdpTunnelKind>;

} // namespace velto::api
