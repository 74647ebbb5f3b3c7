#include "velto_coap_client_internal.h"

namespace {

using Owed = velto_coap_client_owed;

Owed& at(velto_coap_client* client, size_t i)
{
    return client->owed[(client->owedFirst + i) % VELTO_COAP_CLIENT_MAX_OWED];
}

} // namespace

void velto_coap_client_owe(struct velto_coap_client* client, uint8_t type, uint16_t messageId, void* connection)
{
    // One empty message answers a message however often it came, and an
    // acknowledgment or a reset of it stops its retransmissions alike: a
    // copy that comes again before the client writes is owed nothing more.
    for (size_t i = 0; i < client->owedCount; ++i) {
        const Owed& owed = at(client, i);
        if (owed.messageId == messageId && owed.connection == connection) {
            return;
        }
    }
    if (client->owedCount == VELTO_COAP_CLIENT_MAX_OWED) {
        // The oldest goes: its message comes again and is owed again then.
        client->owedFirst = (client->owedFirst + 1) % VELTO_COAP_CLIENT_MAX_OWED;
        client->owedCount--;
    }
    Owed& slot = at(client, client->owedCount);
    slot.connection = connection;
    slot.messageId = messageId;
    slot.type = type;
    client->owedCount++;
}

bool velto_coap_client_take_owed(struct velto_coap_client* client, struct velto_coap_client_owed* out)
{
    if (client->owedCount == 0) {
        return false;
    }
    *out = at(client, 0);
    client->owedFirst = (client->owedFirst + 1) % VELTO_COAP_CLIENT_MAX_OWED;
    client->owedCount--;
    return true;
}

void velto_coap_client_forget_owed(struct velto_coap_client* client, void* connection)
{
    size_t kept = 0;
    for (size_t i = 0; i < client->owedCount; ++i) {
        const Owed owed = at(client, i);
        if (owed.connection != connection) {
            at(client, kept++) = owed;
        }
    }
    client->owedCount = kept;
}
