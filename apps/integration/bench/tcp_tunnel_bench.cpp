// TCP tunnel throughput on loopback, side by side with what a user could use
// instead: a direct TCP connection (the ceiling) and an ssh -L forward with
// aes128-gcm@openssh.com through a throwaway sshd that this program starts on
// a free port and stops again. Each run sends 64 MiB to a sink that answers
// once it has read everything; the ratios are printed at the end.

#include "tcp_tunnel_support.hpp"

#include <benchmark/benchmark.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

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
using velto::integration::waitListening;

constexpr size_t kTransfer = 64u << 20;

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

std::map<std::string, double> bytesPerSecond;

void run(benchmark::State& state, const std::string& name, uint16_t port)
{
    double total = 0;
    for (auto _ : state) {
        auto took = transfer(port);
        if (!took) {
            state.SkipWithError((name + " transfer failed").c_str());
            return;
        }
        state.SetIterationTime(*took);
        total += *took;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
    if (total > 0) {
        bytesPerSecond[name] = static_cast<double>(state.iterations() * kTransfer) / total;
    }
}

void BM_DirectTcp(benchmark::State& state)
{
    TcpServer server(&sink);
    run(state, "direct", server.port());
}
BENCHMARK(BM_DirectTcp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TcpTunnel(benchmark::State& state)
{
    TcpServer server(&sink);
    velto::integration::TunnelSetup setup;
    if (!setup.connected) {
        state.SkipWithError("client or device did not start");
        return;
    }
    velto::integration::DeviceTcpService service(setup.device.device, "sink", server.port());
    VeltoClientTcpTunnel* tunnel = setup.tunnel();
    if (setup.open(tunnel, "sink") != VELTO_CLIENT_EC_OK) {
        state.SkipWithError("tunnel did not open");
        return;
    }
    run(state, "tunnel", setup.port(tunnel));
}
BENCHMARK(BM_TcpTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- ssh -L ---------------------------------------------------------------

bool quiet(const std::string& command)
{
    return velto::testing::runCommand(command + " >/dev/null").status == 0;
}

// A throwaway sshd on 127.0.0.1 with fresh host and user keys in a temp
// folder, key login only, and an ssh -L forward through it.
struct SshForward {
    velto::testing::TempDir dir;
    std::unique_ptr<ChildProcess> sshd;
    std::unique_ptr<ChildProcess> ssh;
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
        uint16_t sshPort = freeTcpPort();
        std::ofstream config(dir.file("sshd_config"));
        config << "Port " << sshPort << "\nListenAddress 127.0.0.1\nHostKey " << dir.file("host_key")
               << "\nAuthorizedKeysFile " << dir.file("authorized_keys")
               << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes"
               << "\nPermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\nAllowTcpForwarding local"
               << "\nPidFile " << dir.file("sshd.pid") << "\nCiphers aes128-gcm@openssh.com\n";
        config.close();
        sshd = std::make_unique<ChildProcess>("exec " + sshdPath + " -D -e -f '" + dir.file("sshd_config") +
                                              "' 2>/dev/null");
        if (!waitListening(sshPort)) {
            why = "sshd did not start";
            return;
        }
        passwd* user = getpwuid(getuid());
        localPort = freeTcpPort();
        ssh = std::make_unique<ChildProcess>(
            "exec " + sshPath + " -N -q -i '" + dir.file("user_key") + "' -c aes128-gcm@openssh.com -p " +
            std::to_string(sshPort) +
            " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
            " -o ExitOnForwardFailure=yes -L 127.0.0.1:" +
            std::to_string(localPort) + ":127.0.0.1:" + std::to_string(targetPort) + " " +
            (user != nullptr ? user->pw_name : "root") + "@127.0.0.1 </dev/null 2>/dev/null");
        if (!waitListening(localPort)) {
            why = "ssh -L did not come up";
            localPort = 0;
        }
    }
    ~SshForward()
    {
        // The client first, then the server; the folder with the keys goes last.
        ssh.reset();
        sshd.reset();
    }
};

void BM_SshLocalForward(benchmark::State& state)
{
    TcpServer server(&sink);
    SshForward forward(server.port());
    if (forward.localPort == 0) {
        state.SkipWithError(forward.why.c_str());
        return;
    }
    run(state, "ssh", forward.localPort);
}
BENCHMARK(BM_SshLocalForward)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void printRatios()
{
    auto rate = [](const char* name) -> std::optional<double> {
        auto it = bytesPerSecond.find(name);
        return it != bytesPerSecond.end() ? std::optional<double>(it->second) : std::nullopt;
    };
    auto mib = [](double r) { return r / (1 << 20); };
    std::printf("\nTCP tunnel throughput, %zu MiB per transfer:\n", kTransfer >> 20);
    for (const char* name : {"direct", "tunnel", "ssh"}) {
        if (auto r = rate(name)) {
            std::printf("  %-7s %10.1f MiB/s\n", name, mib(*r));
        } else {
            std::printf("  %-7s    skipped\n", name);
        }
    }
    if (rate("tunnel") && rate("direct")) {
        std::printf("  tunnel / direct TCP: %.3f\n", *rate("tunnel") / *rate("direct"));
    }
    if (rate("tunnel") && rate("ssh")) {
        std::printf("  tunnel / ssh -L:     %.3f\n", *rate("tunnel") / *rate("ssh"));
    }
    if (rate("ssh") && rate("direct")) {
        std::printf("  ssh -L / direct TCP: %.3f\n", *rate("ssh") / *rate("direct"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
