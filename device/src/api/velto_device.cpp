/*
 * Implements the C API of the device object, from creation and configuration to start, close, stop
 * and free. velto_device_new builds the record through a table of setup steps, and the setters
 * fill it in before velto_device_start. API functions call the core under eventMutex, which the
 * platform and the future queue are given too, and translate core errors into API codes. Start and
 * close finish later: their futures wait in startFuture and closeFuture until a callback resolves
 * them. velto_device_stop ends all activity and waits for outstanding operations, and
 * velto_device_free runs it before taking anything apart.
 */
#include "velto_device_internal.h"

#include <modules/communication_buffer/vm_communication_buffer.h>
#include <modules/mbedtls/vm_mbedtls_cli.h>
#include <modules/mbedtls/vm_mbedtls_keys.h>
#include <modules/mbedtls/vm_mbedtls_spake2.h>
#include <modules/mbedtls/vm_mbedtls_srv.h>
#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_allocator.h>
#include <platform/vp_log.h>
#include <util/vu_string.h>
#include <velto_device_libevent/velto_platform_libevent.h>

#include <string.h>

static const char* LOG_MODULE = "api";

#ifndef VELTO_DEVICE_DEFAULT_SERVER_SUFFIX
// Passed to vc_device_start. A build that defines the macro itself keeps its own value.
#define VELTO_DEVICE_DEFAULT_SERVER_SUFFIX ".devices.velto.net"
#endif

// Compared with strlen, so it counts bytes without the terminator: 32 is accepted, 33 is refused.
static const size_t MAX_APP_NAME_LENGTH = 32;
// Upper limit on the wait in velto_device_stop for operations that are still running.
static const uint32_t STOP_WAIT_MS = 2000;

// Takes the mutex that velto_platform_libevent_init and velto_device_future_queue_init also
// receive, so one lock guards the record for all of them. Each return path of a caller has to
// release it, early returns included, as velto_device_close does.
void velto_device_lock(VeltoDevice* device)
{
    velto_device_threads_mutex_lock(device->eventMutex);
}

void velto_device_unlock(VeltoDevice* device)
{
    velto_device_threads_mutex_unlock(device->eventMutex);
}

// Installed as pl.lifetime.onIdle. The signal matters once velto_device_stop has set stopped and
// sleeps on eventCond; that loop checks the operation count again after waking, so an extra signal
// does no harm.
static void velto_device_on_idle(void* userData)
{
    VeltoDevice* device = (VeltoDevice*)userData;
    if (device->stopped) {
        velto_device_threads_cond_signal(device->eventCond);
    }
}

// Last part of velto_device_free. The record itself goes last because the other pointers are read
// from it, and the keys are the ones velto_device_set_private_key allocated.
static void release_record(VeltoDevice* device)
{
    velto_device_threads_free_condition(device->eventCond);
    velto_device_threads_free_mutex(device->eventMutex);
    vp_free(device->publicKey);
    vp_free(device->privateKey);
    vp_free(device);
}

// Declared early because make_close_completion registers it as the callback of closeCompletion.
static void velto_device_close_mdns_stopped(vc_error ec, void* userData);

// Stream futures are armed by the application and resolved by the core.
static void velto_device_resolve_stream_future(struct VeltoDeviceFuture_* future, vc_error ec)
{
    velto_device_future_resolve(future, velto_device_error_from_core(ec));
}

// ---- setting a device up -------------------------------------------------
// velto_device_new runs these steps in order. When one fails, undo_setup takes
// apart every step begun, the failed one included, last first: each undo
// copes with a step that stopped half-way or did nothing.

static vc_error make_lock(VeltoDevice* device)
{
    device->eventMutex = velto_device_threads_create_mutex();
    if (device->eventMutex == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "mutex init has failed");
        return VC_EC_OUT_OF_MEMORY;
    }
    return VC_EC_OK;
}

static void free_lock(VeltoDevice* device)
{
    velto_device_threads_free_mutex(device->eventMutex);
    device->eventMutex = nullptr;
}

static vc_error make_condition(VeltoDevice* device)
{
    device->eventCond = velto_device_threads_create_condition();
    if (device->eventCond == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "condition init has failed");
        return VC_EC_OUT_OF_MEMORY;
    }
    return VC_EC_OK;
}

static void free_condition(VeltoDevice* device)
{
    velto_device_threads_free_condition(device->eventCond);
    device->eventCond = nullptr;
}

// The log adapter, the communication buffers and the cryptography.
static vc_error start_modules(VeltoDevice* device)
{
    velto_device_log_install();
    vm_communication_buffer_init(&device->pl);
    // The random init is skipped once the client init has failed. stop_modules runs both deinits
    // in either case, since a failed step is undone as well.
    vc_error ec = vm_mbedtls_cli_init(&device->pl);
    if (ec == VC_EC_OK && !vm_mbedtls_random_init(&device->pl)) {
        ec = VC_EC_UNKNOWN;
    }
    // These two run even after a failure above; ec keeps the earlier error, so velto_device_new
    // still gives up.
    vm_mbedtls_spake2_init(&device->pl);
    vm_mbedtls_srv_init(&device->pl);
    return ec;
}

static void stop_modules(VeltoDevice* device)
{
    vm_mbedtls_random_deinit(&device->pl);
    vm_mbedtls_cli_deinit(&device->pl);
}

// Starts the event-queue thread.
static vc_error start_platform(VeltoDevice* device)
{
    // An init that reports success may still leave a module without its function table, so each
    // one the device cannot do without is checked. TCP is not among them because start_tcp_tunnels
    // copes without it. When a check fails the platform is already running, and undo_setup stops
    // it because this step counts as begun.
    vc_error ec = velto_platform_libevent_init(&device->pl, device->eventMutex, &device->platformImpl);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to initialize platform modules");
    } else if (device->pl.udp.vptr == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to initialize platform, missing UDP module");
        ec = VC_EC_FAILED;
    } else if (device->pl.timestamp.vptr == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to initialize platform, missing timestamp module");
        ec = VC_EC_FAILED;
    } else if (device->pl.eq.vptr == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to initialize platform, missing event queue module");
        ec = VC_EC_FAILED;
    } else if (device->pl.dns.vptr == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to initialize platform, missing dns module");
        ec = VC_EC_FAILED;
    }
    return ec;
}

// The thread was stopped before the undo began (undo_setup).
static void free_platform(VeltoDevice* device)
{
    velto_platform_libevent_free(device->platformImpl);
    device->platformImpl = nullptr;
}

static vc_error start_core(VeltoDevice* device)
{
    // Puts the authorization functions into pl before the core is initialised with that same pl.
    velto_device_authorization_module_init(device);
    velto_device_lock(device);
    vc_error ec = vc_device_init(&device->core, &device->pl);
    velto_device_unlock(device);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to initialize device core. %s", vc_error_message(ec));
        return ec;
    }
    // The core ends stream futures through this hook, so the application sees API error codes
    // there rather than core ones.
    device->core.streamManager.owner.resolveFuture = &velto_device_resolve_stream_future;
    return VC_EC_OK;
}

static void deinit_core(VeltoDevice* device)
{
    velto_device_lock(device);
    vc_device_deinit(&device->core);
    velto_device_unlock(device);
}

static vc_error start_tcp_tunnels(VeltoDevice* device)
{
    // A missing TCP module counts as success, so the device works without TCP tunnels. tcpTunnels
    // then stays zeroed, and both the undo step and velto_device_stop still call its deinit.
    if (device->pl.tcp.vptr == nullptr) {
        VP_LOG_INFO(LOG_MODULE, "No TCP module so not starting the tcp tunnelling functionality");
        return VC_EC_OK;
    }
    velto_device_lock(device);
    vc_error ec = vm_tcp_tunnels_init(&device->tcpTunnels, &device->core);
    velto_device_unlock(device);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to start tcp tunnelling module");
    }
    return ec;
}

static void deinit_tcp_tunnels(VeltoDevice* device)
{
    velto_device_lock(device);
    vm_tcp_tunnels_deinit(&device->tcpTunnels);
    velto_device_unlock(device);
}

static vc_error start_udp_tunnels(VeltoDevice* device)
{
    velto_device_lock(device);
    vc_error ec = vm_udp_tunnels_init(&device->udpTunnels, &device->core);
    velto_device_unlock(device);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to start udp tunnelling module");
    }
    return ec;
}

static void deinit_udp_tunnels(VeltoDevice* device)
{
    velto_device_lock(device);
    vm_udp_tunnels_deinit(&device->udpTunnels);
    velto_device_unlock(device);
}

static vc_error start_future_queue(VeltoDevice* device)
{
    // Futures are served under the device's own mutex, so make_lock has to come earlier in the
    // table.
    vc_error ec = velto_device_future_queue_init(&device->futureQueue, device->eventMutex);
    if (ec != VC_EC_OK) {
        VP_LOG_ERROR(LOG_MODULE, "Failed to start future_queue");
        return ec;
    }
    return VC_EC_OK;
}

static void free_future_queue(VeltoDevice* device)
{
    // Stop comes before deinit, the order velto_device_stop and velto_device_free keep between
    // them as well.
    velto_device_future_queue_stop(&device->futureQueue);
    velto_device_future_queue_deinit(&device->futureQueue);
}

static vc_error make_close_completion(VeltoDevice* device)
{
    // Uses the event queue in pl and the reference in core, which is why this step follows
    // start_platform and start_core.
    return vp_completion_event_init(&device->pl.eq, &device->closeCompletion, &velto_device_close_mdns_stopped,
                                    device, &device->core.ref);
}

static void free_close_completion(VeltoDevice* device)
{
    vp_completion_event_deinit(&device->closeCompletion);
}

// One stage of velto_device_new with its reverse. undo is also called when run failed, so it has
// to accept whatever state a failing run leaves behind.
struct setup_step {
    vc_error (*run)(VeltoDevice* device);
    void (*undo)(VeltoDevice* device);
};

// The order carries dependencies: later steps lock eventMutex, start_core needs the modules in pl,
// and the tunnels need the core. As undoing goes backwards, the mutex outlives the deinit
// functions that lock it. A new step belongs after everything it uses.
static const struct setup_step SETUP_STEPS[] = {
    {&make_lock, &free_lock},
    {&make_condition, &free_condition},
    {&start_modules, &stop_modules},
    {&start_platform, &free_platform},
    {&start_core, &deinit_core},
    {&start_tcp_tunnels, &deinit_tcp_tunnels},
    {&start_udp_tunnels, &deinit_udp_tunnels},
    {&start_future_queue, &free_future_queue},
    {&make_close_completion, &free_close_completion},
};
static const size_t SETUP_STEP_COUNT = sizeof(SETUP_STEPS) / sizeof(SETUP_STEPS[0]);

// Undoes the first `begun` steps, last first, and frees the record. The
// event-queue thread runs the core's events, so it stops before any step is
// taken apart.
static void undo_setup(VeltoDevice* device, size_t begun)
{
    device->stopped = 1;
    velto_platform_libevent_stop(device->platformImpl);
    // The test reads i before lowering it, so the unsigned counter ends cleanly after index 0. If
    // start_core at index 4 fails, begun is 5 and the loop undoes indexes 4, 3, 2, 1 and 0: core,
    // platform, modules, condition, lock.
    for (size_t i = begun; i-- > 0;) {
        SETUP_STEPS[i].undo(device);
    }
    // The keys need no freeing here: the application has not received the device yet, so none can
    // have been set.
    vp_free(device);
}

extern "C" VeltoDevice* velto_device_new(void)
{
    // Zeroed memory is relied on later: null futures mean that nothing is pending, null keys that
    // no key pair is set, and a zero stopDone that velto_device_stop still has work to do.
    VeltoDevice* device = (VeltoDevice*)vp_calloc(1, sizeof(VeltoDevice));
    if (device == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Could not allocate %d bytes for the device context", (int)sizeof(VeltoDevice));
        return nullptr;
    }
    // Set before the first step, so the hook is in place by the time the platform and the core
    // start using pl.
    device->pl.lifetime.onIdle = &velto_device_on_idle;
    device->pl.lifetime.onIdleUserData = device;
    vu_llist_init(&device->listeners);
    for (size_t i = 0; i < SETUP_STEP_COUNT; i++) {
        if (SETUP_STEPS[i].run(device) != VC_EC_OK) {
            // i + 1 counts the failed step as begun, so its own undo runs too.
            undo_setup(device, i + 1);
            return nullptr;
        }
    }
    return device;
}

// Called by the core with the outcome of the start. The field is emptied before the future is
// resolved, so startFuture does not go on pointing at a future the application may reuse.
static void velto_device_start_finished(vc_error ec, void* userData)
{
    VeltoDevice* device = (VeltoDevice*)userData;
    VeltoDeviceFuture* future = device->startFuture;
    device->startFuture = nullptr;
    if (future != nullptr) {
        velto_device_future_resolve(future, velto_device_error_from_core(ec));
    }
}

// Reports every outcome through the future, a refused start included. It needs a key pair from
// velto_device_set_private_key; without one the future gets the code for VC_EC_INVALID_STATE.
extern "C" void velto_device_start(VeltoDevice* device, VeltoDeviceFuture* future)
{
    velto_device_future_reset(future);
    velto_device_lock(device);
    VP_LOG_TRACE(LOG_MODULE, "Velto Embedded SDK Version: %s", velto_device_version());
    vc_error ec = VC_EC_OK;
    if (device->core.state != VC_DEVICE_STATE_NOT_STARTED) {
        // A device starts once.
        ec = VC_EC_INVALID_STATE;
    } else if (device->privateKey == nullptr || device->publicKey == nullptr) {
        VP_LOG_ERROR(LOG_MODULE, "Encryption key pair not set");
        ec = VC_EC_INVALID_STATE;
    } else {
        // Stored before the core is called, so velto_device_start_finished finds the future
        // whenever it runs.
        device->startFuture = future;
        ec = vc_device_set_keys(&device->core, (const unsigned char*)device->publicKey, strlen(device->publicKey),
                                (const unsigned char*)device->privateKey, strlen(device->privateKey),
                                device->fingerprint);
        if (ec == VC_EC_OK) {
            ec = vc_device_start(&device->core, VELTO_DEVICE_DEFAULT_SERVER_SUFFIX, &velto_device_start_finished,
                                 device);
        }
        // On an immediate failure the future is resolved below instead of by the callback.
        // Emptying the field keeps it from being resolved a second time.
        if (ec != VC_EC_OK) {
            device->startFuture = nullptr;
        }
    }
    if (ec != VC_EC_OK) {
        velto_device_future_resolve(future, velto_device_error_from_core(ec));
    }
    velto_device_unlock(device);
}

// End of every close that the core accepted, reached through closeCompletion or directly from
// velto_device_close_finished when the core reports an error. The closed event is emitted in both
// cases, after the future has been resolved.
static void velto_device_close_mdns_stopped(vc_error ec, void* userData)
{
    VeltoDevice* device = (VeltoDevice*)userData;
    VeltoDeviceFuture* future = device->closeFuture;
    device->closeFuture = nullptr;
    if (future != nullptr) {
        velto_device_future_resolve(future, velto_device_error_from_core(ec));
    }
    vc_device_emit_device_event(VC_DEVICE_EVENT_CLOSED, &device->core);
}

// Second stage of a close: the core is done, and mDNS is closed next. After a core error the mDNS
// stage is skipped and the error goes straight to the future.
static void velto_device_close_finished(vc_error ec, void* userData)
{
    VeltoDevice* device = (VeltoDevice*)userData;
    if (ec != VC_EC_OK) {
        velto_device_close_mdns_stopped(ec, device);
        return;
    }
    // The completion is armed before it is handed over, so it is ready however soon the platform
    // completes it.
    vp_completion_event_arm(&device->closeCompletion);
    velto_platform_close_mdns(device->platformImpl, &device->closeCompletion);
}

extern "C" void velto_device_close(VeltoDevice* device, VeltoDeviceFuture* future)
{
    velto_device_lock(device);
    // closeFuture doubles as the mark of a close in progress. A second caller gets its own future
    // resolved with VELTO_DEVICE_OPERATION_IN_PROGRESS, and the first close goes on undisturbed.
    if (device->closeFuture != nullptr) {
        velto_device_unlock(device);
        velto_device_future_reset(future);
        velto_device_future_resolve(future, VELTO_DEVICE_OPERATION_IN_PROGRESS);
        return;
    }
    velto_device_future_reset(future);
    device->closeFuture = future;
    vc_error ec = vc_device_close(&device->core, &velto_device_close_finished, device);
    // The core did not take the close, so no callback is awaited. Emptying the field lets a later
    // close try again.
    if (ec != VC_EC_OK) {
        device->closeFuture = nullptr;
        velto_device_future_resolve(future, velto_device_error_from_core(ec));
    }
    velto_device_unlock(device);
}

// Blocks until the device is quiet, or for about two seconds at most while operations remain.
// stopDone makes later calls return at once, so an application may stop the device itself and then
// call velto_device_free, which calls this again.
extern "C" void velto_device_stop(VeltoDevice* device)
{
    if (device == nullptr || device->stopDone) {
        return;
    }
    device->stopDone = 1;
    velto_device_lock(device);
    velto_device_stop_all_listeners(device);
    vm_tcp_tunnels_deinit(&device->tcpTunnels);
    vm_udp_tunnels_deinit(&device->udpTunnels);
    vc_device_stop(&device->core);
    // Set under the lock and before the wait, because velto_device_on_idle signals only once it
    // sees this flag.
    device->stopped = 1;
    uint32_t start = vp_timestamp_now_ms(&device->pl.timestamp);
    // Waiting on the condition gives up the mutex, which lets other threads finish their
    // operations. A wake-up proves nothing by itself, so the count is read again on each round.
    while (device->pl.lifetime.operations != 0) {
        // Unsigned subtraction survives a wrap of the millisecond counter: with start at
        // 4294967000 and the clock now at 704, elapsed is 1000.
        uint32_t elapsed = vp_timestamp_now_ms(&device->pl.timestamp) - start;
        // Gives up from 2000 ms on. At 1999 the wait below still gets 1 ms, so its argument cannot
        // reach zero or wrap around.
        if (elapsed > STOP_WAIT_MS - 1) {
            VP_LOG_ERROR(LOG_MODULE,
                         "%u operations did not finish while the device was stopped, the objects using them are not "
                         "freed.",
                         (unsigned)device->pl.lifetime.operations);
            break;
        }
        velto_device_threads_cond_timed_wait(device->eventCond, device->eventMutex, STOP_WAIT_MS - elapsed);
    }
    velto_device_unlock(device);
    // Runs after the unlock because the platform was given the same mutex: a thread that needs it
    // to finish could not get it while this function held it.
    velto_platform_libevent_stop(device->platformImpl);
    velto_device_future_queue_stop(&device->futureQueue);
}

// Accepts null. The device pointer is invalid afterwards. Stopping first means the event-queue
// thread no longer runs while the core, the completion and the platform are taken apart.
extern "C" void velto_device_free(VeltoDevice* device)
{
    if (device == nullptr) {
        return;
    }
    velto_device_stop(device);
    velto_device_lock(device);
    vc_device_deinit(&device->core);
    vp_completion_event_deinit(&device->closeCompletion);
    velto_device_unlock(device);
    velto_platform_libevent_free(device->platformImpl);
    vm_mbedtls_random_deinit(&device->pl);
    vm_mbedtls_cli_deinit(&device->pl);
    velto_device_future_queue_deinit(&device->futureQueue);
    release_record(device);
}

// Common path of the setters that pass one string to the core. Null is refused before the lock is
// taken, so the core functions used here do not see a null text.
static VeltoDeviceError locked_core_call(VeltoDevice* device, vc_error (*call)(struct vc_device*, const char*),
                                         const char* text)
{
    if (text == nullptr) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    velto_device_lock(device);
    vc_error ec = call(&device->core, text);
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}

extern "C" VeltoDeviceError velto_device_set_product_id(VeltoDevice* device, const char* productId)
{
    return locked_core_call(device, &vc_device_set_product_id, productId);
}

extern "C" VeltoDeviceError velto_device_set_device_id(VeltoDevice* device, const char* deviceId)
{
    return locked_core_call(device, &vc_device_set_device_id, deviceId);
}

extern "C" VeltoDeviceError velto_device_set_app_name(VeltoDevice* device, const char* name)
{
    // A null name skips the length check and is refused by locked_core_call with
    // VELTO_DEVICE_INVALID_ARGUMENT.
    if (name != nullptr && strlen(name) > MAX_APP_NAME_LENGTH) {
        return VELTO_DEVICE_STRING_TOO_LONG;
    }
    return locked_core_call(device, &vc_device_set_app_name, name);
}

extern "C" VeltoDeviceError velto_device_set_server_url(VeltoDevice* device, const char* host)
{
    return locked_core_call(device, &vc_device_set_server_url, host);
}

// Stores any 16-bit value unchecked, zero included. Callers pass the address of a field inside
// core, and the write happens under the lock.
static VeltoDeviceError locked_set_port(VeltoDevice* device, uint16_t* setting, uint16_t port)
{
    velto_device_lock(device);
    *setting = port;
    velto_device_unlock(device);
    return VELTO_DEVICE_OK;
}

extern "C" VeltoDeviceError velto_device_set_server_port(VeltoDevice* device, uint16_t port)
{
    return locked_set_port(device, &device->core.serverPort, port);
}

extern "C" VeltoDeviceError velto_device_set_local_port(VeltoDevice* device, uint16_t port)
{
    return locked_set_port(device, &device->core.localPort, port);
}

extern "C" VeltoDeviceError velto_device_set_p2p_port(VeltoDevice* device, uint16_t port)
{
    return locked_set_port(device, &device->core.p2pPort, port);
}

extern "C" VeltoDeviceError velto_device_limit_connections(VeltoDevice* device, size_t limit)
{
    velto_device_lock(device);
    device->core.connections.maxConcurrentConnections = limit;
    velto_device_unlock(device);
    return VELTO_DEVICE_OK;
}

// Replaces the whole key pair: private key, the certificate made from it, and the fingerprint. The
// old pair is dropped first, so a failed call leaves the device without keys, and
// velto_device_start then refuses to run.
extern "C" VeltoDeviceError velto_device_set_private_key(VeltoDevice* device, const char* privateKey)
{
    if (privateKey == nullptr) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    velto_device_lock(device);
    vp_free(device->privateKey);
    vp_free(device->publicKey);
    device->publicKey = nullptr;
    device->privateKey = vu_strdup(privateKey, vp_get_allocator());
    // Stands as the result when the copy of the key could not be allocated.
    vc_error ec = VC_EC_OUT_OF_MEMORY;
    if (device->privateKey != nullptr) {
        ec = vm_mbedtls_create_certificate(device->privateKey, &device->publicKey);
        if (ec == VC_EC_OK) {
            ec = vm_mbedtls_get_fingerprint_from_private_key(device->privateKey, device->fingerprint);
        }
        if (ec != VC_EC_OK) {
            // A key that yields no certificate is no key pair.
            vp_free(device->privateKey);
            vp_free(device->publicKey);
            device->privateKey = nullptr;
            device->publicKey = nullptr;
        }
    }
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}

extern "C" VeltoDeviceError velto_device_enable_mdns(VeltoDevice* device)
{
    velto_device_lock(device);
    vc_error ec = vc_device_enable_mdns(&device->core);
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}

extern "C" VeltoDeviceError velto_device_mdns_add_subtype(VeltoDevice* device, const char* subtype)
{
    return locked_core_call(device, &vc_device_mdns_add_subtype, subtype);
}

extern "C" VeltoDeviceError velto_device_mdns_add_txt_item(VeltoDevice* device, const char* key, const char* value)
{
    if (key == nullptr || value == nullptr) {
        return VELTO_DEVICE_INVALID_ARGUMENT;
    }
    velto_device_lock(device);
    vc_error ec = vc_device_mdns_add_txt_item(&device->core, key, value);
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}

extern "C" VeltoDeviceError velto_device_add_server_connect_token(VeltoDevice* device, const char* token)
{
    return locked_core_call(device, &vc_device_add_server_connect_token, token);
}

extern "C" VeltoDeviceError velto_device_remove_server_connect_token(VeltoDevice* device, const char* token)
{
    return locked_core_call(device, &vc_device_remove_server_connect_token, token);
}

// Returns the core's own string, not a copy, so the caller must not free it. The lock covers the
// fetching of the pointer, not the later reading of the text.
extern "C" const char* velto_device_get_product_id(VeltoDevice* device)
{
    velto_device_lock(device);
    const char* id = device->core.productId;
    velto_device_unlock(device);
    return id;
}

extern "C" const char* velto_device_get_device_id(VeltoDevice* device)
{
    velto_device_lock(device);
    const char* id = device->core.deviceId;
    velto_device_unlock(device);
    return id;
}

extern "C" const char* velto_device_get_app_name(VeltoDevice* device)
{
    return device->core.appName;
}

extern "C" const char* velto_device_get_app_version(VeltoDevice* device)
{
    return device->core.appVersion;
}

// On success the caller owns the text and has to free it; when memory runs out, *out is set to
// null.
VeltoDeviceError velto_device_fingerprint_text(const uint8_t* fingerprint, char** out)
{
    // 32 bytes give 64 hex digits, and the zeroed 65th byte leaves room for the terminator.
    char* text = (char*)vp_calloc(1, 65);
    if (text == nullptr) {
        *out = nullptr;
        return VELTO_DEVICE_OUT_OF_MEMORY;
    }
    vu_hex_encode(fingerprint, 32, text);
    *out = text;
    return VELTO_DEVICE_OK;
}

extern "C" VeltoDeviceError velto_device_get_device_fingerprint(VeltoDevice* device, char** fingerprint)
{
    velto_device_lock(device);
    VeltoDeviceError ec = VELTO_DEVICE_INVALID_STATE;
    // The private key tells whether the fingerprint is valid, since the fingerprint bytes are not
    // cleared when a key is rejected. Without a key, *fingerprint is left untouched.
    if (device->privateKey != nullptr) {
        ec = velto_device_fingerprint_text(device->fingerprint, fingerprint);
    }
    velto_device_unlock(device);
    return ec;
}

// Makes a key without storing it in the device, which is why the device argument is unused.
// velto_device_set_private_key puts it to use.
extern "C" VeltoDeviceError velto_device_create_private_key(VeltoDevice*, char** privateKey)
{
    return velto_device_error_from_core(vm_mbedtls_create_private_key(privateKey));
}

// Builds a random token of 12 characters and gives the caller a copy to own. It does not register
// the token; velto_device_add_server_connect_token does that. If the random source fails, *token
// is left as it was.
extern "C" VeltoDeviceError velto_device_create_server_connect_token(VeltoDevice* device, char** token)
{
    // 62 characters: byte 0 gives A, 26 gives a, 52 gives 0 and 61 gives 9.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrtsuvwxyz0123456789";
    // Twelve characters plus a terminator that is zero from the start.
    char output[13] = {0};
    size_t collected = 0;
    vc_error ec = VC_EC_OK;
    velto_device_lock(device);
    // 62 of 256 byte values are kept, so one character takes about four draws and a whole token
    // about fifty. Taking byte % 62 instead would favour the first 8 characters, as 256 is 4 * 62
    // + 8.
    while (collected < 12) {
        uint8_t byte = 0;
        ec = vp_platform_random(&device->pl, &byte, 1);
        if (ec != VC_EC_OK) {
            break;
        }
        // Bytes of 62 and more are discarded so that every character is
        // equally likely.
        if (byte < 62) {
            output[collected++] = alphabet[byte];
        }
    }
    if (ec == VC_EC_OK) {
        *token = vu_strdup(output, vp_get_allocator());
        if (*token == nullptr) {
            ec = VC_EC_OUT_OF_MEMORY;
        }
    }
    velto_device_unlock(device);
    return velto_device_error_from_core(ec);
}
