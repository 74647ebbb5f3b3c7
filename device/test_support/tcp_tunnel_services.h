#pragma once
// TCP tunnel services put straight into a device's TCP tunnel module, for
// tests: the runtime has no function that adds one. Each takes the device
// lock itself.

#include <api/velto_device_internal.h>
#include <modules/tcp_tunnel/vm_tcp_tunnel.h>
#include <platform/vp_allocator.h>
#include <util/vu_string.h>

#include <velto_device.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velto_test {

// Adds a service; with a callback, its stream listener joins the device's
// stream manager. The module frees what is left of it when the device stops.
inline vm_tcp_tunnel_service* addTcpTunnelService(VeltoDevice* device, const std::string& id,
                                                  const std::string& type, const vp_ip_address& address,
                                                  uint16_t port, uint32_t streamPort,
                                                  vc_stream_listener_callback callback = nullptr,
                                                  void* userData = nullptr,
                                                  const std::vector<std::pair<std::string, std::string>>& metadata = {})
{
    auto* service = static_cast<vm_tcp_tunnel_service*>(vp_calloc(1, sizeof(vm_tcp_tunnel_service)));
    vu_llist_node_init(&service->servicesNode);
    vu_llist_init(&service->connections);
    vu_string_map_init(&service->metadata, vp_get_allocator());
    for (const auto& [key, value] : metadata) {
        vu_string_map_insert(&service->metadata, key.c_str(), value.c_str());
    }
    service->address = address;
    service->port = port;
    service->streamPort = streamPort;
    service->id = vu_strdup(id.c_str(), vp_get_allocator());
    service->type = vu_strdup(type.c_str(), vp_get_allocator());
    vu_llist_node_init(&service->streamListener.node);
    service->streamListener.port = streamPort;
    service->streamListener.cb = callback;
    service->streamListener.userData = userData;
    velto_device_lock(device);
    if (callback != nullptr) {
        vu_llist_append(&device->core.streamManager.listeners, &service->streamListener.node,
                        &service->streamListener);
    }
    vu_llist_append(&device->tcpTunnels.services, &service->servicesNode, service);
    velto_device_unlock(device);
    return service;
}

// Takes the service out and frees it, unless the device already did.
inline void removeTcpTunnelService(VeltoDevice* device, vm_tcp_tunnel_service* service)
{
    velto_device_lock(device);
    if (device->tcpTunnels.core != nullptr && vu_llist_node_in_list(&service->servicesNode)) {
        vm_tcp_tunnel_service_remove(service);
    }
    velto_device_unlock(device);
}

}  // namespace velto_test
