#pragma once

#include <velto_client.h>

#include <connection/connection.hpp>
#include <util/object_tracker.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto::api {

class ApiContext;
class ApiFuture;

// The object behind a VeltoClientConnection handle: ties one core connection
// to the client context. Every step on the core connection runs on the core
// thread; the members below are called on the application's thread.
class ApiConnection : public std::enable_shared_from_this<ApiConnection> {
public:
    using StringGetter = std::function<boost::system::error_code(connection::Connection&, std::string&)>;

    explicit ApiConnection(std::shared_ptr<ApiContext> context,
                           std::shared_ptr<connection::Connection> connection = nullptr);
    virtual ~ApiConnection() = default;
    ApiConnection(const ApiConnection&) = delete;
    ApiConnection& operator=(const ApiConnection&) = delete;

    // Makes the object and its core connection on the core thread; the core
    // connection starts out stopped when the context already is.
    static std::shared_ptr<ApiConnection> create(std::shared_ptr<ApiContext> context);

    static VeltoClientConnection* toHandle(ApiConnection* c) { return reinterpret_cast<VeltoClientConnection*>(c); }
    static ApiConnection* fromHandle(VeltoClientConnection* c) { return reinterpret_cast<ApiConnection*>(c); }

    // Core thread only.
    std::shared_ptr<connection::Connection> getConnection() const { return connection_; }
    const std::shared_ptr<ApiContext>& getContext() const { return context_; }
    std::shared_ptr<ApiConnection> getSelf() const { return self_; }
    void setSelf(std::shared_ptr<ApiConnection> self) { self_ = std::move(self); }
    void dropSelf() { self_.reset(); }

    void free();
    void stop();

    // Runs one step on the core connection through runSync.
    VeltoClientError run(std::function<boost::system::error_code(connection::Connection&)> step);
    // A getter whose text is copied into *out with strdup, cut to maxLength.
    VeltoClientError getString(char** out, StringGetter getter, std::size_t maxLength = std::string::npos);
    VeltoClientError getInfo(char** info);
    VeltoClientError getType(VeltoClientConnectionType* type);

    void connect(std::shared_ptr<ApiFuture> future);
    void close(std::shared_ptr<ApiFuture> future);
    void passwordAuthenticate(const char* username, const char* password, std::shared_ptr<ApiFuture> future);

    static const char* typeName(int type);

private:
    // Logs the call, starts the asynchronous step on the core thread and
    // resolves the future with its result.
    void startAsync(const char* function, std::shared_ptr<ApiFuture> future,
                    void (connection::Connection::*start)(connection::Connection::Completion));

    std::shared_ptr<ApiContext> context_;
    std::shared_ptr<connection::Connection> connection_;
    std::shared_ptr<ApiConnection> self_;
    util::ObjectTracker tracker_;
};

} // namespace velto::api
