#ifndef VELTO_CLIENT_H
#define VELTO_CLIENT_H

/*
 * velto client library: the C interface.
 *
 * Objects are opaque handles made by a _new function and released by the
 * matching _free function. Asynchronous functions take a future, which
 * resolves later with a VeltoClientError; future callbacks run on the
 * library's callback thread. Strings that the library allocates for the
 * caller are released with velto_client_string_free.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(VELTO_CLIENT_BUILDING)
#define VELTO_CLIENT_DECL_PREFIX __attribute__((visibility("default")))
#else
#define VELTO_CLIENT_DECL_PREFIX
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeltoClient_ VeltoClient;
typedef struct VeltoClientFuture_ VeltoClientFuture;
typedef struct VeltoClientListener_ VeltoClientListener;
typedef struct VeltoClientConnection_ VeltoClientConnection;
typedef struct VeltoClientMdnsResult_ VeltoClientMdnsResult;

typedef int VeltoClientError;
typedef int VeltoClientConnectionEvent;

/* Error codes. ABORTED shares its value with STOPPED, INTERNAL_ERROR with
 * DEVICE_INTERNAL_ERROR. */
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_OK;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_STOPPED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_OPERATION_IN_PROGRESS;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_UNKNOWN;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_NOT_IMPLEMENTED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_CLOSED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_EOF;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_PARSE;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_BAD_RESPONSE;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_BAD_REQUEST;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_INVALID_ARGUMENT;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_NO_CHANNELS;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_NOT_CONNECTED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_NOT_FOUND;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_INVALID_STATE;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_DNS;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_TIMEOUT;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_PORT_IN_USE;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_NO_DATA;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_FORBIDDEN;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_NONE;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_NOT_ATTACHED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_TOKEN_REJECTED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_COULD_BLOCK;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_UNAUTHORIZED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_TOO_MANY_REQUESTS;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_UNKNOWN_PRODUCT_ID;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_UNKNOWN_DEVICE_ID;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_UNKNOWN_SERVER_KEY;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_CONNECTION_REFUSED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_DEVICE_INTERNAL_ERROR;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_PRIVILEGED_PORT;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_CERTIFICATE_VERIFICATION_FAILED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_RESPONSE_TOO_LARGE;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_ABORTED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientError VELTO_CLIENT_EC_INTERNAL_ERROR;

/* The same values through functions, for callers that cannot import data. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_OK_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_STOPPED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_OPERATION_IN_PROGRESS_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_UNKNOWN_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_NOT_IMPLEMENTED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_CLOSED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_EOF_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_PARSE_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_BAD_RESPONSE_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_BAD_REQUEST_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_INVALID_ARGUMENT_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_NO_CHANNELS_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_NOT_CONNECTED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_NOT_FOUND_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_INVALID_STATE_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_DNS_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_TIMEOUT_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_PORT_IN_USE_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_NO_DATA_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_FORBIDDEN_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_NONE_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_NOT_ATTACHED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_TOKEN_REJECTED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_COULD_BLOCK_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_UNAUTHORIZED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_TOO_MANY_REQUESTS_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_UNKNOWN_PRODUCT_ID_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_UNKNOWN_DEVICE_ID_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_UNKNOWN_SERVER_KEY_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_CONNECTION_REFUSED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_DEVICE_INTERNAL_ERROR_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_PRIVILEGED_PORT_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_CERTIFICATE_VERIFICATION_FAILED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientError VELTO_CLIENT_EC_RESPONSE_TOO_LARGE_value(void);

/* Name ("VELTO_CLIENT_EC_OK") and message ("Ok") of a code; static text. */
VELTO_CLIENT_DECL_PREFIX const char* velto_client_error_get_message(VeltoClientError error);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_error_get_string(VeltoClientError error);

/* Connection events. */
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CONNECTED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CLOSED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED;
extern VELTO_CLIENT_DECL_PREFIX const VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_WAITING_FOR_ATTACH;
VELTO_CLIENT_DECL_PREFIX VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CONNECTED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CLOSED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED_value(void);
VELTO_CLIENT_DECL_PREFIX VeltoClientConnectionEvent VELTO_CLIENT_CONNECTION_EVENT_WAITING_FOR_ATTACH_value(void);

/* Logging. The record and its strings are valid only during the callback. */
typedef struct VeltoClientLogMessage_ {
    int severity; /* 0 error, 1 warn, 2 info, 3 debug, 4 trace */
    const char* severityString;
    const char* module;
    const char* file;
    int line;
    const char* message;
} VeltoClientLogMessage;

typedef void (*VeltoClientLogCallback)(const VeltoClientLogMessage* message, void* userData);

VELTO_CLIENT_DECL_PREFIX int velto_client_log_message_get_severity(const VeltoClientLogMessage* message);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_log_message_get_severity_string(const VeltoClientLogMessage* message);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_log_message_get_module(const VeltoClientLogMessage* message);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_log_message_get_file(const VeltoClientLogMessage* message);
VELTO_CLIENT_DECL_PREFIX int velto_client_log_message_get_line(const VeltoClientLogMessage* message);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_log_message_get_message(const VeltoClientLogMessage* message);

/* Client context. */
VELTO_CLIENT_DECL_PREFIX VeltoClient* velto_client_new(void);
VELTO_CLIENT_DECL_PREFIX void velto_client_stop(VeltoClient* client);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_stop2(VeltoClient* client);
VELTO_CLIENT_DECL_PREFIX void velto_client_free(VeltoClient* client);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_free2(VeltoClient* client);
/* A new P-256 private key as PEM text; release it with velto_client_string_free. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_create_private_key(VeltoClient* client, char** key);
VELTO_CLIENT_DECL_PREFIX void velto_client_string_free(char* str);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_version(void);
VELTO_CLIENT_DECL_PREFIX void velto_client_android_set_wifi_network_handle(VeltoClient* client, uint64_t networkHandle);
/* A null callback turns logging to the application off. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_set_log_callback(VeltoClient* client, VeltoClientLogCallback callback, void* userData);
/* "error", "warn", "info", "debug" or "trace". */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_set_log_level(VeltoClient* client, const char* level);

/* Futures. */
typedef void (*VeltoClientFutureCallback)(VeltoClientFuture* future, VeltoClientError error, void* userData);

VELTO_CLIENT_DECL_PREFIX VeltoClientFuture* velto_client_future_new(VeltoClient* client);
VELTO_CLIENT_DECL_PREFIX void velto_client_future_free(VeltoClientFuture* future);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_ready(VeltoClientFuture* future);
/* Set the callback after starting the operation: starting it resets the future. */
VELTO_CLIENT_DECL_PREFIX void velto_client_future_set_callback(VeltoClientFuture* future, VeltoClientFutureCallback callback, void* userData);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_set_callback2(VeltoClientFuture* future, VeltoClientFutureCallback callback, void* userData);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_wait(VeltoClientFuture* future);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_timed_wait(VeltoClientFuture* future, int64_t durationMilliseconds);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_error_code(VeltoClientFuture* future);

/* Listeners. */
VELTO_CLIENT_DECL_PREFIX VeltoClientListener* velto_client_listener_new(VeltoClient* client);
VELTO_CLIENT_DECL_PREFIX void velto_client_listener_free(VeltoClientListener* listener);
VELTO_CLIENT_DECL_PREFIX void velto_client_listener_stop(VeltoClientListener* listener);

/* Connection events listener. The event is written before the future resolves. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_events_init_listener(VeltoClientConnection* connection, VeltoClientListener* listener);
VELTO_CLIENT_DECL_PREFIX void velto_client_listener_connection_event(VeltoClientListener* listener, VeltoClientFuture* future, VeltoClientConnectionEvent* event);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELTO_CLIENT_H */
