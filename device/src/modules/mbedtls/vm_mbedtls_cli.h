#pragma once
// DTLS 1.2 client toward the attach service, over mbedtls.

#include <platform/vp_dtls.h>

// Creates the module state and fills the client table of the platform record.
vc_error vm_mbedtls_cli_init(struct vp_platform* pl);
void vm_mbedtls_cli_deinit(struct vp_platform* pl);
