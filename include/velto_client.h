#ifndef VELTO_CLIENT_H
#define VELTO_CLIENT_H

/*
 * velto client library: the C interface.
 *
 * Handles. Objects are opaque handles made by a _new function and released
 * by the matching _free function. No function checks its handles: each must
 * be a live handle of the right type made by this library, never NULL, and a
 * handle must not be used after its _free nor be freed while another thread
 * still calls with it. An object keeps what it was made from alive (a
 * stream its connection, every object its client context), so objects may
 * be freed in any order.
 *
 * Threads. The library runs all its work on a core thread of its own. Any
 * application thread may call any function, and so may a future callback,
 * except the stop and free functions of the client context. A synchronous
 * function blocks only until its step has run on the core thread (it never
 * waits for the network); an asynchronous one takes a future, resets it,
 * starts the operation and returns, and the result arrives through the
 * future. The log callback must call no function that takes a handle: it
 * often runs on the core thread, which such a call may wait for.
 *
 * Futures. Starting an operation resets its future, which drops a callback
 * set before: set the callback after the start. Results that an operation
 * writes through pointers (a read length, an event, an mDNS result) are
 * written on the core thread before the future resolves, so that storage
 * must stay valid until then. Callbacks run on the library's callback
 * thread, one at a time.
 *
 * After velto_client_stop. Functions that return a VeltoClientError return
 * VELTO_CLIENT_EC_STOPPED without doing anything, unless they say otherwise.
 * The _new, _stop and _free functions and the starts of asynchronous
 * operations still run; the operations then end with VELTO_CLIENT_EC_STOPPED.
 *
 * Strings. Strings passed in are copied during the call. Strings returned
 * through a char** belong to the caller, who releases them with
 * velto_client_string_free; the pointer is written only on success (a
 * failed allocation writes NULL). A const char* returned is static text or
 * belongs to the object it came from.
 *
 * Every call is written to the log at the trace level under the module
 * "api", with secrets (keys, tokens, passwords) left out.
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

/* Message ("Ok") and name ("VELTO_CLIENT_EC_OK") of a code: static text,
 * "Unknown error code, this should not happen" for a value outside 0 to 34. */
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

/* Logging. The record and its strings are valid only during the callback;
 * the getters read its fields. */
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

/* A new context with its core and callback threads and its UDP socket; never
 * NULL. Log level info, no log callback. */
VELTO_CLIENT_DECL_PREFIX VeltoClient* velto_client_new(void);
/* Stops the context for good: every connection is stopped and its pending
 * operations end with errors, whose future callbacks still run; then the
 * callback thread ends, so callbacks of later resolutions never run. Blocks
 * until done; a second stop returns at once. Refused from a future
 * callback, where it would wait on itself: velto_client_stop2 then returns
 * VELTO_CLIENT_EC_COULD_BLOCK and velto_client_stop does nothing; both log
 * an error. Otherwise VELTO_CLIENT_EC_OK. */
VELTO_CLIENT_DECL_PREFIX void velto_client_stop(VeltoClient* client);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_stop2(VeltoClient* client);
/* Stops the context when it is not stopped yet and gives up the handle. The
 * context ends when the last object made from it is freed. Refused from a
 * future callback as stop is (velto_client_free2: VELTO_CLIENT_EC_COULD_BLOCK,
 * the handle stays valid). */
VELTO_CLIENT_DECL_PREFIX void velto_client_free(VeltoClient* client);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_free2(VeltoClient* client);
/* A new P-256 private key as PEM text, made on the core thread (also after
 * stop); release it with velto_client_string_free. VELTO_CLIENT_EC_UNKNOWN
 * when no key could be made, with *key NULL. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_create_private_key(VeltoClient* client, char** key);
/* Releases a string that the library returned; NULL is allowed. */
VELTO_CLIENT_DECL_PREFIX void velto_client_string_free(char* str);
/* The library's version text; static. */
VELTO_CLIENT_DECL_PREFIX const char* velto_client_version(void);
/* Hands an Android Wi-Fi network handle to the core, which then also sends
 * direct-candidate pings and mDNS queries bound to that network. Blocks
 * until the core has it; runs after stop too. */
VELTO_CLIENT_DECL_PREFIX void velto_client_android_set_wifi_network_handle(VeltoClient* client, uint64_t networkHandle);
/* Installs the callback that receives the log records the level lets
 * through; NULL turns logging to the application off. The callback runs on
 * whichever library thread logs, mostly the core thread, so it must not call
 * functions that wait on that thread. Outside the callback this call returns
 * only once no call through the previous callback is running. Runs on the
 * calling thread, also after stop; always VELTO_CLIENT_EC_OK. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_set_log_callback(VeltoClient* client, VeltoClientLogCallback callback, void* userData);
/* "error", "warn", "info", "debug" or "trace", exactly so; records of that
 * severity and the more severe ones reach the callback. Any other text, or
 * NULL, gives VELTO_CLIENT_EC_INVALID_ARGUMENT and keeps the level. Runs on
 * the calling thread, also after stop. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_set_log_level(VeltoClient* client, const char* level);

/* Futures: the result of one asynchronous operation at a time. A future is
 * the application's; it may be used again for the next operation once the
 * previous one has resolved it. Results are VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED
 * while the operation runs. Reading and waiting work after stop too. */
typedef void (*VeltoClientFutureCallback)(VeltoClientFuture* future, VeltoClientError error, void* userData);

/* Runs on the calling thread. NULL once velto_client_free has given up the
 * context handle. */
VELTO_CLIENT_DECL_PREFIX VeltoClientFuture* velto_client_future_new(VeltoClient* client);
/* Gives up the handle. An operation still running keeps the future until it
 * completes, and a callback set on it still runs then. */
VELTO_CLIENT_DECL_PREFIX void velto_client_future_free(VeltoClientFuture* future);
/* The result, without blocking; the same as velto_client_future_error_code. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_ready(VeltoClientFuture* future);
/* Runs the callback once, on the callback thread, when the operation
 * resolves the future, or at once (posted) when it is resolved already; a
 * second callback set before that replaces the first. Set the callback after
 * starting the operation: starting it resets the future. Blocks until the
 * core thread has taken the callback.
 * After velto_client_stop no callback is taken any more and none set then ever
 * runs: velto_client_future_set_callback drops it without a sign, while
 * velto_client_future_set_callback2 returns VELTO_CLIENT_EC_STOPPED. The future
 * itself still resolves, so waiting on it still works. */
VELTO_CLIENT_DECL_PREFIX void velto_client_future_set_callback(VeltoClientFuture* future, VeltoClientFutureCallback callback, void* userData);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_set_callback2(VeltoClientFuture* future, VeltoClientFutureCallback callback, void* userData);
/* Blocks until the future is resolved and returns its result. Called in a
 * callback it holds back every later callback. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_wait(VeltoClientFuture* future);
/* As wait, for at most the given time; VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED
 * when that passes first. 0 or less returns at once. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_timed_wait(VeltoClientFuture* future, int64_t durationMilliseconds);
/* The result, without blocking. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_future_error_code(VeltoClientFuture* future);

/* Listeners: a queue of events handed to the application one per wait. A
 * listener gets its kind from one init function and keeps it; each wait
 * takes a future and resolves it with the next item. A wait while another
 * is pending resolves with VELTO_CLIENT_EC_OPERATION_IN_PROGRESS (the first
 * stays pending); a wait on a listener of another kind, or of none, with
 * VELTO_CLIENT_EC_INVALID_ARGUMENT before the call returns. */

/* Runs on the calling thread. NULL once velto_client_free has given up the
 * context handle. */
VELTO_CLIENT_DECL_PREFIX VeltoClientListener* velto_client_listener_new(VeltoClient* client);
/* Stops the listener and gives up the handle. Blocks until the core thread
 * has stopped it. */
VELTO_CLIENT_DECL_PREFIX void velto_client_listener_free(VeltoClientListener* listener);
/* Ends the listener: queued events are dropped, and the pending wait and
 * every later one resolve with VELTO_CLIENT_EC_STOPPED. It keeps its kind, so
 * it cannot be initialised again; the handle must still be freed. Blocks
 * until the core thread has stopped it. */
VELTO_CLIENT_DECL_PREFIX void velto_client_listener_stop(VeltoClientListener* listener);

/* Connection events listener. The listener receives every event that the
 * connection raises from now on, in order. When the connection stops, the
 * events it raised before are still delivered, and then waits resolve with
 * VELTO_CLIENT_EC_STOPPED. The listener keeps the connection alive until it
 * is stopped or freed. Init returns VELTO_CLIENT_EC_INVALID_STATE when the
 * listener has a kind already (also after a stop) or either handle has been
 * freed. A wait writes *event before it resolves the future with
 * VELTO_CLIENT_EC_OK. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_events_init_listener(VeltoClientConnection* connection, VeltoClientListener* listener);
VELTO_CLIENT_DECL_PREFIX void velto_client_listener_connection_event(VeltoClientListener* listener, VeltoClientFuture* future, VeltoClientConnectionEvent* event);

/* mDNS results. A NULL or empty subtype browses every device; a subtype
 * longer than 63 bytes (one DNS label) is refused with
 * VELTO_CLIENT_EC_INVALID_ARGUMENT. Init returns VELTO_CLIENT_EC_INVALID_STATE
 * as for connection events. The result pointer is written before the
 * future resolves with VELTO_CLIENT_EC_OK; the result is the caller's, to be
 * released with velto_client_mdns_result_free, and stays readable after
 * stop. Results found while nobody waits are kept, in order, without limit.
 * The getters run on the calling thread and never return NULL (an absent
 * text is empty); the texts of a result belong to it and stay valid until
 * velto_client_mdns_result_free. Product and device id are the TXT items
 * "productid" and "deviceid"; the TXT items are one JSON object of strings,
 * or "null" when there are none. Actions: 0 added, 1 updated, 2 removed. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_mdns_resolver_init_listener(VeltoClient* client, VeltoClientListener* listener, const char* subtype);
VELTO_CLIENT_DECL_PREFIX void velto_client_listener_new_mdns_result(VeltoClientListener* listener, VeltoClientFuture* future, VeltoClientMdnsResult** result);
VELTO_CLIENT_DECL_PREFIX void velto_client_mdns_result_free(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_mdns_result_get_service_instance_name(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_mdns_result_get_product_id(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_mdns_result_get_device_id(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX const char* velto_client_mdns_result_get_txt_items(VeltoClientMdnsResult* result);
VELTO_CLIENT_DECL_PREFIX int velto_client_mdns_result_get_action(VeltoClientMdnsResult* result);

/* Connections. Setters work only before connect: once a connect has been
 * started (one refused for a missing key does not count) or the connection
 * stopped, they return VELTO_CLIENT_EC_INVALID_STATE; a NULL text gives
 * VELTO_CLIENT_EC_INVALID_ARGUMENT; strings passed in are copied. Returned
 * strings are released with velto_client_string_free. A stopped connection
 * is never restarted: make a new one. */

/* A new connection, not yet connecting; never NULL. Made after stop it
 * starts out stopped. */
VELTO_CLIENT_DECL_PREFIX VeltoClientConnection* velto_client_connection_new(VeltoClient* client);
/* Stops the connection and gives up the handle; a pending connect resolves
 * with VELTO_CLIENT_EC_STOPPED before it returns. Objects made on the
 * connection keep it until they are freed. */
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_free(VeltoClientConnection* connection);
/* Stops the connection for good: its streams, requests and tunnels stop, and
 * pending operations resolve with VELTO_CLIENT_EC_STOPPED. The handle must
 * still be freed. */
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_stop(VeltoClientConnection* connection);

VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_product_id(VeltoClientConnection* connection, const char* productId);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_device_id(VeltoClientConnection* connection, const char* deviceId);
/* The base URL of the load balancer that the relay path asks first; by
 * default one made from the product id. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_url(VeltoClientConnection* connection, const char* serverUrl);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_key(VeltoClientConnection* connection, const char* serverKey);
/* The same option as velto_client_connection_set_server_key. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_api_key(VeltoClientConnection* connection, const char* serverApiKey);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_jwt_token(VeltoClientConnection* connection, const char* jwt);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_server_connect_token(VeltoClientConnection* connection, const char* sct);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_application_name(VeltoClientConnection* connection, const char* appName);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_application_version(VeltoClientConnection* connection, const char* appVersion);
/* A PEM private key; its self-signed certificate and fingerprint are made
 * from it. VELTO_CLIENT_EC_INVALID_ARGUMENT for a key that yields no
 * certificate; the previous key stays. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_private_key(VeltoClientConnection* connection, const char* privateKey);
/* A PEM certificate for the key; the client fingerprint is taken from it. A
 * certificate without a readable public key is stored all the same and
 * leaves the connection without a client fingerprint. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_certificate(VeltoClientConnection* connection, const char* certificate);
/* A JSON object of options; all of them are applied or none. Numbers are
 * milliseconds or counts of at most 2147483647.
 * VELTO_CLIENT_EC_INVALID_ARGUMENT for text that is not such an object, an
 * unknown key or a value of the wrong type or range. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_set_options(VeltoClientConnection* connection, const char* options);
/* Every option as a JSON object. VELTO_CLIENT_EC_UNKNOWN when the copy
 * cannot be allocated. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_options(VeltoClientConnection* connection, char** options);
/* {"MdnsError":n,"UdpRelayError":n} for the paths that have an outcome, or "null". */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_info(VeltoClientConnection* connection, char** info);
/* The type of the active channel. VELTO_CLIENT_EC_NOT_CONNECTED while not
 * connected, VELTO_CLIENT_EC_STOPPED once the connection is stopped. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_type(VeltoClientConnection* connection, VeltoClientConnectionType* type);
/* Fingerprints: 64 lower-case hex digits; the _hex forms give the first 32.
 * The client's: VELTO_CLIENT_EC_INVALID_STATE until a key or certificate
 * gave one. The device's: VELTO_CLIENT_EC_NOT_CONNECTED while not connected,
 * VELTO_CLIENT_EC_STOPPED once the connection is stopped, and
 * VELTO_CLIENT_EC_NONE when the device showed no certificate; whether to
 * trust the device is the application's decision. VELTO_CLIENT_EC_UNKNOWN
 * when the copy cannot be allocated. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_client_fingerprint(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_client_fingerprint_full_hex(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_client_fingerprint_hex(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_device_fingerprint(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_device_fingerprint_full_hex(VeltoClientConnection* connection, char** fingerprint);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_device_fingerprint_hex(VeltoClientConnection* connection, char** fingerprint);
/* The outcome so far of each connect path (local: mDNS; remote: relay;
 * direct candidates), returned as the code itself: VELTO_CLIENT_EC_NONE
 * until the path records one, VELTO_CLIENT_EC_OPERATION_IN_PROGRESS while it
 * runs, VELTO_CLIENT_EC_OK once it gave a channel, else its error. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_local_channel_error_code(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_remote_channel_error_code(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_get_direct_candidates_channel_error_code(VeltoClientConnection* connection);

/* Connects by every path the options allow; resolves with VELTO_CLIENT_EC_OK
 * once the DTLS handshake with the device is done.
 * VELTO_CLIENT_EC_INVALID_STATE without a private key (set one and connect
 * again) or for a second connect; VELTO_CLIENT_EC_STOPPED when the connection
 * stops first; VELTO_CLIENT_EC_CLOSED when the link closed during the
 * handshake; else the error that ended the last path, such as
 * VELTO_CLIENT_EC_TIMEOUT at the end of the connect time. */
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_connect(VeltoClientConnection* connection, VeltoClientFuture* future);
/* Closes the DTLS link; VELTO_CLIENT_EC_OK once it is closed.
 * VELTO_CLIENT_EC_NOT_CONNECTED when not connected,
 * VELTO_CLIENT_EC_OPERATION_IN_PROGRESS while another close runs,
 * VELTO_CLIENT_EC_STOPPED once the connection is stopped. */
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_close(VeltoClientConnection* connection, VeltoClientFuture* future);
/* Proves to the device that the user knows the password, which is neither
 * sent nor logged; both texts are copied before the call returns.
 * VELTO_CLIENT_EC_OK when the device accepted it; VELTO_CLIENT_EC_INVALID_ARGUMENT
 * (before the call returns) for a NULL text; VELTO_CLIENT_EC_NOT_CONNECTED,
 * VELTO_CLIENT_EC_OPERATION_IN_PROGRESS while another one runs,
 * VELTO_CLIENT_EC_STOPPED; else the outcome of the exchange. */
VELTO_CLIENT_DECL_PREFIX void velto_client_connection_password_authenticate(VeltoClientConnection* connection, const char* username, const char* password, VeltoClientFuture* future);
/* Direct candidates: enable before connect (later:
 * VELTO_CLIENT_EC_INVALID_STATE), add host names or addresses at any time,
 * then say that no more will come. A name is resolved in the background, so
 * one that does not resolve is not reported here; port 0 gives
 * VELTO_CLIENT_EC_INVALID_ARGUMENT. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_add_direct_candidate(VeltoClientConnection* connection, const char* hostname, uint16_t port);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_enable_direct_candidates(VeltoClientConnection* connection);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_connection_end_of_direct_candidates(VeltoClientConnection* connection);

/* Streams: one reliable, ordered byte stream to a stream port of the device.
 * Buffers given to read and write stay the caller's and must stay valid
 * until the future resolves; *readLength is set to 0 by the call and to the
 * bytes read before the future resolves. No stream function refuses after
 * stop. Results through the future: VELTO_CLIENT_EC_STOPPED once the stream
 * is aborted (abort, stop, free, or the stop of its connection or context);
 * VELTO_CLIENT_EC_OPERATION_IN_PROGRESS for an open while one runs, a read
 * while a read runs, or a write or close while a write or close runs. */

/* A new stream, not yet open; NULL when the connection can make no more. */
VELTO_CLIENT_DECL_PREFIX VeltoClientStream* velto_client_stream_new(VeltoClientConnection* connection);
/* VELTO_CLIENT_EC_NOT_CONNECTED when the connection is not connected,
 * VELTO_CLIENT_EC_INVALID_STATE when the stream was opened before. */
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_open(VeltoClientStream* stream, VeltoClientFuture* future, uint32_t port);
/* Resolves when the buffer is full, or with fewer bytes when the stream
 * ends; VELTO_CLIENT_EC_EOF when it ended with nothing read,
 * VELTO_CLIENT_EC_CLOSED on a closed stream. */
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_read_all(VeltoClientStream* stream, VeltoClientFuture* future, void* buffer, size_t bufferSize, size_t* readLength);
/* As read_all, but resolves as soon as some bytes have been read. */
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_read_some(VeltoClientStream* stream, VeltoClientFuture* future, void* buffer, size_t bufferSize, size_t* readLength);
/* Resolves when the stream has taken every byte; VELTO_CLIENT_EC_CLOSED on a
 * stream that is not open. */
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_write(VeltoClientStream* stream, VeltoClientFuture* future, const void* buffer, size_t bufferSize);
/* Closes the write direction; the device reads the end after the bytes
 * written before. */
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_close(VeltoClientStream* stream, VeltoClientFuture* future);
/* Resets the stream (the device is sent a reset once it knows the stream);
 * pending and later operations resolve with VELTO_CLIENT_EC_STOPPED. The
 * handle must still be freed. velto_client_stream_stop is the same. */
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_abort(VeltoClientStream* stream);
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_stop(VeltoClientStream* stream);
/* Aborts the stream and gives up the handle. */
VELTO_CLIENT_DECL_PREFIX void velto_client_stream_free(VeltoClientStream* stream);

/* CoAP requests. method is "GET", "POST", "PUT" or "DELETE" (any case). The
 * request payload is copied; the response payload belongs to the handle and
 * stays valid until the next successful execution or the free. A request is
 * made and read on the calling thread, and set there until its first
 * execution; it is executed and freed without waiting for the core thread.
 * The calls on one handle still take effect in the order they were made,
 * from whichever threads. */

/* NULL for a NULL text or another method. The path's segments are split on
 * '/'. */
VELTO_CLIENT_DECL_PREFIX VeltoClientCoap* velto_client_coap_new(VeltoClientConnection* connection, const char* method, const char* path);
/* Sets the Content-Format option and, when payloadLength is not 0, the
 * payload. VELTO_CLIENT_EC_INVALID_STATE when a payload is set already (the
 * first stays) or payload is NULL with a length; VELTO_CLIENT_EC_UNKNOWN
 * when the copy cannot be allocated. After the first execution it waits for
 * the core thread. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_coap_set_request_payload(VeltoClientCoap* coap, uint16_t contentFormat, const void* payload, size_t payloadLength);
/* Sends the request and returns at once. Resolves with VELTO_CLIENT_EC_OK for
 * any response, errors such as 4.04 included; VELTO_CLIENT_EC_NOT_CONNECTED,
 * VELTO_CLIENT_EC_TIMEOUT when the device does not answer in time,
 * VELTO_CLIENT_EC_RESPONSE_TOO_LARGE, VELTO_CLIENT_EC_BAD_RESPONSE when the
 * device's answer cannot be taken (a refused Block2 answer),
 * VELTO_CLIENT_EC_STOPPED when the request or its connection is stopped, or
 * it is freed before its answer came; VELTO_CLIENT_EC_UNKNOWN when the
 * payload set before it cannot be handed to the request, which is then not
 * sent (a later execution tries again, with that payload). A failed
 * execution keeps the previous response.
 * One execution at a time: a second while one runs resolves with
 * VELTO_CLIENT_EC_OPERATION_IN_PROGRESS. */
VELTO_CLIENT_DECL_PREFIX void velto_client_coap_execute(VeltoClientCoap* coap, VeltoClientFuture* future);
/* The last response: its status as class * 100 + detail (205, 404), its
 * Content-Format and its payload. VELTO_CLIENT_EC_INVALID_STATE before any
 * response, VELTO_CLIENT_EC_NO_DATA when it has no Content-Format or no
 * payload; the outputs are written only on success. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_coap_get_response_status_code(VeltoClientCoap* coap, uint16_t* statusCode);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_coap_get_response_content_format(VeltoClientCoap* coap, uint16_t* contentFormat);
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_coap_get_response_payload(VeltoClientCoap* coap, void** payload, size_t* payloadLength);
/* Cancels a running execution, which resolves with VELTO_CLIENT_EC_STOPPED;
 * waits for the core thread to do so. Before the first execution it does
 * nothing (the request is still sent when executed). The stored response
 * stays readable; the handle must still be freed. */
VELTO_CLIENT_DECL_PREFIX void velto_client_coap_stop(VeltoClientCoap* coap);
/* Gives up the handle without waiting; an execution started before it and
 * not yet answered resolves with VELTO_CLIENT_EC_STOPPED. */
VELTO_CLIENT_DECL_PREFIX void velto_client_coap_free(VeltoClientCoap* coap);

/* TCP tunnels: a listener on 127.0.0.1 whose accepted connections each reach
 * one TCP service of the device on a stream of their own. localPort 0 picks a
 * free port. A reset or abort on either side reaches the other side as a
 * reset, never as an orderly end. A re-open whose new listener cannot be
 * made resolves with that error and leaves the tunnel closed. After stop the
 * handle stays valid until free. Stopping the connection stops its tunnels. */

/* NULL when the connection can make no tunnel. Made on a stopped connection
 * the tunnel starts out stopped. */
VELTO_CLIENT_DECL_PREFIX VeltoClientTcpTunnel* velto_client_tcp_tunnel_new(VeltoClientConnection* connection);
/* Asks the device for the service and starts the listener. VELTO_CLIENT_EC_OK
 * when it listens; VELTO_CLIENT_EC_INVALID_ARGUMENT (before the call returns)
 * for a NULL service; VELTO_CLIENT_EC_NOT_CONNECTED,
 * VELTO_CLIENT_EC_FORBIDDEN or VELTO_CLIENT_EC_NOT_FOUND from the device,
 * VELTO_CLIENT_EC_BAD_RESPONSE, VELTO_CLIENT_EC_PORT_IN_USE,
 * VELTO_CLIENT_EC_PRIVILEGED_PORT, VELTO_CLIENT_EC_STOPPED when the tunnel is
 * stopped before or during the open. */
VELTO_CLIENT_DECL_PREFIX void velto_client_tcp_tunnel_open(VeltoClientTcpTunnel* tunnel, VeltoClientFuture* future, const char* service, uint16_t localPort);
/* Stops the tunnel. VELTO_CLIENT_EC_OK once it had a listener (also after a
 * stop), VELTO_CLIENT_EC_INVALID_STATE when it never had one. */
VELTO_CLIENT_DECL_PREFIX void velto_client_tcp_tunnel_close(VeltoClientTcpTunnel* tunnel, VeltoClientFuture* future);
/* The listener's port, the one the system chose for 0.
 * VELTO_CLIENT_EC_INVALID_STATE while the tunnel is not open. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_tcp_tunnel_get_local_port(VeltoClientTcpTunnel* tunnel, uint16_t* localPort);
/* Closes the listener and every local connection; an open in flight
 * resolves with VELTO_CLIENT_EC_STOPPED. */
VELTO_CLIENT_DECL_PREFIX void velto_client_tcp_tunnel_stop(VeltoClientTcpTunnel* tunnel);
/* Stops the tunnel and gives up the handle. */
VELTO_CLIENT_DECL_PREFIX void velto_client_tcp_tunnel_free(VeltoClientTcpTunnel* tunnel);

/* UDP tunnels: a UDP port on 127.0.0.1 that reaches a UDP service of the
 * device. Every local sender gets a flow of its own. The fragment threshold
 * (1 to 1423 bytes, 1024 by default) is the largest local datagram sent to
 * the device whole; it can be set only before the open. A NULL service is
 * the empty id, which the open refuses with VELTO_CLIENT_EC_INVALID_ARGUMENT.
 * A localPort of 0 lets the system choose; get_local_port tells which.
 * Stopping the connection stops its tunnels. */
typedef struct VeltoClientUdpTunnel_ VeltoClientUdpTunnel;

/* NULL when the connection can make no tunnel. Made on a stopped connection
 * the tunnel starts out stopped. */
VELTO_CLIENT_DECL_PREFIX VeltoClientUdpTunnel* velto_client_udp_tunnel_new(VeltoClientConnection* connection);
/* VELTO_CLIENT_EC_INVALID_ARGUMENT outside 1 to 1423 (the threshold stays),
 * VELTO_CLIENT_EC_INVALID_STATE once open was called or the tunnel stopped. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_udp_tunnel_set_fragment_threshold(VeltoClientUdpTunnel* tunnel, uint64_t bytes);
/* Asks the device for the service and binds the local port.
 * VELTO_CLIENT_EC_OK when bound; VELTO_CLIENT_EC_INVALID_ARGUMENT for an empty
 * id, one longer than 255 bytes or one with '/';
 * VELTO_CLIENT_EC_INVALID_STATE when open was called before;
 * VELTO_CLIENT_EC_NOT_CONNECTED, VELTO_CLIENT_EC_FORBIDDEN or
 * VELTO_CLIENT_EC_NOT_FOUND from the device, VELTO_CLIENT_EC_BAD_RESPONSE, an
 * error of binding the port, VELTO_CLIENT_EC_STOPPED when the tunnel is
 * stopped before or during the open. */
VELTO_CLIENT_DECL_PREFIX void velto_client_udp_tunnel_open(VeltoClientUdpTunnel* tunnel, VeltoClientFuture* future, const char* service, uint16_t localPort);
/* Stops an open tunnel: VELTO_CLIENT_EC_OK, VELTO_CLIENT_EC_STOPPED when it
 * was stopped already, VELTO_CLIENT_EC_INVALID_STATE when it was never
 * opened or its open still runs (the open goes on). */
VELTO_CLIENT_DECL_PREFIX void velto_client_udp_tunnel_close(VeltoClientUdpTunnel* tunnel, VeltoClientFuture* future);
/* VELTO_CLIENT_EC_INVALID_STATE while the tunnel is not open or once it is
 * stopped. */
VELTO_CLIENT_DECL_PREFIX VeltoClientError velto_client_udp_tunnel_get_local_port(VeltoClientUdpTunnel* tunnel, uint16_t* localPort);
/* Stops the tunnel's flows and socket; the handle stays valid until freed. An
 * open in flight resolves with VELTO_CLIENT_EC_STOPPED. */
VELTO_CLIENT_DECL_PREFIX void velto_client_udp_tunnel_stop(VeltoClientUdpTunnel* tunnel);
/* Stops the tunnel and gives up the handle. */
VELTO_CLIENT_DECL_PREFIX void velto_client_udp_tunnel_free(VeltoClientUdpTunnel* tunnel);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELTO_CLIENT_H */
