// CoAP GET round trips over one DTLS connection on loopback: our client
// library against our device runtime, side by side with libcoap's client and
// server (their OpenSSL builds), authenticated both ways on both sides (ours
// by the handshake of every connection, libcoap's with P-256 certificates of
// a CA of this run that each side checks). Each side runs in a process of
// its own, pinned to one CPU per side in the first setting and to two CPUs
// per side in the second; the runs of the sides alternate and every figure
// is the median of its rounds.
//
// Ours: a client process makes, in a loop, a request object, executes it,
// waits on the future, reads the status and frees the object, GET /hello
// answered "world". libcoap: a block-wise GET of 16-byte blocks, each block
// one confirmable request and its piggybacked response.
//
// What is measured, for data only (the handshake and the processes' start
// and end are outside): the round trips per second from the wire (a packet
// socket sees every datagram with the kernel's time), the datagrams per
// request, and per request on each side the CPU time, system calls and
// voluntary context switches of all its threads (perf counters per thread;
// our sides counted around the loop, libcoap's read every few hundred
// microseconds and interpolated at the first and last data datagram), and
// in runs of their own, since the probes slow a process down, its heap
// allocations (uprobes on the C library's allocating functions, the same
// for every process).

#include "bench_client.hpp"
#include "bench_device.hpp"
#include "integration_support.hpp"
#include "libcoap_reference.hpp"

#include <bench_capture.hpp>
#include <bench_costs.hpp>
#include <bench_cpus.hpp>
#include <bench_main.hpp>
#include <bench_processes.hpp>
#include <bench_sampler.hpp>
#include <bench_side.hpp>
#include <bench_summary.hpp>

#include <velto_client.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using velto_bench::Costs;
using velto_bench::CostCounter;
using velto_bench::figure;

constexpr const char* kDirectOnly =
    R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000,"DtlsHelloTimeout":3000})";
constexpr int kRounds = 5;
// Requests per run, on both sides: libcoap's are the blocks of a resource of
// this many 16-byte blocks.
constexpr int kRequests = 2048;
constexpr int kBlockSize = 16;
// Our datagrams carry a 16-byte connection header in front of the DTLS records.
constexpr size_t kOurHeader = 16;

velto_bench::Cpus cpus;

// ---- figures --------------------------------------------------------------

struct Run {
    double perSecond = 0;
    double datagramsPerRequest = 0;
    double clientCpuUs = 0;  // per request, all threads of the side
    double serverCpuUs = 0;
    double clientSyscalls = NAN;
    double serverSyscalls = NAN;
    double clientSwitches = 0;
    double serverSwitches = 0;
};

struct HeapRun {
    double client = NAN;  // allocations per request
    double server = NAN;
};

struct Figures {
    std::vector<Run> runs;
    std::vector<HeapRun> heap;
    velto_bench::HandshakeOnWire handshake;

    double medianOf(double Run::*field) const { return velto_bench::medianOf(runs, field); }
    double heapOf(double HeapRun::*field) const { return velto_bench::medianOf(heap, field); }
};

double perRequest(int64_t count)
{
    return count < 0 ? NAN : static_cast<double>(count) / kRequests;
}

Run makeRun(const velto_bench::ExchangeOnWire& e, const Costs& client, const Costs& server)
{
    Run r;
    r.perSecond = kRequests / e.seconds;
    r.datagramsPerRequest = static_cast<double>(e.toServer + e.toClient) / kRequests;
    r.clientCpuUs = client.cpuSeconds * 1e6 / kRequests;
    r.serverCpuUs = server.cpuSeconds * 1e6 / kRequests;
    r.clientSyscalls = perRequest(client.syscalls);
    r.serverSyscalls = perRequest(server.syscalls);
    r.clientSwitches = perRequest(client.voluntarySwitches);
    r.serverSwitches = perRequest(server.voluntarySwitches);
    return r;
}

void report(benchmark::State& state, const Run& r)
{
    state.counters["round_trips_per_s"] = r.perSecond;
    state.counters["datagrams_per_request"] = r.datagramsPerRequest;
    state.counters["client_cpu_us_per_request"] = r.clientCpuUs;
    state.counters["server_cpu_us_per_request"] = r.serverCpuUs;
    state.counters["client_syscalls_per_request"] = r.clientSyscalls;
    state.counters["server_syscalls_per_request"] = r.serverSyscalls;
}

// ---- our side: a client process and a device process per setting ------------

std::shared_ptr<void> helloService(velto::integration::LoopbackDevice& device)
{
    return std::make_shared<velto_test::CoapResponder>(device.device, VELTO_DEVICE_COAP_GET,
                                                      std::vector<const char*>{"hello"}, "world");
}

// The client library with one connected connection, in the client process.
struct ClientDriver {
    VeltoClient* client = nullptr;
    VeltoClientConnection* connection = nullptr;
    VeltoClientFuture* future = nullptr;
    bool ready = false;

    explicit ClientDriver(uint16_t devicePort)
    {
        client = velto_client_new();
        char* key = nullptr;
        if (client == nullptr || velto_client_create_private_key(client, &key) != VELTO_CLIENT_EC_OK) {
            return;
        }
        future = velto_client_future_new(client);
        connection = velto_client_connection_new(client);
        velto_client_connection_set_options(connection, kDirectOnly);
        velto_client_connection_set_private_key(connection, key);
        velto_client_string_free(key);
        velto_client_connection_enable_direct_candidates(connection);
        velto_client_connection_add_direct_candidate(connection, "127.0.0.1", devicePort);
        velto_client_connection_end_of_direct_candidates(connection);
        velto_client_connection_connect(connection, future);
        ready = velto_client_future_timed_wait(future, 10000) == VELTO_CLIENT_EC_OK && get();
    }
    ~ClientDriver()
    {
        if (connection != nullptr) {
            velto_client_connection_close(connection, future);
            velto_client_future_timed_wait(future, 5000);
            velto_client_connection_free(connection);
        }
        if (future != nullptr) {
            velto_client_future_free(future);
        }
        if (client != nullptr) {
            velto_client_stop(client);
            velto_client_free(client);
        }
    }
    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    // One GET /hello, the way an application makes one; true when answered 2.05.
    bool get() { return velto_bench::getHello(connection, future); }
    double run(int requests)
    {
        int answered = 0;
        for (int i = 0; i < requests; i++) {
            answered += get() ? 1 : 0;
        }
        return answered;
    }
};

struct Setting : velto_bench::CpuSetting {
    std::unique_ptr<velto_bench::SideProcess> device;
    std::unique_ptr<velto_bench::SideProcess> client;  // its report runs kRequests GETs
    std::unique_ptr<velto_bench::LibcoapServer> libcoap;
    Figures ours;
    Figures reference;

    velto_bench::LibcoapServer& libcoapServer()
    {
        if (!libcoap) {
            libcoap = std::make_unique<velto_bench::LibcoapServer>(serverCpus, clientCpus, kRequests * kBlockSize,
                                                                  key == "1cpu" ? 41000 : 43000);
        }
        return *libcoap;
    }
};

std::vector<std::unique_ptr<Setting>> settings;

// Forked before this process starts a thread.
void startOurSides(Setting& s)
{
    s.device = std::make_unique<velto_bench::SideProcess>(s.serverCpus, [](auto answer, auto wait) {
        velto_bench::serveLoopbackDevice(answer, wait, velto_bench::startThen(helloService));
    });
    if (!s.device->ready()) {
        return;
    }
    const uint16_t port = s.device->port();
    s.client = std::make_unique<velto_bench::SideProcess>(s.clientCpus, [port](auto answer, auto wait) {
        ClientDriver driver(port);
        answer(driver.ready ? 1 : 0);
        if (driver.ready) {
            wait([&driver] { return driver.run(kRequests); });
        }
    });
}

bool oursReady(Setting& s)
{
    return s.device && s.device->ready() && s.client && s.client->ready();
}

// One run of kRequests GETs, the costs of both processes around it.
void oursRun(benchmark::State& state, Setting& s, bool countHeap)
{
    if (!oursReady(s)) {
        state.SkipWithError("our client or device did not start");
        return;
    }
    for (auto _ : state) {
        velto_bench::WireCapture capture(s.device->port(), cpus.harness, 0);
        CostCounter client(s.client->pid(), velto_bench::anyThread, countHeap);
        CostCounter device(s.device->pid(), velto_bench::anyThread, countHeap);
        int64_t from = velto_bench::realtimeNs();
        double answered = s.client->report();
        int64_t to = velto_bench::realtimeNs();
        Costs clientCosts = client.read();
        Costs deviceCosts = device.read();
        auto wire = capture.take();
        velto_bench::ExchangeOnWire e = velto_bench::analyseExchange(wire, kOurHeader, from, to);
        if (answered != kRequests || e.seconds <= 0) {
            state.SkipWithError(capture.ok() ? "requests failed" : capture.why().c_str());
            break;
        }
        state.SetIterationTime(e.seconds);
        if (countHeap) {
            s.ours.heap.push_back({perRequest(clientCosts.heapAllocations), perRequest(deviceCosts.heapAllocations)});
            state.counters["client_allocations_per_request"] = s.ours.heap.back().client;
            state.counters["server_allocations_per_request"] = s.ours.heap.back().server;
        } else {
            s.ours.runs.push_back(makeRun(e, clientCosts, deviceCosts));
            report(state, s.ours.runs.back());
        }
    }
}

// ---- libcoap ----------------------------------------------------------------

void libcoapRun(benchmark::State& state, Setting& s, bool countHeap)
{
    velto_bench::LibcoapServer& server = s.libcoapServer();
    if (!server.ready) {
        state.SkipWithError(server.why.c_str());
        return;
    }
    for (auto _ : state) {
        velto_bench::WireCapture capture(static_cast<uint16_t>(server.port + 1), cpus.harness, 64);
        std::filesystem::remove(server.file("out"));
        CostCounter serverCounter(server.pid, velto_bench::anyThread, countHeap);
        pid_t pid = velto_bench::spawn(
            server.clientCommand({"-b", std::to_string(kBlockSize), server.secureUrl("example_data")}));
        if (pid <= 0) {
            state.SkipWithError("coap-client-openssl did not start");
            return;
        }
        CostCounter clientCounter(pid, velto_bench::anyThread, countHeap);
        velto_bench::CostSampler clientSamples(clientCounter, cpus.harness);
        velto_bench::CostSampler serverSamples(serverCounter, cpus.harness);
        int status = velto_bench::waitKeeping(pid);
        clientSamples.finish();
        serverSamples.finish();
        velto_bench::reap(pid);
        auto wire = capture.take();
        std::error_code ec;
        auto received = std::filesystem::file_size(server.file("out"), ec);
        velto_bench::ExchangeOnWire e = velto_bench::analyseExchange(wire, 0, 0, INT64_MAX);
        if (status != 0 || ec || received != static_cast<uintmax_t>(kRequests * kBlockSize) || e.seconds <= 0) {
            state.SkipWithError(capture.ok() ? "the block-wise GET failed" : capture.why().c_str());
            return;
        }
        s.reference.handshake = velto_bench::analyseHandshake(wire, 0);
        Costs clientCosts = clientSamples.between(e.firstNs, e.lastNs);
        Costs serverCosts = serverSamples.between(e.firstNs, e.lastNs);
        state.SetIterationTime(e.seconds);
        if (countHeap) {
            s.reference.heap.push_back(
                {perRequest(clientCosts.heapAllocations), perRequest(serverCosts.heapAllocations)});
            state.counters["client_allocations_per_request"] = s.reference.heap.back().client;
            state.counters["server_allocations_per_request"] = s.reference.heap.back().server;
        } else {
            s.reference.runs.push_back(makeRun(e, clientCosts, serverCosts));
            report(state, s.reference.runs.back());
        }
    }
}

// Our handshake as seen on the wire, once, for what the summary says each side does.
void oursHandshake(Setting& s)
{
    if (!oursReady(s)) {
        return;
    }
    // The client process's connection was made before the capture could see
    // it; a fresh one from this process shows the same handshake.
    velto_bench::WireCapture capture(s.device->port(), cpus.harness);
    {
        ClientDriver driver(s.device->port());
    }
    s.ours.handshake = velto_bench::analyseHandshake(capture.take(), kOurHeader);
}

// ---- the summary ------------------------------------------------------------

void row(const std::string& measure, double ours, double reference, const char* fmt, velto_bench::Target target,
         bool ratioTarget)
{
    if (std::isnan(ours)) {
        velto_bench::summaryMissing(measure, "not counted", target.text(ratioTarget ? "x" : ""));
        return;
    }
    double ratio = std::isnan(reference) || reference <= 0 ? NAN : ours / reference;
    // A ratio target with no reference to divide by is judged on NaN: not met.
    velto_bench::summaryRow(measure, figure(fmt, ours), figure(fmt, reference), ratio, target, ratioTarget ? ratio : ours,
                            ratioTarget ? "x" : "");
}

void printSetting(Setting& s)
{
    const Figures& o = s.ours;
    const Figures& r = s.reference;
    std::printf("\n%s (%s):\n", s.name.c_str(), s.describe().c_str());
    if (o.runs.empty() || r.runs.empty()) {
        std::printf("  a side did not run\n");
        velto_bench::summaryMissing("CoAP GET round trips/s, " + s.name + ", vs libcoap mutual",
                                    "a side did not run", ">= 0.8x");
        return;
    }
    auto line = [&](const char* what, double Run::*field, const char* fmt) {
        std::string ours = figure(fmt, o.medianOf(field));
        std::string ref = figure(fmt, r.medianOf(field));
        std::printf("  %-38s ours %10s   libcoap %10s   ratio %s\n", what, ours.c_str(), ref.c_str(),
                    figure("%.2f", o.medianOf(field) / r.medianOf(field)).c_str());
    };
    line("round trips per second", &Run::perSecond, "%.0f");
    line("datagrams per request", &Run::datagramsPerRequest, "%.2f");
    line("client CPU per request (us)", &Run::clientCpuUs, "%.1f");
    line("server CPU per request (us)", &Run::serverCpuUs, "%.1f");
    line("client system calls per request", &Run::clientSyscalls, "%.2f");
    line("server system calls per request", &Run::serverSyscalls, "%.2f");
    line("client voluntary switches per request", &Run::clientSwitches, "%.2f");
    line("server voluntary switches per request", &Run::serverSwitches, "%.2f");
    std::printf("  %-38s ours %10s   libcoap %10s\n", "client heap allocations per request",
                figure("%.2f", o.heapOf(&HeapRun::client)).c_str(), figure("%.2f", r.heapOf(&HeapRun::client)).c_str());
    std::printf("  %-38s ours %10s   libcoap %10s\n", "server heap allocations per request",
                figure("%.2f", o.heapOf(&HeapRun::server)).c_str(), figure("%.2f", r.heapOf(&HeapRun::server)).c_str());
    std::printf("  every round, ours / libcoap round trips per second:");
    for (size_t i = 0; i < o.runs.size() && i < r.runs.size(); i++) {
        std::printf(" %.0f/%.0f", o.runs[i].perSecond, r.runs[i].perSecond);
    }
    std::printf("\n");

    using velto_bench::atLeast;
    using velto_bench::atMost;
    const std::string vs = ", " + s.name + ", vs libcoap mutual";
    row("CoAP GET round trips/s" + vs, o.medianOf(&Run::perSecond), r.medianOf(&Run::perSecond), "%.0f/s",
        atLeast(0.8), true);
    row("CoAP client CPU per request" + vs, o.medianOf(&Run::clientCpuUs), r.medianOf(&Run::clientCpuUs), "%.1f us",
        atMost(1.5), true);
    row("CoAP device CPU per request" + vs, o.medianOf(&Run::serverCpuUs), r.medianOf(&Run::serverCpuUs), "%.1f us",
        atMost(1.1), true);
    row("CoAP client system calls per request, " + s.name, o.medianOf(&Run::clientSyscalls),
        r.medianOf(&Run::clientSyscalls), "%.2f", atMost(8), false);
    row("CoAP device system calls per request, " + s.name, o.medianOf(&Run::serverSyscalls),
        r.medianOf(&Run::serverSyscalls), "%.2f", velto_bench::none(), false);
    row("CoAP client voluntary switches per request, " + s.name, o.medianOf(&Run::clientSwitches),
        r.medianOf(&Run::clientSwitches), "%.2f", atMost(3), false);
    row("CoAP device voluntary switches per request, " + s.name, o.medianOf(&Run::serverSwitches),
        r.medianOf(&Run::serverSwitches), "%.2f", atMost(3), false);
    row("CoAP client heap allocations per request, " + s.name, o.heapOf(&HeapRun::client),
        r.heapOf(&HeapRun::client), "%.2f", atMost(8), false);
    row("CoAP device heap allocations per request, " + s.name, o.heapOf(&HeapRun::server),
        r.heapOf(&HeapRun::server), "%.2f", atMost(4), false);
    row("CoAP datagrams per request, " + s.name, o.medianOf(&Run::datagramsPerRequest),
        r.medianOf(&Run::datagramsPerRequest), "%.2f", atMost(2), false);
}

void printSummary()
{
    std::printf("\nCoAP GET over DTLS on loopback, ours against libcoap (OpenSSL); medians of %d alternating rounds; "
                "harness on CPU %d.\n",
                kRounds, cpus.harness);
    std::printf("System calls: %s; heap allocations: %s.\n", velto_bench::syscallCounting().method.c_str(),
                velto_bench::heapProbes().available
                    ? ("uprobes on " + velto_bench::heapProbes().library + " in runs of their own").c_str()
                    : ("not counted: " + velto_bench::heapProbes().why).c_str());
    if (!settings.empty()) {
        Setting& first = *settings.front();
        oursHandshake(first);
        std::printf("What each side does:\n");
        std::printf("  ours:    %s; per request coap_new, execute, wait on the future, read the status, coap_free; "
                    "GET /hello, confirmable, answered 2.05 \"world\"\n",
                    first.ours.handshake.describe().c_str());
        std::printf("  libcoap: %s; block-wise GET of %d-byte blocks, each block a confirmable request answered "
                    "2.05 with its block\n",
                    first.reference.handshake.describe().c_str(), kBlockSize);
    }
    for (auto& s : settings) {
        printSetting(*s);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpus = velto_bench::chooseCpus();
    for (const velto_bench::CpuSetting& c : velto_bench::oneThenTwoCpusPerSide()) {
        settings.push_back(std::make_unique<Setting>(c));
    }
    // Every side process is forked before this process starts a thread.
    for (auto& s : settings) {
        startOurSides(*s);
    }
    velto_bench::pinThisThread(cpus.harness);

    std::vector<velto_bench::SideRun> timed;
    std::vector<velto_bench::SideRun> counted;
    for (auto& s : settings) {
        Setting* p = s.get();
        timed.push_back({"ours_" + p->key, [p](benchmark::State& st) { oursRun(st, *p, false); }});
        timed.push_back({"libcoap_" + p->key, [p](benchmark::State& st) { libcoapRun(st, *p, false); }});
        counted.push_back({"ours_heap_" + p->key, [p](benchmark::State& st) { oursRun(st, *p, true); }});
        counted.push_back({"libcoap_heap_" + p->key, [p](benchmark::State& st) { libcoapRun(st, *p, true); }});
    }
    velto_bench::registerAlternating(kRounds, timed);
    velto_bench::registerAlternating(1, counted);
    return velto_bench::runThenSummarise(argc, argv, [] {
        printSummary();
        settings.clear();
    });
}
