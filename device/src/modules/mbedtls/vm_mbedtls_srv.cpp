/*
 * Runs the server side of DTLS connections on mbedtls behind the platform's function table. A
 * context holds the configuration, certificate and keys its connections share, and has to be
 * initialised with keys before a connection is made. An incoming datagram, a finished send or the
 * timer leads to do_one, which advances the handshake or reads records; outgoing data waits in the
 * link's queue and leaves one record at a time through start_send, ssl_send and send_done. Closing
 * waits for that queue to empty, and a reference count keeps a connection's memory valid while its
 * callbacks run.
 */
#include "vm_mbedtls_srv.h"

#include "vm_mbedtls_common.h"
#include "vm_mbedtls_config.h"
#include "vm_mbedtls_ecdsa_keys.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <platform/vp_platform.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_internal.h>  // the handshake state's key exchange
#include <mbedtls/x509_crt.h>

#include <stddef.h>
#include <string.h>

static const char LOG_MODULE[] = "dtls_srv";

// Connections refer to the configuration, certificate and keys in here by pointer, so the context
// must outlive them.
struct vm_mbedtls_srv_context {
    struct vp_platform* pl;
    struct vm_mbedtls_config config;
    mbedtls_x509_crt publicKey;
    mbedtls_pk_context privateKey;
    mbedtls_pk_context signingKey;  // the private key as an ECDSA context, when that could be made
    uint16_t mtu;
    // Set by do_one around mbedtls_ssl_handshake and null otherwise. The random callback is handed
    // the context alone and finds the connection through this field.
    struct vm_mbedtls_srv_connection* handshaking;  // whose handshake step runs now
};

struct vm_mbedtls_srv_connection {
    struct vm_mbedtls_link link;  // first: the link's callbacks get the record
    struct vm_mbedtls_srv_context* context;
    // Set by the close request, cleared when the close has finished or the connection is
    // destroyed.
    uint8_t closePending;
    uint8_t hasFingerprint;       // taken from the client's certificate once it was parsed
    uint8_t fingerprint[32];
    // Null when nobody waits for the close. It is cleared whenever it is resolved, so one close
    // resolves it once.
    struct vp_completion_event* closeCompletion;
};

static struct vm_mbedtls_srv_context* ctx_impl(struct vp_dtls_srv_context* c)
{
    return reinterpret_cast<struct vm_mbedtls_srv_context*>(c);
}

static struct vm_mbedtls_srv_connection* conn_impl(struct vp_dtls_srv_connection* c)
{
    return reinterpret_cast<struct vm_mbedtls_srv_connection*>(c);
}

static struct vm_mbedtls_srv_connection* conn_of(struct vm_mbedtls_link* link)
{
    return reinterpret_cast<struct vm_mbedtls_srv_connection*>(link);
}

// The ECDSA form is chosen when the conversion worked, the parsed key otherwise, for instance when
// it is not an EC key. Both hold the same private key, so either fits the certificate.
static mbedtls_pk_context* own_key(struct vm_mbedtls_srv_context* ctx)
{
    return mbedtls_pk_get_type(&ctx->signingKey) == MBEDTLS_PK_ECDSA ? &ctx->signingKey : &ctx->privateKey;
}

static void log_failure(const char* call, int ret)
{
    VP_LOG_ERROR(LOG_MODULE, " failed ! %s returned %d", call, ret);
}

// The random source of the handshakes. The server's ephemeral key is made
// while the ServerKeyExchange is written, in a group that mbedtls loads just
// before, so the first random bytes that key asks for are the one moment to
// give that group the generator table of the device's key: the key exchange
// then costs one scalar multiplication without the table's precomputation.
static int handshake_random(void* data, unsigned char* output, size_t length)
{
    struct vm_mbedtls_srv_context* ctx = (struct vm_mbedtls_srv_context*)data;
    struct vm_mbedtls_srv_connection* conn = ctx->handshaking;
    if (conn != nullptr) {
        mbedtls_ssl_context* ssl = &conn->link.ssl;
        // Random bytes are drawn in other handshake states too, when this group is not the one in
        // use, hence the test of the state. Once the group has a table, T is no longer null and
        // later draws skip this. The result is ignored: without the copy mbedtls computes the
        // table itself.
        if (ssl->state == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && ssl->handshake != nullptr &&
            ssl->handshake->ecdh_ctx.grp.T == nullptr) {
            vm_mbedtls_ecdsa_share_table(&ssl->handshake->ecdh_ctx.grp, own_key(ctx));
        }
    }
    return mbedtls_ctr_drbg_random(&ctx->config.ctrDrbg, output, length);
}

// Called for each certificate of the client's chain once it is parsed, before
// the client's CertificateVerify is checked. The fingerprint is taken now,
// while the key is still the parsed EC key, and then the key gets the
// generator table of the device's own key for that check.
static int peer_certificate_parsed(void* data, mbedtls_x509_crt* crt, int depth, uint32_t*)
{
    struct vm_mbedtls_srv_connection* conn = (struct vm_mbedtls_srv_connection*)data;
    // Depth 0 is the client's own certificate; greater depths are the issuers above it, whose keys
    // are of no interest here.
    if (depth != 0) {
        return 0;
    }
    conn->hasFingerprint = vm_mbedtls_get_fingerprint_from_pk(&crt->pk, conn->fingerprint) == VC_EC_OK ? 1 : 0;
    // Without a fingerprint the key stays as parsed, so that release_after_handshake can try to
    // take it again.
    if (conn->hasFingerprint) {
        vm_mbedtls_ecdsa_verifying_key(&crt->pk, own_key(conn->context));
    }
    // A non-zero result would abort the verification and with it the handshake. The flags are left
    // alone.
    return 0;
}

// Apart from the two results that mean waiting, each outcome ends in a CLOSED event. The event
// handler may destroy the connection, so the caller has to hold a reference, as do_one does.
static void read_records(struct vm_mbedtls_link* link)
{
    int ret = vm_mbedtls_link_read_records(link);
    if (ret == 0) {
        vm_mbedtls_link_deliver_event(link, VP_DTLS_SRV_EVENT_CLOSED);
        VP_LOG_TRACE(LOG_MODULE, "Received EOF");
    } else if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        // Wait for the next datagram.
    } else if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        vm_mbedtls_link_deliver_event(link, VP_DTLS_SRV_EVENT_CLOSED);
    } else {
        VP_LOG_ERROR(LOG_MODULE, "Received ERROR: %i", ret);
        vm_mbedtls_link_deliver_event(link, VP_DTLS_SRV_EVENT_CLOSED);
    }
}

// What the connection no longer needs once the handshake is over: the
// client's certificate, of which only the fingerprint is asked for later, and
// the key exchange, whose secret is in the keys by now; together about 2 KiB
// per connection. The handshake state that resends the last flight stays
// until the client's first record shows that it has the flight. Nothing
// reads the two again, since this server neither renegotiates nor caches
// sessions, and freeing them again with the handshake state does nothing.
static void release_after_handshake(struct vm_mbedtls_srv_connection* conn)
{
    mbedtls_ssl_context* ssl = &conn->link.ssl;
    mbedtls_ssl_session* session = ssl->session;
    if (session != nullptr && session->peer_cert != nullptr) {
        // A second try for the case that the callback got no fingerprint. If this fails too, the
        // certificate is kept, and vm_mbedtls_srv_get_peer_fingerprint can still work from it.
        if (!conn->hasFingerprint) {
            conn->hasFingerprint =
                vm_mbedtls_get_fingerprint_from_pk(&session->peer_cert->pk, conn->fingerprint) == VC_EC_OK ? 1 : 0;
        }
        if (conn->hasFingerprint) {
            // The first call releases what the certificate holds, the second the record itself.
            // The null pointer then keeps the session's own cleanup from freeing it again.
            mbedtls_x509_crt_free(session->peer_cert);
            mbedtls_free(session->peer_cert);
            session->peer_cert = nullptr;
        }
    }
    if (ssl->handshake != nullptr) {
        mbedtls_ecdh_free(&ssl->handshake->ecdh_ctx);
    }
}

// Moves the connection on by one step, whatever the trigger was. In the closed state neither
// branch applies, so input that arrives after a close is ignored.
static void do_one(struct vm_mbedtls_link* link)
{
    if (link->destroyed) {
        return;
    }
    // The events delivered below may make the owner destroy the connection, which drops the
    // owner's reference. This one keeps the record valid until the end of the function.
    vp_ref_take(&link->ref);
    if (link->state == VM_MBEDTLS_STATE_HANDSHAKE) {
        struct vm_mbedtls_srv_context* ctx = conn_of(link)->context;
        ctx->handshaking = conn_of(link);
        int ret = mbedtls_ssl_handshake(&link->ssl);
        ctx->handshaking = nullptr;
        if (ret == 0) {
            VP_LOG_TRACE(LOG_MODULE, "State changed to DATA");
            // Done before the OPENED event, so a handler that asks for the client's fingerprint
            // gets the stored copy.
            release_after_handshake(conn_of(link));
            // Set before the event as well: a handler that closes the connection changes the state
            // again, and the test after the event has to see that.
            link->state = VM_MBEDTLS_STATE_DATA;
            vm_mbedtls_link_deliver_event(link, VP_DTLS_SRV_EVENT_OPENED);
            // Application records may follow the Finished in the same datagram.
            if (!link->destroyed && link->state == VM_MBEDTLS_STATE_DATA && mbedtls_ssl_check_pending(&link->ssl)) {
                read_records(link);
            }
        } else if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // Wait for the next datagram, send completion or timer.
        } else if (ret == MBEDTLS_ERR_SSL_TIMEOUT) {
            // mbedtls reports a timeout once it has used up its retransmissions, so no further
            // timer step is wanted.
            vm_mbedtls_timer_cancel(&link->timer);
            vm_mbedtls_link_deliver_event(link, VP_DTLS_SRV_EVENT_CLOSED);
        } else {
            VP_LOG_ERROR(LOG_MODULE, " failed  ! mbedtls_ssl_handshake returned -0x%04x", (unsigned)-ret);
            vm_mbedtls_timer_cancel(&link->timer);
            vm_mbedtls_link_deliver_event(link, VP_DTLS_SRV_EVENT_CLOSED);
        }
    } else if (link->state == VM_MBEDTLS_STATE_DATA) {
        read_records(link);
    }
    vp_ref_drop(&link->ref);
}

// Completes a close when no record is in flight and the queue is empty. If a record is still out,
// async_close returns first, send_done frees the buffer and posts the send event, and start_send
// then comes here with an empty queue.
static void finish_close_if_done(struct vm_mbedtls_srv_connection* conn)
{
    if (!conn->closePending || conn->link.sslSendBuffer != nullptr || !vu_llist_empty(&conn->link.sendList)) {
        return;
    }
    // The flag and the stored completion are cleared before anything is resolved, so a nested call
    // returns at the test above and resolves nothing twice.
    conn->closePending = 0;
    struct vp_completion_event* completion = conn->closeCompletion;
    conn->closeCompletion = nullptr;
    if (completion != nullptr) {
        vp_completion_event_resolve(completion, VC_EC_OK);
    }
    vm_mbedtls_link_deliver_event(&conn->link, VP_DTLS_SRV_EVENT_CLOSED);
}

static void start_send(void* userData)
{
    struct vm_mbedtls_srv_connection* conn = (struct vm_mbedtls_srv_connection*)userData;
    struct vm_mbedtls_link* link = &conn->link;
    // A non-null buffer means a record is still in flight. Its send_done posts this event again,
    // so nothing queued is forgotten.
    if (link->destroyed || link->sslSendBuffer != nullptr) {
        return;
    }
    vp_ref_take(&link->ref);
    // An empty queue is the moment at which a waiting close can finish.
    if (vu_llist_empty(&link->sendList)) {
        finish_close_if_done(conn);
        vp_ref_drop(&link->ref);
        return;
    }
    vm_mbedtls_link_write_next(link, LOG_MODULE);
    // When the record did not go out (refused or dropped by the owner) no
    // send completion will continue the queue, so continue it here.
    if (!link->destroyed && link->sslSendBuffer == nullptr) {
        vp_event_queue_post_maybe_double(&link->pl->eq, link->startSendEvent);
    }
    vp_ref_drop(&link->ref);
}

// The send status is ignored: a datagram that failed to leave is treated like one lost on the
// network.
static void send_done(vc_error, void* userData)
{
    struct vm_mbedtls_link* link = &((struct vm_mbedtls_srv_connection*)userData)->link;
    // The buffer is released before the test for a destroyed link, because a destroyed connection
    // must give it back too. Clearing the pointer marks the link as free for the next record.
    vp_communication_buffer_free(link->pl, link->sslSendBuffer);
    link->sslSendBuffer = nullptr;
    if (link->destroyed) {
        return;
    }
    if (link->state == VM_MBEDTLS_STATE_CLOSED && link->ssl.out_left > 0) {
        // A close notify that waited for the previous record.
        mbedtls_ssl_close_notify(&link->ssl);  // flushes the pending alert first
    }
    // A handshake flight may have stopped with WANT_WRITE because the buffer was taken; running
    // the step again sends the rest.
    do_one(link);
    if (!link->destroyed) {
        // Continues with the queued application data, or with a close that waits for the queue.
        vp_event_queue_post_maybe_double(&link->pl->eq, link->startSendEvent);
    }
}

// Hands one finished record to the link. Only a busy link is reported to mbedtls, which then keeps
// the record and offers it again after send_done. A record that is dropped counts as sent, so the
// handshake goes on as after a packet loss and its timer resends the flight.
static int ssl_send(void* data, const unsigned char* buffer, size_t length)
{
    struct vm_mbedtls_link* link = &((struct vm_mbedtls_srv_connection*)data)->link;
    switch (vm_mbedtls_link_send(link, buffer, length)) {
        case VM_MBEDTLS_SEND_BUSY: return MBEDTLS_ERR_SSL_WANT_WRITE;
        case VM_MBEDTLS_SEND_NO_BUFFER:
            VP_LOG_ERROR(LOG_MODULE,
                         "Could not allocate buffer for sending data from the dtls server, dropping the packet.");
            break;
        case VM_MBEDTLS_SEND_TOO_LARGE:
            VP_LOG_ERROR(LOG_MODULE,
                         "The dtls record (%u bytes) does not fit in a communication buffer, dropping the packet.",
                         (unsigned)length);
            break;
        case VM_MBEDTLS_SEND_REFUSED:
            VP_LOG_ERROR(LOG_MODULE, "Could not send the packet from the dtls server, dropping the packet.");
            break;
        case VM_MBEDTLS_SEND_STARTED: break;
    }
    return (int)length;
}

// During the handshake, the repeated step lets mbedtls notice that its timer has run out, and it
// resends its last flight or gives up.
static void timer_fired(void* userData)
{
    do_one(&((struct vm_mbedtls_srv_connection*)userData)->link);
}

// What the shared link code needs to know of the server: its name in the log, its endpoint type
// and the callbacks for the timer, the send queue and finished sends.
static const struct vm_mbedtls_role ROLE = {
    .logModule = LOG_MODULE, .endpoint = MBEDTLS_SSL_IS_SERVER, .personalisation = "dtls_server",
    .logFailure = &log_failure, .timerFired = &timer_fired, .startSend = &start_send, .sendDone = &send_done,
    .freedWithQueuedSends = "DTLS server connection freed with queued sends"};

vc_error vm_mbedtls_srv_create_connection(struct vp_dtls_srv_context* context,
                                          struct vp_dtls_srv_connection** connection, vp_dtls_sender sender,
                                          vp_dtls_data_handler dataHandler, vp_dtls_event_handler eventHandler,
                                          void* userData)
{
    struct vm_mbedtls_srv_context* ctx = ctx_impl(context);
    struct vm_mbedtls_link* link = nullptr;
    vc_error ec = vm_mbedtls_link_create(sizeof(struct vm_mbedtls_srv_connection), ctx->pl, &ROLE, &ctx->config.ssl,
                                         sender, dataHandler, eventHandler, userData, &link);
    if (ec != VC_EC_OK) {
        return ec;
    }
    VP_LOG_TRACE(LOG_MODULE, "New DTLS srv connection was allocated.");
    struct vm_mbedtls_srv_connection* conn = conn_of(link);
    conn->context = ctx;
    // The reset has to come before the handshake settings below, since mbedtls stores those in the
    // handshake state, which a reset makes anew.
    int ret = mbedtls_ssl_session_reset(&link->ssl);
    if (ret != 0) {
        log_failure("mbedtls_ssl_session_reset", ret);
        // Dropping the new link's reference gives the record up; *connection is not written on a
        // failure.
        vp_ref_drop(&link->ref);
        return VC_EC_UNKNOWN;
    }
    // No CA chain: any client certificate (or none) completes the handshake,
    // and the core reads the client's fingerprint afterwards.
    mbedtls_ssl_set_hs_authmode(&link->ssl, MBEDTLS_SSL_VERIFY_OPTIONAL);
    ret = mbedtls_ssl_set_hs_own_cert(&link->ssl, &ctx->publicKey, own_key(ctx));
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "failed ! mbedtls_ssl_set_hs_own_cert returned %d", ret);
        vp_ref_drop(&link->ref);
        return VC_EC_UNKNOWN;
    }
    // The connection is the callback's data, so the fingerprint is stored in the right record
    // although the configuration is shared.
    mbedtls_ssl_set_verify(&link->ssl, &peer_certificate_parsed, conn);
    // Both callbacks get the connection pointer. The link's receive function can use it as a link
    // because the link is the first member. The null argument is the receive variant with a
    // timeout, which is not used.
    mbedtls_ssl_set_bio(&link->ssl, conn, &ssl_send, &vm_mbedtls_link_recv, nullptr);
    // Makes mbedtls split handshake messages into datagrams no larger than the measured size.
    mbedtls_ssl_set_mtu(&link->ssl, ctx->mtu);
    *connection = reinterpret_cast<struct vp_dtls_srv_connection*>(conn);
    return VC_EC_OK;
}

void vm_mbedtls_srv_destroy_connection(struct vp_dtls_srv_connection* connection)
{
    if (connection == nullptr) {
        return;
    }
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    // The link refuses a second destroy, so the owner's reference below is dropped just once.
    if (!vm_mbedtls_link_destroy(&conn->link, "DTLS server connection destroyed twice")) {
        return;
    }
    if (conn->closeCompletion != nullptr) {
        // A close that was still waiting for its sends ends here, and its waiter is told that it
        // was aborted.
        vp_completion_event_resolve(conn->closeCompletion, VC_EC_ABORTED);
        conn->closeCompletion = nullptr;
    }
    conn->closePending = 0;
    // Gives up the owner's reference. If do_one or another holder is further up the call stack,
    // the record lives until that one lets go.
    vp_ref_drop(&conn->link.ref);
}

vc_error vm_mbedtls_srv_async_send(struct vp_dtls_srv_connection* connection, struct vp_dtls_send_context* sendContext)
{
    struct vm_mbedtls_link* link = &conn_impl(connection)->link;
    // A connection still in its handshake accepts sends. VC_EC_OK means queued, not sent.
    if (link->state == VM_MBEDTLS_STATE_CLOSED || link->destroyed) {
        return VC_EC_CONNECTION_CLOSING;
    }
    vm_mbedtls_link_queue_send(link, sendContext);
    return VC_EC_OK;
}

vc_error vm_mbedtls_srv_handle_packet(struct vp_dtls_srv_context*, struct vp_dtls_srv_connection* connection,
                                      uint8_t channelId, uint8_t* buffer, uint16_t bufferSize)
{
    // Failures while the datagram is processed reach the owner as events, so the caller gets
    // VC_EC_OK regardless.
    vm_mbedtls_link_handle_datagram(&conn_impl(connection)->link, channelId, buffer, bufferSize, &do_one);
    return VC_EC_OK;
}

vc_error vm_mbedtls_srv_async_close(struct vp_dtls_srv_context*, struct vp_dtls_srv_connection* connection,
                                    struct vp_completion_event* completion)
{
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    // Tested before the state, because a connection being closed is already in the closed state: a
    // repeated call gets IN_PROGRESS while sends remain and VC_EC_OK afterwards. In both cases the
    // new completion is not armed and will not be resolved.
    if (conn->closePending) {
        return VC_EC_OPERATION_IN_PROGRESS;
    }
    struct vm_mbedtls_link* link = &conn->link;
    if (link->state == VM_MBEDTLS_STATE_CLOSED) {
        return VC_EC_OK;
    }
    // finish_close_if_done may resolve the completion and deliver CLOSED before it returns, and
    // either can lead to a destroy.
    vp_ref_take(&link->ref);
    if (completion != nullptr) {
        vp_completion_event_arm(completion);
        conn->closeCompletion = completion;
    }
    conn->closePending = 1;
    // Changed before the alert is written, so new sends are refused and send_done recognises an
    // alert that still waits to go out.
    link->state = VM_MBEDTLS_STATE_CLOSED;
    vm_mbedtls_timer_cancel(&link->timer);
    // The result is not needed: if a record is in flight, the alert stays in mbedtls's output
    // buffer and send_done flushes it.
    mbedtls_ssl_close_notify(&link->ssl);
    // Before the handshake is over mbedtls writes no alert, so with nothing queued the close ends
    // right here, and the completion is resolved before OPERATION_STARTED is returned.
    finish_close_if_done(conn);
    vp_ref_drop(&link->ref);
    return VC_EC_OPERATION_STARTED;
}

vc_error vm_mbedtls_srv_get_peer_fingerprint(struct vp_dtls_srv_context*, struct vp_dtls_srv_connection* connection,
                                             uint8_t* fingerprint)
{
    struct vm_mbedtls_srv_connection* conn = conn_impl(connection);
    // The usual source, as the certificate is freed after the handshake once the fingerprint is
    // stored. `fingerprint` must have room for 32 bytes.
    if (conn->hasFingerprint) {
        memcpy(fingerprint, conn->fingerprint, sizeof(conn->fingerprint));
        return VC_EC_OK;
    }
    mbedtls_ssl_context* ssl = &conn->link.ssl;
    const mbedtls_x509_crt* crt = mbedtls_ssl_get_peer_cert(ssl);
    // Also the result for a client that sent no certificate, which this server allows, so the
    // caller has to expect the error on an open connection.
    if (crt == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to get peer cert from mbedtls");
        VP_LOG_ERROR(LOG_MODULE, "Verification returned %u", (unsigned)mbedtls_ssl_get_verify_result(ssl));
        return VC_EC_UNKNOWN;
    }
    return vm_mbedtls_get_fingerprint_from_pk((mbedtls_pk_context*)&crt->pk, fingerprint);
}

vc_error vm_mbedtls_srv_get_packet_count(struct vp_dtls_srv_connection* connection, uint32_t* received,
                                         uint32_t* sent)
{
    return vm_mbedtls_link_get_packet_count(&conn_impl(connection)->link, received, sent);
}

vc_error vm_mbedtls_srv_create_context(struct vp_platform* pl, struct vp_dtls_srv_context** context)
{
    struct vm_mbedtls_srv_context* ctx =
        (struct vm_mbedtls_srv_context*)vp_calloc(1, sizeof(struct vm_mbedtls_srv_context));
    if (ctx == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    ctx->pl = pl;
    // Measured before the mbedtls parts are initialised, so a failure needs to free nothing but
    // the record.
    ctx->mtu = vm_mbedtls_measure_mtu(pl);
    if (ctx->mtu == 0) {
        vp_free(ctx);
        return VC_EC_FAILED;
    }
    // Initialised although no keys are known yet, because configuring and freeing a context both
    // begin by releasing these parts.
    vm_mbedtls_config_init(&ctx->config);
    mbedtls_x509_crt_init(&ctx->publicKey);
    mbedtls_pk_init(&ctx->privateKey);
    mbedtls_pk_init(&ctx->signingKey);
    *context = reinterpret_cast<struct vp_dtls_srv_context*>(ctx);
    return VC_EC_OK;
}

// Works on a context that never got keys and on one whose configuration stopped halfway, since
// each part is initialised before use. The parts must be initialised again before they are reused.
static void release_configuration(struct vm_mbedtls_srv_context* ctx)
{
    mbedtls_pk_free(&ctx->signingKey);
    mbedtls_pk_free(&ctx->privateKey);
    mbedtls_x509_crt_free(&ctx->publicKey);
    vm_mbedtls_config_free(&ctx->config);
}

static vc_error vm_mbedtls_srv_configure(struct vm_mbedtls_srv_context* ctx, const unsigned char* certificate,
                                         size_t certificateSize, const unsigned char* privateKey,
                                         size_t privateKeySize)
{
    // Keys may be set again; start from a clean configuration each time.
    release_configuration(ctx);
    vm_mbedtls_config_init(&ctx->config);
    mbedtls_x509_crt_init(&ctx->publicKey);
    mbedtls_pk_init(&ctx->privateKey);
    mbedtls_pk_init(&ctx->signingKey);

    // Comes before the keys because converting the private key draws from the generator in this
    // configuration. The context is passed as the random callback's data, which handshake_random
    // casts back.
    vc_error ec = vm_mbedtls_config_setup(&ctx->config, &ROLE, &handshake_random, ctx);
    if (ec != VC_EC_OK) {
        return ec;
    }
    mbedtls_ssl_conf_curves(&ctx->config.ssl, vm_mbedtls_srv_key_exchange_groups);
    // The PEM texts are parsed with their terminating NUL.
    int ret = mbedtls_x509_crt_parse(&ctx->publicKey, certificate, certificateSize + 1);
    // A positive result counts certificates that could not be parsed, so a partly read chain is
    // refused as well as a plain error.
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "mbedtls_x509_crt_parse returned %d ", ret);
        return VC_EC_UNKNOWN;
    }
    ret = mbedtls_pk_parse_key(&ctx->privateKey, privateKey, privateKeySize + 1, nullptr, 0);
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "mbedtls_pk_parse_key returned %d", ret);
        return VC_EC_UNKNOWN;
    }
    // A failure here is no error for the caller: own_key falls back to the parsed key, and
    // handshakes just cost more time. It draws from the generator directly, as no handshake is
    // running.
    ret = vm_mbedtls_ecdsa_signing_key(&ctx->privateKey, &ctx->signingKey, mbedtls_ctr_drbg_random,
                                       &ctx->config.ctrDrbg);
    if (ret != 0) {
        VP_LOG_TRACE(LOG_MODULE, "The private key signs as a parsed key (%d)", ret);
    }
    // Must follow the conversion, because own_key picks the key by what signingKey holds at this
    // moment.
    ret = mbedtls_ssl_conf_own_cert(&ctx->config.ssl, &ctx->publicKey, own_key(ctx));
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "mbedtls_ssl_conf_own_cert returned %d", ret);
        return VC_EC_UNKNOWN;
    }
    mbedtls_ssl_conf_authmode(&ctx->config.ssl, MBEDTLS_SSL_VERIFY_OPTIONAL);
    // The default cookie callbacks would refuse every ClientHello.
    mbedtls_ssl_conf_dtls_cookies(&ctx->config.ssl, nullptr, nullptr, nullptr);
    // Milliseconds: mbedtls doubles its wait from the first value up to the second, so a silent
    // client is given 1, 2, 4, 8 and 16 seconds, 31 in total, before the handshake ends with a
    // timeout.
    mbedtls_ssl_conf_handshake_timeout(&ctx->config.ssl, 1000, 16000);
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
    // Connections still point into these parts, so they have to be gone before the context is
    // freed.
    release_configuration(ctx);
    vp_free(ctx);
}

// The entries are matched by position, so their order has to follow the fields of
// vp_dtls_srv_functions.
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
