/*
 * Carries a CoAP exchange from send to callback, with a kind supplying the path, the payload
 * writer and the reader. The send builds the request, stores who asked and executes it;
 * handle_response lets the kind read the result and hands its verdict to finish. The request
 * pointer is the one mark of being in flight, so each way out sets it to null.
 */
#include "vc_attach_request.h"

#include <platform/vp_log.h>

static const char* LOG_MODULE = "attacher";

bool vc_attach_request_in_flight(const struct vc_attach_request* r)
{
    return r->request != nullptr;
}

static void finish(struct vc_attach_request* r, vc_error ec)
{
    // Both fields are cleared before the call, so a callback that sends again finds the slot free
    // and its new callback is not wiped afterwards.
    r->request = nullptr;
    vc_attach_request_callback cb = r->cb;
    r->cb = nullptr;
    if (cb != nullptr) {
        cb(ec, r->userData);
    }
}

static void handle_response(struct velto_coap_client_request* request, void* userData)
{
    struct vc_attach_request* r = (struct vc_attach_request*)userData;
    // Read comes before the free, since the reader takes the response from the request.
    vc_error ec = r->kind->read(r->owner, request);
    velto_coap_client_request_free(request);
    finish(r, ec);
}

// The request, not yet executed: VC_EC_OK or why there is none.
static vc_error make_request(struct vc_attach_request* r, const struct vc_attach_request_kind* kind,
                             const void* source, struct vc_coap_client* coap,
                             struct vp_dtls_cli_connection* connection, struct velto_coap_client_request** request)
{
    // Without a writer there is no CBOR step, so lack of memory is the one failure reported.
    if (kind->write == nullptr) {
        *request = velto_coap_client_request_new(vc_coap_client_get_client(coap), kind->method, kind->segmentCount,
                                                 kind->segments, &handle_response, r, connection);
        return *request != nullptr ? VC_EC_OK : VC_EC_OUT_OF_MEMORY;
    }
    switch (vc_coap_client_new_cbor_request(coap, kind->method, kind->segmentCount, kind->segments, kind->write,
                                            source, &handle_response, r, connection, request)) {
        case VC_COAP_CLIENT_CBOR_OK: return VC_EC_OK;
        case VC_COAP_CLIENT_CBOR_SIZE_FAILED:
            VP_LOG_ERROR(LOG_MODULE, "Cannot determine the size of the %s request's CBOR payload", kind->name);
            return VC_EC_FAILED;
        case VC_COAP_CLIENT_CBOR_ENCODE_FAILED:
            VP_LOG_ERROR(LOG_MODULE, "Cannot encode the %s request's CBOR payload", kind->name);
            return VC_EC_FAILED;
        default: return VC_EC_OUT_OF_MEMORY;
    }
}

vc_error vc_attach_request_send(struct vc_attach_request* r, const struct vc_attach_request_kind* kind, void* owner,
                                const void* source, struct vc_coap_client* coap,
                                struct vp_dtls_cli_connection* connection, vc_attach_request_callback cb,
                                void* userData)
{
    if (r->request != nullptr) {
        return VC_EC_OPERATION_IN_PROGRESS;
    }
    struct velto_coap_client_request* request = nullptr;
    vc_error ec = make_request(r, kind, source, coap, connection, &request);
    if (ec != VC_EC_OK) {
        return ec;
    }
    // Filled only once the request exists, so a failed send leaves r idle and calls nobody, and
    // before the execute, as handle_response depends on these fields.
    r->kind = kind;
    r->owner = owner;
    r->request = request;
    r->cb = cb;
    r->userData = userData;
    velto_coap_client_request_execute(request);
    return VC_EC_OPERATION_STARTED;
}

void vc_attach_request_stop(struct vc_attach_request* r)
{
    if (r->request == nullptr) {
        return;
    }
    velto_coap_client_request_free(r->request);
    // The kind's reader is not run, so the owner keeps what it had.
    finish(r, VC_EC_STOPPED);
}

void vc_attach_request_abandon(struct vc_attach_request* r)
{
    velto_coap_client_request_free(r->request);
    r->request = nullptr;
    r->cb = nullptr;
}
