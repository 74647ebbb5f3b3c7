// Stand-ins for the client library's objects: a connection whose CoAP
// requests get scripted answers (and are recorded), tunnels that open or
// fail by service id, and a close that reports the closed event.
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

// A future that is already finished with the given code.
class DoneFuture : public velto::client::FutureVoid {
public:
    explicit DoneFuture(int code) : code_(code) {}
    using Future::callback;
    void callback(std::shared_ptr<velto::client::FutureCallback> cb) override;
    bool timedWait(int) override;
    void waitForResult() override;
    void getResult() override { waitForResult(); }

private:
    int code_;
};

struct Answer {
    uint16_t status = 404;
    int contentFormat = -1;
    std::vector<uint8_t> payload;
    int errorCode = 0;  // non-zero: the request's wait fails with this library code
};

Answer cbor(const nlohmann::json& value, uint16_t status = 205);
Answer text(uint16_t status, const std::string& body);

struct Request {
    std::string method;
    std::string path;
    int contentFormat = -1;
    std::vector<uint8_t> payload;
};

struct TunnelRecord {
    std::string service;
    uint16_t port = 0;
};

class Connection : public velto::client::Connection {
public:
    // "GET /iam/me" → the answers to give in turn, the last one repeating;
    // an unscripted request is answered 4.04.
    std::map<std::string, std::vector<Answer>> answers;
    std::deque<Request> requests;  // a deque keeps references to earlier requests valid

    std::string fingerprint = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // Services whose tunnel fails to open, with the library code it fails with.
    std::map<std::string, int> failingServices;
    // The port a tunnel opened with port 0 gets.
    uint16_t chosenPort = 40123;
    std::vector<TunnelRecord> openedTunnels;
    std::shared_ptr<std::atomic<int>> liveTunnels = std::make_shared<std::atomic<int>>(0);

    // The password passwordAuthenticate accepts (with any username).
    std::string password;
    std::vector<std::pair<std::string, std::string>> authentications;

    std::atomic<int> closeCalls{0};

    std::vector<std::string> requestKeys() const;
    size_t listenerCount();
    // Calls every listener, like the library's callback thread does.
    void emit(int event);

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
    std::string getDeviceFingerprint() override { return fingerprint; }
    std::string getClientFingerprint() override { return fingerprint; }
    int getType() override { return 1; }
    std::string getInfo() override { return "{}"; }
    int getLocalChannelErrorCode() override { return VELTO_CLIENT_EC_OK; }
    int getRemoteChannelErrorCode() override { return VELTO_CLIENT_EC_OK; }
    int getDirectCandidatesChannelErrorCode() override { return VELTO_CLIENT_EC_OK; }
    void enableDirectCandidates() override {}
    void addDirectCandidate(const std::string&, uint16_t) override {}
    void endOfDirectCandidates() override {}
    void addEventsListener(std::shared_ptr<velto::client::ConnectionEventsCallback> callback) override;
    void removeEventsListener(std::shared_ptr<velto::client::ConnectionEventsCallback> callback) override;
    std::shared_ptr<velto::client::FutureVoid> connect() override;
    std::shared_ptr<velto::client::Stream> createStream() override { return nullptr; }
    // Reports the closed event to the listeners, then finishes.
    std::shared_ptr<velto::client::FutureVoid> close() override;
    std::shared_ptr<velto::client::Coap> createCoap(const std::string& method, const std::string& path) override;
    std::shared_ptr<velto::client::TcpTunnel> createTcpTunnel() override;
    std::shared_ptr<velto::client::UdpTunnel> createUdpTunnel() override;
    std::shared_ptr<velto::client::FutureVoid> passwordAuthenticate(const std::string& username,
                                                                    const std::string& password) override;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<velto::client::ConnectionEventsCallback>> listeners_;
    std::map<std::string, size_t> served_;
};

} // namespace fake
