#pragma once
// The table of client connections with its limit, and the connection record
// the device API names by its 64-bit connection reference.

#include "vc_connection_index.h"

#include <platform/vp_platform.h>
#include <util/vu_llist.h>

#include <stdbool.h>
#include <stdint.h>

struct vc_client_connection;
struct vc_connections;
struct vc_udp_dispatch;

// Where the table raises the events of its connections (the device's fan-out).
typedef void (*vc_connections_event_callback)(uint64_t connectionRef, uint32_t event, void* userData);

struct vc_connection {
    struct vc_client_connection* clientConnection;
    struct vc_connections* connections;
    uint64_t connectionRef;
    struct vu_llist_node connectionsNode;
    struct vc_connection_index_node indexNode;  // by its id and its reference
    struct vu_llist_node handshakeNode;         // linked until its handshake completes
    uint8_t hasSpake2Key;
    uint8_t spake2Key[32];
    char* username;
    uint8_t passwordAuthenticated;
    char* passwordAuthenticatedUsername;
    // The user the application says the connection acts for; NULL when it
    // named none. Services that share out among users read it.
    char* user;
};

// Connections whose handshake has not completed yet. A ClientHello costs its
// sender nothing and the device a DTLS context, so a new one beyond this
// many takes the place of the oldest unfinished handshake.
#define VC_CONNECTIONS_DEFAULT_MAX_HANDSHAKES 64

struct vc_connections {
    struct vu_llist connections;
    struct vc_connection_index index;
    struct vu_llist handshakes;  // connections still in their handshake, oldest first
    uint64_t currentHandshakes;
    uint64_t maxConcurrentConnections;
    uint64_t maxHandshakes;
    uint64_t currentConnections;
    void (*closeCb)(void* userData);
    void* closeUserData;
    uint8_t closing;
    uint8_t initialised;
    uint64_t connectionRef;            // the reference of the last connection made
    const uint8_t* deviceFingerprint;  // the device's 32 bytes
    struct vc_udp_dispatch* localUdp;  // connections whose active channel uses it are local
    vc_connections_event_callback eventCb;
    void* eventUserData;
};

// The hash key is 16 bytes that the clients cannot guess (vc_connection_index.h).
vc_error vc_connections_init(struct vc_connections* connections, const uint8_t* deviceFingerprint,
                             struct vc_udp_dispatch* localUdp, vc_connections_event_callback eventCb,
                             void* eventUserData, const uint8_t* hashKey);
void vc_connections_deinit(struct vc_connections* connections);
// A new connection for the connection id in bytes 1 to 14 of the packet,
// which no connection of the table has.
struct vc_connection* vc_connections_alloc_client_connection(struct vc_connections* connections,
                                                             const uint8_t* packet);
// Its handshake has completed: it no longer counts among the handshakes.
void vc_connections_handshake_done(struct vc_connections* connections, struct vc_connection* connection);
void vc_connections_free_connection(struct vc_connections* connections, struct vc_connection* connection);
vc_error vc_connections_async_close(struct vc_connections* connections, void (*closeCb)(void*), void* userData);
struct vc_connection* vc_connections_connection_from_client_connection(struct vc_connections* connections,
                                                                       struct vc_client_connection* cc);
struct vc_connection* vc_connections_connection_from_id(struct vc_connections* connections, const uint8_t* packet);
struct vc_connection* vc_connections_connection_from_ref(struct vc_connections* connections, uint64_t ref);
// The oldest connection still in its handshake (NULL when none), and in
// *count how many are.
struct vc_connection* vc_connections_oldest_handshake(struct vc_connections* connections, uint64_t* count);

void vc_connection_emit_event(struct vc_connection* connection, uint32_t event);
bool vc_connection_get_client_fingerprint(struct vc_connection* connection, uint8_t* fingerprint);
bool vc_connection_get_device_fingerprint(struct vc_connection* connection, uint8_t* fingerprint);
bool vc_connection_is_local(struct vc_connection* connection);
bool vc_connection_is_password_authenticated(struct vc_connection* connection);
// A copy of the user (NULL forgets it); VC_EC_OUT_OF_MEMORY keeps the old one.
vc_error vc_connection_set_user(struct vc_connection* connection, const char* user);
