#include "api_tcp_tunnel.hpp"

#include "api_call_logger.hpp"
#include "api_context.hpp"
#include "api_future.hpp"
#include "error_codes.hpp"

#include <tunnel/tcp_tunnel.hpp>
#include <util/common_error.hpp>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiCallLogger;

ApiTcpTunnel::ApiTcpTunnel(std::shared_ptr<ApiConnection> connection) : connection_(std::move(connection)) {}

ApiTcpTunnel::~ApiTcpTunnel()
{
    if (tunnel_) {
        tunnel_->stop();
    }
}

std::shared_ptr<ApiTcpTunnel> ApiTcpTunnel::create(std::shared_ptr<ApiConnection> connection)
{
    std::shared_ptr<ApiTcpTunnel> result;
    auto& io = connection->getContext()->getCoreIoContext();
    // Made, and on failure destroyed, on the core thread like every owner of
    // the core tunnel.
    postAndWait(io, [&result, connection]() {
        auto object = std::make_shared<ApiTcpTunnel>(connection);
        if (object->init()) {
            object->self_ = object;
            result = object;
        }
    });
    return result;
}

bool ApiTcpTunnel::init()
{
    auto core = connection_->getConnection();
    tunnel_ = core->createTcpTunnel();
    if (!tunnel_) {
        return false;
    }
    // The connection's stop has already stopped its tunnels; this one
    // follows, so that its open reports the stop.
    if (core->isStopped()) {
        tunnel_->stop();
    }
    return true;
}

void ApiTcpTunnel::open(std::shared_ptr<ApiFuture> future, const std::string& service, uint16_t localPort)
{
    auto self = shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), "velto_client_tcp_tunnel_open",
        {ApiArgument::pointer("tunnel", this), ApiArgument::pointer("future", future.get()),
         ApiArgument::textValue("service", service), ApiArgument::unsignedNumber("localPort", localPort)});
    future->reset();
    runSyncVoid(getContext(), [self, future, log, service, localPort]() {
        self->tunnel_->setLocalPort(localPort);
        self->tunnel_->setServiceId(service);
        self->tunnel_->asyncOpen([self, future, log](const boost::system::error_code& ec) {
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
        });
    });
}

void ApiTcpTunnel::close(std::shared_ptr<ApiFuture> future)
{
    auto self = shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), "velto_client_tcp_tunnel_close",
        {ApiArgument::pointer("tunnel", this), ApiArgument::pointer("future", future.get())});
    future->reset();
    runSyncVoid(getContext(), [self, future, log]() {
        self->tunnel_->asyncClose([self, future, log](const boost::system::error_code& ec) {
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
        });
    });
}

VeltoClientError ApiTcpTunnel::getLocalPort(uint16_t* localPort)
{
    auto self = shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(getContext(), "velto_client_tcp_tunnel_get_local_port",
                                                 {ApiArgument::pointer("tunnel", this)});
    VeltoClientError status = runSync(getContext(), [self, localPort]() { return self->tunnel_->getLocalPort(localPort); });
    if (status == VELTO_CLIENT_EC_OK) {
        log->logEndedWithStatusAndArgs(status, {ApiArgument::unsignedNumber("localPort", *localPort)});
    } else {
        log->logEndedWithStatus(status);
    }
    return status;
}

void ApiTcpTunnel::stop()
{
    auto self = shared_from_this();
    postAndWait(getContext()->getCoreIoContext(), [self]() { self->tunnel_->stop(); });
}

void ApiTcpTunnel::free()
{
    auto context = getContext();
    postAndWait(context->getCoreIoContext(), [this]() {
        tunnel_->stop();
        // May destroy this object, here on the core thread.
        self_.reset();
    });
}

} // namespace velto::api

using velto::api::ApiConnection;
using velto::api::ApiFuture;
using velto::api::ApiTcpTunnel;
using velto::apilog::ApiArgument;
using velto::apilog::ApiCallLogger;

extern "C" {

VeltoClientTcpTunnel* velto_client_tcp_tunnel_new(VeltoClientConnection* connection)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_tcp_tunnel_new",
                                                 {ApiArgument::pointer("connection", connection)});
    auto object = ApiTcpTunnel::create(c->shared_from_this());
    VeltoClientTcpTunnel* handle = object ? ApiTcpTunnel::toHandle(object.get()) : nullptr;
    log->logEndedWithArgs({ApiArgument::pointer("tunnel", handle)});
    return handle;
}

void velto_client_tcp_tunnel_open(VeltoClientTcpTunnel* tunnel, VeltoClientFuture* future, const char* service,
                                  uint16_t localPort)
{
    auto f = ApiFuture::refFromHandle(future);
    if (service == nullptr) {
        f->reset();
        f->resolve(velto::CommonError::invalid_argument);
        return;
    }
    ApiTcpTunnel::fromHandle(tunnel)->open(std::move(f), service, localPort);
}

void velto_client_tcp_tunnel_close(VeltoClientTcpTunnel* tunnel, VeltoClientFuture* future)
{
    ApiTcpTunnel::fromHandle(tunnel)->close(ApiFuture::refFromHandle(future));
}

VeltoClientError velto_client_tcp_tunnel_get_local_port(VeltoClientTcpTunnel* tunnel, uint16_t* localPort)
{
    return ApiTcpTunnel::fromHandle(tunnel)->getLocalPort(localPort);
}

void velto_client_tcp_tunnel_stop(VeltoClientTcpTunnel* tunnel)
{
    ApiTcpTunnel* t = ApiTcpTunnel::fromHandle(tunnel);
    auto log = ApiCallLogger::createAndLogCalled(t->getContext(), "velto_client_tcp_tunnel_stop",
                                                 {ApiArgument::pointer("tunnel", tunnel)});
    t->stop();
    log->logEnded();
}

void velto_client_tcp_tunnel_free(VeltoClientTcpTunnel* tunnel)
{
    ApiTcpTunnel* t = ApiTcpTunnel::fromHandle(tunnel);
    auto context = t->getContext();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_tcp_tunnel_free",
                                                 {ApiArgument::pointer("tunnel", tunnel)});
    t->free();
    log->logEnded();
}

} // extern "C"
