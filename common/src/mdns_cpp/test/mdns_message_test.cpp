// The DNS message codec against messages from an independent encoder
// (dnspython), and malformed packets that must be refused without harm.
#include <mdns_cpp/mdns_message.hpp>

#include <testing/velto_test_tools.h>
#include <util/util.hpp>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

namespace velto::mdns {
namespace {

const MdnsClock::time_point NOW{std::chrono::hours(100)};
const uint32_t IFINDEX = 7;

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

long secondsFromNow(MdnsClock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t - NOW).count());
}

// One line per record: kind, owner, data, lifetime in seconds.
std::vector<std::string> describe(const ParsedPacket& p)
{
    std::vector<std::string> lines;
    for (const auto& r : p.ptr) {
        lines.push_back("PTR " + r.name + " " + r.target + " " + std::to_string(secondsFromNow(r.expiry)));
    }
    for (const auto& r : p.srv) {
        lines.push_back("SRV " + r.name + " " + r.target + ":" + std::to_string(r.port) + " " +
                        std::to_string(secondsFromNow(r.expiry)));
    }
    for (const auto& r : p.txt) {
        std::string items;
        for (const auto& [k, v] : r.txtItems) {
            items += "[" + k + "|" + v + "]";
        }
        lines.push_back("TXT " + r.name + " " + items + " " + std::to_string(secondsFromNow(r.expiry)));
    }
    for (const auto* list : {&p.a, &p.aaaa}) {
        for (const auto& r : *list) {
            // The scope as a number: interface names differ from host to host.
            std::string text = r.address.is_v6()
                                   ? boost::asio::ip::address_v6(r.address.to_v6().to_bytes()).to_string() +
                                         (r.address.to_v6().scope_id() ? std::string("%").append(std::to_string(r.address.to_v6().scope_id())) : "")
                                   : r.address.to_string();
            lines.push_back("ADDR " + r.name + " " + text + " " + std::to_string(secondsFromNow(r.expiry)));
        }
    }
    return lines;
}

std::map<std::string, std::vector<uint8_t>> dnspythonMessages()
{
    std::string script = std::string(VELTO_MDNS_TEST_DATA) + "/dns_messages.py";
    int status = 0;
    std::string out = velto_test::runCommand("timeout 60 /usr/bin/python3 " + script, &status);
    std::map<std::string, std::vector<uint8_t>> messages;
    if (status != 0) {
        return messages;
    }
    std::istringstream lines(out);
    std::string name, hex;
    while (lines >> name >> hex) {
        messages[name] = fromHex(hex);
    }
    return messages;
}

TEST(MdnsMessage, RecordsOfIndependentlyEncodedMessages)
{
    VELTO_REQUIRE_OR_SKIP(velto_test::havePythonModule("dns.message"), "python3-dnspython is not installed");
    auto messages = dnspythonMessages();
    ASSERT_FALSE(messages.empty());
    const std::string inst = "pr-1-de-1._velto._udp.local.";
    struct Case {
        const char* name;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"full",
         {"PTR _velto._udp.local. " + inst + " 120", "PTR pr-1-de-1._sub._velto._udp.local. " + inst + " 120",
          "SRV " + inst + " pr-1-de-1.local.:5592 120",
          "TXT " + inst + " [deviceid|de-1][fn|My Device][productid|pr-1] 120",
          "ADDR pr-1-de-1.local. 192.0.2.7 120", "ADDR pr-1-de-1.local. 2001:db8::7 120",
          // A link-local address takes the interface it arrived on as its scope.
          "ADDR pr-1-de-1.local. fe80::7%7 120"}},
        // Names are lower-cased; TXT keys and values keep their case.
        {"upper", {"PTR _velto._udp.local. dev._velto._udp.local. 4500", "TXT dev._velto._udp.local. [ProductId|AbC] 90"}},
        // A goodbye lives one more second; a lifetime is cut to 4500 seconds.
        {"goodbye", {"PTR _velto._udp.local. " + inst + " 1"}},
        {"ttl_cap", {"PTR _velto._udp.local. " + inst + " 4500"}},
        // Known answers of another host's query count like answers.
        {"known_answer", {"PTR _velto._udp.local. " + inst + " 100"}},
        {"other_types", {"PTR _velto._udp.local. " + inst + " 120"}},
        // The first occurrence of a key wins; a value may hold "=".
        {"txt_items", {"TXT " + inst + " [|c][a|1][b|][k|v=w] 120"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(messages.count(c.name)) << c.name;
        ParsedPacket p = parseMdnsPacket(messages[c.name], NOW, IFINDEX);
        EXPECT_TRUE(p.complete) << c.name;
        EXPECT_EQ(describe(p), c.records) << c.name;
    }

    // Without a known interface a link-local address is useless, so it is skipped.
    ParsedPacket noInterface = parseMdnsPacket(messages["full"], NOW, 0);
    EXPECT_EQ(noInterface.aaaa.size(), 1u);
    EXPECT_EQ(noInterface.aaaa[0].address.to_string(), "2001:db8::7");

    // Our query is byte for byte what dnspython makes for the same question.
    std::vector<uint8_t> buffer(1500);
    size_t length = writePtrQuery("_velto._udp.local.", buffer);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(length)), messages["query"]);
}

TEST(MdnsMessage, EveryTruncationOfAMessageIsRefusedWithoutHarm)
{
    VELTO_REQUIRE_OR_SKIP(velto_test::havePythonModule("dns.message"), "python3-dnspython is not installed");
    auto messages = dnspythonMessages();
    for (const auto& [name, wire] : messages) {
        for (size_t n = 0; n < wire.size(); n++) {
            std::vector<uint8_t> cut(wire.begin(), wire.begin() + static_cast<long>(n));
            ParsedPacket p = parseMdnsPacket(cut, NOW, IFINDEX);
            if (name != "query") {
                EXPECT_FALSE(p.complete) << name << " cut to " << n;
            }
        }
    }
}

// Seeded random damage to real messages: every parse ends, and the
// sanitizers see no read outside the packet.
TEST(MdnsMessage, DamagedMessagesAreSurvived)
{
    VELTO_REQUIRE_OR_SKIP(velto_test::havePythonModule("dns.message"), "python3-dnspython is not installed");
    auto messages = dnspythonMessages();
    ASSERT_FALSE(messages.empty());
    std::mt19937 random(20261216);
    size_t records = 0;
    for (int round = 0; round < 20000; round++) {
        auto it = messages.begin();
        std::advance(it, static_cast<long>(random() % messages.size()));
        std::vector<uint8_t> packet = it->second;
        int changes = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < changes; c++) {
            size_t at = random() % packet.size();
            // Favour the bytes that steer the parser: lengths and pointers.
            const uint8_t interesting[] = {0x00, 0x3F, 0x40, 0xC0, 0xC0 | 0x3F, 0xFF};
            packet[at] = random() % 2 ? interesting[random() % sizeof(interesting)] : static_cast<uint8_t>(random());
        }
        ParsedPacket p = parseMdnsPacket(packet, NOW, IFINDEX);
        records += p.ptr.size() + p.srv.size() + p.txt.size() + p.a.size() + p.aaaa.size();
        for (const auto& r : p.ptr) {
            ASSERT_LE(r.name.size(), MAX_NAME_LENGTH);
            ASSERT_LE(r.target.size(), MAX_NAME_LENGTH);
        }
    }
    EXPECT_GT(records, 0u);
}

TEST(MdnsMessage, QueryEncoding)
{
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 6, '_', 'v', 'e', 'l', 't', 'o',
                                           4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
    for (const char* name : {"_velto._udp.local.", "_velto._udp.local", "_velto.._udp.local."}) {
        std::vector<uint8_t> buffer(1500);
        size_t length = writePtrQuery(name, buffer);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(length)), expected) << name;
    }
    struct Case {
        std::string name;
        bool fits;
    };
    const std::vector<Case> cases = {
        {std::string(63, 'a') + ".local.", true},
        // Longer labels and names cannot be written.
        {std::string(64, 'a') + ".local.", false},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), true},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(1500);
        EXPECT_EQ(writePtrQuery(c.name, buffer) != 0, c.fits) << c.name.size();
    }
    // A query that would fill the buffer exactly is not written.
    std::vector<uint8_t> small(35);
    EXPECT_EQ(writePtrQuery("_velto._udp.local.", small), 0u);
    std::vector<uint8_t> enough(36);
    EXPECT_EQ(writePtrQuery("_velto._udp.local.", enough), 35u);
}

// Header with the given counts.
std::vector<uint8_t> header(uint16_t questions, uint16_t answers)
{
    return {0, 0, 0x84, 0, 0, static_cast<uint8_t>(questions), 0, static_cast<uint8_t>(answers), 0, 0, 0, 0};
}

void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes)
{
    out.insert(out.end(), bytes);
}

void appendLabel(std::vector<uint8_t>& out, const std::string& label)
{
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
}

// Type, class, TTL 120 and the RDATA of a PTR record.
void appendPtrTail(std::vector<uint8_t>& out, const std::vector<uint8_t>& rdata)
{
    append(out, {0, 12, 0, 1, 0, 0, 0, 120, 0, static_cast<uint8_t>(rdata.size())});
    out.insert(out.end(), rdata.begin(), rdata.end());
}

TEST(MdnsMessage, MalformedNamesAreRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        size_t ptrRecords;
        bool complete;
    };
    std::vector<Case> cases;
    auto target = std::vector<uint8_t>{1, 'x', 0xC0, 12};

    {   // A well-formed record whose target points back to the owner name.
        auto p = header(0, 1);
        appendLabel(p, "_s");
        append(p, {0});
        appendPtrTail(p, target);
        cases.push_back({"backward pointer", p, 1, true});
    }
    {   // The owner name points to itself.
        auto p = header(0, 1);
        append(p, {0xC0, 12});
        appendPtrTail(p, target);
        cases.push_back({"pointer to itself", p, 0, false});
    }
    {   // The owner name points ahead, to the record's own target.
        auto p = header(0, 1);
        append(p, {0xC0, 24});
        appendPtrTail(p, {1, 'x', 0});
        cases.push_back({"forward pointer", p, 0, false});
    }
    {   // Two names that point at each other: the second pointer leads forwards.
        auto p = header(0, 2);
        appendLabel(p, "a");
        append(p, {0xC0, 27}); // owner of record 1: "a" then a pointer to record 2's name
        appendPtrTail(p, {1, 'x', 0});
        appendLabel(p, "b"); // offset 27
        append(p, {0xC0, 12});
        appendPtrTail(p, {1, 'x', 0});
        cases.push_back({"pointer loop", p, 0, false});
    }
    {   // A label of 64 bytes.
        auto p = header(0, 1);
        appendLabel(p, std::string(64, 'a'));
        append(p, {0});
        appendPtrTail(p, {1, 'x', 0});
        cases.push_back({"owner label of 64 bytes", p, 0, false});
    }
    {   // The same as a target only skips that record.
        auto p = header(0, 1);
        appendLabel(p, "_s");
        append(p, {0});
        std::vector<uint8_t> longTarget;
        appendLabel(longTarget, std::string(64, 'a'));
        longTarget.push_back(0);
        appendPtrTail(p, longTarget);
        cases.push_back({"target label of 64 bytes", p, 0, true});
    }
    {   // Four labels of 63 bytes: 257 encoded bytes.
        auto p = header(0, 1);
        for (int i = 0; i < 4; i++) {
            appendLabel(p, std::string(63, static_cast<char>('a' + i)));
        }
        append(p, {0});
        appendPtrTail(p, {1, 'x', 0});
        cases.push_back({"name over 255 bytes", p, 0, false});
    }
    {   // Label types 01 and 10 are not in use.
        auto p = header(0, 1);
        append(p, {0x41, 'a', 0});
        appendPtrTail(p, {1, 'x', 0});
        cases.push_back({"extended label type", p, 0, false});
    }
    {   // RDLENGTH beyond the packet.
        auto p = header(0, 1);
        appendLabel(p, "_s");
        append(p, {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 50, 1, 'x', 0});
        cases.push_back({"rdata past the end", p, 0, false});
    }
    {   // The root name as owner (an option record) ends the parse.
        auto p = header(0, 2);
        appendLabel(p, "_s");
        append(p, {0});
        appendPtrTail(p, target);
        append(p, {0, 0, 41, 0x05, 0, 0, 0, 0, 0, 0});
        cases.push_back({"root owner", p, 1, false});
    }
    {   // An unreadable question: the records cannot be found either.
        auto p = header(1, 1);
        append(p, {0xC0, 12, 0, 12, 0, 1});
        appendLabel(p, "_s");
        append(p, {0});
        appendPtrTail(p, target);
        cases.push_back({"unreadable question", p, 0, false});
    }
    {   // A header alone is dropped.
        cases.push_back({"header only", header(0, 0), 0, false});
    }
    for (const Case& c : cases) {
        ParsedPacket p = parseMdnsPacket(c.packet, NOW, IFINDEX);
        EXPECT_EQ(p.ptr.size(), c.ptrRecords) << c.name;
        EXPECT_EQ(p.complete, c.complete) << c.name;
    }
}

TEST(MdnsMessage, PointerChainsAreBounded)
{
    // Record 1 is "a." with a skipped type whose data is a chain of pointers,
    // each to the one before; record 2's owner points to the last one, so it
    // needs its own pointer and `chain` further ones.
    for (int chain : {1, 127, 128}) {
        auto p = header(0, 2);
        append(p, {1, 'a', 0, 0, 99, 0, 1, 0, 0, 0, 120});
        uint16_t rdlength = static_cast<uint16_t>(2 * chain);
        append(p, {static_cast<uint8_t>(rdlength >> 8), static_cast<uint8_t>(rdlength & 0xFF)});
        size_t previous = 12;
        for (int i = 0; i < chain; i++) {
            size_t here = p.size();
            append(p, {static_cast<uint8_t>(0xC0 | (previous >> 8)), static_cast<uint8_t>(previous & 0xFF)});
            previous = here;
        }
        append(p, {static_cast<uint8_t>(0xC0 | (previous >> 8)), static_cast<uint8_t>(previous & 0xFF)});
        appendPtrTail(p, {1, 'x', 0});
        ParsedPacket parsed = parseMdnsPacket(p, NOW, IFINDEX);
        EXPECT_EQ(parsed.ptr.size(), chain <= 127 ? 1u : 0u) << chain;
        if (!parsed.ptr.empty()) {
            EXPECT_EQ(parsed.ptr[0].name, "a.");
        }
    }
}

TEST(MdnsMessage, RecordDataRules)
{
    auto p = header(0, 4);
    appendLabel(p, "h");
    append(p, {0});
    // An A record of 6 bytes is skipped and the next record read behind it.
    append(p, {0, 1, 0, 1, 0, 0, 0, 120, 0, 6, 192, 0, 2, 1, 0, 0});
    // A TXT record whose string runs past its data is skipped.
    append(p, {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 5, 'a', 'b'});
    // An SRV record without room for its target is skipped.
    append(p, {0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 120, 0, 6, 0, 0, 0, 0, 0x15, 0xD8});
    // A TXT record without data, followed by nothing, is still well formed here.
    append(p, {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 120, 0, 0});
    ParsedPacket parsed = parseMdnsPacket(p, NOW, IFINDEX);
    EXPECT_TRUE(parsed.a.empty());
    EXPECT_TRUE(parsed.srv.empty());
    // Nothing follows the last RDLENGTH: the record is malformed.
    EXPECT_TRUE(parsed.txt.empty());
    EXPECT_FALSE(parsed.complete);
    p.push_back(0);
    // With a byte behind it the empty TXT record is kept (the extra byte then
    // cannot start a fifth record, but only four are announced).
    parsed = parseMdnsPacket(p, NOW, IFINDEX);
    ASSERT_EQ(parsed.txt.size(), 1u);
    EXPECT_TRUE(parsed.txt[0].txtItems.empty());
}

TEST(MdnsMessage, RefreshPoints)
{
    MdnsRecord r(90, "n.", NOW);
    EXPECT_EQ(secondsFromNow(r.refreshTimes[0]), 62);
    EXPECT_EQ(secondsFromNow(r.refreshTimes[1]), 72);
    EXPECT_EQ(secondsFromNow(r.refreshTimes[2]), 81);
    EXPECT_EQ(secondsFromNow(r.refreshTimes[3]), 85);
}

} // namespace
} // namespace velto::mdns
