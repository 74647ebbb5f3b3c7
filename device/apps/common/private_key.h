#pragma once
// keys/device.key: the device's private key in PEM, made on first use.

#include "file_ops.h"

#include <util/vu_log.h>

#include <velto_device.h>

#include <stdbool.h>

bool private_key_load(VeltoDevice* device, struct file_ops* ops, const char* path, struct vu_logger* logger);
