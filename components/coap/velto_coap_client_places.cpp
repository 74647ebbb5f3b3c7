#include "velto_coap_client_internal.h"

#include <cstring>

namespace {

using Linger = velto_coap_client_linger;

// The peer lets an exchange go once it has waited longer than its ACK
// timeout for the client; the margin covers both clocks' rounding to
// milliseconds.
constexpr uint32_t kMargin = 50;

// At the back, its wait to be timed by the next call with the time; kept
// places go in the order their waits begin, so the first is the first due.
void append(velto_coap_client* client, Linger* l)
{
    l->next = nullptr;
    if (client->lingerLast != nullptr) {
        client->lingerLast->next = l;
    } else {
        client->lingerFirst = l;
    }
    client->lingerLast = l;
    if (client->lingerUntimed == nullptr) {
        client->lingerUntimed = l;
    }
}

// Unlinks l, which follows prev (null for the first).
void unlink(velto_coap_client* client, Linger* prev, Linger* l)
{
    if (prev != nullptr) {
        prev->next = l->next;
    } else {
        client->lingerFirst = l->next;
    }
    if (client->lingerLast == l) {
        client->lingerLast = prev;
    }
    if (client->lingerUntimed == l) {
        client->lingerUntimed = l->next;
    }
    l->next = nullptr;
}

void release(velto_coap_client* client, Linger* l)
{
    velto_coap_client_release(client, l);
    client->lingerCount--;
}

// An answer after which the peer waits for the client's next message: a
// block in an acknowledgment with more to follow, or a Continue for the
// next block of an upload. Any other answer closes the exchange: one in an
// acknowledgment at the peer at once, a separate one by the reset it is
// owed, which goes before any request.
bool peerWaitsOn(const velto_coap_message& d)
{
    return d.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT &&
           (d.code == VELTO_COAP_CODE_CONTINUE || (d.hasBlock2 && velto_coap_block_decode(d.block2).more));
}

} // namespace

void velto_coap_client_keep_place(struct velto_coap_client_request* r)
{
    velto_coap_client* client = r->client;
    if (client->sentinel == nullptr || client->maxInFlight == SIZE_MAX) {
        return;
    }
    Linger* l = static_cast<Linger*>(velto_coap_client_allocate(client, sizeof(Linger)));
    if (l == nullptr) {
        return;
    }
    l->connection = r->connection;
    memcpy(l->token, r->token, sizeof(l->token));
    l->tokenLength = r->tokenLength;
    append(client, l);
    client->lingerCount++;
}

void velto_coap_client_places_at(struct velto_coap_client* client, uint32_t now)
{
    const uint32_t wait =
        (client->ackTimeout < VELTO_COAP_CLIENT_TIME_CAP ? client->ackTimeout : VELTO_COAP_CLIENT_TIME_CAP) + kMargin;
    for (Linger* l = client->lingerUntimed; l != nullptr; l = l->next) {
        l->deadline = now + wait;
    }
    client->lingerUntimed = nullptr;
    while (client->lingerFirst != nullptr && velto_coap_client_time_reached(client->lingerFirst->deadline, now)) {
        Linger* due = client->lingerFirst;
        unlink(client, nullptr, due);
        release(client, due);
    }
}

void velto_coap_client_place_answered(struct velto_coap_client* client, const struct velto_coap_message& d,
                                      void* connection)
{
    if (d.code == VELTO_COAP_CODE_EMPTY) {
        return;
    }
    Linger* prev = nullptr;
    for (Linger* l = client->lingerFirst; l != nullptr; prev = l, l = l->next) {
        if (l->connection != connection || l->tokenLength != d.tokenLength ||
            memcmp(l->token, d.token, d.tokenLength) != 0) {
            continue;
        }
        unlink(client, prev, l);
        if (peerWaitsOn(d)) {
            append(client, l);  // the peer's wait starts over
        } else {
            release(client, l);
        }
        return;
    }
}

bool velto_coap_client_place_deadline(const struct velto_coap_client* client, uint32_t* deadline)
{
    // No place kept, or none timed yet: the untimed ones are at the back.
    if (client->waiting.first == nullptr || client->lingerFirst == client->lingerUntimed) {
        return false;
    }
    *deadline = client->lingerFirst->deadline;
    return true;
}

void velto_coap_client_forget_places(struct velto_coap_client* client, void* connection)
{
    Linger* prev = nullptr;
    for (Linger* l = client->lingerFirst; l != nullptr;) {
        Linger* next = l->next;
        if (l->connection == connection) {
            unlink(client, prev, l);
            release(client, l);
        } else {
            prev = l;
        }
        l = next;
    }
}

void velto_coap_client_free_places(struct velto_coap_client* client)
{
    while (client->lingerFirst != nullptr) {
        Linger* l = client->lingerFirst;
        unlink(client, nullptr, l);
        release(client, l);
    }
}
