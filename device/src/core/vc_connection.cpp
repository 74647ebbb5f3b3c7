#include "vc_connection.h"

#include "vc_client_connection.h"

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <string.h>

static const char* LOG_MODULE = "connections";

vc_error vc_connections_init(struct vc_connections* connections, const uint8_t* deviceFingerprint,
                             struct vc_udp_dispatch* localUdp, vc_connections_event_callback eventCb,
                             void* eventUserData)
{
    memset(connections, 0, sizeof(*connections));
    vu_llist_init(&connections->connections);
    connections->maxConcurrentConnections = UINT64_MAX;
    connections->maxHandshakes = VC_CONNECTIONS_DEFAULT_MAX_HANDSHAKES;
    connections->deviceFingerprint = deviceFingerprint;
    connections->localUdp = localUdp;
    connections->eventCb = eventCb;
    connections->eventUserData = eventUserData;
    connections->initialised = 1;
    return VC_EC_OK;
}

void vc_connections_deinit(struct vc_connections* connections)
{
    if (!connections->initialised) {
        return;
    }
    VU_LLIST_FOREACH(struct vc_connection, connection, &connections->connections) {
        vc_client_connection_closed(connection->clientConnection);
    }
    connections->initialised = 0;
}

struct vc_connection* vc_connections_alloc_client_connection(struct vc_connections* connections)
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
    if (connections->connectionRef == UINT64_MAX) {
        VP_LOG_ERROR(LOG_MODULE, "Connection reference counter wrapped. This should not happen");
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
    return connection;
}

void vc_connections_free_connection(struct vc_connections* connections, struct vc_connection* connection)
{
    vu_llist_erase_node(&connection->connectionsNode);
    vp_free(connection->username);
    vp_free(connection->passwordAuthenticatedUsername);
    vp_free(connection);
    connections->currentConnections--;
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
        return VC_EC_STOPPED;
    }
    connections->closeCb = closeCb;
    connections->closeUserData = userData;
    return VC_EC_OK;
}

struct vc_connection* vc_connections_connection_from_client_connection(struct vc_connections* connections,
                                                                       struct vc_client_connection* cc)
{
    VU_LLIST_FOREACH(struct vc_connection, connection, &connections->connections) {
        if (connection->clientConnection == cc) {
            return connection;
        }
    }
    return nullptr;
}

struct vc_connection* vc_connections_connection_from_id(struct vc_connections* connections, const uint8_t* packet)
{
    VU_LLIST_FOREACH(struct vc_connection, connection, &connections->connections) {
        if (memcmp(connection->clientConnection->header + 1, packet + 1, 14) == 0) {
            return connection;
        }
    }
    return nullptr;
}

struct vc_connection* vc_connections_connection_from_ref(struct vc_connections* connections, uint64_t ref)
{
    VU_LLIST_FOREACH(struct vc_connection, connection, &connections->connections) {
        if (connection->connectionRef == ref) {
            return connection;
        }
    }
    return nullptr;
}

struct vc_connection* vc_connections_oldest_handshake(struct vc_connections* connections, uint64_t* count)
{
    struct vc_connection* oldest = nullptr;
    *count = 0;
    // The list is in the order the connections were made.
    VU_LLIST_FOREACH(struct vc_connection, connection, &connections->connections) {
        if (!connection->clientConnection->opened) {
            if (oldest == nullptr) {
                oldest = connection;
            }
            (*count)++;
        }
    }
    return oldest;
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
    return connection->clientConnection->currentChannel.udpDispatch == connection->connections->localUdp;
}

bool vc_connection_is_password_authenticated(struct vc_connection* connection)
{
    return connection->passwordAuthenticated != 0;
}
