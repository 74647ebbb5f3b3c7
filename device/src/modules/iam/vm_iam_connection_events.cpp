// Follows client connections opening and closing. The module keeps nothing
// per connection (the change limit outlives connections), so it only logs.
#include "vm_iam_internal.h"

// Declared ahead because arm and this callback refer to each other.
static void event_arrived(VeltoDeviceFuture* future, VeltoDeviceError ec, void* userData);

static void arm(struct vm_iam_connection_events* handler)
{
    // The results go into fields of the handler itself, so the handler must stay in place as long
    // as an event is awaited.
    velto_device_listener_connection_event(handler->listener, handler->future, &handler->ref, &handler->event);
    velto_device_future_set_callback(handler->future, &event_arrived, handler);
}

static void event_arrived(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
{
    struct vm_iam_connection_events* handler = (struct vm_iam_connection_events*)userData;
    struct vm_iam* iam = handler->iam;
    // After an error the handler is not armed again, so no later event is logged.
    if (ec != VELTO_DEVICE_OK) {
        VM_IAM_LOG(iam, VM_IAM_LOG_TRACE, "IAM connection events listener returned with error: %s",
                   velto_device_error_get_string(ec));
        return;
    }
    if (handler->event == VELTO_DEVICE_CONNECTION_EVENT_CLOSED) {
        VM_IAM_LOG(iam, VM_IAM_LOG_TRACE, "IAM received connection closed event for ref: %d", (int)handler->ref);
    } else {
        // An event that is neither closed nor opened is logged as a channel change.
        VM_IAM_LOG(iam, VM_IAM_LOG_TRACE, "IAM received connection event %s for ref: %d",
                   handler->event == VELTO_DEVICE_CONNECTION_EVENT_OPENED ? "opened" : "channel changed",
                   (int)handler->ref);
    }
    // Armed only after ref and event have been read, because the next event goes into the same two
    // fields.
    arm(handler);
}

// The module pointer is set before arming because the callback logs through it. When the listener
// cannot be started, the listener and future stay in the handler for deinit to release.
VeltoDeviceError vm_iam_connection_events_init(struct vm_iam_connection_events* handler, VeltoDevice* device,
                                               struct vm_iam* iam)
{
    handler->device = device;
    handler->iam = iam;
    if (vm_iam_listener_new(device, &handler->listener, &handler->future) != VELTO_DEVICE_OK) {
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    VeltoDeviceError ec = velto_device_connection_events_init_listener(device, handler->listener);
    if (ec != VELTO_DEVICE_OK) {
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "Failed to start IAM connection events listener: %s",
                   velto_device_error_get_message(ec));
        return ec;
    }
    VM_IAM_LOG(iam, VM_IAM_LOG_TRACE, "IAM module connection events listener starting");
    arm(handler);
    return VELTO_DEVICE_OK;
}

void vm_iam_connection_events_deinit(struct vm_iam_connection_events* handler)
{
    vm_iam_listener_release(&handler->listener, &handler->future);
}
