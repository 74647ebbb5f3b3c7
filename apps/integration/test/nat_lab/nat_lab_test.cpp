// Relayed connections through NATs of every common kind: which move to a
// direct path and which stay on the relay. The test makes network namespaces
// joined by veth pairs, with addresses only from the documentation ranges and
// no route to the host's network:
//
//   client i 192.0.2.2 -- client NAT i 192.0.2.1 | 203.0.113.(10+i) --+
//                                                                      public 203.0.113.1, .2 (a bridge):
//   device j 198.51.100.2 -- device NAT j 198.51.100.1 | 203.0.113.(20+j) --+  coturn, a lab cloud per device
//
// Each device has its own lab cloud (load balancer, relay and attach
// service, in the public namespace) and serves several clients at once, one
// per cell of the matrix. The cloud, the devices and the clients are programs
// run inside the namespaces with `ip netns exec`; all cells run together.
//
// The NATs, built with nftables on Linux's connection tracking. Every one
// masquerades its inside network and drops what comes unasked from outside,
// except where its kind says otherwise:
// - port-restricted: `masquerade` alone. The mapping keeps the inside port for
//   every destination (endpoint-independent), but an inbound packet gets in
//   only as the answer to one the inside sent to that address and port. A
//   home router.
// - symmetric: `masquerade fully-random`, a fresh port for every destination,
//   filtering as above.
// - address-restricted (client side): port-restricted, and the NAT remembers
//   each address the inside sent to and lets in packets from any port of it.
// - cone (client side): port-restricted, and every inbound packet to a port
//   from 1024 up is let in: endpoint-independent mapping and filtering.
//
// The device lists its endpoints (its inside address and the one its STUN
// analysis mapped); the rendezvous probes them and sends the device the
// client's, and the device sends a packet to each of those. The last device
// lists none, and is found only through its packet.
//
// Each client NAT holds back the direct path to its device (both ways) until
// the client's stream is running, so that a switch comes in the middle of the
// stream and not before it: in the lab the rendezvous is done before a stream
// could be opened.

#include <testing/child_process.h>
#include <testing/coturn_server.h>
#include <testing/velto_test_tools.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program run inside a namespace, in a process group of its own, with its
// standard input on a pipe (closing it asks the program to end) and its
// output in a file. Killed with its group when it has not ended in time.
class LabProcess {
public:
    LabProcess(const std::string& netns, const std::vector<std::string>& command, std::string outputPath)
        : outputPath_(std::move(outputPath))
    {
        std::vector<std::string> args = {"ip", "netns", "exec", netns};
        args.insert(args.end(), command.begin(), command.end());
        process_.emplace(std::move(args), velto_test::ChildOptions{.pipeInput = true,
                                                                   .outputFile = outputPath_,
                                                                   .ownGroup = true,
                                                                   .grace = 5s});
    }
    ~LabProcess()
    {
        process_.reset();
        unlink(outputPath_.c_str());
    }
    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;

    bool waitExit(std::chrono::milliseconds limit) { return process_->waitExit(limit).has_value(); }
    std::string output() const { return readFile(outputPath_); }

    // Asks the program to end and gives all it wrote, the sanitizers' report
    // at its exit included.
    std::string finish()
    {
        process_->closeInput();
        waitExit(15s);
        return output();
    }

    // Waits for a file the program writes; false when it ended first.
    bool waitForFile(const std::string& path, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (access(path.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > end || waitExit(20ms)) {
                return access(path.c_str(), F_OK) == 0;
            }
        }
        return true;
    }

private:
    std::string outputPath_;
    std::optional<velto_test::ChildProcess> process_;
};

enum class Nat { PORT_RESTRICTED, SYMMETRIC, ADDRESS_RESTRICTED, CONE };

const char* natName(Nat nat)
{
    switch (nat) {
        case Nat::PORT_RESTRICTED: return "port-restricted";
        case Nat::SYMMETRIC: return "symmetric";
        case Nat::ADDRESS_RESTRICTED: return "address-restricted";
        case Nat::CONE: return "cone";
    }
    return "";
}

struct Device {
    Nat nat;
    bool listsEndpoints;
    const char* name;
};

const Device kDevices[] = {
    {Nat::PORT_RESTRICTED, true, "port-restricted"},
    {Nat::SYMMETRIC, true, "symmetric"},
    {Nat::SYMMETRIC, false, "symmetric, lists none"},
};

struct Cell {
    Nat client;
    int device;
    bool direct;
    const char* why;
};

// Why each cell ends as it does. A port-restricted device NAT keeps the port
// the device listed, so its packet to the client comes from a listed
// endpoint. A symmetric one sends it from a fresh port that nobody listed:
// then the client gets a direct path only when its own NAT lets that packet
// in and the client takes the packet's sender as the path (the device NAT then
// lets in the client's answers, which come from where its packet went).
const Cell kCells[] = {
    {Nat::CONE, 0, true, "the device's packet gets in; the device NAT lets the answers to it in"},
    {Nat::ADDRESS_RESTRICTED, 0, true,
     "the client probed the listed endpoint, so its NAT lets in the device's packet from there"},
    {Nat::PORT_RESTRICTED, 0, true,
     "the client probed the listed endpoint, and the device's packet comes from that same port"},
    {Nat::SYMMETRIC, 0, false,
     "the device sends to the port the client's NAT made for the STUN server, which lets in only that "
     "server, and the client's probes leave from another port that the device NAT never sent to"},
    {Nat::CONE, 1, true, "the device's packet gets in from its unlisted port and names the path"},
    {Nat::ADDRESS_RESTRICTED, 1, true,
     "the client probed the device NAT's address, so its NAT lets in the device's packet from the unlisted "
     "port, which names the path"},
    {Nat::PORT_RESTRICTED, 1, false,
     "the device's packet comes from a port the client never sent to, and the listed port lets in only the "
     "STUN server"},
    {Nat::SYMMETRIC, 1, false, "each side's packets come from a port the other never sent to"},
    {Nat::CONE, 2, true, "nothing to probe, but the device's packet gets in and names the path"},
};
constexpr int kCellCount = static_cast<int>(std::size(kCells));
constexpr int kDeviceCount = static_cast<int>(std::size(kDevices));

std::string deviceWan(int device) { return "203.0.113." + std::to_string(20 + device); }
std::string clientWan(int cell) { return "203.0.113." + std::to_string(10 + cell); }

struct NatLab {
    std::string id = std::to_string(getpid() % 100000);
    std::string pub = "vlp" + id;
    std::vector<std::string> deviceNats, devices, clientNats, clients;
    std::unique_ptr<velto_test::NetworkNamespaces> spaces;

    // Opens the direct path that the cell's client NAT held back.
    bool release(int cell) const
    {
        int status = 0;
        velto_test::runCommand("ip netns exec " + clientNats[cell] + " nft flush chain ip lab hold 2>&1", &status);
        return status == 0;
    }

    NatLab()
    {
        std::vector<std::string> setup = {"ip -n " + pub + " link set lo up",
                                          "ip -n " + pub + " link add lab0 type bridge",
                                          "ip -n " + pub + " addr add 203.0.113.1/24 dev lab0",
                                          "ip -n " + pub + " addr add 203.0.113.2/24 dev lab0",
                                          "ip -n " + pub + " link set lab0 up"};
        auto nat = [&](const std::string& natNs, const std::string& inside, const std::string& uplink,
                       const std::string& wan, const std::string& lan, const std::string& host, Nat kind,
                       const std::string& heldPeer) {
            for (const auto& ns : {natNs, inside}) {
                setup.push_back("ip -n " + ns + " link set lo up");
            }
            setup.insert(setup.end(),
                         {"ip -n " + pub + " link add " + uplink + " type veth peer name vl-wan netns " + natNs,
                          "ip -n " + pub + " link set " + uplink + " master lab0",
                          "ip -n " + pub + " link set " + uplink + " up",
                          "ip -n " + natNs + " addr add " + wan + "/24 dev vl-wan",
                          "ip -n " + natNs + " link set vl-wan up",
                          "ip -n " + natNs + " link add vl-lan type veth peer name vl-up netns " + inside,
                          "ip -n " + natNs + " addr add " + lan + "/24 dev vl-lan",
                          "ip -n " + natNs + " link set vl-lan up",
                          "ip -n " + inside + " addr add " + host + "/24 dev vl-up",
                          "ip -n " + inside + " link set vl-up up",
                          "ip -n " + inside + " route add default via " + lan,
                          "ip netns exec " + natNs + " sysctl -qw net.ipv4.ip_forward=1"});
            const bool remembers = kind == Nat::ADDRESS_RESTRICTED;
            std::string rules = "table ip lab {\n";
            if (remembers) {
                rules += " set contacted { type ipv4_addr; flags dynamic,timeout; timeout 10m; }\n";
            }
            rules += std::string(" chain post { type nat hook postrouting priority 100;\n") +
                     "  oifname \"vl-wan\" masquerade" + (kind == Nat::SYMMETRIC ? " fully-random" : "") + "\n }\n";
            if (kind == Nat::CONE || remembers) {
                rules += std::string(" chain pre { type nat hook prerouting priority -100;\n  iifname \"vl-wan\" ") +
                         (remembers ? "ip saddr @contacted " : "") + "udp dport 1024-65535 dnat to " + host + "\n }\n";
            }
            if (!heldPeer.empty()) {
                rules += " chain hold { type filter hook forward priority -10;\n  ip daddr " + heldPeer +
                         " drop\n  ip saddr " + heldPeer + " drop\n }\n";
            }
            // Unasked packets from outside are dropped before the NAT keeps a
            // connection entry for them, which would take the tuple of a
            // mapping the inside opens a moment later.
            rules += " chain inbound { type filter hook input priority 0;\n  iifname \"vl-wan\" ct state new drop\n }\n";
            rules += " chain through { type filter hook forward priority 0;\n";
            if (remembers) {
                rules += "  oifname \"vl-wan\" update @contacted { ip daddr }\n";
            }
            rules += "  iifname \"vl-wan\" ct status dnat accept\n  iifname \"vl-wan\" ct state new drop\n }\n}\n";
            setup.push_back("printf '%s' '" + rules + "' | ip netns exec " + natNs + " nft -f -");
        };
        std::vector<std::string> names = {pub};
        for (int j = 0; j < kDeviceCount; j++) {
            deviceNats.push_back("vldn" + std::to_string(j) + "-" + id);
            devices.push_back("vld" + std::to_string(j) + "-" + id);
            names.insert(names.end(), {deviceNats.back(), devices.back()});
            nat(deviceNats.back(), devices.back(), "vl-dn" + std::to_string(j), deviceWan(j), "198.51.100.1",
                "198.51.100.2", kDevices[j].nat, "");
        }
        for (int i = 0; i < kCellCount; i++) {
            clientNats.push_back("vlcn" + std::to_string(i) + "-" + id);
            clients.push_back("vlc" + std::to_string(i) + "-" + id);
            names.insert(names.end(), {clientNats.back(), clients.back()});
            nat(clientNats.back(), clients.back(), "vl-cn" + std::to_string(i), clientWan(i), "192.0.2.1",
                "192.0.2.2", kCells[i].client, deviceWan(kCells[i].device));
        }
        spaces = std::make_unique<velto_test::NetworkNamespaces>(names, setup);
    }
};

// A scratch folder for the programs' hand-over files.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char name[] = "/tmp/velto-nat-lab-XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~ScratchDir()
    {
        if (!path.empty()) {
            velto_test::runCommand("rm -rf '" + path + "'");
        }
    }
};

// What one cell's client saw: its "key value" lines and its whole output.
struct CellResult {
    std::map<std::string, std::string> client;
    std::string output;

    json report() const
    {
        auto it = client.find("rendezvous-report");
        return it == client.end() ? json() : json::parse(it->second, nullptr, false);
    }
    std::string value(const std::string& key) const
    {
        auto it = client.find(key);
        return it == client.end() ? "" : it->second;
    }
};

struct MatrixRun {
    std::string failure;
    std::vector<CellResult> cells;
    std::vector<std::string> deviceOutputs;
    std::vector<std::string> cloudOutputs;
    std::vector<json> relayStats;

    std::string all(int cell) const
    {
        int device = kCells[cell].device;
        return "client:\n" + cells[cell].output + "\ndevice:\n" + deviceOutputs[device] + "\ncloud:\n" +
               cloudOutputs[device];
    }
};

MatrixRun runMatrix()
{
    MatrixRun run;
    run.cells.resize(kCellCount);
    run.deviceOutputs.resize(kDeviceCount);
    run.cloudOutputs.resize(kDeviceCount);
    run.relayStats.resize(kDeviceCount);
    NatLab lab;
    if (!lab.spaces->ok()) {
        run.failure = "lab setup failed: " + lab.spaces->error();
        return run;
    }
    ScratchDir dir;
    velto_test::CoturnServer coturn("203.0.113.1", "203.0.113.2", 3478, lab.pub);
    for (int i = 0; i < 100 && readFile(coturn.logPath()).find("Relay ports initialization done") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(50ms);
    }

    auto groupDir = [&](int device) { return dir.path + "/device" + std::to_string(device); };
    std::vector<std::unique_ptr<LabProcess>> clouds;
    for (int j = 0; j < kDeviceCount; j++) {
        mkdir(groupDir(j).c_str(), 0700);
        std::vector<std::string> command = {LAB_CLOUD, groupDir(j), "203.0.113.1", "203.0.113.1", "3478"};
        if (!kDevices[j].listsEndpoints) {
            command.push_back("device-without-stun");
        }
        clouds.push_back(std::make_unique<LabProcess>(lab.pub, command, groupDir(j) + "/cloud.out"));
    }
    std::vector<std::unique_ptr<LabProcess>> devices;
    for (int j = 0; j < kDeviceCount && run.failure.empty(); j++) {
        if (!clouds[j]->waitForFile(groupDir(j) + "/cloud.json", 30s)) {
            run.failure = "the lab cloud of device " + std::to_string(j) + " did not start";
            break;
        }
        json ports = json::parse(readFile(groupDir(j) + "/cloud.json"), nullptr, false);
        std::vector<std::string> command = {LAB_DEVICE, groupDir(j), "203.0.113.1",
                                            std::to_string(ports.value("attachPort", 0))};
        if (!kDevices[j].listsEndpoints) {
            command.push_back("no-endpoints");
        }
        devices.push_back(std::make_unique<LabProcess>(lab.devices[j], command, groupDir(j) + "/device.out"));
    }
    for (int j = 0; j < static_cast<int>(devices.size()) && run.failure.empty(); j++) {
        if (!devices[j]->waitForFile(groupDir(j) + "/device.ready", 30s)) {
            run.failure = "lab device " + std::to_string(j) + " did not attach";
        }
    }

    if (run.failure.empty()) {
        std::vector<std::unique_ptr<LabProcess>> clients;
        std::vector<bool> held(kCellCount, true);
        for (int i = 0; i < kCellCount; i++) {
            clients.push_back(std::make_unique<LabProcess>(
                lab.clients[i],
                std::vector<std::string>{LAB_CLIENT, groupDir(kCells[i].device), "203.0.113.1",
                                         kCells[i].direct ? "direct" : "relay"},
                dir.path + "/client" + std::to_string(i) + ".out"));
        }
        auto end = std::chrono::steady_clock::now() + 180s;
        for (int running = kCellCount; running > 0;) {
            running = 0;
            for (int i = 0; i < kCellCount; i++) {
                if (clients[i]->waitExit(0ms)) {
                    continue;
                }
                running++;
                if (held[i] && clients[i]->output().find("changed-before-stream") != std::string::npos) {
                    held[i] = false;
                    if (!lab.release(i)) {
                        run.failure = "the direct path of cell " + std::to_string(i) + " could not be opened";
                    }
                }
            }
            if (std::chrono::steady_clock::now() > end) {
                run.failure = "the lab clients did not end in time";
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        for (int i = 0; i < kCellCount; i++) {
            CellResult& cell = run.cells[i];
            cell.output = clients[i]->output();
            std::istringstream lines(cell.output);
            for (std::string line; std::getline(lines, line);) {
                auto space = line.find(' ');
                if (space != std::string::npos) {
                    cell.client[line.substr(0, space)] = line.substr(space + 1);
                }
            }
        }
    }
    for (int j = 0; j < kDeviceCount; j++) {
        run.relayStats[j] = json::parse(readFile(groupDir(j) + "/relay_stats.json"), nullptr, false);
        if (j < static_cast<int>(devices.size())) {
            run.deviceOutputs[j] = devices[j]->finish();
        }
        run.cloudOutputs[j] = clouds[j]->finish();
    }
    return run;
}

bool mentionsSanitizer(const std::string& text)
{
    return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

#define REQUIRE_LAB()                                                                                       \
    if (geteuid() != 0) {                                                                                   \
        VELTO_SKIP_OR_FAIL() << "the NAT lab makes network namespaces, which needs root";                  \
    }                                                                                                       \
    if (!velto_test::CoturnServer::installed()) {                                                           \
        VELTO_SKIP_OR_FAIL() << "turnserver (Debian coturn) not installed, see make deps";                 \
    }                                                                                                       \
    if (!velto_test::havePythonModule("cryptography")) {                                                    \
        VELTO_SKIP_OR_FAIL() << "python3-cryptography (the test load balancer's PKI) not installed";       \
    }                                                                                                       \
    {                                                                                                       \
        int nftStatus = 0;                                                                                  \
        velto_test::runCommand("command -v nft >/dev/null", &nftStatus);                                    \
        if (nftStatus != 0) {                                                                               \
            VELTO_SKIP_OR_FAIL() << "nft (Debian nftables) not installed, see make deps";                  \
        }                                                                                                   \
    }

// The endpoint part ("a.b.c.d:port") of a channel name or endpoint text.
std::string endpointIn(const std::string& text, const std::string& address)
{
    auto at = text.find(address + ":");
    if (at == std::string::npos) {
        return "";
    }
    auto end = text.find_first_not_of("0123456789", at + address.size() + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(NatLab, EachKindOfNatGivesTheDirectPathOrKeepsTheRelay)
{
    REQUIRE_LAB();
    MatrixRun run = runMatrix();
    ASSERT_EQ(run.failure, "") << run.all(0);

    std::printf("\nNAT matrix (type 0 relay, 1 p2p; CHANNEL_CHANGED count; bytes intact):\n");
    std::printf("%-20s %-22s %-5s %-16s %-7s %s\n", "client NAT", "device NAT", "type", "CHANNEL_CHANGED", "intact",
                "expected");
    for (int i = 0; i < kCellCount; i++) {
        const CellResult& c = run.cells[i];
        std::printf("%-20s %-22s %-5s %-16s %-7s %s\n", natName(kCells[i].client), kDevices[kCells[i].device].name,
                    c.value("type").c_str(), c.value("channel-changed").c_str(), c.value("intact").c_str(),
                    kCells[i].direct ? "direct" : "relay");
    }
    std::fflush(stdout);

    for (int i = 0; i < kCellCount; i++) {
        const Cell& cell = kCells[i];
        const CellResult& c = run.cells[i];
        SCOPED_TRACE(std::string(natName(cell.client)) + " client, " + kDevices[cell.device].name + " device: " +
                     (cell.direct ? "direct, as " : "relayed, as ") + cell.why);
        EXPECT_FALSE(mentionsSanitizer(run.all(i))) << run.all(i);

        // Connected through the relay; the stream started there and its bytes
        // came back intact whatever the path did.
        EXPECT_EQ(c.value("connect"), "0") << run.all(i);
        EXPECT_EQ(c.value("type-at-connect"), "0") << run.all(i);
        EXPECT_EQ(c.value("tunnel"), "0") << run.all(i);
        EXPECT_EQ(c.value("changed-before-stream"), "0") << run.all(i);
        EXPECT_EQ(c.value("closed"), "0") << run.all(i);
        EXPECT_NE(c.value("sent"), "0") << run.all(i);
        EXPECT_EQ(c.value("intact"), "yes") << run.all(i);
        EXPECT_EQ(c.value("endpoints-status"), "205") << run.all(i);

        json report = c.report();
        ASSERT_TRUE(report.is_object()) << "the rendezvous ended and wrote its report\n" << run.all(i);
        const std::string p2pChannel = report.value("p2pChannel", "");
        const std::string deviceEndpoints = report.value("deviceEndpoints", json::array()).dump();
        EXPECT_EQ(report.value("deviceEndpoints", json::array()).size(), kDevices[cell.device].listsEndpoints ? 2u : 0u)
            << report;
        if (cell.direct) {
            // The path changed once, to the direct one, while the stream was
            // written: the bytes before and after the switch came back.
            EXPECT_EQ(c.value("type"), "1") << run.all(i);
            EXPECT_EQ(c.value("channel-changed"), "1") << run.all(i);
            EXPECT_GT(std::stoull("0" + c.value("sent-at-switch")), 16384u) << run.all(i);
            EXPECT_GT(std::stoull("0" + c.value("sent")), std::stoull("0" + c.value("sent-at-switch")))
                << run.all(i);
            // The path leads to the device NAT's public address; the device's
            // inside address is not routed from the client.
            const std::string via = endpointIn(p2pChannel, deviceWan(cell.device));
            EXPECT_NE(via, "") << report;
            if (kDevices[cell.device].nat == Nat::SYMMETRIC) {
                // From a port the device never listed: its packet named it.
                EXPECT_EQ(deviceEndpoints.find("\"" + via + "\""), std::string::npos) << report;
            }
        } else {
            // Every attempt went unanswered; the path never changed and the
            // relay carried the stream.
            EXPECT_EQ(c.value("type"), "0") << run.all(i);
            EXPECT_EQ(c.value("channel-changed"), "0") << run.all(i);
            EXPECT_FALSE(report.contains("p2pChannel")) << report;
        }
        EXPECT_NE(report.value("clientEndpoints", json::array()).dump().find("\"" + clientWan(i) + ":"),
                  std::string::npos)
            << "the client's public endpoint, as STUN saw it\n"
            << report;
        if (kDevices[cell.device].listsEndpoints) {
            // The device lists its inside endpoint and the one its STUN
            // analysis mapped: its NAT's public address. Asked on the path
            // the connection has now.
            EXPECT_NE(deviceEndpoints.find("\"198.51.100.2:"), std::string::npos) << report;
            EXPECT_NE(deviceEndpoints.find("\"" + deviceWan(cell.device) + ":"), std::string::npos) << report;
            const std::string listed = c.value("device-endpoints");
            EXPECT_EQ(listed.rfind("198.51.100.2:", 0), 0u) << listed;
            EXPECT_NE(listed.find("," + deviceWan(cell.device) + ":"), std::string::npos) << listed;
        } else {
            EXPECT_EQ(c.value("device-endpoints"), "") << run.all(i);
        }
    }

    // Each device's relay registered one connection per cell and carried its
    // traffic.
    for (int j = 0; j < kDeviceCount; j++) {
        int cells = 0;
        for (const Cell& cell : kCells) {
            cells += cell.device == j ? 1 : 0;
        }
        EXPECT_EQ(run.relayStats[j].value("registrations", 0), cells) << run.relayStats[j];
        EXPECT_GT(run.relayStats[j].value("toDevice", 0), 10) << run.relayStats[j];
    }
}

} // namespace
