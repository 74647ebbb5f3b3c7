// The UDP tunnel module on the real device core in virtual time: its CoAP
// resources and answers, flows carrying datagrams both ways, the limits on
// flows, queues, sizes and datagram ids, and idle and reassembly timeouts on
// both sides of the 32-bit clock wrap.

#include "udp_tunnel_harness.h"

#include <core/vc_connection.h>
#include <core/vc_varint.h>
#include <modules/udp_tunnel/vm_udp_tunnel_flow.h>
#include <modules/udp_tunnel/vm_udp_tunnel_messages.h>
#include <test_support/cbor_bytes.h>
#include <udp_tunnel/vm_udp_tunnel_codec.h>
#include <util/vu_drops.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace udp_tunnel_test {
namespace {

using velto_test::appendCborHead;
using velto_test::CoreLogCapture;

// CoAP method codes 0.01, 0.02 and 0.04. Answer codes in the tests are written as class times 100
// plus detail, so 205 stands for 2.05 and 429 for 4.29.
const uint8_t GET = 1, POST = 2, DELETE = 4;
const uint16_t ECHO_PORT = 7000;

// Appends one CBOR text string: a head of major type 3 with the length, then the bytes. "echo"
// becomes 0x64 and four letters. It knows nothing of the map around it, so whoever adds a pair to
// a map of fixed length must also raise the count in that map's head byte.
void text(Bytes& out, const std::string& s)
{
    appendCborHead(out, 3, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// Appends an unsigned integer in its shortest CBOR form, which matters because expected payloads
// are compared byte for byte. 7000 is 0x1B58 and becomes 19 1B 58. The widest form written here
// has four bytes, so v must fit in 32 bits; the test that needs a larger number spells out its
// bytes itself.
void unsigned_value(Bytes& out, uint64_t v)
{
    // Values below 24 live in the head byte itself: 5 is the single byte 0x05.
    if (v < 24) {
        out.push_back((uint8_t)v);
    } else if (v <= 0xFF) {
        out.insert(out.end(), {0x18, (uint8_t)v});
    } else if (v <= 0xFFFF) {
        out.insert(out.end(), {0x19, (uint8_t)(v >> 8), (uint8_t)v});
    } else {
        out.push_back(0x1A);
        // CBOR is big endian, so the highest byte goes first: 65507 still fits the two-byte form
        // above, while 70000 becomes 1A 00 01 11 70.
        for (int i = 3; i >= 0; i--) {
            out.push_back((uint8_t)(v >> (8 * i)));
        }
    }
}

// Builds the body of a flow request. 0xA1 opens a map of exactly one pair and stays at index 0,
// which the malformed-request cases rely on when they overwrite it with 0xA2 to add a second pair.
Bytes flow_request(uint64_t size)
{
    Bytes b{0xA1};
    text(b, "MaxDatagramSize");
    unsigned_value(b, size);
    return b;
}

// Builds the expected answer to a created flow. 0xBF opens a map of indefinite length and 0xFF
// ends it. The comparison is on raw bytes, so the order of the three keys is part of what is
// checked, not just their values.
Bytes flow_answer(uint64_t port, uint64_t max, uint64_t idle)
{
    Bytes b{0xBF};
    text(b, "DatagramPort");
    unsigned_value(b, port);
    text(b, "MaxDatagramSize");
    unsigned_value(b, max);
    text(b, "IdleTimeout");
    unsigned_value(b, idle);
    b.push_back(0xFF);
    return b;
}

// Wraps a payload as an unfragmented tunnel datagram: the type byte 0x00, then the payload. An
// empty payload gives a datagram of one byte, which differs from the entirely empty datagram that
// one test sends on purpose.
Bytes whole(const Bytes& payload)
{
    // Reserved first: an insert into a one-byte vector trips a false
    // bounds warning of the optimiser.
    Bytes d;
    d.reserve(payload.size() + 1);
    d.push_back(0x00);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Fills n bytes that depend on the seed and on the position. Without the i / 256 term the content
// would repeat every 256 bytes, since 13 * 256 is a multiple of 256, and a fragment put back at a
// wrong multiple of 256 could go unnoticed. With seed 0, byte 0 is 0 and byte 256 is 1.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (uint8_t)(seed + i * 13 + i / 256);
    }
    return b;
}

// Joins tunnel datagrams back with the shared reassembly.
std::vector<Bytes> reassemble(const std::vector<Bytes>& datagrams, size_t maximum = 65507)
{
    // Collects payloads for the C callback: deliver has no captured state, so the collector
    // travels through the user pointer and is cast back.
    struct Out {
        std::vector<Bytes> payloads;
        static void deliver(const uint8_t* p, size_t n, void* u)
        {
            // Copies the bytes, so the result does not depend on the reassembly's buffers after
            // the clear further down.
            static_cast<Out*>(u)->payloads.emplace_back(p, p + n);
        }
    } out;
    vm_udp_tunnel_reassembly r;
    vm_udp_tunnel_reassembly_init(&r, maximum, nullptr);
    for (const Bytes& d : datagrams) {
        // Whole datagrams and fragments go through the same call in the order given, and payloads
        // come out in the order they are completed. A payload that lacks a fragment yields
        // nothing, so a lost datagram shows up in the callers as a missing entry in the compared
        // list.
        vm_udp_tunnel_reassembly_handle(&r, d.data(), d.size(), 0, &Out::deliver, &out);
    }
    vm_udp_tunnel_reassembly_clear(&r);
    return out.payloads;
}

// Asks for a flow; its datagram port, 0 when refused (the code in *code).
uint64_t open_flow(Client& c, const char* service = "echo", uint64_t size = 65507, int* code = nullptr)
{
    // The service id is a path segment and the wanted maximum goes in the body. The body's content
    // format is left to the request's default, which the module accepts, as the 2.01 answers show.
    CoapResponse r = c.request(POST, {"experimental", "udp-tunnels", "services", service, "flows"}, flow_request(size));
    // Written before the refusal check, so that the caller learns the code of a refused request
    // too.
    if (code != nullptr) {
        *code = r.code;
    }
    if (r.code != 201 || r.payload.size() < 16) {
        return 0;
    }
    // The port follows "DatagramPort" (1 + 12 bytes after the map head).
    const uint8_t* v = r.payload.data() + 14;
    // Undoes the CBOR integer forms a port can have: the head byte itself below 24, one byte after
    // 0x18, otherwise two bytes, high one first. Port 64 arrives as 18 40 and gives 0x40; port
    // 5000 would arrive as 19 13 88.
    return *v < 24 ? *v : *v == 0x18 ? v[1] : (uint64_t)(v[1] << 8 | v[2]);
}

// Runs the module with two registered services, "echo" of type udp-echo on port 7000 and "other"
// of type game on port 7001. Differing types let tests tell limits and authorization attributes of
// one service from those of the other. Time moves when a test advances the harness clock, so
// timeouts are exact to the millisecond.
class UdpTunnelModule : public ::testing::Test {
protected:
    // The start value is where the millisecond clock begins. The derived fixture passes one
    // shortly before the 32-bit wrap and so runs the same set-up across it.
    explicit UdpTunnelModule(uint32_t start = 1000) : h(start) {}
    void SetUp() override
    {
        echo = h.addService("echo", "udp-echo", ECHO_PORT);
        ASSERT_NE(echo, nullptr);
        // This one pair is what the service description must later return in its Metadata map.
        ASSERT_EQ(vm_udp_tunnel_add_service_metadata(&h.module, "echo", "purpose", "tests"), VC_EC_OK);
        h.addService("other", "game", 7001);
    }
    // Creates a flow and returns its datagram port, 0 on failure.
    uint64_t openFlow(Client& c, const char* service = "echo", uint64_t size = 65507)
    {
        // Leaves the CoAP code in lastCode, so that a test seeing port 0 can tell a denial, 403,
        // from a limit, 429. The next call overwrites it.
        return open_flow(c, service, size, &lastCode);
    }
    // Searches the module's list and returns the first flow with this port, whatever its
    // connection, or null. Port numbers belong to a connection, so two connections can both have a
    // flow on 64; the connectionRef has to be compared as well where that can happen.
    vm_udp_tunnel_flow* flowOn(uint64_t port)
    {
        VU_LLIST_FOREACH(vm_udp_tunnel_flow, flow, &h.module.flows) {
            if (flow->receiver.port == port) {
                return flow;
            }
        }
        return nullptr;
    }

    Harness h;
    vm_udp_tunnel_service* echo = nullptr;
    int lastCode = 0;
};

// Walks through the list, the description and the creation of a flow, then a table of malformed or
// misdirected requests, and ends with deletion. The flow on port 64 made near the start stays open
// through the table, because the rows on deletion and the last steps need it.
TEST_F(UdpTunnelModule, ResourcesAnswerAsSpecified)
{
    Client c(h, 1);
    ASSERT_NE(c.link, nullptr);
    CoapResponse list = c.request(GET, {"experimental", "udp-tunnels", "services"});
    EXPECT_EQ(list.code, 205);
    // Content format 60 is application/cbor.
    EXPECT_EQ(list.contentFormat, 60);
    // The list is an array of indefinite length, 0x9F to 0xFF, holding the ids in the order the
    // services were added.
    Bytes expectedList{0x9F};
    text(expectedList, "echo");
    text(expectedList, "other");
    expectedList.push_back(0xFF);
    EXPECT_EQ(list.payload, expectedList);

    CoapResponse info = c.request(GET, {"experimental", "udp-tunnels", "services", "echo"});
    EXPECT_EQ(info.code, 205);
    Bytes expectedInfo{0xBF};
    text(expectedInfo, "Id");
    text(expectedInfo, "echo");
    text(expectedInfo, "Type");
    text(expectedInfo, "udp-echo");
    text(expectedInfo, "Host");
    text(expectedInfo, "127.0.0.1");
    text(expectedInfo, "Port");
    unsigned_value(expectedInfo, ECHO_PORT);
    text(expectedInfo, "Metadata");
    expectedInfo.push_back(0xBF);
    text(expectedInfo, "purpose");
    text(expectedInfo, "tests");
    // Two end marks: the first closes the Metadata map, the second the map around it.
    expectedInfo.insert(expectedInfo.end(), {0xFF, 0xFF});
    EXPECT_EQ(info.payload, expectedInfo);
    // One authorization question for each of the two requests, in their order. Creating the flow
    // further down adds a third.
    EXPECT_EQ(h.asked, (std::vector<std::string>{"UdpTunnel:ListServices", "UdpTunnel:GetService"}));

    CoapResponse flow = c.request(POST, {"experimental", "udp-tunnels", "services", "echo", "flows"},
                                  flow_request(65507));
    EXPECT_EQ(flow.code, 201);
    // The client asked for 65507 but the module allows 2048, and the smaller of the two is what
    // the answer reports.
    EXPECT_EQ(flow.payload, flow_answer(64, 2048, 120)) << "port 64, the module maximum, 120 s";
    EXPECT_EQ(h.asked.back(), "UdpTunnel:Connect");

    // One row is one request and the code expected for it. A contentFormat of -1 sends no content
    // format.
    struct Case {
        const char* name;
        uint8_t method;
        std::vector<std::string> path;
        Bytes payload;
        int contentFormat;
        int code;
    };
    // Built to be one byte over the accepted 128 while still being proper CBOR. The request takes
    // 20 bytes and "Padding" 8, which makes 28. The filler then has 128 - 28 - 1 = 99 letters
    // behind a two-byte head, and 28 + 101 = 129.
    Bytes tooLong = flow_request(1000);
    // The head must say two pairs, or the request would be refused for its stray bytes and not for
    // its length.
    tooLong[0] = 0xA2;
    text(tooLong, "Padding");
    text(tooLong, std::string(128 - tooLong.size() - 1, 'x'));
    ASSERT_EQ(tooLong.size(), 129u);
    Bytes negative{0xA1};
    text(negative, "MaxDatagramSize");
    // 0x39 is a negative integer with a two-byte argument n, meaning -1 - n. Here that is -4097, a
    // number of the wrong kind, not just one out of range.
    negative.push_back(0x39);  // -1 - 0x1000 follows
    negative.insert(negative.end(), {0x10, 0x00});
    Bytes missing{0xA1};
    text(missing, "Other");
    unsigned_value(missing, 5);
    // A complete, valid map with one byte behind it. It must be refused even though a reader that
    // stops at the end of the map would have found the size.
    Bytes trailing = flow_request(1000);
    trailing.push_back(0x00);
    Bytes tooBig = flow_request(0);
    // Takes off the one-byte value 0, keeping the key, so that an eight-byte integer can take its
    // place. The new value is 2 to the power of 32, the first one that 32 bits cannot hold; cut to
    // 32 bits it would read as 0.
    tooBig.pop_back();
    tooBig.insert(tooBig.end(), {0x1B, 0, 0, 0, 1, 0, 0, 0, 0});
    // The map counts as the first level, so three nested arrays inside it make four. This is
    // accepted, and with one array more it is refused. The nested value sits under a key the
    // request does not need, so depth is the one difference between the two cases.
    Bytes fourDeep = flow_request(1000);
    fourDeep[0] = 0xA2;
    text(fourDeep, "x");
    fourDeep.insert(fourDeep.end(), {0x81, 0x81, 0x81, 0x01});
    Bytes fiveDeep = flow_request(1000);
    fiveDeep[0] = 0xA2;
    text(fiveDeep, "x");
    fiveDeep.insert(fiveDeep.end(), {0x81, 0x81, 0x81, 0x81, 0x01});
    const std::vector<std::string> flows{"experimental", "udp-tunnels", "services", "echo", "flows"};
    // The 11-digit row spells 64 with leading zeros, the port of a flow that is open at that
    // moment. Its 404 therefore comes from the form of the segment and not from a missing flow.
    // The row nested four deep creates another flow, which later rows do not touch.
    const Case cases[] = {
        {"unknown service", GET, {"experimental", "udp-tunnels", "services", "nope"}, {}, -1, 404},
        {"flow on an unknown service", POST, {"experimental", "udp-tunnels", "services", "nope", "flows"},
         flow_request(10), 60, 404},
        {"no content format", POST, flows, flow_request(10), -1, 415},
        {"other content format", POST, flows, flow_request(10), 50, 415},
        {"no payload", POST, flows, {}, 60, 400},
        {"129 bytes", POST, flows, tooLong, 60, 400},
        {"negative size", POST, flows, negative, 60, 400},
        {"no size", POST, flows, missing, 60, 400},
        {"trailing byte", POST, flows, trailing, 60, 400},
        {"size above 32 bits", POST, flows, tooBig, 60, 400},
        {"not a map", POST, flows, {0x80}, 60, 400},
        {"nested five deep", POST, flows, fiveDeep, 60, 400},
        {"nested four deep", POST, flows, fourDeep, 60, 201},
        {"delete with letters", DELETE, {"experimental", "udp-tunnels", "flows", "abc"}, {}, -1, 404},
        {"delete with 11 digits", DELETE, {"experimental", "udp-tunnels", "flows", "00000000064"}, {}, -1, 404},
        {"delete an unknown port", DELETE, {"experimental", "udp-tunnels", "flows", "99"}, {}, -1, 404},
    };
    // The rows run on one connection and in order, without a reset in between. A refused request
    // must therefore leave the connection able to carry the next one.
    for (const auto& k : cases) {
        EXPECT_EQ(c.request(k.method, k.path, k.payload, k.contentFormat).code, k.code) << k.name;
    }

    // Another connection may not delete this one's flow; the owner may.
    Client other(h, 2);
    // The answer is 404, the same as for a port that does not exist, so the other connection
    // learns nothing about the flow.
    EXPECT_EQ(other.request(DELETE, {"experimental", "udp-tunnels", "flows", "64"}).code, 404);
    CoreLogCapture log;
    // 202 is CoAP's 2.02 Deleted. The log capture starts just before it, so the line it finds
    // belongs to this deletion.
    EXPECT_EQ(c.request(DELETE, {"experimental", "udp-tunnels", "flows", "64"}).code, 202);
    EXPECT_TRUE(log.count("Udp tunnel flow closed, port: 64, reason: closed by the client"));
    EXPECT_EQ(c.request(DELETE, {"experimental", "udp-tunnels", "flows", "64"}).code, 404) << "gone";
}

TEST_F(UdpTunnelModule, DeniedRequestsAnswer403AndNameTheService)
{
    std::vector<Question> seen;
    // Records the question before refusing, so the test can check both what was asked and that the
    // refusal was obeyed.
    h.allow = [&](const Question& q) {
        seen.push_back(q);
        return false;
    };
    Client c(h, 1);
    EXPECT_EQ(c.request(GET, {"experimental", "udp-tunnels", "services"}).code, 403);
    EXPECT_EQ(c.request(GET, {"experimental", "udp-tunnels", "services", "echo"}).code, 403);
    // Taken before the attempt because the harness may already hold sockets; the flow must not add
    // to them.
    size_t before = h.sockets.size();
    EXPECT_EQ(openFlow(c, "other"), 0u);
    EXPECT_EQ(lastCode, 403);
    EXPECT_EQ(h.sockets.size(), before) << "no socket for a denied flow";
    ASSERT_EQ(seen.size(), 3u);
    // Listing concerns no particular service, so its question has no attributes. The two others
    // carry the id and the type of the service from the request path, which a policy can decide
    // on.
    EXPECT_TRUE(seen[0].attributes.empty());
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(seen[1].attributes, (Attributes{{"UdpTunnel:ServiceId", "echo"}, {"UdpTunnel:ServiceType", "udp-echo"}}));
    EXPECT_EQ(seen[2].action, "UdpTunnel:Connect");
    EXPECT_EQ(seen[2].attributes, (Attributes{{"UdpTunnel:ServiceId", "other"}, {"UdpTunnel:ServiceType", "game"}}));
    for (const auto& q : seen) {
        EXPECT_EQ(q.connectionRef, c.ref);
    }
}

// The device can be stopped while an authorization answer is on its way: the
// verdict then finds no module and answers 5.03, before it looks at the answer.
TEST_F(UdpTunnelModule, AVerdictAfterTheModuleWentAnswers503)
{
    // Takes the module down from inside the authorization question and then says yes. If the
    // handler looked at the verdict first, it would go on with a module that is gone; 503 shows
    // that it checks for the module before that.
    h.allow = [&](const Question&) {
        vm_udp_tunnels_deinit(&h.module);
        return true;
    };
    struct Case {
        const char* name;
        uint8_t method;
        std::vector<std::string> path;
        Bytes payload;
    };
    const Case cases[] = {
        {"list", GET, {"experimental", "udp-tunnels", "services"}, {}},
        {"describe", GET, {"experimental", "udp-tunnels", "services", "echo"}, {}},
        {"create a flow", POST, {"experimental", "udp-tunnels", "services", "echo", "flows"}, flow_request(1000)},
    };
    Client c(h, 1);
    for (const auto& k : cases) {
        EXPECT_EQ(c.request(k.method, k.path, k.payload).code, 503) << k.name;
        EXPECT_EQ(h.module.core, nullptr) << k.name;
        // Each round needs a live module again. Its services went with the old one, so "echo" is
        // registered anew before the next request names it.
        ASSERT_EQ(vm_udp_tunnels_init(&h.module, &h.core), VC_EC_OK);
        ASSERT_NE(h.addService("echo", "udp-echo", ECHO_PORT), nullptr);
    }
    EXPECT_EQ(h.openFlows(), 0u);
}

// Covers both directions on one flow with the default settings: whole and fragmented payloads, the
// 2048-byte limit each way, the numbering of fragments, and which sender address is accepted as
// the service.
TEST_F(UdpTunnelModule, DatagramsTravelBothWaysWholeAndFragmented)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    ASSERT_EQ(port, 64u);
    FakeSocket* s = h.flowSocket(0);
    ASSERT_NE(s, nullptr);
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);

    // Client to service: whole, and a fragmented 2000-byte payload.
    c.datagram(port, whole({'h', 'i'}));
    Bytes big = pattern(2000, 3);
    vm_udp_tunnel_fragment_plan plan{};
    // The test cuts this payload itself with the shared codec, using its own threshold of 1000 and
    // datagram id 9.
    ASSERT_EQ(vm_udp_tunnel_plan(&plan, big.data(), big.size(), 1000, 2048, 9), VM_UDP_TUNNEL_PLAN_FRAGMENTED);
    // Sends the last fragment first, so the module has to place the parts by their index and not
    // by their arrival.
    for (int i = plan.fragmentCount - 1; i >= 0; i--) {
        Bytes f(1000);
        // The buffer starts larger than needed and is cut to the length the codec reports as
        // written.
        f.resize(vm_udp_tunnel_write_fragment(&plan, (uint8_t)i, f.data(), f.size()));
        c.datagram(port, f);
    }
    // The fragments count as one send: the service sees the joined payload in a single datagram,
    // not the parts.
    ASSERT_EQ(s->sent.size(), 2u);
    EXPECT_EQ(s->sent[0].second, (Bytes{'h', 'i'}));
    EXPECT_TRUE(vp_udp_endpoint_is_equal(&s->sent[0].first, &service));
    EXPECT_EQ(s->sent[1].second, big);
    c.datagram(port, whole(pattern(2049, 1)));
    EXPECT_EQ(s->sent.size(), 2u) << "above the module maximum of 2048";

    // Service to client: 1024 bytes whole, 1025 as 513 + 512, 2048 as 683 + 683 + 682.
    for (size_t n : {1024, 1025, 2048}) {
        // The seed is n cut to one byte, so 1024 and 2048 give 0 and 1025 gives 1. The comparison
        // of the reassembled payloads below uses these seeds.
        h.fromService(s, service, pattern(n, (uint8_t)n));
    }
    std::vector<Bytes> got = c.datagramsOn(port);
    // One whole datagram, two fragments and three fragments. A whole one has 1 byte of header and
    // a fragment has 4.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].size(), 1025u);
    EXPECT_EQ(got[1].size(), 4u + 513);
    EXPECT_EQ(got[2].size(), 4u + 512);
    // The fragment header is type 0x01, datagram id, fragment index and fragment count: here id 0,
    // index 0 of 2.
    EXPECT_EQ(Bytes(got[1].begin(), got[1].begin() + 4), (Bytes{0x01, 0x00, 0x00, 0x02})) << "first id is 0";
    // got[3] is the first fragment of the 2048-byte payload. The id moves on by one per fragmented
    // payload: both parts of the one before share id 0, and the whole datagram took none.
    EXPECT_EQ(got[3][1], 0x01) << "the next id";
    EXPECT_EQ(reassemble(got), (std::vector<Bytes>{pattern(1024, 0), pattern(1025, 1), pattern(2048, 0)}));

    // Only the service's own address and port are heard; 2049 bytes exceed the flow.
    CoreLogCapture log;
    // Right address with a wrong port, then right port with a wrong address. Neither may reach the
    // client, so the count of datagrams stays at 6.
    h.fromService(s, Harness::endpoint("127.0.0.1", ECHO_PORT + 1), {1, 2, 3});
    h.fromService(s, Harness::endpoint("127.0.0.2", ECHO_PORT), {1, 2, 3});
    h.fromService(s, service, pattern(2049, 5));
    EXPECT_EQ(c.datagramsOn(port).size(), 6u);
    EXPECT_EQ(log.countAt(VP_LOG_SEVERITY_WARN, "Dropped a datagram of 2049 bytes from the udp tunnel service echo"),
              1u);
    vp_udp_endpoint mapped = service;
    // Builds ::ffff:127.0.0.1. The memset clears bytes 13 and 14 along with the leading ten, so
    // just the two 0xFF bytes, the 127 and the final 1 have to be set.
    mapped.ip.type = VP_IPV6;
    memset(mapped.ip.ip, 0, 16);
    mapped.ip.ip[10] = mapped.ip.ip[11] = 0xFF;
    mapped.ip.ip[12] = 127;
    mapped.ip.ip[15] = 1;
    h.fromService(s, mapped, {7});
    EXPECT_EQ(c.datagramsOn(port).size(), 7u) << "the IPv4-mapped form of the service address is the service";
}

// A flow's maximum is fixed when it is made: min(1500, 2048) = 1500 for the first. After the
// setting is raised, the second gets min(70000, 65507) = 65507, while the first keeps its 1500.
TEST_F(UdpTunnelModule, TheFlowMaximumIsTheSmallerOfRequestAndSetting)
{
    Client c(h, 1);
    uint64_t small = openFlow(c, "echo", 1500);
    ASSERT_NE(small, 0u);
    ASSERT_EQ(vm_udp_tunnel_set_max_datagram_size(&h.module, 65507), VC_EC_OK);
    uint64_t large = openFlow(c, "echo", 70000);
    ASSERT_NE(large, 0u);
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
    h.fromService(h.flowSocket(0), service, pattern(1500, 1));
    // One byte over the flow's limit, though below the module's; the expectation after it finds
    // just the first payload.
    h.fromService(h.flowSocket(0), service, pattern(1501, 1));
    EXPECT_EQ(reassemble(c.datagramsOn(small)), std::vector<Bytes>{pattern(1500, 1)});
    h.fromService(h.flowSocket(1), service, pattern(65507, 2));
    EXPECT_EQ(reassemble(c.datagramsOn(large)), std::vector<Bytes>{pattern(65507, 2)});
    // A fragment here is at most 1025 bytes, 4 of them header, which leaves 1021 for data. 64
    // fragments carry 65344 bytes, so the remaining 163 need a 65th.
    EXPECT_EQ(c.datagramsOn(large).size(), 65u) << "65507 bytes in 1021-byte fragments";
}

// The payloads the fake socket took, in sending order and without their destinations.
std::vector<Bytes> payloadsSent(const FakeSocket* s)
{
    std::vector<Bytes> got;
    for (auto& [to, bytes] : s->sent) {
        got.push_back(bytes);
    }
    return got;
}

// One-byte payloads counting from "from" up to but not including "to": numbered(0, 3) is {0}, {1},
// {2}. The content shows the order, so lost, doubled or swapped payloads are visible in a single
// comparison.
std::vector<Bytes> numbered(uint8_t from, uint8_t to)
{
    std::vector<Bytes> out;
    for (unsigned i = from; i < to; i++) {
        out.push_back({(uint8_t)i});
    }
    return out;
}

std::vector<Bytes> wholes(const std::vector<Bytes>& payloads)
{
    std::vector<Bytes> out;
    for (const Bytes& p : payloads) {
        out.push_back(whole(p));
    }
    return out;
}

// A payload goes straight to the socket while that accepts it. Once one is refused, it and what
// follows go to the flow's queue until there is room. The queue has a fixed length, and what finds
// it full is dropped.
TEST_F(UdpTunnelModule, TowardTheServiceOnlyWhatItsSocketRefusesWaits)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    FakeSocket* s = h.flowSocket(0);
    // A burst that a writable socket takes in one turn: nothing waits, nothing is dropped.
    uint64_t dropped = vu_drops_total();
    c.datagrams(port, wholes(numbered(0, 128)));
    ASSERT_EQ(s->sent.size(), 128u);
    EXPECT_EQ(s->sent.back().second, Bytes{127});
    EXPECT_EQ(flowOn(port)->queue.count, 0u);

    // A socket with room for three: a queue's worth more waits in order, the
    // next is dropped and counted.
    const uint8_t limit = VM_UDP_TUNNEL_FLOW_QUEUE_LIMIT;
    // Forgets the first burst, so that the final comparison sees the second one alone.
    s->sent.clear();
    s->sendRoom = 3;
    // Three payloads use up the socket's room, the next "limit" of them fill the queue, and the
    // last one, number 3 + limit, is dropped.
    c.datagrams(port, wholes(numbered(0, 3 + limit + 1)));
    EXPECT_EQ(s->sent.size(), 3u);
    EXPECT_EQ(flowOn(port)->queue.count, limit);
    EXPECT_EQ(vu_drops_total() - dropped, 1u);
    // Room for five more empties part of the queue and is then used up: 3 + 5 = 8 sent.
    h.makeRoom(s, 5);
    EXPECT_EQ(s->sent.size(), 8u) << "as many as the socket takes";
    // Arrives while older payloads still wait. Sending it directly as soon as the socket has room
    // would put it ahead of them.
    c.datagram(port, whole({99}));
    h.makeRoom(s, SIZE_MAX);
    // Numbers 0 to 2 + limit in order, then the newcomer. Number 3 + limit is absent, as it is the
    // one that was dropped.
    std::vector<Bytes> expected = numbered(0, 3 + limit);
    expected.push_back({99});
    EXPECT_EQ(payloadsSent(s), expected) << "a newcomer goes behind what waits";
    EXPECT_EQ(flowOn(port)->queue.count, 0u);
    EXPECT_EQ(vu_drops_total() - dropped, 1u);
}

// The queue is bounded in bytes too, so that large payloads cannot make a
// flow hold more than small ones; it always takes one.
TEST_F(UdpTunnelModule, TheQueueTowardTheServiceIsBoundedInPayloadsAndInBytes)
{
    // Raised so that the largest case, 65507 bytes, is accepted by its flow at all.
    ASSERT_EQ(vm_udp_tunnel_set_max_datagram_size(&h.module, 65507), VC_EC_OK);
    // The size of a payload, how many are sent while the socket takes none, and how many of them
    // the queue must keep.
    struct Case {
        size_t size;
        size_t sent;
        size_t kept;
    };
    // Small payloads hit the limit on count. At 5000 bytes the limit on bytes comes first, and the
    // division gives how many fit completely. A payload of 65507 bytes is kept alone, and those
    // after it are dropped.
    const Case cases[] = {
        {2048, 40, VM_UDP_TUNNEL_FLOW_QUEUE_LIMIT},
        {5000, 20, VM_UDP_TUNNEL_FLOW_QUEUE_BYTES / 5000},
        {65507, 3, 1},
    };
    uint8_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        // Each case gets a connection and a flow of its own, so nothing queued or counted on a
        // flow carries over.
        Client c(h, id++);
        uint64_t port = openFlow(c);
        // The socket made last belongs to the flow just opened.
        FakeSocket* s = h.flowSocket(h.flowSockets.size() - 1);
        s->sendRoom = 0;
        std::vector<Bytes> payloads;
        std::vector<Bytes> datagrams;
        for (size_t i = 0; i < k.sent; i++) {
            payloads.push_back(pattern(k.size, (uint8_t)i));
            vm_udp_tunnel_fragment_plan plan{};
            // The index serves as datagram id, so that fragments of neighbouring payloads in the
            // same burst are kept apart when the module joins them.
            if (vm_udp_tunnel_plan(&plan, payloads.back().data(), k.size, 1000, 65507, (uint8_t)i) ==
                VM_UDP_TUNNEL_PLAN_WHOLE) {
                datagrams.push_back(whole(payloads.back()));
                continue;
            }
            for (int f = 0; f < plan.fragmentCount; f++) {
                Bytes fragment(1100);
                fragment.resize(vm_udp_tunnel_write_fragment(&plan, (uint8_t)f, fragment.data(), fragment.size()));
                datagrams.push_back(fragment);
            }
        }
        uint64_t dropped = vu_drops_total();
        c.datagrams(port, datagrams);
        // The flows of the cases share their port, each on its connection.
        vm_udp_tunnel_flow* flow = (vm_udp_tunnel_flow*)h.module.flows.sentinel.prev->item;
        ASSERT_EQ(flow->connectionRef, c.ref);
        EXPECT_EQ(flow->queue.count, k.kept);
        // The queue may exceed its byte limit when it holds a single payload larger than that, so
        // the bound is the larger of the two.
        EXPECT_LE(flow->queue.bytes, std::max<size_t>(VM_UDP_TUNNEL_FLOW_QUEUE_BYTES, k.size));
        // Drops are counted in payloads, not in the fragments that carried them.
        EXPECT_EQ(vu_drops_total() - dropped, k.sent - k.kept);
        h.makeRoom(s, SIZE_MAX);
        // What the queue kept are the earliest payloads. A full queue turns the new ones away and
        // does not push out old ones.
        EXPECT_EQ(payloadsSent(s), std::vector<Bytes>(payloads.begin(), payloads.begin() + (long)k.kept));
    }
}

// A burst dropped at a full queue: its first drop is told at once, the rest
// within the second after, in one line that has them all; a second that
// brings no drop brings no line.
TEST_F(UdpTunnelModule, TheLastDropsOfABurstAreToldOnceTheSecondIsUp)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    // The harness gives the module its fake sockets as platform sockets, so the flow's socket can
    // be cast back and controlled directly.
    FakeSocket* s = reinterpret_cast<FakeSocket*>(flowOn(port)->sock);
    s->sendRoom = 0;
    CoreLogCapture log;
    const uint64_t before = vu_drops_total();
    std::vector<Bytes> burst;
    // With no room in the socket the queue fills first, and the ten payloads beyond its limit are
    // dropped.
    for (size_t i = 0; i < VM_UDP_TUNNEL_FLOW_QUEUE_LIMIT + 10; i++) {
        burst.push_back(whole(pattern(100, (uint8_t)i)));
    }
    c.datagrams(port, burst);
    ASSERT_EQ(vu_drops_total() - before, 10u);
    const std::string told = "Datagrams dropped so far: ";
    EXPECT_EQ(log.countAt(VP_LOG_SEVERITY_INFO, told), 1u) << "the first drop is told at once, the rest wait";
    // Stops 1 ms short of the second, so that the next step shows when exactly the second line
    // comes.
    h.advance(999);
    EXPECT_EQ(log.countAt(VP_LOG_SEVERITY_INFO, told), 1u);
    h.advance(1);
    // The line gives the running total, not the drops of this second. Searching for the number
    // together with " (" keeps a shorter number from matching the start of a longer one.
    EXPECT_EQ(log.countAt(VP_LOG_SEVERITY_INFO, told + std::to_string(vu_drops_total()) + " ("), 1u)
        << "the second line has every drop of the burst";
    h.advance(5000);
    // Five more seconds without a drop: the count stays at two lines, so the timer does not go on
    // reporting an unchanged total.
    EXPECT_EQ(log.countAt(VP_LOG_SEVERITY_INFO, told), 2u);
}

// The platform may hold a try-send for its turn and give back what the
// socket then has no room for: that goes in front of the queue, in order,
// and later payloads wait behind it; a queue's worth is kept, the rest is
// dropped and counted.
TEST_F(UdpTunnelModule, HeldPayloadsTheSocketRefusesComeBackInFrontInOrder)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    FakeSocket* s = h.flowSocket(0);
    // The fake now accepts try-sends at first and decides at the end of the turn which ones the
    // socket had room for.
    s->holdTrySends = true;
    s->sendRoom = 2;
    uint64_t dropped = vu_drops_total();
    // Five payloads with room for two: 0 and 1 go out, while 2, 3 and 4 are given back and make up
    // the queue.
    c.datagrams(port, wholes(numbered(0, 5)));
    EXPECT_EQ(payloadsSent(s), numbered(0, 2));
    EXPECT_EQ(flowOn(port)->queue.count, 3u);
    c.datagram(port, whole({5}));
    EXPECT_EQ(flowOn(port)->queue.count, 4u) << "behind what came back";
    // With room again, the returned payloads must leave before number 5, which arrived after them.
    // The drop counter has not moved, so a payload given back does not count as dropped.
    h.makeRoom(s, SIZE_MAX);
    EXPECT_EQ(payloadsSent(s), numbered(0, 6));
    EXPECT_EQ(flowOn(port)->queue.count, 0u);
    EXPECT_EQ(vu_drops_total(), dropped);

    // More than a turn holds, with no room at all.
    const uint8_t limit = VM_UDP_TUNNEL_FLOW_QUEUE_LIMIT;
    s->sent.clear();
    s->sendRoom = 0;
    // All of these are given back at once, two more than the queue may hold. The earliest "limit"
    // of them are kept, and the two at the end are dropped.
    c.datagrams(port, wholes(numbered(0, limit + 2)));
    EXPECT_TRUE(s->sent.empty());
    EXPECT_EQ(flowOn(port)->queue.count, limit);
    EXPECT_EQ(vu_drops_total() - dropped, 2u);
    h.makeRoom(s, SIZE_MAX);
    EXPECT_EQ(payloadsSent(s), numbered(0, limit));
}

// On a platform without try-sends the queue goes out one payload at a time,
// each when the last one's send completed.
TEST_F(UdpTunnelModule, WithoutTrySendsPayloadsGoOneAtATimeWithCompletions)
{
    // Switched off before the flow is opened, so the flow works without try-sends from its first
    // payload.
    h.withoutTrySends();
    Client c(h, 1);
    uint64_t port = openFlow(c);
    FakeSocket* s = h.flowSocket(0);
    // Sends reach the fake's list at once, but their completions wait until the test releases
    // them.
    s->holdCompletions = true;
    uint64_t dropped = vu_drops_total();
    c.datagrams(port, wholes(numbered(0, 3)));
    EXPECT_EQ(payloadsSent(s), numbered(0, 1)) << "the second went before the first completed";
    EXPECT_EQ(flowOn(port)->queue.count, 3u) << "the one on its way is kept until its completion";
    // The completion removes the first payload from the queue and starts the second.
    h.completeSends(s, 1);
    EXPECT_EQ(payloadsSent(s), numbered(0, 2));
    // Two completions, one after the other: the second payload's starts the third, and the third's
    // then leaves the queue empty.
    h.completeSends(s, 2);
    EXPECT_EQ(payloadsSent(s), numbered(0, 3));
    EXPECT_EQ(flowOn(port)->queue.count, 0u);
    EXPECT_EQ(vu_drops_total(), dropped);
}

// Toward the client the flow keeps no long queue. It stops reading its socket when the connection
// has no free send slot, so the waiting datagrams stay in the socket, and it reads on when slots
// free up.
TEST_F(UdpTunnelModule, ReadingFromTheServiceWaitsForSendSlots)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    FakeSocket* s = h.flowSocket(0);
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
    uint64_t dropped = vu_drops_total();
    // 40 answers at once with the connection's 16 slots held: 16 go, the
    // rest stay in the socket until slots free up.
    h.holdDatagramSends = true;
    std::vector<Bytes> answers;
    for (int i = 0; i < 40; i++) {
        answers.push_back({(uint8_t)i});
    }
    // Puts all the answers into the socket at once. The flow reads until the 16 slots are taken,
    // which leaves 40 - 16 = 24 unread.
    h.fromServiceAll(s, service, answers);
    EXPECT_EQ(c.datagramsOn(port).size(), 16u);
    EXPECT_EQ(s->inbox.size(), 24u);
    h.holdDatagramSends = false;
    h.settle();
    EXPECT_EQ(reassemble(c.datagramsOn(port)), answers);

    // A fragmented payload that finds one slot waits for the others; the
    // next one stays in the socket meanwhile rather than being dropped.
    h.holdDatagramSends = true;
    std::vector<Bytes> small;
    // Fifteen small answers leave exactly one of the 16 slots.
    for (int i = 0; i < 15; i++) {
        small.push_back({(uint8_t)i});
    }
    h.fromServiceAll(s, service, small);
    h.fromServiceAll(s, service, {pattern(2000, 1), pattern(2000, 2)});
    // Fifteen small answers plus the first fragment of the first large payload fill the 16 slots,
    // on top of the 40 datagrams from before. The second fragment waits in the flow, and the
    // second large payload is still in the inbox.
    EXPECT_EQ(c.datagramsOn(port).size(), 40u + 16);
    EXPECT_EQ(s->inbox.size(), 1u);
    h.holdDatagramSends = false;
    h.settle();
    std::vector<Bytes> got = c.datagramsOn(port);
    // Skips 40 + 15 = 55 datagrams, the small ones, and so starts at the first fragment.
    std::vector<Bytes> payloads = reassemble(std::vector<Bytes>(got.begin() + 55, got.end()));
    EXPECT_EQ(payloads, (std::vector<Bytes>{pattern(2000, 1), pattern(2000, 2)}));
    EXPECT_EQ(vu_drops_total(), dropped) << "nothing dropped on the way";
}

TEST_F(UdpTunnelModule, ATunnelDatagramAtTheThresholdLimitFitsTheConnection)
{
    // The upper bound of the setting from both sides: 1424 is refused, 1423 is accepted.
    ASSERT_EQ(vm_udp_tunnel_set_fragment_threshold(&h.module, 1424), VC_EC_INVALID_ARGUMENT);
    ASSERT_EQ(vm_udp_tunnel_set_fragment_threshold(&h.module, 1423), VC_EC_OK);
    Client c(h, 1);
    uint64_t port = openFlow(c);
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
    h.fromService(h.flowSocket(0), service, pattern(1423, 1));
    h.fromService(h.flowSocket(0), service, pattern(1424, 2));
    std::vector<Bytes> got = c.datagramsOn(port);
    // 1423 bytes are at the threshold and go whole. 1424 bytes are over it and go in two
    // fragments.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 1424u) << "whole";
    EXPECT_EQ(reassemble(got), (std::vector<Bytes>{pattern(1423, 1), pattern(1424, 2)}));
    size_t largest = 0;
    // Looks at the sizes of what the connection handed to its link, where the framing around the
    // tunnel datagram is included.
    for (const Bytes& record : c.link->sent) {
        largest = std::max(largest, record.size());
    }
    // 1435 + 16-byte header + 37 bytes of AES-128-CCM record = 1488 <= 1500.
    EXPECT_EQ(largest, 1424u + 3 + 2);
    EXPECT_LE(largest, 1435u);
}

// Ids must not repeat within a connection, so running out of them ends it. The loop starts once at
// the last valid id and once just past it.
TEST_F(UdpTunnelModule, UsedUpDatagramIdsCloseTheConnection)
{
    for (uint64_t next : {VM_UDP_TUNNEL_MAX_DATAGRAM_ID, VM_UDP_TUNNEL_MAX_DATAGRAM_ID + 1}) {
        SCOPED_TRACE(next);
        // The two values are consecutive, so their low four bits differ and each round has a
        // client number of its own.
        Client c(h, (uint8_t)(next & 0x0F));
        uint64_t port = openFlow(c);
        ASSERT_NE(port, 0u);
        vm_udp_tunnel_connection* record = vm_udp_tunnel_connection_record(&h.module, c.ref);
        // Sets the counter directly, since reaching the end by sending would take far too long.
        record->nextDatagramId = next;
        vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
        FakeSocket* s = h.flowSocket(h.flowSockets.size() - 1);
        h.fromService(s, service, {1, 2, 3});
        EXPECT_EQ(c.datagramsOn(port).size(), 1u) << "a whole datagram needs no id";
        CoreLogCapture log;
        // 2000 bytes need fragments and so an id. With the last id left, both fragments go out, 1
        // + 2 = 3 datagrams, and then the connection is closed. With none left nothing is sent,
        // and it is closed all the same.
        h.fromService(s, service, pattern(2000, 1));
        bool last = next == VM_UDP_TUNNEL_MAX_DATAGRAM_ID;
        EXPECT_EQ(c.datagramsOn(port).size(), last ? 3u : 1u) << "the last id is still used";
        EXPECT_TRUE(log.count("The datagramIds of the connection are used up, closing it"));
        EXPECT_EQ(c.link->closeRequests, 1);
        EXPECT_EQ(flowOn(port), nullptr) << "its flows went with it";
    }
}

TEST_F(UdpTunnelModule, FlowLimitsCountAllConnectionsAndEachType)
{
    Client a(h, 1), b(h, 2);
    // The limit is set per service type, not per service or connection: "other" is the one service
    // here of type "game".
    ASSERT_EQ(vm_udp_tunnel_limit_flows_by_type(&h.module, "game", 1), VC_EC_OK);
    uint64_t game = openFlow(a, "other");
    ASSERT_NE(game, 0u);
    EXPECT_EQ(openFlow(b, "other"), 0u);
    EXPECT_EQ(lastCode, 429) << "the type's limit counts every connection";
    ASSERT_EQ(vm_udp_tunnel_limit_flows_by_type(&h.module, "game", 2), VC_EC_OK);
    EXPECT_NE(openFlow(b, "other"), 0u) << "a present type takes the new limit";
    // A limit this high counts as none, and the next flow is accepted beyond the earlier limit of
    // 2.
    ASSERT_EQ(vm_udp_tunnel_limit_flows_by_type(&h.module, "game", 1ull << 31), VC_EC_OK);
    EXPECT_NE(openFlow(b, "other"), 0u) << "no limit any more";
    // Connection a holds one game flow and b two, so the type is at its new limit of 3 before the
    // table is filled up with echo flows.
    ASSERT_EQ(vm_udp_tunnel_limit_flows_by_type(&h.module, "game", 3), VC_EC_OK);
    while (h.openFlows() < 32) {
        ASSERT_NE(openFlow(h.openFlows() % 2 ? a : b), 0u);
    }
    // The type's limit is checked before room is made in the table. In the other order an existing
    // flow would be closed for a request that is then refused.
    EXPECT_EQ(openFlow(a, "other"), 0u);
    EXPECT_EQ(lastCode, 429) << "a full table replaces flows, but a type's limit still refuses";
    EXPECT_EQ(h.openFlows(), 32u) << "and closes none";
    // The very first game flow can still be deleted, so neither the filling nor the refusal has
    // closed it.
    EXPECT_EQ(a.request(DELETE, {"experimental", "udp-tunnels", "flows", std::to_string(game)}).code, 202);
}

// Which flow a new one replaces when all 32 are taken, by who holds how many;
// the flows are made 10 ms apart, so the earlier ones of a connection are idle longer.
TEST_F(UdpTunnelModule, AFullTableReplacesTheLongestIdleFlowOfWhoHoldsTheMost)
{
    struct Case {
        const char* name;
        int heldByA;         // of the 32; the rest are B's
        bool aAsks;          // else B asks for the 33rd
        bool replacesAs;     // whose flow gives way
    };
    // B holds what A does not, so a 20 means 20 against 12 and a 12 means 12 against 20. The rule
    // behind the rows: the connection with the most flows gives one up, and on a tie the asker
    // does.
    const Case cases[] = {
        {"one connection holds them all, another gets one", 32, false, true},
        {"the one holding them all replaces its own", 32, true, true},
        {"a tie: the asker replaces its own", 16, false, false},
        {"the asker holds fewer: the other gives way", 20, false, true},
        {"the asker holds more: it replaces its own", 12, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new harness per case, because the counts must start from an empty table.
        Harness fresh;
        ASSERT_NE(fresh.addService("echo", "udp-echo", ECHO_PORT), nullptr);
        Client a(fresh, 1), b(fresh, 2);
        // Opens a flow and then lets 10 ms pass, which gives the flows distinct idle times and
        // makes the longest idle one unambiguous.
        auto open = [&](Client& c) {
            CoapResponse r = c.request(POST, {"experimental", "udp-tunnels", "services", "echo", "flows"},
                                       flow_request(65507));
            fresh.advance(10);
            return r.code;
        };
        for (int i = 0; i < 32; i++) {
            ASSERT_EQ(open(i < k.heldByA ? a : b), 201);
        }
        // Only flows idle for a second may give way.
        fresh.advance(1000);
        // A's first flow has been busy since; the next of A is its longest idle.
        vm_udp_tunnel_flow* first = nullptr;
        VU_LLIST_FOREACH(vm_udp_tunnel_flow, flow, &fresh.module.flows) {
            if (first == nullptr && flow->connectionRef == a.ref) {
                first = flow;
            }
        }
        if (first != nullptr) {
            // A datagram from the client resets the idle time of A's oldest flow. A module that
            // went by age alone would still pick this flow and fail the check on the port below.
            a.datagram(first->receiver.port, whole({1}));
        }
        // The ports of each connection in the order the flows were made, taken before the 33rd
        // request changes the list.
        std::map<uint64_t, std::vector<uint64_t>> before;
        VU_LLIST_FOREACH(vm_udp_tunnel_flow, flow, &fresh.module.flows) {
            before[flow->connectionRef].push_back(flow->receiver.port);
        }
        CoreLogCapture log;
        ASSERT_EQ(open(k.aAsks ? a : b), 201);
        EXPECT_EQ(fresh.openFlows(), 32u);
        Client& loser = k.replacesAs ? a : b;
        const std::vector<uint64_t>& ports = before[loser.ref];
        ASSERT_FALSE(ports.empty());
        // A's earliest was kept busy; so its second is the one idle the longest.
        uint64_t expected = &loser == &a && ports.size() > 1 ? ports[1] : ports[0];
        EXPECT_TRUE(log.count("Udp tunnel flow closed, port: " + std::to_string(expected) +
                              ", reason: replaced by a new flow"));
        // Exactly one flow may go for one new flow.
        EXPECT_EQ(log.count("reason: replaced by a new flow"), 1u);

        // The client still sending on the replaced port hears that the flow is gone.
        size_t gone = loser.datagramsOn(expected).size();
        loser.datagram(expected, whole({2}));
        std::vector<Bytes> got = loser.datagramsOn(expected);
        ASSERT_EQ(got.size(), gone + 1);
        EXPECT_EQ(got.back(), Bytes{VM_UDP_TUNNEL_TYPE_FLOW_GONE});
    }
}

TEST_F(UdpTunnelModule, AFlowSocketOnAServicePortIsRefused)
{
    // The next socket the fake creates gets this port, so the flow's own socket collides with a
    // registered service.
    h.nextPort = 7001;  // the port of "other"
    Client c(h, 1);
    CoreLogCapture log;
    EXPECT_EQ(openFlow(c), 0u);
    EXPECT_EQ(lastCode, 429);
    EXPECT_TRUE(log.count("Could not create a udp tunnel flow: Address (port number) already in use"));
    // The refused flow must not leave its socket behind, as the port would otherwise stay taken.
    EXPECT_TRUE(h.flowSocket(0)->destroyed);
    EXPECT_NE(openFlow(c), 0u) << "the next port is free";
}

TEST_F(UdpTunnelModule, ClosingTheConnectionEndsItsFlowsAndItsIdCounter)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
    // Uses up id 0 on the first connection, so that a counter surviving the close would show as id
    // 1 on the next.
    h.fromService(h.flowSocket(0), service, pattern(2000, 1));
    EXPECT_EQ(c.datagramsOn(port)[0][1], 0x00);
    CoreLogCapture log;
    c.close();
    EXPECT_TRUE(log.count("Udp tunnel flow closed, port: 64, reason: the connection was closed"));
    EXPECT_EQ(h.openFlows(), 0u);
    // The record that holds the id counter goes with the connection, not just the flows.
    EXPECT_TRUE(vu_llist_empty(&h.module.connections));
    EXPECT_TRUE(h.flowSocket(0)->destroyed);
    Client again(h, 2);
    uint64_t next = openFlow(again);
    h.fromService(h.flowSocket(1), service, pattern(2000, 1));
    EXPECT_EQ(again.datagramsOn(next)[0][1], 0x00) << "a new connection starts at id 0";
}

TEST_F(UdpTunnelModule, AFailingServiceSocketClosesTheFlow)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    FakeSocket* s = h.flowSocket(0);
    // The flow has a receive outstanding on its socket as long as it listens. This is the event
    // the test makes fail.
    ASSERT_NE(s->recvWait, nullptr);
    CoreLogCapture log;
    vp_completion_event* wait = s->recvWait;
    // Detached before it is resolved, so the fake keeps no pointer to an event that has already
    // completed.
    s->recvWait = nullptr;
    vp_completion_event_resolve(wait, VC_EC_UDP_SOCKET_ERROR);
    h.settle();
    EXPECT_TRUE(log.count("Udp tunnel flow closed, port: " + std::to_string(port) + ", reason: socket error"));
}

// Give-way with users: which flow a new one takes the place of when all 32
// are taken, or whether it is refused. Connections 0 and 1 are ann's, 2 is
// bob's, 3 carl's, each with its own client key; a flow is busy when it
// carried a datagram within the last second.
TEST(UdpTunnelGiveWay, BusyFlowsAreSparedAndOneUsersConnectionsCountTogether)
{
    // A number of flows on one connection, and whether they carry a datagram just before the new
    // request.
    struct Holding {
        int connection;
        int flows;
        bool busy;
    };
    struct Case {
        const char* name;
        std::vector<Holding> holdings;  // 32 flows in all
        int asker;
        int loser;  // whose flow gives way; -1: refused with 4.29
    };
    // In the second row ann holds 10 + 10 = 20 against bob's 12, although bob's is the largest
    // single connection, so counting by connection would pick the wrong one. In the third, ann has
    // 16 and bob 15 + 1 = 16, a tie that the asker pays for. In the last, bob's 6 idle flows are
    // no more than carl's own 6, so none gives way and carl is refused.
    const Case cases[] = {
        {"every flow busy: the new flow is refused", {{0, 8, true}, {1, 8, true}, {2, 16, true}}, 3, -1},
        {"ann's two connections hold 20 together: hers gives way, not bob's own",
         {{0, 10, false}, {1, 10, false}, {2, 12, false}}, 2, 0},
        {"holding as many as the most, bob replaces his own idle flow", {{0, 16, true}, {2, 15, true}, {2, 1, false}},
         2, 2},
        {"the one holding the most is busy: an idle flow of one holding more than the asker goes",
         {{0, 20, true}, {2, 10, false}, {3, 2, true}}, 3, 2},
        {"who holds no more than the asker keeps its idle flows", {{0, 20, true}, {2, 6, false}, {3, 6, true}}, 3, -1},
    };
    // Indexed by connection number, as the connections in the table are.
    const char* users[] = {"ann", "ann", "bob", "carl"};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        ASSERT_NE(h.addService("echo", "udp-echo", ECHO_PORT), nullptr);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 4; i++) {
            clients.push_back(std::make_unique<Client>(h, (uint8_t)(i + 1)));
            // Sets the user on the connection directly. This is what joins connections 0 and 1
            // into one holder.
            ASSERT_EQ(vc_connection_set_user(vc_device_connection_from_ref(&h.core, clients[i]->ref), users[i]),
                      VC_EC_OK);
        }
        // Ports are the connection's own: a flow is its connection and port.
        using Flow = std::pair<int, uint64_t>;
        std::set<Flow> busy;
        for (const Holding& held : k.holdings) {
            for (int i = 0; i < held.flows; i++) {
                uint64_t port = open_flow(*clients[held.connection]);
                ASSERT_NE(port, 0u);
                if (held.busy) {
                    busy.insert({held.connection, port});
                }
            }
        }
        ASSERT_EQ(h.openFlows(), 32u);
        // First makes all 32 flows idle for a second. The datagrams after it then turn the chosen
        // ones busy again, and the idle ones stay eligible for replacement.
        h.advance(1000);
        for (const Flow& f : busy) {
            clients[f.first]->datagram(f.second, whole({1}));
        }
        // Snapshots the open flows as pairs of connection index and port, since the port alone
        // does not identify a flow across connections.
        auto flows = [&] {
            std::set<Flow> all;
            VU_LLIST_FOREACH(vm_udp_tunnel_flow, flow, &h.module.flows) {
                for (int i = 0; i < 4; i++) {
                    if (clients[i]->ref == flow->connectionRef) {
                        all.insert({i, flow->receiver.port});
                    }
                }
            }
            return all;
        };
        std::set<Flow> before = flows();
        int code = 0;
        open_flow(*clients[k.asker], "echo", 65507, &code);
        std::set<Flow> after = flows();
        std::vector<Flow> gone;
        // Needs both ranges sorted, which std::set provides. It yields what was there before and
        // is not any more; the new flow is only in "after" and so does not appear.
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
        if (k.loser < 0) {
            EXPECT_EQ(code, 429);
            EXPECT_TRUE(gone.empty());
            continue;
        }
        EXPECT_EQ(code, 201);
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].first, k.loser);
        // Whatever connection pays, the flow that went must not be one of the busy ones.
        EXPECT_EQ(busy.count(gone[0]), 0u) << "port " << gone[0].second << " carried a datagram just now";
    }
}

// One user churns new flows from four connections, one a millisecond with a
// datagram each, beside another user's 16 flows that each carry a ping and
// its answer every 100 ms: every ping of the honest user is answered.
TEST_F(UdpTunnelModule, ChurnOfNewFlowsLeavesBusyFlowsOfAnotherUserAlone)
{
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
    // Plays the service for one datagram: it answers with the same payload, provided that the
    // payload was the last to reach the flow's socket. A flow that has gone, or a datagram that
    // did not get through, gives no answer.
    auto echo = [&](uint64_t port, const Bytes& payload) {
        vm_udp_tunnel_flow* flow = flowOn(port);
        if (flow == nullptr) {
            return;
        }
        FakeSocket* s = reinterpret_cast<FakeSocket*>(flow->sock);
        if (!s->sent.empty() && s->sent.back().second == payload) {
            h.fromService(s, service, payload);
        }
    };
    Client honest(h, 1);
    ASSERT_EQ(vc_connection_set_user(vc_device_connection_from_ref(&h.core, honest.ref), "bob"), VC_EC_OK);
    std::vector<uint64_t> pinged;
    for (int i = 0; i < 16; i++) {
        pinged.push_back(openFlow(honest));
        ASSERT_NE(pinged.back(), 0u);
    }
    std::vector<std::unique_ptr<Client>> churners;
    for (int i = 0; i < 4; i++) {
        churners.push_back(std::make_unique<Client>(h, (uint8_t)(10 + i)));
        // The four connections share one user, so their flows count together when the module looks
        // for who holds the most.
        ASSERT_EQ(vc_connection_set_user(vc_device_connection_from_ref(&h.core, churners[i]->ref), "ann"),
                  VC_EC_OK);
    }
    int pings = 0, answers = 0, made = 0, refused = 0;
    for (int ms = 0; ms < 3000; ms++) {
        h.advance(1);
        if (ms % 100 == 0) {
            for (size_t i = 0; i < pinged.size(); i++) {
                // The flow's index and the round make each ping different, so a late answer from
                // an earlier round cannot pass for the current one.
                Bytes ping = {'p', (uint8_t)i, (uint8_t)(ms / 100)};
                size_t before = honest.datagramsOn(pinged[i]).size();
                honest.datagram(pinged[i], whole(ping));
                echo(pinged[i], ping);
                std::vector<Bytes> got = honest.datagramsOn(pinged[i]);
                pings++;
                // Counts an answer if exactly one datagram came and it is this ping in its whole
                // form. A notice that the flow is gone would not match.
                answers += got.size() == before + 1 && got.back() == whole(ping) ? 1 : 0;
            }
        }
        // Takes the four connections in turn, one new flow each millisecond.
        Client& churner = *churners[ms % 4];
        uint64_t port = openFlow(churner);
        if (port == 0) {
            // Counts 4.29 refusals alone. A request failing in another way is in neither counter
            // and breaks the sum checked at the end.
            refused += lastCode == 429 ? 1 : 0;
            continue;
        }
        made++;
        Bytes query = {'c', (uint8_t)ms, (uint8_t)(ms >> 8)};
        churner.datagram(port, whole(query));
        echo(port, query);
    }
    EXPECT_EQ(answers, pings) << "of " << pings << " pings";
    // 3000 ms with a round every 100 ms make 30 rounds over 16 flows, 480 pings. Without this
    // check the comparison before it could hold with too few pings.
    EXPECT_EQ(pings, 16 * 30);
    for (uint64_t port : pinged) {
        EXPECT_NE(flowOn(port), nullptr) << "port " << port << " was given away";
    }
    // The churner's own flows turn over as they fall idle; the rest is refused.
    EXPECT_GE(made, 16);
    // Bob's flows leave 16 places. A flow has to be idle for a second before it gives way, so
    // three seconds allow about three rounds of 16; the bound leaves one round to spare.
    EXPECT_LE(made, 16 * 4);
    EXPECT_EQ(made + refused, 3000);
}

// Connection datagrams on ports without a flow, beside a live flow of the
// same connection whose datagram sends are held: each stale port hears of it
// at most once a second, a port never given out not at all, and the notices
// take no slot the live flow waits for.
TEST_F(UdpTunnelModule, NoFlowNoticesLeaveTheLiveFlowsTheirSendSlots)
{
    Client c(h, 1);
    uint64_t live = openFlow(c);
    std::vector<uint64_t> stale;
    // Makes ports that were given out and then closed, which is what the module sends notices for.
    for (int i = 0; i < 12; i++) {
        stale.push_back(openFlow(c));
        ASSERT_EQ(c.request(DELETE, {"experimental", "udp-tunnels", "flows", std::to_string(stale.back())}).code, 202);
    }
    FakeSocket* s = reinterpret_cast<FakeSocket*>(flowOn(live)->sock);
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
    const Bytes notice{VM_UDP_TUNNEL_TYPE_FLOW_GONE};
    // Counts the notices on a port since the start of the test, so later checks compare with
    // running totals.
    auto notices = [&](uint64_t port) {
        std::vector<Bytes> got = c.datagramsOn(port);
        return (size_t)std::count(got.begin(), got.end(), notice);
    };
    h.holdDatagramSends = true;

    // A burst on one stale port: one notice; ten answers of the live flow go at once.
    c.datagrams(stale[0], std::vector<Bytes>(40, whole({1, 2, 3})));
    EXPECT_EQ(notices(stale[0]), 1u);
    std::vector<Bytes> answers;
    for (uint8_t i = 0; i < 10; i++) {
        answers.push_back({'a', i});
    }
    h.fromServiceAll(s, service, answers);
    EXPECT_EQ(c.datagramsOn(live).size(), 10u) << "none waited for a notice's slot";
    // Lets the held datagrams go, so the next part starts with free slots, then holds sends again.
    h.holdDatagramSends = false;
    h.settle();
    h.holdDatagramSends = true;

    // Eleven more ports: eight are remembered at a time, so eight are told
    // within the second; a port never given out is not told.
    for (size_t i = 1; i < stale.size(); i++) {
        c.datagram(stale[i], whole({4}));
    }
    c.datagram(5000, whole({4}));
    size_t told = 0;
    for (uint64_t port : stale) {
        // The sum includes the notice stale[0] got in the burst, so its place among the remembered
        // ports is still taken and fewer of the eleven others are told.
        told += notices(port);
    }
    EXPECT_EQ(told, (size_t)VM_UDP_TUNNEL_NOTICE_PORTS) << "within one second";
    EXPECT_EQ(notices(5000), 0u);

    // A second later the first port may hear again.
    h.advance(1000);
    c.datagram(stale[0], whole({5}));
    EXPECT_EQ(notices(stale[0]), 2u);

    // The live flow fills the remaining slots and pauses reading; one slot
    // frees, and before the flow has taken it a stale port speaks: the slot
    // stays the flow's.
    std::vector<Bytes> more(12, Bytes{'m'});
    h.fromServiceAll(s, service, more);
    // Confirms the state the next steps depend on: no slot is free and the flow has unread
    // answers.
    ASSERT_EQ(vc_datagram_free_slots(&flowOn(live)->clientConnection->datagram), 0u);
    ASSERT_FALSE(s->inbox.empty());
    vp_dtls_send_context* first = c.link->pending.front();
    // Completes the oldest held send by hand. It is taken off the list first, so that the release
    // at the end does not complete it a second time.
    c.link->pending.erase(c.link->pending.begin());
    vp_completion_event_resolve(&first->ev, VC_EC_OK);
    // Runs a single event, so the slot is free but the flow's resumed read has not yet had its
    // turn. The stale datagram must arrive in just this gap.
    h.tp.runReady(1);
    size_t liveBefore = c.datagramsOn(live).size();
    c.datagram(stale[1], whole({6}));
    // The port was last told before the clock moved on by a second, so the once-a-second rule
    // alone would permit a notice here. What holds it back is the flow waiting for the slot.
    EXPECT_EQ(notices(stale[1]), 1u) << "no second notice took the live flow's slot";
    EXPECT_EQ(c.datagramsOn(live).size(), liveBefore + 1);
    h.holdDatagramSends = false;
    h.settle();
    EXPECT_TRUE(s->inbox.empty());
}

// Empty payloads on stale ports, the cheapest a client can send: the notices
// they draw never come to more bytes than they brought, in whatever rhythm.
TEST_F(UdpTunnelModule, NoFlowNoticesNeverOutweighWhatTheStalePortsBrought)
{
    Client c(h, 1);
    std::vector<uint64_t> stale;
    // Opens all four flows before it deletes them, so that they have four different ports.
    for (int i = 0; i < 4; i++) {
        stale.push_back(openFlow(c));
    }
    for (uint64_t port : stale) {
        ASSERT_EQ(c.request(DELETE, {"experimental", "udp-tunnels", "flows", std::to_string(port)}).code, 202);
    }
    struct Rhythm {
        const char* name;
        int everyMs;
        int seconds;
    };
    // The slow rhythm has 6 rounds and the fast one 300. Both counts, what was sent and what came
    // back, run on from one to the other.
    const Rhythm rhythms[] = {{"one per port a second", 1000, 6}, {"a hundred a second", 10, 3}};
    size_t heard = 0;
    for (const Rhythm& r : rhythms) {
        SCOPED_TRACE(r.name);
        for (int t = 0; t < r.seconds * 1000; t += r.everyMs) {
            for (uint64_t port : stale) {
                c.datagram(port, {});
                // The size of an empty datagram: 3 bytes of framing and the port as a varint. For
                // a port such as 64 that is 3 + 2 = 5 bytes, while a notice has one more for its
                // type, 6. One notice for every datagram would therefore already send back more
                // than came in.
                heard += 3 + vc_varint_size(port);
            }
            h.advance((uint32_t)r.everyMs);
        }
        size_t noticed = 0, count = 0;
        for (uint64_t port : stale) {
            for (const Bytes& d : c.datagramsOn(port)) {
                noticed += 3 + vc_varint_size(port) + d.size();
                count++;
            }
        }
        EXPECT_LE(noticed, heard) << count << " notices";
        // Sending no notices at all would satisfy the bound, so this makes sure there are some.
        EXPECT_GT(count, 0u) << "the client still hears that its flows are gone";
    }
}

// A service's answer above the flow's largest datagram is counted and
// warned of at most once a second, with what limits it; --max-datagram-size
// set to more carries it.
TEST_F(UdpTunnelModule, AnAnswerTooLargeForItsFlowIsCountedAndWarnedOnceASecond)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    uint64_t small = openFlow(c, "echo", 1500);
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
    FakeSocket* s = reinterpret_cast<FakeSocket*>(flowOn(port)->sock);
    CoreLogCapture log;
    uint64_t tooLarge = vu_drops_read(VU_DROP_FROM_SERVICE_TOO_LARGE);
    for (int i = 0; i < 3; i++) {
        // Three answers above the limit of 2048 within the same second: all three are counted, one
        // is logged.
        h.fromService(s, service, pattern(2600, (uint8_t)i));
    }
    EXPECT_EQ(vu_drops_read(VU_DROP_FROM_SERVICE_TOO_LARGE) - tooLarge, 3u);
    EXPECT_TRUE(c.datagramsOn(port).empty());
    // Here the module's setting is what limits the flow, so the warning points to that. The later
    // one, for a flow the client asked to be smaller, names the client's limit instead.
    const std::string warning = "Dropped a datagram of 2600 bytes from the udp tunnel service echo: its flows carry "
                                "at most 2048 bytes, tunnel_device --max-datagram-size raises that";
    EXPECT_EQ(log.countAt(VP_LOG_SEVERITY_WARN, "Dropped a datagram"), 1u);
    EXPECT_EQ(log.countAt(VP_LOG_SEVERITY_WARN, warning), 1u);
    h.advance(1000);
    // 1600 bytes would fit the module's 2048 but not the 1500 this client asked for. The 2 in the
    // message are the earlier drops that were counted without a line of their own.
    h.fromService(reinterpret_cast<FakeSocket*>(flowOn(small)->sock), service, pattern(1600, 1));
    EXPECT_EQ(log.countAt(VP_LOG_SEVERITY_WARN,
                          "Dropped a datagram of 1600 bytes from the udp tunnel service echo: the client takes at "
                          "most 1500 bytes on the flow (2 more since the last warning)"),
              1u);

    ASSERT_EQ(vm_udp_tunnel_set_max_datagram_size(&h.module, 4096), VC_EC_OK);
    // The raised setting applies to flows made after it, so a new flow is needed to carry the 2600
    // bytes.
    uint64_t larger = openFlow(c);
    h.fromService(reinterpret_cast<FakeSocket*>(flowOn(larger)->sock), service, pattern(2600, 9));
    EXPECT_EQ(reassemble(c.datagramsOn(larger)), std::vector<Bytes>{pattern(2600, 9)});
}

// Reading paused for want of a send slot resumes in an event of its own; the
// answer it then reads uses up the connection's datagram ids, which closes
// the connection and with it the flow while it is still reading.
TEST_F(UdpTunnelModule, AConnectionClosedByAResumedReadFreesTheFlowOnlyAfterIt)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    // Past the last valid id, so the first payload that needs fragments closes the connection.
    // One-byte answers need no id and still go out.
    vm_udp_tunnel_connection_record(&h.module, c.ref)->nextDatagramId = VM_UDP_TUNNEL_MAX_DATAGRAM_ID + 1;
    FakeSocket* s = reinterpret_cast<FakeSocket*>(flowOn(port)->sock);
    vp_udp_endpoint service = Harness::endpoint("127.0.0.1", ECHO_PORT);
    h.holdDatagramSends = true;
    // Sixteen answers fill the connection's slots, so the seventeenth stays in the socket and is
    // read by the resumed read.
    std::vector<Bytes> answers(16, Bytes{'s'});
    answers.push_back(pattern(2000, 1));  // fragmented: it needs an id
    h.fromServiceAll(s, service, answers);
    ASSERT_EQ(c.datagramsOn(port).size(), 16u);
    ASSERT_EQ(s->inbox.size(), 1u) << "reading paused";
    CoreLogCapture log;
    h.holdDatagramSends = false;
    // Runs the whole chain: slots free up, reading resumes, the large answer finds no id, the
    // connection closes and takes its flow along. The flow must stay valid until its read has
    // returned, which is what the test exercises.
    h.settle();
    EXPECT_TRUE(log.count("The datagramIds of the connection are used up, closing it"));
    EXPECT_EQ(c.link->closeRequests, 1);
    EXPECT_EQ(flowOn(port), nullptr);
    EXPECT_TRUE(s->destroyed);
}

// Idle timeouts and reassembly expiry, starting half a minute before the
// 32-bit millisecond clock wraps.
class UdpTunnelModuleAcrossTheWrap : public UdpTunnelModule {
protected:
    // The unsigned clock starts 30000 ms below its largest value, so deadlines of two minutes lie
    // past the wrap from the start and have to be compared by difference, not by size.
    UdpTunnelModuleAcrossTheWrap() : UdpTunnelModule(0xFFFFFFFFu - 30000) {}
};

TEST_F(UdpTunnelModuleAcrossTheWrap, IdleFlowsCloseAfterTheirTimeoutAndActivityPostponesIt)
{
    Client c(h, 1);
    uint64_t quiet = openFlow(c);
    uint64_t busy = openFlow(c);
    // Set after two flows were made. They keep their 120 s, and the third gets 5 s.
    ASSERT_EQ(vm_udp_tunnel_set_idle_timeout(&h.module, 5), VC_EC_OK);
    uint64_t shortLived = openFlow(c);
    ASSERT_NE(shortLived, 0u);
    CoreLogCapture log;
    h.advance(5000);
    EXPECT_TRUE(log.count("Udp tunnel flow closed, port: " + std::to_string(shortLived) +
                             ", reason: idle timeout"))
        << "the new setting applies to the new flow";
    h.advance(55000);  // the clock wraps in here
    // At 60 s after the start of the steps this resets the timer of the busy flow, so it would now
    // close at 180 s and not at 120 s.
    c.datagram(busy, whole({1}));
    h.advance(59999);
    EXPECT_NE(flowOn(quiet), nullptr) << "1 ms before its 120 s";
    // 5000 + 55000 + 59999 + 1 = 120000 ms since the quiet flow was made.
    h.advance(1);
    EXPECT_EQ(flowOn(quiet), nullptr);
    EXPECT_TRUE(log.count("Udp tunnel flow closed, port: " + std::to_string(quiet) + ", reason: idle timeout"));
    ASSERT_NE(flowOn(busy), nullptr) << "the client was heard 60 s ago";
    // Sent at 120 s from the service's side. It moves the deadline to 240 s, which the next two
    // steps check to the millisecond.
    h.fromService(h.flowSocket(1), Harness::endpoint("127.0.0.1", ECHO_PORT), {2});
    h.advance(119999);
    EXPECT_NE(flowOn(busy), nullptr) << "the service counts as activity too";
    h.advance(1);
    EXPECT_EQ(flowOn(busy), nullptr);
}

TEST_F(UdpTunnelModuleAcrossTheWrap, AnUnfinishedPayloadExpiresAfter1000Ms)
{
    Client c(h, 1);
    uint64_t port = openFlow(c);
    vm_udp_tunnel_flow* flow = flowOn(port);
    Bytes a = pattern(600, 1), b = pattern(600, 2);
    // Builds one half of a two-part payload by hand: type 0x01, id 5, the index and a count of 2.
    // Both halves and all attempts use the same id, so leftovers of an expired attempt would mix
    // with the next one.
    auto fragment = [](uint8_t index, const Bytes& data) {
        Bytes f;
        f.reserve(data.size() + 4);
        f.insert(f.end(), {0x01, 0x05, index, 0x02});
        f.insert(f.end(), data.begin(), data.end());
        return f;
    };
    // An expiry before the wrap, while the idle deadline already lies past it.
    h.advance(1000);
    c.datagram(port, fragment(0, a));
    h.advance(1000);
    ASSERT_EQ(flowOn(port), flow) << "still open";
    // Counts the payloads still being joined: the half sent a second ago has been freed, and the
    // flow itself is untouched.
    EXPECT_EQ(vm_udp_tunnel_reassembly_count(&flow->reassembly), 0u);
    h.advance(27500);  // 500 ms before the wrap
    c.datagram(port, fragment(0, a));
    EXPECT_EQ(vm_udp_tunnel_reassembly_count(&flow->reassembly), 1u);
    // The deadline was set 500 ms before the wrap and lies 500 ms after it. 1 ms before it the
    // half must still be there.
    h.advance(999);
    EXPECT_EQ(vm_udp_tunnel_reassembly_count(&flow->reassembly), 1u);
    h.advance(1);
    EXPECT_EQ(vm_udp_tunnel_reassembly_count(&flow->reassembly), 0u) << "the flow's timer freed it";
    // The second half comes after the first has expired. It starts a new attempt, which the
    // fragment with index 0 then completes.
    c.datagram(port, fragment(1, b));
    EXPECT_TRUE(h.flowSocket(0)->sent.empty()) << "the late half alone is nothing";
    c.datagram(port, fragment(0, a));
    ASSERT_EQ(h.flowSocket(0)->sent.size(), 1u) << "a fresh pair within 1000 ms is delivered";
    // Index order, a before b, although b arrived first this time.
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(h.flowSocket(0)->sent[0].second, joined);
}

// Checks both ends of each setting's range and the rules for adding services and metadata, as a
// table of calls and their results.
TEST(UdpTunnelSettings, RangesAndServiceRules)
{
    Harness h;
    vp_udp_endpoint ep = Harness::endpoint("127.0.0.1", 1);
    struct Case {
        const char* name;
        vc_error got;
        vc_error expected;
    };
    // The calls run while the array is being filled, from top to bottom, so the order of the rows
    // matters: "same id" needs the row before it, the metadata rows need service "a", and a
    // refused value must leave the last accepted one in place.
    const Case cases[] = {
        {"threshold 0", vm_udp_tunnel_set_fragment_threshold(&h.module, 0), VC_EC_INVALID_ARGUMENT},
        {"threshold 1", vm_udp_tunnel_set_fragment_threshold(&h.module, 1), VC_EC_OK},
        {"threshold 1423", vm_udp_tunnel_set_fragment_threshold(&h.module, 1423), VC_EC_OK},
        {"threshold 1424", vm_udp_tunnel_set_fragment_threshold(&h.module, 1424), VC_EC_INVALID_ARGUMENT},
        {"idle 0", vm_udp_tunnel_set_idle_timeout(&h.module, 0), VC_EC_INVALID_ARGUMENT},
        {"idle 86400", vm_udp_tunnel_set_idle_timeout(&h.module, 86400), VC_EC_OK},
        {"idle 86401", vm_udp_tunnel_set_idle_timeout(&h.module, 86401), VC_EC_INVALID_ARGUMENT},
        {"size 0", vm_udp_tunnel_set_max_datagram_size(&h.module, 0), VC_EC_INVALID_ARGUMENT},
        {"size 65507", vm_udp_tunnel_set_max_datagram_size(&h.module, 65507), VC_EC_OK},
        {"size 65508", vm_udp_tunnel_set_max_datagram_size(&h.module, 65508), VC_EC_INVALID_ARGUMENT},
        {"empty id", vm_udp_tunnel_add_service(&h.module, "", "t", &ep.ip, 1), VC_EC_INVALID_ARGUMENT},
        {"id with a slash", vm_udp_tunnel_add_service(&h.module, "a/b", "t", &ep.ip, 1), VC_EC_INVALID_ARGUMENT},
        {"id of 256", vm_udp_tunnel_add_service(&h.module, std::string(256, 'i').c_str(), "t", &ep.ip, 1),
         VC_EC_INVALID_ARGUMENT},
        {"id of 255", vm_udp_tunnel_add_service(&h.module, std::string(255, 'i').c_str(), "t", &ep.ip, 1), VC_EC_OK},
        {"no type", vm_udp_tunnel_add_service(&h.module, "a", nullptr, &ep.ip, 1), VC_EC_INVALID_ARGUMENT},
        {"first", vm_udp_tunnel_add_service(&h.module, "a", "t", &ep.ip, 1), VC_EC_OK},
        {"same id", vm_udp_tunnel_add_service(&h.module, "a", "u", &ep.ip, 2), VC_EC_IN_USE},
        {"metadata of an unknown service", vm_udp_tunnel_add_service_metadata(&h.module, "zz", "k", "v"),
         VC_EC_NOT_FOUND},
        {"metadata", vm_udp_tunnel_add_service_metadata(&h.module, "a", "k", "v"), VC_EC_OK},
        {"metadata replaced", vm_udp_tunnel_add_service_metadata(&h.module, "a", "k", "w"), VC_EC_OK},
        {"second init", vm_udp_tunnels_init(&h.module, &h.core), VC_EC_RESOURCE_EXISTS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.name;
    }
    vm_udp_tunnel_service* a = vm_udp_tunnel_find_service(&h.module, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->serviceNumber, 3u) << "the second service added (the 255-character id was the first)";
    // Adding metadata under an existing key replaced its value: "w" came after "v".
    struct vu_llist_iterator it = vu_string_map_get(&a->metadata, "k");
    EXPECT_STREQ(vu_string_map_value(&it), "w");
    // The setting takes seconds and is stored in milliseconds: 86400 * 1000. The refused 86401
    // that followed has not changed it.
    EXPECT_EQ(h.module.idleTimeout, 86400000u);
}

}  // namespace
}  // namespace udp_tunnel_test
