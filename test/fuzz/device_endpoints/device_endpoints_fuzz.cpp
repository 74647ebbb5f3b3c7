// Endpoint lists as the device reads them (the candidates of a client's
// rendezvous request, CBOR arrays of {"Ip", "Port"} maps). Every endpoint
// handed on must be usable, and the endpoints written back as a list must
// read again as the same endpoints, in order.

#include <core/vc_endpoints_cbor.h>
#include <util/vu_cbor_writer.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void collect(const vp_udp_endpoint* ep, void* userData)
{
    if (!vc_endpoint_usable(ep)) {
        abort();
    }
    static_cast<std::vector<vp_udp_endpoint>*>(userData)->push_back(*ep);
}

bool same(const vp_udp_endpoint& a, const vp_udp_endpoint& b)
{
    size_t n = a.ip.type == VP_IPV4 ? 4 : 16;
    return a.ip.type == b.ip.type && a.port == b.port && memcmp(a.ip.ip, b.ip.ip, n) == 0;
}

std::vector<uint8_t> write(const std::vector<vp_udp_endpoint>& endpoints)
{
    std::vector<uint8_t> out;
    for (int pass = 0; pass < 2; pass++) {
        vu_cbor_writer writer;
        vu_cbor_writer_init(&writer, pass == 0 ? nullptr : out.data(), out.size());
        vu_cbor_write_indef_array_start(&writer);
        for (const auto& ep : endpoints) {
            vc_endpoints_cbor_write(&writer, &ep);
        }
        vu_cbor_write_break(&writer);
        if (pass == 0) {
            out.resize(writer.length);
        } else if (vu_cbor_writer_extra_bytes_needed(&writer) != 0) {
            abort();
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<vp_udp_endpoint> endpoints;
    if (!vc_endpoints_cbor_parse(data, size, &collect, &endpoints)) {
        return 0;
    }
    std::vector<uint8_t> written = write(endpoints);
    std::vector<vp_udp_endpoint> again;
    if (!vc_endpoints_cbor_parse(written.data(), written.size(), &collect, &again) ||
        again.size() != endpoints.size()) {
        abort();
    }
    for (size_t i = 0; i < again.size(); i++) {
        if (!same(again[i], endpoints[i])) {
            abort();
        }
    }
    return 0;
}
