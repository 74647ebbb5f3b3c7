#pragma once
// Pieces shared by the DTLS client and server modules: the one cipher suite
// and ALPN protocol, the retransmission timer over the event queue, reading
// one application record and SHA-256 fingerprints of public keys.

#include <platform/vc_error.h>

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>

#include <stddef.h>
#include <stdint.h>

struct vp_platform;
struct vp_event;

extern const int vm_mbedtls_cipher_suites[];
extern const char* vm_mbedtls_alpn_protocols[];

// Connection states of both roles.
enum vm_mbedtls_state {
    VM_MBEDTLS_STATE_HANDSHAKE = 0,
    VM_MBEDTLS_STATE_DATA = 1,
    VM_MBEDTLS_STATE_CLOSED = 2,
};

struct vm_mbedtls_timer {
    struct vp_platform* pl;
    uint32_t intermediateStamp;
    struct vp_event* timerEvent;
    void (*callback)(void* userData);
    void* userData;
    uint8_t armed;
    uint8_t finalExpired;
};

vc_error vm_mbedtls_timer_init(struct vm_mbedtls_timer* timer, struct vp_platform* pl, void (*callback)(void*),
                               void* userData);
void vm_mbedtls_timer_deinit(struct vm_mbedtls_timer* timer);
void vm_mbedtls_timer_cancel(struct vm_mbedtls_timer* timer);
// The timer callbacks handed to mbedtls_ssl_set_timer_cb.
void vm_mbedtls_timer_set(void* data, uint32_t intermediateMs, uint32_t finalMs);
int vm_mbedtls_timer_get(void* data);

// Reads one application record. A positive result is its length; *buffer is
// then an allocated copy (vp_free), or NULL when no memory was left and the
// record was dropped. Otherwise the mbedtls result.
int vm_mbedtls_ssl_read_record(mbedtls_ssl_context* ssl, uint8_t** buffer);

// Record sequence number (epoch and counter) of the record just read.
uint64_t vm_mbedtls_record_sequence(const mbedtls_ssl_context* ssl);

// SHA-256 of the key's DER SubjectPublicKeyInfo.
vc_error vm_mbedtls_get_fingerprint_from_pk(mbedtls_pk_context* pk, uint8_t* fingerprint);

// Largest DTLS record that fits a communication buffer behind the 16-byte
// connection header; 0 when the buffers are too small.
uint16_t vm_mbedtls_measure_mtu(struct vp_platform* pl);
