/*
 * Declares the rows that the registration table collects, along with the calls that start and stop
 * their handlers. A new resource needs a declaration here, a definition, an entry in the table and
 * a higher VM_IAM_COAP_HANDLER_COUNT. The grouping here is by subject and does not set the
 * registration order.
 */
#pragma once
// Registration of the 27 IAM resources and the rows that describe them.

#include "vm_iam_coap_handler.h"

// A forward declaration is enough, as only pointers to the module are used here.
struct vm_iam;

// After an error some handlers may already be listening; vm_iam_coap_handlers_deinit stops them.
VeltoDeviceError vm_iam_coap_handlers_init(struct vm_iam* iam, VeltoDevice* device);
// Frees each handler's future and listener and any answer still held in it.
void vm_iam_coap_handlers_deinit(struct vm_iam* iam);

// Pairing.
extern const struct vm_iam_coap_resource vm_iam_get_pairing_resource;
// The extern matters: a const object at namespace scope is otherwise private to its source file in
// C++, and the table could not link to it. A file that defines a row must therefore include this
// header first.
extern const struct vm_iam_coap_resource vm_iam_pairing_password_open_resource;
extern const struct vm_iam_coap_resource vm_iam_pairing_password_invite_resource;
extern const struct vm_iam_coap_resource vm_iam_pairing_local_open_resource;
extern const struct vm_iam_coap_resource vm_iam_pairing_local_initial_resource;

// Users.
extern const struct vm_iam_coap_resource vm_iam_get_me_resource;
extern const struct vm_iam_coap_resource vm_iam_list_users_resource;
extern const struct vm_iam_coap_resource vm_iam_get_user_resource;
extern const struct vm_iam_coap_resource vm_iam_create_user_resource;
extern const struct vm_iam_coap_resource vm_iam_delete_user_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_role_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_username_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_display_name_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_fingerprint_resource;
extern const struct vm_iam_coap_resource vm_iam_add_user_fingerprint_resource;
extern const struct vm_iam_coap_resource vm_iam_delete_user_fingerprint_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_sct_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_password_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_fcm_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_notification_categories_resource;
extern const struct vm_iam_coap_resource vm_iam_set_user_oauth_subject_resource;

// Roles, settings, device information, notifications.
extern const struct vm_iam_coap_resource vm_iam_list_roles_resource;
extern const struct vm_iam_coap_resource vm_iam_get_settings_resource;
extern const struct vm_iam_coap_resource vm_iam_set_settings_resource;
extern const struct vm_iam_coap_resource vm_iam_set_device_info_resource;
extern const struct vm_iam_coap_resource vm_iam_list_notification_categories_resource;
// This row is asynchronous: its request can stay open after the row has run, and its handler takes
// no other request until then.
extern const struct vm_iam_coap_resource vm_iam_send_fcm_test_resource;

// Answers a request that changed the state; the application is told once
// the request is finished.
void vm_iam_coap_answer_changed(struct vm_iam* iam, VeltoDeviceCoapRequest* request, uint16_t code);

// The user map of GET iam/me, GET iam/users/{user} and POST iam/users.
void vm_iam_user_encode_cbor(struct vm_iam_cbor_writer* writer, void* user);
