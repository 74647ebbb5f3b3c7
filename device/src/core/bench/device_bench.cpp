// Throughput of a device on loopback: direct-candidate pings answered per
// second, and CoAP GETs per second over one client connection.
#include <platform/vp_allocator.h>
#include <test_support/device_fixture.h>
#include <test_support/dtls_test_client.h>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using velto_test::CoapResponder;
using velto_test::CoapTestClient;
using velto_test::DtlsTestClient;
using velto_test::TestDevice;

// The sum of `read(task directory)` over the device runtime's threads: every
// thread of the process but the calling one, which is the test client.
template <typename Read>
int64_t overDeviceThreads(Read read)
{
    int64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    const std::string self = std::to_string(gettid());
    while (dirent* entry = readdir(tasks)) {
        std::string tid = entry->d_name;
        if (tid != "." && tid != ".." && tid != self) {
            total += read("/proc/self/task/" + tid);
        }
    }
    closedir(tasks);
    return total;
}

// Voluntary context switches (a thread going to sleep) of the device's
// threads. Preemptions count the machine's load, not hand-offs.
int64_t deviceSwitches()
{
    return overDeviceThreads([](const std::string& task) {
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return (int64_t)std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
        return (int64_t)0;
    });
}

// CPU time (ns) the device's threads have used.
int64_t deviceCpuNanoseconds()
{
    return overDeviceThreads([](const std::string& task) {
        std::ifstream schedstat(task + "/schedstat");
        int64_t onCpu = 0;
        return schedstat >> onCpu ? onCpu : (int64_t)0;
    });
}

// Allocations of the device runtime's allocator made on the device's threads
// (the test client runs on the benchmark's thread) while counting is on.
std::atomic<int64_t> deviceAllocations{0};
thread_local bool benchThread = false;
void* (*plainCalloc)(size_t, size_t) = nullptr;

void* countingCalloc(size_t count, size_t size)
{
    if (!benchThread) {
        deviceAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return plainCalloc(count, size);
}

// Requests answered over all runs of the GET benchmark, so that the system
// calls a whole-process `perf stat` counts can be put per request.
int64_t allRunsAnswered = 0;

void BM_DirectPingsAnswered(benchmark::State& state)
{
    TestDevice d;
    if (d.start() != VELTO_DEVICE_OK) {
        state.SkipWithError("device did not start");
        return;
    }
    int fd = velto_test::loopbackUdpSocket(d.localPort);
    uint8_t ping[17] = {0xF1};
    ping[16] = 4;
    uint8_t answer[64];
    int64_t answered = 0;
    for (auto _ : state) {
        send(fd, ping, sizeof(ping), 0);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0 && recv(fd, answer, sizeof(answer), 0) == 17 && answer[16] == 5) {
            answered++;
        }
    }
    state.SetItemsProcessed(answered);
    close(fd);
}
BENCHMARK(BM_DirectPingsAnswered)->UseRealTime()->MinTime(2.0);

// Handshakes of a fresh client connection each (a P-256 client certificate,
// as every client has), and the CPU time the device spent on each.
void BM_Handshakes(benchmark::State& state)
{
    TestDevice d;
    if (d.start() != VELTO_DEVICE_OK) {
        state.SkipWithError("device did not start");
        return;
    }
    int64_t done = 0;
    int64_t deviceCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto client = std::make_unique<DtlsTestClient>(d.localPort);
        state.ResumeTiming();
        int64_t before = deviceCpuNanoseconds();
        if (client->handshake()) {
            done++;
        }
        deviceCpu += deviceCpuNanoseconds() - before;
        state.PauseTiming();
        client.reset();
        state.ResumeTiming();
    }
    if (done > 0) {
        state.counters["device_cpu_us_per_handshake"] = (double)deviceCpu / 1000.0 / (double)done;
    }
}
BENCHMARK(BM_Handshakes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CoapGetsOnOneConnection(benchmark::State& state)
{
    TestDevice d;
    if (d.start() != VELTO_DEVICE_OK) {
        state.SkipWithError("device did not start");
        return;
    }
    CoapResponder responder(d.device, VELTO_DEVICE_COAP_GET, {"bench"}, std::string(100, 'b'));
    DtlsTestClient client(d.localPort);
    if (!client.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    CoapTestClient coap(client);
    int64_t answered = 0;
    benchThread = true;
    plainCalloc = vp_allocator_swap_calloc(&countingCalloc);
    int64_t allocationsBefore = deviceAllocations.load();
    int64_t switchesBefore = deviceSwitches();
    int64_t cpuBefore = deviceCpuNanoseconds();
    int64_t datagramsBefore = client.datagramsSent() + client.datagramsReceived();
    for (auto _ : state) {
        CoapTestClient::Response r;
        if (coap.request(1, {"bench"}, {}, &r) && r.code == ((2 << 5) | 5)) {
            answered++;
        }
    }
    int64_t allocations = deviceAllocations.load() - allocationsBefore;
    vp_allocator_swap_calloc(plainCalloc);
    state.SetItemsProcessed(answered);
    allRunsAnswered += answered;
    if (answered > 0) {
        state.counters["device_allocations_per_request"] = (double)allocations / (double)answered;
        state.counters["device_switches_per_request"] =
            (double)(deviceSwitches() - switchesBefore) / (double)answered;
        state.counters["device_cpu_us_per_request"] =
            (double)(deviceCpuNanoseconds() - cpuBefore) / 1000.0 / (double)answered;
        state.counters["datagrams_per_request"] =
            (double)(client.datagramsSent() + client.datagramsReceived() - datagramsBefore) / (double)answered;
        state.counters["all_runs_requests"] = (double)allRunsAnswered;
    }
}
BENCHMARK(BM_CoapGetsOnOneConnection)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
