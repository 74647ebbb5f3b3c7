#pragma once
// Helpers for tests that drive a real device through its C API on loopback.

#include "log_lines.h"

#include <velto_device.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velto_test {

// Waits for a future through its callback, so that every wait is bounded.
// The state lives on the heap and is released by the callback, so a callback
// that comes after a timed-out wait touches nothing that is gone.
class FutureWaiter {
public:
    explicit FutureWaiter(VeltoDeviceFuture* future) : future_(future) {}

    // Call after the asynchronous call that reset the future.
    VeltoDeviceError wait(int timeoutMs = 10000)
    {
        auto* state = new std::shared_ptr<State>(std::make_shared<State>());
        std::shared_ptr<State> keep = *state;
        velto_device_future_set_callback(future_, &FutureWaiter::done, state);
        std::unique_lock<std::mutex> lock(keep->mutex);
        if (!keep->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return keep->done; })) {
            return VELTO_DEVICE_FUTURE_NOT_RESOLVED;
        }
        return keep->ec;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        VeltoDeviceError ec = VELTO_DEVICE_FUTURE_NOT_RESOLVED;
    };
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        auto* holder = static_cast<std::shared_ptr<State>*>(userData);
        std::shared_ptr<State> state = *holder;
        delete holder;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ec = ec;
        state->done = true;
        state->cv.notify_all();
    }
    VeltoDeviceFuture* future_;
};

// The UDP ports a started device's local and p2p sockets are bound to.
struct DevicePorts {
    uint16_t local = 0;
    uint16_t p2p = 0;
};
DevicePorts boundPorts(VeltoDevice* device);

// A UDP port that nothing is bound to right now, for a program that cannot
// bind port 0 and tell the port it got: another program may take it before
// that one binds it, so a start that finds it taken is tried again with a
// new one. It is drawn at random below the kernel's ephemeral range, so
// sockets that other tests bind to port 0 cannot take it meanwhile.
inline uint16_t freeUdpPort()
{
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; attempt++) {
        uint16_t port = static_cast<uint16_t>(pick(random));
        int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        bool free = bind(fd, (sockaddr*)&a, sizeof(a)) == 0;
        close(fd);
        if (free) {
            return port;
        }
    }
    return 0;
}

// A UDP socket connected to the port on 127.0.0.1.
inline int loopbackUdpSocket(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(fd, (sockaddr*)&a, sizeof(a));
    return fd;
}

// Collects the device's log lines while alive.
class DeviceLogCapture : public LogLines {
public:
    explicit DeviceLogCapture(VeltoDevice* device, const char* level = "trace") : device_(device)
    {
        velto_device_set_log_callback(device, &DeviceLogCapture::log, this);
        velto_device_set_log_level(device, level);
    }
    ~DeviceLogCapture()
    {
        velto_device_set_log_callback(device_, nullptr, nullptr);
        velto_device_set_log_level(device_, "info");
    }
    bool waitFor(const std::string& text, int timeoutMs = 5000)
    {
        for (int i = 0; i < timeoutMs / 10; i++) {
            if (count(text) > 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return count(text) > 0;
    }

private:
    static void log(VeltoDeviceLogMessage* message, void* userData)
    {
        static_cast<DeviceLogCapture*>(userData)->add(message->message);
    }
    VeltoDevice* device_;
};

// A device with a fresh key on local and p2p ports the system picks; once it
// has started, localPort and p2pPort are the ports it got.
struct TestDevice {
    VeltoDevice* device = nullptr;
    VeltoDeviceFuture* future = nullptr;
    uint16_t localPort = 0;
    uint16_t p2pPort = 0;
    bool started = false;
    std::string privateKey;  // the PEM text, for fingerprint checks

    TestDevice()
    {
        device = velto_device_new();
        if (device == nullptr) {
            return;
        }
        future = velto_device_future_new(device);
        char* key = nullptr;
        velto_device_create_private_key(device, &key);
        privateKey = key != nullptr ? key : "";
        velto_device_set_private_key(device, key);
        velto_device_string_free(key);
        velto_device_set_product_id(device, "pr-test");
        velto_device_set_device_id(device, "de-test");
        velto_device_set_local_port(device, 0);
        velto_device_set_p2p_port(device, 0);
    }
    VeltoDeviceError start()
    {
        velto_device_start(device, future);
        VeltoDeviceError ec = FutureWaiter(future).wait();
        started = ec == VELTO_DEVICE_OK;
        if (started) {
            DevicePorts ports = boundPorts(device);
            localPort = ports.local;
            p2pPort = ports.p2p;
        }
        return ec;
    }
    ~TestDevice()
    {
        if (device == nullptr) {
            return;
        }
        velto_device_stop(device);
        velto_device_future_free(future);
        velto_device_free(device);
    }
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;
};

// A listener and its future, re-armed from the future's callback on the
// future-queue thread until a wait fails. A subclass calls stop() in its own
// destructor, while the members its callback uses still exist.
class ListenerLoop {
protected:
    explicit ListenerLoop(VeltoDevice* device)
        : listener_(velto_device_listener_new(device)), future_(velto_device_future_new(device))
    {
    }
    ~ListenerLoop()
    {
        velto_device_listener_free(listener_);
        velto_device_future_free(future_);
    }
    ListenerLoop(const ListenerLoop&) = delete;
    ListenerLoop& operator=(const ListenerLoop&) = delete;

    // Stops the listener; the final callback has run once the stopped wait
    // resolved.
    void stop()
    {
        velto_device_listener_stop(listener_);
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopped_; });
    }
    // For the callback: true, and the loop marked stopped, when the wait failed.
    bool ended(VeltoDeviceError ec)
    {
        if (ec == VELTO_DEVICE_OK) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        cv_.notify_all();
        return true;
    }

    VeltoDeviceListener* listener_;
    VeltoDeviceFuture* future_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// Queues the device's connection events through a listener whose future
// callbacks re-arm it.
class ConnectionEvents : private ListenerLoop {
public:
    explicit ConnectionEvents(VeltoDevice* device) : ListenerLoop(device)
    {
        velto_device_connection_events_init_listener(device, listener_);
        arm();
    }
    ~ConnectionEvents() { stop(); }
    // Waits for the next event; false after the timeout.
    bool next(VeltoDeviceConnectionRef* ref, VeltoDeviceConnectionEvent* event, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !events_.empty(); })) {
            return false;
        }
        *ref = events_.front().first;
        *event = events_.front().second;
        events_.pop_front();
        return true;
    }

private:
    void arm()
    {
        velto_device_listener_connection_event(listener_, future_, &ref_, &event_);
        velto_device_future_set_callback(future_, &ConnectionEvents::done, this);
    }
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        ConnectionEvents* self = static_cast<ConnectionEvents*>(userData);
        if (self->ended(ec)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.emplace_back(self->ref_, self->event_);
            self->cv_.notify_all();
        }
        self->arm();
    }
    VeltoDeviceConnectionRef ref_ = 0;
    VeltoDeviceConnectionEvent event_ = -1;
    std::deque<std::pair<VeltoDeviceConnectionRef, VeltoDeviceConnectionEvent>> events_;
};

// The listener of one CoAP resource; a subclass arms it with its callback,
// which gets the subclass as its user data.
class CoapResourceLoop : protected ListenerLoop {
public:
    VeltoDeviceError initResult = VELTO_DEVICE_UNKNOWN;

protected:
    CoapResourceLoop(VeltoDevice* device, VeltoDeviceCoapMethod method, std::vector<const char*> path)
        : ListenerLoop(device)
    {
        path.push_back(nullptr);
        initResult = velto_device_coap_init_listener(device, listener_, method, path.data());
    }
    void arm(VeltoDeviceFutureCallback callback, void* self)
    {
        velto_device_listener_new_coap_request(listener_, future_, &request_);
        velto_device_future_set_callback(future_, callback, self);
    }
    VeltoDeviceCoapRequest* request_ = nullptr;
};

// Answers every CoAP request of one resource with a fixed payload, or with
// the request's own payload and content format, on the future-queue thread.
class CoapResponder : private CoapResourceLoop {
public:
    CoapResponder(VeltoDevice* device, VeltoDeviceCoapMethod method, std::vector<const char*> path, std::string body,
                  uint16_t code = 205, uint16_t contentFormat = 0)
        : CoapResourceLoop(device, method, std::move(path)), body_(std::move(body)), code_(code),
          contentFormat_(contentFormat)
    {
        arm(&CoapResponder::done, this);
    }
    struct Echo {
        uint16_t code;
    };
    CoapResponder(VeltoDevice* device, VeltoDeviceCoapMethod method, std::vector<const char*> path, Echo echo)
        : CoapResponder(device, method, std::move(path), std::string(), echo.code, 0)
    {
        echo_ = true;
    }
    ~CoapResponder() { stop(); }
    int served()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return served_;
    }
    std::string lastPayload()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastPayload_;
    }
    // The connection the last request came on.
    VeltoDeviceConnectionRef lastConnectionRef()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastConnectionRef_;
    }
    using CoapResourceLoop::initResult;

private:
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        CoapResponder* self = static_cast<CoapResponder*>(userData);
        if (self->ended(ec)) {
            return;
        }
        VeltoDeviceCoapRequest* request = self->request_;
        void* payload = nullptr;
        size_t length = 0;
        std::string received;
        if (velto_device_coap_request_get_payload(request, &payload, &length) == VELTO_DEVICE_OK) {
            received.assign((const char*)payload, length);
        }
        {
            // Recorded before the response, which the client may see at once.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->served_++;
            self->lastPayload_ = received;
            self->lastConnectionRef_ = velto_device_coap_request_get_connection_ref(request);
        }
        velto_device_coap_response_set_code(request, self->code_);
        uint16_t format = self->contentFormat_;
        if (self->echo_ && velto_device_coap_request_get_content_format(request, &format) != VELTO_DEVICE_OK) {
            format = 0;
        }
        if (format != 0) {
            velto_device_coap_response_set_content_format(request, format);
        }
        const std::string& body = self->echo_ ? received : self->body_;
        velto_device_coap_response_set_payload(request, body.data(), body.size());
        velto_device_coap_response_ready(request);
        velto_device_coap_request_free(request);
        self->arm(&CoapResponder::done, self);
    }
    std::string body_;
    uint16_t code_;
    uint16_t contentFormat_;
    bool echo_ = false;
    int served_ = 0;
    std::string lastPayload_;
    VeltoDeviceConnectionRef lastConnectionRef_ = 0;
};

// Takes every CoAP request of one resource and answers none while alive, like
// an application that never gets round to it; the requests are freed at the end.
class CoapSilentResource : private CoapResourceLoop {
public:
    CoapSilentResource(VeltoDevice* device, VeltoDeviceCoapMethod method, std::vector<const char*> path)
        : CoapResourceLoop(device, method, std::move(path))
    {
        arm(&CoapSilentResource::done, this);
    }
    ~CoapSilentResource()
    {
        stop();
        for (VeltoDeviceCoapRequest* request : held_) {
            velto_device_coap_request_free(request);
        }
    }
    int held()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(held_.size());
    }
    using CoapResourceLoop::initResult;

private:
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        CoapSilentResource* self = static_cast<CoapSilentResource*>(userData);
        if (self->ended(ec)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->held_.push_back(self->request_);
        }
        self->arm(&CoapSilentResource::done, self);
    }
    std::vector<VeltoDeviceCoapRequest*> held_;
};

// Answers password lookups from a table of users, on the future-queue
// thread; a user missing from the table is answered with no password.
class PasswordResponder : private ListenerLoop {
public:
    explicit PasswordResponder(VeltoDevice* device, std::map<std::string, std::string> users = {})
        : ListenerLoop(device), users_(std::move(users))
    {
        initResult = velto_device_password_authentication_request_init_listener(device, listener_);
        if (initResult == VELTO_DEVICE_OK) {
            arm();
        } else {
            stopped_ = true;
        }
    }
    ~PasswordResponder() { stop(); }
    using ListenerLoop::stop;
    std::vector<std::string> asked()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    // Checks made on each request as it is answered.
    std::atomic<int> secondAnswerRefused{0};
    std::atomic<int> usernameGoneAfterAnswer{0};
    VeltoDeviceError initResult = VELTO_DEVICE_UNKNOWN;

private:
    void arm()
    {
        velto_device_listener_new_password_authentication_request(listener_, future_, &request_);
        velto_device_future_set_callback(future_, &PasswordResponder::done, this);
    }
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        PasswordResponder* self = static_cast<PasswordResponder*>(userData);
        if (self->ended(ec)) {
            return;
        }
        VeltoDevicePasswordAuthenticationRequest* request = self->request_;
        const char* name = velto_device_password_authentication_request_get_username(request);
        std::string username = name != nullptr ? name : "";
        {
            // Recorded before the answer, which the client may see at once.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->asked_.push_back(username);
        }
        auto it = self->users_.find(username);
        velto_device_password_authentication_request_set_password(request,
                                                                  it != self->users_.end() ? it->second.c_str() : nullptr);
        if (velto_device_password_authentication_request_set_password(request, "again") ==
            VELTO_DEVICE_INVALID_STATE) {
            self->secondAnswerRefused++;
        }
        if (velto_device_password_authentication_request_get_username(request) == nullptr) {
            self->usernameGoneAfterAnswer++;
        }
        velto_device_password_authentication_request_free(request);
        self->arm();
    }
    std::map<std::string, std::string> users_;
    VeltoDevicePasswordAuthenticationRequest* request_ = nullptr;
    std::vector<std::string> asked_;
};

}  // namespace velto_test
