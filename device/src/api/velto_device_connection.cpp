#include "velto_device_internal.h"

#include <core/vc_connection.h>
#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_string.h>

static const char* LOG_MODULE = "connection_events";

struct velto_device_connection_events_subscription {
    struct vc_device_connection_events_listener coreListener;
    VeltoDevice* device;
    VeltoDeviceListener* listener;
    VeltoDeviceConnectionRef* refOut;
    VeltoDeviceConnectionEvent* eventOut;
};

struct velto_device_connection_event_item {
    struct vu_llist_node node;
    VeltoDeviceConnectionRef ref;
    VeltoDeviceConnectionEvent event;
};

static VeltoDeviceError connection_events_resolve(VeltoDeviceError ec, VeltoDeviceFuture*, void* item,
                                                  void* listenerData)
{
    struct velto_device_connection_events_subscription* subscription =
        (struct velto_device_connection_events_subscription*)listenerData;
    struct velto_device_connection_event_item* event = (struct velto_device_connection_event_item*)item;
    VeltoDeviceError result = VELTO_DEVICE_OK;
    if (ec == VELTO_DEVICE_OK) {
        if (subscription->refOut != nullptr && subscription->eventOut != nullptr) {
            *subscription->refOut = event->ref;
            *subscription->eventOut = event->event;
            subscription->refOut = nullptr;
            subscription->eventOut = nullptr;
        } else {
            VP_LOG_ERROR(LOG_MODULE, "Tried to resolve connection event but reference was invalid");
            result = VELTO_DEVICE_UNKNOWN;
        }
    } else if (item == nullptr) {
        vc_device_remove_connection_events_listener(&subscription->coreListener);
        vp_free(subscription);
        return VELTO_DEVICE_OK;
    }
    vp_free(event);
    return result;
}

static void connection_events_from_core(uint64_t connectionRef, uint32_t event, void* userData)
{
    struct velto_device_connection_events_subscription* subscription =
        (struct velto_device_connection_events_subscription*)userData;
    struct velto_device_connection_event_item* item =
        (struct velto_device_connection_event_item*)vp_calloc(1, sizeof(struct velto_device_connection_event_item));
    if (item == nullptr) {
        velto_device_listener_set_error_code(subscription->listener, VELTO_DEVICE_OUT_OF_MEMORY);
        return;
    }
    item->ref = connectionRef;
    item->event = (VeltoDeviceConnectionEvent)event;
    vu_llist_node_init(&item->node);
    if (velto_device_listener_add_event(subscription->listener, &item->node, item) != VELTO_DEVICE_OK) {
        vp_free(item);
    }
}

extern "C" VeltoDeviceError velto_device_connection_events_init_listener(VeltoDevice* device,
                                                                         VeltoDeviceListener* listener)
{
    struct velto_device_connection_events_subscription* subscription =
        (struct velto_device_connection_events_subscription*)vp_calloc(
            1, sizeof(struct velto_device_connection_events_subscription));
    if (subscription == nullptr) {
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    subscription->device = device;
    subscription->listener = listener;
    vu_llist_node_init(&subscription->coreListener.eventListenersNode);
    velto_device_lock(device);
    VeltoDeviceError ec = velto_device_listener_init(device, listener, VELTO_DEVICE_LISTENER_TYPE_CONNECTION_EVENTS,
                                                     &connection_events_resolve, subscription);
    if (ec != VELTO_DEVICE_OK) {
        velto_device_unlock(device);
        vp_free(subscription);
        return ec;
    }
    vc_device_add_connection_events_listener(&device->core, &subscription->coreListener,
                                             &connection_events_from_core, subscription);
    velto_device_unlock(device);
    return VELTO_DEVICE_OK;
}

extern "C" void velto_device_listener_connection_event(VeltoDeviceListener* listener, VeltoDeviceFuture* future,
                                                       VeltoDeviceConnectionRef* ref,
                                                       VeltoDeviceConnectionEvent* event)
{
    velto_device_future_reset(future);
    VeltoDevice* device = listener->device;
    velto_device_lock(device);
    if (velto_device_listener_arm_typed(listener, future, VELTO_DEVICE_LISTENER_TYPE_CONNECTION_EVENTS)) {
        struct velto_device_connection_events_subscription* subscription =
            (struct velto_device_connection_events_subscription*)velto_device_listener_get_data(listener);
        subscription->refOut = ref;
        subscription->eventOut = event;
        velto_device_listener_try_resolve(listener);
    }
    velto_device_unlock(device);
}

extern "C" VeltoDeviceError velto_device_connection_get_client_fingerprint(VeltoDevice* device,
                                                                           VeltoDeviceConnectionRef ref,
                                                                           char** fingerprint)
{
    velto_device_lock(device);
    VeltoDeviceError ec = VELTO_DEVICE_INVALID_CONNECTION;
    struct vc_connection* connection = vc_device_connection_from_ref(&device->core, ref);
    uint8_t raw[32];
    if (connection != nullptr && vc_connection_get_client_fingerprint(connection, raw)) {
        ec = velto_device_fingerprint_text(raw, fingerprint);
    }
    velto_device_unlock(device);
    return ec;
}

// False for a connection that does not exist (any more).
static bool connection_has(VeltoDevice* device, VeltoDeviceConnectionRef ref,
                           bool (*property)(struct vc_connection* connection))
{
    velto_device_lock(device);
    struct vc_connection* connection = vc_device_connection_from_ref(&device->core, ref);
    bool result = connection != nullptr && property(connection);
    velto_device_unlock(device);
    return result;
}

extern "C" bool velto_device_connection_is_local(VeltoDevice* device, VeltoDeviceConnectionRef ref)
{
    return connection_has(device, ref, &vc_connection_is_local);
}

extern "C" bool velto_device_connection_is_password_authenticated(VeltoDevice* device, VeltoDeviceConnectionRef ref)
{
    return connection_has(device, ref, &vc_connection_is_password_authenticated);
}

extern "C" bool velto_device_connection_is_virtual(VeltoDevice*, VeltoDeviceConnectionRef)
{
    // Every connection of this runtime is a client connection with its own
    // DTLS link.
    return false;
}

extern "C" VeltoDeviceError velto_device_connection_get_password_authentication_username(
    VeltoDevice* device, VeltoDeviceConnectionRef ref, char** username)
{
    velto_device_lock(device);
    VeltoDeviceError ec;
    struct vc_connection* connection = vc_device_connection_from_ref(&device->core, ref);
    if (connection == nullptr) {
        ec = VELTO_DEVICE_INVALID_CONNECTION;
    } else if (connection->passwordAuthenticatedUsername == nullptr ||
               connection->passwordAuthenticatedUsername[0] == '\0') {
        ec = VELTO_DEVICE_INVALID_STATE;
    } else {
        *username = vu_strdup(connection->passwordAuthenticatedUsername, vp_get_allocator());
        ec = *username == nullptr ? VELTO_DEVICE_OUT_OF_MEMORY : VELTO_DEVICE_OK;
    }
    velto_device_unlock(device);
    return ec;
}
