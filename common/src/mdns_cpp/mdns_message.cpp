/*
 * Turns a service name into a PTR query and a received packet into typed records for a sink. Work
 * proceeds by shrinking spans: each step takes the bytes at the cursor and hands on the rest, and
 * the encoder treats an empty rest as failure. Name readers also get the whole packet, because a
 * compression pointer counts from its start. handleMdnsPacket parses everything first and then
 * feeds the sink; no state is kept between packets.
 */
#include "mdns_message.hpp"

#include <util/byte_order.hpp>

namespace velto::mdns {

namespace {

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_PTR = 12;
constexpr uint16_t TYPE_TXT = 16;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t TYPE_SRV = 33;
constexpr uint16_t CLASS_IN = 1;
// A name is at most 255 bytes, so a longer chain of pointers cannot be honest.
constexpr int MAX_POINTERS = 127;

using Labels = std::vector<std::string>;

// Appends one label; false when it breaks the label or name limit.
bool appendLabel(Labels& labels, size_t& encodedLength, const uint8_t* data, size_t length)
{
    // Both readers pass a length byte whose top two bits are clear, so at most 63.
    if (length > MAX_LABEL_LENGTH) {
        return false;
    }
    // The extra one is the length byte. Callers start the count at 1 for the final zero, so
    // "_http._tcp.local" comes to 1 + 6 + 5 + 6 = 18. The count runs on across pointers, which
    // limits the expanded name and not just its packed form.
    encodedLength += length + 1;
    if (encodedLength > MAX_NAME_LENGTH) {
        return false;
    }
    labels.emplace_back(reinterpret_cast<const char*>(data), length);
    return true;
}

// Follows a name from a packet offset; every pointer must lead strictly
// backwards from the one before, so the walk ends.
bool readLabelsAt(Labels& labels, size_t& encodedLength, size_t offset, std::span<const uint8_t> packet)
{
    size_t position = offset;
    size_t target = offset;
    int pointers = 0;
    while (true) {
        if (position >= packet.size()) {
            return false;
        }
        uint8_t byte = packet[position];
        if ((byte & 0xC0) == 0xC0) {
            if (position + 1 >= packet.size()) {
                return false;
            }
            // The low 14 bits are the offset: C0 0C gives 12, the first byte after the header.
            size_t next = (static_cast<size_t>(byte & 0x3F) << 8) | packet[position + 1];
            // The bound is the last jump's target, not the current position. After a jump to 40
            // and labels up to 52, a pointer at 52 back to 45 is refused, since following it would
            // reach 52 again and loop.
            if (next >= target || ++pointers > MAX_POINTERS) {
                return false;
            }
            position = target = next;
            continue;
        }
        if (byte == 0) {
            return true;
        }
        if ((byte & 0xC0) != 0) {
            return false; // the 01 and 10 label types are not in use
        }
        // The position is inside the packet here, so the subtraction cannot wrap. With 20 bytes,
        // position 15 and a label of 5, only 4 bytes remain and the name is refused.
        if (packet.size() - position - 1 < byte) {
            return false;
        }
        if (!appendLabel(labels, encodedLength, &packet[position + 1], byte)) {
            return false;
        }
        position += 1 + byte;
    }
}

struct LabelsResult {
    Labels labels;
    std::span<const uint8_t> rest;
};

// Reads labels in place until a zero byte or the first pointer, which ends the name at the cursor.
// The cursor must be a part of the packet. When it covers only a record's data, in-place labels
// cannot run into the next record, while a pointer may still lead to any earlier place in the
// packet.
std::optional<LabelsResult> readLabels(std::span<const uint8_t> cursor, std::span<const uint8_t> packet)
{
    LabelsResult result;
    size_t encodedLength = 1;
    while (true) {
        if (cursor.empty()) {
            return std::nullopt;
        }
        uint8_t byte = cursor[0];
        if ((byte & 0xC0) == 0xC0) {
            if (cursor.size() < 2) {
                return std::nullopt;
            }
            size_t offset = (static_cast<size_t>(byte & 0x3F) << 8) | cursor[1];
            // The pointer's own place in the packet; it must point before it.
            size_t here = static_cast<size_t>(cursor.data() - packet.data());
            if (cursor.data() < packet.data() || here >= packet.size() || offset >= here) {
                return std::nullopt;
            }
            if (!readLabelsAt(result.labels, encodedLength, offset, packet)) {
                return std::nullopt;
            }
            // Reading resumes after the two pointer bytes, however far the pointed-to labels
            // stretched.
            result.rest = cursor.subspan(2);
            return result;
        }
        if (byte == 0) {
            result.rest = cursor.subspan(1);
            return result;
        }
        if ((byte & 0xC0) != 0 || cursor.size() - 1 < byte) {
            return std::nullopt;
        }
        if (!appendLabel(result.labels, encodedLength, cursor.data() + 1, byte)) {
            return std::nullopt;
        }
        cursor = cursor.subspan(1 + byte);
    }
}

// Lowers ASCII letters only and leaves other bytes, such as UTF-8, as they are, so names that
// differ in ASCII case become equal map keys. Labels "_HTTP", "_tcp", "local" give
// "_http._tcp.local."; no labels give an empty string.
std::string toText(const Labels& labels)
{
    std::string text;
    for (const auto& label : labels) {
        for (char c : label) {
            text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        text.push_back('.');
    }
    return text;
}

// Each item is a length byte and its text, split at the first '=': "k=a=b" gives key "k" and value
// "a=b". A key without '=' gets an empty value, just like "k=". A length that overruns the data
// voids the whole record; empty data gives an empty map.
std::optional<std::map<std::string, std::string>> readTxtItems(std::span<const uint8_t> rdata)
{
    std::map<std::string, std::string> items;
    while (!rdata.empty()) {
        size_t length = rdata[0];
        if (rdata.size() - 1 < length) {
            return std::nullopt;
        }
        std::string item(reinterpret_cast<const char*>(rdata.data() + 1), length);
        rdata = rdata.subspan(1 + length);
        auto eq = item.find('=');
        std::string key = eq == std::string::npos ? item : item.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        items.emplace(std::move(key), std::move(value)); // the first occurrence of a key wins
    }
    return items;
}

bool isLinkLocal(const boost::asio::ip::address_v6& address)
{
    return address.is_link_local();
}

} // namespace

std::span<uint8_t> encodeName(const std::string& name, std::span<uint8_t> buffer)
{
    size_t start = 0;
    size_t encoded = 1;
    // The bound includes name.size() so that a final dot leads to one last empty piece, which is
    // skipped before the loop ends.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        size_t end = dot == std::string::npos ? name.size() : dot;
        size_t length = end - start;
        if (length > 0) {
            encoded += length + 1;
            if (length > MAX_LABEL_LENGTH || encoded > MAX_NAME_LENGTH || buffer.size() < length + 1) {
                return {};
            }
            buffer[0] = static_cast<uint8_t>(length);
            std::copy(name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(end),
                      buffer.begin() + 1);
            buffer = buffer.subspan(length + 1);
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return util::writeUint8(0, buffer);
}

size_t writePtrQuery(const std::string& name, std::span<uint8_t> buffer)
{
    std::span<uint8_t> rest = buffer;
    // ID and flags are zero, then one question and no answer, authority or additional records.
    const uint16_t header[6] = {0, 0, 1, 0, 0, 0};
    for (uint16_t field : header) {
        rest = util::writeUint16(field, rest);
    }
    if (rest.empty()) {
        return 0;
    }
    rest = encodeName(name, rest);
    rest = util::writeUint16(TYPE_PTR, rest);
    rest = util::writeUint16(CLASS_IN, rest);
    // An exactly filled buffer also leaves an empty rest and counts as failure. For
    // "_http._tcp.local" the query takes 12 + 18 + 4 = 34 bytes, so the buffer needs at least 35.
    if (rest.empty()) {
        return 0;
    }
    return buffer.size() - rest.size();
}

std::optional<NameResult> readName(std::span<const uint8_t> cursor, std::span<const uint8_t> packet)
{
    auto labels = readLabels(cursor, packet);
    if (!labels) {
        return std::nullopt;
    }
    return NameResult{toText(labels->labels), labels->rest};
}

ParsedPacket parseMdnsPacket(std::span<const uint8_t> packet, MdnsClock::time_point now, uint32_t interfaceIndex)
{
    ParsedPacket parsed;
    std::span<const uint8_t> cursor = packet;
    // Holds all six header words; the first two are ID and flags, so the question count is at
    // index 2 and the three record counts at 3 to 5.
    uint16_t counts[6] = {};
    for (auto& count : counts) {
        auto r = util::readUint16(cursor);
        if (!r.ok) {
            parsed.dropped = true;
            return parsed;
        }
        count = r.value;
        cursor = r.rest;
    }
    if (cursor.empty()) {
        parsed.dropped = true;
        return parsed;
    }
    // Questions are read only to find where the records begin. A failed read empties the cursor,
    // which ends the loop.
    for (uint16_t q = 0; q < counts[2] && !cursor.empty(); q++) {
        auto labels = readLabels(cursor, packet);
        cursor = labels ? labels->rest : std::span<const uint8_t>();
        auto type = util::readUint16(cursor);
        auto cls = util::readUint16(type.rest);
        cursor = cls.ok ? cls.rest : std::span<const uint8_t>();
    }
    // A well-formed query that ends with its last question comes here too: it announces no
    // records, so it counts as complete.
    if (counts[2] > 0 && cursor.empty()) {
        // A question could not be read, so no record can be found either.
        parsed.complete = counts[3] + counts[4] + counts[5] == 0;
        return parsed;
    }
    // Answer, authority and additional records are treated alike. The sum can reach 3 * 65535 =
    // 196605, too much for 16 bits.
    uint32_t n = static_cast<uint32_t>(counts[3]) + counts[4] + counts[5];
    for (uint32_t i = 0; i < n; i++) {
        auto owner = readName(cursor, packet);
        if (!owner || owner->name.empty()) {
            return parsed;
        }
        // Only the last read of this chain is checked, which relies on a short read making the
        // reads after it fail too.
        auto type = util::readUint16(owner->rest);
        auto cls = util::readUint16(type.rest);
        auto ttl = util::readUint32(cls.rest);
        auto rdlength = util::readUint16(ttl.rest);
        if (!rdlength.ok || rdlength.rest.empty() || rdlength.rest.size() < rdlength.value) {
            return parsed;
        }
        // A goodbye (TTL 0) lives one more second.
        uint32_t lifetime = ttl.value == 0 ? 1 : ttl.value;
        std::span<const uint8_t> rdata = rdlength.rest.first(rdlength.value);
        // The cursor moves on by the stated length before the data is looked at, so a record with
        // unusable content or an unhandled type is passed over and the ones behind it are still
        // read.
        cursor = rdlength.rest.subspan(rdlength.value);
        switch (type.value) {
            case TYPE_A:
                if (rdata.size() == 4) {
                    boost::asio::ip::address_v4::bytes_type bytes;
                    std::copy(rdata.begin(), rdata.end(), bytes.begin());
                    parsed.a.emplace_back(lifetime, owner->name, boost::asio::ip::address_v4(bytes), now);
                }
                break;
            case TYPE_AAAA:
                if (rdata.size() == 16) {
                    boost::asio::ip::address_v6::bytes_type bytes;
                    std::copy(rdata.begin(), rdata.end(), bytes.begin());
                    boost::asio::ip::address_v6 address(bytes);
                    if (isLinkLocal(address)) {
                        if (interfaceIndex == 0) {
                            // Leaves the switch, not the loop: only this address is skipped.
                            break;
                        }
                        address.scope_id(interfaceIndex);
                    }
                    parsed.aaaa.emplace_back(lifetime, owner->name, address, now);
                }
                break;
            case TYPE_PTR: {
                auto target = readName(rdata, packet);
                if (target && !target->name.empty()) {
                    parsed.ptr.emplace_back(lifetime, owner->name, target->name, now);
                }
                break;
            }
            case TYPE_SRV: {
                auto priority = util::readUint16(rdata);
                auto weight = util::readUint16(priority.rest);
                auto port = util::readUint16(weight.rest);
                // Priority and weight are read only to reach the port. At least one byte must
                // follow for the target name, so the data has 7 bytes or more.
                if (!port.ok || port.rest.empty()) {
                    break;
                }
                auto target = readName(port.rest, packet);
                if (target && !target->name.empty()) {
                    parsed.srv.emplace_back(lifetime, owner->name, target->name, port.value, now);
                }
                break;
            }
            case TYPE_TXT: {
                auto items = readTxtItems(rdata);
                if (items) {
                    parsed.txt.emplace_back(lifetime, owner->name, std::move(*items), now);
                }
                break;
            }
            default: break;
        }
    }
    // Reached once all announced records were stepped over, including those skipped for their
    // content.
    parsed.complete = true;
    return parsed;
}

void handleMdnsPacket(MdnsRecordSink& sink, std::span<const uint8_t> packet, MdnsClock::time_point now,
                      uint32_t interfaceIndex)
{
    // Records read before a fault still reach the sink, but without the closing notifyQueries. A
    // complete packet with no records, such as a plain query, does trigger that call.
    ParsedPacket parsed = parseMdnsPacket(packet, now, interfaceIndex);
    for (const auto& r : parsed.ptr) {
        sink.addPtrRecord(r);
    }
    for (const auto& r : parsed.srv) {
        sink.addSrvRecord(r);
    }
    for (const auto& r : parsed.txt) {
        sink.addTxtRecord(r);
    }
    for (const auto& r : parsed.a) {
        sink.addARecord(r);
    }
    for (const auto& r : parsed.aaaa) {
        sink.addAaaaRecord(r);
    }
    if (parsed.complete) {
        sink.notifyQueries();
    }
}

} // namespace velto::mdns
