#pragma once
// Random pairing passwords and server connect tokens, from a generator seeded
// by the operating system's entropy source.

#include <stddef.h>

// A new string of the length (free with free()), or NULL.
char* random_string(size_t length);
