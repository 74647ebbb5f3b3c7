/*
 * Looks up one text key by stepping through a map's items in pairs, key then value. The result
 * tells a missing key from malformed bytes, and a found value comes back as its head plus a reader
 * from which nested content can be read on. vu_cbor_copy_text can then take a short text value out
 * of that head.
 */
#include "vu_cbor_map.h"

#include <string.h>

enum vu_cbor_map_lookup vu_cbor_map_find(const struct vu_cbor_reader* reader, const struct vu_cbor_item* mapHead,
                                         const char* key, struct vu_cbor_reader* valueReader,
                                         struct vu_cbor_item* value)
{
    struct vu_cbor_container map;
    if (mapHead->type != VU_CBOR_MAP && mapHead->type != VU_CBOR_MAP_INDEF) {
        return VU_CBOR_MAP_MALFORMED;
    }
    if (!vu_cbor_enter(mapHead, &map)) {
        return VU_CBOR_MAP_MALFORMED;
    }
    struct vu_cbor_reader walk = *reader;
    bool ok = true;
    while (vu_cbor_container_next(&walk, &map, &ok)) {
        struct vu_cbor_item k;
        if (!vu_cbor_read_item(&walk, &k)) {
            return VU_CBOR_MAP_MALFORMED;
        }
        bool match = vu_cbor_text_equals(&k, key);
        // A matching key is a definite text string whose bytes were read with its head, so only
        // other keys can have content left to skip.
        if (!match && !vu_cbor_skip_rest(&walk, &k)) {
            return VU_CBOR_MAP_MALFORMED;
        }
        struct vu_cbor_item v;
        // Keys and values count as separate items, so the container is asked again before the
        // value. A map that ends right after a key is malformed.
        if (!vu_cbor_container_next(&walk, &map, &ok) || !vu_cbor_read_item(&walk, &v)) {
            return VU_CBOR_MAP_MALFORMED;
        }
        // The first match ends the walk: a later duplicate key is not seen, and the rest of the
        // map is not checked.
        if (match) {
            *valueReader = walk;
            *value = v;
            return VU_CBOR_MAP_FOUND;
        }
        if (!vu_cbor_skip_rest(&walk, &v)) {
            return VU_CBOR_MAP_MALFORMED;
        }
    }
    // The loop ends in the same way at the map's end and on bad input; ok tells the two apart.
    return ok ? VU_CBOR_MAP_MISSING : VU_CBOR_MAP_MALFORMED;
}

bool vu_cbor_copy_text(const struct vu_cbor_item* value, char* out, size_t maxLength)
{
    if (value->type != VU_CBOR_TEXT || value->length > maxLength) {
        return false;
    }
    if (value->length > 0) {
        memcpy(out, value->data, value->length);
    }
    out[value->length] = '\0';
    return true;
}
