/*
 * Translates core error codes into the API's codes and turns those into text. Translation relies
 * on both enums using the same numbers, so a listed code is simply cast and the rest collapse into
 * one unknown value. The message lookup reuses that translation as its validity test. Version and
 * string release are small passes to the core and the platform allocator.
 */
#include "velto_device_internal.h"

#include <core/vc_version.h>
#include <platform/vp_allocator.h>

static const char UNKNOWN_CODE[] = "Unknown error code, this should not happen";

// The case list is the set of codes the API may return. A core code left out of it reaches the
// application as VELTO_DEVICE_UNKNOWN, so a new shared code needs a case here and one in
// velto_device_error_get_string.
VeltoDeviceError velto_device_error_from_core(vc_error ec)
{
    switch (ec) {
        case VC_EC_OK:
        case VC_EC_UNKNOWN:
        case VC_EC_EOF:
        case VC_EC_FUTURE_NOT_RESOLVED:
        case VC_EC_OPERATION_IN_PROGRESS:
        case VC_EC_ABORTED:
        case VC_EC_STOPPED:
        case VC_EC_OUT_OF_MEMORY:
        case VC_EC_NOT_IMPLEMENTED:
        case VC_EC_STRING_TOO_LONG:
        case VC_EC_INVALID_CONNECTION:
        case VC_EC_INVALID_ARGUMENT:
        case VC_EC_IN_USE:
        case VC_EC_INVALID_STATE:
        case VC_EC_NO_DATA:
        case VC_EC_ADDRESS_IN_USE:
        case VC_EC_NOT_ATTACHED:
        case VC_EC_FAILED: return (VeltoDeviceError)ec;
        default: return VELTO_DEVICE_UNKNOWN;
    }
}

extern "C" const char* velto_device_error_get_message(VeltoDeviceError ec)
{
    // A valid code survives translation unchanged. An unlisted one comes back as
    // VELTO_DEVICE_UNKNOWN, differs from the input and is refused, whereas VELTO_DEVICE_UNKNOWN
    // itself maps to itself and gets its proper message.
    if (ec < 0 || velto_device_error_from_core((vc_error)ec) != ec) {
        return UNKNOWN_CODE;
    }
    return vc_error_message((vc_error)ec);
}

// Returns string literals, which the caller must not pass to velto_device_string_free.
extern "C" const char* velto_device_error_get_string(VeltoDeviceError ec)
{
    switch (ec) {
        case VELTO_DEVICE_OK: return "VELTO_DEVICE_OK";
        case VELTO_DEVICE_UNKNOWN: return "VELTO_DEVICE_UNKNOWN";
        case VELTO_DEVICE_EOF: return "VELTO_DEVICE_EOF";
        case VELTO_DEVICE_FUTURE_NOT_RESOLVED: return "VELTO_DEVICE_FUTURE_NOT_RESOLVED";
        case VELTO_DEVICE_OPERATION_IN_PROGRESS: return "VELTO_DEVICE_OPERATION_IN_PROGRESS";
        case VELTO_DEVICE_ABORTED: return "VELTO_DEVICE_ABORTED";
        case VELTO_DEVICE_STOPPED: return "VELTO_DEVICE_STOPPED";
        case VELTO_DEVICE_OUT_OF_MEMORY: return "VELTO_DEVICE_OUT_OF_MEMORY";
        case VELTO_DEVICE_NOT_IMPLEMENTED: return "VELTO_DEVICE_NOT_IMPLEMENTED";
        case VELTO_DEVICE_STRING_TOO_LONG: return "VELTO_DEVICE_STRING_TOO_LONG";
        case VELTO_DEVICE_INVALID_CONNECTION: return "VELTO_DEVICE_INVALID_CONNECTION";
        case VELTO_DEVICE_INVALID_ARGUMENT: return "VELTO_DEVICE_INVALID_ARGUMENT";
        case VELTO_DEVICE_IN_USE: return "VELTO_DEVICE_IN_USE";
        case VELTO_DEVICE_INVALID_STATE: return "VELTO_DEVICE_INVALID_STATE";
        case VELTO_DEVICE_NO_DATA: return "VELTO_DEVICE_NO_DATA";
        case VELTO_DEVICE_ADDRESS_IN_USE: return "VELTO_DEVICE_ADDRESS_IN_USE";
        case VELTO_DEVICE_NOT_ATTACHED: return "VELTO_DEVICE_NOT_ATTACHED";
        case VELTO_DEVICE_FAILED: return "VELTO_DEVICE_FAILED";
        default: return UNKNOWN_CODE;
    }
}

extern "C" const char* velto_device_version(void)
{
    return vc_version();
}

// Strings the API allocates, such as the duplicated user name of a connection, come from the
// platform allocator and so have to go back through vp_free.
extern "C" void velto_device_string_free(char* string)
{
    vp_free(string);
}
