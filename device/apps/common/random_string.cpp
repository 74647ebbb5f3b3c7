/*
 * Draws random bytes from an mbedTLS CTR_DRBG seeded anew in each call and maps them onto a
 * 47-character alphabet; a failed seeding, allocation or draw gives NULL.
 */
#include "random_string.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <stdlib.h>

// Letters and digits that cannot be mistaken for one another when read aloud
// or copied by hand.
static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzACEFHJKLMNPRTUVWXY3479";
static_assert(sizeof(alphabet) - 1 == 47, "the alphabet has 47 characters");

char* random_string(size_t length)
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    char* out = NULL;
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, NULL, 0) == 0) {
        out = (char*)calloc(1, length + 1);
        size_t used = 0;
        while (out != NULL && used < length) {
            unsigned char byte;
            if (mbedtls_ctr_drbg_random(&drbg, &byte, 1) != 0) {
                free(out);
                out = NULL;
                break;
            }
            // Bytes from 47 to 255 are thrown away and drawn again. 256 is 5 * 47 + 21, so taking
            // the remainder instead would favour the first 21 characters.
            if (byte < sizeof(alphabet) - 1) {
                out[used++] = alphabet[byte];
            }
        }
    }
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return out;
}
