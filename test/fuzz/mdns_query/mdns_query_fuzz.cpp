// Datagrams on the device's mDNS port: the query matcher of a published
// service, and the answer the device would send back to a matching query.

#include <mdns/velto_mdns_server.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const subtypes[] = {"pr-1-de-1", "udptunnel"};
    static const char* const keys[] = {"productid", "deviceid"};
    static const char* const values[] = {"pr-1", "de-1"};
    static const velto_mdns_server_service service = {"pr-1-de-1", subtypes, 2, keys, values, 2};
    static const velto_mdns_server_address addresses[] = {
        {VELTO_MDNS_SERVER_IPV4, {192, 0, 2, 7}},
        {VELTO_MDNS_SERVER_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}};
    uint16_t id = 0;
    if (velto_mdns_server_match_query(&service, data, size, &id)) {
        uint8_t answer[1500];
        size_t length = 0;
        (void)velto_mdns_server_build_answer(&service, id, true, false, addresses, 2, 5353, answer, sizeof(answer),
                                             &length);
    }
    return 0;
}
