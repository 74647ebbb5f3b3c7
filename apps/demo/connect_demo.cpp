// The system's main job on one machine: a device runtime accepts a client
// connection on loopback, and the client library connects to it over a
// direct candidate, checks fingerprints, runs a CoAP request and
// authenticates with a password. Only the two public C interfaces are used.

#include <velto_client.h>
#include <velto_device.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Both sides use these two values: the device's handler hands out kPassword for kUser, and the
// client signs in with the same pair. A change here therefore keeps the two in step.
const char* const kUser = "admin";
const char* const kPassword = "demo-password";
const char* const kGreeting = "Hello from the device";

// A port that is free now; something else may bind it before the device does.
uint16_t freeUdpPort()
{
    // An IPv6 wildcard socket with sin6_port left at 0 by the braces, so bind lets the kernel pick
    // an unused port.
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    // getsockname reads back the port the kernel picked, which bind itself does not report. If any
    // step fails, port stays 0 and that is what the caller gets.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin6_port);
    }
    if (fd >= 0) {
        // Closing gives the port up again so that the device can bind it, which opens the gap in
        // which another program may take it.
        close(fd);
    }
    return port;
}

// Takes over a string allocated by the device library: copies it, then releases it with that
// library's own free function. Null becomes an empty string. Client strings go through
// takeClientString, as each library frees what it handed out.
std::string takeDeviceString(char* text)
{
    std::string copy = text != nullptr ? text : "";
    velto_device_string_free(text);
    return copy;
}

std::string takeClientString(char* text)
{
    std::string copy = text != nullptr ? text : "";
    velto_client_string_free(text);
    return copy;
}

// Answers GET /hello until its listener is stopped.
void serveCoap(VeltoDevice* device, VeltoDeviceListener* listener)
{
    // One future serves the whole loop. Each round waits on it before the next request is asked
    // for, so it never stands for two operations at once.
    VeltoDeviceFuture* future = velto_device_future_new(device);
    for (;;) {
        VeltoDeviceCoapRequest* request = nullptr;
        velto_device_listener_new_coap_request(listener, future, &request);
        // Any result but OK ends the loop, including the one that arrives when main stops the
        // listener. That is how this thread comes to its end.
        if (velto_device_future_wait(future) != VELTO_DEVICE_OK) {
            break;
        }
        // The CoAP code 2.05 Content written as a decimal number, class times 100 plus detail: 2 *
        // 100 + 5 = 205.
        velto_device_coap_response_set_code(request, 205);
        // Content format 0 is plain UTF-8 text in the CoAP registry.
        velto_device_coap_response_set_content_format(request, 0);
        // The length leaves out the terminating zero, so the receiver has to print the payload by
        // its length.
        velto_device_coap_response_set_payload(request, kGreeting, strlen(kGreeting));
        // Code, format and payload are set before this call, which hands the response over for
        // sending; the request object is freed only after it.
        velto_device_coap_response_ready(request);
        velto_device_coap_request_free(request);
    }
    velto_device_future_free(future);
}

// Knows one user and its password.
void servePasswords(VeltoDevice* device, VeltoDeviceListener* listener)
{
    VeltoDeviceFuture* future = velto_device_future_new(device);
    for (;;) {
        VeltoDevicePasswordAuthenticationRequest* request = nullptr;
        velto_device_listener_new_password_authentication_request(listener, future, &request);
        if (velto_device_future_wait(future) != VELTO_DEVICE_OK) {
            break;
        }
        const char* user = velto_device_password_authentication_request_get_username(request);
        // The handler supplies the password it expects and does not see the one the client tried.
        // An unknown or null user name gets a null password.
        velto_device_password_authentication_request_set_password(
            request, user != nullptr && strcmp(user, kUser) == 0 ? kPassword : nullptr);
        velto_device_password_authentication_request_free(request);
    }
    velto_device_future_free(future);
}

// Bounds every wait of the client, so a device that does not answer leads to a reported error and
// not to a hang.
VeltoClientError waitClient(VeltoClientFuture* future)
{
    return velto_client_future_timed_wait(future, 15000);
}

// Returns the number of failed steps. A failed connect counts as one and skips the rest; after a
// connect the later steps run even if an earlier one failed, so a wrong fingerprint plus a failed
// GET gives 2.
int runClient(uint16_t port, const std::string& deviceFingerprint)
{
    int failures = 0;
    VeltoClient* client = velto_client_new();
    VeltoClientFuture* future = velto_client_future_new(client);
    char* keyText = nullptr;
    velto_client_create_private_key(client, &keyText);
    std::string key = takeClientString(keyText);

    VeltoClientConnection* connection = velto_client_connection_new(client);
    // The product and device IDs are the ones startDevice sets. With the other ways of connecting
    // turned off, the direct candidate added below is what the connection has to go by.
    velto_client_connection_set_options(
        connection, R"({"ProductId":"pr-demo","DeviceId":"de-demo","Remote":false,"Local":false,"Rendezvous":false})");
    velto_client_connection_set_private_key(connection, key.c_str());
    velto_client_connection_enable_direct_candidates(connection);
    velto_client_connection_add_direct_candidate(connection, "127.0.0.1", port);
    // Marks the candidate list as complete; the candidates are enabled, added and ended before
    // connect is called.
    velto_client_connection_end_of_direct_candidates(connection);

    velto_client_connection_connect(connection, future);
    // The same future is used for connect, GET, both authentications and close, so each is waited
    // for before the next starts.
    VeltoClientError ec = waitClient(future);
    std::printf("client: connect to 127.0.0.1:%u: %s\n", port, velto_client_error_get_message(ec));
    if (ec != VELTO_CLIENT_EC_OK) {
        failures++;
    } else {
        char* text = nullptr;
        velto_client_connection_get_device_fingerprint(connection, &text);
        std::string seen = takeClientString(text);
        std::printf("client: device fingerprint %s (%s)\n", seen.c_str(),
                    seen == deviceFingerprint ? "matches the device's own" : "MISMATCH");
        // Compared with the fingerprint main read from the device itself, not over the network, so
        // a match shows that the client reached this very device.
        failures += seen == deviceFingerprint ? 0 : 1;
        velto_client_connection_get_client_fingerprint(connection, &text);
        std::printf("client: own fingerprint    %s\n", takeClientString(text).c_str());

        VeltoClientCoap* coap = velto_client_coap_new(connection, "GET", "/hello");
        velto_client_coap_execute(coap, future);
        ec = waitClient(future);
        uint16_t status = 0;
        void* payload = nullptr;
        size_t length = 0;
        if (ec == VELTO_CLIENT_EC_OK && velto_client_coap_get_response_status_code(coap, &status) == VELTO_CLIENT_EC_OK &&
            velto_client_coap_get_response_payload(coap, &payload, &length) == VELTO_CLIENT_EC_OK) {
            // The payload is printed by its length and before the request object it was read from
            // is freed.
            std::printf("client: GET /hello: %u \"%.*s\"\n", status, static_cast<int>(length),
                        static_cast<const char*>(payload));
        } else {
            std::printf("client: GET /hello failed: %s\n", velto_client_error_get_message(ec));
            failures++;
        }
        velto_client_coap_free(coap);

        velto_client_connection_password_authenticate(connection, kUser, "not the password", future);
        ec = waitClient(future);
        std::printf("client: password authentication with a wrong password: %s\n",
                    velto_client_error_get_message(ec));
        // Here the refusal is the success: OK, a timeout or any other error counts as a failed
        // step.
        failures += ec == VELTO_CLIENT_EC_UNAUTHORIZED ? 0 : 1;
        velto_client_connection_password_authenticate(connection, kUser, kPassword, future);
        ec = waitClient(future);
        std::printf("client: password authentication as %s: %s\n", kUser, velto_client_error_get_message(ec));
        failures += ec == VELTO_CLIENT_EC_OK ? 0 : 1;

        velto_client_connection_close(connection, future);
        ec = waitClient(future);
        // The result of the close is printed but not added to the failures.
        std::printf("client: close: %s\n", velto_client_error_get_message(ec));
    }
    velto_client_connection_free(connection);
    velto_client_future_free(future);
    velto_client_stop(client);
    velto_client_free(client);
    return failures;
}

// A started device with a new key on a port that was free a moment before;
// another program may take that port in between, so a taken port is tried
// again with a new one a few times. NULL when it does not start.
VeltoDevice* startDevice(uint16_t* port)
{
    // Each attempt uses a new port, a new device object and a new key. Only an address in use
    // leads to another attempt; any other start error ends the loop at once.
    for (int attempt = 0; attempt < 5; attempt++) {
        *port = freeUdpPort();
        VeltoDevice* device = velto_device_new();
        if (device == nullptr) {
            return nullptr;
        }
        char* keyText = nullptr;
        velto_device_create_private_key(device, &keyText);
        velto_device_set_private_key(device, keyText);
        velto_device_string_free(keyText);
        velto_device_set_product_id(device, "pr-demo");
        velto_device_set_device_id(device, "de-demo");
        velto_device_set_local_port(device, *port);
        velto_device_set_p2p_port(device, 0);
        VeltoDeviceFuture* future = velto_device_future_new(device);
        velto_device_start(device, future);
        VeltoDeviceError started = velto_device_future_wait(future);
        // Freed before the result is looked at, so both the success and the failure path leave no
        // future behind.
        velto_device_future_free(future);
        if (started == VELTO_DEVICE_OK) {
            return device;
        }
        std::fprintf(stderr, "device: could not start on UDP port %u (%d)\n", *port, started);
        velto_device_stop(device);
        velto_device_free(device);
        if (started != VELTO_DEVICE_ADDRESS_IN_USE) {
            break;
        }
    }
    return nullptr;
}

} // namespace

int main()
{
    uint16_t port = 0;
    VeltoDevice* device = startDevice(&port);
    if (device == nullptr) {
        return 1;
    }
    VeltoDeviceListener* coapListener = velto_device_listener_new(device);
    // The path is a list of segments ended by a null pointer, so this one matches the client's
    // "/hello".
    const char* path[] = {"hello", nullptr};
    velto_device_coap_init_listener(device, coapListener, VELTO_DEVICE_COAP_GET, path);
    VeltoDeviceListener* passwordListener = velto_device_listener_new(device);
    velto_device_password_authentication_request_init_listener(device, passwordListener);
    VeltoDeviceFuture* future = velto_device_future_new(device);
    char* fingerprint = nullptr;
    velto_device_get_device_fingerprint(device, &fingerprint);
    std::string deviceFingerprint = takeDeviceString(fingerprint);
    std::printf("device: listening on UDP port %u, fingerprint %s\n", port, deviceFingerprint.c_str());

    // Both listeners are set up before the threads and the client start. The handlers need threads
    // of their own because runClient blocks this one while it waits for their answers.
    std::thread coapThread(serveCoap, device, coapListener);
    std::thread passwordThread(servePasswords, device, passwordListener);

    int failures = runClient(port, deviceFingerprint);

    // The listeners are stopped before the joins, since each thread leaves its loop only when its
    // wait fails; joining first would block forever.
    velto_device_listener_stop(coapListener);
    velto_device_listener_stop(passwordListener);
    coapThread.join();
    passwordThread.join();
    velto_device_close(device, future);
    velto_device_future_wait(future);
    velto_device_stop(device);
    // Freed only after the joins, because the threads use the listeners until they return.
    velto_device_listener_free(coapListener);
    velto_device_listener_free(passwordListener);
    velto_device_future_free(future);
    velto_device_free(device);
    // With no failures the chosen format has no conversion and printf ignores the extra argument;
    // with 2 it prints "demo: 2 step(s) failed".
    std::printf(failures == 0 ? "demo: done\n" : "demo: %d step(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
