/*
 * Converts addresses between text, IPv4 and IPv4-mapped IPv6. An IPv4 address takes the first 4
 * bytes of the ip array, and its mapped form takes the last 4 of 16 behind a fixed prefix. The two
 * conversions do not check their input, so callers test the type, or call vu_ip_is_v4_mapped,
 * beforehand.
 */
#include "vu_ip.h"

#include <stdio.h>
#include <string.h>

bool vu_ipv4_parse(const char* text, struct vp_ip_address* out)
{
    uint8_t bytes[4];
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // Refusing a fourth digit keeps value at 999 or less, so it cannot overflow. Leading
            // zeros are accepted and read as decimal: 010 is 10.
            if (digits == 3) {
                return false;
            }
            value = value * 10 + (unsigned)(*p - '0');
            digits++;
            p++;
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        bytes[part] = (uint8_t)value;
        if (part < 3) {
            if (*p != '.') {
                return false;
            }
            p++;
        }
    }
    if (*p != '\0') {
        return false;
    }
    // The result is written only once the whole text has passed, so a failed parse leaves out
    // untouched.
    memset(out, 0, sizeof(*out));
    out->type = VP_IPV4;
    memcpy(out->ip, bytes, 4);
    return true;
}

const char* vu_ip_to_string(const struct vp_ip_address* address)
{
    // The longest text is IPv6: 32 digits, 7 colons and the terminator make 40. An address of
    // another type gives an empty string.
    static thread_local char buffer[40];
    const uint8_t* b = address->ip;
    if (address->type == VP_IPV4) {
        snprintf(buffer, sizeof(buffer), "%hhu.%hhu.%hhu.%hhu", b[0], b[1], b[2], b[3]);
    } else if (address->type == VP_IPV6) {
        snprintf(buffer, sizeof(buffer),
                 "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1],
                 b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    } else {
        buffer[0] = '\0';
    }
    return buffer;
}

bool vu_ip_is_v4_mapped(const struct vp_ip_address* address)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return address->type == VP_IPV6 && memcmp(address->ip, prefix, 12) == 0;
}

void vu_ip_convert_v4_to_v4_mapped(const struct vp_ip_address* address, struct vp_ip_address* out)
{
    uint8_t v4[4];
    memcpy(v4, address->ip, 4);
    memset(out, 0, sizeof(*out));
    out->type = VP_IPV6;
    out->ip[10] = 0xFF;
    out->ip[11] = 0xFF;
    memcpy(out->ip + 12, v4, 4);
}

void vu_ip_convert_v4_mapped_to_v4(const struct vp_ip_address* address, struct vp_ip_address* out)
{
    // Saved first for the same reason as in the opposite conversion.
    uint8_t v4[4];
    memcpy(v4, address->ip + 12, 4);
    memset(out, 0, sizeof(*out));
    out->type = VP_IPV4;
    memcpy(out->ip, v4, 4);
}
