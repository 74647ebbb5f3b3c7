#pragma once
// The tunnel device program: one device with UDP tunnel services, guarded by
// the IAM module, run from a command line and a home directory.

#include <common/device_config.h>
#include <common/file_ops.h>
#include <common/udp_tunnel_services.h>

#include <modules/iam/vm_iam.h>
#include <util/vu_llist.h>
#include <util/vu_log.h>

#include <velto_device.h>

#include <stdbool.h>
#include <stdint.h>

#define TUNNEL_DEVICE_MAX_FLOW_LIMITS 16

struct tunnel_device_flow_limit {
    char type[64];
    uint64_t limit;
};

struct tunnel_device_options {
    bool help;
    bool version;
    bool showState;
    const char* logLevel;
    char* homeDir;
    bool randomPorts;
    uint16_t localPort;
    uint16_t p2pPort;
    bool init;
    bool demoInit;
    int connectionLimit;
    struct tunnel_device_flow_limit flowLimits[TUNNEL_DEVICE_MAX_FLOW_LIMITS];
    size_t flowLimitCount;
    uint32_t idleTimeout;
    uint32_t maxDatagramSize;
    uint32_t fragmentThreshold;
};

struct tunnel_device {
    VeltoDevice* device;
    VeltoDeviceFuture* startFuture;
    VeltoDeviceFuture* closeFuture;
    struct file_ops fileOps;
    struct vm_iam_configuration* iamConfig;
    struct vm_iam_state* iamState;
    char* deviceConfigFile;
    char* iamStateFile;
    char* iamConfigFile;
    char* servicesFile;
    char* privateKeyFile;
    struct vu_llist services;
    struct device_config deviceConfig;
    struct vm_iam iam;
    struct vu_logger logger;
};

bool tunnel_device_parse_args(int argc, char** argv, struct tunnel_device_options* options);
void usage(void);
bool tunnel_device_run(struct tunnel_device_options* options, struct tunnel_device* program);

// First-run initialisation (tunnel_device_init.cpp).
bool tunnel_device_device_config_create_if_missing(struct tunnel_device* program);
bool tunnel_device_init(struct tunnel_device* program);
bool tunnel_device_demo_init(struct tunnel_device* program);
bool udp_tunnel_state_create_interactive(struct file_ops* ops, const char* path);

// Logging (tunnel_device_log.cpp).
void tunnel_device_log_init(struct tunnel_device* program, const char* level);

// The configured UDP services and flow settings handed to the device
// (tunnel_device_udp_services.cpp); prints its own failure messages.
bool tunnel_device_add_udp_tunnel_services(struct tunnel_device* program, const struct tunnel_device_options* options);
