/*
 * Listeners pair items that the device produces with futures on which the application waits. Items
 * queue in eventsList and one future at most is armed; whichever side comes second leads to
 * try_resolve, which hands over the oldest item and resolves the future. The callback given to
 * init decides what handing over, dropping and the final release mean for a listener type.
 * Stopping or an error drains the queue and closes the listener, which can then be initialized
 * again. The device lock guards this state.
 */
#include "velto_device_internal.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

static const char* LOG_MODULE = "listener";

extern "C" VeltoDeviceListener* velto_device_listener_new(VeltoDevice* device)
{
    VeltoDeviceListener* listener = (VeltoDeviceListener*)vp_calloc(1, sizeof(VeltoDeviceListener));
    if (listener == nullptr) {
        return nullptr;
    }
    // Until a type's init function runs, the listener has type 0 and no callback; it is merely
    // linked into the device's list.
    listener->device = device;
    vu_llist_init(&listener->eventsList);
    vu_llist_node_init(&listener->listenersItem);
    velto_device_lock(device);
    vu_llist_append(&device->listeners, &listener->listenersItem, listener);
    velto_device_unlock(device);
    return listener;
}

extern "C" void velto_device_listener_free(VeltoDeviceListener* listener)
{
    if (listener == nullptr) {
        return;
    }
    VeltoDevice* device = listener->device;
    velto_device_lock(device);
    // Stopping drops the queued items and resolves an armed future, so no waiter is left behind on
    // freed memory. The unlink follows under the same lock, so stop_all_listeners cannot meet a
    // freed entry.
    if (velto_device_listener_is_active(listener)) {
        velto_device_listener_stop_internal(listener);
    }
    vu_llist_erase_node(&listener->listenersItem);
    velto_device_unlock(device);
    vp_free(listener);
}

extern "C" VeltoDeviceError velto_device_listener_stop(VeltoDeviceListener* listener)
{
    velto_device_lock(listener->device);
    VeltoDeviceError ec = velto_device_listener_stop_internal(listener);
    velto_device_unlock(listener->device);
    return ec;
}

VeltoDeviceError velto_device_listener_init(VeltoDevice* device, VeltoDeviceListener* listener, int type,
                                            velto_device_listener_resolve_event cb, void* listenerData)
{
    // An open listener is refused, since the resets below would lose its queued items and its
    // waiting future. A closed one passes, because drain has emptied both.
    if (listener->isInitialized && listener->ec == VELTO_DEVICE_OK) {
        return VELTO_DEVICE_INVALID_STATE;
    }
    listener->device = device;
    listener->listenerData = listenerData;
    listener->cb = cb;
    vu_llist_init(&listener->eventsList);
    // ec doubles as the state: VELTO_DEVICE_OK means open, and another code means closed and is
    // what later arm and add calls return.
    listener->ec = VELTO_DEVICE_OK;
    listener->type = type;
    listener->fut = nullptr;
    listener->genericFutureResolverData = nullptr;
    listener->isInitialized = 1;
    return VELTO_DEVICE_OK;
}

VeltoDeviceError velto_device_listener_arm_future(VeltoDeviceListener* listener, VeltoDeviceFuture* future)
{
    if (!listener->isInitialized) {
        return VELTO_DEVICE_INVALID_STATE;
    }
    if (listener->ec != VELTO_DEVICE_OK) {
        return listener->ec;
    }
    // A second future is turned away while the first stays armed.
    if (listener->fut != nullptr) {
        return VELTO_DEVICE_OPERATION_IN_PROGRESS;
    }
    listener->fut = future;
    return VELTO_DEVICE_OK;
}

bool velto_device_listener_arm_typed(VeltoDeviceListener* listener, VeltoDeviceFuture* future, int type)
{
    VeltoDeviceError ec = velto_device_listener_get_type(listener) != type
                              ? VELTO_DEVICE_INVALID_ARGUMENT
                              : velto_device_listener_arm_future(listener, future);
    // The refusal is delivered through the future, as the application's wait has no return value.
    // A listener that was never initialized has type 0, which matches no listener type, and so
    // ends in VELTO_DEVICE_INVALID_ARGUMENT.
    if (ec != VELTO_DEVICE_OK) {
        velto_device_future_resolve(future, ec);
        return false;
    }
    return true;
}

void velto_device_listener_wait_for_item(VeltoDeviceListener* listener, VeltoDeviceFuture* future, int type,
                                         void** out)
{
    // The reset has to come before arming, or it could wipe out a result that is already there.
    velto_device_future_reset(future);
    VeltoDevice* device = listener->device;
    velto_device_lock(device);
    if (velto_device_listener_arm_typed(listener, future, type)) {
        // The slot is stored only once the future is armed, so a refused second wait leaves the
        // first one's slot alone. An item queued earlier is handed over right away by the next
        // call.
        listener->genericFutureResolverData = out;
        velto_device_listener_try_resolve(listener);
    }
    velto_device_unlock(device);
}

// On an error the item is not queued and stays with the caller. On success it may already be in
// the application's hands when this returns.
VeltoDeviceError velto_device_listener_add_event(VeltoDeviceListener* listener, struct vu_llist_node* node,
                                                 void* item)
{
    if (!listener->isInitialized) {
        return VELTO_DEVICE_INVALID_STATE;
    }
    if (listener->ec != VELTO_DEVICE_OK) {
        return listener->ec;
    }
    vu_llist_append(&listener->eventsList, node, item);
    velto_device_listener_try_resolve(listener);
    return VELTO_DEVICE_OK;
}

void velto_device_listener_try_resolve(VeltoDeviceListener* listener)
{
    if (listener->fut == nullptr || vu_llist_empty(&listener->eventsList)) {
        return;
    }
    struct vu_llist_node* node = listener->eventsList.sentinel.next;
    void* item = node->item;
    vu_llist_erase_node(node);
    // Written before the future is resolved, so a woken waiter finds the item in its slot.
    if (listener->genericFutureResolverData != nullptr) {
        *listener->genericFutureResolverData = item;
    }
    VeltoDeviceFuture* future = listener->fut;
    VeltoDeviceError ec = VELTO_DEVICE_UNKNOWN;
    if (listener->cb != nullptr) {
        ec = listener->cb(VELTO_DEVICE_OK, future, item, listener->listenerData);
    }
    // Cleared so that the next wait can arm, and so that no later item is written through this
    // caller's slot.
    listener->fut = nullptr;
    listener->genericFutureResolverData = nullptr;
    velto_device_future_resolve(future, velto_device_error_from_core((vc_error)ec));
}

static void drain(VeltoDeviceListener* listener, VeltoDeviceError ec)
{
    // Closing comes first: an item added from within a callback below is refused instead of
    // prolonging the loop.
    listener->ec = ec;
    // VELTO_DEVICE_ABORTED is reserved for the final call without an item, so items get
    // VELTO_DEVICE_STOPPED in its place; another code reaches them unchanged.
    VeltoDeviceError itemCode = ec == VELTO_DEVICE_ABORTED ? VELTO_DEVICE_STOPPED : ec;
    while (!vu_llist_empty(&listener->eventsList)) {
        struct vu_llist_node* node = listener->eventsList.sentinel.next;
        void* item = node->item;
        vu_llist_erase_node(node);
        if (listener->cb != nullptr) {
            listener->cb(itemCode, nullptr, item, listener->listenerData);
        }
    }
    if (listener->fut != nullptr) {
        VeltoDeviceFuture* future = listener->fut;
        listener->fut = nullptr;
        listener->genericFutureResolverData = nullptr;
        velto_device_future_resolve(future, velto_device_error_from_core((vc_error)ec));
    }
    if (listener->cb != nullptr) {
        listener->cb(VELTO_DEVICE_ABORTED, nullptr, nullptr, listener->listenerData);
    }
    // With cb gone, a further drain by set_error_code on a closed listener cannot release the
    // type's data twice.
    listener->cb = nullptr;
}

void velto_device_listener_set_error_code(VeltoDeviceListener* listener, VeltoDeviceError ec)
{
    if (!listener->isInitialized) {
        VP_LOG_ERROR(LOG_MODULE, "Tried to set error code on uninitialized listener");
        return;
    }
    drain(listener, ec);
}

VeltoDeviceError velto_device_listener_stop_internal(VeltoDeviceListener* listener)
{
    if (!listener->isInitialized) {
        return VELTO_DEVICE_INVALID_STATE;
    }
    // Stopping a closed listener succeeds and keeps the code that closed it.
    if (listener->ec != VELTO_DEVICE_OK) {
        return VELTO_DEVICE_OK;
    }
    drain(listener, VELTO_DEVICE_STOPPED);
    return VELTO_DEVICE_OK;
}

void velto_device_stop_all_listeners(VeltoDevice* device)
{
    // Stopping does not unlink a listener from this list, only freeing does, so the walk stays
    // valid.
    VU_LLIST_FOREACH(VeltoDeviceListener, listener, &device->listeners) {
        if (velto_device_listener_is_active(listener)) {
            velto_device_listener_stop_internal(listener);
        }
    }
}

int velto_device_listener_get_type(VeltoDeviceListener* listener)
{
    return listener->type;
}

void* velto_device_listener_get_data(VeltoDeviceListener* listener)
{
    return listener->listenerData;
}

bool velto_device_listener_is_active(VeltoDeviceListener* listener)
{
    return listener->isInitialized && listener->ec == VELTO_DEVICE_OK;
}
