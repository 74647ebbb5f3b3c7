/*
 * Carries the C functions for connection handles through to a core connection that is worked on in
 * the core thread. An extern "C" function turns its handle into the object behind it, logs the
 * call, and posts a closure to the core thread; the synchronous ones wait for its error code and
 * return it as a client status. Connect, close and password authentication return no status: their
 * result goes to a future, resolved by a completion that logs first. The object holds a reference
 * to itself from creation until free, so a handle must not be used after it was freed.
 */
#include "api_connection.hpp"

#include "api_call_logger.hpp"
#include "api_context.hpp"
#include "api_future.hpp"

#include <connection/connection_error.hpp>
#include <util/common_error.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <future>
#include <optional>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiCallLogger;

// tracker_ takes its logger from the member context_, because the parameter of that name has
// already been moved from. This needs context_ to be initialised first, so its declaration must
// stay ahead of tracker_.
ApiConnection::ApiConnection(std::shared_ptr<ApiContext> context, std::shared_ptr<connection::Connection> connection)
    : context_(std::move(context)),
      connection_(std::move(connection)),
      tracker_(context_->getLogger(), "velto::api::ApiConnection")
{
}

// Builds the object on the core thread and blocks until that is done, which is what lets the
// closure write to the local result by reference. The core connection is filled in after
// construction, so connection_ must not be used before this closure has set it.
std::shared_ptr<ApiConnection> ApiConnection::create(std::shared_ptr<ApiContext> context)
{
    std::shared_ptr<ApiConnection> result;
    postAndWait(context->getCoreIoContext(), [&result, context]() {
        auto object = std::make_shared<ApiConnection>(context);
        object->connection_ = connection::Connection::create(context->getContext());
        // A context that is already stopped still yields an object and a handle, but with its
        // connection stopped from the start.
        if (context->isStopped()) {
            object->connection_->stop();
        }
        // The object now owns itself. This cycle stands for the application's handle and keeps the
        // object alive after the last local shared pointer is gone; free() breaks it.
        object->self_ = object;
        result = object;
    });
    return result;
}

// Stops the connection and gives up the application's reference, waiting until both have happened.
// Other holders, such as a CoAP object or a completion still pending, can keep the object alive
// longer, but the connection they then reach is a stopped one.
void ApiConnection::free()
{
    // The closure may destroy this object and its context_ member while the wait still needs the
    // context, so a local copy keeps it alive. No member may be touched after the wait.
    auto context = context_;
    // A plain this is enough, as self_ holds the object until the closure resets it. A shared
    // pointer captured here would instead put off the destruction until the closure itself is
    // destroyed.
    postAndWait(context->getCoreIoContext(), [this]() {
        connection_->stop();
        // May destroy this object, here on the core thread.
        self_.reset();
    });
}

// Stops the core connection but leaves self_ in place, so the handle stays valid and still has to
// be freed.
void ApiConnection::stop()
{
    auto self = shared_from_this();
    runSyncVoid(context_, [self]() { self->connection_->stop(); });
}

// The common path for calls that yield nothing but an error code: step runs on the core thread
// with the core connection, and runSync turns its code into the client status. As the caller waits
// for that status, a step may capture pointers into the caller's arguments.
VeltoClientError ApiConnection::run(std::function<boost::system::error_code(connection::Connection&)> step)
{
    auto self = shared_from_this();
    return runSync(context_, [self, step = std::move(step)]() { return step(*self->connection_); });
}

// Reads a text on the core thread and gives the caller a copy allocated by strndup, which the
// caller then owns. When the getter fails, out is not written.
VeltoClientError ApiConnection::getString(char** out, StringGetter getter, std::size_t maxLength)
{
    auto self = shared_from_this();
    return runSync(context_, [self, out, getter = std::move(getter), maxLength]() -> boost::system::error_code {
        std::string text;
        if (auto ec = getter(*self->connection_, text)) {
            return ec;
        }
        // The length is the smaller of the limit and the text: with a limit of 32, a text of 64
        // characters is cut to its first 32 and one of 20 is copied whole. With the limit npos the
        // full size always wins.
        char* copy = strndup(text.c_str(), std::min(maxLength, text.size()));
        *out = copy;
        // An allocation failure leaves a null pointer in out and is reported as an error, so a
        // null is not taken for an empty text.
        if (copy == nullptr) {
            return CommonError::operation_failed;
        }
        return CommonError::ok;
    });
}

// Builds a JSON text from the last errors of two channels and returns it as a strdup copy that the
// caller owns.
VeltoClientError ApiConnection::getInfo(char** info)
{
    auto self = shared_from_this();
    return runSync(context_, [self, info]() -> boost::system::error_code {
        nlohmann::json out;
        // A channel that has no value yet is left out, while one that ended well is listed with
        // its success code. With a local result and no remote one, the text has MdnsError as its
        // single member.
        auto add = [&](const char* name, const boost::system::error_code& ec) {
            if (ec != make_error_code(ConnectionError::no_value)) {
                out[name] = self->context_->toClientError(ec);
            }
        };
        add("MdnsError", self->connection_->getLocalChannelError());
        add("UdpRelayError", self->connection_->getRemoteChannelError());
        char* copy = strdup(out.dump().c_str());
        *info = copy;
        // Both branches are spelled as error codes because the conditional operator needs one
        // common type for them.
        return copy == nullptr ? make_error_code(CommonError::operation_failed) : make_error_code(CommonError::ok);
    });
}

// The core reports the type as a plain int, so it is compared with the public constants before the
// cast. On an error the caller's type keeps the value it had.
VeltoClientError ApiConnection::getType(VeltoClientConnectionType* type)
{
    auto self = shared_from_this();
    return runSync(context_, [self, type]() -> boost::system::error_code {
        int value = -1;
        auto ec = self->connection_->getType(value);
        if (!ec && (value == VELTO_CLIENT_CONNECTION_TYPE_RELAY || value == VELTO_CLIENT_CONNECTION_TYPE_DIRECT)) {
            *type = static_cast<VeltoClientConnectionType>(value);
        }
        return ec;
    });
}

// Takes an int so that a number outside the enum also gets a name. The results are string literals
// and must not be freed.
const char* ApiConnection::typeName(int type)
{
    switch (type) {
        case VELTO_CLIENT_CONNECTION_TYPE_RELAY: return "VELTO_CLIENT_CONNECTION_TYPE_RELAY";
        case VELTO_CLIENT_CONNECTION_TYPE_DIRECT: return "VELTO_CLIENT_CONNECTION_TYPE_DIRECT";
        default: return "VELTO_CLIENT_CONNECTION_TYPE_UNKNOWN";
    }
}

namespace {

// Completion of an asynchronous connection call: the end line first, then the future.
connection::Connection::Completion finisher(std::shared_ptr<ApiConnection> self, std::shared_ptr<ApiFuture> future,
                                            std::shared_ptr<ApiCallLogger> log)
{
    // The captured references keep the connection object, the future and the log alive until the
    // completion is gone, even if the application frees its connection handle in between.
    return [self, future, log](const boost::system::error_code& ec) {
        // Once the future is resolved the application may go on at once, so logging first keeps
        // the end of this call ahead of what it does next.
        log->logEndedWithErrorCode(ec);
        future->resolve(ec);
    };
}

} // namespace

// Shared by connect and close, which differ in the logged name and in the core method passed as
// start. There is no return value, so a failure to start reaches the application through the
// future alone.
void ApiConnection::startAsync(const char* function, std::shared_ptr<ApiFuture> future,
                               void (connection::Connection::*start)(connection::Connection::Completion))
{
    auto self = shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(
        context_, function, {ApiArgument::pointer("connection", this), ApiArgument::pointer("future", future.get())});
    // The reset has to come before the start: a completion may already have run when runSyncVoid
    // returns, and a later reset would wipe out its result.
    future->reset();
    // A refusal that the start posts has run when this returns (a follow-up
    // of the start's closure).
    runSyncVoid(context_,
                [self, future, log, start]() { (self->connection_.get()->*start)(finisher(self, future, log)); });
}

void ApiConnection::connect(std::shared_ptr<ApiFuture> future)
{
    startAsync("velto_client_connection_connect", std::move(future), &connection::Connection::connect);
}

void ApiConnection::close(std::shared_ptr<ApiFuture> future)
{
    startAsync("velto_client_connection_close", std::move(future), &connection::Connection::asyncClose);
}

// Does not go through startAsync because it has two more arguments to log and check, but keeps the
// same order: log, reset the future, start on the core thread. The password is logged through
// secretArgument, not as a plain string.
void ApiConnection::passwordAuthenticate(const char* username, const char* password, std::shared_ptr<ApiFuture> future)
{
    auto self = shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(
        context_, "velto_client_connection_password_authenticate",
        {ApiArgument::pointer("connection", this), apilog::cStringArgument("username", username),
         apilog::secretArgument("password", password), ApiArgument::pointer("future", future.get())});
    future->reset();
    // The function returns nothing, so a null argument is reported by resolving the future, here
    // on the calling thread. Without that, a caller waiting on the future it just passed in would
    // never be woken. The check must also precede the closure, which builds strings from both
    // pointers.
    if (username == nullptr || password == nullptr) {
        boost::system::error_code ec = CommonError::invalid_argument;
        log->logEndedWithErrorCode(ec);
        future->resolve(ec);
        return;
    }
    // Captures the caller's pointers without copying the texts, which works because the call waits
    // for the closure to finish.
    runSyncVoid(context_, [self, future, log, username, password]() {
        std::string user(username);
        std::string pass(password);
        // user and pass end with this closure, and pass is overwritten before that, so the core
        // call cannot rely on references to them after it has returned.
        self->connection_->asyncPasswordAuthenticate(user, pass, finisher(self, future, log));
        // The password lives no longer than it must.
        std::fill(pass.begin(), pass.end(), '\0');
    });
}

} // namespace velto::api

using velto::api::ApiConnection;
using velto::api::ApiContext;
using velto::api::ApiFuture;
using velto::apilog::ApiArgument;
using velto::apilog::ApiArguments;
using velto::apilog::ApiCallLogger;
using velto::connection::Connection;
namespace apilog = velto::apilog;

namespace {

using Setter = boost::system::error_code (Connection::*)(const std::string&);

ApiArgument handleArgument(VeltoClientConnection* connection)
{
    return ApiArgument::pointer("connection", connection);
}

// The pattern of the string setters: log, refuse a null text, run, log the status.
VeltoClientError setText(VeltoClientConnection* connection, const char* function, std::optional<ApiArgument> logged,
                         const char* value, Setter setter)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    ApiArguments args{handleArgument(connection)};
    // Without a logged argument the log shows the handle but not the text. The private key, the
    // certificate and the options are set that way.
    if (logged) {
        args.push_back(*logged);
    }
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), function, args);
    // Checked after the call was logged, so a refused call also leaves both its lines in the log,
    // and before the closure, since a std::string must not be built from null.
    if (value == nullptr) {
        log->logEndedWithStatus(VELTO_CLIENT_EC_INVALID_ARGUMENT);
        return VELTO_CLIENT_EC_INVALID_ARGUMENT;
    }
    // The string is made on the core thread from the caller's pointer, which stays valid because
    // run() waits.
    VeltoClientError ec = c->run([value, setter](Connection& core) { return (core.*setter)(std::string(value)); });
    log->logEndedWithStatus(ec);
    return ec;
}

// For calls where the handle is the one argument worth logging: it gives loggedStatus the object,
// the function name and the handle, and call does the work and supplies the status.
template <typename Call>
VeltoClientError connectionStatus(VeltoClientConnection* connection, const char* function, Call call)
{
    return apilog::loggedStatus(*ApiConnection::fromHandle(connection), function, handleArgument(connection),
                                std::move(call));
}

// Fetches a text through getString(). The default limit of npos means no truncation.
VeltoClientError getText(VeltoClientConnection* connection, const char* function, char** out,
                         ApiConnection::StringGetter getter, std::size_t maxLength = std::string::npos)
{
    // getter is captured by reference and moved from, so this closure can be run once at most and
    // not after getText has returned.
    return connectionStatus(connection, function, [out, &getter, maxLength](ApiConnection& c) {
        return c.getString(out, std::move(getter), maxLength);
    });
}

// Here the code that the core getter reads is itself the result: a channel that failed makes the
// call return that channel's error, in the same way as a failure of the call would appear.
VeltoClientError getCode(VeltoClientConnection* connection, const char* function,
                         boost::system::error_code (Connection::*getter)() const)
{
    return connectionStatus(connection, function, [getter](ApiConnection& c) {
        return c.run([getter](Connection& core) { return (core.*getter)(); });
    });
}

// Gives the core method the shape of a StringGetter. An empty text is passed on as a success,
// unlike in deviceFingerprint.
boost::system::error_code clientFingerprint(Connection& core, std::string& out)
{
    return core.getClientFingerprint(out);
}

// Turns a successful but empty answer into no_value. getString() then returns before it writes the
// out pointer, and the application gets an error instead of an empty string.
boost::system::error_code deviceFingerprint(Connection& core, std::string& out)
{
    auto ec = core.getDeviceFingerprint(out);
    if (!ec && out.empty()) {
        return velto::ConnectionError::no_value;
    }
    return ec;
}

// Counted in characters of the text, not in bytes of the fingerprint.
constexpr std::size_t kTruncatedFingerprint = 32;

} // namespace

extern "C" {

VeltoClientConnection* velto_client_connection_new(VeltoClient* client)
{
    // Takes a shared reference from the raw handle, as the new connection keeps the context for
    // its own lifetime.
    auto context = ApiContext::fromHandle(client)->shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_connection_new",
                                                 {ApiArgument::pointer("context", client)});
    auto object = ApiConnection::create(context);
    // The handle is the bare object pointer. It outlives the local shared pointer because the
    // object holds itself through self_.
    VeltoClientConnection* handle = ApiConnection::toHandle(object.get());
    log->logEndedWithArgs({ApiArgument::pointer("connection", handle)});
    return handle;
}

void velto_client_connection_free(VeltoClientConnection* connection)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    // Copied before the free, which may destroy the object that owns this reference. After
    // c->free() only the log is used, not c.
    auto context = c->getContext();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_connection_free", {handleArgument(connection)});
    c->free();
    log->logEnded();
}

void velto_client_connection_stop(VeltoClientConnection* connection)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_connection_stop",
                                                 {handleArgument(connection)});
    c->stop();
    log->logEnded();
}

VeltoClientError velto_client_connection_set_product_id(VeltoClientConnection* connection, const char* productId)
{
    return setText(connection, "velto_client_connection_set_product_id",
                   apilog::cStringArgument("productId", productId), productId, &Connection::setProductId);
}

VeltoClientError velto_client_connection_set_device_id(VeltoClientConnection* connection, const char* deviceId)
{
    return setText(connection, "velto_client_connection_set_device_id", apilog::cStringArgument("deviceId", deviceId),
                   deviceId, &Connection::setDeviceId);
}

VeltoClientError velto_client_connection_set_server_url(VeltoClientConnection* connection, const char* serverUrl)
{
    // The log calls this argument endpoint, not serverUrl.
    return setText(connection, "velto_client_connection_set_server_url",
                   apilog::cStringArgument("endpoint", serverUrl), serverUrl, &Connection::setServerUrl);
}

VeltoClientError velto_client_connection_set_server_key(VeltoClientConnection* connection, const char* serverKey)
{
    return setText(connection, "velto_client_connection_set_server_key",
                   apilog::secretArgument("serverKey", serverKey), serverKey, &Connection::setServerKey);
}

VeltoClientError velto_client_connection_set_server_api_key(VeltoClientConnection* connection,
                                                            const char* serverApiKey)
{
    return setText(connection, "velto_client_connection_set_server_api_key",
                   apilog::secretArgument("serverApiKey", serverApiKey), serverApiKey, &Connection::setServerKey);
}

VeltoClientError velto_client_connection_set_server_jwt_token(VeltoClientConnection* connection, const char* jwt)
{
    return setText(connection, "velto_client_connection_set_server_jwt_token", apilog::secretArgument("jwt", jwt),
                   jwt, &Connection::setServerJwtToken);
}

VeltoClientError velto_client_connection_set_server_connect_token(VeltoClientConnection* connection, const char* sct)
{
    return setText(connection, "velto_client_connection_set_server_connect_token",
                   apilog::secretArgument("sct", sct), sct, &Connection::setServerConnectToken);
}

VeltoClientError velto_client_connection_set_application_name(VeltoClientConnection* connection, const char* appName)
{
    return setText(connection, "velto_client_connection_set_application_name",
                   apilog::cStringArgument("appName", appName), appName, &Connection::setApplicationName);
}

VeltoClientError velto_client_connection_set_application_version(VeltoClientConnection* connection,
                                                                 const char* appVersion)
{
    return setText(connection, "velto_client_connection_set_application_version",
                   apilog::cStringArgument("appVersion", appVersion), appVersion, &Connection::setApplicationVersion);
}

VeltoClientError velto_client_connection_set_private_key(VeltoClientConnection* connection, const char* privateKey)
{
    // No argument is passed for logging, so the key text stays out of the log altogether, not even
    // going through secretArgument.
    return setText(connection, "velto_client_connection_set_private_key", std::nullopt, privateKey,
                   &Connection::setPrivateKey);
}

VeltoClientError velto_client_connection_set_certificate(VeltoClientConnection* connection, const char* certificate)
{
    return setText(connection, "velto_client_connection_set_certificate", std::nullopt, certificate,
                   &Connection::setCertificate);
}

VeltoClientError velto_client_connection_set_options(VeltoClientConnection* connection, const char* options)
{
    return setText(connection, "velto_client_connection_set_options", std::nullopt, options,
                   &Connection::setOptions);
}

VeltoClientError velto_client_connection_get_options(VeltoClientConnection* connection, char** options)
{
    return getText(connection, "velto_client_connection_get_options", options,
                   [](Connection& core, std::string& out) { return core.getOptions(out); });
}

VeltoClientError velto_client_connection_get_info(VeltoClientConnection* connection, char** info)
{
    return connectionStatus(connection, "velto_client_connection_get_info",
                            [info](ApiConnection& c) { return c.getInfo(info); });
}

// Logs by itself instead of using connectionStatus, because the end line also carries the type
// that was read.
VeltoClientError velto_client_connection_get_type(VeltoClientConnection* connection, VeltoClientConnectionType* type)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_connection_get_type",
                                                 {handleArgument(connection)});
    VeltoClientError ec = c->getType(type);
    // After an error type was not written, so it is neither read nor logged then.
    if (ec == VELTO_CLIENT_EC_OK) {
        log->logEndedWithStatusAndArgs(ec, {ApiArgument::textValue("type", ApiConnection::typeName(*type))});
    } else {
        log->logEndedWithStatus(ec);
    }
    return ec;
}

VeltoClientError velto_client_connection_get_client_fingerprint(VeltoClientConnection* connection, char** fingerprint)
{
    return getText(connection, "velto_client_connection_get_client_fingerprint", fingerprint, &clientFingerprint);
}

// Returns the same text as velto_client_connection_get_client_fingerprint; the two differ only in
// the name that is logged.
VeltoClientError velto_client_connection_get_client_fingerprint_full_hex(VeltoClientConnection* connection,
                                                                         char** fingerprint)
{
    return getText(connection, "velto_client_connection_get_client_fingerprint_full_hex", fingerprint,
                   &clientFingerprint);
}

// Returns at most the first 32 characters of the text that the full variant gives.
VeltoClientError velto_client_connection_get_client_fingerprint_hex(VeltoClientConnection* connection,
                                                                    char** fingerprint)
{
    return getText(connection, "velto_client_connection_get_client_fingerprint_hex", fingerprint, &clientFingerprint,
                   kTruncatedFingerprint);
}

// Fails with the client status for no_value as long as the core has an empty device fingerprint.
VeltoClientError velto_client_connection_get_device_fingerprint(VeltoClientConnection* connection, char** fingerprint)
{
    return getText(connection, "velto_client_connection_get_device_fingerprint", fingerprint, &deviceFingerprint);
}

VeltoClientError velto_client_connection_get_device_fingerprint_full_hex(VeltoClientConnection* connection,
                                                                         char** fingerprint)
{
    return getText(connection, "velto_client_connection_get_device_fingerprint_full_hex", fingerprint,
                   &deviceFingerprint);
}

// The test for an empty fingerprint runs before the cut, so this variant fails in the same cases
// as the full one and otherwise returns its first 32 characters.
VeltoClientError velto_client_connection_get_device_fingerprint_hex(VeltoClientConnection* connection,
                                                                    char** fingerprint)
{
    return getText(connection, "velto_client_connection_get_device_fingerprint_hex", fingerprint, &deviceFingerprint,
                   kTruncatedFingerprint);
}

VeltoClientError velto_client_connection_get_local_channel_error_code(VeltoClientConnection* connection)
{
    return getCode(connection, "velto_client_connection_get_local_channel_error_code",
                   &Connection::getLocalChannelError);
}

VeltoClientError velto_client_connection_get_remote_channel_error_code(VeltoClientConnection* connection)
{
    return getCode(connection, "velto_client_connection_get_remote_channel_error_code",
                   &Connection::getRemoteChannelError);
}

// Unlike the local and remote channel errors, this one is not part of the text from
// velto_client_connection_get_info, so this call is the way to read it here.
VeltoClientError velto_client_connection_get_direct_candidates_channel_error_code(VeltoClientConnection* connection)
{
    return getCode(connection, "velto_client_connection_get_direct_candidates_channel_error_code",
                   &Connection::getDirectCandidatesChannelError);
}

// Returns once the start has run on the core thread, not once the connection is up; the outcome
// arrives through the future.
void velto_client_connection_connect(VeltoClientConnection* connection, VeltoClientFuture* future)
{
    ApiConnection::fromHandle(connection)->connect(ApiFuture::refFromHandle(future));
}

void velto_client_connection_close(VeltoClientConnection* connection, VeltoClientFuture* future)
{
    ApiConnection::fromHandle(connection)->close(ApiFuture::refFromHandle(future));
}

// A null username or password does not fail here but resolves the future with an invalid argument
// error.
void velto_client_connection_password_authenticate(VeltoClientConnection* connection, const char* username,
                                                   const char* password, VeltoClientFuture* future)
{
    ApiConnection::fromHandle(connection)->passwordAuthenticate(username, password, ApiFuture::refFromHandle(future));
}

// Follows the pattern of setText, written out because a port is logged and passed along with the
// text. The port is handed on as given, without a range check.
VeltoClientError velto_client_connection_add_direct_candidate(VeltoClientConnection* connection, const char* hostname,
                                                              uint16_t port)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = ApiCallLogger::createAndLogCalled(
        c->getContext(), "velto_client_connection_add_direct_candidate",
        {handleArgument(connection), apilog::cStringArgument("hostname", hostname),
         ApiArgument::unsignedNumber("port", port)});
    if (hostname == nullptr) {
        log->logEndedWithStatus(VELTO_CLIENT_EC_INVALID_ARGUMENT);
        return VELTO_CLIENT_EC_INVALID_ARGUMENT;
    }
    VeltoClientError ec =
        c->run([hostname, port](Connection& core) { return core.addDirectCandidate(std::string(hostname), port); });
    log->logEndedWithStatus(ec);
    return ec;
}

VeltoClientError velto_client_connection_enable_direct_candidates(VeltoClientConnection* connection)
{
    // The outer closure gets the API object on the way through the logging, and the inner one is
    // what run() carries to the core thread.
    return connectionStatus(connection, "velto_client_connection_enable_direct_candidates", [](ApiConnection& c) {
        return c.run([](Connection& core) { return core.enableDirectCandidates(); });
    });
}

VeltoClientError velto_client_connection_end_of_direct_candidates(VeltoClientConnection* connection)
{
    return connectionStatus(connection, "velto_client_connection_end_of_direct_candidates", [](ApiConnection& c) {
        return c.run([](Connection& core) { return core.endOfDirectCandidates(); });
    });
}

} // extern "C"
