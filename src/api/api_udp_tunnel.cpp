#include "api_udp_tunnel.hpp"

#include "api_call_logger.hpp"
#include "api_context.hpp"
#include "api_future.hpp"
#include "error_codes.hpp"

#include <util/common_error.hpp>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiCallLogger;

ApiUdpTunnel::ApiUdpTunnel(std::shared_ptr<ApiConnection> connection) : connection_(std::move(connection)) {}

ApiUdpTunnel::~ApiUdpTunnel()
{
    if (tunnel_) {
        tunnel_->stop();
    }
}

std::shared_ptr<ApiUdpTunnel> ApiUdpTunnel::create(std::shared_ptr<ApiConnection> connection)
{
    std::shared_ptr<ApiUdpTunnel> result;
    auto context = connection->getContext();
    postAndWait(context->getCoreIoContext(), [&result, connection]() {
        auto object = std::make_shared<ApiUdpTunnel>(connection);
        if (object->init()) {
            object->self_ = object;
            result = object;
        }
        // Otherwise it goes here, on the core thread, like every owner of a core tunnel.
    });
    return result;
}

bool ApiUdpTunnel::init()
{
    auto connection = connection_->getConnection();
    tunnel_ = connection->createUdpTunnel();
    if (!tunnel_) {
        return false;
    }
    // A stopped connection no longer stops its tunnels; this one starts stopped.
    if (connection->isStopped()) {
        tunnel_->stop();
    }
    return true;
}

VeltoClientError ApiUdpTunnel::setFragmentThreshold(uint64_t bytes)
{
    auto self = shared_from_this();
    return runSync(getContext(), [self, bytes]() -> boost::system::error_code {
        if (!self->tunnel_) {
            return CommonError::invalid_state;
        }
        return self->tunnel_->setFragmentThreshold(bytes);
    });
}

void ApiUdpTunnel::open(std::shared_ptr<ApiFuture> future, const std::string& service, uint16_t localPort)
{
    auto self = shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), "velto_client_udp_tunnel_open",
        {ApiArgument::pointer("tunnel", this), ApiArgument::pointer("future", future.get()),
         ApiArgument::textValue("service", service), ApiArgument::unsignedNumber("localPort", localPort)});
    future->reset();
    runSyncVoid(getContext(), [self, future, log, service, localPort]() {
        if (!self->tunnel_) {
            boost::system::error_code ec = CommonError::stopped;
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
            return;
        }
        self->tunnel_->asyncOpen(service, localPort, [self, future, log](const boost::system::error_code& ec) {
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
        });
    });
}

void ApiUdpTunnel::close(std::shared_ptr<ApiFuture> future)
{
    auto self = shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), "velto_client_udp_tunnel_close",
        {ApiArgument::pointer("tunnel", this), ApiArgument::pointer("future", future.get())});
    future->reset();
    runSyncVoid(getContext(), [self, future, log]() {
        if (!self->tunnel_) {
            boost::system::error_code ec = CommonError::stopped;
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
            return;
        }
        self->tunnel_->asyncClose([self, future, log](const boost::system::error_code& ec) {
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
        });
    });
}

VeltoClientError ApiUdpTunnel::getLocalPort(uint16_t* localPort)
{
    auto self = shared_from_this();
    return runSync(getContext(), [self, localPort]() -> boost::system::error_code {
        if (!self->tunnel_) {
            return CommonError::invalid_state;
        }
        return self->tunnel_->getLocalPort(localPort);
    });
}

void ApiUdpTunnel::stop()
{
    auto self = shared_from_this();
    postAndWait(getContext()->getCoreIoContext(), [self]() {
        if (self->tunnel_) {
            self->tunnel_->stop();
        }
    });
}

void ApiUdpTunnel::free()
{
    auto context = getContext();
    postAndWait(context->getCoreIoContext(), [this]() {
        if (tunnel_) {
            tunnel_->stop();
            tunnel_.reset();
        }
        // May destroy this object, here on the core thread.
        self_.reset();
    });
}

} // namespace velto::api

using velto::api::ApiConnection;
using velto::api::ApiFuture;
using velto::api::ApiUdpTunnel;
using velto::apilog::ApiArgument;
using velto::apilog::ApiCallLogger;

extern "C" {

VeltoClientUdpTunnel* velto_client_udp_tunnel_new(VeltoClientConnection* connection)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_udp_tunnel_new",
                                                 {ApiArgument::pointer("connection", connection)});
    auto object = ApiUdpTunnel::create(c->shared_from_this());
    VeltoClientUdpTunnel* handle = object ? ApiUdpTunnel::toHandle(object.get()) : nullptr;
    log->logEndedWithArgs({ApiArgument::pointer("tunnel", handle)});
    return handle;
}

VeltoClientError velto_client_udp_tunnel_set_fragment_threshold(VeltoClientUdpTunnel* tunnel, uint64_t bytes)
{
    ApiUdpTunnel* t = ApiUdpTunnel::fromHandle(tunnel);
    auto log = ApiCallLogger::createAndLogCalled(
        t->getContext(), "velto_client_udp_tunnel_set_fragment_threshold",
        {ApiArgument::pointer("tunnel", tunnel), ApiArgument::unsignedNumber("bytes", bytes)});
    VeltoClientError status = t->setFragmentThreshold(bytes);
    log->logEndedWithStatus(status);
    return status;
}

void velto_client_udp_tunnel_open(VeltoClientUdpTunnel* tunnel, VeltoClientFuture* future, const char* service,
                                  uint16_t localPort)
{
    // A missing id is the empty id, which the open refuses.
    ApiUdpTunnel::fromHandle(tunnel)->open(ApiFuture::refFromHandle(future), service ? service : "", localPort);
}

void velto_client_udp_tunnel_close(VeltoClientUdpTunnel* tunnel, VeltoClientFuture* future)
{
    ApiUdpTunnel::fromHandle(tunnel)->close(ApiFuture::refFromHandle(future));
}

VeltoClientError velto_client_udp_tunnel_get_local_port(VeltoClientUdpTunnel* tunnel, uint16_t* localPort)
{
    ApiUdpTunnel* t = ApiUdpTunnel::fromHandle(tunnel);
    auto log = ApiCallLogger::createAndLogCalled(t->getContext(), "velto_client_udp_tunnel_get_local_port",
                                                 {ApiArgument::pointer("tunnel", tunnel)});
    VeltoClientError status = t->getLocalPort(localPort);
    if (status == VELTO_CLIENT_EC_OK) {
        log->logEndedWithStatusAndArgs(status, {ApiArgument::unsignedNumber("localPort", *localPort)});
    } else {
        log->logEndedWithStatus(status);
    }
    return status;
}

void velto_client_udp_tunnel_stop(VeltoClientUdpTunnel* tunnel)
{
    ApiUdpTunnel* t = ApiUdpTunnel::fromHandle(tunnel);
    auto log = ApiCallLogger::createAndLogCalled(t->getContext(), "velto_client_udp_tunnel_stop",
                                                 {ApiArgument::pointer("tunnel", tunnel)});
    t->stop();
    log->logEnded();
}

void velto_client_udp_tunnel_free(VeltoClientUdpTunnel* tunnel)
{
    ApiUdpTunnel* t = ApiUdpTunnel::fromHandle(tunnel);
    auto context = t->getContext();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_udp_tunnel_free",
                                                 {ApiArgument::pointer("tunnel", tunnel)});
    t->free();
    log->logEnded();
}

} // extern "C"
