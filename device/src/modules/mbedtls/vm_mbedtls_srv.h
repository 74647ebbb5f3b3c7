/*
 * Declares a DTLS server whose work is split between a context and its connections. A context is
 * created from the platform record and is given a certificate and a private key, each as bytes
 * with a size. Connections are created from a context with a sender, a data handler, an event
 * handler and one user data pointer, and received packets are passed in together with the
 * connection they belong to.
 */
#pragma once
// DTLS 1.2 server toward client connections, over mbedtls.

#include <platform/vp_dtls.h>

// The server table of the platform record.
void vm_mbedtls_srv_init(struct vp_platform* pl);

vc_error vm_mbedtls_srv_create_context(struct vp_platform* pl, struct vp_dtls_srv_context** context);
vc_error vm_mbedtls_srv_init_context(struct vp_dtls_srv_context* context, const unsigned char* certificate,
                                     size_t certificateSize, const unsigned char* privateKey, size_t privateKeySize);
void vm_mbedtls_srv_free_context(struct vp_dtls_srv_context* context);
vc_error vm_mbedtls_srv_create_connection(struct vp_dtls_srv_context* context,
                                          struct vp_dtls_srv_connection** connection, vp_dtls_sender sender,
                                          vp_dtls_data_handler dataHandler, vp_dtls_event_handler eventHandler,
                                          void* userData);
void vm_mbedtls_srv_destroy_connection(struct vp_dtls_srv_connection* connection);
vc_error vm_mbedtls_srv_async_send(struct vp_dtls_srv_connection* connection, struct vp_dtls_send_context* sendContext);
// The size is 16 bits wide, so one call takes at most 65535 bytes.
vc_error vm_mbedtls_srv_handle_packet(struct vp_dtls_srv_context* context, struct vp_dtls_srv_connection* connection,
                                      uint8_t channelId, uint8_t* buffer, uint16_t bufferSize);
vc_error vm_mbedtls_srv_async_close(struct vp_dtls_srv_context* context, struct vp_dtls_srv_connection* connection,
                                    struct vp_completion_event* completion);
// No size is passed for the fingerprint, so the caller must know how many bytes to provide.
vc_error vm_mbedtls_srv_get_peer_fingerprint(struct vp_dtls_srv_context* context,
                                             struct vp_dtls_srv_connection* connection, uint8_t* fingerprint);
vc_error vm_mbedtls_srv_get_packet_count(struct vp_dtls_srv_connection* connection, uint32_t* received,
                                         uint32_t* sent);
