// The ACKs kept for retransmitted confirmable requests: per peer, oldest
// first, for the exchange lifetime, within a share of bytes per peer; each
// peer's newest few are its floor, and only what lies above the floors
// counts against the total for all peers, so that many peers, each with a
// few answers, cannot push out another's latest. Each peer's are indexed by
// message id, since every confirmable request looks its id up and every
// answer adds one.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <cstring>

namespace {

using Answer = struct velto_coap_server_answer;
using PeerAnswers = struct velto_coap_server_peer_answers;

// Blocks are sized in steps, so that the block of an answer that went fits
// the next answer of about its size.
const size_t BLOCK_STEP = 16;

size_t capacity_for(size_t length)
{
    return (length + BLOCK_STEP - 1) / BLOCK_STEP * BLOCK_STEP;
}

size_t cost(const Answer* answer)
{
    return sizeof(Answer) + answer->capacity;
}

const uint8_t* bytes_of(const Answer* answer)
{
    return reinterpret_cast<const uint8_t*>(answer + 1);
}

Answer** bucket_of(PeerAnswers* peer, uint16_t messageId)
{
    return &peer->buckets[messageId % VELTO_COAP_SERVER_ANSWER_BUCKETS];
}

PeerAnswers* find_peer(const struct velto_coap_server_answers* answers, const void* peer)
{
    for (PeerAnswers* p = answers->peers; p != nullptr; p = p->next) {
        if (p->peer == peer) {
            return p;
        }
    }
    return nullptr;
}

// A block for an answer of `length` bytes: the spare one when it fits.
Answer* take_block(struct velto_coap_server_requests* requests, size_t length)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    size_t capacity = capacity_for(length);
    Answer* spare = answers->spare;
    if (spare != nullptr && spare->capacity == capacity) {
        answers->spare = nullptr;
        return spare;
    }
    Answer* answer = (Answer*)velto_coap_server_alloc(requests->server, sizeof(Answer) + capacity);
    if (answer != nullptr) {
        answer->capacity = (uint16_t)capacity;
    }
    return answer;
}

void give_back_block(struct velto_coap_server_requests* requests, Answer* answer)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    if (answers->spare != nullptr) {
        velto_coap_server_release(requests->server, answers->spare);
    }
    answers->spare = answer;
}

// Unlinks one answer from its bucket, then from the peer's age order, where
// `before` is the one before it (NULL for the oldest), and gives its block
// back.
void drop(struct velto_coap_server_requests* requests, PeerAnswers* peer, Answer* before, Answer* answer)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    Answer** link = bucket_of(peer, answer->messageId);
    while (*link != answer) {
        link = &(*link)->sameBucket;
    }
    *link = answer->sameBucket;
    if (before != nullptr) {
        before->next = answer->next;
    } else {
        peer->oldest = answer->next;
    }
    if (peer->newest == answer) {
        peer->newest = before;
    }
    size_t bytes = cost(answer);
    peer->bytes -= bytes;
    answers->bytes -= bytes;
    if (answer->inFloor) {
        // Older answers stay above the floor: the floor is the newest ones,
        // and the next answer of the peer fills it again.
        peer->floorBytes -= bytes;
        peer->floorCount--;
        if (peer->floorOldest == answer) {
            peer->floorOldest = answer->next;
        }
    } else {
        peer->sharedBytes -= bytes;
        answers->sharedBytes -= bytes;
    }
    if (answers->replay == answer) {
        answers->replay = nullptr;
        answers->replayPeer = nullptr;
    }
    give_back_block(requests, answer);
}

void drop_oldest(struct velto_coap_server_requests* requests, PeerAnswers* peer)
{
    drop(requests, peer, nullptr, peer->oldest);
}

void free_peer(struct velto_coap_server_requests* requests, PeerAnswers* peer)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    while (peer->oldest != nullptr) {
        drop_oldest(requests, peer);
    }
    PeerAnswers** link = &answers->peers;
    while (*link != peer) {
        link = &(*link)->next;
    }
    *link = peer->next;
    answers->bytes -= sizeof(PeerAnswers);
    velto_coap_server_release(requests->server, peer);
}

// The peer that holds the most bytes above its floor; NULL when none holds any.
PeerAnswers* largest(const struct velto_coap_server_answers* answers)
{
    PeerAnswers* found = nullptr;
    for (PeerAnswers* p = answers->peers; p != nullptr; p = p->next) {
        if (p->sharedBytes > 0 && (found == nullptr || p->sharedBytes > found->sharedBytes)) {
            found = p;
        }
    }
    return found;
}

// Appends a new answer to its peer's floor, and moves the floor's oldest
// above it while the floor holds more than its count or bytes.
void append(struct velto_coap_server_answers* answers, PeerAnswers* peer, Answer* answer)
{
    size_t bytes = cost(answer);
    if (peer->newest != nullptr) {
        peer->newest->next = answer;
    } else {
        peer->oldest = answer;
    }
    peer->newest = answer;
    peer->bytes += bytes;
    answers->bytes += bytes;
    answer->inFloor = true;
    peer->floorBytes += bytes;
    peer->floorCount++;
    if (peer->floorOldest == nullptr) {
        peer->floorOldest = answer;
    }
    while (peer->floorOldest != nullptr &&
           (peer->floorCount > answers->floorCount || peer->floorBytes > answers->floorBytes)) {
        Answer* leaving = peer->floorOldest;
        size_t leavingBytes = cost(leaving);
        leaving->inFloor = false;
        peer->floorBytes -= leavingBytes;
        peer->floorCount--;
        peer->sharedBytes += leavingBytes;
        answers->sharedBytes += leavingBytes;
        peer->floorOldest = leaving->next;
    }
}

Answer* find_answer(PeerAnswers* peer, uint16_t messageId)
{
    for (Answer* a = *bucket_of(peer, messageId); a != nullptr; a = a->sameBucket) {
        if (a->messageId == messageId) {
            return a;
        }
    }
    return nullptr;
}

// The answer before `answer` in its peer's age order (NULL for the oldest).
Answer* older_than(const PeerAnswers* peer, const Answer* answer)
{
    Answer* before = nullptr;
    for (Answer* a = peer->oldest; a != answer; a = a->next) {
        before = a;
    }
    return before;
}

}  // namespace

void velto_coap_server_keep_answer(struct velto_coap_server_requests* requests, void* peer, uint16_t messageId,
                                   const uint8_t* bytes, size_t length, uint32_t now)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    size_t needed = sizeof(Answer) + capacity_for(length);
    bool fitsFloor = answers->floorCount > 0 && needed <= answers->floorBytes;
    if (peer == nullptr || capacity_for(length) > UINT16_MAX || needed + sizeof(PeerAnswers) > answers->perPeer ||
        (!fitsFloor && needed > answers->total)) {
        return;
    }
    PeerAnswers* own = find_peer(answers, peer);
    if (own == nullptr) {
        own = (PeerAnswers*)velto_coap_server_alloc(requests->server, sizeof(PeerAnswers));
        if (own == nullptr) {
            return;
        }
        memset(own, 0, sizeof(*own));
        own->peer = peer;
        own->bytes = sizeof(PeerAnswers);
        own->next = answers->peers;
        answers->peers = own;
        answers->bytes += sizeof(PeerAnswers);
    } else {
        // A message answered again keeps only its newest answer.
        Answer* earlier = find_answer(own, messageId);
        if (earlier != nullptr) {
            drop(requests, own, older_than(own, earlier), earlier);
        }
    }
    while (own->oldest != nullptr && own->bytes + needed > answers->perPeer) {
        drop_oldest(requests, own);
    }
    Answer* answer = take_block(requests, length);
    if (answer == nullptr) {
        if (own->oldest == nullptr) {
            free_peer(requests, own);
        }
        return;
    }
    answer->time = now;
    answer->messageId = messageId;
    answer->length = (uint16_t)length;
    answer->next = nullptr;
    if (length > 0) {
        memcpy(answer + 1, bytes, length);
    }
    Answer** bucket = bucket_of(own, messageId);
    answer->sameBucket = *bucket;
    *bucket = answer;
    append(answers, own, answer);
    // Only answers above a floor give way, oldest first, so the new one goes
    // last and only when it is itself above the floor.
    while (answers->sharedBytes > answers->total) {
        PeerAnswers* victim = largest(answers);
        if (victim == nullptr) {
            break;
        }
        drop_oldest(requests, victim);
        if (victim->oldest == nullptr) {
            free_peer(requests, victim);
        }
    }
}

bool velto_coap_server_replay_answer(struct velto_coap_server_requests* requests, void* peer, uint16_t messageId)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    PeerAnswers* own = find_peer(answers, peer);
    const Answer* answer = own != nullptr ? find_answer(own, messageId) : nullptr;
    if (answer == nullptr) {
        return false;
    }
    // While one replay waits, a further one is not produced; the client
    // retransmits again.
    if (answers->replay == nullptr) {
        answers->replay = answer;
        answers->replayPeer = peer;
        requests->notify(requests->userData);
    }
    return true;
}

uint8_t* velto_coap_server_write_replay(struct velto_coap_server_requests* requests, uint8_t* buffer,
                                        const uint8_t* end)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    const Answer* answer = answers->replay;
    if (answer == nullptr || buffer == nullptr || end == nullptr || end - buffer < (ptrdiff_t)answer->length) {
        return nullptr;  // without room the replay stays due
    }
    memcpy(buffer, bytes_of(answer), answer->length);
    answers->replay = nullptr;
    answers->replayPeer = nullptr;
    return buffer + answer->length;
}

void velto_coap_server_expire_answers(struct velto_coap_server_requests* requests, uint32_t now)
{
    PeerAnswers* peer = requests->answers.peers;
    while (peer != nullptr) {
        PeerAnswers* next = peer->next;
        // The age is unsigned, so an answer older than half the clock's range
        // still reads as old.
        while (peer->oldest != nullptr && (uint32_t)(now - peer->oldest->time) >= EXCHANGE_LIFETIME) {
            drop_oldest(requests, peer);
        }
        if (peer->oldest == nullptr) {
            free_peer(requests, peer);
        }
        peer = next;
    }
}

void velto_coap_server_forget_answers(struct velto_coap_server_requests* requests, const void* peer)
{
    PeerAnswers* p = requests->answers.peers;
    while (p != nullptr) {
        PeerAnswers* next = p->next;
        if (peer == nullptr || p->peer == peer) {
            free_peer(requests, p);
        }
        p = next;
    }
    if (peer == nullptr && requests->answers.spare != nullptr) {
        velto_coap_server_release(requests->server, requests->answers.spare);
        requests->answers.spare = nullptr;
    }
}

void velto_coap_server_set_answer_limits(struct velto_coap_server_requests* requests, size_t perPeer, size_t total)
{
    requests->answers.perPeer = perPeer;
    requests->answers.total = total;
}

void velto_coap_server_set_answer_floor(struct velto_coap_server_requests* requests, size_t count, size_t bytes)
{
    requests->answers.floorCount = count;
    requests->answers.floorBytes = bytes;
}

size_t velto_coap_server_answer_bytes(const struct velto_coap_server_requests* requests, const void* peer)
{
    if (peer == nullptr) {
        return requests->answers.bytes;
    }
    const PeerAnswers* own = find_peer(&requests->answers, peer);
    return own != nullptr ? own->bytes : 0;
}
