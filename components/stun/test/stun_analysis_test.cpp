// The NAT analysis driven in virtual time against a simulated STUN server
// with two addresses and two ports behind a simulated NAT.
#include <stun/velto_stun_client.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Plays a STUN client against a model of server and NAT, without sockets or real time. Harness
// asks the client for its next event, hands each request to Network, queues what comes back and
// delivers it at a later wait; only with an empty queue does the clock jump by the timeout.
// Network keeps its port mappings and the destinations sent to, so earlier sends decide which
// later answers pass. The tests then read the event list, the result and the client's own fields.
velto_stun_endpoint ep4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    velto_stun_endpoint ep{};
    ep.type = VELTO_STUN_ENDPOINT_IPV4;
    ep.address[0] = a;
    ep.address[1] = b;
    ep.address[2] = c;
    ep.address[3] = d;
    ep.port = port;
    return ep;
}

uint32_t ipOf(const velto_stun_endpoint& ep)
{
    return uint32_t(ep.address[0]) << 24 | uint32_t(ep.address[1]) << 16 | uint32_t(ep.address[2]) << 8 |
           ep.address[3];
}

void put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Writes one 12-byte IPv4 attribute: type, length 8, a zero byte, family 1, port and address. With
// `xored` the port is XORed with the upper half of the magic cookie and the address with all of
// it, so port 40000 (0x9C40) goes out as 0xBD52.
void putAddress(Bytes& b, uint16_t type, const velto_stun_endpoint& ep, bool xored)
{
    put16(b, type);
    put16(b, 8);
    b.push_back(0);
    b.push_back(1);
    uint16_t port = xored ? static_cast<uint16_t>(ep.port ^ 0x2112) : ep.port;
    put16(b, port);
    static const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) {
        b.push_back(xored ? static_cast<uint8_t>(ep.address[i] ^ cookie[i]) : ep.address[i]);
    }
}

// How much of the remote end the NAT takes into account: nothing, its address, or its address and
// port. One scale serves both mapping and filtering.
enum class Behaviour { Independent, AddressDependent, PortDependent };

// A STUN server on two addresses and two ports, reached through a NAT whose
// mapping and filtering behaviour each test chooses, by a client with a
// primary and a secondary socket.
struct Network {
    velto_stun_endpoint primaryAddress = ep4(192, 0, 2, 1, 3478);
    velto_stun_endpoint otherAddress = ep4(192, 0, 2, 2, 3479);
    Behaviour mapping = Behaviour::Independent;
    Behaviour filtering = Behaviour::Independent;
    // Secondary-socket mappings use their own behaviour, so a defect router
    // that maps differently can be shown.
    Behaviour secondaryMapping = Behaviour::Independent;
    bool serverAnswers = true;
    // A negative count is never lowered. A positive one drops with each request the server
    // handles, even if the NAT then filters the answer, and at 0 the server falls silent.
    int answersLeft = -1;  // unlimited
    bool sendOtherAddress = true;

    // Entries are never dropped, so a retransmission leaves from the same external port as the
    // first send.
    std::map<std::tuple<int, uint32_t, uint16_t>, uint16_t> mappings;
    std::set<std::tuple<int, uint32_t, uint16_t>> opened;  // (socket, remote ip, remote port) sent to
    uint16_t nextPort = 40000;

    uint16_t mappedPort(int socket, const velto_stun_endpoint& dst)
    {
        Behaviour b = socket == 0 ? mapping : secondaryMapping;
        uint32_t ip = b == Behaviour::Independent ? 0 : ipOf(dst);
        uint16_t port = b == Behaviour::PortDependent ? dst.port : 0;
        auto key = std::make_tuple(socket, ip, port);
        auto it = mappings.find(key);
        if (it == mappings.end()) {
            it = mappings.emplace(key, nextPort++).first;
        }
        return it->second;
    }

    // Decides whether the NAT lets a packet in. A socket that has sent nothing receives nothing,
    // even under Independent filtering, because the loop needs at least one entry for that socket.
    bool passes(int socket, const velto_stun_endpoint& from)
    {
        for (const auto& [s, ip, port] : opened) {
            if (s != socket) {
                continue;
            }
            // The last clause asks for address and port together and would satisfy any behaviour;
            // PortDependent has no other way to pass.
            if (filtering == Behaviour::Independent ||
                (filtering == Behaviour::AddressDependent && ip == ipOf(from)) ||
                (ip == ipOf(from) && port == from.port)) {
                return true;
            }
        }
        return false;
    }

    // The answer that reaches the client, if any.
    bool exchange(int socket, const velto_stun_endpoint& dst, const uint8_t* req, uint16_t size, Bytes* answer)
    {
        // Recorded before the server is asked, so a request opens the filter for its destination
        // even when it gets no answer.
        opened.insert({socket, ipOf(dst), dst.port});
        uint16_t mapped = mappedPort(socket, dst);
        // A request is 20 header bytes and an 8-byte change attribute whose flags sit in byte 27,
        // so anything shorter than 28 could not be read below.
        if (!serverAnswers || answersLeft == 0 || size < 28) {
            return false;
        }
        if (answersLeft > 0) {
            answersLeft--;
        }
        bool changeIp = (req[27] & 4) != 0;
        bool changePort = (req[27] & 2) != 0;
        bool atPrimaryIp = ipOf(dst) == ipOf(primaryAddress);
        // The two flags differ exactly when the answer comes from the primary address: sent there
        // without a change, or sent to the other address with one.
        velto_stun_endpoint from = atPrimaryIp != changeIp ? primaryAddress : otherAddress;
        bool atPrimaryPort = dst.port == primaryAddress.port;
        from.port = atPrimaryPort != changePort ? primaryAddress.port : otherAddress.port;
        if (!passes(socket, from)) {
            return false;
        }
        Bytes body;
        putAddress(body, 0x0020, ep4(203, 0, 113, 9, mapped), true);
        putAddress(body, 0x802B, from, false);
        if (sendOtherAddress) {
            // Differs from the request's destination in both address and port, whatever the change
            // flags say.
            velto_stun_endpoint other = atPrimaryIp ? otherAddress : primaryAddress;
            other.port = atPrimaryPort ? otherAddress.port : primaryAddress.port;
            putAddress(body, 0x802C, other, false);
        }
        answer->clear();
        put16(*answer, 0x0101);
        put16(*answer, static_cast<uint16_t>(body.size()));
        // Bytes 4 to 19 are the cookie and the transaction id; the client needs them back
        // unchanged to match the answer to its test.
        answer->insert(answer->end(), req + 4, req + 20);
        answer->insert(answer->end(), body.begin(), body.end());
        return true;
    }
};

// Holds the client, its clock and the network of one test. start passes `this` as the user data
// that the module callbacks cast back, which is how the client comes to see the virtual clock.
struct Harness {
    uint32_t clock = 1000;
    uint8_t idCounter = 0;
    bool randomWorks = true;
    velto_stun_module module{};
    velto_stun stun{};
    std::vector<velto_stun_endpoint> servers;
    Network net;
    std::vector<std::string> events;  // event names in order, with timeouts for waits
    std::deque<Bytes> inbox;

    Harness()
    {
        module.getStamp = [](void* u) { return static_cast<Harness*>(u)->clock; };
        module.log = nullptr;
        module.random = [](uint8_t* buffer, uint16_t length, void* u) {
            auto* h = static_cast<Harness*>(u);
            // Distinct ids whose first byte tells the tests apart.
            for (uint16_t i = 0; i < length; ++i) {
                buffer[i] = static_cast<uint8_t>(h->idCounter + i * 7);
            }
            // Advances on a failing call too, so two successive calls differ in each byte they
            // fill.
            h->idCounter++;
            return h->randomWorks;
        };
        // A test that wants other servers replaces the list before start, which hands over its
        // pointer and size.
        servers.push_back(net.primaryAddress);
    }

    void start(bool simple)
    {
        velto_stun_init(&stun, &module, this, servers.data(), static_cast<uint8_t>(servers.size()));
        velto_stun_async_analyze(&stun, simple);
    }

    // Runs the driver loop until the analysis ends or the clock would pass
    // `until`; answers arrive before any wait expires. Returns the last event.
    uint32_t run(uint32_t until = 200000)
    {
        // The limit turns a client that never settles into a test failure instead of a hang.
        for (int step = 0; step < 10000; ++step) {
            uint32_t ev = velto_stun_get_next_event(&stun);
            if (ev == STUN_ET_SEND_PRIMARY || ev == STUN_ET_SEND_SECONDARY) {
                events.push_back(velto_stun_next_event_to_string(ev));
                velto_stun_endpoint dst{};
                EXPECT_TRUE(velto_stun_get_endpoint(&stun, &dst));
                uint8_t buffer[512];
                uint16_t n = velto_stun_get_send_data(&stun, buffer, sizeof(buffer));
                EXPECT_EQ(n, 28);
                Bytes answer;
                // Network knows the primary socket as 0 and the secondary as 1, and the number
                // selects which mapping behaviour applies.
                if (net.exchange(ev == STUN_ET_SEND_PRIMARY ? 0 : 1, dst, buffer, n, &answer)) {
                    inbox.push_back(answer);
                }
            } else if (ev == STUN_ET_WAIT) {
                events.push_back("WAIT " + std::to_string(velto_stun_get_timeout(&stun)));
                // One answer is delivered per wait, and the clock stands still. The client is then
                // asked again, so it can send more before the next answer reaches it.
                if (!inbox.empty()) {
                    Bytes answer = inbox.front();
                    inbox.pop_front();
                    velto_stun_handle_packet(&stun, answer.data(), static_cast<uint16_t>(answer.size()));
                } else if (clock + velto_stun_get_timeout(&stun) > until) {
                    // Stops with the timeout still pending, and a later run goes on from here.
                    // run(h.clock) therefore does whatever takes no time and returns at the first
                    // wait that finds the inbox empty.
                    clock = until;
                    return ev;
                } else {
                    clock += velto_stun_get_timeout(&stun);
                    velto_stun_handle_timeout(&stun);
                }
            } else {
                events.push_back(velto_stun_next_event_to_string(ev));
                return ev;
            }
        }
        ADD_FAILURE() << "the analysis did not end";
        return STUN_ET_NO_EVENT;
    }
};

TEST(StunAnalysis, SimpleAnalysisSweepsEveryServerAndCompletesOnTheFirstAnswer)
{
    Harness h;
    // Network does not know the second server and answers for it from its other address. That
    // answer stays in the inbox, as the first one already ends the run.
    h.servers = {ep4(192, 0, 2, 1, 3478), ep4(192, 0, 2, 3, 3478)};
    h.start(true);
    EXPECT_EQ(h.run(), STUN_ET_COMPLETED);
    // Both requests go out before the first wait; the answer ends it.
    EXPECT_EQ(h.events, (std::vector<std::string>{"STUN_ET_SEND_PRIMARY", "STUN_ET_SEND_PRIMARY", "WAIT 500",
                                                  "STUN_ET_COMPLETED"}));
    const velto_stun_result* r = velto_stun_get_result(&h.stun);
    ASSERT_NE(r, nullptr);
    // A single mapped port does not show how the NAT treats other destinations, so the simple
    // analysis leaves both verdicts unknown.
    EXPECT_EQ(r->mapping, VELTO_STUN_NAT_UNKNOWN);
    EXPECT_EQ(r->filtering, VELTO_STUN_NAT_UNKNOWN);
    EXPECT_FALSE(r->defectRouterTested);
    EXPECT_FALSE(r->defectFirewall);
    EXPECT_EQ(r->mappedEndpoint.port, 40000);
    EXPECT_EQ(r->mappedEndpoint.address[0], 203);
}

TEST(StunAnalysis, UnansweredAnalysisFailsAfterSevenSweeps)
{
    Harness h;
    h.net.serverAnswers = false;
    h.start(true);
    uint32_t began = h.clock;
    EXPECT_EQ(h.run(), STUN_ET_FAILED);
    // The seventh send also waits its full 500 ms before the analysis gives up, which makes 3500
    // ms.
    EXPECT_EQ(h.clock - began, 7u * 500u);
    EXPECT_EQ(std::count(h.events.begin(), h.events.end(), "STUN_ET_SEND_PRIMARY"), 7);
    EXPECT_EQ(velto_stun_get_result(&h.stun), nullptr);
    // A finished analysis sends nothing more and ignores timeouts.
    uint8_t buffer[64];
    EXPECT_EQ(velto_stun_get_send_data(&h.stun, buffer, sizeof(buffer)), 0);
    velto_stun_handle_timeout(&h.stun);
    EXPECT_EQ(velto_stun_get_next_event(&h.stun), STUN_ET_NO_EVENT);
}

// Answers that are short, carry another transaction id or lack the needed
// attributes change nothing: the analysis keeps waiting.
TEST(StunAnalysis, AnswersThatDoNotFitAreDropped)
{
    Harness h;
    h.net.serverAnswers = false;
    h.start(false);
    h.run(h.clock);  // the first sweep and its wait
    // A second network builds the answers by hand, since the client's own stays silent.
    Network answering;
    answering.sendOtherAddress = false;
    uint8_t request[28];
    // Encoded from the client's running test, so the answers carry the id it expects and only the
    // changes made below spoil them.
    velto_stun_encode_request(request, sizeof(request), &h.stun.initialTest);
    Bytes withoutOther;
    ASSERT_TRUE(answering.exchange(0, h.servers[0], request, 28, &withoutOther));
    Bytes otherId = withoutOther;
    // The id fills bytes 8 to 19. This changes its last byte and goodOtherId its first, so both
    // ends of the comparison are covered.
    otherId[19] ^= 1;
    answering.sendOtherAddress = true;
    Bytes good;
    ASSERT_TRUE(answering.exchange(0, h.servers[0], request, 28, &good));
    Bytes goodOtherId = good;
    goodOtherId[8] ^= 0x80;
    Bytes short19(good.begin(), good.begin() + 19);
    for (const Bytes& b : {short19, otherId, goodOtherId, withoutOther}) {
        velto_stun_handle_packet(&h.stun, b.data(), static_cast<uint16_t>(b.size()));
        EXPECT_EQ(h.stun.state, VELTO_STUN_STATE_INITIAL_TEST);
        EXPECT_EQ(velto_stun_get_result(&h.stun), nullptr);
    }
    // The dropped answers left the test open, so the intact one is still taken.
    velto_stun_handle_packet(&h.stun, good.data(), static_cast<uint16_t>(good.size()));
    EXPECT_EQ(h.stun.state, VELTO_STUN_STATE_TESTS);
}

TEST(StunAnalysis, FullAnalysisSendsTwoPrimaryThenThreeSecondaryTests)
{
    Harness h;
    h.net.filtering = Behaviour::PortDependent;  // hold back the change answers
    h.start(false);
    ASSERT_EQ(velto_stun_get_next_event(&h.stun), STUN_ET_SEND_PRIMARY);
    h.run(h.clock);
    // The run goes on to deliver the answers that did pass, each after a further WAIT, so only the
    // first eight events are compared.
    std::vector<std::string> first(h.events.begin(), h.events.begin() + 8);
    EXPECT_EQ(first, (std::vector<std::string>{"STUN_ET_SEND_PRIMARY", "WAIT 500", "STUN_ET_SEND_PRIMARY",
                                               "STUN_ET_SEND_PRIMARY", "STUN_ET_SEND_SECONDARY",
                                               "STUN_ET_SEND_SECONDARY", "STUN_ET_SEND_SECONDARY", "WAIT 500"}));
}

TEST(StunAnalysis, MappingAndFilteringFollowTheNat)
{
    struct Case {
        Behaviour mapping;
        Behaviour filtering;
        uint32_t expectedMapping;
        uint32_t expectedFiltering;
    };
    const Case cases[] = {
        {Behaviour::Independent, Behaviour::Independent, VELTO_STUN_NAT_INDEPENDENT, VELTO_STUN_NAT_INDEPENDENT},
        {Behaviour::Independent, Behaviour::AddressDependent, VELTO_STUN_NAT_INDEPENDENT,
         VELTO_STUN_NAT_ADDRESS_DEPENDENT},
        {Behaviour::Independent, Behaviour::PortDependent, VELTO_STUN_NAT_INDEPENDENT, VELTO_STUN_NAT_PORT_DEPENDENT},
        {Behaviour::AddressDependent, Behaviour::AddressDependent, VELTO_STUN_NAT_ADDRESS_DEPENDENT,
         VELTO_STUN_NAT_ADDRESS_DEPENDENT},
        {Behaviour::PortDependent, Behaviour::PortDependent, VELTO_STUN_NAT_PORT_DEPENDENT,
         VELTO_STUN_NAT_PORT_DEPENDENT},
    };
    // Each case needs a fresh harness, because Network remembers mappings and opened destinations.
    for (const auto& c : cases) {
        Harness h;
        h.net.mapping = c.mapping;
        h.net.filtering = c.filtering;
        h.start(false);
        ASSERT_EQ(h.run(), STUN_ET_COMPLETED);
        const velto_stun_result* r = velto_stun_get_result(&h.stun);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->mapping, c.expectedMapping) << int(c.mapping) << "/" << int(c.filtering);
        EXPECT_EQ(r->filtering, c.expectedFiltering) << int(c.mapping) << "/" << int(c.filtering);
        // The initial test sends first and so gets the first port. Later tests to other
        // destinations may open higher ones, but the result keeps this one.
        EXPECT_EQ(r->mappedEndpoint.port, 40000);
        EXPECT_TRUE(r->defectRouterTested);
        EXPECT_FALSE(r->defectFirewall);
    }
}

TEST(StunAnalysis, DefectFirewallNeedsAnIndependentMappingAndAnotherPort)
{
    {
        Harness h;
        // The primary socket's port stays the same for all destinations while the secondary's
        // changes with the address; this contradiction is what sets defectFirewall.
        h.net.secondaryMapping = Behaviour::AddressDependent;
        h.start(false);
        ASSERT_EQ(h.run(), STUN_ET_COMPLETED);
        const velto_stun_result* r = velto_stun_get_result(&h.stun);
        EXPECT_EQ(r->mapping, VELTO_STUN_NAT_INDEPENDENT);
        EXPECT_TRUE(r->defectRouterTested);
        EXPECT_TRUE(r->defectFirewall);
    }
    {
        Harness h;
        // With the primary mapping dependent as well, a changing port on the secondary socket is
        // no contradiction and the flag stays clear.
        h.net.mapping = Behaviour::AddressDependent;
        h.net.secondaryMapping = Behaviour::AddressDependent;
        h.start(false);
        ASSERT_EQ(h.run(), STUN_ET_COMPLETED);
        const velto_stun_result* r = velto_stun_get_result(&h.stun);
        EXPECT_TRUE(r->defectRouterTested);
        EXPECT_FALSE(r->defectFirewall);
    }
}

// Tests that stay unanswered fail by their own limits: the change tests after
// three sends (1500 ms), the others after seven (3500 ms); the defect-router
// test then runs its seven sends, and the analysis still completes.
TEST(StunAnalysis, UnansweredTestsEndByTheirLimits)
{
    Harness h;
    h.net.answersLeft = 1;  // the initial test only
    uint32_t testsBegan = h.clock;
    h.start(false);
    ASSERT_EQ(h.run(), STUN_ET_COMPLETED);
    const velto_stun_result* r = velto_stun_get_result(&h.stun);
    // Silence counts as the strictest behaviour: with no further answer to compare, both verdicts
    // end at port dependent.
    EXPECT_EQ(r->mapping, VELTO_STUN_NAT_PORT_DEPENDENT);
    EXPECT_EQ(r->filtering, VELTO_STUN_NAT_PORT_DEPENDENT);
    EXPECT_FALSE(r->defectRouterTested);
    EXPECT_EQ(h.stun.tests[2].sendCount, 3);
    EXPECT_EQ(h.stun.tests[3].sendCount, 3);
    EXPECT_EQ(h.stun.tests[0].sendCount, 7);
    EXPECT_EQ(h.stun.defectRouterTest.sendCount, 7);
    // The change tests run beside the longer ones and end within the first 3500 ms. The
    // defect-router test starts only after those and adds the second 3500 ms; the initial test
    // costs nothing, as its answer comes without moving the clock.
    EXPECT_EQ(h.clock - testsBegan, 3500u + 3500u);
}

TEST(StunAnalysis, AChangeAnswerCountsUntilItsTestHasFailed)
{
    // The change tests time out for the third time at 1500 ms, so 1200 falls before their failure
    // and 1600 after it.
    for (uint32_t delay : {1200u, 1600u}) {
        Harness h;
        h.net.filtering = Behaviour::PortDependent;  // the change answers never pass
        uint32_t began = h.clock;
        h.start(false);
        h.run(began + delay);
        // The change-IP answer arrives late, as from an open NAT.
        uint8_t request[28];
        velto_stun_encode_request(request, sizeof(request), &h.stun.tests[3]);
        // Its default filtering is Independent, so it lets in an answer from an address the socket
        // never sent to.
        Network open;
        Bytes answer;
        ASSERT_TRUE(open.exchange(1, h.stun.tests[3].destination, request, 28, &answer));
        velto_stun_handle_packet(&h.stun, answer.data(), static_cast<uint16_t>(answer.size()));
        ASSERT_EQ(h.run(), STUN_ET_COMPLETED);
        EXPECT_EQ(velto_stun_get_result(&h.stun)->filtering,
                  delay < 1500 ? VELTO_STUN_NAT_INDEPENDENT : VELTO_STUN_NAT_PORT_DEPENDENT)
            << "answer after " << delay << " ms";
    }
}

TEST(StunAnalysis, RestartGivesANewTransactionIdAndDropsLateAnswers)
{
    Harness h;
    h.net.serverAnswers = false;
    h.start(true);
    h.run(h.clock);
    // Kept from before the restart, so the answer built from it carries the id that was given up.
    uint8_t oldRequest[28];
    velto_stun_encode_request(oldRequest, sizeof(oldRequest), &h.stun.initialTest);
    velto_stun_async_analyze(&h.stun, true);
    EXPECT_NE(memcmp(oldRequest + 8, h.stun.initialTest.transactionId, 12), 0);
    Network answering;
    Bytes late;
    ASSERT_TRUE(answering.exchange(0, h.servers[0], oldRequest, 28, &late));
    velto_stun_handle_packet(&h.stun, late.data(), static_cast<uint16_t>(late.size()));
    // Had the late answer counted, the simple analysis would have completed here instead of asking
    // for a send.
    EXPECT_EQ(velto_stun_get_next_event(&h.stun), STUN_ET_SEND_PRIMARY);
    EXPECT_EQ(velto_stun_get_result(&h.stun), nullptr);
}

TEST(StunAnalysis, NoRandomBytesNoRequest)
{
    Harness h;
    // The callback still fills the buffer, so only its return value tells the client that the id
    // must not be used.
    h.randomWorks = false;
    h.start(true);
    EXPECT_EQ(velto_stun_get_next_event(&h.stun), STUN_ET_FAILED);
    EXPECT_EQ(velto_stun_get_result(&h.stun), nullptr);
}

} // namespace
