#pragma once
// How a service sends one application record on a client connection without
// knowing the connection: a send function and its user data, installed by
// the owner that wires the service to its connections.

#include <platform/vp_platform.h>

struct vc_client_connection;

// Hands one record to the peer's DTLS connection. VC_EC_OK when it was
// queued (its outcome then reaches the record's completion event); any other
// code means that nothing was sent and the completion will not run.
typedef vc_error (*vc_sender_function)(struct vc_client_connection* peer, struct vp_dtls_send_context* send,
                                       void* userData);

struct vc_sender {
    vc_sender_function send;
    void* userData;
};
