#pragma once
// Counts of the datagrams the device dropped, by where and why, for the whole
// process: one relaxed atomic add per drop, so the data path can afford them.
// Benchmarks and tests read them and look at differences; the UDP tunnel
// module logs them (vm_udp_tunnel.h).

#include <stddef.h>
#include <stdint.h>

enum vu_drop_reason {
    // A socket's datagram that the kernel refused for want of room, after the
    // platform had taken it (sends held to the end of a turn).
    VU_DROP_UDP_SEND_REFUSED = 0,
    // A socket's datagram that the kernel refused for another reason.
    VU_DROP_UDP_SEND_FAILED,
    // Towards a service: its socket refused it and the flow's queue was full.
    VU_DROP_TO_SERVICE_QUEUE_FULL,
    // Towards a service: no memory for a copy of it.
    VU_DROP_TO_SERVICE_NO_MEMORY,
    // A datagram that arrived for a flow that does not exist: a connection
    // datagram on a port without a flow (closed, replaced, or never made).
    // The client library counts the same under the same name; a flow that
    // could not be made is "flow refused" there, and drops nothing here.
    VU_DROP_NO_FLOW,
    // From a service: above the flow's largest datagram.
    VU_DROP_FROM_SERVICE_TOO_LARGE,
    // From a service: the connection did not take it.
    VU_DROP_TO_CLIENT_REFUSED,
    VU_DROP_REASON_COUNT
};

void vu_drops_count(enum vu_drop_reason reason, uint64_t n);
uint64_t vu_drops_read(enum vu_drop_reason reason);
uint64_t vu_drops_total(void);
// "to the service, queue full: 3, no flow: 1": the reasons counted so far,
// cut to the buffer; the length written.
size_t vu_drops_describe(char* buffer, size_t size);
