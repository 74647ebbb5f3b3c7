// Throughput of two stream engines over an in-memory link: the cost of the
// engine itself, with the link adding only a millisecond of virtual latency.
// One stream carries data from one engine to the other for the whole run, so
// that what is timed is the steady state (segments reused, no set-up), by the
// CPU time of the one thread that runs both engines and the link.
// Cases: a link that never drops and hands over one packet at a time (nothing
// slows the sender, so the whole window of 10000 segments stays in flight
// and the run is bound by memory); then, as our I/O paths read datagrams in
// batches of up to 32, a link that holds at most 92 datagrams toward each
// side and drops the rest, as a UDP socket with the default 208 KiB receive
// buffer does with 1 KB datagrams, and random loss of 1 and 5 %.

#include "../test/stream_harness.h"

#include <benchmark/benchmark.h>

namespace {

using velto::streamtest::BulkRun;
using velto::streamtest::LinkModel;

void streamThroughput(benchmark::State& state, double loss, size_t queueLimit, size_t receiveBatch)
{
    LinkModel model;
    model.loss = loss;
    model.latencyMs = 1;
    model.jitterMs = 0;
    model.queueLimit = queueLimit;
    model.receiveBatch = receiveBatch;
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
    uint64_t droppedBefore = run.sim.dropped;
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
    state.counters["dropped"] = static_cast<double>(run.sim.dropped - droppedBefore);
}

BENCHMARK_CAPTURE(streamThroughput, unbounded_link_one_at_a_time, 0.0, 0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(streamThroughput, link_queue_92_batches_of_32, 0.0, 92, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(streamThroughput, loss_1_percent_batches_of_32, 0.01, 0, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(streamThroughput, loss_5_percent_batches_of_32, 0.05, 0, 32)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
