// The NAT analysis from behind a NAT: network namespaces made by the test,
// joined by veth pairs, addresses only from the documentation ranges. A
// "public" namespace holds coturn on two addresses; a NAT namespace
// masquerades the client namespace behind it with nftables, either keeping
// the source port (endpoint-independent mapping) or choosing a fresh random
// one per destination (fully-random, a symmetric NAT).
#include <gtest/gtest.h>
#include <testing/coturn_server.h>
#include <testing/velto_test_tools.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string probePath()
{
    // An unset variable gives an empty path, which REQUIRE_LAB treats as a missing probe.
    if (const char* p = std::getenv("VELTO_STUN_NAT_PROBE")) {
        return p;
    }
    return "";
}

bool fileContains(const std::string& path, const std::string& text)
{
    // A file that does not exist yet reads as empty text, so the function can be polled before the
    // server has created its log.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find(text) != std::string::npos;
}

// Builds the whole network in its constructor. The names are initialised first, in declaration
// order, because each command is put together from them.
struct Lab {
    // The process id keeps parallel runs apart while the names stay short: 1234567 gives 34567,
    // and so vsp34567. Ids that differ by a multiple of 100000 would collide.
    std::string id = std::to_string(getpid() % 100000);
    std::string pub = "vsp" + id;
    std::string nat = "vsn" + id;
    std::string cli = "vsc" + id;
    std::unique_ptr<velto_test::NetworkNamespaces> spaces;

    explicit Lab(bool fullyRandom)
    {
        std::string rule = std::string("masquerade") + (fullyRandom ? " fully-random" : "");
        // The commands depend on their order. Each veth pair must exist before it gets addresses,
        // the client's link must be up before its default route is added, and nft needs the table
        // before the chain and the chain before the rule. The public side has no route to the
        // client's network, so traffic between them works only through the address translation.
        spaces = std::make_unique<velto_test::NetworkNamespaces>(
            std::vector<std::string>{pub, nat, cli},
            std::vector<std::string>{
                "ip -n " + pub + " link set lo up",
                "ip -n " + nat + " link set lo up",
                "ip -n " + cli + " link set lo up",
                "ip -n " + pub + " link add vs-pub type veth peer name vs-wan netns " + nat,
                "ip -n " + nat + " link add vs-lan type veth peer name vs-cli netns " + cli,
                "ip -n " + pub + " addr add 203.0.113.1/24 dev vs-pub",
                "ip -n " + pub + " addr add 203.0.113.2/24 dev vs-pub",
                "ip -n " + nat + " addr add 203.0.113.10/24 dev vs-wan",
                "ip -n " + nat + " addr add 192.0.2.1/24 dev vs-lan",
                "ip -n " + cli + " addr add 192.0.2.2/24 dev vs-cli",
                "ip -n " + pub + " link set vs-pub up",
                "ip -n " + nat + " link set vs-wan up",
                "ip -n " + nat + " link set vs-lan up",
                "ip -n " + cli + " link set vs-cli up",
                "ip -n " + cli + " route add default via 192.0.2.1",
                "ip netns exec " + nat + " sysctl -qw net.ipv4.ip_forward=1",
                "ip netns exec " + nat + " nft add table ip lab",
                "ip netns exec " + nat +
                    " nft 'add chain ip lab post { type nat hook postrouting priority 100 ; }'",
                "ip netns exec " + nat + " nft add rule ip lab post oifname vs-wan " + rule,
            });
    }
};

// Expands inside the test body, because gtest's skip and fatal failure statements return only from
// the function that contains them.
#define REQUIRE_LAB()                                                                                  \
    if (geteuid() != 0) {                                                                              \
        VELTO_SKIP_OR_FAIL() << "the NAT lab makes network namespaces, which needs root";             \
    }                                                                                                  \
    if (!velto_test::CoturnServer::installed()) {                                                      \
        VELTO_SKIP_OR_FAIL() << "turnserver (Debian coturn) not installed, see make deps";            \
    }                                                                                                  \
    if (probePath().empty()) {                                                                         \
        VELTO_SKIP_OR_FAIL() << "VELTO_STUN_NAT_PROBE does not name the probe program";               \
    }

// Runs one complete analysis in a fresh lab and returns the probe's output. A failed setup comes
// back as text too, so it shows up in the message of the failed expectation.
std::string analyse(bool fullyRandom)
{
    Lab lab(fullyRandom);
    if (!lab.spaces->ok()) {
        return "lab setup failed: " + lab.spaces->error();
    }
    // Declared after the lab and therefore destroyed before it, so the server object never
    // outlives the namespace it was started in.
    velto_test::CoturnServer server("203.0.113.1", "203.0.113.2", 3478, lab.pub);
    // Polls the log for at most 100 times 50 ms, about 5 seconds. If the text never appears the
    // probe is run anyway, and its output then tells what went wrong.
    for (int i = 0; i < 100 && !fileContains(server.logPath(), "Relay ports initialization done"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = 0;
    // Error output is merged into the captured text, so the probe's complaints are visible when an
    // expectation fails.
    std::string out =
        velto_test::runCommand("ip netns exec " + lab.cli + " " + probePath() + " 203.0.113.1 3478 2>&1", &status);
    return out;
}

// Uses plain masquerading, the variant that keeps the source port where it can.
TEST(StunNatLab, EndpointIndependentNatKeepsItsMappingAndFiltersByAddressAndPort)
{
    REQUIRE_LAB();
    std::string out = analyse(false);
    // Behind the NAT the server sees the NAT's address; Linux conntrack lets
    // in only answers from the endpoint a packet went to.
    EXPECT_NE(out.find("mapping=1 filtering=3 mapped=203.0.113.10:"), std::string::npos) << out;
}

TEST(StunNatLab, FullyRandomNatMapsEveryDestinationAnew)
{
    REQUIRE_LAB();
    std::string out = analyse(true);
    // Only the mapping figure differs from the plain masquerade case, 3 in place of 1. The
    // expected text stops at the colon because the port is chosen at random.
    EXPECT_NE(out.find("mapping=3 filtering=3 mapped=203.0.113.10:"), std::string::npos) << out;
}

} // namespace
