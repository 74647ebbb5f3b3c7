/*
 * Maps an error code to a fixed English text through a single switch. The texts are string
 * literals, so they stay valid for the whole run, need no lock and must not be freed or changed by
 * the caller. Each code in vc_error.h has its own case, and any other number ends in the default
 * text instead of a null pointer.
 */
#include "vc_error.h"

const char* vc_error_message(vc_error ec)
{
    // The switch is over a plain uint32_t, not the enum, so compilers do not warn when a new code
    // has no case here; it would silently get the default text.
    switch (ec) {
        case VC_EC_OK: return "Ok";
        // A defined code with the value 1, not the fallback for unlisted numbers; those get the
        // default text below.
        case VC_EC_UNKNOWN: return "Unknown";
        case VC_EC_NOT_SUPPORTED: return "Not supported";
        case VC_EC_UDP_SOCKET_CREATION_ERROR: return "Udp socket creation error";
        case VC_EC_UDP_SOCKET_ERROR: return "Udp socket error";
        case VC_EC_INVALID_SOCKET: return "Invalid socket";
        case VC_EC_EOF: return "End of file";
        case VC_EC_FAILED_TO_SEND_PACKET: return "Failed to send packet";
        case VC_EC_MALFORMED_PACKET: return "Malformed packet";
        case VC_EC_OUT_OF_CHANNELS: return "Out of channels";
        case VC_EC_OUT_OF_CONNECTIONS: return "Out of connections";
        case VC_EC_INVALID_CHANNEL: return "Invalid channel";
        case VC_EC_INVALID_CONNECTION_ID: return "Invalid connection id";
        case VC_EC_INSUFFICIENT_BUFFER_ALLOCATION: return "Insufficient buffer allocation";
        case VC_EC_ALPN_FAILED: return "Alpn failed";
        case VC_EC_INVALID_PEER_FINGERPRINT: return "Invalid peer fingerprint";
        case VC_EC_CONNECTION_CLOSING: return "Connection closing";
        case VC_EC_KEEP_ALIVE_TIMEOUT: return "Keep alive timeout";
        case VC_EC_SEND_IN_PROGRESS: return "Send in progress";
        case VC_EC_FUTURE_NOT_RESOLVED: return "Future is not resolved yet";
        case VC_EC_NO_VALID_ENDPOINTS: return "No valid endpoints";
        case VC_EC_OPERATION_IN_PROGRESS: return "Operation in progress";
        case VC_EC_ABORTED: return "Aborted";
        case VC_EC_STOPPED: return "Stopped";
        case VC_EC_STREAM_CLOSED: return "Stream closed";
        case VC_EC_RESOURCE_EXISTS: return "Resource exists";
        case VC_EC_NOT_FOUND: return "Not Found";
        case VC_EC_OUT_OF_MEMORY: return "Out of memory";
        case VC_EC_NOT_IMPLEMENTED: return "Not Implemented";
        case VC_EC_ACCESS_DENIED: return "Access denied";
        case VC_EC_STRING_TOO_LONG: return "String too long";
        case VC_EC_NOT_A_STRING: return "Not a string";
        case VC_EC_NOT_A_NUMBER: return "Not a number";
        case VC_EC_INVALID_CONNECTION: return "Invalid connection";
        case VC_EC_INVALID_ARGUMENT: return "Invalid argument";
        case VC_EC_IN_USE: return "In use";
        case VC_EC_INVALID_STATE: return "Invalid State";
        case VC_EC_NO_DATA: return "No data";
        // This code, 39 and 40 describe a state more than a failure, yet they are non-zero, so a
        // plain comparison with VC_EC_OK treats them as errors.
        case VC_EC_OPERATION_STARTED: return "Operation started";
        case VC_EC_NO_OPERATION: return "No operation neccessary";
        case VC_EC_AGAIN: return "No data available try again later";
        case VC_EC_ADDRESS_IN_USE: return "Address (port number) already in use";
        case VC_EC_NOT_ATTACHED: return "Not attached";
        case VC_EC_TIMEOUT: return "Timeout";
        case VC_EC_BAD_RESPONSE: return "Bad response";
        case VC_EC_FAILED: return "Operation failed, look at the log for more information.";
        // Reached by values outside the enum, for example 46, which vc_error can hold because it
        // is a bare integer.
        default: return "Unknown error code, this should not happen";
    }
}
