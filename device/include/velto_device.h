#ifndef VELTO_DEVICE_H
#define VELTO_DEVICE_H

/*
 * velto device runtime: the C interface of a device program.
 *
 * A device is created with velto_device_new, configured, started, closed,
 * stopped and freed. Asynchronous functions take a caller-owned future that
 * resolves once with a VeltoDeviceError; future callbacks run on the
 * runtime's future-queue thread with no lock held. Listeners hand out one
 * queued item per armed future. Strings that the runtime allocates for the
 * caller are released with velto_device_string_free.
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

#define VELTO_DEVICE_COAP_GET 0
#define VELTO_DEVICE_COAP_POST 1
#define VELTO_DEVICE_COAP_PUT 2
#define VELTO_DEVICE_COAP_DELETE 3

#define VELTO_DEVICE_LOG_SEVERITY_ERROR 2
#define VELTO_DEVICE_LOG_SEVERITY_WARN 4
#define VELTO_DEVICE_LOG_SEVERITY_INFO 8
#define VELTO_DEVICE_LOG_SEVERITY_TRACE 16

typedef struct VeltoDeviceLogMessage_ {
    int severity;
    const char* file;
    int line;
    const char* message;
} VeltoDeviceLogMessage;

typedef void (*VeltoDeviceLogCallback)(VeltoDeviceLogMessage* message, void* userData);
typedef void (*VeltoDeviceFutureCallback)(VeltoDeviceFuture* future, VeltoDeviceError ec, void* userData);

/* Errors and version. */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_error_get_message(VeltoDeviceError ec);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_error_get_string(VeltoDeviceError ec);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_version(void);
VELTO_DEVICE_DECL_PREFIX void velto_device_string_free(char* string);

/* Lifecycle. */
VELTO_DEVICE_DECL_PREFIX VeltoDevice* velto_device_new(void);
VELTO_DEVICE_DECL_PREFIX void velto_device_start(VeltoDevice* device, VeltoDeviceFuture* future);
VELTO_DEVICE_DECL_PREFIX void velto_device_close(VeltoDevice* device, VeltoDeviceFuture* future);
VELTO_DEVICE_DECL_PREFIX void velto_device_stop(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX void velto_device_free(VeltoDevice* device);

/* Settings. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_product_id(VeltoDevice* device, const char* productId);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_device_id(VeltoDevice* device, const char* deviceId);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_app_name(VeltoDevice* device, const char* name);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_server_url(VeltoDevice* device, const char* host);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_server_port(VeltoDevice* device, uint16_t port);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_local_port(VeltoDevice* device, uint16_t port);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_p2p_port(VeltoDevice* device, uint16_t port);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_limit_connections(VeltoDevice* device, size_t limit);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_private_key(VeltoDevice* device, const char* privateKey);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_enable_mdns(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_mdns_add_subtype(VeltoDevice* device, const char* subtype);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_mdns_add_txt_item(VeltoDevice* device, const char* key,
                                                                         const char* value);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_add_server_connect_token(VeltoDevice* device,
                                                                               const char* serverConnectToken);
/* Takes back a token added before (a token the device does not hold is no error). */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_remove_server_connect_token(VeltoDevice* device,
                                                                                  const char* serverConnectToken);

/* Getters. */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_get_product_id(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_get_device_id(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_get_app_name(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_get_app_version(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_get_device_fingerprint(VeltoDevice* device, char** fingerprint);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_create_private_key(VeltoDevice* device, char** privateKey);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_create_server_connect_token(VeltoDevice* device,
                                                                                  char** serverConnectToken);

/* Logging: process-wide. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_log_callback(VeltoDevice* device,
                                                                       VeltoDeviceLogCallback callback,
                                                                       void* userData);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_set_log_level(VeltoDevice* device, const char* level);

/* Futures. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceFuture* velto_device_future_new(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX void velto_device_future_free(VeltoDeviceFuture* future);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_future_set_callback(VeltoDeviceFuture* future,
                                                                          VeltoDeviceFutureCallback callback,
                                                                          void* userData);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_future_wait(VeltoDeviceFuture* future);

/* Listeners. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceListener* velto_device_listener_new(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_free(VeltoDeviceListener* listener);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_listener_stop(VeltoDeviceListener* listener);

/* Device events. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_device_events_init_listener(VeltoDevice* device,
                                                                                  VeltoDeviceListener* listener);
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_device_event(VeltoDeviceListener* listener,
                                                                VeltoDeviceFuture* future, VeltoDeviceEvent* event);

/* Connection events and queries. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_connection_events_init_listener(VeltoDevice* device,
                                                                                      VeltoDeviceListener* listener);
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_connection_event(VeltoDeviceListener* listener,
                                                                    VeltoDeviceFuture* future,
                                                                    VeltoDeviceConnectionRef* ref,
                                                                    VeltoDeviceConnectionEvent* event);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_connection_get_client_fingerprint(VeltoDevice* device,
                                                                                        VeltoDeviceConnectionRef ref,
                                                                                        char** fingerprint);
VELTO_DEVICE_DECL_PREFIX bool velto_device_connection_is_local(VeltoDevice* device, VeltoDeviceConnectionRef ref);
VELTO_DEVICE_DECL_PREFIX bool velto_device_connection_is_password_authenticated(VeltoDevice* device,
                                                                               VeltoDeviceConnectionRef ref);
VELTO_DEVICE_DECL_PREFIX bool velto_device_connection_is_virtual(VeltoDevice* device, VeltoDeviceConnectionRef ref);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_connection_get_password_authentication_username(
    VeltoDevice* device, VeltoDeviceConnectionRef ref, char** username);

/* CoAP requests. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_init_listener(VeltoDevice* device,
                                                                         VeltoDeviceListener* listener,
                                                                         VeltoDeviceCoapMethod method,
                                                                         const char** pathSegments);
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_new_coap_request(VeltoDeviceListener* listener,
                                                                    VeltoDeviceFuture* future,
                                                                    VeltoDeviceCoapRequest** request);
VELTO_DEVICE_DECL_PREFIX void velto_device_coap_request_free(VeltoDeviceCoapRequest* request);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_error_response(VeltoDeviceCoapRequest* request,
                                                                          uint16_t code, const char* message);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_response_set_code(VeltoDeviceCoapRequest* request,
                                                                             uint16_t code);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_response_set_payload(VeltoDeviceCoapRequest* request,
                                                                                const void* data, size_t dataSize);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_response_set_content_format(
    VeltoDeviceCoapRequest* request, uint16_t format);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_response_ready(VeltoDeviceCoapRequest* request);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_request_get_content_format(
    VeltoDeviceCoapRequest* request, uint16_t* contentFormat);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_coap_request_get_payload(VeltoDeviceCoapRequest* request,
                                                                               void** payload, size_t* payloadLength);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceConnectionRef
velto_device_coap_request_get_connection_ref(VeltoDeviceCoapRequest* request);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_coap_request_get_parameter(VeltoDeviceCoapRequest* request,
                                                                            const char* parameterName);

/* Authorization requests. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_authorization_request_init_listener(
    VeltoDevice* device, VeltoDeviceListener* listener);
VELTO_DEVICE_DECL_PREFIX void velto_device_listener_new_authorization_request(
    VeltoDeviceListener* listener, VeltoDeviceFuture* future, VeltoDeviceAuthorizationRequest** request);
VELTO_DEVICE_DECL_PREFIX void velto_device_authorization_request_free(VeltoDeviceAuthorizationRequest* request);
VELTO_DEVICE_DECL_PREFIX void velto_device_authorization_request_verdict(VeltoDeviceAuthorizationRequest* request,
                                                                        bool allow);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_authorization_request_get_action(
    VeltoDeviceAuthorizationRequest* request);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceConnectionRef
velto_device_authorization_request_get_connection_ref(VeltoDeviceAuthorizationRequest* request);
VELTO_DEVICE_DECL_PREFIX size_t
velto_device_authorization_request_get_attributes_size(VeltoDeviceAuthorizationRequest* request);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_authorization_request_get_attribute_name(
    VeltoDeviceAuthorizationRequest* request, size_t index);
VELTO_DEVICE_DECL_PREFIX const char* velto_device_authorization_request_get_attribute_value(
    VeltoDeviceAuthorizationRequest* request, size_t index);

/* Password-authentication requests: the password of the user a client names
 * (NULL when there is no such user). An unanswered request is answered with
 * no password when it is freed. */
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
 * attached. The payload is the push message's JSON text, passed on as it is. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceFcmNotification* velto_device_fcm_notification_new(VeltoDevice* device);
VELTO_DEVICE_DECL_PREFIX void velto_device_fcm_notification_free(VeltoDeviceFcmNotification* notification);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_fcm_notification_set_project_id(
    VeltoDeviceFcmNotification* notification, const char* projectId);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_fcm_notification_set_payload(
    VeltoDeviceFcmNotification* notification, const char* payload);
VELTO_DEVICE_DECL_PREFIX void velto_device_fcm_send(VeltoDeviceFcmNotification* notification,
                                                   VeltoDeviceFuture* future);
/* The HTTP status code that the push service answered, relayed by the attach
 * service; 0 before an answer. */
VELTO_DEVICE_DECL_PREFIX uint16_t
velto_device_fcm_notification_get_response_status_code(VeltoDeviceFcmNotification* notification);
/* The push service's answer body, relayed by the attach service; NULL before
 * an answer. Valid until the next send or the free of the notification. */
VELTO_DEVICE_DECL_PREFIX const char* velto_device_fcm_notification_get_response_body(
    VeltoDeviceFcmNotification* notification);

/* UDP tunnel services: UDP services on IPv4 hosts that paired clients reach
 * through flows. Settings apply to flows created after them. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_add_service(VeltoDevice* device, const char* id,
                                                                             const char* type, const char* host,
                                                                             uint16_t port);
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_add_service_metadata(VeltoDevice* device,
                                                                                      const char* serviceId,
                                                                                      const char* key,
                                                                                      const char* value);
/* A limit of 2^31 or more removes the type's limit. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_limit_flows_by_type(VeltoDevice* device,
                                                                                     const char* type,
                                                                                     uint64_t limit);
/* 1 to 1423 bytes; larger datagrams from a service travel in fragments. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_set_fragment_threshold(VeltoDevice* device,
                                                                                        uint32_t bytes);
/* 1 to 86400 seconds. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_set_idle_timeout(VeltoDevice* device,
                                                                                  uint32_t seconds);
/* 1 to 65507 bytes. */
VELTO_DEVICE_DECL_PREFIX VeltoDeviceError velto_device_udp_tunnel_set_max_datagram_size(VeltoDevice* device,
                                                                                       uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
