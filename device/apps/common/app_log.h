#pragma once
// Log lines of the program's own modules, through the logger they are given.

#include <modules/iam/vm_iam.h>
#include <util/vu_log.h>

#define APP_LOG_ERROR(logger, module, ...) \
    vu_log((logger), VM_IAM_LOG_ERROR, (module), __FILE__, __LINE__, __VA_ARGS__)
#define APP_LOG_WARN(logger, module, ...) vu_log((logger), VM_IAM_LOG_WARN, (module), __FILE__, __LINE__, __VA_ARGS__)
#define APP_LOG_INFO(logger, module, ...) vu_log((logger), VM_IAM_LOG_INFO, (module), __FILE__, __LINE__, __VA_ARGS__)
