// Browses with an mDNS listener of the client library, for the interop test
// that runs it inside a network namespace. Prints one line per result:
// "RESULT <action> <instance> <product id> <device id> <txt json>", and ends
// after the given seconds or, when asked, at the first removal.
// With "connect <product id> <device id>" it connects by the local attempt
// alone instead and prints "CONNECTED <code> <connection info>".
#include <velto_client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Exercises the client library in one of two modes picked by main: a single connection attempt, or
// a loop that turns listener results into text lines. Each mode creates its own client and one
// future, and releases what hangs on the client before stopping and freeing it. The exit code is 0
// on success, 1 when connecting, listener setup or a wait fails, and 2 for bad usage.
static int connectLocally(const char* productId, const char* deviceId)
{
    VeltoClient* client = velto_client_new();
    VeltoClientConnection* connection = velto_client_connection_new(client);
    VeltoClientFuture* future = velto_client_future_new(client);
    char* key = nullptr;
    velto_client_create_private_key(client, &key);
    velto_client_connection_set_private_key(connection, key);
    velto_client_string_free(key);
    velto_client_connection_set_product_id(connection, productId);
    velto_client_connection_set_device_id(connection, deviceId);
    // With Remote and Rendezvous off, an OK result cannot come from another path. ConnectTimeout
    // exceeds MdnsTimeout by 3000, which leaves room to connect after a slow discovery.
    velto_client_connection_set_options(
        connection, R"({"Remote":false,"Local":true,"Rendezvous":false,"MdnsTimeout":5000,"ConnectTimeout":8000})");
    velto_client_connection_connect(connection, future);
    VeltoClientError ec = velto_client_future_wait(future);
    char* info = nullptr;
    velto_client_connection_get_info(connection, &info);
    std::printf("CONNECTED %d %s\n", ec, info != nullptr ? info : "");
    std::fflush(stdout);
    velto_client_string_free(info);
    velto_client_future_free(future);
    velto_client_connection_free(connection);
    velto_client_stop(client);
    velto_client_free(client);
    return ec == VELTO_CLIENT_EC_OK ? 0 : 1;
}

int main(int argc, char** argv)
{
    // Browsing with three arguments also gives argc 4, so the literal word decides the mode.
    if (argc == 4 && std::string(argv[1]) == "connect") {
        return connectLocally(argv[2], argv[3]);
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s subtype|- seconds stop-on-remove\n", argv[0]);
        return 2;
    }
    const char* subtype = std::string(argv[1]) == "-" ? nullptr : argv[1];
    // atoi yields 0 for text that is not a number; the loop below then never runs and the program
    // ends after BROWSING.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    bool stopOnRemove = std::atoi(argv[3]) != 0;

    VeltoClient* client = velto_client_new();
    VeltoClientListener* listener = velto_client_listener_new(client);
    VeltoClientFuture* future = velto_client_future_new(client);
    int rc = 0;
    VeltoClientError ec = velto_client_mdns_resolver_init_listener(client, listener, subtype);
    if (ec != VELTO_CLIENT_EC_OK) {
        std::printf("INIT FAILED %d\n", ec);
        rc = 1;
    } else {
        std::printf("BROWSING\n");
        std::fflush(stdout);
        // True while a request is outstanding on the future. The library fills result through its
        // address, so both must outlive that request.
        bool waiting = false;
        VeltoClientMdnsResult* result = nullptr;
        while (std::chrono::steady_clock::now() < end) {
            if (!waiting) {
                velto_client_listener_new_mdns_result(listener, future, &result);
                waiting = true;
            }
            // Waiting in slices of 200 ms lets the loop recheck its deadline. On a timeout waiting
            // stays true, so the same request is waited for again instead of a second one being
            // started on the busy future.
            ec = velto_client_future_timed_wait(future, 200);
            if (ec == VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED) {
                continue;
            }
            waiting = false;
            if (ec != VELTO_CLIENT_EC_OK) {
                std::printf("WAIT FAILED %d\n", ec);
                rc = 1;
                break;
            }
            // Copied out because the result is freed before the action is tested.
            int action = velto_client_mdns_result_get_action(result);
            std::printf("RESULT %d %s %s %s %s\n", action, velto_client_mdns_result_get_service_instance_name(result),
                        velto_client_mdns_result_get_product_id(result),
                        velto_client_mdns_result_get_device_id(result),
                        velto_client_mdns_result_get_txt_items(result));
            std::fflush(stdout);
            velto_client_mdns_result_free(result);
            if (stopOnRemove && action == 2) {
                break;
            }
        }
        // Stop comes first so that a request still pending can end; the unlimited wait then makes
        // sure it is finished before the future is freed.
        velto_client_listener_stop(listener);
        if (waiting) {
            velto_client_future_wait(future);
        }
    }
    std::fflush(stdout);
    velto_client_future_free(future);
    velto_client_listener_free(listener);
    velto_client_stop(client);
    velto_client_free(client);
    return rc;
}
