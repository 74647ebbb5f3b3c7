/*
 * Carries authorization questions from the core to the application and the verdicts back. The core
 * creates a request, adds attributes and submits it with a callback; the request then waits in the
 * listener's queue until the application takes it. The first answer is recorded and posted to the
 * event queue, where the callback receives it. Without a listener, or when a request is dropped or
 * freed unanswered, the answer is a denial. A reference count shared by core and application
 * decides when a request is freed.
 */
#include "velto_device_internal.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_string.h>

static const char* LOG_MODULE = "authorization";

struct velto_device_authorization_attribute {
    struct velto_device_authorization_attribute* next;
    char* name;
    char* value;
};

// One question and its answer. Name, value and list nodes of the attributes belong to the request,
// while action is a borrowed pointer.
struct VeltoDeviceAuthorizationRequest_ {
    struct velto_device_authorization_module* module;
    struct velto_device_authorization_attribute* attributes;  // newest first
    VeltoDeviceConnectionRef connectionRef;
    const char* action;
    struct vp_event* verdictEvent;
    uint8_t verdict;
    // Separate from verdict because a verdict of 0 could mean denied as well as not yet decided.
    uint8_t answered;
    // Embedded link for the listener's queue, so queueing needs no allocation, but a request can
    // sit in one queue at a time.
    struct vu_llist_node eventListNode;
    vp_authorization_request_callback cb;
    void* userData1;
    void* userData2;
    void* userData3;
    int refCount;  // the core's until the answer is delivered, the application's after handover
};

// The core handles requests through its own opaque type. to_core and from_core cast the same
// pointer back and forth and are valid only for requests created here.
static struct vp_authorization_request* to_core(VeltoDeviceAuthorizationRequest* request)
{
    return reinterpret_cast<struct vp_authorization_request*>(request);
}

static VeltoDeviceAuthorizationRequest* from_core(struct vp_authorization_request* request)
{
    return reinterpret_cast<VeltoDeviceAuthorizationRequest*>(request);
}

// Drops one reference and frees on the last. Example: a request starts at 1 and handover makes it
// 2. If the application frees it unanswered, the count falls to 1 while the denial is on its way,
// and the completed event takes it to 0.
static void release(VeltoDeviceAuthorizationRequest* request)
{
    if (--request->refCount > 0) {
        return;
    }
    struct velto_device_authorization_attribute* a = request->attributes;
    while (a != nullptr) {
        // next is read before the node is freed.
        struct velto_device_authorization_attribute* next = a->next;
        vp_free(a->name);
        vp_free(a->value);
        vp_free(a);
        a = next;
    }
    // The event is destroyed before the request, because both the queue and the event are reached
    // through the request.
    vp_event_queue_destroy_event(&request->module->device->pl.eq, request->verdictEvent);
    vp_free(request);
}

// Sets the verdict once and delivers it to the core later, on its thread.
static void answer(VeltoDeviceAuthorizationRequest* request, bool allow)
{
    // The first answer wins. After a verdict of allow, the denial that
    // velto_device_authorization_request_free tries to give has no effect.
    if (request->answered) {
        return;
    }
    request->answered = 1;
    request->verdict = allow ? 1 : 0;
    vp_event_queue_post(&request->module->device->pl.eq, request->verdictEvent);
}

// Runs from the event queue after answer has posted the event. It reports to the core first and
// then drops the core's reference, which may free the request, so nothing may touch the request
// after that.
static void velto_device_authorization_request_completed(void* userData)
{
    VeltoDeviceAuthorizationRequest* request = (VeltoDeviceAuthorizationRequest*)userData;
    if (request->cb != nullptr) {
        request->cb(request->verdict != 0, request->userData1, request->userData2, request->userData3);
    }
    release(request);
}

static struct vp_authorization_request* velto_device_authorization_request_new(struct vp_authorization* module,
                                                                              uint64_t connectionRef,
                                                                              const char* action)
{
    struct velto_device_authorization_module* data = (struct velto_device_authorization_module*)module->data;
    VeltoDeviceAuthorizationRequest* request =
        (VeltoDeviceAuthorizationRequest*)vp_calloc(1, sizeof(VeltoDeviceAuthorizationRequest));
    if (request == nullptr) {
        return nullptr;
    }
    request->module = data;
    request->connectionRef = connectionRef;
    // The pointer is kept without copying, unlike the attribute texts.
    request->action = action;
    // This first reference is the core's.
    request->refCount = 1;
    vu_llist_node_init(&request->eventListNode);
    if (vp_event_queue_create_event(&data->device->pl.eq, &velto_device_authorization_request_completed, request,
                                    &request->verdictEvent) != VC_EC_OK) {
        // Freed directly instead of through release, which would try to destroy an event that was
        // not created.
        vp_free(request);
        return nullptr;
    }
    return to_core(request);
}

static vc_error velto_device_authorization_request_add_attribute(struct vp_authorization_request* coreRequest,
                                                                 const char* name, const char* value)
{
    VeltoDeviceAuthorizationRequest* request = from_core(coreRequest);
    struct velto_device_authorization_attribute* a =
        (struct velto_device_authorization_attribute*)vp_calloc(1, sizeof(struct velto_device_authorization_attribute));
    char* nameCopy = vu_strdup(name, vp_get_allocator());
    char* valueCopy = vu_strdup(value, vp_get_allocator());
    // The three allocations are checked together. If one failed, the others are given back and the
    // request keeps the attributes it had.
    if (a == nullptr || nameCopy == nullptr || valueCopy == nullptr) {
        vp_free(a);
        vp_free(nameCopy);
        vp_free(valueCopy);
        return VC_EC_OUT_OF_MEMORY;
    }
    a->name = nameCopy;
    a->value = valueCopy;
    // Inserting at the head makes index 0 the attribute added last: after adding x and then y,
    // index 0 is y and index 1 is x.
    a->next = request->attributes;
    request->attributes = a;
    return VC_EC_OK;
}

static void velto_device_authorization_request_core_free(struct vp_authorization_request* coreRequest)
{
    release(from_core(coreRequest));
}

static void velto_device_authorization_request_from_core(struct vp_authorization_request* coreRequest,
                                                         vp_authorization_request_callback cb, void* userData1,
                                                         void* userData2, void* userData3)
{
    VeltoDeviceAuthorizationRequest* request = from_core(coreRequest);
    // The callback and its data are stored before any path can answer, because the completed event
    // reads them. Even an immediate denial below goes through the event queue, so the core is not
    // called back from inside this function.
    request->cb = cb;
    request->userData1 = userData1;
    request->userData2 = userData2;
    request->userData3 = userData3;
    VeltoDeviceListener* listener = request->module->listener;
    if (listener == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "No Authorization listener is set for the device, denying the authorization request");
        answer(request, false);
        return;
    }
    // If the queue does not take the request, nobody could ever answer it, so it is denied here.
    if (velto_device_listener_add_event(listener, &request->eventListNode, request) != VELTO_DEVICE_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Authorization request could not be added to listener queue.");
        answer(request, false);
    }
}

static const struct vp_authorization_functions authorizationFunctions = {
    &velto_device_authorization_request_new,
    &velto_device_authorization_request_add_attribute,
    &velto_device_authorization_request_core_free,
    &velto_device_authorization_request_from_core,
};

// Called by start_core. The data pointer set here is what velto_device_authorization_request_new
// reads back to find the device and its listener.
void velto_device_authorization_module_init(VeltoDevice* device)
{
    device->authorization.device = device;
    device->authorization.listener = nullptr;
    device->pl.authorization.vptr = &authorizationFunctions;
    device->pl.authorization.data = &device->authorization;
}

// Called for the listener in three situations. With VELTO_DEVICE_OK the item goes to the
// application. With an error and an item, a queued request is given up and therefore denied. With
// an error and no item the listener itself has ended, so its pointer is cleared and another
// listener can be set.
static VeltoDeviceError velto_device_authorization_listener_resolve(VeltoDeviceError ec, VeltoDeviceFuture*,
                                                                    void* item, void* listenerData)
{
    struct velto_device_authorization_module* module = (struct velto_device_authorization_module*)listenerData;
    VeltoDeviceAuthorizationRequest* request = (VeltoDeviceAuthorizationRequest*)item;
    if (ec == VELTO_DEVICE_OK) {
        // Nobody is there to receive the request, so it is denied and no application reference is
        // taken.
        if (module->listener == nullptr || module->listener->genericFutureResolverData == nullptr) {
            answer(request, false);
            return VELTO_DEVICE_UNKNOWN;
        }
        request->refCount++;  // the application's reference
        return VELTO_DEVICE_OK;
    }
    if (request != nullptr) {
        answer(request, false);
        return VELTO_DEVICE_OK;
    }
    module->listener = nullptr;
    return VELTO_DEVICE_OK;
}

// A device has at most one authorization listener. A listener already in use gives
// VELTO_DEVICE_INVALID_STATE, and a second one for the same device gives VELTO_DEVICE_IN_USE.
extern "C" VeltoDeviceError velto_device_authorization_request_init_listener(VeltoDevice* device,
                                                                            VeltoDeviceListener* listener)
{
    velto_device_lock(device);
    VeltoDeviceError ec;
    if (velto_device_listener_is_active(listener)) {
        ec = VELTO_DEVICE_INVALID_STATE;
    } else if (device->authorization.listener != nullptr) {
        ec = VELTO_DEVICE_IN_USE;
    } else {
        ec = velto_device_listener_init(device, listener, VELTO_DEVICE_LISTENER_TYPE_AUTHORIZATION,
                                        &velto_device_authorization_listener_resolve, &device->authorization);
        // Remembered only after a successful init, so a failed attempt leaves the place free.
        if (ec == VELTO_DEVICE_OK) {
            device->authorization.listener = listener;
        }
    }
    velto_device_unlock(device);
    return ec;
}

extern "C" void velto_device_listener_new_authorization_request(VeltoDeviceListener* listener,
                                                               VeltoDeviceFuture* future,
                                                               VeltoDeviceAuthorizationRequest** request)
{
    velto_device_listener_wait_for_item(listener, future, VELTO_DEVICE_LISTENER_TYPE_AUTHORIZATION, (void**)request);
}

// Gives up the application's reference, after which the pointer must not be used. Null is
// accepted. An unanswered request is denied first, so the core gets an answer in any case.
extern "C" void velto_device_authorization_request_free(VeltoDeviceAuthorizationRequest* request)
{
    if (request == nullptr) {
        return;
    }
    // Fetched before release, which may free the request; the unlock below still needs the device.
    VeltoDevice* device = request->module->device;
    velto_device_lock(device);
    answer(request, false);
    release(request);
    velto_device_unlock(device);
}

// Does not give up the application's reference, so velto_device_authorization_request_free is
// still needed afterwards. Unlike that function, it does not accept null.
extern "C" void velto_device_authorization_request_verdict(VeltoDeviceAuthorizationRequest* request, bool allow)
{
    VeltoDevice* device = request->module->device;
    velto_device_lock(device);
    answer(request, allow);
    velto_device_unlock(device);
}

extern "C" const char* velto_device_authorization_request_get_action(VeltoDeviceAuthorizationRequest* request)
{
    return request->action;
}

extern "C" VeltoDeviceConnectionRef
velto_device_authorization_request_get_connection_ref(VeltoDeviceAuthorizationRequest* request)
{
    return request->connectionRef;
}

// Walks the list from the newest attribute. An index at or past the end gives null: with two
// attributes, index 2 already does. Callers hold the device lock.
static struct velto_device_authorization_attribute* attribute_at(VeltoDeviceAuthorizationRequest* request,
                                                                 size_t index)
{
    struct velto_device_authorization_attribute* a = request->attributes;
    for (size_t i = 0; a != nullptr && i < index; i++) {
        a = a->next;
    }
    return a;
}

// Counts by walking the list. Valid indexes for the name and value getters run from 0 to one less
// than this result.
extern "C" size_t velto_device_authorization_request_get_attributes_size(VeltoDeviceAuthorizationRequest* request)
{
    VeltoDevice* device = request->module->device;
    velto_device_lock(device);
    size_t n = 0;
    for (struct velto_device_authorization_attribute* a = request->attributes; a != nullptr; a = a->next) {
        n++;
    }
    velto_device_unlock(device);
    return n;
}

// Returns null for an index out of range. The text belongs to the request, so it stays valid while
// the application holds its reference, and the caller must not free it.
extern "C" const char* velto_device_authorization_request_get_attribute_name(VeltoDeviceAuthorizationRequest* request,
                                                                            size_t index)
{
    VeltoDevice* device = request->module->device;
    velto_device_lock(device);
    struct velto_device_authorization_attribute* a = attribute_at(request, index);
    velto_device_unlock(device);
    return a != nullptr ? a->name : nullptr;
}

// Uses the same index order as the name getter, so equal indexes give a matching name and value as
// long as no attribute is added in between.
extern "C" const char* velto_device_authorization_request_get_attribute_value(
    VeltoDeviceAuthorizationRequest* request, size_t index)
{
    VeltoDevice* device = request->module->device;
    velto_device_lock(device);
    struct velto_device_authorization_attribute* a = attribute_at(request, index);
    velto_device_unlock(device);
    return a != nullptr ? a->value : nullptr;
}
