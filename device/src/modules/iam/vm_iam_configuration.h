/*
 * Declares the objects that access decisions are made from, with the functions that build, search
 * and free them. A policy or role is made, filled and then handed to the configuration, which owns
 * it from there; statements and conditions are created inside their parent. Links from a role to
 * its policies, and from the configuration to its unpaired role, are ids that are resolved at each
 * lookup.
 */
#pragma once
// The IAM configuration: policies of statements with conditions, roles that
// group policies, and the role of connections that belong to no user.

#include <platform/vp_types.h>
#include <util/vu_llist.h>
#include <util/vu_string.h>

#include <stdbool.h>
#include <stdint.h>

typedef int32_t vm_iam_effect;
enum {
    VM_IAM_EFFECT_ALLOW = 0,
    VM_IAM_EFFECT_DENY = 1,
    // Allow and deny are what a statement carries, while this value and the next report an
    // evaluation. No match leaves an earlier effect standing; an error ends the evaluation just as
    // a deny does.
    VM_IAM_EFFECT_NO_MATCH = 2,
    VM_IAM_EFFECT_ERROR = 3,
};

// The values index the table of names and run from 0 without gaps. BOOL has to stay the highest,
// because the range checks and the search by name end at it.
typedef int32_t vm_iam_condition_operator;
enum {
    VM_IAM_CONDITION_OPERATOR_STRING_EQUALS = 0,
    VM_IAM_CONDITION_OPERATOR_STRING_NOT_EQUALS = 1,
    VM_IAM_CONDITION_OPERATOR_NUMERIC_EQUALS = 2,
    VM_IAM_CONDITION_OPERATOR_NUMERIC_NOT_EQUALS = 3,
    VM_IAM_CONDITION_OPERATOR_NUMERIC_LESS_THAN = 4,
    VM_IAM_CONDITION_OPERATOR_NUMERIC_LESS_THAN_EQUALS = 5,
    VM_IAM_CONDITION_OPERATOR_NUMERIC_GREATER_THAN = 6,
    VM_IAM_CONDITION_OPERATOR_NUMERIC_GREATER_THAN_EQUALS = 7,
    VM_IAM_CONDITION_OPERATOR_BOOL = 8,
};

// Holds when the attribute named by key compares true with one of the values, tried in turn.
// Without values it never matches.
struct vm_iam_condition {
    struct vu_llist_node node;
    vm_iam_condition_operator op;
    char* key;
    struct vu_string_set values;
};

// Yields its effect when the action is in actions and all conditions match. Without conditions the
// action alone decides.
struct vm_iam_statement {
    struct vu_llist_node node;
    vm_iam_effect effect;
    struct vu_string_set actions;
    struct vu_llist conditions;
};

struct vm_iam_policy {
    struct vu_llist_node node;
    char* id;
    struct vu_llist statements;
};

struct vm_iam_role {
    struct vu_llist_node node;
    char* id;
    // Ids of policies, looked up in the configuration at each access check.
    struct vu_string_set policies;
};

struct vm_iam_configuration {
    struct vu_llist roles;
    struct vu_llist policies;
    // Owned. NULL gives connections without a user no role, so they are refused.
    char* unpairedRole;
};

// The system allocator; module memory never goes through the platform hooks.
const struct vp_allocator* vm_iam_get_allocator(void);
// Returns NULL for a NULL text as well as when memory runs out.
char* vm_iam_strdup(const char* text);

struct vm_iam_configuration* vm_iam_configuration_new(void);
void vm_iam_configuration_free(struct vm_iam_configuration* conf);
struct vm_iam_policy* vm_iam_configuration_policy_new(const char* id);
void vm_iam_policy_free(struct vm_iam_policy* policy);
struct vm_iam_statement* vm_iam_configuration_policy_create_statement(struct vm_iam_policy* policy,
                                                                      vm_iam_effect effect);
bool vm_iam_configuration_statement_add_action(struct vm_iam_statement* statement, const char* action);
struct vm_iam_condition* vm_iam_configuration_statement_create_condition(struct vm_iam_statement* statement,
                                                                         vm_iam_condition_operator op,
                                                                         const char* key);
bool vm_iam_configuration_condition_add_value(struct vm_iam_condition* condition, const char* value);
bool vm_iam_configuration_add_policy(struct vm_iam_configuration* conf, struct vm_iam_policy* policy);
struct vm_iam_role* vm_iam_configuration_role_new(const char* id);
void vm_iam_role_free(struct vm_iam_role* role);
bool vm_iam_configuration_role_add_policy(struct vm_iam_role* role, const char* policyId);
bool vm_iam_configuration_add_role(struct vm_iam_configuration* conf, struct vm_iam_role* role);
bool vm_iam_configuration_set_unpaired_role(struct vm_iam_configuration* conf, const char* roleId);

// The result still belongs to the configuration: it must not be freed and is gone once the
// configuration is.
struct vm_iam_role* vm_iam_configuration_find_role(struct vm_iam_configuration* conf, const char* id);
struct vm_iam_policy* vm_iam_configuration_find_policy(struct vm_iam_configuration* conf, const char* id);

const char* vm_iam_condition_operator_name(vm_iam_condition_operator op);
bool vm_iam_condition_operator_from_string(const char* name, vm_iam_condition_operator* op);
