/*
 * Reads and writes lists of UDP endpoints as CBOR and decides which endpoints are worth using. The
 * parser walks the array one map at a time and hands each usable endpoint to the visitor at once,
 * without collecting them. A malformed element ends the walk with false, while a well-formed
 * element with an unusable address or port is only passed over.
 */
#include "vc_endpoints_cbor.h"

#include <util/vu_cbor.h>
#include <util/vu_cbor_writer.h>

#include <string.h>

// An array of flat maps.
static const uint8_t CBOR_DEPTH_LIMIT = 4;

static bool ipv4_usable(const uint8_t* a)
{
    static const uint8_t zero[4] = {0, 0, 0, 0};
    static const uint8_t broadcast[4] = {255, 255, 255, 255};
    // The mask catches 224 to 239 in the first byte, the multicast range: 239 is 0xEF and gives
    // 0xE0, while 240 is 0xF0 and passes.
    return memcmp(a, zero, 4) != 0 && memcmp(a, broadcast, 4) != 0 && (a[0] & 0xF0) != 0xE0;
}

bool vc_endpoint_usable(const struct vp_udp_endpoint* ep)
{
    if (ep->port == 0) {
        return false;
    }
    const uint8_t* a = ep->ip.ip;
    if (ep->ip.type == VP_IPV4) {
        return ipv4_usable(a);
    }
    if (ep->ip.type != VP_IPV6) {
        return false;
    }
    // An IPv4 address in IPv6 form is judged as the IPv4 address it is.
    static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a, mappedPrefix, 12) == 0) {
        return ipv4_usable(a + 12);
    }
    static const uint8_t zero16[16] = {0};
    // A first byte of 0xFF marks IPv6 multicast. The loopback address ::1 passes, as only the last
    // of its bytes is set.
    return memcmp(a, zero16, 16) != 0 && a[0] != 0xFF;
}

// One map; *parsed is set when it named an endpoint.
static bool parse_map(struct vu_cbor_reader* reader, struct vp_udp_endpoint* ep, bool* parsed)
{
    struct vu_cbor_item head;
    struct vu_cbor_container map;
    if (!vu_cbor_read_item(reader, &head) || (head.type != VU_CBOR_MAP && head.type != VU_CBOR_MAP_INDEF) ||
        !vu_cbor_enter(&head, &map)) {
        return false;
    }
    bool haveIp = false;
    bool ipUsable = false;
    bool havePort = false;
    uint64_t port = 0;
    memset(ep, 0, sizeof(*ep));
    bool ok = true;
    while (vu_cbor_container_next(reader, &map, &ok)) {
        struct vu_cbor_item key;
        struct vu_cbor_item value;
        if (!vu_cbor_read_item(reader, &key)) {
            return false;
        }
        bool isIp = vu_cbor_text_equals(&key, "Ip");
        bool isPort = vu_cbor_text_equals(&key, "Port");
        // An unknown key may still have content to read; skipping it leaves the reader at the
        // value.
        if (!isIp && !isPort && !vu_cbor_skip_rest(reader, &key)) {
            return false;
        }
        // A map that ends after a key has no value for it and is malformed.
        if (!vu_cbor_container_next(reader, &map, &ok) || !vu_cbor_read_item(reader, &value)) {
            return false;
        }
        if (isIp) {
            size_t size = 0;
            if (!vu_cbor_is_bytes(&value) || !vu_cbor_string_size(reader, &value, &size)) {
                return false;
            }
            uint8_t bytes[16];
            // Checked before the copy, as the buffer holds 16 bytes. With another length ipUsable
            // is not set here, and the rest of the list is still read.
            if (size == 4 || size == 16) {
                size_t length = 0;
                if (!vu_cbor_string_copy(reader, &value, bytes, sizeof(bytes), &length)) {
                    return false;
                }
                ep->ip.type = size == 4 ? VP_IPV4 : VP_IPV6;
                memcpy(ep->ip.ip, bytes, size);
                ipUsable = true;
            } else if (!vu_cbor_skip_rest(reader, &value)) {
                return false;
            }
            haveIp = true;
        } else if (isPort) {
            // A port of another type fails the whole list; one out of range only drops its
            // element.
            if (value.type != VU_CBOR_UINT) {
                return false;
            }
            port = value.value;
            havePort = true;
        } else if (!vu_cbor_skip_rest(reader, &value)) {
            return false;
        }
    }
    if (!ok || !haveIp || !havePort) {
        return false;
    }
    // The cast keeps the low 16 bits, so 65616 would become port 80; the range check below
    // therefore looks at the full value.
    ep->port = (uint16_t)port;
    *parsed = ipUsable && port <= 0xFFFF && vc_endpoint_usable(ep);
    return true;
}

bool vc_endpoints_cbor_parse(const uint8_t* payload, size_t length, vc_endpoints_cbor_visitor visitor,
                             void* userData)
{
    struct vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, payload, length, CBOR_DEPTH_LIMIT);
    struct vu_cbor_item head;
    struct vu_cbor_container array;
    if (!vu_cbor_read_item(&reader, &head) || (head.type != VU_CBOR_ARRAY && head.type != VU_CBOR_ARRAY_INDEF) ||
        !vu_cbor_enter(&head, &array)) {
        return false;
    }
    bool ok = true;
    while (vu_cbor_container_next(&reader, &array, &ok)) {
        struct vp_udp_endpoint ep;
        bool parsed = false;
        if (!parse_map(&reader, &ep, &parsed)) {
            return false;
        }
        if (parsed) {
            visitor(&ep, userData);
        }
    }
    // The loop ends both at the end of the array and on a fault, and ok tells the two apart.
    return ok;
}

// The endpoint is not checked here: one with port 0 is written as it stands, and
// vc_endpoints_cbor_parse would skip it.
void vc_endpoints_cbor_write(struct vu_cbor_writer* writer, const struct vp_udp_endpoint* ep)
{
    vu_cbor_write_indef_map_start(writer);
    vu_cbor_write_text(writer, "Ip");
    vu_cbor_write_bytes(writer, ep->ip.ip, ep->ip.type == VP_IPV4 ? 4 : 16);
    vu_cbor_write_text(writer, "Port");
    vu_cbor_write_uint(writer, ep->port);
    vu_cbor_write_break(writer);
}
