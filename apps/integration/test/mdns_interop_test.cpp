// mDNS discovery against python3-zeroconf and between our own client and
// device, inside two network namespaces joined by a veth pair (192.0.2.0/24),
// and the device's answers to queriers on its link and behind a router (a
// third and fourth namespace, 198.51.100.0/24). Nothing here joins a
// multicast group in the host's namespace.
#include <testing/child_process.h>
#include <testing/velto_test_tools.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string DATA = VELTO_INTEGRATION_TEST_DATA;

// Two namespaces, "<base>a" (192.0.2.1) and "<base>b" (192.0.2.2), joined by
// a veth pair, made for one test and removed after it.
class NamespacePair {
public:
    NamespacePair() : base_("vmd" + std::to_string(getpid()) + "x"), namespaces_({nameA(), nameB()}, setup()) {}

    bool ok() const { return namespaces_.ok(); }
    const std::string& error() const { return namespaces_.error(); }
    std::string nameA() const { return base_ + "a"; }
    std::string nameB() const { return base_ + "b"; }

private:
    std::vector<std::string> setup() const
    {
        const std::string a = nameA(), b = nameB();
        return {
            "ip -n " + a + " link add " + a + "0 type veth peer name " + b + "0 netns " + b,
            "ip -n " + a + " addr add 192.0.2.1/24 dev " + a + "0",
            "ip -n " + b + " addr add 192.0.2.2/24 dev " + b + "0",
            "ip -n " + a + " link set lo up",
            "ip -n " + b + " link set lo up",
            "ip -n " + a + " link set " + a + "0 up",
            "ip -n " + b + " link set " + b + "0 up",
            // The multicast route, and a default route into the pair so that a
            // program looking for its own address finds the veth address.
            "ip -n " + a + " route add 224.0.0.0/4 dev " + a + "0",
            "ip -n " + b + " route add 224.0.0.0/4 dev " + b + "0",
            "ip -n " + a + " route add default dev " + a + "0",
            "ip -n " + b + " route add default dev " + b + "0",
        };
    }

    std::string base_;
    velto_test::NetworkNamespaces namespaces_;
};

// The device's namespace "<base>d" (192.0.2.1) on one link with a router
// "<base>r" (192.0.2.254), which forwards to a second link where "<base>q"
// (198.51.100.2) sits: the router is a querier on the device's link, "q" one
// off it.
class RoutedLab {
public:
    RoutedLab() : base_("vmr" + std::to_string(getpid()) + "x"), namespaces_({device(), router(), far()}, setup()) {}

    bool ok() const { return namespaces_.ok(); }
    const std::string& error() const { return namespaces_.error(); }
    std::string device() const { return base_ + "d"; }
    std::string router() const { return base_ + "r"; }
    std::string far() const { return base_ + "q"; }

private:
    std::vector<std::string> setup() const
    {
        const std::string d = device(), r = router(), q = far();
        return {
            "ip -n " + d + " link add " + d + "0 type veth peer name " + r + "0 netns " + r,
            "ip -n " + q + " link add " + q + "0 type veth peer name " + r + "1 netns " + r,
            "ip -n " + d + " addr add 192.0.2.1/24 dev " + d + "0",
            "ip -n " + r + " addr add 192.0.2.254/24 dev " + r + "0",
            "ip -n " + r + " addr add 198.51.100.1/24 dev " + r + "1",
            "ip -n " + q + " addr add 198.51.100.2/24 dev " + q + "0",
            "ip -n " + d + " link set lo up",
            "ip -n " + r + " link set lo up",
            "ip -n " + q + " link set lo up",
            "ip -n " + d + " link set " + d + "0 up",
            "ip -n " + r + " link set " + r + "0 up",
            "ip -n " + r + " link set " + r + "1 up",
            "ip -n " + q + " link set " + q + "0 up",
            "ip netns exec " + r + " sysctl -q -w net.ipv4.ip_forward=1",
            "ip -n " + d + " route add 224.0.0.0/4 dev " + d + "0",
            "ip -n " + d + " route add default via 192.0.2.254",
            "ip -n " + q + " route add default via 198.51.100.1",
        };
    }

    std::string base_;
    velto_test::NetworkNamespaces namespaces_;
};

// A program run in a namespace with pipes on its standard input and output.
// Closing its input ends a helper; one that does not end within five seconds
// is killed.
class Process {
public:
    Process(const std::string& ns, std::vector<std::string> args)
        : process_(withNamespace(ns, std::move(args)),
                   {.pipeInput = true, .pipeOutput = true, .grace = std::chrono::seconds(5)})
    {
    }

    // The next line that starts with the prefix, or "" when none comes in time.
    std::string readLineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                seen_ += line + "\n";
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "";
            }
            struct pollfd p = {process_.output(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return "";
            }
            char chunk[4096];
            ssize_t n = read(process_.output(), chunk, sizeof(chunk));
            if (n <= 0) {
                return "";
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    void writeLine(const std::string& line) { process_.writeInput(line + "\n"); }
    const std::string& seen() const { return seen_; }

    // Closes its input and waits for its exit status (a sanitizer report
    // makes it non-zero); -1 when it does not end within ten seconds.
    int finish()
    {
        process_.closeInput();
        return process_.waitExit(std::chrono::seconds(10)).value_or(-1);
    }

private:
    static std::vector<std::string> withNamespace(const std::string& ns, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"ip", "netns", "exec", ns});
        return args;
    }

    velto_test::ChildProcess process_;
    std::string buffer_;
    std::string seen_;
};

class MdnsInteropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELTO_REQUIRE_OR_SKIP(geteuid() == 0, "network namespaces need root (CAP_SYS_ADMIN)");
        int status = 0;
        velto_test::runCommand("ip -V >/dev/null 2>&1", &status);
        VELTO_REQUIRE_OR_SKIP(status == 0, "the ip command (iproute2) is not installed");
        VELTO_REQUIRE_OR_SKIP(velto_test::havePythonModule("zeroconf"), "python3-zeroconf is not installed");
        namespaces = std::make_unique<NamespacePair>();
        VELTO_REQUIRE_OR_SKIP(namespaces->ok(), "cannot set up network namespaces: " + namespaces->error());
    }

    std::unique_ptr<NamespacePair> namespaces;
};

const auto SHORT = std::chrono::seconds(15);
// The client's cache sweeps every 10 seconds; a goodbye takes effect at the next sweep.
const auto SWEEP = std::chrono::seconds(25);

TEST_F(MdnsInteropTest, ZeroconfBrowsesOurDevice)
{
    Process device(namespaces->nameA(), {MDNS_DEVICE_HELPER, "pr-1", "de-1", "5592", "udptunnel"});
    ASSERT_EQ(device.readLineStartingWith("READY", SHORT), "READY 5592") << device.seen();
    int status = 0;
    std::string out = velto_test::runCommand("timeout 60 ip netns exec " + namespaces->nameB() +
                                                 " /usr/bin/python3 " + DATA + "/zeroconf_browse.py udptunnel 20",
                                             &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(R"(SERVICE {"addresses": ["192.0.2.1"], "name": "pr-1-de-1._velto._udp.local.", )"
                       R"("port": 5592, "server": "pr-1-de-1.local.", )"
                       R"("txt": {"deviceid": "de-1", "fn": "Kitchen Device", "productid": "pr-1"}})"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SUBTYPE pr-1-de-1._velto._udp.local."), std::string::npos) << out;
    device.writeLine("close");
    EXPECT_EQ(device.readLineStartingWith("CLOSED", SHORT), "CLOSED 0") << device.seen();
    EXPECT_EQ(device.finish(), 0);
}

TEST_F(MdnsInteropTest, OurClientFindsAZeroconfDeviceUntilItsGoodbye)
{
    Process publisher(namespaces->nameA(),
                      {"/usr/bin/python3", DATA + "/zeroconf_publish.py", "pr-z", "de-z", "192.0.2.1", "4242"});
    ASSERT_EQ(publisher.readLineStartingWith("PUBLISHED", SHORT), "PUBLISHED") << publisher.seen();
    Process client(namespaces->nameB(), {MDNS_CLIENT_HELPER, "-", "60", "1"});
    std::string added = client.readLineStartingWith("RESULT 0", SHORT);
    EXPECT_EQ(added, R"(RESULT 0 pr-z-de-z._velto._udp.local. pr-z de-z )"
                     R"({"deviceid":"de-z","fn":"Zeroconf Device","productid":"pr-z"})")
        << client.seen();
    publisher.writeLine("go");
    ASSERT_EQ(publisher.readLineStartingWith("UNREGISTERED", SHORT), "UNREGISTERED");
    EXPECT_EQ(client.readLineStartingWith("RESULT 2", SWEEP), "RESULT 2 pr-z-de-z._velto._udp.local.   null")
        << client.seen();
    EXPECT_EQ(client.finish(), 0);
}

TEST_F(MdnsInteropTest, OurClientFindsOurDeviceByItsSubtype)
{
    Process device(namespaces->nameA(), {MDNS_DEVICE_HELPER, "pr-1", "de-1", "5592", "udptunnel"});
    ASSERT_EQ(device.readLineStartingWith("READY", SHORT), "READY 5592") << device.seen();
    Process client(namespaces->nameB(), {MDNS_CLIENT_HELPER, "udptunnel", "60", "1"});
    std::string added = client.readLineStartingWith("RESULT 0", SHORT);
    EXPECT_EQ(added, R"(RESULT 0 pr-1-de-1._velto._udp.local. pr-1 de-1 )"
                     R"({"deviceid":"de-1","fn":"Kitchen Device","productid":"pr-1"})")
        << client.seen();
    device.writeLine("close");
    EXPECT_EQ(device.readLineStartingWith("CLOSED", SHORT), "CLOSED 0") << device.seen();
    EXPECT_EQ(client.readLineStartingWith("RESULT 2", SWEEP), "RESULT 2 pr-1-de-1._velto._udp.local.   null")
        << client.seen();
    EXPECT_EQ(client.finish(), 0);
    EXPECT_EQ(device.finish(), 0);
}

// The local attempt alone finds the device by mDNS and connects to it.
TEST_F(MdnsInteropTest, OurClientConnectsToOurDeviceByTheLocalAttemptAlone)
{
    Process device(namespaces->nameA(), {MDNS_DEVICE_HELPER, "pr-1", "de-1", "5592", "udptunnel"});
    ASSERT_EQ(device.readLineStartingWith("READY", SHORT), "READY 5592") << device.seen();
    Process client(namespaces->nameB(), {MDNS_CLIENT_HELPER, "connect", "pr-1", "de-1"});
    EXPECT_EQ(client.readLineStartingWith("CONNECTED", SHORT), R"(CONNECTED 0 {"MdnsError":0})") << client.seen();
    EXPECT_EQ(client.finish(), 0);
    device.writeLine("close");
    EXPECT_EQ(device.readLineStartingWith("CLOSED", SHORT), "CLOSED 0") << device.seen();
    EXPECT_EQ(device.finish(), 0);
}

struct QueryCounts {
    bool reachable = false;
    int queries = 0, queryBytes = 0, answers = 0, answerBytes = 0;
};

// Unicast queries from a namespace to the device, counted by the querier.
QueryCounts queryFrom(const std::string& ns, int count, double seconds)
{
    int status = 0;
    std::string out = velto_test::runCommand("timeout 30 ip netns exec " + ns + " /usr/bin/python3 " + DATA +
                                                 "/mdns_unicast_query.py 192.0.2.1 " + std::to_string(count) + " " +
                                                 std::to_string(seconds),
                                             &status);
    EXPECT_EQ(status, 0) << out;
    QueryCounts counts;
    std::istringstream lines(out);
    std::string word;
    while (lines >> word) {
        if (word == "REACHABLE") {
            lines >> word;
            counts.reachable = word == "yes";
        } else if (word == "QUERIES") {
            lines >> counts.queries >> counts.queryBytes >> word >> counts.answers >> counts.answerBytes;
        }
    }
    return counts;
}

TEST(MdnsRoutedLab, OnlyQueriersOnTheLinkAreAnsweredAndEachOnlyAFewTimesASecond)
{
    VELTO_REQUIRE_OR_SKIP(geteuid() == 0, "network namespaces need root (CAP_SYS_ADMIN)");
    int status = 0;
    velto_test::runCommand("ip -V >/dev/null 2>&1", &status);
    VELTO_REQUIRE_OR_SKIP(status == 0, "the ip command (iproute2) is not installed");
    RoutedLab lab;
    VELTO_REQUIRE_OR_SKIP(lab.ok(), "cannot set up network namespaces: " + lab.error());
    Process device(lab.device(), {MDNS_DEVICE_HELPER, "pr-1", "de-1", "5592", "udptunnel"});
    ASSERT_EQ(device.readLineStartingWith("READY", SHORT), "READY 5592") << device.seen();

    // Behind the router: the queries arrive (the device's closed port
    // answers), but none is answered.
    QueryCounts far = queryFrom(lab.far(), 50, 1.0);
    std::printf("off-link querier: %d queries (%d bytes), %d answers (%d bytes)\n", far.queries, far.queryBytes,
                far.answers, far.answerBytes);
    EXPECT_TRUE(far.reachable) << "the lab's route does not reach the device";
    EXPECT_EQ(far.queries, 50);
    EXPECT_EQ(far.answers, 0);

    // On the link: answered, a burst and then about one a second.
    QueryCounts near = queryFrom(lab.router(), 50, 1.0);
    std::printf("on-link querier: %d queries (%d bytes), %d answers (%d bytes)\n", near.queries, near.queryBytes,
                near.answers, near.answerBytes);
    EXPECT_EQ(near.queries, 50);
    EXPECT_GE(near.answers, 1);
    EXPECT_LE(near.answers, 5 + 3);

    device.writeLine("close");
    EXPECT_EQ(device.readLineStartingWith("CLOSED", SHORT), "CLOSED 0") << device.seen();
    EXPECT_EQ(device.finish(), 0);
}

} // namespace
