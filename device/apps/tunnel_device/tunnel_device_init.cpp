// First-run initialisation: the interactive one (--init) and the demo one
// (--demo-init). An input that ends before a question is answered fails the
// initialisation; nothing is assumed for the missing answer.
#include "tunnel_device.h"

#include <common/iam_files.h>
#include <common/json_config.h>
#include <common/prompt.h>
#include <common/random_string.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Used for passwords and connect tokens alike. With the 47 characters of random_string, 12 places
// give about 66 bits.
const size_t kSecretLength = 12;

// Returns false so that a caller can report the closed input and fail in a single return
// statement.
bool end_of_input()
{
    prompt_report_end_of_input();
    return false;
}

// Sets a fresh random secret through the setter.
template <typename Target>
bool set_random(Target* target, bool (*setter)(Target*, const char*))
{
    // The secret is freed as soon as the setter returns, so a setter passed here must not keep the
    // pointer. A NULL from random_string counts as failure without calling the setter.
    char* secret = random_string(kSecretLength);
    bool ok = secret != NULL && setter(target, secret);
    free(secret);
    return ok;
}

// Creates the user "admin" with the Administrator role and its own password and connect token,
// then names it as the one for initial pairing.
bool add_admin_user(struct vm_iam_state* state)
{
    struct vm_iam_user* admin = vm_iam_state_create_user("admin");
    if (admin == NULL) {
        return false;
    }
    if (!vm_iam_state_user_set_role(admin, "Administrator") || !set_random(admin, &vm_iam_state_user_set_password) ||
        !set_random(admin, &vm_iam_state_user_set_sct)) {
        // Until it is added to the state the user belongs to this function, so a failed step has
        // to free it here.
        vm_iam_user_free(admin);
        return false;
    }
    // From here on the user goes with the state, so a failure in the next call must not free it
    // separately.
    vm_iam_state_add_user(state, admin);
    return vm_iam_state_set_initial_pairing_username(state, "admin");
}

// Both callers that build a normal state use this whether or not password open pairing is on, so
// the secrets are in place if an administrator enables the mode at runtime.
bool set_open_pairing_secrets(struct vm_iam_state* state)
{
    return set_random(state, &vm_iam_state_set_password_open_password) &&
           set_random(state, &vm_iam_state_set_password_open_sct);
}

// Takes over the state and frees it on every path, so callers must not touch it afterwards. The ok
// of the earlier steps is passed in so that a half-built state is released without being written.
bool write_state(struct file_ops* ops, const char* path, struct vm_iam_state* state, bool ok)
{
    ok = ok && udp_tunnel_state_write(ops, path, state);
    vm_iam_state_free(state);
    return ok;
}

bool create_default_state(struct file_ops* ops, const char* path)
{
    struct vm_iam_state* state = vm_iam_state_new();
    if (state == NULL) {
        return false;
    }
    bool ok = add_admin_user(state) && set_open_pairing_secrets(state) &&
              vm_iam_state_set_open_pairing_role(state, "Guest") &&
              vm_iam_state_set_friendly_name(state, "Udp Tunnel");
    // The only pairing mode switched on here; the other modes keep what vm_iam_state_new gave
    // them.
    vm_iam_state_set_password_invite_pairing(state, true);
    return write_state(ops, path, state, ok);
}

// Asks a yes/no question; false only when the input ended.
bool ask(const char* text, bool* answer)
{
    return prompt_yes_no(text, answer);
}

} // namespace

bool udp_tunnel_state_create_interactive(struct file_ops* ops, const char* path)
{
    bool localInitial = false, localOpen = false, passwordInvite = false, passwordOpen = false;
    // Repeats all four questions until a mode that can produce an administrator is on, or the user
    // accepts having none. Answering no to all four and then no to "Is it ok" starts again from
    // the first question.
    for (;;) {
        if (!ask("Enable Local Initial Pairing", &localInitial) || !ask("Enable Local Open Pairing", &localOpen) ||
            !ask("Enable Password Invite Pairing", &passwordInvite) ||
            !ask("Enable Password Open Pairing", &passwordOpen)) {
            return end_of_input();
        }
        printf("\r\n");
        // Only these two modes use the admin user; the same condition decides below whether that
        // user is created.
        if (localInitial || passwordInvite) {
            break;
        }
        printf("Both Local Initial Pairing and Password Invite Pairing modes are disabled. This means it will not be "
               "possible to create an Administrator of this device.\r\n");
        printf("If IAM management is not needed, this is perfectly fine.\r\n");
        bool fine = false;
        if (!ask("Is it ok not to be able to create an Administrator?", &fine)) {
            return end_of_input();
        }
        if (fine) {
            printf("\r\n");
            break;
        }
    }
    if (!localOpen && !passwordOpen) {
        printf("You have not enabled any open pairing modes, however, administrators can still enable these at "
               "runtime. If so, new users must be assigned a role.\r\n");
    }
    printf("Which role should new users be assigned?\r\n");
    printf("[0]: Unpaired      - only allowed pairing actions\r\n");
    printf("[1]: Guest         - allowed pairing and manage own user actions [Default]\r\n");
    printf("[2]: Standard      - Guest actions and Tunnelling\r\n");
    printf("[3]: Administrator - Standard actions and management of users and pairing modes\r\n");
    int choice = 1;
    if (!prompt_number_default(NULL, 3, 1, &choice)) {
        return end_of_input();
    }
    // The answer is used directly as an index, so the order must match the printed menu and the
    // maximum of 3 passed to the prompt: 2 picks "Standard".
    static const char* const roles[] = {"Unpaired", "Guest", "Standard", "Administrator"};
    char friendlyName[65];
    // The buffer has room for 64 characters and the terminator. The 64 and the name at the end
    // fill the %i and %s of the prompt text, since the variable arguments come after the size.
    if (prompt_line("Enter a friendly name for your device (max %i characters, empty string will default to \"%s\")",
                    friendlyName, sizeof(friendlyName), 64, "Udp Tunnel") == PROMPT_END_OF_INPUT) {
        return end_of_input();
    }
    if (friendlyName[0] == 0) {
        strcpy(friendlyName, "Udp Tunnel");
    }
    struct vm_iam_state* state = vm_iam_state_new();
    if (state == NULL) {
        return false;
    }
    bool ok = true;
    // With both modes off the state gets no admin user at all, which is what the user agreed to in
    // the loop above.
    if (localInitial || passwordInvite) {
        ok = add_admin_user(state);
    }
    ok = ok && set_open_pairing_secrets(state) && vm_iam_state_set_open_pairing_role(state, roles[choice]) &&
         vm_iam_state_set_friendly_name(state, friendlyName);
    // The modes are set even when an earlier step failed; write_state then frees the state and
    // leaves the file alone.
    vm_iam_state_set_local_initial_pairing(state, localInitial);
    vm_iam_state_set_local_open_pairing(state, localOpen);
    vm_iam_state_set_password_invite_pairing(state, passwordInvite);
    vm_iam_state_set_password_open_pairing(state, passwordOpen);
    return write_state(ops, path, state, ok);
}

// An existing device configuration is kept without asking, so neither form of initialisation
// replaces the Product ID and Device ID.
bool tunnel_device_device_config_create_if_missing(struct tunnel_device* program)
{
    if (file_exists(&program->fileOps, program->deviceConfigFile)) {
        printf("Not creating a new Product ID and Device ID configuration since they have already been configured "
               "in (%s).\r\n",
               program->deviceConfigFile);
    } else {
        printf("No device configuration found. Creating configuration: %s.\r\n", program->deviceConfigFile);
        if (!device_config_create_interactive(&program->fileOps, program->deviceConfigFile)) {
            return false;
        }
    }
    printf("\r\n");
    return true;
}

// Goes through the device configuration, IAM configuration, IAM state and services in turn.
// Declining to recreate a file keeps it and moves on to the next. Each step writes before the next
// one asks, so when the input ends at the services question the earlier files have already been
// written.
bool tunnel_device_init(struct tunnel_device* program)
{
    struct file_ops* ops = &program->fileOps;
    if (!tunnel_device_device_config_create_if_missing(program)) {
        return false;
    }
    // Stays true when the file is missing, since no question is asked then; only an answer can
    // clear it.
    bool create = true;
    if (file_exists(ops, program->iamConfigFile)) {
        printf("The IAM configuration already exists (%s)\r\n", program->iamConfigFile);
        if (!ask("Do you want to recreate it?", &create)) {
            return end_of_input();
        }
    } else {
        printf("No IAM configuration found. Creating configuration: %s\r\n", program->iamConfigFile);
    }
    if (create && !iam_config_create_default(ops, program->iamConfigFile)) {
        printf("The IAM configuration file %s could not be created.\r\n", program->iamConfigFile);
        return false;
    }
    printf("\r\n");

    // Set again because the answer about the IAM configuration may have left it false, which would
    // skip a missing state file.
    create = true;
    if (file_exists(ops, program->iamStateFile)) {
        printf("The IAM State already exists (%s)\r\n", program->iamStateFile);
        if (!ask("Do you want to recreate it?", &create)) {
            return end_of_input();
        }
    } else {
        printf("No IAM state file found. Creating IAM state file: %s\r\n", program->iamStateFile);
    }
    if (create) {
        printf("The IAM State enables pairing modes, and determines what role to assign new users.\r\n");
        bool custom = false;
        if (!ask("Do you want to create a custom IAM State?", &custom)) {
            return end_of_input();
        }
        bool ok;
        if (custom) {
            printf("Creating custom iam configuration\r\n");
            ok = udp_tunnel_state_create_interactive(ops, program->iamStateFile);
        } else {
            printf("Use default iam\r\n");
            ok = create_default_state(ops, program->iamStateFile);
        }
        if (!ok) {
            printf("Could not create the IAM state %s\r\n", program->iamStateFile);
            return false;
        }
    }
    printf("\r\n");

    if (file_exists(ops, program->servicesFile)) {
        printf("The Tunnel Services configuration already exists (%s)\r\n", program->servicesFile);
        bool recreate = false;
        if (!ask("Do you want to recreate it?", &recreate)) {
            return end_of_input();
        }
        // Keeping the old services is a success, and as this is the last step the function can end
        // here.
        if (!recreate) {
            printf("\r\n");
            return true;
        }
    } else {
        printf("No Tunnel Services configuration found. Creating configuration file: %s\r\n", program->servicesFile);
    }
    if (!udp_tunnel_services_create_interactive(ops, program->servicesFile)) {
        printf("Could not create the service configuration %s\r\n", program->servicesFile);
        return false;
    }
    printf("\r\n");
    return true;
}

// Asks one question for the IAM configuration, IAM state and services together, then makes a fixed
// IAM setup and lets the user add services. Those three files are replaced as a group, even if
// only one of them existed.
bool tunnel_device_demo_init(struct tunnel_device* program)
{
    struct file_ops* ops = &program->fileOps;
    if (!tunnel_device_device_config_create_if_missing(program)) {
        return false;
    }
    if (file_exists(ops, program->iamConfigFile) || file_exists(ops, program->iamStateFile) ||
        file_exists(ops, program->servicesFile)) {
        bool overwrite = true;
        if (!prompt_yes_no_default("Overwrite Existing UDP Tunnel State and Configuration?", true, &overwrite)) {
            return end_of_input();
        }
        if (!overwrite) {
            printf("Not creating a new configuration.\r\n");
            // Declining ends the whole process with status 1; a false return is kept for failures
            // and for input that ended.
            exit(1);
        }
    }
    if (!iam_config_create_default(ops, program->iamConfigFile)) {
        printf("The IAM configuration file %s could not be created.\r\n", program->iamConfigFile);
        return false;
    }
    printf("\r\n");
    printf("Demo initialization will make a simple IAM setup, be aware that this is not what you want in "
           "production.\r\n'Local Open Pairing' and 'Password Open Pairing' are enabled. Newly paired users get the "
           "'Administrator' role.\r\n\r\n");
    struct vm_iam_state* state = vm_iam_state_new();
    if (state == NULL) {
        return false;
    }
    // No admin user is created: open pairing hands out the Administrator role itself, so the first
    // user to pair can already manage the device.
    bool ok = vm_iam_state_set_friendly_name(state, "Udp Tunnel") && set_open_pairing_secrets(state) &&
              vm_iam_state_set_open_pairing_role(state, "Administrator");
    vm_iam_state_set_local_open_pairing(state, true);
    vm_iam_state_set_password_open_pairing(state, true);
    // The state is gone after this call whatever it returns, so the failure branch has nothing to
    // free.
    if (!write_state(ops, program->iamStateFile, state, ok)) {
        // A state that cannot be written would leave a device nobody can pair with.
        printf("Could not create the IAM state %s\r\n", program->iamStateFile);
        return false;
    }

    printf("Next step is to add UDP tunnel services.\r\n");
    cJSON* list = cJSON_CreateArray();
    int added = 0;
    bool answered = true;
    for (;;) {
        printf("What type of service do you want to add?\r\n[0]: continue (when you are done adding services)\r\n[1]: "
               "unreal (an Unreal Engine listen server)\r\n[2]: other (enter the id, type and port)\r\n");
        int choice = 0;
        // The default changes from 1 to 0 after the first service, so taking each default adds
        // unreal on port 7777 and then finishes: choice 1, port 7777, choice 0.
        if (!prompt_number_default("Enter a valid number", 2, added == 0 ? 1 : 0, &choice)) {
            answered = false;
            break;
        }
        if (choice == 0) {
            break;
        }
        if (choice == 1) {
            int port = 0;
            if (!prompt_number_default("Enter the UDP port of your Unreal Engine server", 65535, 7777, &port)) {
                answered = false;
                break;
            }
            cJSON_AddItemToArray(list, udp_tunnel_service_json("unreal", "unreal", "127.0.0.1", port));
            printf("Added unreal service on localhost UDP port %i\r\n", port);
        } else {
            char id[21];
            char type[21];
            int port = 0;
            if (!prompt_nonempty("Service ID (max 20 characters)", id, sizeof(id)) ||
                !prompt_nonempty("Service Type (max 20 characters)", type, sizeof(type)) ||
                !prompt_number("Enter the UDP port of the service", 65535, &port)) {
                answered = false;
                break;
            }
            // The demo asks for no host; its services are always reached on the loopback address
            // of the device itself.
            cJSON_AddItemToArray(list, udp_tunnel_service_json(id, type, "127.0.0.1", port));
            printf("Added %s service of type %s on localhost UDP port %i\r\n", id, type, port);
        }
        added++;
        printf("\r\n");
    }
    // The services file is not touched in this case, but the IAM configuration and state written
    // above remain.
    if (!answered) {
        cJSON_Delete(list);
        return end_of_input();
    }
    printf("\r\n");
    // Written even when nothing was added. The empty array loads as no services, and because the
    // file exists, udp_tunnel_services_load_or_create does not put the default unreal service in
    // its place.
    bool written = udp_tunnel_services_write(ops, program->servicesFile, list);
    cJSON_Delete(list);
    if (added == 0) {
        printf("WARNING: No UDP Tunnel services was added. You will not be able to tunnel any UDP traffic.\r\n");
    }
    if (!written) {
        printf("Could not create the service configuration %s\r\n", program->servicesFile);
        return false;
    }
    return true;
}
