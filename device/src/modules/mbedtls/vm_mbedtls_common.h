#pragma once
// Pieces shared by the DTLS client and server modules: the one cipher suite
// and ALPN protocol, the retransmission timer over the event queue, what a
// role gives the set-up both roles share, the making of a connection record
// and its record and send plumbing, reading one application record and
// SHA-256 fingerprints of public keys.

#include <platform/vc_error.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_dtls.h>
#include <platform/vp_ref.h>
#include <util/vu_llist.h>

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>

#include <stddef.h>
#include <stdint.h>

struct vp_platform;
struct vp_event;
struct vp_communication_buffer;

extern const int vm_mbedtls_cipher_suites[];
extern const char* vm_mbedtls_alpn_protocols[];
// Key exchange groups the device's server accepts, in its order of preference.
extern const mbedtls_ecp_group_id vm_mbedtls_srv_key_exchange_groups[];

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

// What the client and the server role give the set-up both share: the role's
// configuration (vm_mbedtls_config.h) and each of its connections.
struct vm_mbedtls_role {
    const char* logModule;
    int endpoint;                 // MBEDTLS_SSL_IS_CLIENT or MBEDTLS_SSL_IS_SERVER
    const char* personalisation;  // of the role's CTR_DRBG
    // Logs a failed mbedtls call in the role's own words.
    void (*logFailure)(const char* call, int ret);
    // The callbacks of a connection record; each gets the record.
    void (*timerFired)(void* record);
    void (*startSend)(void* record);
    vp_completion_event_callback sendDone;
    // The lifetime violation of a record freed with sends still queued.
    const char* freedWithQueuedSends;
};

// What a client and a server connection share, the first member of both
// records: the ssl context, fed from the datagram being handled; the one
// record in flight to the owner's sender; the queue of application records;
// the retransmission timer and the record counts.
struct vm_mbedtls_link {
    struct vp_platform* pl;
    const struct vm_mbedtls_role* role;
    uint32_t state;
    mbedtls_ssl_context ssl;
    const uint8_t* recvBuffer;
    size_t recvBufferSize;
    uint8_t recvChannelId;
    uint8_t sendChannelId;
    struct vp_communication_buffer* sslSendBuffer;
    struct vm_mbedtls_timer timer;
    uint32_t recvCount;
    uint32_t sentCount;
    struct vp_completion_event senderEvent;
    struct vu_llist sendList;
    struct vp_event* startSendEvent;
    struct vp_ref ref;
    uint8_t destroyed;
    vp_dtls_sender sender;
    vp_dtls_data_handler dataHandler;
    vp_dtls_event_handler eventHandler;
    void* senderData;
};

// Makes a connection record of `recordSize` bytes, zeroed, which begins with
// its link: the reference (the record is freed when the last one goes), the
// timer, the send completion and the send event, then the ssl context on
// `conf` with the link's timer as its retransmission timer. The role adds the
// rest of the ssl context. On failure the record is freed again and the error
// returned; a failed mbedtls_ssl_setup is logged and gives VC_EC_UNKNOWN.
vc_error vm_mbedtls_link_create(size_t recordSize, struct vp_platform* pl, const struct vm_mbedtls_role* role,
                                const mbedtls_ssl_config* conf, vp_dtls_sender sender,
                                vp_dtls_data_handler dataHandler, vp_dtls_event_handler eventHandler,
                                void* userData, struct vm_mbedtls_link** linkOut);
// Marks the link destroyed and fails its queued records; false (and a
// lifetime violation logged) when it was destroyed before.
bool vm_mbedtls_link_destroy(struct vm_mbedtls_link* link, const char* twiceViolation);
// Hands an event to the owner unless the connection is destroyed.
void vm_mbedtls_link_deliver_event(struct vm_mbedtls_link* link, int event);
// Queues one application record and schedules the send step.
void vm_mbedtls_link_queue_send(struct vm_mbedtls_link* link, struct vp_dtls_send_context* sendContext);
// Writes the first queued record (the queue must not be empty) on its channel
// and resolves its completion.
void vm_mbedtls_link_write_next(struct vm_mbedtls_link* link, const char* logModule);
// Feeds one datagram to `step`, which runs with the datagram's channel as
// the channel of received records and handshake answers.
void vm_mbedtls_link_handle_datagram(struct vm_mbedtls_link* link, uint8_t channelId, uint8_t* buffer,
                                     uint16_t bufferSize, void (*step)(struct vm_mbedtls_link* link));
// The receive function handed to mbedtls_ssl_set_bio by both roles; `data` is
// the connection record, which begins with its link. It gives mbedtls the
// datagram being fed in, once: mbedtls reads a whole datagram per call and
// takes every record in it from its own buffer, so a second call within the
// same feed answers want-read, and what did not fit is dropped as a UDP
// receive would drop it.
int vm_mbedtls_link_recv(void* data, unsigned char* buffer, size_t length);
// Hands every application record that is ready to the data handler; returns
// the mbedtls result that ended the reading (MBEDTLS_ERR_SSL_WANT_READ when
// nothing more is pending or the connection left the data state).
int vm_mbedtls_link_read_records(struct vm_mbedtls_link* link);
vc_error vm_mbedtls_link_get_packet_count(struct vm_mbedtls_link* link, uint32_t* received, uint32_t* sent);

enum vm_mbedtls_send_result {
    VM_MBEDTLS_SEND_STARTED = 0,
    VM_MBEDTLS_SEND_BUSY = 1,       // a record is in flight; mbedtls tries again
    VM_MBEDTLS_SEND_NO_BUFFER = 2,  // dropped
    VM_MBEDTLS_SEND_TOO_LARGE = 3,  // dropped
    VM_MBEDTLS_SEND_REFUSED = 4,    // dropped by the owner's sender
};

// Copies one record of mbedtls's into a communication buffer and starts
// sending it with the owner's sender.
enum vm_mbedtls_send_result vm_mbedtls_link_send(struct vm_mbedtls_link* link, const unsigned char* buffer,
                                                 size_t length);

// Reads one application record. A positive result is its length; *buffer is
// then `room` when the record fitted there, else an allocated copy (vp_free),
// or NULL when no memory was left and the record was dropped. Otherwise the
// mbedtls result. `room` must hold at least one byte.
int vm_mbedtls_ssl_read_record(mbedtls_ssl_context* ssl, uint8_t* room, size_t roomSize, uint8_t** buffer);

// Record sequence number (epoch and counter) of the record just read.
uint64_t vm_mbedtls_record_sequence(const mbedtls_ssl_context* ssl);

// SHA-256 of the key's DER SubjectPublicKeyInfo.
vc_error vm_mbedtls_get_fingerprint_from_pk(mbedtls_pk_context* pk, uint8_t* fingerprint);

// Largest DTLS record that fits a communication buffer behind the 16-byte
// connection header; 0 when the buffers are too small.
uint16_t vm_mbedtls_measure_mtu(struct vp_platform* pl);
