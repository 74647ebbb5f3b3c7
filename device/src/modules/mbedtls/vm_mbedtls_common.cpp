/*
 * Moves records between one mbedtls DTLS context and its owner's callbacks, for either role. A
 * datagram is parked in the link by vm_mbedtls_link_handle_datagram, pulled by mbedtls through
 * vm_mbedtls_link_recv while the role's step runs, and its application data leaves through
 * vm_mbedtls_link_read_records. Outgoing records wait in sendList for vm_mbedtls_link_write_next,
 * and vm_mbedtls_link_send gives encrypted ones to the owner's sender, one at a time. Destroying a
 * link fails its queued sends and stops the data and event handlers; its memory goes only with the
 * last reference.
 */
#include "vm_mbedtls_common.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <platform/vp_platform.h>

#include <mbedtls/sha256.h>

#include <string.h>

// Zero-terminated. mbedtls keeps the pointer to this list and to the ALPN list below instead of
// copying them, so both need static storage.
const int vm_mbedtls_cipher_suites[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CCM, 0};
const char* vm_mbedtls_alpn_protocols[] = {"v5", nullptr};
// Without a list the server takes the library's first curve the client also
// offers, P-521, at several times the cost of these two. The certificates are
// P-256, so a client without P-256 cannot complete a handshake either way.
// P-256 comes first: the server gives its ephemeral key the generator table
// of its own P-256 key, which makes that key far cheaper than an X25519 one.
const mbedtls_ecp_group_id vm_mbedtls_srv_key_exchange_groups[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519,
                                                                   MBEDTLS_ECP_DP_NONE};

static void timer_fired(void* data)
{
    struct vm_mbedtls_timer* timer = (struct vm_mbedtls_timer*)data;
    // Set before the callback runs, so that a handshake step made from it gets 2 from
    // vm_mbedtls_timer_get, the answer on which mbedtls retransmits.
    timer->finalExpired = 1;
    timer->callback(timer->userData);
}

vc_error vm_mbedtls_timer_init(struct vm_mbedtls_timer* timer, struct vp_platform* pl, void (*callback)(void*),
                               void* userData)
{
    memset(timer, 0, sizeof(*timer));
    timer->pl = pl;
    timer->callback = callback;
    timer->userData = userData;
    timer->finalExpired = 1;
    return vp_event_queue_create_event(&pl->eq, &timer_fired, timer, &timer->timerEvent);
}

void vm_mbedtls_timer_deinit(struct vm_mbedtls_timer* timer)
{
    if (timer->timerEvent != nullptr) {
        vp_event_queue_destroy_event(&timer->pl->eq, timer->timerEvent);
        timer->timerEvent = nullptr;
    }
}

// Clearing armed makes vm_mbedtls_timer_get answer -1 whatever finalExpired and the old
// intermediate stamp say.
void vm_mbedtls_timer_cancel(struct vm_mbedtls_timer* timer)
{
    if (timer->timerEvent != nullptr) {
        vp_event_queue_cancel(&timer->pl->eq, timer->timerEvent);
    }
    timer->armed = 0;
}

// A finalMs of 0 is mbedtls's way to cancel. Otherwise the two delays run from now: mbedtls passes
// a quarter of its timeout as the first, so a 1000 ms timeout arrives as 250 and 1000.
void vm_mbedtls_timer_set(void* data, uint32_t intermediateMs, uint32_t finalMs)
{
    struct vm_mbedtls_timer* timer = (struct vm_mbedtls_timer*)data;
    timer->finalExpired = 0;
    if (finalMs == 0) {
        vm_mbedtls_timer_cancel(timer);
        return;
    }
    timer->armed = 1;
    timer->intermediateStamp = vp_timestamp_future(&timer->pl->timestamp, intermediateMs);
    vp_event_queue_post_timed(&timer->pl->eq, timer->timerEvent, finalMs);
}

// Answers as mbedtls expects: -1 cancelled, 0 nothing passed, 1 intermediate delay passed, 2 final
// delay passed. With delays of 250 and 1000 it gives 0 at 100 ms and 1 at 300 ms. The 2 depends on
// timer_fired having run, not on the clock, so it is tested before the stamp.
int vm_mbedtls_timer_get(void* data)
{
    struct vm_mbedtls_timer* timer = (struct vm_mbedtls_timer*)data;
    if (!timer->armed) {
        return -1;
    }
    if (timer->finalExpired) {
        return 2;
    }
    if (vp_timestamp_passed(&timer->pl->timestamp, timer->intermediateStamp)) {
        return 1;
    }
    return 0;
}

static void complete_queued(struct vm_mbedtls_link* link, vc_error ec)
{
    VU_LLIST_FOREACH(struct vp_dtls_send_context, request, &link->sendList) {
        // Unlinked before it is resolved, so the list never holds a request whose owner has been
        // told it is finished.
        vu_llist_erase_node(&request->sendListNode);
        vp_completion_event_resolve(&request->ev, ec);
    }
}

static void free_record(struct vp_ref* ref)
{
    // The reference is a member of the link, so its offset is subtracted to get back to the link,
    // which is also the start of the allocation.
    struct vm_mbedtls_link* link = (struct vm_mbedtls_link*)((uint8_t*)ref - offsetof(struct vm_mbedtls_link, ref));
    // vm_mbedtls_link_destroy empties this list, so a request found here was queued after it, or
    // the link was never destroyed. It is still resolved, or its owner would wait for good.
    if (!vu_llist_empty(&link->sendList)) {
        vp_ref_violation(link->role->freedWithQueuedSends);
        complete_queued(link, VC_EC_CONNECTION_CLOSING);
    }
    vm_mbedtls_timer_deinit(&link->timer);
    vp_event_queue_destroy_event(&link->pl->eq, link->startSendEvent);
    vp_completion_event_deinit(&link->senderEvent);
    mbedtls_ssl_free(&link->ssl);
    vp_free(link);  // the record, which begins with its link
}

static vc_error init_link(struct vm_mbedtls_link* link, struct vp_platform* pl, const struct vm_mbedtls_role* role,
                          const mbedtls_ssl_config* conf, vp_dtls_sender sender, vp_dtls_data_handler dataHandler,
                          vp_dtls_event_handler eventHandler, void* userData)
{
    void* record = link;
    link->pl = pl;
    link->role = role;
    link->sendChannelId = VP_DTLS_DEFAULT_CHANNEL;
    link->recvChannelId = VP_DTLS_DEFAULT_CHANNEL;
    link->sender = sender;
    link->dataHandler = dataHandler;
    link->eventHandler = eventHandler;
    link->senderData = userData;
    vu_llist_init(&link->sendList);
    mbedtls_ssl_init(&link->ssl);
    // From here on a failure is cleaned up by dropping the reference, which runs free_record. The
    // send list and the ssl context are therefore initialised first, since free_record walks the
    // one and frees the other.
    vp_ref_init(&link->ref, &pl->lifetime, &free_record);

    vc_error ec = vm_mbedtls_timer_init(&link->timer, pl, role->timerFired, record);
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &link->senderEvent, role->sendDone, record, &link->ref);
    }
    if (ec == VC_EC_OK) {
        ec = vp_event_queue_create_event(&pl->eq, role->startSend, record, &link->startSendEvent);
    }
    if (ec != VC_EC_OK) {
        return ec;
    }
    // The ssl context keeps a pointer to conf, so the configuration must outlive every link made
    // from it.
    int ret = mbedtls_ssl_setup(&link->ssl, conf);
    if (ret != 0) {
        role->logFailure("mbedtls_ssl_setup", ret);
        return VC_EC_UNKNOWN;
    }
    // mbedtls refuses to run a DTLS handshake without timer callbacks.
    mbedtls_ssl_set_timer_cb(&link->ssl, &link->timer, &vm_mbedtls_timer_set, &vm_mbedtls_timer_get);
    return VC_EC_OK;
}

vc_error vm_mbedtls_link_create(size_t recordSize, struct vp_platform* pl, const struct vm_mbedtls_role* role,
                                const mbedtls_ssl_config* conf, vp_dtls_sender sender,
                                vp_dtls_data_handler dataHandler, vp_dtls_event_handler eventHandler,
                                void* userData, struct vm_mbedtls_link** linkOut)
{
    // Zeroed memory is the starting state: VM_MBEDTLS_STATE_HANDSHAKE, not destroyed, no datagram,
    // no record in flight and both counts at 0.
    struct vm_mbedtls_link* link = (struct vm_mbedtls_link*)vp_calloc(1, recordSize);
    if (link == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    vc_error ec = init_link(link, pl, role, conf, sender, dataHandler, eventHandler, userData);
    if (ec != VC_EC_OK) {
        // This is the only reference so far, so the drop frees the whole record; linkOut is left
        // unwritten.
        vp_ref_drop(&link->ref);
        return ec;
    }
    *linkOut = link;
    return VC_EC_OK;
}

bool vm_mbedtls_link_destroy(struct vm_mbedtls_link* link, const char* twiceViolation)
{
    if (link->destroyed) {
        vp_ref_violation(twiceViolation);
        return false;
    }
    // Set before the queued sends are resolved, so the link already counts as destroyed when they
    // complete. The caller's reference is not dropped here.
    link->destroyed = 1;
    vm_mbedtls_timer_cancel(&link->timer);
    vp_event_queue_cancel(&link->pl->eq, link->startSendEvent);
    complete_queued(link, VC_EC_CONNECTION_CLOSING);
    return true;
}

void vm_mbedtls_link_deliver_event(struct vm_mbedtls_link* link, int event)
{
    if (!link->destroyed) {
        link->eventHandler(event, link->senderData);
    }
}

void vm_mbedtls_link_queue_send(struct vm_mbedtls_link* link, struct vp_dtls_send_context* sendContext)
{
    // Only arms and appends; the write is left to the role's startSend step. Appending here and
    // taking from the front in vm_mbedtls_link_write_next keeps the records in order.
    vp_completion_event_arm(&sendContext->ev);
    vu_llist_append(&link->sendList, &sendContext->sendListNode, sendContext);
    vp_event_queue_post_maybe_double(&link->pl->eq, link->startSendEvent);
}

void vm_mbedtls_link_write_next(struct vm_mbedtls_link* link, const char* logModule)
{
    struct vp_dtls_send_context* request = (struct vp_dtls_send_context*)link->sendList.sentinel.next->item;
    vu_llist_erase_node(&request->sendListNode);
    // vm_mbedtls_link_send reads the channel from the link, so it is switched for the length of
    // this write and then put back to the default.
    link->sendChannelId = request->channelId;
    int ret = mbedtls_ssl_write(&link->ssl, request->buffer, request->bufferSize);
    link->sendChannelId = VP_DTLS_DEFAULT_CHANNEL;
    vc_error ec;
    // mbedtls does not split a DTLS write, so data larger than one record may hold is refused.
    // This request alone fails, with its own error code.
    if (ret == MBEDTLS_ERR_SSL_BAD_INPUT_DATA) {
        VP_LOG_ERROR(logModule, "ssl_write failed with: %i (Packet too large)", ret);
        ec = VC_EC_MALFORMED_PACKET;
    } else if (ret < 0) {
        VP_LOG_ERROR(logModule, "ssl_write failed with: %i", ret);
        ec = VC_EC_UNKNOWN;
    } else {
        link->sentCount++;
        ec = VC_EC_OK;
    }
    vp_completion_event_resolve(&request->ev, ec);
}

void vm_mbedtls_link_handle_datagram(struct vm_mbedtls_link* link, uint8_t channelId, uint8_t* buffer,
                                     uint16_t bufferSize, void (*step)(struct vm_mbedtls_link* link))
{
    // Keeps the link alive if the step, or an owner callback it reaches, drops another reference;
    // the fields below are still written afterwards. The matching drop must stay last, as it may
    // free the link.
    vp_ref_take(&link->ref);
    link->recvBuffer = buffer;
    link->recvBufferSize = bufferSize;
    link->recvChannelId = channelId;
    // Handshake answers go back on the channel the datagram came on.
    link->sendChannelId = channelId;
    step(link);
    // The buffer is only borrowed from the caller, so no pointer to it may outlast this call.
    link->recvBuffer = nullptr;
    link->recvBufferSize = 0;
    link->recvChannelId = VP_DTLS_DEFAULT_CHANNEL;
    link->sendChannelId = VP_DTLS_DEFAULT_CHANNEL;
    vp_ref_drop(&link->ref);
}

int vm_mbedtls_link_recv(void* data, unsigned char* buffer, size_t length)
{
    struct vm_mbedtls_link* link = (struct vm_mbedtls_link*)data;
    if (link->recvBuffer == nullptr || link->recvBufferSize == 0) {
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    // Copies the smaller of the two sizes: a 1400-byte datagram read with room for 1000 gives
    // 1000, and the other 400 are lost because the buffer is cleared below.
    size_t n = link->recvBufferSize < length ? link->recvBufferSize : length;
    memcpy(buffer, link->recvBuffer, n);
    link->recvBuffer = nullptr;
    link->recvBufferSize = 0;
    return (int)n;
}

int vm_mbedtls_link_read_records(struct vm_mbedtls_link* link)
{
    // One datagram may carry several records; all of them are handled now,
    // since nothing else would make mbedtls look at the rest. A record is
    // read into room on the stack (the handler copies what it keeps); only
    // one larger than a datagram needs an allocation.
    uint8_t room[VP_COMMUNICATION_BUFFER_SIZE];
    do {
        uint8_t* record = nullptr;
        int ret = vm_mbedtls_ssl_read_record(&link->ssl, room, sizeof(room), &record);
        if (ret <= 0) {
            return ret;
        }
        // A record dropped for lack of memory comes back with a positive length and a null
        // pointer, so it is counted here but not delivered.
        link->recvCount++;
        if (record != nullptr) {
            // Taken before the next read, which would replace the counter in the ssl context.
            uint64_t sequence = vm_mbedtls_record_sequence(&link->ssl);
            if (!link->destroyed) {
                link->dataHandler(link->recvChannelId, sequence, record, (uint16_t)ret, link->senderData);
            }
            if (record != room) {
                vp_free(record);
            }
        }
    } while (!link->destroyed && link->state == VM_MBEDTLS_STATE_DATA && mbedtls_ssl_check_pending(&link->ssl));
    return MBEDTLS_ERR_SSL_WANT_READ;
}

vc_error vm_mbedtls_link_get_packet_count(struct vm_mbedtls_link* link, uint32_t* received, uint32_t* sent)
{
    *received = link->recvCount;
    *sent = link->sentCount;
    return VC_EC_OK;
}

enum vm_mbedtls_send_result vm_mbedtls_link_send(struct vm_mbedtls_link* link, const unsigned char* buffer,
                                                 size_t length)
{
    struct vp_platform* pl = link->pl;
    // A non-null sslSendBuffer marks the one record in flight. It is set before the sender is
    // called, and stays set when the sender accepts.
    if (link->sslSendBuffer != nullptr) {
        return VM_MBEDTLS_SEND_BUSY;
    }
    struct vp_communication_buffer* sendBuffer = vp_communication_buffer_new(pl);
    if (sendBuffer == nullptr) {
        return VM_MBEDTLS_SEND_NO_BUFFER;
    }
    // Leaves 16 bytes for the connection header, the same margin vm_mbedtls_measure_mtu subtracts:
    // a 1500-byte buffer takes a record of 1484 bytes but not one of 1485.
    if (vp_communication_buffer_size(pl, sendBuffer) < length + 16) {
        vp_communication_buffer_free(pl, sendBuffer);
        return VM_MBEDTLS_SEND_TOO_LARGE;
    }
    uint8_t* start = vp_communication_buffer_start(pl, sendBuffer);
    memcpy(start, buffer, length);
    link->sslSendBuffer = sendBuffer;
    vc_error ec = link->sender(link->sendChannelId, start, (uint16_t)length, &link->senderEvent, link->senderData);
    if (ec != VC_EC_OK) {
        // A refused record is not in flight, so the buffer is released and the marker cleared;
        // otherwise every later send would answer busy.
        vp_communication_buffer_free(pl, sendBuffer);
        link->sslSendBuffer = nullptr;
        return VM_MBEDTLS_SEND_REFUSED;
    }
    return VM_MBEDTLS_SEND_STARTED;
}

int vm_mbedtls_ssl_read_record(mbedtls_ssl_context* ssl, uint8_t* room, size_t roomSize, uint8_t** buffer)
{
    *buffer = nullptr;
    int ret = mbedtls_ssl_read(ssl, room, roomSize);
    if (ret <= 0) {
        return ret;
    }
    size_t first = (size_t)ret;
    // What is left of the same record after the first read. With a room of 1500 and a record of
    // 4000, first is 1500 and rest 2500, and the loop at the end fetches those 2500 behind the
    // copied part.
    size_t rest = mbedtls_ssl_get_bytes_avail(ssl);
    if (rest == 0) {
        *buffer = room;
        return ret;
    }
    uint8_t* record = (uint8_t*)vp_calloc(1, first + rest + 1);
    if (record == nullptr) {
        // Drain the record so that the next read starts at the next one.
        while (mbedtls_ssl_get_bytes_avail(ssl) > 0) {
            if (mbedtls_ssl_read(ssl, room, roomSize) <= 0) {
                break;
            }
        }
        // Still the full length, so the caller sees a record that was read and goes on, not an
        // error.
        return (int)(first + rest);
    }
    memcpy(record, room, first);
    size_t total = first;
    while (total < first + rest) {
        int more = mbedtls_ssl_read(ssl, record + total, first + rest - total);
        if (more <= 0) {
            break;
        }
        total += (size_t)more;
    }
    *buffer = record;
    return (int)total;
}

// Joins the eight counter bytes, highest first. In DTLS the top 16 bits are the epoch, so epoch 1
// with counter 5 gives 0x0001000000000005.
uint64_t vm_mbedtls_record_sequence(const mbedtls_ssl_context* ssl)
{
    uint64_t sequence = 0;
    for (int i = 0; i < 8; i++) {
        sequence = (sequence << 8) | ssl->in_ctr[i];
    }
    return sequence;
}

// Writes 32 bytes to fingerprint. A key whose DER does not fit in 256 bytes, such as RSA-2048,
// gives VC_EC_UNKNOWN.
vc_error vm_mbedtls_get_fingerprint_from_pk(mbedtls_pk_context* pk, uint8_t* fingerprint)
{
    uint8_t der[256];
    int written = mbedtls_pk_write_pubkey_der(pk, der, sizeof(der));
    if (written <= 0) {
        return VC_EC_UNKNOWN;
    }
    // The DER is written at the end of the buffer.
    if (mbedtls_sha256_ret(der + sizeof(der) - written, (size_t)written, fingerprint, 0) != 0) {
        return VC_EC_UNKNOWN;
    }
    return VC_EC_OK;
}

// Allocates one buffer just to learn its size, then frees it. 1500 gives 1484; a failed allocation
// or a size of 16 or less gives 0, so the subtraction cannot wrap.
uint16_t vm_mbedtls_measure_mtu(struct vp_platform* pl)
{
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    if (buffer == nullptr) {
        return 0;
    }
    uint16_t size = vp_communication_buffer_size(pl, buffer);
    vp_communication_buffer_free(pl, buffer);
    if (size <= 16) {
        return 0;
    }
    return (uint16_t)(size - 16);
}
