/*
 * Supplies the texts of the connection errors, listed in the order of the code values 0 to 5.
 */
#include "connection_error.hpp"

namespace velto {

namespace {
constexpr const char* kMessages[] = {
    "ok", "No channels", "Not connected", "Not found", "No value", "Device internal error",
};
} // namespace

VELTO_DEFINE_ERROR_CATEGORY(ConnectionError, "Connection Errors", kMessages)

} // namespace velto
