/*
 * Decides what the owner does next and when it must wake, hands out completions, and ends or
 * repeats requests whose time is up. Requests sit in queues by state, and the functions here
 * mostly move them: a timeout only makes a request ready again, and create_packet writes the
 * datagram later. An ended request likewise waits in the done queue until handle_callback reports
 * it. Each call that takes the time first brings the kept places up to date.
 */
#include "velto_coap_client_internal.h"

#include <cstring>

namespace {

constexpr uint32_t kDefaultAckTimeout = 2000;
constexpr uint8_t kDefaultMaxRetransmissions = 4;
// What get_next_timeout answers when no request has a running deadline: no
// deadline, written as a point about 11.8 hours ahead, so that an owner who
// arms a timer all the same only wakes to find nothing due.
constexpr uint32_t kNoDeadlineDelay = 42424242;

using Request = velto_coap_client_request;

// Right while the two times are less than 2^31 ms (about 24.8 days) apart: 4294967290 is earlier
// than 10, as the difference is -16.
bool isEarlier(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}

// Tells whether the deadline field counts. A request that observes may wait for its next
// notification for ever, and a response timeout of 0 means no limit, so a value left in the field
// is ignored for both.
bool hasRunningDeadline(const Request* r)
{
    if (r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK) {
        return true;
    }
    return r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE && !velto_coap_client_is_observing(r) &&
           r->responseTimeout != 0;
}

} // namespace

int velto_coap_client_init(struct velto_coap_client* client,
                           const struct velto_common_allocator* allocator,
                           velto_coap_client_notify_callback notify, void* userData)
{
    // Leaves the sentinel null, which lets deinit do nothing if the allocation below fails.
    memset(client, 0, sizeof(*client));
    client->ackTimeout = kDefaultAckTimeout;
    client->maxRetransmissions = kDefaultMaxRetransmissions;
    client->maxResponseSize = UINT64_MAX;
    client->maxInFlight = SIZE_MAX;
    if (allocator != nullptr) {
        client->allocator = *allocator;
    }
    client->notify = notify;
    client->notifyUserData = userData;
    // Must follow the copy of the allocator, which this call draws on.
    Request* sentinel = static_cast<Request*>(velto_coap_client_allocate(client, sizeof(Request)));
    if (sentinel == nullptr) {
        return VELTO_COAP_ERROR_OUT_OF_MEMORY;
    }
    // An empty list is the sentinel linked to itself, so the walks end on it and not on null.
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
    // Requests that outlive the list get self links and leave their queues,
    // so freeing them later touches neither the freed sentinel nor the
    // engine's record.
    Request* r = client->sentinel->next;
    while (r != client->sentinel) {
        // Read before the self links overwrite it.
        Request* next = r->next;
        velto_coap_client_unqueue(r);
        r->next = r;
        r->prev = r;
        r = next;
    }
    velto_coap_client_free_places(client);
    velto_coap_client_release(client, client->sentinel);
    client->sentinel = nullptr;
}

void velto_coap_client_set_max_response_size(struct velto_coap_client* client, uint64_t bytes)
{
    client->maxResponseSize = bytes;
}

void velto_coap_client_set_max_in_flight(struct velto_coap_client* client, size_t requests)
{
    client->maxInFlight = requests;
}

int velto_coap_client_get_next_event(struct velto_coap_client* client, uint32_t now)
{
    velto_coap_client_places_at(client, now);
    // Completions come before datagrams, and datagrams before any wait.
    if (client->done.first != nullptr) {
        return VELTO_COAP_CLIENT_EVENT_CALLBACK;
    }
    if (velto_coap_client_owes(client) || velto_coap_client_next_ready(client) != nullptr) {
        return VELTO_COAP_CLIENT_EVENT_SEND;
    }
    VELTO_COAP_CLIENT_FOR_EACH_IN_QUEUE(client->sent, r)
    {
        // One running deadline is enough for WAIT. If only requests without a limit are left, the
        // answer is NO_EVENT unless a kept place has a deadline.
        if (hasRunningDeadline(r)) {
            return VELTO_COAP_CLIENT_EVENT_WAIT;
        }
    }
    uint32_t placeFree = 0;
    if (velto_coap_client_place_deadline(client, &placeFree)) {
        return VELTO_COAP_CLIENT_EVENT_WAIT;
    }
    return VELTO_COAP_CLIENT_EVENT_NO_EVENT;
}

// Returns a point in time, not a delay: at 1000, with deadlines of 3000 and 2500, the answer is
// 2500. A deadline already missed is returned as it is and lies before now.
uint32_t velto_coap_client_get_next_timeout(struct velto_coap_client* client, uint32_t now)
{
    velto_coap_client_places_at(client, now);
    uint32_t next = now + kNoDeadlineDelay;
    uint32_t placeFree = 0;
    if (velto_coap_client_place_deadline(client, &placeFree) && isEarlier(placeFree, next)) {
        next = placeFree;
    }
    VELTO_COAP_CLIENT_FOR_EACH_IN_QUEUE(client->sent, r)
    {
        if (!hasRunningDeadline(r)) {
            continue;
        }
        if (isEarlier(r->deadline, next)) {
            next = r->deadline;
        }
        // A block transfer has a second limit over all its blocks, which may fall before the
        // deadline of the current one.
        if (r->transferTimed && isEarlier(r->transferDeadline, next)) {
            next = r->transferDeadline;
        }
    }
    return next;
}

// Delivers one completion per call. The state changes before the callback runs, which takes the
// request out of the done queue and lets the callback act on it in its new state.
void velto_coap_client_handle_callback(struct velto_coap_client* client)
{
    Request* done = client->done.first;
    if (done == nullptr) {
        return;
    }
    if (velto_coap_client_accepts_notification(done)) {
        done->status = VELTO_COAP_CLIENT_STATUS_NOTIFICATION;
        velto_coap_client_set_state(done, VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE);
    } else {
        // Left from an earlier notification. This request takes no more of them, so its last
        // completion reads as a plain success.
        if (done->status == VELTO_COAP_CLIENT_STATUS_NOTIFICATION) {
            done->status = VELTO_COAP_CLIENT_STATUS_OK;
        }
        velto_coap_client_set_state(done, VELTO_COAP_CLIENT_REQUEST_FINISHED);
    }
    // The callback may free the request: nothing touches it afterwards.
    if (done->callback != nullptr) {
        done->callback(done, done->userData);
    }
}

void velto_coap_client_handle_timeout(struct velto_coap_client* client, uint32_t now)
{
    velto_coap_client_places_at(client, now);
    // Beside the kept places only sent requests have deadlines. A request
    // that moves on leaves the queue, so the walk keeps the next one before
    // it looks at this one.
    Request* next = nullptr;
    for (Request* r = client->sent.first; r != nullptr; r = next) {
        next = r->queueNext;
        // The limit on the whole transfer is tested first, so a request past it ends even with
        // retransmissions left.
        if (r->transferTimed && hasRunningDeadline(r) && velto_coap_client_time_reached(r->transferDeadline, now)) {
            velto_coap_client_end(r, VELTO_COAP_CLIENT_STATUS_TIMEOUT);
            continue;
        }
        if (!velto_coap_client_time_reached(r->deadline, now)) {
            continue;
        }
        if (r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK) {
            // With the default of 4 a message goes out five times at most, and the timeout after
            // the fifth ends the request.
            if (r->retransmissions < client->maxRetransmissions) {
                ++r->retransmissions;
                velto_coap_client_set_state(r, VELTO_COAP_CLIENT_REQUEST_READY);
            } else {
                velto_coap_client_end(r, VELTO_COAP_CLIENT_STATUS_TIMEOUT);
            }
        } else if (hasRunningDeadline(r)) {
            velto_coap_client_end(r, VELTO_COAP_CLIENT_STATUS_TIMEOUT);
        }
    }
}

void velto_coap_client_stop(struct velto_coap_client* client)
{
    VELTO_COAP_CLIENT_FOR_EACH_REQUEST(client, r)
    {
        // Relies on the order of the states: created, ready and both waiting states lie below
        // DONE. Requests already done or finished keep their status.
        if (r->state < VELTO_COAP_CLIENT_REQUEST_DONE) {
            velto_coap_client_end(r, VELTO_COAP_CLIENT_STATUS_STOPPED);
        }
    }
}

void velto_coap_client_remove_connection(struct velto_coap_client* client, void* connection)
{
    VELTO_COAP_CLIENT_FOR_EACH_REQUEST(client, r)
    {
        if (r->connection == connection && r->state < VELTO_COAP_CLIENT_REQUEST_DONE) {
            velto_coap_client_end(r, VELTO_COAP_CLIENT_STATUS_STOPPED);
        }
    }
    // The peer's side of the connection is gone with it: nothing is owed
    // there, and it holds no place.
    velto_coap_client_forget_owed(client, connection);
    // Has to follow the loop, because ending a request in flight can itself leave a place kept for
    // this connection.
    velto_coap_client_forget_places(client, connection);
    // Called once, after all changes and even if no request matched, so the owner's loop finds the
    // final state.
    velto_coap_client_call_notify(client);
}
