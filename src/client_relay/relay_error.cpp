/*
 * Supplies the message texts for the RelayError codes and defines the category over them.
 */
#include "relay_error.hpp"

namespace velto {

namespace {
// The order is that of RelayError::Code, from 0 to 16: entry 5 belongs to wrong_relay_fingerprint.
// A new code needs its text at the same position.
constexpr const char* kMessages[] = {
    "Ok",
    "invalid json response",
    "invalid http response",
    "hostname lookup failed",
    "no relay servers",
    "relay server has wrong fingerprint",
    "relay server rejected our relay proposal",
    "device not found",
    "device not attached",
    "bad request",
    "forbidden",
    "token rejected",
    "authorization type mismatch",
    "the server key is not known by the basestation",
    "the product id is not known by the basestation",
    "the device id is not known by the basestation",
    "device not in current region",
};
} // namespace

VELTO_DEFINE_ERROR_CATEGORY(RelayError, "Relay errors", kMessages)

} // namespace velto
