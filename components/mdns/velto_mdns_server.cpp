/*
 * Builds one complete DNS answer for the device's service and recognises queries that ask for one
 * of its names. The builder appends records to a bounded writer, and later records refer to names
 * already written through compression pointers, so the order of the records matters. A record is
 * opened by put_record_head, filled, and closed by end_record, which puts in its length. The
 * matcher walks the questions of a datagram, compares each name with those the answer covers and
 * skips to the next.
 */
#include "velto_mdns_server.h"

#include <string.h>

namespace {

const uint16_t TYPE_A = 1;
const uint16_t TYPE_PTR = 12;
const uint16_t TYPE_TXT = 16;
const uint16_t TYPE_AAAA = 28;
const uint16_t TYPE_SRV = 33;
const uint16_t CLASS_IN = 0x0001;
// Class IN with the top bit set, which in multicast DNS tells receivers to replace what they have
// cached for that name and type.
const uint16_t CLASS_FLUSH = 0x8001;
const int MAX_POINTER_JUMPS = 32;

// Offsets of the fixed names in every answer.
const uint16_t OFFSET_SERVICE = 12;                // _velto._udp.local
// Each step is a length byte plus the label: 1 + 6 for _velto and 1 + 4 for _udp give 19 and 24
// after the 12-byte header. A change to the first name written must change these too.
const uint16_t OFFSET_UDP = OFFSET_SERVICE + 7;    // _udp.local
const uint16_t OFFSET_LOCAL = OFFSET_UDP + 5;      // local

// Once failed is set, the put functions write nothing more, so the builder can append without
// checking each call and test the flag later.
struct writer {
    uint8_t* buffer;
    size_t size;
    size_t position;
    bool failed;
};

void put_u8(struct writer* w, uint8_t value)
{
    if (w->failed || w->position + 1 > w->size) {
        w->failed = true;
        return;
    }
    w->buffer[w->position++] = value;
}

void put_u16(struct writer* w, uint16_t value)
{
    put_u8(w, (uint8_t)(value >> 8));
    put_u8(w, (uint8_t)value);
}

void put_u32(struct writer* w, uint32_t value)
{
    put_u16(w, (uint16_t)(value >> 16));
    put_u16(w, (uint16_t)value);
}

void put_bytes(struct writer* w, const void* bytes, size_t count)
{
    if (w->failed || w->position + count > w->size) {
        w->failed = true;
        return;
    }
    memcpy(w->buffer + w->position, bytes, count);
    w->position += count;
}

void put_label(struct writer* w, const char* label)
{
    size_t length = strlen(label);
    // A length of 0 would read as the end of the name, and one above 63 would run into the bits
    // that mark a pointer.
    if (length == 0 || length > VELTO_MDNS_SERVER_MAX_LABEL) {
        w->failed = true;
        return;
    }
    put_u8(w, (uint8_t)length);
    put_bytes(w, label, length);
}

void put_pointer(struct writer* w, uint16_t offset)
{
    // Offset 12 becomes 0xC0 0x0C. An offset of 0x4000 or more would spill into the marker bits,
    // so the builder passes the offsets it computes through pointable first.
    put_u16(w, (uint16_t)(0xC000 | offset));
}

// Type, class, TTL and a placeholder length; returns where the length goes.
size_t put_record_head(struct writer* w, uint16_t type, uint16_t cls, uint32_t ttl)
{
    put_u16(w, type);
    put_u16(w, cls);
    put_u32(w, ttl);
    size_t at = w->position;
    put_u16(w, 0);
    return at;
}

void end_record(struct writer* w, size_t lengthAt)
{
    if (w->failed) {
        return;
    }
    // The 2 bytes of the length field itself do not count: an IPv4 address record gives 4.
    size_t length = w->position - lengthAt - 2;
    if (length > 0xFFFF) {
        w->failed = true;
        return;
    }
    w->buffer[lengthAt] = (uint8_t)(length >> 8);
    w->buffer[lengthAt + 1] = (uint8_t)length;
}

// A compression pointer must fit in 14 bits.
bool pointable(const struct writer* w, size_t offset)
{
    return !w->failed && offset < 0x4000;
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// Compares the name at `offset` with the labels, following backward pointers.
// Succeeds once all labels matched, whatever follows.
bool name_matches(const uint8_t* d, size_t length, size_t offset, const char* const* labels, size_t labelsCount)
{
    size_t position = offset;
    int jumps = 0;
    for (size_t i = 0; i < labelsCount;) {
        if (position >= length) {
            return false;
        }
        uint8_t byte = d[position];
        if (byte >= 0xC0) {
            if (position + 1 >= length || ++jumps > MAX_POINTER_JUMPS) {
                return false;
            }
            size_t target = ((size_t)(byte & 0x3F) << 8) | d[position + 1];
            // A pointer must lead to an earlier byte, so one that points at itself ends here; the
            // jump count bounds long chains of them.
            if (target >= position) {
                return false;
            }
            position = target;
            continue;
        }
        if (byte == 0 || byte > VELTO_MDNS_SERVER_MAX_LABEL) {
            return false;
        }
        size_t expected = strlen(labels[i]);
        // The label length and the remaining bytes are tested before the loop, so it reads inside
        // both the datagram and the expected label.
        if (byte != expected || position + 1 + byte > length) {
            return false;
        }
        for (size_t k = 0; k < expected; k++) {
            if (lower((char)d[position + 1 + k]) != lower(labels[i][k])) {
                return false;
            }
        }
        position += 1 + byte;
        i++;
    }
    return true;
}

// Moves past the question at `offset`; false when it cannot be read.
bool skip_question(const uint8_t* d, size_t length, size_t* offset)
{
    size_t position = *offset;
    while (true) {
        if (position >= length) {
            return false;
        }
        uint8_t byte = d[position];
        if (byte == 0) {
            position += 1;
            break;
        }
        // A pointer ends the name where it stands; its target is not needed to find the next
        // question.
        if (byte >= 0xC0) {
            position += 2;
            break;
        }
        if (byte > VELTO_MDNS_SERVER_MAX_LABEL) {
            return false;
        }
        position += 1 + byte;
    }
    // Type and class, 2 bytes each. The test below also catches a pointer or label that ran past
    // the end; a question that ends exactly at the length is complete.
    position += 4;
    if (position > length) {
        return false;
    }
    *offset = position;
    return true;
}

// Only names are compared, so a question for an SRV or address record matches as well as one for
// PTR, whatever its class.
bool question_matches(const struct velto_mdns_server_service* s, const uint8_t* d, size_t length, size_t offset)
{
    const char* service[] = {"_velto", "_udp", "local"};
    const char* instance[] = {s->instanceName, "_velto", "_udp", "local"};
    const char* host[] = {s->instanceName, "local"};
    const char* services[] = {"_services", "_dns-sd", "_udp", "local"};
    if (name_matches(d, length, offset, service, 3) || name_matches(d, length, offset, instance, 4) ||
        name_matches(d, length, offset, host, 2) || name_matches(d, length, offset, services, 4)) {
        return true;
    }
    for (size_t i = 0; i < s->subtypesCount; i++) {
        const char* subtype[] = {s->subtypes[i], "_sub", "_velto", "_udp", "local"};
        if (name_matches(d, length, offset, subtype, 5)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool velto_mdns_server_build_answer(const struct velto_mdns_server_service* s, uint16_t id, bool unicast, bool goodbye,
                                    const struct velto_mdns_server_address* addresses, size_t addressesCount,
                                    uint16_t port, uint8_t* buffer, size_t bufferSize, size_t* length)
{
    if (s == NULL || s->instanceName == NULL || strlen(s->instanceName) >= 256) {
        return false;
    }
    // The 4 are the service PTR, the _services PTR, SRV and TXT. The count goes into the header
    // before the records, so a record added or removed below must change it: two subtypes and two
    // addresses give 8.
    size_t answers = 4 + s->subtypesCount + addressesCount;
    if (answers > 0xFFFF) {
        return false;
    }
    uint32_t ttl = goodbye ? 0 : VELTO_MDNS_SERVER_TTL;
    uint16_t flush = unicast ? CLASS_IN : CLASS_FLUSH;
    struct writer w = {buffer, bufferSize, 0, false};

    put_u16(&w, id);
    put_u16(&w, 0x8400);
    put_u16(&w, 0);
    put_u16(&w, (uint16_t)answers);
    put_u16(&w, 0);
    put_u16(&w, 0);

    // _velto._udp.local PTR <instance>._velto._udp.local
    put_label(&w, "_velto");
    put_label(&w, "_udp");
    put_label(&w, "local");
    put_u8(&w, 0);
    size_t at = put_record_head(&w, TYPE_PTR, CLASS_IN, ttl);
    // The full instance name is written once, inside this record's data; the subtype, SRV and TXT
    // records point back to it.
    size_t instanceOffset = w.position;
    put_label(&w, s->instanceName);
    put_pointer(&w, OFFSET_SERVICE);
    end_record(&w, at);
    if (!pointable(&w, instanceOffset)) {
        return false;
    }

    size_t subOffset = 0;
    for (size_t i = 0; i < s->subtypesCount; i++) {
        put_label(&w, s->subtypes[i]);
        if (i == 0) {
            // Only the first subtype writes _sub and the pointer to the service; later ones point
            // here.
            subOffset = w.position;
            put_label(&w, "_sub");
            put_pointer(&w, OFFSET_SERVICE);
            if (!pointable(&w, subOffset)) {
                return false;
            }
        } else {
            put_pointer(&w, (uint16_t)subOffset);
        }
        at = put_record_head(&w, TYPE_PTR, CLASS_IN, ttl);
        put_pointer(&w, (uint16_t)instanceOffset);
        end_record(&w, at);
    }

    put_label(&w, "_services");
    put_label(&w, "_dns-sd");
    put_pointer(&w, OFFSET_UDP);
    at = put_record_head(&w, TYPE_PTR, CLASS_IN, ttl);
    put_pointer(&w, OFFSET_SERVICE);
    end_record(&w, at);

    put_pointer(&w, (uint16_t)instanceOffset);
    at = put_record_head(&w, TYPE_SRV, flush, ttl);
    put_u16(&w, 0);
    put_u16(&w, 0);
    put_u16(&w, port);
    // Priority, weight and port come first in the data; the host name starts here, and the address
    // records below point to it as their owner.
    size_t hostOffset = w.position;
    put_label(&w, s->instanceName);
    put_pointer(&w, OFFSET_LOCAL);
    end_record(&w, at);
    if (!pointable(&w, hostOffset)) {
        return false;
    }

    put_pointer(&w, (uint16_t)instanceOffset);
    at = put_record_head(&w, TYPE_TXT, flush, ttl);
    for (size_t i = 0; i < s->txtCount; i++) {
        size_t keyLength = strlen(s->txtKeys[i]);
        size_t valueLength = strlen(s->txtValues[i]);
        // A single length byte precedes the pair, so 255 is its ceiling: productid=pr-1 counts 9 +
        // 1 + 4 = 14.
        if (keyLength + 1 + valueLength > 255) {
            return false;
        }
        put_u8(&w, (uint8_t)(keyLength + 1 + valueLength));
        put_bytes(&w, s->txtKeys[i], keyLength);
        put_u8(&w, '=');
        put_bytes(&w, s->txtValues[i], valueLength);
    }
    end_record(&w, at);

    for (size_t i = 0; i < addressesCount; i++) {
        const struct velto_mdns_server_address* a = &addresses[i];
        if (a->type != VELTO_MDNS_SERVER_IPV4 && a->type != VELTO_MDNS_SERVER_IPV6) {
            return false;
        }
        put_pointer(&w, (uint16_t)hostOffset);
        at = put_record_head(&w, a->type == VELTO_MDNS_SERVER_IPV4 ? TYPE_A : TYPE_AAAA, flush, ttl);
        put_bytes(&w, a->ip, a->type == VELTO_MDNS_SERVER_IPV4 ? 4 : 16);
        end_record(&w, at);
    }
    // Catches a failed write that no earlier check met; *length stays untouched, and the buffer
    // may hold part of an answer.
    if (w.failed) {
        return false;
    }
    *length = w.position;
    return true;
}

bool velto_mdns_server_match_query(const struct velto_mdns_server_service* s, const uint8_t* d, size_t length,
                                   uint16_t* id)
{
    // The top bit of the third byte marks a response, so answers, the device's own included, are
    // not taken for queries.
    if (s == NULL || s->instanceName == NULL || d == NULL || length < 12 || (d[2] & 0x80) != 0) {
        return false;
    }
    uint16_t questions = (uint16_t)((d[4] << 8) | d[5]);
    if (questions == 0) {
        return false;
    }
    size_t offset = 12;
    for (uint16_t q = 0; q < questions; q++) {
        if (question_matches(s, d, length, offset)) {
            *id = (uint16_t)((d[0] << 8) | d[1]);
            return true;
        }
        // The next question can be found only by reading this one to its end, so an unreadable
        // question ends the search even if more are claimed.
        if (!skip_question(d, length, &offset)) {
            return false;
        }
    }
    return false;
}
