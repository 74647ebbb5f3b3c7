// Throughput of a device on loopback: direct-candidate pings answered per
// second, and CoAP GETs per second over one client connection.
#include <test_support/device_fixture.h>
#include <test_support/dtls_test_client.h>

#include <benchmark/benchmark.h>

#include <poll.h>

namespace {

using velto_test::CoapResponder;
using velto_test::CoapTestClient;
using velto_test::DtlsTestClient;
using velto_test::TestDevice;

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
    for (auto _ : state) {
        CoapTestClient::Response r;
        if (coap.request(1, {"bench"}, {}, &r) && r.code == ((2 << 5) | 5)) {
            answered++;
        }
    }
    state.SetItemsProcessed(answered);
}
BENCHMARK(BM_CoapGetsOnOneConnection)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
