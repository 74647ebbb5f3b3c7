/*
 * Configures the device's UDP tunnels for the application. The functions check some arguments
 * first, then call the tunnel module under the device lock and translate its code into an API
 * error after unlocking. The tunnel state itself lives in the device record.
 */
#include "velto_device_internal.h"

#include <util/vu_ip.h>

extern "C" VeltoDeviceError velto_device_udp_tunnel_add_service(VeltoDevice* device, const char* id, const char* type,
                                                                const char* host, uint16_t port)
{
    struct vp_ip_address address;
    if (host == nullptr || !vu_ipv4_parse(host, &address)) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    velto_device_lock(device);
    vc_error ec = vm_udp_tunnel_add_service(&device->udpTunnels, id, type, &address, port);
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}

extern "C" VeltoDeviceError velto_device_udp_tunnel_add_service_metadata(VeltoDevice* device, const char* serviceId,
                                                                         const char* key, const char* value)
{
    // Refused before the lock is taken, so this early return has nothing to unlock.
    if (key == nullptr || value == nullptr) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    velto_device_lock(device);
    vc_error ec = vm_udp_tunnel_add_service_metadata(&device->udpTunnels, serviceId, key, value);
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}

extern "C" VeltoDeviceError velto_device_udp_tunnel_limit_flows_by_type(VeltoDevice* device, const char* type,
                                                                        uint64_t limit)
{
    if (type == nullptr) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    velto_device_lock(device);
    vc_error ec = vm_udp_tunnel_limit_flows_by_type(&device->udpTunnels, type, limit);
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}

// Shared path of the numeric settings: the caller picks the module's setter and this adds the lock
// and the error translation. An idle timeout of 30 arrives at vm_udp_tunnel_set_idle_timeout as
// 30, without a range check here; a refusal by the setter comes back as the API error.
static VeltoDeviceError locked_setting(VeltoDevice* device, vc_error (*set)(struct vm_udp_tunnels*, uint32_t),
                                       uint32_t value)
{
    velto_device_lock(device);
    vc_error ec = set(&device->udpTunnels, value);
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}

extern "C" VeltoDeviceError velto_device_udp_tunnel_set_fragment_threshold(VeltoDevice* device, uint32_t bytes)
{
    return locked_setting(device, &vm_udp_tunnel_set_fragment_threshold, bytes);
}

extern "C" VeltoDeviceError velto_device_udp_tunnel_set_idle_timeout(VeltoDevice* device, uint32_t seconds)
{
    return locked_setting(device, &vm_udp_tunnel_set_idle_timeout, seconds);
}

extern "C" VeltoDeviceError velto_device_udp_tunnel_set_max_datagram_size(VeltoDevice* device, uint32_t bytes)
{
    return locked_setting(device, &vm_udp_tunnel_set_max_datagram_size, bytes);
}
