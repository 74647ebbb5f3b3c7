// Listeners of device events and of connection events: one subscription to
// the core's event list of either kind, queueing {connection reference,
// event} items for the application's waits.
#include "velto_device_internal.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

namespace {

// What tells the two kinds apart.
struct EventsKind {
    int listenerType;
    void (*subscribe)(struct vc_device* core, struct vc_device_events_listener* listener, vc_device_event_callback cb,
                      void* userData);
    // When true, a wait has to supply a place for the connection reference as well as one for the
    // event.
    bool hasConnection;
    const char* logModule;
    const char* invalidWait;
};

const EventsKind DEVICE_EVENTS = {VELTO_DEVICE_LISTENER_TYPE_DEVICE_EVENTS, &vc_device_add_device_events_listener,
                                  false, "listener", "Tried to resolve device event but reference was invalid"};
const EventsKind CONNECTION_EVENTS = {VELTO_DEVICE_LISTENER_TYPE_CONNECTION_EVENTS,
                                      &vc_device_add_connection_events_listener, true, "connection_events",
                                      "Tried to resolve connection event but reference was invalid"};

}  // namespace

// State of one listener, created at init and freed when the listener ends. The core's list links
// to coreListener inside it, so it must be unsubscribed before it is freed.
struct velto_device_events_subscription {
    struct vc_device_events_listener coreListener;
    const EventsKind* kind;
    VeltoDeviceListener* listener;
    // Where the armed wait wants the next item.
    VeltoDeviceConnectionRef* refOut;
    // Null while no wait is armed; events_resolve clears it after each delivery.
    int* eventOut;
};

// One queued event. It is copied out to the waiting application and then freed, so the application
// never owns an item.
struct velto_device_event_item {
    struct vu_llist_node node;
    VeltoDeviceConnectionRef ref;
    int event;
};

// Delivers an item to the armed wait, discards an item when the listener ends, or tears the
// subscription down when called with an error and no item. An item passed in is freed in each
// case.
static VeltoDeviceError events_resolve(VeltoDeviceError ec, VeltoDeviceFuture*, void* item, void* listenerData)
{
    struct velto_device_events_subscription* subscription = (struct velto_device_events_subscription*)listenerData;
    struct velto_device_event_item* event = (struct velto_device_event_item*)item;
    VeltoDeviceError result = VELTO_DEVICE_OK;
    if (ec == VELTO_DEVICE_OK) {
        // Device events need only the event pointer, as their wait passes null for the reference.
        // Connection events need both pointers.
        bool waited = subscription->eventOut != nullptr &&
                      (!subscription->kind->hasConnection || subscription->refOut != nullptr);
        if (waited) {
            if (subscription->kind->hasConnection) {
                *subscription->refOut = event->ref;
            }
            *subscription->eventOut = event->event;
            // These pointers belong to the wait that has just been served. Clearing them prevents
            // a later item from being written through them.
            subscription->refOut = nullptr;
            subscription->eventOut = nullptr;
        } else {
            VP_LOG_ERROR(subscription->kind->logModule, "%s", subscription->kind->invalidWait);
            result = VELTO_DEVICE_UNKNOWN;
        }
    } else if (item == nullptr) {
        vc_device_remove_events_listener(&subscription->coreListener);
        vp_free(subscription);
        return VELTO_DEVICE_OK;
    }
    vp_free(event);
    return result;
}

// Core callback that turns one event into one queued item. For device events the reference is
// stored too, but is not delivered.
static void events_from_core(uint64_t connectionRef, uint32_t event, void* userData)
{
    struct velto_device_events_subscription* subscription = (struct velto_device_events_subscription*)userData;
    struct velto_device_event_item* item =
        (struct velto_device_event_item*)vp_calloc(1, sizeof(struct velto_device_event_item));
    // The event is lost at this point, so the listener is put into an error state to let the
    // application learn of it.
    if (item == nullptr) {
        velto_device_listener_set_error_code(subscription->listener, VELTO_DEVICE_OUT_OF_MEMORY);
        return;
    }
    item->ref = connectionRef;
    item->event = (int)event;
    vu_llist_node_init(&item->node);
    // A refused item was not queued and still belongs to this function.
    if (velto_device_listener_add_event(subscription->listener, &item->node, item) != VELTO_DEVICE_OK) {
        vp_free(item);
    }
}

// Shared by both kinds; kind supplies the listener type and the core list to join. On success the
// subscription belongs to the listener.
static VeltoDeviceError events_init_listener(VeltoDevice* device, VeltoDeviceListener* listener,
                                             const EventsKind* kind)
{
    struct velto_device_events_subscription* subscription =
        (struct velto_device_events_subscription*)vp_calloc(1, sizeof(struct velto_device_events_subscription));
    if (subscription == nullptr) {
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    subscription->kind = kind;
    subscription->listener = listener;
    // Puts the list node into a defined state before the core links it.
    vu_llist_node_init(&subscription->coreListener.eventListenersNode);
    velto_device_lock(device);
    // The listener is set up before subscribing, so a failure needs no unsubscribe and
    // events_from_core finds a working listener from its first call.
    VeltoDeviceError ec =
        velto_device_listener_init(device, listener, kind->listenerType, &events_resolve, subscription);
    if (ec != VELTO_DEVICE_OK) {
        velto_device_unlock(device);
        vp_free(subscription);
        return ec;
    }
    kind->subscribe(&device->core, &subscription->coreListener, &events_from_core, subscription);
    velto_device_unlock(device);
    return VELTO_DEVICE_OK;
}

// Arms the listener with the future and records where the result should go. The output variables
// must stay valid until the future resolves, since they may be written long after this returns.
static void events_wait(VeltoDeviceListener* listener, VeltoDeviceFuture* future, const EventsKind* kind,
                        VeltoDeviceConnectionRef* ref, int* event)
{
    velto_device_future_reset(future);
    VeltoDevice* device = listener->device;
    velto_device_lock(device);
    // When arming fails, the output pointers of the subscription are left as they were. The type
    // check also guarantees that the listener data read below is an events subscription.
    if (velto_device_listener_arm_typed(listener, future, kind->listenerType)) {
        struct velto_device_events_subscription* subscription =
            (struct velto_device_events_subscription*)velto_device_listener_get_data(listener);
        subscription->refOut = ref;
        subscription->eventOut = event;
        // Has to follow the two assignments: an event already queued can be resolved right here,
        // and events_resolve would report an invalid wait if the pointers were still null.
        velto_device_listener_try_resolve(listener);
    }
    velto_device_unlock(device);
}

extern "C" VeltoDeviceError velto_device_device_events_init_listener(VeltoDevice* device,
                                                                     VeltoDeviceListener* listener)
{
    return events_init_listener(device, listener, &DEVICE_EVENTS);
}

extern "C" void velto_device_listener_device_event(VeltoDeviceListener* listener, VeltoDeviceFuture* future,
                                                   VeltoDeviceEvent* event)
{
    // The null reference is fine for this kind because its hasConnection is false.
    events_wait(listener, future, &DEVICE_EVENTS, nullptr, event);
}

extern "C" VeltoDeviceError velto_device_connection_events_init_listener(VeltoDevice* device,
                                                                         VeltoDeviceListener* listener)
{
    return events_init_listener(device, listener, &CONNECTION_EVENTS);
}

// Both outputs are needed. If either is null, the next event is dropped and the wait ends with
// VELTO_DEVICE_UNKNOWN.
extern "C" void velto_device_listener_connection_event(VeltoDeviceListener* listener, VeltoDeviceFuture* future,
                                                       VeltoDeviceConnectionRef* ref,
                                                       VeltoDeviceConnectionEvent* event)
{
    events_wait(listener, future, &CONNECTION_EVENTS, ref, event);
}
