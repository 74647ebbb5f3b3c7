#pragma once
// The load-balancer exchange of a connection's remote attempt: one HTTPS POST
// that names the relay nodes for the device, the relay token and the relay
// fingerprints, with an optional STUN server and keep-alive settings. The
// load balancer may redirect to another server; that is followed here.

#include <dtls_openssl/keep_alive.hpp>
#include <http_client/http_client.hpp>
#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto {

struct StunServerInfo {
    std::string host;
    uint16_t port = 3478;
};

struct RelayServerInfo {
    std::string protocol;
    std::string host;
    uint16_t port = 0;
    std::string az;
};

// The load balancer's answer. On an error it may be partly filled: look at
// the error first.
struct RelayNodes {
    std::string relayToken;
    std::set<std::string> relayFingerprints;
    std::optional<StunServerInfo> stunServer;
    std::vector<RelayServerInfo> relays;
    std::optional<KeepAliveSettings> keepAlive;
};

struct ClientLBOptions {
    std::string productId;
    std::string deviceId;
    std::string serverKey;
    std::string serverJwt;
    std::string serverConnectToken;
    std::array<uint8_t, 32> clientFingerprint{};
    std::array<uint8_t, 14> connectionId{};
    bool ignoreNotAttached = false;
};

class ClientLB : public std::enable_shared_from_this<ClientLB> {
public:
    using Completion = std::function<void(const boost::system::error_code&, RelayNodes)>;

    // Keep-alive settings beyond these bounds are not taken from an answer.
    static constexpr uint64_t kMaxKeepAliveMilliseconds = 86400000;
    static constexpr uint64_t kMaxKeepAliveRetries = 1000;

    // Make it with make_shared.
    ClientLB(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, ClientLBOptions options);

    // The server URL (scheme, host, optional port); the request path is
    // appended to it as is. Set before the first request.
    void setBaseUrl(std::string url) { baseUrl_ = std::move(url); }
    const std::string& baseUrl() const { return baseUrl_; }
    void setRedirectCount(int count) { redirectCount_ = count; }
    int redirectCount() const { return redirectCount_; }

    // Starts the exchange and returns at once. The completion runs once, later,
    // on the I/O thread; redirects hand it on to the next request.
    void asyncGetRelayNode(Completion completion);

    // Stops the pending request; its completion then reports CommonError::
    // stopped.
    void stop();

    // The private HTTP client, for replacing its trusted roots.
    const std::shared_ptr<http_client::HttpClientBeast>& httpClient() const { return httpClient_; }

private:
    void handleAnswer(const boost::system::error_code& ec, const http_client::Response& response,
                      const std::string& url, Completion completion);
    void handleRedirect(const std::string& server, Completion completion);

    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    std::string baseUrl_;
    int redirectCount_ = 0;
    ClientLBOptions options_;
    std::shared_ptr<http_client::HttpClientBeast> httpClient_;
    std::weak_ptr<http_client::HttpRequestOperation> pending_;
};

} // namespace velto
