#pragma once
// The trace line of one CoAP packet: prefix, type, code, message id, token,
// options and payload length.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Logs the line at trace level (nothing when trace is off).
void vc_coap_packet_print(const char* prefix, const uint8_t* buffer, size_t bufferSize);
// The text of that line; false when it does not fit the buffer.
bool vc_coap_packet_format(const char* prefix, const uint8_t* buffer, size_t bufferSize, char* out, size_t outSize);
