#pragma once
// String helpers, the string set and the string-keyed maps.

#include "vu_llist.h"
#include "vu_vector.h"

#include <stdbool.h>

char* vu_strdup(const char* string, const struct vp_allocator* allocator);
// Makes *target a copy of the string (NULL for none), freeing what it held;
// false when out of memory, with *target as it was.
bool vu_string_replace(char** target, const char* string, const struct vp_allocator* allocator);
// Appends only when the combined length and the terminator fit.
bool vu_strcat(char* buffer, size_t bufferSize, const char* string);
// Two lowercase hex digits per byte, no terminator.
void vu_hex_encode(const uint8_t* bytes, size_t count, char* out);

struct vu_string_set {
    struct vu_vector strings;  // of char*
    struct vp_allocator allocator;
};

void vu_string_set_init(struct vu_string_set* set, const struct vp_allocator* allocator);
void vu_string_set_deinit(struct vu_string_set* set);
bool vu_string_set_add(struct vu_string_set* set, const char* string);
// True when the string was in the set (and is no more).
bool vu_string_set_remove(struct vu_string_set* set, const char* string);
bool vu_string_set_contains(const struct vu_string_set* set, const char* string);
void vu_string_set_clear(struct vu_string_set* set);
bool vu_string_set_empty(const struct vu_string_set* set);
size_t vu_string_set_size(const struct vu_string_set* set);
struct vu_vector_iterator vu_string_set_begin(struct vu_string_set* set);
void vu_string_set_next(struct vu_vector_iterator* iterator);
bool vu_string_set_is_end(const struct vu_vector_iterator* iterator);
const char* vu_string_set_get_element(const struct vu_vector_iterator* iterator);

struct vu_string_map_item {
    struct vu_llist_node node;
    char* key;
    char* value;
};

struct vu_string_int_map_item {
    struct vu_llist_node node;
    char* key;
    int value;
};

struct vu_string_map {
    struct vu_llist items;
    struct vp_allocator allocator;
};

// The integer map keeps the string map's item layout up to the value and shares
// its initialisation, lookup and iteration.
typedef struct vu_string_map vu_string_int_map;

void vu_string_map_init(struct vu_string_map* map, const struct vp_allocator* allocator);
void vu_string_map_deinit(struct vu_string_map* map);
struct vu_llist_iterator vu_string_map_insert(struct vu_string_map* map, const char* key, const char* value);
struct vu_llist_iterator vu_string_map_get(struct vu_string_map* map, const char* key);
struct vu_llist_iterator vu_string_map_getn(struct vu_string_map* map, const char* key, size_t keyLength);
void vu_string_map_erase(struct vu_string_map* map, const char* key);
struct vu_llist_iterator vu_string_map_begin(struct vu_string_map* map);
void vu_string_map_next(struct vu_llist_iterator* iterator);
bool vu_string_map_is_end(const struct vu_llist_iterator* iterator);
const char* vu_string_map_key(const struct vu_llist_iterator* iterator);
const char* vu_string_map_value(const struct vu_llist_iterator* iterator);

struct vu_llist_iterator vu_string_int_map_insert(vu_string_int_map* map, const char* key, int value);
void vu_string_int_map_erase(vu_string_int_map* map, const char* key);
void vu_string_int_map_deinit(vu_string_int_map* map);
int vu_string_int_map_value(const struct vu_llist_iterator* iterator);
