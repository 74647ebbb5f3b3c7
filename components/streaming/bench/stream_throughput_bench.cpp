// Throughput of two stream engines over an in-memory link: the cost of the
// engine itself, with the link adding only a millisecond of virtual latency.

#include "../test/stream_harness.h"

#include <benchmark/benchmark.h>

namespace {

using velto::streamtest::LinkModel;
using velto::streamtest::Simulation;

void streamThroughput(benchmark::State& state)
{
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    const uint64_t bytes = 4ull * 1024 * 1024;
    uint64_t transferred = 0;
    uint64_t dataSent = 0;
    uint64_t segments = 0;
    uint32_t seed = 1;
    for (auto _ : state) {
        LinkModel model;
        model.loss = loss;
        model.latencyMs = 1;
        model.jitterMs = 0;
        model.seed = seed++;
        Simulation sim(model);
        if (!sim.connect()) {
            state.SkipWithError("handshake failed");
            return;
        }
        sim.a.startBulk(bytes, 1, 2, false);
        sim.b.startBulk(0, 2, 1, false);
        sim.a.pump();
        if (!sim.runUntil([&] { return sim.b.bytesRead == bytes; }, 3600 * 1000) || sim.b.readCorrupt) {
            state.SkipWithError("transfer did not complete intact");
            return;
        }
        transferred += bytes;
        dataSent += sim.a.dataExtensionsSent;
        segments += sim.a.stream()->xmitMaxAllocated;
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(transferred) / 1e6, benchmark::Counter::kIsRate);
    state.counters["retransmission_ratio"] =
        segments == 0 ? 0.0 : static_cast<double>(dataSent - segments) / static_cast<double>(segments);
}

BENCHMARK(streamThroughput)->Arg(0)->Arg(1)->ArgName("loss_percent")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
