#pragma once
// The records behind the device API's handles and the internal functions
// that the API's parts share.

#include <velto_device.h>

#include <core/vc_device.h>
#include <modules/tcp_tunnel/vm_tcp_tunnel.h>
#include <modules/udp_tunnel/vm_udp_tunnel.h>
#include <platform/vp_platform.h>
#include <util/vu_llist.h>

#include <stdint.h>

struct velto_device_mutex;
struct velto_device_condition;
struct velto_device_thread;
struct velto_platform_libevent;

struct velto_device_future_queue {
    struct vu_llist futures;
    struct velto_device_mutex* deviceLock;  // not owned
    struct velto_device_mutex* mutex;
    struct velto_device_thread* thread;
    struct velto_device_condition* condition;
    uint8_t initialized;
    uint8_t stop;
};

struct velto_device_authorization_module {
    VeltoDevice* device;
    VeltoDeviceListener* listener;  // at most one per device
};

struct VeltoDevice_ {
    // The platform record comes first: it begins with the device lifetime.
    struct vp_platform pl;
    struct vc_device core;
    struct velto_device_mutex* eventMutex;  // the device lock
    struct velto_device_condition* eventCond;
    struct vu_llist listeners;
    uint8_t stopped;
    uint8_t stopDone;
    char* publicKey;  // the device certificate, PEM
    char* privateKey;
    uint8_t fingerprint[32];
    VeltoDeviceFuture* closeFuture;
    struct vp_completion_event closeCompletion;
    VeltoDeviceFuture* startFuture;
    struct vm_udp_tunnels udpTunnels;
    struct velto_device_future_queue futureQueue;
    struct velto_device_authorization_module authorization;
    struct velto_platform_libevent* platformImpl;
    struct vm_tcp_tunnels tcpTunnels;
};

struct VeltoDeviceFuture_ {
    VeltoDevice* device;
    VeltoDeviceFutureCallback cb;
    void* cbUserData;
    VeltoDeviceError ec;
    uint8_t ready;
    struct velto_device_mutex* mutex;
    struct velto_device_condition* cond;
    struct vu_llist_node futureQueueNode;
};

// Resolve callback of a listener type: 0 with a future hands the item over
// and returns the future's result; another code with an item drops that
// item; VELTO_DEVICE_ABORTED without an item releases the type's data.
typedef VeltoDeviceError (*velto_device_listener_resolve_event)(VeltoDeviceError ec, VeltoDeviceFuture* future,
                                                                void* item, void* listenerData);

enum velto_device_listener_type {
    VELTO_DEVICE_LISTENER_TYPE_CONNECTION_EVENTS = 1,
    VELTO_DEVICE_LISTENER_TYPE_DEVICE_EVENTS = 2,
    VELTO_DEVICE_LISTENER_TYPE_COAP = 4,
    VELTO_DEVICE_LISTENER_TYPE_AUTHORIZATION = 5,
    VELTO_DEVICE_LISTENER_TYPE_PASSWORD_AUTHENTICATION = 6,
};

struct VeltoDeviceListener_ {
    VeltoDevice* device;
    struct vu_llist eventsList;
    velto_device_listener_resolve_event cb;
    void* listenerData;
    void** genericFutureResolverData;  // out slot of the armed future
    VeltoDeviceFuture* fut;
    VeltoDeviceError ec;
    int type;
    uint8_t isInitialized;
    struct vu_llist_node listenersItem;
};

VeltoDeviceError velto_device_error_from_core(vc_error ec);
// 64 lowercase hex digits of a 32-byte fingerprint in a new string.
VeltoDeviceError velto_device_fingerprint_text(const uint8_t* fingerprint, char** out);

void velto_device_lock(VeltoDevice* device);
void velto_device_unlock(VeltoDevice* device);

// Logging.
void velto_device_log_install(void);

// Futures.
void velto_device_future_reset(VeltoDeviceFuture* future);
void velto_device_future_resolve(VeltoDeviceFuture* future, VeltoDeviceError ec);
void velto_device_future_run_callback(VeltoDeviceFuture* future);

vc_error velto_device_future_queue_init(struct velto_device_future_queue* queue, struct velto_device_mutex* deviceLock);
void velto_device_future_queue_post(struct velto_device_future_queue* queue, VeltoDeviceFuture* future);
void velto_device_future_queue_remove(struct velto_device_future_queue* queue, VeltoDeviceFuture* future);
void velto_device_future_queue_stop(struct velto_device_future_queue* queue);
void velto_device_future_queue_deinit(struct velto_device_future_queue* queue);

// Listeners; all called with the device lock held.
VeltoDeviceError velto_device_listener_init(VeltoDevice* device, VeltoDeviceListener* listener, int type,
                                            velto_device_listener_resolve_event cb, void* listenerData);
VeltoDeviceError velto_device_listener_arm_future(VeltoDeviceListener* listener, VeltoDeviceFuture* future);
// Arms the future for the listener's next item, or resolves it at once when
// the listener is of another type, closed or already waited on; true when
// armed.
bool velto_device_listener_arm_typed(VeltoDeviceListener* listener, VeltoDeviceFuture* future, int type);
// The application's wait for the next item of a listener whose items are
// handed over through `out`; takes the device lock.
void velto_device_listener_wait_for_item(VeltoDeviceListener* listener, VeltoDeviceFuture* future, int type,
                                         void** out);
VeltoDeviceError velto_device_listener_add_event(VeltoDeviceListener* listener, struct vu_llist_node* node,
                                                 void* item);
void velto_device_listener_try_resolve(VeltoDeviceListener* listener);
void velto_device_listener_set_error_code(VeltoDeviceListener* listener, VeltoDeviceError ec);
VeltoDeviceError velto_device_listener_stop_internal(VeltoDeviceListener* listener);
void velto_device_stop_all_listeners(VeltoDevice* device);
int velto_device_listener_get_type(VeltoDeviceListener* listener);
void* velto_device_listener_get_data(VeltoDeviceListener* listener);
bool velto_device_listener_is_active(VeltoDeviceListener* listener);

// Authorization module operations for the platform record.
void velto_device_authorization_module_init(VeltoDevice* device);
