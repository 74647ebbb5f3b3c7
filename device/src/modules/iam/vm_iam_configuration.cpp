/*
 * Builds, searches and frees the configuration as linked lists: policies hold statements,
 * statements hold conditions, and roles stand beside the policies. A new policy or role belongs to
 * the caller until it is added to the configuration, while a statement or condition is linked into
 * its parent as soon as it is made. Freeing goes from the top down and unlinks each element before
 * its memory goes. Roles name policies by id and not by pointer, so the two can be added in any
 * order and a missing policy shows only at lookup.
 */
#include "vm_iam_configuration.h"

#include <platform/vp_allocator.h>
#include <util/vu_allocator.h>

#include <string.h>

// A block has to go back to the allocator it came from. The copies made by vm_iam_strdup and the
// blocks of iam_calloc both come from this one, so iam_free fits either.
static const struct vp_allocator iamAllocator = {&vp_default_calloc, &vp_default_free};

const struct vp_allocator* vm_iam_get_allocator(void)
{
    return &iamAllocator;
}

char* vm_iam_strdup(const char* text)
{
    // NULL in gives NULL out. A caller that accepts a NULL text must tell it from a failed copy,
    // as vm_iam_configuration_set_unpaired_role does.
    return text == NULL ? NULL : vu_strdup(text, &iamAllocator);
}

static void* iam_calloc(size_t size)
{
    return vu_allocator_calloc(&iamAllocator, 1, size);
}

// Also called with NULL, by the failure paths below and for an unset unpairedRole, so the free
// function of iamAllocator has to accept it.
static void iam_free(void* p)
{
    vu_allocator_free(&iamAllocator, p);
}

struct vm_iam_configuration* vm_iam_configuration_new(void)
{
    struct vm_iam_configuration* conf = (struct vm_iam_configuration*)iam_calloc(sizeof(*conf));
    if (conf != NULL) {
        // unpairedRole stays NULL from the zeroed block, so a new configuration gives no role to
        // connections without a user.
        vu_llist_init(&conf->roles);
        vu_llist_init(&conf->policies);
    }
    return conf;
}

static void condition_free(struct vm_iam_condition* condition)
{
    vu_string_set_deinit(&condition->values);
    iam_free(condition->key);
    iam_free(condition);
}

static void statement_free(struct vm_iam_statement* statement)
{
    VU_LLIST_FOREACH(struct vm_iam_condition, condition, &statement->conditions)
    {
        // The loop frees the element it stands on, which relies on VU_LLIST_FOREACH having read
        // the next one before the body runs.
        vu_llist_erase_node(&condition->node);
        condition_free(condition);
    }
    vu_string_set_deinit(&statement->actions);
    iam_free(statement);
}

// Does not unlink the policy itself. One that was added to a configuration must be erased from its
// list first, as vm_iam_configuration_free does.
void vm_iam_policy_free(struct vm_iam_policy* policy)
{
    if (policy == NULL) {
        return;
    }
    VU_LLIST_FOREACH(struct vm_iam_statement, statement, &policy->statements)
    {
        vu_llist_erase_node(&statement->node);
        statement_free(statement);
    }
    iam_free(policy->id);
    iam_free(policy);
}

void vm_iam_role_free(struct vm_iam_role* role)
{
    if (role == NULL) {
        return;
    }
    vu_string_set_deinit(&role->policies);
    iam_free(role->id);
    iam_free(role);
}

void vm_iam_configuration_free(struct vm_iam_configuration* conf)
{
    if (conf == NULL) {
        return;
    }
    // Roles hold only the ids of policies, so either list could go first.
    VU_LLIST_FOREACH(struct vm_iam_role, role, &conf->roles)
    {
        vu_llist_erase_node(&role->node);
        vm_iam_role_free(role);
    }
    VU_LLIST_FOREACH(struct vm_iam_policy, policy, &conf->policies)
    {
        vu_llist_erase_node(&policy->node);
        vm_iam_policy_free(policy);
    }
    iam_free(conf->unpairedRole);
    iam_free(conf);
}

struct vm_iam_policy* vm_iam_configuration_policy_new(const char* id)
{
    struct vm_iam_policy* policy = (struct vm_iam_policy*)iam_calloc(sizeof(*policy));
    char* copy = vm_iam_strdup(id);
    // Both allocations are tried before the check, so one failure path frees whichever of them
    // succeeded. A NULL id fails here too, as its copy is NULL.
    if (policy == NULL || copy == NULL) {
        iam_free(policy);
        iam_free(copy);
        return NULL;
    }
    policy->id = copy;
    vu_llist_node_init(&policy->node);
    vu_llist_init(&policy->statements);
    return policy;
}

// The statement belongs to the policy on return and is freed with it. The caller only fills it and
// must not free it.
struct vm_iam_statement* vm_iam_configuration_policy_create_statement(struct vm_iam_policy* policy,
                                                                      vm_iam_effect effect)
{
    struct vm_iam_statement* statement = (struct vm_iam_statement*)iam_calloc(sizeof(*statement));
    if (statement == NULL) {
        return NULL;
    }
    statement->effect = effect;
    vu_string_set_init(&statement->actions, &iamAllocator);
    vu_llist_init(&statement->conditions);
    vu_llist_append(&policy->statements, &statement->node, statement);
    return statement;
}

bool vm_iam_configuration_statement_add_action(struct vm_iam_statement* statement, const char* action)
{
    return vu_string_set_add(&statement->actions, action);
}

// Like a statement, the condition belongs to its parent at once. A NULL key fails in the same way
// as lack of memory. The operator is stored unchecked; vm_iam_condition_evaluate tests its range.
struct vm_iam_condition* vm_iam_configuration_statement_create_condition(struct vm_iam_statement* statement,
                                                                         vm_iam_condition_operator op,
                                                                         const char* key)
{
    struct vm_iam_condition* condition = (struct vm_iam_condition*)iam_calloc(sizeof(*condition));
    char* copy = vm_iam_strdup(key);
    if (condition == NULL || copy == NULL) {
        iam_free(condition);
        iam_free(copy);
        return NULL;
    }
    condition->op = op;
    condition->key = copy;
    vu_string_set_init(&condition->values, &iamAllocator);
    vu_llist_append(&statement->conditions, &condition->node, condition);
    return condition;
}

bool vm_iam_configuration_condition_add_value(struct vm_iam_condition* condition, const char* value)
{
    return vu_string_set_add(&condition->values, value);
}

// Hands the policy over to the configuration, which frees it from now on. Ids are not compared
// with those already present; of two equal ones, the lookup returns the one it meets first.
bool vm_iam_configuration_add_policy(struct vm_iam_configuration* conf, struct vm_iam_policy* policy)
{
    vu_llist_append(&conf->policies, &policy->node, policy);
    return true;
}

struct vm_iam_role* vm_iam_configuration_role_new(const char* id)
{
    struct vm_iam_role* role = (struct vm_iam_role*)iam_calloc(sizeof(*role));
    char* copy = vm_iam_strdup(id);
    if (role == NULL || copy == NULL) {
        iam_free(role);
        iam_free(copy);
        return NULL;
    }
    role->id = copy;
    vu_llist_node_init(&role->node);
    vu_string_set_init(&role->policies, &iamAllocator);
    return role;
}

// The id is not looked up here, so a role may name a policy that is added later. If it is still
// missing at an access check, vm_iam_check_access refuses.
bool vm_iam_configuration_role_add_policy(struct vm_iam_role* role, const char* policyId)
{
    return vu_string_set_add(&role->policies, policyId);
}

bool vm_iam_configuration_add_role(struct vm_iam_configuration* conf, struct vm_iam_role* role)
{
    vu_llist_append(&conf->roles, &role->node, role);
    return true;
}

bool vm_iam_configuration_set_unpaired_role(struct vm_iam_configuration* conf, const char* roleId)
{
    char* copy = NULL;
    // The copy is made before the old text is freed, so a failure keeps the old role, and roleId
    // may even point to the current unpairedRole. NULL is a valid value and clears the role.
    if (roleId != NULL && (copy = vm_iam_strdup(roleId)) == NULL) {
        return false;
    }
    iam_free(conf->unpairedRole);
    conf->unpairedRole = copy;
    return true;
}

struct vm_iam_role* vm_iam_configuration_find_role(struct vm_iam_configuration* conf, const char* id)
{
    // Accepting NULL for either argument lets vm_iam_check_access pass on a missing configuration
    // or role without a test of its own.
    if (conf == NULL || id == NULL) {
        return NULL;
    }
    VU_LLIST_FOREACH(struct vm_iam_role, role, &conf->roles)
    {
        if (strcmp(role->id, id) == 0) {
            return role;
        }
    }
    return NULL;
}

struct vm_iam_policy* vm_iam_configuration_find_policy(struct vm_iam_configuration* conf, const char* id)
{
    if (conf == NULL || id == NULL) {
        return NULL;
    }
    VU_LLIST_FOREACH(struct vm_iam_policy, policy, &conf->policies)
    {
        if (strcmp(policy->id, id) == 0) {
            return policy;
        }
    }
    return NULL;
}

// Indexed by the operator's value, so the order must be that of the enum: 4 is NumericLessThan. A
// new operator needs its name at the same position.
static const char* const operatorNames[] = {
    "StringEquals",    "StringNotEquals",       "NumericEquals",      "NumericNotEquals", "NumericLessThan",
    "NumericLessThanEquals", "NumericGreaterThan", "NumericGreaterThanEquals", "Bool",
};

const char* vm_iam_condition_operator_name(vm_iam_condition_operator op)
{
    // The operator type is a plain integer and can hold a value outside the enum, which would
    // otherwise read beyond the table.
    if (op < 0 || op > VM_IAM_CONDITION_OPERATOR_BOOL) {
        return "";
    }
    return operatorNames[op];
}

// The name must match exactly, including case. When none does, op is left as it was.
bool vm_iam_condition_operator_from_string(const char* name, vm_iam_condition_operator* op)
{
    for (int i = 0; i <= VM_IAM_CONDITION_OPERATOR_BOOL; i++) {
        if (strcmp(operatorNames[i], name) == 0) {
            *op = i;
            return true;
        }
    }
    return false;
}
