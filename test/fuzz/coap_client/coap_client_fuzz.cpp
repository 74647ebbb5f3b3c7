// CoAP datagrams as a device answers the client engine: the message decoder,
// the option walk, and the engine with one request in flight taking the whole
// sequence of answers. The first byte picks the request (confirmable or not,
// observed or not, an upload that needs Block1, a limit of one in flight so
// that a cancelled exchange keeps its place for the answers that follow);
// each piece then starts with a byte of flags: 1 copies the last sent message
// id into the answer, 2 its token, 4 lets the retransmission timer fire
// before the answer, 8 cancels the request after it.

#include <fuzz_input.h>

#include <coap/velto_coap_client.h>
#include <coap/velto_coap_codec.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void walkOptions(const uint8_t* data, size_t size)
{
    velto_coap_message message;
    if (!velto_coap_decode_message(data, size, &message)) {
        return;
    }
    if (message.tokenLength > VELTO_COAP_MAX_TOKEN_LENGTH ||
        (message.payload != nullptr && (message.payload < data || message.payload + message.payloadLength > data + size))) {
        abort();
    }
    if (message.options == nullptr) {
        return;
    }
    velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, message.options, message.options + message.optionsLength);
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        if (it.valueBegin > it.valueEnd || it.valueEnd > data + size) {
            abort();
        }
        uint32_t value = 0;
        if (velto_coap_read_uint(it.valueBegin, it.valueEnd, 4, &value)) {
            velto_coap_block block = velto_coap_block_decode(value);
            (void)velto_coap_block_offset(block.num, block.szx);
        }
    }
}

struct Sent {
    uint16_t messageId = 0;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH] = {};
    uint8_t tokenLength = 0;
};

void drive(velto_coap_client& client, uint32_t now, Sent& sent)
{
    for (int round = 0; round < 64; round++) {
        int event = velto_coap_client_get_next_event(&client, now);
        if (event == VELTO_COAP_CLIENT_EVENT_CALLBACK) {
            velto_coap_client_handle_callback(&client);
        } else if (event == VELTO_COAP_CLIENT_EVENT_SEND) {
            uint8_t buffer[1400];
            void* connection = nullptr;
            uint8_t* end = velto_coap_client_create_packet(&client, now, buffer, buffer + sizeof(buffer), &connection);
            velto_coap_message m;
            if (end != nullptr && velto_coap_decode_message(buffer, (size_t)(end - buffer), &m)) {
                sent.messageId = m.messageId;
                sent.tokenLength = m.tokenLength;
                memcpy(sent.token, m.token, m.tokenLength);
            }
        } else {
            return;
        }
    }
}

const char* const kSegments[] = {"iam", "users", "admin"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t choice = data[0];
    velto_fuzz::Pieces pieces(data + 1, size - 1);

    velto_coap_client client;
    if (velto_coap_client_init(&client, velto_common_default_allocator(), nullptr, nullptr) != 0) {
        return 0;
    }
    velto_coap_client_set_max_response_size(&client, 64 * 1024);
    if (choice & 32) {
        velto_coap_client_set_max_in_flight(&client, 1);
    }
    int connection = 0;
    velto_coap_client_request* request = velto_coap_client_request_new(
        &client, (uint8_t)(1 + (choice & 3)), 3, kSegments, nullptr, nullptr, &connection);
    if (request == nullptr) {
        velto_coap_client_deinit(&client);
        return 0;
    }
    if (choice & 4) {
        velto_coap_client_request_set_nonconfirmable(request);
    }
    if (choice & 8) {
        velto_coap_client_request_set_observe(request);
    }
    if (choice & 16) {
        std::vector<uint8_t> upload(3000, 0x5A);
        velto_coap_client_request_set_payload(request, upload.data(), upload.size());
        velto_coap_client_request_set_content_format(request, 60);
    }
    uint32_t now = 1000;
    Sent sent;
    velto_coap_client_request_execute(request);
    drive(client, now, sent);

    uint8_t flags = 0;
    std::vector<uint8_t> datagram;
    while (pieces.next(&flags, datagram)) {
        if ((flags & 1) && datagram.size() >= 4) {
            datagram[2] = (uint8_t)(sent.messageId >> 8);
            datagram[3] = (uint8_t)sent.messageId;
        }
        if ((flags & 2) && datagram.size() >= 4u + sent.tokenLength) {
            datagram[0] = (uint8_t)((datagram[0] & 0xF0) | sent.tokenLength);
            memcpy(datagram.data() + 4, sent.token, sent.tokenLength);
        }
        if (flags & 4) {
            now += 4000;
            velto_coap_client_handle_timeout(&client, now);
            drive(client, now, sent);
        }
        walkOptions(datagram.data(), datagram.size());
        velto_coap_client_handle_packet(&client, now, datagram.data(), datagram.size(), &connection);
        drive(client, now, sent);
        if (request != nullptr && (flags & 8)) {
            velto_coap_client_request_cancel(request);
            drive(client, now, sent);
        }
    }
    velto_coap_client_stop(&client);
    drive(client, now, sent);
    velto_coap_client_request_free(request);
    velto_coap_client_deinit(&client);
    return 0;
}
