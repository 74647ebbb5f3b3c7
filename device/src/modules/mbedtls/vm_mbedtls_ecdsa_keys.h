#pragma once
// EC keys as ECDSA contexts whose group keeps the generator's precomputed
// comb table. A key parsed from PEM or a certificate is an "EC key", which
// mbedtls copies into a fresh ECDSA context, with a fresh group, for every
// signature or verification, and so computes the generator's table again
// each time: about half the cost of a P-256 signature and a third of a
// verification. The device's signing key keeps its table; a peer's key on
// the same curve is given a copy of it before its signature is checked.

#include <mbedtls/pk.h>

// Makes `out` an ECDSA context with the EC private key of `parsed` and fills
// its generator table with one signature. 0 or an mbedtls error; `out` is
// initialised either way, `parsed` is left as it is.
int vm_mbedtls_ecdsa_signing_key(const mbedtls_pk_context* parsed, mbedtls_pk_context* out,
                                 int (*f_rng)(void*, unsigned char*, size_t), void* p_rng);
// Gives a group on the signing key's curve that has no generator table a copy
// of the signing key's. 0 when it got one.
int vm_mbedtls_ecdsa_share_table(mbedtls_ecp_group* group, const mbedtls_pk_context* signingKey);
// Turns a peer's EC public key on the signing key's curve into an ECDSA
// context with a copy of the signing key's generator table. Other keys, and
// every key when a step fails, are left as they were. 0 when converted.
int vm_mbedtls_ecdsa_verifying_key(mbedtls_pk_context* peer, const mbedtls_pk_context* signingKey);
