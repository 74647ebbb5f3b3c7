/*
 * Answers GET p2p/endpoints with a CBOR list of the addresses and ports at which the device may be
 * reached. Each request is parked in a heap record while the STUN analysis runs; when that ends,
 * or cannot start, answer collects the endpoints, encodes them and releases both the record and
 * the request. A failed analysis costs only the outside endpoint, as the local ones are still
 * sent.
 */
#include "vc_stun_coap.h"

#include "vc_coap_status.h"
#include "vc_endpoints_cbor.h"
#include "vc_stun.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_cbor_writer.h>

#include <string.h>

static const char* LOG_MODULE = "stun";
static const uint16_t CONTENT_FORMAT_CBOR = 60;

// Ties a CoAP request to the analysis it waits for. The waiter is embedded, so the record must not
// be freed while it is queued there.
struct vc_stun_coap_request {
    struct vc_stun_coap* module;
    struct vc_coap_server_request* request;
    struct vc_stun_waiter waiter;
};

// Returns how many entries of the array are filled. The array needs room for
// VC_STUN_COAP_MAX_LOCAL_ENDPOINTS + 1, here 2 local endpoints and 1 mapped one; a null result
// leaves the mapped one out.
static size_t gather_endpoints(struct vc_stun_coap* module, const struct velto_stun_result* result,
                               struct vp_udp_endpoint* endpoints)
{
    size_t count = 0;
    struct vp_ip_address local[VC_STUN_COAP_MAX_LOCAL_ENDPOINTS];
    size_t localCount = vp_local_ip_get_local_ips(&module->pl->localIp, local, VC_STUN_COAP_MAX_LOCAL_ENDPOINTS);
    uint16_t port = vc_stun_get_local_port(module->stun);
    for (size_t i = 0; i < localCount && i < VC_STUN_COAP_MAX_LOCAL_ENDPOINTS; i++) {
        // Each candidate is built in the slot at count, which moves on only for a usable one. If
        // the first of two is refused, the second overwrites slot 0 and count ends at 1.
        struct vp_udp_endpoint* ep = &endpoints[count];
        memset(ep, 0, sizeof(*ep));
        ep->ip = local[i];
        ep->port = port;
        if (vc_endpoint_usable(ep)) {
            count++;
        }
    }
    if (result != nullptr) {
        const struct velto_stun_endpoint* mapped = &result->mappedEndpoint;
        struct vp_udp_endpoint* ep = &endpoints[count];
        memset(ep, 0, sizeof(*ep));
        // Any type other than IPv4 is written as IPv6 here; the check on the mapped type below
        // keeps unknown ones out of the list.
        ep->ip.type = mapped->type == VELTO_STUN_ENDPOINT_IPV4 ? VP_IPV4 : VP_IPV6;
        memcpy(ep->ip.ip, mapped->address, 16);
        // The outside port is taken from the result, since address translation may make it differ
        // from the local one.
        ep->port = mapped->port;
        // A server's answer is only listed when it names a usable endpoint.
        if ((mapped->type == VELTO_STUN_ENDPOINT_IPV4 || mapped->type == VELTO_STUN_ENDPOINT_IPV6) &&
            vc_endpoint_usable(ep)) {
            count++;
        }
    }
    return count;
}

// An indefinite-length array needs no count up front. An empty list still takes two bytes, the
// start and the break, so the size computed in answer is not zero.
static void write_endpoints(struct vu_cbor_writer* writer, const struct vp_udp_endpoint* endpoints, size_t count)
{
    vu_cbor_write_indef_array_start(writer);
    for (size_t i = 0; i < count; i++) {
        vc_endpoints_cbor_write(writer, &endpoints[i]);
    }
    vu_cbor_write_break(writer);
}

// Takes over the pending record and its request and releases both on every path, so the caller
// must not touch either afterwards.
static void answer(struct vc_stun_coap_request* pending, const struct velto_stun_result* result)
{
    struct vc_coap_server_request* request = pending->request;
    struct vp_udp_endpoint endpoints[VC_STUN_COAP_MAX_LOCAL_ENDPOINTS + 1];
    size_t count = gather_endpoints(pending->module, result, endpoints);
    vp_free(pending);

    struct vu_cbor_writer sizing;
    // The first pass has no buffer and only counts the bytes; the second writes the same list into
    // a buffer of exactly that size. Both must therefore encode the same endpoints.
    vu_cbor_writer_init(&sizing, nullptr, 0);
    write_endpoints(&sizing, endpoints, count);
    size_t size = sizing.length;
    uint8_t* buffer = (uint8_t*)vp_calloc(1, size);
    if (buffer == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot allocate memory for cbor object");
        vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(500), nullptr);
        vc_coap_server_request_free(request);
        return;
    }
    struct vu_cbor_writer writer;
    vu_cbor_writer_init(&writer, buffer, size);
    write_endpoints(&writer, endpoints, count);
    if (vu_cbor_writer_extra_bytes_needed(&writer) != 0) {
        VP_LOG_ERROR(LOG_MODULE, "Cannot encode endpoints as cbor");
        vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(500), nullptr);
    } else {
        // 205 is the CoAP code 2.05, Content.
        vc_coap_server_response_set_code_human(request, 205);
        vc_coap_server_response_set_content_format(request, CONTENT_FORMAT_CBOR);
        if (vc_coap_server_response_set_payload(request, buffer, size) == VELTO_COAP_ERROR_OK) {
            vc_coap_server_response_ready(request);
        } else {
            vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(500), nullptr);
        }
    }
    vp_free(buffer);
    vc_coap_server_request_free(request);
}

static void analysis_done(vc_error ec, const struct velto_stun_result* result, void* userData)
{
    VP_LOG_TRACE(LOG_MODULE, "Stun analysis completed with status: %s", vc_error_message(ec));
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE,
                     "Stun analysis failed with error: %s. Resolving rendezvous request with local endpoints only",
                     vc_error_message(ec));
    }
    // The null result makes gather_endpoints list the local endpoints alone, so the client gets a
    // normal response even after a failure.
    answer((struct vc_stun_coap_request*)userData, ec == VC_EC_OK ? result : nullptr);
}

static void vc_stun_coap_handle_request(struct vc_coap_server_request* request, void* userData)
{
    struct vc_stun_coap* module = (struct vc_stun_coap*)userData;
    struct vc_stun_coap_request* pending =
        (struct vc_stun_coap_request*)vp_calloc(1, sizeof(struct vc_stun_coap_request));
    if (pending == nullptr) {
        vc_coap_server_send_error_response(request, velto_coap_code_from_decimal(500), "Out of memory");
        vc_coap_server_request_free(request);
        return;
    }
    pending->module = module;
    pending->request = request;
    // After VC_EC_OK the record belongs to the analysis, and analysis_done releases it through
    // answer. On an error the waiter was not queued, so answering right here cannot release the
    // record twice.
    vc_error ec = vc_stun_start_analysis(module->stun, &pending->waiter, &analysis_done, pending);
    if (ec != VC_EC_OK) {
        VP_LOG_INFO(LOG_MODULE, "Failed to start stun analysis with: %s. Responing with local addresses only.",
                    vc_error_message(ec));
        answer(pending, nullptr);
    }
}

vc_error vc_stun_coap_init(struct vc_stun_coap* resource, struct vp_platform* pl, struct vc_coap_server* server,
                           struct vc_stun* stun)
{
    memset(resource, 0, sizeof(*resource));
    resource->pl = pl;
    resource->server = server;
    resource->stun = stun;
    // The null pointer marks the end of the path segments.
    const char* path[] = {"p2p", "endpoints", nullptr};
    return vc_coap_status_to_error(vc_coap_server_add_resource(server, VELTO_COAP_CODE_GET, path,
                                                               &vc_stun_coap_handle_request, resource,
                                                               &resource->resource));
}

void vc_stun_coap_deinit(struct vc_stun_coap* resource)
{
    vc_coap_server_resource_free(resource->resource);
    resource->resource = nullptr;
}
