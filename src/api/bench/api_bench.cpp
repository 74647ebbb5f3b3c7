// Costs of the API frame: a synchronous call marshalled onto the core thread,
// and a log statement below the level filter.
#include <api/api_context.hpp>
#include <velto_client.h>

#include <benchmark/benchmark.h>

namespace {

void BM_SyncCallRoundTrip(benchmark::State& state)
{
    VeltoClient* client = velto_client_new();
    auto context = velto::api::ApiContext::fromHandle(client)->shared_from_this();
    int counter = 0;
    for (auto _ : state) {
        int r = velto::api::runSyncInt(context, [&counter] { return ++counter; });
        benchmark::DoNotOptimize(r);
    }
    context.reset();
    velto_client_free(client);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncCallRoundTrip)->UseRealTime();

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

BENCHMARK_MAIN();
