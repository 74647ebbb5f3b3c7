/*
 * Converts the IAM configuration and the IAM state to compact JSON text and back, with cJSON trees
 * as the middle form. Dumping walks the linked lists and string sets, builds a tree and gives it
 * to print_to, which deletes the tree and returns text in module memory. Loading parses the text,
 * checks the root and its version, then fills a conf or state that the caller has already created.
 * Strings read from a tree belong to it, so the tree is deleted last. The two forms have separate
 * versions: 1 for the configuration and 2 for the state, whose loader also reads version 1.
 */
#include "vm_iam_serializer.h"

#include "vm_iam.h"

#include <cjson/cJSON.h>

#include <stdio.h>

#include <string.h>

static const char* LOG_MODULE = "vm_iam_serializer";

// A macro rather than a function, so that __FILE__ and __LINE__ name the line that reports the
// error.
#define SER_ERROR(logger, ...) vu_log((logger), VM_IAM_LOG_ERROR, LOG_MODULE, __FILE__, __LINE__, __VA_ARGS__)

// The caller owns the returned tree and releases it with cJSON_Delete. The error is logged under
// the module name passed in, so callers outside the serializer can use their own.
struct cJSON* vm_iam_json_parse(const char* json, struct vu_logger* logger, const char* module)
{
    // Stays NULL when cJSON has no position to report, for instance when the text itself is NULL;
    // the log then says "unknown position".
    const char* end = NULL;
    cJSON* root = cJSON_ParseWithOpts(json, &end, false);
    if (root == NULL) {
        // The longest offset text is the 12 characters of "byte offset ", 20 digits for a 64-bit
        // size_t and the terminator, 33 bytes in all, so 48 does not cut it short.
        char where[48] = "unknown position";
        if (end != NULL && end >= json) {
            snprintf(where, sizeof(where), "byte offset %zu", (size_t)(end - json));
        }
        vu_log(logger, VM_IAM_LOG_ERROR, module, __FILE__, __LINE__, "JSON parse error: %s", where);
    }
    return root;
}

// Printed text moved into module memory so that vm_iam_free releases it.
static bool print_to(cJSON* root, char** json)
{
    char* text = cJSON_PrintUnformatted(root);
    // Deleted before the result is checked, so the tree is released on success and failure alike
    // and callers must not use root after this call. The printed text is a separate allocation and
    // outlives it.
    cJSON_Delete(root);
    if (text == NULL) {
        return false;
    }
    *json = vm_iam_strdup(text);
    // cJSON allocated this text, so cJSON has to release it, whether or not the copy succeeded.
    cJSON_free(text);
    return *json != NULL;
}

// Lists the members in the set's iteration order; an empty set gives []. cJSON_CreateString copies
// the text, so the tree does not depend on the set afterwards. The caller has to attach the array
// to a parent.
static cJSON* string_array(struct vu_string_set* set)
{
    cJSON* array = cJSON_CreateArray();
    for (struct vu_vector_iterator it = vu_string_set_begin(set); !vu_string_set_is_end(&it);
         vu_string_set_next(&it)) {
        cJSON_AddItemToArray(array, cJSON_CreateString(vu_string_set_get_element(&it)));
    }
    return array;
}

// The names and nesting have to stay in step with vm_iam_serializer_configuration_load_json, which
// refuses text that lacks Version, Policies, Roles or Config.
bool vm_iam_serializer_configuration_dump_json(struct vm_iam_configuration* conf, char** json)
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "Version", 1);
    cJSON* policies = cJSON_AddArrayToObject(root, "Policies");
    VU_LLIST_FOREACH(struct vm_iam_policy, policy, &conf->policies)
    {
        cJSON* p = cJSON_CreateObject();
        cJSON_AddStringToObject(p, "Id", policy->id);
        cJSON* statements = cJSON_AddArrayToObject(p, "Statements");
        VU_LLIST_FOREACH(struct vm_iam_statement, statement, &policy->statements)
        {
            cJSON* s = cJSON_CreateObject();
            // Any effect other than VM_IAM_EFFECT_ALLOW is written as "Deny".
            cJSON_AddStringToObject(s, "Effect", statement->effect == VM_IAM_EFFECT_ALLOW ? "Allow" : "Deny");
            cJSON_AddItemToObject(s, "Actions", string_array(&statement->actions));
            // Left out when there are no conditions; load_statement reads a missing Conditions as
            // an unconditional statement.
            if (!vu_llist_empty(&statement->conditions)) {
                cJSON* conditions = cJSON_AddArrayToObject(s, "Conditions");
                VU_LLIST_FOREACH(struct vm_iam_condition, condition, &statement->conditions)
                {
                    // A condition nests as {operator: {key: [value, value]}}. load_statement takes
                    // the first member at each level, so one object holds exactly one operator and
                    // one key.
                    cJSON* c = cJSON_CreateObject();
                    cJSON* op = cJSON_AddObjectToObject(c, vm_iam_condition_operator_name(condition->op));
                    cJSON_AddItemToObject(op, condition->key, string_array(&condition->values));
                    cJSON_AddItemToArray(conditions, c);
                }
            }
            cJSON_AddItemToArray(statements, s);
        }
        cJSON_AddItemToArray(policies, p);
    }
    cJSON* roles = cJSON_AddArrayToObject(root, "Roles");
    VU_LLIST_FOREACH(struct vm_iam_role, role, &conf->roles)
    {
        cJSON* r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "Id", role->id);
        cJSON_AddItemToObject(r, "Policies", string_array(&role->policies));
        cJSON_AddItemToArray(roles, r);
    }
    // Added even without an unpaired role, giving "Config":{}, because the loader requires the
    // object to be there.
    cJSON* config = cJSON_AddObjectToObject(root, "Config");
    if (conf->unpairedRole != NULL) {
        cJSON_AddStringToObject(config, "UnpairedRole", conf->unpairedRole);
    }
    return print_to(root, json);
}

// On false nothing created so far is undone here; load_policy frees the whole policy instead.
static bool load_statement(struct vm_iam_policy* policy, cJSON* s)
{
    // cJSON_GetObjectItem gives NULL for a missing member and the cJSON_Is tests are false for
    // NULL, so the lookups can come before the one combined check. Member names match without
    // regard to case, but the effect value below is compared exactly: "allow" is refused.
    cJSON* effect = cJSON_GetObjectItem(s, "Effect");
    cJSON* actions = cJSON_GetObjectItem(s, "Actions");
    if (!cJSON_IsObject(s) || !cJSON_IsString(effect) || !cJSON_IsArray(actions)) {
        return false;
    }
    vm_iam_effect e;
    if (strcmp(effect->valuestring, "Allow") == 0) {
        e = VM_IAM_EFFECT_ALLOW;
    } else if (strcmp(effect->valuestring, "Deny") == 0) {
        e = VM_IAM_EFFECT_DENY;
    } else {
        return false;
    }
    struct vm_iam_statement* statement = vm_iam_configuration_policy_create_statement(policy, e);
    if (statement == NULL) {
        return false;
    }
    cJSON* action;
    cJSON_ArrayForEach(action, actions)
    {
        if (!cJSON_IsString(action) || !vm_iam_configuration_statement_add_action(statement, action->valuestring)) {
            return false;
        }
    }
    cJSON* conditions = cJSON_GetObjectItem(s, "Conditions");
    if (!cJSON_IsArray(conditions)) {
        return true;
    }
    cJSON* c;
    cJSON_ArrayForEach(c, conditions)
    {
        // The operator is the name of the first member of c, and the key is the name of the first
        // member inside that. An empty object has a NULL child, which fails the type test, so both
        // {} and {operator: {}} make the statement fail.
        cJSON* op = cJSON_IsObject(c) ? c->child : NULL;
        vm_iam_condition_operator o;
        if (!cJSON_IsObject(op) || op->string == NULL || !vm_iam_condition_operator_from_string(op->string, &o)) {
            return false;
        }
        cJSON* values = op->child;
        if (!cJSON_IsArray(values) || values->string == NULL) {
            return false;
        }
        struct vm_iam_condition* condition = vm_iam_configuration_statement_create_condition(statement, o,
                                                                                            values->string);
        if (condition == NULL) {
            return false;
        }
        cJSON* value;
        cJSON_ArrayForEach(value, values)
        {
            if (!cJSON_IsString(value) || !vm_iam_configuration_condition_add_value(condition, value->valuestring)) {
                return false;
            }
        }
    }
    return true;
}

// Returns a policy owned by the caller, or NULL. One bad statement discards the whole policy,
// because a policy missing a statement, such as a Deny, would mean something else.
static struct vm_iam_policy* load_policy(cJSON* p)
{
    cJSON* id = cJSON_GetObjectItem(p, "Id");
    cJSON* statements = cJSON_GetObjectItem(p, "Statements");
    if (!cJSON_IsObject(p) || !cJSON_IsString(id) || !cJSON_IsArray(statements)) {
        return NULL;
    }
    struct vm_iam_policy* policy = vm_iam_configuration_policy_new(id->valuestring);
    if (policy == NULL) {
        return NULL;
    }
    cJSON* s;
    cJSON_ArrayForEach(s, statements)
    {
        if (!load_statement(policy, s)) {
            vm_iam_policy_free(policy);
            return NULL;
        }
    }
    return policy;
}

// The role keeps policy ids as text; whether a loaded policy has such an id is not checked here. A
// value that is not an object has no Id and so fails the first test.
static struct vm_iam_role* load_role(cJSON* r)
{
    cJSON* id = cJSON_GetObjectItem(r, "Id");
    cJSON* policies = cJSON_GetObjectItem(r, "Policies");
    if (!cJSON_IsString(id) || !cJSON_IsArray(policies)) {
        return NULL;
    }
    struct vm_iam_role* role = vm_iam_configuration_role_new(id->valuestring);
    if (role == NULL) {
        return NULL;
    }
    cJSON* p;
    cJSON_ArrayForEach(p, policies)
    {
        if (cJSON_IsString(p) && !vm_iam_configuration_role_add_policy(role, p->valuestring)) {
            vm_iam_role_free(role);
            return NULL;
        }
    }
    return role;
}

// Fills conf in place without rollback: after false it can still hold the policies and roles that
// were added before the failure.
bool vm_iam_serializer_configuration_load_json(struct vm_iam_configuration* conf, const char* json,
                                               struct vu_logger* logger)
{
    cJSON* root = vm_iam_json_parse(json, logger, LOG_MODULE);
    bool ok = false;
    // After a failed parse root is NULL. Lookups in NULL give NULL, the first test below turns it
    // away, and cJSON_Delete accepts it, so no early return is needed.
    cJSON* policies = cJSON_GetObjectItem(root, "Policies");
    cJSON* roles = cJSON_GetObjectItem(root, "Roles");
    // cJSON saturates valueint, so a version beyond int is refused like any other.
    cJSON* version = cJSON_GetObjectItem(root, "Version");
    cJSON* config = cJSON_GetObjectItem(root, "Config");
    // The tests go from the root inwards and stop at the first failure, so version->valueint is
    // read only once cJSON_IsNumber has ruled out NULL.
    if (!cJSON_IsObject(root)) {
        SER_ERROR(logger, "Invalid IAM root format");
    } else if (!cJSON_IsArray(policies) || !cJSON_IsArray(roles)) {
        SER_ERROR(logger, "missing policies or roles");
    } else if (!cJSON_IsNumber(version)) {
        SER_ERROR(logger, "missing version in iam config");
    } else if (version->valueint != 1) {
        SER_ERROR(logger, "Unsupported iam config version. Version %d is not supported", version->valueint);
    } else if (!cJSON_IsObject(config)) {
        SER_ERROR(logger, "Missing config");
    } else {
        ok = true;
        cJSON* item;
        cJSON_ArrayForEach(item, policies)
        {
            // ok also serves as the stop flag. With three policies of which the second is bad, the
            // first is already in conf, the third is not parsed, the roles are not loaded and the
            // result is false.
            struct vm_iam_policy* policy = ok ? load_policy(item) : NULL;
            if (policy == NULL) {
                ok = false;
            } else {
                // The policy is handed over to conf here; this function does not free it
                // afterwards.
                vm_iam_configuration_add_policy(conf, policy);
            }
        }
        cJSON_ArrayForEach(item, roles)
        {
            struct vm_iam_role* role = ok ? load_role(item) : NULL;
            if (role == NULL) {
                ok = false;
            } else {
                vm_iam_configuration_add_role(conf, role);
            }
        }
        cJSON* unpaired = cJSON_GetObjectItem(config, "UnpairedRole");
        if (ok && unpaired != NULL) {
            if (cJSON_IsString(unpaired)) {
                ok = vm_iam_configuration_set_unpaired_role(conf, unpaired->valuestring);
            } else {
                SER_ERROR(logger, "Config.UnpairedRole has the wrong format.");
            }
        }
    }
    cJSON_Delete(root);
    return ok;
}

// NULL is left out rather than written as JSON null, and string_member turns the missing name back
// into NULL on load. An empty string is written, so it stays distinct from an unset one.
static void add_optional_string(cJSON* object, const char* name, const char* value)
{
    if (value != NULL) {
        cJSON_AddStringToObject(object, name, value);
    }
}

// Writes the version 2 form of a user. load_user has to know every name used here, or the field is
// lost at the next load.
static cJSON* user_to_json(struct vm_iam_user* user)
{
    cJSON* u = cJSON_CreateObject();
    cJSON_AddStringToObject(u, "Username", user->username);
    cJSON* fingerprints = cJSON_AddArrayToObject(u, "Fingerprints");
    VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
    {
        cJSON* f = cJSON_CreateObject();
        add_optional_string(f, "Fingerprint", entry->fingerprint);
        add_optional_string(f, "Name", entry->name);
        cJSON_AddItemToArray(fingerprints, f);
    }
    add_optional_string(u, "DisplayName", user->displayName);
    add_optional_string(u, "ServerConnectToken", user->sct);
    add_optional_string(u, "Password", user->password);
    add_optional_string(u, "Role", user->role);
    // Written when at least one of the two is set. With only a token the object holds just Token,
    // and the project id loads as NULL.
    if (user->fcmToken != NULL || user->fcmProjectId != NULL) {
        cJSON* fcm = cJSON_AddObjectToObject(u, "Fcm");
        add_optional_string(fcm, "Token", user->fcmToken);
        add_optional_string(fcm, "ProjectId", user->fcmProjectId);
    }
    if (!vu_string_set_empty(&user->notificationCategories)) {
        cJSON_AddItemToObject(u, "NotificationCategories", string_array(&user->notificationCategories));
    }
    add_optional_string(u, "OauthSubject", user->oauthSubject);
    return u;
}

// state may be NULL, which gives the empty state {"Version":2,"Users":[]}.
bool vm_iam_serializer_state_dump_json(struct vm_iam_state* state, char** json)
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "Version", 2);
    if (state != NULL) {
        add_optional_string(root, "OpenPairingPassword", state->passwordOpenPassword);
        add_optional_string(root, "OpenPairingSct", state->passwordOpenSct);
        // The flags are written even when false, because the loader leaves a flag unchanged if its
        // name is missing.
        cJSON_AddBoolToObject(root, "LocalOpenPairing", state->localOpenPairing);
        cJSON_AddBoolToObject(root, "PasswordOpenPairing", state->passwordOpenPairing);
        cJSON_AddBoolToObject(root, "PasswordInvitePairing", state->passwordInvitePairing);
        cJSON_AddBoolToObject(root, "LocalInitialPairing", state->localInitialPairing);
        add_optional_string(root, "OpenPairingRole", state->openPairingRole);
        add_optional_string(root, "InitialPairingUsername", state->initialPairingUsername);
        add_optional_string(root, "FriendlyName", state->friendlyName);
    }
    cJSON* users = cJSON_AddArrayToObject(root, "Users");
    if (state != NULL) {
        VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
        {
            cJSON_AddItemToArray(users, user_to_json(user));
        }
    }
    return print_to(root, json);
}

// The member's text when it is a string, else NULL.
static const char* string_member(cJSON* object, const char* name)
{
    // The pointer leads into the tree and is valid until the root is deleted; the state and user
    // setters that receive it store their own copy.
    cJSON* item = cJSON_GetObjectItem(object, name);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

static struct vm_iam_user* load_user(cJSON* u, int version)
{
    // A missing or malformed name needs no test here, since vm_iam_state_create_user refuses NULL
    // and names outside its character set.
    const char* username = string_member(u, "Username");
    struct vm_iam_user* user = vm_iam_state_create_user(username);
    if (user == NULL) {
        return NULL;
    }
    // From here on ok gathers the results: after the first failure the && chains skip the
    // remaining setters, and the single check at the end frees the user. A missing text reaches
    // these setters as NULL, which leaves the field unset and counts as success.
    bool ok = vm_iam_user_set_display_name(user, string_member(u, "DisplayName"));
    // Version 1 has one unnamed Fingerprint per user, version 2 a list of objects with an optional
    // Name. A version 1 user is written in the version 2 form at the next dump.
    if (version == 1) {
        const char* fingerprint = string_member(u, "Fingerprint");
        if (fingerprint != NULL) {
            ok = ok && vm_iam_user_add_fingerprint(user, fingerprint, NULL);
        }
    } else if (version == 2) {
        cJSON* fingerprints = cJSON_GetObjectItem(u, "Fingerprints");
        if (cJSON_IsArray(fingerprints)) {
            cJSON* f;
            cJSON_ArrayForEach(f, fingerprints)
            {
                const char* fingerprint = string_member(f, "Fingerprint");
                // vm_iam_user_add_fingerprint returns false for NULL, so without this test an
                // entry lacking its text would discard the whole user.
                if (fingerprint != NULL) {
                    ok = ok && vm_iam_user_add_fingerprint(user, fingerprint, string_member(f, "Name"));
                }
            }
        }
    }
    ok = ok && vm_iam_state_user_set_password(user, string_member(u, "Password")) &&
         vm_iam_state_user_set_sct(user, string_member(u, "ServerConnectToken"));
    const char* role = string_member(u, "Role");
    // vm_iam_state_user_set_role refuses NULL, unlike the other setters here, so a user without a
    // role has to skip the call.
    if (role != NULL) {
        ok = ok && vm_iam_state_user_set_role(user, role);
    }
    cJSON* fcm = cJSON_GetObjectItem(u, "Fcm");
    if (cJSON_IsObject(fcm)) {
        ok = ok && vm_iam_user_set_fcm_token(user, string_member(fcm, "Token")) &&
             vm_iam_user_set_fcm_project_id(user, string_member(fcm, "ProjectId"));
    }
    cJSON* categories = cJSON_GetObjectItem(u, "NotificationCategories");
    if (cJSON_IsArray(categories)) {
        cJSON* c;
        cJSON_ArrayForEach(c, categories)
        {
            if (cJSON_IsString(c)) {
                ok = ok && vu_string_set_add(&user->notificationCategories, c->valuestring);
            }
        }
    }
    ok = ok && vm_iam_user_set_oauth_subject(user, string_member(u, "OauthSubject"));
    if (!ok) {
        vm_iam_user_free(user);
        return NULL;
    }
    return user;
}

// Works on the given state in place: missing texts are cleared, missing flags keep their value,
// and users are added to those already there. A state fresh from vm_iam_state_new therefore ends
// up with just what the text holds.
bool vm_iam_serializer_state_load_json(struct vm_iam_state* state, const char* json, struct vu_logger* logger)
{
    cJSON* root = vm_iam_json_parse(json, logger, LOG_MODULE);
    if (root == NULL) {
        return false;
    }
    bool ok = false;
    cJSON* version = cJSON_GetObjectItem(root, "Version");
    if (!cJSON_IsObject(root)) {
        SER_ERROR(logger, "Invalid IAM root format");
    } else if (!cJSON_IsNumber(version)) {
        SER_ERROR(logger, "missing version in iam state");
    } else if (version->valueint > 2) {
        SER_ERROR(logger, "Unsupported IAM state version: %d", version->valueint);
    } else {
        // The version is used only by load_user, to choose the form of the fingerprints; the
        // members of the root are read alike.
        int v = version->valueint;
        ok = vm_iam_state_set_password_open_password(state, string_member(root, "OpenPairingPassword")) &&
             vm_iam_state_set_password_open_sct(state, string_member(root, "OpenPairingSct")) &&
             vm_iam_state_set_open_pairing_role(state, string_member(root, "OpenPairingRole")) &&
             vm_iam_state_set_initial_pairing_username(state, string_member(root, "InitialPairingUsername")) &&
             vm_iam_state_set_friendly_name(state, string_member(root, "FriendlyName"));
        // Pairs each JSON name with the flag it sets, so a new flag needs one row here and one
        // line in the dump.
        struct {
            const char* name;
            bool* field;
        } flags[] = {
            {"LocalOpenPairing", &state->localOpenPairing},
            {"PasswordOpenPairing", &state->passwordOpenPairing},
            {"PasswordInvitePairing", &state->passwordInvitePairing},
            {"LocalInitialPairing", &state->localInitialPairing},
        };
        for (auto& flag : flags) {
            cJSON* item = cJSON_GetObjectItem(root, flag.name);
            if (cJSON_IsBool(item)) {
                *flag.field = cJSON_IsTrue(item);
            }
        }
        cJSON* users = cJSON_GetObjectItem(root, "Users");
        if (ok && cJSON_IsArray(users)) {
            cJSON* u;
            cJSON_ArrayForEach(u, users)
            {
                // A user that cannot be loaded is left out and the others still load, with the
                // result unchanged; in the configuration loader one bad policy fails the load.
                struct vm_iam_user* user = load_user(u, v);
                if (user != NULL) {
                    vm_iam_state_add_user(state, user);
                }
            }
        }
    }
    cJSON_Delete(root);
    return ok;
}
