#pragma once
// Both ends of a UDP tunnel test on loopback: a UDP echo server to put behind
// the device, a local application's socket on the tunnel's port, a device
// authorizer that refuses one service, and the client's log lines.

#include <test_support/device_fixture.h>
#include <test_support/log_lines.h>

#include <velto_client.h>
#include <velto_device.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {

// Echoes every datagram to its sender, on 127.0.0.1.
class UdpEchoServer {
public:
    UdpEchoServer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, (sockaddr*)&a, sizeof(a)) == 0) {
            socklen_t length = sizeof(a);
            getsockname(fd_, (sockaddr*)&a, &length);
            port = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~UdpEchoServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::atomic<int> echoed{0};
    uint16_t port = 0;

private:
    void run()
    {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            sockaddr_storage from{};
            socklen_t length = sizeof(from);
            ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, (sockaddr*)&from, &length);
            if (n >= 0) {
                sendto(fd_, buffer.data(), (size_t)n, 0, (sockaddr*)&from, length);
                echoed++;
            }
        }
    }
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// A local application's socket, connected to the tunnel's port.
struct LocalSender {
    explicit LocalSender(uint16_t port) : fd(velto_test::loopbackUdpSocket(port))
    {
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~LocalSender() { close(fd); }
    LocalSender(const LocalSender&) = delete;
    LocalSender& operator=(const LocalSender&) = delete;

    bool send(const std::vector<uint8_t>& payload) { return ::send(fd, payload.data(), payload.size(), 0) == (ssize_t)payload.size(); }
    // The next datagram, or nothing after the wait.
    std::optional<std::vector<uint8_t>> receive(int timeoutMs = 5000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return std::nullopt;
        }
        std::vector<uint8_t> buffer(65536);
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        buffer.resize((size_t)n);
        return buffer;
    }
    int fd;
};

// Answers authorization questions on the future-queue thread: everything is
// allowed except what concerns the service named at construction.
class Authorizer : private velto_test::ListenerLoop {
public:
    Authorizer(VeltoDevice* device, std::string deniedService) : ListenerLoop(device), denied_(std::move(deniedService))
    {
        initResult = velto_device_authorization_request_init_listener(device, listener_);
        arm();
    }
    ~Authorizer() { stop(); }
    VeltoDeviceError initResult = VELTO_DEVICE_UNKNOWN;

private:
    void arm()
    {
        velto_device_listener_new_authorization_request(listener_, future_, &request_);
        velto_device_future_set_callback(future_, &Authorizer::done, this);
    }
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        Authorizer* self = static_cast<Authorizer*>(userData);
        if (self->ended(ec)) {
            return;
        }
        bool allow = true;
        size_t n = velto_device_authorization_request_get_attributes_size(self->request_);
        for (size_t i = 0; i < n; i++) {
            const char* name = velto_device_authorization_request_get_attribute_name(self->request_, i);
            const char* value = velto_device_authorization_request_get_attribute_value(self->request_, i);
            if (std::string(name) == "UdpTunnel:ServiceId" && self->denied_ == value) {
                allow = false;
            }
        }
        velto_device_authorization_request_verdict(self->request_, allow);
        velto_device_authorization_request_free(self->request_);
        self->arm();
    }
    std::string denied_;
    VeltoDeviceAuthorizationRequest* request_ = nullptr;
};

// The services of the UDP tunnel tests, both on the echo server: "echo", and
// "secret" for an Authorizer to refuse; datagrams up to the UDP maximum.
inline VeltoDeviceError addEchoServices(VeltoDevice* device, uint16_t echoPort)
{
    VeltoDeviceError ec = velto_device_udp_tunnel_add_service(device, "echo", "udp-echo", "127.0.0.1", echoPort);
    if (ec == VELTO_DEVICE_OK) {
        ec = velto_device_udp_tunnel_add_service(device, "secret", "udp-echo", "127.0.0.1", echoPort);
    }
    return ec == VELTO_DEVICE_OK ? velto_device_udp_tunnel_set_max_datagram_size(device, 65507) : ec;
}

// A new connection with a fresh key to the device on 127.0.0.1 only,
// connected through the future: the connect's result. The connection is the
// caller's to free, whatever the result.
inline VeltoClientError connectDirect(VeltoClient* client, uint16_t devicePort, VeltoClientFuture* future,
                                      VeltoClientConnection** connection)
{
    static constexpr const char* kDirectOnly =
        R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000,"DtlsHelloTimeout":3000})";
    *connection = velto_client_connection_new(client);
    char* key = nullptr;
    VeltoClientError ec = velto_client_create_private_key(client, &key);
    if (ec == VELTO_CLIENT_EC_OK) {
        ec = velto_client_connection_set_private_key(*connection, key);
        velto_client_string_free(key);
    }
    if (ec == VELTO_CLIENT_EC_OK) {
        ec = velto_client_connection_set_options(*connection, kDirectOnly);
    }
    if (ec == VELTO_CLIENT_EC_OK) {
        ec = velto_client_connection_enable_direct_candidates(*connection);
    }
    if (ec == VELTO_CLIENT_EC_OK) {
        ec = velto_client_connection_add_direct_candidate(*connection, "127.0.0.1", devicePort);
    }
    if (ec == VELTO_CLIENT_EC_OK) {
        ec = velto_client_connection_end_of_direct_candidates(*connection);
    }
    if (ec != VELTO_CLIENT_EC_OK) {
        return ec;
    }
    velto_client_connection_connect(*connection, future);
    return velto_client_future_timed_wait(future, 10000);
}

// Collects the client context's log lines while alive.
class ClientLogCapture : public velto_test::LogLines {
public:
    explicit ClientLogCapture(VeltoClient* client, const char* level = "info") : client_(client)
    {
        velto_client_set_log_callback(client, &ClientLogCapture::log, this);
        velto_client_set_log_level(client, level);
    }
    ~ClientLogCapture() { velto_client_set_log_callback(client_, nullptr, nullptr); }
    bool waitFor(const std::string& text, int timeoutMs = 5000)
    {
        for (int i = 0; i < timeoutMs / 10 && count(text) == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return count(text) > 0;
    }

private:
    static void log(const VeltoClientLogMessage* message, void* userData)
    {
        static_cast<ClientLogCapture*>(userData)->add(velto_client_log_message_get_message(message));
    }
    VeltoClient* client_;
};

} // namespace velto::integration
