/*
 * Answers questions about a client connection that the application knows only by a reference
 * number. The functions take the device lock, look the reference up in the core and read or change
 * the connection before unlocking, since the connection may have gone since the reference was
 * handed out. The virtual check is the exception and needs no lookup.
 */
#include "velto_device_internal.h"

#include <core/vc_connection.h>
#include <platform/vp_allocator.h>
#include <util/vu_string.h>

// VELTO_DEVICE_INVALID_CONNECTION covers both a reference that finds nothing and a connection that
// yields no fingerprint. In either case the output is not written.
extern "C" VeltoDeviceError velto_device_connection_get_client_fingerprint(VeltoDevice* device,
                                                                           VeltoDeviceConnectionRef ref,
                                                                           char** fingerprint)
{
    velto_device_lock(device);
    VeltoDeviceError ec = VELTO_DEVICE_INVALID_CONNECTION;
    struct vc_connection* connection = vc_device_connection_from_ref(&device->core, ref);
    // Holds the 32 raw bytes only until velto_device_fingerprint_text turns them into the caller's
    // string.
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
    // The null test comes first, so the property function is never called without a connection.
    // Lookup and call share one lock, which keeps the connection from changing in between.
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
        // A missing and an empty name are treated alike: the connection exists, but was not
        // authenticated with a named password.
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

// A missing connection is reported as such, while a failure to store the user is reported as
// VELTO_DEVICE_OUT_OF_MEMORY whatever code the core gave.
extern "C" VeltoDeviceError velto_device_connection_set_user(VeltoDevice* device, VeltoDeviceConnectionRef ref,
                                                            const char* user)
{
    velto_device_lock(device);
    VeltoDeviceError ec = VELTO_DEVICE_INVALID_CONNECTION;
    struct vc_connection* connection = vc_device_connection_from_ref(&device->core, ref);
    if (connection != nullptr) {
        ec = vc_connection_set_user(connection, user) == VC_EC_OK ? VELTO_DEVICE_OK : VELTO_DEVICE_OUT_OF_MEMORY;
    }
    velto_device_unlock(device);
    return ec;
}
