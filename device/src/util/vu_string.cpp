/*
 * String helpers, a set of strings and two string-keyed maps, all built on a caller's allocator.
 * The set keeps pointers to its own copies in a vector, while the maps link one allocated record
 * per key into a list, so lookups in each are linear. Both maps share the lookup and iteration
 * functions, but insert, erase, value and deinit must match the kind of record stored. Strings
 * handed out still belong to the container and last until their entry is removed.
 */
#include "vu_string.h"

#include <string.h>

char* vu_strdup(const char* string, const struct vp_allocator* allocator)
{
    size_t length = strlen(string);
    // The extra byte is never written below: the terminator comes from the zeroed allocation.
    char* copy = (char*)vu_allocator_calloc(allocator, length + 1, 1);
    if (copy == NULL) {
        return NULL;
    }
    memcpy(copy, string, length);
    return copy;
}

// The copy is made before the old string is freed, so a failed allocation leaves the target as it
// was and string may point into the old text. A NULL string sets the target to NULL.
bool vu_string_replace(char** target, const char* string, const struct vp_allocator* allocator)
{
    char* copy = NULL;
    if (string != NULL) {
        copy = vu_strdup(string, allocator);
        if (copy == NULL) {
            return false;
        }
    }
    vu_allocator_free(allocator, *target);
    *target = copy;
    return true;
}

bool vu_strcat(char* buffer, size_t bufferSize, const char* string)
{
    size_t current = strlen(buffer);
    size_t extra = strlen(string);
    // Equality is refused because the terminator needs a byte: in a buffer of 8, "abc" takes
    // "defg" (7) but not "defgh" (8). On refusal the buffer is unchanged.
    if (current + extra >= bufferSize) {
        return false;
    }
    // The one byte more brings the terminator along.
    memcpy(buffer + current, string, extra + 1);
    return true;
}

// Writes exactly 2 * count characters, high half first, and no terminator: the byte 0xA5 becomes
// a5. A caller who wants a C string adds the end itself.
void vu_hex_encode(const uint8_t* bytes, size_t count, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
}

// The set keeps its own copy of the allocator record for the strings it duplicates and frees
// later.
void vu_string_set_init(struct vu_string_set* set, const struct vp_allocator* allocator)
{
    set->allocator = *allocator;
    vu_vector_init(&set->strings, sizeof(char*), allocator);
}

// The vector knows only pointers, so each string is freed before the pointers are dropped.
void vu_string_set_clear(struct vu_string_set* set)
{
    for (size_t i = 0; i < vu_vector_size(&set->strings); i++) {
        char** s = (char**)vu_vector_reference(&set->strings, i);
        vu_allocator_free(&set->allocator, *s);
    }
    vu_vector_clear(&set->strings);
}

void vu_string_set_deinit(struct vu_string_set* set)
{
    vu_string_set_clear(set);
    vu_vector_deinit(&set->strings);
}

bool vu_string_set_contains(const struct vu_string_set* set, const char* string)
{
    // The cast only drops const for the vector calls; nothing is changed here.
    struct vu_vector* strings = (struct vu_vector*)&set->strings;
    for (size_t i = 0; i < vu_vector_size(strings); i++) {
        char** s = (char**)vu_vector_reference(strings, i);
        if (strcmp(*s, string) == 0) {
            return true;
        }
    }
    return false;
}

// True means the string is in the set afterwards, whether it was added now or was there before.
// False means memory ran out and the set is unchanged.
bool vu_string_set_add(struct vu_string_set* set, const char* string)
{
    if (vu_string_set_contains(set, string)) {
        return true;
    }
    char* copy = vu_strdup(string, &set->allocator);
    if (copy == NULL) {
        return false;
    }
    if (!vu_vector_push_back(&set->strings, &copy)) {
        // The vector did not take the pointer, so the copy would leak if it were not freed here.
        vu_allocator_free(&set->allocator, copy);
        return false;
    }
    return true;
}

bool vu_string_set_remove(struct vu_string_set* set, const char* string)
{
    for (size_t i = 0; i < vu_vector_size(&set->strings); i++) {
        char** s = (char**)vu_vector_reference(&set->strings, i);
        if (strcmp(*s, string) == 0) {
            // s points into the vector's storage, so the string must be freed before the erase
            // shifts or drops that slot. Returning at once is enough because add admits no
            // duplicates.
            vu_allocator_free(&set->allocator, *s);
            vu_vector_erase(&set->strings, i);
            return true;
        }
    }
    return false;
}

bool vu_string_set_empty(const struct vu_string_set* set)
{
    return vu_vector_empty(&set->strings);
}

size_t vu_string_set_size(const struct vu_string_set* set)
{
    return vu_vector_size(&set->strings);
}

struct vu_vector_iterator vu_string_set_begin(struct vu_string_set* set)
{
    return vu_vector_begin(&set->strings);
}

void vu_string_set_next(struct vu_vector_iterator* iterator)
{
    vu_vector_next(iterator);
}

bool vu_string_set_is_end(const struct vu_vector_iterator* iterator)
{
    return vu_vector_is_end(iterator);
}

// The string remains the set's; the caller must not free it.
const char* vu_string_set_get_element(const struct vu_vector_iterator* iterator)
{
    char** s = (char**)vu_vector_get_element_ptr(iterator);
    return s != NULL ? *s : NULL;
}

// The list's sentinel points to itself, so the map must stay at the address where it was
// initialized.
void vu_string_map_init(struct vu_string_map* map, const struct vp_allocator* allocator)
{
    vu_llist_init(&map->items);
    map->allocator = *allocator;
}

static void free_string_item(struct vu_string_map* map, struct vu_string_map_item* item)
{
    // The node lies inside the item, so it has to leave the list before the item's memory is
    // freed.
    vu_llist_erase_node(&item->node);
    vu_allocator_free(&map->allocator, item->key);
    vu_allocator_free(&map->allocator, item->value);
    vu_allocator_free(&map->allocator, item);
}

void vu_string_map_deinit(struct vu_string_map* map)
{
    // The macro takes the next node before the body runs, which allows freeing the current item
    // here.
    VU_LLIST_FOREACH(struct vu_string_map_item, item, &map->items) {
        free_string_item(map, item);
    }
}

// The key is given by its length and needs no terminator, so it can be a slice of a longer text. A
// key that is not found gives the end iterator.
struct vu_llist_iterator vu_string_map_getn(struct vu_string_map* map, const char* key, size_t keyLength)
{
    struct vu_llist_iterator it = vu_llist_begin(&map->items);
    for (; !vu_llist_is_end(&it); vu_llist_next(&it)) {
        // Both map kinds start with node and key, so this walk serves both.
        struct vu_string_map_item* item = (struct vu_string_map_item*)vu_llist_get_item(&it);
        // Comparing lengths first rejects prefixes, such as "host" against "hostname", and keeps
        // memcmp inside the stored key.
        if (strlen(item->key) == keyLength && memcmp(item->key, key, keyLength) == 0) {
            return it;
        }
    }
    return it;
}

struct vu_llist_iterator vu_string_map_get(struct vu_string_map* map, const char* key)
{
    return vu_string_map_getn(map, key, strlen(key));
}

// An existing key keeps its old value, and its iterator is returned, so replacing a value takes an
// erase first. The end iterator means memory ran out.
struct vu_llist_iterator vu_string_map_insert(struct vu_string_map* map, const char* key, const char* value)
{
    struct vu_llist_iterator existing = vu_string_map_get(map, key);
    if (!vu_llist_is_end(&existing)) {
        return existing;
    }
    struct vu_string_map_item* item =
        (struct vu_string_map_item*)vu_allocator_calloc(&map->allocator, 1, sizeof(struct vu_string_map_item));
    char* keyCopy = vu_strdup(key, &map->allocator);
    char* valueCopy = vu_strdup(value, &map->allocator);
    // All three allocations are tried before one shared check, so a single branch releases
    // whichever succeeded. Nothing is linked until all are there, and the map stays unchanged on
    // failure.
    if (item == NULL || keyCopy == NULL || valueCopy == NULL) {
        vu_allocator_free(&map->allocator, item);
        vu_allocator_free(&map->allocator, keyCopy);
        vu_allocator_free(&map->allocator, valueCopy);
        return vu_llist_end(&map->items);
    }
    item->key = keyCopy;
    item->value = valueCopy;
    return vu_llist_append(&map->items, &item->node, item);
}

// A key that is not in the map is ignored. Iterators on the erased entry become invalid.
void vu_string_map_erase(struct vu_string_map* map, const char* key)
{
    struct vu_llist_iterator it = vu_string_map_get(map, key);
    if (!vu_llist_is_end(&it)) {
        free_string_item(map, (struct vu_string_map_item*)vu_llist_get_item(&it));
    }
}

struct vu_llist_iterator vu_string_map_begin(struct vu_string_map* map)
{
    return vu_llist_begin(&map->items);
}

void vu_string_map_next(struct vu_llist_iterator* iterator)
{
    vu_llist_next(iterator);
}

bool vu_string_map_is_end(const struct vu_llist_iterator* iterator)
{
    return vu_llist_is_end(iterator);
}

// The iterator must not be at the end, where the item is NULL. The same holds for the two value
// readers.
const char* vu_string_map_key(const struct vu_llist_iterator* iterator)
{
    return ((struct vu_string_map_item*)vu_llist_get_item(iterator))->key;
}

const char* vu_string_map_value(const struct vu_llist_iterator* iterator)
{
    return ((struct vu_string_map_item*)vu_llist_get_item(iterator))->value;
}

// Follows vu_string_map_insert: an existing key keeps its number, and the end iterator reports a
// failed allocation. Only the key needs a copy, as the number sits in the record.
struct vu_llist_iterator vu_string_int_map_insert(vu_string_int_map* map, const char* key, int value)
{
    struct vu_llist_iterator existing = vu_string_map_get(map, key);
    if (!vu_llist_is_end(&existing)) {
        return existing;
    }
    struct vu_string_int_map_item* item = (struct vu_string_int_map_item*)vu_allocator_calloc(
        &map->allocator, 1, sizeof(struct vu_string_int_map_item));
    char* keyCopy = vu_strdup(key, &map->allocator);
    if (item == NULL || keyCopy == NULL) {
        vu_allocator_free(&map->allocator, item);
        vu_allocator_free(&map->allocator, keyCopy);
        return vu_llist_end(&map->items);
    }
    item->key = keyCopy;
    item->value = value;
    return vu_llist_append(&map->items, &item->node, item);
}

// Integer records need their own release, because free_string_item would take the stored number
// for a pointer and free it.
static void free_int_item(vu_string_int_map* map, struct vu_string_int_map_item* item)
{
    vu_llist_erase_node(&item->node);
    vu_allocator_free(&map->allocator, item->key);
    vu_allocator_free(&map->allocator, item);
}

// The shared lookup reads only the node and key, so it works here; the item is cast to its real
// type before it is freed.
void vu_string_int_map_erase(vu_string_int_map* map, const char* key)
{
    struct vu_llist_iterator it = vu_string_map_get(map, key);
    if (!vu_llist_is_end(&it)) {
        free_int_item(map, (struct vu_string_int_map_item*)vu_llist_get_item(&it));
    }
}

void vu_string_int_map_deinit(vu_string_int_map* map)
{
    VU_LLIST_FOREACH(struct vu_string_int_map_item, item, &map->items) {
        free_int_item(map, item);
    }
}

// Valid only for an iterator from an integer map, since the record's type is not checked.
int vu_string_int_map_value(const struct vu_llist_iterator* iterator)
{
    return ((struct vu_string_int_map_item*)vu_llist_get_item(iterator))->value;
}
