#pragma once
// The IAM configuration and state files of a device program.

#include "file_ops.h"

#include <modules/iam/vm_iam.h>

#include <stdbool.h>

// The default configuration: roles Unpaired, Administrator, Standard and
// Guest over the policies Pairing, Tunnelling, ManageIAM and ManageOwnUser.
struct vm_iam_configuration* iam_config_create_default_configuration(void);
bool iam_config_create_default(struct file_ops* ops, const char* path);
bool iam_config_load(struct vm_iam_configuration* conf, struct file_ops* ops, const char* path,
                     struct vu_logger* logger);

// A state without a friendly name gets "Udp Tunnel" and is written back at
// once, or, with `defaulted`, flagged there for the caller to write it when
// every other file has been read too.
bool udp_tunnel_state_load(struct vm_iam_state* state, struct file_ops* ops, const char* path,
                           struct vu_logger* logger, bool* defaulted);
bool udp_tunnel_state_write(struct file_ops* ops, const char* path, struct vm_iam_state* state);
