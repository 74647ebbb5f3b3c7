// Core modules on the test platform: a scripted UDP module, a settable clock
// and the real event queue run by hand.
#include <test_support/test_platform.h>

#include <core/vc_client_connection.h>
#include <core/vc_coap_packet_printer.h>
#include <core/vc_coap_server.h>
#include <core/vc_coap_server_connection.h>
// A request record made here stands for one the engine made.
#include <coap/server/velto_coap_server_internal.h>
#include <core/vc_connection.h>
#include <core/vc_events.h>
#include <core/vc_keep_alive.h>
#include <core/vc_udp_dispatch.h>
#include <platform/vp_allocator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using velto_test::CoreLogCapture;
using velto_test::TestPlatform;
using Bytes = std::vector<uint8_t>;

// A UDP module whose receives come from a script.
struct FakeUdp {
    // One scripted receive result. An ec other than VC_EC_OK is returned in place of data, and the
    // entry is used up either way.
    struct Datagram {
        vc_error ec;
        Bytes data;
    };
    std::deque<Datagram> script;
    // The wait that has not completed yet, or NULL when the dispatcher is not waiting. Tests read
    // it as the sign that the receive loop is still alive.
    vp_completion_event* pendingWait = nullptr;
    int waits = 0;
    // Like the platform's module: a wait while datagrams are queued completes at once.
    bool completeWhenQueued = false;
};

// What the opaque vp_udp_socket pointer really points to. The socket functions are not handed the
// vp_udp, so the socket itself has to lead back to the script.
struct FakeSocket {
    FakeUdp* udp;
};

vc_error fake_create(vp_udp* udp, vp_udp_socket** sock)
{
    FakeSocket* s = new FakeSocket{static_cast<FakeUdp*>(udp->data)};
    *sock = reinterpret_cast<vp_udp_socket*>(s);
    return VC_EC_OK;
}
void fake_destroy(vp_udp_socket* sock)
{
    delete reinterpret_cast<FakeSocket*>(sock);
}
// Completes the pending wait with VC_EC_ABORTED, so that an abort leaves no wait without a
// completion. With nothing pending it does nothing.
void fake_abort(vp_udp_socket* sock)
{
    FakeUdp* udp = reinterpret_cast<FakeSocket*>(sock)->udp;
    if (udp->pendingWait != nullptr) {
        vp_completion_event_resolve(udp->pendingWait, VC_EC_ABORTED);
        udp->pendingWait = nullptr;
    }
}
void fake_bind(vp_udp_socket*, uint16_t, vp_completion_event* c)
{
    vp_completion_event_resolve(c, VC_EC_OK);
}
void fake_send(vp_udp_socket*, const vp_udp_endpoint*, const uint8_t*, uint16_t, vp_completion_event* c)
{
    vp_completion_event_resolve(c, VC_EC_OK);
}
// Without completeWhenQueued the wait stays pending even if the script has entries, so the test
// decides through readable() when the socket wakes. With it, a wait completed at once is never
// stored in pendingWait.
void fake_wait(vp_udp_socket* sock, vp_completion_event* c)
{
    FakeUdp* udp = reinterpret_cast<FakeSocket*>(sock)->udp;
    udp->waits++;
    if (udp->completeWhenQueued && !udp->script.empty()) {
        vp_completion_event_resolve(c, VC_EC_OK);
        return;
    }
    udp->pendingWait = c;
}
vc_error fake_recv(vp_udp_socket* sock, vp_udp_endpoint* ep, uint8_t* buffer, size_t size, size_t* length)
{
    FakeUdp* udp = reinterpret_cast<FakeSocket*>(sock)->udp;
    // An empty script is a drained socket: the dispatcher gets VC_EC_AGAIN and has to wait again.
    if (udp->script.empty()) {
        return VC_EC_AGAIN;
    }
    FakeUdp::Datagram d = udp->script.front();
    udp->script.pop_front();
    if (d.ec != VC_EC_OK) {
        return d.ec;
    }
    // Every datagram seems to come from the same sender, an all-zero IPv4 address at port 4000, so
    // the tests can't tell peers apart.
    memset(ep, 0, sizeof(*ep));
    ep->ip.type = VP_IPV4;
    ep->port = 4000;
    // A datagram longer than the buffer is cut to its size. An empty one skips the copy, since
    // data() of an empty vector may be null and memcpy must not be given that, and it is still a
    // successful receive of length 0.
    size_t n = d.data.size() < size ? d.data.size() : size;
    if (n > 0) {
        memcpy(buffer, d.data.data(), n);
    }
    *length = n;
    return VC_EC_OK;
}
uint16_t fake_port(vp_udp_socket*)
{
    return 1234;
}
// The entries stand in the order of the struct's fields. The last three are left null, so a test
// on this fake must not reach a path that calls them.
const vp_udp_functions fakeUdpFunctions = {&fake_create, &fake_destroy, &fake_abort, &fake_bind, &fake_send, &fake_wait,
                                           &fake_recv,   &fake_port,    nullptr,     nullptr,    nullptr};

// What the recording callbacks saw: each packet as its consumer's name and first byte, and each
// event in order of arrival.
struct Consumed {
    std::vector<std::pair<std::string, uint8_t>> packets;
    std::vector<uint32_t> events;
};

// The four recorders differ in the name they store. Reading b[0] needs at least one byte, which
// holds because the dispatcher logs an empty datagram instead of passing it on.
void record_stun(void* c, vc_udp_dispatch*, const vp_udp_endpoint*, uint8_t* b, uint16_t)
{
    static_cast<Consumed*>(c)->packets.emplace_back("stun", b[0]);
}
void record_attacher(void* c, vc_udp_dispatch*, const vp_udp_endpoint*, uint8_t* b, uint16_t)
{
    static_cast<Consumed*>(c)->packets.emplace_back("attacher", b[0]);
}
void record_client_connection(void* c, vc_udp_dispatch*, const vp_udp_endpoint*, uint8_t* b, uint16_t)
{
    static_cast<Consumed*>(c)->packets.emplace_back("client connection", b[0]);
}
void record_rendezvous(void* c, vc_udp_dispatch*, const vp_udp_endpoint*, uint8_t* b, uint16_t)
{
    static_cast<Consumed*>(c)->packets.emplace_back("rendezvous", b[0]);
}
void record_event(uint32_t event, void* c)
{
    static_cast<Consumed*>(c)->events.push_back(event);
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake module has to be in place before the dispatcher is initialised on this
        // platform. Starting the receive then leaves a first wait pending, which the first
        // readable() of a test depends on.
        tp.pl.udp.vptr = &fakeUdpFunctions;
        tp.pl.udp.data = &udp;
        vp_ref_init(&ref, &tp.pl.lifetime, nullptr);
        ASSERT_EQ(vc_udp_dispatch_init(&dispatcher, &tp.pl, &record_event, &consumed, &ref), VC_EC_OK);
        vc_udp_dispatch_start_recv(&dispatcher);
    }
    void TearDown() override
    {
        // The order matters: the abort completes the pending wait, running the queue lets that
        // completion reach the dispatcher, and then the record can be torn down. The count of
        // operations on the lifetime must be back at 0 by then.
        vc_udp_dispatch_abort(&dispatcher);
        tp.runReady();
        vc_udp_dispatch_deinit(&dispatcher);
        EXPECT_EQ(tp.pl.lifetime.operations, 0u);
    }
    // Makes the pending wait complete and runs what follows.
    void readable(vc_error ec = VC_EC_OK)
    {
        ASSERT_NE(udp.pendingWait, nullptr);
        vp_completion_event* c = udp.pendingWait;
        // Cleared before the wait is resolved, because the dispatcher stores its next wait here
        // while the queue runs; clearing afterwards would lose that one.
        udp.pendingWait = nullptr;
        vp_completion_event_resolve(c, ec);
        tp.runReady();
    }

    TestPlatform tp;
    FakeUdp udp;
    Consumed consumed;
    vp_ref ref{};
    vc_udp_dispatch dispatcher{};
};

TEST_F(Dispatch, FirstByteSelectsTheConsumerThatIsSet)
{
    CoreLogCapture log;
    vc_udp_dispatch_set_stun(&dispatcher, &record_stun, &consumed);
    vc_udp_dispatch_set_attacher(&dispatcher, &record_attacher, &consumed);
    vc_udp_dispatch_set_client_connection_dispatch(&dispatcher, &record_client_connection, &consumed);
    vc_udp_dispatch_set_rendezvous(&dispatcher, &record_rendezvous, &consumed);
    struct Case {
        uint8_t first;
        const char* consumer;
    };
    // The values sit on both sides of each edge: 0 to 1 is STUN, 20 to 64 the attacher, 240 client
    // connections and 241 rendezvous. The neighbours 2, 19, 65, 239 and 242 belong to nobody and
    // are logged.
    const Case cases[] = {{0, "stun"},        {1, "stun"},     {2, nullptr},
                          {19, nullptr},      {20, "attacher"}, {22, "attacher"},
                          {64, "attacher"},   {65, nullptr},    {239, nullptr},
                          {240, "client connection"}, {241, "rendezvous"}, {242, nullptr}};
    for (const auto& c : cases) {
        consumed.packets.clear();
        log.clear();
        udp.script.push_back({VC_EC_OK, Bytes{c.first, 1, 2, 3}});
        readable();
        if (c.consumer != nullptr) {
            ASSERT_EQ(consumed.packets.size(), 1u) << (int)c.first;
            EXPECT_EQ(consumed.packets[0].first, c.consumer) << (int)c.first;
        } else {
            EXPECT_TRUE(consumed.packets.empty()) << (int)c.first;
            EXPECT_EQ(log.count("Unable to dispatch packet with starting byte: " + std::to_string(c.first)), 1u);
        }
    }
    // Without the consumers those ranges are not dispatched either.
    vc_udp_dispatch_clear_attacher(&dispatcher);
    // The attacher has its own clear function; the other consumers are removed by setting a null
    // callback.
    vc_udp_dispatch_set_stun(&dispatcher, nullptr, nullptr);
    vc_udp_dispatch_set_client_connection_dispatch(&dispatcher, nullptr, nullptr);
    vc_udp_dispatch_set_rendezvous(&dispatcher, nullptr, nullptr);
    consumed.packets.clear();
    for (uint8_t first : {0, 20, 240, 241}) {
        udp.script.push_back({VC_EC_OK, Bytes{first}});
        // readable() asserts a pending wait, so each pass also shows that the packet before it,
        // though not dispatched, did not end the loop.
        readable();
    }
    EXPECT_TRUE(consumed.packets.empty());
    EXPECT_TRUE(consumed.events.empty());
}

TEST_F(Dispatch, OneFailedReceiveDropsOnlyThatDatagram)
{
    CoreLogCapture log;
    vc_udp_dispatch_set_stun(&dispatcher, &record_stun, &consumed);
    // The error is consumed with its script entry, so the receive after it finds an empty script
    // and the loop goes back to waiting.
    udp.script.push_back({VC_EC_UDP_SOCKET_ERROR, {}});
    readable();
    EXPECT_EQ(log.count("udp recv from returned unexpected error: Udp socket error"), 1u);
    EXPECT_TRUE(consumed.events.empty());
    // Still receiving.
    udp.script.push_back({VC_EC_OK, Bytes{0, 9}});
    readable();
    ASSERT_EQ(consumed.packets.size(), 1u);

    // Nothing waiting or empty datagrams keep the loop going.
    readable();
    udp.script.push_back({VC_EC_OK, Bytes{}});
    readable();
    EXPECT_EQ(log.count("Received empty udp packet from"), 1u);
    // A new wait shows that the loop outlived an error, a wake-up without data and an empty
    // datagram.
    EXPECT_NE(udp.pendingWait, nullptr);
}

TEST_F(Dispatch, ASocketThatKeepsFailingIsGivenUpAndReported)
{
    // Every pass needs a pending wait, so giving up before the last allowed error would fail
    // inside readable(). After the last one no new wait is made.
    for (int i = 0; i < VC_UDP_DISPATCH_MAX_RECEIVE_ERRORS; i++) {
        udp.script.push_back({VC_EC_UDP_SOCKET_ERROR, {}});
        readable();
    }
    // The whole vector is compared, so a second report of the same failure would fail here too.
    EXPECT_EQ(consumed.events, std::vector<uint32_t>{VC_DEVICE_EVENT_PLATFORM_FAILURE});
    EXPECT_EQ(udp.pendingWait, nullptr);
}

TEST_F(Dispatch, AbortedReceivesEndTheLoop)
{
    // An aborted receive ends silently; an aborted wait is reported.
    udp.script.push_back({VC_EC_ABORTED, {}});
    readable();
    EXPECT_EQ(udp.pendingWait, nullptr);
    EXPECT_TRUE(consumed.events.empty());
    // A loop that has ended can be started again on the same dispatcher, which gives the next
    // readable() its wait.
    vc_udp_dispatch_start_recv(&dispatcher);
    // Here the wait itself completes with VC_EC_ABORTED, whereas above the wait succeeded and the
    // receive after it returned that code.
    readable(VC_EC_ABORTED);
    EXPECT_EQ(consumed.events, std::vector<uint32_t>{VC_DEVICE_EVENT_PLATFORM_FAILURE});
}

// What a consumer saw, in order: the second byte of each datagram, and -1
// where an event posted by the first datagram ran.
struct Arrivals {
    std::vector<int> order;
    vp_event_queue* eq = nullptr;
    vp_event* other = nullptr;
};

void record_arrival(void* c, vc_udp_dispatch*, const vp_udp_endpoint*, uint8_t* b, uint16_t)
{
    auto* arrivals = static_cast<Arrivals*>(c);
    // An empty order marks the first datagram, so the other event is posted once, from inside the
    // first batch.
    if (arrivals->order.empty()) {
        vp_event_queue_post(arrivals->eq, arrivals->other);
    }
    arrivals->order.push_back(b[1]);
}

TEST_F(Dispatch, QueuedDatagramsArriveInOrderInBatchesThatLetOtherEventsRun)
{
    Arrivals arrivals;
    arrivals.eq = &tp.pl.eq;
    ASSERT_EQ(vp_event_queue_create_event(
                  &tp.pl.eq, [](void* a) { static_cast<Arrivals*>(a)->order.push_back(-1); }, &arrivals,
                  &arrivals.other),
              VC_EC_OK);
    vc_udp_dispatch_set_client_connection_dispatch(&dispatcher, &record_arrival, &arrivals);
    udp.completeWhenQueued = true;
    // Three full batches and a rest of four, so that the last batch ends on an empty script and
    // not on the batch limit. The index travels in one byte, so this has to stay at or below 256
    // for the comparison to hold.
    const int queued = 3 * VC_UDP_DISPATCH_BATCH + 4;
    for (int i = 0; i < queued; i++) {
        udp.script.push_back({VC_EC_OK, Bytes{0xF0, (uint8_t)i}});
    }
    // The wait left pending by SetUp is already counted, so the difference covers just the waits
    // made while the queue drains.
    int waitsBefore = udp.waits;
    readable();

    std::vector<int> expected;
    for (int i = 0; i < queued; i++) {
        expected.push_back(i);
        // The first datagram posts the event before the batch ends and asks for its next wait.
        // That wait's completion queues up behind the event, so -1 lands between index
        // VC_UDP_DISPATCH_BATCH - 1 and the next one.
        if (i == VC_UDP_DISPATCH_BATCH - 1) {
            expected.push_back(-1);  // the other event runs right after the first batch
        }
    }
    EXPECT_EQ(arrivals.order, expected);
    // One wait per batch, the last one left pending on the drained socket.
    EXPECT_EQ(udp.waits - waitsBefore, 4);
    EXPECT_NE(udp.pendingWait, nullptr);
    vp_event_queue_destroy_event(&tp.pl.eq, arrivals.other);
}

// The CoAP server's one timer, driven by a settable clock.
class CoapServerTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A start other than 0 makes the expected due times absolute: a deadline 64000 ms away is
        // 65000, not 64000.
        tp.clock.now = 1000;
        vp_ref_init(&ref, &tp.pl.lifetime, nullptr);
        velto_common_log_init(&logger, nullptr, nullptr);
        ASSERT_EQ(vc_coap_server_init(&server, &tp.pl, &logger, &refusingSender, &ref), VC_EC_OK);
        // The path ends with a null entry, and its one segment has to match the Uri-Path that
        // startUpload() sends. The 3 is the code of PUT, as in that packet's header.
        const char* path[] = {"up", nullptr};
        ASSERT_EQ(vc_coap_server_add_resource(&server, 3, path, &free_request, nullptr, &resource),
                  VELTO_COAP_ERROR_OK);
    }
    void TearDown() override
    {
        // The resource belongs to the server, so it is freed while the server still exists.
        vc_coap_server_resource_free(resource);
        vc_coap_server_deinit(&server);
    }
    // The handler is given the request and has to free it; one kept back would stay open in the
    // server and upset the counts of open requests.
    static void free_request(vc_coap_server_request* request, void*) { vc_coap_server_request_free(request); }
    // A connection that refuses every send, so the server keeps its requests
    // but sends nothing.
    static vc_error refuse(vc_client_connection*, vp_dtls_send_context*, void*) { return VC_EC_CONNECTION_CLOSING; }
    static constexpr vc_sender refusingSender = {&refuse, nullptr};

    // A PUT whose first Block1 block waits for the next one.
    void startUpload(uint16_t mid)
    {
        // The packet needs 29 bytes: 4 of header, 2 of token, 3 for Uri-Path, 3 for Block1 (a
        // delta of 16 takes an extra byte), the payload marker and 16 of data.
        uint8_t buffer[64];
        velto_coap_header h{};
        h.type = VELTO_COAP_TYPE_CONFIRMABLE;
        h.code = 3;
        h.messageId = mid;
        h.tokenLength = 2;
        // Message id and token both follow mid, so uploads with different ids count as separate
        // requests and not as repeats of one.
        h.token[0] = (uint8_t)mid;
        uint8_t* end = buffer + sizeof(buffer);
        uint8_t* p = velto_coap_encode_header(&h, buffer, end);
        p = velto_coap_encode_option(11, "up", 2, p, end);
        // CoAP options carry the difference from the option before them, so Block1, number 27, is
        // written after Uri-Path, number 11, as 16. The block's size has to agree with the 16
        // bytes of payload below.
        p = velto_coap_encode_uint_option(27 - 11, 0x08, p, end);  // block 0, more, 16 bytes
        uint8_t data[16] = {0};
        p = velto_coap_encode_payload(data, sizeof(data), p, end);
        vc_coap_server_handle_packet(&server, peer, buffer, (uint16_t)(p - buffer));
        tp.runReady();
    }
    // False when no timed event is scheduled; otherwise due is a point on the clock, not a
    // remaining time.
    bool nextTimed(uint32_t* due) { return vp_event_lists_next_timed(&tp.queue.events, due); }

    TestPlatform tp;
    vp_ref ref{};
    velto_common_log logger{};
    vc_coap_server server{};
    vc_coap_server_resource* resource = nullptr;
    int peerRecord = 0;
    vc_client_connection* peer = reinterpret_cast<vc_client_connection*>(&peerRecord);
};

TEST_F(CoapServerTimer, TimerIsArmedAgainAfterAWeekWithoutRequests)
{
    startUpload(1);
    uint32_t due = 0;
    ASSERT_TRUE(nextTimed(&due));
    // The upload never gets its next block, so it stays open for 64000 ms from its arrival at
    // 1000.
    EXPECT_EQ(due, 1000u + 64000u);
    EXPECT_TRUE(server.driver.timerArmed);

    tp.advance(64000);
    tp.runReady();
    // With the last request gone the flag has to be cleared along with the timer. If it stayed
    // set, a later request would find the timer seemingly armed and never expire.
    EXPECT_FALSE(server.driver.timerArmed);
    EXPECT_EQ(velto_coap_server_open_requests(server.requests), 0u);
    EXPECT_FALSE(nextTimed(&due));

    // Far longer than 2^29 ms later, a new request still gets its timer.
    tp.advance(7u * 24 * 3600 * 1000);
    // The clock now stands at 604865000: 65000 plus a week of 604800000 ms, which is more than
    // 2^29 = 536870912. The due time of this upload is 604929000.
    startUpload(2);
    ASSERT_TRUE(nextTimed(&due));
    EXPECT_EQ(due, tp.clock.now + 64000u);

    // A later deadline does not move the scheduled one.
    tp.advance(1000);
    startUpload(3);
    uint32_t again = 0;
    ASSERT_TRUE(nextTimed(&again));
    // The third upload expires at 604930000, one second after the second one. The timer keeps the
    // earlier time and is moved on when it fires.
    EXPECT_EQ(again, due);
    tp.advance(63000);  // the first upload's deadline
    tp.runReady();
    EXPECT_EQ(velto_coap_server_open_requests(server.requests), 1u);
    ASSERT_TRUE(nextTimed(&again));
    // Firing at 604929000 expired one upload and armed the timer again for the other, at
    // 604930000.
    EXPECT_EQ(again, due + 1000);
    tp.advance(1000);
    tp.runReady();
    EXPECT_EQ(velto_coap_server_open_requests(server.requests), 0u);
}

TEST(KeepAlive, SilentPeriodsLeadToRequestsAndThenTheTimeout)
{
    TestPlatform tp;
    vc_keep_alive ka;
    ASSERT_EQ(vc_keep_alive_init(&ka, &tp.pl, [](void*) {}, nullptr), VC_EC_OK);
    // The number of silent periods that pass before the first keep-alive request; the ranges below
    // follow from it.
    EXPECT_EQ(ka.engine.quietTicks, 15u);
    std::vector<int> actions;
    for (int period = 1; period <= 32; period++) {
        // The two counts are running totals, compared with those of the period before. Passing 0
        // and 0 each time means that nothing moved in either direction.
        actions.push_back(vc_keep_alive_advance(&ka, 0, 0));
    }
    for (int period = 1; period <= 15; period++) {
        EXPECT_EQ(actions[period - 1], VC_KEEP_ALIVE_OK) << period;
    }
    // Period 16 is the first beyond the 15 quiet ones. Requests go out in 16 periods, 16 to 31,
    // and period 32 gives up.
    for (int period = 16; period <= 31; period++) {
        EXPECT_EQ(actions[period - 1], VC_KEEP_ALIVE_SEND) << period;
    }
    EXPECT_EQ(actions[31], VC_KEEP_ALIVE_TIMEOUT);

    // The client's answer to the last request, counted in the period that
    // would time out, keeps the connection.
    vc_keep_alive_reset(&ka);
    // Stops one period short of the timeout, so the next call is the one that would otherwise end
    // the connection.
    for (int period = 1; period <= 31; period++) {
        vc_keep_alive_advance(&ka, 0, 0);
    }
    EXPECT_EQ(vc_keep_alive_advance(&ka, 1, 1), VC_KEEP_ALIVE_OK);

    // Traffic in both directions is a sign of life; one direction is not.
    vc_keep_alive_reset(&ka);
    for (int i = 0; i < 20; i++) {
        vc_keep_alive_advance(&ka, 0, (uint32_t)i + 1);
    }
    // The second count grew in every period while the first stayed 0, and each of the 20 periods
    // was still counted as silent.
    EXPECT_EQ(ka.engine.silentTicks, 20u);
    EXPECT_EQ(vc_keep_alive_advance(&ka, 1, 100), VC_KEEP_ALIVE_OK);
    EXPECT_EQ(ka.engine.silentTicks, 0u);

    // No request while one is in flight.
    ka.isSending = 1;
    // The counts repeat the last ones, so all these periods are silent. From the 16th on a request
    // would be due, and isSending alone holds it back; 20 periods are too few for the timeout.
    for (int i = 0; i < 20; i++) {
        EXPECT_NE(vc_keep_alive_advance(&ka, 1, 100), VC_KEEP_ALIVE_SEND);
    }
    vc_keep_alive_deinit(&ka);
}

// Keep-alives started at any time tick on the device's common grid, within
// half a step of one retry interval later, so that many connections wake the
// queue together; a tick that runs late arms the next one a whole retry
// interval after its own point of the grid.
TEST(KeepAlive, TicksFallOnTheCommonGridOneRetryIntervalApart)
{
    struct Case {
        uint32_t now;
        uint64_t retryInterval;
        uint32_t due;
    };
    // With a retry interval of 2000 the grid step is 100 ms: 123457 + 2000 = 125457 goes up to
    // 125500, 123449 + 2000 = 125449 goes down to 125400. With an interval of 50 the step is 50 /
    // 16 = 3 ms, and 1051 goes to 1050, a multiple of 3.
    const Case cases[] = {
        {123457, 2000, 125500},  // later than now + 2000 by less than half a step
        {123449, 2000, 125400},  // earlier by less than half a step
        {125507, 2000, 127500},  // the tick of 125500, run 7 ms late
        {1001, 50, 1050},        // a short interval: a sixteenth of it, 3 ms
    };
    for (const Case& c : cases) {
        // A platform of its own for each case leaves the tick as the one timed event, so the next
        // due time is surely that of the keep-alive.
        TestPlatform tp;
        tp.clock.now = c.now;
        vc_keep_alive ka;
        ASSERT_EQ(vc_keep_alive_init(&ka, &tp.pl, [](void*) {}, nullptr), VC_EC_OK);
        // The settings come before the start, since the first tick is already scheduled with the
        // retry interval.
        ASSERT_TRUE(vc_keep_alive_set_settings(&ka, 30000, c.retryInterval, 15));
        vc_keep_alive_start(&ka);
        uint32_t due = 0;
        ASSERT_TRUE(vp_event_lists_next_timed(&tp.queue.events, &due));
        EXPECT_EQ(due, c.due) << c.now << " " << c.retryInterval;
        vc_keep_alive_deinit(&ka);
    }
}

TEST(KeepAlive, SettingsAndRequests)
{
    CoreLogCapture log;
    TestPlatform tp;
    vc_keep_alive ka;
    ASSERT_EQ(vc_keep_alive_init(&ka, &tp.pl, [](void*) {}, nullptr), VC_EC_OK);
    struct Case {
        uint64_t interval, retry, retries;
        bool ok;
    };
    // The refused cases each break one limit: a retry interval under 50 ms, an interval shorter
    // than the retry interval, one over a day (86400000 ms), and more than 1000 retries. The last
    // case lies on the limits and is accepted.
    const Case cases[] = {{30000, 2000, 15, true},   {10000, 49, 15, false},  {100, 200, 15, false},
                          {86400001, 2000, 15, false}, {30000, 2000, 1001, false}, {86400000, 50, 1000, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(vc_keep_alive_set_settings(&ka, c.interval, c.retry, c.retries), c.ok) << c.retry;
    }
    // The last accepted settings are in force: 86400000 / 50 gives 1728000 quiet ticks.
    EXPECT_EQ(ka.engine.quietTicks, 86400000u / 50u);
    EXPECT_EQ(log.count("Keep alive settings out of range"), 4u);

    // A request is 18 bytes: two leading bytes and 16 that the response has to carry back
    // unchanged. Numbering them makes a shifted or partial copy visible.
    uint8_t request[18];
    for (int i = 0; i < 18; i++) {
        request[i] = (uint8_t)(i + 1);
    }
    request[0] = 4;
    request[1] = 3;
    uint8_t* response = nullptr;
    size_t length = 0;
    // One byte short is refused, and the refusal does not count as a response in flight, since the
    // full request right after it is accepted.
    EXPECT_FALSE(vc_keep_alive_handle_request(&ka, request, 17, &response, &length));
    ASSERT_TRUE(vc_keep_alive_handle_request(&ka, request, 18, &response, &length));
    EXPECT_EQ(length, 18u);
    EXPECT_EQ(response[1], 4);
    EXPECT_EQ(0, memcmp(response + 2, request + 2, 16));
    EXPECT_FALSE(vc_keep_alive_handle_request(&ka, request, 18, &response, &length));  // one in flight
    // Reporting the send as done is what allows the next response; without this call further
    // requests stay refused.
    vc_keep_alive_send_done(VC_EC_OK, &ka);
    EXPECT_TRUE(vc_keep_alive_handle_request(&ka, request, 18, &response, &length));
    vc_keep_alive_deinit(&ka);
}

// A request names the connection of its peer, and nothing once the engine
// has cleared the peer of a closed connection.
TEST(CoapRequestConnection, ThePeersEntryReferenceAndId)
{
    // The records are linked by hand along the path the getters follow: request, engine request,
    // peer, connection. Nothing here is registered in a table.
    vc_connection entry{};
    entry.connectionRef = 7;
    vc_client_connection cc{};
    cc.connection = &entry;
    for (uint8_t i = 0; i < VC_CLIENT_CONNECTION_HEADER_SIZE; i++) {
        // Every byte of the id has a value of its own, so reading from a wrong offset would show.
        // The expected id runs from 0xF1 to 0xFE.
        cc.header[i] = (uint8_t)(0xF0 + i);
    }
    velto_coap_server_request engineRequest{};
    vc_coap_server_request request{&engineRequest};
    engineRequest.peer = &cc;
    EXPECT_EQ(vc_coap_server_request_get_connection(&request), &entry);
    EXPECT_EQ(vc_coap_server_request_get_connection_ref(&request), 7u);
    uint8_t id[14] = {};
    ASSERT_TRUE(vc_coap_server_request_get_connection_id(&request, id));
    EXPECT_EQ(Bytes(id, id + 14), Bytes(cc.header + 1, cc.header + 15)) << "bytes 1 to 14 of the header";

    engineRequest.peer = nullptr;
    EXPECT_EQ(vc_coap_server_request_get_connection(&request), nullptr);
    // 0 can stand for no connection because the table's references count up from 1.
    EXPECT_EQ(vc_coap_server_request_get_connection_ref(&request), 0u);
    EXPECT_FALSE(vc_coap_server_request_get_connection_id(&request, id));
}

void ignoreConnectionEvent(uint64_t, uint32_t, void*) {}

// Hundreds of connections, some of whose ids differ in one byte only, are
// each found by the id their packets carry, by their reference and by their
// client connection while the table grows and, in a random order of
// closing, shrinks; the ones still in their handshake are kept oldest first.
TEST(ConnectionTable, FindsEachConnectionByIdAndReferenceAsItGrowsAndShrinks)
{
    const uint8_t fingerprint[32] = {};
    const uint8_t key[16] = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2};
    vc_connections table;
    ASSERT_EQ(vc_connections_init(&table, fingerprint, nullptr, &ignoreConnectionEvent, nullptr, key), VC_EC_OK);
    // The packet and reference are copied out so that a closed connection can still be searched
    // for. Once it is freed, the connection pointer in this record dangles and must not be
    // followed.
    struct Made {
        Bytes packet;
        vc_connection* connection;
        uint64_t ref;
    };
    // A fixed seed gives the same random ids on every run, so a failure can be repeated.
    std::mt19937 random(48);
    std::vector<Made> live;
    std::vector<Made> gone;
    for (int i = 0; i < 600; i++) {
        // The id is bytes 1 to 14, between the leading 0xF0 and two bytes that are the same in all
        // packets.
        Bytes packet(17, 0);
        packet[0] = 0xF0;
        packet[16] = 22;
        if (i < 200) {
            // The position cycles through the 14 id bytes and the value goes up after each round:
            // i = 0 sets byte 1 to 1, i = 14 sets it to 2, i = 199 sets byte 4 to 15. No pair
            // repeats and no value is 0, so the 200 ids are distinct and none is all zero.
            packet[1 + i % 14] = (uint8_t)(1 + i / 14);  // one byte apart from the all-zero id
        } else {
            std::generate(packet.begin() + 1, packet.begin() + 15, [&] { return (uint8_t)random(); });
        }
        vc_connection* connection = vc_connections_alloc_client_connection(&table, packet.data());
        ASSERT_NE(connection, nullptr);
        // The link back from the client connection is set by hand here; the client connection
        // itself comes from the allocation.
        connection->clientConnection->connection = connection;
        live.push_back({packet, connection, connection->connectionRef});
    }
    EXPECT_EQ(live.back().ref, 600u);

    uint64_t handshakes = 0;
    EXPECT_EQ(vc_connections_oldest_handshake(&table, &handshakes), live[0].connection);
    EXPECT_EQ(handshakes, 600u);
    // Every second connection, beginning with the oldest, finishes its handshake. That leaves 300,
    // with live[1] as the oldest, and shows that entries can leave the middle of the order.
    for (size_t i = 0; i < live.size(); i += 2) {
        vc_connections_handshake_done(&table, live[i].connection);
    }
    EXPECT_EQ(vc_connections_oldest_handshake(&table, &handshakes), live[1].connection);
    EXPECT_EQ(handshakes, 300u);

    // Looks up every live connection in all three ways and every closed one by id and reference.
    // An entry lost or left behind when the table is resized fails one of the two loops.
    auto allFound = [&]() {
        for (const Made& m : live) {
            if (vc_connections_connection_from_id(&table, m.packet.data()) != m.connection ||
                vc_connections_connection_from_ref(&table, m.ref) != m.connection ||
                vc_connections_connection_from_client_connection(&table, m.connection->clientConnection) !=
                    m.connection) {
                return false;
            }
        }
        for (const Made& m : gone) {
            if (vc_connections_connection_from_id(&table, m.packet.data()) != nullptr ||
                vc_connections_connection_from_ref(&table, m.ref) != nullptr) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(allFound());
    // Shuffled after the handshake checks, which rely on live being in order of creation.
    std::shuffle(live.begin(), live.end(), random);
    while (!live.empty()) {
        Made m = live.back();
        live.pop_back();
        // Taken before the connection is freed, as the entry can't be read afterwards. Freeing the
        // connection leaves the client connection to the caller, who releases it below.
        vc_client_connection* cc = m.connection->clientConnection;
        vc_connections_free_connection(&table, m.connection);
        vp_free(cc);
        gone.push_back(m);
        // The full check runs at 550, 500 and so on down to 0 connections left, which covers the
        // table at many sizes without searching it after every close.
        if (live.size() % 50 == 0) {
            ASSERT_TRUE(allFound()) << live.size() << " left";
        }
    }
    // Half of the connections were closed while still in their handshake, so closing has to take
    // them off that list and lower the count as well.
    EXPECT_EQ(vc_connections_oldest_handshake(&table, &handshakes), nullptr);
    EXPECT_EQ(handshakes, 0u);

    // An emptied table takes new connections, with the next reference.
    vc_connection* again = vc_connections_alloc_client_connection(&table, gone.front().packet.data());
    ASSERT_NE(again, nullptr);
    // References are not used again: after 600 connections the next is 601, although the table was
    // empty and the id is one seen before.
    EXPECT_EQ(again->connectionRef, 601u);
    EXPECT_EQ(vc_connections_connection_from_id(&table, gone.front().packet.data()), again);
    vc_client_connection* cc = again->clientConnection;
    vc_connections_free_connection(&table, again);
    vp_free(cc);
    vc_connections_deinit(&table);
}

TEST(CoapPacketLog, LineDescribesThePacket)
{
    uint8_t buffer[128];
    velto_coap_header h{};
    h.type = VELTO_COAP_TYPE_CONFIRMABLE;
    h.code = 1;
    h.messageId = 7;
    h.tokenLength = 2;
    h.token[0] = 0x01;
    h.token[1] = 0x02;
    uint8_t* end = buffer + sizeof(buffer);
    uint8_t* p = velto_coap_encode_header(&h, buffer, end);
    p = velto_coap_encode_option(11, "iam", 3, p, end);
    // A delta of 0 repeats the option before it, so this is a second Uri-Path segment, printed as
    // an entry of its own.
    p = velto_coap_encode_option(0, "me", 2, p, end);
    char line[1024];
    // The prefix is put in front as it is, with no separator, hence "packetType" in the expected
    // line.
    ASSERT_TRUE(vc_coap_packet_format("coap server handle packet", buffer, (size_t)(p - buffer), line, sizeof(line)));
    EXPECT_STREQ(line,
                 "coap server handle packetType: CON, Code: GET, MessageId: 7, Token: 0102, Options:, Uri-Path: iam, "
                 "Uri-Path: me, Payload Length: 0");

    // The header is used again, so message id 7 stays. With a token length of 0 the old token
    // bytes are neither sent nor printed.
    h.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
    // Class 2 in the upper three bits and detail 5 in the lower five make 69, which is printed as
    // 205.
    h.code = (2 << 5) | 5;
    h.tokenLength = 0;
    p = velto_coap_encode_header(&h, buffer, end);
    // 60 fits in one byte, which is the printed length of 1; for this option the line gives the
    // length and not the value.
    p = velto_coap_encode_uint_option(12, 60, p, end);
    // The value is block 1, the more flag 8 and size exponent 5. A size of 2^(5 + 4) = 512 gives
    // the printed 1/1/512.
    p = velto_coap_encode_uint_option(23 - 12, (1 << 4) | 8 | 5, p, end);
    p = velto_coap_encode_option(60 - 23, "xy", 2, p, end);
    p = velto_coap_encode_payload("abc", 3, p, end);
    ASSERT_TRUE(vc_coap_packet_format("p ", buffer, (size_t)(p - buffer), line, sizeof(line)));
    EXPECT_STREQ(line,
                 "p Type: ACK, Code: 205, MessageId: 7, Token: , Options:, CONTENT_FORMAT: OptionDataLength: 1, "
                 "Block2: 1/1/512, OPTION_SIZE1: OptionDataLength: 2, Payload Length: 3");

    // Two bytes are fewer than the four of a CoAP header, and the top two bits give version 2
    // instead of 1. The formatter still succeeds, with a line that says so.
    const uint8_t garbage[] = {0x80, 0x01};
    ASSERT_TRUE(vc_coap_packet_format("x", garbage, sizeof(garbage), line, sizeof(line)));
    EXPECT_STREQ(line, "xInvalid packet");
    char tiny[16];
    // False means that the line did not fit: the prefix alone has 23 characters, more than the 16
    // bytes of tiny.
    EXPECT_FALSE(vc_coap_packet_format("coap server send packet", buffer, (size_t)(p - buffer), tiny, sizeof(tiny)));
}

}  // namespace
