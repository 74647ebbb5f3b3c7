// mDNS browsing: a resolver over a library listener and the results it hands out.
#pragma once

#include "velto_client_objects.hpp"

#include <memory>
#include <string>

namespace velto::client {

class MdnsResolverImpl : public MdnsResolver {
public:
    // Whether the browse could be set up shows on the first getResult.
    MdnsResolverImpl(VeltoClient* context, const std::string& subtype);
    ~MdnsResolverImpl() override;
    MdnsResolverImpl(const MdnsResolverImpl&) = delete;
    MdnsResolverImpl& operator=(const MdnsResolverImpl&) = delete;

    std::shared_ptr<FutureMdnsResult> getResult() override;
    void stop() override;

private:
    VeltoClientListener* listener_;
    VeltoClient* context_;
};

class MdnsResultImpl : public MdnsResult {
public:
    explicit MdnsResultImpl(VeltoClientMdnsResult* result) : result_(result) {}
    ~MdnsResultImpl() override;
    MdnsResultImpl(const MdnsResultImpl&) = delete;
    MdnsResultImpl& operator=(const MdnsResultImpl&) = delete;

    std::string getDeviceId() override;
    std::string getProductId() override;
    std::string getServiceInstanceName() override;
    std::string getTxtItems() override;
    int getAction() override;

private:
    VeltoClientMdnsResult* result_;
};

} // namespace velto::client
