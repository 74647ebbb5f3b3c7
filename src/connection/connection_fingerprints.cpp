/*
 * Answers questions about the two fingerprints and the channel type, writing the output only on
 * success and otherwise returning the reason. The client's fingerprint comes from the options and
 * needs no connection, while the device's is available only when connected. The byte and hex forms
 * of the device query build on the Fingerprint overload, which makes the checks.
 */
#include "connection.hpp"

#include "connection_error.hpp"

#include <util/common_error.hpp>
#include <util/util.hpp>

namespace velto::connection {

boost::system::error_code Connection::getClientFingerprint(std::string& hex) const
{
    if (!options_.clientFingerprint) {
        return CommonError::invalid_state;
    }
    hex = util::toHex(*options_.clientFingerprint);
    return CommonError::ok;
}

boost::system::error_code Connection::getClientFingerprint(std::vector<uint8_t>& bytes) const
{
    if (!options_.clientFingerprint) {
        return CommonError::invalid_state;
    }
    bytes.assign(options_.clientFingerprint->begin(), options_.clientFingerprint->end());
    return CommonError::ok;
}

boost::system::error_code Connection::getDeviceFingerprint(Fingerprint& fingerprint) const
{
    // Tested first, so that a stopped connection reports stopped rather than not_connected.
    if (stopped_) {
        return CommonError::stopped;
    }
    if (state_ != CONNECTED) {
        return ConnectionError::not_connected;
    }
    auto fp = dtls_->getDeviceFingerprint();
    if (!fp) {
        return ConnectionError::no_value;
    }
    fingerprint = *fp;
    return CommonError::ok;
}

boost::system::error_code Connection::getDeviceFingerprint(std::vector<uint8_t>& bytes) const
{
    // A local value, so the caller's bytes stay untouched when the query fails.
    Fingerprint fp{};
    auto ec = getDeviceFingerprint(fp);
    if (!ec) {
        bytes.assign(fp.begin(), fp.end());
    }
    return ec;
}

boost::system::error_code Connection::getDeviceFingerprint(std::string& hex) const
{
    Fingerprint fp{};
    auto ec = getDeviceFingerprint(fp);
    if (!ec) {
        hex = util::toHex(fp);
    }
    return ec;
}

boost::system::error_code Connection::getType(int& type) const
{
    if (stopped_) {
        return CommonError::stopped;
    }
    // Fetched once and held, so the channel tested is the one asked for its type.
    auto active = dtls_->getActiveChannel();
    // A connection without an active channel counts as not connected here.
    if (state_ != CONNECTED || !active) {
        return ConnectionError::not_connected;
    }
    type = active->getType();
    return CommonError::ok;
}

} // namespace velto::connection
