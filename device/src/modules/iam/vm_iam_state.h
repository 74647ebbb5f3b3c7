/*
 * Declares the data of the IAM state and the functions that manage it. A state owns its users, and
 * a user owns its fingerprint entries, through lists whose nodes lie inside the elements. The
 * structs are open to readers, but texts should be changed through the setters, which copy the new
 * value and free the old one.
 */
#pragma once
// The IAM state: users, pairing modes and settings, and the friendly name.

#include <util/vu_llist.h>
#include <util/vu_string.h>

#include <stdbool.h>
#include <stddef.h>

// Entries are made by vm_iam_user_add_fingerprint, which guarantees a fingerprint text.
struct vm_iam_user_fingerprint {
    struct vu_llist_node node;
    char* fingerprint;
    // Optional, NULL when none was given.
    char* name;
};

// Apart from username, any text may be NULL, meaning not set.
struct vm_iam_user {
    // Links the user into one state at a time.
    struct vu_llist_node node;
    char* username;
    char* displayName;
    char* role;
    char* password;
    char* sct;
    char* fcmToken;
    char* fcmProjectId;
    // Has its own storage, so it is replaced through vm_iam_user_set_notification_categories and
    // not by plain assignment.
    struct vu_string_set notificationCategories;
    char* oauthSubject;
    struct vu_llist fingerprints;
};

// Begins with no users, NULL texts and all four flags false.
struct vm_iam_state {
    struct vu_llist users;
    char* passwordOpenPassword;
    char* passwordOpenSct;
    bool passwordOpenPairing;
    bool localOpenPairing;
    bool passwordInvitePairing;
    bool localInitialPairing;
    char* openPairingRole;
    char* initialPairingUsername;
    char* friendlyName;
};

bool vm_iam_check_username(const char* username);

struct vm_iam_state* vm_iam_state_new(void);
void vm_iam_state_free(struct vm_iam_state* state);
// Returns an independent deep copy, or NULL; the caller frees it with vm_iam_state_free.
struct vm_iam_state* vm_iam_state_copy(struct vm_iam_state* state);
bool vm_iam_state_add_user(struct vm_iam_state* state, struct vm_iam_user* user);
// The result is borrowed and must not be freed while it is in the state.
struct vm_iam_user* vm_iam_state_find_user_by_username(struct vm_iam_state* state, const char* username);
size_t vm_iam_state_user_count(struct vm_iam_state* state);
bool vm_iam_state_set_password_open_password(struct vm_iam_state* state, const char* password);
bool vm_iam_state_set_password_open_sct(struct vm_iam_state* state, const char* sct);
bool vm_iam_state_set_open_pairing_role(struct vm_iam_state* state, const char* role);
bool vm_iam_state_set_initial_pairing_username(struct vm_iam_state* state, const char* username);
bool vm_iam_state_set_friendly_name(struct vm_iam_state* state, const char* friendlyName);
void vm_iam_state_set_password_open_pairing(struct vm_iam_state* state, bool enabled);
void vm_iam_state_set_local_open_pairing(struct vm_iam_state* state, bool enabled);
void vm_iam_state_set_password_invite_pairing(struct vm_iam_state* state, bool enabled);
void vm_iam_state_set_local_initial_pairing(struct vm_iam_state* state, bool enabled);

// Returns NULL for an invalid name as well as for lack of memory.
struct vm_iam_user* vm_iam_state_create_user(const char* username);
void vm_iam_user_free(struct vm_iam_user* user);
struct vm_iam_user* vm_iam_user_copy(struct vm_iam_user* user);
bool vm_iam_user_set_username(struct vm_iam_user* user, const char* username);
bool vm_iam_state_user_set_role(struct vm_iam_user* user, const char* role);
bool vm_iam_user_set_display_name(struct vm_iam_user* user, const char* displayName);
bool vm_iam_state_user_set_password(struct vm_iam_user* user, const char* password);
bool vm_iam_state_user_set_sct(struct vm_iam_user* user, const char* sct);
bool vm_iam_user_set_fcm_token(struct vm_iam_user* user, const char* token);
bool vm_iam_user_set_fcm_project_id(struct vm_iam_user* user, const char* projectId);
bool vm_iam_user_set_oauth_subject(struct vm_iam_user* user, const char* subject);
bool vm_iam_user_add_fingerprint(struct vm_iam_user* user, const char* fingerprint, const char* name);
bool vm_iam_user_set_fingerprint(struct vm_iam_user* user, const char* fingerprint);
bool vm_iam_user_remove_fingerprint(struct vm_iam_user* user, const char* fingerprint);
bool vm_iam_user_has_fingerprint(struct vm_iam_user* user, const char* fingerprint);
// Copies the categories; the caller keeps its set.
bool vm_iam_user_set_notification_categories(struct vm_iam_user* user, struct vu_string_set* categories);
// True with at least one fingerprint or an OAuth subject.
bool vm_iam_user_is_paired(struct vm_iam_user* user);
