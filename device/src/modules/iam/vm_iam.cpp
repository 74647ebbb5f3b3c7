/*
 * Sets up and tears down the IAM module record and swaps in new configuration and state, with one
 * mutex guarding the record. vm_iam_init has to come first, since the other operations lock the
 * mutex it creates. The two load functions check the new object before they replace the old one,
 * and own it only if they return true; after false it is still the caller's. vm_iam_deinit ends in
 * a record without a mutex, which is also how it recognizes one that has nothing to release.
 */
#include "vm_iam.h"

#include "vm_iam_internal.h"

#include <modules/iam/coap_handler/vm_iam_coap_handlers.h>
#include <modules/threads/std/velto_device_threads.h>
#include <util/vu_allocator.h>

#include <stdint.h>
#include <string.h>

bool vm_iam_init(struct vm_iam* iam, VeltoDevice* device, struct vu_logger* logger)
{
    // The zeroes matter on failure: vm_iam_deinit reads the mutex and categoriesInitialized to
    // tell how far this function came.
    memset(iam, 0, sizeof(*iam));
    iam->mutex = velto_device_threads_create_mutex();
    if (iam->mutex == NULL) {
        return false;
    }
    iam->device = device;
    iam->logger = logger;
    iam->maxUsernameLength = 64;
    iam->maxDisplayNameLength = 64;
    iam->minPasswordLength = 4;
    iam->maxPasswordLength = 64;
    iam->maxFcmTokenLength = 1024;
    iam->maxFcmProjectIdLength = 256;
    iam->maxOauthSubjectLength = 64;
    iam->maxSctLength = 64;
    // In effect no limit on the number of users.
    iam->maxUsers = SIZE_MAX;
    iam->maxFriendlyNameLength = 64;

    iam->state = vm_iam_state_new();
    iam->conf = vm_iam_configuration_new();
    if (iam->state == NULL || iam->conf == NULL) {
        return false;
    }
    vu_string_set_init(&iam->notificationCategories, vm_iam_get_allocator());
    // Stands for the change limit below as well: nothing can return between the two, and
    // vm_iam_deinit releases both under this flag.
    iam->categoriesInitialized = true;
    iam->clock = vm_iam_clock_steady();
    vm_iam_change_limit_init(&iam->changeLimit);
    // Runs before the handlers are installed, because the answers to their changes wait for a
    // save.
    if (!vm_iam_saver_start(iam)) {
        return false;
    }

    if (vm_iam_authorization_handler_init(&iam->authorizationHandler, device, iam) != VELTO_DEVICE_OK ||
        vm_iam_pake_handler_init(&iam->pakeHandler, device, iam) != VELTO_DEVICE_OK ||
        vm_iam_connection_events_init(&iam->connectionEvents, device, iam) != VELTO_DEVICE_OK) {
        return false;
    }
    if (vm_iam_coap_handlers_init(iam, device) != VELTO_DEVICE_OK) {
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "Failed to initialize IAM CoAP handlers");
        return false;
    }
    return true;
}

void vm_iam_deinit(struct vm_iam* iam)
{
    if (iam->mutex == NULL) {
        return;
    }
    // Comes before the lock: the save callback may call vm_iam_dump_state, which needs it, so
    // waiting for that thread with the lock held could deadlock.
    vm_iam_saver_stop(iam);
    vm_iam_lock(iam);
    // The handlers go before the state and configuration that requests work on.
    vm_iam_authorization_handler_deinit(&iam->authorizationHandler);
    vm_iam_pake_handler_deinit(&iam->pakeHandler);
    vm_iam_connection_events_deinit(&iam->connectionEvents);
    vm_iam_coap_handlers_deinit(iam);
    vm_iam_state_free(iam->state);
    vm_iam_configuration_free(iam->conf);
    iam->state = NULL;
    iam->conf = NULL;
    if (iam->categoriesInitialized) {
        vu_string_set_deinit(&iam->notificationCategories);
        vm_iam_change_limit_deinit(&iam->changeLimit);
        iam->categoriesInitialized = false;
    }
    vm_iam_unlock(iam);
    velto_device_threads_free_mutex(iam->mutex);
    iam->mutex = NULL;
}

bool vm_iam_load_configuration(struct vm_iam* iam, struct vm_iam_configuration* conf)
{
    vm_iam_lock(iam);
    // The role is looked up in the new configuration, not the current one. Having no unpaired role
    // is valid.
    bool ok = conf->unpairedRole == NULL || vm_iam_configuration_find_role(conf, conf->unpairedRole) != NULL;
    if (ok) {
        vm_iam_configuration_free(iam->conf);
        iam->conf = conf;
    }
    vm_iam_unlock(iam);
    return ok;
}

// A runtime without an mDNS module has nothing to publish the name on.
static bool publish_friendly_name(struct vm_iam* iam, const char* name)
{
    if (name == NULL) {
        return true;
    }
    VeltoDeviceError ec = velto_device_mdns_add_txt_item(iam->device, "fn", name);
    return ec == VELTO_DEVICE_OK || ec == VELTO_DEVICE_NOT_IMPLEMENTED;
}

bool vm_iam_load_state(struct vm_iam* iam, struct vm_iam_state* state)
{
    vm_iam_lock(iam);
    bool ok = false;
    // Validation comes first, so an invalid state adds no token and publishes no name.
    if (!vm_iam_validate_state(iam, state)) {
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "Failed to validate state");
    } else if (state->passwordOpenSct != NULL &&
               !vm_iam_add_server_connect_token(iam, state->passwordOpenSct)) {
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "Failed to add password open pairing SCT");
    } else if (!publish_friendly_name(iam, state->friendlyName)) {
        VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "Failed to add friendly name");
    } else {
        ok = true;
        VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
        {
            // After one failure the remaining users are passed over.
            if (ok && user->sct != NULL &&
                !vm_iam_add_server_connect_token(iam, user->sct)) {
                VM_IAM_LOG(iam, VM_IAM_LOG_ERROR, "Failed to add user SCT");
                ok = false;
            }
        }
    }
    if (ok) {
        vm_iam_state_free(iam->state);
        iam->state = state;
    }
    vm_iam_unlock(iam);
    return ok;
}

struct vm_iam_state* vm_iam_dump_state(struct vm_iam* iam)
{
    vm_iam_lock(iam);
    // Goes through the saver, which must know which changes the copy holds. It can give NULL, as
    // for a second dump within one save call.
    struct vm_iam_state* copy = vm_iam_saver_copy_state(iam);
    vm_iam_unlock(iam);
    return copy;
}

void vm_iam_set_state_changed_callback(struct vm_iam* iam, vm_iam_state_changed callback, void* userData)
{
    // Both fields change under one lock, so a reader holding it sees a matching pair.
    vm_iam_lock(iam);
    iam->changeCallback = callback;
    iam->changeCallbackUserData = userData;
    vm_iam_unlock(iam);
}

void vm_iam_lock(struct vm_iam* iam)
{
    velto_device_threads_mutex_lock(iam->mutex);
}

void vm_iam_unlock(struct vm_iam* iam)
{
    velto_device_threads_mutex_unlock(iam->mutex);
}

void vm_iam_free(void* data)
{
    // Memory from the module's allocator, such as dumped JSON, has to come back here and not to
    // free().
    vu_allocator_free(vm_iam_get_allocator(), data);
}
