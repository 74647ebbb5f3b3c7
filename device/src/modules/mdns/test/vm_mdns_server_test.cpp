// The mDNS responder over a scripted UDP platform: which packets it sends,
// where, and when, without sockets.
#include <modules/mdns/vm_mdns_server.h>

#include <platform/vp_allocator.h>
#include <test_support/test_platform.h>
#include <util/vu_string.h>

#include <gtest/gtest.h>

#include <deque>
#include <string.h>
#include <vector>

namespace {

// One datagram the server handed to udp_send. The bytes are a copy, because the server frees its
// own buffer when the send completes.
struct Sent {
    int socket;  // 0 IPv4, 1 IPv6
    vp_udp_endpoint to;
    std::vector<uint8_t> data;
    // Null once completeSends has resolved it, so that TearDown resolves only the sends still
    // open.
    vp_completion_event* completion;
};

struct Datagram {
    vp_udp_endpoint from;
    std::vector<uint8_t> data;
};

// One scripted network: sends are kept open until the test completes them.
struct FakeNet {
    // Doubles as the index of the next socket. The server creates its IPv4 socket first, so 0 is
    // IPv4 and 1 is IPv6, and the two-element arrays below have room for no third socket.
    int created = 0;
    std::vector<Sent> sent;
    // The receive wait the server has pending on each socket, or null while it is not waiting, for
    // example while an answer is in flight.
    vp_completion_event* recvWait[2] = {nullptr, nullptr};
    std::deque<Datagram> inbox[2];
};

struct FakeSocket {
    FakeNet* net;
    int index;
    bool aborted;
};

// The network that udp_create ties new sockets to. The fixture sets it before the server is
// initialized and clears it at the end.
FakeNet* net = nullptr;

FakeSocket* fake(vp_udp_socket* s)
{
    return reinterpret_cast<FakeSocket*>(s);
}

vc_error udp_create(vp_udp*, vp_udp_socket** sock)
{
    *sock = reinterpret_cast<vp_udp_socket*>(new FakeSocket{net, net->created++, false});
    return VC_EC_OK;
}
void udp_destroy(vp_udp_socket* sock)
{
    delete fake(sock);
}
// A pending wait is resolved as aborted, so its callback runs and the operation ends. The pointer
// is cleared so that the wait is not resolved a second time.
void udp_abort(vp_udp_socket* sock)
{
    FakeSocket* s = fake(sock);
    s->aborted = true;
    if (s->net->recvWait[s->index] != nullptr) {
        vp_completion_event_resolve(s->net->recvWait[s->index], VC_EC_ABORTED);
        s->net->recvWait[s->index] = nullptr;
    }
}
void udp_bind(vp_udp_socket*, uint16_t, vp_completion_event* c)
{
    vp_completion_event_resolve(c, VC_EC_OK);
}
// The completion is only stored, so the send stays in flight until the test resolves it. That lets
// a test see what the server does in the meantime.
void udp_send(vp_udp_socket* sock, const vp_udp_endpoint* to, const uint8_t* buffer, uint16_t size,
              vp_completion_event* c)
{
    FakeSocket* s = fake(sock);
    s->net->sent.push_back({s->index, *to, std::vector<uint8_t>(buffer, buffer + size), c});
}
void udp_recv_wait(vp_udp_socket* sock, vp_completion_event* c)
{
    FakeSocket* s = fake(sock);
    // A datagram that came while nobody was waiting completes the new wait at once. Without this,
    // a query queued during an open send would never be noticed.
    if (!s->net->inbox[s->index].empty()) {
        vp_completion_event_resolve(c, VC_EC_OK);
        return;
    }
    s->net->recvWait[s->index] = c;
}
// Never blocks: an aborted socket reports that first, an empty inbox gives VC_EC_AGAIN, and a
// datagram longer than the buffer is cut and its rest is lost.
vc_error udp_recv_from(vp_udp_socket* sock, vp_udp_endpoint* from, uint8_t* buffer, size_t size, size_t* length)
{
    FakeSocket* s = fake(sock);
    if (s->aborted) {
        return VC_EC_ABORTED;
    }
    if (s->net->inbox[s->index].empty()) {
        return VC_EC_AGAIN;
    }
    Datagram d = s->net->inbox[s->index].front();
    s->net->inbox[s->index].pop_front();
    *from = d.from;
    *length = std::min(size, d.data.size());
    memcpy(buffer, d.data.data(), *length);
    return VC_EC_OK;
}
uint16_t udp_port(vp_udp_socket*)
{
    return 5353;
}
const vp_udp_functions udpFunctions = {&udp_create,    &udp_destroy,   &udp_abort, &udp_bind, &udp_send,
                                       &udp_recv_wait, &udp_recv_from, &udp_port,  nullptr,   nullptr,
                                       nullptr};

// Binding succeeds at once for both families, so the announcements are sent as soon as the event
// queue runs.
void bind_mdns(vp_udp_socket*, vp_completion_event* c)
{
    vp_completion_event_resolve(c, VC_EC_OK);
}
// Sources whose first byte is 198 stand for sources behind a router.
bool source_on_link(vp_udp_socket*, const vp_udp_endpoint* source)
{
    return source->ip.ip[0] != 198;
}
const vp_mdns_udp_bind_functions bindFunctions = {&bind_mdns, &bind_mdns, &source_on_link};

// Reports a single IPv4 address, the same one that expectedAnswer passes to the builder. The two
// must be changed together.
size_t local_ips(vp_local_ip*, vp_ip_address* out, size_t size)
{
    if (size == 0) {
        return 0;
    }
    memset(out, 0, sizeof(*out));
    out->type = VP_IPV4;
    const uint8_t ip[4] = {192, 0, 2, 1};
    memcpy(out->ip, ip, 4);
    return 1;
}
const vp_local_ip_functions localIpFunctions = {&local_ips};

void recordClose(vc_error ec, void* userData)
{
    static_cast<std::vector<vc_error>*>(userData)->push_back(ec);
}

// Runs a real server over the fakes. Callbacks run only when a helper calls runReady, so each test
// decides when sends complete, datagrams arrive and time passes.
class MdnsServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        net = &network;
        // These records may be locals because the server copies them by value during init.
        vp_udp udp = {&udpFunctions, nullptr};
        vp_mdns_udp_bind bind = {&bindFunctions, nullptr};
        vp_local_ip localIp = {&localIpFunctions, nullptr};
        ASSERT_EQ(vm_mdns_server_init(&server, &tp.pl.eq, &udp, &bind, &localIp, &tp.pl.timestamp), VC_EC_OK);
        vm_mdns_server_get_impl(&server, &mdns);
        vu_string_set_init(&subtypes, vp_get_allocator());
        vu_string_map_init(&txt, vp_get_allocator());
        vu_string_set_add(&subtypes, "pr-1-de-1");
        // The same items in the same order as the arrays in expectedAnswer, since answers are
        // compared byte for byte.
        vu_string_map_insert(&txt, "productid", "pr-1");
        vu_string_map_insert(&txt, "deviceid", "de-1");
        // The close events use a reference of the test's own, so the server's operation count
        // checked in TearDown covers only the server's events.
        vp_ref_init(&owner, &tp.pl.lifetime, nullptr);
        vp_completion_event_init(&tp.pl.eq, &closeA, &recordClose, &closeResults, &owner);
        vp_completion_event_init(&tp.pl.eq, &closeB, &recordClose, &closeResults, &owner);
    }
    // The order matters: stop aborts the receive waits, the open sends are resolved, and runReady
    // lets the callbacks free their buffers. Only then is no operation outstanding, as deinit
    // requires.
    void TearDown() override
    {
        vm_mdns_server_stop(&server);
        for (auto& s : network.sent) {
            if (s.completion != nullptr) {
                vp_completion_event_resolve(s.completion, VC_EC_ABORTED);
            }
        }
        tp.runReady();
        vm_mdns_server_deinit(&server);
        EXPECT_EQ(server.lifetime.operations, 0u);
        vp_completion_event_deinit(&closeA);
        vp_completion_event_deinit(&closeB);
        vu_string_set_deinit(&subtypes);
        vu_string_map_deinit(&txt);
        net = nullptr;
    }

    // Leaves one open announcement on each socket. Neither socket is read until completeSends lets
    // them finish.
    void publish()
    {
        mdns.vptr->publish_service(&mdns, 5592, "pr-1-de-1", &subtypes, &txt);
        tp.runReady();
    }
    // Completes every open send and runs what follows.
    void completeSends(vc_error ec = VC_EC_OK)
    {
        // This walk needs resolve to only queue the callback. A callback run inside the loop could
        // send again and grow the vector being walked.
        for (auto& s : network.sent) {
            if (s.completion != nullptr) {
                vp_completion_event_resolve(s.completion, ec);
                s.completion = nullptr;
            }
        }
        tp.runReady();
    }
    // Puts a datagram on a socket and wakes the server if it is waiting. A first byte of 0 selects
    // a default that counts as on the link, and the last byte tells IPv4 sources apart.
    void deliver(int socket, uint16_t fromPort, std::vector<uint8_t> data, uint8_t firstByte = 0, uint8_t lastByte = 0)
    {
        vp_udp_endpoint from{};
        from.ip.type = socket == 0 ? VP_IPV4 : VP_IPV6;
        from.ip.ip[0] = firstByte != 0 ? firstByte : socket == 0 ? 192 : 0xfe;
        from.ip.ip[3] = lastByte;
        from.port = fromPort;
        // Queued before the wait is resolved, so the callback finds it. With no wait pending it
        // stays here until the server next asks.
        network.inbox[socket].push_back({from, std::move(data)});
        if (network.recvWait[socket] != nullptr) {
            vp_completion_event_resolve(network.recvWait[socket], VC_EC_OK);
            network.recvWait[socket] = nullptr;
        }
        tp.runReady();
    }
    // Uses the same builder as the server, so the tests check the id, flags, service data and
    // address passed to it, not the wire format itself.
    std::vector<uint8_t> expectedAnswer(uint16_t id, bool unicast, bool goodbye)
    {
        const char* subtypeList[] = {"pr-1-de-1"};
        const char* keys[] = {"productid", "deviceid"};
        const char* values[] = {"pr-1", "de-1"};
        velto_mdns_server_service s = {"pr-1-de-1", subtypeList, 1, keys, values, 2};
        velto_mdns_server_address a = {VELTO_MDNS_SERVER_IPV4, {192, 0, 2, 1}};
        uint8_t buffer[1500];
        size_t length = 0;
        EXPECT_TRUE(velto_mdns_server_build_answer(&s, id, unicast, goodbye, &a, 1, 5592, buffer, sizeof(buffer), &length));
        return std::vector<uint8_t>(buffer, buffer + length);
    }
    static std::vector<uint8_t> query(uint16_t id)
    {
        // A 12-byte DNS header with the id, no flags and one question, then the name as
        // length-prefixed labels ended by 0, type 12 (PTR) and class 1 (IN).
        return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                6, '_', 'v', 'e', 'l', 't', 'o', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
    }

    velto_test::TestPlatform tp;
    FakeNet network;
    vm_mdns_server server{};
    vp_mdns mdns{};
    vu_string_set subtypes{};
    vu_string_map txt{};
    vp_ref owner{};
    vp_completion_event closeA{}, closeB{};
    std::vector<vc_error> closeResults;
};

TEST_F(MdnsServerTest, AnnouncesThenAnswersByMulticastOrUnicast)
{
    publish();
    ASSERT_EQ(network.sent.size(), 2u);
    for (int socket = 0; socket < 2; socket++) {
        EXPECT_EQ(network.sent[socket].socket, socket);
        EXPECT_EQ(network.sent[socket].to.port, 5353);
        // Announcements are unrequested answers, so they carry id 0.
        EXPECT_EQ(network.sent[socket].data, expectedAnswer(0, false, false));
    }
    EXPECT_EQ(network.sent[0].to.ip.ip[0], 224);
    EXPECT_EQ(network.sent[1].to.ip.ip[0], 0xff);
    completeSends();
    // Receiving starts only after the announcement has gone out, from its send completion.
    ASSERT_NE(network.recvWait[0], nullptr);

    // A query from the mDNS port is answered to the group with its id; one
    // from another port to the sender, with plain classes.
    deliver(0, 5353, query(0x1234));
    ASSERT_EQ(network.sent.size(), 3u);
    EXPECT_EQ(network.sent[2].to.ip.ip[0], 224);
    EXPECT_EQ(network.sent[2].data, expectedAnswer(0x1234, false, false));
    completeSends();
    deliver(0, 40000, query(7));
    ASSERT_EQ(network.sent.size(), 4u);
    EXPECT_EQ(network.sent[3].to.port, 40000);
    EXPECT_EQ(network.sent[3].to.ip.ip[0], 192);
    EXPECT_EQ(network.sent[3].data, expectedAnswer(7, true, false));

    // The socket is read again only once that answer has gone out: a query
    // that arrives meanwhile waits and is answered then.
    deliver(0, 5353, query(8));
    // The last answer is still open, so no wait is pending and the query stays in the inbox.
    EXPECT_EQ(network.sent.size(), 4u);
    // Completing the send starts a new wait, which the queued query resolves at once, so the fifth
    // answer appears within this one call.
    completeSends();
    ASSERT_EQ(network.sent.size(), 5u);
    EXPECT_EQ(network.sent[4].data, expectedAnswer(8, false, false));
    completeSends();
    // Other traffic and responses are not answered, and the loop goes on.
    auto response = query(9);
    // Sets the top bit of the DNS flags, which marks the message as a response, along with the
    // authoritative bit.
    response[2] = 0x84;
    deliver(0, 5353, response);
    // Three bytes are shorter than the DNS header.
    deliver(0, 5353, {1, 2, 3});
    EXPECT_EQ(network.sent.size(), 5u);
    // This is the fourth answer to the same source, still within its burst of 5. The response and
    // the short packet failed the match and so used none of it.
    deliver(0, 5353, query(10));
    EXPECT_EQ(network.sent.size(), 6u);
}

TEST_F(MdnsServerTest, CloseSaysGoodbyeOnBothSocketsOnce)
{
    publish();
    completeSends();
    vp_completion_event_arm(&closeA);
    vm_mdns_server_close(&server, &closeA);
    tp.runReady();
    // Two announcements and the IPv4 goodbye. The IPv6 goodbye waits until the IPv4 one has
    // completed.
    ASSERT_EQ(network.sent.size(), 3u);
    EXPECT_EQ(network.sent[2].socket, 0);
    EXPECT_EQ(network.sent[2].data, expectedAnswer(0, false, true));
    // A second close while the first runs.
    vp_completion_event_arm(&closeB);
    vm_mdns_server_close(&server, &closeB);
    tp.runReady();
    // Only the second caller has been answered. The first completion stays with the close that is
    // still running.
    ASSERT_EQ(closeResults, std::vector<vc_error>{VC_EC_OPERATION_IN_PROGRESS});
    // A failed IPv4 goodbye still leads to the IPv6 one, whose result counts.
    completeSends(VC_EC_UDP_SOCKET_ERROR);
    ASSERT_EQ(network.sent.size(), 4u);
    EXPECT_EQ(network.sent[3].socket, 1);
    EXPECT_EQ(network.sent[3].data, expectedAnswer(0, false, true));
    // The server counts this error on a goodbye as success, which is why the first close ends with
    // VC_EC_OK below.
    completeSends(VC_EC_FAILED_TO_SEND_PACKET);
    EXPECT_EQ(closeResults, (std::vector<vc_error>{VC_EC_OPERATION_IN_PROGRESS, VC_EC_OK}));
    // Closing queries get no answer.
    deliver(0, 5353, query(1));
    // The receive wait begun before the close still fires, but its callback returns on the closing
    // state without reading the datagram.
    EXPECT_EQ(network.sent.size(), 4u);
}

// With nothing published there is nothing to withdraw, so the close succeeds without a goodbye.
TEST_F(MdnsServerTest, CloseBeforePublishingCompletesAtOnce)
{
    vp_completion_event_arm(&closeA);
    vm_mdns_server_close(&server, &closeA);
    tp.runReady();
    EXPECT_EQ(closeResults, std::vector<vc_error>{VC_EC_OK});
    EXPECT_TRUE(network.sent.empty());
}

TEST_F(MdnsServerTest, OnlySourcesOnTheLinkAreAnsweredEachAFewTimesASecond)
{
    publish();
    completeSends();
    size_t before = network.sent.size();
    // A query from across a router gets nothing, however often it comes.
    for (int i = 0; i < 20; i++) {
        // These are refused before the rate limit is consulted, so they take neither tokens nor a
        // place in its table.
        deliver(0, 40000, query((uint16_t)i), 198, 2);
    }
    EXPECT_EQ(network.sent.size(), before);

    // A source on the link gets a burst of answers, then one a second.
    auto answers = [&](uint8_t lastByte, int queries) {
        size_t start = network.sent.size();
        for (int i = 0; i < queries; i++) {
            deliver(0, 40000, query((uint16_t)i), 192, lastByte);
            // Needed after each query, because the socket is not read again while an answer is
            // open and the rest would pile up in the inbox.
            completeSends();
        }
        return network.sent.size() - start;
    };
    // The clock stands still during the loop, so 5 of the 20 queries are answered and 15 refused.
    EXPECT_EQ(answers(2, 20), (size_t)VM_MDNS_ANSWER_BURST);
    tp.advance(VM_MDNS_ANSWER_INTERVAL_MS);
    EXPECT_EQ(answers(2, 20), 1u);
    // Another source has its own allowance.
    EXPECT_EQ(answers(3, 20), (size_t)VM_MDNS_ANSWER_BURST);
    // Ten intervals would earn 10 tokens, but the total is capped at the burst of 5.
    tp.advance(10 * VM_MDNS_ANSWER_INTERVAL_MS);
    EXPECT_EQ(answers(2, 20), (size_t)VM_MDNS_ANSWER_BURST) << "a quiet source earns its burst back";
}

TEST(MdnsAnswerLimit, FollowsManySourcesAndForgetsTheIdlest)
{
    vm_mdns_answer_limit limit;
    vm_mdns_answer_limit_init(&limit);
    // Spreads n over the last two bytes, so that 500 becomes 1 and 244 and stays distinct from the
    // sources below 32.
    auto source = [](int n) {
        vp_ip_address ip{};
        ip.type = VP_IPV6;
        ip.ip[0] = 0xfe;
        ip.ip[1] = 0x80;
        ip.ip[14] = (uint8_t)(n >> 8);
        ip.ip[15] = (uint8_t)n;
        return ip;
    };
    // Source 0 spends its burst; then more sources than the table holds come.
    vp_ip_address first = source(0);
    for (int i = 0; i < VM_MDNS_ANSWER_BURST; i++) {
        EXPECT_TRUE(vm_mdns_answer_limit_take(&limit, &first, 1000));
    }
    EXPECT_FALSE(vm_mdns_answer_limit_take(&limit, &first, 1000));
    // Fills the other 31 entries, last seen at 1001 to 1031 ms.
    for (int n = 1; n < VM_MDNS_ANSWER_SOURCES; n++) {
        vp_ip_address ip = source(n);
        EXPECT_TRUE(vm_mdns_answer_limit_take(&limit, &ip, 1000 + (uint32_t)n));
    }
    // The table is full; source 0 is still followed and still refused.
    EXPECT_FALSE(vm_mdns_answer_limit_take(&limit, &first, 1100));
    // A new source takes the place of the idlest one (source 1 here).
    vp_ip_address newcomer = source(500);
    // The refused query at 1100 still counted as activity of source 0, which leaves source 1, last
    // seen at 1001, as the idlest.
    EXPECT_TRUE(vm_mdns_answer_limit_take(&limit, &newcomer, 1200));
    // Had source 0 been replaced, it would return here with a full burst. The 200 ms since its
    // first query earn no token.
    EXPECT_FALSE(vm_mdns_answer_limit_take(&limit, &first, 1200));
    // Across a wrap of the 32-bit clock the refill still counts.
    vm_mdns_answer_limit_init(&limit);
    for (int i = 0; i < VM_MDNS_ANSWER_BURST; i++) {
        EXPECT_TRUE(vm_mdns_answer_limit_take(&limit, &first, 0xFFFFFF00u));
    }
    EXPECT_FALSE(vm_mdns_answer_limit_take(&limit, &first, 0xFFFFFF00u));
    // The sum wraps to 744, yet the unsigned difference is still 1000 ms, which earns one token.
    EXPECT_TRUE(vm_mdns_answer_limit_take(&limit, &first, 0xFFFFFF00u + VM_MDNS_ANSWER_INTERVAL_MS));
}

} // namespace
