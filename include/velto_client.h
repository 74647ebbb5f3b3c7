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
typedef struct VeltoClientStream_ VeltoClientStream;
typedef struct VeltoClientCoap_ VeltoClientCoap;
typedef struct VeltoClientTcpTunnel_ VeltoClientTcpTunnel;

typedef int VeltoClientError;
typedef int VeltoClientConnectionEvent;

/* The kind of path a connected connection uses. */
typedef enum VeltoClientConnectionType_ {
    VELTO_CLIENT_CONNECTION_TYPE_RELAY = 0,
    VELTO_CLIENT_CONNECTION_TYPE_DIRECT = 1
} VeltoClientConnectionType;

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
/* Set the callback after starting the operation: starting it resets the future.
 * After velto_client_stop no callback is taken any more and none set then ever
 * runs: velto_client_future_set_callback drops it without a sign, while
 * velto_client_future_set_callback2 returns VELTO_CLIENT_EC_STOPPED. The future
 * itself still resolves, so waiting on it still works. */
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

/* mDNS results. A NULL or empty subtype browses every device; a subtype
 * longer than 63 bytes (one DNS label) is refused with
 * VELTO_CLIENT_EC_INVALID_ARGUMENT. The result pointer is written before the
 * future resolves. The texts of a result belong to it and stay valid until
 * velto_client_mdns_result_free. Actions: 0 added, 1 updated, 2 removed. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_mdns_resolver_init_listener(VeltoClient* client, VeltoClientListener* listener, const char* subtype);
VELTO_CLIENT_DECL_PREFIX void velto_client_listener_new_mdns_result(VeltoClientListener* listener, VeltoClientFuture* future, VeltoClientMdnsResult** result);
VELTO_CLIENT_DECL_PREFIX void velto_client_mdns_result_free(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_mdns_result_get_service_instance_name(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_mdns_result_get_product_id(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_mdns_result_get_device_id(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_mdns_result_get_txt_items(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX int velto_client_mdns_result_get_action(VeltoClientMdnsResult* result);

/* Connections. Setters work only before connect; strings passed in are
 * copied. Returned strings are released with velto_client_string_free. */
VELTO_CLIENT_DECL_PREFIX VeltoClientConnection* velto_client_connection_new(VeltoClient* client);
/* Stops the connection; pending operations resolve with VELTO_CLIENT_EC_STOPPED. */
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_free(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_stop(VeltoClientConnection* connection);

VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_product_id(VeltoClientConnection* connection, const char* productId);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_device_id(VeltoClientConnection* connection, const char* deviceId);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_url(VeltoClientConnection* connection, const char* serverUrl);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_key(VeltoClientConnection* connection, const char* serverKey);
/* The same option as velto_client_connection_set_server_key. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_api_key(VeltoClientConnection* connection, const char* serverApiKey);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_jwt_token(VeltoClientConnection* connection, const char* jwt);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_connect_token(VeltoClientConnection* connection, const char* sct);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_application_name(VeltoClientConnection* connection, const char* appName);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_application_version(VeltoClientConnection* connection, const char* appVersion);
/* A PEM private key; its self-signed certificate and fingerprint are made from it. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_private_key(VeltoClientConnection* connection, const char* privateKey);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_certificate(VeltoClientConnection* connection, const char* certificate);
/* A JSON object of options; all of them are applied or none. Numbers are
 * milliseconds or counts of at most 2147483647. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_options(VeltoClientConnection* connection, const char* options);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_options(VeltoClientConnection* connection, char** options);
/* {"MdnsError":n,"UdpRelayError":n} for the paths that have an outcome, or "null". */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_info(VeltoClientConnection* connection, char** info);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_type(VeltoClientConnection* connection, VeltoClientConnectionType* type);
/* Fingerprints: 64 lower-case hex digits; the _hex forms give the first 32.
 * The device's fingerprint gives VELTO_CLIENT_EC_NONE when the device showed
 * no certificate; whether to trust the device is the application's decision. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_client_fingerprint(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_client_fingerprint_full_hex(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_client_fingerprint_hex(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_device_fingerprint(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_device_fingerprint_full_hex(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_device_fingerprint_hex(VeltoClientConnection* connection, char** fingerprint);
/* The outcome so far of each connect path: VELTO_CLIENT_EC_NONE until the path records one. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_local_channel_error_code(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_remote_channel_error_code(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_direct_candidates_channel_error_code(VeltoClientConnection* connection);

VELTO_CLIENT_DECL_PREFIX void velto_client_connection_connect(VeltoClientConnection* connection, VeltoClientFuture* future);
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_close(VeltoClientConnection* connection, VeltoClientFuture* future);
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_password_authenticate(VeltoClientConnection* connection, const char* username, const char* password, VeltoClientFuture* future);
/* Direct candidates: enable before connect, add host names or addresses at
 * any time, then say that no more will come. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_add_direct_candidate(VeltoClientConnection* connection, const char* hostname, uint16_t port);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_enable_direct_candidates(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_end_of_direct_candidates(VeltoClientConnection* connection);

/* Streams. Buffers given to read and write stay the caller's and must stay
 * valid until the future resolves; *readLength is written before it resolves. */
VELTO_CLIENT_DECL_PREFIX VeltoClientStream* velto_client_stream_new(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_open(VeltoClientStream* stream, VeltoClientFuture* future, uint32_t port);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_read_all(VeltoClientStream* stream, VeltoClientFuture* future, void* buffer, size_t bufferSize, size_t* readLength);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_read_some(VeltoClientStream* stream, VeltoClientFuture* future, void* buffer, size_t bufferSize, size_t* readLength);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_write(VeltoClientStream* stream, VeltoClientFuture* future, const void* buffer, size_t bufferSize);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_close(VeltoClientStream* stream, VeltoClientFuture* future);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_abort(VeltoClientStream* stream);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_stop(VeltoClientStream* stream);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_free(VeltoClientStream* stream);

/* CoAP requests. method is "GET", "POST", "PUT" or "DELETE" (any case). The
 * request payload is copied; the response payload belongs to the handle and
 * stays valid until the next successful execution or the free. */
VELTO_CLIENT_DECL_PREFIX VeltoClientCoap* velto_client_coap_new(VeltoClientConnection* connection, const char* method, const char* path);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_coap_set_request_payload(VeltoClientCoap* coap, uint16_t contentFormat, const void* payload, size_t payloadLength);
/* One execution at a time: a second while one runs resolves with
 * VELTO_CLIENT_EC_OPERATION_IN_PROGRESS. */
VELTO_CLIENT_DECL_PREFIX void velto_client_coap_execute(VeltoClientCoap* coap, VeltoClientFuture* future);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_coap_get_response_status_code(VeltoClientCoap* coap, uint16_t* statusCode);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_coap_get_response_content_format(VeltoClientCoap* coap, uint16_t* contentFormat);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_coap_get_response_payload(VeltoClientCoap* coap, void** payload, size_t* payloadLength);
VELTO_CLIENT_DECL_PREFIX void velto_client_coap_stop(VeltoClientCoap* coap);
VELTO_CLIENT_DECL_PREFIX void velto_client_coap_free(VeltoClientCoap* coap);

/* TCP tunnels: a listener on 127.0.0.1 whose accepted connections each reach
 * one TCP service of the device on a stream of their own. localPort 0 picks a
 * free port. A reset or abort on either side reaches the other side as a
 * reset, never as an orderly end. A re-open whose new listener cannot be
 * made resolves with that error and leaves the tunnel closed. After stop the
 * handle stays valid until free. */
VELTO_CLIENT_DECL_PREFIX VeltoClientTcpTunnel* velto_client_tcp_tunnel_new(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX void velto_client_tcp_tunnel_open(VeltoClientTcpTunnel* tunnel, VeltoClientFuture* future, const char* service, uint16_t localPort);
VELTO_CLIENT_DECL_PREFIX void velto_client_tcp_tunnel_close(VeltoClientTcpTunnel* tunnel, VeltoClientFuture* future);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_tcp_tunnel_get_local_port(VeltoClientTcpTunnel* tunnel, uint16_t* localPort);
VELTO_CLIENT_DECL_PREFIX void velto_client_tcp_tunnel_stop(VeltoClientTcpTunnel* tunnel);
VELTO_CLIENT_DECL_PREFIX void velto_client_tcp_tunnel_free(VeltoClientTcpTunnel* tunnel);

/* UDP tunnels: a UDP port on 127.0.0.1 that reaches a UDP service of the
 * device. Every local sender gets a flow of its own. The fragment threshold
 * (1 to 1423 bytes, 1024 by default) is the largest local datagram sent to
 * the device whole; it can be set only before the open. A NULL service is
 * the empty id, which the open refuses with VELTO_CLIENT_EC_INVALID_ARGUMENT.
 * A localPort of 0 lets the system choose; get_local_port tells which. */
typedef struct VeltoClientUdpTunnel_ VeltoClientUdpTunnel;

VELTO_CLIENT_DECL_PREFIX VeltoClientUdpTunnel* velto_client_udp_tunnel_new(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_udp_tunnel_set_fragment_threshold(VeltoClientUdpTunnel* tunnel, uint64_t bytes);
VELTO_CLIENT_DECL_PREFIX void velto_client_udp_tunnel_open(VeltoClientUdpTunnel* tunnel, VeltoClientFuture* future, const char* service, uint16_t localPort);
VELTO_CLIENT_DECL_PREFIX void velto_client_udp_tunnel_close(VeltoClientUdpTunnel* tunnel, VeltoClientFuture* future);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_udp_tunnel_get_local_port(VeltoClientUdpTunnel* tunnel, uint16_t* localPort);
/* Stops the tunnel's flows and socket; the handle stays valid until freed. */
VELTO_CLIENT_DECL_PREFIX void velto_client_udp_tunnel_stop(VeltoClientUdpTunnel* tunnel);
VELTO_CLIENT_DECL_PREFIX void velto_client_udp_tunnel_free(VeltoClientUdpTunnel* tunnel);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELTO_CLIENT_H */
