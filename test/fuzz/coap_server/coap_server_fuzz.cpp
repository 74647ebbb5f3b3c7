// CoAP requests as a client sends them to the server engine the device runs:
// a small resource tree (a literal path, a path parameter, an upload that
// takes Block1 and a download that needs Block2), fed the whole sequence of
// datagrams from two peers, within few places and small byte budgets. A user
// id starting with 'd' is answered late (a separate response, after the next
// piece). Each piece starts with a byte of flags: 1 moves time past the
// retransmission timer first, 2 sends from the second peer, 4 drops the
// second peer's connection afterwards, 8 switches the hold of empty ACKs
// (answers in the ACK) on or off, 16 moves time past that hold first.

#include <fuzz_input.h>

#include <coap/server/velto_coap_server.h>
#include <coap/server/velto_coap_server_internal.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

const std::vector<uint8_t> kDocument(2500, 0x42);

void respond(velto_coap_server_request* request)
{
    const char* id = velto_coap_server_request_get_parameter(request, "id");
    velto_coap_server_response_set_code(request, (uint8_t)(2 << 5 | 5));
    velto_coap_server_response_set_content_format(request, 60);
    velto_coap_server_response_set_payload(request, kDocument.data(), id != nullptr ? 10 : kDocument.size());
    velto_coap_server_send_response(request);
    velto_coap_server_request_free(request);
}

void answer(velto_coap_server_request* request, void* userData)
{
    // Read what a handler reads.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < request->requestPayloadLength; i++) {
        sum = (uint8_t)(sum + request->requestPayload[i]);
    }
    const char* id = velto_coap_server_request_get_parameter(request, "id");
    if (id != nullptr && id[0] == 'x') {
        velto_coap_server_send_error_response(request, (uint8_t)(4 << 5 | 4), "no such thing");
        velto_coap_server_request_free(request);
        return;
    }
    if (id != nullptr && id[0] == 'd') {
        static_cast<std::vector<velto_coap_server_request*>*>(userData)->push_back(request);
        return;
    }
    respond(request);
}

void drain(velto_coap_server_requests& requests, uint32_t now)
{
    for (int i = 0; i < 64 && velto_coap_server_next_event(&requests) == VELTO_COAP_SERVER_NEXT_EVENT_SEND; i++) {
        uint8_t buffer[1200];
        (void)velto_coap_server_next_peer(&requests);
        if (velto_coap_server_write_packet(&requests, now, buffer, buffer + sizeof(buffer)) == nullptr) {
            return;
        }
    }
}

void notified(void*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velto_coap_server server;
    if (velto_coap_server_init(&server, nullptr, velto_common_default_allocator()) != VELTO_COAP_ERROR_OK) {
        return 0;
    }
    const char* plain[] = {"iam", "me", nullptr};
    const char* parameter[] = {"iam", "users", "{id}", nullptr};
    const char* upload[] = {"upload", nullptr};
    std::vector<velto_coap_server_request*> late;
    velto_coap_server_add_resource(&server, VELTO_COAP_SERVER_GET, plain, &answer, &late, nullptr);
    velto_coap_server_add_resource(&server, VELTO_COAP_SERVER_GET, parameter, &answer, &late, nullptr);
    velto_coap_server_add_resource(&server, VELTO_COAP_SERVER_PUT, parameter, &answer, &late, nullptr);
    velto_coap_server_add_resource(&server, VELTO_COAP_SERVER_POST, upload, &answer, &late, nullptr);

    velto_coap_server_requests requests;
    if (velto_coap_server_requests_init(&requests, &server, &notified, nullptr) != VELTO_COAP_ERROR_OK) {
        velto_coap_server_deinit(&server);
        return 0;
    }
    velto_coap_server_set_max_request_payload(&requests, 8192);
    // Small enough that kept answers are pushed out, by their own peer and by the other.
    velto_coap_server_set_answer_limits(&requests, 1024, 1536);
    velto_coap_server_set_answer_floor(&requests, 2, 256);
    // Few places and answer bytes, so that requests are refused, waiting
    // exchanges give way and documents do not always fit.
    velto_coap_server_set_max_requests(&requests, 3, 4);
    velto_coap_server_set_request_floor(&requests, 1);
    const velto_coap_server_response_budget budget = {1000, 4000, 3000};
    velto_coap_server_set_response_budget(&requests, &budget);
    int peers[2] = {0, 1};
    uint32_t now = 0xFFFFFF00u;  // near the wrap of the clock
    velto_fuzz::Pieces pieces(data, size);
    uint8_t flags = 0;
    std::vector<uint8_t> datagram;
    while (pieces.next(&flags, datagram)) {
        std::vector<velto_coap_server_request*> due;
        due.swap(late);
        for (velto_coap_server_request* request : due) {
            respond(request);
        }
        if (flags & 8) {
            velto_coap_server_set_ack_hold(&requests, requests.ackHold == 0 ? 5 : 0);
        }
        if (flags & 16) {
            now += 5;
            velto_coap_server_handle_timeout(&requests, now);
            drain(requests, now);
        }
        if (flags & 1) {
            now += 3000;
            velto_coap_server_handle_timeout(&requests, now);
            drain(requests, now);
        }
        velto_coap_server_handle_packet(&requests, now, &peers[(flags >> 1) & 1], datagram.data(), datagram.size());
        drain(requests, now);
        if (flags & 4) {
            velto_coap_server_remove_connection(&requests, &peers[1]);
            drain(requests, now);
        }
    }
    for (velto_coap_server_request* request : late) {
        respond(request);
    }
    velto_coap_server_remove_connection(&requests, &peers[0]);
    velto_coap_server_remove_connection(&requests, &peers[1]);
    drain(requests, now);
    velto_coap_server_requests_deinit(&requests);
    velto_coap_server_deinit(&server);
    return 0;
}
