#pragma once
// IAM module: users, roles and policies over the device API. The module
// answers the device's authorization and password questions and serves the
// "iam" CoAP resources; the application loads its configuration and state
// and saves the state after changes, before the changes are answered.

#include "vm_iam_change_limit.h"
#include "vm_iam_configuration.h"
#include "vm_iam_saver.h"
#include "vm_iam_state.h"
#include "vm_iam_token_bucket.h"

#include <modules/iam/coap_handler/vm_iam_coap_handler.h>
#include <util/vu_log.h>

#include <velto_device.h>

#include <stdbool.h>
#include <stddef.h>

// Severities of the application logger the module is given.
enum {
    VM_IAM_LOG_ERROR = 1,
    VM_IAM_LOG_WARN = 2,
    VM_IAM_LOG_INFO = 4,
    VM_IAM_LOG_TRACE = 8,
};

#define VM_IAM_COAP_HANDLER_COUNT 27

enum vm_iam_error {
    VM_IAM_ERROR_OK = 0,
    VM_IAM_ERROR_NO_SUCH_USER = 1,
    VM_IAM_ERROR_NO_SUCH_ROLE = 2,
    VM_IAM_ERROR_CONFLICT = 3,
    VM_IAM_ERROR_INVALID_CATEGORY = 5,
    VM_IAM_ERROR_INVALID_USERNAME = 6,
    VM_IAM_ERROR_FAILED = 7,
};

struct vm_iam;

struct vm_iam_authorization_handler {
    VeltoDevice* device;
    struct vm_iam* iam;
    VeltoDeviceListener* listener;
    VeltoDeviceFuture* future;
    VeltoDeviceAuthorizationRequest* request;
};

struct vm_iam_pake_handler {
    VeltoDevice* device;
    struct vm_iam* iam;
    VeltoDeviceListener* listener;
    VeltoDeviceFuture* future;
    VeltoDevicePasswordAuthenticationRequest* request;
};

struct vm_iam_connection_events {
    VeltoDevice* device;
    struct vm_iam* iam;
    VeltoDeviceListener* listener;
    VeltoDeviceFuture* future;
    VeltoDeviceConnectionRef ref;
    VeltoDeviceConnectionEvent event;
};

// Saves the state after changes, before the requests that made them are
// answered (vm_iam_saver.h). The module's own thread "velto_iam_save" calls
// it, not the device's future thread, and without the module lock, so it may
// call vm_iam_dump_state (and other module operations); requests, changes
// included, go on while it runs. Its first vm_iam_dump_state is the copy
// the call saves: the changes made until then are answered after it
// returns, those made later wait for the next call. A second dump in the
// same call is refused (NULL), so save the first copy. Calls are coalesced
// and paced: the changes made since the last call took the state share the
// next call, and calls come at most VM_IAM_SAVE_BURST at once, then one each
// VM_IAM_SAVE_INTERVAL_MS. The answer to each change waits for the outcome
// of the call that holds it, so a client told a change was made finds it
// saved. False (not saved) makes the module take back the changes the call
// held and those made after them, and answer all of them 5.00.
typedef bool (*vm_iam_state_changed)(struct vm_iam* iam, void* userData);

struct vm_iam {
    struct velto_device_mutex* mutex;
    VeltoDevice* device;
    struct vu_logger* logger;
    struct vm_iam_coap_handler coapHandlers[VM_IAM_COAP_HANDLER_COUNT];
    struct vm_iam_authorization_handler authorizationHandler;
    struct vm_iam_pake_handler pakeHandler;
    struct vm_iam_connection_events connectionEvents;
    vm_iam_state_changed changeCallback;
    void* changeCallbackUserData;
    struct vm_iam_configuration* conf;
    struct vm_iam_state* state;
    struct vu_string_set notificationCategories;
    bool categoriesInitialized;

    size_t maxUsernameLength;
    size_t maxDisplayNameLength;
    size_t minPasswordLength;
    size_t maxPasswordLength;
    size_t maxFcmTokenLength;
    size_t maxFcmProjectIdLength;
    size_t maxOauthSubjectLength;
    size_t maxSctLength;
    size_t maxUsers;
    size_t maxFriendlyNameLength;

    bool stateChanged;
    struct vm_iam_clock clock;  // the steady clock; tests put theirs here before the first request
    struct vm_iam_change_limit changeLimit;
    struct vm_iam_saver saver;
};

bool vm_iam_init(struct vm_iam* iam, VeltoDevice* device, struct vu_logger* logger);
void vm_iam_deinit(struct vm_iam* iam);
bool vm_iam_load_configuration(struct vm_iam* iam, struct vm_iam_configuration* conf);
bool vm_iam_load_state(struct vm_iam* iam, struct vm_iam_state* state);
struct vm_iam_state* vm_iam_dump_state(struct vm_iam* iam);
void vm_iam_set_state_changed_callback(struct vm_iam* iam, vm_iam_state_changed callback, void* userData);
void vm_iam_lock(struct vm_iam* iam);
void vm_iam_unlock(struct vm_iam* iam);
void vm_iam_free(void* data);
