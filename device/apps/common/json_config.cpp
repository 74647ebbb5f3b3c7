/*
 * Reads and writes whole files as text or JSON on top of the replaceable file operations. A read
 * measures the file, allocates once and checks the length it got; JSON loading parses that text
 * and frees it. Saving prints the tree and passes the text to the common writer. Results shrink to
 * true or false here, and a file of the wrong type is also logged.
 */
#include "json_config.h"

#include "app_log.h"

#include <modules/iam/vm_iam_serializer.h>

#include <stdlib.h>
#include <string.h>

static const char* LOG_MODULE = "json_config";

bool file_exists(struct file_ops* ops, const char* path)
{
    return ops->exists(ops->userData, path) == FILE_OPS_OK;
}

static void report_not_regular(const char* path, struct vu_logger* logger)
{
    APP_LOG_ERROR(logger, LOG_MODULE, "%s is not a regular file", path);
}

bool file_regular_or_missing(struct file_ops* ops, const char* path)
{
    size_t size = 0;
    // Only the wrong type gives false; other errors count as true here and show up when the file
    // is read.
    return ops->size(ops->userData, path, &size) != FILE_OPS_NOT_REGULAR;
}

bool file_read_all(struct file_ops* ops, const char* path, char** text, struct vu_logger* logger)
{
    size_t size = 0;
    enum file_ops_result measured = ops->size(ops->userData, path, &size);
    if (measured == FILE_OPS_NOT_REGULAR) {
        report_not_regular(path, logger);
    }
    if (measured != FILE_OPS_OK) {
        return false;
    }
    // The extra byte has two uses: detecting growth and holding the terminator. For a measured
    // size of 10, up to 11 bytes are requested: 10 are accepted, 11 are refused, and 8 from a file
    // that shrank are accepted and terminated at index 8.
    char* buffer = (char*)calloc(1, size + 1);
    if (buffer == NULL) {
        return false;
    }
    size_t read = 0;
    // Reading size + 1 bytes means the file grew since it was measured.
    enum file_ops_result r = ops->read(ops->userData, path, buffer, size + 1, &read);
    if (r == FILE_OPS_NOT_REGULAR) {
        report_not_regular(path, logger);
    }
    if (r != FILE_OPS_OK || read > size) {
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
    // The caller owns the parsed tree. A failed read leaves *json untouched, while a failed parse
    // sets it to NULL.
    char* text = NULL;
    if (!file_read_all(ops, path, &text, logger)) {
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

bool json_config_port(const cJSON* number, const char* path, const char* field, const char* service, uint16_t* port,
                      struct vu_logger* logger)
{
    // A value of 8080.7 gives 8080 and 65535.9 gives 65535, but 0.9 is refused. NaN fails both
    // comparisons, so the negated test refuses it too. On refusal *port keeps its value.
    double value = number->valuedouble;
    // The integer part counts; the comparison also refuses infinities and
    // values no conversion to an integer could hold.
    if (!(value >= 1.0 && value < 65536.0)) {
        if (service != NULL) {
            APP_LOG_ERROR(logger, LOG_MODULE, "%s: the %s of service %s is %g, a port must be from 1 to 65535", path,
                          field, service, value);
        } else {
            APP_LOG_ERROR(logger, LOG_MODULE, "%s: the %s is %g, a port must be from 1 to 65535", path, field, value);
        }
        return false;
    }
    *port = (uint16_t)value;
    return true;
}
