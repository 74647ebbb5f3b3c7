// The client engine draining N executed requests on one connection through a
// peer that answers every request at once, 32 in flight as the client library
// runs it: 32 datagrams go out, their answers come in, the completions free
// their requests, and the places they left take the next 32. The work per
// request must not grow with the requests still waiting behind it, so the
// time per request with 1,000 queued is set against that with 10, in
// alternating rounds on one pinned CPU. Each run drains a fixed number of
// requests, so that an instruction count of drainQueued under callgrind
// divides into a count per request.

#include <coap/velto_coap_client.h>
#include <coap/velto_coap_codec.h>

#include <bench_cpus.hpp>
#include <bench_main.hpp>
#include <bench_rounds.hpp>
#include <bench_summary.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kInFlight = 32;
constexpr size_t kQueued[] = {10, 1000};
// Requests drained per run, whatever the number queued at once.
constexpr size_t kPerRun = 20000;
const int kRounds = velto_bench::roundsOr(5);
// The cost per request with 1,000 queued, at most this many times that with 10.
constexpr double kTarget = 1.5;

const char* const kPath[] = {"hello"};
const uint8_t kBody[] = {'w', 'o', 'r', 'l', 'd'};

void freeOnCompletion(velto_coap_client_request* request, void* userData)
{
    ++*static_cast<size_t*>(userData);
    velto_coap_client_request_free(request);
}

// The answer to a sent request: 2.05 in its acknowledgment.
size_t answer(const uint8_t* request, size_t length, uint8_t* out, uint8_t* end)
{
    velto_coap_message m;
    if (!velto_coap_decode_message(request, length, &m)) {
        return 0;
    }
    velto_coap_header h{};
    h.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
    h.code = 0x45;
    h.messageId = m.messageId;
    h.tokenLength = m.tokenLength;
    memcpy(h.token, m.token, m.tokenLength);
    uint8_t* p = velto_coap_encode_header(&h, out, end);
    p = velto_coap_encode_payload(kBody, sizeof(kBody), p, end);
    return p == nullptr ? 0 : static_cast<size_t>(p - out);
}

// Drains `total` requests, `queued` executed at a time: each request ended
// is replaced by a new one, as an application that keeps that many going.
// Returns the requests answered.
__attribute__((noinline)) size_t drainQueued(size_t queued, size_t total)
{
    velto_coap_client client{};
    if (velto_coap_client_init(&client, velto_common_default_allocator(), nullptr, nullptr) != VELTO_COAP_ERROR_OK) {
        return 0;
    }
    velto_coap_client_set_max_in_flight(&client, kInFlight);
    size_t made = 0;
    size_t done = 0;
    auto make = [&] {
        velto_coap_client_request* r = velto_coap_client_request_new(&client, VELTO_COAP_CODE_GET, 1, kPath,
                                                                     &freeOnCompletion, &done, nullptr);
        if (r != nullptr) {
            velto_coap_client_request_execute(r);
            made++;
        }
        return r != nullptr;
    };
    while (made < queued && make()) {
    }
    std::vector<std::vector<uint8_t>> sent;
    uint8_t buffer[1024];
    uint32_t now = 1000;
    for (bool progress = true; done < total && progress; now++) {
        progress = false;
        const size_t before = done;
        for (int event = velto_coap_client_get_next_event(&client, now);
             event == VELTO_COAP_CLIENT_EVENT_CALLBACK || event == VELTO_COAP_CLIENT_EVENT_SEND;
             event = velto_coap_client_get_next_event(&client, now)) {
            if (event == VELTO_COAP_CLIENT_EVENT_CALLBACK) {
                velto_coap_client_handle_callback(&client);
                continue;
            }
            uint8_t* end = velto_coap_client_create_packet(&client, now, buffer, buffer + sizeof(buffer), nullptr);
            if (end != nullptr) {
                sent.emplace_back(buffer, end);
            }
        }
        for (const auto& datagram : sent) {
            uint8_t reply[64];
            const size_t length = answer(datagram.data(), datagram.size(), reply, reply + sizeof(reply));
            velto_coap_client_handle_packet(&client, now, reply, length, nullptr);
        }
        progress = !sent.empty() || done > before;
        sent.clear();
        while (made < total && made - done < queued && make()) {
        }
    }
    // What a stalled drain left is freed with the engine's list.
    velto_coap_client_stop(&client);
    while (velto_coap_client_get_next_event(&client, now) == VELTO_COAP_CLIENT_EVENT_CALLBACK) {
        velto_coap_client_handle_callback(&client);
    }
    velto_coap_client_deinit(&client);
    return done;
}

std::map<size_t, std::vector<double>> nsPerRequest;

void drainRun(benchmark::State& state, size_t queued)
{
    for (auto _ : state) {
        const auto start = Clock::now();
        const size_t done = drainQueued(queued, kPerRun);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (done < kPerRun) {
            state.SkipWithError("the drain stalled");
            return;
        }
        state.SetIterationTime(seconds);
        nsPerRequest[queued].push_back(seconds * 1e9 / static_cast<double>(done));
        state.counters["ns_per_request"] = nsPerRequest[queued].back();
    }
}

void printSummary()
{
    const double few = velto_bench::median(nsPerRequest[kQueued[0]]);
    const double many = velto_bench::median(nsPerRequest[kQueued[1]]);
    std::printf("\nCoAP client engine, %zu requests drained per run, %zu in flight; ns per request, every round:\n",
                kPerRun, kInFlight);
    for (size_t queued : kQueued) {
        std::printf("  %5zu queued: median %.0f %s\n", queued, velto_bench::median(nsPerRequest[queued]),
                    velto_bench::runList(nsPerRequest[queued], "%.0f").c_str());
    }
    const double ratio = few > 0 ? many / few : NAN;
    std::printf("  1000 queued / 10 queued: %.2f (target at most %.1f)\n", ratio, kTarget);
    velto_bench::summaryRow("CoAP client engine: time per request with 1000 queued vs 10 queued",
                            velto_bench::figure("%.0f ns", many), velto_bench::figure("%.0f ns", few), ratio,
                            velto_bench::atMost(kTarget), ratio, "x");
}

} // namespace

int main(int argc, char** argv)
{
    velto_bench::pinThisThread(velto_bench::chooseCpus().harness);
    std::vector<velto_bench::SideRun> sides;
    for (size_t queued : kQueued) {
        sides.push_back({"drain/queued:" + std::to_string(queued),
                         [queued](benchmark::State& state) { drainRun(state, queued); }});
    }
    velto_bench::registerAlternating(kRounds, sides);
    return velto_bench::runThenSummarise(argc, argv, [] { printSummary(); });
}
