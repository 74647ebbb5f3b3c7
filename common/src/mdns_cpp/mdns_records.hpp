#pragma once
// The resource records that the DNS message parser makes and the record cache
// keeps, each with its lifetime and the points at which it is asked for again.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace velto::mdns {

using MdnsClock = std::chrono::steady_clock;

class MdnsRecord {
public:
    // Lifetimes longer than this are cut to it, so a record is asked for again
    // at least every 75 minutes.
    static constexpr uint32_t MAX_TTL = 4500;

    MdnsRecord(uint32_t ttl, std::string name, MdnsClock::time_point now);

    MdnsClock::time_point expiry;
    std::string name;
    std::array<MdnsClock::time_point, 4> refreshTimes;
    uint64_t nextRefresh = 0;
};

class MdnsAddressRecord : public MdnsRecord {
public:
    MdnsAddressRecord(uint32_t ttl, std::string name, boost::asio::ip::address address, MdnsClock::time_point now)
        : MdnsRecord(ttl, std::move(name), now), address(std::move(address))
    {
    }
    bool sameData(const MdnsAddressRecord& other) const;

    boost::asio::ip::address address;
};

class MdnsPtrRecord : public MdnsRecord {
public:
    MdnsPtrRecord(uint32_t ttl, std::string name, std::string target, MdnsClock::time_point now)
        : MdnsRecord(ttl, std::move(name), now), target(std::move(target))
    {
    }
    bool sameData(const MdnsPtrRecord& other) const { return target == other.target; }

    std::string target;
};

class MdnsSrvRecord : public MdnsRecord {
public:
    MdnsSrvRecord(uint32_t ttl, std::string name, std::string target, uint16_t port, MdnsClock::time_point now)
        : MdnsRecord(ttl, std::move(name), now), target(std::move(target)), port(port)
    {
    }
    bool sameData(const MdnsSrvRecord& other) const { return target == other.target && port == other.port; }

    std::string target;
    uint16_t port;
};

class MdnsTxtRecord : public MdnsRecord {
public:
    MdnsTxtRecord(uint32_t ttl, std::string name, std::map<std::string, std::string> txtItems,
                  MdnsClock::time_point now)
        : MdnsRecord(ttl, std::move(name), now), txtItems(std::move(txtItems))
    {
    }
    bool sameData(const MdnsTxtRecord& other) const { return txtItems == other.txtItems; }

    std::map<std::string, std::string> txtItems;
};

// Bytes a record takes in the cache's byte budget: its names and its data.
size_t recordSize(const MdnsAddressRecord& r);
size_t recordSize(const MdnsPtrRecord& r);
size_t recordSize(const MdnsSrvRecord& r);
size_t recordSize(const MdnsTxtRecord& r);

} // namespace velto::mdns
