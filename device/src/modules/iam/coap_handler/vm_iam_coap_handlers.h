#pragma once
// Registration of the 27 IAM resources and the handlers behind them.

#include "vm_iam_coap_handler.h"

struct vm_iam;

VeltoDeviceError vm_iam_coap_handlers_init(struct vm_iam* iam, VeltoDevice* device);
void vm_iam_coap_handlers_deinit(struct vm_iam* iam);

// Pairing.
void vm_iam_get_pairing_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_pairing_password_open_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_pairing_password_invite_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_pairing_local_open_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_pairing_local_initial_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);

// Users.
void vm_iam_get_me_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_list_users_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_get_user_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_create_user_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_delete_user_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_user_role_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_user_username_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_user_display_name_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_user_fingerprint_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_add_user_fingerprint_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_delete_user_fingerprint_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_user_sct_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_user_password_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_user_fcm_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_user_notification_categories_handle(struct vm_iam_coap_handler* handler,
                                                    VeltoDeviceCoapRequest* request);
void vm_iam_set_user_oauth_subject_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);

// Roles, settings, device information, notifications.
void vm_iam_list_roles_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_get_settings_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_settings_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_set_device_info_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);
void vm_iam_list_notification_categories_handle(struct vm_iam_coap_handler* handler,
                                                VeltoDeviceCoapRequest* request);
void vm_iam_send_fcm_test_handle(struct vm_iam_coap_handler* handler, VeltoDeviceCoapRequest* request);

// Answers a request that changed the state; the application is told once
// the request is finished.
void vm_iam_coap_answer_changed(struct vm_iam* iam, VeltoDeviceCoapRequest* request, uint16_t code);

// The user map of GET iam/me, GET iam/users/{user} and POST iam/users.
void vm_iam_user_encode_cbor(struct vm_iam_cbor_writer* writer, void* user);
