#pragma once

#include <velto_client.h>

#include <connection/connection.hpp>

#include <memory>

namespace velto::api {

class ApiContext;

// The object behind a VeltoClientConnection handle.
class ApiConnection : public std::enable_shared_from_this<ApiConnection> {
public:
    ApiConnection(std::shared_ptr<ApiContext> context, std::shared_ptr<connection::Connection> connection)
        : context_(std::move(context)), connection_(std::move(connection))
    {
    }
    virtual ~ApiConnection() = default;

    static VeltoClientConnection* toHandle(ApiConnection* c) { return reinterpret_cast<VeltoClientConnection*>(c); }
    static ApiConnection* fromHandle(VeltoClientConnection* c) { return reinterpret_cast<ApiConnection*>(c); }

    std::shared_ptr<connection::Connection> getConnection() const { return connection_; }
    const std::shared_ptr<ApiContext>& getContext() const { return context_; }
    std::shared_ptr<ApiConnection> getSelf() const { return self_; }
    void setSelf(std::shared_ptr<ApiConnection> self) { self_ = std::move(self); }
    void dropSelf() { self_.reset(); }

private:
    std::shared_ptr<ApiContext> context_;
    std::shared_ptr<connection::Connection> connection_;
    std::shared_ptr<ApiConnection> self_;
};

} // namespace velto::api
