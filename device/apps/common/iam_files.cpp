/*
 * Builds the default IAM rules and moves IAM configuration and state between memory and JSON
 * files. Defaults are assembled as policies and then roles that name them, dumped to text and
 * written through the file operations. Loading goes the other way: the whole file is read, then
 * parsed into an object the caller has already made. Text passed between the two steps is released
 * here on success and failure alike.
 */
#include "iam_files.h"

#include "app_log.h"
#include "json_config.h"

#include <modules/iam/vm_iam_serializer.h>

#include <initializer_list>

#include <stdlib.h>

static const char* CONFIG_MODULE = "iam_config";
static const char* STATE_MODULE = "udp_tunnel_state";

namespace {

// One allow statement: a NULL-terminated action list and whether it is limited to the connection's
// own user.
struct statement_rule {
    const char* const* actions;
    bool ownUserOnly;
};

// Builds a policy with one statement per rule. Until the final call hands it to the configuration,
// the policy belongs to this function, so each failed step before that frees it; its statements
// and conditions are not freed one by one.
bool add_policy(struct vm_iam_configuration* conf, const char* id, std::initializer_list<statement_rule> statements)
{
    struct vm_iam_policy* policy = vm_iam_configuration_policy_new(id);
    if (policy == NULL) {
        return false;
    }
    for (const statement_rule& rule : statements) {
        struct vm_iam_statement* s = vm_iam_configuration_policy_create_statement(policy, VM_IAM_EFFECT_ALLOW);
        if (s == NULL) {
            vm_iam_policy_free(policy);
            return false;
        }
        for (const char* const* a = rule.actions; *a != NULL; a++) {
            if (!vm_iam_configuration_statement_add_action(s, *a)) {
                vm_iam_policy_free(policy);
                return false;
            }
        }
        // The condition covers the whole statement. The ${...} text is stored literally as a
        // placeholder, not replaced here.
        if (rule.ownUserOnly) {
            struct vm_iam_condition* c = vm_iam_configuration_statement_create_condition(
                s, VM_IAM_CONDITION_OPERATOR_STRING_EQUALS, "IAM:Username");
            if (c == NULL || !vm_iam_configuration_condition_add_value(c, "${Connection:Username}")) {
                vm_iam_policy_free(policy);
                return false;
            }
        }
    }
    return vm_iam_configuration_add_policy(conf, policy);
}

// Policies are attached by id only, so each string must equal an id given to add_policy. As there,
// the role is freed here if a step fails before the configuration receives it.
bool add_role(struct vm_iam_configuration* conf, const char* id, std::initializer_list<const char*> policies)
{
    struct vm_iam_role* role = vm_iam_configuration_role_new(id);
    if (role == NULL) {
        return false;
    }
    for (const char* p : policies) {
        if (!vm_iam_configuration_role_add_policy(role, p)) {
            vm_iam_role_free(role);
            return false;
        }
    }
    return vm_iam_configuration_add_role(conf, role);
}

// Each action list must end in NULL, because add_policy walks it without a count.
const char* const pairingActions[] = {"IAM:GetPairing", "IAM:PairingPasswordInvite", "IAM:PairingLocalInitial",
                                      "IAM:PairingLocalOpen", "IAM:PairingPasswordOpen", NULL};
const char* const tunnellingActions[] = {"UdpTunnel:GetService", "UdpTunnel:Connect", "UdpTunnel:ListServices",
                                         NULL};
const char* const manageIamActions[] = {
    "IAM:ListUsers",       "IAM:GetUser",         "IAM:DeleteUser",         "IAM:SetUserRole",
    "IAM:ListRoles",       "IAM:CreateUser",      "IAM:SetUserPassword",    "IAM:SetUserDisplayName",
    "IAM:SetSettings",     "IAM:GetSettings",     "IAM:SetDeviceInfo",      NULL};
const char* const ownUserActions[] = {"IAM:GetUser", "IAM:DeleteUser", "IAM:SetUserDisplayName", NULL};
// Kept apart from ownUserActions because ManageOwnUser grants these without the username
// condition, and one statement cannot be both conditional and unconditional.
const char* const ownUserListActions[] = {"IAM:ListRoles", "IAM:ListUsers", NULL};

} // namespace

// The caller owns the returned configuration; NULL means that some step failed.
struct vm_iam_configuration* iam_config_create_default_configuration(void)
{
    struct vm_iam_configuration* conf = vm_iam_configuration_new();
    // The chain stops at the first failure, so nothing after it runs on a missing or half-built
    // configuration. Policies come before the roles that refer to them, and renaming a policy
    // means changing its id in each role too. Guest, for example, can pair and manage its own user
    // but gets no tunnelling actions, while Administrator gets the unconditional user management
    // instead of ManageOwnUser.
    bool ok = conf != NULL && add_policy(conf, "Pairing", {{pairingActions, false}}) &&
              add_policy(conf, "Tunnelling", {{tunnellingActions, false}}) &&
              add_policy(conf, "ManageIAM", {{manageIamActions, false}}) &&
              add_policy(conf, "ManageOwnUser", {{ownUserActions, true}, {ownUserListActions, false}}) &&
              add_role(conf, "Unpaired", {"Pairing"}) &&
              add_role(conf, "Administrator", {"ManageIAM", "Tunnelling", "Pairing"}) &&
              add_role(conf, "Standard", {"Tunnelling", "Pairing", "ManageOwnUser"}) &&
              add_role(conf, "Guest", {"Pairing", "ManageOwnUser"}) &&
              vm_iam_configuration_set_unpaired_role(conf, "Unpaired");
    if (!ok) {
        vm_iam_configuration_free(conf);
        return NULL;
    }
    return conf;
}

bool iam_config_create_default(struct file_ops* ops, const char* path)
{
    struct vm_iam_configuration* conf = iam_config_create_default_configuration();
    // Starts as NULL because the release below also runs when the dump was never reached.
    char* json = NULL;
    bool ok = conf != NULL && vm_iam_serializer_configuration_dump_json(conf, &json) &&
              file_write_text(ops, path, json);
    vm_iam_free(json);
    vm_iam_configuration_free(conf);
    return ok;
}

bool iam_config_load(struct vm_iam_configuration* conf, struct file_ops* ops, const char* path,
                     struct vu_logger* logger)
{
    char* text = NULL;
    // A missing file returns false without the advice below, which is meant for a file that was
    // read but could not be parsed.
    if (!file_read_all(ops, path, &text, logger)) {
        return false;
    }
    bool ok = vm_iam_serializer_configuration_load_json(conf, text, logger);
    free(text);
    if (!ok) {
        APP_LOG_ERROR(logger, CONFIG_MODULE, "Loading config failed, try to delete %s to make a new default file",
                      path);
    }
    return ok;
}

bool udp_tunnel_state_load(struct vm_iam_state* state, struct file_ops* ops, const char* path,
                           struct vu_logger* logger, bool* defaulted)
{
    char* text = NULL;
    if (!file_read_all(ops, path, &text, logger)) {
        return false;
    }
    bool ok = vm_iam_serializer_state_load_json(state, text, logger);
    free(text);
    if (!ok) {
        APP_LOG_ERROR(logger, STATE_MODULE, "Loading state failed, try to delete %s to make a new default file",
                      path);
        return false;
    }
    // The name is added in memory first, so the caller can use the state whichever way it is
    // saved.
    if (state->friendlyName == NULL) {
        APP_LOG_INFO(logger, STATE_MODULE, "No IAM friendly name in state. Adding default: Udp Tunnel");
        vm_iam_state_set_friendly_name(state, "Udp Tunnel");
        // The flag is only ever set to true, so the caller must start it as false. One flag can
        // then gather the outcome of several loads.
        if (defaulted != NULL) {
            *defaulted = true;
        } else {
            // The result is not passed on: a failed save does not fail the load, and a file still
            // lacking the name gets the default again next time.
            udp_tunnel_state_write(ops, path, state);
        }
    }
    return true;
}

bool udp_tunnel_state_write(struct file_ops* ops, const char* path, struct vm_iam_state* state)
{
    // A failed dump skips the write, so the existing file is not touched.
    char* json = NULL;
    bool ok = vm_iam_serializer_state_dump_json(state, &json) && file_write_text(ops, path, json);
    vm_iam_free(json);
    return ok;
}
