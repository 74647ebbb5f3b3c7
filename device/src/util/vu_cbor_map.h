#pragma once
// Looking up text keys in a CBOR map read through the streaming reader. Each
// lookup walks the map again from a copy of the reader, so the caller's
// reader never moves and the lookups may come in any order.

#include "vu_cbor.h"

enum vu_cbor_map_lookup : uint8_t {
    VU_CBOR_MAP_FOUND = 0,
    VU_CBOR_MAP_MISSING = 1,
    VU_CBOR_MAP_MALFORMED = 2,
};

// `reader` sits right after `mapHead`, the head of a map. When found,
// `valueReader` sits right after `value`, the head of the key's value.
enum vu_cbor_map_lookup vu_cbor_map_find(const struct vu_cbor_reader* reader, const struct vu_cbor_item* mapHead,
                                         const char* key, struct vu_cbor_reader* valueReader,
                                         struct vu_cbor_item* value);

// A definite text value of at most `maxLength` bytes copied NUL-terminated
// into `out`, which holds maxLength + 1 bytes.
bool vu_cbor_copy_text(const struct vu_cbor_item* value, char* out, size_t maxLength);
