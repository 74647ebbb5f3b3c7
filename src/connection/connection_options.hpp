#pragma once
// The settings of one connection: the device's identity, the client's key
// material, the cloud-service credentials, the switches of the connect
// sequence and its timing (milliseconds).

#include <dtls_openssl/key_material.hpp>
#include <util/logger.hpp>
#include <util/util.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velto::connection {

struct ConnectionOptions {
    std::string productId;
    std::string deviceId;
    std::string certificate;
    std::optional<Fingerprint> clientFingerprint;
    std::string privateKey;
    std::string serverUrl;
    std::string serverKey;
    std::string serverJwtToken;
    std::string serverConnectToken;
    std::string appName;
    std::string appVersion;
    uint64_t keepAliveInterval = 30000;
    uint64_t keepAliveRetryInterval = 2000;
    uint64_t keepAliveMaxRetries = 15;
    util::RandomId connectionId = util::makeRandomId();
    bool remote = true;
    bool local = true;
    bool rendezvous = true;
    bool scanLocalConnect = false;
    uint64_t dtlsHelloTimeout = 10000;
    uint64_t mdnsTimeout = 2000;
    uint64_t connectTimeout = 120000;
    bool ignoreDeviceNotAttached = false;

    // Times and counts go into signed timers and counters; anything larger
    // would wrap or spin, so the options refuse it.
    static constexpr uint64_t kMaxNumber = 0x7FFFFFFF;
};

// Applies a JSON object of options to `options` (all members or none). A
// "PrivateKey" member is not applied but handed back for the caller to set.
// Parse errors are logged by kind and position only: the text can hold keys.
boost::system::error_code applyOptionsJson(const std::string& json, ConnectionOptions& options,
                                           std::optional<std::string>& privateKey,
                                           const std::shared_ptr<log::Logger>& logger);

// Compact JSON with the keys in byte-wise order; no key material.
std::string optionsToJson(const ConnectionOptions& options);

// Both the remote and the local attempt need the product and device ids: a
// missing one is logged and becomes the attempt's error.
bool checkDeviceIds(const ConnectionOptions& options, const std::shared_ptr<log::Logger>& logger,
                    boost::system::error_code& attemptError);

// True for text that may stand as one host-name label: 1 to 63 letters,
// digits and hyphens, not starting or ending with a hyphen.
bool isHostNameLabel(const std::string& text);

} // namespace velto::connection
