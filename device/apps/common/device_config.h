#pragma once
// config/device.json: the device's product id, device id and attach server.

#include "file_ops.h"

#include <util/vu_log.h>

#include <stdbool.h>
#include <stdint.h>

struct device_config {
    char* productId;
    char* deviceId;
    char* server;  // optional
    uint16_t serverPort;  // 0 when absent
};

bool device_config_load(struct file_ops* ops, const char* path, struct device_config* config,
                        struct vu_logger* logger);
void device_config_deinit(struct device_config* config);
// Asks for the two ids and writes the file; false when the input ended or the
// write failed.
bool device_config_create_interactive(struct file_ops* ops, const char* path);
