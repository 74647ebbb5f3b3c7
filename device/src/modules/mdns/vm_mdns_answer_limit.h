#pragma once
// How often the mDNS responder answers one source: a burst, then one answer
// per interval. A querier on the link asks a few times when it starts and
// then rarely; a flood of queries from one address gets no more than this.

#include <platform/vp_types.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VM_MDNS_ANSWER_BURST 5
#define VM_MDNS_ANSWER_INTERVAL_MS 1000
// Sources followed at once; a new one takes the place of the one that has
// been quiet longest (a source still asking, answered or not, stays).
#define VM_MDNS_ANSWER_SOURCES 32

struct vm_mdns_answer_source {
    bool used;
    struct vp_ip_address ip;
    uint32_t tokens;
    uint32_t refilledAt;  // ms
    uint32_t lastSeen;    // ms of its last query
};

struct vm_mdns_answer_limit {
    struct vm_mdns_answer_source sources[VM_MDNS_ANSWER_SOURCES];
};

void vm_mdns_answer_limit_init(struct vm_mdns_answer_limit* limit);
// True when the source may have an answer now, which is then counted.
bool vm_mdns_answer_limit_take(struct vm_mdns_answer_limit* limit, const struct vp_ip_address* source,
                               uint32_t nowMs);
