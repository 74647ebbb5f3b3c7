/*
 * Limits two kinds of log lines by means of times and counters kept in the module. Drop reports
 * compare the running total with the total last logged, and one that comes too early arms a timed
 * event to log the rest. Warnings about large datagrams have no timer: those held back are counted
 * and told with the next warning. All of it reads the clock through module->core, which must still
 * be set.
 */
#include "vm_udp_tunnel_reports.h"

#include "vm_udp_tunnel.h"

#include <platform/vp_log.h>
#include <util/vu_drops.h>

#include <stdio.h>

static const char* LOG_MODULE = "udp_tunnel";
static const uint32_t REPORT_INTERVAL_MS = 1000;

static uint32_t module_now(struct vm_udp_tunnels* module)
{
    return vp_timestamp_now_ms(&module->core->pl->timestamp);
}

// Logs nothing when the total has not moved, so a timer that fires after another line already told
// everything stays silent.
static void log_drops(struct vm_udp_tunnels* module, uint32_t now)
{
    uint64_t total = vu_drops_total();
    if (total == module->dropsLogged) {
        return;
    }
    char reasons[240];
    vu_drops_describe(reasons, sizeof(reasons));
    VP_LOG_INFO(LOG_MODULE, "Datagrams dropped so far: %llu (%s)", (unsigned long long)total, reasons);
    module->dropsLogged = total;
    module->dropsLoggedAt = now;
}

static void drops_later(void* userData)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData;
    log_drops(module, module_now(module));
}

void vm_udp_tunnel_report_drops(struct vm_udp_tunnels* module)
{
    uint32_t now = module_now(module);
    uint32_t since = now - module->dropsLoggedAt;
    // A dropsLogged of 0 means no line was written yet, so the first drop is logged at once. After
    // a line at 5000 ms, a drop at 5300 posts the event for 700 ms later, and one at 6000 logs
    // directly.
    if (module->dropsLogged == 0 || since >= REPORT_INTERVAL_MS) {
        log_drops(module, now);
        return;
    }
    // The line waits for the rest of the second, so that the last drops of a
    // burst are told too, not only its first. (Posting again only moves a
    // pending post to the same time.)
    struct vp_event_queue* eq = &module->core->pl->eq;
    // The event is created on first need and then reused. If that fails, the count stays unlogged
    // until a later report.
    if (module->dropsLater == nullptr &&
        vp_event_queue_create_event(eq, &drops_later, module, &module->dropsLater) != VC_EC_OK) {
        module->dropsLater = nullptr;
        return;
    }
    vp_event_queue_post_timed(eq, module->dropsLater, REPORT_INTERVAL_MS - since);
}

void vm_udp_tunnel_report_drops_now(struct vm_udp_tunnels* module)
{
    // The event carries the module as its user data, so it is destroyed before the last line is
    // written and the module goes.
    if (module->dropsLater != nullptr) {
        vp_event_queue_destroy_event(&module->core->pl->eq, module->dropsLater);
        module->dropsLater = nullptr;
    }
    log_drops(module, module_now(module));
}

void vm_udp_tunnel_warn_too_large(struct vm_udp_tunnels* module, const char* serviceId, size_t size,
                                  uint32_t largest, bool deviceLimit)
{
    uint32_t now = module_now(module);
    // tooLargeWarned marks that tooLargeWarnedAt holds a real time; without it, a first warning
    // early on the clock could be held back.
    if (module->tooLargeWarned && now - module->tooLargeWarnedAt < REPORT_INTERVAL_MS) {
        module->tooLargeUnwarned++;
        return;
    }
    char more[64] = "";
    if (module->tooLargeUnwarned > 0) {
        snprintf(more, sizeof(more), " (%llu more since the last warning)",
                 (unsigned long long)module->tooLargeUnwarned);
    }
    if (deviceLimit) {
        VP_LOG_WARN(LOG_MODULE,
                    "Dropped a datagram of %zu bytes from the udp tunnel service %s: its flows carry at most %u "
                    "bytes, tunnel_device --max-datagram-size raises that%s",
                    size, serviceId, (unsigned)largest, more);
    } else {
        VP_LOG_WARN(LOG_MODULE,
                    "Dropped a datagram of %zu bytes from the udp tunnel service %s: the client takes at most %u "
                    "bytes on the flow%s",
                    size, serviceId, (unsigned)largest, more);
    }
    module->tooLargeWarned = 1;
    module->tooLargeWarnedAt = now;
    module->tooLargeUnwarned = 0;
}
