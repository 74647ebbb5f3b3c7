/*
 * Keeps the state of a device's UDP tunnel module: its services, its per-type flow limits and the
 * settings for fragment size, datagram size and idle time. Init sets the defaults and starts
 * listening for connection events, and a non-null core marks the module as initialised from then
 * until deinit. Adding the first service also registers the module's resources. When a connection
 * closes, its flows are closed and then its own record is removed; deinit does the same for
 * everything at once and frees the services.
 */
#include "vm_udp_tunnel.h"

#include "vm_udp_tunnel_connections.h"
#include "vm_udp_tunnel_flow.h"
#include "vm_udp_tunnel_reports.h"
#include "vm_udp_tunnel_resources.h"

#include <core/vc_events.h>
#include <platform/vp_allocator.h>

#include <string.h>

static void connection_event(uint64_t connectionRef, uint32_t event, void* userData)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData;
    if (event != VC_CONNECTION_EVENT_CLOSED) {
        return;
    }
    // Flows are matched by connection reference, as one connection can own several, and are closed
    // before the connection's record goes away.
    VU_LLIST_FOREACH(struct vm_udp_tunnel_flow, flow, &module->flows) {
        if (flow->connectionRef == connectionRef) {
            vm_udp_tunnel_flow_close(flow, "the connection was closed");
        }
    }
    vm_udp_tunnel_connection_remove(module, connectionRef);
}

// Reads core before the memset, so the struct must be zeroed before its first init. Settings made
// earlier are lost, since the memset and the defaults overwrite them.
vc_error vm_udp_tunnels_init(struct vm_udp_tunnels* module, struct vc_device* core)
{
    if (module->core != nullptr) {
        return VC_EC_RESOURCE_EXISTS;
    }
    memset(module, 0, sizeof(*module));
    vu_llist_init(&module->services);
    vu_llist_init(&module->connections);
    vu_llist_init(&module->flows);
    // The flow limits share init and lookup with the plain string map, but insert, erase and
    // deinit must be the int variants because the values are ints.
    vu_string_map_init(&module->flowLimits, vp_get_allocator());
    module->maxFlows = VM_UDP_TUNNEL_MAX_FLOWS;
    module->maxDatagramSize = VM_UDP_TUNNEL_DEFAULT_MAX_DATAGRAM_SIZE;
    module->fragmentThreshold = VM_UDP_TUNNEL_DEFAULT_FRAGMENT_THRESHOLD;
    module->idleTimeout = VM_UDP_TUNNEL_DEFAULT_IDLE_TIMEOUT_MS;
    module->serviceCounter = 1;
    module->core = core;
    vu_llist_node_init(&module->connectionEvents.eventListenersNode);
    vc_device_add_connection_events_listener(core, &module->connectionEvents, &connection_event, module);
    return VC_EC_OK;
}

// Also frees half-built services from vm_udp_tunnel_add_service, whose id or type may be null. A
// service that is in the list must be unlinked first, since the list node lives inside the freed
// memory.
static void service_free(struct vm_udp_tunnel_service* service)
{
    vu_string_map_deinit(&service->metadata);
    vp_free(service->id);
    vp_free(service->type);
    vp_free(service);
}

// Does nothing if the module was never initialised or is already torn down. Resources and the
// event listener go first, then flows, services and connections.
void vm_udp_tunnels_deinit(struct vm_udp_tunnels* module)
{
    if (module->core == nullptr) {
        return;
    }
    vm_udp_tunnel_resources_free(module);
    vc_device_remove_events_listener(&module->connectionEvents);
    VU_LLIST_FOREACH(struct vm_udp_tunnel_flow, flow, &module->flows) {
        vm_udp_tunnel_flow_close(flow, "the connection was closed");
    }
    VU_LLIST_FOREACH(struct vm_udp_tunnel_service, service, &module->services) {
        vu_llist_erase_node(&service->node);
        service_free(service);
    }
    vm_udp_tunnel_connections_clear(module);
    vp_free(module->readBuffer);
    module->readBuffer = nullptr;
    vu_string_int_map_deinit(&module->flowLimits);
    // One last line, with what the flows' ends dropped too, and none left waiting.
    vm_udp_tunnel_report_drops_now(module);
    // Cleared last, which makes a second deinit harmless and lets init accept the struct again.
    module->core = nullptr;
}

// Compares ids exactly, including case, and returns null for a null id. The service still belongs
// to the module, which frees it in deinit.
struct vm_udp_tunnel_service* vm_udp_tunnel_find_service(struct vm_udp_tunnels* module, const char* id)
{
    if (id == nullptr) {
        return nullptr;
    }
    VU_LLIST_FOREACH(struct vm_udp_tunnel_service, service, &module->services) {
        if (strcmp(service->id, id) == 0) {
            return service;
        }
    }
    return nullptr;
}

struct vm_udp_tunnel_service* vm_udp_tunnel_find_service_by_number(struct vm_udp_tunnels* module, uint64_t number)
{
    VU_LLIST_FOREACH(struct vm_udp_tunnel_service, service, &module->services) {
        if (service->serviceNumber == number) {
            return service;
        }
    }
    return nullptr;
}

// The caller must rule out null first, because strlen reads the id at once. An empty id or one
// like "a/b" is refused.
static bool valid_id(const char* id)
{
    size_t length = strlen(id);
    return length > 0 && length <= VM_UDP_TUNNEL_MAX_SERVICE_ID_LENGTH && strchr(id, '/') == nullptr;
}

vc_error vm_udp_tunnel_add_service(struct vm_udp_tunnels* module, const char* id, const char* type,
                                   const struct vp_ip_address* address, uint16_t port)
{
    if (module->core == nullptr) {
        return VC_EC_INVALID_STATE;
    }
    if (id == nullptr || type == nullptr || address == nullptr || !valid_id(id)) {
        return VC_EC_INVALID_ARGUMENT;
    }
    if (vm_udp_tunnel_find_service(module, id) != nullptr) {
        return VC_EC_IN_USE;
    }
    struct vm_udp_tunnel_service* service =
        (struct vm_udp_tunnel_service*)vp_calloc(1, sizeof(struct vm_udp_tunnel_service));
    if (service == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    // The node and the metadata map are set up before the strings are copied, so service_free can
    // be used on the failure path below.
    vu_llist_node_init(&service->node);
    vu_string_map_init(&service->metadata, vp_get_allocator());
    service->module = module;
    service->address = *address;
    service->port = port;
    service->id = vu_strdup(id, vp_get_allocator());
    service->type = vu_strdup(type, vp_get_allocator());
    if (service->id == nullptr || service->type == nullptr) {
        service_free(service);
        return VC_EC_OUT_OF_MEMORY;
    }
    // An empty list means the resources are not registered yet, so this check must come before the
    // append. If registration fails the list stays empty and the next add tries again; nothing
    // after it can fail.
    if (vu_llist_empty(&module->services)) {
        vc_error ec = vm_udp_tunnel_resources_register(module);
        if (ec != VC_EC_OK) {
            service_free(service);
            return ec;
        }
    }
    // The counter starts at 1 and is raised before use, so the first service gets number 2. Failed
    // adds use up no number.
    service->serviceNumber = ++module->serviceCounter;
    vu_llist_append(&module->services, &service->node, service);
    return VC_EC_OK;
}

vc_error vm_udp_tunnel_add_service_metadata(struct vm_udp_tunnels* module, const char* serviceId, const char* key,
                                            const char* value)
{
    struct vm_udp_tunnel_service* service = vm_udp_tunnel_find_service(module, serviceId);
    if (service == nullptr) {
        return VC_EC_NOT_FOUND;
    }
    if (key == nullptr || value == nullptr) {
        return VC_EC_INVALID_ARGUMENT;
    }
    struct vu_llist_iterator it = vu_string_map_get(&service->metadata, key);
    if (vu_llist_is_end(&it)) {
        it = vu_string_map_insert(&service->metadata, key, value);
        return vu_llist_is_end(&it) ? VC_EC_OUT_OF_MEMORY : VC_EC_OK;
    }
    // The new value is copied before the old one is freed, so running out of memory leaves the
    // existing entry intact.
    char* copy = vu_strdup(value, vp_get_allocator());
    if (copy == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    struct vu_string_map_item* item = (struct vu_string_map_item*)vu_llist_get_item(&it);
    vp_free(item->value);
    item->value = copy;
    return VC_EC_OK;
}

vc_error vm_udp_tunnel_limit_flows_by_type(struct vm_udp_tunnels* module, const char* type, uint64_t limit)
{
    if (type == nullptr) {
        return VC_EC_INVALID_ARGUMENT;
    }
    // Limits are stored as int, so 2147483647 is the largest one kept. From 2147483648 up, the
    // entry is erased and the type has no limit of its own; 0 is stored like other limits.
    if (limit >= (1ull << 31)) {
        vu_string_int_map_erase(&module->flowLimits, type);
        return VC_EC_OK;
    }
    struct vu_llist_iterator it = vu_string_map_get(&module->flowLimits, type);
    if (vu_llist_is_end(&it)) {
        it = vu_string_int_map_insert(&module->flowLimits, type, (int)limit);
        return vu_llist_is_end(&it) ? VC_EC_OUT_OF_MEMORY : VC_EC_OK;
    }
    ((struct vu_string_int_map_item*)vu_llist_get_item(&it))->value = (int)limit;
    return VC_EC_OK;
}

vc_error vm_udp_tunnel_set_fragment_threshold(struct vm_udp_tunnels* module, uint32_t threshold)
{
    if (threshold < 1 || threshold > VM_UDP_TUNNEL_MAX_FRAGMENT_THRESHOLD) {
        return VC_EC_INVALID_ARGUMENT;
    }
    if (module->core == nullptr) {
        return VC_EC_INVALID_STATE;
    }
    // A tunnel datagram of threshold + 1 bytes goes into a connection datagram
    // of threshold + 12, and that must fit a communication buffer with its DTLS
    // record, or it would be refused on every send.
    struct vp_platform* pl = module->core->pl;
    // Allocated just to learn how large a communication buffer is on this platform, then given
    // straight back.
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    if (buffer == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    uint16_t size = vp_communication_buffer_size(pl, buffer);
    vp_communication_buffer_free(pl, buffer);
    const uint32_t reserved = VC_DATAGRAM_BUFFER_OVERHEAD + VM_UDP_TUNNEL_DATAGRAM_OVERHEAD;
    // The comparison keeps the unsigned subtraction from wrapping to a huge value. When the
    // overhead fills the buffer, largest is 0 and every threshold is refused, as the lowest
    // allowed is 1.
    uint32_t largest = size > reserved ? size - reserved : 0;
    if (largest > VM_UDP_TUNNEL_MAX_FRAGMENT_THRESHOLD) {
        largest = VM_UDP_TUNNEL_MAX_FRAGMENT_THRESHOLD;
    }
    if (threshold > largest) {
        return VC_EC_INVALID_ARGUMENT;
    }
    module->fragmentThreshold = threshold;
    return VC_EC_OK;
}

// Takes seconds, from 1 to one day, and stores milliseconds: 30 becomes 30000. The upper bound
// gives 86400000, which fits in 32 bits.
vc_error vm_udp_tunnel_set_idle_timeout(struct vm_udp_tunnels* module, uint32_t seconds)
{
    if (seconds < 1 || seconds > 86400) {
        return VC_EC_INVALID_ARGUMENT;
    }
    module->idleTimeout = seconds * 1000;
    return VC_EC_OK;
}

// Zero and sizes above the UDP payload maximum are refused, and the previous setting then stays in
// force.
vc_error vm_udp_tunnel_set_max_datagram_size(struct vm_udp_tunnels* module, uint32_t size)
{
    if (size < 1 || size > VM_UDP_TUNNEL_MAX_UDP_PAYLOAD) {
        return VC_EC_INVALID_ARGUMENT;
    }
    module->maxDatagramSize = size;
    return VC_EC_OK;
}
