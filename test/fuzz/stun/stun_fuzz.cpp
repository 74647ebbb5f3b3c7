// STUN answers as the NAT analysis receives them. The first piece is decoded
// on its own as a Binding Success Response (the codec may only ever write
// IPv4 endpoints); then the analysis runs against two servers, fed every
// piece as a datagram or a timeout. A flags byte per piece: bit 0 a timeout
// instead of a datagram, bit 1 the transaction id of the test in flight
// written into the datagram (so it is matched and decoded), bit 2 a simple
// analysis (first piece only).

#include <fuzz_input.h>

#include <stun/velto_stun_client.h>
#include <stun/velto_stun_codec.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Harness {
    uint32_t clock = 0;
    uint8_t counter = 0;
};

void formatAndDrop(void*, int, const char*, const char*, int, const char* fmt, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof(line), fmt, args);
}

// An endpoint the codec cannot have written: type and port outside what it writes.
velto_stun_endpoint marker()
{
    velto_stun_endpoint e{};
    e.type = 7;
    e.port = 1;
    return e;
}

void checkEndpoint(const velto_stun_endpoint& e)
{
    velto_stun_endpoint m = marker();
    if (memcmp(&e, &m, sizeof(e)) != 0 && e.type != VELTO_STUN_ENDPOINT_IPV4) {
        abort();
    }
}

void decodeAlone(const std::vector<uint8_t>& datagram)
{
    velto_stun_test test{};
    test.mapped = test.responseOrigin = test.otherAddress = marker();
    velto_stun_decode_response(&test, datagram.data(), static_cast<uint16_t>(datagram.size()));
    checkEndpoint(test.mapped);
    checkEndpoint(test.responseOrigin);
    checkEndpoint(test.otherAddress);
}

// Sends what the analysis asks for; a bounded number of requests in a row.
void sendAll(velto_stun* stun)
{
    for (int i = 0; i < 16; i++) {
        auto event = velto_stun_get_next_event(stun);
        if (event != STUN_ET_SEND_PRIMARY && event != STUN_ET_SEND_SECONDARY) {
            return;
        }
        velto_stun_endpoint to{};
        velto_stun_get_endpoint(stun, &to);
        uint8_t request[64];
        if (velto_stun_get_send_data(stun, request, sizeof(request)) == 0) {
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static velto_common_log log{&formatAndDrop, nullptr, nullptr};
    velto_fuzz::Pieces pieces(data, size);
    uint8_t flags = 0;
    std::vector<uint8_t> datagram;
    if (!pieces.next(&flags, datagram)) {
        return 0;
    }
    decodeAlone(datagram);

    Harness h;
    velto_stun_module module{};
    module.getStamp = [](void* u) { return static_cast<Harness*>(u)->clock; };
    module.log = &log;
    module.random = [](uint8_t* buffer, uint16_t length, void* u) {
        auto* harness = static_cast<Harness*>(u);
        for (uint16_t i = 0; i < length; i++) {
            buffer[i] = harness->counter++;
        }
        return true;
    };
    velto_stun_endpoint servers[2]{};
    servers[0].type = servers[1].type = VELTO_STUN_ENDPOINT_IPV4;
    const uint8_t a[4] = {192, 0, 2, 1};
    const uint8_t b[4] = {192, 0, 2, 2};
    memcpy(servers[0].address, a, 4);
    memcpy(servers[1].address, b, 4);
    servers[0].port = servers[1].port = 3478;
    velto_stun stun;
    velto_stun_init(&stun, &module, &h, servers, 2);
    velto_stun_async_analyze(&stun, (flags & 4) != 0);
    do {
        sendAll(&stun);
        if (flags & 1) {
            h.clock += velto_stun_get_timeout(&stun);
            velto_stun_handle_timeout(&stun);
            continue;
        }
        if ((flags & 2) && stun.current != nullptr && datagram.size() >= VELTO_STUN_HEADER_SIZE) {
            memcpy(datagram.data() + 8, stun.current->transactionId, VELTO_STUN_TRANSACTION_ID_SIZE);
        }
        velto_stun_handle_packet(&stun, datagram.data(), static_cast<uint16_t>(datagram.size()));
    } while (pieces.next(&flags, datagram));
    sendAll(&stun);
    if (const velto_stun_result* result = velto_stun_get_result(&stun)) {
        if (result->mapping > VELTO_STUN_NAT_PORT_DEPENDENT || result->filtering > VELTO_STUN_NAT_PORT_DEPENDENT) {
            abort();
        }
    }
    return 0;
}
