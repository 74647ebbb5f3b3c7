/*
 * Keeps the client connections in one table that finds them by packet id, by reference or as the
 * oldest open handshake. Allocation creates a record together with its client connection, enters
 * the record in the connection list, the index and the handshake list, and counts it. Freeing
 * undoes these steps and runs the close callback once the last record of a closing table is gone.
 * The lists and the index link nodes inside the record, so it must leave them before its memory is
 * released.
 */
#include "vc_connection.h"

#include "vc_client_connection.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_string.h>

#include <string.h>

static const char* LOG_MODULE = "connections";

vc_error vc_connections_init(struct vc_connections* connections, const uint8_t* deviceFingerprint,
                             struct vc_udp_dispatch* localUdp, vc_connections_event_callback eventCb,
                             void* eventUserData, const uint8_t* hashKey)
{
    // Zeroing also sets connectionRef to 0, so the first connection gets reference 1 and 0 stays
    // free to mean no connection.
    memset(connections, 0, sizeof(*connections));
    vu_llist_init(&connections->connections);
    vc_connection_index_init(&connections->index, hashKey);
    vu_llist_init(&connections->handshakes);
    connections->maxConcurrentConnections = UINT64_MAX;
    connections->maxHandshakes = VC_CONNECTIONS_DEFAULT_MAX_HANDSHAKES;
    // Only the pointer is kept, so the 32 bytes must outlive the table.
    connections->deviceFingerprint = deviceFingerprint;
    connections->localUdp = localUdp;
    connections->eventCb = eventCb;
    connections->eventUserData = eventUserData;
    connections->initialised = 1;
    return VC_EC_OK;
}

void vc_connections_deinit(struct vc_connections* connections)
{
    // A second call, or one on a zeroed table that was never set up, ends here.
    if (!connections->initialised) {
        return;
    }
    // The index still stands while the connections are told, so a record freed from within that
    // call can take its node out.
    VU_LLIST_FOREACH(struct vc_connection, connection, &connections->connections) {
        vc_client_connection_closed(connection->clientConnection);
    }
    vc_connection_index_deinit(&connections->index);
    connections->initialised = 0;
}

struct vc_connection* vc_connections_alloc_client_connection(struct vc_connections* connections,
                                                             const uint8_t* packet)
{
    if (!(connections->currentConnections < connections->maxConcurrentConnections)) {
        VP_LOG_INFO(LOG_MODULE, "Cannot allocate more client connections, the limit has been reached");
        return nullptr;
    }
    struct vc_connection* connection = (struct vc_connection*)vp_calloc(1, sizeof(struct vc_connection));
    struct vc_client_connection* cc = (struct vc_client_connection*)vp_calloc(1, sizeof(struct vc_client_connection));
    if (connection == nullptr || cc == nullptr) {
        VP_LOG_INFO(LOG_MODULE, "Cannot create connection as system is out of memory.");
        vp_free(connection);
        vp_free(cc);
        return nullptr;
    }
    // At the maximum, the + 1 below would wrap to 0, the value that stands for no connection.
    if (connections->connectionRef == UINT64_MAX) {
        VP_LOG_ERROR(LOG_MODULE, "Connection reference counter wrapped. This should not happen");
        vp_free(connection);
        vp_free(cc);
        return nullptr;
    }
    // The index gets the next reference, but the counter moves only after success: with
    // connectionRef at 7, a failed insert leaves it at 7 and the next attempt uses 8 again.
    // Nothing else links the record yet, so freeing both allocations is enough to undo it.
    if (!vc_connection_index_insert(&connections->index, &connection->indexNode, packet + 1,
                                    connections->connectionRef + 1, connection)) {
        VP_LOG_INFO(LOG_MODULE, "Cannot create connection as system is out of memory.");
        vp_free(connection);
        vp_free(cc);
        return nullptr;
    }
    connection->connectionRef = ++connections->connectionRef;
    connection->clientConnection = cc;
    connection->connections = connections;
    vu_llist_node_init(&connection->connectionsNode);
    connections->currentConnections++;
    vu_llist_append(&connections->connections, &connection->connectionsNode, connection);
    vu_llist_node_init(&connection->handshakeNode);
    vu_llist_append(&connections->handshakes, &connection->handshakeNode, connection);
    connections->currentHandshakes++;
    return connection;
}

void vc_connections_handshake_done(struct vc_connections* connections, struct vc_connection* connection)
{
    // The free path calls this too, so the test keeps a completed handshake from being subtracted
    // from the count twice.
    if (vu_llist_node_in_list(&connection->handshakeNode)) {
        vu_llist_erase_node(&connection->handshakeNode);
        connections->currentHandshakes--;
    }
}

void vc_connections_free_connection(struct vc_connections* connections, struct vc_connection* connection)
{
    vu_llist_erase_node(&connection->connectionsNode);
    vc_connection_index_remove(&connections->index, &connection->indexNode);
    vc_connections_handshake_done(connections, connection);
    vp_free(connection->username);
    vp_free(connection->passwordAuthenticatedUsername);
    vp_free(connection->user);
    vp_free(connection);
    connections->currentConnections--;
    // This comes last, and the callback is cleared before it runs: it fires at most once per close
    // request, and the table is not touched after it returns.
    if (connections->closing && connections->currentConnections == 0 && connections->closeCb != nullptr) {
        void (*cb)(void*) = connections->closeCb;
        connections->closeCb = nullptr;
        cb(connections->closeUserData);
    }
}

vc_error vc_connections_async_close(struct vc_connections* connections, void (*closeCb)(void*), void* userData)
{
    connections->closing = 1;
    VU_LLIST_FOREACH(struct vc_connection, connection, &connections->connections) {
        vc_client_connection_close(connection->clientConnection);
    }
    // The close of a connection may finish at once; only what is left waits.
    if (connections->currentConnections == 0) {
        // The callback is not stored yet, so it will not run; this return value alone reports that
        // everything is closed.
        return VC_EC_STOPPED;
    }
    connections->closeCb = closeCb;
    connections->closeUserData = userData;
    return VC_EC_OK;
}

struct vc_connection* vc_connections_connection_from_client_connection(struct vc_connections* connections,
                                                                       struct vc_client_connection* cc)
{
    struct vc_connection* connection = cc->connection;
    // A client connection that has no record, or whose record is in another table, gives null.
    return connection != nullptr && connection->connections == connections ? connection : nullptr;
}

struct vc_connection* vc_connections_connection_from_id(struct vc_connections* connections, const uint8_t* packet)
{
    // The id starts after the packet's first byte, so the packet must hold at least 15 bytes.
    return (struct vc_connection*)vc_connection_index_find_id(&connections->index, packet + 1);
}

struct vc_connection* vc_connections_connection_from_ref(struct vc_connections* connections, uint64_t ref)
{
    return (struct vc_connection*)vc_connection_index_find_ref(&connections->index, ref);
}

struct vc_connection* vc_connections_oldest_handshake(struct vc_connections* connections, uint64_t* count)
{
    *count = connections->currentHandshakes;
    if (vu_llist_empty(&connections->handshakes)) {
        return nullptr;
    }
    struct vu_llist_iterator first = vu_llist_begin(&connections->handshakes);
    return (struct vc_connection*)vu_llist_get_item(&first);
}

void vc_connection_emit_event(struct vc_connection* connection, uint32_t event)
{
    struct vc_connections* connections = connection->connections;
    connections->eventCb(connection->connectionRef, event, connections->eventUserData);
}

bool vc_connection_get_client_fingerprint(struct vc_connection* connection, uint8_t* fingerprint)
{
    return vc_client_connection_get_fingerprint(connection->clientConnection, fingerprint) == VC_EC_OK;
}

bool vc_connection_get_device_fingerprint(struct vc_connection* connection, uint8_t* fingerprint)
{
    memcpy(fingerprint, connection->connections->deviceFingerprint, 32);
    return true;
}

bool vc_connection_is_local(struct vc_connection* connection)
{
    // Compares the channel in use now, so the answer can change when the connection moves to
    // another channel.
    return connection->clientConnection->currentChannel.udpDispatch == connection->connections->localUdp;
}

bool vc_connection_is_password_authenticated(struct vc_connection* connection)
{
    return connection->passwordAuthenticated != 0;
}

vc_error vc_connection_set_user(struct vc_connection* connection, const char* user)
{
    return vu_string_replace(&connection->user, user, vp_get_allocator()) ? VC_EC_OK : VC_EC_OUT_OF_MEMORY;
}
