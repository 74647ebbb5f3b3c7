/*
 * Implements the tunnel object shared by the TCP and UDP handles; a Kind supplies the differences.
 * Calls are logged and then moved to the core thread, where tunnel_ is made, used and released.
 * The object owns itself through self_ from create until free, while pending completions can keep
 * it alive longer. Such a late holder finds tunnel_ empty and gets an error instead of a crash.
 */
#include "api_tunnel.hpp"

#include "api_call_logger.hpp"
#include "api_context.hpp"
#include "api_future.hpp"
#include "error_codes.hpp"

#include <tunnel/tcp_tunnel.hpp>
#include <tunnel/udp_tunnel.hpp>
#include <util/common_error.hpp>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiCallLogger;

template <class Kind>
ApiTunnel<Kind>::ApiTunnel(std::shared_ptr<ApiConnection> connection) : connection_(std::move(connection))
{
}

template <class Kind>
ApiTunnel<Kind>::~ApiTunnel()
{
    // Acts only when the object dies without a free, since free has already emptied tunnel_.
    if (tunnel_) {
        tunnel_->stop();
    }
}

// Builds the name of the C function for the record: for TCP, "open" gives
// "velto_client_tcp_tunnel_open".
template <class Kind>
std::string ApiTunnel<Kind>::functionName(const char* operation)
{
    return std::string(Kind::functionPrefix) + "_" + operation;
}

template <class Kind>
std::shared_ptr<ApiTunnel<Kind>> ApiTunnel<Kind>::create(std::shared_ptr<ApiConnection> connection)
{
    std::shared_ptr<ApiTunnel> result;
    auto& io = connection->getContext()->getCoreIoContext();
    // Made, and on failure destroyed, on the core thread like every owner of
    // a core tunnel.
    postAndWait(io, [&result, connection]() {
        // When init fails, this local is the last owner, so the object dies at the end of the
        // lambda and result stays empty.
        auto object = std::make_shared<ApiTunnel>(connection);
        if (object->init()) {
            // Set before the pointer leaves the core thread, so the handle made from it already
            // has its owner.
            object->self_ = object;
            result = object;
        }
    });
    return result;
}

template <class Kind>
bool ApiTunnel<Kind>::init()
{
    auto core = connection_->getConnection();
    tunnel_ = Kind::make(*core);
    // The connection gave no tunnel; create then returns empty and the C caller gets a null
    // handle.
    if (!tunnel_) {
        return false;
    }
    // A stopped connection has already stopped the tunnels it had; this one
    // starts stopped, so that its open reports the stop.
    if (core->isStopped()) {
        tunnel_->stop();
    }
    return true;
}

template <class Kind>
void ApiTunnel<Kind>::open(std::shared_ptr<ApiFuture> future, const std::string& service, uint16_t localPort)
{
    auto self = this->shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), functionName("open"),
        {ApiArgument::pointer("tunnel", this), ApiArgument::pointer("future", future.get()),
         ApiArgument::textValue("service", service), ApiArgument::unsignedNumber("localPort", localPort)});
    // Has to precede the start: the completion may run before this method returns, and a reset
    // after it would lose the result.
    future->reset();
    // The service is captured by value because the reference may be to a temporary string built
    // from the C argument.
    runSyncVoid(getContext(), [self, future, log, service, localPort]() {
        // Empty after a free that ran first. The future is still resolved here, as nobody else
        // would do it and a waiting caller would hang.
        if (!self->tunnel_) {
            boost::system::error_code ec = CommonError::stopped;
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
            return;
        }
        // The completion's copy of self keeps this object, and so the connection and the context,
        // alive until the open has finished.
        Kind::open(*self->tunnel_, service, localPort, [self, future, log](const boost::system::error_code& ec) {
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
        });
    });
}

template <class Kind>
void ApiTunnel<Kind>::close(std::shared_ptr<ApiFuture> future)
{
    auto self = this->shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), functionName("close"),
        {ApiArgument::pointer("tunnel", this), ApiArgument::pointer("future", future.get())});
    future->reset();
    runSyncVoid(getContext(), [self, future, log]() {
        // Closing a freed tunnel reports stopped, just as open does, so the future resolves on
        // this path as well.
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

// Runs one synchronous step on the core thread and hands its outcome back as a C status. The null
// check is made there too, so a free can't empty tunnel_ between the check and the step.
template <class Kind>
VeltoClientError ApiTunnel<Kind>::onTunnel(Step step)
{
    auto self = this->shared_from_this();
    return runSync(getContext(), [self, step = std::move(step)]() -> boost::system::error_code {
        if (!self->tunnel_) {
            return CommonError::invalid_state;
        }
        return step(*self->tunnel_);
    });
}

template <class Kind>
VeltoClientError ApiTunnel<Kind>::getLocalPort(uint16_t* localPort)
{
    auto log = ApiCallLogger::createAndLogCalled(getContext(), functionName("get_local_port"),
                                                 {ApiArgument::pointer("tunnel", this)});
    VeltoClientError status = onTunnel([localPort](Core& tunnel) { return tunnel.getLocalPort(localPort); });
    // The port is read back for the record only on success; after a failure *localPort may never
    // have been written.
    if (status == VELTO_CLIENT_EC_OK) {
        log->logEndedWithStatusAndArgs(status, {ApiArgument::unsignedNumber("localPort", *localPort)});
    } else {
        log->logEndedWithStatus(status);
    }
    return status;
}

// Keeps tunnel_ and self_, so the handle remains usable for later calls, and stopping is no
// substitute for freeing.
template <class Kind>
void ApiTunnel<Kind>::stop()
{
    auto self = this->shared_from_this();
    postAndWait(getContext()->getCoreIoContext(), [self]() {
        if (self->tunnel_) {
            self->tunnel_->stop();
        }
    });
}

template <class Kind>
void ApiTunnel<Kind>::free()
{
    // Held locally because the I/O context belongs to it, and the lambda may destroy the object
    // that otherwise keeps the context alive.
    auto context = getContext();
    postAndWait(context->getCoreIoContext(), [this]() {
        if (tunnel_) {
            tunnel_->stop();
            // Emptied before self_ is dropped: if a pending completion still holds the object,
            // later steps see that the tunnel is gone, and the destructor has nothing left to
            // stop.
            tunnel_.reset();
        }
        // May destroy this object, here on the core thread.
        self_.reset();
    });
}

template <class Kind>
typename Kind::Handle* ApiTunnel<Kind>::apiNew(VeltoClientConnection* connection)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), functionName("new"),
                                                 {ApiArgument::pointer("connection", connection)});
    // The object already owns itself when create returns, so letting this local go at the end
    // doesn't invalidate the handle.
    auto object = create(c->shared_from_this());
    Handle* handle = object ? toHandle(object.get()) : nullptr;
    log->logEndedWithArgs({ApiArgument::pointer("tunnel", handle)});
    return handle;
}

template <class Kind>
void ApiTunnel<Kind>::apiStop(Handle* tunnel)
{
    ApiTunnel* t = fromHandle(tunnel);
    auto log = ApiCallLogger::createAndLogCalled(t->getContext(), functionName("stop"),
                                                 {ApiArgument::pointer("tunnel", tunnel)});
    t->stop();
    log->logEnded();
}

template <class Kind>
void ApiTunnel<Kind>::apiFree(Handle* tunnel)
{
    ApiTunnel* t = fromHandle(tunnel);
    // The context outlives the object, which the free may destroy.
    auto context = t->getContext();
    auto log = ApiCallLogger::createAndLogCalled(context, functionName("free"),
                                                 {ApiArgument::pointer("tunnel", tunnel)});
    // After this t may point to a destroyed object, so only the context, the log and the handle's
    // value are used.
    t->free();
    log->logEnded();
}

// The template's bodies are in this source file, so other files can link only against the kinds
// instantiated here. A new kind needs its own line, and its core tunnel's header included above.
template class ApiTunnel<TcpTunnelKind>;
template class ApiTunnel<UdpTunnelKind>;

} // namespace velto::api
