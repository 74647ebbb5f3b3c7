// TCP tunnel throughput on loopback, side by side with what a user could use
// instead, runs alternating, medians: a direct TCP connection (the ceiling),
// our client library's TCP tunnel to our device runtime, and an ssh -L
// forward with aes128-gcm@openssh.com through a throwaway sshd that this
// program starts on a free port and stops again. Each run sends kTransfer
// bytes to a sink that answers once it has read everything.
//
// The sides: the source here and the sink in a process of its own, both on
// the harness's CPU; our client library's threads, or ssh, on the client's
// CPU; the device (with the test-only service that joins each stream to a
// TCP connection to the sink) in a process of its own, or sshd and the
// children it forked, on the server's CPU. The test service passes every
// read through a device future and a wake-up of its thread; its own share of
// the device's CPU is printed apart.

#include "bench_device.hpp"
#include "tcp_tunnel_support.hpp"
#include "udp_tunnel_support.hpp"

#include <bench_costs.hpp>
#include <bench_cpus.hpp>
#include <bench_main.hpp>
#include <bench_processes.hpp>
#include <bench_side.hpp>
#include <bench_summary.hpp>
#include <bench_throughput.hpp>

#include <benchmark/benchmark.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velto::integration::ChildProcess;
using velto::integration::connectTo;
using velto::integration::freeTcpPort;
using velto::integration::TcpServer;
using velto_bench::Costs;
using velto_bench::CostCounter;

constexpr size_t kTransfer = 64u << 20;
constexpr int kRounds = 5;

velto_bench::Cpus cpus;

// The sink: reads to the end, then answers one byte.
void sink(int fd)
{
    char buffer[1 << 16];
    while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    velto::integration::sendAll(fd, "k", 1);
    shutdown(fd, SHUT_WR);
}

// One transfer through the port; its seconds, or nothing when it failed.
std::optional<double> transfer(uint16_t port)
{
    static const std::string chunk = velto::integration::pattern(1 << 20, 5);
    auto start = Clock::now();
    int fd = connectTo(port);
    if (fd < 0) {
        return std::nullopt;
    }
    bool sent = true;
    for (size_t done = 0; done < kTransfer && sent; done += chunk.size()) {
        sent = velto::integration::sendAll(fd, chunk.data(), chunk.size());
    }
    shutdown(fd, SHUT_WR);
    char answer = 0;
    bool answered = sent && recv(fd, &answer, 1, 0) == 1;
    close(fd);
    if (!answered) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

velto_bench::Throughput figures;
// The test service's share of the device's CPU, ms per MB, one per run.
std::vector<double> testServiceMsPerMb;

// Times one transfer and books what the client and server sides spent.
void measure(benchmark::State& state, const std::string& name, uint16_t port,
             const std::function<std::unique_ptr<CostCounter>()>& client,
             const std::function<std::unique_ptr<CostCounter>()>& server,
             const std::function<double()>& testService = nullptr)
{
    for (auto _ : state) {
        auto clientCounter = client ? client() : nullptr;
        auto serverCounter = server ? server() : nullptr;
        double serviceBefore = testService ? testService() : 0;
        auto took = transfer(port);
        if (!took) {
            figures.fail(name, "transfer failed");
            state.SkipWithError((name + " transfer failed").c_str());
            return;
        }
        velto_bench::ThroughputRun r;
        r.rate = static_cast<double>(kTransfer) / *took;
        r.mb = static_cast<double>(kTransfer) / 1e6;
        if (clientCounter) {
            r.client = clientCounter->read();
        }
        if (serverCounter) {
            r.server = serverCounter->read();
        }
        if (testService) {
            testServiceMsPerMb.push_back((testService() - serviceBefore) * 1000 / r.mb);
        }
        figures.add(name, r);
        state.SetIterationTime(*took);
        state.SetBytesProcessed(static_cast<int64_t>(kTransfer));
    }
}

// ---- the sink and our device, each in its own process ----------------------------

std::unique_ptr<velto_bench::SideProcess> sinkSide;
std::unique_ptr<velto_bench::SideProcess> deviceSide;

// The device's side: the authorization responder and the test service to
// the sink; its report is the CPU time of the service's finished joins,
// asked for once the last join has ended.
struct DeviceServices {
    std::unique_ptr<velto::integration::AuthorizationResponder> authorization;
    std::unique_ptr<velto::integration::DeviceTcpService> service;
};
std::shared_ptr<DeviceServices> deviceServices;

double finishedJoinsCpu()
{
    for (int i = 0; i < 200 && deviceServices->service->active() > 0; i++) {
        usleep(5000);
    }
    return deviceServices->service->finishedJoinsCpuSeconds();
}

// ---- our client ---------------------------------------------------------------

bool clientLibraryThread(pid_t, const velto_bench::ThreadInfo& t)
{
    return t.name.rfind("velto_client", 0) == 0;
}

struct TunnelClient {
    VeltoClient* client = velto_client_new();
    VeltoClientConnection* connection = nullptr;
    VeltoClientTcpTunnel* tunnel = nullptr;
    VeltoClientFuture* future = nullptr;
    uint16_t port = 0;
    std::string why;

    explicit TunnelClient(uint16_t devicePort)
    {
        future = velto_client_future_new(client);
        if (velto::integration::connectDirect(client, devicePort, future, &connection) != VELTO_CLIENT_EC_OK) {
            why = "the client did not connect";
            return;
        }
        tunnel = velto_client_tcp_tunnel_new(connection);
        velto_client_tcp_tunnel_open(tunnel, future, "sink", 0);
        if (velto_client_future_timed_wait(future, 10000) != VELTO_CLIENT_EC_OK ||
            velto_client_tcp_tunnel_get_local_port(tunnel, &port) != VELTO_CLIENT_EC_OK) {
            why = "the tunnel did not open";
            port = 0;
        }
    }
    ~TunnelClient()
    {
        if (tunnel != nullptr) {
            velto_client_tcp_tunnel_free(tunnel);
        }
        velto_client_connection_free(connection);
        velto_client_future_free(future);
        velto_client_stop(client);
        velto_client_free(client);
    }
};

std::unique_ptr<TunnelClient> tunnelClient;

void BM_DirectTcp(benchmark::State& state)
{
    measure(state, "direct", sinkSide->port(), nullptr, nullptr);
}

void BM_TcpTunnel(benchmark::State& state)
{
    if (!deviceSide->ready() || tunnelClient->port == 0) {
        figures.fail("tunnel", deviceSide->ready() ? tunnelClient->why : "the device did not start");
        state.SkipWithError(figures.failure("tunnel").c_str());
        return;
    }
    measure(
        state, "tunnel", tunnelClient->port,
        [] { return std::make_unique<CostCounter>(getpid(), clientLibraryThread); },
        [] { return std::make_unique<CostCounter>(deviceSide->pid()); }, [] { return deviceSide->report(); });
}

// ---- ssh -L ---------------------------------------------------------------

bool quiet(const std::string& command)
{
    return velto::testing::runCommand(command + " >/dev/null").status == 0;
}

// A throwaway sshd on 127.0.0.1 with fresh host and user keys in a temp
// folder, key login only, and an ssh -L forward through it; sshd on the
// server's CPU, ssh on the client's.
struct SshForward {
    velto::testing::TempDir dir;
    std::unique_ptr<ChildProcess> sshd;
    std::unique_ptr<ChildProcess> ssh;
    pid_t sshdPid = -1;
    pid_t sshPid = -1;
    uint16_t localPort = 0;
    std::string why;

    explicit SshForward(uint16_t targetPort)
    {
        const std::string sshdPath = "/usr/sbin/sshd";
        const std::string sshPath = "/usr/bin/ssh";
        if (access(sshdPath.c_str(), X_OK) != 0 || access(sshPath.c_str(), X_OK) != 0) {
            why = "openssh-server or openssh-client not installed";
            return;
        }
        if (!quiet("ssh-keygen -q -t ed25519 -N '' -f '" + dir.file("host_key") + "'") ||
            !quiet("ssh-keygen -q -t ed25519 -N '' -f '" + dir.file("user_key") + "'")) {
            why = "ssh-keygen failed";
            return;
        }
        std::filesystem::copy_file(dir.file("user_key.pub"), dir.file("authorized_keys"));
        chmod(dir.file("authorized_keys").c_str(), 0600);
        // sshd wants its privilege separation folder.
        std::filesystem::create_directories("/run/sshd");
        // Neither program tells a port it was given as 0, so ports are chosen
        // here; one that another program took meanwhile makes the program end
        // without listening, and a new one is tried, a bounded number of times.
        uint16_t sshPort = 0;
        for (int attempt = 0; attempt < 5 && sshPort == 0; attempt++) {
            const uint16_t candidate = freeTcpPort();
            std::ofstream config(dir.file("sshd_config"));
            config << "Port " << candidate << "\nListenAddress 127.0.0.1\nHostKey " << dir.file("host_key")
                   << "\nAuthorizedKeysFile " << dir.file("authorized_keys")
                   << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes"
                   << "\nPermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\nAllowTcpForwarding local"
                   << "\nPidFile " << dir.file("sshd.pid") << "\nCiphers aes128-gcm@openssh.com\n";
            config.close();
            // It says so once it listens, after its bind.
            sshd = std::make_unique<ChildProcess>(
                "exec " +
                    velto_bench::pinnedShell(cpus.server, sshdPath + " -D -e -f '" + dir.file("sshd_config") + "'"),
                dir.file("sshd.log"));
            if (sshd->portAfter("Server listening on 127.0.0.1 port ") == candidate) {
                sshPort = candidate;
            }
        }
        if (sshPort == 0) {
            why = "sshd did not start";
            return;
        }
        passwd* user = getpwuid(getuid());
        for (int attempt = 0; attempt < 5 && localPort == 0; attempt++) {
            const uint16_t candidate = freeTcpPort();
            // ExitOnForwardFailure ends it when its port is taken; its log
            // (one a try: it appends) says it has entered its session once
            // the forward listens.
            const std::string log = dir.file("ssh" + std::to_string(attempt) + ".log");
            ssh = std::make_unique<ChildProcess>(
                "exec " +
                velto_bench::pinnedShell(
                    cpus.client,
                    sshPath + " -N -v -E '" + log + "' -i '" + dir.file("user_key") +
                        "' -c aes128-gcm@openssh.com -p " + std::to_string(sshPort) +
                        " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                        " -o ExitOnForwardFailure=yes -L 127.0.0.1:" +
                        std::to_string(candidate) + ":127.0.0.1:" + std::to_string(targetPort) + " " +
                        (user != nullptr ? user->pw_name : "root") + "@127.0.0.1") +
                " </dev/null 2>/dev/null");
            if (velto_bench::waitForText(log, "Entering interactive session", std::chrono::seconds(10)) &&
                !ssh->waitExit(std::chrono::milliseconds(0)) &&
                !velto_bench::waitForText(log, "Could not request", std::chrono::milliseconds(0))) {
                localPort = candidate;
            }
        }
        if (localPort == 0) {
            why = "ssh -L did not come up";
            return;
        }
        // The shell and taskset exec the programs in place: the children's pids are theirs.
        sshdPid = sshd->pid();
        sshPid = ssh->pid();
    }
    ~SshForward()
    {
        // The client first, then the server; the folder with the keys goes last.
        ssh.reset();
        sshd.reset();
    }
};

std::unique_ptr<SshForward> sshForward;

void BM_SshLocalForward(benchmark::State& state)
{
    if (sshForward->localPort == 0) {
        figures.fail("ssh", sshForward->why);
        state.SkipWithError(sshForward->why.c_str());
        return;
    }
    measure(
        state, "ssh", sshForward->localPort, [] { return std::make_unique<CostCounter>(sshForward->sshPid); },
        // The connection's work happens in the children sshd forked for it.
        [] { return std::make_unique<CostCounter>(velto_bench::processTree(sshForward->sshdPid)); });
}

// ---- the summary ------------------------------------------------------------

void printSummary()
{
    using velto_bench::Half;
    std::printf("\nTCP tunnel throughput, %zu MiB per transfer, medians of %d alternating runs; %s.\n",
                kTransfer >> 20, kRounds, cpus.describe().c_str());
    velto_bench::Throughput::printMethod();
    std::printf("What each side does:\n");
    std::printf("  direct: plain TCP from the source to the sink\n");
    std::printf("  tunnel: TCP into our client library's tunnel, one stream over our DTLS connection (AES-128-CCM, "
                "certificates both ways), out of the device to the sink; client library + device runtime with the "
                "test-only service that joins the stream to TCP\n");
    std::printf("  ssh:    ssh -L, aes128-gcm@openssh.com, ed25519 keys both ways (host key, user key); ssh + sshd\n");
    const double MiB = 1 << 20;
    figures.printLine("direct", MiB, "MiB/s", nullptr, nullptr);
    figures.printLine("tunnel", MiB, "MiB/s", "client", "device");
    figures.printLine("ssh", MiB, "MiB/s", "ssh", "sshd");
    if (figures.has("tunnel")) {
        double service = velto_bench::median(testServiceMsPerMb);
        double device = figures.cpuMsPerMb("tunnel", Half::server);
        std::printf("  of the device's CPU, the test service's threads took %.2f ms/MB (%.0f %%), the runtime %.2f "
                    "ms/MB\n",
                    service, device > 0 ? 100 * service / device : 0, device - service);
    }
    if (figures.has("tunnel") && figures.has("direct")) {
        std::printf("  tunnel / direct TCP: %.3f\n", figures.rate("tunnel") / figures.rate("direct"));
    }
    figures.ratio("TCP tunnel, vs ssh -L aes128-gcm", "tunnel", "ssh", MiB, "MiB/s", velto_bench::atLeast(0.4));
    // The rounds ran alternating: each of ours against the reference's of its round.
    std::vector<double> ours = figures.rates("tunnel");
    std::vector<double> reference = figures.rates("ssh");
    if (!ours.empty() && ours.size() == reference.size()) {
        double worst = ours[0] / reference[0];
        for (size_t i = 1; i < ours.size(); i++) {
            worst = std::min(worst, ours[i] / reference[i]);
        }
        const velto_bench::Target target = velto_bench::atLeast(0.4);
        std::printf("  worst round, tunnel/ssh: %.3f (target %s)\n", worst, target.text().c_str());
        velto_bench::summaryRow("TCP tunnel, vs ssh -L aes128-gcm, worst round", velto_bench::format("%.3f", worst),
                                "-", NAN, target.text(), target.met(worst));
    }
    if (figures.has("ssh") && figures.has("direct")) {
        std::printf("  ssh -L / direct TCP: %.3f\n", figures.rate("ssh") / figures.rate("direct"));
    }
    figures.summaryCosts("TCP tunnel", "tunnel", "ssh",
                         {{"client", Half::client, Half::client, "ssh", velto_bench::atMost(300), velto_bench::atMost(2.5)},
                          {"device", Half::server, Half::server, "sshd", velto_bench::atMost(300),
                           velto_bench::atMost(5)}});
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpus = velto_bench::chooseCpus();
    // The sink and the device are forked before this process starts a thread.
    sinkSide = std::make_unique<velto_bench::SideProcess>(cpus.harness, [](auto answer, auto wait) {
        TcpServer server(&sink);
        answer(server.port());
        wait();
    });
    const uint16_t sinkPort = sinkSide->port();
    deviceSide = std::make_unique<velto_bench::SideProcess>(cpus.server, [sinkPort](auto answer, auto wait) {
        velto_bench::serveLoopbackDevice(
            answer, [&] { wait(finishedJoinsCpu); }, velto_bench::startThen([sinkPort](velto::integration::LoopbackDevice& device) {
                deviceServices = std::make_shared<DeviceServices>();
                deviceServices->authorization = std::make_unique<velto::integration::AuthorizationResponder>(
                    device.device, velto::integration::AuthorizationResponder::ALLOW);
                deviceServices->service =
                    std::make_unique<velto::integration::DeviceTcpService>(device.device, "sink", sinkPort);
                return deviceServices;
            }));
    });
    // The client library's threads start on the client's CPU; the source
    // then runs on the harness's.
    velto_bench::pinThisThread(cpus.client);
    tunnelClient = std::make_unique<TunnelClient>(deviceSide->ready() ? deviceSide->port() : 0);
    velto_bench::pinThisThread(cpus.harness);
    sshForward = std::make_unique<SshForward>(sinkPort);
    velto_bench::syscallCounting();
    velto_bench::registerAlternating(
        kRounds, {{"direct_tcp", BM_DirectTcp}, {"tcp_tunnel", BM_TcpTunnel}, {"ssh_local_forward", BM_SshLocalForward}});
    return velto_bench::runThenSummarise(argc, argv, [] {
        printSummary();
        sshForward.reset();
        tunnelClient.reset();
        deviceSide.reset();
        sinkSide.reset();
    });
}
