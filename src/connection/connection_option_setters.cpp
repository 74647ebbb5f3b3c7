#include "connection.hpp"

#include <dtls_openssl/key_material.hpp>
#include <util/common_error.hpp>

#include <optional>
#include <utility>

namespace velto::connection {

namespace {
constexpr const char* kModule = "connection";
}

boost::system::error_code Connection::setText(std::string& field, const std::string& value)
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    field = value;
    return CommonError::ok;
}

boost::system::error_code Connection::setPrivateKey(const std::string& pem)
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    auto certificate = createSelfSignedCertificate(pem);
    if (!certificate || certificate->empty()) {
        return CommonError::invalid_argument;
    }
    // The link keeps its previous key when it refuses one; the options must
    // not then name a key the handshake would not use.
    if (dtls_->setPrivateKey(pem) || dtls_->setCertificate(*certificate)) {
        return CommonError::invalid_argument;
    }
    options_.privateKey = pem;
    options_.certificate = *certificate;
    options_.clientFingerprint = fingerprintFromCertificate(*certificate);
    return CommonError::ok;
}

boost::system::error_code Connection::setCertificate(const std::string& pem)
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    options_.certificate = pem;
    // A certificate without a public key is refused by the link, which then
    // goes on with the one made from the private key.
    dtls_->setCertificate(pem);
    options_.clientFingerprint = fingerprintFromCertificate(pem);
    return CommonError::ok;
}

boost::system::error_code Connection::setOptions(const std::string& json)
{
    if (state_ != CREATED) {
        return CommonError::invalid_state;
    }
    ConnectionOptions copy = options_;
    std::optional<std::string> privateKey;
    if (auto ec = applyOptionsJson(json, copy, privateKey, logger_)) {
        return ec;
    }
    if (privateKey) {
        if (auto ec = setPrivateKey(*privateKey)) {
            VELTO_LOG_ERROR(logger_, kModule, "invalid PrivateKey option");
            return ec;
        }
        copy.privateKey = options_.privateKey;
        copy.certificate = options_.certificate;
        copy.clientFingerprint = options_.clientFingerprint;
    }
    options_ = std::move(copy);
    return CommonError::ok;
}

boost::system::error_code Connection::getOptions(std::string& json) const
{
    json = optionsToJson(options_);
    return CommonError::ok;
}

} // namespace velto::connection
