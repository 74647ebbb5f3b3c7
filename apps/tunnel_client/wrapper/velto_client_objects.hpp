// The tool's object layer over the client library's C interface: abstract
// classes that name the operations, created through Context and handed out as
// shared pointers. Library errors become VeltoException; asynchronous calls
// return futures that can be waited on, given a callback, or simply dropped.
#pragma once

#include <velto_client.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto::client {

// The outcome of a finished asynchronous operation.
class Status {
public:
    // Explicit, so that a bare error code does not turn into a Status unnoticed.
    explicit Status(VeltoClientError code) : code_(code) {}
    VeltoClientError getErrorCode() const { return code_; }
    bool ok() const { return code_ == VELTO_CLIENT_EC_OK; }

private:
    VeltoClientError code_;
};

// Carries a library error code out of a failed call. No text is stored: what() asks the library
// for the message that belongs to the code.
class VeltoException : public std::exception {
public:
    // Takes a plain int, so getErrorCode here returns int while Status::getErrorCode returns
    // VeltoClientError.
    explicit VeltoException(int code) : code_(code) {}
    virtual ~VeltoException() = default;
    const char* what() const noexcept override;
    int getErrorCode() const { return code_; }

private:
    int code_;
};

// Owns its three texts, so a message stays valid after the source of the texts is gone.
class LogMessage {
public:
    // The strings are taken by value and moved into place, which spares a second copy when the
    // caller passes temporaries.
    LogMessage(std::string message, std::string severity, std::string module = "")
        : message_(std::move(message)), severity_(std::move(severity)), module_(std::move(module)) {}
    virtual ~LogMessage() = default;
    virtual std::string getMessage() const { return message_; }
    virtual std::string getSeverity() const { return severity_; }
    virtual std::string getModule() const { return module_; }

private:
    std::string message_;
    std::string severity_;
    std::string module_;
};

class Logger {
public:
    virtual ~Logger() = default;
    // Passed by value: the logger has a message of its own, which it may keep after log returns.
    virtual void log(LogMessage message) = 0;
};

// Receives the outcome as a Status, so a failure arrives here as an error code to check, where
// timedWait throws it.
class FutureCallback {
public:
    virtual ~FutureCallback() = default;
    virtual void run(Status status) = 0;
};

// Holds what the future types have in common, the callback. Waiting and fetching a result depend
// on the result's type and are declared in the derived classes.
class Future {
public:
    virtual ~Future() = default;
    virtual void callback(std::shared_ptr<FutureCallback> cb) = 0;
    // Convenience: wraps the function in a FutureCallback.
    void callback(std::function<void(Status)> function);
};

// For operations that yield no value: both result methods return void, and only timedWait tells a
// running operation from a finished one by its return value.
class FutureVoid : public Future {
public:
    using Future::callback;
    virtual ~FutureVoid() = default;
    // Declaring this form alone would hide the std::function form of the base class; the using
    // declaration above keeps both callable on the derived type.
    void callback(std::shared_ptr<FutureCallback> cb) override = 0;
    // False while the operation still runs; true when it finished with OK;
    // throws VeltoException when it finished with an error.
    virtual bool timedWait(int milliseconds) = 0;
    virtual void waitForResult() = 0;
    virtual void getResult() = 0;
};

// Yields the bytes as a vector by value, so what the caller receives is independent of the buffer
// the library read into.
class FutureBuffer : public Future {
public:
    using Future::callback;
    virtual ~FutureBuffer() = default;
    void callback(std::shared_ptr<FutureCallback> cb) override = 0;
    virtual std::vector<uint8_t> waitForResult() = 0;
    virtual std::vector<uint8_t> getResult() = 0;
};

// One event of an mDNS browse. The getters return strings by value, so a text may be kept longer
// than the result it came from.
class MdnsResult {
public:
    virtual ~MdnsResult() = default;
    virtual std::string getDeviceId() = 0;
    virtual std::string getProductId() = 0;
    virtual std::string getServiceInstanceName() = 0;
    // A JSON object text.
    virtual std::string getTxtItems() = 0;
    // 0 added, 1 updated, 2 removed.
    virtual int getAction() = 0;
};

// Stands for a single result; following a browse takes a new future from MdnsResolver::getResult
// for each further one.
class FutureMdnsResult : public Future {
public:
    using Future::callback;
    virtual ~FutureMdnsResult() = default;
    void callback(std::shared_ptr<FutureCallback> cb) override = 0;
    virtual std::shared_ptr<MdnsResult> waitForResult() = 0;
    virtual std::shared_ptr<MdnsResult> getResult() = 0;
};

// Handed to a Connection as a shared pointer. Removing it takes the pointer again, so whoever adds
// a listener and wants to remove it later has to keep that pointer.
class ConnectionEventsCallback {
public:
    virtual ~ConnectionEventsCallback() = default;
    virtual void onEvent(int event) = 0;
};

// One request and its response in the same object: the payload goes in before execute, and the
// response getters are meant for after its future has finished. With the status code rule below,
// an answer of 4.04 reads as 404.
class Coap {
public:
    virtual ~Coap() = default;
    virtual void setRequestPayload(int contentFormat, const std::vector<uint8_t>& payload) = 0;
    virtual std::shared_ptr<FutureVoid> execute() = 0;
    // CoAP class * 100 + detail, for example 205.
    virtual uint16_t getResponseStatusCode() = 0;
    // -1 when the response has no content format.
    virtual int getResponseContentFormat() = 0;
    // Empty on any error.
    virtual std::vector<uint8_t> getResponsePayload() = 0;
};

class Stream {
public:
    virtual ~Stream() = default;
    virtual std::shared_ptr<FutureVoid> open(uint32_t streamPort) = 0;
    // StreamImpl allocates max bytes up front for either kind of read, so a large max costs that
    // memory even when few bytes arrive.
    virtual std::shared_ptr<FutureBuffer> readAll(size_t max) = 0;
    virtual std::shared_ptr<FutureBuffer> readSome(size_t max) = 0;
    virtual std::shared_ptr<FutureVoid> write(const std::vector<uint8_t>& data) = 0;
    virtual std::shared_ptr<FutureVoid> close() = 0;
    // Returns no future, so unlike close it gives the caller nothing to wait on and no outcome.
    virtual void abort() = 0;
};

// Declares the same operations as UdpTunnel, and one template overrides them for both; a signature
// changed here has to change there too.
class TcpTunnel {
public:
    virtual ~TcpTunnel() = default;
    // The implementation throws VeltoException when the library reports an error, so a failure is
    // not passed off as port 0.
    virtual uint16_t getLocalPort() = 0;
    virtual std::shared_ptr<FutureVoid> open(const std::string& service, uint16_t localPort) = 0;
    virtual std::shared_ptr<FutureVoid> close() = 0;
};

// A separate type without a common base, so a UDP tunnel cannot be passed where a TCP tunnel is
// expected.
class UdpTunnel {
public:
    virtual ~UdpTunnel() = default;
    virtual uint16_t getLocalPort() = 0;
    virtual std::shared_ptr<FutureVoid> open(const std::string& service, uint16_t localPort) = 0;
    virtual std::shared_ptr<FutureVoid> close() = 0;
};

// Every getResult call asks for one result under a future of its own; stop acts on the listener
// that all of those requests share.
class MdnsResolver {
public:
    virtual ~MdnsResolver() = default;
    virtual std::shared_ptr<FutureMdnsResult> getResult() = 0;
    virtual void stop() = 0;
};

// Settings and queries act directly, while connect, close and passwordAuthenticate return futures
// whose outcome must be looked at separately. It is also the factory for the streams, CoAP
// requests and tunnels of this connection.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void setProductId(const std::string& productId) = 0;
    virtual void setDeviceId(const std::string& deviceId) = 0;
    virtual void setApplicationName(const std::string& name) = 0;
    virtual void setApplicationVersion(const std::string& version) = 0;
    virtual void setServerUrl(const std::string& url) = 0;
    virtual void setServerKey(const std::string& key) = 0;
    virtual void setServerJwtToken(const std::string& jwt) = 0;
    virtual void setServerConnectToken(const std::string& sct) = 0;
    virtual void setPrivateKey(const std::string& pem) = 0;
    virtual void setOptions(const std::string& json) = 0;
    virtual std::string getOptions() = 0;
    virtual std::string getDeviceFingerprint() = 0;
    virtual std::string getClientFingerprint() = 0;
    // 0 relay, 1 direct.
    virtual int getType() = 0;
    virtual std::string getInfo() = 0;
    // The channel error codes are return values, not exceptions, so each channel can be examined
    // on its own after a failed connect.
    virtual int getLocalChannelErrorCode() = 0;
    virtual int getRemoteChannelErrorCode() = 0;
    virtual int getDirectCandidatesChannelErrorCode() = 0;
    virtual void enableDirectCandidates() = 0;
    virtual void addDirectCandidate(const std::string& host, uint16_t port) = 0;
    virtual void endOfDirectCandidates() = 0;
    virtual void addEventsListener(std::shared_ptr<ConnectionEventsCallback> callback) = 0;
    virtual void removeEventsListener(std::shared_ptr<ConnectionEventsCallback> callback) = 0;
    virtual std::shared_ptr<FutureVoid> connect() = 0;
    virtual std::shared_ptr<Stream> createStream() = 0;
    virtual std::shared_ptr<FutureVoid> close() = 0;
    // Empty when the library makes no request for the method.
    virtual std::shared_ptr<Coap> createCoap(const std::string& method, const std::string& path) = 0;
    virtual std::shared_ptr<TcpTunnel> createTcpTunnel() = 0;
    virtual std::shared_ptr<UdpTunnel> createUdpTunnel() = 0;
    virtual std::shared_ptr<FutureVoid> passwordAuthenticate(const std::string& username,
                                                             const std::string& password) = 0;
};

// Entry point of the layer: connections and resolvers are made by an instance, while create and
// version are static and need none.
class Context {
public:
    // Context is abstract, so callers obtain one here and never name the concrete class behind the
    // pointer.
    static std::shared_ptr<Context> create();
    static std::string version();

    virtual ~Context() = default;
    virtual std::shared_ptr<Connection> createConnection() = 0;
    virtual std::shared_ptr<MdnsResolver> createMdnsResolver(const std::string& subtype) = 0;
    virtual void setLogger(std::shared_ptr<Logger> logger) = 0;
    virtual void setLogLevel(const std::string& level) = 0;
    virtual std::string createPrivateKey() = 0;
};

} // namespace velto::client
