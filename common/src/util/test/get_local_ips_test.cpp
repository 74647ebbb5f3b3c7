/*
 * Tests local address discovery on the host as it is, then in network namespaces whose routes are
 * known. Each discovery is driven by an io_context run on the calling thread until its callback
 * has come. Two independent means check that finding the addresses sends nothing: a packet socket
 * that watches all interfaces, and the loopback transmit counter inside a namespace. The namespace
 * cases run in a forked child, which reports through a pipe and its exit code, so the test process
 * keeps its own network.
 */
#include <util/get_local_ips.hpp>

#include <gtest/gtest.h>
#include <testing/velto_test_tools.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace velto::util {
namespace {

using boost::asio::ip::address;

// The error starts as a failure, so a callback that never came cannot pass for success.
struct Discovery {
    int calls = 0;
    boost::system::error_code error = make_error_code(boost::system::errc::io_error);
    std::vector<address> addresses;
};

// Starts one discovery and runs the context until it has no work left, for five seconds at most.
// The callback writes into a local, so the run has to take place in here.
Discovery discover(boost::asio::io_context& io, const std::shared_ptr<GetLocalIps>& finder)
{
    Discovery result;
    finder->asyncGetLocalIps([&result](const boost::system::error_code& ec, std::vector<address> list) {
        result.calls++;
        result.error = ec;
        result.addresses = std::move(list);
    });
    EXPECT_EQ(result.calls, 0) << "the callback must not run inside the call";
    // A context that ran out of work stays stopped, and without the restart a second discovery on
    // it would return at once with no callback.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    return result;
}

TEST(GetLocalIps, HostResultIsSaneAndStable)
{
    boost::asio::io_context io;
    auto finder = std::make_shared<GetLocalIps>(io, nullptr);
    Discovery first = discover(io, finder);
    ASSERT_EQ(first.calls, 1);
    EXPECT_FALSE(first.error);
    // At most one address per family, with IPv4 first when both are present.
    ASSERT_LE(first.addresses.size(), 2u);
    for (const address& a : first.addresses) {
        EXPECT_FALSE(a.is_unspecified()) << a;
    }
    if (first.addresses.size() == 2) {
        EXPECT_TRUE(first.addresses[0].is_v4());
        EXPECT_TRUE(first.addresses[1].is_v6());
    }
    // Again on the same finder: same routes, same answer.
    Discovery second = discover(io, finder);
    ASSERT_EQ(second.calls, 1);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(second.addresses, first.addresses);
}

TEST(GetLocalIps, DiscoveryKeepsTheFinderAliveUntilItCallsBack)
{
    boost::asio::io_context io;
    int calls = 0;
    std::weak_ptr<GetLocalIps> watch;
    {
        auto finder = std::make_shared<GetLocalIps>(io, nullptr);
        watch = finder;
        finder->asyncGetLocalIps([&](const boost::system::error_code&, std::vector<address>) { calls++; });
    }
    // The test's own reference is gone, so only the pending discovery can be holding the finder.
    EXPECT_FALSE(watch.expired());
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(calls, 1);
    // Once the callback has run nothing may keep the finder, or each discovery would leak one.
    EXPECT_TRUE(watch.expired());
}

// Watches every interface with a packet socket while a discovery runs and
// counts frames addressed to the resolver. Needs CAP_NET_RAW.
TEST(GetLocalIps, NoDatagramLeavesTheHost)
{
    // Opened before the discoveries, so that their frames queue up here until the loop below reads
    // them. Non-blocking, so that the loop can end on time when nothing arrives.
    int raw = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (raw < 0) {
        VELTO_SKIP_OR_FAIL() << "no packet socket (" << strerror(errno) << "); needs CAP_NET_RAW";
    }
    in_addr target4{};
    in6_addr target6{};
    inet_pton(AF_INET, GetLocalIps::TARGET_V4, &target4);
    inet_pton(AF_INET6, GetLocalIps::TARGET_V6, &target6);

    boost::asio::io_context io;
    for (int i = 0; i < 3; i++) {
        Discovery d = discover(io, std::make_shared<GetLocalIps>(io, nullptr));
        ASSERT_EQ(d.calls, 1);
    }
    // A control datagram to the loopback shows that the watch sees what is sent.
    int control = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(control, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(9);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char probe[] = "get_local_ips_control";
    // Nothing has to listen on the port: the frame is seen as it is sent.
    ASSERT_GT(sendto(control, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)), 0);
    close(control);
    int toLoopback = 0;
    int toResolver = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    uint8_t frame[2048];
    while (std::chrono::steady_clock::now() < end) {
        sockaddr_ll from{};
        socklen_t fromLength = sizeof(from);
        ssize_t n = recvfrom(raw, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Usually just an empty queue; wait a little and try again until the time is up.
        if (n < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Ethernet and loopback frames carry a 14-byte link header, others none.
        size_t offset = (from.sll_hatype == ARPHRD_ETHER || from.sll_hatype == ARPHRD_LOOPBACK) ? 14 : 0;
        uint16_t protocol = ntohs(from.sll_protocol);
        // Fields are copied out: the frame gives no alignment.
        if (protocol == ETH_P_IP && static_cast<size_t>(n) >= offset + 20) {
            uint32_t destination = 0;
            // The destination is at byte 16 of the IPv4 header. Behind a 14-byte link header that
            // is frame bytes 30 to 33, within the 34 bytes the length check asked for.
            memcpy(&destination, frame + offset + 16, sizeof(destination));
            // Both sides are in network byte order, so no conversion is needed.
            if (destination == target4.s_addr) {
                toResolver++;
            }
            // Loopback traffic shows up once going out and once coming in; only the outgoing copy
            // is counted.
            if (destination == htonl(INADDR_LOOPBACK) && from.sll_pkttype == PACKET_OUTGOING) {
                toLoopback++;
            }
        } else if (protocol == ETH_P_IPV6 && static_cast<size_t>(n) >= offset + 40) {
            // In IPv6 the destination is at byte 24 of the 40-byte header, so behind a link header
            // it takes frame bytes 38 to 53.
            if (memcmp(frame + offset + 24, &target6, sizeof(target6)) == 0) {
                toResolver++;
            }
        }
    }
    close(raw);
    // Without this, a count of zero for the resolver could simply mean that the watch saw nothing
    // at all.
    EXPECT_GE(toLoopback, 1) << "the watch missed the control datagram";
    EXPECT_EQ(toResolver, 0);
}

// Runs a discovery in a fresh network namespace of a child process, after the
// given ip commands, and reports "<addresses> | <loopback packets sent>".
// Exit codes: 0 done, 77 no namespace (no privilege), 78 setup failed.
struct NamespaceRun {
    // Stays -1 when the pipe cannot be made, and is also -1 when the child did not exit normally.
    int status = -1;
    std::string output;
};

std::optional<uint64_t> loopbackTxPackets()
{
    // /proc/net/dev belongs to the reader's namespace, unlike /sys/class/net.
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        // The heading lines of the file have no colon.
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        // Names are padded on the left to line up in columns.
        name.erase(0, name.find_first_not_of(' '));
        if (name != "lo") {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        // Eight receive columns come first, then transmitted bytes at index 8 and transmitted
        // packets at index 9.
        uint64_t values[10] = {};
        for (uint64_t& v : values) {
            fields >> v;
        }
        return values[9]; // transmit packets
    }
    return std::nullopt;
}

NamespaceRun runInFreshNamespace(const std::vector<std::string>& commands)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // Moves only the child into the new namespace. It has to come before the commands, which
        // would otherwise change the host's network.
        if (unshare(CLONE_NEWNET) != 0) {
            // The child leaves with _exit throughout, so that it neither runs the exit handlers
            // copied from the test process nor flushes its buffered output a second time.
            _exit(77);
        }
        for (const std::string& command : commands) {
            std::string quiet = command + " >/dev/null 2>&1";
            if (std::system(quiet.c_str()) != 0) {
                _exit(78);
            }
        }
        // Read after the setup commands, so that packets they may cause are not put down to the
        // discovery.
        std::optional<uint64_t> before = loopbackTxPackets();
        boost::asio::io_context io;
        std::string text;
        int calls = 0;
        bool ok = false;
        {
            auto finder = std::make_shared<GetLocalIps>(io, nullptr);
            finder->asyncGetLocalIps([&](const boost::system::error_code& ec, std::vector<address> list) {
                calls++;
                ok = !ec;
                for (const address& a : list) {
                    text += a.to_string() + " ";
                }
            });
        }
        io.run_for(std::chrono::seconds(5));
        std::optional<uint64_t> after = loopbackTxPackets();
        std::string report = (calls == 1 && ok ? text : std::string("no callback ")) + "| " +
                             (before && after ? std::to_string(*after - *before) : std::string("?"));
        ssize_t written = write(pipeFds[1], report.data(), report.size());
        (void)written;
        close(pipeFds[1]);
        _exit(0);
    }
    // The parent must give up its own write end, or the read loop would never see the end of the
    // pipe.
    close(pipeFds[1]);
    NamespaceRun run;
    char buffer[512];
    ssize_t n;
    // Reads to the end before waiting for the child, so the child cannot block on a full pipe
    // while the parent waits for it.
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(GetLocalIps, InIsolatedNamespacesTheResultFollowsTheRoutes)
{
    // The expected text holds both the addresses and the packet count, so one comparison checks
    // the result and the silence together.
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        const char* expected;
    };
    // Routes point into the namespace's own loopback, so even a packet that
    // did leave the socket could reach no other host.
    const std::vector<Case> cases = {
        {"no route at all", {}, "| 0"},
        {"IPv4 only",
         {"ip link set lo up", "ip addr add 192.0.2.10/32 dev lo", "ip route add default dev lo"},
         "192.0.2.10 | 0"},
        {"IPv4 and IPv6",
         {"ip link set lo up", "ip addr add 192.0.2.10/32 dev lo", "ip route add default dev lo",
          "ip -6 addr add 2001:db8::10/128 dev lo nodad", "ip -6 route add default dev lo"},
         "192.0.2.10 2001:db8::10 | 0"},
    };
    for (const Case& c : cases) {
        NamespaceRun run = runInFreshNamespace(c.commands);
        // Codes 77 and 78 mean that the environment did not allow the experiment, not that the
        // discovery gave a wrong answer.
        if (run.status == 77) {
            VELTO_SKIP_OR_FAIL() << "cannot create a network namespace here (needs CAP_SYS_ADMIN)";
        }
        if (run.status == 78) {
            VELTO_SKIP_OR_FAIL() << "cannot configure the namespace with the ip command";
        }
        ASSERT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.output, c.expected) << c.name;
    }
}

} // namespace
} // namespace velto::util
