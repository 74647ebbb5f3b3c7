#pragma once
// The client side of SPAKE2 password authentication on P-256, bound to the
// DTLS link by both peers' fingerprints and carried in two CoAP POSTs
// ("p2p/pwd-auth/1" and "p2p/pwd-auth/2"). One object per run.

#include <coap_cpp/coap_response.hpp>
#include <dtls_openssl/key_material.hpp>
#include <dtls_openssl/spake2_group.hpp>
#include <util/logger.hpp>

#include <boost/system/error_code.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto::connection {

class Connection;

class PasswordAuthenticate : public std::enable_shared_from_this<PasswordAuthenticate> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;

    static constexpr uint16_t kContentFormatCbor = 60;
    static constexpr uint16_t kContentFormatOctetStream = 42;

    PasswordAuthenticate(std::shared_ptr<Connection> connection, std::string username, const std::string& password,
                         std::shared_ptr<log::Logger> logger);
    ~PasswordAuthenticate();
    PasswordAuthenticate(const PasswordAuthenticate&) = delete;
    PasswordAuthenticate& operator=(const PasswordAuthenticate&) = delete;

    // The completion runs exactly once.
    void authenticate(Completion completion);

private:
    void round1(Completion completion);
    void round2(Completion completion);
    bool calculateT();
    bool calculateK();
    boost::system::error_code calculateKe();
    boost::system::error_code encodePoint(const EC_POINT* point, std::vector<uint8_t>& out);
    // The error a step's answer stands for, ok for 201 Created with an octet
    // stream; only the key confirmation step gives 401 a meaning.
    boost::system::error_code checkResponse(const coap::CoapResponse& response, const char* step,
                                            bool unauthorizedKnown);
    void handleRound1Response(const coap::CoapResponse& response, Completion completion);
    void handleRound2Response(const coap::CoapResponse& response, const Sha256Digest& expected,
                              Completion completion);

    std::shared_ptr<Connection> connection_;
    std::string username_;
    bool setupFailed_ = false;
    Spake2Group group_;
    BIGNUM* w_ = nullptr;
    BIGNUM* x_ = nullptr;
    EC_POINT* K_ = nullptr;
    EC_POINT* T_ = nullptr;
    EC_POINT* S_ = nullptr;
    Sha256Digest Ke_{};
    std::shared_ptr<log::Logger> logger_;
};

// The first-round request payload: a CBOR map {"T": bytes, "Username": text}.
std::vector<uint8_t> encodeRound1Payload(const std::vector<uint8_t>& T, const std::string& username);

} // namespace velto::connection
