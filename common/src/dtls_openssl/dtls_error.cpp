#include "dtls_error.hpp"

namespace velto {

namespace {
// Value 15 has no text of its own; it falls back to the default text below.
constexpr int kUnassigned = 15;

constexpr const char* kMessages[] = {
    "Ok",
    "Could not set default config",
    "Cookie setup failed",
    "Random Seed failed",
    "Could not initialize dtls module",
    "Set config failed",
    "Set hostname failed",
    "Hostname could not be resolved",
    "Handshake failed",
    "DTLS write failed",
    "invalid dtls state",
    "recv failed",
    "parse private key failed",
    "parse public key failed",
    "dtls server is missing a sni callback",
    "",
    "DTLS connection is closed",
    "timeout",
};
} // namespace

VELTO_DEFINE_ERROR_CATEGORY(DtlsError, "DTLS errors", kMessages)

std::string DtlsError::message(int value) const
{
    if (value == kUnassigned) {
        return "default error message " + std::to_string(value);
    }
    return TableErrorCategory::message(value);
}

} // namespace velto
