// A connection that does nothing: test stand-ins derive from it and override
// only what their tests look at.
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <memory>
#include <string>

namespace test_support {

class NullConnection : public velto::client::Connection {
public:
    void setProductId(const std::string&) override {}
    void setDeviceId(const std::string&) override {}
    void setApplicationName(const std::string&) override {}
    void setApplicationVersion(const std::string&) override {}
    void setServerUrl(const std::string&) override {}
    void setServerKey(const std::string&) override {}
    void setServerJwtToken(const std::string&) override {}
    void setServerConnectToken(const std::string&) override {}
    void setPrivateKey(const std::string&) override {}
    void setOptions(const std::string&) override {}
    std::string getOptions() override { return "{}"; }
    std::string getDeviceFingerprint() override { return ""; }
    std::string getClientFingerprint() override { return ""; }
    int getType() override { return 1; }
    std::string getInfo() override { return "{}"; }
    int getLocalChannelErrorCode() override { return VELTO_CLIENT_EC_OK; }
    int getRemoteChannelErrorCode() override { return VELTO_CLIENT_EC_OK; }
    int getDirectCandidatesChannelErrorCode() override { return VELTO_CLIENT_EC_OK; }
    void enableDirectCandidates() override {}
    void addDirectCandidate(const std::string&, uint16_t) override {}
    void endOfDirectCandidates() override {}
    void addEventsListener(std::shared_ptr<velto::client::ConnectionEventsCallback>) override {}
    void removeEventsListener(std::shared_ptr<velto::client::ConnectionEventsCallback>) override {}
    std::shared_ptr<velto::client::FutureVoid> connect() override { return nullptr; }
    std::shared_ptr<velto::client::Stream> createStream() override { return nullptr; }
    std::shared_ptr<velto::client::FutureVoid> close() override { return nullptr; }
    std::shared_ptr<velto::client::Coap> createCoap(const std::string&, const std::string&) override { return nullptr; }
    std::shared_ptr<velto::client::TcpTunnel> createTcpTunnel() override { return nullptr; }
    std::shared_ptr<velto::client::UdpTunnel> createUdpTunnel() override { return nullptr; }
    std::shared_ptr<velto::client::FutureVoid> passwordAuthenticate(const std::string&, const std::string&) override
    {
        return nullptr;
    }
};

} // namespace test_support
