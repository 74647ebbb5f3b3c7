// Hands the configured UDP services and the flow settings to the device's
// UDP tunnel module.
#include "tunnel_device.h"

#include <stdio.h>

// Returns the runtime's static text for the code, so callers print it and free nothing.
static const char* message(VeltoDeviceError ec)
{
    return velto_device_error_get_message(ec);
}

// Stops at the first refusal and returns false without undoing anything: services and settings
// accepted before it stay in the device. Calling again on the same device would therefore fail
// with VELTO_DEVICE_IN_USE at the first service already added. The settings reach only flows
// created afterwards.
bool tunnel_device_add_udp_tunnel_services(struct tunnel_device* program, const struct tunnel_device_options* options)
{
    VeltoDevice* device = program->device;
    VU_LLIST_FOREACH(struct udp_tunnel_service, service, &program->services)
    {
        VeltoDeviceError ec =
            velto_device_udp_tunnel_add_service(device, service->id, service->type, service->host, service->port);
        if (ec != VELTO_DEVICE_OK) {
            printf("Cannot add udp tunnel service id: %s, type: %s, host: %s, port: %d. %s. One reason could be if "
                   "'%s' is not an ipv4 address or the id is used by another service.\r\n",
                   service->id, service->type, service->host, service->port, message(ec), service->host);
            return false;
        }
        // Metadata is attached by service id, so it must follow the add; an id the device does not
        // know is refused.
        for (struct vu_llist_iterator it = vu_string_map_begin(&service->metadata); !vu_string_map_is_end(&it);
             vu_string_map_next(&it)) {
            if (velto_device_udp_tunnel_add_service_metadata(device, service->id, vu_string_map_key(&it),
                                                             vu_string_map_value(&it)) != VELTO_DEVICE_OK) {
                printf("Cannot add udp tunnel service meta data\r\n");
                return false;
            }
        }
    }
    // Limits are passed on as they are, so a 0 here reaches the runtime, unlike a 0 in the
    // settings below.
    for (size_t i = 0; i < options->flowLimitCount; i++) {
        const struct tunnel_device_flow_limit* limit = &options->flowLimits[i];
        VeltoDeviceError ec = velto_device_udp_tunnel_limit_flows_by_type(device, limit->type, limit->limit);
        if (ec != VELTO_DEVICE_OK) {
            printf("Cannot limit the udp tunnel flows of type %s. %s\r\n", limit->type, message(ec));
            return false;
        }
    }
    // A setting of 0 skips the call and keeps the runtime's own value; ec is then neither assigned
    // nor read. An idleTimeout of 90000 is passed on, exceeds the 86400 maximum and ends in false.
    VeltoDeviceError ec;
    if (options->idleTimeout != 0 &&
        (ec = velto_device_udp_tunnel_set_idle_timeout(device, options->idleTimeout)) != VELTO_DEVICE_OK) {
        printf("Cannot set the udp tunnel idle timeout. %s\r\n", message(ec));
        return false;
    }
    if (options->maxDatagramSize != 0 &&
        (ec = velto_device_udp_tunnel_set_max_datagram_size(device, options->maxDatagramSize)) != VELTO_DEVICE_OK) {
        printf("Cannot set the udp tunnel MaxDatagramSize. %s\r\n", message(ec));
        return false;
    }
    if (options->fragmentThreshold != 0 &&
        (ec = velto_device_udp_tunnel_set_fragment_threshold(device, options->fragmentThreshold)) !=
            VELTO_DEVICE_OK) {
        printf("Cannot set the udp tunnel fragment threshold. %s\r\n", message(ec));
        return false;
    }
    return true;
}
