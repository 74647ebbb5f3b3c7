/*
 * Owns the lifetime of a client: its logger, its io threads and the core context that runs on
 * them. A new client holds a shared reference to itself, which keeps it alive behind the raw
 * handle until it is freed. Stopping marks the client as stopped, shuts the core context down on
 * the core thread and then ends the io services. Freeing stops first and then drops the self
 * reference, so the object lasts until its remaining owners let go. Work on the core context is
 * handed to the core thread while the caller waits.
 */
#include "api_context.hpp"

#include "api_call_logger.hpp"
#include "error_codes.hpp"

#include <dtls_openssl/key_material.hpp>
#include <util/util.hpp>

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <cstring>

namespace velto::api {

namespace {
constexpr const char* kModule = "context";
}

// The initialisers depend on the members' declaration order: the io services need the logger, and
// the core context needs the core service's io_context. Destruction runs in reverse, so the core
// context goes before the services it uses.
ApiContext::ApiContext()
    : callbackLogger_(std::make_shared<CallbackLogger>()),
      logger_(callbackLogger_),
      ioServices_(logger_),
      objectTracker_(logger_, "velto::api::ApiContext"),
      context_(ioServices_.core()->getIoContext(), logger_)
{
}

ApiContext::~ApiContext()
{
    if (!stopped_) {
        VELTO_LOG_ERROR(logger_, kModule,
                        "VeltoClient was released without calling velto_client_free. This is not supported.");
        stop();
    }
}

bool ApiContext::isStopped()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

int ApiContext::stop()
{
    // Stopping waits for the core thread, which a future callback must not do, so the call is
    // refused and the client keeps running.
    if (isCallbackThread()) {
        VELTO_LOG_ERROR(logger_, kModule,
                        "velto_client_stop or velto_client_stop2 is called from a future callback. This is not "
                        "supported. Not stopping.");
        return VELTO_CLIENT_EC_COULD_BLOCK;
    }
    {
        // The flag is set first, so runSync and runSyncInt turn new calls away while the shutdown
        // runs. The lock ends before the wait below because closures on the core thread call
        // isStopped; holding the mutex here would deadlock with them. A second stop returns OK at
        // once.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return VELTO_CLIENT_EC_OK;
        }
        stopped_ = true;
    }
    // Must precede ioServices_.stop(), since this closure needs a running core thread.
    postAndWait(getCoreIoContext(), [this]() { context_.stop(); });
    ioServices_.stop();
    return VELTO_CLIENT_EC_OK;
}

int ApiContext::free()
{
    if (isCallbackThread()) {
        VELTO_LOG_ERROR(logger_, kModule,
                        "velto_client_free or velto_client_free2 is called from a future callback. This is not "
                        "supported. Not freeing.");
        return VELTO_CLIENT_EC_COULD_BLOCK;
    }
    stop();
    // Futures and connections hold their own references to the context, so this may not be the
    // last one. The C entry points keep a copy of it during the call, so the object is not
    // destroyed inside its own method.
    self_.reset();
    return VELTO_CLIENT_EC_OK;
}

VeltoClientError ApiContext::toClientError(const boost::system::error_code& ec)
{
    // Zero means success in whatever category the code carries, so the mapping is skipped.
    if (ec.value() == 0) {
        return VELTO_CLIENT_EC_OK;
    }
    VeltoClientError mapped = mapErrorCode(ec);
    // The application sees just the UNKNOWN value, so the category, number and message are kept in
    // the log.
    if (mapped == VELTO_CLIENT_EC_UNKNOWN) {
        VELTO_LOG_ERROR(logger_, kModule, "Unknown error code. Category: {}, code: {}, message {}",
                        ec.category().name(), ec.value(), ec.category().message(ec.value()));
    }
    return mapped;
}

VeltoClientError ApiContext::createPrivateKey(char** key)
{
    *key = nullptr;
    std::string pem;
    // Capturing the local string by reference works because postAndWait does not return before the
    // closure has run and been destroyed.
    postAndWait(getCoreIoContext(), [&pem]() { pem = velto::createPrivateKey(); });
    if (pem.empty()) {
        return VELTO_CLIENT_EC_UNKNOWN;
    }
    // Copied with strdup because velto_client_string_free releases it with std::free. On both
    // failure paths the output stays null.
    char* copy = strdup(pem.c_str());
    if (copy == nullptr) {
        return VELTO_CLIENT_EC_UNKNOWN;
    }
    *key = copy;
    return VELTO_CLIENT_EC_OK;
}

void ApiContext::setAndroidWifiNetworkHandle(uint64_t networkHandle)
{
    postAndWait(getCoreIoContext(), [this, networkHandle]() { context_.setAndroidWifiNetworkHandle(networkHandle); });
}

} // namespace velto::api

using velto::api::ApiContext;

extern "C" {

VeltoClient* velto_client_new(void)
{
    auto context = std::make_shared<ApiContext>();
    context->getContext().init();
    // Without this reference the object would be destroyed when the local pointer goes out of
    // scope, leaving the returned handle dangling.
    context->setSelf(context);
    return ApiContext::toHandle(context.get());
}

void velto_client_stop(VeltoClient* client)
{
    auto self = ApiContext::fromHandle(client)->getSelf();
    self->stop();
}

VeltoClientError velto_client_stop2(VeltoClient* client)
{
    auto self = ApiContext::fromHandle(client)->getSelf();
    return self->stop();
}

void velto_client_free(VeltoClient* client)
{
    // The local reference outlives the reset of self_ inside free, so if it is the last one,
    // destruction happens on return from here, with the client already stopped.
    auto self = ApiContext::fromHandle(client)->getSelf();
    self->free();
}

VeltoClientError velto_client_free2(VeltoClient* client)
{
    auto self = ApiContext::fromHandle(client)->getSelf();
    return self->free();
}

VeltoClientError velto_client_create_private_key(VeltoClient* client, char** key)
{
    auto context = ApiContext::fromHandle(client)->shared_from_this();
    auto log = velto::apilog::ApiCallLogger::createAndLogCalled(
        context, "velto_client_create_private_key", {velto::apilog::ApiArgument::pointer("context", client)});
    VeltoClientError ec = context->createPrivateKey(key);
    log->logEndedWithStatus(ec);
    return ec;
}

void velto_client_string_free(char* str)
{
    std::free(str);
}

const char* velto_client_version(void)
{
    // Looked up on the first call and kept; later calls return the same pointer.
    static const char* const version = velto::util::getVersion();
    return version;
}

void velto_client_android_set_wifi_network_handle(VeltoClient* client, uint64_t networkHandle)
{
    auto context = ApiContext::fromHandle(client)->shared_from_this();
    auto log = velto::apilog::ApiCallLogger::createAndLogCalled(
        context, "velto_client_android_set_wifi_network_handle",
        {velto::apilog::ApiArgument::unsignedNumber("networkHandle", networkHandle)});
    context->setAndroidWifiNetworkHandle(networkHandle);
    log->logEnded();
}

VeltoClientError velto_client_set_log_callback(VeltoClient* client, VeltoClientLogCallback callback, void* userData)
{
    // Set directly on the caller's thread, without a trip to the core thread.
    ApiContext::fromHandle(client)->getCallbackLogger()->setLogCallback(callback, userData);
    return VELTO_CLIENT_EC_OK;
}

VeltoClientError velto_client_set_log_level(VeltoClient* client, const char* level)
{
    // Building a std::string from a null pointer is undefined, so null is refused first.
    if (level == nullptr) {
        return VELTO_CLIENT_EC_INVALID_ARGUMENT;
    }
    ApiContext* context = ApiContext::fromHandle(client);
    return context->toClientError(context->getCallbackLogger()->setLogLevel(std::string(level)));
}

} // extern "C"
