#pragma once
// Device events and connection events as the core raises them; the device
// API passes the same numbers to the application.

enum vc_device_event {
    VC_DEVICE_EVENT_ATTACHED = 0,
    VC_DEVICE_EVENT_DETACHED = 1,
    VC_DEVICE_EVENT_CLOSED = 2,
    VC_DEVICE_EVENT_UNKNOWN_FINGERPRINT = 3,
    VC_DEVICE_EVENT_WRONG_PRODUCT_ID = 4,
    VC_DEVICE_EVENT_WRONG_DEVICE_ID = 5,
    VC_DEVICE_EVENT_CERTIFICATE_VALIDATION_FAILED = 6,
    VC_DEVICE_EVENT_WATCHDOG_FAILURE = 7,
    VC_DEVICE_EVENT_PLATFORM_FAILURE = 8,
};

enum vc_connection_event {
    VC_CONNECTION_EVENT_OPENED = 0,
    VC_CONNECTION_EVENT_CLOSED = 1,
    VC_CONNECTION_EVENT_CHANNEL_CHANGED = 2,
};
