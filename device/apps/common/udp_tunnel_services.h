#pragma once
// config/tunnel_device_services.json: the UDP services the device offers.

#include "file_ops.h"

#include <util/vu_llist.h>
#include <util/vu_log.h>
#include <util/vu_string.h>

#include <stdbool.h>

struct udp_tunnel_service {
    struct vu_llist_node node;
    char* id;
    char* type;
    char* host;
    int port;
    struct vu_string_map metadata;
};

void udp_tunnel_services_free(struct vu_llist* services);
// Writes the default list first when the file is missing.
bool udp_tunnel_services_load_or_create(struct vu_llist* services, struct file_ops* ops, const char* path,
                                        struct vu_logger* logger);
bool udp_tunnel_services_create_default(struct file_ops* ops, const char* path);
// Asks for the services; false when the input ended or the write failed.
bool udp_tunnel_services_create_interactive(struct file_ops* ops, const char* path);

// One service object of the file; the metadata object is left empty.
struct cJSON* udp_tunnel_service_json(const char* id, const char* type, const char* host, int port);
bool udp_tunnel_services_write(struct file_ops* ops, const char* path, struct cJSON* list);
