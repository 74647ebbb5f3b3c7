/*
 * Keeps a token bucket per source address in a fixed table, where a query finds or claims an
 * entry, refills it from the time passed and then spends a token if one is left.
 */
#include "vm_mdns_answer_limit.h"

#include <string.h>

void vm_mdns_answer_limit_init(struct vm_mdns_answer_limit* limit)
{
    memset(limit, 0, sizeof(*limit));
}

static bool same_address(const struct vp_ip_address* a, const struct vp_ip_address* b)
{
    return a->type == b->type && memcmp(a->ip, b->ip, a->type == VP_IPV6 ? 16 : 4) == 0;
}

static void refill(struct vm_mdns_answer_source* s, uint32_t nowMs)
{
    uint32_t earned = (uint32_t)(nowMs - s->refilledAt) / VM_MDNS_ANSWER_INTERVAL_MS;
    if (s->tokens + earned >= VM_MDNS_ANSWER_BURST) {
        s->tokens = VM_MDNS_ANSWER_BURST;
        s->refilledAt = nowMs;
    } else {
        s->tokens += earned;
        // Advances by whole intervals only, so the remainder is kept: after 2500 ms, 2 tokens are
        // earned and 500 ms count toward the next.
        s->refilledAt += earned * VM_MDNS_ANSWER_INTERVAL_MS;
    }
}

bool vm_mdns_answer_limit_take(struct vm_mdns_answer_limit* limit, const struct vp_ip_address* source,
                               uint32_t nowMs)
{
    struct vm_mdns_answer_source* entry = nullptr;
    struct vm_mdns_answer_source* idlest = &limit->sources[0];
    for (struct vm_mdns_answer_source& s : limit->sources) {
        if (s.used && same_address(&s.ip, source)) {
            entry = &s;
            break;
        }
        if (!s.used) {
            if (idlest->used) {
                idlest = &s;
            }
        } else if (idlest->used && (int32_t)(s.lastSeen - idlest->lastSeen) < 0) {
            // The signed difference orders times correctly across a wrap of the 32-bit clock.
            idlest = &s;
        }
    }
    if (entry == nullptr) {
        entry = idlest;
        entry->used = true;
        entry->ip = *source;
        entry->tokens = VM_MDNS_ANSWER_BURST;
        entry->refilledAt = nowMs;
    } else {
        refill(entry, nowMs);
    }
    // Also set when the query is refused, or a busy source could be replaced and return with a
    // fresh burst.
    entry->lastSeen = nowMs;
    if (entry->tokens == 0) {
        return false;
    }
    entry->tokens--;
    return true;
}
