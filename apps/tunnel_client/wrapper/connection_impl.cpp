/*
 * Wraps one library connection. String options pass through two small helpers, long operations
 * return futures from startOperation(), and streams, CoAP requests and tunnels are made from the
 * same connection handle. Events take another path: startEventsListener() arms a listener that
 * waits on the library and calls dispatchEvent() for each event, which runs the registered
 * callbacks under the mutex.
 */
#include "connection_impl.hpp"

#include "coap_impl.hpp"
#include "connection_events_listener_impl.hpp"
#include "future_impl.hpp"
#include "library_calls.hpp"
#include "stream_impl.hpp"
#include "tunnel_impl.hpp"

namespace velto::client {

namespace {

using Setter = VeltoClientError (*)(VeltoClientConnection*, const char*);
using StringGetter = VeltoClientError (*)(VeltoClientConnection*, char**);

// The setters take no length, so a value ends at its first NUL byte.
void set(Setter setter, VeltoClientConnection* connection, const std::string& value)
{
    detail::throwIfFailed(setter(connection, value.c_str()));
}

std::string get(StringGetter getter, VeltoClientConnection* connection)
{
    // The lambda binds the connection and leaves just the out pointer for libraryString() to
    // supply.
    return detail::libraryString([&](char** out) { return getter(connection, out); });
}

} // namespace

// Events are not started here, because startEventsListener() needs shared_from_this(), which works
// only once a shared pointer owns the object.
ConnectionImpl::ConnectionImpl(VeltoClient* context)
    : connection_(velto_client_connection_new(context)), context_(context)
{
}

ConnectionImpl::~ConnectionImpl()
{
    // The listener's pending wait ends with an error, and the listener then
    // lets go of itself.
    if (eventsListener_) {
        // The stop comes before the free below because the listener waits on this connection. The
        // listener object can outlive this one through its own self reference.
        velto_client_listener_stop(eventsListener_->listener());
    }
    velto_client_connection_free(connection_);
}

void ConnectionImpl::startEventsListener()
{
    // Weak on purpose: an armed listener holds itself, so a strong reference from it would keep
    // this connection alive and the destructor that stops the listener would never run.
    std::weak_ptr<ConnectionImpl> owner = shared_from_this();
    eventsListener_ = std::make_shared<ConnectionEventsListenerImpl>(context_, connection_, owner);
    // Attach before arming: if this throws, the listener does not hold itself yet and goes away
    // with the connection.
    eventsListener_->attach();
    eventsListener_->arm();
}

void ConnectionImpl::dispatchEvent(int event)
{
    // The lock is held while the callbacks run, so a callback must not add or remove listeners on
    // this connection: std::mutex is not recursive. In return, once removeEventsListener() is
    // back, the removed callback is not running and gets no further events. The listener waits for
    // the next event only after this returns, so a slow callback delays the ones behind it.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& callback : callbacks_) {
        callback->onEvent(event);
    }
}

void ConnectionImpl::setProductId(const std::string& v) { set(&velto_client_connection_set_product_id, connection_, v); }
void ConnectionImpl::setDeviceId(const std::string& v) { set(&velto_client_connection_set_device_id, connection_, v); }
void ConnectionImpl::setApplicationName(const std::string& v)
{
    set(&velto_client_connection_set_application_name, connection_, v);
}
void ConnectionImpl::setApplicationVersion(const std::string& v)
{
    set(&velto_client_connection_set_application_version, connection_, v);
}
void ConnectionImpl::setServerUrl(const std::string& v) { set(&velto_client_connection_set_server_url, connection_, v); }
void ConnectionImpl::setServerKey(const std::string& v) { set(&velto_client_connection_set_server_key, connection_, v); }
void ConnectionImpl::setServerJwtToken(const std::string& v)
{
    set(&velto_client_connection_set_server_jwt_token, connection_, v);
}
void ConnectionImpl::setServerConnectToken(const std::string& v)
{
    set(&velto_client_connection_set_server_connect_token, connection_, v);
}
void ConnectionImpl::setPrivateKey(const std::string& v) { set(&velto_client_connection_set_private_key, connection_, v); }
void ConnectionImpl::setOptions(const std::string& v) { set(&velto_client_connection_set_options, connection_, v); }

std::string ConnectionImpl::getOptions() { return get(&velto_client_connection_get_options, connection_); }
std::string ConnectionImpl::getDeviceFingerprint()
{
    return get(&velto_client_connection_get_device_fingerprint, connection_);
}
std::string ConnectionImpl::getClientFingerprint()
{
    return get(&velto_client_connection_get_client_fingerprint, connection_);
}
std::string ConnectionImpl::getInfo() { return get(&velto_client_connection_get_info, connection_); }

int ConnectionImpl::getType()
{
    VeltoClientConnectionType type = VELTO_CLIENT_CONNECTION_TYPE_RELAY;
    detail::throwIfFailed(velto_client_connection_get_type(connection_, &type));
    // Callers get one of these two values or an exception, so a type this layer does not know
    // never reaches them as a number.
    if (type != VELTO_CLIENT_CONNECTION_TYPE_RELAY && type != VELTO_CLIENT_CONNECTION_TYPE_DIRECT) {
        throw VeltoException(VELTO_CLIENT_EC_UNKNOWN);
    }
    return type;
}

// For the three channel getters the error code is the answer itself, so it is returned and not
// thrown.
int ConnectionImpl::getLocalChannelErrorCode() { return velto_client_connection_get_local_channel_error_code(connection_); }
int ConnectionImpl::getRemoteChannelErrorCode()
{
    return velto_client_connection_get_remote_channel_error_code(connection_);
}
int ConnectionImpl::getDirectCandidatesChannelErrorCode()
{
    return velto_client_connection_get_direct_candidates_channel_error_code(connection_);
}

void ConnectionImpl::enableDirectCandidates()
{
    detail::throwIfFailed(velto_client_connection_enable_direct_candidates(connection_));
}
void ConnectionImpl::addDirectCandidate(const std::string& host, uint16_t port)
{
    detail::throwIfFailed(velto_client_connection_add_direct_candidate(connection_, host.c_str(), port));
}
void ConnectionImpl::endOfDirectCandidates()
{
    detail::throwIfFailed(velto_client_connection_end_of_direct_candidates(connection_));
}

void ConnectionImpl::addEventsListener(std::shared_ptr<ConnectionEventsCallback> callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The set compares pointers: adding the same callback twice still gives one call per event.
    callbacks_.insert(std::move(callback));
}

void ConnectionImpl::removeEventsListener(std::shared_ptr<ConnectionEventsCallback> callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.erase(callback);
}

std::shared_ptr<FutureVoid> ConnectionImpl::connect()
{
    // The lambda runs inside startOperation(), which then returns without waiting; the outcome of
    // the connect comes through the future.
    return startOperation(context_, [this](VeltoClientFuture* f) { velto_client_connection_connect(connection_, f); });
}

std::shared_ptr<FutureVoid> ConnectionImpl::close()
{
    return startOperation(context_, [this](VeltoClientFuture* f) { velto_client_connection_close(connection_, f); });
}

std::shared_ptr<FutureVoid> ConnectionImpl::passwordAuthenticate(const std::string& username,
                                                                 const std::string& password)
{
    // Capturing the strings by reference works because startOperation() calls the lambda before it
    // returns, while the arguments still exist.
    return startOperation(context_, [&](VeltoClientFuture* f) {
        velto_client_connection_password_authenticate(connection_, username.c_str(), password.c_str(), f);
    });
}

std::shared_ptr<Stream> ConnectionImpl::createStream()
{
    return std::make_shared<StreamImpl>(velto_client_stream_new(connection_), context_);
}

std::shared_ptr<Coap> ConnectionImpl::createCoap(const std::string& method, const std::string& path)
{
    VeltoClientCoap* coap = velto_client_coap_new(connection_, method.c_str(), path.c_str());
    // Without a handle there is nothing to wrap, so the caller gets null and must check for it
    // before use.
    if (coap == nullptr) {
        return nullptr;
    }
    return std::make_shared<CoapImpl>(coap, context_);
}

std::shared_ptr<TcpTunnel> ConnectionImpl::createTcpTunnel()
{
    return std::make_shared<TcpTunnelImpl>(velto_client_tcp_tunnel_new(connection_), context_);
}

std::shared_ptr<UdpTunnel> ConnectionImpl::createUdpTunnel()
{
    return std::make_shared<UdpTunnelImpl>(velto_client_udp_tunnel_new(connection_), context_);
}

} // namespace velto::client
