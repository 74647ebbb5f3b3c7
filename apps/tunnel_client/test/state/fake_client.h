// Just enough of the object layer to drive the tool's code without the
// library: a connection that records what is asked of it and a connect
// whose outcome the test scripts.
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <memory>
#include <string>
#include <vector>

namespace fake {

using namespace velto::client;

// Already finished with `code` after `pendingPolls` timed waits that saw it
// still running.
class Future : public FutureVoid {
public:
    explicit Future(int code = 0, int pendingPolls = 0) : code_(code), pendingPolls_(pendingPolls) {}
    void callback(std::shared_ptr<FutureCallback> cb) override { cb->run(Status(code_)); }
    bool timedWait(int) override
    {
        if (pendingPolls_ > 0) {
            --pendingPolls_;
            return false;
        }
        getResult();
        return true;
    }
    void waitForResult() override { getResult(); }
    void getResult() override
    {
        if (code_ != VELTO_CLIENT_EC_OK) {
            throw VeltoException(code_);
        }
    }

private:
    int code_;
    int pendingPolls_;
};

// Answers every request with one status and no payload.
class Request : public Coap {
public:
    explicit Request(uint16_t status) : status_(status) {}
    void setRequestPayload(int, const std::vector<uint8_t>&) override {}
    std::shared_ptr<FutureVoid> execute() override { return std::make_shared<Future>(); }
    uint16_t getResponseStatusCode() override { return status_; }
    int getResponseContentFormat() override { return -1; }
    std::vector<uint8_t> getResponsePayload() override { return {}; }

private:
    uint16_t status_;
};

class Connection : public velto::client::Connection {
public:
    std::vector<std::string> calls;
    int connectCode = 0;
    int pendingPolls = 0;
    int localChannelCode = 0;
    int remoteChannelCode = 0;
    std::string deviceFingerprint;
    bool fingerprintThrows = false;
    uint16_t requestStatus = 403;

    void setProductId(const std::string& v) override { calls.push_back("setProductId " + v); }
    void setDeviceId(const std::string& v) override { calls.push_back("setDeviceId " + v); }
    void setApplicationName(const std::string& v) override { calls.push_back("setApplicationName " + v); }
    void setApplicationVersion(const std::string& v) override { calls.push_back("setApplicationVersion " + v); }
    void setServerUrl(const std::string& v) override { calls.push_back("setServerUrl " + v); }
    void setServerKey(const std::string& v) override { calls.push_back("setServerKey " + v); }
    void setServerJwtToken(const std::string& v) override { calls.push_back("setServerJwtToken " + v); }
    void setServerConnectToken(const std::string& v) override { calls.push_back("setServerConnectToken " + v); }
    void setPrivateKey(const std::string& v) override { calls.push_back("setPrivateKey " + v); }
    void setOptions(const std::string& v) override { calls.push_back("setOptions " + v); }
    std::string getOptions() override { return "{}"; }
    std::string getDeviceFingerprint() override
    {
        if (fingerprintThrows) {
            throw VeltoException(VELTO_CLIENT_EC_INVALID_STATE);
        }
        return deviceFingerprint;
    }
    std::string getClientFingerprint() override { return "client-fp"; }
    int getType() override { return 1; }
    std::string getInfo() override { return "{}"; }
    int getLocalChannelErrorCode() override { return localChannelCode; }
    int getRemoteChannelErrorCode() override { return remoteChannelCode; }
    int getDirectCandidatesChannelErrorCode() override { return 0; }
    void enableDirectCandidates() override { calls.push_back("enableDirectCandidates"); }
    void addDirectCandidate(const std::string& host, uint16_t port) override
    {
        calls.push_back("addDirectCandidate " + host + " " + std::to_string(port));
    }
    void endOfDirectCandidates() override { calls.push_back("endOfDirectCandidates"); }
    void addEventsListener(std::shared_ptr<ConnectionEventsCallback>) override {}
    void removeEventsListener(std::shared_ptr<ConnectionEventsCallback>) override {}
    std::shared_ptr<FutureVoid> connect() override
    {
        calls.push_back("connect");
        return std::make_shared<Future>(connectCode, pendingPolls);
    }
    std::shared_ptr<Stream> createStream() override { return nullptr; }
    std::shared_ptr<FutureVoid> close() override { return std::make_shared<Future>(); }
    std::shared_ptr<Coap> createCoap(const std::string& method, const std::string& path) override
    {
        calls.push_back("request " + method + " " + path);
        return std::make_shared<Request>(requestStatus);
    }
    std::shared_ptr<TcpTunnel> createTcpTunnel() override { return nullptr; }
    std::shared_ptr<UdpTunnel> createUdpTunnel() override { return nullptr; }
    std::shared_ptr<FutureVoid> passwordAuthenticate(const std::string&, const std::string&) override
    {
        return std::make_shared<Future>();
    }
};

class Context : public velto::client::Context {
public:
    std::shared_ptr<Connection> connection = std::make_shared<Connection>();
    std::string privateKey = "-----BEGIN EC PRIVATE KEY-----\nfake\n-----END EC PRIVATE KEY-----\n";
    int keysCreated = 0;

    std::shared_ptr<velto::client::Connection> createConnection() override { return connection; }
    std::shared_ptr<MdnsResolver> createMdnsResolver(const std::string&) override { return nullptr; }
    void setLogger(std::shared_ptr<Logger>) override {}
    void setLogLevel(const std::string&) override {}
    std::string createPrivateKey() override
    {
        ++keysCreated;
        return privateKey;
    }
};

} // namespace fake
