// UDP tunnel echoes per second against socat forwarding to the same echo
// server, on loopback, in one run: 1200-byte datagrams from one local socket,
// a window of datagrams in flight, and a window that a quiet spell empties so
// that lost datagrams cost a pause but never stall the count. Both rates and
// their ratio are printed; nothing passes or fails.

#include "bench_main.hpp"
#include "bench_processes.hpp"
#include "integration_support.hpp"
#include "udp_tunnel_support.hpp"

#include <velto_client.h>
#include <velto_device.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDatagramSize = 1200;
constexpr int kWindow = 32;
constexpr int kQuietMs = 100;
constexpr auto kMeasureTime = std::chrono::seconds(3);

struct EchoRun {
    int64_t sent = 0;
    int64_t received = 0;
    int64_t lost = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? (double)received / seconds : 0; }
};

// True once a datagram sent to the port comes back, within about two seconds.
bool answers(uint16_t port)
{
    int fd = velto_test::loopbackUdpSocket(port);
    char probe[8] = "probe";
    bool back = false;
    for (int attempt = 0; attempt < 40 && !back; attempt++) {
        send(fd, probe, sizeof(probe), 0);
        pollfd p{fd, POLLIN, 0};
        back = poll(&p, 1, 50) > 0 && recv(fd, probe, sizeof(probe), 0) > 0;
        if (!back) {
            // A refusal (nothing bound yet) ends the poll at once.
            usleep(50000);
        }
    }
    close(fd);
    return back;
}

EchoRun echoFor(uint16_t port, Clock::duration window)
{
    int fd = velto_test::loopbackUdpSocket(port);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::vector<uint8_t> datagram(kDatagramSize, 0x5a);
    std::vector<uint8_t> buffer(65536);
    EchoRun r;
    int outstanding = 0;
    auto start = Clock::now();
    auto end = start + window;
    while (Clock::now() < end) {
        while (outstanding < kWindow) {
            if (send(fd, datagram.data(), datagram.size(), 0) != (ssize_t)datagram.size()) {
                break;
            }
            outstanding++;
            r.sent++;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kQuietMs) <= 0) {
            // A quiet spell: whatever is in flight is taken as lost.
            r.lost += outstanding;
            outstanding = 0;
            continue;
        }
        while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
            r.received++;
            outstanding = outstanding > 0 ? outstanding - 1 : 0;
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return r;
}

void report(benchmark::State& state, const EchoRun& r)
{
    state.SetIterationTime(r.seconds);
    state.SetItemsProcessed(r.received);
    state.counters["datagrams_per_s"] = r.rate();
    state.counters["lost"] = (double)r.lost;
}

std::unique_ptr<velto::integration::UdpEchoServer> echoServer;

velto::integration::UdpEchoServer& echo()
{
    if (!echoServer) {
        echoServer = std::make_unique<velto::integration::UdpEchoServer>();
    }
    return *echoServer;
}

EchoRun tunnelRun, socatRun;

// Our side: a device with the echo service, and a client's tunnel to it.
struct TunnelPair {
    velto::integration::LoopbackDevice device;
    std::unique_ptr<velto::integration::Authorizer> authorizer;
    VeltoClient* client = nullptr;
    VeltoClientConnection* connection = nullptr;
    VeltoClientUdpTunnel* tunnel = nullptr;
    VeltoClientFuture* future = nullptr;
    uint16_t port = 0;
    std::string why;

    TunnelPair()
    {
        if (device.device == nullptr || velto::integration::addEchoServices(device.device, echo().port) !=
                                            VELTO_DEVICE_OK) {
            why = "the device did not take the service";
            return;
        }
        authorizer = std::make_unique<velto::integration::Authorizer>(device.device, "");
        if (device.start() != VELTO_DEVICE_OK) {
            why = "the device did not start";
            return;
        }
        client = velto_client_new();
        future = velto_client_future_new(client);
        if (velto::integration::connectDirect(client, device.localPort, future, &connection) != VELTO_CLIENT_EC_OK) {
            why = "the client did not connect";
            return;
        }
        tunnel = velto_client_udp_tunnel_new(connection);
        velto_client_udp_tunnel_open(tunnel, future, "echo", 0);
        if (velto_client_future_timed_wait(future, 10000) != VELTO_CLIENT_EC_OK ||
            velto_client_udp_tunnel_get_local_port(tunnel, &port) != VELTO_CLIENT_EC_OK) {
            why = "the tunnel did not open";
            port = 0;
        }
    }
    ~TunnelPair()
    {
        if (client == nullptr) {
            return;
        }
        if (tunnel != nullptr) {
            velto_client_udp_tunnel_stop(tunnel);
            velto_client_udp_tunnel_free(tunnel);
        }
        velto_client_future_free(future);
        velto_client_connection_free(connection);
        velto_client_stop(client);
        velto_client_free(client);
    }
};

void BM_UdpTunnelEcho(benchmark::State& state)
{
    TunnelPair pair;
    if (pair.port == 0 || !answers(pair.port)) {
        state.SkipWithError(pair.why.empty() ? "the tunnel does not answer" : pair.why.c_str());
        return;
    }
    for (auto _ : state) {
        tunnelRun = echoFor(pair.port, kMeasureTime);
        report(state, tunnelRun);
    }
}
BENCHMARK(BM_UdpTunnelEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// socat forwarding each local sender to the same echo server, in a process
// group of its own so that its forked children stop with it.
struct SocatForwarder {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string why;

    SocatForwarder()
    {
        if (!velto_bench::have("socat")) {
            why = "socat is not installed";
            return;
        }
        port = velto_test::freeUdpPort();
        pid = velto_bench::spawn({"socat", "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                  "UDP4:127.0.0.1:" + std::to_string(echo().port)},
                                 true);
        if (pid <= 0 || !answers(port)) {
            why = "socat does not forward";
            port = 0;
        }
    }
    ~SocatForwarder()
    {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            // The forked children of the group.
            while (waitpid(-pid, nullptr, WNOHANG) > 0) {
            }
        }
    }
};

void BM_SocatUdpForwardingEcho(benchmark::State& state)
{
    SocatForwarder socat;
    if (socat.port == 0) {
        state.SkipWithError(socat.why.c_str());
        return;
    }
    for (auto _ : state) {
        socatRun = echoFor(socat.port, kMeasureTime);
        report(state, socatRun);
    }
}
BENCHMARK(BM_SocatUdpForwardingEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return velto_bench::runThenSummarise(argc, argv, [] {
        if (tunnelRun.received > 0 && socatRun.received > 0) {
            std::printf("UDP tunnel echo: %.0f datagrams/s, socat forwarding: %.0f datagrams/s, ratio %.2f\n",
                        tunnelRun.rate(), socatRun.rate(), tunnelRun.rate() / socatRun.rate());
        }
        echoServer.reset();
    });
}
