/*
 * Creates, copies, changes and frees the IAM state and its users, all in memory from the module's
 * allocator. A user is created on its own, filled through the setters and then handed to a state,
 * which frees it along with itself. Texts are stored as private copies, replaced through
 * replace_string, so a failed allocation leaves the old value in place. Copies are deep and all or
 * nothing. Nothing here locks, so callers have to keep concurrent use of one state apart.
 */
#include "vm_iam_state.h"

#include "vm_iam_configuration.h"

#include <util/vu_allocator.h>

#include <string.h>

// Counterpart of iam_calloc and vm_iam_strdup. Unset fields and half-built objects reach it as
// NULL.
static void iam_free(void* p)
{
    vu_allocator_free(vm_iam_get_allocator(), p);
}

// The memory is zeroed, and the constructors rely on that: texts start as NULL and flags as false.
static void* iam_calloc(size_t size)
{
    return vu_allocator_calloc(vm_iam_get_allocator(), 1, size);
}

// Replaces *field by a copy of the text (NULL clears); false leaves it as it was.
static bool replace_string(char** field, const char* text)
{
    char* copy = NULL;
    // The copy is made before the old text is freed, so a failure changes nothing and text may
    // even be the field's current value.
    if (text != NULL && (copy = vm_iam_strdup(text)) == NULL) {
        return false;
    }
    iam_free(*field);
    *field = copy;
    return true;
}

// Accepts one or more of a-z, 0-9, '-', '.' and '_'. For example "bob-1" passes, while "Bob" stops
// at the 'B' and fails; NULL and empty text fail too. There is no length limit here.
bool vm_iam_check_username(const char* username)
{
    if (username == NULL || username[0] == 0) {
        return false;
    }
    for (const char* c = username; *c != 0; c++) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '.' || *c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

struct vm_iam_state* vm_iam_state_new(void)
{
    struct vm_iam_state* state = (struct vm_iam_state*)iam_calloc(sizeof(*state));
    if (state != NULL) {
        vu_llist_init(&state->users);
    }
    return state;
}

void vm_iam_state_free(struct vm_iam_state* state)
{
    if (state == NULL) {
        return;
    }
    VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
    {
        // The list node lies inside the user, so it has to be unlinked before the user's memory
        // goes. The loop removes the entry it stands on, and VU_LLIST_FOREACH has to keep allowing
        // that.
        vu_llist_erase_node(&user->node);
        vm_iam_user_free(user);
    }
    iam_free(state->passwordOpenPassword);
    iam_free(state->passwordOpenSct);
    iam_free(state->openPairingRole);
    iam_free(state->initialPairingUsername);
    iam_free(state->friendlyName);
    iam_free(state);
}

// The result shares no memory with the source and keeps the order of the users. It is NULL if any
// allocation fails.
struct vm_iam_state* vm_iam_state_copy(struct vm_iam_state* state)
{
    struct vm_iam_state* copy = vm_iam_state_new();
    if (copy == NULL) {
        return NULL;
    }
    bool ok = replace_string(&copy->passwordOpenPassword, state->passwordOpenPassword) &&
              replace_string(&copy->passwordOpenSct, state->passwordOpenSct) &&
              replace_string(&copy->openPairingRole, state->openPairingRole) &&
              replace_string(&copy->initialPairingUsername, state->initialPairingUsername) &&
              replace_string(&copy->friendlyName, state->friendlyName);
    copy->passwordOpenPairing = state->passwordOpenPairing;
    copy->localOpenPairing = state->localOpenPairing;
    copy->passwordInvitePairing = state->passwordInvitePairing;
    copy->localInitialPairing = state->localInitialPairing;
    VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
    {
        if (!ok) {
            break;
        }
        struct vm_iam_user* userCopy = vm_iam_user_copy(user);
        if (userCopy == NULL) {
            ok = false;
        } else {
            vm_iam_state_add_user(copy, userCopy);
        }
    }
    if (!ok) {
        // Users already added belong to the copy, so this one call releases everything built so
        // far.
        vm_iam_state_free(copy);
        return NULL;
    }
    return copy;
}

// The state takes ownership of the user, which must not be in another list, as it has only one
// node. Names are not compared with those already present, so a caller that needs them unique has
// to look first.
bool vm_iam_state_add_user(struct vm_iam_state* state, struct vm_iam_user* user)
{
    vu_llist_append(&state->users, &user->node, user);
    return true;
}

// Returns the first exact match, still owned by the state, so the pointer is good only until that
// user is freed.
struct vm_iam_user* vm_iam_state_find_user_by_username(struct vm_iam_state* state, const char* username)
{
    if (state == NULL || username == NULL) {
        return NULL;
    }
    VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
    {
        if (strcmp(user->username, username) == 0) {
            return user;
        }
    }
    return NULL;
}

size_t vm_iam_state_user_count(struct vm_iam_state* state)
{
    return vu_llist_size(&state->users);
}

// As in the other text setters of the state, NULL clears the value, and false means that memory
// ran out and the old value remains.
bool vm_iam_state_set_password_open_password(struct vm_iam_state* state, const char* password)
{
    return replace_string(&state->passwordOpenPassword, password);
}

bool vm_iam_state_set_password_open_sct(struct vm_iam_state* state, const char* sct)
{
    return replace_string(&state->passwordOpenSct, sct);
}

bool vm_iam_state_set_open_pairing_role(struct vm_iam_state* state, const char* role)
{
    return replace_string(&state->openPairingRole, role);
}

bool vm_iam_state_set_initial_pairing_username(struct vm_iam_state* state, const char* username)
{
    return replace_string(&state->initialPairingUsername, username);
}

bool vm_iam_state_set_friendly_name(struct vm_iam_state* state, const char* friendlyName)
{
    return replace_string(&state->friendlyName, friendlyName);
}

// The mode flags are independent of the texts: switching this one off keeps the stored password
// and sct.
void vm_iam_state_set_password_open_pairing(struct vm_iam_state* state, bool enabled)
{
    state->passwordOpenPairing = enabled;
}

void vm_iam_state_set_local_open_pairing(struct vm_iam_state* state, bool enabled)
{
    state->localOpenPairing = enabled;
}

void vm_iam_state_set_password_invite_pairing(struct vm_iam_state* state, bool enabled)
{
    state->passwordInvitePairing = enabled;
}

void vm_iam_state_set_local_initial_pairing(struct vm_iam_state* state, bool enabled)
{
    state->localInitialPairing = enabled;
}

// The new user belongs to the caller until vm_iam_state_add_user. Its username is set from the
// start and stays non-NULL, which the strcmp in vm_iam_state_find_user_by_username depends on.
struct vm_iam_user* vm_iam_state_create_user(const char* username)
{
    if (!vm_iam_check_username(username)) {
        return NULL;
    }
    struct vm_iam_user* user = (struct vm_iam_user*)iam_calloc(sizeof(*user));
    char* copy = vm_iam_strdup(username);
    // Both allocations are tried first and checked together, so one branch releases whichever of
    // them succeeded.
    if (user == NULL || copy == NULL) {
        iam_free(user);
        iam_free(copy);
        return NULL;
    }
    user->username = copy;
    vu_llist_node_init(&user->node);
    vu_llist_init(&user->fingerprints);
    vu_string_set_init(&user->notificationCategories, vm_iam_get_allocator());
    return user;
}

static void fingerprint_free(struct vm_iam_user_fingerprint* entry)
{
    iam_free(entry->fingerprint);
    iam_free(entry->name);
    iam_free(entry);
}

// Does not unlink the user from a state. One that has been added must have its node erased first,
// as vm_iam_state_free does; one that was never added can be freed directly.
void vm_iam_user_free(struct vm_iam_user* user)
{
    if (user == NULL) {
        return;
    }
    VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
    {
        vu_llist_erase_node(&entry->node);
        fingerprint_free(entry);
    }
    vu_string_set_deinit(&user->notificationCategories);
    iam_free(user->username);
    iam_free(user->displayName);
    iam_free(user->role);
    iam_free(user->password);
    iam_free(user->sct);
    iam_free(user->fcmToken);
    iam_free(user->fcmProjectId);
    iam_free(user->oauthSubject);
    iam_free(user);
}

// The copy is in no state's list and belongs to the caller. Fingerprints are appended in their old
// order, so the first entry, which vm_iam_user_set_fingerprint acts on, stays the first.
struct vm_iam_user* vm_iam_user_copy(struct vm_iam_user* user)
{
    struct vm_iam_user* copy = vm_iam_state_create_user(user->username);
    if (copy == NULL) {
        return NULL;
    }
    bool ok = replace_string(&copy->displayName, user->displayName) && replace_string(&copy->role, user->role) &&
              replace_string(&copy->password, user->password) && replace_string(&copy->sct, user->sct) &&
              replace_string(&copy->fcmToken, user->fcmToken) &&
              replace_string(&copy->fcmProjectId, user->fcmProjectId) &&
              replace_string(&copy->oauthSubject, user->oauthSubject) &&
              vm_iam_user_set_notification_categories(copy, &user->notificationCategories);
    VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
    {
        if (ok) {
            ok = vm_iam_user_add_fingerprint(copy, entry->fingerprint, entry->name);
        }
    }
    if (!ok) {
        vm_iam_user_free(copy);
        return NULL;
    }
    return copy;
}

// An invalid name leaves the old one in place. Other users are out of reach here, so a clash of
// names is not noticed.
bool vm_iam_user_set_username(struct vm_iam_user* user, const char* username)
{
    if (!vm_iam_check_username(username)) {
        return false;
    }
    return replace_string(&user->username, username);
}

// NULL is refused rather than clearing the role, so a role can be replaced here but not removed.
bool vm_iam_state_user_set_role(struct vm_iam_user* user, const char* role)
{
    if (role == NULL) {
        return false;
    }
    return replace_string(&user->role, role);
}

bool vm_iam_user_set_display_name(struct vm_iam_user* user, const char* displayName)
{
    return replace_string(&user->displayName, displayName);
}

bool vm_iam_state_user_set_password(struct vm_iam_user* user, const char* password)
{
    return replace_string(&user->password, password);
}

bool vm_iam_state_user_set_sct(struct vm_iam_user* user, const char* sct)
{
    return replace_string(&user->sct, sct);
}

bool vm_iam_user_set_fcm_token(struct vm_iam_user* user, const char* token)
{
    return replace_string(&user->fcmToken, token);
}

bool vm_iam_user_set_fcm_project_id(struct vm_iam_user* user, const char* projectId)
{
    return replace_string(&user->fcmProjectId, projectId);
}

// A non-NULL subject alone makes vm_iam_user_is_paired true, so clearing it can turn a user
// without fingerprints into an unpaired one.
bool vm_iam_user_set_oauth_subject(struct vm_iam_user* user, const char* subject)
{
    return replace_string(&user->oauthSubject, subject);
}

bool vm_iam_user_add_fingerprint(struct vm_iam_user* user, const char* fingerprint, const char* name)
{
    if (fingerprint == NULL) {
        return false;
    }
    struct vm_iam_user_fingerprint* entry = (struct vm_iam_user_fingerprint*)iam_calloc(sizeof(*entry));
    char* fp = vm_iam_strdup(fingerprint);
    char* nameCopy = vm_iam_strdup(name);
    // A missing name copy counts as a failure only if a name was given, since the name is
    // optional.
    if (entry == NULL || fp == NULL || (name != NULL && nameCopy == NULL)) {
        iam_free(entry);
        iam_free(fp);
        iam_free(nameCopy);
        return false;
    }
    entry->fingerprint = fp;
    entry->name = nameCopy;
    vu_llist_append(&user->fingerprints, &entry->node, entry);
    return true;
}

// Acts on the first entry alone. With entries A named "phone" and B, setting X gives X named
// "phone" and B, and NULL then removes X and leaves B. On an empty list a text is added without a
// name, while NULL returns false.
bool vm_iam_user_set_fingerprint(struct vm_iam_user* user, const char* fingerprint)
{
    struct vu_llist_iterator first = vu_llist_begin(&user->fingerprints);
    if (fingerprint == NULL) {
        if (vu_llist_is_end(&first)) {
            return false;
        }
        struct vm_iam_user_fingerprint* entry = (struct vm_iam_user_fingerprint*)vu_llist_get_item(&first);
        vu_llist_erase_node(&entry->node);
        fingerprint_free(entry);
        return true;
    }
    if (vu_llist_is_end(&first)) {
        return vm_iam_user_add_fingerprint(user, fingerprint, NULL);
    }
    struct vm_iam_user_fingerprint* entry = (struct vm_iam_user_fingerprint*)vu_llist_get_item(&first);
    return replace_string(&entry->fingerprint, fingerprint);
}

// Removes the first exact match. It returns straight after freeing the entry, so the loop does not
// go on from it. NULL matches nothing.
bool vm_iam_user_remove_fingerprint(struct vm_iam_user* user, const char* fingerprint)
{
    VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
    {
        if (fingerprint != NULL && strcmp(entry->fingerprint, fingerprint) == 0) {
            vu_llist_erase_node(&entry->node);
            fingerprint_free(entry);
            return true;
        }
    }
    return false;
}

bool vm_iam_user_has_fingerprint(struct vm_iam_user* user, const char* fingerprint)
{
    if (fingerprint == NULL) {
        return false;
    }
    VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
    {
        if (strcmp(entry->fingerprint, fingerprint) == 0) {
            return true;
        }
    }
    return false;
}

// Builds the full copy before touching the user, so a failure keeps the old set, and the user's
// own set can be passed in.
bool vm_iam_user_set_notification_categories(struct vm_iam_user* user, struct vu_string_set* categories)
{
    struct vu_string_set copy;
    vu_string_set_init(&copy, vm_iam_get_allocator());
    for (struct vu_vector_iterator it = vu_string_set_begin(categories); !vu_string_set_is_end(&it);
         vu_string_set_next(&it)) {
        if (!vu_string_set_add(&copy, vu_string_set_get_element(&it))) {
            vu_string_set_deinit(&copy);
            return false;
        }
    }
    vu_string_set_deinit(&user->notificationCategories);
    // The struct assignment hands the set's storage to the user, so the local copy must not be
    // deinitialised after this.
    user->notificationCategories = copy;
    return true;
}

bool vm_iam_user_is_paired(struct vm_iam_user* user)
{
    return !vu_llist_empty(&user->fingerprints) || user->oauthSubject != NULL;
}
