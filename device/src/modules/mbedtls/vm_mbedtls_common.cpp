#include "vm_mbedtls_common.h"

#include <platform/vp_allocator.h>
#include <platform/vp_platform.h>

#include <mbedtls/sha256.h>

#include <string.h>

const int vm_mbedtls_cipher_suites[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CCM, 0};
const char* vm_mbedtls_alpn_protocols[] = {"v5", nullptr};

static void timer_fired(void* data)
{
    struct vm_mbedtls_timer* timer = (struct vm_mbedtls_timer*)data;
    timer->finalExpired = 1;
    timer->callback(timer->userData);
}

vc_error vm_mbedtls_timer_init(struct vm_mbedtls_timer* timer, struct vp_platform* pl, void (*callback)(void*),
                               void* userData)
{
    memset(timer, 0, sizeof(*timer));
    timer->pl = pl;
    timer->callback = callback;
    timer->userData = userData;
    timer->finalExpired = 1;
    return vp_event_queue_create_event(&pl->eq, &timer_fired, timer, &timer->timerEvent);
}

void vm_mbedtls_timer_deinit(struct vm_mbedtls_timer* timer)
{
    if (timer->timerEvent != nullptr) {
        vp_event_queue_destroy_event(&timer->pl->eq, timer->timerEvent);
        timer->timerEvent = nullptr;
    }
}

void vm_mbedtls_timer_cancel(struct vm_mbedtls_timer* timer)
{
    if (timer->timerEvent != nullptr) {
        vp_event_queue_cancel(&timer->pl->eq, timer->timerEvent);
    }
    timer->armed = 0;
}

void vm_mbedtls_timer_set(void* data, uint32_t intermediateMs, uint32_t finalMs)
{
    struct vm_mbedtls_timer* timer = (struct vm_mbedtls_timer*)data;
    timer->finalExpired = 0;
    if (finalMs == 0) {
        vm_mbedtls_timer_cancel(timer);
        return;
    }
    timer->armed = 1;
    timer->intermediateStamp = vp_timestamp_future(&timer->pl->timestamp, intermediateMs);
    vp_event_queue_post_timed(&timer->pl->eq, timer->timerEvent, finalMs);
}

int vm_mbedtls_timer_get(void* data)
{
    struct vm_mbedtls_timer* timer = (struct vm_mbedtls_timer*)data;
    if (!timer->armed) {
        return -1;
    }
    if (timer->finalExpired) {
        return 2;
    }
    if (vp_timestamp_passed(&timer->pl->timestamp, timer->intermediateStamp)) {
        return 1;
    }
    return 0;
}

int vm_mbedtls_ssl_read_record(mbedtls_ssl_context* ssl, uint8_t** buffer)
{
    *buffer = nullptr;
    uint8_t scratch[16];
    int ret = mbedtls_ssl_read(ssl, scratch, sizeof(scratch));
    if (ret <= 0) {
        return ret;
    }
    size_t first = (size_t)ret;
    size_t rest = mbedtls_ssl_get_bytes_avail(ssl);
    uint8_t* record = (uint8_t*)vp_calloc(1, first + rest + 1);
    if (record == nullptr) {
        // Drain the record so that the next read starts at the next one.
        while (mbedtls_ssl_get_bytes_avail(ssl) > 0) {
            if (mbedtls_ssl_read(ssl, scratch, sizeof(scratch)) <= 0) {
                break;
            }
        }
        return (int)(first + rest);
    }
    memcpy(record, scratch, first);
    size_t total = first;
    while (total < first + rest) {
        int more = mbedtls_ssl_read(ssl, record + total, first + rest - total);
        if (more <= 0) {
            break;
        }
        total += (size_t)more;
    }
    *buffer = record;
    return (int)total;
}

uint64_t vm_mbedtls_record_sequence(const mbedtls_ssl_context* ssl)
{
    uint64_t sequence = 0;
    for (int i = 0; i < 8; i++) {
        sequence = (sequence << 8) | ssl->in_ctr[i];
    }
    return sequence;
}

vc_error vm_mbedtls_get_fingerprint_from_pk(mbedtls_pk_context* pk, uint8_t* fingerprint)
{
    uint8_t der[256];
    int written = mbedtls_pk_write_pubkey_der(pk, der, sizeof(der));
    if (written <= 0) {
        return VC_EC_UNKNOWN;
    }
    // The DER is written at the end of the buffer.
    if (mbedtls_sha256_ret(der + sizeof(der) - written, (size_t)written, fingerprint, 0) != 0) {
        return VC_EC_UNKNOWN;
    }
    return VC_EC_OK;
}

uint16_t vm_mbedtls_measure_mtu(struct vp_platform* pl)
{
    struct vp_communication_buffer* buffer = vp_communication_buffer_new(pl);
    if (buffer == nullptr) {
        return 0;
    }
    uint16_t size = vp_communication_buffer_size(pl, buffer);
    vp_communication_buffer_free(pl, buffer);
    if (size <= 16) {
        return 0;
    }
    return (uint16_t)(size - 16);
}
