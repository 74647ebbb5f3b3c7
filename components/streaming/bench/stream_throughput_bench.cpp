// Throughput of two stream engines over an in-memory link: the cost of the
// engine itself, with the link adding only a millisecond of virtual latency.
// One stream carries data from one engine to the other for the whole run, so
// that what is timed is the steady state (segments reused, no set-up), by the
// CPU time of the one thread that runs both engines and the link.

#include "../test/stream_harness.h"

#include <benchmark/benchmark.h>

namespace {

using velto::streamtest::BulkRun;
using velto::streamtest::LinkModel;

void streamThroughput(benchmark::State& state)
{
    LinkModel model;
    model.loss = static_cast<double>(state.range(0)) / 100.0;
    model.latencyMs = 1;
    model.jitterMs = 0;
    BulkRun run(model);
    if (!run.connected()) {
        state.SkipWithError("handshake failed");
        return;
    }
    const uint64_t bytes = 4ull * 1024 * 1024;
    // One round first, so that the timed ones find the window open.
    run.transfer(bytes);
    uint64_t dataSentBefore = run.sim.a.dataExtensionsSent;
    uint32_t segmentsBefore = run.sim.a.stream()->xmitMaxAllocated;
    uint64_t transferred = 0;
    for (auto _ : state) {
        if (!run.transfer(bytes)) {
            state.SkipWithError("transfer did not complete intact");
            return;
        }
        transferred += bytes;
    }
    uint64_t dataSent = run.sim.a.dataExtensionsSent - dataSentBefore;
    uint32_t segments = run.sim.a.stream()->xmitMaxAllocated - segmentsBefore;
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(transferred) / 1e6, benchmark::Counter::kIsRate);
    state.counters["retransmission_ratio"] =
        segments == 0 ? 0.0 : static_cast<double>(dataSent - segments) / static_cast<double>(segments);
}

BENCHMARK(streamThroughput)->Arg(0)->Arg(1)->Arg(5)->ArgName("loss_percent")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
