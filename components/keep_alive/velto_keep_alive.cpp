/*
 * Turns two traffic counters into a verdict on the link. The settings reduce to a number of quiet
 * ticks, start arms a deadline, and a tick disarms it, compares the counters with those of the
 * last sign of life and resets or advances the silence. The message functions at the end touch
 * none of that state.
 */
#include "velto_keep_alive.h"

#include <cstring>
#include <limits>

namespace {

constexpr uint8_t kTypeKeepAlive = 0x04;
constexpr uint8_t kRequest = 0x03;
constexpr uint8_t kResponse = 0x04;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    // The comparison subtracts instead of adding, since kMax - b cannot wrap while a + b can.
    return a > kMax - b ? kMax : a + b;
}

bool isMessage(const uint8_t* message, size_t length, uint8_t kind)
{
    return message != nullptr && length >= VELTO_KEEP_ALIVE_MESSAGE_SIZE && message[0] == kTypeKeepAlive &&
           message[1] == kind;
}

}  // namespace

void velto_keep_alive_init(struct velto_keep_alive* keepAlive)
{
    std::memset(keepAlive, 0, sizeof(*keepAlive));
    velto_keep_alive_set_settings(keepAlive, VELTO_KEEP_ALIVE_DEFAULT_INTERVAL, VELTO_KEEP_ALIVE_DEFAULT_RETRY_INTERVAL,
                                  VELTO_KEEP_ALIVE_DEFAULT_MAX_RETRIES);
}

bool velto_keep_alive_set_settings(struct velto_keep_alive* keepAlive, uint64_t interval, uint64_t retryInterval,
                                   uint64_t maxRetries)
{
    // Checked before the first assignment, so a refused call leaves the old settings whole and the
    // division below never sees 0.
    if (retryInterval == 0) {
        return false;
    }
    keepAlive->interval = interval;
    keepAlive->retryInterval = retryInterval;
    keepAlive->maxRetries = maxRetries;
    // Rounds down: 5000 / 2000 tolerates 2 quiet ticks, and an interval below the retry interval
    // gives 0, so the first silent tick may already ask for a request.
    keepAlive->quietTicks = interval / retryInterval;
    return true;
}

void velto_keep_alive_start(struct velto_keep_alive* keepAlive, uint64_t now)
{
    keepAlive->deadline = saturatingAdd(now, keepAlive->retryInterval);
    keepAlive->armed = true;
}

void velto_keep_alive_cancel(struct velto_keep_alive* keepAlive)
{
    keepAlive->armed = false;
}

bool velto_keep_alive_get_deadline(const struct velto_keep_alive* keepAlive, uint64_t* deadline)
{
    if (!keepAlive->armed) {
        return false;
    }
    *deadline = keepAlive->deadline;
    return true;
}

enum velto_keep_alive_action velto_keep_alive_tick(struct velto_keep_alive* keepAlive, uint64_t received,
                                                   uint64_t sent, bool messageInFlight)
{
    keepAlive->armed = false;
    // The count is the one before this tick. With the defaults the limit is 15 + 15 = 30, so in an
    // unbroken silence tick 31 raises the count to 31 and tick 32 is the first beyond the limit.
    const bool beyondLimit = keepAlive->silentTicks > saturatingAdd(keepAlive->quietTicks, keepAlive->maxRetries);
    // Beyond the limit nothing changes any more, so a dead link stays dead
    // whatever traffic the owner counts while it ends the link.
    if (beyondLimit && !keepAlive->lastAnswerSaves) {
        return VELTO_KEEP_ALIVE_ACTION_DEAD;
    }
    // Only traffic in both directions proves a working link.
    if (received > keepAlive->lastReceived && sent > keepAlive->lastSent) {
        // A tick moves both baselines together or not at all, so growth in separate ticks adds up:
        // from 0 and 0, totals of 1 and 0 are silence, and 1 and 1 at the next tick reset it.
        keepAlive->lastReceived = received;
        keepAlive->lastSent = sent;
        keepAlive->silentTicks = 0;
        return VELTO_KEEP_ALIVE_ACTION_OK;
    }
    // Reached only with lastAnswerSaves set, after the counters had their chance to save the link.
    if (beyondLimit) {
        return VELTO_KEEP_ALIVE_ACTION_DEAD;
    }
    keepAlive->silentTicks++;
    if (!messageInFlight && keepAlive->silentTicks > keepAlive->quietTicks) {
        return VELTO_KEEP_ALIVE_ACTION_SEND_REQUEST;
    }
    return VELTO_KEEP_ALIVE_ACTION_OK;
}

void velto_keep_alive_write_request(uint8_t* out, uint64_t sequence)
{
    std::memset(out, 0, VELTO_KEEP_ALIVE_MESSAGE_SIZE);
    out[0] = kTypeKeepAlive;
    out[1] = kRequest;
    for (int i = 0; i < 8; i++) {
        out[2 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    }
}

void velto_keep_alive_write_response(uint8_t* out, const uint8_t* request)
{
    out[0] = kTypeKeepAlive;
    out[1] = kResponse;
    // memmove because out may be the request itself; the two bytes written above lie ahead of the
    // 16 copied here, so the sequence is still intact.
    std::memmove(out + 2, request + 2, VELTO_KEEP_ALIVE_MESSAGE_SIZE - 2);
}

bool velto_keep_alive_is_request(const uint8_t* message, size_t length)
{
    return isMessage(message, length, kRequest);
}

bool velto_keep_alive_is_response(const uint8_t* message, size_t length)
{
    return isMessage(message, length, kResponse);
}
