/*
 * Answers incoming rendezvous probes and pings, and sends those answers and other modules' packets
 * through one communication buffer. An incoming packet becomes a send entry, the entry goes on
 * sendList, and vc_rendezvous_send_packet builds it when no send is in flight. The send completion
 * frees the buffer and starts the next entry, so the list drains itself. Packets are best effort:
 * a full list, a missing dispatcher or a failed allocation drops them without telling the caller.
 */
#include "vc_rendezvous.h"

#include "vc_client_connection_dispatch.h"
#include "vc_udp_dispatch.h"

#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "rendezvous";

static void vc_rendezvous_send_completed(vc_error ec, void* userData);

vc_error vc_rendezvous_init(struct vc_rendezvous* rendezvous, struct vp_platform* pl, struct vp_ref* ownerRef)
{
    memset(rendezvous, 0, sizeof(*rendezvous));
    rendezvous->pl = pl;
    return vp_completion_event_init(&pl->eq, &rendezvous->sendCompletion, &vc_rendezvous_send_completed, rendezvous,
                                    ownerRef);
}

// The completion event goes first, then the buffer of a send that was still outstanding, if there
// is one. Entries still in sendList are simply forgotten.
void vc_rendezvous_deinit(struct vc_rendezvous* rendezvous)
{
    vp_completion_event_deinit(&rendezvous->sendCompletion);
    if (rendezvous->sendBuffer != nullptr) {
        vp_communication_buffer_free(rendezvous->pl, rendezvous->sendBuffer);
        rendezvous->sendBuffer = nullptr;
    }
}

void vc_rendezvous_set_default_socket(struct vc_rendezvous* rendezvous, struct vc_udp_dispatch* dispatcher)
{
    rendezvous->defaultUdpDispatch = dispatcher;
}

void vc_rendezvous_enqueue_packet(struct vc_rendezvous* rendezvous, const struct vc_rendezvous_send_entry* entry)
{
    // The entry in flight has already left the list, so ten more can wait behind it; a further one
    // is dropped.
    if (rendezvous->sendListSize >= VC_RENDEZVOUS_MAX_SEND_QUEUE) {
        return;
    }
    // Works on a copy because the caller's entry is const and the dispatcher may have to be filled
    // in.
    struct vc_rendezvous_send_entry queued = *entry;
    if (queued.udpDispatch == nullptr) {
        queued.udpDispatch = rendezvous->defaultUdpDispatch;
        if (queued.udpDispatch == nullptr) {
            return;
        }
    }
    rendezvous->sendList[rendezvous->sendListSize++] = queued;
    vc_rendezvous_send_packet(rendezvous);
}

void vc_rendezvous_handle_packet(struct vc_rendezvous* rendezvous, struct vc_udp_dispatch* dispatcher,
                                 struct vc_client_connection_dispatch* cliConn, const struct vp_udp_endpoint* ep,
                                 const uint8_t* buffer, uint16_t bufferSize)
{
    // The type is read at index 16, so a packet needs at least 17 bytes.
    if (bufferSize <= 16) {
        return;
    }
    uint8_t type = buffer[16];
    uint8_t answer;
    if (type == VC_RENDEZVOUS_PROBE) {
        // A probe is answered only when the connection dispatch knows the connection it names; a
        // ping needs no connection.
        if (cliConn == nullptr || !vc_client_connection_dispatch_has_connection(cliConn, buffer)) {
            return;
        }
        answer = VC_RENDEZVOUS_PROBE_ANSWER;
    } else if (type == VC_RENDEZVOUS_PING) {
        answer = VC_RENDEZVOUS_PING_ANSWER;
    } else {
        return;
    }
    struct vc_rendezvous_send_entry entry;
    memset(&entry, 0, sizeof(entry));
    entry.type = answer;
    memcpy(entry.connectionId, buffer + 1, 14);
    entry.channelId = buffer[15];
    entry.udpDispatch = dispatcher;
    entry.ep = *ep;
    vc_rendezvous_enqueue_packet(rendezvous, &entry);
}

void vc_rendezvous_send_packet(struct vc_rendezvous* rendezvous)
{
    // A non-null sendBuffer marks a send in flight, whose completion will call this again.
    if (rendezvous->sendBuffer != nullptr || rendezvous->sendListSize == 0) {
        return;
    }
    rendezvous->sendBuffer = vp_communication_buffer_new(rendezvous->pl);
    if (rendezvous->sendBuffer == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot allocate buffer for sending rendezvous request");
        // Without a buffer there is no send and so no completion to continue the list; the waiting
        // entries are discarded.
        rendezvous->sendListSize = 0;
        return;
    }
    // The most recently queued entry goes first.
    struct vc_rendezvous_send_entry* entry = &rendezvous->sendList[--rendezvous->sendListSize];
    uint8_t* p = vp_communication_buffer_start(rendezvous->pl, rendezvous->sendBuffer);
    p[0] = 241;
    memcpy(p + 1, entry->connectionId, 14);
    p[15] = entry->channelId;
    p[16] = entry->type;
    vc_udp_dispatch_async_send_to(entry->udpDispatch, &entry->ep, p, VC_RENDEZVOUS_PACKET_SIZE,
                                  &rendezvous->sendCompletion);
}

static void vc_rendezvous_send_completed(vc_error, void* userData)
{
    struct vc_rendezvous* rendezvous = (struct vc_rendezvous*)userData;
    // Runs whatever the send's result was, so a failed send is not retried and does not block the
    // entries behind it.
    vp_communication_buffer_free(rendezvous->pl, rendezvous->sendBuffer);
    rendezvous->sendBuffer = nullptr;
    vc_rendezvous_send_packet(rendezvous);
}
