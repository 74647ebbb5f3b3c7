#pragma once
// Whole-file text and JSON reading and writing over the file operations.

#include "file_ops.h"

#include <util/vu_log.h>

#include <cjson/cJSON.h>

#include <stdbool.h>

bool file_exists(struct file_ops* ops, const char* path);
// A NUL-terminated copy of the whole file, freed with free().
bool file_read_all(struct file_ops* ops, const char* path, char** text);
bool file_write_text(struct file_ops* ops, const char* path, const char* text);

bool json_config_load(struct file_ops* ops, const char* path, cJSON** json, struct vu_logger* logger);
bool json_config_save(struct file_ops* ops, const char* path, cJSON* json);
