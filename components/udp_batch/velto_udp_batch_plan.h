#pragma once
// How a batch of UDP datagrams is cut into the messages of one sendmmsg: a
// run of datagrams of one size to one peer, of which only the last may be
// shorter, travels as one message with UDP_SEGMENT, which the kernel cuts
// back into those datagrams; every other datagram is a message of its own.
// The client library's sockets and the device's use the same rule; each then
// falls back to a message per datagram, and to one sendmsg per datagram,
// where its kernel refuses segmentation or has no sendmmsg.

#include <cstddef>

// Largest segment: a 1500-byte path takes it whole behind IPv6 and UDP
// headers, so that segmentation never meets a smaller MTU on the usual
// paths. Larger datagrams go as messages of their own.
#define VELTO_UDP_BATCH_SEGMENT_MAX 1452u
// Segments of one message at most (the kernel's limit), and its bytes at
// most: the whole train must fit the length field of one UDP datagram.
#define VELTO_UDP_BATCH_SEGMENTS_MAX 64u
#define VELTO_UDP_BATCH_TRAIN_BYTES_MAX 60000u

// One message being laid out, from its first datagram on.
struct velto_udp_batch_run {
    size_t segmentSize;  // the first datagram's length
    size_t count;        // datagrams in the message
    size_t bytes;
    bool closed;  // nothing more joins
};

// Starts a message with its first datagram; one that cannot lead a train
// (empty, or longer than a segment) closes it at once.
void velto_udp_batch_run_start(struct velto_udp_batch_run* run, size_t length);
// Whether the next datagram of the batch joins the message; samePeer says
// whether it goes where the first one goes. A shorter datagram joins as the
// last one.
bool velto_udp_batch_run_add(struct velto_udp_batch_run* run, size_t length, bool samePeer);
