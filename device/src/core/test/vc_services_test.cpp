// Streams, datagrams, the password attempt limiter and the variable-length
// integer on the test platform: a settable clock, the event queue run by hand
// and a DTLS connection that only records what it is asked to send.
#include <test_support/cbor_bytes.h>
#include <test_support/stream_records.h>
#include <test_support/test_platform.h>

#include <core/vc_datagram.h>
#include <core/vc_pwd_auth.h>
#include <core/vc_stream_manager.h>
#include <core/vc_varint.h>
#include <platform/vp_allocator.h>

#include <gtest/gtest.h>
#include <testing/velto_test_tools.h>
#include <testing/velto_test_vectors.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A future that just records. The count lets a test tell one completion from two, and ec starts as
// not resolved, so a future that nothing completed cannot pass for VC_EC_OK.
struct VeltoDeviceFuture_ {
    int resolved = 0;
    vc_error ec = VC_EC_FUTURE_NOT_RESOLVED;
};

namespace {

using velto_test::appendCborHead;
using velto_test::CoreLogCapture;
using velto_test::streamRecord;
using velto_test::UnusableSyn;
using velto_test::unusableSyns;
using velto_test::TestPlatform;
using Bytes = std::vector<uint8_t>;

// Variable-length integers.

TEST(VcVarint, PublishedSamplesAndShortestForms)
{
    std::string path = velto_test::vectorsDir() + "/varint-rfc9000.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << "variable-length integer vectors not found at " << path;
    std::string line;
    int samples = 0;
    // A sample line holds three fields split by white space: the encoding in hex, its length in
    // bytes and the value in decimal. Blank lines and lines starting with '#' carry no sample and
    // are not counted.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string hexText;
        size_t length = 0;
        uint64_t value = 0;
        fields >> hexText >> length >> value;
        Bytes bytes;
        // Two hex digits make one byte, so "4041" becomes 0x40, 0x41. The test on i + 1 keeps
        // substr from taking half a pair at the end.
        for (size_t i = 0; i + 1 < hexText.size(); i += 2) {
            bytes.push_back((uint8_t)std::stoi(hexText.substr(i, 2), nullptr, 16));
        }
        uint64_t decoded = 0;
        uint8_t decodedLength = 0;
        ASSERT_TRUE(vc_varint_decode(bytes.data(), bytes.size(), &decoded, &decodedLength)) << hexText;
        EXPECT_EQ(decoded, value) << hexText;
        EXPECT_EQ(decodedLength, length) << hexText;
        // One byte less than the encoding has to fail rather than give a wrong value; for a
        // one-byte sample this is a decode of length 0.
        EXPECT_FALSE(vc_varint_decode(bytes.data(), bytes.size() - 1, &decoded, &decodedLength)) << "short " << hexText;
        samples++;
    }
    // Without this count a vector file that had lost its samples would pass, since the loop body
    // would simply not run.
    EXPECT_EQ(samples, 5);

    // Values on both sides of each size step. Two bits of the first byte give the length, which
    // leaves 6 bits in one byte (up to 63), 14 in two (up to 16383) and 30 in four; larger values
    // take eight.
    const struct {
        uint64_t value;
        size_t size;
    } forms[] = {{0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1ull << 30) - 1, 4}, {1ull << 30, 8},
                 {VC_VARINT_MAX, 8}};
    for (const auto& f : forms) {
        uint8_t buffer[8];
        uint8_t* end = vc_varint_encode(buffer, f.value);
        // The encoder returns the position after its last byte, so the difference is the encoded
        // size. It must be the shortest form: 63 in one byte, 64 in two.
        ASSERT_EQ((size_t)(end - buffer), f.size) << f.value;
        uint64_t back = 0;
        uint8_t n = 0;
        ASSERT_TRUE(vc_varint_decode(buffer, f.size, &back, &n));
        EXPECT_EQ(back, f.value);
    }
    uint64_t v;
    uint8_t n;
    EXPECT_FALSE(vc_varint_decode(nullptr, 0, &v, &n));
}

// A client connection as the services see it: it records the records it is
// given; their completions run when the test says so.
struct FakeLink {
    // Sends that were taken but not completed. The contexts belong to the sender; the link just
    // holds the pointers until complete_sends resolves their events.
    std::vector<vp_dtls_send_context*> pending;
    std::vector<Bytes> sent;
    // An index into sent, not a count kept apart: the records from here to the end are still to be
    // delivered. A test that hands records to the peer itself has to move it, or exchange would
    // deliver them again.
    size_t delivered = 0;  // records already handed to the client's engine
    bool refuse = false;
};

// The connection pointer is really the address of a FakeLink, as set up in the Streams fixture. A
// refused send returns before its event is armed and before anything is recorded, so no completion
// follows and the sender has to deal with the record from the error code alone.
vc_error fake_send(vc_client_connection* peer, vp_dtls_send_context* send, void*)
{
    FakeLink* link = reinterpret_cast<FakeLink*>(peer);
    if (link->refuse) {
        return VC_EC_CONNECTION_CLOSING;
    }
    // From here the send counts as under way and its event must be resolved exactly once, which
    // complete_sends does by taking the context out of pending.
    vp_completion_event_arm(&send->ev);
    // The bytes are copied because the buffer belongs to the sender, which may free or reuse it
    // once the event is resolved, while tests look at sent much later.
    link->sent.emplace_back(send->buffer, send->buffer + send->bufferSize);
    link->pending.push_back(send);
    return VC_EC_OK;
}

const vc_sender fakeSender = {&fake_send, nullptr};

void complete_sends(FakeLink& link)
{
    // The list is swapped out first, so a send made as a result of these completions goes into
    // link.pending for the next round and does not change the vector being walked.
    std::vector<vp_dtls_send_context*> pending;
    pending.swap(link.pending);
    for (auto* send : pending) {
        vp_completion_event_resolve(&send->ev, VC_EC_OK);
    }
}

void resolve_future(VeltoDeviceFuture_* future, vc_error ec)
{
    // Counted and not just flagged, so that the tests' check for resolved == 1 fails both when a
    // future is forgotten and when it is completed twice.
    future->resolved++;
    future->ec = ec;
}

// Datagrams.

struct SentDatagrams {
    std::vector<vp_dtls_send_context*> pending;
    std::vector<Bytes> sent;
    bool refuse = false;
};

// The datagram module's counterpart of fake_send, which gets its record keeper through userData.
// As there, a refusal leaves the event unarmed and nothing recorded, so the caller may use the
// same record again.
vc_error record_datagram(vp_dtls_send_context* send, void* userData)
{
    SentDatagrams* s = static_cast<SentDatagrams*>(userData);
    if (s->refuse) {
        return VC_EC_FAILED_TO_SEND_PACKET;
    }
    vp_completion_event_arm(&send->ev);
    s->sent.emplace_back(send->buffer, send->buffer + send->bufferSize);
    s->pending.push_back(send);
    return VC_EC_OK;
}

struct Received {
    std::vector<Bytes> payloads;
};

void on_datagram(const uint8_t* payload, size_t length, void* userData)
{
    // The payload is copied, as the pointer leads into the packet buffer of whoever called
    // vc_datagram_handle_packet.
    static_cast<Received*>(userData)->payloads.emplace_back(payload, payload + length);
}

void on_slot(void* userData)
{
    (*static_cast<int*>(userData))++;
}

// A datagram module whose sender is record_datagram. Nothing completes by itself: a sent record
// stays in flight until a test resolves its event and runs the queue, which is what makes the slot
// counts in these tests predictable.
class Datagrams : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp_ref_init(&owner, &tp.pl.lifetime, nullptr);
        vc_datagram_init(&datagram, &tp.pl, &record_datagram, &sent, &owner);
    }
    void TearDown() override
    {
        // Close comes before the completions, so each test also ends with the case of records
        // finishing after close. Some tests have closed the module already, so a second close has
        // to be harmless.
        vc_datagram_close(&datagram);
        completeAll();
        // Every operation the module started must have ended by now; a record whose completion was
        // lost would keep this above zero.
        EXPECT_EQ(tp.pl.lifetime.operations, 0u);
    }
    void completeAll()
    {
        std::vector<vp_dtls_send_context*> pending;
        pending.swap(sent.pending);
        for (auto* send : pending) {
            vp_completion_event_resolve(&send->ev, VC_EC_OK);
        }
        // Resolving an event only makes its callback ready; the slots are given back when the
        // queue is run by hand here.
        tp.runReady();
    }
    // Declared first so that it is built before and destroyed after the members that point into
    // tp.pl.
    TestPlatform tp;
    vp_ref owner{};
    vc_datagram datagram{};
    SentDatagrams sent;
};

TEST_F(Datagrams, PortsReceiversAndTheWireForm)
{
    CoreLogCapture log;
    vc_datagram_receiver first{}, second{}, third{};
    Received a, b;
    ASSERT_EQ(vc_datagram_add_receiver(&datagram, &first, &on_datagram, &a), VC_EC_OK);
    ASSERT_EQ(vc_datagram_add_receiver(&datagram, &second, &on_datagram, &b), VC_EC_OK);
    EXPECT_EQ(first.port, 64u);
    EXPECT_EQ(second.port, 65u);
    // Port 64 has no owner from here on, yet the next receiver gets 66. A late datagram for the
    // removed receiver can therefore not end up with a new one.
    vc_datagram_remove_receiver(&first);
    ASSERT_EQ(vc_datagram_add_receiver(&datagram, &third, &on_datagram, &a), VC_EC_OK);
    EXPECT_EQ(third.port, 66u) << "ports are never given twice";

    // A received packet starts with the port as a variable-length integer: 0x40 0x41 has the top
    // bits 01 for two bytes and the value 0x41, which is 65, the port of second. The payload is
    // what follows.
    const Bytes forSecond{0x40, 0x41, 'h', 'i'};
    vc_datagram_handle_packet(&datagram, forSecond.data(), forSecond.size());
    const Bytes forRemoved{0x40, 0x40, 'x'};
    vc_datagram_handle_packet(&datagram, forRemoved.data(), forRemoved.size());
    // 63 is the largest port that fits in one byte, so here the payload starts at the second byte.
    const Bytes forNobody{63, 'y'};
    vc_datagram_handle_packet(&datagram, forNobody.data(), forNobody.size());
    // With length 0 there is no port to read; the packet is dropped before the pointer matters.
    vc_datagram_handle_packet(&datagram, forSecond.data(), 0);
    // 0x80 announces a four-byte port but the packet ends after two, so it must be dropped without
    // reading past the end.
    const Bytes badPort{0x80, 0x01};
    vc_datagram_handle_packet(&datagram, badPort.data(), badPort.size());
    ASSERT_EQ(b.payloads.size(), 1u);
    EXPECT_EQ(b.payloads[0], (Bytes{'h', 'i'}));
    EXPECT_TRUE(a.payloads.empty());
    EXPECT_EQ(log.count("Dropped a datagram for port 63 which has no listener"), 1u);
    EXPECT_EQ(log.count("Dropped a datagram for port 64 which has no listener"), 1u);

    const uint8_t payload[] = {1, 2, 3};
    ASSERT_EQ(vc_datagram_send(&datagram, 65, payload, sizeof(payload)), VC_EC_OK);
    ASSERT_EQ(sent.sent.size(), 1u);
    // On the way out three bytes stand before the port; then come port 65 as 0x40 0x41 and the
    // payload unchanged. Received packets, as above, are handed in starting at the port.
    EXPECT_EQ(sent.sent[0], (Bytes{0x06, 0x00, 0x01, 0x40, 0x41, 1, 2, 3}));
    vc_datagram_close(&datagram);  // before the receivers go out of scope
    // Closing unlinks the receivers that are still registered. They belong to the caller, here the
    // stack of this test, so the module may not keep or leave pointers between them and itself.
    EXPECT_EQ(second.datagram, nullptr);
}

TEST_F(Datagrams, PayloadLimitsAndBadArguments)
{
    // The payload limit depends on the port, because its encoding takes room in the record: port
    // 64 needs two bytes and port 63 one, hence 1031 against 1032.
    EXPECT_EQ(vc_datagram_max_payload(&datagram, 64), 1031u);
    EXPECT_EQ(vc_datagram_max_payload(&datagram, 63), 1032u);
    Bytes big(1032, 7);
    EXPECT_EQ(vc_datagram_send(&datagram, 64, big.data(), 1031), VC_EC_OK);
    EXPECT_EQ(vc_datagram_send(&datagram, 64, big.data(), 1032), VC_EC_INVALID_ARGUMENT);
    vc_datagram_raise_max_size(&datagram, 1435);
    // The size covers the whole record: 1435 less the three leading bytes and the two-byte port
    // leaves 1430.
    EXPECT_EQ(vc_datagram_max_payload(&datagram, 64), 1430u);
    vc_datagram_raise_max_size(&datagram, 1200);
    EXPECT_EQ(vc_datagram_max_payload(&datagram, 64), 1430u) << "the setting never falls";
    vc_datagram_raise_max_size(&datagram, 9000);
    EXPECT_EQ(vc_datagram_max_size(&datagram), 1435u) << "capped by the communication buffer";

    // Port 0 is refused, and so is a port above the largest variable-length integer, which could
    // not be encoded. The largest one itself is allowed.
    EXPECT_EQ(vc_datagram_send(&datagram, 0, big.data(), 1), VC_EC_INVALID_ARGUMENT);
    EXPECT_EQ(vc_datagram_send(&datagram, VC_VARINT_MAX + 1, big.data(), 1), VC_EC_INVALID_ARGUMENT);
    EXPECT_EQ(vc_datagram_send(&datagram, VC_VARINT_MAX, big.data(), 1), VC_EC_OK);

    // The sender's error is passed on to the caller, and the failed send may not use up a slot.
    sent.refuse = true;
    EXPECT_EQ(vc_datagram_send(&datagram, 64, big.data(), 10), VC_EC_FAILED_TO_SEND_PACKET);
    sent.refuse = false;
    EXPECT_EQ(vc_datagram_send(&datagram, 64, big.data(), 10), VC_EC_OK) << "the refused record is reused";
    // The sends that got through are the one of 1031 bytes, the one to the largest port and the
    // one after the refusal. Rejected arguments must not reach the sender at all.
    EXPECT_EQ(sent.sent.size(), 3u);

    vc_datagram_close(&datagram);
    EXPECT_EQ(vc_datagram_send(&datagram, 64, big.data(), 1), VC_EC_INVALID_STATE);
    vc_datagram_receiver late{};
    EXPECT_EQ(vc_datagram_add_receiver(&datagram, &late, &on_datagram, nullptr), VC_EC_INVALID_STATE);
    // Just three records are in flight here, but a closed module reports no free slots, so that a
    // caller which checks first does not try to send.
    EXPECT_EQ(vc_datagram_free_slots(&datagram), 0u);
}

TEST_F(Datagrams, SixteenInFlightThenWaitersAreCalledOnce)
{
    const uint8_t one = 1;
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(vc_datagram_send(&datagram, 64, &one, 1), VC_EC_OK) << i;
    }
    EXPECT_EQ(vc_datagram_free_slots(&datagram), 0u);
    // The 17th send gets the same code as a send the connection refuses, so a caller cannot tell
    // the two apart by the code and has to look at the free slots.
    EXPECT_EQ(vc_datagram_send(&datagram, 64, &one, 1), VC_EC_FAILED_TO_SEND_PACKET);
    int calledA = 0, calledB = 0;
    vc_datagram_waiter a, b;
    vc_datagram_waiter_init(&a, &on_slot, &calledA);
    vc_datagram_waiter_init(&b, &on_slot, &calledB);
    // Registering the same waiter again before it has been called must neither break the list nor
    // lead to a second call.
    vc_datagram_wait_for_slot(&datagram, &a);
    vc_datagram_wait_for_slot(&datagram, &a);
    vc_datagram_wait_for_slot(&datagram, &b);

    // One record is completed by hand and taken out of pending; left there, completeAll would
    // resolve its event a second time.
    vp_completion_event_resolve(&sent.pending[0]->ev, VC_EC_OK);
    sent.pending.erase(sent.pending.begin());
    tp.runReady();
    // Both waiters are called although just one slot came free. A call is thus a hint to try again
    // and not a reserved slot: the later of the two may find the slot taken.
    EXPECT_EQ(calledA, 1);
    EXPECT_EQ(calledB, 1);
    EXPECT_EQ(vc_datagram_free_slots(&datagram), 1u);
    completeAll();
    EXPECT_EQ(calledA, 1) << "a waiter is called once per registration";
    EXPECT_EQ(vc_datagram_free_slots(&datagram), 16u);
}

// The records in flight outlive the close. Their completions still have to run to bring inFlight
// back to 0, but must leave the waiter alone, since its owner may be gone by then.
TEST_F(Datagrams, CompletionsAfterCloseFreeTheirRecordsAndCallNoWaiter)
{
    const uint8_t one = 1;
    ASSERT_EQ(vc_datagram_send(&datagram, 64, &one, 1), VC_EC_OK);
    ASSERT_EQ(vc_datagram_send(&datagram, 64, &one, 1), VC_EC_OK);
    int called = 0;
    vc_datagram_waiter waiter;
    vc_datagram_waiter_init(&waiter, &on_slot, &called);
    vc_datagram_wait_for_slot(&datagram, &waiter);
    vc_datagram_close(&datagram);
    completeAll();
    EXPECT_EQ(called, 0);
    EXPECT_EQ(datagram.inFlight, 0u);
}

// The password attempt limiter.

TEST(PwdAuthLimiter, TenTokensRefilledOnePerSecond)
{
    TestPlatform tp;
    vc_pwd_auth module;
    ASSERT_EQ(vc_pwd_auth_init(&module, &tp.pl), VC_EC_OK);
    // The bucket starts full, so ten attempts pass without the clock moving at all.
    for (int i = 0; i < 10; i++) {
        EXPECT_TRUE(vc_pwd_auth_take_attempt(&module)) << i;
    }
    EXPECT_FALSE(vc_pwd_auth_take_attempt(&module)) << "the 11th at once is refused";
    // One millisecond short of the refill period gives nothing; the token appears at exactly 1000
    // ms. The queue has to run after each step, because the refill is work done from the event
    // queue.
    tp.advance(999);
    tp.runReady();
    EXPECT_EQ(module.attempts, 0u);
    tp.advance(1);
    tp.runReady();
    EXPECT_EQ(module.attempts, 1u);
    EXPECT_TRUE(vc_pwd_auth_take_attempt(&module));
    EXPECT_FALSE(vc_pwd_auth_take_attempt(&module));
    // Twelve periods on an empty bucket would give 12 tokens if the refill did not stop at ten.
    for (int i = 0; i < 12; i++) {
        tp.advance(1000);
        tp.runReady();
    }
    EXPECT_EQ(module.attempts, 10u) << "never above ten";
    vc_pwd_auth_deinit(&module);
}

// Refusals for want of attempts are logged at most once a second, with how
// many there were; the limiter itself stays device-wide.
TEST(PwdAuthLimiter, RefusalsAreLoggedAtMostOnceASecondWithTheirCount)
{
    velto_test::CoreLogCapture log;
    TestPlatform tp;
    tp.advance(5000);
    vc_pwd_auth module;
    ASSERT_EQ(vc_pwd_auth_init(&module, &tp.pl), VC_EC_OK);
    // Empties the bucket. The failed take that ends the loop is not itself counted as a refusal,
    // which is why the first report below says 1 and not 2.
    while (vc_pwd_auth_take_attempt(&module)) {
    }
    const std::string text = "Password authentication attempts are being refused: ";
    // A guessing burst: the first refusal is told at once, the rest a
    // second later by the refill.
    for (int i = 0; i < 40; i++) {
        vc_pwd_auth_count_refusal(&module);
    }
    EXPECT_EQ(log.count(text), 1u);
    EXPECT_EQ(log.count(text + "1 since the last report"), 1u);
    tp.advance(999);
    tp.runReady();
    // This is the 41st refusal, still within the second that began with the first report. That one
    // was told as 1, so 39 of the burst plus this one make the 40 of the next report.
    vc_pwd_auth_count_refusal(&module);
    EXPECT_EQ(log.count(text), 1u) << "not twice within a second";
    tp.advance(1);
    tp.runReady();
    EXPECT_EQ(log.count(text + "40 since the last report"), 1u);
    // Quiet from then on: nothing more is logged.
    for (int i = 0; i < 12; i++) {
        tp.advance(1000);
        tp.runReady();
    }
    // The refills that found no new refusals stayed silent; a line saying 0 would show up here as
    // a third.
    EXPECT_EQ(log.count(text), 2u);
    vc_pwd_auth_deinit(&module);
}

// The step-1 body of password authentication.

void cborString(Bytes& out, uint8_t major, const std::string& s)
{
    // The head carries the CBOR major type and the length in bytes, followed by the raw contents.
    // Major type 3 is text and 2 is a byte string; the two differ in nothing but the head.
    appendCborHead(out, major, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// The entries are keys and values in turn, each already encoded, so a map of two pairs takes four
// entries.
Bytes body(const std::vector<Bytes>& entries, bool definite = true)
{
    Bytes out;
    if (definite) {
        // Major type 5 is a map, whose head counts pairs and not items, hence the division by two.
        appendCborHead(out, 5, entries.size() / 2);
    } else {
        // The indefinite form has no count: 0xBF opens the map and the break byte 0xFF after the
        // last value closes it.
        out.push_back(0xBF);
    }
    for (const auto& e : entries) {
        out.insert(out.end(), e.begin(), e.end());
    }
    if (!definite) {
        out.push_back(0xFF);
    }
    return out;
}

Bytes text(const std::string& s)
{
    Bytes out;
    cborString(out, 3, s);
    return out;
}

Bytes bytes(size_t n)
{
    Bytes out;
    cborString(out, 2, std::string(n, '\x04'));
    return out;
}

TEST(PwdAuthBody, UsernameAndTWithinTheirLimits)
{
    // The array [1, {"a": 2}]: 0x82 opens two items and 0xA1 a map of one pair. Skipping it as an
    // ignored value means walking the nested map too, not just the outer head.
    Bytes nested = {0x82, 0x01, 0xA1, 0x61, 'a', 0x02};
    // Twelve arrays of one element, one inside the other, around the number 1. The value is
    // well-formed but must be refused for its depth, even though its key is ignored.
    Bytes tooDeep(12, 0x81);
    tooDeep.push_back(0x01);
    // A text of unknown length in chunks: 0x7F, then "ad" and "min" with their own heads, then the
    // break. The parser has to join them into "admin", five bytes.
    Bytes chunked = {0x7F, 0x62, 'a', 'd', 0x63, 'm', 'i', 'n', 0xFF};
    // The lengths count only where ok is true; in the rejected cases they are placeholders and are
    // not compared.
    struct Case {
        const char* name;
        Bytes payload;
        bool ok;
        size_t usernameLength;
        size_t TLength;
    };
    // The limits are tried from both sides: 4096 bytes of username pass and 4097 fail, 256 bytes
    // of T pass and 257 fail. The skipped keys include the integer 42 (0x18 0x2A), so a key need
    // not be text. The truncated maps promise more pairs or values than follow.
    const Case cases[] = {
        {"plain", body({text("Username"), text("admin"), text("T"), bytes(65)}), true, 5, 65},
        {"T first, indefinite map", body({text("T"), bytes(65), text("Username"), text("admin")}, false), true, 5, 65},
        {"chunked username", body({text("Username"), chunked, text("T"), bytes(65)}), true, 5, 65},
        {"empty username", body({text("Username"), text(""), text("T"), bytes(65)}), true, 0, 65},
        {"username of 4096 bytes", body({text("Username"), text(std::string(4096, 'u')), text("T"), bytes(65)}), true,
         4096, 65},
        {"username of 4097 bytes", body({text("Username"), text(std::string(4097, 'u')), text("T"), bytes(65)}), false,
         0, 0},
        {"T of 256 bytes", body({text("Username"), text("a"), text("T"), bytes(256)}), true, 1, 256},
        {"T of 257 bytes", body({text("Username"), text("a"), text("T"), bytes(257)}), false, 0, 0},
        {"other keys are skipped",
         body({text("X"), nested, Bytes{0x18, 0x2A}, text("y"), text("Username"), text("a"), text("T"), bytes(65)}),
         true, 1, 65},
        {"an ignored value nested too deep", body({text("X"), tooDeep, text("Username"), text("a"), text("T"), bytes(65)}),
         false, 0, 0},
        {"no T", body({text("Username"), text("a")}), false, 0, 0},
        {"no username", body({text("T"), bytes(65)}), false, 0, 0},
        {"username as bytes", body({text("Username"), bytes(3), text("T"), bytes(65)}), false, 0, 0},
        {"T as text", body({text("Username"), text("a"), text("T"), text("abc")}), false, 0, 0},
        {"an array", Bytes{0x82, 0x01, 0x02}, false, 0, 0},
        {"a truncated map", Bytes{0xA2, 0x61, 'T'}, false, 0, 0},
        {"a map missing its last value", Bytes{0xA1, 0x61, 'T'}, false, 0, 0},
        {"nothing", Bytes{}, false, 0, 0},
    };
    for (const auto& c : cases) {
        // Zeroed because both pointers are freed below whatever the result, also when parsing
        // stopped before it had set them.
        vc_pwd_auth_request request{};
        bool ok = vc_pwd_auth_parse_step1(&request, c.payload.data(), c.payload.size());
        EXPECT_EQ(ok, c.ok) << c.name;
        // The fields are read only if parsing succeeded in fact and not just by expectation; after
        // a failure the username may be null.
        if (ok && c.ok) {
            // strlen works because the parser ends the username with a zero byte; T may contain
            // any byte and so comes with its own length.
            EXPECT_EQ(strlen(request.username), c.usernameLength) << c.name;
            EXPECT_EQ(request.TLength, c.TLength) << c.name;
        }
        // The request owns both buffers, which come from the platform's allocator, so they go back
        // through vp_free and not free.
        vp_free(request.username);
        vp_free(request.T);
    }
}

// Streams.

// The client's end of one stream: a stream engine driven by hand, whose
// packets the test hands to the device and back.
class PeerStream {
public:
    // The module's functions are filled in before velto_stream_init, which gets a pointer to them.
    // The object hands its own address to the engine and to the event callback, so it must stay
    // where it is for its whole life.
    PeerStream(std::atomic<uint32_t>* now, uint64_t id) : now_(now), id_(id)
    {
        velto_common_log_init(&log_, nullptr, nullptr);
        module_.logger = &log_;
        module_.alloc_send_segment = &PeerStream::allocSend;
        module_.free_send_segment = &PeerStream::freeSend;
        module_.alloc_recv_segment = &PeerStream::allocRecv;
        module_.free_recv_segment = &PeerStream::freeRecv;
        module_.notify_event = &PeerStream::notify;
        velto_stream_init(&engine, &module_, this);
        velto_stream_set_application_event_callback(
            &engine,
            [](velto_stream_application_event_type type, void* userData) {
                static_cast<PeerStream*>(userData)->events.push_back(type);
            },
            this);
        velto_stream_set_initiator(&engine);
    }
    // Runs before the members are destroyed, so the segments the engine still holds can be freed
    // through module_.
    ~PeerStream() { velto_stream_destroy(&engine); }

    void open(uint32_t port)
    {
        // Opening changes the engine's state; the SYN is made by the pump that follows and waits
        // in the outbox.
        velto_stream_open(&engine, port);
        pump();
    }
    // Runs the engine until it waits; its packets go to the outbox.
    void pump()
    {
        // The record's head, 0x05 and the stream id, is written once and stays in place. The
        // engine writes each packet right behind it at p; with id 2 the head takes 2 bytes and
        // leaves 1098.
        uint8_t buffer[1100];
        buffer[0] = 0x05;
        uint8_t* p = vc_varint_encode(buffer + 1, id_);
        // The bound keeps a test from hanging if the engine should never come to rest. Actions
        // other than SEND and NONE just go round again.
        for (int i = 0; i < 1000; i++) {
            const uint32_t now = now_->load();
            velto_stream_action a = velto_stream_next_action(&engine, now, p, sizeof(buffer) - (size_t)(p - buffer));
            if (a.type == VELTO_STREAM_ACTION_SEND) {
                outbox.emplace_back(buffer, p + a.packetLength);
                // The engine waits for this before it offers its next packet. The outbox cannot
                // fail, so the packet counts as sent as soon as it has been copied.
                velto_stream_packet_sent(&engine);
            } else if (a.type == VELTO_STREAM_ACTION_NONE) {
                return;
            }
        }
    }
    void deliver(const Bytes& record)
    {
        uint64_t id = 0;
        uint8_t n = 0;
        // Records for other streams on the same connection and records too short to hold an id are
        // ignored, as a client would sort them to its other streams.
        if (record.size() < 2 || record[0] != 0x05 || !vc_varint_decode(record.data() + 1, record.size() - 1, &id, &n) ||
            id != id_) {
            return;
        }
        // The engine sees neither the record type nor the id: 1 + n bytes are skipped, which makes
        // 2 for the ids below 64 that the tests use.
        velto_stream_handle_packet(&engine, now_->load(), record.data() + 1 + n, record.size() - 1 - n);
        pump();
    }
    bool opened() const { return has(APPLICATION_EVENT_TYPE_OPENED); }
    bool closed() const { return has(APPLICATION_EVENT_TYPE_CLOSED); }
    // The events are not cleared, so this tells whether the event has ever come, not whether it
    // describes the present state.
    bool has(velto_stream_application_event_type t) const
    {
        for (auto e : events) {
            if (e == t) {
                return true;
            }
        }
        return false;
    }

    velto_stream engine{};
    // Whole records, head included, in the order the engine made them. They stay here until a test
    // takes them out.
    std::vector<Bytes> outbox;
    std::vector<velto_stream_application_event_type> events;

private:
    static velto_stream_send_segment* allocSend(size_t size, void*)
    {
        // A segment is two blocks, the struct and its data, and freeSend has to release both, data
        // first. The capacity has 16 bits, so size must not exceed 65535.
        auto* s = static_cast<velto_stream_send_segment*>(calloc(1, sizeof(velto_stream_send_segment)));
        s->data = static_cast<uint8_t*>(calloc(1, size));
        s->capacity = (uint16_t)size;
        return s;
    }
    static void freeSend(velto_stream_send_segment* s, void*)
    {
        free(s->data);
        free(s);
    }
    static velto_stream_recv_segment* allocRecv(size_t size, void*)
    {
        auto* s = static_cast<velto_stream_recv_segment*>(calloc(1, sizeof(velto_stream_recv_segment)));
        s->data = static_cast<uint8_t*>(calloc(1, size));
        s->capacity = (uint16_t)size;
        return s;
    }
    static void freeRecv(velto_stream_recv_segment* s, void*)
    {
        free(s->data);
        free(s);
    }
    // Nothing to wake: the test pumps the engine itself after whatever could give it work.
    static void notify(velto_stream_module_event, void*) {}
    // The platform's own clock, shared by pointer, so that advancing it moves both ends of a
    // stream together.
    std::atomic<uint32_t>* now_;
    uint64_t id_;
    velto_common_log log_{};
    velto_stream_module module_{};
};

// The streams a listener was offered; with acceptAtOnce it accepts each as
// it comes, as an owner that serves every stream does.
struct Accepted {
    // These are handed-out references: each stream stays allocated until vc_stream_release. The
    // fixture's TearDown releases whatever is in this list, so a test that releases one itself
    // must take it out first.
    std::vector<vc_stream*> streams;
    int aborted = 0;
    bool acceptAtOnce = false;
};

void keep_stream(vc_error ec, vc_stream* stream, void* userData)
{
    Accepted* a = static_cast<Accepted*>(userData);
    // With an error there is no stream to use, so the call is just counted.
    if (ec != VC_EC_OK) {
        a->aborted++;
        return;
    }
    a->streams.push_back(stream);
    if (a->acceptAtOnce) {
        // The accept happens inside the callback, with the time taken from the stream's own
        // platform, as no fixture is in reach here.
        velto_stream_accept(&stream->engine, vp_timestamp_now_ms(&stream->pl->timestamp));
    }
}

// A stream manager with two fake connections. toDevice and exchange run the device until it is
// quiet; a test that needs something to stay in flight calls vc_stream_manager_handle_packet
// directly and settles when it is ready.
class Streams : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto_common_log_init(&logger, nullptr, nullptr);
        vp_ref_init(&owner, &tp.pl.lifetime, nullptr);
        ASSERT_EQ(vc_stream_manager_init(&manager, &tp.pl, &logger, &fakeSender, &owner), VC_EC_OK);
        manager.owner.resolveFuture = &resolve_future;
    }
    void TearDown() override
    {
        // The order matters: removing the connections stops the streams, settling lets their sends
        // and callbacks finish, and releasing gives up the test's hold on them. The second settle
        // runs what the release set off, and only then is the manager taken down.
        vc_stream_manager_remove_connection(&manager, cc1);
        vc_stream_manager_remove_connection(&manager, cc2);
        settle();
        for (vc_stream* s : accepted.streams) {
            vc_stream_release(s);
        }
        settle();
        vc_stream_manager_deinit(&manager);
        // Checked after every stream test, so a stream, a segment or an operation that is left
        // behind fails the test that left it.
        EXPECT_EQ(manager.currentStreams, 0u);
        EXPECT_EQ(manager.currentSegments, 0u);
        EXPECT_EQ(tp.pl.lifetime.operations, 0u);
    }
    // Runs the device until nothing is left to send or to run.
    void settle()
    {
        // A round runs the queue, then completes what was sent, which may make new callbacks
        // ready. It ends when the queue ran nothing and no send is pending; checking one of the
        // two would stop too early. The bound of 100 ends a device that keeps itself busy.
        for (int i = 0; i < 100; i++) {
            int ran = tp.runReady();
            if (link1.pending.empty() && link2.pending.empty() && ran == 0) {
                return;
            }
            complete_sends(link1);
            complete_sends(link2);
        }
    }
    // What each connection gives the streams it opens.
    void* dataOf(vc_client_connection* cc) { return cc == cc1 ? &connectionData1 : &connectionData2; }
    void toDevice(vc_client_connection* cc, const Bytes& record)
    {
        // The manager takes a 16-bit length. As settle follows, an answer to the record is already
        // in the link's sent list when this returns.
        vc_stream_manager_handle_packet(&manager, cc, dataOf(cc), record.data(), (uint16_t)record.size());
        settle();
    }
    // Carries packets both ways until the two ends are quiet.
    void exchange(PeerStream& peer, vc_client_connection* cc, FakeLink& link)
    {
        for (int round = 0; round < 50; round++) {
            bool moved = false;
            std::vector<Bytes> out;
            // Taking the whole outbox leaves it empty for what the peer produces while it handles
            // the answers; those packets go in the next round.
            out.swap(peer.outbox);
            for (auto& record : out) {
                toDevice(cc, record);
                moved = true;
            }
            settle();
            // The position moves on even if the peer ignores a record because of its id. Two peers
            // on one link therefore have to be run one after the other, or one would use up the
            // other's packets.
            while (link.delivered < link.sent.size()) {
                peer.deliver(link.sent[link.delivered++]);
                moved = true;
            }
            // A round in which neither side had a packet for the other ends the exchange. A
            // retransmission would need the clock to move, which does not happen in here.
            if (!moved) {
                return;
            }
        }
    }
    // The peer opens a stream on port 7, offering larger segments than the
    // device's (it gets the device's offer), and the device accepts it; the
    // accepted stream, or nullptr.
    vc_stream* openAndAccept(PeerStream& peer)
    {
        addListener(7);
        // Must come before the opening, as the offer travels in the SYN.
        velto_stream_set_segment_sizes(&peer.engine, 1000, 1000);
        peer.open(7);
        exchange(peer, cc1, link1);
        if (accepted.streams.size() != 1) {
            return nullptr;
        }
        vc_stream* stream = accepted.streams[0];
        // The future is set before the accept is handled, or there would be nothing to resolve
        // when the stream opens. It lives in the fixture and so outlasts this function.
        stream->acceptFuture = &acceptDone;
        velto_stream_accept(&stream->engine, tp.clock.now.load());
        vc_stream_handle_state(stream);
        exchange(peer, cc1, link1);
        return peer.opened() ? stream : nullptr;
    }
    void addListener(uint32_t port)
    {
        // There is one listener object with one list node, so this may be called once per test;
        // openAndAccept calls it itself. Linking the node again would damage the manager's list.
        listener.port = port;
        listener.cb = &keep_stream;
        listener.userData = &accepted;
        vu_llist_node_init(&listener.node);
        vu_llist_append(&manager.listeners, &listener.node, &listener);
    }
    static bool isRst(const Bytes& record, uint64_t id)
    {
        // An RST record is 0x05, the id, 0x20 and four zero bytes; for id 2 that is 05 02 20 00 00
        // 00 00. The whole record is compared, so one with extra bytes does not count. Sixteen
        // bytes hold even an eight-byte id.
        uint8_t expected[16];
        expected[0] = 0x05;
        uint8_t* p = vc_varint_encode(expected + 1, id);
        Bytes head(expected, p);
        head.insert(head.end(), {0x20, 0, 0, 0, 0});
        return record == head;
    }

    TestPlatform tp;
    velto_common_log logger{};
    vp_ref owner{};
    vc_stream_manager manager{};
    FakeLink link1, link2;
    // The services know a connection only by its address.
    vc_client_connection* cc1 = reinterpret_cast<vc_client_connection*>(&link1);
    vc_client_connection* cc2 = reinterpret_cast<vc_client_connection*>(&link2);
    // The values are of no interest; the addresses tell which connection's data a stream was
    // given.
    int connectionData1 = 1;
    int connectionData2 = 2;
    vc_stream_listener listener{};
    Accepted accepted;
    VeltoDeviceFuture_ acceptDone;
};

TEST_F(Streams, PacketsWithoutAStreamAreRefusedOrDropped)
{
    CoreLogCapture log;
    struct Case {
        const char* name;
        Bytes record;
        bool rst;
    };
    // The fifth byte group of each case follows from the head: 0xC0 announces an eight-byte id and
    // 0x80 a four-byte one. The last case has a complete id, 2, but no packet behind it. Such
    // records and an RST get no answer; answering an RST could make two ends reset each other
    // without end.
    const Case cases[] = {
        {"bare SYN with an odd id", {0x05, 0x03, 0x80, 0, 0, 0, 0}, true},
        {"SYN|ACK for an unknown id", {0x05, 0x02, 0x90, 0, 0, 0, 0}, true},
        {"ACK for an unknown id", {0x05, 0x02, 0x10, 0, 0, 0, 0}, true},
        {"data for an unknown id", {0x05, 0x02, 0x10, 1, 2, 3, 4, 5}, true},
        {"RST for an unknown id", {0x05, 0x02, 0x20, 0, 0, 0, 0}, false},
        {"three bytes", {0x05, 0x02, 0x80}, false},
        {"id longer than the record", {0x05, 0xC0, 0x00, 0x00}, false},
        {"nothing after the id", {0x05, 0x80, 0x00, 0x00, 0x02}, false},
    };
    for (const auto& c : cases) {
        size_t before = link1.sent.size();
        toDevice(cc1, c.record);
        ASSERT_EQ(link1.sent.size(), before + (c.rst ? 1 : 0)) << c.name;
        if (c.rst) {
            // The second byte is the id itself, since ids below 64 are encoded as a single byte.
            EXPECT_TRUE(isRst(link1.sent.back(), c.record[1])) << c.name;
        }
        EXPECT_EQ(manager.currentStreams, 0u) << c.name;
    }
    EXPECT_EQ(log.count("out of streaming resources, sending RST"), 1u);
    EXPECT_EQ(log.count("unable to handle packet of type RST, for stream ID 2 no such stream"), 1u);
}

TEST_F(Streams, WithoutAListenerTheStreamIsRefusedAfterItsSynAndReleased)
{
    CoreLogCapture log;
    PeerStream peer(&tp.clock.now, 2);
    peer.open(4242);
    // Just the SYN: the engine waits for an answer before it sends more.
    ASSERT_EQ(peer.outbox.size(), 1u);
    exchange(peer, cc1, link1);
    ASSERT_FALSE(link1.sent.empty());
    EXPECT_TRUE(isRst(link1.sent.back(), 2));
    EXPECT_TRUE(peer.closed()) << "the client sees its stream reset";
    EXPECT_FALSE(peer.opened());
    // Nobody was handed this stream, so nobody would release it; the manager has to free it once
    // the RST has gone.
    EXPECT_EQ(manager.currentStreams, 0u);
    EXPECT_EQ(manager.currentSegments, 0u);
    EXPECT_EQ(log.count("New stream ready for accept. Looking for listener"), 1u);
}

TEST_F(Streams, OnlyOneRstIsInFlight)
{
    CoreLogCapture log;
    const Bytes first{0x05, 0x02, 0x10, 0, 0, 0, 0};
    const Bytes second{0x05, 0x04, 0x10, 0, 0, 0, 0};
    // Given to the manager directly, because toDevice would settle and complete the first RST
    // before the second packet arrives.
    vc_stream_manager_handle_packet(&manager, cc1, nullptr, first.data(), (uint16_t)first.size());
    vc_stream_manager_handle_packet(&manager, cc1, nullptr, second.data(), (uint16_t)second.size());
    // The second RST is dropped and not queued. The client of stream 4 gets its answer when it
    // sends again, as the repeated packet below shows.
    ASSERT_EQ(link1.sent.size(), 1u);
    EXPECT_EQ(log.count("RST is sending dropping to send a new rst"), 1u);
    settle();
    vc_stream_manager_handle_packet(&manager, cc1, nullptr, second.data(), (uint16_t)second.size());
    ASSERT_EQ(link1.sent.size(), 2u) << "the slot is free again once the first has gone";
    EXPECT_TRUE(isRst(link1.sent[1], 4));
    settle();
}

TEST_F(Streams, AnAcceptedStreamCarriesDataBothWaysAndCloses)
{
    addListener(7);
    PeerStream peer(&tp.clock.now, 2);
    peer.open(7);
    exchange(peer, cc1, link1);
    ASSERT_EQ(accepted.streams.size(), 1u);
    vc_stream* stream = accepted.streams[0];
    // The port the client opened travels as the engine's content type and is what the listener was
    // found by.
    EXPECT_EQ(velto_stream_get_content_type(&stream->engine), 7u);

    // The owner accepts, as an accept operation would.
    VeltoDeviceFuture_ accept, write, read, close;
    stream->acceptFuture = &accept;
    velto_stream_accept(&stream->engine, tp.clock.now.load());
    vc_stream_handle_state(stream);
    exchange(peer, cc1, link1);
    EXPECT_EQ(accept.resolved, 1);
    EXPECT_EQ(accept.ec, VC_EC_OK);
    ASSERT_TRUE(peer.opened());

    // A pattern of digits instead of one repeated byte, so that pieces lost or put in the wrong
    // order show up in the comparison.
    std::string text(3000, 0);
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = (char)('0' + i % 10);
    }
    // A write is set up by filling in the future, the buffer and the length and is then started.
    // The stream reads from the caller's buffer, so text has to live until the write is resolved.
    stream->writeFuture = &write;
    stream->writeBuffer = (const uint8_t*)text.data();
    stream->writeRemaining = text.size();
    vc_stream_do_write(stream);
    settle();
    for (int i = 0; i < 20 && write.resolved == 0; i++) {
        exchange(peer, cc1, link1);
    }
    EXPECT_EQ(write.resolved, 1);
    EXPECT_EQ(write.ec, VC_EC_OK);
    std::string got(3000, 0);
    size_t n = 0;
    velto_stream_read_buffer(&peer.engine, got.data(), got.size(), &n);
    // The whole text is compared with the part that was read, so a short read fails here as well.
    EXPECT_EQ(got.substr(0, n), text);

    const char reply[] = "pong";
    size_t written = 0;
    velto_stream_write_buffer(&peer.engine, tp.clock.now.load(), reply, 4, &written);
    ASSERT_EQ(written, 4u);
    uint8_t buffer[16] = {};
    size_t readLength = 0;
    // The read is pending before the data gets to the device. A read-all resolves when
    // readRemaining reaches 0, here after 4 bytes, though the buffer has room for 16.
    stream->readAllFuture = &read;
    stream->readBuffer = buffer;
    stream->readRemaining = 4;
    stream->readLength = &readLength;
    // Writing to the engine only queues the data. Without this pump the outbox would be empty and
    // the exchange would end at once.
    peer.pump();
    exchange(peer, cc1, link1);
    EXPECT_EQ(read.resolved, 1);
    EXPECT_EQ(read.ec, VC_EC_OK);
    EXPECT_EQ(readLength, 4u);
    EXPECT_EQ(std::string((const char*)buffer, 4), "pong");

    // Closing the device's direction; then the client closes its own.
    stream->closeFuture = &close;
    EXPECT_EQ(velto_stream_close(&stream->engine, tp.clock.now.load()), VELTO_STREAM_STATUS_OK);
    vc_stream_handle_state(stream);
    exchange(peer, cc1, link1);
    EXPECT_EQ(close.resolved, 1);
    EXPECT_EQ(close.ec, VC_EC_OK);
    // Only the device's direction was closed, so the client sees the end of its reading and not
    // the end of the stream.
    EXPECT_TRUE(peer.has(APPLICATION_EVENT_TYPE_READ_CLOSED));
}

// Data packets that reach the device together are answered with one ACK
// that covers them all, not one ACK each.
TEST_F(Streams, DataPacketsHandledTogetherAreAnsweredWithOneAck)
{
    PeerStream peer(&tp.clock.now, 2);
    vc_stream* stream = openAndAccept(peer);
    ASSERT_NE(stream, nullptr);
    // The peer offered 1000 and the device's own size won, so both ends now cut their data into
    // segments of the same size.
    EXPECT_EQ(stream->engine.maxRecvSegmentSize, VELTO_STREAM_OFFERED_SEGMENT_SIZE);
    EXPECT_EQ(peer.engine.maxSendSegmentSize, VELTO_STREAM_OFFERED_SEGMENT_SIZE);

    Bytes data(6 * VELTO_STREAM_OFFERED_SEGMENT_SIZE, 0x42);
    size_t written = 0;
    velto_stream_write_buffer(&peer.engine, tp.clock.now.load(), data.data(), data.size(), &written);
    ASSERT_EQ(written, data.size());
    peer.pump();
    ASSERT_GE(peer.outbox.size(), 3u);
    size_t before = link1.sent.size();
    // The records are handed over without running the queue in between. That is what lets the
    // device see them as one batch; toDevice would settle after each and draw an ACK every time.
    for (auto& record : peer.outbox) {
        vc_stream_manager_handle_packet(&manager, cc1, dataOf(cc1), record.data(), (uint16_t)record.size());
    }
    peer.outbox.clear();
    settle();
    ASSERT_EQ(link1.sent.size(), before + 1);
    peer.deliver(link1.sent.back());
    // The ACK was delivered by hand, so the position is moved past it by hand too.
    link1.delivered = link1.sent.size();
    // The flight size and the sent list are both empty only if the ACK reached up to the last of
    // the six segments.
    EXPECT_EQ(peer.engine.flightSize, 0u) << "the one ACK covers every segment";
    EXPECT_EQ(peer.engine.sentListCount, 0u);
}

// Counts the platform's allocations while it is installed.
int countedCallocs = 0;
// The function that was installed before; countingCalloc passes each call on to it, so memory
// still comes from where the platform would have taken it.
void* (*uncountedCalloc)(size_t, size_t) = nullptr;
void* countingCalloc(size_t count, size_t size)
{
    countedCallocs++;
    return uncountedCalloc(count, size);
}

// Once a stream has carried a window of data both ways, the segments of the
// next windows are the ones freed before: nothing is allocated per record,
// and the spares go when the manager does.
TEST_F(Streams, AStreamInSteadyFlowReusesItsSegments)
{
    PeerStream peer(&tp.clock.now, 2);
    vc_stream* stream = openAndAccept(peer);
    ASSERT_NE(stream, nullptr);
    Bytes data(6 * VELTO_STREAM_OFFERED_SEGMENT_SIZE, 0x42);
    Bytes got(data.size());
    // One window from the peer, read by the device, and one back.
    auto window = [&] {
        size_t written = 0;
        velto_stream_write_buffer(&peer.engine, tp.clock.now.load(), data.data(), data.size(), &written);
        peer.pump();
        exchange(peer, cc1, link1);
        size_t read = 0;
        // Reading is what gives the device's receive segments back. Without it the next window
        // would have nothing to reuse and the peer would have no room to send into.
        velto_stream_read_buffer(&stream->engine, got.data(), got.size(), &read);
        // This overwrites the peer's written count. Nothing is lost by that: if the peer had
        // written less than a window, read would fall short of data.size() below.
        velto_stream_write_buffer(&stream->engine, tp.clock.now.load(), data.data(), data.size(), &written);
        vc_stream_handle_state(stream);
        settle();
        exchange(peer, cc1, link1);
        size_t back = 0;
        velto_stream_read_buffer(&peer.engine, got.data(), got.size(), &back);
        return read == data.size() && written == data.size() && back == data.size();
    };
    // The first window may allocate, as there are no segments to reuse yet; it fills the spare
    // lists that the measured windows draw on.
    ASSERT_TRUE(window());
    EXPECT_GT(manager.spareRecvSegments.count, 0u);
    EXPECT_GT(manager.spareSendSegments.count, 0u);
    countedCallocs = 0;
    uncountedCalloc = vp_allocator_swap_calloc(&countingCalloc);
    // The result is kept in a variable and checked after the original function is back. An
    // assertion here could leave the test with the counter still installed for the tests that
    // follow.
    bool carried = window() && window();
    vp_allocator_swap_calloc(uncountedCalloc);
    EXPECT_TRUE(carried);
    EXPECT_EQ(countedCallocs, 0);
    // Freed segments are kept only up to a limit, so a burst does not hold on to its memory for
    // good.
    EXPECT_LE(manager.spareRecvSegments.count, (uint32_t)VC_STREAM_SPARE_SEGMENTS);
}

// Data that arrives while the device's ACK is still on its way is
// acknowledged once that ACK has gone, not when the peer's retransmission
// timer runs out: at the end of a transfer nothing else would ask for it.
TEST_F(Streams, DataThatArrivesWhileAnAckIsInFlightGetsAnAckOfItsOwn)
{
    PeerStream peer(&tp.clock.now, 2);
    ASSERT_NE(openAndAccept(peer), nullptr);

    Bytes data(6 * VELTO_STREAM_OFFERED_SEGMENT_SIZE, 0x42);
    size_t written = 0;
    velto_stream_write_buffer(&peer.engine, tp.clock.now.load(), data.data(), data.size(), &written);
    ASSERT_EQ(written, data.size());
    peer.pump();
    std::vector<Bytes> records;
    records.swap(peer.outbox);
    ASSERT_GE(records.size(), 2u);
    size_t before = link1.sent.size();
    // Like toDevice but without completing any send: the queue is run until it is idle and the
    // packets stay in link1.pending. With settle the ACK would be gone before the rest arrived.
    auto handOver = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            vc_stream_manager_handle_packet(&manager, cc1, dataOf(cc1), records[i].data(), (uint16_t)records[i].size());
        }
        for (int i = 0; i < 100 && tp.runReady() > 0; i++) {
        }
    };
    // The first record is acknowledged; that ACK has not gone yet when the rest arrive.
    handOver(0, 1);
    ASSERT_EQ(link1.sent.size(), before + 1);
    ASSERT_EQ(link1.pending.size(), 1u);
    handOver(1, records.size());
    EXPECT_EQ(link1.sent.size(), before + 1) << "one packet of the stream in flight at a time";
    // This completes the first ACK, and that completion is what has to make the device notice the
    // data that came in the meantime.
    settle();
    ASSERT_GT(link1.sent.size(), before + 1) << "no ACK for the data that came while the first was in flight";
    // Both ACKs are delivered in the order they were sent, so the peer ends up with the later one.
    for (size_t i = before; i < link1.sent.size(); i++) {
        peer.deliver(link1.sent[i]);
    }
    link1.delivered = link1.sent.size();
    // The clock has not moved during the test, so the peer's retransmission timer cannot have
    // helped.
    EXPECT_EQ(peer.engine.sentListCount, 0u) << "every segment acknowledged without a retransmission";
    EXPECT_EQ(peer.engine.flightSize, 0u);
}

TEST_F(Streams, TheSameIdOnTwoConnectionsMakesTwoStreams)
{
    addListener(7);
    // Both peers use id 2. The manager tells them apart by the connection, so a packet must reach
    // its stream by the pair of connection and id.
    PeerStream a(&tp.clock.now, 2), b(&tp.clock.now, 2);
    a.open(7);
    b.open(7);
    exchange(a, cc1, link1);
    exchange(b, cc2, link2);
    ASSERT_EQ(accepted.streams.size(), 2u);
    EXPECT_NE(accepted.streams[0], accepted.streams[1]);
    EXPECT_EQ(accepted.streams[0]->connectionData, &connectionData1);
    EXPECT_EQ(accepted.streams[1]->connectionData, &connectionData2);
    EXPECT_EQ(manager.currentStreams, 2u);
    // The nonce counter goes up by one for each stream made, which lets tests tell how many were
    // created even after they are gone.
    EXPECT_EQ(manager.nonceCounter, 2u);
}

TEST_F(Streams, ClosingAConnectionAbortsItsStreamsWithoutRst)
{
    addListener(7);
    PeerStream a(&tp.clock.now, 2), other(&tp.clock.now, 4);
    a.open(7);
    exchange(a, cc1, link1);
    other.open(9);  // no listener: refused and gone
    exchange(other, cc1, link1);
    ASSERT_EQ(accepted.streams.size(), 1u);
    vc_stream* stream = accepted.streams[0];
    VeltoDeviceFuture_ read;
    uint8_t buffer[4];
    size_t readLength = 0;
    // A read with no data to satisfy it, so it is still waiting when the connection goes and must
    // be resolved as aborted.
    stream->readSomeFuture = &read;
    stream->readBuffer = buffer;
    stream->readRemaining = sizeof(buffer);
    stream->readLength = &readLength;
    size_t before = link1.sent.size();
    // Used as a key from here on and no more as something to send to: the manager must stop all
    // use of the connection once this returns.
    vc_stream_manager_remove_connection(&manager, cc1);
    settle();
    EXPECT_EQ(link1.sent.size(), before) << "no RST once the connection is gone";
    EXPECT_EQ(read.resolved, 1);
    EXPECT_EQ(read.ec, VC_EC_ABORTED);
    // Stopped but not freed. The count falls when TearDown releases the stream through
    // accepted.streams.
    EXPECT_EQ(manager.currentStreams, 1u) << "the owner still holds the handed-out stream";
}

TEST_F(Streams, AStreamLimitAndFailedSendsRefuseOrRetry)
{
    CoreLogCapture log;
    // With no stream allowed, the SYN is refused before a stream is made, and the RST comes from
    // the manager itself.
    manager.maxStreams = 0;
    toDevice(cc1, {0x05, 0x02, 0x80, 0, 0, 0, 0});
    ASSERT_EQ(link1.sent.size(), 1u);
    EXPECT_TRUE(isRst(link1.sent[0], 2));
    EXPECT_EQ(log.count("out of streaming resources, sending RST"), 1u);

    // A connection that refuses every record: the stream's RST is not sent
    // and nothing is left behind.
    manager.maxStreams = UINT64_MAX;
    link1.refuse = true;
    PeerStream peer(&tp.clock.now, 2);
    peer.open(4242);
    exchange(peer, cc1, link1);
    EXPECT_EQ(manager.currentStreams, 0u);
    // The RST was refused by the link, so no completion will come to free it; the buffer has to be
    // given up at the moment the send fails.
    EXPECT_EQ(manager.rstBuffer, nullptr);
}

// What a hostile client can make the streams hold and log.

// The SYN of a real engine that opens a stream to the port, after the id.
Bytes validSynBody(std::atomic<uint32_t>* now, uint32_t port)
{
    // The id is 2 so that the record's head is two bytes, 0x05 and the id, which are cut off. What
    // remains fits behind any other id by way of streamRecord. The engine is gone on return; the
    // bytes are a copy.
    PeerStream peer(now, 2);
    peer.open(port);
    return Bytes(peer.outbox.at(0).begin() + 2, peer.outbox.at(0).end());
}

// The engines' error lines.
void keep_engine_line(void* userData, int level, const char*, const char*, int, const char* fmt, va_list args)
{
    // Lower levels are left out, so the tests can count refusals by the number of lines.
    if (level != VELTO_COMMON_LOG_LEVEL_ERROR) {
        return;
    }
    char buffer[256];
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    static_cast<std::vector<std::string>*>(userData)->push_back(buffer);
}

size_t countContaining(const std::vector<std::string>& lines, const std::string& text)
{
    // Counts lines that contain the text; one line with two matches counts once.
    size_t n = 0;
    for (const auto& l : lines) {
        n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_F(Streams, AnUnusableSynFreesItsStreamAtOnceAndIsAnsweredWithRst)
{
    std::vector<std::string> engineLines;
    velto_common_log_init(&logger, &keep_engine_line, &engineLines);
    addListener(7);
    uint64_t id = 2;
    for (const auto& c : unusableSyns()) {
        size_t before = link1.sent.size();
        uint64_t nonces = manager.nonceCounter;
        toDevice(cc1, streamRecord(id, c.packet));
        // Shows that the packet got as far as making a stream, so the zero counts that follow mean
        // the stream was freed again and not that none was tried.
        EXPECT_EQ(manager.nonceCounter, nonces + 1) << c.name << ": a stream was made for it";
        EXPECT_EQ(manager.currentStreams, 0u) << c.name;
        EXPECT_EQ(manager.streamIndex.size, 0u) << c.name;
        EXPECT_EQ(manager.connectionIndex.size, 0u) << c.name;
        ASSERT_EQ(link1.sent.size(), before + 1) << c.name;
        EXPECT_TRUE(isRst(link1.sent.back(), id)) << c.name;
        id += 2;
        // Each is the first refusal of its own period, so each logs.
        tp.advance(VC_STREAM_REFUSAL_LOG_PERIOD_MS);
    }
    for (const auto& c : unusableSyns()) {
        // An empty engineLine marks a SYN that is refused without a line from the engine.
        if (*c.engineLine != '\0') {
            EXPECT_GE(countContaining(engineLines, c.engineLine), 1u) << c.name;
        }
    }
    EXPECT_TRUE(accepted.streams.empty());

    // A good SYN under a used id is a new stream like any other.
    toDevice(cc1, streamRecord(2, validSynBody(&tp.clock.now, 7)));
    EXPECT_EQ(accepted.streams.size(), 1u);
    EXPECT_EQ(manager.currentStreams, 1u);
}

TEST_F(Streams, AFloodOfUnusableSynsLeavesNothingBehindAndLogsOncePerPeriod)
{
    CoreLogCapture log;
    std::vector<std::string> engineLines;
    velto_common_log_init(&logger, &keep_engine_line, &engineLines);
    const int packets = 20000;
    size_t logged = 0;
    for (int i = 0; i < packets; i++) {
        const UnusableSyn& c = unusableSyns()[i % unusableSyns().size()];
        // Counts the refusals that would have been logged without the limit, for the comparison
        // with the number held back.
        logged += *c.engineLine != '\0' ? 1 : 0;
        toDevice(cc1, streamRecord(2 + 2 * (uint64_t)i, c.packet));
        ASSERT_EQ(manager.currentStreams, 0u) << i;
    }
    EXPECT_EQ(manager.currentSegments, 0u);
    EXPECT_EQ(manager.streamIndex.size, 0u);
    EXPECT_EQ(manager.streamIndex.buckets, nullptr) << "an empty index holds no memory";
    EXPECT_EQ(manager.connectionIndex.size, 0u);
    EXPECT_EQ(link1.sent.size(), (size_t)packets) << "every one answered with RST";
    // The clock stands still during the flood, so all of it falls into one period.
    EXPECT_EQ(engineLines.size(), 1u) << "one refusal line in the period";

    // The next period starts with the count of the lines held back.
    tp.advance(VC_STREAM_REFUSAL_LOG_PERIOD_MS);
    // Entry 1 is used because it has an engine line; a refusal without one would not start the new
    // period's logging. Of the logged refusals one was written in the first period, so logged - 1
    // were held back.
    toDevice(cc1, streamRecord(2, unusableSyns()[1].packet));
    EXPECT_EQ(engineLines.size(), 2u);
    EXPECT_EQ(log.count(std::to_string(logged - 1) + " more stream refusals were not logged"), 1u);

    // The connection still opens streams.
    addListener(7);
    // Id 4 was already used by a refused SYN of the flood, and must be free for a new stream.
    toDevice(cc1, streamRecord(4, validSynBody(&tp.clock.now, 7)));
    EXPECT_EQ(accepted.streams.size(), 1u);
}

TEST_F(Streams, StreamsAreBoundedPerConnectionAndInAll)
{
    CoreLogCapture log;
    addListener(7);
    // The bounds under test are those for open streams. Left unaccepted, the streams would run
    // into the limits for waiting ones first.
    accepted.acceptAtOnce = true;
    const Bytes syn = validSynBody(&tp.clock.now, 7);
    ASSERT_EQ(manager.maxStreamsPerConnection, (uint64_t)VC_STREAM_DEFAULT_MAX_STREAMS_PER_CONNECTION);
    ASSERT_EQ(manager.maxStreams, (uint64_t)VC_STREAM_DEFAULT_MAX_STREAMS);
    const size_t perConnection = VC_STREAM_DEFAULT_MAX_STREAMS_PER_CONNECTION;
    // Eight above what one connection may hold, so that the second connection meets the total
    // before its own bound.
    manager.maxStreams = perConnection + 8;

    uint64_t id = 2;
    // The id runs on through the loops below, so each SYN comes with an id that was not used
    // before on this connection.
    for (size_t i = 0; i < perConnection; i++, id += 2) {
        toDevice(cc1, streamRecord(id, syn));
    }
    ASSERT_EQ(accepted.streams.size(), perConnection);

    // Good SYNs beyond the bound, with fresh ids, are all refused.
    const size_t flood = 10000;
    for (size_t i = 0; i < flood; i++, id += 2) {
        size_t before = link1.sent.size();
        toDevice(cc1, streamRecord(id, syn));
        ASSERT_EQ(link1.sent.size(), before + 1);
        ASSERT_TRUE(isRst(link1.sent.back(), id));
    }
    EXPECT_EQ(accepted.streams.size(), perConnection);
    EXPECT_EQ(manager.currentStreams, perConnection);
    EXPECT_EQ(log.count("out of streaming resources, sending RST"), 1u);

    // Another connection has its own bound, within the bound in all.
    for (uint64_t other = 2; other < 2 + 2 * 10; other += 2) {
        toDevice(cc2, streamRecord(other, syn));
    }
    EXPECT_EQ(accepted.streams.size(), perConnection + 8);
    EXPECT_EQ(manager.currentStreams, perConnection + 8);

    // Once one of the first connection's streams is gone, it opens another,
    // and the open ones still get their packets.
    vc_stream* gone = accepted.streams.front();
    // Taken out of the list before the release, as TearDown would otherwise release it a second
    // time.
    accepted.streams.erase(accepted.streams.begin());
    vc_stream_release(gone);
    settle();
    toDevice(cc1, streamRecord(id, syn));
    // Seven above the connection's bound after the release, and the new stream makes it eight
    // again.
    ASSERT_EQ(accepted.streams.size(), perConnection + 8);
    EXPECT_EQ(accepted.streams.back()->streamId, id);
    size_t before = link1.sent.size();
    toDevice(cc1, {0x05, 0x04, 0x20, 0, 0, 0, 0});  // the client resets stream 4
    EXPECT_EQ(link1.sent.size(), before) << "an RST for a known stream is not answered";
    // Stream 2 was the first and has been released, so the front of the list is now stream 4, the
    // one just reset.
    EXPECT_EQ(accepted.streams.front()->engine.state, VELTO_STREAM_STATE_ABORTED_RST);
}

// The application accepts the streams of one connection at once and leaves
// every other stream waiting, as one that accepts only what it trusts.
struct Gatekeeper {
    vc_client_connection* trusted = nullptr;
    std::vector<vc_stream*> trustedStreams;
    // Holds every stream that was offered and not accepted, also those the manager has since
    // reset. Whether one still waits is told by its own waiting flag.
    std::vector<vc_stream*> waiting;
};

void accept_trusted(vc_error ec, vc_stream* stream, void* userData)
{
    Gatekeeper* g = static_cast<Gatekeeper*>(userData);
    if (ec != VC_EC_OK) {
        return;
    }
    if (stream->clientConnection == g->trusted) {
        g->trustedStreams.push_back(stream);
        velto_stream_accept(&stream->engine, vp_timestamp_now_ms(&stream->pl->timestamp));
    } else {
        g->waiting.push_back(stream);
    }
}

TEST_F(Streams, StreamsNobodyAcceptsNeitherKeepAnAcceptedOneOutNorStay)
{
    CoreLogCapture log;
    Gatekeeper gate;
    gate.trusted = cc1;
    // Registered by hand and not through addListener, which would install keep_stream as the
    // callback.
    listener.port = 7;
    listener.cb = &accept_trusted;
    listener.userData = &gate;
    vu_llist_node_init(&listener.node);
    vu_llist_append(&manager.listeners, &listener.node, &listener);
    const Bytes syn = validSynBody(&tp.clock.now, 7);

    // One peer over more connections than the backlog has room for, each
    // opening far more streams than a connection may leave waiting.
    const size_t connections = 2 * VC_STREAM_DEFAULT_BACKLOG / VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION;
    std::vector<FakeLink> peers(connections);
    // The address of an element serves as the connection, so the vector must not grow once a
    // packet has been handled.
    auto connectionOf = [&](size_t i) { return reinterpret_cast<vc_client_connection*>(&peers[i]); };
    auto settleAll = [&] {
        // settle completes only the sends of link1 and link2. The other links are completed in
        // turn with it, as a freed send may let the device send the next packet.
        for (int round = 0; round < 10; round++) {
            settle();
            for (FakeLink& link : peers) {
                complete_sends(link);
            }
        }
    };
    for (uint64_t id = 2; id < 2 + 2 * 40; id += 2) {
        for (size_t i = 0; i < connections; i++) {
            vc_stream_manager_handle_packet(&manager, connectionOf(i), nullptr, streamRecord(id, syn).data(),
                                            (uint16_t)streamRecord(id, syn).size());
            settleAll();
        }
    }
    EXPECT_EQ(manager.backlogStreams, (uint64_t)VC_STREAM_DEFAULT_BACKLOG);
    // The flags are counted and compared with the manager's own counter, so neither can drift from
    // the other unnoticed.
    size_t waiting = 0;
    for (vc_stream* stream : gate.waiting) {
        waiting += stream->waiting ? 1 : 0;
    }
    EXPECT_EQ(waiting, (size_t)VC_STREAM_DEFAULT_BACKLOG);
    for (size_t i = 0; i < connections; i++) {
        size_t held = 0;
        for (vc_stream* stream : gate.waiting) {
            held += stream->waiting && stream->clientConnection == connectionOf(i) ? 1 : 0;
        }
        EXPECT_LE(held, (size_t)VC_STREAM_DEFAULT_BACKLOG_PER_CONNECTION) << "connection " << i;
    }
    EXPECT_EQ(manager.openStreams, 0u);

    // A client's stream still gets in, is accepted and carries data.
    PeerStream client(&tp.clock.now, 2);
    // The backlog is full at this point. The new stream still has to be offered to the listener,
    // and the counter may not rise above its limit for it.
    client.open(7);
    exchange(client, cc1, link1);
    settleAll();
    exchange(client, cc1, link1);
    ASSERT_TRUE(client.opened());
    ASSERT_EQ(gate.trustedStreams.size(), 1u);
    vc_stream* trusted = gate.trustedStreams[0];
    EXPECT_EQ(manager.openStreams, 1u);
    EXPECT_LE(manager.backlogStreams, (uint64_t)VC_STREAM_DEFAULT_BACKLOG);
    const char hello[] = "hello";
    size_t written = 0;
    velto_stream_write_buffer(&client.engine, tp.clock.now.load(), hello, 5, &written);
    client.pump();
    exchange(client, cc1, link1);
    uint8_t got[8] = {};
    size_t n = 0;
    velto_stream_read_buffer(&trusted->engine, got, sizeof(got), &n);
    EXPECT_EQ(std::string((const char*)got, n), "hello");

    // The waiting streams are reset once their time is up; the open one stays.
    tp.advance(VC_STREAM_ACCEPT_TIMEOUT_MS);
    settleAll();
    EXPECT_EQ(manager.backlogStreams, 0u);
    for (vc_stream* stream : gate.waiting) {
        EXPECT_TRUE(stream->stopped);
    }
    EXPECT_FALSE(trusted->stopped);
    EXPECT_EQ(manager.openStreams, 1u);
    EXPECT_GE(log.count("was not accepted in time, sending RST"), 1u);
    EXPECT_EQ(manager.connectionIndex.size, 1u) << "only the client's connection holds a stream";

    // The peers are local to this test and gone before TearDown, which knows only cc1 and cc2. So
    // their streams are released and their connections removed here.
    for (vc_stream* stream : gate.waiting) {
        vc_stream_release(stream);
    }
    for (size_t i = 0; i < connections; i++) {
        vc_stream_manager_remove_connection(&manager, connectionOf(i));
    }
    // Leaves the accepted stream to TearDown, which releases what it finds in this list.
    accepted.streams = gate.trustedStreams;
}

TEST_F(Streams, AnAcceptBeyondTheOpenStreamsBoundResetsTheStream)
{
    CoreLogCapture log;
    addListener(7);
    // The bound applies to open streams. Both SYNs are therefore let in, and the decision falls
    // when they are accepted.
    manager.maxStreamsPerConnection = 1;
    const Bytes syn = validSynBody(&tp.clock.now, 7);
    toDevice(cc1, streamRecord(2, syn));
    toDevice(cc1, streamRecord(4, syn));
    ASSERT_EQ(accepted.streams.size(), 2u) << "both wait while nothing is open";
    EXPECT_EQ(manager.backlogStreams, 2u);
    for (vc_stream* stream : accepted.streams) {
        // The streams are accepted in order. The first takes the one place, and for the second the
        // accept turns into an RST.
        velto_stream_accept(&stream->engine, tp.clock.now.load());
        vc_stream_handle_state(stream);
        settle();
    }
    EXPECT_FALSE(accepted.streams[0]->stopped);
    EXPECT_TRUE(accepted.streams[1]->stopped);
    EXPECT_TRUE(isRst(link1.sent.back(), 4));
    EXPECT_EQ(manager.openStreams, 1u);
    // The second stream left the backlog without becoming open; it must not stay counted in either
    // number.
    EXPECT_EQ(manager.backlogStreams, 0u);
    EXPECT_EQ(log.count("out of streaming resources, sending RST"), 1u);
}

TEST_F(Streams, RstsDroppedWhileOneIsInFlightAreLoggedOncePerPeriod)
{
    CoreLogCapture log;
    for (uint64_t id = 2; id < 2 + 2 * 1000; id += 2) {
        const Bytes record = streamRecord(id, {0x10, 0, 0, 0, 0});  // ACKs for unknown streams
        // No settle in this loop, so the RST for the first id stays in flight and the other 999
        // are dropped. The first drop is logged and 998 are held back, the number reported in the
        // next period.
        vc_stream_manager_handle_packet(&manager, cc1, nullptr, record.data(), (uint16_t)record.size());
    }
    EXPECT_EQ(link1.sent.size(), 1u);
    EXPECT_EQ(log.count("RST is sending dropping to send a new rst"), 1u);
    tp.advance(VC_STREAM_REFUSAL_LOG_PERIOD_MS);
    const Bytes last{0x05, 0x02, 0x10, 0, 0, 0, 0};
    // Again a drop, since the first RST has still not completed; it opens the new period and
    // brings out the count.
    vc_stream_manager_handle_packet(&manager, cc1, nullptr, last.data(), (uint16_t)last.size());
    EXPECT_EQ(log.count("RST is sending dropping to send a new rst"), 2u);
    EXPECT_EQ(log.count("998 more dropped RSTs were not logged"), 1u);
    settle();
}

// The index under the streams: every entry is found through growth and
// removal, and the key is the pair, not either half.
TEST(VcStreamIndex, FindsEveryEntryThroughGrowthAndRemoval)
{
    vc_stream_index index;
    vc_stream_index_init(&index);
    // Only the addresses of a and b are used, as two different connections.
    int a = 0, b = 0;
    const size_t n = 1000;
    // Sized once and not changed after that: the index links the nodes themselves, so they must
    // not move while they are in it.
    std::vector<vc_stream_index_node> nodes(2 * n);
    for (size_t i = 0; i < n; i++) {
        // The node is also given as the value stored under the key, so a find can be checked
        // against the exact entry and not just for being non-null. Each id goes in under both a
        // and b.
        ASSERT_TRUE(vc_stream_index_insert(&index, &nodes[i], &a, i * 2, &nodes[i]));
        ASSERT_TRUE(vc_stream_index_insert(&index, &nodes[n + i], &b, i * 2, &nodes[n + i]));
    }
    EXPECT_EQ(index.size, 2 * n);
    EXPECT_GE(index.bucketCount, 2 * n) << "it grew";
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(vc_stream_index_find(&index, &a, i * 2), &nodes[i]);
        ASSERT_EQ(vc_stream_index_find(&index, &b, i * 2), &nodes[n + i]);
        // Odd ids were not inserted, so this also tries misses in buckets that hold other entries.
        ASSERT_EQ(vc_stream_index_find(&index, &a, i * 2 + 1), nullptr);
    }
    for (size_t i = 0; i < n; i += 2) {
        vc_stream_index_remove(&index, &nodes[i]);
        vc_stream_index_remove(&index, &nodes[i]);  // a second removal does nothing
    }
    // Of the 2000 entries the 500 with even i under a are gone; the repeated removals must not
    // have lowered the count again.
    EXPECT_EQ(index.size, 2 * n - n / 2);
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(vc_stream_index_find(&index, &a, i * 2), i % 2 == 0 ? nullptr : &nodes[i]) << i;
        ASSERT_EQ(vc_stream_index_find(&index, &b, i * 2), &nodes[n + i]) << i;
    }
    // Goes over all nodes, including the 500 that were removed before.
    for (auto& node : nodes) {
        vc_stream_index_remove(&index, &node);
    }
    EXPECT_EQ(index.size, 0u);
    EXPECT_EQ(index.buckets, nullptr);
    // This key was present earlier. The find now has to cope with an index that has no buckets.
    EXPECT_EQ(vc_stream_index_find(&index, &b, 2), nullptr);
}

}  // namespace
