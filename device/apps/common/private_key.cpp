/*
 * Gives the device its private key from a file, making the key and the file first if there is
 * none. A new key is written and then read back through the same path as an existing one, so the
 * device receives what the file holds. Key text lives only in short-lived buffers that are
 * overwritten before release.
 */
#include "private_key.h"

#include "app_log.h"
#include "json_config.h"

#include <stdlib.h>
#include <string.h>

static const char* LOG_MODULE = "private_key";

bool private_key_load(VeltoDevice* device, struct file_ops* ops, const char* path, struct vu_logger* logger)
{
    if (!file_exists(ops, path)) {
        char* key = NULL;
        VeltoDeviceError ec = velto_device_create_private_key(device, &key);
        if (ec != VELTO_DEVICE_OK) {
            APP_LOG_ERROR(logger, LOG_MODULE, "Could not generate a new private key. %s",
                          velto_device_error_get_message(ec));
            APP_LOG_ERROR(logger, LOG_MODULE, "The private key file (%s) could not be created", path);
            return false;
        }
        // The outcome is kept until the key text is wiped and released, so a failed write does not
        // skip that.
        bool written = file_write_text(ops, path, key);
        // The PEM text is a secret: wipe it before it goes back to the heap.
        memset(key, 0, strlen(key));
        // This string came from the device library and goes back through its own function; the
        // text read below came from file_read_all and uses free().
        velto_device_string_free(key);
        if (!written) {
            APP_LOG_ERROR(logger, LOG_MODULE, "The private key file (%s) could not be created", path);
            return false;
        }
    }
    char* key = NULL;
    if (!file_read_all(ops, path, &key, logger)) {
        APP_LOG_ERROR(logger, LOG_MODULE, "The private key could not be loaded from the key file %s", path);
        return false;
    }
    // The result is checked only after the text is released, so a rejected key is cleaned up too.
    VeltoDeviceError ec = velto_device_set_private_key(device, key);
    memset(key, 0, strlen(key));
    free(key);
    if (ec != VELTO_DEVICE_OK) {
        APP_LOG_ERROR(logger, LOG_MODULE, "The private key (%s) could not be loaded, is it in the right format?",
                      path);
        return false;
    }
    return true;
}
