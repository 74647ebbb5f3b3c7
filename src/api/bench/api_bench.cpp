// Costs of the API frame: a synchronous call marshalled onto the core thread,
// and a log statement below the level filter. The call is timed twice: with
// the caller and the client's threads free to run on any CPU, as an
// application runs them, and with all of them on one CPU, as the comparisons
// of the other benchmarks pin a side; a hand-off within one CPU avoids waking
// another, which on this kind of machine is the larger part of the cost.
#include <api/api_context.hpp>
#include <velto_client.h>

#include <bench_cpus.hpp>
#include <bench_summary.hpp>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

double syncCallUs[2] = {0, 0};  // any CPU, one CPU
velto_bench::Cpus cpus;
cpu_set_t allCpus;

void BM_SyncCallRoundTrip(benchmark::State& state)
{
    const bool oneCpu = state.range(0) == 1;
    // The client's threads start where the caller may run.
    if (oneCpu) {
        velto_bench::pinThisThread(cpus.client);
    } else {
        sched_setaffinity(0, sizeof(allCpus), &allCpus);
    }
    VeltoClient* client = velto_client_new();
    auto context = velto::api::ApiContext::fromHandle(client)->shared_from_this();
    int counter = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int r = velto::api::runSyncInt(context, [&counter] { return ++counter; });
        benchmark::DoNotOptimize(r);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() > 0) {
        syncCallUs[oneCpu ? 1 : 0] = seconds * 1e6 / static_cast<double>(state.iterations());
    }
    context.reset();
    velto_client_free(client);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncCallRoundTrip)->ArgName("one_cpu")->Arg(0)->Arg(1)->UseRealTime();

void BM_LogBelowLevel(benchmark::State& state)
{
    VeltoClient* client = velto_client_new();
    auto logger = velto::api::ApiContext::fromHandle(client)->getLogger();
    std::string argument = "a fairly long argument that would be costly to format";
    for (auto _ : state) {
        VELTO_LOG_TRACE(logger, "bench", "value {} and {}", 42, argument);
    }
    velto_client_free(client);
}
BENCHMARK(BM_LogBelowLevel);

} // namespace

int main(int argc, char** argv)
{
    sched_getaffinity(0, sizeof(allCpus), &allCpus);
    cpus = velto_bench::chooseCpus();
    if (!cpus.pinned()) {
        cpus.client = sched_getcpu();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    const velto_bench::Target target = velto_bench::atMost(10);
    if (syncCallUs[0] > 0) {
        std::printf("API sync call round trip onto the core thread and back: %.2f us with the threads on any CPU "
                    "(target %s), %.2f us with all of them on CPU %d\n",
                    syncCallUs[0], target.text(" us").c_str(), syncCallUs[1], cpus.client);
        velto_bench::summaryRow("API sync call round trip, threads on any CPU",
                                velto_bench::format("%.2f us", syncCallUs[0]), "-", NAN, target.text(" us"),
                                target.met(syncCallUs[0]));
        velto_bench::summaryRow("API sync call round trip, threads on one CPU",
                                velto_bench::format("%.2f us", syncCallUs[1]), "-", NAN, target.text(" us"),
                                target.met(syncCallUs[1]));
    }
    benchmark::Shutdown();
    return 0;
}
