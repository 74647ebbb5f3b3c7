// Endpoint lists as the client reads them (the device's local and outside
// endpoints, CBOR arrays of {"Ip", "Port"} maps). Every endpoint read must be
// usable, and the list written back must read again as the same list.

#include <rendezvous/rendezvous_endpoints.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace velto::rendezvous;
    auto endpoints = parseEndpoints(std::span<const uint8_t>(data, size));
    for (const auto& ep : endpoints) {
        if (!usableEndpoint(ep)) {
            abort();
        }
        (void)endpointText(ep);
    }
    std::vector<uint8_t> buffer(64 + endpoints.size() * 48);
    auto written = encodeEndpoints(endpoints, buffer);
    if (!written) {
        abort();
    }
    auto again = parseEndpoints(std::span<const uint8_t>(buffer.data(), *written));
    if (again != endpoints) {
        abort();
    }
    return 0;
}
