#include "context_impl.hpp"

#include "connection_impl.hpp"
#include "library_calls.hpp"
#include "mdns_impl.hpp"

namespace velto::client {

std::shared_ptr<Context> Context::create() { return std::make_shared<ContextImpl>(velto_client_new()); }

std::string Context::version() { return velto_client_version(); }

void LoggerProxy::forward(const VeltoClientLogMessage* message, void* userData)
{
    auto* proxy = static_cast<LoggerProxy*>(userData);
    if (!proxy->logger_) {
        return;
    }
    LogMessageImpl copy(message->message != nullptr ? message->message : "",
                        message->severityString != nullptr ? message->severityString : "",
                        message->module != nullptr ? message->module : "");
    proxy->logger_->log(copy);
}

ContextImpl::~ContextImpl()
{
    velto_client_stop(context_);
    // Objects made from the context may outlive it and still log while they
    // are freed; the proxy goes now, so nothing may reach it any more.
    velto_client_set_log_callback(context_, nullptr, nullptr);
    velto_client_free(context_);
}

std::shared_ptr<Connection> ContextImpl::createConnection()
{
    auto connection = std::make_shared<ConnectionImpl>(context_);
    connection->startEventsListener();
    return connection;
}

std::shared_ptr<MdnsResolver> ContextImpl::createMdnsResolver(const std::string& subtype)
{
    return std::make_shared<MdnsResolverImpl>(context_, subtype);
}

void ContextImpl::setLogger(std::shared_ptr<Logger> logger)
{
    auto proxy = std::make_shared<LoggerProxy>(std::move(logger), context_);
    // Returns only when no call through the previous proxy is running, so
    // the previous one may go right after.
    velto_client_set_log_callback(context_, &LoggerProxy::forward, proxy.get());
    logger_ = std::move(proxy);
}

void ContextImpl::setLogLevel(const std::string& level)
{
    detail::throwIfFailed(velto_client_set_log_level(context_, level.c_str()));
}

std::string ContextImpl::createPrivateKey()
{
    return detail::libraryString([this](char** out) { return velto_client_create_private_key(context_, out); });
}

} // namespace velto::client
