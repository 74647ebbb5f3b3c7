/*
 * Reads the device's identity and optional server settings from a JSON file into heap strings, and
 * can create that file from typed answers. Loading copies each value out of the parsed tree, so
 * the config owns its strings until device_config_deinit frees them.
 */
#include "device_config.h"

#include "app_log.h"
#include "json_config.h"
#include "prompt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* LOG_MODULE = "device_config";

// Absent optional settings are not written, so config has to arrive zeroed. A failure after the
// ids were copied leaves strings in config, so deinit is due after false as well.
bool device_config_load(struct file_ops* ops, const char* path, struct device_config* config,
                        struct vu_logger* logger)
{
    cJSON* json = NULL;
    if (!json_config_load(ops, path, &json, logger)) {
        return false;
    }
    cJSON* productId = cJSON_GetObjectItem(json, "ProductId");
    cJSON* deviceId = cJSON_GetObjectItem(json, "DeviceId");
    // A missing key yields NULL, which cJSON_IsString rejects just like a value of another type.
    if (!cJSON_IsString(productId) || !cJSON_IsString(deviceId)) {
        APP_LOG_ERROR(logger, LOG_MODULE, "Missing required device config options");
        cJSON_Delete(json);
        return false;
    }
    config->productId = strdup(productId->valuestring);
    config->deviceId = strdup(deviceId->valuestring);
    cJSON* server = cJSON_GetObjectItem(json, "Server");
    if (cJSON_IsString(server)) {
        config->server = strdup(server->valuestring);
    }
    cJSON* port = cJSON_GetObjectItem(json, "ServerPort");
    // A missing or non-numeric port is no error; only a number that json_config_port rejects fails
    // the load.
    bool portOk = !cJSON_IsNumber(port) || json_config_port(port, path, "ServerPort", NULL, &config->serverPort, logger);
    cJSON_Delete(json);
    return portOk && config->productId != NULL && config->deviceId != NULL;
}

void device_config_deinit(struct device_config* config)
{
    free(config->productId);
    free(config->deviceId);
    free(config->server);
    // Nulling the pointers makes a second deinit harmless.
    memset(config, 0, sizeof(*config));
}

bool device_config_create_interactive(struct file_ops* ops, const char* path)
{
    printf("The device configuration requires a Product ID and a Device ID, created in the Velto Cloud "
           "Console.\r\n");
    char productId[20];
    char deviceId[20];
    // If the first prompt fails the second is not shown, and the file is not written.
    if (!prompt_nonempty("Product Id", productId, sizeof(productId)) ||
        !prompt_nonempty("Device Id", deviceId, sizeof(deviceId))) {
        prompt_report_end_of_input();
        return false;
    }
    cJSON* json = cJSON_CreateObject();
    cJSON_AddStringToObject(json, "ProductId", productId);
    cJSON_AddStringToObject(json, "DeviceId", deviceId);
    bool ok = json_config_save(ops, path, json);
    cJSON_Delete(json);
    return ok;
}
