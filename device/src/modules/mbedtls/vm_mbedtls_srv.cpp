#include "vm_mbedtls_srv.h"

#include "vm_mbedtls_common.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <platform/vp_platform.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <stddef.h>
#include <string.h>

static const char* LOG_MODULE = "dtls_srv";

struct vm_mbedtls_srv_context {
    struct vp_platform* pl;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt publicKey;
    mbedtls_pk_context privateKey;
    uint16_t mtu;
};

struct vm_mbedtls_srv_connection {
    struct vm_mbedtls_srv_context* ctx;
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
    uint8_t closePending;
    struct vp_completion_event* closeCompletion;
    vp_dtls_sender sender;
    vp_dtls_data_handler dataHandler;
    vp_dtls_event_handler eventHandler;
    void* senderData;
};

static struct vm_mbedtls_srv_context* ctx_impl(struct vp_dtls_srv_context* c)
{
    return reinterpret_cast<struct vm_mbedtls_srv_context*>(c);
}

static struct vm_mbedtls_srv_connection* conn_impl(struct vp_dtls_srv_connection* c)
{
    return reinterpret_cast<struct vm_mbedtls_srv_connection*>(c);
}

static void deliver_event(struct vm_mbedtls_srv_connection* conn, int event)
{
    if (!conn->destroyed) {
        conn->eventHandler(event, conn->senderData);
    }
}

static void complete_queued(struct vm_mbedtls_srv_connection* conn, vc_error ec)
{
    VU_LLIST_FOREACH(struct vp_dtls_send_context, request, &conn->sendList) {
        vu_llist_erase_node(&request->sendListNode);
        vp_completion_event_resolve(&request->ev, ec);
    }
}

static void read_records(struct vm_mbedtls_srv_connection* conn)
{
    // One datagram may carry several records; all of them are handled now,
    // since nothing else would make mbedtls look at the rest.
    do {
        uint8_t* record = nullptr;
        int ret = vm_mbedtls_ssl_read_record(&conn->ssl, &record);
        if (ret > 0) {
            conn->recvCount++;
            if (record != nullptr) {
                uint64_t sequence = vm_mbedtls_record_sequence(&conn->ssl);
                if (!conn->destroyed) {
                    conn->dataHandler(conn->recvChannelId, sequence, record, (uint16_t)ret, conn->senderData);
                }
                vp_free(record);
            }
        } else if (ret == 0) {
            deliver_event(conn, VP_DTLS_SRV_EVENT_CLOSED);
            VP_LOG_TRACE(LOG_MODULE, "Received EOF");
            return;
        } else if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
            return;
        } else if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            deliver_event(conn, VP_DTLS_SRV_EVENT_CLOSED);
            return;
        } else {
            VP_LOG_ERROR(LOG_MODULE, "Received ERROR: %i", ret);
            deliver_event(conn, VP_DTLS_SRV_EVENT_CLOSED);
            return;
        }
    } while (!conn->destroyed && conn->state == VM_MBEDTLS_STATE_DATA && mbedtls_ssl_check_pending(&conn->ssl));
}

static void do_one(struct vm_mbedtls_srv_connection* conn)
{
    if (conn->destroyed) {
        return;
    }
    vp_ref_take(&conn->ref);
    if (conn->state == VM_MBEDTLS_STATE_HANDSHAKE) {
        int ret = mbedtls_ssl_handshake(&conn->ssl);
        if (ret == 0) {
            VP_LOG_TRACE(LOG_MODULE, "State changed to DATA");
            conn->state = VM_MBEDTLS_STATE_DATA;
            deliver_event(conn, VP_DTLS_SRV_EVENT_OPENED);
            // Application records may follow the Finished in the same datagram.
            if (!conn->destroyed && conn->state == VM_MBEDTLS_STATE_DATA && mbedtls_ssl_check_pending(&conn->ssl)) {
                read_records(conn);
            }
        } else if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // Wait for the next datagram, send completion or timer.
        } else if (ret == MBEDTLS_ERR_SSL_TIMEOUT) {
            vm_mbedtls_timer_cancel(&conn->timer);
            deliver_event(conn, VP_DTLS_SRV_EVENT_CLOSED);
        } else {
            VP_LOG_ERROR(LOG_MODULE, " failed  ! mbedtls_ssl_handshake returned -0x%04x", (unsigned)-ret);
            vm_mbedtls_timer_cancel(&conn->timer);
            deliver_event(conn, VP_DTLS_SRV_EVENT_CLOSED);
        }
    } else if (conn->state == VM_MBEDTLS_STATE_DATA) {
        read_records(conn);
    }
    vp_ref_drop(&conn->ref);
}

static void finish_close_if_done(struct vm_mbedtls_srv_connection* conn)
{
    if (!conn->closePending || conn->sslSendBuffer != nullptr || !vu_llist_empty(&conn->sendList)) {
        return;
    }
    conn->closePending = 0;
    struct vp_completion_event* completion = conn->closeCompletion;
    conn->closeCompletion = nullptr;
    if (completion != nullptr) {
        vp_completion_event_resolve(completion, VC_EC_OK);
    }
    deliver_event(conn, VP_DTLS_SRV_EVENT_CLOSED);
}

static void start_send(void* userData)
{
    struct vm_mbedtls_srv_connection* conn = (struct vm_mbedtls_srv_connection*)userData;
    if (conn->destroyed || conn->sslSendBuffer != nullptr) {
        return;
    }
    vp_ref_take(&conn->ref);
    if (vu_llist_empty(&conn->sendList)) {
        finish_close_if_done(conn);
        vp_ref_drop(&conn->ref);
        return;
    }
    struct vp_dtls_send_context* request = (struct vp_dtls_send_context*)conn->sendList.sentinel.next->item;
    vu_llist_erase_node(&request->sendListNode);
    conn->sendChannelId = request->channelId;
    int ret = mbedtls_ssl_write(&conn->ssl, request->buffer, request->bufferSize);
    conn->sendChannelId = VP_DTLS_DEFAULT_CHANNEL;
    vc_error ec;
    if (ret == MBEDTLS_ERR_SSL_BAD_INPUT_DATA) {
        VP_LOG_ERROR(LOG_MODULE, "ssl_write failed with: %i (Packet too large)", ret);
        ec = VC_EC_MALFORMED_PACKET;
    } else if (ret < 0) {
        VP_LOG_ERROR(LOG_MODULE, "ssl_write failed with: %i", ret);
        ec = VC_EC_UNKNOWN;
    } else {
        conn->sentCount++;
        ec = VC_EC_OK;
    }
    vp_completion_event_resolve(&request->ev, ec);
    // When the record did not go out (refused or dropped by the owner) no
    // send completion will continue the queue, so continue it here.
    if (!conn->destroyed && conn->sslSendBuffer == nullptr) {
        vp_event_queue_post_maybe_double(&conn->ctx->pl->eq, conn->startSendEvent);
    }
    vp_ref_drop(&conn->ref);
}

static void send_done(vc_error, void* userData)
{
    struct vm_mbedtls_srv_connection* conn = (struct vm_mbedtls_srv_connection*)userData;
    struct vp_platform* pl = conn->ctx->pl;
    vp_communication_buffer_free(pl, conn->sslSendBuffer);
    conn->sslSendBuffer = nullptr;
    if (conn->destroyed) {
        return;
    }
    if (conn->state == VM_MBEDTLS_STATE_CLOSED && conn->ssl.out_left > 0) {
        // A close notify that waited for the previous record.
        mbedtls_ssl_close_notify(&conn->ssl);  // flushes the pending alert first
    }
    do_one(conn);
    if (!conn->destroyed) {
        vp_event_queue_post_maybe_double(&pl->eq, conn->startSendEvent);
    }
}

static int ssl_send(void* data, const unsigned char* buffer, size_t length)
{
    struct vm_mbedtls_srv_connection* conn = (struct vm_mbedtls_srv_connection*)data;
    struct vp_platform* pl = conn->ctx->pl;
    if (conn->sslSendBuffer != nullptr) {
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    struct vp_communication_buffer* sendBuffer = vp_communication_buffer_new(pl);
    if (sendBuffer == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Could not allocate buffer for sending data from the dtls server, dropping the packet.");
        return (int)length;
    }
    if (vp_communication_buffer_size(pl, sendBuffer) < length + 16) {
        VP_LOG_ERROR(LOG_MODULE, "The dtls record (%u bytes) does not fit in a communication buffer, dropping the packet.",
                     (unsigned)length);
        vp_communication_buffer_free(pl, sendBuffer);
        return (int)length;
    }
    uint8_t* start = vp_communication_buffer_start(pl, sendBuffer);
    memcpy(start, buffer, length);
    conn->sslSendBuffer = sendBuffer;
    vc_error ec = conn->sender(conn->sendChannelId, start, (uint16_t)length, &conn->senderEvent, conn->senderData);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Could not send the packet from the dtls server, dropping the packet.");
        vp_communication_buffer_free(pl, sendBuffer);
        conn->sslSendBuffer = nullptr;
    }
    return (int)length;
}

static int ssl_recv(void* data, unsigned char* buffer, size_t length)
{
    struct vm_mbedtls_srv_connection* conn = (struct vm_mbedtls_srv_connection*)data;
    if (conn->recvBuffer == nullptr || conn->recvBufferSize == 0) {
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    size_t n = conn->recvBufferSize < length ? conn->recvBufferSize : length;
    memcpy(buffer, conn->recvBuffer, n);
    // Datagram semantics: whatever mbedtls did not take is gone.
    conn->recvBuffer = nullptr;
    conn->recvBufferSize = 0;
    return (int)n;
}

static void timer_fired(void* userData)
{
    do_one((struct vm_mbedtls_srv_connection*)userData);
}

static void connection_free(struct vp_ref* ref)
{
    struct vm_mbedtls_srv_connection* conn =
        (struct vm_mbedtls_srv_connection*)((uint8_t*)ref - offsetof(struct vm_mbedtls_srv_connection, ref));
    if (!vu_llist_empty(&conn->sendList)) {
        vp_ref_violation("DTLS server connection freed with queued sends");
        complete_queued(conn, VC_EC_CONNECTION_CLOSING);
    }
    vm_mbedtls_timer_deinit(&conn->timer);
    vp_event_queue_destroy_event(&conn->ctx->pl->eq, conn->startSendEvent);
    vp_completion_event_deinit(&conn->senderEvent);
    mbedtls_ssl_free(&conn->ssl);
    vp_free(conn);
}

vc_error vm_mbedtls_srv_create_connection(struct vp_dtls_srv_context* context,
                                          struct vp_dtls_srv_connection** connection, vp_dtls_sender sender,
                                          vp_dtls_data_handler dataHandler, vp_dtls_event_handler eventHandler,
                                          void* userData)
{
    struct vm_mbedtls_srv_context* ctx = ctx_impl(context);
    struct vp_platform* pl = ctx->pl;
    struct vm_mbedtls_srv_connection* conn =
        (struct vm_mbedtls_srv_connection*)vp_calloc(1, sizeof(struct vm_mbedtls_srv_connection));
    if (conn == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    VP_LOG_TRACE(LOG_MODULE, "New DTLS srv connection was allocated.");
    conn->ctx = ctx;
    conn->sendChannelId = VP_DTLS_DEFAULT_CHANNEL;
    conn->recvChannelId = VP_DTLS_DEFAULT_CHANNEL;
    conn->sender = sender;
    conn->dataHandler = dataHandler;
    conn->eventHandler = eventHandler;
    conn->senderData = userData;
    vu_llist_init(&conn->sendList);
    mbedtls_ssl_init(&conn->ssl);
    vp_ref_init(&conn->ref, &pl->lifetime, &connection_free);

    vc_error ec = vp_event_queue_create_event(&pl->eq, &start_send, conn, &conn->startSendEvent);
    if (ec == VC_EC_OK) {
        ec = vm_mbedtls_timer_init(&conn->timer, pl, &timer_fired, conn);
    }
    if (ec == VC_EC_OK) {
        ec = vp_completion_event_init(&pl->eq, &conn->senderEvent, &send_done, conn, &conn->ref);
    }
    if (ec != VC_EC_OK) {
        vp_ref_drop(&conn->ref);
        return ec;
    }

    int ret = mbedtls_ssl_setup(&conn->ssl, &ctx->conf);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, " failed ! mbedtls_ssl_setup returned %d", ret);
        vp_ref_drop(&conn->ref);
        return VC_EC_UNKNOWN;
    }
    mbedtls_ssl_set_timer_cb(&conn->ssl, &conn->timer, &vm_mbedtls_timer_set, &vm_mbedtls_timer_get);
    ret = mbedtls_ssl_session_reset(&conn->ssl);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, " failed ! mbedtls_ssl_session_reset returned %d", ret);
        vp_ref_drop(&conn->ref);
        return VC_EC_UNKNOWN;
    }
    // No CA chain: any client certificate (or none) completes the handshake,
    // and the core reads the client's fingerprint afterwards.
    mbedtls_ssl_set_hs_authmode(&conn->ssl, MBEDTLS_SSL_VERIFY_OPTIONAL);
    ret = mbedtls_ssl_set_hs_own_cert(&conn->ssl, &ctx->publicKey, &ctx->privateKey);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "failed ! mbedtls_ssl_set_hs_own_cert returned %d", ret);
        vp_ref_drop(&conn->ref);
        return VC_EC_UNKNOWN;
    }
    mbedtls_ssl_set_bio(&conn->ssl, conn, &ssl_send, &ssl_recv, nullptr);
    mbedtls_ssl_set_mtu(&conn->ssl, ctx->mtu);
    *connection = reinterpret_cast<struct vp_dtls_srv_connection*>(conn);
    return VC_EC_OK;
}

void vm_mbedtls_srv_destroy_connection(struct vp_dtls_srv_connection* connection)
{
    if (connection == nullptr) {
        return;
    }
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    if (conn->destroyed) {
        vp_ref_violation("DTLS server connection destroyed twice");
        return;
    }
    conn->destroyed = 1;
    vm_mbedtls_timer_cancel(&conn->timer);
    vp_event_queue_cancel(&conn->ctx->pl->eq, conn->startSendEvent);
    complete_queued(conn, VC_EC_CONNECTION_CLOSING);
    if (conn->closeCompletion != nullptr) {
        vp_completion_event_resolve(conn->closeCompletion, VC_EC_ABORTED);
        conn->closeCompletion = nullptr;
    }
    conn->closePending = 0;
    vp_ref_drop(&conn->ref);
}

vc_error vm_mbedtls_srv_async_send(struct vp_dtls_srv_connection* connection, struct vp_dtls_send_context* sendContext)
{
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    if (conn->state == VM_MBEDTLS_STATE_CLOSED || conn->destroyed) {
        return VC_EC_CONNECTION_CLOSING;
    }
    vp_completion_event_arm(&sendContext->ev);
    vu_llist_append(&conn->sendList, &sendContext->sendListNode, sendContext);
    vp_event_queue_post_maybe_double(&conn->ctx->pl->eq, conn->startSendEvent);
    return VC_EC_OK;
}

vc_error vm_mbedtls_srv_handle_packet(struct vp_dtls_srv_context*, struct vp_dtls_srv_connection* connection,
                                      uint8_t channelId, uint8_t* buffer, uint16_t bufferSize)
{
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    vp_ref_take(&conn->ref);
    conn->recvBuffer = buffer;
    conn->recvBufferSize = bufferSize;
    conn->recvChannelId = channelId;
    // Handshake answers go back on the channel the datagram came on.
    conn->sendChannelId = channelId;
    do_one(conn);
    conn->recvBuffer = nullptr;
    conn->recvBufferSize = 0;
    conn->recvChannelId = VP_DTLS_DEFAULT_CHANNEL;
    conn->sendChannelId = VP_DTLS_DEFAULT_CHANNEL;
    vp_ref_drop(&conn->ref);
    return VC_EC_OK;
}

vc_error vm_mbedtls_srv_async_close(struct vp_dtls_srv_context*, struct vp_dtls_srv_connection* connection,
                                    struct vp_completion_event* completion)
{
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    if (conn->closePending) {
        return VC_EC_OPERATION_IN_PROGRESS;
    }
    if (conn->state == VM_MBEDTLS_STATE_CLOSED) {
        return VC_EC_OK;
    }
    vp_ref_take(&conn->ref);
    if (completion != nullptr) {
        vp_completion_event_arm(completion);
        conn->closeCompletion = completion;
    }
    conn->closePending = 1;
    conn->state = VM_MBEDTLS_STATE_CLOSED;
    vm_mbedtls_timer_cancel(&conn->timer);
    mbedtls_ssl_close_notify(&conn->ssl);
    finish_close_if_done(conn);
    vp_ref_drop(&conn->ref);
    return VC_EC_OPERATION_STARTED;
}

vc_error vm_mbedtls_srv_get_peer_fingerprint(struct vp_dtls_srv_context*, struct vp_dtls_srv_connection* connection,
                                             uint8_t* fingerprint)
{
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    const mbedtls_x509_crt* crt = mbedtls_ssl_get_peer_cert(&conn->ssl);
    if (crt == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to get peer cert from mbedtls");
        VP_LOG_ERROR(LOG_MODULE, "Verification returned %u", (unsigned)mbedtls_ssl_get_verify_result(&conn->ssl));
        return VC_EC_UNKNOWN;
    }
    return vm_mbedtls_get_fingerprint_from_pk((mbedtls_pk_context*)&crt->pk, fingerprint);
}

vc_error vm_mbedtls_srv_get_packet_count(struct vp_dtls_srv_connection* connection, uint32_t* received,
                                         uint32_t* sent)
{
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    *received = conn->recvCount;
    *sent = conn->sentCount;
    return VC_EC_OK;
}

vc_error vm_mbedtls_srv_create_context(struct vp_platform* pl, struct vp_dtls_srv_context** context)
{
    struct vm_mbedtls_srv_context* ctx =
        (struct vm_mbedtls_srv_context*)vp_calloc(1, sizeof(struct vm_mbedtls_srv_context));
    if (ctx == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    ctx->pl = pl;
    ctx->mtu = vm_mbedtls_measure_mtu(pl);
    if (ctx->mtu == 0) {
        vp_free(ctx);
        return VC_EC_FAILED;
    }
    mbedtls_entropy_init(&ctx->entropy);
    mbedtls_ctr_drbg_init(&ctx->ctrDrbg);
    mbedtls_ssl_config_init(&ctx->conf);
    mbedtls_x509_crt_init(&ctx->publicKey);
    mbedtls_pk_init(&ctx->privateKey);
    *context = reinterpret_cast<struct vp_dtls_srv_context*>(ctx);
    return VC_EC_OK;
}

static void release_configuration(struct vm_mbedtls_srv_context* ctx)
{
    mbedtls_pk_free(&ctx->privateKey);
    mbedtls_x509_crt_free(&ctx->publicKey);
    mbedtls_ssl_config_free(&ctx->conf);
    mbedtls_ctr_drbg_free(&ctx->ctrDrbg);
    mbedtls_entropy_free(&ctx->entropy);
}

static vc_error vm_mbedtls_srv_configure(struct vm_mbedtls_srv_context* ctx, const unsigned char* certificate,
                                         size_t certificateSize, const unsigned char* privateKey,
                                         size_t privateKeySize)
{
    // Keys may be set again; start from a clean configuration each time.
    release_configuration(ctx);
    mbedtls_entropy_init(&ctx->entropy);
    mbedtls_ctr_drbg_init(&ctx->ctrDrbg);
    mbedtls_ssl_config_init(&ctx->conf);
    mbedtls_x509_crt_init(&ctx->publicKey);
    mbedtls_pk_init(&ctx->privateKey);

    int ret = mbedtls_ssl_config_defaults(&ctx->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, " failed ! mbedtls_ssl_config_defaults returned %i", ret);
        return VC_EC_UNKNOWN;
    }
    mbedtls_ssl_conf_min_version(&ctx->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&ctx->conf, vm_mbedtls_cipher_suites);
    ret = mbedtls_ssl_conf_alpn_protocols(&ctx->conf, vm_mbedtls_alpn_protocols);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot configure alpn protocols %d", ret);
        return VC_EC_UNKNOWN;
    }
    static const char personalisation[] = "dtls_server";
    ret = mbedtls_ctr_drbg_seed(&ctx->ctrDrbg, mbedtls_entropy_func, &ctx->entropy,
                                (const unsigned char*)personalisation, sizeof(personalisation) - 1);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, " failed ! mbedtls_ctr_drbg_seed returned %d", ret);
        return VC_EC_UNKNOWN;
    }
    mbedtls_ssl_conf_rng(&ctx->conf, mbedtls_ctr_drbg_random, &ctx->ctrDrbg);
    // The PEM texts are parsed with their terminating NUL.
    ret = mbedtls_x509_crt_parse(&ctx->publicKey, certificate, certificateSize + 1);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "mbedtls_x509_crt_parse returned %d ", ret);
        return VC_EC_UNKNOWN;
    }
    ret = mbedtls_pk_parse_key(&ctx->privateKey, privateKey, privateKeySize + 1, nullptr, 0);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "mbedtls_pk_parse_key returned %d", ret);
        return VC_EC_UNKNOWN;
    }
    ret = mbedtls_ssl_conf_own_cert(&ctx->conf, &ctx->publicKey, &ctx->privateKey);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "mbedtls_ssl_conf_own_cert returned %d", ret);
        return VC_EC_UNKNOWN;
    }
    mbedtls_ssl_conf_authmode(&ctx->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    // The default cookie callbacks would refuse every ClientHello.
    mbedtls_ssl_conf_dtls_cookies(&ctx->conf, nullptr, nullptr, nullptr);
    mbedtls_ssl_conf_handshake_timeout(&ctx->conf, 1000, 16000);
    return VC_EC_OK;
}

vc_error vm_mbedtls_srv_init_context(struct vp_dtls_srv_context* context, const unsigned char* certificate,
                                     size_t certificateSize, const unsigned char* privateKey, size_t privateKeySize)
{
    return vm_mbedtls_srv_configure(ctx_impl(context), certificate, certificateSize, privateKey, privateKeySize);
}

void vm_mbedtls_srv_free_context(struct vp_dtls_srv_context* context)
{
    if (context == nullptr) {
        return;
    }
    struct vm_mbedtls_srv_context* ctx = ctx_impl(context);
    release_configuration(ctx);
    vp_free(ctx);
}

static const struct vp_dtls_srv_functions srvFunctions = {
    &vm_mbedtls_srv_create_context,     &vm_mbedtls_srv_init_context,      &vm_mbedtls_srv_free_context,
    &vm_mbedtls_srv_create_connection,  &vm_mbedtls_srv_destroy_connection, &vm_mbedtls_srv_async_send,
    &vm_mbedtls_srv_handle_packet,      &vm_mbedtls_srv_async_close,       &vm_mbedtls_srv_get_peer_fingerprint,
    &vm_mbedtls_srv_get_packet_count,
};

void vm_mbedtls_srv_init(struct vp_platform* pl)
{
    pl->dtlsSrv.vptr = &srvFunctions;
}
