#pragma once
// Decisions and user operations of the IAM module. All of them run with the
// module lock held.

#include "vm_iam.h"

#include <util/vu_string.h>

#define VM_IAM_LOG_MODULE "iam"

bool vm_iam_check_access(struct vm_iam* iam, VeltoDeviceConnectionRef ref, const char* action,
                         struct vu_string_map* attributes);

void vm_iam_evaluate_policies(vm_iam_effect* result, struct vm_iam_policy* policy, const char* action,
                              struct vu_string_map* attributes);
vm_iam_effect vm_iam_statement_evaluate(struct vm_iam_statement* statement, const char* action,
                                        struct vu_string_map* attributes);
enum vm_iam_condition_result {
    VM_IAM_CONDITION_RESULT_MATCH,
    VM_IAM_CONDITION_RESULT_NO_MATCH,
    VM_IAM_CONDITION_RESULT_ERROR,
};
enum vm_iam_condition_result vm_iam_condition_evaluate(struct vm_iam_condition* condition,
                                                       struct vu_string_map* attributes);

// The user that owns the connection: by client fingerprint, else by the
// username a password authentication proved. NULL when nobody.
struct vm_iam_user* vm_iam_find_user_by_connection(struct vm_iam* iam, VeltoDeviceConnectionRef ref);
struct vm_iam_user* vm_iam_find_user_by_fingerprint(struct vm_iam* iam, const char* fingerprint);
// The client fingerprint as an owned string (vm_iam_free), NULL when unreadable.
char* vm_iam_connection_fingerprint(struct vm_iam* iam, VeltoDeviceConnectionRef ref);

enum vm_iam_error vm_iam_delete_user(struct vm_iam* iam, const char* username);
enum vm_iam_error vm_iam_set_user_role(struct vm_iam* iam, const char* username, const char* roleId);
enum vm_iam_error vm_iam_set_user_notification_categories(struct vm_iam* iam, const char* username,
                                                          struct vu_string_set* categories);
void vm_iam_mark_state_changed(struct vm_iam* iam);

// Registers a server connect token with the device. Tokens only matter to
// the attach service; a runtime built without one answers NOT_IMPLEMENTED,
// which is no reason to refuse a user. A change whose write fails takes the
// tokens it registered back (vm_iam_saver.h).
bool vm_iam_add_server_connect_token(struct vm_iam* iam, const char* sct);

bool vm_iam_validate_state(struct vm_iam* iam, struct vm_iam_state* state);

// Pairing helpers shared by the pairing resources.
enum vm_iam_error vm_iam_pair_new_user(struct vm_iam* iam, const char* username, const char* fingerprint,
                                       const char* fingerprintName);
bool vm_iam_add_user_to_state(struct vm_iam* iam, struct vm_iam_user* user);
enum vm_iam_error vm_iam_bind_initial_user_fingerprint(struct vm_iam* iam, struct vm_iam_user* user,
                                                       VeltoDeviceConnectionRef ref, const char* fingerprintName);
bool vm_iam_pairing_password_open_allowed(struct vm_iam* iam, VeltoDeviceConnectionRef ref);
bool vm_iam_pairing_local_open_allowed(struct vm_iam* iam, VeltoDeviceConnectionRef ref);
bool vm_iam_pairing_password_invite_allowed(struct vm_iam* iam, VeltoDeviceConnectionRef ref);
bool vm_iam_pairing_local_initial_allowed(struct vm_iam* iam, VeltoDeviceConnectionRef ref);

// The listener and future every module listener holds; OUT_OF_MEMORY when
// either cannot be made (whatever was made is freed by the release).
VeltoDeviceError vm_iam_listener_new(VeltoDevice* device, VeltoDeviceListener** listener, VeltoDeviceFuture** future);
void vm_iam_listener_release(VeltoDeviceListener** listener, VeltoDeviceFuture** future);

VeltoDeviceError vm_iam_authorization_handler_init(struct vm_iam_authorization_handler* handler,
                                                   VeltoDevice* device, struct vm_iam* iam);
void vm_iam_authorization_handler_deinit(struct vm_iam_authorization_handler* handler);
VeltoDeviceError vm_iam_pake_handler_init(struct vm_iam_pake_handler* handler, VeltoDevice* device,
                                          struct vm_iam* iam);
void vm_iam_pake_handler_deinit(struct vm_iam_pake_handler* handler);
VeltoDeviceError vm_iam_connection_events_init(struct vm_iam_connection_events* handler, VeltoDevice* device,
                                               struct vm_iam* iam);
void vm_iam_connection_events_deinit(struct vm_iam_connection_events* handler);

#define VM_IAM_LOG(iam, level, ...) \
    vu_log((iam)->logger, (level), VM_IAM_LOG_MODULE, __FILE__, __LINE__, __VA_ARGS__)
