// Stream packets: building, parsing and the packet trace.

#include "velto_stream.h"

#include "velto_stream_internal.h"

#include <cstring>

namespace {

// Builds outgoing stream packets into a caller's buffer, and checks and takes apart incoming ones.
// A packet is a 5-byte header, one flags byte and a 32-bit timestamp, followed by extensions that
// each carry a type, a length and a value. On the way out, the event picks a builder that checks
// the room first and then chains the writers, each returning the position after what it wrote. On
// the way in, the extension list is validated as a whole before a handler for the flags byte walks
// it and passes the fields to the engine. A builder's result of 0 means that no packet was made.
const size_t HEADER_SIZE = 5;
const size_t EXTENSION_HEADER_SIZE = 4;
// Four 32-bit fields: highest sequence received, window, timestamp echo and delay. The SACK pairs
// follow them directly.
const size_t ACK_FIXED_SIZE = 16;
const size_t SACK_PAIR_SIZE = 8;
// Room the builders insist on before writing an Ack, so that put_ack can offer space for at least
// two pairs. Pairs that are not needed leave the space to what follows.
const size_t ACK_MIN_PAIRS_ROOM = 2 * SACK_PAIR_SIZE;

struct extension {
    uint16_t type;
    uint16_t length;
    // Points into the packet itself, so it is valid only as long as the packet buffer is.
    const uint8_t* value;
};

// Walks an extension list that has already been checked to be well formed.
struct extension_reader {
    const uint8_t* packet;
    size_t size;
    // Offset of the next extension header from the start of the packet. It must not exceed size,
    // because the room left is computed as an unsigned size - position.
    size_t position;
};

// Returns false both at the end of the list and at a truncated extension; a caller that must tell
// them apart compares position with size. On false, neither the reader nor out has changed.
bool next_extension(struct extension_reader* reader, struct extension* out)
{
    if (reader->size - reader->position < EXTENSION_HEADER_SIZE) {
        return false;
    }
    const uint8_t* p = reader->packet + reader->position;
    uint16_t length = velto_stream_read_u16(p + 2);
    // Compares the length with what is left instead of adding it to the position, so the value
    // cannot reach past the packet. With size 20 and position 5, 11 bytes remain after the
    // extension header: a length of 11 passes, 12 fails.
    if (reader->size - reader->position - EXTENSION_HEADER_SIZE < length) {
        return false;
    }
    out->type = velto_stream_read_u16(p);
    out->length = length;
    out->value = p + EXTENSION_HEADER_SIZE;
    reader->position += EXTENSION_HEADER_SIZE + length;
    return true;
}

// The size must be at least HEADER_SIZE, or the first subtraction in next_extension would wrap
// around to a huge number.
struct extension_reader extensions_of(const uint8_t* packet, size_t size)
{
    return extension_reader{packet, size, HEADER_SIZE};
}

// The list is valid when the extensions end exactly at size. One extension with a 4-byte value
// moves the position from 5 to 13: a size of 13 is valid, while 15 leaves two stray bytes and
// fails. A bare header has an empty list, which is valid.
bool extension_list_is_valid(const uint8_t* packet, size_t size)
{
    struct extension_reader reader = extensions_of(packet, size);
    struct extension ext;
    while (reader.position < size) {
        if (!next_extension(&reader, &ext)) {
            return false;
        }
    }
    return true;
}

// A value that is too short reads as 0, which lets the trace print damaged extensions without
// reading beyond them. The packet handlers test the length themselves, because there a missing
// field must not pass for a zero.
uint32_t value_u32(const struct extension* ext, size_t offset)
{
    return ext->length >= offset + 4 ? velto_stream_read_u32(ext->value + offset) : 0;
}

uint16_t value_u16(const struct extension* ext, size_t offset)
{
    return ext->length >= offset + 2 ? velto_stream_read_u16(ext->value + offset) : 0;
}

// Received packets come here before they are validated, so the size, each extension and the Ack's
// fixed part are checked again. A failed build arrives with size 0 and is logged as an invalid
// packet.
void log_packet(struct velto_stream* stream, const char* label, const uint8_t* packet, size_t size)
{
    if (size < HEADER_SIZE) {
        VELTO_STREAM_TRACE(stream, "Invalid packet, packetSize %zu", size);
        return;
    }
    VELTO_STREAM_TRACE(stream, "%s, Packet type %s, size %zu, timestamp: %u", label,
                       velto_stream_flags_as_string(packet[0]), size, velto_stream_read_u32(packet + 1));
    struct extension_reader reader = extensions_of(packet, size);
    struct extension ext;
    while (reader.position < size) {
        if (!next_extension(&reader, &ext)) {
            VELTO_STREAM_TRACE(stream, "  Truncated extension in packet");
            return;
        }
        switch (ext.type) {
            case VELTO_STREAM_EXTENSION_SEGMENT_SIZES:
                VELTO_STREAM_TRACE(stream, "  Segment Sizes extension. MaxSendSegmentSize: %hu macRecvSegmentSize: %hu",
                                   value_u16(&ext, 0), value_u16(&ext, 2));
                break;
            case VELTO_STREAM_EXTENSION_ACK: {
                if (ext.length < ACK_FIXED_SIZE) {
                    VELTO_STREAM_TRACE(stream, "  Bad format of ACK packet");
                    return;
                }
                // Rounds down, so leftover bytes are not shown: a length of 36 prints two pairs.
                // The handler of received Acks refuses such a length.
                size_t pairs = (ext.length - ACK_FIXED_SIZE) / SACK_PAIR_SIZE;
                VELTO_STREAM_TRACE(stream,
                                   "  Ack Extension. MaxAcked: %u, windowSize: %u, timestampEcho %u, delay: %u, sack pairs: %zu",
                                   value_u32(&ext, 0), value_u32(&ext, 4), value_u32(&ext, 8), value_u32(&ext, 12), pairs);
                for (size_t i = 0; i < pairs; i++) {
                    VELTO_STREAM_TRACE(stream, "    Sack ackGap: %u, nackGap: %u",
                                       value_u32(&ext, ACK_FIXED_SIZE + 8 * i),
                                       value_u32(&ext, ACK_FIXED_SIZE + 8 * i + 4));
                }
                break;
            }
            case VELTO_STREAM_EXTENSION_DATA:
                // The first 4 bytes of the value are the sequence number and the rest is payload,
                // so a length of 104 is logged as 100 bytes of data.
                VELTO_STREAM_TRACE(stream, "  Data extension. Sequence number: %u, data length: %hu", value_u32(&ext, 0),
                                   static_cast<unsigned short>(ext.length >= 4 ? ext.length - 4 : 0));
                break;
            case VELTO_STREAM_EXTENSION_CONTENT_TYPE:
                VELTO_STREAM_TRACE(stream, "  Content Type extension. ContentType: %u", value_u32(&ext, 0));
                break;
            case VELTO_STREAM_EXTENSION_FIN:
                VELTO_STREAM_TRACE(stream, "  Fin extension. fin sequence: %u", value_u32(&ext, 0));
                break;
            case VELTO_STREAM_EXTENSION_EXTRA_DATA:
                VELTO_STREAM_TRACE(stream, "  Extra Data extension dataLength: %hu", ext.length);
                break;
            case VELTO_STREAM_EXTENSION_SYN:
                VELTO_STREAM_TRACE(stream, "  Syn sequence number: %u", value_u32(&ext, 0));
                break;
            case VELTO_STREAM_EXTENSION_NONCE: VELTO_STREAM_TRACE(stream, "  Nonce extension"); break;
            case VELTO_STREAM_EXTENSION_NONCE_RESPONSE: VELTO_STREAM_TRACE(stream, "  Nonce Response extension"); break;
            case VELTO_STREAM_EXTENSION_NONCE_CAPABILITY:
                VELTO_STREAM_TRACE(stream, "  Nonce Capability extension");
                break;
            default:
                VELTO_STREAM_TRACE(stream, "  Unknown extension type: %hu, length: %hu", ext.type, ext.length);
                break;
        }
    }
}

// Writers; the caller has checked the room.

uint8_t* put_header(uint8_t* out, uint8_t flags, uint32_t timestamp)
{
    out[0] = flags;
    velto_stream_write_u32(out + 1, timestamp);
    return out + HEADER_SIZE;
}

uint8_t* put_extension_header(uint8_t* out, uint16_t type, uint16_t length)
{
    velto_stream_write_u16(out, type);
    velto_stream_write_u16(out + 2, length);
    return out + EXTENSION_HEADER_SIZE;
}

uint8_t* put_u32_extension(uint8_t* out, uint16_t type, uint32_t value)
{
    out = put_extension_header(out, type, 4);
    velto_stream_write_u32(out, value);
    return out + 4;
}

uint8_t* put_segment_sizes(uint8_t* out, struct velto_stream* stream)
{
    out = put_extension_header(out, VELTO_STREAM_EXTENSION_SEGMENT_SIZES, 4);
    velto_stream_write_u16(out, stream->maxSendSegmentSize);
    velto_stream_write_u16(out + 2, stream->maxRecvSegmentSize);
    return out + 4;
}

uint8_t* put_nonce_extension(uint8_t* out, uint16_t type, const uint8_t* nonce)
{
    out = put_extension_header(out, type, VELTO_STREAM_NONCE_SIZE);
    memcpy(out, nonce, VELTO_STREAM_NONCE_SIZE);
    return out + VELTO_STREAM_NONCE_SIZE;
}

// The Ack extension; room is what is left from out on, reserve what later
// fixed parts of the packet still need.
uint8_t* put_ack(uint8_t* out, size_t room, size_t reserve, struct velto_stream* stream)
{
    // The value is written first and its header last, because the length is known only after the
    // pairs have been built.
    uint8_t* value = out + EXTENSION_HEADER_SIZE;
    velto_stream_write_u32(value, stream->recvMax);
    velto_stream_write_u32(value + 4, static_cast<uint32_t>(velto_stream_advertised_window(stream)));
    velto_stream_write_u32(value + 8, stream->timestampEcho);
    velto_stream_write_u32(value + 12, 0);
    // Unsigned arithmetic that would wrap if the room were too small; the size checks in
    // build_syn_ack and build_ack prevent that. For a SYN|ACK without nonce in a 57-byte buffer,
    // room is 52 and reserve 16, which leaves 52 - 4 - 16 - 16 = 16 bytes, or two pairs.
    size_t pairRoom = room - EXTENSION_HEADER_SIZE - ACK_FIXED_SIZE - reserve;
    size_t maxPairs = pairRoom / SACK_PAIR_SIZE;
    if (maxPairs > VELTO_STREAM_MAX_SACK_PAIRS) {
        maxPairs = VELTO_STREAM_MAX_SACK_PAIRS;
    }
    // Returns the number of pairs actually written, which may be below maxPairs; only that many
    // count towards the length.
    size_t pairs = velto_stream_build_sack_pairs(stream, value + ACK_FIXED_SIZE, maxPairs);
    size_t length = ACK_FIXED_SIZE + SACK_PAIR_SIZE * pairs;
    put_extension_header(out, VELTO_STREAM_EXTENSION_ACK, static_cast<uint16_t>(length));
    return value + length;
}

size_t build_syn(struct velto_stream* stream, uint8_t* buffer, size_t size)
{
    // The timestamp is a per-stream packet counter, not a clock reading. It is taken before the
    // size check, so an attempt that fails for lack of room uses up a number too.
    uint32_t timestamp = stream->packetCounter++;
    // Three extensions with 4-byte values make 5 + 3 * 8 = 29 bytes. The nonce capability has no
    // value and adds just its 4-byte header, for 33.
    size_t needed = HEADER_SIZE + 3 * (EXTENSION_HEADER_SIZE + 4) + (stream->noNonce ? 0 : EXTENSION_HEADER_SIZE);
    if (size < needed) {
        return 0;
    }
    uint8_t* p = put_header(buffer, VELTO_STREAM_FLAG_SYN, timestamp);
    p = put_u32_extension(p, VELTO_STREAM_EXTENSION_SYN, stream->startSequenceNumber);
    p = put_segment_sizes(p, stream);
    p = put_u32_extension(p, VELTO_STREAM_EXTENSION_CONTENT_TYPE, stream->contentType);
    if (!stream->noNonce) {
        p = put_extension_header(p, VELTO_STREAM_EXTENSION_NONCE_CAPABILITY, 0);
    }
    return static_cast<size_t>(p - buffer);
}

size_t build_syn_ack(struct velto_stream* stream, uint8_t* buffer, size_t size)
{
    uint32_t timestamp = stream->packetCounter++;
    // Everything that follows the Ack. It is passed to put_ack as the reserve, so that a long run
    // of SACK pairs cannot take the space of the SYN, segment size and nonce extensions. A change
    // to what is written after the Ack must be made here as well.
    size_t tail = 2 * (EXTENSION_HEADER_SIZE + 4) + (stream->noNonce ? 0 : EXTENSION_HEADER_SIZE + VELTO_STREAM_NONCE_SIZE);
    size_t needed = HEADER_SIZE + EXTENSION_HEADER_SIZE + ACK_FIXED_SIZE + ACK_MIN_PAIRS_ROOM + tail;
    if (size < needed) {
        return 0;
    }
    uint8_t* p = put_header(buffer, VELTO_STREAM_FLAG_SYN_ACK, timestamp);
    p = put_ack(p, size - HEADER_SIZE, tail, stream);
    p = put_u32_extension(p, VELTO_STREAM_EXTENSION_SYN, stream->startSequenceNumber);
    p = put_segment_sizes(p, stream);
    if (!stream->noNonce) {
        p = put_nonce_extension(p, VELTO_STREAM_EXTENSION_NONCE, stream->nonce);
    }
    return static_cast<size_t>(p - buffer);
}

// Serves ET_ACK and ET_DATA alike: the packet starts with an acknowledgment, and the segments that
// fit go into the space behind it.
size_t build_ack(struct velto_stream* stream, uint8_t* buffer, size_t size, uint32_t now)
{
    uint32_t timestamp = stream->packetCounter++;
    size_t needed = HEADER_SIZE + EXTENSION_HEADER_SIZE + ACK_FIXED_SIZE + ACK_MIN_PAIRS_ROOM;
    if (stream->nonceResponseOwed) {
        needed += EXTENSION_HEADER_SIZE + VELTO_STREAM_NONCE_SIZE;
    }
    if (size < needed) {
        return 0;
    }
    uint8_t* p = put_header(buffer, VELTO_STREAM_FLAG_ACK, timestamp);
    if (stream->nonceResponseOwed) {
        p = put_nonce_extension(p, VELTO_STREAM_EXTENSION_NONCE_RESPONSE, stream->nonce);
    }
    p = put_ack(p, size - static_cast<size_t>(p - buffer), 0, stream);
    // Cleared only after the response has been written. A return for lack of room above leaves it
    // owed, so the next attempt includes it again.
    stream->nonceResponseOwed = 0;
    size_t used = static_cast<size_t>(p - buffer);
    // Gets exactly the space that is left and returns the number of bytes it added, along with the
    // timestamp of the packet that carries the segments.
    used += velto_stream_fill_segments(stream, p, size - used, timestamp, now);
    return used;
}

// Handlers of received packets.

void apply_ack_extensions(struct velto_stream* stream, const uint8_t* packet, size_t size, uint32_t timestamp,
                          uint32_t now)
{
    struct extension_reader reader = extensions_of(packet, size);
    struct extension ext;
    // The list was validated on arrival, so false can only mean the end here.
    while (next_extension(&reader, &ext)) {
        if (ext.type != VELTO_STREAM_EXTENSION_ACK) {
            continue;
        }
        // The first test also guards the second, whose unsigned subtraction would wrap for a short
        // value. A length of 32 gives two pairs; 28 leaves 12 bytes, which is no whole number of
        // pairs. Only the bad extension is skipped, and the rest of the packet is still processed.
        if (ext.length < ACK_FIXED_SIZE || (ext.length - ACK_FIXED_SIZE) % SACK_PAIR_SIZE != 0) {
            VELTO_STREAM_ERROR(stream, "invalid ack extension length. %hu is not 16 + 8*n", ext.length);
            continue;
        }
        struct velto_stream_ack_info ack;
        ack.maxAcked = velto_stream_read_u32(ext.value);
        ack.windowSize = velto_stream_read_u32(ext.value + 4);
        ack.timestampEcho = velto_stream_read_u32(ext.value + 8);
        ack.delay = velto_stream_read_u32(ext.value + 12);
        // Not copied: the pairs are read from the packet buffer, still in wire format.
        ack.sackPairs = ext.value + ACK_FIXED_SIZE;
        ack.sackPairCount = (ext.length - ACK_FIXED_SIZE) / SACK_PAIR_SIZE;
        velto_stream_apply_ack(stream, &ack, timestamp, now);
    }
}

// The handshake fields of a SYN or a SYN|ACK. Both kinds are read alike; each
// handler looks only at the fields its kind carries.
struct syn_fields {
    struct velto_stream_syn_info info;
    bool hasSizes;
    bool hasSyn;
    // Set when a nonce extension was present but too short, which hasNonce alone could not tell
    // from a missing one.
    bool badNonce;
};

void read_syn_fields(const uint8_t* packet, size_t size, struct syn_fields* out)
{
    memset(out, 0, sizeof(*out));
    out->info.peerMaxSendSegmentSize = VELTO_STREAM_DEFAULT_SEGMENT_SIZE;
    out->info.peerMaxRecvSegmentSize = VELTO_STREAM_DEFAULT_SEGMENT_SIZE;
    struct extension_reader reader = extensions_of(packet, size);
    struct extension ext;
    while (next_extension(&reader, &ext)) {
        switch (ext.type) {
            case VELTO_STREAM_EXTENSION_CONTENT_TYPE:
                if (ext.length >= 4) {
                    out->info.contentType = velto_stream_read_u32(ext.value);
                }
                break;
            case VELTO_STREAM_EXTENSION_SEGMENT_SIZES:
                if (ext.length >= 4) {
                    out->info.peerMaxSendSegmentSize = velto_stream_read_u16(ext.value);
                    out->info.peerMaxRecvSegmentSize = velto_stream_read_u16(ext.value + 2);
                    out->hasSizes = true;
                }
                break;
            case VELTO_STREAM_EXTENSION_SYN:
                if (ext.length >= 4) {
                    out->info.peerStartSequenceNumber = velto_stream_read_u32(ext.value);
                    out->hasSyn = true;
                }
                break;
            case VELTO_STREAM_EXTENSION_NONCE_CAPABILITY: out->info.nonceCapability = true; break;
            case VELTO_STREAM_EXTENSION_NONCE:
                if (ext.length >= VELTO_STREAM_NONCE_SIZE) {
                    memcpy(out->info.nonce, ext.value, VELTO_STREAM_NONCE_SIZE);
                    out->info.hasNonce = true;
                } else {
                    out->badNonce = true;
                }
                break;
            default: break;
        }
    }
}

void handle_syn(struct velto_stream* stream, const uint8_t* packet, size_t size, uint32_t timestamp)
{
    struct syn_fields syn;
    read_syn_fields(packet, size, &syn);
    // The sequence number is the one field a SYN cannot do without. Missing segment sizes keep
    // their defaults, unlike in a SYN|ACK, where they are required.
    if (!syn.hasSyn) {
        VELTO_STREAM_ERROR(stream, "invalid syn packet");
        return;
    }
    velto_stream_handshake_syn(stream, &syn.info, timestamp);
}

void handle_syn_ack(struct velto_stream* stream, const uint8_t* packet, size_t size, uint32_t timestamp, uint32_t now)
{
    if (stream->isResponder) {
        VELTO_STREAM_ERROR(stream, "syn|ack received by a responder, dropping packet");
        return;
    }
    struct syn_fields synAck;
    read_syn_fields(packet, size, &synAck);
    if (!synAck.hasSizes || !synAck.hasSyn || synAck.badNonce) {
        VELTO_STREAM_ERROR(stream, "invalid syn|ack packet");
        return;
    }
    // After SYN_SENT, a SYN|ACK is taken only if it belongs to the handshake already made: it must
    // repeat the stream's nonce, or carry none if the stream works without nonces. Testing
    // hasNonce first keeps the zeroed field of a packet without nonce out of the comparison.
    if (stream->state != VELTO_STREAM_STATE_SYN_SENT) {
        bool matches = stream->noNonce ? !synAck.info.hasNonce
                                       : synAck.info.hasNonce &&
                                             memcmp(synAck.info.nonce, stream->nonce, VELTO_STREAM_NONCE_SIZE) == 0;
        if (!matches) {
            VELTO_STREAM_ERROR(stream, "syn|ack does not match the handshake, dropping packet");
            return;
        }
    }
    // The handshake fields go in before the Ack extension of the same packet, so the
    // acknowledgment is applied to a stream that already knows its peer's values.
    velto_stream_handshake_syn_ack(stream, &synAck.info, timestamp, now);
    apply_ack_extensions(stream, packet, size, timestamp, now);
}

void handle_ack(struct velto_stream* stream, const uint8_t* packet, size_t size, uint32_t timestamp, uint32_t now)
{
    struct extension_reader reader;
    struct extension ext;
    // Until a nonce is verified, a stream that uses nonces accepts only an ACK that repeats it.
    // The whole list is searched before anything is applied, so the response may stand anywhere in
    // it. Without a match the packet is dropped with no effect on acknowledgments or data. Once
    // verified, later ACKs need no response.
    if (!stream->noNonce && !stream->nonceVerified) {
        reader = extensions_of(packet, size);
        while (next_extension(&reader, &ext)) {
            if (ext.type == VELTO_STREAM_EXTENSION_NONCE_RESPONSE && ext.length >= VELTO_STREAM_NONCE_SIZE &&
                memcmp(ext.value, stream->nonce, VELTO_STREAM_NONCE_SIZE) == 0) {
                stream->nonceVerified = 1;
            }
        }
        if (!stream->nonceVerified) {
            return;
        }
    }
    apply_ack_extensions(stream, packet, size, timestamp, now);
    // A second pass, so that acknowledgments take effect before data and FIN wherever they stand
    // in the packet. Data and FIN are then handled in list order.
    reader = extensions_of(packet, size);
    while (next_extension(&reader, &ext)) {
        if (ext.type == VELTO_STREAM_EXTENSION_DATA && ext.length >= 4) {
            velto_stream_handle_data(stream, velto_stream_read_u32(ext.value), ext.value + 4,
                                     static_cast<size_t>(ext.length - 4), now);
        } else if (ext.type == VELTO_STREAM_EXTENSION_FIN && ext.length >= 4) {
            velto_stream_handle_fin(stream, velto_stream_read_u32(ext.value), now);
        }
    }
}

} // namespace

// Needs no stream: the packet is a bare header with timestamp 0 and takes no number from a packet
// counter.
size_t velto_stream_create_rst_packet(uint8_t* buffer, size_t bufferSize)
{
    if (bufferSize < HEADER_SIZE) {
        return 0;
    }
    put_header(buffer, VELTO_STREAM_FLAG_RST, 0);
    return HEADER_SIZE;
}

// Returns the packet's length, or 0 if the buffer is too small or the event has no packet.
// velto_stream_next_action goes idle on 0 and leaves the event unhandled.
size_t velto_stream_create_packet(struct velto_stream* stream, uint32_t now, uint8_t* buffer, size_t bufferSize,
                                  enum velto_stream_next_event_type event)
{
    size_t size = 0;
    switch (event) {
        case ET_ACK:
        case ET_DATA: size = build_ack(stream, buffer, bufferSize, now); break;
        case ET_SYN: size = build_syn(stream, buffer, bufferSize); break;
        case ET_SYN_ACK: size = build_syn_ack(stream, buffer, bufferSize); break;
        case ET_RST: size = velto_stream_create_rst_packet(buffer, bufferSize); break;
        default: break;
    }
    if (velto_stream_tracing(stream)) {
        log_packet(stream, "Created Packet", buffer, size);
    }
    return size;
}

void velto_stream_handle_packet(struct velto_stream* stream, uint32_t now, const uint8_t* packet, size_t packetSize)
{
    // Traced before any check, so that dropped packets show up in the log too.
    if (velto_stream_tracing(stream)) {
        log_packet(stream, "Handling Packet", packet, packetSize);
    }
    if (packetSize < HEADER_SIZE) {
        return;
    }
    // Must come after the size check, since the walk starts behind the header. Checking the whole
    // list up front means that a packet damaged near its end is dropped before its first
    // extensions have changed the stream.
    if (!extension_list_is_valid(packet, packetSize)) {
        VELTO_STREAM_ERROR(stream, "malformed extension list, dropping packet");
        return;
    }
    uint32_t timestamp = velto_stream_read_u32(packet + 1);
    // Keeps the newest timestamp seen, which put_ack sends back to the peer. If 9 arrives and then
    // a delayed 8, the echo stays at 9.
    if (velto_stream_seq_after(timestamp, stream->timestampEcho)) {
        stream->timestampEcho = timestamp;
    }
    // Matches the whole flags byte; a value without a case is ignored.
    switch (packet[0]) {
        case VELTO_STREAM_FLAG_SYN: handle_syn(stream, packet, packetSize, timestamp); break;
        case VELTO_STREAM_FLAG_SYN_ACK: handle_syn_ack(stream, packet, packetSize, timestamp, now); break;
        case VELTO_STREAM_FLAG_ACK: handle_ack(stream, packet, packetSize, timestamp, now); break;
        case VELTO_STREAM_FLAG_RST: velto_stream_handle_rst(stream); break;
        default: break;
    }
}
