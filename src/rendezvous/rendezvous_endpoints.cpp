/*
 * Translates UDP endpoints to and from CBOR, an array of maps with the keys Ip and Port, and
 * decides which endpoints are worth using. Parsing drops what it cannot use and returns the rest,
 * whereas encoding is all or nothing: if the buffer is too small, no size is returned. Both
 * directions tell IPv4 from IPv6 by the length of the address, 4 or 16 bytes.
 */
#include "rendezvous_endpoints.hpp"

#include <util/cbor.hpp>

#include <cbor.h>
#include <fmt/format.h>

#include <cstring>

namespace velto::rendezvous {

namespace {

// An array of flat maps is two levels deep.
constexpr std::size_t kMaxCborDepth = 4;

std::optional<boost::asio::ip::udp::endpoint> endpointOf(const nlohmann::json& element)
{
    auto ip = element.find("Ip");
    auto port = element.find("Port");
    // The unsigned check also turns away negative and fractional ports before the conversion
    // below.
    if (ip == element.end() || port == element.end() || !ip->is_binary() || !port->is_number_unsigned()) {
        return std::nullopt;
    }
    // Read at full width and checked before the cast: 65616 would otherwise wrap to port 80.
    uint64_t number = port->get<uint64_t>();
    if (number > 65535) {
        return std::nullopt;
    }
    const auto& bytes = ip->get_binary();
    boost::asio::ip::address address;
    if (bytes.size() == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        address = boost::asio::ip::address_v4(b);
    } else if (bytes.size() == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        address = boost::asio::ip::address_v6(b);
    } else {
        return std::nullopt;
    }
    return boost::asio::ip::udp::endpoint(address, static_cast<uint16_t>(number));
}

// Appends one encoded piece; false once the buffer is full.
class Writer {
public:
    explicit Writer(std::span<uint8_t> buffer) : buffer_(buffer) {}

    // Takes the size an encoder returned, where 0 means the piece did not fit. A failure sticks:
    // room() is 0 from then on, so later pieces fail too, and encodeEndpoints() need only test
    // ok() at the end.
    bool put(std::size_t written)
    {
        if (written == 0) {
            ok_ = false;
        }
        used_ += written;
        return ok_;
    }
    bool putRaw(const uint8_t* data, std::size_t n)
    {
        // memcpy() knows no bound, so the room is checked here.
        if (!ok_ || room() < n) {
            ok_ = false;
            return false;
        }
        std::memcpy(at(), data, n);
        used_ += n;
        return true;
    }
    unsigned char* at() { return buffer_.data() + used_; }
    std::size_t room() const { return ok_ ? buffer_.size() - used_ : 0; }
    bool ok() const { return ok_; }
    std::size_t used() const { return used_; }

private:
    std::span<uint8_t> buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

void putText(Writer& w, const char* text)
{
    std::size_t n = std::strlen(text);
    // Writes the length head first, then the characters: "Ip" takes 1 + 2 = 3 bytes.
    if (w.put(cbor_encode_string_start(n, w.at(), w.room()))) {
        w.putRaw(reinterpret_cast<const uint8_t*>(text), n);
    }
}

void putBytes(Writer& w, const uint8_t* data, std::size_t n)
{
    if (w.put(cbor_encode_bytestring_start(n, w.at(), w.room()))) {
        w.putRaw(data, n);
    }
}

} // namespace

bool usableEndpoint(const boost::asio::ip::udp::endpoint& ep)
{
    // Unmapped first, so that a v4-mapped address is judged by the IPv4 multicast and broadcast
    // rules.
    auto address = unmapped(ep).address();
    if (ep.port() == 0 || address.is_unspecified() || address.is_multicast()) {
        return false;
    }
    return !(address.is_v4() && address.to_v4() == boost::asio::ip::address_v4::broadcast());
}

boost::asio::ip::udp::endpoint unmapped(const boost::asio::ip::udp::endpoint& ep)
{
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
    }
    return ep;
}

std::vector<boost::asio::ip::udp::endpoint> parseEndpoints(std::span<const uint8_t> payload)
{
    std::vector<boost::asio::ip::udp::endpoint> endpoints;
    nlohmann::json value;
    // Undecodable input gives an empty list, which the caller cannot tell from a device without
    // endpoints.
    if (!util::decodeCbor(payload, kMaxCborDepth, value) || !value.is_array()) {
        return endpoints;
    }
    for (const auto& element : value) {
        if (!element.is_object()) {
            // An element that is not a map ends the list, keeping what was read before it; a map
            // without a usable endpoint is only skipped.
            break;
        }
        auto ep = endpointOf(element);
        if (ep && usableEndpoint(*ep)) {
            endpoints.push_back(*ep);
        }
    }
    return endpoints;
}

std::optional<std::size_t> encodeEndpoints(const std::vector<boost::asio::ip::udp::endpoint>& endpoints,
                                           std::span<uint8_t> buffer)
{
    Writer w(buffer);
    // Array and maps are opened without a length and closed by a break. An IPv6 entry takes at
    // most 30 bytes (1 + 3 + 17 + 5 + 3 + 1), so with 2 for the array a 1024-byte buffer holds 34
    // of them.
    w.put(cbor_encode_indef_array_start(w.at(), w.room()));
    for (const auto& ep : endpoints) {
        w.put(cbor_encode_indef_map_start(w.at(), w.room()));
        putText(w, "Ip");
        auto address = ep.address();
        if (address.is_v4()) {
            auto b = address.to_v4().to_bytes();
            putBytes(w, b.data(), b.size());
        } else {
            auto b = address.to_v6().to_bytes();
            putBytes(w, b.data(), b.size());
        }
        putText(w, "Port");
        w.put(cbor_encode_uint(ep.port(), w.at(), w.room()));
        w.put(cbor_encode_break(w.at(), w.room()));
    }
    w.put(cbor_encode_break(w.at(), w.room()));
    if (!w.ok()) {
        return std::nullopt;
    }
    return w.used();
}

std::string endpointText(const boost::asio::ip::udp::endpoint& ep)
{
    if (ep.address().is_v6()) {
        // The brackets keep the colons of the address apart from the one before the port.
        return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    }
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

} // namespace velto::rendezvous
