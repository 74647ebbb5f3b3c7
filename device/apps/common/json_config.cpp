#include "json_config.h"

#include <modules/iam/vm_iam_serializer.h>

#include <stdlib.h>
#include <string.h>

static const char* LOG_MODULE = "json_config";

bool file_exists(struct file_ops* ops, const char* path)
{
    return ops->exists(ops->userData, path) == FILE_OPS_OK;
}

bool file_read_all(struct file_ops* ops, const char* path, char** text)
{
    size_t size = 0;
    if (ops->size(ops->userData, path, &size) != FILE_OPS_OK) {
        return false;
    }
    char* buffer = (char*)calloc(1, size + 1);
    if (buffer == NULL) {
        return false;
    }
    size_t read = 0;
    // Reading size + 1 bytes means the file grew since it was measured.
    if (ops->read(ops->userData, path, buffer, size + 1, &read) != FILE_OPS_OK || read > size) {
        free(buffer);
        return false;
    }
    buffer[read] = 0;
    *text = buffer;
    return true;
}

bool file_write_text(struct file_ops* ops, const char* path, const char* text)
{
    return ops->write(ops->userData, path, text, strlen(text)) == FILE_OPS_OK;
}

bool json_config_load(struct file_ops* ops, const char* path, cJSON** json, struct vu_logger* logger)
{
    char* text = NULL;
    if (!file_read_all(ops, path, &text)) {
        return false;
    }
    *json = vm_iam_json_parse(text, logger, LOG_MODULE);
    free(text);
    return *json != NULL;
}

bool json_config_save(struct file_ops* ops, const char* path, cJSON* json)
{
    char* text = cJSON_PrintUnformatted(json);
    if (text == NULL) {
        return false;
    }
    bool ok = file_write_text(ops, path, text);
    cJSON_free(text);
    return ok;
}
