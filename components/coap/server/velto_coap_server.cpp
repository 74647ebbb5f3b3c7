#include "velto_coap_server.h"

#include <cstring>

namespace {

const char* LOG_MODULE = "coap_server";

const uint32_t BLOCK_TIMEOUT_FACTOR = 32;  // request and block waits: 32 x the ACK timeout
const uint8_t MAX_TRANSMISSIONS = 5;       // a confirmable block goes out at most this often
const size_t UNLIMITED = (size_t)-1;
// Requests whose last block went out in an ACK are kept, at most this many
// and at most a block timeout long, only to answer a retransmission of their
// message with the same ACK; the oldest goes first.
const size_t MAX_ANSWERED = 32;

const uint8_t CODE_EMPTY = 0x00;
const uint8_t CODE_CONTINUE = (2 << 5) | 31;
const uint8_t CODE_BAD_REQUEST = (4 << 5) | 0;
const uint8_t CODE_BAD_OPTION = (4 << 5) | 2;
const uint8_t CODE_NOT_FOUND = (4 << 5) | 4;
const uint8_t CODE_INCOMPLETE = (4 << 5) | 8;
const uint8_t CODE_TOO_LARGE = (4 << 5) | 13;
const uint8_t CODE_INTERNAL_ERROR = (5 << 5) | 0;
const uint8_t CODE_UNAVAILABLE = (5 << 5) | 3;

const char TEXT_BAD_BLOCK[] = "Bad block option";
const char TEXT_WRONG_LENGTH[] = "Wrong payload length";
const char TEXT_FORMAT_CHANGED[] = "Content-Format changed";
const char TEXT_TOO_LARGE[] = "Request entity too large";
const char TEXT_OUT_OF_RESOURCES[] = "Out of resources";
const char TEXT_UNSUPPORTED_OPTION[] = "Unsupported critical option";
const char TEXT_UNHANDLED[] = "Request unhandled";

const uint16_t OPTION_URI_HOST = 3;
const uint16_t OPTION_URI_PORT = 7;
const uint16_t OPTION_SIZE1 = 60;

void* alloc(struct velto_coap_server* server, size_t size)
{
    return velto_common_allocator_calloc(&server->allocator, 1, size);
}

void release(struct velto_coap_server* server, void* block)
{
    velto_common_allocator_free(&server->allocator, block);
}

char* copy_text(struct velto_coap_server* server, const char* text, size_t length)
{
    char* copy = (char*)alloc(server, length + 1);
    if (copy != nullptr) {
        memcpy(copy, text, length);
    }
    return copy;
}

bool deadline_passed(uint32_t deadline, uint32_t now)
{
    return (int32_t)(deadline - now) <= 0;
}

struct velto_coap_server_resource* new_node(struct velto_coap_server* server)
{
    return (struct velto_coap_server_resource*)alloc(server, sizeof(struct velto_coap_server_resource));
}

void free_node(struct velto_coap_server* server, struct velto_coap_server_resource* node)
{
    if (node == nullptr) {
        return;
    }
    struct velto_coap_server_literal_child* child = node->children;
    while (child != nullptr) {
        struct velto_coap_server_literal_child* next = child->next;
        free_node(server, child->node);
        release(server, child->segment);
        release(server, child);
        child = next;
    }
    free_node(server, node->parameterChild);
    release(server, node->parameterName);
    release(server, node);
}

}  // namespace

velto_coap_error velto_coap_server_init(struct velto_coap_server* server, void* userData,
                                        const struct velto_common_allocator* allocator)
{
    memset(server, 0, sizeof(*server));
    server->userData = userData;
    server->allocator = *allocator;
    server->ackTimeout = 2000;
    server->root = new_node(server);
    return server->root != nullptr ? VELTO_COAP_ERROR_OK : VELTO_COAP_ERROR_OUT_OF_MEMORY;
}

void velto_coap_server_deinit(struct velto_coap_server* server)
{
    free_node(server, server->root);
    server->root = nullptr;
}

void velto_coap_server_set_logger(struct velto_coap_server* server, const struct velto_common_log* logger)
{
    server->logger = logger;
}

velto_coap_error velto_coap_server_add_resource(struct velto_coap_server* server, uint8_t method,
                                                const char** segments, velto_coap_server_handler handler,
                                                void* userData,
                                                struct velto_coap_server_handler_slot** slotOut)
{
    if (slotOut != nullptr) {
        *slotOut = nullptr;
    }
    if (method < VELTO_COAP_SERVER_GET || method > VELTO_COAP_SERVER_DELETE) {
        return VELTO_COAP_ERROR_OK;
    }
    struct velto_coap_server_resource* node = server->root;
    for (const char** s = segments; s != nullptr && *s != nullptr; s++) {
        const char* segment = *s;
        size_t length = strlen(segment);
        if (length > 0 && segment[0] == '{') {
            if (length < 3 || segment[length - 1] != '}') {
                return VELTO_COAP_ERROR_INVALID_PARAMETER;
            }
            const char* name = segment + 1;
            size_t nameLength = length - 2;
            if (node->parameterChild != nullptr) {
                if (strlen(node->parameterName) != nameLength || memcmp(node->parameterName, name, nameLength) != 0) {
                    return VELTO_COAP_ERROR_INVALID_PARAMETER;
                }
            } else {
                char* nameCopy = copy_text(server, name, nameLength);
                struct velto_coap_server_resource* child = new_node(server);
                if (nameCopy == nullptr || child == nullptr) {
                    release(server, nameCopy);
                    release(server, child);
                    return VELTO_COAP_ERROR_OUT_OF_MEMORY;
                }
                node->parameterName = nameCopy;
                node->parameterChild = child;
            }
            node = node->parameterChild;
            continue;
        }
        struct velto_coap_server_literal_child** link = &node->children;
        while (*link != nullptr && strcmp((*link)->segment, segment) != 0) {
            link = &(*link)->next;
        }
        if (*link == nullptr) {
            struct velto_coap_server_literal_child* child =
                (struct velto_coap_server_literal_child*)alloc(server, sizeof(struct velto_coap_server_literal_child));
            char* segmentCopy = copy_text(server, segment, length);
            struct velto_coap_server_resource* childNode = new_node(server);
            if (child == nullptr || segmentCopy == nullptr || childNode == nullptr) {
                release(server, child);
                release(server, segmentCopy);
                release(server, childNode);
                return VELTO_COAP_ERROR_OUT_OF_MEMORY;
            }
            child->segment = segmentCopy;
            child->node = childNode;
            *link = child;
        }
        node = (*link)->node;
    }
    struct velto_coap_server_handler_slot* slot = &node->handlers[method - 1];
    slot->handler = handler;
    slot->userData = userData;
    if (slotOut != nullptr) {
        *slotOut = slot;
    }
    return VELTO_COAP_ERROR_OK;
}

namespace {

void free_parameters(struct velto_coap_server* server, struct velto_coap_server_request* request)
{
    struct velto_coap_server_parameter* p = request->parameters;
    while (p != nullptr) {
        struct velto_coap_server_parameter* next = p->next;
        release(server, p->value);
        release(server, p);
        p = next;
    }
    request->parameters = nullptr;
}

void clear_response_payload(struct velto_coap_server* server, struct velto_coap_server_request* request)
{
    if (!request->responsePayloadStatic) {
        release(server, request->responsePayload);
    }
    request->responsePayload = nullptr;
    request->responsePayloadLength = 0;
    request->responsePayloadStatic = false;
}

// An answered request is kept only to answer a retransmission again, which
// needs the response alone: once the application has let go, its body goes.
void drop_answered_body(struct velto_coap_server_request* request)
{
    if (request->answered && request->released) {
        release(request->requests->server, request->requestPayload);
        request->requestPayload = nullptr;
        request->requestPayloadLength = 0;
        request->requestPayloadCapacity = 0;
    }
}

void free_request(struct velto_coap_server_requests* requests, struct velto_coap_server_request* request)
{
    struct velto_coap_server* server = requests->server;
    struct velto_coap_server_request** link = &requests->head;
    while (*link != nullptr && *link != request) {
        link = &(*link)->next;
    }
    if (*link == request) {
        *link = request->next;
    }
    if (request->answered) {
        requests->answeredRequests--;
    }
    release(server, request->requestPayload);
    clear_response_payload(server, request);
    free_parameters(server, request);
    release(server, request);
    requests->activeRequests--;
}

// Ends the exchange; the memory goes once the application let go as well.
void end_request(struct velto_coap_server_request* request)
{
    request->state = VELTO_COAP_SERVER_REQUEST_DONE;
    request->continuePending = false;
    request->responsePending = false;
    request->awaitingAck = false;
    request->ackHeld = false;
    request->ackDue = false;
    if (request->answered) {
        request->answered = false;
        request->requests->answeredRequests--;
    }
    if (request->released) {
        free_request(request->requests, request);
    }
}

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

void queue_error(struct velto_coap_server_requests* requests, void* peer, const struct velto_coap_message* message,
                 uint8_t code, const char* text)
{
    if (requests->errorResponse.used) {
        return;
    }
    bool confirmable = message->type == VELTO_COAP_TYPE_CONFIRMABLE;
    uint16_t messageId = confirmable ? message->messageId : ++requests->messageIdCounter;
    set_slot(&requests->errorResponse, peer,
             confirmable ? VELTO_COAP_TYPE_ACKNOWLEDGMENT : VELTO_COAP_TYPE_NON_CONFIRMABLE, code, messageId,
             message->token, message->tokenLength, text);
    requests->notify(requests->userData);
}

void queue_empty(struct velto_coap_server_requests* requests, struct velto_coap_server_slot_packet* slot, void* peer,
                 uint8_t type, uint16_t messageId)
{
    set_slot(slot, peer, type, CODE_EMPTY, messageId, nullptr, 0, nullptr);
    requests->notify(requests->userData);
}

// Finds the handler slot for the request's path and code, capturing the path
// parameters when a request is given. Returns false without a resource; sets
// *outOfMemory when a parameter could not be captured.
bool match_path(struct velto_coap_server* server, const struct velto_coap_message* message,
                struct velto_coap_server_request* capture, struct velto_coap_server_handler_slot** slotOut,
                bool* outOfMemory)
{
    *outOfMemory = false;
    struct velto_coap_server_resource* node = server->root;
    struct velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, message->options, message->options + message->optionsLength);
    struct velto_coap_server_parameter** tail = capture != nullptr ? &capture->parameters : nullptr;
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        if (it.option != VELTO_COAP_OPTION_URI_PATH) {
            continue;
        }
        size_t length = (size_t)(it.valueEnd - it.valueBegin);
        struct velto_coap_server_literal_child* child = node->children;
        while (child != nullptr &&
               !(strlen(child->segment) == length && memcmp(child->segment, it.valueBegin, length) == 0)) {
            child = child->next;
        }
        if (child != nullptr) {
            node = child->node;
            continue;
        }
        if (node->parameterChild == nullptr) {
            return false;
        }
        if (tail != nullptr) {
            struct velto_coap_server_parameter* p =
                (struct velto_coap_server_parameter*)alloc(server, sizeof(struct velto_coap_server_parameter));
            char* value = copy_text(server, (const char*)it.valueBegin, length);
            if (p == nullptr || value == nullptr) {
                release(server, p);
                release(server, value);
                *outOfMemory = true;
                return false;
            }
            p->name = node->parameterName;
            p->value = value;
            *tail = p;
            tail = &p->next;
        }
        node = node->parameterChild;
    }
    if (message->code < VELTO_COAP_SERVER_GET || message->code > VELTO_COAP_SERVER_DELETE) {
        return false;
    }
    struct velto_coap_server_handler_slot* slot = &node->handlers[message->code - 1];
    if (slot->handler == nullptr) {
        return false;
    }
    *slotOut = slot;
    return true;
}

// The options a request may carry; Uri-Host and Uri-Port are accepted and ignored.
bool has_unsupported_critical_option(const struct velto_coap_message* message)
{
    struct velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, message->options, message->options + message->optionsLength);
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        uint16_t n = it.option;
        if ((n & 1) == 0) {
            continue;
        }
        if (n != OPTION_URI_HOST && n != OPTION_URI_PORT && n != VELTO_COAP_OPTION_URI_PATH &&
            n != VELTO_COAP_OPTION_BLOCK2 && n != VELTO_COAP_OPTION_BLOCK1) {
            return true;
        }
    }
    return false;
}

void end_with_error(struct velto_coap_server_request* request, const struct velto_coap_message* message, uint8_t code,
                    const char* text)
{
    queue_error(request->requests, request->peer, message, code, text);
    end_request(request);
}

void dispatch(struct velto_coap_server_request* request, const struct velto_coap_message* message)
{
    struct velto_coap_server_requests* requests = request->requests;
    if (request->slot == nullptr || request->slot->handler == nullptr) {
        end_with_error(request, message, CODE_NOT_FOUND, nullptr);
        return;
    }
    if (message->type == VELTO_COAP_TYPE_CONFIRMABLE) {
        if (requests->ackHold > 0) {
            // An answer before the deadline goes in the ACK.
            request->ackHeld = true;
            request->ackDeadline = requests->packetTime + requests->ackHold;
        } else {
            // The answer follows as a separate response.
            queue_empty(requests, &requests->ack, request->peer, VELTO_COAP_TYPE_ACKNOWLEDGMENT,
                        message->messageId);
        }
    }
    request->state = VELTO_COAP_SERVER_REQUEST_HANDLER;
    request->released = false;
    request->slot->handler(request, request->slot->userData);
}

// Bytes held for uploads still being received, of the peer and in all.
void held_upload_bytes(const struct velto_coap_server_requests* requests, const void* peer, size_t* ofPeer,
                       size_t* total)
{
    *ofPeer = 0;
    *total = 0;
    for (const struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING) {
            *total += r->requestPayloadCapacity;
            *ofPeer += r->peer == peer ? r->requestPayloadCapacity : 0;
        }
    }
}

// The bytes this peer's uploads may still add, within its share and the total.
size_t upload_room(const struct velto_coap_server_requests* requests, void* peer)
{
    const struct velto_coap_server_upload_budget* budget = &requests->uploadBudget;
    bool trusted = requests->peerTrusted == nullptr || requests->peerTrusted(requests->userData, peer);
    size_t share = trusted ? budget->perPeer : budget->perUntrustedPeer;
    size_t ofPeer = 0;
    size_t total = 0;
    held_upload_bytes(requests, peer, &ofPeer, &total);
    size_t peerRoom = ofPeer < share ? share - ofPeer : 0;
    size_t totalRoom = total < budget->total ? budget->total - total : 0;
    return peerRoom < totalRoom ? peerRoom : totalRoom;
}

// The total a Block1 upload announces in Size1 with its first block; 0 without.
size_t announced_size(const struct velto_coap_message* message)
{
    struct velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, message->options, message->options + message->optionsLength);
    uint32_t size = 0;
    if (velto_coap_option_iterator_find(OPTION_SIZE1, &it) == nullptr ||
        !velto_coap_read_uint(it.valueBegin, it.valueEnd, 4, &size)) {
        return 0;
    }
    return size;
}

// Makes room for `incoming` more bytes of a Block1 body. The body grows to
// the size announced in Size1 or to twice its size, so that an upload of n
// blocks copies O(n) bytes in all, not O(n^2). While the upload stays
// unfinished, what it holds counts against the budgets; a block beyond them
// ends the upload with 4.13. False when the request ended.
bool make_room(struct velto_coap_server_request* request, const struct velto_coap_message* message,
               size_t incoming, bool more)
{
    struct velto_coap_server_requests* requests = request->requests;
    struct velto_coap_server* server = requests->server;
    size_t needed = request->requestPayloadLength + incoming;
    size_t capacity = request->requestPayloadCapacity;
    if (needed <= capacity) {
        return true;
    }
    size_t wanted = needed;
    if (more) {
        size_t announced = request->requestPayloadLength == 0 ? announced_size(message) : 0;
        size_t doubled = capacity <= SIZE_MAX / 2 ? capacity * 2 : SIZE_MAX;
        wanted = announced >= needed ? announced : doubled > needed ? doubled : needed;
        if (wanted > requests->maxRequestPayload) {
            wanted = requests->maxRequestPayload > needed ? requests->maxRequestPayload : needed;
        }
        size_t room = upload_room(requests, request->peer);
        if (needed - capacity > room) {
            end_with_error(request, message, CODE_TOO_LARGE, TEXT_TOO_LARGE);
            return false;
        }
        if (wanted - capacity > room) {
            wanted = capacity + room;
        }
    }
    uint8_t* grown = (uint8_t*)alloc(server, wanted);
    if (grown == nullptr) {
        end_with_error(request, message, CODE_UNAVAILABLE, TEXT_OUT_OF_RESOURCES);
        return false;
    }
    if (request->requestPayloadLength > 0) {
        memcpy(grown, request->requestPayload, request->requestPayloadLength);
    }
    release(server, request->requestPayload);
    request->requestPayload = grown;
    request->requestPayloadCapacity = wanted;
    return true;
}

void request_data(struct velto_coap_server_request* request, const struct velto_coap_message* message, uint32_t now)
{
    struct velto_coap_server_requests* requests = request->requests;
    struct velto_coap_server* server = requests->server;
    if ((message->hasBlock1 && velto_coap_block_decode(message->block1).szx == VELTO_COAP_BLOCK_SZX_RESERVED) ||
        (message->hasBlock2 && velto_coap_block_decode(message->block2).szx == VELTO_COAP_BLOCK_SZX_RESERVED)) {
        end_with_error(request, message, CODE_BAD_REQUEST, TEXT_BAD_BLOCK);
        return;
    }
    if (message->hasContentFormat) {
        if (request->hasRequestContentFormat && request->requestContentFormat != message->contentFormat) {
            end_with_error(request, message, CODE_INCOMPLETE, TEXT_FORMAT_CHANGED);
            return;
        }
        request->hasRequestContentFormat = true;
        request->requestContentFormat = message->contentFormat;
    }
    if (message->hasBlock2) {
        request->hasBlock2Asked = true;
        request->block2Asked = message->block2;
    }
    size_t incoming = message->payloadLength;
    if (request->requestPayloadLength + incoming > requests->maxRequestPayload ||
        request->requestPayloadLength + incoming < request->requestPayloadLength) {
        end_with_error(request, message, CODE_TOO_LARGE, TEXT_TOO_LARGE);
        return;
    }
    if (message->hasBlock1) {
        struct velto_coap_block block = velto_coap_block_decode(message->block1);
        uint64_t blockSize = velto_coap_block_size(block.szx);
        if (velto_coap_block_offset(block.num, block.szx) != request->requestPayloadLength) {
            end_with_error(request, message, CODE_INCOMPLETE, nullptr);
            return;
        }
        bool more = block.more;
        if (more && incoming != blockSize) {
            end_with_error(request, message, CODE_BAD_REQUEST, TEXT_WRONG_LENGTH);
            return;
        }
        if (!make_room(request, message, incoming, more)) {
            return;
        }
        if (incoming > 0) {
            memcpy(request->requestPayload + request->requestPayloadLength, message->payload, incoming);
            request->requestPayloadLength += incoming;
        }
        request->lastMessageId = message->messageId;
        request->block1Used = true;
        request->block1More = more;
        request->block1Value = message->block1;
        if (more) {
            request->continuePending = true;
            request->requestTimer = now + BLOCK_TIMEOUT_FACTOR * server->ackTimeout;
            requests->notify(requests->userData);
            return;
        }
    } else {
        release(server, request->requestPayload);
        request->requestPayload = nullptr;
        request->requestPayloadLength = 0;
        request->requestPayloadCapacity = 0;
        if (incoming > 0) {
            request->requestPayload = (uint8_t*)alloc(server, incoming);
            if (request->requestPayload == nullptr) {
                end_with_error(request, message, CODE_UNAVAILABLE, TEXT_OUT_OF_RESOURCES);
                return;
            }
            memcpy(request->requestPayload, message->payload, incoming);
            request->requestPayloadLength = incoming;
            request->requestPayloadCapacity = incoming;
        }
    }
    dispatch(request, message);
}

// The live requests of one peer; the list is no longer than the total limit.
size_t requests_of_peer(const struct velto_coap_server_requests* requests, const void* peer)
{
    size_t count = 0;
    for (const struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        count += r->peer == peer && !r->answered ? 1 : 0;
    }
    return count;
}

void new_request(struct velto_coap_server_requests* requests, void* peer, const struct velto_coap_message* message,
                 uint32_t now)
{
    struct velto_coap_server* server = requests->server;
    struct velto_coap_server_handler_slot* slot = nullptr;
    bool outOfMemory = false;
    if (!match_path(server, message, nullptr, &slot, &outOfMemory)) {
        queue_error(requests, peer, message, CODE_NOT_FOUND, nullptr);
        return;
    }
    struct velto_coap_server_request* request = nullptr;
    if (requests->activeRequests - requests->answeredRequests < requests->maxRequests &&
        (requests->maxRequestsPerPeer == UNLIMITED || requests_of_peer(requests, peer) < requests->maxRequestsPerPeer)) {
        request = (struct velto_coap_server_request*)alloc(server, sizeof(struct velto_coap_server_request));
    }
    if (request == nullptr) {
        queue_error(requests, peer, message, CODE_UNAVAILABLE, TEXT_OUT_OF_RESOURCES);
        return;
    }
    request->requests = requests;
    request->responseMessageId = ++requests->messageIdCounter;
    request->szx = 5;
    request->released = true;  // until a handler holds it
    requests->activeRequests++;
    request->peer = peer;
    request->next = requests->head;
    requests->head = request;
    if (!match_path(server, message, request, &slot, &outOfMemory)) {
        end_with_error(request, message, CODE_UNAVAILABLE, TEXT_OUT_OF_RESOURCES);
        return;
    }
    request->slot = slot;
    request->type = message->type;
    request->method = (uint8_t)message->code;
    request->tokenLength = message->tokenLength;
    memcpy(request->token, message->token, message->tokenLength);
    request->lastMessageId = message->messageId;
    request->requestTimer = now + BLOCK_TIMEOUT_FACTOR * server->ackTimeout;
    request_data(request, message, now);
}

void next_block_request(struct velto_coap_server_request* request, const struct velto_coap_message* message)
{
    struct velto_coap_server_requests* requests = request->requests;
    struct velto_coap_block block = velto_coap_block_decode(message->block2);
    if (block.szx == VELTO_COAP_BLOCK_SZX_RESERVED) {
        end_with_error(request, message, CODE_BAD_REQUEST, TEXT_BAD_BLOCK);
        return;
    }
    uint64_t offset = velto_coap_block_offset(block.num, block.szx);
    if (offset != 0 && offset >= request->responsePayloadLength) {
        end_with_error(request, message, CODE_BAD_REQUEST, TEXT_BAD_BLOCK);
        return;
    }
    request->lastMessageId = message->messageId;
    // The block is ready at once, so with a hold it always fits in the ACK.
    request->piggybacked = message->type == VELTO_COAP_TYPE_CONFIRMABLE && requests->ackHold > 0;
    if (message->type == VELTO_COAP_TYPE_CONFIRMABLE && !request->piggybacked) {
        queue_empty(requests, &requests->ack, request->peer, VELTO_COAP_TYPE_ACKNOWLEDGMENT, message->messageId);
    }
    request->blockNumber = block.num;
    request->szx = block.szx;
    request->responseMessageId = ++requests->messageIdCounter;
    request->responsePending = true;
    request->awaitingAck = false;
    request->transmissionCount = 0;
    requests->notify(requests->userData);
}

struct velto_coap_server_request* find_by_token(struct velto_coap_server_requests* requests, void* peer,
                                                const struct velto_coap_message* message)
{
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->state != VELTO_COAP_SERVER_REQUEST_DONE && r->peer == peer && r->tokenLength == message->tokenLength &&
            memcmp(r->token, message->token, message->tokenLength) == 0) {
            return r;
        }
    }
    return nullptr;
}

struct velto_coap_server_request* find_awaiting_ack(struct velto_coap_server_requests* requests, void* peer,
                                                    uint16_t messageId)
{
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && r->awaitingAck && r->peer == peer &&
            r->responseMessageId == messageId) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

velto_coap_error velto_coap_server_requests_init(struct velto_coap_server_requests* requests,
                                                 struct velto_coap_server* server, void (*notify)(void*),
                                                 void* userData)
{
    memset(requests, 0, sizeof(*requests));
    requests->server = server;
    requests->notify = notify;
    requests->userData = userData;
    requests->maxRequests = UNLIMITED;
    requests->maxRequestsPerPeer = UNLIMITED;
    requests->maxRequestPayload = UNLIMITED;
    requests->uploadBudget = {UNLIMITED, UNLIMITED, UNLIMITED};
    return VELTO_COAP_ERROR_OK;
}

void velto_coap_server_requests_deinit(struct velto_coap_server_requests* requests)
{
    while (requests->head != nullptr) {
        free_request(requests, requests->head);
    }
}

void velto_coap_server_set_max_request_payload(struct velto_coap_server_requests* requests, size_t bytes)
{
    requests->maxRequestPayload = bytes;
}

void velto_coap_server_set_max_requests(struct velto_coap_server_requests* requests, size_t total, size_t perPeer)
{
    requests->maxRequests = total;
    requests->maxRequestsPerPeer = perPeer;
}

void velto_coap_server_set_upload_budget(struct velto_coap_server_requests* requests,
                                         const struct velto_coap_server_upload_budget* budget,
                                         bool (*trusted)(void* userData, void* peer))
{
    requests->uploadBudget = *budget;
    requests->peerTrusted = trusted;
}

size_t velto_coap_server_upload_bytes(const struct velto_coap_server_requests* requests, const void* peer)
{
    size_t ofPeer = 0;
    size_t total = 0;
    held_upload_bytes(requests, peer, &ofPeer, &total);
    return peer != nullptr ? ofPeer : total;
}

void velto_coap_server_set_ack_hold(struct velto_coap_server_requests* requests, uint32_t milliseconds)
{
    requests->ackHold = milliseconds;
}

void velto_coap_server_handle_packet(struct velto_coap_server_requests* requests, uint32_t now, void* peer,
                                     const uint8_t* data, size_t length)
{
    requests->packetTime = now;
    struct velto_coap_message message;
    if (!velto_coap_decode_message(data, length, &message)) {
        VELTO_COMMON_LOG_TRACE(requests->server->logger, LOG_MODULE, "Dropped a datagram that is not CoAP");
        return;
    }
    if (message.type == VELTO_COAP_TYPE_CONFIRMABLE || message.type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
        if (message.repeatedBlock || has_unsupported_critical_option(&message)) {
            if (message.type == VELTO_COAP_TYPE_CONFIRMABLE) {
                queue_error(requests, peer, &message, CODE_BAD_OPTION, TEXT_UNSUPPORTED_OPTION);
            } else {
                queue_empty(requests, &requests->rst, peer, VELTO_COAP_TYPE_RESET, message.messageId);
            }
            return;
        }
    }
    if (message.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT || message.type == VELTO_COAP_TYPE_RESET) {
        struct velto_coap_server_request* request = find_awaiting_ack(requests, peer, message.messageId);
        if (request == nullptr) {
            return;
        }
        request->awaitingAck = false;
        request->responsePending = false;
        if (message.type == VELTO_COAP_TYPE_RESET) {
            end_request(request);
            return;
        }
        uint64_t blockSize = velto_coap_block_size(request->szx);
        if (blockSize * ((uint64_t)request->blockNumber + 1) < request->responsePayloadLength) {
            request->transmissionCount = 0;
            request->responseTimer = now + BLOCK_TIMEOUT_FACTOR * requests->server->ackTimeout;
        } else {
            end_request(request);
        }
        return;
    }
    struct velto_coap_server_request* request = find_by_token(requests, peer, &message);
    if (request == nullptr) {
        new_request(requests, peer, &message, now);
        return;
    }
    if (message.messageId == request->lastMessageId) {
        if (message.type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
            return;
        }
        if (request->state == VELTO_COAP_SERVER_REQUEST_RECEIVING && request->block1More) {
            request->continuePending = true;
            request->requestTimer = now + BLOCK_TIMEOUT_FACTOR * requests->server->ackTimeout;
            requests->notify(requests->userData);
        } else if (request->ackHeld || request->ackDue) {
            // The held ACK, or the answer in it, acknowledges this copy as well.
        } else if (request->piggybacked) {
            // The ACK that carried the answer was lost: the same ACK again.
            if (!request->responsePending) {
                request->responsePending = true;
                requests->notify(requests->userData);
            }
        } else {
            queue_empty(requests, &requests->ack, peer, VELTO_COAP_TYPE_ACKNOWLEDGMENT, message.messageId);
        }
        return;
    }
    if (request->answered) {
        // The exchange of this token is over; a new message starts a new one.
        end_request(request);
        new_request(requests, peer, &message, now);
        return;
    }
    if (request->state == VELTO_COAP_SERVER_REQUEST_RECEIVING) {
        request_data(request, &message, now);
    } else if (request->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && message.hasBlock2) {
        next_block_request(request, &message);
    }
}

void velto_coap_server_handle_timeout(struct velto_coap_server_requests* requests, uint32_t now)
{
    struct velto_coap_server_request* r = requests->head;
    while (r != nullptr) {
        struct velto_coap_server_request* next = r->next;
        if (r->ackHeld && deadline_passed(r->ackDeadline, now)) {
            // The handler took longer: the empty ACK goes now, the answer later.
            r->ackHeld = false;
            r->ackDue = true;
        }
        if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING && deadline_passed(r->requestTimer, now)) {
            end_request(r);
        } else if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && !r->responsePending &&
                   deadline_passed(r->responseTimer, now)) {
            if (r->awaitingAck && r->transmissionCount < MAX_TRANSMISSIONS) {
                // Same block, same message id; a late ACK still counts.
                r->responsePending = true;
            } else {
                end_request(r);
            }
        }
        r = next;
    }
}

enum velto_coap_server_next_event velto_coap_server_next_event(struct velto_coap_server_requests* requests)
{
    if (requests->errorResponse.used || requests->ack.used || requests->rst.used) {
        return VELTO_COAP_SERVER_NEXT_EVENT_SEND;
    }
    bool waiting = false;
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->ackDue || r->continuePending ||
            (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && r->responsePending)) {
            return VELTO_COAP_SERVER_NEXT_EVENT_SEND;
        }
        if (r->ackHeld || r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING ||
            r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING) {
            waiting = true;
        }
    }
    return waiting ? VELTO_COAP_SERVER_NEXT_EVENT_WAIT : VELTO_COAP_SERVER_NEXT_EVENT_NOTHING;
}

bool velto_coap_server_next_timeout(struct velto_coap_server_requests* requests, uint32_t* deadline)
{
    bool found = false;
    uint32_t earliest = 0;
    auto consider = [&found, &earliest](uint32_t candidate) {
        if (!found || (int32_t)(candidate - earliest) < 0) {
            earliest = candidate;
            found = true;
        }
    };
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING) {
            consider(r->requestTimer);
        } else if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && !r->responsePending) {
            consider(r->responseTimer);
        }
        if (r->ackHeld) {
            consider(r->ackDeadline);
        }
    }
    if (found) {
        *deadline = earliest;
    }
    return found;
}

namespace {

// The request whose packet goes next, or NULL when a slot or nothing goes:
// an empty ACK whose hold has ended, a Continue, a response block.
struct velto_coap_server_request* next_request_packet(struct velto_coap_server_requests* requests)
{
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->ackDue) {
            return r;
        }
    }
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->continuePending) {
            return r;
        }
    }
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && r->responsePending) {
            return r;
        }
    }
    return nullptr;
}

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

uint8_t* write_due_ack(struct velto_coap_server_request* request, uint8_t* buffer, const uint8_t* end)
{
    struct velto_coap_header header;
    memset(&header, 0, sizeof(header));
    header.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
    header.code = CODE_EMPTY;
    header.messageId = request->lastMessageId;
    uint8_t* p = velto_coap_encode_header(&header, buffer, end);
    if (p != nullptr) {
        request->ackDue = false;
    }
    return p;
}

// Marks the request as kept only for retransmissions, making room when too
// many are kept.
void mark_answered(struct velto_coap_server_requests* requests, struct velto_coap_server_request* request)
{
    if (request->answered) {
        return;
    }
    request->answered = true;
    drop_answered_body(request);
    if (++requests->answeredRequests <= MAX_ANSWERED) {
        return;
    }
    struct velto_coap_server_request* oldest = nullptr;
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->answered && r != request) {
            oldest = r;
        }
    }
    if (oldest != nullptr) {
        end_request(oldest);
    }
}

uint8_t* write_continue(struct velto_coap_server_request* request, uint8_t* buffer, const uint8_t* end)
{
    request->continuePending = false;
    struct velto_coap_header header;
    memset(&header, 0, sizeof(header));
    header.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
    header.code = CODE_CONTINUE;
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
        // Nothing acknowledges an ACK: the request waits for the next block
        // request, or after the last block for a retransmitted request only.
        request->awaitingAck = false;
        request->transmissionCount = 0;
        request->responseTimer = now + BLOCK_TIMEOUT_FACTOR * requests->server->ackTimeout;
        if (offset + size >= length) {
            mark_answered(requests, request);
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
    return p;
}

}  // namespace

void* velto_coap_server_next_peer(struct velto_coap_server_requests* requests)
{
    if (requests->errorResponse.used) {
        return requests->errorResponse.peer;
    }
    if (requests->ack.used) {
        return requests->ack.peer;
    }
    if (requests->rst.used) {
        return requests->rst.peer;
    }
    struct velto_coap_server_request* request = next_request_packet(requests);
    return request != nullptr ? request->peer : nullptr;
}

uint8_t* velto_coap_server_write_packet(struct velto_coap_server_requests* requests, uint32_t now, uint8_t* buffer,
                                        const uint8_t* end)
{
    if (requests->errorResponse.used) {
        return write_slot(&requests->errorResponse, buffer, end);
    }
    if (requests->ack.used) {
        return write_slot(&requests->ack, buffer, end);
    }
    if (requests->rst.used) {
        return write_slot(&requests->rst, buffer, end);
    }
    struct velto_coap_server_request* request = next_request_packet(requests);
    if (request == nullptr) {
        return nullptr;
    }
    if (request->ackDue) {
        return write_due_ack(request, buffer, end);
    }
    if (request->continuePending) {
        return write_continue(request, buffer, end);
    }
    return write_response_block(requests, request, now, buffer, end);
}

void velto_coap_server_remove_connection(struct velto_coap_server_requests* requests, void* peer)
{
    struct velto_coap_server_request* r = requests->head;
    while (r != nullptr) {
        struct velto_coap_server_request* next = r->next;
        if (r->peer == peer) {
            if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING || r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING) {
                r->peer = nullptr;
                end_request(r);
            } else if (r->state == VELTO_COAP_SERVER_REQUEST_HANDLER) {
                r->peer = nullptr;
                r->ackHeld = false;
                r->ackDue = false;
            }
        }
        r = next;
    }
    struct velto_coap_server_slot_packet* slots[] = {&requests->errorResponse, &requests->ack, &requests->rst};
    for (struct velto_coap_server_slot_packet* slot : slots) {
        if (slot->used && slot->peer == peer) {
            slot->used = false;
        }
    }
}

velto_coap_error velto_coap_server_send_response(struct velto_coap_server_request* request)
{
    struct velto_coap_server_requests* requests = request->requests;
    if (request->peer == nullptr) {
        end_request(request);
        return VELTO_COAP_ERROR_NO_CONNECTION;
    }
    if (request->state != VELTO_COAP_SERVER_REQUEST_RECEIVING && request->state != VELTO_COAP_SERVER_REQUEST_HANDLER) {
        return VELTO_COAP_ERROR_OK;  // already answered
    }
    if (request->hasBlock2Asked) {
        struct velto_coap_block asked = velto_coap_block_decode(request->block2Asked);
        if (asked.szx < request->szx) {
            request->szx = asked.szx;
        }
        uint64_t offset = velto_coap_block_offset(asked.num, asked.szx);
        if (offset != 0 && offset >= request->responsePayloadLength) {
            request->responseCode = CODE_BAD_REQUEST;
            request->hasResponseContentFormat = false;
            clear_response_payload(requests->server, request);
            request->responsePayload = (uint8_t*)TEXT_BAD_BLOCK;
            request->responsePayloadLength = sizeof(TEXT_BAD_BLOCK) - 1;
            request->responsePayloadStatic = true;
            request->blockNumber = 0;
        } else {
            request->blockNumber = (uint32_t)(offset / velto_coap_block_size(request->szx));
        }
    }
    if (request->ackHeld || request->ackDue) {
        // The empty ACK has not been written yet: the answer takes its place.
        request->ackHeld = false;
        request->ackDue = false;
        request->piggybacked = true;
    }
    request->state = VELTO_COAP_SERVER_REQUEST_RESPONDING;
    request->responsePending = true;
    request->transmissionCount = 0;
    requests->notify(requests->userData);
    return VELTO_COAP_ERROR_OK;
}

velto_coap_error velto_coap_server_response_set_payload(struct velto_coap_server_request* request,
                                                        const void* data, size_t length)
{
    struct velto_coap_server* server = request->requests->server;
    uint8_t* copy = nullptr;
    if (length > 0) {
        copy = (uint8_t*)alloc(server, length);
        if (copy == nullptr) {
            return VELTO_COAP_ERROR_OUT_OF_MEMORY;
        }
        memcpy(copy, data, length);
    }
    clear_response_payload(server, request);
    request->responsePayload = copy;
    request->responsePayloadLength = length;
    return VELTO_COAP_ERROR_OK;
}

velto_coap_error velto_coap_server_send_error_response(struct velto_coap_server_request* request, uint8_t code,
                                                       const char* text)
{
    request->responseCode = code;
    if (text != nullptr) {
        velto_coap_error ec = velto_coap_server_response_set_payload(request, text, strlen(text));
        if (ec != VELTO_COAP_ERROR_OK) {
            return ec;
        }
    }
    return velto_coap_server_send_response(request);
}

void velto_coap_server_response_set_code(struct velto_coap_server_request* request, uint8_t code)
{
    request->responseCode = code;
}

void velto_coap_server_response_set_content_format(struct velto_coap_server_request* request, uint16_t format)
{
    request->hasResponseContentFormat = true;
    request->responseContentFormat = format;
}

const char* velto_coap_server_request_get_parameter(struct velto_coap_server_request* request, const char* name)
{
    for (struct velto_coap_server_parameter* p = request->parameters; p != nullptr; p = p->next) {
        if (strcmp(p->name, name) == 0) {
            return p->value;
        }
    }
    return nullptr;
}

void velto_coap_server_request_free(struct velto_coap_server_request* request)
{
    if (request->state == VELTO_COAP_SERVER_REQUEST_RECEIVING || request->state == VELTO_COAP_SERVER_REQUEST_HANDLER) {
        struct velto_coap_server* server = request->requests->server;
        request->responseCode = CODE_INTERNAL_ERROR;
        request->hasResponseContentFormat = false;
        clear_response_payload(server, request);
        request->responsePayload = (uint8_t*)TEXT_UNHANDLED;
        request->responsePayloadLength = sizeof(TEXT_UNHANDLED) - 1;
        request->responsePayloadStatic = true;
        if (request->peer != nullptr) {
            velto_coap_server_send_response(request);
        } else {
            request->state = VELTO_COAP_SERVER_REQUEST_DONE;
        }
    }
    request->released = true;
    if (request->state == VELTO_COAP_SERVER_REQUEST_DONE) {
        free_request(request->requests, request);
    } else {
        drop_answered_body(request);
    }
}
