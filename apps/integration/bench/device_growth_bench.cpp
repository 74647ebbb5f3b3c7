// What the device pays for the connections it holds: its CPU per CoAP GET of
// one active client and per UDP tunnel echo of that client, and its CPU per
// second doing nothing, with 1, 100 and 1,000 other connections open and
// idle, and then with the 1,000 each holding 4 CoAP requests open that the
// application has not answered (its CoAP server then holds 4,000 requests
// that wait on nothing). Two devices run side by side on the server's CPU,
// each in a process of its own: the base one holds 1 other connection
// throughout, the crowded one 100, then 1,000, then the 1,000 with their
// requests, and at each step their rounds alternate, so that each ratio to
// the 1-connection row is taken from rounds run in turn.
// Memory per idle connection is read from the crowded device at the same
// time (its resident set from 100 to 1,000 connections), with libcoap's
// server holding as many OpenSSL DTLS sessions beside it.
//
// The sides: the active clients (our client library, one connection each,
// made anew once the idle ones of a count are open; GETs waited for one at
// a time, then datagrams through a UDP tunnel flow to an echo server behind
// the device, one in flight) in a process of their own per device on the
// client's CPU; the idle connections (our client library, a fresh key each,
// one GET each once connected, then only the keep-alives it answers) in one
// process on the harness's CPU, as is the echo server. The devices keep
// their own settings: no limit on connections, keep-alive as shipped.

#include "bench_client.hpp"
#include "bench_device.hpp"
#include "coaps_client.hpp"
#include "integration_support.hpp"
#include "libcoap_reference.hpp"
#include "udp_tunnel_support.hpp"

#include <bench_costs.hpp>
#include <bench_cpus.hpp>
#include <bench_main.hpp>
#include <bench_processes.hpp>
#include <bench_rounds.hpp>
#include <bench_shared.hpp>
#include <bench_side.hpp>
#include <bench_summary.hpp>

#include <velto_client.h>
#include <velto_device.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velto_bench::CostCounter;
using velto_bench::figure;
using velto_bench::medianOf;
using velto_bench::registerOnce;

const int kRounds = velto_bench::roundsOr(5);
constexpr int kBaseIdle = 1;
constexpr int kCrowds[] = {100, 1000};
// The steps of the crowded device: its other connections, and the CoAP
// requests each holds open (GET /hold, which the application never answers).
struct Level {
    int key;  // of the step's rounds and names
    int connections;
    int held;
    const char* label;
};
constexpr Level kLevels[] = {
    {100, 100, 0, "100 other idle connections"},
    {1000, 1000, 0, "1000 other idle connections"},
    {1004, 1000, 4, "1000 other connections each holding 4 open requests"},
};
constexpr int kGets = 2048;
constexpr int kEchoes = 2048;
constexpr size_t kDatagramSize = 1200;
constexpr auto kIdleWindow = std::chrono::seconds(2);  // one keep-alive period of every connection
constexpr auto kSettle = std::chrono::milliseconds(500);
// Connections made at once while the crowd grows, well under the device's
// limit on handshakes in progress.
constexpr int kConnecting = 16;
constexpr double kGrowthTarget = 1.2;
constexpr double kIdleTargetMsPerS = 10;  // 1 % of a processor
constexpr double kMemoryTargetKiB = 40;

velto_bench::Cpus cpus;

// ---- the active client: one connection, GETs or tunnel echoes on request -----

struct ActiveJob {
    char what = 'g';  // 'g': GETs, 'e': tunnel echoes, 'c': a new connection in place of the old
    int count = 0;
    int done = 0;
    int failed = 0;
};

// The device keeps its connections in the order they were made, so the
// active client connects anew once the idle ones are open: it is then the
// newest, as a client that comes to a busy device is.
struct ActiveClient {
    VeltoClient* client = velto_client_new();
    VeltoClientFuture* future = velto_client_future_new(client);
    uint16_t devicePort;
    VeltoClientConnection* connection = nullptr;
    VeltoClientUdpTunnel* tunnel = nullptr;
    int socket = -1;  // the local application's, connected to the tunnel's port

    explicit ActiveClient(uint16_t port) : devicePort(port) {}
    ~ActiveClient()
    {
        disconnect();
        velto_client_future_free(future);
        velto_client_stop(client);
        velto_client_free(client);
    }
    ActiveClient(const ActiveClient&) = delete;
    ActiveClient& operator=(const ActiveClient&) = delete;

    void disconnect()
    {
        if (socket >= 0) {
            close(socket);
            socket = -1;
        }
        if (tunnel != nullptr) {
            velto_client_udp_tunnel_stop(tunnel);
            velto_client_udp_tunnel_free(tunnel);
            tunnel = nullptr;
        }
        if (connection != nullptr) {
            velto_client_connection_close(connection, future);
            velto_client_future_timed_wait(future, 5000);
            velto_client_connection_free(connection);
            connection = nullptr;
        }
    }
    // A connection with its tunnel flow, answering a GET and an echo.
    bool connect()
    {
        disconnect();
        if (velto::integration::connectDirect(client, devicePort, future, &connection) != VELTO_CLIENT_EC_OK) {
            return false;
        }
        tunnel = velto_client_udp_tunnel_new(connection);
        velto_client_udp_tunnel_open(tunnel, future, "echo", 0);
        uint16_t port = 0;
        if (velto_client_future_timed_wait(future, 10000) != VELTO_CLIENT_EC_OK ||
            velto_client_udp_tunnel_get_local_port(tunnel, &port) != VELTO_CLIENT_EC_OK) {
            return false;
        }
        socket = velto_test::loopbackUdpSocket(port);
        // The first datagram makes the tunnel's flow; once one comes back, and a GET, the path is ready.
        ActiveJob warm{'e', 1};
        for (int attempt = 0; attempt < 10 && warm.done == 0; attempt++) {
            run(warm);
        }
        ActiveJob get{'g', 1};
        run(get);
        return warm.done == 1 && get.done == 1;
    }

    bool get() { return velto_bench::getHello(connection, future); }
    bool echo(std::vector<uint8_t>& datagram)
    {
        if (send(socket, datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size())) {
            return false;
        }
        pollfd p{socket, POLLIN, 0};
        return poll(&p, 1, 2000) > 0 && recv(socket, datagram.data(), datagram.size(), 0) > 0;
    }
    // Stops early once many have failed: a device that no longer answers.
    void run(ActiveJob& job)
    {
        job.done = job.failed = 0;
        if (job.what == 'c') {
            job.done = connect() ? 1 : 0;
            job.failed = 1 - job.done;
            return;
        }
        std::vector<uint8_t> datagram(kDatagramSize, 0x5a);
        for (int i = 0; i < job.count && job.failed < 20; i++) {
            bool ok = job.what == 'g' ? get() : echo(datagram);
            job.done += ok ? 1 : 0;
            job.failed += ok ? 0 : 1;
        }
    }
};

// ---- the idle connections, to both devices ---------------------------------

struct CrowdJob {
    uint16_t port = 0;
    int target = 0;
    int held = 0;  // open requests per connection
    int open = 0;
};

// A request a connection of the crowd holds open; it is never answered.
struct HeldRequest {
    VeltoClientCoap* coap;
    VeltoClientFuture* future;
};

struct IdleCrowd {
    VeltoClient* client = velto_client_new();
    std::mutex mutex;
    std::map<uint16_t, std::vector<VeltoClientConnection*>> open;
    std::map<VeltoClientConnection*, std::vector<HeldRequest>> held;

    ~IdleCrowd()
    {
        for (auto& [connection, requests] : held) {
            for (HeldRequest& r : requests) {
                velto_client_coap_stop(r.coap);
                velto_client_future_timed_wait(r.future, 1000);
                velto_client_coap_free(r.coap);
                velto_client_future_free(r.future);
            }
        }
        for (auto& [port, connections] : open) {
            for (VeltoClientConnection* c : connections) {
                velto_client_connection_free(c);
            }
        }
        velto_client_stop(client);
        velto_client_free(client);
    }

    // Connects to the port until target connections are open there; the
    // number open. Gives up after a few failed connects.
    int grow(uint16_t port, int target)
    {
        int failures = 0;
        auto connector = [&] {
            VeltoClientFuture* future = velto_client_future_new(client);
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Counted as open before the connect, taken back if it fails.
                    if (static_cast<int>(open[port].size()) >= target || failures >= 8) {
                        break;
                    }
                    open[port].push_back(nullptr);
                }
                // Each idle connection makes one GET, so that the device's CoAP server knows every peer.
                VeltoClientConnection* c = nullptr;
                bool up = velto::integration::connectDirect(client, port, future, &c) == VELTO_CLIENT_EC_OK &&
                          velto_bench::getHello(c, future);
                std::lock_guard<std::mutex> lock(mutex);
                auto& list = open[port];
                list.erase(std::find(list.begin(), list.end(), nullptr));
                if (up) {
                    list.push_back(c);
                } else {
                    velto_client_connection_free(c);
                    failures++;
                }
            }
            velto_client_future_free(future);
        };
        std::vector<std::thread> connectors;
        for (int i = 0; i < kConnecting; i++) {
            connectors.emplace_back(connector);
        }
        for (auto& t : connectors) {
            t.join();
        }
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(open[port].size());
    }

    // Each connection to the port opens requests until it holds `count`;
    // the device's application takes them and answers none. They are
    // confirmable, so each is acknowledged and then waits for its answer.
    void hold(uint16_t port, int count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (VeltoClientConnection* c : open[port]) {
            auto& requests = held[c];
            while (static_cast<int>(requests.size()) < count) {
                HeldRequest r{velto_client_coap_new(c, "GET", "/hold"), velto_client_future_new(client)};
                velto_client_coap_execute(r.coap, r.future);
                requests.push_back(r);
            }
        }
    }
};

// ---- the processes ---------------------------------------------------------

struct DeviceServices {
    std::unique_ptr<velto::integration::Authorizer> authorizer;
    std::unique_ptr<velto_test::CoapResponder> hello;
    std::unique_ptr<velto_test::CoapSilentResource> hold;
};

struct Device {
    std::string name;  // "base", "crowded"
    std::unique_ptr<velto_bench::SideProcess> process;
    std::unique_ptr<velto_bench::SideProcess> active;
    ActiveJob* job = nullptr;
    int idle = 0;  // other connections open now

    bool ready() const { return process && process->ready() && active && active->ready(); }
};

std::unique_ptr<velto_bench::SideProcess> echoSide;
std::unique_ptr<velto_bench::SideProcess> crowdSide;
CrowdJob* crowdJob = nullptr;
Device devices[2];  // base, crowded

// Forked before this process starts a thread.
void startSides()
{
    echoSide = std::make_unique<velto_bench::SideProcess>(cpus.harness, [](auto answer, auto wait) {
        velto::integration::UdpEchoServer server;
        answer(server.port);
        wait();
    });
    const uint16_t echoPort = echoSide->port();
    devices[0].name = "base";
    devices[1].name = "crowded";
    for (Device& d : devices) {
        d.process = std::make_unique<velto_bench::SideProcess>(cpus.server, [echoPort](auto answer, auto wait) {
            velto_bench::serveLoopbackDevice(answer, wait, [echoPort](velto::integration::LoopbackDevice& device) {
                auto services = std::make_shared<DeviceServices>();
                if (echoPort == 0 ||
                    velto::integration::addEchoServices(device.device, echoPort) != VELTO_DEVICE_OK) {
                    return std::shared_ptr<DeviceServices>();
                }
                services->authorizer = std::make_unique<velto::integration::Authorizer>(device.device, "");
                if (device.start() != VELTO_DEVICE_OK) {
                    return std::shared_ptr<DeviceServices>();
                }
                services->hello = std::make_unique<velto_test::CoapResponder>(
                    device.device, VELTO_DEVICE_COAP_GET, std::vector<const char*>{"hello"}, "world");
                services->hold = std::make_unique<velto_test::CoapSilentResource>(
                    device.device, VELTO_DEVICE_COAP_GET, std::vector<const char*>{"hold"});
                return services;
            });
        });
        d.job = velto_bench::sharedRecord<ActiveJob>();
        if (!d.process->ready() || d.job == nullptr) {
            continue;
        }
        const uint16_t port = d.process->port();
        ActiveJob* job = d.job;
        d.active = std::make_unique<velto_bench::SideProcess>(cpus.client, [port, job](auto answer, auto wait) {
            ActiveClient active(port);
            bool ready = active.connect();
            answer(ready ? 1 : 0);
            if (ready) {
                wait([&active, job] {
                    active.run(*job);
                    return static_cast<double>(job->done);
                });
            }
        });
    }
    crowdJob = velto_bench::sharedRecord<CrowdJob>();
    if (crowdJob != nullptr) {
        CrowdJob* job = crowdJob;
        crowdSide = std::make_unique<velto_bench::SideProcess>(cpus.harness, [job](auto answer, auto wait) {
            IdleCrowd crowd;
            answer(1);
            wait([&crowd, job] {
                job->open = crowd.grow(job->port, job->target);
                crowd.hold(job->port, job->held);
                return static_cast<double>(job->open);
            });
        });
    }
}

// ---- figures ---------------------------------------------------------------

struct Round {
    double getCpuUs = NAN;    // device CPU per GET
    double echoCpuUs = NAN;   // device CPU per tunnel echo (a datagram each way)
    double idleMsPerS = NAN;  // device CPU per second with nothing to do
};

// By device and by the crowded device's count: base rounds are kept with the
// count they alternated with.
std::map<std::string, std::map<int, std::vector<Round>>> rounds;
std::map<int, int64_t> crowdedResidentKiB;  // the crowded device's resident set, by idle connections
std::string growWhy;

struct LibcoapMemory {
    std::map<int, int64_t> residentKiB;  // by sessions open
    std::string why;
} libcoapMemory;

Round& roundOf(const Device& d, int level, int round)
{
    auto& list = rounds[d.name][level];
    if (static_cast<int>(list.size()) < round) {
        list.resize(static_cast<size_t>(round));
    }
    return list[static_cast<size_t>(round - 1)];
}

void grow(benchmark::State& state, Device& d, int target, int held = 0)
{
    for (auto _ : state) {
        auto start = Clock::now();
        if (!d.process || !d.process->ready() || crowdSide == nullptr || !crowdSide->ready()) {
            growWhy = "a device or the idle clients did not start";
            state.SkipWithError(growWhy.c_str());
            return;
        }
        crowdJob->port = d.process->port();
        crowdJob->target = target;
        crowdJob->held = held;
        d.idle = static_cast<int>(crowdSide->report());
        std::this_thread::sleep_for(kSettle);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["open"] = d.idle;
        state.counters["device_rss_KiB"] = static_cast<double>(velto_bench::residentKiB(d.process->pid()));
        if (&d == &devices[1] && held == 0) {
            crowdedResidentKiB[target] = velto_bench::residentKiB(d.process->pid());
        }
        if (d.idle != target) {
            growWhy = d.name + " device: " + std::to_string(d.idle) + " of " + std::to_string(target) +
                      " idle connections open";
            state.SkipWithError(growWhy.c_str());
        }
    }
}

// Both active clients connect anew, after the idle connections of this count.
void reconnect(benchmark::State& state)
{
    for (auto _ : state) {
        auto start = Clock::now();
        for (Device& d : devices) {
            if (!d.ready()) {
                state.SkipWithError("a device or its active client did not start");
                return;
            }
            d.job->what = 'c';
            if (d.active->report() != 1) {
                state.SkipWithError((d.name + " device: the active client did not connect again").c_str());
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void activeRun(benchmark::State& state, Device& d, int level, int round, char what)
{
    for (auto _ : state) {
        if (!d.ready()) {
            state.SkipWithError("the device or its active client did not start");
            return;
        }
        d.job->what = what;
        d.job->count = what == 'g' ? kGets : kEchoes;
        CostCounter device(d.process->pid());
        auto start = Clock::now();
        d.active->report();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double cpuUs = device.read().cpuSeconds * 1e6 / std::max(1, d.job->done);
        if (d.job->done < d.job->count) {
            state.SkipWithError("requests or echoes failed");
            return;
        }
        (what == 'g' ? roundOf(d, level, round).getCpuUs : roundOf(d, level, round).echoCpuUs) = cpuUs;
        state.SetIterationTime(seconds);
        state.counters["device_cpu_us_per_op"] = cpuUs;
        state.counters["ops_per_s"] = d.job->done / seconds;
    }
}

void idleRun(benchmark::State& state, Device& d, int level, int round)
{
    for (auto _ : state) {
        if (!d.ready()) {
            state.SkipWithError("the device did not start");
            return;
        }
        CostCounter device(d.process->pid());
        auto start = Clock::now();
        std::this_thread::sleep_for(kIdleWindow);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double msPerS = device.read().cpuSeconds * 1e3 / seconds;
        roundOf(d, level, round).idleMsPerS = msPerS;
        state.SetIterationTime(seconds);
        state.counters["device_idle_cpu_ms_per_s"] = msPerS;
    }
}

// libcoap's server with as many idle OpenSSL DTLS sessions, its resident set
// at each count; a fresh server, once.
void libcoapSessions(benchmark::State& state)
{
    for (auto _ : state) {
        auto start = Clock::now();
        velto_bench::LibcoapServer server({cpus.server}, {cpus.harness}, 0, 49000);
        std::shared_ptr<SSL_CTX> ctx = server.ready ? velto_bench::coapsClientContext(server) : nullptr;
        std::vector<std::unique_ptr<velto_bench::CoapsClient>> clients;
        uint16_t messageId = 1;
        libcoapMemory.why = !server.ready ? server.why : ctx == nullptr ? "the DTLS client has no certificate" : "";
        for (int count : kCrowds) {
            while (libcoapMemory.why.empty() && static_cast<int>(clients.size()) < count) {
                clients.push_back(std::make_unique<velto_bench::CoapsClient>());
                if (!clients.back()->connect(ctx.get(), static_cast<uint16_t>(server.port + 1)) ||
                    !clients.back()->get(messageId++)) {
                    libcoapMemory.why = "session " + std::to_string(clients.size()) + " did not connect";
                }
            }
            if (!libcoapMemory.why.empty()) {
                break;
            }
            std::this_thread::sleep_for(kSettle);
            libcoapMemory.residentKiB[count] = velto_bench::residentKiB(server.pid);
        }
        // The first session must still be served: a server that let idle
        // sessions go would make the figure meaningless.
        if (libcoapMemory.why.empty() && !clients.front()->get(messageId++)) {
            libcoapMemory.why = "the server no longer answers its first session";
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!libcoapMemory.why.empty()) {
            libcoapMemory.residentKiB.clear();
            state.SkipWithError(libcoapMemory.why.c_str());
        }
    }
}

// ---- the summary -------------------------------------------------------------

std::string every(const std::vector<Round>& list, double Round::*field, const char* fmt)
{
    std::string text;
    for (const Round& r : list) {
        text += (text.empty() ? "" : " ") + figure(fmt, r.*field);
    }
    return text;
}

double kibPerConnection(const std::map<int, int64_t>& resident)
{
    auto low = resident.find(kCrowds[0]);
    auto high = resident.find(kCrowds[1]);
    if (low == resident.end() || high == resident.end() || low->second <= 0 || high->second <= 0) {
        return NAN;
    }
    return static_cast<double>(high->second - low->second) / (kCrowds[1] - kCrowds[0]);
}

void printSummary()
{
    std::printf("\nDevice cost by connections held: two devices on the server's CPU, the base one with %d other idle "
                "connection, the crowded one with 100 and then 1,000; medians of %d rounds alternating between them "
                "at each count, every round in brackets; %s.\n",
                kBaseIdle, kRounds, cpus.describe().c_str());
    std::printf("What is counted: the device process's CPU (all threads, perf task clock) over %d GETs /hello "
                "waited for one at a time (answered 2.05 by the application on the device's CoAP listener), over "
                "%d echoes of %zu bytes through a UDP tunnel flow to an echo server (a datagram each way, one in "
                "flight), and over %lld s with nothing to do (the connections' own timers and keep-alives).\n",
                kGets, kEchoes, kDatagramSize,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdleWindow).count()));
    if (!growWhy.empty()) {
        std::printf("  %s\n", growWhy.c_str());
    }
    struct Measure {
        const char* title;
        const char* row;
        double Round::*field;
        const char* unit;
    };
    const Measure measures[] = {
        {"device CPU per GET (us)", "device CPU per CoAP GET of one client", &Round::getCpuUs, "us"},
        {"device CPU per tunnel echo (us)", "device CPU per UDP tunnel echo of one client", &Round::echoCpuUs, "us"},
        {"device idle CPU (ms per s)", "device idle CPU", &Round::idleMsPerS, "ms/s"},
    };
    for (const Measure& m : measures) {
        std::printf("  %s:\n", m.title);
        for (const Level& l : kLevels) {
            const int level = l.key;
            const auto& base = rounds["base"][level];
            const auto& crowded = rounds["crowded"][level];
            const double b = medianOf(base, m.field);
            const double c = medianOf(crowded, m.field);
            std::printf("    %-53s %8.2f [%s]   beside 1: %8.2f [%s]   ratio %.2f\n", l.label, c,
                        every(crowded, m.field, "%.2f").c_str(), b, every(base, m.field, "%.2f").c_str(), c / b);
            const std::string measure = std::string(m.row) + ", " + l.label + ", vs 1 idle (alternating)";
            const std::string fmt = std::string("%.") + (m.field == &Round::idleMsPerS ? "2" : "1") + "f " + m.unit;
            if (std::isnan(c) || std::isnan(b)) {
                velto_bench::summaryMissing(measure, "not measured", "-");
                continue;
            }
            const bool last = l.connections == kCrowds[std::size(kCrowds) - 1];
            if (m.field == &Round::idleMsPerS) {
                // Judged on the figure itself: a share of one processor.
                velto_bench::summaryRow(measure, velto_bench::format(fmt.c_str(), c),
                                        velto_bench::format(fmt.c_str(), b), c / b,
                                        last ? velto_bench::atMost(kIdleTargetMsPerS) : velto_bench::none(), c,
                                        " ms/s");
            } else {
                velto_bench::summaryRow(measure, velto_bench::format(fmt.c_str(), c),
                                        velto_bench::format(fmt.c_str(), b), c / b,
                                        last ? velto_bench::atMost(kGrowthTarget) : velto_bench::none(), c / b, "x");
            }
        }
    }
    const double ours = kibPerConnection(crowdedResidentKiB);
    const double reference = kibPerConnection(libcoapMemory.residentKiB);
    std::printf("  memory per idle connection from 100 to 1,000 (resident set): ours %.1f KiB",
                ours);
    for (const auto& [count, kib] : crowdedResidentKiB) {
        std::printf(" [%d: %lld KiB]", count, static_cast<long long>(kib));
    }
    std::printf("; libcoap's server with OpenSSL DTLS sessions %s", velto_bench::format("%.1f KiB", reference).c_str());
    for (const auto& [count, kib] : libcoapMemory.residentKiB) {
        std::printf(" [%d: %lld KiB]", count, static_cast<long long>(kib));
    }
    if (!libcoapMemory.why.empty()) {
        std::printf(" (%s)", libcoapMemory.why.c_str());
    }
    std::printf("\n");
    const std::string memory = "device memory per idle connection, from 100 to 1,000 connected, vs libcoap server";
    if (std::isnan(ours)) {
        velto_bench::summaryMissing(memory, "not measured", velto_bench::atMost(kMemoryTargetKiB).text(" KiB"));
    } else {
        velto_bench::summaryRow(memory, velto_bench::format("%.1f KiB", ours), figure("%.1f KiB", reference),
                                std::isnan(reference) ? NAN : ours / reference,
                                velto_bench::atMost(kMemoryTargetKiB), ours, " KiB");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpus = velto_bench::chooseCpus();
    startSides();
    velto_bench::pinThisThread(cpus.harness);

    registerOnce("base_device_idle_connections:" + std::to_string(kBaseIdle),
                 [](benchmark::State& s) { grow(s, devices[0], kBaseIdle); });
    for (const Level& l : kLevels) {
        const int level = l.key;
        const int connections = l.connections, held = l.held;
        registerOnce("crowded_device_connections:" + std::to_string(connections) + "/held_requests_each:" +
                         std::to_string(held),
                     [connections, held](benchmark::State& s) { grow(s, devices[1], connections, held); });
        registerOnce("active_clients_connect_again/crowd:" + std::to_string(level), reconnect);
        // In each round every measure runs on the base device, then at once on the crowded one.
        for (int round = 1; round <= kRounds; round++) {
            for (char what : {'g', 'e', 'i'}) {
                for (Device& d : devices) {
                    Device* p = &d;
                    const std::string name = d.name + "_device/crowd:" + std::to_string(level) +
                                             (what == 'g' ? "/get" : what == 'e' ? "/tunnel_echo" : "/idle") +
                                             "/round:" + std::to_string(round);
                    registerOnce(name, [p, level, round, what](benchmark::State& s) {
                        what == 'i' ? idleRun(s, *p, level, round) : activeRun(s, *p, level, round, what);
                    });
                }
            }
        }
    }
    registerOnce("libcoap_server_idle_sessions", libcoapSessions);
    return velto_bench::runThenSummarise(argc, argv, [] {
        printSummary();
        crowdSide.reset();
        for (Device& d : devices) {
            d.active.reset();
            d.process.reset();
        }
        echoSide.reset();
    });
}
