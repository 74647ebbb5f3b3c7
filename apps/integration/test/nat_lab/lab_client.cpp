// The NAT lab's client, run in the namespace behind the client's NAT: the
// client library through its C API with only the remote attempt (and
// rendezvous) on. It connects through the lab's load balancer and relay,
// echoes a stream through the device's "echo" service while the rendezvous
// runs, writing on until the path has changed (and 1 MiB more) or, when the
// path is to stay on the relay, 2 MiB; then it waits for the rendezvous to end
// and asks the device for its endpoints. It prints what it saw, one
// "key value" line each, for the test to check.
//
//   lab_client DIR CLOUD_ADDRESS direct|relay

#include "lab_support.hpp"

#include <tcp_tunnel_support.hpp>

#include <client_relay/client_lb.hpp>
#include <connection/relay_channel_candidate.hpp>

#include <velto_client.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

void say(const std::string& key, const std::string& value)
{
    std::printf("%s %s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
}

// What the client's log and its connection events said, from the client's
// threads.
struct Observations {
    std::mutex mutex;
    std::condition_variable cv;
    int channelChanged = 0;
    int closed = 0;
    std::string rendezvousReport;

    template <typename P>
    bool waitFor(std::chrono::milliseconds limit, P predicate)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, predicate);
    }
};

void onLog(const VeltoClientLogMessage* message, void* userData)
{
    auto* seen = static_cast<Observations*>(userData);
    std::string text = velto_client_log_message_get_message(message);
    if (text.find("\"CLIENT_RENDEZVOUS\"") != std::string::npos) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->rendezvousReport = text;
        seen->cv.notify_all();
    }
}

// "a.b.c.d:port" for each endpoint map of a CBOR list.
std::string endpointsText(const std::vector<uint8_t>& cbor)
{
    json list = json::from_cbor(cbor, true, false);
    std::string out;
    if (!list.is_array()) {
        return "unreadable";
    }
    for (const auto& e : list) {
        if (!e.is_object() || !e.contains("Ip") || !e["Ip"].is_binary() || !e.contains("Port")) {
            continue;
        }
        const auto& ip = e["Ip"].get_binary();
        char text[64] = "";
        if (ip.size() == 4) {
            std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
        } else {
            std::snprintf(text, sizeof(text), "ipv6");
        }
        out += (out.empty() ? "" : ",") + std::string(text) + ":" + std::to_string(e["Port"].get<unsigned>());
    }
    return out;
}

int connectionType(VeltoClientConnection* c)
{
    VeltoClientConnectionType type = VELTO_CLIENT_CONNECTION_TYPE_RELAY;
    return velto_client_connection_get_type(c, &type) == VELTO_CLIENT_EC_OK ? static_cast<int>(type) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: lab_client DIR CLOUD_ADDRESS direct|relay\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string cloud = argv[2];
    const bool expectDirect = std::string(argv[3]) == "direct";
    json ports = json::parse(velto::lab::readText(dir + "/cloud.json"), nullptr, false);
    if (!ports.is_object()) {
        say("error", "no cloud.json");
        return 1;
    }
    // The load balancer's certificate names 127.0.0.1: the request leaves
    // from this namespace's loopback and crosses the NAT in the forwarder.
    velto::lab::TcpForwarder lbForwarder("127.0.0.1", cloud, ports["lbPort"].get<uint16_t>());
    std::string root = velto::lab::readText(dir + "/lb_ca.pem");
    velto::connection::RelayChannelCandidate::setClientLBHook(
        [root](velto::ClientLB& lb) { lb.httpClient()->addRootCertificate(root); });

    Observations seen;
    VeltoClient* client = velto_client_new();
    velto_client_set_log_callback(client, &onLog, &seen);
    velto_client_set_log_level(client, "info");
    char* key = nullptr;
    velto_client_create_private_key(client, &key);
    VeltoClientConnection* c = velto_client_connection_new(client);
    json options{{"Remote", true},
                 {"Local", false},
                 {"Rendezvous", true},
                 {"ProductId", "pr-test"},
                 {"DeviceId", "de-test"},
                 {"ServerUrl", "https://127.0.0.1:" + std::to_string(lbForwarder.port())},
                 {"ServerKey", "sk-test"},
                 {"ConnectTimeout", 20000}};
    velto_client_connection_set_options(c, options.dump().c_str());
    velto_client_connection_set_private_key(c, key);
    velto_client_string_free(key);

    VeltoClientListener* events = velto_client_listener_new(client);
    velto_client_connection_events_init_listener(c, events);
    std::atomic<bool> stopping{false};
    std::thread eventLoop([&] {
        VeltoClientFuture* f = velto_client_future_new(client);
        VeltoClientConnectionEvent event = -1;
        bool armed = false;
        while (!stopping) {
            if (!armed) {
                velto_client_listener_connection_event(events, f, &event);
                armed = true;
            }
            VeltoClientError ec = velto_client_future_timed_wait(f, 100);
            if (ec == VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED) {
                continue;
            }
            armed = false;
            if (ec != VELTO_CLIENT_EC_OK) {
                break;
            }
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.channelChanged += event == VELTO_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED ? 1 : 0;
            seen.closed += event == VELTO_CLIENT_CONNECTION_EVENT_CLOSED ? 1 : 0;
            seen.cv.notify_all();
        }
        velto_client_future_free(f);
    });

    int status = 1;
    VeltoClientFuture* f = velto_client_future_new(client);
    velto_client_connection_connect(c, f);
    VeltoClientError connected = velto_client_future_timed_wait(f, 30000);
    say("connect", std::to_string(connected));
    VeltoClientTcpTunnel* tunnel = nullptr;
    if (connected == VELTO_CLIENT_EC_OK) {
        say("type-at-connect", std::to_string(connectionType(c)));

        // The stream starts now, on the relay, before any switch.
        tunnel = velto_client_tcp_tunnel_new(c);
        velto_client_tcp_tunnel_open(tunnel, f, "echo", 0);
        VeltoClientError opened = velto_client_future_timed_wait(f, 10000);
        uint16_t port = 0;
        velto_client_tcp_tunnel_get_local_port(tunnel, &port);
        int fd = opened == VELTO_CLIENT_EC_OK ? velto::integration::connectTo(port) : -1;
        say("tunnel", std::to_string(opened));

        // Written in paced chunks so that the transfer spans the switch.
        const size_t chunk = 16 * 1024;
        const size_t limit = (expectDirect ? 24 : 2) * 1024 * 1024;
        const size_t afterSwitch = 1024 * 1024;
        std::string data = velto::integration::pattern(limit, 18);
        std::string received;
        std::thread reader([&] {
            if (fd >= 0) {
                velto::integration::readToEnd(fd, &received, 120000);
            }
        });
        size_t sent = 0;
        size_t sentAtSwitch = 0;
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            say("changed-before-stream", std::to_string(seen.channelChanged));
        }
        auto writeEnd = std::chrono::steady_clock::now() + 60s;
        while (fd >= 0 && sent + chunk <= limit && std::chrono::steady_clock::now() < writeEnd) {
            if (!velto::integration::sendAll(fd, data.data() + sent, chunk)) {
                break;
            }
            sent += chunk;
            std::unique_lock<std::mutex> lock(seen.mutex);
            if (sentAtSwitch == 0 && seen.channelChanged > 0) {
                sentAtSwitch = sent;
            }
            if (expectDirect && sentAtSwitch != 0 && sent >= sentAtSwitch + afterSwitch) {
                break;
            }
            seen.cv.wait_for(lock, 10ms);
        }
        if (fd >= 0) {
            shutdown(fd, SHUT_WR);
        }
        reader.join();
        if (fd >= 0) {
            close(fd);
        }
        say("sent", std::to_string(sent));
        say("sent-at-switch", std::to_string(sentAtSwitch));
        say("received", std::to_string(received.size()));
        say("intact", received.size() == sent && received == data.substr(0, sent) ? "yes" : "no");

        // The rendezvous report, logged once when the procedure ends.
        seen.waitFor(expectDirect ? 10s : 80s, [&] { return !seen.rendezvousReport.empty(); });
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            say("rendezvous-report", seen.rendezvousReport.empty() ? "none" : seen.rendezvousReport);
        }

        // The device's endpoints, asked on the path the connection has now.
        VeltoClientCoap* coap = velto_client_coap_new(c, "GET", "/p2p/endpoints");
        velto_client_coap_execute(coap, f);
        if (velto_client_future_timed_wait(f, 10000) == VELTO_CLIENT_EC_OK) {
            uint16_t code = 0;
            void* payload = nullptr;
            size_t length = 0;
            velto_client_coap_get_response_status_code(coap, &code);
            velto_client_coap_get_response_payload(coap, &payload, &length);
            const auto* bytes = static_cast<const uint8_t*>(payload);
            say("endpoints-status", std::to_string(code));
            say("device-endpoints", endpointsText(std::vector<uint8_t>(bytes, bytes + length)));
        } else {
            say("endpoints-status", "failed");
        }
        velto_client_coap_free(coap);

        std::lock_guard<std::mutex> lock(seen.mutex);
        say("type", std::to_string(connectionType(c)));
        say("channel-changed", std::to_string(seen.channelChanged));
        say("closed", std::to_string(seen.closed));
        status = 0;
    }

    stopping = true;
    eventLoop.join();
    if (tunnel != nullptr) {
        velto_client_tcp_tunnel_free(tunnel);
    }
    velto_client_connection_free(c);
    velto_client_listener_free(events);
    velto_client_future_free(f);
    velto_client_stop(client);
    velto_client_free(client);
    velto::connection::RelayChannelCandidate::setClientLBHook(nullptr);
    return status;
}
