// CoAP GETs kept in flight over DTLS on loopback, K = 1, 4, 16 and 64 at a
// time: our client library on one connection to our device runtime, side by
// side with libcoap's server and its client (their OpenSSL builds, P-256
// certificates of a CA of this run checked both ways). libcoap's client
// keeps one request in flight (a block-wise GET of 16-byte blocks, each
// block a confirmable request), so its K requests in flight are K of its
// clients at once, each on a DTLS session of its own, started while the
// server is held so that their handshakes all come when it goes on; ours
// are K requests of one application on one connection, each replaced by a
// new one as soon as it is answered. Each side runs in processes of its own, pinned to one CPU
// per side in the first setting and to two per side in the second; the
// runs of the sides alternate and every round is printed beside the medians.
//
// What is measured, for data only: GETs answered 2.05 per second, from the
// wire (a packet socket sees every datagram with the kernel's time): ours
// from the first request to the last answer of the run; libcoap's over the
// time in which all K of its clients are past their handshakes and none has
// finished, counting the answers in it. Per request on each side the CPU
// time of all its processes and threads over the same time (libcoap's read
// every few hundred microseconds and interpolated at the window's ends),
// and, as counts that do not depend on the machine's speed, the system calls
// and the voluntary switches (sleeps, each a wake-up to come) per request.
// Answers 5.03 (the device refusing a request beyond its places) and the
// slowest request of a run are printed with each round.
//
// Beside the lockstep ratio (K = 1) the floor that the thread model allows:
// each of our sides hands a request from one thread to another and the
// answer back, so its round trip is at best libcoap's plus one hand-off
// round trip per side. A futex hand-off between two threads (on one CPU and
// across two) and a UDP ping-pong between the sides' CPUs are measured in
// the same rounds.

#include "bench_device.hpp"
#include "integration_support.hpp"
#include "libcoap_reference.hpp"
#include "udp_tunnel_support.hpp"

#include <bench_capture.hpp>
#include <bench_costs.hpp>
#include <bench_cpus.hpp>
#include <bench_floor.hpp>
#include <bench_main.hpp>
#include <bench_processes.hpp>
#include <bench_rounds.hpp>
#include <bench_sampler.hpp>
#include <bench_shared.hpp>
#include <bench_side.hpp>
#include <bench_summary.hpp>

#include <velto_client.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velto_bench::Costs;
using velto_bench::CostCounter;
using velto_bench::figure;

constexpr int kInFlight[] = {1, 4, 16, 64};
const int kRounds = velto_bench::roundsOr(5);
constexpr int kBlockSize = 16;
// Our datagrams carry a 16-byte connection header in front of the DTLS records.
constexpr size_t kOurHeader = 16;
// A run of ours stops making requests after this long, so that a run whose
// requests stall still ends in time; the rate then shows the stall.
constexpr double kRunLimitSeconds = 8;
// Targets at 16 and 64 in flight: every round this far ahead of libcoap,
// and no round below this share of the median.
constexpr double kPipelinedTarget = 1.3;
constexpr double kSteadiness = 0.5;
// The floor's measures, per round.
constexpr int kHandOffs = 20000;
constexpr int kPings = 10000;
constexpr size_t kPingSize = 64;

// GETs per run of ours; libcoap's K clients together fetch about as many.
int requestsFor(int inFlight)
{
    return inFlight == 1 ? 2048 : inFlight == 4 ? 4096 : 8192;
}

// The 16-byte blocks each of libcoap's clients fetches: about as many GETs
// as a run of ours at 1, 4 and 16, twice as many at 64, so that every client
// is still fetching when the last of them has made its handshake. Each size
// is a resource of its own on libcoap's server.
int blocksFor(int inFlight)
{
    return inFlight == 1 ? 2048 : inFlight == 4 ? 1024 : inFlight == 16 ? 512 : 256;
}

std::string resourceFor(int inFlight)
{
    return "blocks" + std::to_string(blocksFor(inFlight));
}

velto_bench::Cpus cpus;

// ---- figures --------------------------------------------------------------

struct Run {
    int round = 0;             // of the series, from 1
    double perSecond = 0;      // GETs answered 2.05 per second
    double clientCpuUs = 0;    // per answered GET, all processes and threads of the side
    double serverCpuUs = 0;
    // Per answered GET, each side: system calls and voluntary switches (a
    // thread going to sleep, so about the wake-ups it then needs); NaN
    // where they were not counted.
    double clientSyscalls = NAN;
    double serverSyscalls = NAN;
    double clientSleeps = NAN;
    double serverSleeps = NAN;
    double datagramsPerRequest = 0;
    int refused = 0;           // answered 5.03
    int failed = 0;            // not answered, or answered otherwise
    double slowestMs = NAN;    // the slowest request of the run (ours only)
    int clientsSeen = 0;       // libcoap's clients told apart on the wire
};

struct Floor {
    double clientHandOffUs = NAN;  // a hand-off round trip on the client side's CPUs
    double serverHandOffUs = NAN;  // and on the server side's
    double pingPongUs = NAN;       // a UDP round trip between the sides' CPUs
};

struct Series {
    std::vector<Run> runs;  // the rounds that ran to their end
    int rounds = 0;         // the rounds begun
    std::string why;        // why a round failed, when one did

    double medianOf(double Run::*field) const { return velto_bench::medianOf(runs, field); }
};

// The machine-independent counts of a run, per answered GET.
void countsPerGet(Run& r, const Costs& client, const Costs& server, int answered)
{
    const double n = answered;
    r.clientSyscalls = client.syscalls < 0 ? NAN : static_cast<double>(client.syscalls) / n;
    r.serverSyscalls = server.syscalls < 0 ? NAN : static_cast<double>(server.syscalls) / n;
    r.clientSleeps = static_cast<double>(client.voluntarySwitches) / n;
    r.serverSleeps = static_cast<double>(server.voluntarySwitches) / n;
}

// ---- our side: a client process and a device process per setting ------------

// What the benchmark asks of our client process's next report, and what the
// run found beyond the count of its answers.
struct Job {
    int inFlight = 1;
    int requests = 0;
    int answered = 0;
    int refused = 0;
    int failed = 0;
    double slowestMs = 0;
};

// The client library with one connection, keeping a number of GETs in
// flight on it the way an application does: it waits for the oldest,
// reads its status, frees it and starts a new one in its place.
struct PipelineClient {
    VeltoClient* client = nullptr;
    VeltoClientConnection* connection = nullptr;
    VeltoClientFuture* connectFuture = nullptr;
    std::vector<VeltoClientFuture*> futures;
    bool ready = false;

    explicit PipelineClient(uint16_t devicePort)
    {
        client = velto_client_new();
        connectFuture = velto_client_future_new(client);
        if (velto::integration::connectDirect(client, devicePort, connectFuture, &connection) != VELTO_CLIENT_EC_OK) {
            return;
        }
        for (int i = 0; i < kInFlight[std::size(kInFlight) - 1]; i++) {
            futures.push_back(velto_client_future_new(client));
        }
        Job warm;
        warm.requests = 1;
        run(warm);
        ready = warm.answered == 1;
    }
    ~PipelineClient()
    {
        for (VeltoClientFuture* f : futures) {
            velto_client_future_free(f);
        }
        if (connection != nullptr) {
            velto_client_connection_close(connection, connectFuture);
            velto_client_future_timed_wait(connectFuture, 5000);
            velto_client_connection_free(connection);
        }
        velto_client_future_free(connectFuture);
        velto_client_stop(client);
        velto_client_free(client);
    }
    PipelineClient(const PipelineClient&) = delete;
    PipelineClient& operator=(const PipelineClient&) = delete;

    void run(Job& job)
    {
        struct Slot {
            VeltoClientCoap* request = nullptr;
            Clock::time_point started;
        };
        const int inFlight = std::clamp(job.inFlight, 1, static_cast<int>(futures.size()));
        std::vector<Slot> slots(static_cast<size_t>(inFlight));
        job.answered = job.refused = job.failed = 0;
        job.slowestMs = 0;
        const auto stopMaking = Clock::now() + std::chrono::duration<double>(kRunLimitSeconds);
        int made = 0;
        int open = 0;
        auto start = [&](size_t i) {
            slots[i].request = velto_client_coap_new(connection, "GET", "/hello");
            slots[i].started = Clock::now();
            velto_client_coap_execute(slots[i].request, futures[i]);
            made++;
            open++;
        };
        for (size_t i = 0; i < slots.size() && made < job.requests; i++) {
            start(i);
        }
        // The slots are started in turn and each is refilled where it was,
        // so going round them waits for the oldest request each time.
        for (size_t i = 0; open > 0; i = (i + 1) % slots.size()) {
            Slot& slot = slots[i];
            if (slot.request == nullptr) {
                continue;
            }
            uint16_t status = 0;
            bool answered = velto_client_future_timed_wait(futures[i], 10000) == VELTO_CLIENT_EC_OK &&
                            velto_client_coap_get_response_status_code(slot.request, &status) == VELTO_CLIENT_EC_OK;
            job.slowestMs = std::max(
                job.slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - slot.started).count());
            job.answered += answered && status == 205 ? 1 : 0;
            job.refused += answered && status == 503 ? 1 : 0;
            job.failed += !answered || (status != 205 && status != 503) ? 1 : 0;
            velto_client_coap_free(slot.request);
            slot.request = nullptr;
            open--;
            if (made < job.requests && Clock::now() < stopMaking) {
                start(i);
            }
        }
    }
};

struct Setting : velto_bench::CpuSetting {
    std::unique_ptr<velto_bench::SideProcess> device;
    std::unique_ptr<velto_bench::SideProcess> client;
    Job* job = nullptr;  // shared with the client process
    std::unique_ptr<velto_bench::LibcoapServer> libcoap;
    std::map<int, Series> ours;       // by K
    std::map<int, Series> reference;  // by K
    std::vector<Floor> floors;

    velto_bench::LibcoapServer& libcoapServer()
    {
        if (!libcoap) {
            libcoap = std::make_unique<velto_bench::LibcoapServer>(serverCpus, clientCpus, 0,
                                                                  key == "1cpu" ? 45000 : 47000,
                                                                  static_cast<int>(std::size(kInFlight)));
            for (int inFlight : kInFlight) {
                if (libcoap->ready && !libcoap->store(resourceFor(inFlight), blocksFor(inFlight) * kBlockSize)) {
                    libcoap->ready = false;
                    libcoap->why = "the resources could not be stored";
                }
            }
        }
        return *libcoap;
    }
};

std::vector<std::unique_ptr<Setting>> settings;

// Forked before this process starts a thread.
void startOurSides(Setting& s)
{
    s.job = velto_bench::sharedRecord<Job>();
    s.device = std::make_unique<velto_bench::SideProcess>(s.serverCpus, [](auto answer, auto wait) {
        velto_bench::serveLoopbackDevice(
            answer, wait, velto_bench::startThen([](velto::integration::LoopbackDevice& device) {
                return std::make_shared<velto_test::CoapResponder>(device.device, VELTO_DEVICE_COAP_GET,
                                                                  std::vector<const char*>{"hello"}, "world");
            }));
    });
    if (!s.device->ready() || s.job == nullptr) {
        return;
    }
    const uint16_t port = s.device->port();
    Job* job = s.job;
    s.client = std::make_unique<velto_bench::SideProcess>(s.clientCpus, [port, job](auto answer, auto wait) {
        PipelineClient pipeline(port);
        answer(pipeline.ready ? 1 : 0);
        if (pipeline.ready) {
            wait([&pipeline, job] {
                pipeline.run(*job);
                return static_cast<double>(job->answered);
            });
        }
    });
}

void oursRun(benchmark::State& state, Setting& s, int inFlight)
{
    Series& series = s.ours[inFlight];
    series.rounds++;
    if (!s.device || !s.device->ready() || !s.client || !s.client->ready()) {
        series.why = "our client or device did not start";
        state.SkipWithError(series.why.c_str());
        return;
    }
    for (auto _ : state) {
        s.job->inFlight = inFlight;
        s.job->requests = requestsFor(inFlight);
        velto_bench::WireCapture capture(s.device->port(), cpus.harness, 0);
        CostCounter client(s.client->pid());
        CostCounter device(s.device->pid());
        int64_t from = velto_bench::realtimeNs();
        s.client->report();
        int64_t to = velto_bench::realtimeNs();
        Costs clientCosts = client.read();
        Costs deviceCosts = device.read();
        velto_bench::ExchangeOnWire e = velto_bench::analyseExchange(capture.take(), kOurHeader, from, to);
        const Job& job = *s.job;
        if (job.answered == 0 || e.seconds <= 0) {
            series.why = capture.ok() ? "no request was answered 2.05" : capture.why();
            state.SkipWithError(series.why.c_str());
            return;
        }
        Run r;
        r.round = series.rounds;
        r.perSecond = job.answered / e.seconds;
        r.clientCpuUs = clientCosts.cpuSeconds * 1e6 / job.answered;
        r.serverCpuUs = deviceCosts.cpuSeconds * 1e6 / job.answered;
        countsPerGet(r, clientCosts, deviceCosts, job.answered);
        r.datagramsPerRequest = static_cast<double>(e.toServer + e.toClient) / job.answered;
        r.refused = job.refused;
        r.failed = job.failed;
        r.slowestMs = job.slowestMs;
        series.runs.push_back(r);
        state.SetIterationTime(e.seconds);
        state.counters["gets_per_s"] = r.perSecond;
        state.counters["client_cpu_us_per_get"] = r.clientCpuUs;
        state.counters["server_cpu_us_per_get"] = r.serverCpuUs;
        state.counters["answered_503"] = r.refused;
        state.counters["slowest_ms"] = r.slowestMs;
        state.counters["client_syscalls_per_get"] = r.clientSyscalls;
        state.counters["client_sleeps_per_get"] = r.clientSleeps;
    }
}

// ---- libcoap: its server and K of its clients at once ------------------------

// The time in which every client of a run has made its handshake and none
// has had its last answer yet, and what went on the wire in it.
struct Overlap {
    int clients = 0;
    int64_t fromNs = 0;
    int64_t toNs = 0;
    int answers = 0;
    int datagrams = 0;
    double seconds() const { return toNs > fromNs ? static_cast<double>(toNs - fromNs) / 1e9 : 0; }
};

Overlap overlapOf(const std::vector<velto_bench::WireDatagram>& wire)
{
    std::map<uint16_t, std::pair<int64_t, int64_t>> data;  // peer port: first request, last answer
    for (const auto& d : wire) {
        if (velto_bench::firstRecordType(d, 0) != velto_bench::kDtlsApplicationData) {
            continue;
        }
        auto& [first, last] = data.try_emplace(d.peerPort, -1, -1).first->second;
        if (d.toPort && first < 0) {
            first = d.ns;
        } else if (!d.toPort) {
            last = d.ns;
        }
    }
    Overlap o;
    o.clients = static_cast<int>(data.size());
    o.toNs = INT64_MAX;
    for (const auto& [port, span] : data) {
        o.fromNs = std::max(o.fromNs, span.first);
        o.toNs = std::min(o.toNs, span.second);
    }
    for (const auto& d : wire) {
        if (d.ns >= o.fromNs && d.ns <= o.toNs &&
            velto_bench::firstRecordType(d, 0) == velto_bench::kDtlsApplicationData) {
            o.datagrams++;
            o.answers += d.toPort ? 0 : 1;
        }
    }
    return o;
}

// Waits, for at most three seconds, until every process sleeps at two looks
// 20 ms apart: libcoap's clients waiting for the server's first answer.
void waitUntilAsleep(const std::vector<pid_t>& pids)
{
    auto asleep = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
    };
    int calm = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(3); calm < 2 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        calm = std::all_of(pids.begin(), pids.end(), asleep) ? calm + 1 : 0;
    }
}

// libcoap's client with its certificate and the CA, fetching a resource
// block by block into a file of its own; -B bounds the whole transfer, which
// on a busy machine takes many times what it takes on an idle one.
std::vector<std::string> libcoapClient(velto_bench::LibcoapServer& server, const std::string& out,
                                       const std::string& resource)
{
    return velto_bench::pinnedCommand(
        server.clientCpus, {"coap-client-openssl", "-B", "60", "-o", out, "-c", server.file("client.pem"), "-j",
                            server.file("client.key"), "-C", server.file("ca.pem"), "-b",
                            std::to_string(kBlockSize), server.secureUrl(resource)});
}

void libcoapRun(benchmark::State& state, Setting& s, int inFlight)
{
    Series& series = s.reference[inFlight];
    series.rounds++;
    velto_bench::LibcoapServer& server = s.libcoapServer();
    if (!server.ready) {
        series.why = server.why;
        state.SkipWithError(series.why.c_str());
        return;
    }
    const int blocks = blocksFor(inFlight);
    for (auto _ : state) {
        velto_bench::WireCapture capture(static_cast<uint16_t>(server.port + 1), cpus.harness, 0);
        CostCounter serverCounter(server.pid);
        std::vector<pid_t> pids;
        std::vector<std::string> outs;
        // The server is held while its clients start, so that they all make
        // their handshakes at once when it goes on: the first to start would
        // otherwise be done before the last has begun.
        kill(server.pid, SIGSTOP);
        for (int i = 0; i < inFlight; i++) {
            outs.push_back(server.file("out" + std::to_string(i)));
            std::filesystem::remove(outs.back());
            pid_t pid = velto_bench::spawn(libcoapClient(server, outs.back(), resourceFor(inFlight)));
            if (pid > 0) {
                pids.push_back(pid);
            }
        }
        waitUntilAsleep(pids);
        CostCounter clientCounter(pids);
        kill(server.pid, SIGCONT);
        velto_bench::CostSampler clientSamples(clientCounter, cpus.harness);
        velto_bench::CostSampler serverSamples(serverCounter, cpus.harness);
        bool ok = static_cast<int>(pids.size()) == inFlight;
        for (pid_t pid : pids) {
            ok = velto_bench::waitKeeping(pid) == 0 && ok;
        }
        clientSamples.finish();
        serverSamples.finish();
        for (pid_t pid : pids) {
            velto_bench::reap(pid);
        }
        for (const std::string& out : outs) {
            std::error_code ec;
            ok = ok && std::filesystem::file_size(out, ec) == static_cast<uintmax_t>(blocks * kBlockSize) && !ec;
        }
        Overlap o = overlapOf(capture.take());
        // Two clients that the kernel gave one port would show as one, whose
        // span covers both: the window is then only narrower.
        if (!ok || o.answers == 0 || o.seconds() <= 0) {
            series.why = !capture.ok() ? capture.why()
                         : !ok         ? "a block-wise GET failed"
                                       : "the clients' transfers did not overlap";
            state.SkipWithError(series.why.c_str());
            return;
        }
        Costs clientCosts = clientSamples.between(o.fromNs, o.toNs);
        Costs serverCosts = serverSamples.between(o.fromNs, o.toNs);
        Run r;
        r.round = series.rounds;
        r.perSecond = o.answers / o.seconds();
        r.clientCpuUs = clientCosts.cpuSeconds * 1e6 / o.answers;
        r.serverCpuUs = serverCosts.cpuSeconds * 1e6 / o.answers;
        countsPerGet(r, clientCosts, serverCosts, o.answers);
        r.datagramsPerRequest = static_cast<double>(o.datagrams) / o.answers;
        r.clientsSeen = o.clients;
        series.runs.push_back(r);
        state.SetIterationTime(o.seconds());
        state.counters["gets_per_s"] = r.perSecond;
        state.counters["client_cpu_us_per_get"] = r.clientCpuUs;
        state.counters["server_cpu_us_per_get"] = r.serverCpuUs;
        state.counters["answers_in_window"] = o.answers;
    }
}

// ---- the floor ------------------------------------------------------------

void floorRun(benchmark::State& state, Setting& s)
{
    for (auto _ : state) {
        auto start = Clock::now();
        Floor f;
        f.clientHandOffUs = velto_bench::handOffRoundTripUs(s.clientCpus, kHandOffs);
        f.serverHandOffUs = velto_bench::handOffRoundTripUs(s.serverCpus, kHandOffs);
        f.pingPongUs = velto_bench::udpPingPongUs(s.clientCpus, s.serverCpus, kPings, kPingSize);
        s.floors.push_back(f);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["client_hand_off_us"] = f.clientHandOffUs;
        state.counters["server_hand_off_us"] = f.serverHandOffUs;
        state.counters["udp_ping_pong_us"] = f.pingPongUs;
    }
}

// ---- the summary ------------------------------------------------------------

// The rounds in which both sides ran, in the order they ran: ours, libcoap's.
std::vector<std::pair<const Run*, const Run*>> pairedRounds(const Series& ours, const Series& reference)
{
    std::vector<std::pair<const Run*, const Run*>> pairs;
    for (const Run& o : ours.runs) {
        for (const Run& r : reference.runs) {
            if (r.round == o.round) {
                pairs.emplace_back(&o, &r);
            }
        }
    }
    return pairs;
}

double slowestRoundShare(const Series& series)
{
    double slowest = INFINITY;
    for (const Run& r : series.runs) {
        slowest = std::min(slowest, r.perSecond);
    }
    return series.runs.empty() ? NAN : slowest / series.medianOf(&Run::perSecond);
}

void printInFlight(Setting& s, int inFlight)
{
    const Series& o = s.ours[inFlight];
    const Series& r = s.reference[inFlight];
    const std::string vs = ", " + std::to_string(inFlight) + " in flight, " + s.name;
    const bool targeted = inFlight >= 16;
    if (o.runs.empty() || r.runs.empty()) {
        std::printf("  K = %-2d a side did not run: %s\n", inFlight,
                    (o.runs.empty() ? o.why : r.why).empty() ? "?" : (o.runs.empty() ? o.why : r.why).c_str());
        velto_bench::summaryMissing("CoAP GETs/s" + vs + ", vs libcoap (K clients), every round",
                                    "a side did not run",
                                    targeted ? velto_bench::atLeast(kPipelinedTarget).text() : "-");
        return;
    }
    const auto pairs = pairedRounds(o, r);
    double lowest = pairs.empty() ? NAN : INFINITY;
    for (const auto& [ours, reference] : pairs) {
        lowest = std::min(lowest, ours->perSecond / reference->perSecond);
    }
    std::printf("  K = %-2d GETs/s ours %8.0f  libcoap %8.0f  ratio %5.2f (lowest round %.2f)", inFlight,
                o.medianOf(&Run::perSecond), r.medianOf(&Run::perSecond),
                o.medianOf(&Run::perSecond) / r.medianOf(&Run::perSecond), lowest);
    if (targeted) {
        std::printf("   target: every round >= %.1fx, %s; slowest round of ours %.2f of its median (>= %.1f), %s",
                    kPipelinedTarget, lowest >= kPipelinedTarget ? "met" : "NOT MET", slowestRoundShare(o),
                    kSteadiness, slowestRoundShare(o) >= kSteadiness ? "met" : "NOT MET");
    }
    std::printf("\n");
    std::printf("         CPU per GET (us): client ours %6.1f libcoap %6.1f   server ours %6.1f libcoap %6.1f"
                "   datagrams per GET ours %.2f libcoap %.2f\n",
                o.medianOf(&Run::clientCpuUs), r.medianOf(&Run::clientCpuUs), o.medianOf(&Run::serverCpuUs),
                r.medianOf(&Run::serverCpuUs), o.medianOf(&Run::datagramsPerRequest),
                r.medianOf(&Run::datagramsPerRequest));
    std::printf("         per GET: system calls client ours %.2f libcoap %.2f, server ours %.2f libcoap %.2f;"
                "   sleeps client ours %.2f libcoap %.2f, server ours %.2f libcoap %.2f\n",
                o.medianOf(&Run::clientSyscalls), r.medianOf(&Run::clientSyscalls), o.medianOf(&Run::serverSyscalls),
                r.medianOf(&Run::serverSyscalls), o.medianOf(&Run::clientSleeps), r.medianOf(&Run::clientSleeps),
                o.medianOf(&Run::serverSleeps), r.medianOf(&Run::serverSleeps));
    std::printf("         every round, ours/libcoap GETs/s (ratio; ours' 5.03 answers, failures, slowest request):");
    for (const auto& [ours, reference] : pairs) {
        std::printf("\n           %.0f/%.0f (%.2f; %d, %d, %.1f ms)", ours->perSecond, reference->perSecond,
                    ours->perSecond / reference->perSecond, ours->refused, ours->failed, ours->slowestMs);
        if (reference->clientsSeen != inFlight) {
            std::printf(" [libcoap: %d clients told apart on the wire]", reference->clientsSeen);
        }
    }
    std::printf("\n");
    for (const Series* side : {&o, &r}) {
        if (static_cast<int>(side->runs.size()) < side->rounds) {
            std::printf("         %s: %d of %d rounds failed (%s)\n", side == &o ? "ours" : "libcoap",
                        side->rounds - static_cast<int>(side->runs.size()), side->rounds, side->why.c_str());
        }
    }

    using velto_bench::none;
    const double ratio = o.medianOf(&Run::perSecond) / r.medianOf(&Run::perSecond);
    velto_bench::summaryRow("CoAP GETs/s" + vs + ", vs libcoap (K clients), lowest round judged",
                            figure("%.0f/s", o.medianOf(&Run::perSecond)),
                            figure("%.0f/s", r.medianOf(&Run::perSecond)), ratio,
                            targeted ? velto_bench::atLeast(kPipelinedTarget) : none(), lowest, "x");
    if (targeted) {
        const double share = slowestRoundShare(o);
        velto_bench::summaryRow("CoAP GETs/s" + vs + ", slowest round of ours / its median", figure("%.2f", share),
                                "-", NAN, velto_bench::atLeast(kSteadiness), share, "");
    }
    velto_bench::summaryRow("CoAP client CPU per GET" + vs + ", vs libcoap client(s)",
                            figure("%.1f us", o.medianOf(&Run::clientCpuUs)),
                            figure("%.1f us", r.medianOf(&Run::clientCpuUs)),
                            o.medianOf(&Run::clientCpuUs) / r.medianOf(&Run::clientCpuUs), none(), NAN, "x");
    velto_bench::summaryRow("CoAP device CPU per GET" + vs + ", vs libcoap server",
                            figure("%.1f us", o.medianOf(&Run::serverCpuUs)),
                            figure("%.1f us", r.medianOf(&Run::serverCpuUs)),
                            o.medianOf(&Run::serverCpuUs) / r.medianOf(&Run::serverCpuUs), none(), NAN, "x");
}

// The lockstep ratio against the best one the thread model allows.
void printFloor(Setting& s)
{
    const Series& o = s.ours[1];
    const Series& r = s.reference[1];
    const double clientHandOff = velto_bench::medianOf(s.floors, &Floor::clientHandOffUs);
    const double serverHandOff = velto_bench::medianOf(s.floors, &Floor::serverHandOffUs);
    const double wire = velto_bench::medianOf(s.floors, &Floor::pingPongUs);
    const std::string measure = "CoAP lockstep GET ratio to libcoap, " + s.name + ", vs the floor of the thread model";
    if (o.runs.empty() || r.runs.empty() || s.floors.empty()) {
        velto_bench::summaryMissing(measure, "a side did not run", "-");
        return;
    }
    const double libcoapUs = 1e6 / r.medianOf(&Run::perSecond);
    const double oursUs = 1e6 / o.medianOf(&Run::perSecond);
    const double floorUs = libcoapUs + clientHandOff + serverHandOff;
    const double best = libcoapUs / floorUs;
    const double measured = libcoapUs / oursUs;
    std::printf("  lockstep (K = 1) against the floor of the thread model:\n");
    std::printf("    UDP ping-pong between the sides' CPUs %.1f us; hand-off round trip between two threads: client "
                "side %.1f us, server side %.1f us (every round:",
                wire, clientHandOff, serverHandOff);
    for (const Floor& f : s.floors) {
        std::printf(" %.1f/%.1f/%.1f", f.pingPongUs, f.clientHandOffUs, f.serverHandOffUs);
    }
    std::printf(")\n");
    std::printf("    libcoap's round trip %.1f us (%.1f us above the wire); ours at best %.1f us (libcoap's plus a "
                "hand-off round trip per side): best ratio %.2f\n",
                libcoapUs, libcoapUs - wire, floorUs, best);
    std::printf("    ours %.1f us: ratio %.2f, %.0f%% of the best, %.1f us %s the floor\n", oursUs, measured,
                100 * measured / best, std::fabs(oursUs - floorUs), oursUs >= floorUs ? "above" : "below");
    velto_bench::summaryRow(measure, figure("%.2f", measured), figure("%.2f", best), measured / best,
                            velto_bench::none(), NAN, "x");
}

void printSummary()
{
    std::printf("\nCoAP GETs kept in flight over DTLS on loopback, ours (one connection) against libcoap (OpenSSL; "
                "K clients, one request in flight each); medians of %d alternating rounds; harness on CPU %d.\n",
                kRounds, cpus.harness);
    std::printf("What each side does:\n");
    std::printf("  ours:    one connection of our client library (AES-128-CCM, certificates both ways); K GETs "
                "/hello in flight, each answered 2.05 \"world\" by the device's application on its CoAP listener, "
                "and replaced at once by a new request (coap_new, execute; wait on the oldest, read the status, "
                "coap_free); rate from the first request to the last answer\n");
    std::printf("  libcoap: K coap-client-openssl at once, each on its own DTLS session with its certificate "
                "checked by coap-server-openssl, a block-wise GET of 16-byte blocks (K = 1: %d, 4: %d, 16: %d, "
                "64: %d blocks each); rate over the time all K are fetching\n",
                blocksFor(1), blocksFor(4), blocksFor(16), blocksFor(64));
    for (auto& s : settings) {
        std::printf("\n%s (%s):\n", s->name.c_str(), s->describe().c_str());
        for (int inFlight : kInFlight) {
            printInFlight(*s, inFlight);
        }
        printFloor(*s);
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

    std::vector<velto_bench::SideRun> sides;
    for (auto& s : settings) {
        Setting* p = s.get();
        for (int inFlight : kInFlight) {
            const std::string k = "/in_flight:" + std::to_string(inFlight);
            sides.push_back({"ours_" + p->key + k, [p, inFlight](benchmark::State& st) { oursRun(st, *p, inFlight); }});
            sides.push_back(
                {"libcoap_" + p->key + k, [p, inFlight](benchmark::State& st) { libcoapRun(st, *p, inFlight); }});
        }
        sides.push_back({"floor_" + p->key, [p](benchmark::State& st) { floorRun(st, *p); }});
    }
    velto_bench::registerAlternating(kRounds, sides);
    return velto_bench::runThenSummarise(argc, argv, [] {
        printSummary();
        settings.clear();
    });
}
