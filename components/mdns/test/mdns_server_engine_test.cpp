// The device's answer builder and query matcher against dnspython.
#include <mdns/velto_mdns_server.h>

#include <testing/velto_test_tools.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The script runs as a separate process, so answers are read and queries are built by code outside
// the engine.
const std::string TOOL = std::string(VELTO_MDNS_SERVER_TEST_DATA) + "/dns_tool.py";

std::string toHex(const uint8_t* bytes, size_t length)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; i++) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex;
}

// Takes the digits in pairs; a single digit left at the end is dropped, and std::stoi throws on a
// pair such as zz.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// service points into the arrays of the same object, so a copied Device would still refer to the
// arrays of the one it was copied from. Each test therefore builds its own and passes pointers to
// it.
struct Device {
    const char* subtypes[2] = {"pr-1-de-1", "udptunnel"};
    const char* keys[2] = {"productid", "deviceid"};
    const char* values[2] = {"pr-1", "de-1"};
    velto_mdns_server_address addresses[2] = {
        {VELTO_MDNS_SERVER_IPV4, {192, 0, 2, 7}},
        {VELTO_MDNS_SERVER_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}};
    velto_mdns_server_service service = {"pr-1-de-1", subtypes, 2, keys, values, 2};
};

TEST(MdnsServerEngine, AnswerAsAnIndependentDecoderReadsIt)
{
    VELTO_REQUIRE_OR_SKIP(velto_test::havePythonModule("dns.message"), "python3-dnspython is not installed");
    Device d;
    // expected lists the header line and then the records in the order the builder writes them, so
    // a change of that order fails here even if the content stays right.
    struct Case {
        const char* name;
        uint16_t id;
        bool unicast;
        bool goodbye;
        std::vector<std::string> expected;
    };
    // Classes: 1 for the shared PTR records, 32769 (cache flush) for the
    // unique records of a multicast answer.
    const std::vector<Case> cases = {
        {"multicast",
         0,
         false,
         false,
         {"id=0 flags=8400", "_velto._udp.local. PTR 1 120 pr-1-de-1._velto._udp.local.",
          "pr-1-de-1._sub._velto._udp.local. PTR 1 120 pr-1-de-1._velto._udp.local.",
          "udptunnel._sub._velto._udp.local. PTR 1 120 pr-1-de-1._velto._udp.local.",
          "_services._dns-sd._udp.local. PTR 1 120 _velto._udp.local.",
          "pr-1-de-1._velto._udp.local. SRV 32769 120 0 0 5592 pr-1-de-1.local.",
          "pr-1-de-1._velto._udp.local. TXT 32769 120 \"productid=pr-1\" \"deviceid=de-1\"",
          "pr-1-de-1.local. A 32769 120 192.0.2.7", "pr-1-de-1.local. AAAA 32769 120 2001:db8::7"}},
        {"unicast goodbye",
         0x1234,
         true,
         true,
         {"id=4660 flags=8400", "_velto._udp.local. PTR 1 0 pr-1-de-1._velto._udp.local.",
          "pr-1-de-1._sub._velto._udp.local. PTR 1 0 pr-1-de-1._velto._udp.local.",
          "udptunnel._sub._velto._udp.local. PTR 1 0 pr-1-de-1._velto._udp.local.",
          "_services._dns-sd._udp.local. PTR 1 0 _velto._udp.local.",
          "pr-1-de-1._velto._udp.local. SRV 1 0 0 0 5592 pr-1-de-1.local.",
          "pr-1-de-1._velto._udp.local. TXT 1 0 \"productid=pr-1\" \"deviceid=de-1\"",
          "pr-1-de-1.local. A 1 0 192.0.2.7", "pr-1-de-1.local. AAAA 1 0 2001:db8::7"}},
    };
    // The two rows cover both switches: unicast turns class 32769 into 1 on the unique records,
    // goodbye turns TTL 120 into 0, and the id 0x1234 is read back as 4660.
    for (const Case& c : cases) {
        uint8_t buffer[1500];
        size_t length = 0;
        ASSERT_TRUE(velto_mdns_server_build_answer(&d.service, c.id, c.unicast, c.goodbye, d.addresses, 2, 5592,
                                                   buffer, sizeof(buffer), &length));
        int status = 0;
        std::string out = velto_test::runCommand("timeout 60 /usr/bin/python3 " + TOOL + " decode " +
                                                     toHex(buffer, length),
                                                 &status);
        ASSERT_EQ(status, 0) << c.name;
        EXPECT_EQ(lines(out), c.expected) << c.name;
    }
}

TEST(MdnsServerEngine, AnswerLimits)
{
    Device d;
    uint8_t buffer[1500];
    size_t length = 0;
    // A TXT string holds at most 255 bytes of key, "=" and value.
    std::string key(100, 'k');
    // 100 + 1 + 154 is exactly 255, the longest string that fits; the byte added below makes 256.
    std::string value(154, 'v');
    const char* keys[] = {key.c_str()};
    const char* values[] = {value.c_str()};
    velto_mdns_server_service s = {"pr-1-de-1", nullptr, 0, keys, values, 1};
    EXPECT_TRUE(velto_mdns_server_build_answer(&s, 0, false, false, nullptr, 0, 1, buffer, sizeof(buffer), &length));
    value.push_back('v');
    // Growing the string may move its characters, so the pointer has to be fetched again.
    values[0] = value.c_str();
    EXPECT_FALSE(velto_mdns_server_build_answer(&s, 0, false, false, nullptr, 0, 1, buffer, sizeof(buffer), &length));
    // Labels longer than 63 bytes are not written.
    std::string longSubtype(64, 's');
    const char* subtypes[] = {longSubtype.c_str()};
    velto_mdns_server_service t = {"pr-1-de-1", subtypes, 1, nullptr, nullptr, 0};
    EXPECT_FALSE(velto_mdns_server_build_answer(&t, 0, false, false, nullptr, 0, 1, buffer, sizeof(buffer), &length));
    // An unknown address type, and a buffer that is too small, fail.
    velto_mdns_server_address bad = {7, {0}};
    EXPECT_FALSE(velto_mdns_server_build_answer(&d.service, 0, false, false, &bad, 1, 1, buffer, sizeof(buffer), &length));
    // 100 bytes run out in the middle of the answer: the first PTR record ends after 53 bytes, the
    // first subtype record after 82, and the second would need 106.
    EXPECT_FALSE(velto_mdns_server_build_answer(&d.service, 0, false, false, d.addresses, 2, 1, buffer, 100, &length));
}

TEST(MdnsServerEngine, MatchesQueriesForTheDevicesNamesOnly)
{
    VELTO_REQUIRE_OR_SKIP(velto_test::havePythonModule("dns.message"), "python3-dnspython is not installed");
    Device d;
    int status = 0;
    std::string out = velto_test::runCommand("timeout 60 /usr/bin/python3 " + TOOL + " queries", &status);
    ASSERT_EQ(status, 0);
    std::map<std::string, std::vector<uint8_t>> queries;
    std::istringstream in(out);
    std::string name, hex;
    while (in >> name >> hex) {
        queries[name] = fromHex(hex);
    }
    const std::map<std::string, bool> expected = {
        {"service", true},       {"upper", true},          {"instance", true},       {"host", true},
        {"services", true},      {"core_subtype", true},   {"app_subtype", true},    {"other_subtype", false},
        {"other_service", false}, {"response", false},     {"second_question", true},
    };
    // operator[] below creates an empty query for a name the tool did not print, and an empty one
    // would satisfy a row that expects no match, so the count is compared first.
    ASSERT_EQ(queries.size(), expected.size());
    for (const auto& [caseName, match] : expected) {
        const auto& q = queries[caseName];
        uint16_t id = 0;
        EXPECT_EQ(velto_mdns_server_match_query(&d.service, q.data(), q.size(), &id), match) << caseName;
        if (match) {
            EXPECT_EQ(id, caseName == "second_question" ? 7 : 4660) << caseName;
        }
        // No cut of a query reads outside it (the sanitizers would tell) or matches by accident.
        for (size_t n = 0; n < q.size(); n++) {
            // A vector of its own for each length puts the end of the data at the cut, so a read
            // past it does not land in the rest of q.
            std::vector<uint8_t> cut(q.begin(), q.begin() + static_cast<long>(n));
            uint16_t ignored = 0;
            // The result is not checked, since the matcher compares names only: a cut that loses
            // just the final type and class bytes can still match.
            velto_mdns_server_match_query(&d.service, cut.data(), cut.size(), &ignored);
        }
    }
}

// Seeded random damage to a query and to an answer read as a query: every
// match ends, and the sanitizers see no read outside the datagram.
TEST(MdnsServerEngine, DamagedDatagramsAreSurvived)
{
    Device d;
    uint8_t answer[1500];
    size_t answerLength = 0;
    ASSERT_TRUE(velto_mdns_server_build_answer(&d.service, 0, false, false, d.addresses, 2, 5592, answer,
                                               sizeof(answer), &answerLength));
    // The first question asks for x; the second starts at offset 19 with _velto and a pointer back
    // to 19, so its name repeats without end and the reader has to finish the walk itself.
    const std::vector<uint8_t> query = {0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 12, 0, 1,
                                        6, '_', 'v', 'e', 'l', 't', 'o', 0xC0, 19, 0, 12, 0, 1};
    // The fixed seed gives the same packets on each run, so a failure can be repeated.
    std::mt19937 random(20261216);
    for (int round = 0; round < 20000; round++) {
        std::vector<uint8_t> packet = round % 2 ? query : std::vector<uint8_t>(answer, answer + answerLength);
        packet[2] = 0;  // read the answer as a query
        // The answer has a question count of 0, which would end the match at once; a count of 1 to
        // 8 makes the matcher walk the body, even beyond the questions that exist.
        packet[5] = static_cast<uint8_t>(1 + random() % 8);
        int changes = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < changes; c++) {
            // These sit on the borders the name reader tests: 0x00 ends a name, 0x3F is the
            // longest label, 0x40 the first length refused and 0xC0 the first pointer byte.
            const uint8_t interesting[] = {0x00, 0x3F, 0x40, 0xC0, 0xFF};
            packet[12 + random() % (packet.size() - 12)] =
                random() % 2 ? interesting[random() % sizeof(interesting)] : static_cast<uint8_t>(random());
        }
        // The new size lies between 12 and the full length, so the header stays whole and the
        // length check does not turn the packet away.
        packet.resize(12 + random() % (packet.size() - 11));
        uint16_t id = 0;
        velto_mdns_server_match_query(&d.service, packet.data(), packet.size(), &id);
    }
}

TEST(MdnsServerEngine, MalformedQueriesDoNotMatch)
{
    Device d;
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
    };
    // The self pointer at 12 has target 12, which is not before it, and the far pointer asks for
    // 255. The long label needs 6 bytes where 3 remain. In the last row the first question ends at
    // offset 19, which is also the end of the datagram.
    const std::vector<Case> cases = {
        {"short", {0, 1, 0, 0, 0, 1}},
        {"no question", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // A question name pointing at itself.
        {"self pointer", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1}},
        // A pointer beyond the datagram.
        {"far pointer", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0, 12, 0, 1}},
        // A label that claims more bytes than there are.
        {"long label", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 6, '_', 'v', 'e'}},
        // Two questions claimed, the second missing.
        {"missing question", {0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 12, 0, 1}},
    };
    for (const Case& c : cases) {
        uint16_t id = 0;
        EXPECT_FALSE(velto_mdns_server_match_query(&d.service, c.datagram.data(), c.datagram.size(), &id)) << c.name;
    }
}

} // namespace
