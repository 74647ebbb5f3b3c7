/*
 * Builds the CBOR answers by hand and parses the flow request with the vu_cbor reader. The
 * encoders send every byte through put, which counts it whether or not it is stored, so the same
 * code measures a message and writes it. The decoder hands out a size only after the whole body
 * has been checked.
 */
#include "vm_udp_tunnel_messages.h"

#include "vm_udp_tunnel.h"

#include <udp_tunnel/vm_udp_tunnel_codec.h>
#include <util/vu_cbor.h>
#include <util/vu_ip.h>

#include <string.h>

namespace {

const size_t MAX_FLOW_REQUEST = 128;
// The request map is one level; what it holds may nest three more.
const uint8_t FLOW_REQUEST_VALUE_DEPTH = 3;

// put_head shifts the two major types into the top three bits of a head; the other three values
// are complete bytes that put_byte writes as they stand.
enum {
    MAJOR_UNSIGNED = 0,
    MAJOR_TEXT = 3,
    INDEFINITE_ARRAY = 0x9F,
    INDEFINITE_MAP = 0xBF,
    BREAK = 0xFF,
};

// Counts every byte; copies those that fit.
struct writer {
    uint8_t* buffer;
    size_t capacity;
    size_t size;
};

void put(struct writer* w, const void* data, size_t length)
{
    // Comparing size with capacity first keeps the subtraction from wrapping. A piece that does
    // not fit is left out whole and pushes size past capacity, so nothing after it is copied
    // either, and a result above capacity tells the caller that the message is incomplete.
    if (w->buffer != nullptr && w->size <= w->capacity && length <= w->capacity - w->size) {
        memcpy(w->buffer + w->size, data, length);
    }
    w->size += length;
}

void put_byte(struct writer* w, uint8_t byte)
{
    put(w, &byte, 1);
}

// Uses the shortest form of a CBOR head: a value below 24 sits in the first byte, a larger one
// follows in 1, 2, 4 or 8 bytes, highest first. Unsigned 500 becomes 0x19 0x01 0xF4; a text of
// five bytes starts with 0x65.
void put_head(struct writer* w, uint8_t major, uint64_t value)
{
    uint8_t head[9];
    size_t n;
    if (value < 24) {
        head[0] = (uint8_t)(major << 5 | value);
        n = 1;
    } else {
        int bytes = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFull ? 4 : 8;
        head[0] = (uint8_t)(major << 5 | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
        for (int i = 0; i < bytes; i++) {
            head[1 + i] = (uint8_t)(value >> (8 * (bytes - 1 - i)));
        }
        n = 1 + (size_t)bytes;
    }
    put(w, head, n);
}

void put_text(struct writer* w, const char* text)
{
    size_t length = strlen(text);
    put_head(w, MAJOR_TEXT, length);
    put(w, text, length);
}

void put_unsigned_entry(struct writer* w, const char* key, uint64_t value)
{
    put_text(w, key);
    put_head(w, MAJOR_UNSIGNED, value);
}

}  // namespace

size_t vm_udp_tunnel_encode_service_list(struct vm_udp_tunnels* module, uint8_t* buffer, size_t capacity)
{
    struct writer w = {buffer, capacity, 0};
    put_byte(&w, INDEFINITE_ARRAY);
    VU_LLIST_FOREACH(struct vm_udp_tunnel_service, service, &module->services) {
        put_text(&w, service->id);
    }
    put_byte(&w, BREAK);
    return w.size;
}

size_t vm_udp_tunnel_encode_service(struct vm_udp_tunnel_service* service, uint8_t* buffer, size_t capacity)
{
    struct writer w = {buffer, capacity, 0};
    put_byte(&w, INDEFINITE_MAP);
    put_text(&w, "Id");
    put_text(&w, service->id);
    put_text(&w, "Type");
    put_text(&w, service->type);
    put_text(&w, "Host");
    put_text(&w, vu_ip_to_string(&service->address));
    put_unsigned_entry(&w, "Port", service->port);
    put_text(&w, "Metadata");
    put_byte(&w, INDEFINITE_MAP);
    for (struct vu_llist_iterator it = vu_string_map_begin(&service->metadata); !vu_string_map_is_end(&it);
         vu_string_map_next(&it)) {
        put_text(&w, vu_string_map_key(&it));
        put_text(&w, vu_string_map_value(&it));
    }
    // Two open maps need two breaks: this one ends Metadata, the next the service itself.
    put_byte(&w, BREAK);
    put_byte(&w, BREAK);
    return w.size;
}

size_t vm_udp_tunnel_encode_flow_answer(uint64_t port, uint64_t maxDatagramSize, uint64_t idleTimeoutSeconds,
                                        uint8_t* buffer, size_t capacity)
{
    struct writer w = {buffer, capacity, 0};
    put_byte(&w, INDEFINITE_MAP);
    put_unsigned_entry(&w, "DatagramPort", port);
    put_unsigned_entry(&w, "MaxDatagramSize", maxDatagramSize);
    put_unsigned_entry(&w, "IdleTimeout", idleTimeoutSeconds);
    put_byte(&w, BREAK);
    return w.size;
}

// Writes requestedSize only on success. Unknown keys are skipped with whatever they hold, within
// the depth limit.
bool vm_udp_tunnel_decode_flow_request(const uint8_t* payload, size_t length, uint32_t* requestedSize)
{
    if (length > MAX_FLOW_REQUEST) {
        return false;
    }
    struct vu_cbor_reader reader;
    vu_cbor_reader_init(&reader, payload, length, FLOW_REQUEST_VALUE_DEPTH);
    struct vu_cbor_item head;
    struct vu_cbor_container map;
    if (!vu_cbor_read_item(&reader, &head) || (head.type != VU_CBOR_MAP && head.type != VU_CBOR_MAP_INDEF) ||
        !vu_cbor_enter(&head, &map)) {
        return false;
    }
    bool found = false;
    uint64_t size = 0;
    bool ok = true;
    while (vu_cbor_container_next(&reader, &map, &ok)) {
        struct vu_cbor_item key;
        struct vu_cbor_item value;
        // Keys and values each count as an item of the map.
        if (!vu_cbor_read_item(&reader, &key) || !vu_cbor_skip_rest(&reader, &key) ||
            !vu_cbor_container_next(&reader, &map, &ok) || !vu_cbor_read_item(&reader, &value)) {
            return false;
        }
        // If the key comes twice, the last value counts. A value of 70000 is accepted and capped
        // at the end, while one above 0xFFFFFFFF refuses the whole request.
        if (vu_cbor_text_equals(&key, "MaxDatagramSize")) {
            if (value.type != VU_CBOR_UINT || value.value > 0xFFFFFFFFull) {
                return false;
            }
            found = true;
            size = value.value;
        } else if (!vu_cbor_skip_rest(&reader, &value)) {
            return false;
        }
    }
    // The loop also ends on malformed input, which only ok tells apart from the map's real end.
    // Bytes left after the map refuse the request too.
    if (!ok || !found || !vu_cbor_at_end(&reader)) {
        return false;
    }
    *requestedSize = (uint32_t)(size < VM_UDP_TUNNEL_MAX_UDP_PAYLOAD ? size : VM_UDP_TUNNEL_MAX_UDP_PAYLOAD);
    return true;
}
