// Outgoing packets: the error answers' queue, the ACK and RST slots, a kept
// answer sent again, then empty ACKs whose hold ended, Continues and response
// blocks, written in that order, each kind oldest first. The ACK of a
// request message whose handler ran is kept for retransmissions of that
// message.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <cstring>

namespace {

void set_slot(struct velto_coap_server_slot_packet* slot, void* peer, uint8_t type, uint8_t code, uint16_t messageId,
              const uint8_t* token, uint8_t tokenLength, const char* payload)
{
    if (slot->used) {
        return;
    }
    slot->used = true;
    slot->peer = peer;
    slot->type = type;
    slot->code = code;
    slot->messageId = messageId;
    slot->tokenLength = tokenLength;
    if (tokenLength > 0) {
        memcpy(slot->token, token, tokenLength);
    }
    slot->payload = payload;
    slot->payloadLength = payload != nullptr ? strlen(payload) : 0;
}

struct velto_coap_server_slot_packet* error_at(struct velto_coap_server_requests* requests, size_t i)
{
    return &requests->errors[(requests->errorFirst + i) % VELTO_COAP_SERVER_ERROR_QUEUE];
}

// How many places of the error queue the peer holds, and the last of them.
size_t errors_of(struct velto_coap_server_requests* requests, const void* peer, size_t* last)
{
    size_t held = 0;
    for (size_t i = 0; i < requests->errorCount; i++) {
        if (error_at(requests, i)->peer == peer) {
            held++;
            *last = i;
        }
    }
    return held;
}

// Drops the queued error answers of one peer that pass `drop`, keeping the
// order of the rest.
template <typename Drop>
void compact_errors(struct velto_coap_server_requests* requests, Drop drop)
{
    size_t kept = 0;
    for (size_t i = 0; i < requests->errorCount; i++) {
        struct velto_coap_server_slot_packet* from = error_at(requests, i);
        if (drop(i, from)) {
            from->used = false;
            continue;
        }
        struct velto_coap_server_slot_packet* to = error_at(requests, kept);
        if (to != from) {
            *to = *from;
            from->used = false;
        }
        kept++;
    }
    requests->errorCount = kept;
}

// In a full queue, frees the newest place of the peer holding the most when
// it holds more than `peer` would with one more; false when the queue is
// shared as fairly as it can be.
bool make_error_room(struct velto_coap_server_requests* requests, const void* peer)
{
    size_t unused = 0;
    size_t own = errors_of(requests, peer, &unused);
    const void* most = nullptr;
    size_t mostHeld = 0, mostLast = 0;
    for (size_t i = 0; i < requests->errorCount; i++) {
        const void* p = error_at(requests, i)->peer;
        size_t last = 0;
        size_t held = p == most || p == peer ? 0 : errors_of(requests, p, &last);
        if (held > mostHeld) {
            most = p;
            mostHeld = held;
            mostLast = last;
        }
        if (mostHeld * 2 > requests->errorCount) {
            break;  // no other peer can hold more
        }
    }
    if (mostHeld <= own + 1) {
        return false;
    }
    compact_errors(requests, [mostLast](size_t i, const struct velto_coap_server_slot_packet*) {
        return i == mostLast;
    });
    return true;
}

}  // namespace

// Error answers are queued rather than held in one slot: requests that
// arrive together between two packets written (a client's pipelined
// requests beyond its places) each get their refusal at once, not on their
// retransmission. A full queue is shared fairly: the answer of a peer
// holding fewer places than another takes the newest place of the peer
// holding the most, so a flood of one peer's refusals never keeps another
// peer's waiting. The walks are over the queue's fixed 64 places.
void velto_coap_server_queue_error(struct velto_coap_server_requests* requests, void* peer,
                                   const struct velto_coap_message* message, uint8_t code, const char* text)
{
    if (requests->errorCount == VELTO_COAP_SERVER_ERROR_QUEUE && !make_error_room(requests, peer)) {
        return;
    }
    bool confirmable = message->type == VELTO_COAP_TYPE_CONFIRMABLE;
    uint16_t messageId = confirmable ? message->messageId : ++requests->messageIdCounter;
    size_t at = (requests->errorFirst + requests->errorCount) % VELTO_COAP_SERVER_ERROR_QUEUE;
    set_slot(&requests->errors[at], peer, confirmable ? VELTO_COAP_TYPE_ACKNOWLEDGMENT : VELTO_COAP_TYPE_NON_CONFIRMABLE,
             code, messageId, message->token, message->tokenLength, text);
    requests->errorCount++;
    requests->notify(requests->userData);
}

void velto_coap_server_forget_packets(struct velto_coap_server_requests* requests, const void* peer)
{
    compact_errors(requests, [peer](size_t, const struct velto_coap_server_slot_packet* slot) {
        return slot->peer == peer;
    });
    struct velto_coap_server_slot_packet* slots[] = {&requests->ack, &requests->rst};
    for (struct velto_coap_server_slot_packet* slot : slots) {
        if (slot->used && slot->peer == peer) {
            slot->used = false;
        }
    }
}

void velto_coap_server_queue_empty(struct velto_coap_server_requests* requests,
                                   struct velto_coap_server_slot_packet* slot, void* peer, uint8_t type,
                                   const struct velto_coap_message* answered)
{
    if (!slot->used) {
        set_slot(slot, peer, type, VELTO_COAP_CODE_EMPTY, answered->messageId, nullptr, 0, nullptr);
        slot->answeredTokenLength = answered->tokenLength;
        memcpy(slot->answeredToken, answered->token, answered->tokenLength);
    }
    requests->notify(requests->userData);
}

namespace {

uint8_t* write_slot(struct velto_coap_server_slot_packet* slot, uint8_t* buffer, const uint8_t* end)
{
    struct velto_coap_header header;
    memset(&header, 0, sizeof(header));
    header.type = slot->type;
    header.code = slot->code;
    header.messageId = slot->messageId;
    header.tokenLength = slot->tokenLength;
    memcpy(header.token, slot->token, slot->tokenLength);
    uint8_t* p = velto_coap_encode_header(&header, buffer, end);
    p = velto_coap_encode_payload(slot->payload, slot->payloadLength, p, end);
    if (p != nullptr) {
        slot->used = false;
    }
    return p;
}

// The empty ACK of the request's message, once its hold has ended.
uint8_t* write_due_ack(struct velto_coap_server_requests* requests, struct velto_coap_server_request* request,
                       uint32_t now, uint8_t* buffer, const uint8_t* end)
{
    struct velto_coap_header header;
    memset(&header, 0, sizeof(header));
    header.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
    header.code = VELTO_COAP_CODE_EMPTY;
    header.messageId = request->lastMessageId;
    uint8_t* p = velto_coap_encode_header(&header, buffer, end);
    if (p != nullptr) {
        request->ackDue = false;
        velto_coap_server_refresh(request);
        velto_coap_server_keep_answer(requests, request->peer, request->lastMessageId, request->token,
                                      request->tokenLength, buffer, (size_t)(p - buffer), now);
    }
    return p;
}

uint8_t* write_continue(struct velto_coap_server_request* request, uint8_t* buffer, const uint8_t* end)
{
    request->continuePending = false;
    velto_coap_server_refresh(request);
    struct velto_coap_header header;
    memset(&header, 0, sizeof(header));
    header.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
    header.code = VELTO_COAP_CODE_CONTINUE;
    header.messageId = request->lastMessageId;
    header.tokenLength = request->tokenLength;
    memcpy(header.token, request->token, request->tokenLength);
    uint8_t* p = velto_coap_encode_header(&header, buffer, end);
    // The Continue echoes the received block with M set.
    struct velto_coap_block block = velto_coap_block_decode(request->block1Value);
    return velto_coap_encode_uint_option(VELTO_COAP_OPTION_BLOCK1, velto_coap_block_encode(block.num, true, block.szx),
                                         p, end);
}

uint8_t* write_response_block(struct velto_coap_server_requests* requests, struct velto_coap_server_request* request,
                              uint32_t now, uint8_t* buffer, const uint8_t* end)
{
    uint64_t size = velto_coap_block_size(request->szx);
    uint64_t offset = (uint64_t)request->blockNumber * size;
    uint64_t length = request->responsePayloadLength;
    struct velto_coap_header header;
    memset(&header, 0, sizeof(header));
    if (request->piggybacked) {
        header.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
        header.messageId = request->lastMessageId;
    } else {
        header.type = request->type == VELTO_COAP_TYPE_CONFIRMABLE ? VELTO_COAP_TYPE_CONFIRMABLE
                                                                   : VELTO_COAP_TYPE_NON_CONFIRMABLE;
        header.messageId = request->responseMessageId;
    }
    header.code = request->responseCode;
    header.tokenLength = request->tokenLength;
    memcpy(header.token, request->token, request->tokenLength);
    uint8_t* p = velto_coap_encode_header(&header, buffer, end);
    uint16_t last = 0;
    if (request->hasResponseContentFormat) {
        p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_CONTENT_FORMAT - last, request->responseContentFormat, p,
                                          end);
        last = VELTO_COAP_OPTION_CONTENT_FORMAT;
    }
    if (length > size) {
        bool more = offset + size < length;
        uint32_t value = velto_coap_block_encode(request->blockNumber, more, request->szx);
        p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_BLOCK2 - last, value, p, end);
        last = VELTO_COAP_OPTION_BLOCK2;
    }
    if (request->blockNumber == 0 && request->block1Used) {
        p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_BLOCK1 - last, request->block1Value, p, end);
    }
    if (offset < length) {
        uint64_t chunk = length - offset < size ? length - offset : size;
        p = velto_coap_encode_payload(request->responsePayload + offset, (size_t)chunk, p, end);
    }
    // Written or not, the block now counts as transmitted; an unwritten one
    // goes out again on its retransmission.
    request->responsePending = false;
    if (request->piggybacked) {
        // Nothing acknowledges an ACK. Once the last block is written the
        // exchange is over and its ACK is kept for retransmissions; until
        // then the request waits, for the next block request or for a
        // retransmission that gets this block again.
        request->awaitingAck = false;
        request->transmissionCount = 0;
        request->responseTimer = now + BLOCK_TIMEOUT_FACTOR * requests->server->ackTimeout;
        if (offset + size >= length && p != nullptr) {
            velto_coap_server_keep_answer(requests, request->peer, request->lastMessageId, request->token,
                                          request->tokenLength, buffer, (size_t)(p - buffer), now);
            velto_coap_server_end_request(request);
        } else {
            velto_coap_server_refresh(request);
        }
        return p;
    }
    request->awaitingAck = true;
    if (request->type == VELTO_COAP_TYPE_CONFIRMABLE) {
        request->responseTimer = now + (requests->server->ackTimeout << request->transmissionCount);
        request->transmissionCount++;
    } else {
        request->transmissionCount = MAX_TRANSMISSIONS;
        request->responseTimer = now;
    }
    velto_coap_server_refresh(request);
    return p;
}

}  // namespace

void* velto_coap_server_next_peer(struct velto_coap_server_requests* requests)
{
    if (requests->errorCount > 0) {
        return requests->errors[requests->errorFirst].peer;
    }
    if (requests->ack.used) {
        return requests->ack.peer;
    }
    if (requests->rst.used) {
        return requests->rst.peer;
    }
    if (requests->answers.replay != nullptr) {
        return requests->answers.replayPeer;
    }
    struct velto_coap_server_request* request = velto_coap_server_next_due(requests);
    return request != nullptr ? request->peer : nullptr;
}

uint8_t* velto_coap_server_write_packet(struct velto_coap_server_requests* requests, uint32_t now, uint8_t* buffer,
                                        const uint8_t* end)
{
    requests->now = now;
    if (requests->errorCount > 0) {
        uint8_t* p = write_slot(&requests->errors[requests->errorFirst], buffer, end);
        if (p != nullptr) {
            requests->errorFirst = (requests->errorFirst + 1) % VELTO_COAP_SERVER_ERROR_QUEUE;
            requests->errorCount--;
        }
        return p;
    }
    if (requests->ack.used) {
        // The slot holds empty ACKs of request messages whose handler ran.
        const struct velto_coap_server_slot_packet* slot = &requests->ack;
        uint8_t* p = write_slot(&requests->ack, buffer, end);
        if (p != nullptr) {
            velto_coap_server_keep_answer(requests, slot->peer, slot->messageId, slot->answeredToken,
                                          slot->answeredTokenLength, buffer, (size_t)(p - buffer), now);
        }
        return p;
    }
    if (requests->rst.used) {
        return write_slot(&requests->rst, buffer, end);
    }
    if (requests->answers.replay != nullptr) {
        return velto_coap_server_write_replay(requests, buffer, end);
    }
    struct velto_coap_server_request* request = velto_coap_server_next_due(requests);
    if (request == nullptr) {
        return nullptr;
    }
    if (request->ackDue) {
        return write_due_ack(requests, request, now, buffer, end);
    }
    if (request->continuePending) {
        return write_continue(request, buffer, end);
    }
    return write_response_block(requests, request, now, buffer, end);
}
