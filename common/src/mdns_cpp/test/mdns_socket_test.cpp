// The Linux mDNS socket inside a network namespace of its own: the test's
// worker thread enters it, so no group is joined in the host's namespace.
#include <mdns_cpp/mdns_message.hpp>
#include <mdns_cpp/mdns_socket.hpp>

#include <testing/velto_test_tools.h>
#include <util/common_error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace velto::mdns {
namespace {

// Outcome of one asynchronous receive, copied out so that it can be checked after the buffers and
// the socket are gone.
struct Received {
    boost::system::error_code ec;
    uint64_t count = 0;
    MdnsInterface interface;
    uint16_t senderPort = 0;
};

// Starts one receive and runs the loop until it completes (at most two seconds).
Received receiveOne(boost::asio::io_context& io, MdnsSocket& socket)
{
    std::array<uint8_t, 1500> buffer{};
    Received r;
    // asyncRecv gets the buffer, interface and sender by reference, so they must outlive the
    // pending operation; the interface and sender are read only after the wait below.
    MdnsInterface interface{0, ""};
    boost::asio::ip::udp::endpoint sender;
    bool done = false;
    socket.asyncRecv(buffer, interface, sender, [&](const boost::system::error_code& ec, uint64_t count) {
        r.ec = ec;
        r.count = count;
        done = true;
    });
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart.
    io.restart();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < end) {
        io.run_for(std::chrono::milliseconds(50));
    }
    if (!done) {
        // Leave nothing pending that refers to this frame.
        socket.close();
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
        // Set after the drain, because the handler of the closed receive may have written its own
        // error into r.ec.
        r.ec = make_error_code(CommonError::timeout);
    }
    r.interface = interface;
    r.senderPort = sender.port();
    return r;
}

TEST(MdnsSocket, ReceivesWithTheInterfaceAndRefusesCutDatagrams)
{
    VELTO_REQUIRE_OR_SKIP(geteuid() == 0, "network namespaces need root (CAP_SYS_ADMIN)");
    // The process id keeps parallel runs from using the same namespace name.
    const std::string ns = "vms" + std::to_string(getpid());
    velto_test::NetworkNamespaces namespaces(
        {ns}, {"ip -n " + ns + " link set lo up", "ip -n " + ns + " link set lo multicast on",
               "ip -n " + ns + " route add 224.0.0.0/4 dev lo"});
    VELTO_REQUIRE_OR_SKIP(namespaces.ok(), "cannot set up a network namespace: " + namespaces.error());

    // Only the worker writes these, and they are read after join(), so no lock is needed.
    std::vector<Received> results;
    bool entered = false;
    bool opened = false;
    std::thread worker([&] {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
        // setns moves only the calling thread. A socket belongs to the namespace it is created in,
        // so the sockets below must be opened after this call, on this thread.
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            return;
        }
        close(fd);
        entered = true;
        boost::asio::io_context io;
        auto rx = MdnsSocket::create(io, nullptr, 0);
        if (!rx) {
            return;
        }
        opened = true;
        boost::asio::ip::udp::socket plain(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        boost::asio::ip::udp::endpoint mdnsPort(boost::asio::ip::address_v4::loopback(), MDNS_PORT);
        std::vector<uint8_t> big(1600, 0x55), small(100, 0x66);
        // Both datagrams are queued before the first receive: 1600 bytes overrun the 1500-byte
        // buffer and give results[0], then 100 bytes fit and give results[1].
        plain.send_to(boost::asio::buffer(big), mdnsPort);
        plain.send_to(boost::asio::buffer(small), mdnsPort);
        results.push_back(receiveOne(io, *rx));
        results.push_back(receiveOne(io, *rx));
        // The system picks the sender's port, which is known only here, so the field is reduced to
        // 1 for a match and 0 otherwise.
        results.back().senderPort = results.back().senderPort == plain.local_endpoint().port() ? 1 : 0;

        // A second socket on the port beside the first; its query reaches the group.
        auto tx = MdnsSocket::create(io, nullptr, 0);
        if (tx) {
            std::array<uint8_t, 1500> query{};
            size_t length = writePtrQuery("_velto._udp.local.", query);
            bool sent = false;
            tx->asyncSendMulticastAllInterfaces(std::span<const uint8_t>(query.data(), length), [&] { sent = true; });
            // The send shares this io_context, so the loop run inside receiveOne drives it too;
            // query and sent must live until then.
            results.push_back(receiveOne(io, *rx));
        }
        // Closing ends a pending receive.
        std::array<uint8_t, 1500> buffer{};
        MdnsInterface interface;
        boost::asio::ip::udp::endpoint sender;
        Received aborted;
        rx->asyncRecv(buffer, interface, sender, [&](const boost::system::error_code& ec, uint64_t count) {
            aborted.ec = ec;
            aborted.count = count;
        });
        // The loop has not run since asyncRecv, so the receive is still pending; its handler runs
        // in the run_for below.
        rx->close();
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
        results.push_back(aborted);
    });
    worker.join();
    ASSERT_TRUE(entered) << "cannot enter the namespace";
    ASSERT_TRUE(opened) << "the mDNS socket did not open";
    ASSERT_EQ(results.size(), 4u);
    // A datagram longer than the buffer is refused, never delivered cut short.
    EXPECT_EQ(results[0].ec, make_error_code(CommonError::operation_failed));
    EXPECT_FALSE(results[1].ec);
    EXPECT_EQ(results[1].count, 100u);
    // This thread is still in the host's namespace, but Linux gives the loopback interface index 1
    // in each one, so the values agree.
    EXPECT_EQ(results[1].interface.index, static_cast<int32_t>(if_nametoindex("lo")));
    EXPECT_EQ(results[1].interface.name, "lo");
    EXPECT_EQ(results[1].senderPort, 1);
    EXPECT_FALSE(results[2].ec);
    // 12 header bytes, 7 + 5 + 6 for the labels, 1 for the root, and 4 for type and class.
    EXPECT_EQ(results[2].count, 35u);
    EXPECT_EQ(results[3].ec, make_error_code(boost::asio::error::operation_aborted));
    EXPECT_EQ(results[3].count, 0u);
}

TEST(MdnsSocket, OtherFamiliesAreRefused)
{
    boost::asio::io_context io;
    EXPECT_FALSE(MdnsSocket::create(io, nullptr, 2));
    EXPECT_EQ((MdnsInterface{12, "abc"}).toString(), "Interface index: 12 name: abc");
}

} // namespace
} // namespace velto::mdns
