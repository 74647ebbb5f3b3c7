#pragma once
// Whole-file text and JSON reading and writing over the file operations.

#include "file_ops.h"

#include <util/vu_log.h>

#include <cjson/cJSON.h>

#include <stdbool.h>
#include <stdint.h>

bool file_exists(struct file_ops* ops, const char* path);
// False when something other than a regular file is in the path's place; a
// missing file is fine.
bool file_regular_or_missing(struct file_ops* ops, const char* path);
// A NUL-terminated copy of the whole file, freed with free(); a path that is
// not a regular file is refused with a message naming it.
bool file_read_all(struct file_ops* ops, const char* path, char** text, struct vu_logger* logger);
bool file_write_text(struct file_ops* ops, const char* path, const char* text);

bool json_config_load(struct file_ops* ops, const char* path, cJSON** json, struct vu_logger* logger);
bool json_config_save(struct file_ops* ops, const char* path, cJSON* json);

// A UDP port from a JSON number: its integer part must be 1 to 65535. Any
// other number (negative, zero, beyond 65535, huge) is refused with a
// message naming the file and the field (and the service whose field it is,
// or NULL).
bool json_config_port(const cJSON* number, const char* path, const char* field, const char* service, uint16_t* port,
                      struct vu_logger* logger);
