/*
 * Turns a raw CoAP datagram into one line of readable text and logs it when trace logging is on.
 * The print function allocates a line buffer and passes it to the format function, which decodes
 * the datagram and appends the pieces through a small bounded writer. The writer remembers its
 * first overflow, so the pieces are added without checks and the flag is tested once at the end. A
 * line that does not fit is replaced by a fixed text, not logged in part.
 */
#include "vc_coap_packet_printer.h"

#include <coap/velto_coap_codec.h>
#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <stdarg.h>
#include <stdio.h>

// The lines are the CoAP server's own trace lines.
static const char* LOG_MODULE = "coap_server";

static const char* type_text(uint8_t type)
{
    switch (type) {
        case VELTO_COAP_TYPE_CONFIRMABLE: return "CON";
        case VELTO_COAP_TYPE_NON_CONFIRMABLE: return "NON";
        case VELTO_COAP_TYPE_ACKNOWLEDGMENT: return "ACK";
        case VELTO_COAP_TYPE_RESET: return "RST";
        default: return "UNKNOWN";
    }
}

// A null result makes the caller print the bare number. Options 23 and 27 have no entry, so a
// block option whose value cannot be read as an integer comes out as, for example, UNKNOWN(27).
static const char* option_name(uint16_t number)
{
    switch (number) {
        case 1: return "IF_MATCH";
        case 3: return "URI_HOST";
        case 4: return "ETAG";
        case 5: return "IF_NONE_MATCH";
        case 7: return "URI_PORT";
        case 8: return "LOCATION_PATH";
        case 11: return "URI_PATH";
        case 12: return "CONTENT_FORMAT";
        case 14: return "MAX_AGE";
        case 15: return "URI_QUERY";
        case 17: return "ACCEPT";
        case 20: return "LOCATION_QUERY";
        case 28: return "SIZE2";
        case 35: return "PROXY_URI";
        case 39: return "PROXY_SCHEME";
        case 60: return "OPTION_SIZE1";
        default: return nullptr;
    }
}

namespace {
// Appends to a fixed buffer and remembers whether everything fitted.
struct LineWriter {
    char* out;
    size_t size;
    size_t used;
    bool overflow;

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once a piece has failed to fit, later ones are dropped too, so a shorter one cannot land
        // behind a gap.
        if (overflow) {
            return;
        }
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(out + used, size - used, fmt, args);
        va_end(args);
        // vsnprintf returns the length the whole text needs without its NUL, so n equal to the
        // space left already means a cut: with 10 bytes left, 9 characters fit and 10 do not.
        // Because used moves only on success, it stays below size and the subtraction cannot wrap.
        if (n < 0 || (size_t)n >= size - used) {
            overflow = true;
            return;
        }
        used += (size_t)n;
    }
};
}  // namespace

bool vc_coap_packet_format(const char* prefix, const uint8_t* buffer, size_t bufferSize, char* out, size_t outSize)
{
    LineWriter w = {out, outSize, 0, false};
    // Written before anything is checked, so outSize must be at least 1.
    out[0] = '\0';
    struct velto_coap_message m;
    if (!velto_coap_decode_message(buffer, bufferSize, &m)) {
        w.add("%sInvalid packet", prefix);
        return !w.overflow;
    }
    w.add("%s", prefix);
    w.add("Type: %s, Code: ", type_text(m.type));
    // The top three bits are the class and the low five the detail: 0x45 gives class 2 and detail
    // 5, printed as 205.
    uint8_t code = (uint8_t)m.code;
    uint8_t cls = (uint8_t)(code >> 5);
    uint8_t detail = (uint8_t)(code & 0x1F);
    if (cls == 0) {
        static const char* methods[] = {"EMPTY", "GET", "POST", "PUT", "DELETE"};
        if (detail <= 4) {
            w.add("%s", methods[detail]);
        } else {
            w.add("UNKNOWN(%hhu)", code);
        }
    } else if (cls >= 2 && cls <= 5) {
        w.add("%hhu%02hhu", cls, detail);
    } else {
        w.add("UNKNOWN(%hhu)", code);
    }
    w.add(", MessageId: %d, Token: ", m.messageId);
    for (uint8_t i = 0; i < m.tokenLength; i++) {
        w.add("%02x", m.token[i]);
    }
    w.add(", Options:");
    struct velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, m.options, m.options + m.optionsLength);
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        int length = (int)(it.valueEnd - it.valueBegin);
        uint32_t value = 0;
        // Tried for every option, but only the port and block cases use the result. When it is
        // false they break to the generic form below, which shows just name and length.
        bool small = velto_coap_read_uint(it.valueBegin, it.valueEnd, 3, &value);
        switch (it.option) {
            // Option values carry no NUL, so the precision keeps the read inside the option. The
            // continue goes on to the next option, whereas a break leaves only the switch and
            // reaches the generic output.
            case 11: w.add(", Uri-Path: %.*s", length, (const char*)it.valueBegin); continue;
            case 3: w.add(", Uri-Host: %.*s", length, (const char*)it.valueBegin); continue;
            case 7:
                if (small) {
                    w.add(", Uri-Port: %u", value);
                    continue;
                }
                break;
            case 23:
            case 27:
                if (small) {
                    struct velto_coap_block block = velto_coap_block_decode(value);
                    w.add(", %s: %u/%hhu/%hu", it.option == 27 ? "Block1" : "Block2", block.num,
                          (uint8_t)(block.more ? 1 : 0), (uint16_t)velto_coap_block_size(block.szx));
                    continue;
                }
                break;
            default: break;
        }
        const char* name = option_name(it.option);
        if (name != nullptr) {
            w.add(", %s: OptionDataLength: %u", name, (unsigned)length);
        } else {
            w.add(", UNKNOWN(%hu): OptionDataLength: %u", it.option, (unsigned)length);
        }
    }
    w.add(", Payload Length: %d", (int)m.payloadLength);
    return !w.overflow;
}

void vc_coap_packet_print(const char* prefix, const uint8_t* buffer, size_t bufferSize)
{
    // Tested first, so that with trace off a packet costs neither the allocation nor the decoding.
    if (!vp_log_enabled(VP_LOG_SEVERITY_TRACE)) {
        return;
    }
    char* line = (char*)vp_calloc(1, 1024);
    if (line == nullptr) {
        return;
    }
    if (vc_coap_packet_format(prefix, buffer, bufferSize, line, 1024)) {
        // The line contains bytes from the packet, such as a path with a percent sign, so it must
        // be an argument and not the format string.
        VP_LOG_TRACE(LOG_MODULE, "%s", line);
    } else {
        VP_LOG_TRACE(LOG_MODULE, "Can not print coap packet");
    }
    vp_free(line);
}
