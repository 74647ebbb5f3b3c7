// Push notifications of the device API: a notification record owned by the
// application, sent once at a time through the attacher.
#include "velto_device_internal.h"

#include <platform/vp_allocator.h>
#include <util/vu_string.h>

// Owns copies of both texts. The attach part only borrows them during a send, so they must not be
// replaced or freed while it is in use.
struct VeltoDeviceFcmNotification_ {
    VeltoDevice* device;
    char* projectId;
    char* payload;
    struct vc_attach_fcm_notification attach;
    // Set while a send is pending and null otherwise; velto_device_fcm_send uses it to refuse a
    // second send.
    VeltoDeviceFuture* future;
};

// Completion callback given to the attacher. It clears the stored future before resolving it, so
// the notification already counts as idle when the application is told.
static void velto_device_fcm_send_finished(vc_error ec, void* userData)
{
    VeltoDeviceFcmNotification* notification = (VeltoDeviceFcmNotification*)userData;
    VeltoDeviceFuture* future = notification->future;
    notification->future = nullptr;
    if (future != nullptr) {
        velto_device_future_resolve(future, velto_device_error_from_core(ec));
    }
}

extern "C" VeltoDeviceFcmNotification* velto_device_fcm_notification_new(VeltoDevice* device)
{
    VeltoDeviceFcmNotification* notification =
        (VeltoDeviceFcmNotification*)vp_calloc(1, sizeof(VeltoDeviceFcmNotification));
    if (notification != nullptr) {
        notification->device = device;
    }
    return notification;
}

extern "C" void velto_device_fcm_notification_free(VeltoDeviceFcmNotification* notification)
{
    if (notification == nullptr) {
        return;
    }
    // The attach part is shut down under the lock before the texts it points to are freed.
    VeltoDevice* device = notification->device;
    velto_device_lock(device);
    vc_attach_fcm_deinit(&notification->attach);
    velto_device_unlock(device);
    vp_free(notification->projectId);
    vp_free(notification->payload);
    vp_free(notification);
}

// Swaps one stored text for a copy of the new one. The copy is made before the old text is freed,
// so running out of memory leaves the previous value in place.
static VeltoDeviceError replace(VeltoDeviceFcmNotification* notification, char** field, const char* text)
{
    if (notification == nullptr || text == nullptr) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    velto_device_lock(notification->device);
    VeltoDeviceError ec = VELTO_DEVICE_OK;
    if (vc_attach_fcm_in_flight(&notification->attach)) {
        // The request in flight still reads the stored texts.
        ec = VELTO_DEVICE_OPERATION_IN_PROGRESS;
    } else {
        char* copy = vu_strdup(text, vp_get_allocator());
        if (copy == nullptr) {
            ec = VELTO_DEVICE_OUT_OF_MEMORY;
        } else {
            vp_free(*field);
            *field = copy;
        }
    }
    velto_device_unlock(notification->device);
    return ec;
}

extern "C" VeltoDeviceError velto_device_fcm_notification_set_project_id(VeltoDeviceFcmNotification* notification,
                                                                        const char* projectId)
{
    return replace(notification, &notification->projectId, projectId);
}

extern "C" VeltoDeviceError velto_device_fcm_notification_set_payload(VeltoDeviceFcmNotification* notification,
                                                                     const char* payload)
{
    return replace(notification, &notification->payload, payload);
}

// The outcome arrives through the future alone. If the send starts, velto_device_fcm_send_finished
// resolves it; if not, it is resolved here with the reason.
extern "C" void velto_device_fcm_send(VeltoDeviceFcmNotification* notification, VeltoDeviceFuture* future)
{
    velto_device_future_reset(future);
    VeltoDevice* device = notification->device;
    velto_device_lock(device);
    vc_error ec;
    // Only the new call's future gets this error. The pending send keeps its own future and
    // carries on.
    if (notification->future != nullptr) {
        ec = VC_EC_OPERATION_IN_PROGRESS;
    } else {
        // Borrowed pointers, refreshed on each send because a setter may have replaced the texts
        // since the last one.
        notification->attach.projectId = notification->projectId;
        notification->attach.payload = notification->payload;
        // Stored before the send starts, so the completion callback finds it however early it
        // runs.
        notification->future = future;
        ec = vc_attacher_fcm_send(&device->core.attacher, &notification->attach, &velto_device_fcm_send_finished,
                                  notification);
        if (ec != VC_EC_OK) {
            // Without this, the failed attempt would look pending and block each later send.
            notification->future = nullptr;
        }
    }
    if (ec != VC_EC_OK) {
        velto_device_future_resolve(future, velto_device_error_from_core(ec));
    }
    velto_device_unlock(device);
}

// Meaningful once the future of a send has resolved; it reads the attach part directly.
extern "C" uint16_t velto_device_fcm_notification_get_response_status_code(VeltoDeviceFcmNotification* notification)
{
    return notification->attach.responseStatusCode;
}

// The body is not copied, so the caller must not free it and should finish with it before freeing
// the notification.
extern "C" const char* velto_device_fcm_notification_get_response_body(VeltoDeviceFcmNotification* notification)
{
    return notification->attach.responseBody;
}
