#pragma once
// A device with the IAM module on loopback and clients of the client library
// that talk to its iam resources over real connections.

#include "integration_support.hpp"

#include <api/velto_device_internal.h>
#include <common/file_ops.h>
#include <common/iam_files.h>
#include <modules/iam/vm_iam.h>
#include <modules/iam/vm_iam_serializer.h>

#include <velto_client.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::integration {

using Json = nlohmann::json;

// The device side: a started device whose authorization, password and iam
// resources are answered by the IAM module.
class IamDevice {
public:
    IamDevice()
    {
        device = velto_device_new();
        future = velto_device_future_new(device);
        char* key = nullptr;
        velto_device_create_private_key(device, &key);
        velto_device_set_private_key(device, key);
        velto_device_string_free(key);
        velto_device_set_product_id(device, "pr-iam");
        velto_device_set_device_id(device, "de-iam");
        velto_device_set_local_port(device, 0);
        velto_device_set_p2p_port(device, 0);
        vu_log_init(&logger, &IamDevice::log, this);
    }
    ~IamDevice()
    {
        stop();
        velto_device_future_free(future);
        velto_device_free(device);
    }
    // The device, then the module (which writes the changes that wait).
    void stop()
    {
        velto_device_stop(device);
        vm_iam_deinit(&iam);
    }
    IamDevice(const IamDevice&) = delete;
    IamDevice& operator=(const IamDevice&) = delete;

    // Loads the configuration (the default one when none is given) and the
    // state, both owned from here on, and starts.
    bool start(vm_iam_state* state, vm_iam_configuration* conf = nullptr)
    {
        if (conf == nullptr) {
            conf = iam_config_create_default_configuration();
        }
        if (!vm_iam_init(&iam, device, &logger)) {
            vm_iam_configuration_free(conf);
            vm_iam_state_free(state);
            return false;
        }
        if (!vm_iam_load_configuration(&iam, conf)) {
            vm_iam_configuration_free(conf);
            vm_iam_state_free(state);
            return false;
        }
        if (!vm_iam_load_state(&iam, state)) {
            vm_iam_state_free(state);
            return false;
        }
        vm_iam_set_state_changed_callback(&iam, &IamDevice::changed, this);
        if (fakeClock) {
            vm_iam_lock(&iam);
            iam.clock = vm_iam_clock{&IamDevice::fakeNow, this};
            vm_iam_unlock(&iam);
        }
        return startDevice() == VELTO_DEVICE_OK;
    }
    // Starts the device alone, for a test that set the module up itself, and
    // takes the ports it got.
    VeltoDeviceError startDevice()
    {
        velto_device_start(device, future);
        VeltoDeviceError ec = velto_test::FutureWaiter(future).wait();
        if (ec == VELTO_DEVICE_OK) {
            velto_test::DevicePorts ports = velto_test::boundPorts(device);
            localPort = ports.local;
            p2pPort = ports.p2p;
        }
        return ec;
    }

    // A deep copy of the current state, freed by the holder.
    struct StateCopy {
        vm_iam_state* state;
        ~StateCopy() { vm_iam_state_free(state); }
        vm_iam_user* user(const char* name) { return vm_iam_state_find_user_by_username(state, name); }
    };
    StateCopy dump() { return StateCopy{vm_iam_dump_state(&iam)}; }

    std::vector<std::string> logLines()
    {
        std::lock_guard<std::mutex> lock(logMutex);
        return lines;
    }

    VeltoDevice* device = nullptr;
    VeltoDeviceFuture* future = nullptr;
    // The ports the system picked, once started.
    uint16_t localPort = 0;
    uint16_t p2pPort = 0;
    vm_iam iam{};
    vu_logger logger{};
    std::atomic<int> stateChanges{0};
    // The application's save of a changed state, given the state the
    // callback dumped (set before requests are made); without one every save
    // succeeds.
    std::function<bool(vm_iam_state*)> save;
    // Set before start: the module's clock stands still but for advance().
    bool fakeClock = false;
    void advance(uint64_t ms) { now += ms; }

private:
    static void log(void* userData, int, const char*, const char*, int, const char* fmt, va_list args)
    {
        IamDevice* self = static_cast<IamDevice*>(userData);
        char text[512];
        vsnprintf(text, sizeof(text), fmt, args);
        std::lock_guard<std::mutex> lock(self->logMutex);
        self->lines.emplace_back(text);
    }
    // As the programs do: the callback runs without the module lock and
    // dumps the state itself.
    static bool changed(vm_iam* iam, void* userData)
    {
        IamDevice* self = static_cast<IamDevice*>(userData);
        StateCopy copy{vm_iam_dump_state(iam)};
        self->stateChanges++;
        return copy.state != nullptr && (!self->save || self->save(copy.state));
    }
    static uint64_t fakeNow(void* userData) { return static_cast<IamDevice*>(userData)->now.load(); }

    std::atomic<uint64_t> now{1000000};

    std::mutex logMutex;
    std::vector<std::string> lines;
};

// A question of the runtime's own kind (as its tunnel resources ask), answered
// by the module's authorization listener.
class Question {
public:
    bool ask(VeltoDevice* device, uint64_t ref, const char* action)
    {
        velto_device_lock(device);
        vp_authorization* module = &device->pl.authorization;
        vp_authorization_request* request = module->vptr->create(module, ref, action);
        module->vptr->add_string_attribute(request, "UdpTunnel:ServiceId", "unreal");
        module->vptr->add_string_attribute(request, "UdpTunnel:ServiceType", "unreal");
        module->vptr->check_access(request, &Question::answered, this, nullptr, nullptr);
        velto_device_unlock(device);
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) << action;
        done = false;
        return verdict;
    }

private:
    static void answered(bool v, void* userData, void*, void*)
    {
        Question* q = static_cast<Question*>(userData);
        std::lock_guard<std::mutex> lock(q->mutex);
        q->verdict = v;
        q->done = true;
        q->cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool verdict = false;
};

// A user record for a state under construction.
inline vm_iam_user* makeUser(const char* username, const char* role, const std::string& fingerprint = "",
                             const char* password = nullptr)
{
    vm_iam_user* user = vm_iam_state_create_user(username);
    if (role != nullptr) {
        vm_iam_state_user_set_role(user, role);
    }
    if (!fingerprint.empty()) {
        vm_iam_user_add_fingerprint(user, fingerprint.c_str(), nullptr);
    }
    vm_iam_state_user_set_password(user, password);
    return user;
}

// The state as its JSON text, for comparing states.
inline std::string stateJson(vm_iam_state* state)
{
    char* json = nullptr;
    EXPECT_TRUE(vm_iam_serializer_state_dump_json(state, &json));
    std::string text = json != nullptr ? json : "";
    vm_iam_free(json);
    return text;
}

// The state file as the program writes it (the whole state, flushed and
// renamed over the old file). While blocked, a directory stands where the
// file goes, so no write can replace it, whoever the test runs as.
struct StateFile {
    std::string folder;
    std::string path;
    file_ops ops{};
    std::atomic<size_t> writes{0};
    std::atomic<size_t> bytes{0};

    StateFile()
    {
        char name[] = "/tmp/iam_state_file_XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        folder = name;
        path = folder + "/state.json";
        file_ops_init_posix(&ops);
    }
    ~StateFile() { EXPECT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0); }
    void block()
    {
        unlink(path.c_str());
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    void unblock() { EXPECT_EQ(rmdir(path.c_str()), 0); }
    bool write(vm_iam_state* state)
    {
        writes++;
        bytes += stateJson(state).size();
        return udp_tunnel_state_write(&ops, path.c_str(), state);
    }
};

struct Reply {
    VeltoClientError ec = VELTO_CLIENT_EC_UNKNOWN;
    uint16_t code = 0;
    std::string text;  // the payload as bytes
    Json cbor() const
    {
        return Json::from_cbor(std::vector<uint8_t>(text.begin(), text.end()), true, false);
    }
};

// Clients of one client context, each with its own key and connection.
class IamClients {
public:
    struct Client {
        VeltoClientConnection* connection = nullptr;
        std::string fingerprint;
    };

    IamClients() { context = velto_client_new(); }
    ~IamClients()
    {
        for (auto* c : connections) {
            velto_client_connection_free(c);
        }
        velto_client_stop(context);
        velto_client_free(context);
    }
    IamClients(const IamClients&) = delete;
    IamClients& operator=(const IamClients&) = delete;

    // A fresh key: its fingerprint is known before the connection exists.
    struct Key {
        std::string pem;
        std::string fingerprint;
    };
    Key newKey()
    {
        char* pem = nullptr;
        velto_client_create_private_key(context, &pem);
        Key key{pem != nullptr ? pem : "", ""};
        velto_client_string_free(pem);
        key.fingerprint = publicKeySha256(key.pem);
        return key;
    }

    // A connection with the key straight to the port (the device's local or
    // p2p socket) on loopback, not connecting yet; the caller frees it.
    VeltoClientConnection* directConnection(const Key& key, uint16_t port, int connectTimeoutMs = 8000,
                                            int helloTimeoutMs = 3000)
    {
        VeltoClientConnection* c = velto_client_connection_new(context);
        Json options = {{"Remote", false},
                        {"Local", false},
                        {"Rendezvous", false},
                        {"ConnectTimeout", connectTimeoutMs},
                        {"DtlsHelloTimeout", helloTimeoutMs}};
        velto_client_connection_set_options(c, options.dump().c_str());
        velto_client_connection_set_private_key(c, key.pem.c_str());
        velto_client_connection_enable_direct_candidates(c);
        velto_client_connection_add_direct_candidate(c, "127.0.0.1", port);
        velto_client_connection_end_of_direct_candidates(c);
        return c;
    }

    // Connects directly to the port.
    Client connect(const Key& key, uint16_t port) { return std::move(connectAll({key}, port).front()); }

    // Connects every key at once (handshakes in parallel), waiting for each
    // at most `timeoutMs` from the start.
    std::vector<Client> connectAll(const std::vector<Key>& keys, uint16_t port, int64_t timeoutMs = 10000)
    {
        std::vector<Client> clients;
        std::vector<VeltoClientFuture*> futures;
        for (const Key& key : keys) {
            VeltoClientConnection* c = directConnection(key, port);
            connections.push_back(c);
            VeltoClientFuture* f = velto_client_future_new(context);
            velto_client_connection_connect(c, f);
            futures.push_back(f);
            clients.push_back(Client{c, key.fingerprint});
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (VeltoClientFuture* f : futures) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            VeltoClientError ec = velto_client_future_timed_wait(f, std::max<int64_t>(left.count(), 1));
            velto_client_future_free(f);
            EXPECT_EQ(ec, VELTO_CLIENT_EC_OK) << "connect to port " << port;
        }
        return clients;
    }

    // Closes the connection (the client may connect again with its key).
    void close(const Client& client)
    {
        VeltoClientFuture* f = velto_client_future_new(context);
        velto_client_connection_close(client.connection, f);
        velto_client_future_timed_wait(f, 10000);
        velto_client_future_free(f);
    }

    VeltoClientError authenticate(const Client& client, const char* username, const char* password)
    {
        VeltoClientFuture* f = velto_client_future_new(context);
        velto_client_connection_password_authenticate(client.connection, username, password, f);
        VeltoClientError ec = velto_client_future_timed_wait(f, 10000);
        velto_client_future_free(f);
        return ec;
    }

    // A request with an optional CBOR body (content format 60).
    Reply request(const Client& client, const char* method, const std::string& path,
                  const std::optional<Json>& body = std::nullopt)
    {
        return finish(start(client, method, path, body));
    }

    // A request on its way, for requests that must be in flight together.
    struct Pending {
        VeltoClientCoap* coap = nullptr;
        VeltoClientFuture* future = nullptr;
    };
    Pending start(const Client& client, const char* method, const std::string& path,
                  const std::optional<Json>& body = std::nullopt)
    {
        Pending pending;
        pending.coap = velto_client_coap_new(client.connection, method, path.c_str());
        if (pending.coap == nullptr) {
            return pending;
        }
        if (body.has_value()) {
            std::vector<uint8_t> bytes = Json::to_cbor(*body);
            velto_client_coap_set_request_payload(pending.coap, 60, bytes.data(), bytes.size());
        }
        pending.future = velto_client_future_new(context);
        velto_client_coap_execute(pending.coap, pending.future);
        return pending;
    }
    // Waits for the reply (at most ten seconds) and frees the request.
    Reply finish(const Pending& pending, int64_t timeoutMs = 10000)
    {
        Reply reply;
        if (pending.coap == nullptr) {
            return reply;
        }
        reply.ec = velto_client_future_timed_wait(pending.future, timeoutMs);
        velto_client_future_free(pending.future);
        if (reply.ec == VELTO_CLIENT_EC_OK) {
            velto_client_coap_get_response_status_code(pending.coap, &reply.code);
            void* payload = nullptr;
            size_t length = 0;
            if (velto_client_coap_get_response_payload(pending.coap, &payload, &length) == VELTO_CLIENT_EC_OK) {
                reply.text.assign(static_cast<const char*>(payload), length);
            }
        }
        velto_client_coap_free(pending.coap);
        return reply;
    }

    VeltoClient* context = nullptr;

private:
    std::vector<VeltoClientConnection*> connections;
};

} // namespace velto::integration
