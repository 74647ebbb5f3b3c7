// CoAP requests per second between a client and a responder in one process,
// over an in-memory link driven by one I/O context.

#include "../test/memory_link.hpp"

#include <coap_cpp/coap_client.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

namespace {

using velto::coaptest::Bytes;

// Runs one complete request per iteration, with client and responder driven from this thread. The
// range argument is the upload size in bytes: 0 gives method 1 without a payload, while 4096 gives
// method 3 with that many bytes.
void requestsOverMemoryLink(benchmark::State& state)
{
    const auto uploadSize = static_cast<size_t>(state.range(0));
    boost::asio::io_context io;
    auto connection = std::make_shared<velto::coaptest::MemoryConnection>(io);
    connection->keepSent = false;
    auto client = std::make_shared<velto::coap::CoapClient>(io, nullptr, connection);
    velto::coaptest::SmallResponder responder;
    // Set only now because the answer goes back through the client, which itself needs the
    // connection first. Client and responder are captured by reference and must be alive whenever
    // this runs.
    connection->peer = [&](const Bytes& datagram) {
        Bytes answer = responder.answer(datagram);
        if (!answer.empty()) {
            client->handlePacket(answer);
        }
    };
    const Bytes upload(uploadSize, 0x5A);

    for (auto _ : state) {
        bool done = false;
        auto request = client->createRequest(uploadSize == 0 ? 1 : 3, "bench/resource");
        if (uploadSize > 0) {
            request->setPayload(42, upload);
        }
        request->asyncExecute([&](const boost::system::error_code& ec, const velto::coap::CoapResponse& response) {
            // Set before the check, so that a failed request ends the wait loop too. A status of
            // 204 passes, since 204 / 100 is 2; 404 does not.
            done = true;
            if (ec || response.getStatusCode() / 100 != 2) {
                state.SkipWithError("request failed");
            }
        });
        while (!done) {
            // An io_context that ran out of work stays stopped and would return 0 at once, so it
            // is restarted before each handler.
            io.restart();
            // No handler left while the request is still open means that nothing can complete it
            // any more; without this exit the loop would spin forever.
            if (io.run_one() == 0) {
                state.SkipWithError("the client stalled");
                return;
            }
        }
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    state.counters["datagrams/request"] =
        benchmark::Counter(static_cast<double>(responder.requests) / static_cast<double>(state.iterations()));
    // Stops the client while the responder still exists; at the end of the scope the responder is
    // destroyed before the client.
    client->stop();
}

} // namespace

// 0: a GET answered piggybacked; 4096: a PUT uploaded in eight Block1 blocks.
BENCHMARK(requestsOverMemoryLink)->Arg(0)->Arg(4096);

BENCHMARK_MAIN();
