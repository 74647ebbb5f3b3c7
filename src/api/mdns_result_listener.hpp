/*
 * Pairs a result object, which keeps the details of one mDNS service item as strings and an action
 * number, with the listener that holds the query. A wait gives newMdnsResult a future and an
 * output pointer, and the application then reads the result through an opaque handle. Both classes
 * share ownership of the context, so it lives at least as long as they do.
 */
#pragma once

#include "api_call_logger.hpp"
#include "api_listener.hpp"

#include <mdns_cpp/velto_mdns.hpp>

#include <memory>
#include <string>

namespace velto::api {

class ApiContext;
class ApiFuture;

// The object behind a VeltoClientMdnsResult handle; immutable once made.
class ApiMdnsResult : public std::enable_shared_from_this<ApiMdnsResult> {
public:
    ApiMdnsResult(std::shared_ptr<ApiContext> context, const mdns::VeltoMdnsServiceItem& item);

    static VeltoClientMdnsResult* toHandle(ApiMdnsResult* r) { return reinterpret_cast<VeltoClientMdnsResult*>(r); }
    // The handle is the object's own address under another type, so only a pointer from toHandle
    // whose object is still alive may be passed.
    static ApiMdnsResult* fromHandle(VeltoClientMdnsResult* r) { return reinterpret_cast<ApiMdnsResult*>(r); }

    void setSelf(std::shared_ptr<ApiMdnsResult> self) { self_ = std::move(self); }
    void free();

    const std::shared_ptr<ApiContext>& getContext() const { return context_; }
    const std::string& getDeviceId() const { return deviceId_; }
    const std::string& getProductId() const { return productId_; }
    const std::string& getServiceInstanceName() const { return serviceInstanceName_; }
    const std::string& getTxtItems() const { return txtItems_; }
    int getAction() const { return action_; }

    static const char* actionName(int action);

private:
    // Once set through setSelf, this keeps the object alive while the application holds only a raw
    // handle; the cycle lasts until the pointer is cleared.
    std::shared_ptr<ApiMdnsResult> self_;
    std::shared_ptr<ApiContext> context_;
    std::string deviceId_;
    std::string productId_;
    std::string serviceInstanceName_;
    std::string txtItems_;
    int action_ = 0;
};

// An mDNS listener: one query of the context's mDNS client, one result per wait.
class MdnsResultListener : public Listener, public std::enable_shared_from_this<MdnsResultListener> {
public:
    // Core thread; the context's mDNS client must exist.
    MdnsResultListener(std::shared_ptr<ApiContext> context, const std::string& serviceName);

    void stop() override;
    void newMdnsResult(std::shared_ptr<ApiFuture> future, VeltoClientMdnsResult** result,
                       std::shared_ptr<apilog::ApiCallLogger> callLog);

private:
    std::shared_ptr<ApiContext> context_;
    std::shared_ptr<mdns::VeltoMdnsQuery> query_;
};

} // namespace velto::api
