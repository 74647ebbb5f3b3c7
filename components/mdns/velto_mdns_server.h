#pragma once
// The mDNS answer builder and query matcher of the device: free of I/O, bytes
// in and bytes out.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// The published service. Every name part (instance name, subtype) is one DNS
// label, so at most 63 bytes.
struct velto_mdns_server_service {
    const char* instanceName;
    const char* const* subtypes;
    size_t subtypesCount;
    const char* const* txtKeys;
    const char* const* txtValues;
    size_t txtCount;
};

enum { VELTO_MDNS_SERVER_IPV4 = 0, VELTO_MDNS_SERVER_IPV6 = 1 };

struct velto_mdns_server_address {
    uint8_t type;
    uint8_t ip[16];
};

#define VELTO_MDNS_SERVER_TTL 120
#define VELTO_MDNS_SERVER_MAX_LABEL 63

// The answer to a query with the given id (0 for announcements and goodbyes);
// false, with nothing usable in the buffer, when it does not fit or breaks a
// limit of the DNS format.
bool velto_mdns_server_build_answer(const struct velto_mdns_server_service* service, uint16_t id, bool unicast,
                                    bool goodbye, const struct velto_mdns_server_address* addresses,
                                    size_t addressesCount, uint16_t port, uint8_t* buffer, size_t bufferSize,
                                    size_t* length);

// True when the datagram is a query with a question for one of the device's
// names; the query's id is written then. Never reads outside the datagram.
bool velto_mdns_server_match_query(const struct velto_mdns_server_service* service, const uint8_t* datagram,
                                   size_t length, uint16_t* id);
