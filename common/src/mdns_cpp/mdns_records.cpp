/*
 * Turns a lifetime in seconds into absolute expiry and refresh points, compares the data of two
 * records apart from those times, and counts what a record adds to a byte budget.
 */
#include "mdns_records.hpp"

namespace velto::mdns {

MdnsRecord::MdnsRecord(uint32_t ttl, std::string name, MdnsClock::time_point now)
    : name(std::move(name))
{
    uint32_t c = ttl <= MAX_TTL ? ttl : MAX_TTL;
    expiry = now + std::chrono::seconds(c);
    // Shares of the capped lifetime, cut down to whole seconds: 50 gives refreshes after 35, 40,
    // 45 and 47 seconds, and a lifetime of 1 puts all four at now.
    const double factors[4] = {0.7, 0.8, 0.9, 0.95};
    for (size_t i = 0; i < refreshTimes.size(); i++) {
        refreshTimes[i] = now + std::chrono::seconds(static_cast<int32_t>(static_cast<double>(c) * factors[i]));
    }
}

bool MdnsAddressRecord::sameData(const MdnsAddressRecord& other) const
{
    // This has to come first, because to_v4() and to_v6() throw on an address of the other family.
    if (address.is_v4() != other.address.is_v4()) {
        return false;
    }
    if (address.is_v4()) {
        return address.to_v4() == other.address.to_v4();
    }
    // operator== of address_v6 compares the scope id too.
    return address.to_v6() == other.address.to_v6();
}

size_t recordSize(const MdnsAddressRecord& r)
{
    // IPv4 addresses count 16 bytes as well.
    return r.name.size() + 16;
}

size_t recordSize(const MdnsPtrRecord& r)
{
    return r.name.size() + r.target.size();
}

size_t recordSize(const MdnsSrvRecord& r)
{
    return r.name.size() + r.target.size() + 2;
}

size_t recordSize(const MdnsTxtRecord& r)
{
    size_t n = r.name.size();
    for (const auto& [key, value] : r.txtItems) {
        n += key.size() + value.size() + 1;
    }
    return n;
}

} // namespace velto::mdns
