/*
 * Defines the exported result codes with their texts, and translates internal error codes into
 * them. One macro list is expanded into the constants, their accessor functions, the message array
 * and the name array, so a row added there reaches all four. The arrays are indexed by the code
 * itself, which ties the list to values that start at 0 and have no gaps. On the internal side,
 * mapErrorCode looks at the category of an error to choose one of the mappers, and that mapper
 * translates the bare number.
 */
#include "error_codes.hpp"

#include <coap_cpp/coap_error.hpp>
#include <connection/connection_error.hpp>
#include <tunnel/tunnel_error.hpp>
#include <client_relay/relay_error.hpp>
#include <util/common_error.hpp>

#include <boost/asio/error.hpp>

// X(name, value, message) for every exported code, in value order.
#define VELTO_CLIENT_ERROR_CODES(X)                                                                 \
    X(OK, 0, "Ok")                                                                                  \
    X(STOPPED, 1, "Stopped")                                                                        \
    X(OPERATION_IN_PROGRESS, 2, "Operation in progress")                                            \
    X(UNKNOWN, 3, "Unknown error")                                                                  \
    X(NOT_IMPLEMENTED, 4, "Not implemented")                                                        \
    X(CLOSED, 5, "Closed")                                                                          \
    X(EOF, 6, "End of file")                                                                        \
    X(PARSE, 7, "Cannot parse argument")                                                            \
    X(BAD_RESPONSE, 8, "Bad response from service")                                                 \
    X(BAD_REQUEST, 9, "Bad request to service")                                                     \
    X(INVALID_ARGUMENT, 10, "Bad argument")                                                         \
    X(NO_CHANNELS, 11, "No channels available for the connection")                                  \
    X(NOT_CONNECTED, 12, "Not connected")                                                           \
    X(NOT_FOUND, 13, "Not found")                                                                   \
    X(INVALID_STATE, 14, "Invalid state")                                                           \
    X(DNS, 15, "Dns lookup error")                                                                  \
    X(FUTURE_NOT_RESOLVED, 16, "Future is not ready")                                               \
    X(TIMEOUT, 17, "Timeout")                                                                       \
    X(PORT_IN_USE, 18, "Port in use")                                                               \
    X(NO_DATA, 19, "No data")                                                                       \
    X(FORBIDDEN, 20, "Forbidden")                                                                   \
    X(NONE, 21, "No value available")                                                               \
    X(NOT_ATTACHED, 22, "Device is not attached")                                                   \
    X(TOKEN_REJECTED, 23, "Token is rejected")                                                      \
    X(COULD_BLOCK, 24, "Operation could block")                                                     \
    X(UNAUTHORIZED, 25, "Unauthorized")                                                             \
    X(TOO_MANY_REQUESTS, 26, "Too many requests")                                                   \
    X(UNKNOWN_PRODUCT_ID, 27, "Unknown product id")                                                 \
    X(UNKNOWN_DEVICE_ID, 28, "Unknown device id")                                                   \
    X(UNKNOWN_SERVER_KEY, 29, "Unknown server key")                                                 \
    X(CONNECTION_REFUSED, 30, "Connection refused")                                                 \
    X(DEVICE_INTERNAL_ERROR, 31, "Device internal error")                                           \
    X(PRIVILEGED_PORT, 32,                                                                          \
      "The port is privileged and the user is denied access to use it. Try to use a port number "  \
      "above 1024.")                                                                                \
    X(CERTIFICATE_VERIFICATION_FAILED, 33, "The server certificate could not be verified")          \
    X(RESPONSE_TOO_LARGE, 34, "The response is larger than the client accepts")

extern "C" {

// Each row becomes a constant and a function returning it: DNS, 15 gives VELTO_CLIENT_EC_DNS and
// VELTO_CLIENT_EC_DNS_value(). The name is only pasted with ##, never used alone, so a row such as
// EOF is not replaced by the standard macro of the same name. Keep it that way when changing the
// expansion.
#define VELTO_DEFINE_CODE(name, value, message)                                                     \
    const VeltoClientError VELTO_CLIENT_EC_##name = value;                                          \
    VeltoClientError VELTO_CLIENT_EC_##name##_value(void) { return VELTO_CLIENT_EC_##name; }
VELTO_CLIENT_ERROR_CODES(VELTO_DEFINE_CODE)
#undef VELTO_DEFINE_CODE

const VeltoClientError VELTO_CLIENT_EC_ABORTED = 1;
// This and ABORTED are second names for codes 31 and 1, defined outside the list because an extra
// row would shift every later entry of the arrays. Looking up their text therefore gives the
// list's name: 31 reads as VELTO_CLIENT_EC_DEVICE_INTERNAL_ERROR and 1 as VELTO_CLIENT_EC_STOPPED.
const VeltoClientError VELTO_CLIENT_EC_INTERNAL_ERROR = 31;

namespace {
// Serves both lookups, so a caller gets printable text and not null for a number outside the list.
const char* const kUnknownCodeText = "Unknown error code, this should not happen";

// Keeps only the message column. The value is dropped, so a message is found by the position of
// its row.
#define VELTO_CODE_MESSAGE(name, value, message) message,
// Row position and code must agree: TIMEOUT is the eighteenth row and has the value 17, so
// kMessages[17] is "Timeout". A row inserted in the middle would give each later code its
// neighbour's text.
const char* const kMessages[] = {VELTO_CLIENT_ERROR_CODES(VELTO_CODE_MESSAGE)};
#undef VELTO_CODE_MESSAGE

// The # operator quotes the name without expanding it, and the two adjacent literals join into
// one, such as "VELTO_CLIENT_EC_DNS".
#define VELTO_CODE_NAME(name, value, message) "VELTO_CLIENT_EC_" #name,
const char* const kNames[] = {VELTO_CLIENT_ERROR_CODES(VELTO_CODE_NAME)};
#undef VELTO_CODE_NAME

// The list runs from 0 to 34, so this is 35 and the bounds checks below follow when a row is
// appended.
constexpr int kCodeCount = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));
} // namespace

// The text is static: it stays valid for the whole run and the caller must not free it.
const char* velto_client_error_get_message(VeltoClientError error)
{
    // Codes -1 and 35 both fail the range check and get the fallback text instead of reading
    // outside the array.
    return (error >= 0 && error < kCodeCount) ? kMessages[error] : kUnknownCodeText;
}

const char* velto_client_error_get_string(VeltoClientError error)
{
    return (error >= 0 && error < kCodeCount) ? kNames[error] : kUnknownCodeText;
}

} // extern "C"

namespace velto::api {

namespace {

// The switch is on a plain int, so the compiler does not warn about an enumerator without a case;
// a newly added one comes out as unknown until it gets a line here. Several internal values may
// share one exported code, so the mapping cannot be reversed.
VeltoClientError mapCommon(int value)
{
    switch (value) {
        case CommonError::ok: return VELTO_CLIENT_EC_OK;
        case CommonError::stopped: return VELTO_CLIENT_EC_STOPPED;
        // A cancelled operation looks the same to the application as a stopped one.
        case CommonError::operation_canceled: return VELTO_CLIENT_EC_STOPPED;
        case CommonError::timeout: return VELTO_CLIENT_EC_TIMEOUT;
        // ABORTED has the value 1, so this too is indistinguishable from stopped once exported.
        case CommonError::aborted: return VELTO_CLIENT_EC_ABORTED;
        case CommonError::closed: return VELTO_CLIENT_EC_CLOSED;
        case CommonError::eof: return VELTO_CLIENT_EC_EOF;
        case CommonError::operation_in_progress: return VELTO_CLIENT_EC_OPERATION_IN_PROGRESS;
        case CommonError::invalid_argument: return VELTO_CLIENT_EC_INVALID_ARGUMENT;
        case CommonError::invalid_state: return VELTO_CLIENT_EC_INVALID_STATE;
        case CommonError::no_data: return VELTO_CLIENT_EC_NO_DATA;
        case CommonError::not_implemented: return VELTO_CLIENT_EC_NOT_IMPLEMENTED;
        case CommonError::bad_response: return VELTO_CLIENT_EC_BAD_RESPONSE;
        case CommonError::bad_request: return VELTO_CLIENT_EC_BAD_REQUEST;
        case CommonError::not_found: return VELTO_CLIENT_EC_NOT_FOUND;
        case CommonError::forbidden: return VELTO_CLIENT_EC_FORBIDDEN;
        case CommonError::too_many_requests: return VELTO_CLIENT_EC_TOO_MANY_REQUESTS;
        case CommonError::unauthorized: return VELTO_CLIENT_EC_UNAUTHORIZED;
        case CommonError::dns_lookup_failed: return VELTO_CLIENT_EC_DNS;
        case CommonError::connection_refused: return VELTO_CLIENT_EC_CONNECTION_REFUSED;
        // A URL that cannot be used and a protocol that is not supported both count as a bad
        // request, 9, and not as a bad argument, 10.
        case CommonError::invalid_url: return VELTO_CLIENT_EC_BAD_REQUEST;
        case CommonError::unsupported_protocol: return VELTO_CLIENT_EC_BAD_REQUEST;
        case CommonError::not_connected: return VELTO_CLIENT_EC_NOT_CONNECTED;
        case CommonError::certificate_verification_failed: return VELTO_CLIENT_EC_CERTIFICATE_VERIFICATION_FAILED;
        default: return VELTO_CLIENT_EC_UNKNOWN; // never_here, operation_failed, out of table
    }
}

// The number has a meaning only within its own category, so each of these mappers must be called
// after the category has been checked.
VeltoClientError mapConnection(int value)
{
    switch (value) {
        case ConnectionError::ok: return VELTO_CLIENT_EC_OK;
        case ConnectionError::no_channels: return VELTO_CLIENT_EC_NO_CHANNELS;
        case ConnectionError::not_connected: return VELTO_CLIENT_EC_NOT_CONNECTED;
        case ConnectionError::not_found: return VELTO_CLIENT_EC_NOT_FOUND;
        // A missing value becomes NONE, 21, which differs from the NO_DATA, 19, that mapCommon
        // gives for no_data.
        case ConnectionError::no_value: return VELTO_CLIENT_EC_NONE;
        case ConnectionError::device_internal_error: return VELTO_CLIENT_EC_DEVICE_INTERNAL_ERROR;
        default: return VELTO_CLIENT_EC_UNKNOWN;
    }
}

// Parse failures of a whole packet and of a single option are merged into one code, while a
// response over the size limit keeps a code of its own.
VeltoClientError mapCoap(int value)
{
    using coap::CoapError;
    switch (value) {
        case CoapError::ok: return VELTO_CLIENT_EC_OK;
        case CoapError::packet_parse_error: return VELTO_CLIENT_EC_PARSE;
        // The packet could be read but demands an option that is not supported, so the response is
        // blamed, 8, and not the parsing, 7.
        case CoapError::critical_option_not_supported: return VELTO_CLIENT_EC_BAD_RESPONSE;
        case CoapError::option_parse_error: return VELTO_CLIENT_EC_PARSE;
        case CoapError::timed_out: return VELTO_CLIENT_EC_TIMEOUT;
        // Only timed_out is exported as a timeout; no_response reports a wrong state, 14.
        case CoapError::no_response: return VELTO_CLIENT_EC_INVALID_STATE;
        case CoapError::no_content_type: return VELTO_CLIENT_EC_NO_DATA;
        case CoapError::response_too_large: return VELTO_CLIENT_EC_RESPONSE_TOO_LARGE;
        default: return VELTO_CLIENT_EC_UNKNOWN;
    }
}

// The two port failures stay apart because they call for different answers: another port if it is
// in use, a port above 1024 if it is privileged.
VeltoClientError mapTunnel(int value)
{
    using tunnel::TunnelError;
    switch (value) {
        case TunnelError::ok: return VELTO_CLIENT_EC_OK;
        case TunnelError::port_in_use: return VELTO_CLIENT_EC_PORT_IN_USE;
        case TunnelError::privileged_port: return VELTO_CLIENT_EC_PRIVILEGED_PORT;
        default: return VELTO_CLIENT_EC_UNKNOWN;
    }
}

VeltoClientError mapRelay(int value)
{
    switch (value) {
        case RelayError::ok: return VELTO_CLIENT_EC_OK;
        // These five failures share code 8, so an application cannot tell a malformed reply from a
        // rejected proposal or an empty server list.
        case RelayError::invalid_json_response:
        case RelayError::invalid_http_response:
        case RelayError::no_relay_servers:
        case RelayError::wrong_relay_fingerprint:
        case RelayError::relay_proposal_rejected: return VELTO_CLIENT_EC_BAD_RESPONSE;
        case RelayError::hostname_lookup_failed: return VELTO_CLIENT_EC_DNS;
        // An unknown device gives NOT_FOUND, 13, while one that is not attached, or not in the
        // current region, gives NOT_ATTACHED, 22.
        case RelayError::device_not_found: return VELTO_CLIENT_EC_NOT_FOUND;
        case RelayError::device_not_attached:
        case RelayError::device_not_in_current_region: return VELTO_CLIENT_EC_NOT_ATTACHED;
        case RelayError::bad_request: return VELTO_CLIENT_EC_BAD_REQUEST;
        case RelayError::forbidden: return VELTO_CLIENT_EC_FORBIDDEN;
        // A rejected token, 23, is kept apart from the wrong type of authorization, 25.
        case RelayError::token_rejected: return VELTO_CLIENT_EC_TOKEN_REJECTED;
        case RelayError::authorization_type_mismatch: return VELTO_CLIENT_EC_UNAUTHORIZED;
        // The server key, product id and device id each keep a code, 29, 27 and 28, so the
        // application can tell which setting was not recognised.
        case RelayError::unknown_server_key: return VELTO_CLIENT_EC_UNKNOWN_SERVER_KEY;
        case RelayError::unknown_product_id: return VELTO_CLIENT_EC_UNKNOWN_PRODUCT_ID;
        case RelayError::unknown_device_id: return VELTO_CLIENT_EC_UNKNOWN_DEVICE_ID;
        default: return VELTO_CLIENT_EC_UNKNOWN;
    }
}

} // namespace

// The category is compared first because the same number can stand for different errors in
// different categories. A new internal category needs a branch here, or its errors reach the
// checks for socket errors and end as unknown.
VeltoClientError mapErrorCode(const boost::system::error_code& ec)
{
    const auto& category = ec.category();
    if (category == CommonError::instance()) {
        return mapCommon(ec.value());
    }
    if (category == ConnectionError::instance()) {
        return mapConnection(ec.value());
    }
    if (category == coap::CoapError::instance()) {
        return mapCoap(ec.value());
    }
    if (category == tunnel::TunnelError::instance()) {
        return mapTunnel(ec.value());
    }
    if (category == RelayError::instance()) {
        return mapRelay(ec.value());
    }
    // Socket layer. Name resolution failures come in Boost's netdb and
    // addrinfo categories on this platform; compare with the enumerators.
    if (ec == boost::asio::error::host_not_found || ec == boost::asio::error::host_not_found_try_again) {
        return VELTO_CLIENT_EC_DNS;
    }
    // A refusal reported directly by a socket gets the same code, 30, as
    // CommonError::connection_refused.
    if (ec == boost::asio::error::connection_refused) {
        return VELTO_CLIENT_EC_CONNECTION_REFUSED;
    }
    // Other socket errors, a reset connection for example, lose their detail here and become 3.
    return VELTO_CLIENT_EC_UNKNOWN;
}

} // namespace velto::api
