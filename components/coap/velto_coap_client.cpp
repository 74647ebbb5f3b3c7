#include "velto_coap_client.h"

#include <cstring>

namespace {

constexpr uint32_t kDefaultAckTimeout = 2000;
constexpr uint8_t kDefaultMaxRetransmissions = 4;
constexpr uint32_t kDefaultResponseTimeout = 120000;
constexpr uint32_t kTimeCap = 0x40000000;
// What get_next_timeout answers when no request has a running deadline: no
// deadline, written as a point about 11.8 hours ahead, so that an owner who
// arms a timer all the same only wakes to find nothing due.
constexpr uint32_t kNoDeadlineDelay = 42424242;
constexpr uint8_t kDefaultBlock1Szx = 5;
// Block numbers must fit the 20 bits of a three-byte block option.
constexpr uint64_t kMaxBlockNumber = 0xFFFFF;

using Request = velto_coap_client_request;
using Response = velto_coap_client_response;

bool timeReached(uint32_t deadline, uint32_t now)
{
    return static_cast<int32_t>(deadline - now) <= 0;
}

bool isEarlier(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}

void* allocate(velto_coap_client* client, size_t size)
{
    return velto_common_allocator_calloc(&client->allocator, 1, size);
}

void release(velto_coap_client* client, void* block)
{
    if (block != nullptr) {
        velto_common_allocator_free(&client->allocator, block);
    }
}

Request* first(velto_coap_client* client)
{
    return client->sentinel == nullptr ? nullptr : client->sentinel->next;
}

bool isEnd(velto_coap_client* client, Request* r)
{
    return r == nullptr || r == client->sentinel;
}

#define FOR_EACH_REQUEST(client, r) for (Request* r = first(client); !isEnd(client, r); r = r->next)

bool isObserving(const Request* r)
{
    return r->observe && !r->deregister;
}

bool hasRunningDeadline(const Request* r)
{
    if (r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK) {
        return true;
    }
    return r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE && !isObserving(r) &&
           r->responseTimeout != 0;
}

bool statusEndsObservation(int status)
{
    return status == VELTO_COAP_CLIENT_STATUS_TIMEOUT || status == VELTO_COAP_CLIENT_STATUS_STOPPED ||
           status == VELTO_COAP_CLIENT_STATUS_RESET || status == VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE;
}

// An un-cancelled registration whose current response is a notification.
bool acceptsNotification(const Request* r)
{
    return isObserving(r) && r->response != nullptr && r->response->hasObserve &&
           !statusEndsObservation(r->status);
}

void callNotify(velto_coap_client* client)
{
    if (client->notify != nullptr) {
        client->notify(client->notifyUserData);
    }
}

void freeResponse(Request* r)
{
    if (r->response == nullptr) {
        return;
    }
    release(r->client, r->response->payload);
    release(r->client, r->response);
    r->response = nullptr;
}

void makeReady(Request* r)
{
    r->messageId = ++r->client->messageIdCounter;
    r->retransmissions = 0;
    r->state = VELTO_COAP_CLIENT_REQUEST_READY;
}

void queueReset(velto_coap_client* client, uint16_t messageId, void* connection)
{
    client->resetPending = true;
    client->resetMessageId = messageId;
    client->resetConnection = connection;
}

void queueAck(velto_coap_client* client, uint16_t messageId, void* connection)
{
    client->ackPending = true;
    client->ackMessageId = messageId;
    client->ackConnection = connection;
}

void ackIfConfirmable(velto_coap_client* client, const velto_coap_message& d, void* connection)
{
    if (d.type == VELTO_COAP_TYPE_CONFIRMABLE) {
        queueAck(client, d.messageId, connection);
    }
}

uint8_t* writeEmpty(uint8_t type, uint16_t messageId, uint8_t* buffer, uint8_t* end)
{
    velto_coap_header header{};
    header.type = type;
    header.messageId = messageId;
    return velto_coap_encode_header(&header, buffer, end);
}

uint8_t* encodeRequest(const Request* r, uint8_t* out, uint8_t* end)
{
    velto_coap_header header{};
    header.type = r->type;
    header.code = r->method;
    header.messageId = r->messageId;
    header.tokenLength = r->tokenLength;
    memcpy(header.token, r->token, sizeof(header.token));
    uint8_t* p = velto_coap_encode_header(&header, out, end);

    uint16_t previous = 0;
    if (r->observe) {
        p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_OBSERVE, r->deregister ? 1 : 0, p, end);
        previous = VELTO_COAP_OPTION_OBSERVE;
    }
    for (size_t i = 0; i < r->segmentCount; ++i) {
        const char* segment = r->segments[i];
        p = velto_coap_encode_option(static_cast<uint16_t>(VELTO_COAP_OPTION_URI_PATH - previous),
                                     segment, strlen(segment), p, end);
        previous = VELTO_COAP_OPTION_URI_PATH;
    }
    if (r->hasContentFormat) {
        p = velto_coap_encode_uint_option(
            static_cast<uint16_t>(VELTO_COAP_OPTION_CONTENT_FORMAT - previous), r->contentFormat, p, end);
        previous = VELTO_COAP_OPTION_CONTENT_FORMAT;
    }
    if (r->block2Next) {
        p = velto_coap_encode_uint_option(static_cast<uint16_t>(VELTO_COAP_OPTION_BLOCK2 - previous),
                                          r->block2Value, p, end);
        previous = VELTO_COAP_OPTION_BLOCK2;
        if (velto_coap_block_decode(r->block2Value).num > 0) {
            // A follow-up for a later response block carries no request body.
            return p;
        }
    }

    const uint64_t blockSize = velto_coap_block_size(r->block1Szx);
    uint64_t chunk = r->payloadLength;
    uint64_t offset = 0;
    if (r->payloadLength > blockSize) {
        offset = r->block1Offset < r->payloadLength ? r->block1Offset : r->payloadLength;
        const uint64_t remaining = r->payloadLength - offset;
        const uint32_t num = static_cast<uint32_t>(offset / blockSize);
        p = velto_coap_encode_uint_option(static_cast<uint16_t>(VELTO_COAP_OPTION_BLOCK1 - previous),
                                          velto_coap_block_encode(num, remaining > blockSize, r->block1Szx),
                                          p, end);
        chunk = remaining < blockSize ? remaining : blockSize;
    }
    return velto_coap_encode_payload(r->payload + offset, static_cast<size_t>(chunk), p, end);
}

// Appends one block to the assembled payload. The buffer grows geometrically so
// a large body costs a linear number of copied bytes, not quadratic.
bool appendPayload(velto_coap_client* client, Response* response, const uint8_t* data, size_t length)
{
    const size_t needed = response->payloadLength + length + 1;
    if (needed > response->payloadCapacity) {
        size_t capacity = response->payloadCapacity * 2;
        if (capacity < needed) {
            capacity = needed;
        }
        const uint64_t limit = client->maxResponseSize;
        if (limit < UINT64_MAX && capacity > limit + 1 && needed <= limit + 1) {
            capacity = static_cast<size_t>(limit + 1);
        }
        uint8_t* buffer = static_cast<uint8_t*>(allocate(client, capacity));
        if (buffer == nullptr) {
            return false;
        }
        if (response->payloadLength > 0) {
            memcpy(buffer, response->payload, response->payloadLength);
        }
        release(client, response->payload);
        response->payload = buffer;
        response->payloadCapacity = capacity;
    }
    // A block without payload has no data pointer; memcpy must not see it.
    if (length > 0) {
        memcpy(response->payload + response->payloadLength, data, length);
    }
    response->payloadLength += length;
    response->payload[response->payloadLength] = 0;
    return true;
}

void endBadResponse(Request* r)
{
    freeResponse(r);
    r->status = VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE;
    r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
}

int handleResponse(velto_coap_client* client, Request* r, const velto_coap_message& d, void* connection,
                   uint32_t now)
{
    // Responses are classes 2 to 5; a request code or a signalling code
    // (class 7) in its place is refused.
    const int codeClass = d.code >> 5;
    if (codeClass == 0 || codeClass == 7) {
        if (d.type == VELTO_COAP_TYPE_CONFIRMABLE || d.type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
            queueReset(client, d.messageId, connection);
        }
        endBadResponse(r);
        return 1;
    }

    const velto_coap_block block2 = velto_coap_block_decode(d.block2);
    const uint64_t block2Offset = d.hasBlock2 ? velto_coap_block_offset(block2.num, block2.szx) : 0;
    const bool firstBlock = !d.hasBlock2 || block2Offset == 0;

    Response* p = r->response;
    // After a block with more to follow the request asks for the block at
    // the assembled length; a new notification starts over instead.
    const bool askedForBlock = r->block2Next && p != nullptr && !(isObserving(r) && d.hasObserve);
    if (askedForBlock && d.hasBlock2 && block2Offset != p->payloadLength) {
        const bool answersRequest = d.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT && d.messageId == r->messageId;
        if (!answersRequest && block2Offset < p->payloadLength &&
            block2Offset + d.payloadLength <= p->payloadLength) {
            // A block already held, sent again separately or in the late
            // acknowledgment of an earlier message.
            ackIfConfirmable(client, d, connection);
            return 0;
        }
        // Any other block is not the one asked for: no transfer can come of it.
        ackIfConfirmable(client, d, connection);
        endBadResponse(r);
        return 1;
    }

    if (p == nullptr) {
        p = static_cast<Response*>(allocate(client, sizeof(Response)));
        if (p == nullptr) {
            return 1;
        }
        p->request = r;
        r->response = p;
    } else if (firstBlock) {
        release(client, p->payload);
        p->payload = nullptr;
        p->payloadLength = 0;
        p->payloadCapacity = 0;
        p->hasContentFormat = false;
        p->hasObserve = false;
        r->block2Next = false;
        r->block2Value = 0;
    }

    p->code = static_cast<uint8_t>(d.code);
    p->messageId = d.messageId;
    if (d.hasContentFormat) {
        p->hasContentFormat = true;
        p->contentFormat = d.contentFormat;
    }
    if (d.hasObserve) {
        p->hasObserve = true;
        p->observe = d.observe;
    }

    if (d.hasBlock2 && block2Offset < p->payloadLength) {
        if (block2Offset + d.payloadLength <= p->payloadLength) {
            // A block we already hold, sent again.
            ackIfConfirmable(client, d, connection);
            return 0;
        }
        freeResponse(r);
        return 1;
    }

    if (static_cast<uint64_t>(p->payloadLength) + d.payloadLength > client->maxResponseSize) {
        freeResponse(r);
        ackIfConfirmable(client, d, connection);
        r->status = VELTO_COAP_CLIENT_STATUS_TOO_LARGE;
        r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
        return 1;
    }

    if (d.hasBlock2) {
        if (block2Offset != p->payloadLength ||
            (block2.more && d.payloadLength != velto_coap_block_size(block2.szx)) ||
            !appendPayload(client, p, d.payload, d.payloadLength)) {
            freeResponse(r);
            return 1;
        }
        // Only a response that announced more blocks makes the next request ask for one.
        r->block2Next = block2.more;
        r->block2Value = velto_coap_block_encode(block2.num + 1, false, block2.szx);
        // However each block goes, the whole transfer ends within the
        // response timeout of its first block.
        if (block2.more && block2Offset == 0 && !r->transferTimed && !isObserving(r) && r->responseTimeout != 0) {
            r->transferTimed = true;
            r->transferDeadline = now + r->responseTimeout;
        }
    } else if (d.payloadLength > 0 && !appendPayload(client, p, d.payload, d.payloadLength)) {
        freeResponse(r);
        return 1;
    }

    if (d.hasBlock1) {
        const velto_coap_block block1 = velto_coap_block_decode(d.block1);
        const uint32_t szx = block1.szx;
        const uint32_t num = block1.num;
        const bool canShrink =
            szx < r->block1Szx && (static_cast<uint64_t>(r->payloadLength) >> (szx + 4)) <= kMaxBlockNumber;
        // A confirmable answer is acknowledged on every path, or the peer
        // would keep retransmitting it.
        if (d.code == VELTO_COAP_CODE_REQUEST_ENTITY_TOO_LARGE) {
            if (!r->block1Renegotiated && canShrink) {
                ackIfConfirmable(client, d, connection);
                r->block1Szx = static_cast<uint8_t>(szx);
                r->block1Renegotiated = true;
                r->block1Offset = 0;
                makeReady(r);
                return 0;
            }
        } else if ((d.code >> 5) == 2) {
            const uint64_t blockSize = velto_coap_block_size(r->block1Szx);
            const uint64_t current = r->block1Offset / blockSize;
            if (num < current) {
                ackIfConfirmable(client, d, connection);
                return 0;  // a late answer for a block already acknowledged
            }
            if (num > current) {
                freeResponse(r);
                return 1;
            }
            const uint64_t remaining =
                r->payloadLength > r->block1Offset ? r->payloadLength - r->block1Offset : 0;
            r->block1Offset += remaining < blockSize ? remaining : blockSize;
            if (canShrink) {
                r->block1Szx = static_cast<uint8_t>(szx);
            }
            if (r->block1Offset < r->payloadLength) {
                ackIfConfirmable(client, d, connection);
                makeReady(r);
                return 0;
            }
        }
    }

    ackIfConfirmable(client, d, connection);
    if (d.hasBlock2 && block2.more) {
        makeReady(r);
        return 0;
    }
    r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
    return 0;
}

} // namespace

int velto_coap_client_init(struct velto_coap_client* client,
                           const struct velto_common_allocator* allocator,
                           velto_coap_client_notify_callback notify, void* userData)
{
    memset(client, 0, sizeof(*client));
    client->ackTimeout = kDefaultAckTimeout;
    client->maxRetransmissions = kDefaultMaxRetransmissions;
    client->maxResponseSize = UINT64_MAX;
    if (allocator != nullptr) {
        client->allocator = *allocator;
    }
    client->notify = notify;
    client->notifyUserData = userData;
    Request* sentinel = static_cast<Request*>(allocate(client, sizeof(Request)));
    if (sentinel == nullptr) {
        return VELTO_COAP_ERROR_OUT_OF_MEMORY;
    }
    sentinel->next = sentinel;
    sentinel->prev = sentinel;
    client->sentinel = sentinel;
    return VELTO_COAP_ERROR_OK;
}

void velto_coap_client_deinit(struct velto_coap_client* client)
{
    if (client->sentinel == nullptr) {
        return;
    }
    // Requests that outlive the list get self links, so freeing them later
    // does not touch the freed sentinel.
    Request* r = client->sentinel->next;
    while (r != client->sentinel) {
        Request* next = r->next;
        r->next = r;
        r->prev = r;
        r = next;
    }
    release(client, client->sentinel);
    client->sentinel = nullptr;
}

void velto_coap_client_set_max_response_size(struct velto_coap_client* client, uint64_t bytes)
{
    client->maxResponseSize = bytes;
}

int velto_coap_client_get_next_event(struct velto_coap_client* client, uint32_t now)
{
    (void)now;
    if (client->resetPending || client->ackPending) {
        return VELTO_COAP_CLIENT_EVENT_SEND;
    }
    bool waiting = false;
    FOR_EACH_REQUEST(client, r)
    {
        if (r->state == VELTO_COAP_CLIENT_REQUEST_DONE) {
            return VELTO_COAP_CLIENT_EVENT_CALLBACK;
        }
        if (r->state == VELTO_COAP_CLIENT_REQUEST_READY) {
            return VELTO_COAP_CLIENT_EVENT_SEND;
        }
        waiting = waiting || hasRunningDeadline(r);
    }
    return waiting ? VELTO_COAP_CLIENT_EVENT_WAIT : VELTO_COAP_CLIENT_EVENT_NO_EVENT;
}

uint32_t velto_coap_client_get_next_timeout(struct velto_coap_client* client, uint32_t now)
{
    uint32_t next = now + kNoDeadlineDelay;
    FOR_EACH_REQUEST(client, r)
    {
        if (!hasRunningDeadline(r)) {
            continue;
        }
        if (isEarlier(r->deadline, next)) {
            next = r->deadline;
        }
        if (r->transferTimed && isEarlier(r->transferDeadline, next)) {
            next = r->transferDeadline;
        }
    }
    return next;
}

void velto_coap_client_handle_callback(struct velto_coap_client* client)
{
    Request* done = nullptr;
    FOR_EACH_REQUEST(client, r)
    {
        if (r->state == VELTO_COAP_CLIENT_REQUEST_DONE) {
            done = r;
            break;
        }
    }
    if (done == nullptr) {
        return;
    }
    if (acceptsNotification(done)) {
        done->state = VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE;
        done->status = VELTO_COAP_CLIENT_STATUS_NOTIFICATION;
    } else {
        if (done->status == VELTO_COAP_CLIENT_STATUS_NOTIFICATION) {
            done->status = VELTO_COAP_CLIENT_STATUS_OK;
        }
        done->state = VELTO_COAP_CLIENT_REQUEST_FINISHED;
    }
    // The callback may free the request: nothing touches it afterwards.
    if (done->callback != nullptr) {
        done->callback(done, done->userData);
    }
}

uint8_t* velto_coap_client_create_packet(struct velto_coap_client* client, uint32_t now,
                                         uint8_t* buffer, uint8_t* end, void** connectionOut)
{
    if (client->resetPending) {
        client->resetPending = false;
        if (connectionOut != nullptr) {
            *connectionOut = client->resetConnection;
        }
        return writeEmpty(VELTO_COAP_TYPE_RESET, client->resetMessageId, buffer, end);
    }
    if (client->ackPending) {
        client->ackPending = false;
        if (connectionOut != nullptr) {
            *connectionOut = client->ackConnection;
        }
        return writeEmpty(VELTO_COAP_TYPE_ACKNOWLEDGMENT, client->ackMessageId, buffer, end);
    }
    Request* ready = nullptr;
    FOR_EACH_REQUEST(client, r)
    {
        if (r->state == VELTO_COAP_CLIENT_REQUEST_READY) {
            ready = r;
            break;
        }
    }
    if (ready == nullptr) {
        return nullptr;
    }
    if (connectionOut != nullptr) {
        *connectionOut = ready->connection;
    }
    uint8_t* written = encodeRequest(ready, buffer, end);
    if (written == nullptr) {
        ready->status = VELTO_COAP_CLIENT_STATUS_ENCODE_ERROR;
        ready->state = VELTO_COAP_CLIENT_REQUEST_DONE;
        return nullptr;
    }
    if (ready->type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
        ready->state = VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE;
        ready->deadline = now + ready->responseTimeout;
    } else {
        uint32_t timeout = client->ackTimeout < kTimeCap ? client->ackTimeout : kTimeCap;
        for (uint8_t i = 0; i < ready->retransmissions && timeout < kTimeCap / 2; ++i) {
            timeout *= 2;
        }
        ready->state = VELTO_COAP_CLIENT_REQUEST_WAIT_ACK;
        ready->deadline = now + timeout;
    }
    return written;
}

int velto_coap_client_handle_packet(struct velto_coap_client* client, uint32_t now,
                                    const uint8_t* data, size_t length, void* connection)
{
    velto_coap_message d;
    if (!velto_coap_decode_message(data, length, &d)) {
        return 1;
    }
    const bool needsAnswer =
        d.type == VELTO_COAP_TYPE_CONFIRMABLE || d.type == VELTO_COAP_TYPE_NON_CONFIRMABLE;
    if (d.repeatedBlock ||
        (d.hasBlock1 && velto_coap_block_decode(d.block1).szx == VELTO_COAP_BLOCK_SZX_RESERVED) ||
        (d.hasBlock2 && velto_coap_block_decode(d.block2).szx == VELTO_COAP_BLOCK_SZX_RESERVED)) {
        if (needsAnswer) {
            queueReset(client, d.messageId, connection);
        }
        return 1;
    }

    if (d.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT && d.code == VELTO_COAP_CODE_EMPTY) {
        FOR_EACH_REQUEST(client, r)
        {
            if (r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK && r->messageId == d.messageId &&
                r->connection == connection) {
                r->state = VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE;
                r->deadline = now + r->responseTimeout;
                break;
            }
        }
        return 0;
    }

    if (d.type == VELTO_COAP_TYPE_RESET) {
        FOR_EACH_REQUEST(client, r)
        {
            const bool waiting =
                r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK ||
                (r->type == VELTO_COAP_TYPE_NON_CONFIRMABLE && r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE);
            if (waiting && r->messageId == d.messageId && r->connection == connection) {
                r->status = VELTO_COAP_CLIENT_STATUS_RESET;
                r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
                break;
            }
        }
        return 0;
    }

    Request* match = nullptr;
    FOR_EACH_REQUEST(client, r)
    {
        if (r->connection == connection && r->tokenLength == d.tokenLength &&
            memcmp(r->token, d.token, d.tokenLength) == 0) {
            match = r;
            break;
        }
    }
    if (match != nullptr &&
        (match->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK ||
         match->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE ||
         (match->state == VELTO_COAP_CLIENT_REQUEST_DONE && acceptsNotification(match)))) {
        return handleResponse(client, match, d, connection, now);
    }
    if (needsAnswer) {
        queueReset(client, d.messageId, connection);
    }
    return 0;
}

void velto_coap_client_handle_timeout(struct velto_coap_client* client, uint32_t now)
{
    FOR_EACH_REQUEST(client, r)
    {
        if (r->transferTimed && hasRunningDeadline(r) && timeReached(r->transferDeadline, now)) {
            r->status = VELTO_COAP_CLIENT_STATUS_TIMEOUT;
            r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
            continue;
        }
        if (!timeReached(r->deadline, now)) {
            continue;
        }
        if (r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK) {
            if (r->retransmissions < client->maxRetransmissions) {
                ++r->retransmissions;
                r->state = VELTO_COAP_CLIENT_REQUEST_READY;
            } else {
                r->status = VELTO_COAP_CLIENT_STATUS_TIMEOUT;
                r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
            }
        } else if (hasRunningDeadline(r)) {
            r->status = VELTO_COAP_CLIENT_STATUS_TIMEOUT;
            r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
        }
    }
}

void velto_coap_client_stop(struct velto_coap_client* client)
{
    FOR_EACH_REQUEST(client, r)
    {
        if (r->state < VELTO_COAP_CLIENT_REQUEST_DONE) {
            r->status = VELTO_COAP_CLIENT_STATUS_STOPPED;
            r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
        }
    }
}

void velto_coap_client_remove_connection(struct velto_coap_client* client, void* connection)
{
    FOR_EACH_REQUEST(client, r)
    {
        if (r->connection == connection && r->state < VELTO_COAP_CLIENT_REQUEST_DONE) {
            r->status = VELTO_COAP_CLIENT_STATUS_STOPPED;
            r->state = VELTO_COAP_CLIENT_REQUEST_DONE;
        }
    }
    if (client->resetPending && client->resetConnection == connection) {
        client->resetPending = false;
    }
    if (client->ackPending && client->ackConnection == connection) {
        client->ackPending = false;
    }
    callNotify(client);
}

struct velto_coap_client_request* velto_coap_client_request_new(
    struct velto_coap_client* client, uint8_t method, size_t segmentCount,
    const char* const* segments, velto_coap_client_request_callback callback, void* userData,
    void* connection)
{
    if (client->sentinel == nullptr || (segmentCount > 0 && segments == nullptr)) {
        return nullptr;
    }
    Request* r = static_cast<Request*>(allocate(client, sizeof(Request)));
    if (r == nullptr) {
        return nullptr;
    }
    r->client = client;
    r->state = VELTO_COAP_CLIENT_REQUEST_CREATED;
    r->type = VELTO_COAP_TYPE_CONFIRMABLE;
    r->method = method;
    r->messageId = ++client->messageIdCounter;
    const uint64_t token = ++client->tokenCounter;
    for (size_t i = 0; i < sizeof(r->token); ++i) {
        r->token[i] = static_cast<uint8_t>(token >> (8 * i));
    }
    r->tokenLength = sizeof(r->token);
    r->segmentCount = segmentCount;
    r->segments = segments;
    r->responseTimeout = kDefaultResponseTimeout;
    r->block1Szx = kDefaultBlock1Szx;
    r->callback = callback;
    r->userData = userData;
    r->connection = connection;

    Request* sentinel = client->sentinel;
    r->prev = sentinel;
    r->next = sentinel->next;
    sentinel->next->prev = r;
    sentinel->next = r;
    return r;
}

void velto_coap_client_request_free(struct velto_coap_client_request* request)
{
    if (request == nullptr) {
        return;
    }
    velto_coap_client* client = request->client;
    freeResponse(request);
    request->prev->next = request->next;
    request->next->prev = request->prev;
    release(client, request->payload);
    release(client, request);
}

void velto_coap_client_request_execute(struct velto_coap_client_request* request)
{
    request->state = VELTO_COAP_CLIENT_REQUEST_READY;
    callNotify(request->client);
}

void velto_coap_client_request_cancel(struct velto_coap_client_request* request)
{
    if (request->state == VELTO_COAP_CLIENT_REQUEST_READY ||
        request->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK ||
        request->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE) {
        request->status = VELTO_COAP_CLIENT_STATUS_STOPPED;
        request->state = VELTO_COAP_CLIENT_REQUEST_DONE;
        callNotify(request->client);
    }
}

int velto_coap_client_request_set_payload(struct velto_coap_client_request* request,
                                          const void* data, size_t length)
{
    if (request->payloadLength > 0) {
        return VELTO_COAP_ERROR_INVALID_PARAMETER;
    }
    if (length == 0) {
        return VELTO_COAP_ERROR_OK;
    }
    if (data == nullptr) {
        return VELTO_COAP_ERROR_INVALID_PARAMETER;
    }
    uint8_t* copy = static_cast<uint8_t*>(allocate(request->client, length));
    if (copy == nullptr) {
        return VELTO_COAP_ERROR_OUT_OF_MEMORY;
    }
    memcpy(copy, data, length);
    request->payload = copy;
    request->payloadLength = length;
    return VELTO_COAP_ERROR_OK;
}

void velto_coap_client_request_set_content_format(struct velto_coap_client_request* request,
                                                  uint16_t format)
{
    request->hasContentFormat = true;
    request->contentFormat = format;
}

void velto_coap_client_request_set_nonconfirmable(struct velto_coap_client_request* request)
{
    request->type = VELTO_COAP_TYPE_NON_CONFIRMABLE;
}

void velto_coap_client_request_set_observe(struct velto_coap_client_request* request)
{
    request->observe = true;
}

void velto_coap_client_request_cancel_observe(struct velto_coap_client_request* request)
{
    request->deregister = true;
    if (request->observe && request->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE) {
        makeReady(request);
        callNotify(request->client);
    }
}

void velto_coap_client_request_set_response_timeout(struct velto_coap_client_request* request,
                                                    uint32_t milliseconds)
{
    request->responseTimeout = milliseconds < kTimeCap ? milliseconds : kTimeCap;
}

int velto_coap_client_request_get_status(struct velto_coap_client_request* request)
{
    if (request->state == VELTO_COAP_CLIENT_REQUEST_FINISHED) {
        return request->status;
    }
    if (request->status == VELTO_COAP_CLIENT_STATUS_NOTIFICATION) {
        return VELTO_COAP_CLIENT_STATUS_NOTIFICATION;
    }
    return VELTO_COAP_CLIENT_STATUS_IN_PROGRESS;
}

struct velto_coap_client_response* velto_coap_client_request_get_response(
    struct velto_coap_client_request* request)
{
    return request->response;
}

uint16_t velto_coap_client_response_get_code(const struct velto_coap_client_response* response)
{
    if (response == nullptr) {
        return 0;
    }
    return static_cast<uint16_t>((response->code / 32) * 100 + (response->code & 0x1F));
}

bool velto_coap_client_response_get_content_format(const struct velto_coap_client_response* response,
                                                   uint16_t* out)
{
    if (response == nullptr || !response->hasContentFormat) {
        return false;
    }
    *out = response->contentFormat;
    return true;
}

bool velto_coap_client_response_get_observe(const struct velto_coap_client_response* response,
                                            uint32_t* out)
{
    if (response == nullptr || !response->hasObserve) {
        return false;
    }
    *out = response->observe;
    return true;
}

bool velto_coap_client_response_get_payload(const struct velto_coap_client_response* response,
                                            const uint8_t** outData, size_t* outLength)
{
    if (response == nullptr || response->payloadLength == 0) {
        return false;
    }
    *outData = response->payload;
    *outLength = response->payloadLength;
    return true;
}
