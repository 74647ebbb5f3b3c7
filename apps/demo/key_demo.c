/* Creates a client context, makes a private key, prints its fingerprint and
 * stops and frees the context. The fingerprint is the SHA-256 of the key's
 * public part, which the program computes with OpenSSL from the PEM text. */
#include <velto_client.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fingerprint(const char* pem, char out[65])
{
    BIO* bio = BIO_new_mem_buf(pem, (int)strlen(pem));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL) : NULL;
    unsigned char* der = NULL;
    int len = key ? i2d_PUBKEY(key, &der) : -1;
    unsigned char digest[32];
    unsigned int dlen = 0;
    int ok = len > 0 && EVP_Digest(der, (size_t)len, digest, &dlen, EVP_sha256(), NULL) == 1 && dlen == 32;
    if (ok) {
        for (int i = 0; i < 32; i++) {
            sprintf(out + 2 * i, "%02x", digest[i]);
        }
    }
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    BIO_free(bio);
    return ok;
}

int main(void)
{
    VeltoClient* client = velto_client_new();
    char* key = NULL;
    VeltoClientError ec = velto_client_create_private_key(client, &key);
    if (ec != VELTO_CLIENT_EC_OK) {
        fprintf(stderr, "could not create a private key: %s\n", velto_client_error_get_message(ec));
        velto_client_free(client);
        return 1;
    }
    char fp[65] = {0};
    int ok = fingerprint(key, fp);
    velto_client_string_free(key);
    velto_client_stop(client);
    velto_client_free(client);
    if (!ok) {
        fprintf(stderr, "could not compute the fingerprint\n");
        return 1;
    }
    printf("New client key fingerprint: %s\n", fp);
    return 0;
}
