/*
 * Turns away messages the client cannot use and owes the peer a reset for them. A bad block option
 * is refused before a request is looked for; a bad code is refused for a known request, which then
 * ends as well.
 */
#include "velto_coap_client_internal.h"

bool velto_coap_client_refuse_malformed(struct velto_coap_client* client, const struct velto_coap_message& d,
                                        void* connection)
{
    if (d.repeatedBlock ||
        (d.hasBlock1 && velto_coap_block_decode(d.block1).szx == VELTO_COAP_BLOCK_SZX_RESERVED) ||
        (d.hasBlock2 && velto_coap_block_decode(d.block2).szx == VELTO_COAP_BLOCK_SZX_RESERVED)) {
        velto_coap_client_reset_refused(client, d, connection);
        return true;
    }
    return false;
}

bool velto_coap_client_refuse_code(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                   const struct velto_coap_message& d, void* connection)
{
    // Responses are classes 2 to 5; a request code or a signalling code
    // (class 7) in its place is refused.
    const int codeClass = d.code >> 5;
    // The class is the top three bits: 0x45 gives 2 and passes, 0x01 gives 0 and is refused.
    if (codeClass != 0 && codeClass != 7) {
        return false;
    }
    velto_coap_client_reset_refused(client, d, connection);
    velto_coap_client_end_bad_response(r);
    return true;
}

void velto_coap_client_end_bad_response(struct velto_coap_client_request* r)
{
    // Freed first, so the request ends without a partial body.
    velto_coap_client_free_response(r);
    velto_coap_client_end(r, VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE);
}
