// Datagrams on the client's mDNS socket: the DNS message parser, on an
// interface with a known index and on one without, and the name reader on
// every offset of the packet (compression pointers may point anywhere).

#include <mdns_cpp/mdns_message.hpp>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> packet(data, size);
    auto now = velto::mdns::MdnsClock::now();
    for (uint32_t interfaceIndex : {0u, 3u}) {
        velto::mdns::ParsedPacket parsed = velto::mdns::parseMdnsPacket(packet, now, interfaceIndex);
        for (const auto& record : parsed.srv) {
            if (record.name.size() > 4 * velto::mdns::MAX_NAME_LENGTH) {
                abort();
            }
        }
    }
    for (size_t offset = 0; offset < size && offset < 64; offset++) {
        auto name = velto::mdns::readName(packet.subspan(offset), packet);
        if (name && (name->rest.data() < data || name->rest.data() + name->rest.size() > data + size)) {
            abort();
        }
    }
    return 0;
}
