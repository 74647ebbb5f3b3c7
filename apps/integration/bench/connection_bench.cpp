// Our client library against our device runtime, side by side with libcoap's
// DTLS client and server (the OpenSSL builds of its example programs), all on
// loopback, each side pinned to a CPU of its own, runs alternating, medians:
// - connect: the DTLS handshake from the first ClientHello to the client's
//   first application data, taken from the wire for both (a packet socket
//   sees the datagrams with the kernel's time; no process start-up or
//   teardown is in it). libcoap authenticates both ways like ours: its
//   server asks for the client's certificate and checks it against a CA, and
//   checks the server's;
// - CoAP GET round trips over one connection, also from the wire: ours a
//   GET /hello per request, libcoap a block-wise GET of 16-byte blocks (one
//   confirmable request and its response per block), with the datagrams,
//   voluntary context switches and CPU time of each request on either side.
// Relayed connect (through the load balancer stand-in and the test relay) is
// timed as well, with no reference.

#include "bench_device.hpp"
#include "integration_support.hpp"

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
using velto_bench::Costs;
using velto_bench::CostCounter;
using velto_bench::median;

constexpr const char* kDirectOnly =
    R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000,"DtlsHelloTimeout":3000})";
constexpr int kRounds = 5;
// Requests per round trip run, on both sides: libcoap's are the blocks of a
// resource of this many 16-byte blocks.
constexpr int kRequests = 2048;
constexpr int kBlockSize = 16;
// Our datagrams carry a 16-byte connection header in front of the DTLS records.
constexpr size_t kOurHeader = 16;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

velto_bench::Cpus cpus;

// ---- figures --------------------------------------------------------------

struct RoundTripRun {
    double perSecond = 0;
    double datagramsPerRequest = 0;
    double clientSwitches = 0;  // per request
    double serverSwitches = 0;
    double clientCpuUs = 0;  // per request
    double serverCpuUs = 0;
};

struct Side {
    std::vector<double> connectMs;
    std::vector<RoundTripRun> roundTrips;
    velto_bench::HandshakeOnWire handshake;  // the last one seen
    std::string why;                          // why a run failed

    double medianOf(double RoundTripRun::*field) const
    {
        std::vector<double> v;
        for (const auto& r : roundTrips) {
            v.push_back(r.*field);
        }
        return median(v);
    }
};
std::map<std::string, Side> sides;

// One run of kRequests round trips, from the wire and both sides' costs.
void recordRoundTrips(benchmark::State& state, Side& side, const velto_bench::ExchangeOnWire& e,
                      const Costs& client, const Costs& server)
{
    RoundTripRun r;
    r.perSecond = kRequests / e.seconds;
    r.datagramsPerRequest = static_cast<double>(e.toServer + e.toClient) / kRequests;
    r.clientSwitches = static_cast<double>(client.voluntarySwitches) / kRequests;
    r.serverSwitches = static_cast<double>(server.voluntarySwitches) / kRequests;
    r.clientCpuUs = client.cpuSeconds * 1e6 / kRequests;
    r.serverCpuUs = server.cpuSeconds * 1e6 / kRequests;
    side.roundTrips.push_back(r);
    state.SetIterationTime(e.seconds);
    state.counters["round_trips_per_s"] = r.perSecond;
    state.counters["datagrams_per_request"] = r.datagramsPerRequest;
    state.counters["client_switches_per_request"] = r.clientSwitches;
    state.counters["server_switches_per_request"] = r.serverSwitches;
}
std::vector<double> relayedConnectMs;
std::vector<double> apiConnectMs;  // connect call to CONNECTED, ours

// ---- our side: the device in its own process --------------------------------

std::unique_ptr<velto_bench::SideProcess> deviceSide;

std::shared_ptr<void> helloService(velto::integration::LoopbackDevice& device)
{
    return std::make_shared<velto_test::CoapResponder>(device.device, VELTO_DEVICE_COAP_GET,
                                                      std::vector<const char*>{"hello"}, "world");
}

// The client's threads: the caller (this benchmark's main thread) and the
// client library's own, which carry its names.
bool clientThread(pid_t pid, const velto_bench::ThreadInfo& t)
{
    return t.tid == pid || t.name.rfind("velto_client", 0) == 0;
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
    bool get(VeltoClientConnection* c, VeltoClientFuture* f)
    {
        VeltoClientCoap* request = velto_client_coap_new(c, "GET", "/hello");
        velto_client_coap_execute(request, f);
        uint16_t status = 0;
        bool ok = velto_client_future_timed_wait(f, 5000) == VELTO_CLIENT_EC_OK &&
                  velto_client_coap_get_response_status_code(request, &status) == VELTO_CLIENT_EC_OK && status == 205;
        velto_client_coap_free(request);
        return ok;
    }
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

void oursRoundTrips(benchmark::State& state)
{
    Side& side = sides["ours"];
    VeltoClientSide& p = velto();
    if (!p.ready) {
        state.SkipWithError("client or device did not start");
        return;
    }
    VeltoClientFuture* f = velto_client_future_new(p.client);
    VeltoClientConnection* c = p.newConnection();
    velto_client_connection_connect(c, f);
    if (velto_client_future_timed_wait(f, 10000) != VELTO_CLIENT_EC_OK || !p.get(c, f)) {
        state.SkipWithError("connect failed");
        p.close(c, f);
        velto_client_future_free(f);
        return;
    }
    for (auto _ : state) {
        velto_bench::WireCapture capture(deviceSide->port(), cpus.harness, 0);
        CostCounter client(getpid(), clientThread);
        CostCounter device(deviceSide->pid());
        int64_t from = velto_bench::realtimeNs();
        int answered = 0;
        for (int i = 0; i < kRequests; i++) {
            answered += p.get(c, f) ? 1 : 0;
        }
        int64_t to = velto_bench::realtimeNs();
        Costs clientCosts = client.read();
        Costs deviceCosts = device.read();
        auto wire = capture.take();
        velto_bench::ExchangeOnWire e = velto_bench::analyseExchange(wire, kOurHeader, from, to);
        if (answered != kRequests || e.seconds <= 0) {
            state.SkipWithError(capture.ok() ? "requests failed" : capture.why().c_str());
            break;
        }
        recordRoundTrips(state, side, e, clientCosts, deviceCosts);
    }
    p.close(c, f);
    velto_client_future_free(f);
}

// ---- libcoap --------------------------------------------------------------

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

// Its example server with a certificate from a CA of this run, asking for
// and checking the client's certificate against the same CA; the client
// presents one from that CA and checks the server's.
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
        if (!makePki()) {
            why = "openssl could not make the P-256 CA and certificates";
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
        pid = spawn(velto_bench::pinnedCommand(
            cpus.server, {"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-c",
                          file("server.pem"), "-j", file("server.key"), "-C", file("ca.pem"), "-v", "0"}));
        if (pid <= 0) {
            why = "coap-server-openssl did not start";
            return;
        }
        // The server is up once a plain request is answered.
        for (int i = 0; i < 100 && !ready; i++) {
            ready = run(clientCommand({"coap://" + url("")})) == 0;
            if (!ready) {
                usleep(20000);
            }
        }
        if (!ready) {
            why = "coap-server-openssl does not answer";
            return;
        }
        // The resource for the block-wise GETs.
        std::ofstream(file("blob"), std::ios::binary) << std::string(kRequests * kBlockSize, 'b');
        ready = run(clientCommand({"-m", "put", "-b", "1024", "-f", file("blob"), secureUrl("example_data")})) == 0;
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
    std::string file(const std::string& name) const { return dir + "/" + name; }
    bool makePki()
    {
        auto sh = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
        const std::string d = dir;
        bool ok = sh("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ca.key") &&
                  sh("openssl req -new -x509 -key " + d + "/ca.key -out " + d +
                     "/ca.pem -days 1 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE");
        for (const char* who : {"server", "client"}) {
            std::string base = d + "/" + who;
            ok = ok && sh("openssl ecparam -name prime256v1 -genkey -noout -out " + base + ".key") &&
                 sh("openssl req -new -key " + base + ".key -out " + base + ".csr -subj /CN=" +
                    (std::string(who) == "server" ? "127.0.0.1" : "bench-client")) &&
                 sh("openssl x509 -req -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                    "/ca.key -CAcreateserial -days 1 -out " + base + ".pem");
        }
        return ok;
    }
    std::string url(const std::string& path) { return "127.0.0.1:" + std::to_string(port) + "/" + path; }
    std::string secureUrl(const std::string& path)
    {
        return "coaps://127.0.0.1:" + std::to_string(port + 1) + "/" + path;
    }
    // The client, pinned to the client's CPU, with its certificate and the CA.
    std::vector<std::string> clientCommand(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {"coap-client-openssl", "-B", "10",    "-o", file("out"),
                                         "-c", file("client.pem"), "-j", file("client.key"), "-C", file("ca.pem")};
        argv.insert(argv.end(), args.begin(), args.end());
        return velto_bench::pinnedCommand(cpus.client, argv);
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

// One run of libcoap's client to its end; its own costs for the whole run
// (read before it is reaped) go to *costs.
bool runLibcoapClient(LibcoapServer& s, std::vector<std::string> args, Costs* costs)
{
    pid_t pid = spawn(s.clientCommand(std::move(args)));
    if (pid <= 0) {
        return false;
    }
    int status = velto_bench::waitKeeping(pid);
    if (costs != nullptr) {
        costs->voluntarySwitches = velto_bench::voluntarySwitchesOf(pid, pid);
        costs->cpuSeconds = velto_bench::schedstatSecondsOf(pid, pid);
    }
    velto_bench::reap(pid);
    return status == 0;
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
        bool ok = runLibcoapClient(s, {s.secureUrl("")}, nullptr);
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

void libcoapRoundTrips(benchmark::State& state)
{
    Side& side = sides["libcoap"];
    LibcoapServer& s = libcoap();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    for (auto _ : state) {
        velto_bench::WireCapture capture(static_cast<uint16_t>(s.port + 1), cpus.harness, 0);
        CostCounter server(s.pid);
        Costs clientCosts;
        std::filesystem::remove(s.file("out"));
        bool ok = runLibcoapClient(s, {"-b", std::to_string(kBlockSize), s.secureUrl("example_data")}, &clientCosts);
        Costs serverCosts = server.read();
        auto wire = capture.take();
        std::error_code ec;
        auto received = std::filesystem::file_size(s.file("out"), ec);
        velto_bench::ExchangeOnWire e = velto_bench::analyseExchange(wire, 0, 0, INT64_MAX);
        if (!ok || ec || received != static_cast<uintmax_t>(kRequests * kBlockSize) || e.seconds <= 0) {
            state.SkipWithError(capture.ok() ? "the block-wise GET failed" : capture.why().c_str());
            return;
        }
        recordRoundTrips(state, side, e, clientCosts, serverCosts);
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
    using velto_bench::atLeast;
    using velto_bench::atMost;
    using velto_bench::format;
    const Side& ours = sides["ours"];
    const Side& ref = sides["libcoap"];
    std::printf("\nCoAP over DTLS on loopback, ours against libcoap (OpenSSL); medians of %d alternating runs; %s.\n",
                kRounds, cpus.describe().c_str());
    std::printf("What each side does (read from the handshake on the wire):\n");
    std::printf("  ours:    %s; GET /hello, confirmable, answered \"world\"\n", ours.handshake.describe().c_str());
    std::printf("  libcoap: %s; block-wise GET of %d-byte blocks, each block a confirmable request\n",
                ref.handshake.describe().c_str(), kBlockSize);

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

    const velto_bench::Target rateTarget = atLeast(1.0);
    const velto_bench::Target switchTarget = atMost(3);
    const velto_bench::Target datagramTarget = atMost(2);
    if (!ours.roundTrips.empty() && !ref.roundTrips.empty()) {
        double o = ours.medianOf(&RoundTripRun::perSecond), r = ref.medianOf(&RoundTripRun::perSecond);
        double ratio = o / r;
        std::printf("CoAP GET round trips per second over one connection, on the wire: ours %.0f/s, libcoap %.0f/s, "
                    "ratio %.2f (target %s)\n",
                    o, r, ratio, rateTarget.text().c_str());
        std::printf("  datagrams per request:          ours %.2f, libcoap %.2f (target %s for ours)\n",
                    ours.medianOf(&RoundTripRun::datagramsPerRequest), ref.medianOf(&RoundTripRun::datagramsPerRequest),
                    datagramTarget.text("").c_str());
        std::printf("  voluntary context switches per request: ours client %.2f, device %.2f; libcoap client %.2f "
                    "(whole run), server %.2f (target %s each side)\n",
                    ours.medianOf(&RoundTripRun::clientSwitches), ours.medianOf(&RoundTripRun::serverSwitches),
                    ref.medianOf(&RoundTripRun::clientSwitches), ref.medianOf(&RoundTripRun::serverSwitches),
                    switchTarget.text("").c_str());
        std::printf("  CPU per request:                ours client %.1f us, device %.1f us; libcoap client %.1f us "
                    "(whole run), server %.1f us\n",
                    ours.medianOf(&RoundTripRun::clientCpuUs), ours.medianOf(&RoundTripRun::serverCpuUs),
                    ref.medianOf(&RoundTripRun::clientCpuUs), ref.medianOf(&RoundTripRun::serverCpuUs));
        velto_bench::summaryRow("CoAP GET round trips/s, one connection, vs libcoap mutual", format("%.0f/s", o),
                                format("%.0f/s", r), ratio, rateTarget.text(), rateTarget.met(ratio));
        double dg = ours.medianOf(&RoundTripRun::datagramsPerRequest);
        velto_bench::summaryRow("CoAP datagrams per request", format("%.2f", dg),
                                format("%.2f", ref.medianOf(&RoundTripRun::datagramsPerRequest)), NAN,
                                datagramTarget.text(""), datagramTarget.met(dg));
        for (auto [name, field] : {std::pair{"client", &RoundTripRun::clientSwitches},
                                   std::pair{"device", &RoundTripRun::serverSwitches}}) {
            double sw = ours.medianOf(field);
            velto_bench::summaryRow(std::string("CoAP context switches per request, ") + name, format("%.2f", sw),
                                    format("%.2f", ref.medianOf(field)), NAN, switchTarget.text(""),
                                    switchTarget.met(sw));
        }
    } else {
        velto_bench::summaryMissing("CoAP GET round trips/s, vs libcoap mutual", "a side did not run",
                                    rateTarget.text());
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
    velto_bench::registerAlternating(kRounds,
                                     {{"ours_round_trips", oursRoundTrips}, {"libcoap_round_trips", libcoapRoundTrips}});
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
