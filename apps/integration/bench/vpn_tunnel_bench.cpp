// A VPN through our UDP tunnel against the same VPN straight over the LAN,
// runs alternating, every round printed, medians: TCP inside the VPN
// (iperf3), and UDP at 20 Mbit/s inside it with the loss iperf3 counts.
//
// The LAN: two network namespaces joined by a veth pair, the device's end on
// 198.51.100.1 and the client's on 198.51.100.2. In the device's namespace
// tunnel_device offers the service "vpn", an OpenVPN server on its loopback;
// in the client's, tunnel_client opens a UDP tunnel to it and an OpenVPN
// client connects to the tunnel's local port. The reference: a second OpenVPN
// server in the device's namespace on the veth address, and a second client
// that reaches it straight over the veth. Both VPNs are TLS mode with P-256
// certificates made for the run and the AES-256-GCM data channel, and stay up
// for the whole run, each with addresses of its own inside (203.0.113.1 and .2
// through the tunnel, .5 and .6 direct); each has an iperf3 server.
//
// The sides: the client's programs (tunnel_client, both OpenVPN clients) on
// the client's CPU, the device's (tunnel_device, both OpenVPN servers) on the
// server's, iperf3's client and servers on the harness's, all with taskset.
// What is timed is iperf3's own measure of its data, after its control
// connection has set up the test; TCP leaves out its first second. Beside
// each round: the datagrams that the kernel dropped at a full receive buffer
// of a program that stays up (OpenVPN, ours), by program (ss); iperf3's own
// sockets go with their test, and the loss iperf3 counts includes theirs.
//
// Every round also shows how busy each side was over its iperf3 run: the
// share of the run that each program of the VPN ran, and the share its
// whole CPU was busy with everything (softirq included), so that a round
// bound by a saturated processor shows as such (bench_load.hpp); and each
// program's CPU time per MB of TCP data. With VELTO_BENCH_PROFILE=1 and perf
// on the machine, the device side's programs are also sampled over the TCP
// rounds, which tells the share of their CPU in their crypto library and so
// their CPU per MB outside it (bench_profile.hpp).

#include <bench_cpus.hpp>
#include <bench_load.hpp>
#include <bench_main.hpp>
#include <bench_processes.hpp>
#include <bench_profile.hpp>
#include <bench_summary.hpp>
#include <bench_throughput.hpp>

#include <common/file_ops.h>
#include <common/iam_files.h>
#include <testing/child_process.h>
#include <testing/velto_test_tools.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr int kTcpSeconds = 3;  // of which the first is left out
constexpr int kUdpSeconds = 3;
constexpr const char* kUdpRate = "20M";
constexpr const char* kUdpLength = "1200";
constexpr const char* kDeviceAddress = "198.51.100.1";
// Fixed ports: the namespaces are this program's own.
constexpr const char* kTunnelPort = "4194";
constexpr uint16_t kVpnPort = 1194;
constexpr uint16_t kDirectVpnPort = 1195;
// Debian's, for which the test packages install python3-cryptography.
constexpr const char* kPython = "/usr/bin/python3";

using velto_bench::runList;

velto_bench::Cpus cpus;

// One of the two VPNs: where its client connects, its server's address
// inside and that server's iperf3 port.
struct Vpn {
    const char* name;
    const char* serverInside;
    const char* clientInside;
    const char* iperfPort;
};
const Vpn kThroughTunnel{"tunnel", "203.0.113.1", "203.0.113.2", "5201"};
const Vpn kDirect{"direct", "203.0.113.5", "203.0.113.6", "5202"};

// A processor busy at least this share of a round was what bound it.
constexpr double kSaturated = 0.95;

enum class Side { client, device, harness };

const char* sideName(Side side)
{
    return side == Side::client ? "client side" : side == Side::device ? "device side" : "harness";
}

int cpuOf(Side side)
{
    return side == Side::client ? cpus.client : side == Side::device ? cpus.server : cpus.harness;
}

// A program of the lab that stays up, with the VPN it carries and the side
// whose CPU it runs on.
struct Program {
    std::string name;
    pid_t pid;
    const Vpn* vpn;
    Side side;
};

std::vector<std::string> inNamespace(const std::string& ns, int cpu, std::vector<std::string> argv)
{
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    for (auto& a : velto_bench::pinnedCommand(cpu, std::move(argv))) {
        full.push_back(std::move(a));
    }
    return full;
}

bool writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// Everything the runs need, set up once; why is empty when it is ready.
class Lab {
public:
    Lab()
    {
        for (const char* program : {"ip", "taskset", "openvpn", "iperf3", kPython}) {
            if (!velto_bench::have(program)) {
                why = std::string(program) + " is not installed";
                return;
            }
        }
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
            why = "needs root and /dev/net/tun";
            return;
        }
        char folder[] = "/tmp/vpn_tunnel_bench_XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            why = "no temporary folder";
            return;
        }
        dir_ = folder;
        const std::string tag = std::to_string(getpid());
        deviceNs_ = "vpnbench" + tag + "d";
        clientNs_ = "vpnbench" + tag + "c";
        namespaces_ = std::make_unique<velto_test::NetworkNamespaces>(
            std::vector<std::string>{deviceNs_, clientNs_},
            std::vector<std::string>{
                "ip -n " + deviceNs_ + " link set lo up", "ip -n " + clientNs_ + " link set lo up",
                "ip -n " + deviceNs_ + " link add vpnb0 type veth peer name vpnb1 netns " + clientNs_,
                "ip -n " + deviceNs_ + " addr add 198.51.100.1/24 dev vpnb0",
                "ip -n " + clientNs_ + " addr add 198.51.100.2/24 dev vpnb1",
                "ip -n " + deviceNs_ + " link set vpnb0 up", "ip -n " + clientNs_ + " link set vpnb1 up"});
        if (!namespaces_->ok()) {
            why = namespaces_->error();
            return;
        }
        why = setUp();
    }
    ~Lab()
    {
        // Clients before servers, then the namespaces and the files.
        programs_.clear();
        namespaces_.reset();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // What the kernel dropped so far at the receive buffers of the UDP sockets
    // of both namespaces, by program.
    std::map<std::string, int64_t> receiveBufferDrops() const
    {
        std::map<std::string, int64_t> drops;
        for (const std::string& ns : {deviceNs_, clientNs_}) {
            auto out = velto_bench::runForOutput({"ip", "netns", "exec", ns, "ss", "-Huanmp"}, 10s);
            if (!out) {
                continue;
            }
            // A socket's line names its program, users:(("openvpn",pid=...),
            // and the next one holds its counters, skmem:(...,d<drops>).
            std::string program;
            std::istringstream lines(*out);
            std::string line;
            while (std::getline(lines, line)) {
                size_t users = line.find("users:((\"");
                if (users != std::string::npos) {
                    size_t start = users + 9;
                    program = line.substr(start, line.find('"', start) - start);
                }
                size_t counters = line.find("skmem:(");
                size_t d = line.rfind(",d");
                if (counters != std::string::npos && d != std::string::npos && d > counters) {
                    drops[program.empty() ? "?" : program] += std::atoll(line.c_str() + d + 2);
                }
            }
        }
        return drops;
    }

    // The programs that stay up, in the order they started.
    const std::vector<Program>& programs() const { return watched_; }
    std::string directory() const { return dir_; }

    // iperf3 through one VPN; its JSON report, or nothing.
    std::optional<nlohmann::json> iperf(const Vpn& vpn, bool udp) const
    {
        std::vector<std::string> argv = {"iperf3", "--client", vpn.serverInside, "--port", vpn.iperfPort, "--json",
                                         "--connect-timeout", "5000"};
        int seconds = udp ? kUdpSeconds : kTcpSeconds;
        if (udp) {
            argv.insert(argv.end(), {"--udp", "--bitrate", kUdpRate, "--length", kUdpLength});
        } else {
            argv.insert(argv.end(), {"--omit", "1"});
            seconds -= 1;
        }
        argv.insert(argv.end(), {"--time", std::to_string(seconds)});
        auto out = velto_bench::runForOutput(inNamespace(clientNs_, cpus.harness, argv), 60s);
        if (!out) {
            return std::nullopt;
        }
        auto report = nlohmann::json::parse(*out, nullptr, false);
        if (report.is_discarded() || !report.contains("end")) {
            return std::nullopt;
        }
        return report;
    }

    std::string why;

private:
    // ip netns exec and taskset each run the program in their own place, so
    // the child's pid is the program's.
    velto_test::ChildProcess& start(const std::string& name, const Vpn& vpn, Side side, const std::string& ns,
                                    const std::vector<std::string>& argv)
    {
        velto_test::ChildOptions options;
        options.outputFile = log(name);
        options.stopSignal = SIGTERM;
        programs_.push_back(std::make_unique<velto_test::ChildProcess>(inNamespace(ns, cpuOf(side), argv), options));
        watched_.push_back(Program{name, programs_.back()->pid(), &vpn, side});
        return *programs_.back();
    }
    std::string log(const std::string& name) const { return dir_ + "/" + name + ".log"; }

    std::string setUp()
    {
        const std::string device = dir_ + "/device";
        const std::string client = dir_ + "/client";
        const std::string pki = dir_ + "/pki";
        std::filesystem::create_directories(pki);
        if (!writeText(device + "/config/device.json",
                       R"({"ProductId":"pr-vpnbench","DeviceId":"de-vpnbench","Server":"127.0.0.1"})") ||
            !writeText(device + "/config/tunnel_device_services.json",
                       R"([{"Id":"vpn","Type":"vpn","Host":"127.0.0.1","Port":)" + std::to_string(kVpnPort) + "}]") ||
            !writeText(client + "/config/tcp_tunnel_client_config.json", R"({"ServerUrl":"https://127.0.0.1:1"})")) {
            return "cannot write the homes in " + dir_;
        }
        // A device on which the first client pairs as an administrator by
        // Local Open Pairing.
        std::filesystem::create_directories(device + "/state");
        file_ops ops;
        file_ops_init_posix(&ops);
        vm_iam_state* state = vm_iam_state_new();
        vm_iam_state_set_friendly_name(state, "vpn bench");
        vm_iam_state_set_local_open_pairing(state, true);
        vm_iam_state_set_open_pairing_role(state, "Administrator");
        bool written = iam_config_create_default(&ops, (device + "/config/tunnel_device_iam_config.json").c_str()) &&
                       udp_tunnel_state_write(&ops, (device + "/state/tunnel_device_iam_state.json").c_str(), state);
        vm_iam_state_free(state);
        if (!written) {
            return "cannot write the device's IAM files";
        }
        if (velto_bench::run({kPython, VPN_PKI_PATH, pki}) != 0) {
            return "cannot make the VPN's certificates (python3-cryptography)";
        }

        start("tunnel_device", kThroughTunnel, Side::device, deviceNs_, {TUNNEL_DEVICE_PATH, "-H", device});
        bool paired = false;
        for (int attempt = 0; attempt < 20 && !paired; attempt++) {
            velto_test::ChildOptions options;
            options.pipeInput = true;
            options.outputFile = log("pairing");
            velto_test::ChildProcess pairing(
                {"ip", "netns", "exec", clientNs_, TUNNEL_CLIENT_PATH, "-H", client, "--pair-direct", kDeviceAddress},
                options);
            pairing.writeInput("bench\n");
            pairing.closeInput();
            auto status = pairing.waitExit(30s);
            paired = status && *status == 0;
            if (!paired) {
                std::this_thread::sleep_for(500ms);
            }
        }
        if (!paired) {
            return "tunnel_client did not pair with tunnel_device (see " + log("pairing") + ")";
        }
        start("tunnel_client", kThroughTunnel, Side::client, clientNs_,
              {TUNNEL_CLIENT_PATH, "-H", client, "--experimental-udp", "--service", std::string("vpn:") + kTunnelPort});
        if (!velto_bench::waitForText(log("tunnel_client"), "UDP Tunnel opened", 30s)) {
            return "the UDP tunnel did not open";
        }

        const std::vector<std::string> common = {"openvpn", "--dev-type", "tun", "--proto", "udp4", "--ca",
                                                 pki + "/ca.pem", "--script-security", "0", "--verb", "3"};
        auto server = [&](const Vpn& vpn, const char* dev, const std::string& address, uint16_t port) {
            std::vector<std::string> argv = common;
            argv.insert(argv.end(), {"--dev", dev, "--tls-server", "--dh", "none", "--cert", pki + "/server.pem",
                                     "--key", pki + "/server.key", "--remote-cert-tls", "client", "--local", address,
                                     "--lport", std::to_string(port), "--ifconfig", vpn.serverInside,
                                     vpn.clientInside});
            start(std::string("openvpn_server_") + vpn.name, vpn, Side::device, deviceNs_, argv);
        };
        auto vpnClient = [&](const Vpn& vpn, const char* dev, const std::string& address, const std::string& port) {
            std::vector<std::string> argv = common;
            argv.insert(argv.end(), {"--dev", dev, "--tls-client", "--cert", pki + "/client.pem", "--key",
                                     pki + "/client.key", "--remote-cert-tls", "server", "--remote", address, port,
                                     "--nobind", "--ifconfig", vpn.clientInside, vpn.serverInside});
            start(std::string("openvpn_client_") + vpn.name, vpn, Side::client, clientNs_, argv);
        };
        server(kThroughTunnel, "vpnbt0", "127.0.0.1", kVpnPort);
        server(kDirect, "vpnbd0", kDeviceAddress, kDirectVpnPort);
        for (const Vpn* vpn : {&kThroughTunnel, &kDirect}) {
            if (!velto_bench::waitForText(log(std::string("openvpn_server_") + vpn->name), "link local (bound)", 20s)) {
                return std::string("the OpenVPN server (") + vpn->name + ") did not start";
            }
        }
        vpnClient(kThroughTunnel, "vpnbt0", "127.0.0.1", kTunnelPort);
        vpnClient(kDirect, "vpnbd0", kDeviceAddress, std::to_string(kDirectVpnPort));
        for (const Vpn* vpn : {&kThroughTunnel, &kDirect}) {
            const std::string name = std::string("openvpn_client_") + vpn->name;
            if (!velto_bench::waitForText(log(name), "Initialization Sequence Completed", 60s)) {
                return std::string("the VPN (") + vpn->name + ") did not come up, see " + log(name);
            }
            const std::string iperfName = std::string("iperf3_server_") + vpn->name;
            start(iperfName, *vpn, Side::harness, deviceNs_,
                  {"iperf3", "--server", "--bind", vpn->serverInside, "--port", vpn->iperfPort, "--forceflush"});
            if (!velto_bench::waitForText(log(iperfName), "Server listening", 20s)) {
                return std::string("iperf3 did not start inside the VPN (") + vpn->name + ")";
            }
        }
        return "";
    }

    std::string dir_;
    std::string deviceNs_;
    std::string clientNs_;
    std::unique_ptr<velto_test::NetworkNamespaces> namespaces_;
    std::vector<std::unique_ptr<velto_test::ChildProcess>> programs_;
    std::vector<Program> watched_;
};

std::unique_ptr<Lab> lab;

// How busy a round kept the sides: each program of the round's VPN over
// its iperf3 run, and each CPU.
struct RoundLoad {
    std::map<std::string, velto_bench::Load> programs;  // by name
    std::map<int, double> cpuBusy;
    double mb = NAN;  // the data iperf3 sent over the whole run, its omitted start included
};

// What each round measured, in the order of the rounds.
struct Rounds {
    std::vector<double> tcpBits;
    std::vector<int64_t> retransmits;
    std::vector<double> udpLossPercent;
    std::vector<int64_t> udpLost;
    std::vector<int64_t> udpPackets;
    // "openvpn 12" for each program whose sockets dropped, "none" when none did.
    std::vector<std::string> tcpBufferDrops;
    std::vector<std::string> udpBufferDrops;
    std::vector<RoundLoad> tcpLoads;
    std::vector<RoundLoad> udpLoads;
};
Rounds tunnelRounds;
Rounds directRounds;
velto_bench::Throughput tcpFigures;

Rounds& roundsOf(const Vpn& vpn)
{
    return &vpn == &kThroughTunnel ? tunnelRounds : directRounds;
}

std::string dropsSince(const std::map<std::string, int64_t>& before, const std::map<std::string, int64_t>& after)
{
    std::string text;
    for (const auto& [program, count] : after) {
        auto was = before.find(program);
        int64_t n = count - (was == before.end() ? 0 : was->second);
        if (n > 0) {
            text += (text.empty() ? "" : ", ") + program + " " + std::to_string(n);
        }
    }
    return text.empty() ? "none" : text;
}

// ---- where the device side's CPU goes, when asked ----------------------------

// Sampled over the TCP rounds: the device side's programs of both VPNs.
const char* const kProfiled[] = {"tunnel_device", "openvpn_server_tunnel", "openvpn_server_direct"};
std::vector<std::pair<std::string, std::unique_ptr<velto_bench::DsoProfile>>> profiles;
std::map<std::string, std::vector<velto_bench::DsoShare>> profileShares;
std::string noProfile;  // why there is none

void startProfiles()
{
    const char* asked = std::getenv("VELTO_BENCH_PROFILE");
    if (asked == nullptr || *asked == '\0' || std::string(asked) == "0") {
        noProfile = "not asked for (VELTO_BENCH_PROFILE=1 samples the device side's programs with perf over the TCP "
                    "rounds)";
        return;
    }
    if (!lab->why.empty()) {
        noProfile = lab->why;
        return;
    }
    if (!velto_bench::perfRuns()) {
        noProfile = "perf does not run here (perf stat -e instructions true failed)";
        return;
    }
    for (const Program& program : lab->programs()) {
        if (std::find(std::begin(kProfiled), std::end(kProfiled), program.name) != std::end(kProfiled)) {
            profiles.emplace_back(program.name,
                                  std::make_unique<velto_bench::DsoProfile>(
                                      program.pid, cpus.harness, lab->directory() + "/" + program.name + ".perf"));
        }
    }
}

// Once the TCP rounds are over; again later does nothing.
void finishProfiles()
{
    for (auto& [name, profile] : profiles) {
        profileShares[name] = profile->finish();
    }
    profiles.clear();
}

// The MB that iperf3 sent in all its intervals, those it left out of its
// figures included: what the sides carried over the whole run.
double sentMb(const nlohmann::json& report)
{
    double bytes = 0;
    for (const auto& interval : report.value("intervals", nlohmann::json::array())) {
        bytes += interval["sum"].value("bytes", 0.0);
    }
    return bytes / 1e6;
}

// One iperf3 run through the VPN, with what the receive buffers dropped
// meanwhile and how busy the sides were beside the round; nothing, and the
// run skipped, when the lab is not up or iperf3 failed.
std::optional<nlohmann::json> iperfRound(benchmark::State& state, const Vpn& vpn, bool udp)
{
    if (!lab->why.empty()) {
        state.SkipWithError(lab->why.c_str());
        return std::nullopt;
    }
    auto dropsBefore = lab->receiveBufferDrops();
    std::vector<std::pair<std::string, velto_bench::LoadWindow>> windows;
    for (const Program& program : lab->programs()) {
        if (program.vpn == &vpn) {
            windows.emplace_back(program.name, velto_bench::LoadWindow({program.pid}));
        }
    }
    velto_bench::ProcessorWindow processors;
    auto report = lab->iperf(vpn, udp);
    RoundLoad load;
    load.cpuBusy = processors.busy();
    for (const auto& [name, window] : windows) {
        load.programs[name] = window.read();
    }
    Rounds& rounds = roundsOf(vpn);
    (udp ? rounds.udpBufferDrops : rounds.tcpBufferDrops)
        .push_back(dropsSince(dropsBefore, lab->receiveBufferDrops()));
    if (!report) {
        state.SkipWithError("iperf3 failed");
        return report;
    }
    load.mb = sentMb(*report);
    (udp ? rounds.udpLoads : rounds.tcpLoads).push_back(load);
    return report;
}

void vpnTcp(benchmark::State& state, const Vpn& vpn)
{
    for (auto _ : state) {
        auto report = iperfRound(state, vpn, false);
        if (!report) {
            tcpFigures.fail(vpn.name, lab->why.empty() ? "iperf3 failed" : lab->why);
            return;
        }
        const auto* end = &(*report)["end"];
        const auto& received = (*end)["sum_received"];
        double bits = received.value("bits_per_second", 0.0);
        velto_bench::ThroughputRun r;
        r.rate = bits;
        r.mb = received.value("bytes", 0.0) / 1e6;
        tcpFigures.add(vpn.name, r);
        roundsOf(vpn).tcpBits.push_back(bits);
        int64_t retransmits = (*end)["sum_sent"].value("retransmits", int64_t{0});
        roundsOf(vpn).retransmits.push_back(retransmits);
        state.SetIterationTime(received.value("seconds", 1.0));
        state.counters["Mbit_per_s"] = bits / 1e6;
        state.counters["retransmits"] = static_cast<double>(retransmits);
    }
}

void vpnUdp(benchmark::State& state, const Vpn& vpn)
{
    for (auto _ : state) {
        finishProfiles();
        auto report = iperfRound(state, vpn, true);
        if (!report) {
            return;
        }
        const auto& received = (*report)["end"]["sum_received"];
        double loss = received.value("lost_percent", 0.0);
        roundsOf(vpn).udpLossPercent.push_back(loss);
        roundsOf(vpn).udpLost.push_back(received.value("lost_packets", int64_t{0}));
        roundsOf(vpn).udpPackets.push_back(received.value("packets", int64_t{0}));
        state.SetIterationTime(received.value("seconds", 1.0));
        state.counters["Mbit_per_s"] = received.value("bits_per_second", 0.0) / 1e6;
        state.counters["lost_percent"] = loss;
    }
}

std::string list(const std::vector<std::string>& values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) {
            text += "; ";
        }
        text += values[i];
    }
    return text + "]";
}

// A side's CPU was what bound the round: the client's or the device's.
bool saturated(const RoundLoad& load)
{
    for (Side side : {Side::client, Side::device}) {
        if (velto_bench::busyOf(load.cpuBusy, cpuOf(side)) >= kSaturated) {
            return true;
        }
    }
    return false;
}

// "    round 1, 171.9 Mbit/s: client side CPU 14 62.0 % (tunnel_client
// 41.0 %, openvpn_client_tunnel 20.1 %); device side CPU 13 99.1 %
// SATURATED (...); harness CPU 12 ..." for each round, with each program's
// share of the round and its CPU's.
void printRoundLoads(const Vpn& vpn, const std::vector<RoundLoad>& loads, const std::vector<std::string>& results)
{
    for (size_t i = 0; i < loads.size(); i++) {
        std::string line = "    round " + std::to_string(i + 1) + (i < results.size() ? ", " + results[i] : "") + ":";
        const char* separator = " ";
        for (Side side : {Side::client, Side::device, Side::harness}) {
            line += separator + std::string(sideName(side));
            separator = "; ";
            const int cpu = cpuOf(side);
            const double busy = velto_bench::busyOf(loads[i].cpuBusy, cpu);
            if (cpu >= 0) {
                line += " CPU " + std::to_string(cpu) + " " + velto_bench::figure("%.1f", busy * 100) + " %" +
                        (busy >= kSaturated ? " SATURATED" : "");
            }
            std::string shares;
            for (const Program& program : lab->programs()) {
                const auto load = loads[i].programs.find(program.name);
                if (program.vpn == &vpn && program.side == side && load != loads[i].programs.end()) {
                    shares += (shares.empty() ? "" : ", ") + program.name + " " +
                              velto_bench::figure("%.1f", load->second.busy() * 100) + " %";
                }
            }
            line += " (" + shares + ")";
        }
        std::printf("%s\n", line.c_str());
    }
}

// "    CPU ms per MB of TCP data: tunnel_client 4.10 [...], ..." for each
// program of the VPN, over the whole of each run.
std::map<std::string, std::vector<double>> cpuMsPerMb(const Vpn& vpn)
{
    std::map<std::string, std::vector<double>> perProgram;
    for (const RoundLoad& load : roundsOf(vpn).tcpLoads) {
        for (const auto& [name, programLoad] : load.programs) {
            perProgram[name].push_back(load.mb > 0 ? programLoad.cpuSeconds * 1000 / load.mb : NAN);
        }
    }
    return perProgram;
}

void printCpuPerMb(const Vpn& vpn)
{
    const auto perProgram = cpuMsPerMb(vpn);
    std::string line;
    for (const Program& program : lab->programs()) {
        const auto runs = perProgram.find(program.name);
        if (runs != perProgram.end()) {
            line += (line.empty() ? "" : ", ") + program.name + " " + velto_bench::medianWithRuns(runs->second, "%.2f");
        }
    }
    if (!line.empty()) {
        std::printf("    CPU ms per MB of TCP data (each run whole, iperf3's first second included): %s\n",
                    line.c_str());
    }
}

// Where each sampled program's CPU went, and its CPU per MB outside its
// crypto library; then each VPN's device side outside it.
void printProfiles()
{
    if (profileShares.empty()) {
        std::printf("Profile of the device side: %s.\n",
                    noProfile.empty() ? "perf recorded nothing" : noProfile.c_str());
        return;
    }
    std::printf("Where the device side's programs spent their CPU over the TCP rounds (perf record -e cpu-clock at "
                "1 kHz, by DSO); CPU per MB the median of the rounds':\n");
    std::map<const Vpn*, double> outside;
    for (const auto& [name, shares] : profileShares) {
        double crypto = 0;
        long long samples = 0;
        std::string cryptoNames;
        std::string rest;
        int restShown = 0;
        for (const velto_bench::DsoShare& share : shares) {
            samples += share.samples;
            if (share.dso.find("crypto") != std::string::npos) {
                crypto += share.percent;
                cryptoNames += (cryptoNames.empty() ? "" : " + ") + share.dso;
            } else if (restShown++ < 5) {
                rest += (rest.empty() ? "" : ", ") + share.dso + " " + velto_bench::format("%.1f %%", share.percent);
            }
        }
        const auto program = std::find_if(lab->programs().begin(), lab->programs().end(),
                                          [&name](const Program& p) { return p.name == name; });
        std::printf("  %s: %lld samples, %.1f %% in %s, the rest in %s\n", name.c_str(), samples, crypto,
                    cryptoNames.empty() ? "no crypto library" : cryptoNames.c_str(), rest.c_str());
        if (program == lab->programs().end() || samples == 0) {
            continue;
        }
        const auto perProgram = cpuMsPerMb(*program->vpn);
        const auto runs = perProgram.find(name);
        if (runs == perProgram.end()) {
            continue;
        }
        const double perMb = velto_bench::medianOfTaken(runs->second);
        const double outsideCrypto = perMb * (1 - crypto / 100);
        outside[program->vpn] += outsideCrypto;
        std::printf("    CPU per MB %.2f ms, outside the crypto library %.2f ms\n", perMb, outsideCrypto);
    }
    for (const Vpn* vpn : {&kThroughTunnel, &kDirect}) {
        if (outside.count(vpn) != 0) {
            std::printf("  device side %s, outside the crypto library: %.2f ms CPU per MB (its programs above; the "
                        "softirq time on its CPU is no process's)\n",
                        vpn->name, outside[vpn]);
        }
    }
}

void printSummary()
{
    const std::string tcpMeasure = "OpenVPN TCP (iperf3) through the UDP tunnel vs straight over the veth";
    std::printf("\nA VPN through our UDP tunnel against the same VPN straight over the LAN (a veth pair between two "
                "namespaces), %d alternating rounds; %s.\n",
                kRounds, cpus.describe().c_str());
    std::printf("What each side does:\n");
    std::printf("  tunnel: OpenVPN client -> tunnel_client's UDP tunnel -> our DTLS connection over the veth -> "
                "tunnel_device -> OpenVPN server on the device's loopback\n");
    std::printf("  direct: OpenVPN client -> the veth -> OpenVPN server\n");
    std::printf("TCP inside the VPN, iperf3 for %d s a round (its first second left out), Mbit/s the receiver "
                "counted:\n",
                kTcpSeconds);
    std::printf("Each round: the share of the run that each of the VPN's programs ran, and that its side's CPU was "
                "busy with everything (softirq included; SATURATED from %.0f %%).\n",
                kSaturated * 100);
    for (const Vpn* vpn : {&kThroughTunnel, &kDirect}) {
        tcpFigures.printLine(vpn->name, 1e6, "Mbit/s", nullptr, nullptr);
        std::printf("    retransmits per round %s, dropped at receive buffers %s\n",
                    runList(roundsOf(*vpn).retransmits).c_str(), list(roundsOf(*vpn).tcpBufferDrops).c_str());
        std::vector<std::string> results;
        for (double bits : roundsOf(*vpn).tcpBits) {
            results.push_back(velto_bench::format("%.1f Mbit/s", bits / 1e6));
        }
        printRoundLoads(*vpn, roundsOf(*vpn).tcpLoads, results);
        printCpuPerMb(*vpn);
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < tunnelRounds.tcpBits.size() && i < directRounds.tcpBits.size(); i++) {
        ratios.push_back(directRounds.tcpBits[i] > 0 ? tunnelRounds.tcpBits[i] / directRounds.tcpBits[i] : 0);
    }
    const velto_bench::Target target = velto_bench::atLeast(0.7);
    tcpFigures.ratio(tcpMeasure + ", median", kThroughTunnel.name, kDirect.name, 1e6, "Mbit/s", target);
    if (ratios.empty()) {
        velto_bench::summaryMissing(tcpMeasure + ", lowest round", lab->why.empty() ? "did not run" : lab->why,
                                    target.text());
    } else {
        double lowest = *std::min_element(ratios.begin(), ratios.end());
        std::printf("  ratio tunnel/direct per round: %s, lowest %.3f (target %s in every round)\n",
                    runList(ratios, "%.3f").c_str(), lowest, target.text().c_str());
        velto_bench::summaryRow(tcpMeasure + ", lowest round", runList(ratios, "%.2f"), "each round's direct run",
                                lowest, target.text(), target.met(lowest));
    }
    // The rounds whose tunnel run no side's saturated CPU bound.
    const std::string freeMeasure = tcpMeasure + ", lowest round that no saturated CPU bound";
    std::vector<double> freeRatios;
    std::vector<std::string> boundRounds;
    for (size_t i = 0; i < ratios.size() && i < tunnelRounds.tcpLoads.size(); i++) {
        if (saturated(tunnelRounds.tcpLoads[i])) {
            boundRounds.push_back(std::to_string(i + 1));
        } else {
            freeRatios.push_back(ratios[i]);
        }
    }
    if (freeRatios.empty()) {
        velto_bench::summaryMissing(freeMeasure,
                                    ratios.empty() ? (lab->why.empty() ? "did not run" : lab->why)
                                                   : "a saturated CPU bound every round",
                                    target.text());
    } else {
        double lowest = *std::min_element(freeRatios.begin(), freeRatios.end());
        std::printf("  ratio tunnel/direct in the rounds that no saturated CPU bound: %s, lowest %.3f; bound: %s\n",
                    runList(freeRatios, "%.3f").c_str(), lowest,
                    boundRounds.empty() ? "none" : ("rounds " + list(boundRounds)).c_str());
        velto_bench::summaryRow(freeMeasure, runList(freeRatios, "%.2f"), "each round's direct run", lowest,
                                target.text(), target.met(lowest));
    }
    printProfiles();

    std::printf("UDP inside the VPN, iperf3 at %sbit/s of %s-byte datagrams for %d s a round, loss the receiver "
                "counted:\n",
                kUdpRate, kUdpLength, kUdpSeconds);
    for (const Vpn* vpn : {&kThroughTunnel, &kDirect}) {
        const Rounds& r = roundsOf(*vpn);
        std::printf("  %-10s loss %s %%, lost %s of %s datagrams\n", vpn->name,
                    runList(r.udpLossPercent, "%.3f").c_str(), runList(r.udpLost).c_str(),
                    runList(r.udpPackets).c_str());
        std::printf("    dropped at receive buffers %s\n", list(r.udpBufferDrops).c_str());
        std::vector<std::string> results;
        for (double loss : r.udpLossPercent) {
            results.push_back(velto_bench::format("loss %.3f %%", loss));
        }
        printRoundLoads(*vpn, r.udpLoads, results);
    }
    const std::string udpMeasure = std::string("OpenVPN UDP at ") + kUdpRate + "bit/s through the UDP tunnel, loss in "
                                                                              "the worst round";
    const velto_bench::Target lossTarget = velto_bench::atMost(0.1);
    if (tunnelRounds.udpLossPercent.empty()) {
        velto_bench::summaryMissing(udpMeasure, lab->why.empty() ? "did not run" : lab->why, lossTarget.text(" %"));
    } else {
        double worst = *std::max_element(tunnelRounds.udpLossPercent.begin(), tunnelRounds.udpLossPercent.end());
        std::string reference = "-";
        if (!directRounds.udpLossPercent.empty()) {
            reference = velto_bench::format("%.3f %% (direct)", *std::max_element(directRounds.udpLossPercent.begin(),
                                                                                 directRounds.udpLossPercent.end()));
        }
        velto_bench::summaryRow(udpMeasure, velto_bench::format("%.3f %%", worst), reference, NAN, lossTarget, worst,
                                " %");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpus = velto_bench::chooseCpus();
    velto_bench::pinThisThread(cpus.harness);
    lab = std::make_unique<Lab>();
    if (!lab->why.empty()) {
        std::printf("The VPN comparison does not run: %s\n", lab->why.c_str());
    }
    velto_bench::registerAlternating(kRounds, {{"vpn_tcp/through_udp_tunnel", [](auto& s) { vpnTcp(s, kThroughTunnel); }},
                                               {"vpn_tcp/direct", [](auto& s) { vpnTcp(s, kDirect); }}});
    velto_bench::registerAlternating(kRounds, {{"vpn_udp_20mbit/through_udp_tunnel",
                                                [](auto& s) { vpnUdp(s, kThroughTunnel); }},
                                               {"vpn_udp_20mbit/direct", [](auto& s) { vpnUdp(s, kDirect); }}});
    startProfiles();
    return velto_bench::runThenSummarise(argc, argv, [] {
        finishProfiles();
        printSummary();
        lab.reset();
    });
}
