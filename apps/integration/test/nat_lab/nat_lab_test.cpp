// A relayed connection moves to a direct path through two NATs. The test makes
// network namespaces joined by veth pairs, with addresses only from the
// documentation ranges and no route to the host's network:
//
//   client 192.0.2.2 -- client NAT 192.0.2.1 | 203.0.113.10 --+
//                                                             public 203.0.113.1, .2 (a bridge):
//   device 198.51.100.2 -- device NAT 198.51.100.1 | 203.0.113.20 --+   coturn, the lab cloud
//
// Each NAT masquerades its inside network (endpoint-independent mapping), or
// with `fully-random` picks a fresh port per destination (symmetric), and
// drops what comes unasked from outside, as a home router does. The lab cloud
// (load balancer, relay and attach service), the device and the client are
// programs run inside the namespaces with `ip netns exec`.
//
// The client NAT holds back the direct path to the device NAT until the
// client's stream is running, so that the switch comes in the middle of the
// stream and not before it: in the lab the rendezvous is done before a
// stream could be opened.

#include <testing/coturn_server.h>
#include <testing/velto_test_tools.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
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
        int input[2];
        if (pipe(input) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(input[0], 0);
            close(input[0]);
            close(input[1]);
            int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<std::string> args = {"ip", "netns", "exec", netns};
            args.insert(args.end(), command.begin(), command.end());
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(input[0]);
        input_ = input[1];
    }
    ~LabProcess()
    {
        if (input_ >= 0) {
            close(input_);
        }
        if (pid_ > 0 && !waitExit(5s)) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(outputPath_.c_str());
    }
    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;

    bool waitExit(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string output() const { return readFile(outputPath_); }

    // Asks the program to end and gives all it wrote, the sanitizers' report
    // at its exit included.
    std::string finish()
    {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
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
    pid_t pid_ = -1;
    int input_ = -1;
    std::string outputPath_;
};

struct NatLab {
    std::string id = std::to_string(getpid() % 100000);
    std::string pub = "vlp" + id;
    std::string clientNat = "vlcn" + id;
    std::string client = "vlc" + id;
    std::string deviceNat = "vldn" + id;
    std::string device = "vld" + id;
    std::unique_ptr<velto_test::NetworkNamespaces> spaces;

    // Opens the direct path that the client NAT held back.
    bool release() const
    {
        int status = 0;
        velto_test::runCommand("ip netns exec " + clientNat + " nft flush chain ip lab hold 2>&1", &status);
        return status == 0;
    }

    explicit NatLab(bool fullyRandom)
    {
        std::vector<std::string> setup;
        for (const auto& ns : {pub, clientNat, client, deviceNat, device}) {
            setup.push_back("ip -n " + ns + " link set lo up");
        }
        auto add = [&](std::vector<std::string> commands) {
            setup.insert(setup.end(), commands.begin(), commands.end());
        };
        add({"ip -n " + pub + " link add lab0 type bridge",
             "ip -n " + pub + " addr add 203.0.113.1/24 dev lab0",
             "ip -n " + pub + " addr add 203.0.113.2/24 dev lab0",
             "ip -n " + pub + " link set lab0 up"});
        const std::string rule = std::string("masquerade") + (fullyRandom ? " fully-random" : "");
        auto nat = [&](const std::string& natNs, const std::string& inside, const std::string& uplink,
                       const std::string& wan, const std::string& lan, const std::string& host) {
            add({"ip -n " + pub + " link add " + uplink + " type veth peer name vl-wan netns " + natNs,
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
                 "ip netns exec " + natNs + " sysctl -qw net.ipv4.ip_forward=1",
                 "ip netns exec " + natNs + " nft add table ip lab",
                 "ip netns exec " + natNs + " nft 'add chain ip lab post { type nat hook postrouting priority 100 ; }'",
                 "ip netns exec " + natNs + " nft add rule ip lab post oifname vl-wan " + rule,
                 // Unasked packets from outside are dropped before the NAT keeps
                 // a connection entry for them, which would take the tuple of a
                 // mapping the inside opens a moment later.
                 "ip netns exec " + natNs + " nft 'add chain ip lab inbound { type filter hook input priority 0 ; }'",
                 "ip netns exec " + natNs + " nft add rule ip lab inbound iifname vl-wan ct state new drop",
                 "ip netns exec " + natNs + " nft 'add chain ip lab through { type filter hook forward priority 0 ; }'",
                 "ip netns exec " + natNs + " nft add rule ip lab through iifname vl-wan ct state new drop"});
        };
        nat(clientNat, client, "vl-cn", "203.0.113.10", "192.0.2.1", "192.0.2.2");
        add({"ip netns exec " + clientNat + " nft 'add chain ip lab hold { type filter hook forward priority -10 ; }'",
             "ip netns exec " + clientNat + " nft add rule ip lab hold ip daddr 203.0.113.20 drop"});
        nat(deviceNat, device, "vl-dn", "203.0.113.20", "198.51.100.1", "198.51.100.2");
        spaces = std::make_unique<velto_test::NetworkNamespaces>(
            std::vector<std::string>{pub, clientNat, client, deviceNat, device}, setup);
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

// What one journey showed: the client's "key value" lines and the other
// programs' output.
struct Journey {
    std::string failure;
    std::map<std::string, std::string> client;
    std::string clientOutput;
    std::string deviceOutput;
    std::string cloudOutput;
    json relayStats;

    std::string all() const
    {
        return "client:\n" + clientOutput + "\ndevice:\n" + deviceOutput + "\ncloud:\n" + cloudOutput;
    }
    json report() const
    {
        auto it = client.find("rendezvous-report");
        return it == client.end() ? json() : json::parse(it->second, nullptr, false);
    }
};

Journey travel(bool fullyRandom, const std::string& expect)
{
    Journey journey;
    NatLab lab(fullyRandom);
    if (!lab.spaces->ok()) {
        journey.failure = "lab setup failed: " + lab.spaces->error();
        return journey;
    }
    ScratchDir dir;
    velto_test::CoturnServer coturn("203.0.113.1", "203.0.113.2", 3478, lab.pub);
    for (int i = 0; i < 100 && readFile(coturn.logPath()).find("Relay ports initialization done") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(50ms);
    }

    LabProcess cloud(lab.pub, {LAB_CLOUD, dir.path, "203.0.113.1", "203.0.113.1", "3478"}, dir.path + "/cloud.out");
    if (!cloud.waitForFile(dir.path + "/cloud.json", 30s)) {
        journey.failure = "the lab cloud did not start";
        journey.cloudOutput = cloud.output();
        return journey;
    }
    json ports = json::parse(readFile(dir.path + "/cloud.json"), nullptr, false);
    LabProcess device(lab.device,
                      {LAB_DEVICE, dir.path, "203.0.113.1", std::to_string(ports.value("attachPort", 0))},
                      dir.path + "/device.out");
    if (!device.waitForFile(dir.path + "/device.ready", 30s)) {
        journey.failure = "the lab device did not attach";
    } else {
        LabProcess client(lab.client, {LAB_CLIENT, dir.path, "203.0.113.1", expect}, dir.path + "/client.out");
        bool held = true;
        auto end = std::chrono::steady_clock::now() + 180s;
        while (!client.waitExit(50ms)) {
            if (held && client.output().find("changed-before-stream") != std::string::npos) {
                held = false;
                if (!lab.release()) {
                    journey.failure = "the direct path could not be opened";
                }
            }
            if (std::chrono::steady_clock::now() > end) {
                journey.failure = "the lab client did not end in time";
                break;
            }
        }
        journey.clientOutput = client.output();
        std::istringstream lines(journey.clientOutput);
        for (std::string line; std::getline(lines, line);) {
            auto space = line.find(' ');
            if (space != std::string::npos) {
                journey.client[line.substr(0, space)] = line.substr(space + 1);
            }
        }
    }
    journey.relayStats = json::parse(readFile(dir.path + "/relay_stats.json"), nullptr, false);
    journey.deviceOutput = device.finish();
    journey.cloudOutput = cloud.finish();
    return journey;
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

TEST(NatLab, BehindConeNatsTheRelayedConnectionMovesToTheDirectPathMidStream)
{
    REQUIRE_LAB();
    Journey j = travel(false, "direct");
    ASSERT_EQ(j.failure, "") << j.all();
    EXPECT_FALSE(mentionsSanitizer(j.all())) << j.all();

    // Connected through the relay, which carried the device's traffic.
    EXPECT_EQ(j.client["connect"], "0") << j.all();
    EXPECT_EQ(j.client["type-at-connect"], "0") << j.all();
    EXPECT_EQ(j.relayStats.value("registrations", 0), 1) << j.relayStats;
    EXPECT_GT(j.relayStats.value("toDevice", 0), 10) << j.relayStats;

    // The path changed once, to the direct one, while the stream was written:
    // the bytes written before and after the switch came back intact.
    EXPECT_EQ(j.client["channel-changed"], "1") << j.all();
    EXPECT_EQ(j.client["type"], "1") << j.all();
    EXPECT_EQ(j.client["closed"], "0") << j.all();
    EXPECT_EQ(j.client["tunnel"], "0") << j.all();
    EXPECT_EQ(j.client["changed-before-stream"], "0") << j.all();
    EXPECT_GT(std::stoull("0" + j.client["sent-at-switch"]), 16384u) << j.all();
    EXPECT_GT(std::stoull("0" + j.client["sent"]), std::stoull("0" + j.client["sent-at-switch"])) << j.all();
    EXPECT_EQ(j.client["intact"], "yes") << j.all();

    // The rendezvous saw the cone NAT and probed the device's endpoints: its
    // address inside and its NAT's public address.
    json report = j.report();
    ASSERT_TRUE(report.is_object()) << j.all();
    EXPECT_NE(report.value("clientEndpoints", json::array()).dump().find("\"203.0.113.10:"), std::string::npos)
        << report;
    // The answer came from the device NAT's public address; the device's
    // inside address is not routed from the client.
    EXPECT_NE(report.value("p2pChannel", "").find("203.0.113.20:"), std::string::npos) << report;
    std::string deviceEndpoints = report.value("deviceEndpoints", json::array()).dump();
    EXPECT_NE(deviceEndpoints.find("\"198.51.100.2:"), std::string::npos) << report;
    EXPECT_NE(deviceEndpoints.find("\"203.0.113.20:"), std::string::npos) << report;

    // Asked over the direct path, the device lists its local endpoint and the
    // one its STUN analysis mapped: the NAT's public address.
    EXPECT_EQ(j.client["endpoints-status"], "205") << j.all();
    const std::string& listed = j.client["device-endpoints"];
    EXPECT_EQ(listed.rfind("198.51.100.2:", 0), 0u) << listed;
    EXPECT_NE(listed.find(",203.0.113.20:"), std::string::npos) << listed;
}

TEST(NatLab, BehindSymmetricNatsTheConnectionStaysOnTheRelayAndKeepsWorking)
{
    REQUIRE_LAB();
    Journey j = travel(true, "relay");
    ASSERT_EQ(j.failure, "") << j.all();
    EXPECT_FALSE(mentionsSanitizer(j.all())) << j.all();

    EXPECT_EQ(j.client["connect"], "0") << j.all();
    EXPECT_EQ(j.client["intact"], "yes") << j.all();
    EXPECT_NE(j.client["sent"], "0") << j.all();

    // The rendezvous tried every attempt and gave up; the path never changed.
    json report = j.report();
    ASSERT_TRUE(report.is_object()) << j.all();
    EXPECT_EQ(report.value("deviceEndpoints", json::array()).size(), 2u) << report;
    EXPECT_FALSE(report.contains("p2pChannel")) << report;
    EXPECT_EQ(j.client["channel-changed"], "0") << j.all();
    EXPECT_EQ(j.client["type"], "0") << j.all();

    // After it the relay still carries requests.
    EXPECT_EQ(j.client["endpoints-status"], "205") << j.all();
    EXPECT_NE(j.client["device-endpoints"].find("203.0.113.20:"), std::string::npos) << j.all();
}

} // namespace
