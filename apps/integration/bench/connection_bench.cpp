// Our client library against our device runtime, side by side with libcoap's
// DTLS client and server (the OpenSSL builds of its example programs), all on
// loopback, each side pinned to a CPU of its own, runs alternating, medians:
// - connect: the DTLS handshake from the first ClientHello to the client's
//   first application data, taken from the wire for both (a packet socket
//   sees the datagrams with the kernel's time; no process start-up or
//   teardown is in it). libcoap authenticates both ways like ours: its
//   server asks for the client's certificate and checks it against a CA, and
//   checks the server's.
// The CoAP round trips over a connection are compared in coap_bench.cpp.
// Relayed connect (through the load balancer stand-in and the test relay) is
// timed as well, with no reference.

#include "bench_client.hpp"
#include "bench_device.hpp"
#include "integration_support.hpp"
#include "libcoap_reference.hpp"

#include <bench_capture.hpp>
#include <bench_costs.hpp>
#include <bench_cpus.hpp>
#include <bench_main.hpp>
#include <bench_processes.hpp>
#include <bench_side.hpp>
#include <bench_summary.hpp>

#include <client_relay/client_lb.hpp>
#include <connection/relay_channel_candidate.hpp>
#include <http_client/test/lb_server_process.hpp>
#include <test_relay.hpp>

#include <velto_client.h>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velto_bench::median;

constexpr const char* kDirectOnly =
    R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000,"DtlsHelloTimeout":3000})";
constexpr int kRounds = 5;
// Our datagrams carry a 16-byte connection header in front of the DTLS records.
constexpr size_t kOurHeader = 16;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

velto_bench::Cpus cpus;

// ---- figures --------------------------------------------------------------

struct Side {
    std::vector<double> connectMs;
    velto_bench::HandshakeOnWire handshake;  // the last one seen
};
std::map<std::string, Side> sides;

std::vector<double> relayedConnectMs;
std::vector<double> apiConnectMs;  // connect call to CONNECTED, ours

// ---- our side: the device in its own process --------------------------------

std::unique_ptr<velto_bench::SideProcess> deviceSide;

std::shared_ptr<void> helloService(velto::integration::LoopbackDevice& device)
{
    return std::make_shared<velto_test::CoapResponder>(device.device, VELTO_DEVICE_COAP_GET,
                                                      std::vector<const char*>{"hello"}, "world");
}

struct VeltoClientSide {
    VeltoClient* client = nullptr;
    std::string key;
    bool ready = false;

    VeltoClientSide()
    {
        client = velto_client_new();
        char* k = nullptr;
        if (client == nullptr || velto_client_create_private_key(client, &k) != VELTO_CLIENT_EC_OK) {
            return;
        }
        key = k;
        velto_client_string_free(k);
        ready = deviceSide && deviceSide->ready();
    }
    ~VeltoClientSide()
    {
        if (client != nullptr) {
            velto_client_stop(client);
            velto_client_free(client);
        }
    }

    VeltoClientConnection* newConnection()
    {
        VeltoClientConnection* c = velto_client_connection_new(client);
        velto_client_connection_set_options(c, kDirectOnly);
        velto_client_connection_set_private_key(c, key.c_str());
        velto_client_connection_enable_direct_candidates(c);
        velto_client_connection_add_direct_candidate(c, "127.0.0.1", deviceSide->port());
        velto_client_connection_end_of_direct_candidates(c);
        return c;
    }
    void close(VeltoClientConnection* c, VeltoClientFuture* f)
    {
        velto_client_connection_close(c, f);
        velto_client_future_timed_wait(f, 5000);
        velto_client_connection_free(c);
    }
    // One GET /hello on a connected connection; true when answered 2.05.
    bool get(VeltoClientConnection* c, VeltoClientFuture* f) { return velto_bench::getHello(c, f); }
};

// Made on first use, after the device side has been forked.
std::unique_ptr<VeltoClientSide> veltoSide;

VeltoClientSide& velto()
{
    if (!veltoSide) {
        veltoSide = std::make_unique<VeltoClientSide>();
    }
    return *veltoSide;
}

void oursConnect(benchmark::State& state)
{
    Side& side = sides["ours"];
    VeltoClientSide& p = velto();
    if (!p.ready) {
        state.SkipWithError("client or device did not start");
        return;
    }
    for (auto _ : state) {
        VeltoClientFuture* f = velto_client_future_new(p.client);
        VeltoClientConnection* c = p.newConnection();
        velto_bench::WireCapture capture(deviceSide->port(), cpus.harness);
        auto start = Clock::now();
        velto_client_connection_connect(c, f);
        bool connected = velto_client_future_timed_wait(f, 10000) == VELTO_CLIENT_EC_OK;
        double apiMs = seconds(Clock::now() - start) * 1000;
        // The first application data: a request, as libcoap's client sends.
        bool answered = connected && p.get(c, f);
        auto wire = capture.take();
        p.close(c, f);
        velto_client_future_free(f);
        velto_bench::HandshakeOnWire h = velto_bench::analyseHandshake(wire, kOurHeader);
        if (!capture.ok() || !answered || !h.complete) {
            state.SkipWithError(!capture.ok() ? capture.why().c_str() : "connect or first request failed");
            return;
        }
        side.handshake = h;
        side.connectMs.push_back(h.ms);
        apiConnectMs.push_back(apiMs);
        state.SetIterationTime(h.ms / 1000);
        state.counters["connect_call_to_CONNECTED_ms"] = apiMs;
    }
}

// ---- libcoap --------------------------------------------------------------

using velto_bench::LibcoapServer;

std::unique_ptr<LibcoapServer> libcoapServer;

LibcoapServer& libcoap()
{
    if (!libcoapServer) {
        libcoapServer = std::make_unique<LibcoapServer>(std::vector<int>{cpus.server}, std::vector<int>{cpus.client}, 0);
    }
    return *libcoapServer;
}

// One run of libcoap's client to its end.
bool runLibcoapClient(LibcoapServer& s, std::vector<std::string> args)
{
    return velto_bench::run(s.clientCommand(std::move(args))) == 0;
}

void libcoapConnect(benchmark::State& state)
{
    Side& side = sides["libcoap"];
    LibcoapServer& s = libcoap();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    for (auto _ : state) {
        velto_bench::WireCapture capture(static_cast<uint16_t>(s.port + 1), cpus.harness);
        bool ok = runLibcoapClient(s, {s.secureUrl("")});
        auto wire = capture.take();
        velto_bench::HandshakeOnWire h = velto_bench::analyseHandshake(wire, 0);
        if (!capture.ok() || !ok || !h.complete) {
            state.SkipWithError(!capture.ok() ? capture.why().c_str() : "coap-client-openssl failed");
            return;
        }
        side.handshake = h;
        side.connectMs.push_back(h.ms);
        state.SetIterationTime(h.ms / 1000);
    }
}

// ---- relayed connect ----------------------------------------------------------

// The same device reached through the load balancer stand-in (HTTPS, its own
// test root) and the test relay node: the load-balancer exchange, the DTLS
// handshake with the relay node, the registration and then the end-to-end
// handshake through the relay.
struct RelayedSetup {
    velto::testing::TestPki pki;
    std::unique_ptr<velto::testing::TestRelay> relay;
    std::unique_ptr<velto::testing::LbServer> lb;
    bool ready = false;

    RelayedSetup()
    {
        if (!velto().ready || !pki.ok()) {
            return;
        }
        velto::testing::TestRelayConfig config;
        config.device = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), deviceSide->port());
        relay = std::make_unique<velto::testing::TestRelay>(config);
        nlohmann::json answer{
            {"status", "relay"},
            {"relayToken", config.relayToken},
            {"relayFingerprintsFull", {relay->fingerprint()}},
            {"relays", {{{"protocol", "udp"}, {"host", "127.0.0.1"}, {"port", relay->port()}, {"az", "bench"}}}}};
        lb = std::make_unique<velto::testing::LbServer>(pki, nlohmann::json::array({{{"json", answer}}}));
        std::string root = pki.pem("ca");
        velto::connection::RelayChannelCandidate::setClientLBHook(
            [root](velto::ClientLB& client) { client.httpClient()->addRootCertificate(root); });
        ready = lb->started();
    }
    ~RelayedSetup() { velto::connection::RelayChannelCandidate::setClientLBHook(nullptr); }

    std::string options() const
    {
        return nlohmann::json{{"Remote", true},           {"Local", false},         {"Rendezvous", false},
                              {"ProductId", "pr-test"},   {"DeviceId", "de-test"},  {"ServerUrl", lb->baseUrl()},
                              {"ServerKey", "sk-bench"},  {"ConnectTimeout", 10000}}
            .dump();
    }
};

std::unique_ptr<RelayedSetup> relayedSetup;

void BM_VeltoRelayedConnectToConnected(benchmark::State& state)
{
    if (!relayedSetup) {
        relayedSetup = std::make_unique<RelayedSetup>();
    }
    if (!relayedSetup->ready) {
        state.SkipWithError("device, test relay or load balancer stand-in did not start");
        return;
    }
    VeltoClientSide& p = velto();
    const std::string options = relayedSetup->options();
    VeltoClientFuture* f = velto_client_future_new(p.client);
    for (auto _ : state) {
        VeltoClientConnection* c = velto_client_connection_new(p.client);
        velto_client_connection_set_options(c, options.c_str());
        velto_client_connection_set_private_key(c, p.key.c_str());
        auto start = Clock::now();
        velto_client_connection_connect(c, f);
        VeltoClientError ec = velto_client_future_timed_wait(f, 10000);
        double took = seconds(Clock::now() - start);
        state.SetIterationTime(took);
        p.close(c, f);
        if (ec != VELTO_CLIENT_EC_OK) {
            state.SkipWithError("connect failed");
            break;
        }
        relayedConnectMs.push_back(took * 1000);
    }
    velto_client_future_free(f);
}

// ---- the summary ------------------------------------------------------------

void printSummary()
{
    using velto_bench::atMost;
    using velto_bench::format;
    const Side& ours = sides["ours"];
    const Side& ref = sides["libcoap"];
    std::printf("\nCoAP over DTLS on loopback, ours against libcoap (OpenSSL); medians of %d alternating runs; %s.\n",
                kRounds, cpus.describe().c_str());
    std::printf("What each side does (read from the handshake on the wire):\n");
    std::printf("  ours:    %s; then GET /hello, confirmable, answered \"world\"\n", ours.handshake.describe().c_str());
    std::printf("  libcoap: %s; then GET /, confirmable\n", ref.handshake.describe().c_str());

    const velto_bench::Target connectTarget = atMost(1.0);
    if (!ours.connectMs.empty() && !ref.connectMs.empty()) {
        double o = median(ours.connectMs), r = median(ref.connectMs), ratio = o / r;
        std::printf("Connect, first ClientHello to the client's first application data on the wire: ours %.2f ms "
                    "(connect call to CONNECTED %.2f ms), libcoap %.2f ms, ratio %.2f (target %s)\n",
                    o, median(apiConnectMs), r, ratio, connectTarget.text().c_str());
        velto_bench::summaryRow("connect (ClientHello to first app data), vs libcoap mutual", format("%.2f ms", o),
                                format("%.2f ms", r), ratio, connectTarget.text(), connectTarget.met(ratio));
    } else {
        velto_bench::summaryMissing("connect, vs libcoap mutual", "a side did not run", connectTarget.text());
    }

    if (!relayedConnectMs.empty()) {
        std::printf("Relayed connect to CONNECTED (load balancer stand-in and test relay): %.2f ms\n",
                    median(relayedConnectMs));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpus = velto_bench::chooseCpus();
    // The device is forked before this process starts a thread; then this
    // thread, and the client library's threads it starts, go to the client's CPU.
    deviceSide = std::make_unique<velto_bench::SideProcess>(cpus.server, [](auto answer, auto wait) {
        velto_bench::serveLoopbackDevice(answer, wait, velto_bench::startThen(helloService));
    });
    velto_bench::pinThisThread(cpus.client);
    velto_bench::registerAlternating(kRounds, {{"ours_connect", oursConnect}, {"libcoap_connect", libcoapConnect}});
    benchmark::RegisterBenchmark("ours_relayed_connect", BM_VeltoRelayedConnectToConnected)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    return velto_bench::runThenSummarise(argc, argv, [] {
        printSummary();
        libcoapServer.reset();
        relayedSetup.reset();
        veltoSide.reset();
        deviceSide.reset();
    });
}
