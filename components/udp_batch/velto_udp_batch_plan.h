#pragma once
// How a batch of UDP datagrams is cut into the messages of one sendmmsg: a
// run of datagrams of one size to one peer, of which only the last may be
// shorter, travels as one message with UDP_SEGMENT, which the kernel cuts
// back into those datagrams; every other datagram is a message of its own.
// The client library's sockets and the device's lay out their batches with
// this plan and only carry it out; each then falls back to a message per
// datagram, and to one sendmsg per datagram, where its kernel refuses
// segmentation or has no sendmmsg.

#include <stdbool.h>
#include <stddef.h>

// Largest segment: a 1500-byte path takes it whole behind IPv6 and UDP
// headers, so that segmentation never meets a smaller MTU on the usual
// paths. Larger datagrams go as messages of their own.
#define VELTO_UDP_BATCH_SEGMENT_MAX 1452u
// Segments of one message at most (the kernel's limit), and its bytes at
// most: the whole train must fit the length field of one UDP datagram.
#define VELTO_UDP_BATCH_SEGMENTS_MAX 64u
#define VELTO_UDP_BATCH_TRAIN_BYTES_MAX 60000u

// One datagram of a batch, as the plan sees it. The peer is its destination
// address: two datagrams go to one peer when these bytes are equal.
struct velto_udp_batch_datagram {
    size_t length;
    const void* peer;
    size_t peerLength;
};

// One message of the plan: the datagrams [first, first + count) of the
// batch. segmentSize is the UDP_SEGMENT size to send it with (the first
// datagram's length) when it carries more than one datagram, and 0 when it
// carries one and needs no segmentation.
struct velto_udp_batch_message {
    size_t first;
    size_t count;
    size_t segmentSize;
};

// Lays out the `count` datagrams in batch order into messages, which must
// have room for `count` (a message per datagram at most); returns how many
// it wrote. Without `segments` (the socket's kernel refused segmentation)
// every datagram is a message of its own.
size_t velto_udp_batch_plan(const struct velto_udp_batch_datagram* datagrams, size_t count, bool segments,
                            struct velto_udp_batch_message* messages);
