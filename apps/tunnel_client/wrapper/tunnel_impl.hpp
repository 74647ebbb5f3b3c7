// TCP and UDP tunnels: a local port on 127.0.0.1 that reaches a service of
// the device. Both kinds make the same calls, on their own handle type.
#pragma once

#include "future_impl.hpp"
#include "library_calls.hpp"
#include "velto_client_objects.hpp"

namespace velto::client {

namespace detail {

// The C functions of one kind of tunnel.
template <typename Handle>
struct TunnelFunctions {
    void (*open)(Handle*, VeltoClientFuture*, const char*, uint16_t);
    void (*close)(Handle*, VeltoClientFuture*);
    VeltoClientError (*getLocalPort)(Handle*, uint16_t*);
    void (*free)(Handle*);
};

template <typename Abstract, typename Handle, const TunnelFunctions<Handle>& C>
class TunnelImplBase : public Abstract {
public:
    TunnelImplBase(Handle* tunnel, VeltoClient* context) : tunnel_(tunnel), context_(context) {}
    ~TunnelImplBase() override { C.free(tunnel_); }
    TunnelImplBase(const TunnelImplBase&) = delete;
    TunnelImplBase& operator=(const TunnelImplBase&) = delete;

    uint16_t getLocalPort() override
    {
        uint16_t port = 0;
        throwIfFailed(C.getLocalPort(tunnel_, &port));
        return port;
    }
    std::shared_ptr<FutureVoid> open(const std::string& service, uint16_t localPort) override
    {
        return startOperation(context_, [&](VeltoClientFuture* f) { C.open(tunnel_, f, service.c_str(), localPort); });
    }
    std::shared_ptr<FutureVoid> close() override
    {
        return startOperation(context_, [this](VeltoClientFuture* f) { C.close(tunnel_, f); });
    }

private:
    Handle* tunnel_;
    VeltoClient* context_;
};

extern const TunnelFunctions<VeltoClientTcpTunnel> kTcpTunnelFunctions;
extern const TunnelFunctions<VeltoClientUdpTunnel> kUdpTunnelFunctions;

} // namespace detail

class TcpTunnelImpl : public detail::TunnelImplBase<TcpTunnel, VeltoClientTcpTunnel, detail::kTcpTunnelFunctions> {
public:
    using TunnelImplBase::TunnelImplBase;
};

class UdpTunnelImpl : public detail::TunnelImplBase<UdpTunnel, VeltoClientUdpTunnel, detail::kUdpTunnelFunctions> {
public:
    using TunnelImplBase::TunnelImplBase;
};

} // namespace velto::client
