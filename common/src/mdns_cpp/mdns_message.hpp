#pragma once
// The DNS message codec of the mDNS client: the PTR query it sends and the
// parser of every packet it receives (RFC 1035 message format, RFC 6762).

#include "mdns_records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::mdns {

// Longest label and longest encoded name (length bytes and the final zero).
constexpr size_t MAX_LABEL_LENGTH = 63;
constexpr size_t MAX_NAME_LENGTH = 255;

// Writes the labels of a dotted name; empty pieces are skipped, so a name with
// and without its final dot encode alike. Returns the rest of the buffer, or an
// empty span when the name does not fit or breaks the label or name limit.
std::span<uint8_t> encodeName(const std::string& name, std::span<uint8_t> buffer);

// Writes the query with one PTR question for the name. Returns its length, or
// 0 when it does not fit with at least one byte of the buffer to spare.
size_t writePtrQuery(const std::string& name, std::span<uint8_t> buffer);

// Reads the name at the cursor, following compression pointers into the
// packet; on success the lower-cased dotted text (empty for the root name) and
// the cursor behind the name.
struct NameResult {
    std::string name;
    std::span<const uint8_t> rest;
};
std::optional<NameResult> readName(std::span<const uint8_t> cursor, std::span<const uint8_t> packet);

// The records of one packet, by kind, in packet order. `complete` is false when
// the parse stopped at a malformed record (the records before it are kept) or
// when the packet was dropped as a whole (`dropped`).
struct ParsedPacket {
    std::vector<MdnsPtrRecord> ptr;
    std::vector<MdnsSrvRecord> srv;
    std::vector<MdnsTxtRecord> txt;
    std::vector<MdnsAddressRecord> a;
    std::vector<MdnsAddressRecord> aaaa;
    bool complete = false;
    bool dropped = false;
};

// `interfaceIndex` is the interface the packet arrived on: IPv6 link-local
// addresses take it as their scope and are skipped when it is unknown (0),
// since such an address is useless without it.
ParsedPacket parseMdnsPacket(std::span<const uint8_t> packet, MdnsClock::time_point now, uint32_t interfaceIndex);

// What the parser feeds; implemented by the record cache.
class MdnsRecordSink {
public:
    virtual ~MdnsRecordSink() = default;
    virtual void addARecord(const MdnsAddressRecord& record) = 0;
    virtual void addAaaaRecord(const MdnsAddressRecord& record) = 0;
    virtual void addPtrRecord(const MdnsPtrRecord& record) = 0;
    virtual void addSrvRecord(const MdnsSrvRecord& record) = 0;
    virtual void addTxtRecord(const MdnsTxtRecord& record) = 0;
    virtual void notifyQueries() = 0;
};

// Parses the packet and hands its records to the sink: PTR records first, so
// that the sink knows the instances before their SRV and TXT records and the
// hosts before their addresses, whatever order the responder chose. Ends with
// notifyQueries when the packet was read through without fault.
void handleMdnsPacket(MdnsRecordSink& sink, std::span<const uint8_t> packet, MdnsClock::time_point now,
                      uint32_t interfaceIndex);

} // namespace velto::mdns
