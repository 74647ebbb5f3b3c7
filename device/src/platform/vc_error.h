/*
 * Defines the numeric result type that the runtime's calls return, together with its named values
 * and the lookup of their texts.
 */
#pragma once
// Core error codes of the device runtime. The first 46 values are fixed: the
// device API passes 18 of them on unchanged.

#include <stdint.h>

// A plain integer, so enumerators convert to it without a cast, but it can also hold numbers that
// have no name.
typedef uint32_t vc_error;

// Values are written out so that inserting or reordering a line cannot shift the others; a new
// code takes a number after 45.
enum vc_error_code : uint32_t {
    // Zero means success, so a record cleared with memset, such as a fresh completion event,
    // starts out with this code.
    VC_EC_OK = 0,
    VC_EC_UNKNOWN = 1,
    VC_EC_NOT_SUPPORTED = 2,
    VC_EC_UDP_SOCKET_CREATION_ERROR = 3,
    VC_EC_UDP_SOCKET_ERROR = 4,
    VC_EC_INVALID_SOCKET = 5,
    VC_EC_EOF = 6,
    VC_EC_FAILED_TO_SEND_PACKET = 7,
    VC_EC_MALFORMED_PACKET = 8,
    VC_EC_OUT_OF_CHANNELS = 9,
    VC_EC_OUT_OF_CONNECTIONS = 10,
    VC_EC_INVALID_CHANNEL = 11,
    VC_EC_INVALID_CONNECTION_ID = 12,
    VC_EC_INSUFFICIENT_BUFFER_ALLOCATION = 13,
    VC_EC_ALPN_FAILED = 14,
    VC_EC_INVALID_PEER_FINGERPRINT = 15,
    VC_EC_CONNECTION_CLOSING = 16,
    VC_EC_KEEP_ALIVE_TIMEOUT = 17,
    VC_EC_SEND_IN_PROGRESS = 18,
    VC_EC_FUTURE_NOT_RESOLVED = 19,
    VC_EC_NO_VALID_ENDPOINTS = 20,
    VC_EC_OPERATION_IN_PROGRESS = 21,
    VC_EC_ABORTED = 22,
    VC_EC_STOPPED = 23,
    VC_EC_STREAM_CLOSED = 24,
    VC_EC_RESOURCE_EXISTS = 25,
    VC_EC_NOT_FOUND = 26,
    VC_EC_OUT_OF_MEMORY = 27,
    VC_EC_NOT_IMPLEMENTED = 28,
    VC_EC_ACCESS_DENIED = 29,
    VC_EC_STRING_TOO_LONG = 30,
    VC_EC_NOT_A_STRING = 31,
    VC_EC_NOT_A_NUMBER = 32,
    VC_EC_INVALID_CONNECTION = 33,
    VC_EC_INVALID_ARGUMENT = 34,
    VC_EC_IN_USE = 35,
    VC_EC_INVALID_STATE = 36,
    VC_EC_NO_DATA = 37,
    VC_EC_OPERATION_STARTED = 38,
    VC_EC_NO_OPERATION = 39,
    VC_EC_AGAIN = 40,
    VC_EC_ADDRESS_IN_USE = 41,
    VC_EC_NOT_ATTACHED = 42,
    VC_EC_TIMEOUT = 43,
    VC_EC_BAD_RESPONSE = 44,
    VC_EC_FAILED = 45,
};

// Human text of a code, for log lines; never NULL.
const char* vc_error_message(vc_error ec);
