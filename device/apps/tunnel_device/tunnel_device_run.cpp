/*
 * Takes the program from parsed options to its end. tunnel_device_run makes the home folders and
 * the file paths, then either sets up the files and returns, or loads them, configures the device
 * and hands over to run_with_iam, which prints the state and runs the device until it closes.
 * While the device runs, the main thread waits for its events, a watcher thread turns a signal
 * into a close, and the IAM module's thread saves state changes. They share program, which has to
 * outlive them, so the device and the IAM module are shut down before main frees it.
 */
#include "tunnel_device.h"

#include <common/home_dir.h>
#include <common/iam_files.h>
#include <common/json_config.h>
#include <common/private_key.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

namespace {

// Prints from a snapshot of the IAM state, which this function owns and frees. False means that no
// snapshot could be made, and the caller then does not start the device.
bool print_banner(struct tunnel_device* program, const struct tunnel_device_options* options)
{
    struct vm_iam_state* state = vm_iam_dump_state(&program->iam);
    if (state == NULL) {
        printf("Failed to dump IAM state\r\n");
        return false;
    }
    VeltoDevice* device = program->device;
    char* fingerprint = NULL;
    velto_device_get_device_fingerprint(device, &fingerprint);
    const char* productId = velto_device_get_product_id(device);
    const char* deviceId = velto_device_get_device_id(device);
    printf("######## Velto Tunnel Device ########\r\n");
    printf("# Product ID:        %s\r\n", productId);
    printf("# Device ID:         %s\r\n", deviceId);
    printf("# Fingerprint:       %s\r\n", fingerprint != NULL ? fingerprint : "");
    printf("# Version:           %s\r\n", velto_device_version());
    // The banner comes before the start, so with --random-ports the port is not known yet and the
    // line is left out. A port of 0 means that none was asked for, and the default is shown.
    if (!options->randomPorts) {
        printf("# Local UDP Port:    %d\r\n", options->localPort != 0 ? options->localPort : 5592);
    }
    printf("# Friendly Name:     \"%s\"\r\n", state->friendlyName != NULL ? state->friendlyName : "");
    velto_device_string_free(fingerprint);

    // The initial user counts as unpaired while no fingerprint is listed for it. Without such a
    // user the lookup gives NULL, and the else branch below applies.
    struct vm_iam_user* initial = vm_iam_state_find_user_by_username(state, state->initialPairingUsername);
    bool initialUnpaired = initial != NULL && vu_llist_empty(&initial->fingerprints);
    bool initialModes = state->localInitialPairing || state->passwordInvitePairing;
    if (initialModes && initialUnpaired) {
        printf("# \r\n");
        printf("# The initial user '%s' with role '%s' has not been paired yet.\r\n# The initial user is a predefined "
               "user used to let the first user of the tunnel device be allowed special previleges. \r\n",
               initial->username, initial->role != NULL ? initial->role : "");
        // The initial user is in this count itself, so only two or more mean that there are
        // others.
        if (vm_iam_state_user_count(state) > 1) {
            printf("# \r\n");
            printf("# Other users are already paired. These may not have the same privileges as the initial user. "
                   "You can pair with the initial user from the client if needed.\r\n");
        }
        printf("# \r\n");
        printf("# The following pairing modes are available for pairing with the initial user:\r\n");
        if (state->localInitialPairing) {
            printf("# - Local Initial Pairing mode\r\n");
        }
        if (state->passwordInvitePairing) {
            printf("# - Password Invite Pairing mode.\r\n");
            printf("# -- Initial Pairing Username:  %s\r\n", initial->username);
            if (initial->password != NULL) {
                printf("# -- Initial Pairing Password:  %s\r\n", initial->password);
            }
            if (initial->sct != NULL) {
                printf("# -- Initial Pairing SCT:       %s\r\n", initial->sct);
            }
            // The string is built in pieces because the password and the SCT are optional: with a
            // password and no SCT it reads p=...,d=...,u=...,pwd=... and ends there.
            printf("# -- Initial Pairing String:    p=%s,d=%s,u=%s", productId, deviceId, initial->username);
            if (initial->password != NULL) {
                printf(",pwd=%s", initial->password);
            }
            if (initial->sct != NULL) {
                printf(",sct=%s", initial->sct);
            }
            printf("\r\n");
        }
    } else {
        // Reached when the initial user is paired or missing, or when neither initial mode is on.
        // No credentials are printed here; the reader is sent to the administrator instead.
        if (state->passwordInvitePairing) {
            printf("# \r\n");
            printf("# The device has Password Invite Pairing enabled, contact the administrator to access.\r\n");
        }
        if (state->localOpenPairing) {
            printf("# \r\n");
            printf("# The device has Local Open Pairing enabled\r\n");
        }
    }
    // Printed whatever the initial user's status is, but only with both the password and the SCT
    // at hand, as the pairing string holds both.
    if (state->passwordOpenPairing && state->passwordOpenPassword != NULL && state->passwordOpenSct != NULL) {
        printf("# \r\n");
        printf("# The device has Password Open Pairing enabled\r\n");
        printf("# Open Pairing Password:  %s\r\n", state->passwordOpenPassword);
        printf("# Open Pairing SCT:       %s\r\n", state->passwordOpenSct);
        printf("# Open Pairing String:    p=%s,d=%s,pwd=%s,sct=%s\r\n", productId, deviceId,
               state->passwordOpenPassword, state->passwordOpenSct);
    }
    vm_iam_state_free(state);
    return true;
}

void print_column(const char* text)
{
    // Cuts at 16 characters and pads to 17, so the columns line up with at least one blank between
    // them: an id of 20 characters loses its last 4, and "ssh" is followed by 14 blanks.
    printf("%-17.16s", text);
}

void print_services(struct tunnel_device* program)
{
    printf("# \r\n");
    printf("######## Configured UDP Services ########\r\n");
    printf("# ");
    for (const char* heading : {"Id", "Type", "Host", "Port"}) {
        print_column(heading);
    }
    printf("\r\n");
    VU_LLIST_FOREACH(struct udp_tunnel_service, service, &program->services)
    {
        char port[16];
        snprintf(port, sizeof(port), "%d", service->port);
        printf("# ");
        print_column(service->id);
        print_column(service->type);
        print_column(service->host);
        print_column(port);
        printf("\r\n");
    }
    printf("########\r\n");
}

// The IAM state-changed callback. The IAM module's own thread
// ("velto_iam_save") calls it without the module lock, never the device's
// future thread, so the disk holds up no other callback. Changes are
// coalesced into its calls, which are paced (a burst of 10, then one each
// 500 ms), and each change is answered only after the call that holds it
// returned: a client that hears of a change finds it in the state file,
// whenever the program is stopped.
bool tunnel_device_save_state(struct vm_iam* iam, void* userData)
{
    // run_device registered program as the user data. This runs on another thread, so program and
    // its file path must stay valid until tunnel_device_run has called vm_iam_deinit.
    struct tunnel_device* program = (struct tunnel_device*)userData;
    struct vm_iam_state* state = vm_iam_dump_state(iam);
    if (state == NULL) {
        printf("Error could not dump IAM state\r\n");
        return false;
    }
    // The IAM module learns of a failed write through the result; the snapshot is freed in both
    // cases.
    bool saved = udp_tunnel_state_write(&program->fileOps, program->iamStateFile, state);
    if (!saved) {
        printf("Could not save udp_tunnel state to %s\r\n", program->iamStateFile);
    }
    vm_iam_state_free(state);
    return saved;
}

// Ctrl-C, and SIGTERM from a service manager or a container runtime: the
// handler only wakes a thread, which closes the device and waits for the
// close; the close ends the event loop with the closed event.
int signalPipe[2] = {-1, -1};
const int closingSignals[] = {SIGINT, SIGTERM};

// A handler may call only async-signal-safe functions. write is one and printf is not, so the real
// work is left to signal_thread.
void on_closing_signal(int)
{
    const char byte = 'c';
    ssize_t ignored = write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// Acts on a single byte: 'c' from the signal handler asks for a close, 's' from run_device says
// that the event loop has already ended. If a signal comes first, the device is closed here and
// the later 's' stays unread in the pipe.
void signal_thread(struct tunnel_device* program)
{
    char byte = 0;
    // A signal delivered to this thread can interrupt the read, which then returns -1. The next
    // round picks up the byte the handler wrote.
    while (read(signalPipe[0], &byte, 1) < 0) {
    }
    if (byte == 'c') {
        velto_device_close(program->device, program->closeFuture);
        velto_device_future_wait(program->closeFuture);
    }
}

bool install_signal_handlers()
{
    // The pipe is made before the handlers are set, so that even the first signal finds a
    // descriptor to write to. When pipe fails, no handler is in place and nothing has to be
    // undone.
    if (pipe(signalPipe) != 0) {
        return false;
    }
    struct sigaction action;
    // Zeroed flags leave SA_RESTART out, so an interrupted read returns an error instead of
    // resuming; the loop in signal_thread relies on trying again.
    memset(&action, 0, sizeof(action));
    action.sa_handler = &on_closing_signal;
    sigemptyset(&action.sa_mask);
    for (int number : closingSignals) {
        sigaction(number, &action, NULL);
    }
    return true;
}

// The default action comes back before the pipe is closed. In the other order a late signal would
// write to a closed descriptor, or to one already reused for something else.
void remove_signal_handlers()
{
    for (int number : closingSignals) {
        signal(number, SIG_DFL);
    }
    close(signalPipe[0]);
    close(signalPipe[1]);
}

// Asks for one event at a time and reuses the same future once its wait has returned. A detach is
// only printed and the loop goes on; it ends on the closed event or on a failed wait.
void event_loop(struct tunnel_device* program, VeltoDeviceListener* listener, VeltoDeviceFuture* future)
{
    for (;;) {
        VeltoDeviceEvent event = -1;
        velto_device_listener_device_event(listener, future, &event);
        if (velto_device_future_wait(future) != VELTO_DEVICE_OK) {
            return;
        }
        switch (event) {
            case VELTO_DEVICE_EVENT_ATTACHED: printf("Attached to the basestation\n"); break;
            case VELTO_DEVICE_EVENT_DETACHED: printf("Detached from the basestation\n"); break;
            case VELTO_DEVICE_EVENT_UNKNOWN_FINGERPRINT:
                printf("The device fingerprint is not known by the basestation\n");
                break;
            case VELTO_DEVICE_EVENT_WRONG_PRODUCT_ID:
                printf("The provided Product ID did not match the fingerprint\n");
                break;
            case VELTO_DEVICE_EVENT_WRONG_DEVICE_ID:
                printf("The provided Device ID did not match the fingerprint\n");
                break;
            case VELTO_DEVICE_EVENT_WATCHDOG_FAILURE: printf("Watchdog failure event!\n"); break;
            default: break;
        }
        // Tested after the switch, because a break inside it would leave the switch and not the
        // loop.
        if (event == VELTO_DEVICE_EVENT_CLOSED) {
            return;
        }
    }
    (void)program;
}

// The result tells only whether the start succeeded. Once the device is up this returns true
// however it closes later.
bool run_device(struct tunnel_device* program)
{
    VeltoDeviceListener* listener = velto_device_listener_new(program->device);
    VeltoDeviceFuture* future = velto_device_future_new(program->device);
    // The listener is set up before the start, so that an early event, such as the first attach,
    // is not missed.
    if (listener == NULL || future == NULL ||
        velto_device_device_events_init_listener(program->device, listener) != VELTO_DEVICE_OK) {
        printf("Could not initialize the device event handler.\r\n");
        velto_device_listener_free(listener);
        velto_device_future_free(future);
        return false;
    }
    // Also set before the start, since clients can change the IAM state as soon as the device is
    // up.
    vm_iam_set_state_changed_callback(&program->iam, &tunnel_device_save_state, program);
    velto_device_start(program->device, program->startFuture);
    VeltoDeviceError ec = velto_device_future_wait(program->startFuture);
    bool ok = ec == VELTO_DEVICE_OK;
    if (ok) {
        // A signal that came before this point is not lost: its byte has been waiting in the pipe,
        // and the watcher reads it at once and closes the device. After a failed start there is no
        // watcher, and the byte goes away with the pipe.
        std::thread watcher(&signal_thread, program);
        fflush(stdout);
        event_loop(program, listener, future);
        // Wake the watcher when the device closed for another reason.
        const char stop = 's';
        ssize_t ignored = write(signalPipe[1], &stop, 1);
        (void)ignored;
        // The watcher uses program and the pipe, so it must have ended before the caller closes
        // the pipe. Destroying a std::thread that was not joined would also terminate the process.
        watcher.join();
    } else if (ec == VELTO_DEVICE_ADDRESS_IN_USE) {
        printf("The device could not be started as one or more udp sockets\r\n");
        printf("could not be bound to the specified ports. This is most likely\r\n");
        printf("due to several devices running on the same machine. The problem\r\n");
        printf("can be mitigated by using the --random-ports option, this option\r\n");
        printf("does however limit the ability to use direct pairing based on ips.\r\n");
    } else if (ec != VELTO_DEVICE_OK) {
        printf("Could not start the device %s\r\n", velto_device_error_get_message(ec));
    }
    // The device is stopped before the listener and the future are freed, as it could still hold a
    // request on them. A failed start comes through here too.
    velto_device_stop(program->device);
    velto_device_listener_free(listener);
    velto_device_future_free(future);
    return ok;
}

// Loading and configuring; every failure prints its message.
bool configure(struct tunnel_device* program)
{
    struct file_ops* ops = &program->fileOps;
    // A directory or a FIFO in place of a file is refused before anything
    // is read or written.
    const char* files[] = {program->deviceConfigFile, program->iamConfigFile, program->iamStateFile,
                           program->servicesFile, program->privateKeyFile};
    for (const char* file : files) {
        if (!file_regular_or_missing(ops, file)) {
            printf("%s is not a regular file\r\n", file);
            return false;
        }
    }
    // Three files have to be there already. The services file and the key are not asked for, since
    // they are created when missing.
    if (!file_exists(ops, program->deviceConfigFile)) {
        printf("Missing device config %s, initialize it with --init or --demo-init\r\n", program->deviceConfigFile);
        return false;
    }
    if (!file_exists(ops, program->iamConfigFile)) {
        printf("Missing IAM configuration file %s, create it with --init or --demo-init\r\n", program->iamConfigFile);
        return false;
    }
    if (!file_exists(ops, program->iamStateFile)) {
        printf("Missing IAM state file %s, create it with --init or --demo-init\r\n", program->iamStateFile);
        return false;
    }
    if (!device_config_load(ops, program->deviceConfigFile, &program->deviceConfig, &program->logger)) {
        printf("Failed to start device because a valid `%s` configuration file is missing. see --help for "
               "information about this file.\r\n",
               program->deviceConfigFile);
        return false;
    }
    if (!iam_config_load(program->iamConfig, ops, program->iamConfigFile, &program->logger)) {
        printf("Could not open or parse IAM config file (%s)\r\n", program->iamConfigFile);
        return false;
    }
    bool stateDefaulted = false;
    if (!udp_tunnel_state_load(program->iamState, ops, program->iamStateFile, &program->logger, &stateDefaulted)) {
        printf("Could not load UDP tunnel state file (%s)\r\n", program->iamStateFile);
        return false;
    }
    if (!udp_tunnel_services_load_or_create(&program->services, ops, program->servicesFile, &program->logger)) {
        printf("Failed to load UDP Services from (%s)\r\n", program->servicesFile);
        return false;
    }
    // The key comes after the other files, so that a bad one among them ends the start before a
    // new key is made.
    if (!private_key_load(program->device, ops, program->privateKeyFile, &program->logger)) {
        printf("Could not load the private key (%s) see error log for further details.\r\n", program->privateKeyFile);
        return false;
    }
    // The state with its default friendly name is written once every file
    // has been found good.
    if (stateDefaulted) {
        // The result is not tested, because the state in memory is complete and the device can
        // start without this write.
        udp_tunnel_state_write(ops, program->iamStateFile, program->iamState);
    }
    VeltoDevice* device = program->device;
    struct device_config* config = &program->deviceConfig;
    if (velto_device_set_product_id(device, config->productId) != VELTO_DEVICE_OK) {
        printf("Cannot set product Id\r\n");
        return false;
    }
    if (velto_device_set_device_id(device, config->deviceId) != VELTO_DEVICE_OK) {
        printf("Cannot set device Id\r\n");
        return false;
    }
    if (velto_device_set_app_name(device, "Udp Tunnel") != VELTO_DEVICE_OK) {
        printf("Cannot set app name\r\n");
        return false;
    }
    // A NULL server or a port of 0 means that the configuration named none, and the device keeps
    // its default.
    if (config->server != NULL && velto_device_set_server_url(device, config->server) != VELTO_DEVICE_OK) {
        printf("Cannot set server url\r\n");
        return false;
    }
    if (config->serverPort != 0 && velto_device_set_server_port(device, config->serverPort) != VELTO_DEVICE_OK) {
        printf("Cannot set server port\r\n");
        return false;
    }
    // A runtime built without an mDNS module answers NOT_IMPLEMENTED: the
    // device then runs without local discovery.
    VeltoDeviceError mdns = velto_device_enable_mdns(device);
    if (mdns != VELTO_DEVICE_OK && mdns != VELTO_DEVICE_NOT_IMPLEMENTED) {
        printf("Cannot enable mdns\r\n");
        return false;
    }
    // mdns now carries the result of the second step. Without the module it goes from
    // NOT_IMPLEMENTED to OK, so the subtype is skipped and the test below passes.
    mdns = mdns == VELTO_DEVICE_OK ? velto_device_mdns_add_subtype(device, "udptunnel") : VELTO_DEVICE_OK;
    if (mdns != VELTO_DEVICE_OK) {
        printf("Cannot add mdns subtype\r\n");
        return false;
    }
    return true;
}

bool configure_network(struct tunnel_device* program, const struct tunnel_device_options* options)
{
    VeltoDevice* device = program->device;
    // --random-ports wins over a given port: together with --local-port 6000 the value is still 0,
    // which here asks for any free port.
    uint16_t localPort = options->randomPorts ? 0 : options->localPort;
    uint16_t p2pPort = options->randomPorts ? 0 : options->p2pPort;
    // Without --random-ports a 0 means not given, so the setter is not called and the default port
    // stays. With it the 0 has to be passed on, or the device would bind the default port.
    if ((options->randomPorts || localPort != 0) && velto_device_set_local_port(device, localPort) != VELTO_DEVICE_OK) {
        printf("Cannot set local port\r\n");
        return false;
    }
    if ((options->randomPorts || p2pPort != 0) && velto_device_set_p2p_port(device, p2pPort) != VELTO_DEVICE_OK) {
        printf("Cannot set p2pport\r\n");
        return false;
    }
    if (options->connectionLimit >= 0 &&
        velto_device_limit_connections(device, (size_t)options->connectionLimit) != VELTO_DEVICE_OK) {
        printf("Cannot limit connections\r\n");
        return false;
    }
    return true;
}

bool run_with_iam(struct tunnel_device* program, const struct tunnel_device_options* options)
{
    if (!vm_iam_init(&program->iam, program->device, &program->logger)) {
        printf("Could not initialize IAM module\r\n");
        return false;
    }
    if (!vm_iam_load_configuration(&program->iam, program->iamConfig)) {
        printf("Could not load iam configuration\r\n");
        return false;
    }
    // After a successful load the configuration belongs to the IAM module, so the pointer is
    // cleared to keep tunnel_device_free from freeing it again. After a failed load it stays with
    // program and is freed there. The state below follows the same rule.
    program->iamConfig = NULL;
    if (!vm_iam_load_state(&program->iam, program->iamState)) {
        printf("Could not load iam state\r\n");
        return false;
    }
    program->iamState = NULL;
    if (!options->showState) {
        // Installed before the banner tells the user the device runs, so that
        // a Ctrl-C or SIGTERM from then on always closes the device cleanly.
        if (!install_signal_handlers()) {
            return false;
        }
        bool ran = print_banner(program, options);
        if (ran) {
            print_services(program);
            ran = run_device(program);
        }
        // Also reached when the banner failed, so the handlers do not outlive this call.
        remove_signal_handlers();
        return ran;
    }
    // Only --show-state comes this far. It prints and returns without starting the device, so it
    // needs no signal handlers.
    if (!print_banner(program, options)) {
        return false;
    }
    print_services(program);
    if (options->showState) {
        struct vm_iam_state* state = vm_iam_dump_state(&program->iam);
        if (state != NULL) {
            VU_LLIST_FOREACH(struct vm_iam_user, user, &state->users)
            {
                printf("User: %s, fingerprints: [", user->username);
                VU_LLIST_FOREACH(struct vm_iam_user_fingerprint, entry, &user->fingerprints)
                {
                    // The separator follows the last entry too: two fingerprints print as [aa, bb,
                    // ] and an unpaired user as [].
                    printf("%s, ", entry->fingerprint);
                }
                printf("]\r\n");
            }
            vm_iam_state_free(state);
        }
    }
    return true;
}

} // namespace

bool tunnel_device_run(struct tunnel_device_options* options, struct tunnel_device* program)
{
    // Help and version are answered before the home directory is looked up, so they work without
    // one and create nothing on disk.
    if (options->help) {
        usage();
        return true;
    }
    if (options->version) {
        printf("Tunnel Device Version: %s\r\n", velto_device_version());
        return true;
    }
    char* home = home_dir_path(&program->fileOps, options->homeDir);
    if (home == NULL) {
        printf("Missing HomeDir option or HOME environment variable one of these needs to be set.\r\n");
        return false;
    }
    struct file_ops* ops = &program->fileOps;
    // The result is not tested, since mkdir also fails when the folder is already there, as it is
    // on later runs.
    ops->mkdir(ops->userData, home);
    // Has to come before the loaders, which are handed program->logger.
    tunnel_device_log_init(program, options->logLevel);
    const char* folders[] = {"state", "keys", "config"};
    for (const char* folder : folders) {
        char* path = home_dir_join(home, folder);
        if (path != NULL) {
            ops->mkdir(ops->userData, path);
        }
        free(path);
    }
    program->deviceConfigFile = home_dir_join(home, "config/device.json");
    program->iamStateFile = home_dir_join(home, "state/tunnel_device_iam_state.json");
    program->iamConfigFile = home_dir_join(home, "config/tunnel_device_iam_config.json");
    program->servicesFile = home_dir_join(home, "config/tunnel_device_services.json");
    program->privateKeyFile = home_dir_join(home, "keys/device.key");
    // The joined paths are strings of their own, kept in program and freed by tunnel_device_free,
    // so home can go now.
    free(home);
    if (program->deviceConfigFile == NULL || program->iamStateFile == NULL || program->iamConfigFile == NULL ||
        program->servicesFile == NULL || program->privateKeyFile == NULL) {
        return false;
    }

    if (options->init) {
        // The key is loaded, or made, before the setup, because the fingerprint printed at the end
        // is taken from the device that holds this key.
        if (!private_key_load(program->device, ops, program->privateKeyFile, &program->logger)) {
            printf("Could not load the private key (%s) see error log for further details.\r\n",
                   program->privateKeyFile);
            return false;
        }
        bool ok = options->demoInit ? tunnel_device_demo_init(program) : tunnel_device_init(program);
        if (!ok) {
            printf("Init of the configuration and state failed\r\n");
            return false;
        }
        char* fingerprint = NULL;
        velto_device_get_device_fingerprint(program->device, &fingerprint);
        printf("The configuration and state has been initialized\r\n");
        printf("The Fingerprint must be configured for this device in the Velto Cloud Console before it will be "
               "allowed to attach to the Basestation. If you want to reuse an already configured fingerprint, you "
               "can copy the corresponding private key to %s\r\n",
               program->privateKeyFile);
        printf("The device Fingerprint is: %s\r\n", fingerprint != NULL ? fingerprint : "");
        velto_device_string_free(fingerprint);
        return true;
    }

    // Each step runs only if the one before it succeeded. configure has to stay first, as it loads
    // the service list and gives the device its ids.
    bool ok = configure(program) && tunnel_device_add_udp_tunnel_services(program, options) &&
              configure_network(program, options);
    if (!ok) {
        return false;
    }
    ok = run_with_iam(program, options);
    // Both calls follow each outcome of run_with_iam, even when the device was never started. The
    // device goes first, so that it no longer uses the IAM module while that is torn down.
    velto_device_stop(program->device);
    vm_iam_deinit(&program->iam);
    return ok;
}
