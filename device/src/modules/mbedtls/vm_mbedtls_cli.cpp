/*
 * Provides the client role of DTLS for the platform on top of mbedtls, as a table of functions
 * that init hangs into the platform. One context per platform holds the TLS configuration,
 * certificates and key, and every connection borrows them, so keys and roots are set before
 * connecting and deinit comes last. Incoming datagrams, the timer and finished sends all lead to
 * do_one, which continues the handshake or reads data according to the link's state. Outgoing
 * records pass through ssl_send, with one datagram in flight at a time, and send_done restarts
 * whatever had to wait. Handlers may destroy the connection from inside an event, so the steps
 * hold a reference while they run.
 */
#include "vm_mbedtls_cli.h"

#include "vm_mbedtls_common.h"
#include "vm_mbedtls_config.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <platform/vp_platform.h>

#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <stddef.h>
#include <string.h>

static const char LOG_MODULE[] = "dtls_cli";

// The fatal alert that the attach service sends to a device it refuses.
static const unsigned char ALERT_ACCESS_DENIED = 49;

// The configuration keeps pointers to the certificates and the key in this struct, so it must stay
// at one address and be freed as a whole.
struct vm_mbedtls_cli_context {
    struct vp_platform* pl;
    struct vm_mbedtls_config config;
    mbedtls_x509_crt rootCerts;
    // The certificate this client presents to the server, matching privateKey; the roots it checks
    // the server against are kept apart in rootCerts.
    mbedtls_x509_crt publicKey;
    mbedtls_pk_context privateKey;
    uint16_t mtu;
};

struct vm_mbedtls_cli_connection {
    struct vm_mbedtls_link link;  // first: the link's callbacks get the record
    // Set once the closed event has gone out, because several paths can reach the end of the same
    // connection.
    uint8_t closedReported;
};

static struct vm_mbedtls_cli_connection* conn_impl(struct vp_dtls_cli_connection* c)
{
    return reinterpret_cast<struct vm_mbedtls_cli_connection*>(c);
}

// Valid only because link is the first member, so both share an address. The link must have been
// created with the size of the whole connection, as cli_create_connection does.
static struct vm_mbedtls_cli_connection* conn_of(struct vm_mbedtls_link* link)
{
    return reinterpret_cast<struct vm_mbedtls_cli_connection*>(link);
}

static struct vm_mbedtls_cli_context* module_ctx(struct vp_dtls_cli* module)
{
    return (struct vm_mbedtls_cli_context*)module->data;
}

static void log_failure(const char* call, int ret)
{
    VP_LOG_INFO(LOG_MODULE, " failed  ! %s returned %d", call, ret);
}

// Ends the connection for the user. The timer is stopped in any case, but the closed event goes
// out at most once and not after a destroy. The flag is set before the handler is called, so a
// close from inside the handler does not report again.
static void report_closed(struct vm_mbedtls_cli_connection* conn)
{
    VP_LOG_TRACE(LOG_MODULE, "Closing DTLS Client Connection");
    vm_mbedtls_timer_cancel(&conn->link.timer);
    if (conn->link.destroyed || conn->closedReported) {
        return;
    }
    conn->closedReported = 1;
    conn->link.eventHandler(VP_DTLS_CLI_EVENT_CLOSED, conn->link.senderData);
}

// An alert is two bytes, level and description, so in_msg[1] tells why the peer refused. The bytes
// mean this only directly after mbedtls returned the fatal alert error, hence the check of ret
// first.
static bool is_access_denied(struct vm_mbedtls_cli_connection* conn, int ret)
{
    return ret == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE && conn->link.ssl.in_msg != nullptr &&
           conn->link.ssl.in_msg[1] == ALERT_ACCESS_DENIED;
}

// Runs the handshake as far as the datagrams at hand allow. Waiting for input or for a busy sender
// leaves the state alone, and a later datagram, timer or send completion calls in again. Any other
// result ends the handshake in DATA or CLOSED.
static void handshake_step(struct vm_mbedtls_cli_connection* conn)
{
    struct vm_mbedtls_link* link = &conn->link;
    int ret = mbedtls_ssl_handshake(&link->ssl);
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        return;
    }
    if (ret == 0) {
        // The handshake can succeed without an agreed application protocol, since ALPN is optional
        // in TLS. Here that counts as a failure, and the connected event is never sent.
        if (mbedtls_ssl_get_alpn_protocol(&link->ssl) == nullptr) {
            VP_LOG_ERROR(LOG_MODULE, "Application Layer Protocol Negotiation failed for DTLS client connection");
            link->state = VM_MBEDTLS_STATE_CLOSED;
            report_closed(conn);
            return;
        }
        VP_LOG_TRACE(LOG_MODULE, "State changed to DATA");
        link->state = VM_MBEDTLS_STATE_DATA;
        vm_mbedtls_link_deliver_event(link, VP_DTLS_CLI_EVENT_CONNECTED);
        return;
    }
    // The state is set before the event goes out, so a handler that tries to send or close finds
    // the connection closed. After a refused certificate, mbedtls's alert may still be on its way,
    // and send_done reports closed when it has left.
    link->state = VM_MBEDTLS_STATE_CLOSED;
    vm_mbedtls_timer_cancel(&link->timer);
    if (is_access_denied(conn, ret)) {
        vm_mbedtls_link_deliver_event(link, VP_DTLS_CLI_EVENT_ACCESS_DENIED);
        return;
    }
    if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        uint32_t flags = mbedtls_ssl_get_verify_result(&link->ssl);
        char info[512];
        int n = mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags);
        if (n > 0) {
            VP_LOG_ERROR(LOG_MODULE, "Certificate verification failed %s", info);
        } else {
            VP_LOG_ERROR(LOG_MODULE, "Certificate verification failed with error code: %u", (unsigned)flags);
        }
        // The flags are compared as a whole, so the hint about the clock appears only when time is
        // the sole problem. An expired and also untrusted certificate gives 0x01 | 0x08 = 0x09 and
        // matches neither.
        if (flags == MBEDTLS_X509_BADCERT_EXPIRED || flags == MBEDTLS_X509_BADCERT_FUTURE) {
            VP_LOG_ERROR(LOG_MODULE,
                         "Time may not be configured on this system. Certificates which are expired or starting in "
                         "the future are often caused by mis-configured timezone or system time.");
        }
        vm_mbedtls_link_deliver_event(link, VP_DTLS_CLI_EVENT_CERTIFICATE_VALIDATION_FAILED);
        return;
    }
    VP_LOG_INFO(LOG_MODULE, " failed  ! mbedtls_ssl_handshake returned %i", ret);
    report_closed(conn);
}

// Reads what has arrived and sorts the outcome. An end of stream and a close notify both close
// normally, a want result means nothing is left to read for now, and other errors close with a
// trace.
static void data_step(struct vm_mbedtls_cli_connection* conn)
{
    int ret = vm_mbedtls_link_read_records(&conn->link);
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        conn->link.state = VM_MBEDTLS_STATE_CLOSED;
        VP_LOG_TRACE(LOG_MODULE, "Received EOF, state = CLOSING");
        report_closed(conn);
    } else if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        // Wait for the next datagram.
    } else if (is_access_denied(conn, ret)) {
        vm_mbedtls_timer_cancel(&conn->link.timer);
        vm_mbedtls_link_deliver_event(&conn->link, VP_DTLS_CLI_EVENT_ACCESS_DENIED);
    } else {
        char text[128];
        mbedtls_strerror(ret, text, sizeof(text));
        // mbedtls errors are negative, so the sign is printed separately: -30592 appears as
        // -0x7780.
        VP_LOG_TRACE(LOG_MODULE, "Received ERROR -0x%04x : %s ", (unsigned)-ret, text);
        conn->link.state = VM_MBEDTLS_STATE_CLOSED;
        report_closed(conn);
    }
}

static void do_one(struct vm_mbedtls_cli_connection* conn)
{
    struct vm_mbedtls_link* link = &conn->link;
    if (link->destroyed) {
        return;
    }
    // An event handler may destroy the connection during the step. This reference keeps the memory
    // valid for the checks that follow.
    vp_ref_take(&link->ref);
    if (link->state == VM_MBEDTLS_STATE_HANDSHAKE) {
        handshake_step(conn);
        // The last handshake datagram can also carry application records. mbedtls already holds
        // them and no further datagram may come to trigger a read, so they are read now.
        if (!link->destroyed && link->state == VM_MBEDTLS_STATE_DATA && mbedtls_ssl_check_pending(&link->ssl)) {
            data_step(conn);
        }
    } else if (link->state == VM_MBEDTLS_STATE_DATA) {
        data_step(conn);
    }
    vp_ref_drop(&link->ref);
}

static void do_one_link(struct vm_mbedtls_link* link)
{
    do_one(conn_of(link));
}

// Writes one queued send. It does nothing while a datagram is in flight, since send_done posts
// this event again, and nothing once the link is closed.
static void start_send(void* userData)
{
    struct vm_mbedtls_link* link = &((struct vm_mbedtls_cli_connection*)userData)->link;
    if (link->destroyed || link->state == VM_MBEDTLS_STATE_CLOSED || link->sslSendBuffer != nullptr ||
        vu_llist_empty(&link->sendList)) {
        return;
    }
    vp_ref_take(&link->ref);
    vm_mbedtls_link_write_next(link, LOG_MODULE);
    // Posts itself for the next entry. The chain stops by the checks above, when the list is empty
    // or the sender is busy.
    vp_event_queue_post_maybe_double(&link->pl->eq, link->startSendEvent);
    vp_ref_drop(&link->ref);
}

// Runs when a datagram has left. The buffer is released before the destroyed check, because a
// destroyed connection still owns it and this is where it gets freed.
static void send_done(vc_error, void* userData)
{
    struct vm_mbedtls_cli_connection* conn = (struct vm_mbedtls_cli_connection*)userData;
    struct vm_mbedtls_link* link = &conn->link;
    vp_communication_buffer_free(link->pl, link->sslSendBuffer);
    link->sslSendBuffer = nullptr;
    if (link->destroyed) {
        return;
    }
    if (link->state == VM_MBEDTLS_STATE_CLOSED) {
        VP_LOG_TRACE(LOG_MODULE, "udp send cb after close");
        if (link->ssl.out_left > 0) {
            mbedtls_ssl_close_notify(&link->ssl);  // flushes the pending alert first
        }
        // Flushing may have started another datagram. In that case closed waits for its
        // completion, so the event comes after the last alert or close notify.
        if (link->sslSendBuffer == nullptr) {
            report_closed(conn);
        }
        return;
    }
    if (link->state == VM_MBEDTLS_STATE_DATA) {
        vp_event_queue_post_maybe_double(&link->pl->eq, link->startSendEvent);
    }
    // A handshake that stopped because the sender was busy continues here, as no incoming datagram
    // need follow to wake it.
    do_one(conn);
}

// Send callback for mbedtls. A busy sender gives WANT_WRITE, so mbedtls keeps the record and
// offers it again. Every other failure claims the full length as sent: the record is then lost as
// a datagram on the network would be, and lost handshake messages are sent again by the DTLS
// timer.
static int ssl_send(void* data, const unsigned char* buffer, size_t length)
{
    struct vm_mbedtls_cli_connection* conn = (struct vm_mbedtls_cli_connection*)data;
    if (conn->link.state == VM_MBEDTLS_STATE_CLOSED) {
        VP_LOG_TRACE(LOG_MODULE, "mbedtls want send after close");
    }
    switch (vm_mbedtls_link_send(&conn->link, buffer, length)) {
        case VM_MBEDTLS_SEND_BUSY: return MBEDTLS_ERR_SSL_WANT_WRITE;
        case VM_MBEDTLS_SEND_NO_BUFFER:
            VP_LOG_ERROR(LOG_MODULE,
                         "Cannot allocate a buffer for sending a packet from the dtls client. Dropping the packet");
            break;
        case VM_MBEDTLS_SEND_TOO_LARGE:
            VP_LOG_ERROR(LOG_MODULE,
                         "The dtls record (%u bytes) does not fit in a communication buffer. Dropping the packet",
                         (unsigned)length);
            break;
        case VM_MBEDTLS_SEND_REFUSED:
            if (conn->link.state == VM_MBEDTLS_STATE_CLOSED) {
                report_closed(conn);
            }
            break;
        case VM_MBEDTLS_SEND_STARTED: break;
    }
    return (int)length;
}

// The retransmission timer has run out. Entering do_one again lets mbedtls see the timeout and
// repeat its last messages; a closed link needs none of that.
static void timer_fired(void* userData)
{
    struct vm_mbedtls_cli_connection* conn = (struct vm_mbedtls_cli_connection*)userData;
    if (conn->link.state != VM_MBEDTLS_STATE_CLOSED) {
        do_one(conn);
    }
}

// The same role is given to the configuration and to each link, so endpoint type and callbacks
// can't differ between them.
static const struct vm_mbedtls_role ROLE = {
    .logModule = LOG_MODULE, .endpoint = MBEDTLS_SSL_IS_CLIENT, .personalisation = "dtls_client",
    .logFailure = &log_failure, .timerFired = &timer_fired, .startSend = &start_send, .sendDone = &send_done,
    .freedWithQueuedSends = "DTLS client connection freed with queued sends"};

static vc_error cli_create_connection(struct vp_dtls_cli* module, struct vp_dtls_cli_connection** connection,
                                      const char* hostname, vp_dtls_sender sender, vp_dtls_data_handler dataHandler,
                                      vp_dtls_event_handler eventHandler, void* userData)
{
    struct vm_mbedtls_cli_context* ctx = module_ctx(module);
    struct vm_mbedtls_link* link = nullptr;
    vc_error ec = vm_mbedtls_link_create(sizeof(struct vm_mbedtls_cli_connection), ctx->pl, &ROLE, &ctx->config.ssl,
                                         sender, dataHandler, eventHandler, userData, &link);
    if (ec != VC_EC_OK) {
        return ec;
    }
    struct vm_mbedtls_cli_connection* conn = conn_of(link);
    int ret = mbedtls_ssl_set_hostname(&link->ssl, hostname);
    if (ret != 0) {
        log_failure("mbedtls_ssl_set_hostname", ret);
        // Dropping the reference from the creation is enough to free the half-built link. The
        // caller's connection pointer is written only on success.
        vp_ref_drop(&link->ref);
        return VC_EC_UNKNOWN;
    }
    // Both callbacks receive conn. vm_mbedtls_link_recv works with it because the link is its
    // first member. No blocking receive is given, so reads return WANT_READ when there is no
    // datagram.
    mbedtls_ssl_set_bio(&link->ssl, conn, &ssl_send, &vm_mbedtls_link_recv, nullptr);
    mbedtls_ssl_set_mtu(&link->ssl, ctx->mtu);
    *connection = reinterpret_cast<struct vp_dtls_cli_connection*>(conn);
    return VC_EC_OK;
}

// Gives up the owner's reference. The memory goes away when the last one is dropped, so a step
// that is running up the stack can finish. Null is accepted, and a repeated call stops at
// vm_mbedtls_link_destroy.
static void cli_destroy_connection(struct vp_dtls_cli_connection* connection)
{
    if (connection == nullptr) {
        return;
    }
    struct vm_mbedtls_link* link = &conn_impl(connection)->link;
    if (!vm_mbedtls_link_destroy(link, "DTLS client connection destroyed twice")) {
        return;
    }
    link->state = VM_MBEDTLS_STATE_CLOSED;
    vp_ref_drop(&link->ref);
}

// Replaces certificate and key. The old pair is freed before parsing, so after a failure it is
// gone and can't be used further. Sizes exclude the terminating zero, which must still follow the
// text: 600 characters are parsed as 601 bytes.
static vc_error cli_set_keys(struct vp_dtls_cli* module, const unsigned char* certificate, size_t certificateSize,
                             const unsigned char* privateKey, size_t privateKeySize)
{
    struct vm_mbedtls_cli_context* ctx = module_ctx(module);
    mbedtls_x509_crt_free(&ctx->publicKey);
    mbedtls_x509_crt_init(&ctx->publicKey);
    mbedtls_pk_free(&ctx->privateKey);
    mbedtls_pk_init(&ctx->privateKey);
    int ret = mbedtls_x509_crt_parse(&ctx->publicKey, certificate, certificateSize + 1);
    if (ret != 0) {
        log_failure("mbedtls_x509_crt_parse", ret);
        return VC_EC_UNKNOWN;
    }
    ret = mbedtls_pk_parse_key(&ctx->privateKey, privateKey, privateKeySize + 1, nullptr, 0);
    if (ret != 0) {
        log_failure("mbedtls_pk_parse_key", ret);
        return VC_EC_UNKNOWN;
    }
    ret = mbedtls_ssl_conf_own_cert(&ctx->config.ssl, &ctx->publicKey, &ctx->privateKey);
    if (ret != 0) {
        log_failure("mbedtls_ssl_conf_own_cert", ret);
        return VC_EC_UNKNOWN;
    }
    return VC_EC_OK;
}

static vc_error cli_set_root_certs(struct vp_dtls_cli* module, const char* rootCerts)
{
    struct vm_mbedtls_cli_context* ctx = module_ctx(module);
    mbedtls_x509_crt_free(&ctx->rootCerts);
    mbedtls_x509_crt_init(&ctx->rootCerts);
    int ret = mbedtls_x509_crt_parse(&ctx->rootCerts, (const unsigned char*)rootCerts, strlen(rootCerts) + 1);
    if (ret == MBEDTLS_ERR_X509_ALLOC_FAILED) {
        return VC_EC_OUT_OF_MEMORY;
    }
    // A positive result counts the certificates in the bundle that could not be parsed. Two bad
    // ones among three give 2, and the whole set is refused.
    if (ret != 0) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to load root certs mbedtls_x509_crt_parse returned %d", ret);
        return VC_EC_UNKNOWN;
    }
    mbedtls_ssl_conf_ca_chain(&ctx->config.ssl, &ctx->rootCerts, nullptr);
    return VC_EC_OK;
}

// Starts the handshake, which sends the first message from within this call. The return value is
// VC_EC_OK in any case; the outcome arrives through the event handler.
static vc_error cli_connect(struct vp_dtls_cli_connection* connection)
{
    struct vm_mbedtls_cli_connection* conn = conn_impl(connection);
    conn->link.state = VM_MBEDTLS_STATE_HANDSHAKE;
    do_one(conn);
    return VC_EC_OK;
}

// Takes a send only when the handshake is done. On an error the context was not queued and only
// the return value tells; after VC_EC_OK the result comes through the context's completion event.
static vc_error cli_async_send(struct vp_dtls_cli_connection* connection, struct vp_dtls_send_context* sendContext)
{
    struct vm_mbedtls_link* link = &conn_impl(connection)->link;
    if (link->state == VM_MBEDTLS_STATE_CLOSED || link->destroyed) {
        return VC_EC_CONNECTION_CLOSING;
    }
    if (link->state != VM_MBEDTLS_STATE_DATA) {
        return VC_EC_INVALID_STATE;
    }
    vm_mbedtls_link_queue_send(link, sendContext);
    return VC_EC_OK;
}

// Feeds one datagram to the link, which calls back into do_one. The buffer may hold several
// records, and problems in them show up as events, not in the return value.
static vc_error cli_handle_packet(struct vp_dtls_cli_connection* connection, uint8_t channelId, uint8_t* buffer,
                                  uint16_t bufferSize)
{
    vm_mbedtls_link_handle_datagram(&conn_impl(connection)->link, channelId, buffer, bufferSize, &do_one_link);
    return VC_EC_OK;
}

// Closes with a notice to the peer. Sends are refused from here on, and the closed event comes at
// once or, with a datagram in flight, from send_done.
static vc_error cli_async_close(struct vp_dtls_cli_connection* connection)
{
    if (connection == nullptr) {
        return VC_EC_INVALID_ARGUMENT;
    }
    struct vm_mbedtls_cli_connection* conn = conn_impl(connection);
    struct vm_mbedtls_link* link = &conn->link;
    if (link->state == VM_MBEDTLS_STATE_CLOSED) {
        VP_LOG_TRACE(LOG_MODULE, "Tried Closing DTLS cli but was already closed");
        return VC_EC_OK;
    }
    VP_LOG_TRACE(LOG_MODULE, "Closing DTLS cli from state: %u", (unsigned)link->state);
    vp_ref_take(&link->ref);
    // The state changes before the close notify is written, so that ssl_send and send_done already
    // treat its outcome as part of closing.
    link->state = VM_MBEDTLS_STATE_CLOSED;
    int ret = mbedtls_ssl_close_notify(&link->ssl);
    // WANT_WRITE is no failure: another datagram is in flight, mbedtls keeps the notify, and
    // send_done flushes it.
    if (ret != 0 && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot send close notify %d", ret);
    }
    if (link->sslSendBuffer == nullptr) {
        report_closed(conn);
    }
    vp_ref_drop(&link->ref);
    return VC_EC_OK;
}

static vc_error cli_get_packet_count(struct vp_dtls_cli_connection* connection, uint32_t* received, uint32_t* sent)
{
    return vm_mbedtls_link_get_packet_count(&conn_impl(connection)->link, received, sent);
}

// The entries are matched by position, so their order must follow the declaration of
// vp_dtls_cli_functions.
static const struct vp_dtls_cli_functions cliFunctions = {
    &cli_create_connection, &cli_destroy_connection, &cli_set_keys,      &cli_set_root_certs,   &cli_connect,
    &cli_async_send,        &cli_handle_packet,      &cli_async_close,   &cli_get_packet_count,
};

// Creates the context and hangs it into the platform before the steps that can fail. After a
// failed setup the context stays there, and vm_mbedtls_cli_deinit releases it.
vc_error vm_mbedtls_cli_init(struct vp_platform* pl)
{
    pl->dtlsCli.vptr = &cliFunctions;
    struct vm_mbedtls_cli_context* ctx =
        (struct vm_mbedtls_cli_context*)vp_calloc(1, sizeof(struct vm_mbedtls_cli_context));
    if (ctx == nullptr) {
        return VC_EC_OUT_OF_MEMORY;
    }
    ctx->pl = pl;
    // All mbedtls objects are initialised before anything can fail, so deinit may free each of
    // them whether or not it was ever filled.
    vm_mbedtls_config_init(&ctx->config);
    mbedtls_x509_crt_init(&ctx->rootCerts);
    mbedtls_x509_crt_init(&ctx->publicKey);
    mbedtls_pk_init(&ctx->privateKey);
    pl->dtlsCli.data = ctx;

    ctx->mtu = vm_mbedtls_measure_mtu(pl);
    vc_error ec = vm_mbedtls_config_setup(&ctx->config, &ROLE, mbedtls_ctr_drbg_random, &ctx->config.ctrDrbg);
    if (ec != VC_EC_OK) {
        return ec;
    }
    // The chain is still empty. As the server's certificate must verify, handshakes fail until
    // cli_set_root_certs has filled it.
    mbedtls_ssl_conf_ca_chain(&ctx->config.ssl, &ctx->rootCerts, nullptr);
    mbedtls_ssl_conf_authmode(&ctx->config.ssl, MBEDTLS_SSL_VERIFY_REQUIRED);
    return VC_EC_OK;
}

// Connections use the configuration freed here, so all must be destroyed first. A second call, or
// one after a failed allocation, finds null and does nothing.
void vm_mbedtls_cli_deinit(struct vp_platform* pl)
{
    struct vm_mbedtls_cli_context* ctx = (struct vm_mbedtls_cli_context*)pl->dtlsCli.data;
    if (ctx == nullptr) {
        return;
    }
    mbedtls_pk_free(&ctx->privateKey);
    mbedtls_x509_crt_free(&ctx->publicKey);
    mbedtls_x509_crt_free(&ctx->rootCerts);
    vm_mbedtls_config_free(&ctx->config);
    vp_free(ctx);
    pl->dtlsCli.data = nullptr;
}
