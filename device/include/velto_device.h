#ifndef VELTO_DEVICE_H
#define VELTO_DEVICE_H

/*
 * velto device runtime: the C interface of a device program.
 *
 * A device is created with velto_device_new, configured, started, closed,
 * stopped and freed. Handles are not checked: each must be a live handle of
 * the right type, and only the _free functions accept NULL. Free every
 * future, listener, request and notification of a device before the device.
 *
 * Threads. The runtime runs its core on an event-queue thread that holds the
 * device lock; every function takes that lock around its work (unless it
 * says otherwise), so it may wait briefly for that thread, but none waits for
 * the network. Any thread may call the API, also a future callback, except
 * velto_device_stop and velto_device_free, which end the threads the
 * callbacks run on. The log callback must not call the API: the thread that
 * logs often holds the device lock.
 *
 * Futures. Asynchronous functions take a caller-owned future, reset it and
 * resolve it once with a VeltoDeviceError, sometimes before they return
 * (a refusal, an item already queued); they never fail otherwise. Future
 * callbacks run on the runtime's future-queue thread with no lock held, one
 * at a time.
 *
 * Listeners hand out one queued item per armed future, oldest first; items
 * that arrive while no future is armed wait without limit. A wait writes its
 * outputs before the future resolves with VELTO_DEVICE_OK; it resolves with
 * VELTO_DEVICE_INVALID_ARGUMENT on a listener of another kind (or none),
 * VELTO_DEVICE_OPERATION_IN_PROGRESS while another wait is armed, and
 * VELTO_DEVICE_STOPPED (or the error that stopped it) once the listener is
 * stopped. Init functions return VELTO_DEVICE_INVALID_STATE while the
 * listener is active; a stopped one may be initialised again.
 *
 * Strings passed in are copied. Strings that the runtime allocates for the
 * caller are released with velto_device_string_free; const char* results
 * belong to the runtime. Every other core error reaches the application as
 * VELTO_DEVICE_UNKNOWN.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(VELTO_DEVICE_BUILDING)
#define VELTO_DEVICE_DECL_PREFIX __attribute__((visibility("default")))
#else
#define VELTO_DEVICE_DECL_PREFIX
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeltoDevice_ VeltoDevice;
typedef struct VeltoDeviceFuture_ VeltoDeviceFuture;
typedef struct VeltoDeviceListener_ VeltoDeviceListener;
typedef struct VeltoDeviceCoapRequest_ VeltoDeviceCoapRequest;
typedef struct VeltoDeviceAuthorizationRequest_ VeltoDeviceAuthorizationRequest;
typedef struct VeltoDevicePasswordAuthenticationRequest_ VeltoDevicePasswordAuthenticationRequest;
typedef struct VeltoDeviceFcmNotification_ VeltoDeviceFcmNotification;

typedef int VeltoDeviceError;
typedef int VeltoDeviceEvent;
typedef int VeltoDeviceConnectionEvent;
typedef uint64_t VeltoDeviceConnectionRef;
typedef int VeltoDeviceCoapMethod;

#define VELTO_DEVICE_OK 0
#define VELTO_DEVICE_UNKNOWN 1
#define VELTO_DEVICE_EOF 6
#define VELTO_DEVICE_FUTURE_NOT_RESOLVED 19
#define VELTO_DEVICE_OPERATION_IN_PROGRESS 21
#define VELTO_DEVICE_ABORTED 22
#define VELTO_DEVICE_STOPPED 23
#define VELTO_DEVICE_OUT_OF_MEMORY 27
#define VELTO_DEVICE_NOT_IMPLEMENTED 28
#define VELTO_DEVICE_STRING_TOO_LONG 30
#define VELTO_DEVICE_INVALID_CONNECTION 33
#define VELTO_DEVICE_INVALID_ARGUMENT 34
#define VELTO_DEVICE_IN_USE 35
#define VELTO_DEVICE_INVALID_STATE 36
#define VELTO_DEVICE_NO_DATA 37
#define VELTO_DEVICE_ADDRESS_IN_USE 41
#define VELTO_DEVICE_NOT_ATTACHED 42
#define VELTO_DEVICE_FAILED 45

/* Device events. CLOSED: velto_device_close has finished. The attach service
 * does not know the fingerprint (UNKNOWN_FINGERPRINT), or the ids do not
 * match it (WRONG_*); its certificate failed verification
 * (CERTIFICATE_VALIDATION_FAILED). WATCHDOG_FAILURE is never raised;
 * PLATFORM_FAILURE: a socket stopped receiving. */
#define VELTO_DEVICE_EVENT_ATTACHED 0
#define VELTO_DEVICE_EVENT_DETACHED 1
#define VELTO_DEVICE_EVENT_CLOSED 2
#define VELTO_DEVICE_EVENT_UNKNOWN_FINGERPRINT 3
#define VELTO_DEVICE_EVENT_WRONG_PRODUCT_ID 4
#define VELTO_DEVICE_EVENT_WRONG_DEVICE_ID 5
#define VELTO_DEVICE_EVENT_CERTIFICATE_VALIDATION_FAILED 6
#define VELTO_DEVICE_EVENT_WATCHDOG_FAILURE 7
#define VELTO_DEVICE_EVENT_PLATFORM_FAILURE 8

#define VELTO_DEVICE_CONNECTION_EVENT_OPENED 0
#define VELTO_DEVICE_CONNECTION_EVENT_CLOSED 1
#define VELTO_DEVICE_CONNECTION_EVENT_CHANNEL_CHANGED 2

/* Any other method value is taken as GET. */
#define VELTO_DEVICE_COAP_GET 0
#define VELTO_DEVICE_COAP_POST 1
#define VELTO_DEVICE_COAP_PUT 2
#define VELTO_DEVICE_COAP_DELETE 3

#define VELTO_DEVICE_LOG_SEVERITY_ERROR 2
#define VELTO_DEVICE_LOG_SEVERITY_WARN 4
#define VELTO_DEVICE_LOG_SEVERITY_INFO 8
#define VELTO_DEVICE_LOG_SEVERITY_TRACE 16

/* A log record: valid only during the callback; the message is at most 254
 * characters. The module is the part of the runtime that logs, such as
 * "udp_tunnel" (static text, never NULL). */
typedef struct VeltoDeviceLogMessage_ {
    int severity;
    const char* file;
    int line;
    const char* message;
    const char* module;
} VeltoDeviceLogMessage;

typedef void (*VeltoDeviceLogCallback)(VeltoDeviceLogMessage* message, void* userData);
typedef void (*VeltoDeviceFutureCallback)(VeltoDeviceFuture* future, VeltoDeviceError ec, void* userData);

/* Errors and version: static texts, without the lock. A code outside the
 * list gives "Unknown error code, this should not happen". */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_error_get_message(VeltoDeviceError ec);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_error_get_string(VeltoDeviceError ec);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_version(void);
/* Releases a string that the runtime returned; NULL is allowed. */
VELTO_DEVICE_DECL_PREFIX void velto_device_string_free(char* string);

/* Lifecycle. */

/* A new device with its threads; NULL (logged) when something could not be
 * made. */
VELTO_DEVICE_DECL_PREFIX VeltoDevice* velto_device_new(void);
/* Binds the sockets and then attaches in the background (the ATTACHED
 * event). Resolves with VELTO_DEVICE_OK once bound;
 * VELTO_DEVICE_INVALID_STATE for a second start, without product or device
 * id (or with both longer than 62 characters together), or without a
 * private key ("Encryption key pair not set");
 * VELTO_DEVICE_ADDRESS_IN_USE when a port is taken; VELTO_DEVICE_STOPPED when
 * the device stops first. A device starts once. */
VELTO_DEVICE_DECL_PREFIX void velto_device_start(VeltoDevice* device, VeltoDeviceFuture* future);
/* Closes the client connections, detaches and ends mDNS, then raises the
 * CLOSED event and resolves. VELTO_DEVICE_INVALID_STATE unless started (and
 * not closed), VELTO_DEVICE_OPERATION_IN_PROGRESS while another close runs. */
VELTO_DEVICE_DECL_PREFIX void velto_device_close(VeltoDevice* device, VeltoDeviceFuture* future);
/* Stops every listener (their armed futures resolve with
 * VELTO_DEVICE_STOPPED), the tunnels and the core, waits up to 2000 ms for
 * outstanding operations, and ends the threads, after every queued future
 * callback has run. Blocks until done; later calls do nothing. Not from a
 * future callback or the log callback. */
VELTO_DEVICE_DECL_PREFIX void velto_device_stop(VeltoDevice* device);
/* Stops the device when needed and releases it. */
VELTO_DEVICE_DECL_PREFIX void velto_device_free(VeltoDevice* device);

/* Settings. A NULL text gives VELTO_DEVICE_INVALID_ARGUMENT; a failed copy
 * VELTO_DEVICE_OUT_OF_MEMORY. */

/* Identity: refused with VELTO_DEVICE_INVALID_STATE once started. The
 * application name has at most 32 characters (else
 * VELTO_DEVICE_STRING_TOO_LONG). The server is the attach service's host
 * name; a device without one does not attach and is reachable on the local
 * network only. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_product_id(VeltoDevice* device, const char* productId);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_device_id(VeltoDevice* device, const char* deviceId);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_app_name(VeltoDevice* device, const char* name);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_server_url(VeltoDevice* device, const char* host);
/* Ports (defaults: server 443, local 5592, p2p 5593; 0 picks a free one) are
 * read when the device starts; the connection limit at every accept. Always
 * VELTO_DEVICE_OK. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_server_port(VeltoDevice* device, uint16_t port);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_local_port(VeltoDevice* device, uint16_t port);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_p2p_port(VeltoDevice* device, uint16_t port);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_limit_connections(VeltoDevice* device, size_t limit);
/* A PEM private key; the device certificate and its fingerprint are made
 * from it, and start uses them. A key that yields no certificate gives an
 * error and leaves the device without a key. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_private_key(VeltoDevice* device, const char* privateKey);
/* mDNS: VELTO_DEVICE_NOT_IMPLEMENTED without an mDNS module. Enable before
 * start (else VELTO_DEVICE_INVALID_STATE). Subtypes (1 to 63 bytes) and TXT
 * items (key, "=" and value in at most 255 bytes; a key replaces its old
 * item) may be added at any time; a published service is published again.
 * Longer ones give VELTO_DEVICE_INVALID_ARGUMENT. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_enable_mdns(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_mdns_add_subtype(VeltoDevice* device, const char* subtype);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_mdns_add_txt_item(VeltoDevice* device, const char* key,
                                                                         const char* value);
/* A token with which clients may connect through the attach service; at
 * most 1024 characters (else VELTO_DEVICE_STRING_TOO_LONG). While attached,
 * the changed set is uploaded at once, else at the next attach. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_add_server_connect_token(VeltoDevice* device,
                                                                               const char* serverConnectToken);
/* Takes back a token added before. This call is this runtime's own addition
 * to the interface: the IAM module needs it to take back the token of a
 * change that could not be saved. VELTO_DEVICE_INVALID_ARGUMENT for
 * NULL; otherwise VELTO_DEVICE_OK, also for a token the device does not
 * hold. While attached, the changed set is uploaded at once, else at the
 * next attach. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_remove_server_connect_token(VeltoDevice* device,
                                                                                  const char* serverConnectToken);

/* Getters. */

/* The stored texts, or NULL when unset; they belong to the device and stay
 * valid until set again. The name and version are read without the lock;
 * nothing sets the version. */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_get_product_id(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_get_device_id(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_get_app_name(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_get_app_version(VeltoDevice* device);
/* 64 lower-case hex digits of the key's fingerprint, the caller's;
 * VELTO_DEVICE_INVALID_STATE without a private key. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_get_device_fingerprint(VeltoDevice* device, char** fingerprint);
/* A new P-256 private key as PEM text, the caller's; the device is not used
 * nor locked. VELTO_DEVICE_UNKNOWN when none could be made. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_create_private_key(VeltoDevice* device, char** privateKey);
/* A new random 12-character token of letters and digits, the caller's; it is
 * not added. The random source's error when it fails. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_create_server_connect_token(VeltoDevice* device,
                                                                                  char** serverConnectToken);

/* Logging: process-wide, the device is not used; without the lock. The
 * callback runs on the thread that logs; NULL turns it off. Setting it
 * returns once no call through the previous one is running; always
 * VELTO_DEVICE_OK. The level is "error", "warn", "info" (the default) or
 * "trace", exactly so; anything else gives VELTO_DEVICE_INVALID_ARGUMENT and
 * keeps the level. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_log_callback(VeltoDevice* device,
                                                                       VeltoDeviceLogCallback callback,
                                                                       void* userData);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_log_level(VeltoDevice* device, const char* level);

/* Futures: they use a lock of their own, not the device lock. */

/* NULL when out of memory. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceFuture* velto_device_future_new(VeltoDevice* device);
/* Must not be pending; a callback still queued for it does not run. */
VELTO_DEVICE_DECL_PREFIX void velto_device_future_free(VeltoDeviceFuture* future);
/* Runs the callback once per resolution, on the future-queue thread; at once
 * (queued) when the future is resolved already. Replaces an earlier
 * callback; starting an operation clears it, so set it after the start. The
 * callback may start the next operation on the same future. Always
 * VELTO_DEVICE_OK. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_future_set_callback(VeltoDeviceFuture* future,
                                                                          VeltoDeviceFutureCallback callback,
                                                                          void* userData);
/* Blocks until the future is resolved and returns its code; a future that
 * no operation was started on is never resolved. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_future_wait(VeltoDeviceFuture* future);

/* Listeners. */

/* A listener of no kind yet; NULL when out of memory. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceListener* velto_device_listener_new(VeltoDevice* device);
/* Stops the listener when it is active and releases it. */
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_free(VeltoDeviceListener* listener);
/* The armed future resolves with VELTO_DEVICE_STOPPED, and queued requests
 * are answered: authorization denied, CoAP 5.03 "Handler unavailable",
 * password none. VELTO_DEVICE_INVALID_STATE for a listener never
 * initialised; VELTO_DEVICE_OK otherwise, also when stopped already. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_listener_stop(VeltoDeviceListener* listener);

/* Device events: every event raised after the init. Init gives
 * VELTO_DEVICE_OUT_OF_MEMORY when its record cannot be made; a listener that
 * cannot queue an event stops with that code. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_device_events_init_listener(VeltoDevice* device,
                                                                                  VeltoDeviceListener* listener);
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_device_event(VeltoDeviceListener* listener,
                                                                VeltoDeviceFuture* future, VeltoDeviceEvent* event);

/* Connection events, of every client connection, as for device events; a
 * wait writes the connection's reference and the event. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_connection_events_init_listener(VeltoDevice* device,
                                                                                      VeltoDeviceListener* listener);
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_connection_event(VeltoDeviceListener* listener,
                                                                    VeltoDeviceFuture* future,
                                                                    VeltoDeviceConnectionRef* ref,
                                                                    VeltoDeviceConnectionEvent* event);
/* Queries on a client connection by its reference. */

/* 64 lower-case hex digits of the client's key fingerprint, the caller's.
 * VELTO_DEVICE_INVALID_CONNECTION for a reference that is unknown (or gone)
 * or a connection without one. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_connection_get_client_fingerprint(VeltoDevice* device,
                                                                                        VeltoDeviceConnectionRef ref,
                                                                                        char** fingerprint);
/* False for an unknown reference. Local: the active channel is on the
 * device's local socket. Virtual: never, every connection has a DTLS link
 * of its own. */
VELTO_DEVICE_DECL_PREFIX bool velto_device_connection_is_local(VeltoDevice* device, VeltoDeviceConnectionRef ref);
VELTO_DEVICE_DECL_PREFIX bool velto_device_connection_is_password_authenticated(VeltoDevice* device,
                                                                               VeltoDeviceConnectionRef ref);
VELTO_DEVICE_DECL_PREFIX bool velto_device_connection_is_virtual(VeltoDevice* device, VeltoDeviceConnectionRef ref);
/* The user the connection authenticated as, the caller's.
 * VELTO_DEVICE_INVALID_CONNECTION for an unknown reference,
 * VELTO_DEVICE_INVALID_STATE before a password authentication. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_connection_get_password_authentication_username(
    VeltoDevice* device, VeltoDeviceConnectionRef ref, char** username);
/* Names the user the connection acts for, as the application's access
 * control knows it (copied; NULL forgets it). Services that share out among
 * users count one user's connections together: the UDP tunnel service
 * divides its flows by user, and by client key for a connection without one.
 * VELTO_DEVICE_INVALID_CONNECTION for an unknown reference,
 * VELTO_DEVICE_OUT_OF_MEMORY keeps the user named before. Takes the device
 * lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_connection_set_user(VeltoDevice* device,
                                                                          VeltoDeviceConnectionRef ref,
                                                                          const char* user);

/* CoAP requests. Init registers a resource for the method and the
 * NULL-terminated path segments (copied; "{name}" is a parameter); it gives
 * VELTO_DEVICE_INVALID_ARGUMENT for NULL segments or a malformed parameter.
 * A request handed out is the application's: answer it (set code, content
 * format and payload, then response_ready; or error_response) and free it.
 * The functions below may be called on any thread and, unless they say
 * otherwise, take the device lock: they may wait briefly for the event-queue
 * thread, never for the network. Sending only queues the answer; the
 * event-queue thread writes it to the client connection later. Codes are
 * decimal, class * 100 + detail (205, 404), for class 0 to 7 and detail 0
 * to 31.
 * A request is answered once. A second response_ready or error_response
 * sends nothing and returns VELTO_DEVICE_OK; but the answer is written from
 * the request's code, content format and payload each time a block of it
 * goes out or is sent again, so set them before response_ready: a later
 * change reaches what is still to be sent. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_init_listener(VeltoDevice* device,
                                                                         VeltoDeviceListener* listener,
                                                                         VeltoDeviceCoapMethod method,
                                                                         const char** pathSegments);
/* Waits for the next request of the listener's resource; *request is written
 * before the future resolves with VELTO_DEVICE_OK, and the request is then
 * the caller's, to be freed with velto_device_coap_request_free. */
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_new_coap_request(VeltoDeviceListener* listener,
                                                                    VeltoDeviceFuture* future,
                                                                    VeltoDeviceCoapRequest** request);
/* Releases the request and its handle, and with them the payload and the
 * parameters read from it; NULL is allowed. A request not answered yet is
 * answered 5.00 "Request unhandled" first (unless its client connection is
 * gone). Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX void velto_device_coap_request_free(VeltoDeviceCoapRequest* request);
/* Sets the code and a copy of message as the payload, then queues the
 * answer as response_ready does; a NULL message leaves the payload as set
 * before. VELTO_DEVICE_OK once queued, or on a request answered already;
 * VELTO_DEVICE_ABORTED when the client connection is gone, which ends the
 * request; VELTO_DEVICE_OUT_OF_MEMORY when the message cannot be copied:
 * then the code is set but nothing is sent, and the request may still be
 * answered. A message for which the device has no room (see
 * velto_device_coap_response_set_payload) makes the answer 5.03 "Out of
 * resources", which is queued. Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_error_response(VeltoDeviceCoapRequest* request,
                                                                          uint16_t code, const char* message);
/* The code of the answer; without it the answer carries code 0 (0.00).
 * Always VELTO_DEVICE_OK. Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_response_set_code(VeltoDeviceCoapRequest* request,
                                                                             uint16_t code);
/* Replaces the answer's payload with a copy of dataSize bytes at data; the
 * caller keeps data. A size of 0 leaves the answer without a payload. An
 * answer larger than a block goes out block by block as the client asks for
 * them, and its copy is held until the client has the last block.
 * VELTO_DEVICE_INVALID_ARGUMENT for NULL data with a size (checked without
 * the lock, nothing changes) or for more than 1 MiB, the most the device
 * holds for one connection's answers; VELTO_DEVICE_OUT_OF_MEMORY when the
 * copy cannot be made (the payload set before stays), or when the device has
 * no room for it now: each connection has 16 KiB of its own for its answers
 * and draws on 4 MiB shared by all connections above that, and its own
 * block-wise answers that wait for the client's next block request end first
 * to make room. Refused for its size or for room, the payload set before goes
 * as well and the answer goes as 5.03 "Out of resources" unless a later
 * payload fits. VELTO_DEVICE_ABORTED, storing nothing, when the client
 * connection is gone; VELTO_DEVICE_OK, storing nothing, once the answer was
 * queued. Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_response_set_payload(VeltoDeviceCoapRequest* request,
                                                                                const void* data, size_t dataSize);
/* The answer's Content-Format option (50 JSON, 60 CBOR, ...); without it
 * the answer has none. Always VELTO_DEVICE_OK. Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_response_set_content_format(
    VeltoDeviceCoapRequest* request, uint16_t format);
/* Queues the answer as set. VELTO_DEVICE_OK once queued, or on a request
 * answered already; VELTO_DEVICE_ABORTED when the client connection is gone,
 * which ends the request. The request must still be freed. Takes the device
 * lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_response_ready(VeltoDeviceCoapRequest* request);
/* Writes the request's Content-Format to *contentFormat;
 * VELTO_DEVICE_UNKNOWN, with *contentFormat untouched, when the request has
 * no Content-Format option. Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_request_get_content_format(
    VeltoDeviceCoapRequest* request, uint16_t* contentFormat);
/* Points *payload at the request's whole payload (all its blocks) and writes
 * its length; the bytes belong to the request and stay valid until its free.
 * VELTO_DEVICE_UNKNOWN, with the outputs untouched, when the request has no
 * payload. Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_request_get_payload(VeltoDeviceCoapRequest* request,
                                                                               void** payload, size_t* payloadLength);
/* The reference of the client connection the request came on, taken when it
 * arrived; 0 when it came on none the device knows. The connection may have
 * gone since: queries with the reference then fail. Without the lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceConnectionRef
velto_device_coap_request_get_connection_ref(VeltoDeviceCoapRequest* request);
/* The value of the path parameter of that name ("{name}" at registration,
 * without braces); NULL when there is none, or for a NULL name. The text
 * belongs to the request and stays valid until its free. Takes the device
 * lock. */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_coap_request_get_parameter(VeltoDeviceCoapRequest* request,
                                                                            const char* parameterName);

/* Authorization requests: may this connection do this action? At most one
 * listener per device (a second gives VELTO_DEVICE_IN_USE); without one
 * every request is denied. A request handed out is the application's; its
 * first verdict counts, and freeing it unanswered denies it. The verdict
 * reaches the core later, on the event-queue thread: no call here waits for
 * it. The functions below may be called on any thread; those that take the
 * device lock may wait briefly for the event-queue thread. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_authorization_request_init_listener(
    VeltoDevice* device, VeltoDeviceListener* listener);
/* Waits for the next request; *request is written before the future resolves
 * with VELTO_DEVICE_OK, and the request is then the caller's, to be freed
 * with velto_device_authorization_request_free. */
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_new_authorization_request(
    VeltoDeviceListener* listener, VeltoDeviceFuture* future, VeltoDeviceAuthorizationRequest** request);
/* Denies the request unless a verdict was given, then gives up the handle and
 * with it the attribute texts; NULL is allowed. Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX void velto_device_authorization_request_free(VeltoDeviceAuthorizationRequest* request);
/* Allows or denies the action. Only the first verdict (or the free) counts;
 * later ones are ignored. Takes the device lock. */
VELTO_DEVICE_DECL_PREFIX void velto_device_authorization_request_verdict(VeltoDeviceAuthorizationRequest* request,
                                                                        bool allow);
/* The action asked for, such as "TcpTunnel:Connect": static text of the
 * asking module. Without the lock. */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_authorization_request_get_action(
    VeltoDeviceAuthorizationRequest* request);
/* The reference of the client connection that asks; it may have gone since.
 * Without the lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceConnectionRef
velto_device_authorization_request_get_connection_ref(VeltoDeviceAuthorizationRequest* request);
/* How many attributes (name and value, such as the service a tunnel asks
 * for) the asking module gave; they do not change after the handover. Takes
 * the device lock. */
VELTO_DEVICE_DECL_PREFIX size_t
velto_device_authorization_request_get_attributes_size(VeltoDeviceAuthorizationRequest* request);
/* The name and the value of the attribute at index, counted from the one
 * added last (0); NULL past the end. The texts belong to the request and
 * stay valid until its free. Take the device lock. */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_authorization_request_get_attribute_name(
    VeltoDeviceAuthorizationRequest* request, size_t index);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_authorization_request_get_attribute_value(
    VeltoDeviceAuthorizationRequest* request, size_t index);

/* Password-authentication requests: the password of the user a client names
 * (NULL when there is no such user). An unanswered request is answered with
 * no password when it is freed. At most one listener per device (a second
 * gives VELTO_DEVICE_IN_USE). The username belongs to the request and reads
 * NULL once it is answered; the password is used during the call. A second
 * answer gives VELTO_DEVICE_INVALID_STATE. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_password_authentication_request_init_listener(
    VeltoDevice* device, VeltoDeviceListener* listener);
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_new_password_authentication_request(
    VeltoDeviceListener* listener, VeltoDeviceFuture* future, VeltoDevicePasswordAuthenticationRequest** request);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_password_authentication_request_get_username(
    VeltoDevicePasswordAuthenticationRequest* request);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_password_authentication_request_set_password(
    VeltoDevicePasswordAuthenticationRequest* request, const char* password);
VELTO_DEVICE_DECL_PREFIX void velto_device_password_authentication_request_free(
    VeltoDevicePasswordAuthenticationRequest* request);

/* Push notifications, sent through the attach service while the device is
 * attached. The payload is the push message's JSON text, passed on as it is.
 * A notification is the application's. */

/* NULL when out of memory; without the lock. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceFcmNotification* velto_device_fcm_notification_new(VeltoDevice* device);
/* A send in flight ends first, its future resolving with VELTO_DEVICE_STOPPED. */
VELTO_DEVICE_DECL_PREFIX void velto_device_fcm_notification_free(VeltoDeviceFcmNotification* notification);
/* Replace the stored copy; VELTO_DEVICE_INVALID_ARGUMENT for NULL,
 * VELTO_DEVICE_OPERATION_IN_PROGRESS while a send is in flight. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_fcm_notification_set_project_id(
    VeltoDeviceFcmNotification* notification, const char* projectId);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_fcm_notification_set_payload(
    VeltoDeviceFcmNotification* notification, const char* payload);
/* VELTO_DEVICE_NOT_ATTACHED when not attached,
 * VELTO_DEVICE_OPERATION_IN_PROGRESS while this notification's send runs;
 * else the outcome of the request to the attach service. */
VELTO_DEVICE_DECL_PREFIX void velto_device_fcm_send(VeltoDeviceFcmNotification* notification,
                                                   VeltoDeviceFuture* future);
/* The HTTP status code that the push service answered, relayed by the attach
 * service; 0 before an answer. Both answer getters read without the lock:
 * read them after the send's future has resolved. */
VELTO_DEVICE_DECL_PREFIX uint16_t
velto_device_fcm_notification_get_response_status_code(VeltoDeviceFcmNotification* notification);
/* The push service's answer body, relayed by the attach service; NULL before
 * an answer. Valid until the next send or the free of the notification. */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_fcm_notification_get_response_body(
    VeltoDeviceFcmNotification* notification);

/* UDP tunnel services: UDP services on IPv4 hosts that paired clients reach
 * through flows. Settings apply to flows created after them. */

/* host is dotted IPv4 text. VELTO_DEVICE_INVALID_ARGUMENT for another host,
 * a NULL type, or an id that is empty, longer than 255 bytes or holds '/';
 * VELTO_DEVICE_IN_USE for an id in use; VELTO_DEVICE_INVALID_STATE after
 * stop. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_add_service(VeltoDevice* device, const char* id,
                                                                             const char* type, const char* host,
                                                                             uint16_t port);
/* Sets one metadata item of a service; VELTO_DEVICE_UNKNOWN for an unknown
 * service id. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_add_service_metadata(VeltoDevice* device,
                                                                                      const char* serviceId,
                                                                                      const char* key,
                                                                                      const char* value);
/* A limit of 2^31 or more removes the type's limit. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_limit_flows_by_type(VeltoDevice* device,
                                                                                     const char* type,
                                                                                     uint64_t limit);
/* 1 to 1423 bytes, and no more than a connection datagram carries; larger
 * datagrams from a service travel in fragments. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_set_fragment_threshold(VeltoDevice* device,
                                                                                        uint32_t bytes);
/* 1 to 86400 seconds without traffic before a flow ends. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_set_idle_timeout(VeltoDevice* device,
                                                                                  uint32_t seconds);
/* The largest datagram a flow carries: 1 to 65507 bytes. Values out of
 * range give VELTO_DEVICE_INVALID_ARGUMENT. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_set_max_datagram_size(VeltoDevice* device,
                                                                                       uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
