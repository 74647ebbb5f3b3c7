#pragma once

struct vp_platform;

// Installs the four communication buffer operations in the platform record.
void vm_communication_buffer_init(struct vp_platform* pl);
