#pragma once
// JSON forms of the IAM configuration and state.

#include "vm_iam_configuration.h"
#include "vm_iam_state.h"

#include <util/vu_log.h>

#include <stdbool.h>

// The text is freed with vm_iam_free.
bool vm_iam_serializer_configuration_dump_json(struct vm_iam_configuration* conf, char** json);
bool vm_iam_serializer_configuration_load_json(struct vm_iam_configuration* conf, const char* json,
                                               struct vu_logger* logger);
bool vm_iam_serializer_state_dump_json(struct vm_iam_state* state, char** json);
bool vm_iam_serializer_state_load_json(struct vm_iam_state* state, const char* json, struct vu_logger* logger);

// Parses JSON text; on failure logs "JSON parse error: ..." with the byte
// offset where parsing stopped (never the text there: files hold secrets).
struct cJSON* vm_iam_json_parse(const char* json, struct vu_logger* logger, const char* module);
