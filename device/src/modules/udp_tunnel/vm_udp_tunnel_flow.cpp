#include "vm_udp_tunnel_flow.h"

#include "vm_udp_tunnel_answer.h"
#include "vm_udp_tunnel_give_way.h"
#include "vm_udp_tunnel_messages.h"
#include "vm_udp_tunnel_no_flow.h"
#include "vm_udp_tunnel_reports.h"

#include <core/vc_client_connection.h>
#include <core/vc_connection.h>
#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_drops.h>
#include <util/vu_string.h>

#include <string.h>

static const char* LOG_MODULE = "udp_tunnel";

static uint32_t now_ms(struct vm_udp_tunnel_flow* flow)
{
    return vp_timestamp_now_ms(&flow->pl->timestamp);
}

static void flow_free(struct vp_ref* ref)
{
    struct vm_udp_tunnel_flow* flow =
        (struct vm_udp_tunnel_flow*)((uint8_t*)ref - offsetof(struct vm_udp_tunnel_flow, ref));
    if (flow->sock != nullptr) {
        vp_udp_destroy(&flow->pl->udp, flow->sock);
    }
    vu_byte_queue_clear(&flow->queue);
    vp_completion_event_deinit(&flow->bindCompletion);
    vp_completion_event_deinit(&flow->recvCompletion);
    vp_completion_event_deinit(&flow->sendCompletion);
    vp_event_queue_destroy_event(&flow->pl->eq, flow->idleTimer);
    vp_event_queue_destroy_event(&flow->pl->eq, flow->resumeEvent);
    vm_udp_tunnel_sender_deinit(&flow->sender);
    vm_udp_tunnel_reassembly_clear(&flow->reassembly);
    vp_free(flow->serviceType);
    vp_free(flow);
}

uint16_t vm_udp_tunnel_flow_error_code(vc_error ec)
{
    if (ec == VC_EC_UDP_SOCKET_CREATION_ERROR || ec == VC_EC_OUT_OF_CONNECTIONS || ec == VC_EC_ADDRESS_IN_USE) {
        return 429;
    }
    return 500;
}

// Idle timer and reassembly expiry share one timer: it fires at the earlier
// of the two deadlines. Stamps wrap, so only their differences are compared.
// Activity only moves the idle deadline later, so a timer already armed for an
// earlier deadline stays: when it fires it finds the flow busy and re-arms,
// which spares a timer posting per datagram.
static void arm_idle_timer(struct vm_udp_tunnel_flow* flow)
{
    uint32_t now = now_ms(flow);
    uint32_t deadline = flow->lastActivity + flow->idleTimeout;
    uint32_t expiry = 0;
    if (vm_udp_tunnel_reassembly_next_expiry(&flow->reassembly, &expiry) && (int32_t)(expiry - deadline) < 0) {
        deadline = expiry;
    }
    if (flow->timerArmed && (int32_t)(deadline - flow->timerDue) >= 0) {
        return;
    }
    flow->timerArmed = 1;
    flow->timerDue = deadline;
    int32_t delay = (int32_t)(deadline - now);
    vp_event_queue_post_timed(&flow->pl->eq, flow->idleTimer, delay > 0 ? (uint32_t)delay : 0);
}

static void idle_timer_fired(void* userData)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)userData;
    flow->timerArmed = 0;
    if (flow->state != VM_UDP_TUNNEL_FLOW_OPEN) {
        return;
    }
    uint32_t now = now_ms(flow);
    vm_udp_tunnel_reassembly_expire(&flow->reassembly, now);
    if ((int32_t)(now - flow->lastActivity) >= (int32_t)flow->idleTimeout) {
        vm_udp_tunnel_flow_close(flow, "idle timeout");
        return;
    }
    arm_idle_timer(flow);
}

// Toward the service: what the socket takes is sent at once, or held by the
// platform for its turn; only what it has no room for waits here, in order,
// until the socket is writable again. On a platform without try-sends the
// queue is sent one payload at a time, each with a completion.

static bool queue_full_for(const struct vm_udp_tunnel_flow* flow, size_t length)
{
    return !vu_byte_queue_empty(&flow->queue) && (flow->queue.count >= VM_UDP_TUNNEL_FLOW_QUEUE_LIMIT ||
                                                   flow->queue.bytes + length > VM_UDP_TUNNEL_FLOW_QUEUE_BYTES);
}

// Copies the payload in behind the queue or, with `front`, ahead of it; false
// (counted) when there is no memory for it.
static bool queue_push(struct vm_udp_tunnel_flow* flow, bool front, const uint8_t* payload, size_t length)
{
    if (vu_byte_queue_push(&flow->queue, front, payload, length) == nullptr) {
        vu_drops_count(VU_DROP_TO_SERVICE_NO_MEMORY, 1);
        return false;
    }
    return true;
}

static void count_queue_full(struct vm_udp_tunnel_flow* flow)
{
    vu_drops_count(VU_DROP_TO_SERVICE_QUEUE_FULL, 1);
    vm_udp_tunnel_report_drops(flow->module);
}

static void wait_until_writable(struct vm_udp_tunnel_flow* flow)
{
    if (!flow->sendWaiting) {
        flow->sendWaiting = 1;
        vp_udp_async_send_wait(&flow->pl->udp, flow->sock, &flow->sendCompletion);
    }
}

// Sends from the head while the socket takes them. A send that fails for a
// reason other than room is not examined, as a datagram on the wire is not.
static void send_queued(struct vm_udp_tunnel_flow* flow)
{
    while (!vu_byte_queue_empty(&flow->queue) && !flow->sendWaiting) {
        struct vu_byte_queue_entry* head = flow->queue.head;
        const uint8_t* payload = vu_byte_queue_data(&flow->queue, head);
        if (flow->sendsWithCompletion) {
            // The head stays until its completion.
            flow->sendWaiting = 1;
            vp_udp_async_send_to(&flow->pl->udp, flow->sock, &flow->serviceEndpoint, payload, (uint16_t)head->length,
                                 &flow->sendCompletion);
            return;
        }
        vc_error ec =
            vp_udp_try_send_to(&flow->pl->udp, flow->sock, &flow->serviceEndpoint, payload, (uint16_t)head->length);
        if (ec == VC_EC_NOT_SUPPORTED) {
            flow->sendsWithCompletion = 1;
            continue;
        }
        if (ec == VC_EC_AGAIN) {
            wait_until_writable(flow);
            return;
        }
        // Taken, held for the platform's turn or failed. The entry is still
        // the head: a try-send that did not answer "again" gave nothing back.
        vu_byte_queue_pop_front(&flow->queue);
    }
}

static void service_writable(vc_error ec, void* userData)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)userData;
    flow->sendWaiting = 0;
    if (flow->state != VM_UDP_TUNNEL_FLOW_OPEN) {
        return;
    }
    if (flow->sendsWithCompletion) {
        vu_byte_queue_pop_front(&flow->queue);  // sent
    } else if (ec != VC_EC_OK) {
        // Nothing will tell when the socket takes them.
        vu_drops_count(VU_DROP_TO_SERVICE_QUEUE_FULL, flow->queue.count);
        vu_byte_queue_clear(&flow->queue);
        return;
    }
    send_queued(flow);
}

// A payload the platform held for the socket's turn and the socket then had
// no room for. The newest comes back first, so each goes in front; with the
// queue full the newest queued one makes room, as the queue keeps the oldest.
static void given_back(void* owner, const uint8_t* payload, uint16_t length)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)owner;
    if (flow->state != VM_UDP_TUNNEL_FLOW_OPEN) {
        vu_drops_count(VU_DROP_TO_SERVICE_QUEUE_FULL, 1);
        return;
    }
    while (queue_full_for(flow, length)) {
        vu_byte_queue_pop_back(&flow->queue);
        count_queue_full(flow);
    }
    if (queue_push(flow, true, payload, length)) {
        wait_until_writable(flow);
    }
}

static void to_service(const uint8_t* payload, size_t length, void* userData)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)userData;
    // Behind queued payloads a new one waits its turn, so that order is kept.
    if (vu_byte_queue_empty(&flow->queue) && !flow->sendsWithCompletion) {
        vc_error ec = vp_udp_try_send_to(&flow->pl->udp, flow->sock, &flow->serviceEndpoint, payload,
                                         (uint16_t)length);
        if (ec == VC_EC_NOT_SUPPORTED) {
            flow->sendsWithCompletion = 1;
        } else if (ec != VC_EC_AGAIN) {
            return;
        }
    }
    if (queue_full_for(flow, length)) {
        count_queue_full(flow);
        return;
    }
    if (!queue_push(flow, false, payload, length)) {
        return;
    }
    if (flow->sendsWithCompletion) {
        send_queued(flow);
    } else {
        wait_until_writable(flow);
    }
}

static void from_client(const uint8_t* payload, size_t length, void* userData)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)userData;
    if (flow->state != VM_UDP_TUNNEL_FLOW_OPEN) {
        return;
    }
    uint32_t now = now_ms(flow);
    flow->lastActivity = now;
    vm_udp_tunnel_reassembly_handle(&flow->reassembly, payload, length, now, &to_service, flow);
    arm_idle_timer(flow);
}

// From the service. Every way into reading holds a reference to the flow
// (a completion holds its owner's), since handing a datagram on may close
// the connection and with it the flow.

static void from_service(struct vm_udp_tunnel_flow* flow, const struct vp_udp_endpoint* source, const uint8_t* data,
                         size_t length)
{
    if (!vp_udp_endpoint_is_equal(source, &flow->serviceEndpoint)) {
        return;
    }
    struct vm_udp_tunnels* module = flow->module;
    if (length > flow->largest) {
        vu_drops_count(VU_DROP_FROM_SERVICE_TOO_LARGE, 1);
        vm_udp_tunnel_warn_too_large(module, flow->service->id, length, flow->largest,
                                     flow->largest == flow->maxDatagramSize);
        vm_udp_tunnel_report_drops(module);
        return;
    }
    enum vm_udp_tunnel_send_result result = vm_udp_tunnel_sender_send(&flow->sender, data, length);
    if (result == VM_UDP_TUNNEL_SEND_DROPPED) {
        vu_drops_count(VU_DROP_TO_CLIENT_REFUSED, 1);
        vm_udp_tunnel_report_drops(module);
    }
    if (result == VM_UDP_TUNNEL_SEND_CARRIED || result == VM_UDP_TUNNEL_SEND_CARRIED_IDS_USED_UP) {
        flow->lastActivity = now_ms(flow);
    }
    if (result == VM_UDP_TUNNEL_SEND_IDS_USED_UP || result == VM_UDP_TUNNEL_SEND_CARRIED_IDS_USED_UP) {
        VP_LOG_INFO(LOG_MODULE, "The datagramIds of the connection are used up, closing it");
        // The connection's close may close this flow before it returns; the
        // reference the caller holds keeps its memory until reading ends.
        vc_client_connection_close(flow->clientConnection);
    }
}

static void read_from_service(struct vm_udp_tunnel_flow* flow)
{
    // A bounded number of reads, so that one busy flow cannot starve the queue.
    for (int i = 0; i < VM_UDP_TUNNEL_FLOW_READS_PER_WAKE && flow->state == VM_UDP_TUNNEL_FLOW_OPEN; i++) {
        if (!vm_udp_tunnel_sender_ready(&flow->sender)) {
            // The socket keeps the rest until the connection can take one more.
            flow->readsWaiting = 1;
            vc_datagram_wait_for_slot(flow->sender.datagram, &flow->slotWaiter);
            return;
        }
        struct vp_udp_endpoint source;
        size_t length = 0;
        uint8_t* buffer = flow->module->readBuffer;
        vc_error read = vp_udp_recv_from(&flow->pl->udp, flow->sock, &source, buffer, VM_UDP_TUNNEL_READ_BUFFER_SIZE,
                                         &length);
        if (read == VC_EC_AGAIN) {
            break;
        }
        if (read != VC_EC_OK) {
            VP_LOG_TRACE(LOG_MODULE, "A read from the udp tunnel service socket failed, the packet is lost");
            continue;
        }
        from_service(flow, &source, buffer, length);
    }
    if (flow->state == VM_UDP_TUNNEL_FLOW_OPEN) {
        vp_udp_async_recv_wait(&flow->pl->udp, flow->sock, &flow->recvCompletion);
    }
}

static void service_readable(vc_error ec, void* userData)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)userData;
    if (flow->state != VM_UDP_TUNNEL_FLOW_OPEN) {
        return;  // the socket was destroyed with the flow
    }
    if (ec != VC_EC_OK) {
        vm_udp_tunnel_flow_close(flow, "socket error");
        return;
    }
    read_from_service(flow);
}

// A send slot freed up: reading goes on in a turn of its own, not inside the
// completion that freed the slot.
static void slot_freed(void* userData)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)userData;
    vp_event_queue_post(&flow->pl->eq, flow->resumeEvent);
}

static void resume_reading(void* userData)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)userData;
    if (flow->state != VM_UDP_TUNNEL_FLOW_OPEN || !flow->readsWaiting) {
        return;
    }
    flow->readsWaiting = 0;
    // An event holds no reference of its own.
    vp_ref_take(&flow->ref);
    read_from_service(flow);
    vp_ref_drop(&flow->ref);
}

// Creation.

struct flow_answer {
    uint64_t port;
    uint64_t maxDatagramSize;
    uint64_t idleTimeoutSeconds;
};

static size_t encode_flow_answer(void* context, uint8_t* buffer, size_t capacity)
{
    struct flow_answer* a = (struct flow_answer*)context;
    return vm_udp_tunnel_encode_flow_answer(a->port, a->maxDatagramSize, a->idleTimeoutSeconds, buffer, capacity);
}

static vc_error join_connection(struct vm_udp_tunnel_flow* flow)
{
    uint16_t localPort = vp_udp_get_local_port(&flow->pl->udp, flow->sock);
    // Datagrams from the service are recognised by their source; a flow socket
    // on a service's own port would see its own traffic as the service's.
    VU_LLIST_FOREACH(struct vm_udp_tunnel_service, service, &flow->module->services) {
        if (service->port == localPort) {
            return VC_EC_ADDRESS_IN_USE;
        }
    }
    if (flow->service->port == localPort) {
        return VC_EC_ADDRESS_IN_USE;
    }
    struct vc_datagram* datagram = &flow->clientConnection->datagram;
    vc_error ec = vc_datagram_add_receiver(datagram, &flow->receiver, &from_client, flow);
    if (ec != VC_EC_OK) {
        return ec;
    }
    vc_datagram_set_unclaimed_handler(datagram, &vm_udp_tunnel_unclaimed_datagram, flow->module);
    flow->connectionRecord->datagram = datagram;
    ec = vm_udp_tunnel_sender_init(&flow->sender, datagram, flow->receiver.port,
                                   &flow->connectionRecord->nextDatagramId, flow->requestedMaxDatagramSize,
                                   flow->fragmentThreshold);
    if (ec != VC_EC_OK) {
        return ec;
    }
    vc_datagram_raise_max_size(datagram, (uint64_t)flow->fragmentThreshold + VM_UDP_TUNNEL_DATAGRAM_OVERHEAD);
    return VC_EC_OK;
}

static void flow_bound(vc_error ec, void* userData)
{
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)userData;
    if (flow->state != VM_UDP_TUNNEL_FLOW_CREATING) {
        return;
    }
    struct vc_coap_server_request* request = flow->pendingRequest;
    flow->pendingRequest = nullptr;
    if (ec == VC_EC_OK) {
        ec = join_connection(flow);
    }
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Could not create a udp tunnel flow: %s", vc_error_message(ec));
        vm_udp_tunnel_answer_error(request, vm_udp_tunnel_flow_error_code(ec));
        vm_udp_tunnel_flow_close(flow, "failed");
        return;
    }
    struct flow_answer answer = {flow->receiver.port, flow->maxDatagramSize, flow->idleTimeout / 1000};
    if (!vm_udp_tunnel_answer_cbor(request, 201, &encode_flow_answer, &answer)) {
        VP_LOG_ERROR(LOG_MODULE, "Could not answer a udp tunnel flow creation");
        vm_udp_tunnel_flow_close(flow, "failed");
        return;
    }
    flow->state = VM_UDP_TUNNEL_FLOW_OPEN;
    VP_LOG_INFO(LOG_MODULE, "Udp tunnel flow created, service: %s, port: %llu, connection: %llu", flow->service->id,
                (unsigned long long)flow->receiver.port, (unsigned long long)flow->connectionRef);
    flow->lastActivity = now_ms(flow);
    arm_idle_timer(flow);
    vp_udp_async_recv_wait(&flow->pl->udp, flow->sock, &flow->recvCompletion);
}

static size_t count_flows_of_type(struct vm_udp_tunnels* module, const char* type)
{
    size_t n = 0;
    VU_LLIST_FOREACH(struct vm_udp_tunnel_flow, flow, &module->flows) {
        n += strcmp(flow->serviceType, type) == 0 ? 1 : 0;
    }
    return n;
}

static vc_error flow_setup(struct vm_udp_tunnel_flow* flow)
{
    struct vp_platform* pl = flow->pl;
    flow->serviceType = vu_strdup(flow->service->type, vp_get_allocator());
    if (flow->serviceType == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    vc_error ec = vp_completion_event_init(&pl->eq, &flow->bindCompletion, &flow_bound, flow, &flow->ref);
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &flow->recvCompletion, &service_readable, flow, &flow->ref);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &flow->sendCompletion, &service_writable, flow, &flow->ref);
    }
    if (ec == VC_EC_OK) {
        ec = vp_event_queue_create_event(&pl->eq, &idle_timer_fired, flow, &flow->idleTimer);
    }
    if (ec == VC_EC_OK) {
        ec = vp_event_queue_create_event(&pl->eq, &resume_reading, flow, &flow->resumeEvent);
    }
    if (ec == VC_EC_OK) {
        ec = vp_udp_create(&pl->udp, &flow->sock);
        if (ec != VC_EC_OK) {
            flow->sock = nullptr;
        } else {
            vp_udp_set_give_back(&pl->udp, flow->sock, &given_back, flow);
        }
    }
    return ec;
}

vc_error vm_udp_tunnel_create_flow(struct vm_udp_tunnels* module, struct vm_udp_tunnel_service* service,
                                   uint64_t connectionRef, uint32_t requestedSize,
                                   struct vc_coap_server_request* request)
{
    struct vc_connection* connection = vc_device_connection_from_ref(module->core, connectionRef);
    if (connection == nullptr || connection->clientConnection == nullptr) {
        return VC_EC_INVALID_CONNECTION;
    }
    // A type's limit is its own: it refuses rather than replaces.
    struct vu_llist_iterator limit = vu_string_map_get(&module->flowLimits, service->type);
    if (!vu_llist_is_end(&limit) &&
        count_flows_of_type(module, service->type) >= (size_t)vu_string_int_map_value(&limit)) {
        return VC_EC_OUT_OF_CONNECTIONS;
    }
    struct vm_udp_tunnel_connection* record = vm_udp_tunnel_connection_record(module, connectionRef);
    if (record == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    // Who the connection is may have changed since its last flow (a pairing).
    uint8_t key[32];
    bool hasKey = vc_connection_get_client_fingerprint(connection, key);
    if (vm_udp_tunnel_connection_set_owner(module, record, connection->user, hasKey ? key : nullptr) != VC_EC_OK) {
        return VC_EC_OUT_OF_MEMORY;
    }
    struct vp_platform* pl = module->core->pl;
    if (module->readBuffer == nullptr) {
        module->readBuffer = (uint8_t*)vp_calloc(1, VM_UDP_TUNNEL_READ_BUFFER_SIZE);
        if (module->readBuffer == nullptr) {
            return VC_EC_OUT_OF_MEMORY;
        }
    }
    if (vu_llist_size(&module->flows) >= module->maxFlows) {
        struct vm_udp_tunnel_flow* replaced =
            vm_udp_tunnel_flow_to_replace(module, record->owner, vp_timestamp_now_ms(&pl->timestamp));
        if (replaced == nullptr) {
            return VC_EC_OUT_OF_CONNECTIONS;
        }
        vm_udp_tunnel_flow_close(replaced, "replaced by a new flow");
    }
    struct vm_udp_tunnel_flow* flow = (struct vm_udp_tunnel_flow*)vp_calloc(1, sizeof(struct vm_udp_tunnel_flow));
    if (flow == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    vp_ref_init(&flow->ref, &pl->lifetime, &flow_free);
    vu_llist_node_init(&flow->node);
    vm_udp_tunnel_sender_reset(&flow->sender);
    vc_datagram_waiter_init(&flow->slotWaiter, &slot_freed, flow);
    flow->module = module;
    flow->pl = pl;
    flow->state = VM_UDP_TUNNEL_FLOW_CREATING;
    flow->service = service;
    flow->connectionRecord = record;
    flow->clientConnection = connection->clientConnection;
    flow->connectionRef = connectionRef;
    flow->serviceEndpoint.ip = service->address;
    flow->serviceEndpoint.port = service->port;
    flow->requestedMaxDatagramSize = requestedSize;
    flow->maxDatagramSize = module->maxDatagramSize;
    flow->fragmentThreshold = module->fragmentThreshold;
    flow->idleTimeout = module->idleTimeout;
    flow->largest = requestedSize < module->maxDatagramSize ? requestedSize : module->maxDatagramSize;
    struct velto_common_allocator allocator = {&vp_calloc, &vp_free};
    vm_udp_tunnel_reassembly_init(&flow->reassembly, module->maxDatagramSize, &allocator);
    vu_byte_queue_init(&flow->queue, 0, vp_get_allocator());
    vc_error ec = flow_setup(flow);
    if (ec != VC_EC_OK) {
        flow->state = VM_UDP_TUNNEL_FLOW_CLOSED;
        vp_ref_drop(&flow->ref);
        return ec;
    }
    flow->pendingRequest = request;
    vu_llist_append(&module->flows, &flow->node, flow);
    vp_udp_async_bind_port(&pl->udp, flow->sock, 0, &flow->bindCompletion);
    return VC_EC_OK;
}

void vm_udp_tunnel_flow_close(struct vm_udp_tunnel_flow* flow, const char* reason)
{
    if (flow->state == VM_UDP_TUNNEL_FLOW_CLOSED) {
        return;
    }
    if (flow->state == VM_UDP_TUNNEL_FLOW_OPEN) {
        VP_LOG_INFO(LOG_MODULE, "Udp tunnel flow closed, port: %llu, reason: %s",
                    (unsigned long long)flow->receiver.port, reason);
    }
    if (flow->pendingRequest != nullptr) {
        vm_udp_tunnel_answer_error(flow->pendingRequest, 503);
        flow->pendingRequest = nullptr;
    }
    flow->state = VM_UDP_TUNNEL_FLOW_CLOSED;
    vc_datagram_waiter_remove(&flow->slotWaiter);
    vm_udp_tunnel_sender_deinit(&flow->sender);
    vc_datagram_remove_receiver(&flow->receiver);
    if (vu_llist_node_in_list(&flow->node)) {
        vu_llist_erase_node(&flow->node);
    }
    vp_event_queue_cancel(&flow->pl->eq, flow->idleTimer);
    vp_event_queue_cancel(&flow->pl->eq, flow->resumeEvent);
    flow->timerArmed = 0;
    // A receive wait still pending completes with VC_EC_ABORTED, which the
    // closed flow ignores.
    if (flow->sock != nullptr) {
        vp_udp_destroy(&flow->pl->udp, flow->sock);
        flow->sock = nullptr;
    }
    flow->service = nullptr;
    flow->connectionRecord = nullptr;
    flow->clientConnection = nullptr;
    vm_udp_tunnel_reassembly_clear(&flow->reassembly);
    vp_ref_drop(&flow->ref);
}
