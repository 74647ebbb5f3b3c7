// Our client library against our device runtime, side by side with libcoap's
// DTLS client and server (the OpenSSL builds of its example programs) as the
// reference a user could pick instead, all on loopback:
// - the time from connect to CONNECTED, directly and through the load
//   balancer stand-in and the test relay node, and libcoap's DTLS handshake
//   with a P-256 certificate on both sides (each client run is a whole
//   process, so the time of a plain CoAP run is taken off);
// - CoAP request round trips per second over one connection, and over one
//   libcoap DTLS session (a block-wise GET of 16-byte blocks, one round trip
//   per block, less the time of a one-block run), with the context switches
//   each of our requests costs on either side.
// The ratios of the two pairs are printed at the end.

#include "bench_main.hpp"
#include "bench_processes.hpp"
#include "bench_switches.hpp"
#include "integration_support.hpp"

#include <client_relay/client_lb.hpp>
#include <connection/relay_channel_candidate.hpp>
#include <http_client/test/lb_server_process.hpp>
#include <test_relay.hpp>

#include <velto_client.h>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDirectOnly =
    R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000,"DtlsHelloTimeout":3000})";

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The figures of the last run of each benchmark, for the ratios printed at the end.
struct Figures {
    double veltoConnectMs = 0;
    double veltoRelayedConnectMs = 0;
    double libcoapHandshakeMs = 0;
    double veltoRoundTripsPerSecond = 0;
    double libcoapRoundTripsPerSecond = 0;
};
Figures figures;

// Our side: one device and one client context for the whole program.
struct VeltoPair {
    velto::integration::LoopbackDevice device;
    std::unique_ptr<velto_test::CoapResponder> hello;
    VeltoClient* client = nullptr;
    std::string key;
    bool ready = false;

    VeltoPair()
    {
        if (device.device == nullptr || device.start() != VELTO_DEVICE_OK) {
            return;
        }
        hello = std::make_unique<velto_test::CoapResponder>(device.device, VELTO_DEVICE_COAP_GET,
                                                            std::vector<const char*>{"hello"}, "world");
        client = velto_client_new();
        char* k = nullptr;
        if (client == nullptr || velto_client_create_private_key(client, &k) != VELTO_CLIENT_EC_OK) {
            return;
        }
        key = k;
        velto_client_string_free(k);
        ready = true;
    }
    ~VeltoPair()
    {
        if (client != nullptr) {
            velto_client_stop(client);
            velto_client_free(client);
        }
        hello.reset();
    }

    VeltoClientConnection* newConnection()
    {
        VeltoClientConnection* c = velto_client_connection_new(client);
        velto_client_connection_set_options(c, kDirectOnly);
        velto_client_connection_set_private_key(c, key.c_str());
        velto_client_connection_enable_direct_candidates(c);
        velto_client_connection_add_direct_candidate(c, "127.0.0.1", device.localPort);
        velto_client_connection_end_of_direct_candidates(c);
        return c;
    }
    void close(VeltoClientConnection* c, VeltoClientFuture* f)
    {
        velto_client_connection_close(c, f);
        velto_client_future_timed_wait(f, 5000);
        velto_client_connection_free(c);
    }
};

// Made on first use and released before the program's static objects go.
std::unique_ptr<VeltoPair> veltoPair;

VeltoPair& velto()
{
    if (!veltoPair) {
        veltoPair = std::make_unique<VeltoPair>();
    }
    return *veltoPair;
}

// Times connect to CONNECTED of a fresh connection per iteration.
void timeConnects(benchmark::State& state, VeltoPair& p, const std::function<VeltoClientConnection*()>& make,
                  double& meanMs)
{
    VeltoClientFuture* f = velto_client_future_new(p.client);
    double total = 0;
    for (auto _ : state) {
        VeltoClientConnection* c = make();
        auto start = Clock::now();
        velto_client_connection_connect(c, f);
        VeltoClientError ec = velto_client_future_timed_wait(f, 10000);
        double took = seconds(Clock::now() - start);
        total += took;
        state.SetIterationTime(took);
        p.close(c, f);
        if (ec != VELTO_CLIENT_EC_OK) {
            state.SkipWithError("connect failed");
            break;
        }
    }
    if (state.iterations() > 0) {
        meanMs = total / (double)state.iterations() * 1000;
    }
    velto_client_future_free(f);
}

void BM_VeltoConnectToConnected(benchmark::State& state)
{
    VeltoPair& p = velto();
    if (!p.ready) {
        state.SkipWithError("client or device did not start");
        return;
    }
    timeConnects(state, p, [&p] { return p.newConnection(); }, figures.veltoConnectMs);
}
BENCHMARK(BM_VeltoConnectToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same device reached through the load balancer stand-in (HTTPS, its own
// test root) and the test relay node: the load-balancer exchange, the DTLS
// handshake with the relay node, the registration and then the end-to-end
// handshake through the relay.
struct RelayedSetup {
    velto::testing::TestPki pki;
    std::unique_ptr<velto::testing::TestRelay> relay;
    std::unique_ptr<velto::testing::LbServer> lb;
    bool ready = false;

    explicit RelayedSetup(VeltoPair& p)
    {
        if (!p.ready || !pki.ok()) {
            return;
        }
        velto::testing::TestRelayConfig config;
        config.device = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), p.device.localPort);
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
    VeltoPair& p = velto();
    if (!relayedSetup) {
        relayedSetup = std::make_unique<RelayedSetup>(p);
    }
    if (!relayedSetup->ready) {
        state.SkipWithError("device, test relay or load balancer stand-in did not start");
        return;
    }
    const std::string options = relayedSetup->options();
    timeConnects(state, p, [&p, &options] {
        VeltoClientConnection* c = velto_client_connection_new(p.client);
        velto_client_connection_set_options(c, options.c_str());
        velto_client_connection_set_private_key(c, p.key.c_str());
        return c;
    }, figures.veltoRelayedConnectMs);
}
BENCHMARK(BM_VeltoRelayedConnectToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_VeltoCoapRoundTrips(benchmark::State& state)
{
    VeltoPair& p = velto();
    if (!p.ready) {
        state.SkipWithError("client or device did not start");
        return;
    }
    VeltoClientFuture* f = velto_client_future_new(p.client);
    VeltoClientConnection* c = p.newConnection();
    velto_client_connection_connect(c, f);
    if (velto_client_future_timed_wait(f, 10000) != VELTO_CLIENT_EC_OK) {
        state.SkipWithError("connect failed");
        p.close(c, f);
        velto_client_future_free(f);
        return;
    }
    int64_t answered = 0;
    // Where a request's time goes: the calls that hand off to the client's
    // core thread and back (new, execute, free), and the wait for the answer
    // (the datagrams, the device, the client's receive path and the wake-up).
    Clock::duration inCalls{};
    Clock::duration inWait{};
    velto_bench::SwitchCounts before = velto_bench::countSwitches();
    auto start = Clock::now();
    for (auto _ : state) {
        auto t0 = Clock::now();
        VeltoClientCoap* get = velto_client_coap_new(c, "GET", "/hello");
        velto_client_coap_execute(get, f);
        auto t1 = Clock::now();
        uint16_t status = 0;
        bool ok = velto_client_future_timed_wait(f, 5000) == VELTO_CLIENT_EC_OK;
        auto t2 = Clock::now();
        if (ok && velto_client_coap_get_response_status_code(get, &status) == VELTO_CLIENT_EC_OK && status == 205) {
            answered++;
        }
        auto t3 = Clock::now();
        velto_client_coap_free(get);
        inCalls += (t1 - t0) + (Clock::now() - t3);
        inWait += t2 - t1;
    }
    double elapsed = seconds(Clock::now() - start);
    velto_bench::SwitchCounts after = velto_bench::countSwitches();
    state.SetItemsProcessed(answered);
    if (answered > 0) {
        // new, execute, wait, status and free: everything one request costs.
        state.counters["client_switches_per_request"] = (double)(after.client - before.client) / (double)answered;
        state.counters["device_switches_per_request"] = (double)(after.device - before.device) / (double)answered;
        state.counters["us_in_calls_per_request"] = seconds(inCalls) * 1e6 / (double)answered;
        state.counters["us_waiting_per_request"] = seconds(inWait) * 1e6 / (double)answered;
        figures.veltoRoundTripsPerSecond = (double)answered / elapsed;
    }
    p.close(c, f);
    velto_client_future_free(f);
}
BENCHMARK(BM_VeltoCoapRoundTrips)->UseRealTime()->MinTime(2.0);

// libcoap's side: its example server with a fresh P-256 certificate, and its
// client started once per measurement.

using velto_bench::have;
using velto_bench::run;
using velto_bench::spawn;

bool udpPortFree(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = fd >= 0 && bind(fd, (sockaddr*)&a, sizeof(a)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

struct LibcoapServer {
    std::string dir;
    uint16_t port = 0;  // plain CoAP; DTLS on the next port
    pid_t pid = -1;
    bool ready = false;
    std::string why;

    LibcoapServer()
    {
        if (!have("coap-server-openssl") || !have("coap-client-openssl") || !have("openssl")) {
            why = "libcoap's OpenSSL programs or openssl are not installed";
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            why = "no temp folder";
            return;
        }
        dir = pattern;
        if (run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", dir + "/key.pem"}) != 0 ||
            run({"openssl", "req", "-new", "-x509", "-key", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1",
                 "-subj", "/CN=localhost"}) != 0) {
            why = "openssl could not make the P-256 certificate";
            return;
        }
        for (uint16_t candidate = 41000; candidate < 42000 && port == 0; candidate += 2) {
            if (udpPortFree(candidate) && udpPortFree((uint16_t)(candidate + 1))) {
                port = candidate;
            }
        }
        if (port == 0) {
            why = "no free port pair";
            return;
        }
        pid = spawn({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-c", dir + "/cert.pem",
                     "-j", dir + "/key.pem", "-n", "-v", "0"});
        if (pid <= 0) {
            why = "coap-server-openssl did not start";
            return;
        }
        // The server is up once a plain request is answered.
        for (int i = 0; i < 100 && !ready; i++) {
            ready = client({"coap://" + url("")}) == 0;
            if (!ready) {
                usleep(20000);
            }
        }
        if (!ready) {
            why = "coap-server-openssl does not answer";
            return;
        }
        // A 16 KiB resource for the block-wise GETs.
        std::ofstream(dir + "/blob", std::ios::binary) << std::string(16384, 'b');
        ready = client({"-m", "put", "-b", "16", "-f", dir + "/blob", "coaps://" + secureUrl("example_data")}) == 0;
        if (!ready) {
            why = "the resource could not be stored";
        }
    }
    ~LibcoapServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
    std::string url(const std::string& path) { return "127.0.0.1:" + std::to_string(port) + "/" + path; }
    std::string secureUrl(const std::string& path) { return "127.0.0.1:" + std::to_string(port + 1) + "/" + path; }
    int client(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {"coap-client-openssl", "-n", "-B", "5", "-o", dir + "/out"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
};

std::unique_ptr<LibcoapServer> libcoapServer;

LibcoapServer& libcoap()
{
    if (!libcoapServer) {
        libcoapServer = std::make_unique<LibcoapServer>();
    }
    return *libcoapServer;
}

void BM_LibcoapDtlsHandshake(benchmark::State& state)
{
    LibcoapServer& s = libcoap();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    double secure = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // The client presents the certificate too, so both sides authenticate.
        int a = s.client({"-c", s.dir + "/cert.pem", "-j", s.dir + "/key.pem", "coaps://" + s.secureUrl("")});
        auto t1 = Clock::now();
        int b = s.client({"coap://" + s.url("")});
        auto t2 = Clock::now();
        if (a != 0 || b != 0) {
            state.SkipWithError("coap-client-openssl failed");
            break;
        }
        secure += seconds(t1 - t0);
        plain += seconds(t2 - t1);
        state.SetIterationTime(std::max(0.0, seconds(t1 - t0) - seconds(t2 - t1)));
    }
    double n = (double)state.iterations();
    if (n > 0) {
        state.counters["coaps_run_ms"] = secure / n * 1000;
        state.counters["coap_run_ms"] = plain / n * 1000;
        figures.libcoapHandshakeMs = std::max(0.0, secure - plain) / n * 1000;
    }
}
BENCHMARK(BM_LibcoapDtlsHandshake)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LibcoapCoapRoundTrips(benchmark::State& state)
{
    LibcoapServer& s = libcoap();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    const int64_t blocks = 16384 / 16;
    double measured = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int a = s.client({"-b", "16", "coaps://" + s.secureUrl("example_data")});
        auto t1 = Clock::now();
        int b = s.client({"-b", "1024", "coaps://" + s.secureUrl("example_data")});
        auto t2 = Clock::now();
        if (a != 0 || b != 0) {
            state.SkipWithError("coap-client-openssl failed");
            break;
        }
        // 16 blocks of 1024 bytes in the second run, so the difference is
        // the time of the other 1008 round trips.
        state.SetIterationTime(std::max(1e-9, seconds(t1 - t0) - seconds(t2 - t1)));
        measured += std::max(1e-9, seconds(t1 - t0) - seconds(t2 - t1));
    }
    state.SetItemsProcessed(state.iterations() * (blocks - 16));
    if (measured > 0) {
        figures.libcoapRoundTripsPerSecond = (double)(state.iterations() * (blocks - 16)) / measured;
    }
}
BENCHMARK(BM_LibcoapCoapRoundTrips)->UseManualTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    return velto_bench::runThenSummarise(argc, argv, [] {
        if (figures.veltoConnectMs > 0 && figures.libcoapHandshakeMs > 0) {
            std::printf("Connect to CONNECTED: %.2f ms, libcoap DTLS handshake: %.2f ms, ratio %.2f (target at most "
                        "1.5)\n",
                        figures.veltoConnectMs, figures.libcoapHandshakeMs,
                        figures.veltoConnectMs / figures.libcoapHandshakeMs);
        }
        if (figures.veltoRelayedConnectMs > 0) {
            std::printf("Relayed connect to CONNECTED: %.2f ms (direct: %.2f ms)\n", figures.veltoRelayedConnectMs,
                        figures.veltoConnectMs);
        }
        if (figures.veltoRoundTripsPerSecond > 0 && figures.libcoapRoundTripsPerSecond > 0) {
            std::printf("CoAP round trips: %.0f/s, libcoap over DTLS: %.0f/s, ratio %.2f (target at least 1.0)\n",
                        figures.veltoRoundTripsPerSecond, figures.libcoapRoundTripsPerSecond,
                        figures.veltoRoundTripsPerSecond / figures.libcoapRoundTripsPerSecond);
        }
        libcoapServer.reset();
        relayedSetup.reset();
        veltoPair.reset();
    });
}
