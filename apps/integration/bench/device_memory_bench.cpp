// Device memory per idle connection: a device in a process of its own, its
// resident set read before and after 1, 10 and 100 client connections have
// reached CONNECTED and settled. Each count gets a fresh device, so the 1
// figure carries what the first connection sets up once.

#include "bench_main.hpp"
#include "bench_processes.hpp"
#include "bench_summary.hpp"
#include "udp_tunnel_support.hpp"

#include <velto_client.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kSettle = std::chrono::milliseconds(500);

struct DeviceProcess {
    pid_t pid = -1;
    uint16_t port = 0;

    DeviceProcess()
    {
        port = velto_test::freeUdpPort();
        pid = velto_bench::spawn({IDLE_DEVICE_PATH, std::to_string(port)});
    }
    ~DeviceProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::map<int, double> perConnection;

void BM_DeviceMemoryPerIdleConnection(benchmark::State& state)
{
    const int count = (int)state.range(0);
    for (auto _ : state) {
        DeviceProcess device;
        VeltoClient* client = velto_client_new();
        VeltoClientFuture* future = velto_client_future_new(client);
        std::vector<VeltoClientConnection*> connections;
        // The first connect may come before the device has bound its port.
        bool up = false;
        int64_t before = 0;
        for (int attempt = 0; attempt < 20 && !up && device.pid > 0; attempt++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            before = velto_bench::residentKiB(device.pid);
            VeltoClientConnection* probe = nullptr;
            up = velto::integration::connectDirect(client, device.port, future, &probe) == VELTO_CLIENT_EC_OK;
            if (up) {
                connections.push_back(probe);
            } else {
                velto_client_connection_free(probe);
            }
        }
        while (up && (int)connections.size() < count) {
            VeltoClientConnection* c = nullptr;
            up = velto::integration::connectDirect(client, device.port, future, &c) == VELTO_CLIENT_EC_OK;
            connections.push_back(c);
        }
        std::this_thread::sleep_for(kSettle);
        int64_t after = velto_bench::residentKiB(device.pid);
        if (!up || before == 0 || after == 0) {
            state.SkipWithError("the device did not take every connection");
        } else {
            double kib = (double)(after - before) / count;
            state.counters["rss_before_KiB"] = (double)before;
            state.counters["rss_after_KiB"] = (double)after;
            state.counters["KiB_per_connection"] = kib;
            perConnection[count] = kib;
        }
        for (VeltoClientConnection* c : connections) {
            velto_client_connection_free(c);
        }
        velto_client_future_free(future);
        velto_client_stop(client);
        velto_client_free(client);
    }
}
BENCHMARK(BM_DeviceMemoryPerIdleConnection)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return velto_bench::runThenSummarise(argc, argv, [] {
        const velto_bench::Target target = velto_bench::atMost(40);
        for (const auto& [count, kib] : perConnection) {
            std::printf("Device memory per idle connection at %d: %.1f KiB (target %s)\n", count, kib,
                        target.text(" KiB").c_str());
            velto_bench::summaryRow("device memory per idle connection, " + std::to_string(count) + " connected",
                                    velto_bench::format("%.1f KiB", kib), "-", NAN, target.text(" KiB"),
                                    target.met(kib));
        }
    });
}
