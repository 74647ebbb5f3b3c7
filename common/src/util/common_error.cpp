/*
 * Supplies the message table for the common error codes and, through a macro, the category's
 * constructor, single instance and error_code factory.
 */
#include "common_error.hpp"

namespace velto {

namespace {
// The position is the code's value, so entries must follow the enum's order: index 3 is "Timeout".
constexpr const char* kMessages[] = {
    "Ok",
    "Stopped",
    "Operation canceled",
    "Timeout",
    "Aborted",
    "Closed",
    "End of file",
    "We should never end here",
    "Operation in progress",
    "Invalid argument",
    "Invalid state",
    "No data",
    "Not implemented",
    "Bad response",
    "Bad request",
    "Not found",
    "Forbidden",
    "Operation failed",
    "Too many requests",
    "Unauthorized",
    "DNS lookup failed",
    "Connection refused",
    "Invalid URL",
    "Unsupported protocol",
    "Not connected",
    "Certificate verification failed",
};
} // namespace

VELTO_DEFINE_ERROR_CATEGORY(CommonError, "Common errors", kMessages)

} // namespace velto
