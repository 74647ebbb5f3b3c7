// The client context: the root of every library object, and its log sink.
#pragma once

#include "velto_client_objects.hpp"

#include <memory>
#include <string>

namespace velto::client {

class LogMessageImpl : public LogMessage {
public:
    using LogMessage::LogMessage;
};

// What the library's log callback gets as its user data.
class LoggerProxy {
public:
    LoggerProxy(std::shared_ptr<Logger> logger, VeltoClient* context)
        : logger_(std::move(logger)), context_(context)
    {
    }
    // On whichever library thread logs.
    static void forward(const VeltoClientLogMessage* message, void* userData);

private:
    std::shared_ptr<Logger> logger_;
    VeltoClient* context_;
};

class ContextImpl : public Context {
public:
    explicit ContextImpl(VeltoClient* context) : context_(context) {}
    ~ContextImpl() override;
    ContextImpl(const ContextImpl&) = delete;
    ContextImpl& operator=(const ContextImpl&) = delete;

    std::shared_ptr<Connection> createConnection() override;
    std::shared_ptr<MdnsResolver> createMdnsResolver(const std::string& subtype) override;
    void setLogger(std::shared_ptr<Logger> logger) override;
    void setLogLevel(const std::string& level) override;
    std::string createPrivateKey() override;

private:
    VeltoClient* context_;
    std::shared_ptr<LoggerProxy> logger_;
};

} // namespace velto::client
