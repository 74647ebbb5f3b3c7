/* A library user's program: the installed header, the installed library, a
 * client context that makes a private key, and the version text. */
#include <velto_client.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    VeltoClient* client = velto_client_new();
    if (client == NULL) {
        fprintf(stderr, "no client context\n");
        return 1;
    }
    char* key = NULL;
    VeltoClientError ec = velto_client_create_private_key(client, &key);
    int ok = ec == VELTO_CLIENT_EC_OK && key != NULL && strstr(key, "PRIVATE KEY") != NULL;
    if (!ok) {
        fprintf(stderr, "no private key: %s\n", velto_client_error_get_message(ec));
    }
    velto_client_string_free(key);
    velto_client_stop(client);
    velto_client_free(client);
    printf("%s\n", velto_client_version());
    return ok ? 0 : 1;
}
