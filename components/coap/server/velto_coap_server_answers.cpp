// The ACKs kept for retransmitted confirmable requests: per peer, oldest
// first, for the exchange lifetime, within a share of bytes per peer; each
// peer's newest few are its floor, and only what lies above the floors
// counts against the total for all peers, so that many peers, each with a
// few answers, cannot push out another's latest. Each peer's are indexed by
// a keyed hash of message id and token, since every confirmable request
// looks them up and every answer adds one; an answer matches only the
// message id and token of the message it answered. They expire oldest first from one queue of all answers,
// and the peer that holds the most above its floor is the top of a heap, so
// neither a datagram nor a flood of them walks the peers.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <common/velto_common_keyed_hash.h>

#include <cstring>

namespace {

using Answer = struct velto_coap_server_answer;
using Peer = struct velto_coap_server_peer;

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

// The bucket of a message id and token: hashed with the server's key, since
// the client chooses both and could otherwise fill one bucket.
uint8_t bucket_for(const struct velto_coap_server_answers* answers, uint16_t messageId, const uint8_t* token,
                   uint8_t tokenLength)
{
    uint8_t key[2 + VELTO_COAP_MAX_TOKEN_LENGTH];
    key[0] = (uint8_t)(messageId >> 8);
    key[1] = (uint8_t)messageId;
    if (tokenLength > 0) {
        memcpy(key + 2, token, tokenLength);
    }
    uint64_t h = velto_common_keyed_hash(&answers->hashKey, key, 2 + (size_t)tokenLength);
    return (uint8_t)(h % VELTO_COAP_SERVER_ANSWER_BUCKETS);
}

// A peer's bytes above its floor, which order the heap of peers.
size_t& shared_of(Peer* peer)
{
    return peer->answerPlace.key;
}

// Room in the heap for the peer, should its answers go above its floor.
bool heap_reserve(struct velto_coap_server_requests* requests, const Peer* peer)
{
    struct velto_coap_server_heap* heap = &requests->answers.heap;
    return peer->answerPlace.rank != 0 || velto_coap_server_heap_reserve(heap, requests->server, heap->count + 1);
}

// Puts the peer where its bytes above the floor now place it: in the heap
// while it has some (room was reserved), out of it without.
void heap_update(struct velto_coap_server_requests* requests, Peer* peer)
{
    struct velto_coap_server_heap* heap = &requests->answers.heap;
    if (shared_of(peer) == 0) {
        velto_coap_server_heap_remove(heap, peer);
        velto_coap_server_heap_shrink(heap, requests->server, heap->count);
    } else {
        velto_coap_server_heap_set(heap, peer, shared_of(peer));
    }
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

// Unlinks one answer from its bucket, from the queue of all answers and
// from its peer's age order, where `before` is the one before it (NULL for
// the oldest), and gives its block back. The peer's record stays.
void drop(struct velto_coap_server_requests* requests, Peer* peer, Answer* before, Answer* answer)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    Answer** link = &peer->buckets[answer->bucket];
    while (*link != answer) {
        link = &(*link)->sameBucket;
    }
    *link = answer->sameBucket;
    if (answer->olderInAll != nullptr) {
        answer->olderInAll->newerInAll = answer->newerInAll;
    } else {
        answers->oldest = answer->newerInAll;
    }
    if (answer->newerInAll != nullptr) {
        answer->newerInAll->olderInAll = answer->olderInAll;
    } else {
        answers->newest = answer->olderInAll;
    }
    if (before != nullptr) {
        before->next = answer->next;
    } else {
        peer->oldest = answer->next;
    }
    if (peer->newest == answer) {
        peer->newest = before;
    }
    size_t bytes = cost(answer);
    peer->answerBytes -= bytes;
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
        shared_of(peer) -= bytes;
        answers->sharedBytes -= bytes;
        heap_update(requests, peer);
    }
    if (peer->oldest == nullptr) {
        // Its record counts while it keeps an answer.
        peer->answerBytes -= sizeof(Peer);
        answers->bytes -= sizeof(Peer);
    }
    if (answers->replay == answer) {
        answers->replay = nullptr;
        answers->replayPeer = nullptr;
    }
    give_back_block(requests, answer);
}

void drop_oldest(struct velto_coap_server_requests* requests, Peer* peer)
{
    drop(requests, peer, nullptr, peer->oldest);
}

// Appends a new answer to its peer's floor and to the queue of all, and
// moves the floor's oldest above it while the floor holds more than its
// count or bytes.
void append(struct velto_coap_server_requests* requests, Peer* peer, Answer* answer)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    size_t bytes = cost(answer);
    if (peer->newest != nullptr) {
        peer->newest->next = answer;
    } else {
        peer->oldest = answer;
    }
    peer->newest = answer;
    answer->owner = peer;
    answer->newerInAll = nullptr;
    answer->olderInAll = answers->newest;
    if (answers->newest != nullptr) {
        answers->newest->newerInAll = answer;
    } else {
        answers->oldest = answer;
    }
    answers->newest = answer;
    peer->answerBytes += bytes;
    answers->bytes += bytes;
    answer->inFloor = true;
    peer->floorBytes += bytes;
    peer->floorCount++;
    if (peer->floorOldest == nullptr) {
        peer->floorOldest = answer;
    }
    bool moved = false;
    while (peer->floorOldest != nullptr &&
           (peer->floorCount > answers->floorCount || peer->floorBytes > answers->floorBytes)) {
        Answer* leaving = peer->floorOldest;
        size_t leavingBytes = cost(leaving);
        leaving->inFloor = false;
        peer->floorBytes -= leavingBytes;
        peer->floorCount--;
        shared_of(peer) += leavingBytes;
        answers->sharedBytes += leavingBytes;
        peer->floorOldest = leaving->next;
        moved = true;
    }
    if (moved) {
        heap_update(requests, peer);
    }
}

// The answer to the message with this id and token. A client's message ids
// wrap within seconds when it sends thousands a second, so an id alone may
// name an older exchange; its token tells them apart.
Answer* find_answer(const struct velto_coap_server_answers* answers, Peer* peer, uint16_t messageId,
                    const uint8_t* token, uint8_t tokenLength)
{
    for (Answer* a = peer->buckets[bucket_for(answers, messageId, token, tokenLength)]; a != nullptr;
         a = a->sameBucket) {
        if (a->messageId == messageId && a->tokenLength == tokenLength &&
            (tokenLength == 0 || memcmp(a->token, token, tokenLength) == 0)) {
            return a;
        }
    }
    return nullptr;
}

// The answer before `answer` in its peer's age order (NULL for the oldest).
Answer* older_than(const Peer* peer, const Answer* answer)
{
    Answer* before = nullptr;
    for (Answer* a = peer->oldest; a != answer; a = a->next) {
        before = a;
    }
    return before;
}

void forget_peer_answers(struct velto_coap_server_requests* requests, Peer* peer)
{
    while (peer->oldest != nullptr) {
        drop_oldest(requests, peer);
    }
}

}  // namespace

void velto_coap_server_keep_answer(struct velto_coap_server_requests* requests, void* peer, uint16_t messageId,
                                   const uint8_t* token, uint8_t tokenLength, const uint8_t* bytes, size_t length,
                                   uint32_t now)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    size_t needed = sizeof(Answer) + capacity_for(length);
    bool fitsFloor = answers->floorCount > 0 && needed <= answers->floorBytes;
    if (peer == nullptr || tokenLength > VELTO_COAP_MAX_TOKEN_LENGTH || capacity_for(length) > UINT16_MAX ||
        needed + sizeof(Peer) > answers->perPeer || (!fitsFloor && needed > answers->total)) {
        return;
    }
    Peer* own = velto_coap_server_add_peer(requests, peer);
    if (own == nullptr) {
        return;
    }
    if (own->oldest != nullptr) {
        // A message answered again keeps only its newest answer.
        Answer* earlier = find_answer(answers, own, messageId, token, tokenLength);
        if (earlier != nullptr) {
            drop(requests, own, older_than(own, earlier), earlier);
        }
    }
    while (own->oldest != nullptr && own->answerBytes + needed > answers->perPeer) {
        drop_oldest(requests, own);
    }
    Answer* answer = heap_reserve(requests, own) ? take_block(requests, length) : nullptr;
    if (answer == nullptr) {
        velto_coap_server_release_peer(requests, own);
        return;
    }
    if (own->oldest == nullptr) {
        own->answerBytes += sizeof(Peer);
        answers->bytes += sizeof(Peer);
    }
    answer->time = now;
    answer->messageId = messageId;
    answer->tokenLength = tokenLength;
    if (tokenLength > 0) {
        memcpy(answer->token, token, tokenLength);
    }
    answer->length = (uint16_t)length;
    answer->next = nullptr;
    if (length > 0) {
        memcpy(answer + 1, bytes, length);
    }
    answer->bucket = bucket_for(answers, messageId, token, tokenLength);
    Answer** bucket = &own->buckets[answer->bucket];
    answer->sameBucket = *bucket;
    *bucket = answer;
    append(requests, own, answer);
    // Only answers above a floor give way, oldest first, so the new one goes
    // last and only when it is itself above the floor.
    Peer* victim;
    while (answers->sharedBytes > answers->total &&
           (victim = (Peer*)velto_coap_server_heap_top(&answers->heap)) != nullptr) {
        drop_oldest(requests, victim);
        velto_coap_server_release_peer(requests, victim);
    }
}

bool velto_coap_server_replay_answer(struct velto_coap_server_requests* requests, struct velto_coap_server_peer* peer,
                                     const struct velto_coap_message* message)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    const Answer* answer =
        peer != nullptr ? find_answer(answers, peer, message->messageId, message->token, message->tokenLength)
                        : nullptr;
    if (answer == nullptr) {
        return false;
    }
    // While one replay waits, a further one is not produced; the client
    // retransmits again.
    if (answers->replay == nullptr) {
        answers->replay = answer;
        answers->replayPeer = peer->peer;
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
    struct velto_coap_server_answers* answers = &requests->answers;
    // Answers are written in time order, so the oldest of all is the oldest
    // of its peer, and the first that is young enough ends the look. The age
    // is unsigned, so an answer older than half the clock's range still
    // reads as old.
    while (answers->oldest != nullptr && (uint32_t)(now - answers->oldest->time) >= EXCHANGE_LIFETIME) {
        Peer* peer = answers->oldest->owner;
        drop_oldest(requests, peer);
        velto_coap_server_release_peer(requests, peer);
    }
}

void velto_coap_server_forget_answers(struct velto_coap_server_requests* requests, struct velto_coap_server_peer* peer)
{
    struct velto_coap_server_answers* answers = &requests->answers;
    if (peer != nullptr) {
        forget_peer_answers(requests, peer);
        return;
    }
    while (answers->oldest != nullptr) {
        Peer* owner = answers->oldest->owner;
        forget_peer_answers(requests, owner);
        velto_coap_server_release_peer(requests, owner);
    }
    velto_coap_server_heap_deinit(&answers->heap, requests->server);
    if (answers->spare != nullptr) {
        velto_coap_server_release(requests->server, answers->spare);
        answers->spare = nullptr;
    }
}

void velto_coap_server_set_answer_limits(struct velto_coap_server_requests* requests, size_t perPeer, size_t total)
{
    requests->answers.perPeer = perPeer;
    requests->answers.total = total;
}

void velto_coap_server_set_hash_key(struct velto_coap_server_requests* requests, const uint8_t* key)
{
    // The buckets of the answers kept so far follow the old key.
    velto_coap_server_forget_answers(requests, nullptr);
    requests->answers.hashKey = velto_common_hash_key_from(key);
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
    const Peer* own = velto_coap_server_find_peer(requests, peer);
    return own != nullptr ? own->answerBytes : 0;
}
