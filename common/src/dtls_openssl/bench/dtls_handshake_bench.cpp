// Full DTLS 1.2 handshakes between a client and a server engine in memory.

#include "../test/dtls_pair.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using velto::OpenSSLDtls;
using velto::testing::deviceOptions;
using velto::testing::KeyPair;

void BM_HandshakeInMemory(benchmark::State& state)
{
    // Static, because the library may call this function several times to find an iteration count;
    // key generation then happens once and outside the timed loop.
    static const KeyPair clientKeys = KeyPair::make();
    static const KeyPair serverKeys = KeyPair::make();
    int64_t handshakes = 0;
    for (auto _ : state) {
        // New engines in every iteration, so the measured time includes construction and setup as
        // well as the handshake.
        OpenSSLDtls client(nullptr, "bench_cli");
        OpenSSLDtls server(nullptr, "bench_srv");
        if (client.setup(deviceOptions(0, clientKeys)) || server.setup(deviceOptions(1, serverKeys))) {
            state.SkipWithError("setup failed");
            break;
        }
        if (velto::testing::runHandshake(client, server) < 0) {
            state.SkipWithError("handshake failed");
            break;
        }
        handshakes++;
    }
    // kIsRate divides the count by the measured time: 500 handshakes in 2 s show as 250.
    state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(handshakes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeInMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Records of one established session: encrypt on one side, decrypt on the other.
void BM_RecordRoundTrip(benchmark::State& state)
{
    static const KeyPair clientKeys = KeyPair::make();
    static const KeyPair serverKeys = KeyPair::make();
    OpenSSLDtls client(nullptr, "bench_cli");
    OpenSSLDtls server(nullptr, "bench_srv");
    // The handshake comes before the timed loop, so only record traffic is measured.
    if (client.setup(deviceOptions(0, clientKeys)) || server.setup(deviceOptions(1, serverKeys)) ||
        velto::testing::runHandshake(client, server) < 0) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::vector<uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x45);
    std::vector<std::vector<uint8_t>> out;
    for (auto _ : state) {
        client.write(message);
        for (auto& p : client.takeOutgoingPackets()) {
            // Cleared per packet, so the plaintexts do not pile up over the iterations.
            out.clear();
            server.read(velto::testing::recordOf(p), out);
        }
        benchmark::DoNotOptimize(out);
    }
    // Payload bytes count once per round trip, though each is encrypted and decrypted: 1000
    // iterations of 1024 give 1,024,000.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordRoundTrip)->Arg(100)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
