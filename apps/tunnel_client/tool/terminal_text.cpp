/*
 * Copies text byte by byte and replaces control characters with visible escapes.
 */
#include "terminal_text.h"

#include <cstdio>

std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // As unsigned values, UTF-8 bytes from 0x80 up are not negative and pass the 0x20 test.
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0x1B: out += "\\e"; break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        }
        }
    }
    return out;
}
