#include "coap_test_peer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <tuple>

using namespace velto::coaptest;

namespace {

constexpr uint8_t GET = 1;
constexpr uint8_t POST = 2;
constexpr uint8_t PUT = 3;
constexpr uint8_t CON = VELTO_COAP_TYPE_CONFIRMABLE;
constexpr uint8_t NON = VELTO_COAP_TYPE_NON_CONFIRMABLE;
constexpr uint8_t ACK = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
constexpr uint8_t RST = VELTO_COAP_TYPE_RESET;
constexpr uint8_t CODE_205 = 0x45;
constexpr uint8_t CODE_204 = 0x44;
constexpr uint8_t CODE_231 = 0x5F;
constexpr uint8_t CODE_413 = 0x8D;
constexpr uint8_t CODE_404 = 0x84;

Bytes piggybacked(const Seen& request, uint8_t code, const Bytes& payload = {})
{
    return Answer(ACK, code, request.m.messageId, request.token).payload(payload).bytes();
}

// Executes the request and has the peer acknowledge its message empty, so
// that its answer is to come on its own; the message as it went.
Seen sendForASeparateAnswer(EngineHarness& h, velto_coap_client_request* r)
{
    velto_coap_client_request_execute(r);
    const Seen s = see(h.run().at(0));
    h.deliver(Answer(ACK, 0, s.m.messageId).bytes());
    return s;
}

} // namespace

TEST(CoapClientEngine, requests_get_sequential_ids_and_little_endian_tokens)
{
    EngineHarness h;
    auto* a = h.request(GET, {"p2p", "endpoints"});
    auto* b = h.request(POST, {});
    velto_coap_client_request_execute(a);
    velto_coap_client_request_execute(b);
    EXPECT_EQ(h.notifications, 2);

    auto sent = h.run();
    ASSERT_EQ(sent.size(), 2u);
    // In the order executed: a, then b.
    Seen sa = see(sent[0]);
    Seen sb = see(sent[1]);
    EXPECT_EQ(sa.m.messageId, 1);
    EXPECT_EQ(sb.m.messageId, 2);
    EXPECT_EQ(sa.token, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sb.token, (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[0], (Bytes{0x48, 0x01, 0x00, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0xB3, 'p', '2', 'p', 0x09,
                              'e', 'n', 'd', 'p', 'o', 'i', 'n', 't', 's'}));
    // A request without path or payload is just header and token.
    EXPECT_EQ(sent[1].size(), 12u);
    EXPECT_EQ(sb.m.code, POST);
}

TEST(CoapClientEngine, unanswered_confirmable_request_is_sent_five_times_then_times_out)
{
    // Also across the wrap of the 32-bit clock.
    for (uint32_t start : {1000u, 0xFFFF0000u}) {
        SCOPED_TRACE(start);
        EngineHarness h(start);
        auto* r = h.request(GET, {"x"});
        velto_coap_client_request_execute(r);
        std::vector<uint32_t> sentAt;
        std::vector<uint16_t> ids;
        for (auto& d : h.run()) {
            sentAt.push_back(h.now - start);
            ids.push_back(see(d).m.messageId);
        }
        while (h.completion(r) == nullptr && h.fireNextTimer(start + 100000)) {
            for (auto& d : h.run()) {
                sentAt.push_back(h.now - start);
                ids.push_back(see(d).m.messageId);
            }
        }
        EXPECT_EQ(sentAt, (std::vector<uint32_t>{0, 2000, 6000, 14000, 30000}));
        EXPECT_EQ(ids, (std::vector<uint16_t>(5, 1))) << "retransmissions keep the message id";
        ASSERT_NE(h.completion(r), nullptr);
        EXPECT_EQ(h.now - start, 62000u);
        EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_TIMEOUT);
        EXPECT_EQ(h.completion(r)->code, 0);
        EXPECT_EQ(h.lastEvent, VELTO_COAP_CLIENT_EVENT_NO_EVENT);
    }
}

TEST(CoapClientEngine, empty_acknowledgment_then_silence_times_out_after_the_response_timeout)
{
    EngineHarness h;
    auto* r = h.request(GET, {"slow"});
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    h.now += 500;
    EXPECT_TRUE(h.deliver(Answer(ACK, 0, s.m.messageId).bytes()).empty());
    const uint32_t ackedAt = h.now;
    EXPECT_EQ(velto_coap_client_get_next_timeout(&h.client, h.now), ackedAt + 120000);
    while (h.completion(r) == nullptr && h.fireNextTimer(ackedAt + 200000)) {
        EXPECT_TRUE(h.run().empty()) << "nothing is retransmitted once acknowledged";
    }
    ASSERT_NE(h.completion(r), nullptr);
    EXPECT_EQ(h.now, ackedAt + 120000);
    EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_TIMEOUT);

    // With a separate-response timeout of 0 it waits without limit.
    EngineHarness forever;
    auto* f = forever.request(GET, {"slow"});
    velto_coap_client_request_set_response_timeout(f, 0);
    sendForASeparateAnswer(forever, f);
    EXPECT_EQ(forever.lastEvent, VELTO_COAP_CLIENT_EVENT_NO_EVENT);
    EXPECT_EQ(velto_coap_client_get_next_timeout(&forever.client, forever.now), forever.now + 42424242);
    EXPECT_EQ(velto_coap_client_request_get_status(f), VELTO_COAP_CLIENT_STATUS_IN_PROGRESS);
}

TEST(CoapClientEngine, separate_response_is_acknowledged_and_completes_the_request)
{
    EngineHarness h;
    auto* r = h.request(GET, {"async"});
    const Seen s = sendForASeparateAnswer(h, r);
    h.now += 3000;
    auto sent = h.deliver(Answer(CON, CODE_205, 0x7777, s.token).uintOption(12, 50).payload(text("done")).bytes());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Bytes{0x60, 0x00, 0x77, 0x77}));
    ASSERT_NE(h.completion(r), nullptr);
    EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_OK);
    EXPECT_EQ(h.completion(r)->code, 205);
    EXPECT_EQ(h.completion(r)->payload, text("done"));
    EXPECT_TRUE(h.completion(r)->hasContentFormat);
    EXPECT_EQ(h.completion(r)->contentFormat, 50);

    // The same response again finds a finished request and is refused with a reset.
    sent = h.deliver(Answer(CON, CODE_205, 0x7777, s.token).payload(text("done")).bytes());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Bytes{0x70, 0x00, 0x77, 0x77}));
    EXPECT_EQ(h.all(r).size(), 1u);
}

TEST(CoapClientEngine, piggybacked_responses_with_and_without_content)
{
    EngineHarness h;
    auto* plain = h.request(GET, {"a"});
    auto* withFormat = h.request(GET, {"b"});
    auto* notFound = h.request(GET, {"c"});
    for (auto* r : {plain, withFormat, notFound}) {
        velto_coap_client_request_execute(r);
    }
    auto sent = h.run();
    ASSERT_EQ(sent.size(), 3u);
    Seen sPlain = see(sent[0]);
    Seen sWithFormat = see(sent[1]);
    Seen sNotFound = see(sent[2]);
    EXPECT_TRUE(h.deliver(piggybacked(sPlain, CODE_205)).empty());
    h.deliver(Answer(ACK, CODE_205, sWithFormat.m.messageId, sWithFormat.token)
                  .uintOption(12, 60)
                  .payload(Bytes{0xA0})
                  .bytes());
    h.deliver(piggybacked(sNotFound, CODE_404, text("Not Found")));

    ASSERT_NE(h.completion(plain), nullptr);
    EXPECT_EQ(h.completion(plain)->status, VELTO_COAP_CLIENT_STATUS_OK);
    EXPECT_EQ(h.completion(plain)->code, 205);
    EXPECT_TRUE(h.completion(plain)->payload.empty());
    EXPECT_FALSE(h.completion(plain)->hasContentFormat);

    ASSERT_NE(h.completion(withFormat), nullptr);
    EXPECT_EQ(h.completion(withFormat)->contentFormat, 60);
    EXPECT_EQ(h.completion(withFormat)->payload, Bytes{0xA0});

    ASSERT_NE(h.completion(notFound), nullptr);
    EXPECT_EQ(h.completion(notFound)->status, VELTO_COAP_CLIENT_STATUS_OK);
    EXPECT_EQ(h.completion(notFound)->code, 404);
    EXPECT_EQ(h.completion(notFound)->payload, text("Not Found"));
}

// A server may answer in the acknowledgment or, after an empty one,
// separately; the path may reorder or repeat what it sends. Every form ends
// the request exactly once with the response, and the client acknowledges
// a confirmable response and nothing else.
TEST(CoapClientEngine, piggybacked_and_separate_answers_in_any_order_end_the_request_once)
{
    constexpr uint16_t kSeparateId = 0x5151;
    auto emptyAck = [](const Seen& s) { return Answer(ACK, 0, s.m.messageId).bytes(); };
    auto inAck = [](const Seen& s) { return piggybacked(s, CODE_205, text("ok")); };
    auto separate = [](uint8_t type) {
        return [type](const Seen& s) { return Answer(type, CODE_205, kSeparateId, s.token).payload(text("ok")).bytes(); };
    };
    const Bytes ackOfSeparate{0x60, 0x00, 0x51, 0x51};
    struct Case {
        const char* name;
        std::vector<std::function<Bytes(const Seen&)>> server;
        std::vector<Bytes> client;
    };
    const Case cases[] = {
        {"in the acknowledgment", {inAck}, {}},
        {"in the acknowledgment, which comes twice", {inAck, inAck}, {}},
        {"separate and confirmable after an empty acknowledgment", {emptyAck, separate(CON)}, {ackOfSeparate}},
        {"separate and confirmable ahead of its empty acknowledgment", {separate(CON), emptyAck}, {ackOfSeparate}},
        {"separate and non-confirmable", {emptyAck, separate(NON)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        auto* r = h.request(GET, {"hello"});
        velto_coap_client_request_execute(r);
        Seen s = see(h.run().at(0));
        std::vector<Bytes> sent;
        for (const auto& answer : c.server) {
            h.now += 5;
            for (auto& d : h.deliver(answer(s))) {
                sent.push_back(d);
            }
        }
        EXPECT_EQ(sent, c.client);
        ASSERT_EQ(h.all(r).size(), 1u);
        EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_OK);
        EXPECT_EQ(h.completion(r)->code, 205);
        EXPECT_EQ(h.completion(r)->payload, text("ok"));
        // Nothing is left to retransmit or wait for.
        EXPECT_EQ(h.lastEvent, VELTO_COAP_CLIENT_EVENT_NO_EVENT);
    }
}

TEST(CoapClientEngine, non_confirmable_requests)
{
    EngineHarness h;
    auto* answered = h.request(POST, {"p2p", "rendezvous"});
    auto* silent = h.request(POST, {"q"});
    auto* refused = h.request(POST, {"r"});
    for (auto* r : {answered, silent, refused}) {
        velto_coap_client_request_set_nonconfirmable(r);
        velto_coap_client_request_set_response_timeout(r, 5000);
        velto_coap_client_request_execute(r);
    }
    auto sent = h.run();
    ASSERT_EQ(sent.size(), 3u);
    Seen sAnswered = see(sent[0]);
    Seen sRefused = see(sent[2]);
    EXPECT_EQ(sAnswered.m.type, NON);

    // A NON answer completes; a reset with the message id ends with status reset.
    h.deliver(Answer(NON, CODE_204, 0x1234, sAnswered.token).bytes());
    h.deliver(Answer(RST, 0, sRefused.m.messageId).bytes());
    ASSERT_NE(h.completion(answered), nullptr);
    EXPECT_EQ(h.completion(answered)->code, 204);
    ASSERT_NE(h.completion(refused), nullptr);
    EXPECT_EQ(h.completion(refused)->status, VELTO_COAP_CLIENT_STATUS_RESET);

    // Nothing is retransmitted; the silent one ends by its response timeout.
    const uint32_t sentAt = h.now;
    while (h.completion(silent) == nullptr && h.fireNextTimer(sentAt + 10000)) {
        EXPECT_TRUE(h.run().empty());
    }
    ASSERT_NE(h.completion(silent), nullptr);
    EXPECT_EQ(h.now, sentAt + 5000);
    EXPECT_EQ(h.completion(silent)->status, VELTO_COAP_CLIENT_STATUS_TIMEOUT);
}

TEST(CoapClientEngine, reset_ends_a_confirmable_request_and_unmatched_messages_are_refused)
{
    EngineHarness h;
    auto* r = h.request(GET, {"x"});
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));

    // An acknowledgment or reset that matches nothing is ignored.
    EXPECT_TRUE(h.deliver(Answer(ACK, 0, 999).bytes()).empty());
    EXPECT_TRUE(h.deliver(Answer(RST, 0, 999).bytes()).empty());
    EXPECT_TRUE(h.deliver(Answer(ACK, CODE_205, 998, Bytes{9, 9}).bytes()).empty());
    EXPECT_EQ(h.completion(r), nullptr);

    // Confirmable or non-confirmable messages with an unknown token get a reset.
    auto sent = h.deliver(Answer(CON, CODE_205, 0x0102, Bytes{9, 9}).bytes());
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x70, 0x00, 0x01, 0x02}}));
    sent = h.deliver(Answer(NON, CODE_205, 0x0103, Bytes{}).bytes());
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x70, 0x00, 0x01, 0x03}}));
    // A CoAP ping (empty confirmable message) too.
    sent = h.deliver(Answer(CON, 0, 0x0104).bytes());
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x70, 0x00, 0x01, 0x04}}));

    // A datagram that does not decode is dropped with result 1.
    h.deliver(Bytes{0x40, 0x01}, 1);

    h.deliver(Answer(RST, 0, s.m.messageId).bytes());
    ASSERT_NE(h.completion(r), nullptr);
    EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_RESET);
}

// Separate answers that arrive together, before the client writes, are each
// owed an empty message: an acknowledgment where a request waits for the
// answer, a reset where it was given up. Every one goes, in the order the
// answers came and before any request, so the peer can end every exchange
// at once; a peer whose exchanges wait for an acknowledgment never sent
// holds their places and refuses the next requests.
TEST(CoapClientEngine, separate_answers_arriving_together_are_each_answered_in_order)
{
    struct Case {
        const char* name;
        int count;
        std::function<bool(int)> givenUp;
    };
    const Case cases[] = {
        {"two waited for", 2, [](int) { return false; }},
        {"twenty waited for", 20, [](int) { return false; }},
        {"two given up", 2, [](int) { return true; }},
        {"twenty given up", 20, [](int) { return true; }},
        {"twenty, every third given up", 20, [](int i) { return i % 3 == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        velto_coap_client_set_max_in_flight(&h.client, 32);
        std::vector<velto_coap_client_request*> r = h.executeGets(c.count);
        const std::vector<Bytes> sent = h.run();
        ASSERT_EQ(sent.size(), static_cast<size_t>(c.count));
        for (const Bytes& d : sent) {
            EXPECT_TRUE(h.deliver(Answer(ACK, 0, see(d).m.messageId).bytes()).empty());
        }
        for (int i = 0; i < c.count; i++) {
            if (c.givenUp(i)) {
                velto_coap_client_request_cancel(r[i]);
            }
        }
        EXPECT_TRUE(h.run().empty());

        // The answers come last request first, all before the owner's loop runs.
        std::vector<std::pair<uint8_t, uint16_t>> owed;
        for (int i = c.count - 1; i >= 0; i--) {
            const uint16_t id = static_cast<uint16_t>(0x4000 + i);
            const Bytes answer = Answer(CON, CODE_205, id, see(sent[i]).token).payload(text("late")).bytes();
            ASSERT_EQ(velto_coap_client_handle_packet(&h.client, h.now, answer.data(), answer.size(), nullptr), 0);
            owed.emplace_back(c.givenUp(i) ? RST : ACK, id);
        }
        std::vector<std::pair<uint8_t, uint16_t>> written;
        for (const Bytes& d : h.run()) {
            EXPECT_EQ(d.size(), 4u);
            written.emplace_back(see(d).m.type, see(d).m.messageId);
        }
        EXPECT_EQ(written, owed);
        for (int i = 0; i < c.count; i++) {
            ASSERT_NE(h.completion(r[i]), nullptr);
            EXPECT_EQ(h.completion(r[i])->status,
                      c.givenUp(i) ? VELTO_COAP_CLIENT_STATUS_STOPPED : VELTO_COAP_CLIENT_STATUS_OK);
        }
        // The answers closed the exchanges given up as well: all 32 places
        // are free, and 32 new requests go at once.
        h.executeGets(32);
        EXPECT_EQ(h.run().size(), 32u);
    }
}

// What a peer can make the client owe is bounded, and takes no memory of
// its own: a message that comes again before the client writes is owed one
// empty message, and past 64 owed the oldest goes (its retransmission asks
// again). One that does not fit the buffer is dropped, not retried.
TEST(CoapClientEngine, owed_messages_are_owed_once_and_bounded)
{
    CountingAllocator::reset();
    EngineHarness h(1000, CountingAllocator::record());
    auto* r = h.request(GET, {"x"});
    const Seen s = sendForASeparateAnswer(h, r);
    auto feed = [&h](const Bytes& d) {
        EXPECT_EQ(velto_coap_client_handle_packet(&h.client, h.now, d.data(), d.size(), nullptr), 0);
    };
    auto written = [&h]() {
        std::vector<std::pair<uint8_t, uint16_t>> out;
        for (const Bytes& d : h.run()) {
            out.emplace_back(see(d).m.type, see(d).m.messageId);
        }
        return out;
    };

    // The separate answer and its retransmission, an unknown message three
    // times: one acknowledgment (the copy finds the request done, and a
    // reset of it would say the same), one reset.
    const Bytes answer = Answer(CON, CODE_205, 0x100, s.token).bytes();
    feed(answer);
    feed(answer);
    for (int i = 0; i < 3; i++) {
        feed(Answer(CON, CODE_205, 0x101, Bytes{9}).bytes());
    }
    EXPECT_EQ(written(), (std::vector<std::pair<uint8_t, uint16_t>>{{ACK, 0x100}, {RST, 0x101}}));
    EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_OK);

    // 70 unknown messages: the last 64 are answered, in order.
    const size_t allocations = CountingAllocator::calls;
    std::vector<std::pair<uint8_t, uint16_t>> last64;
    for (uint16_t i = 0; i < 70; i++) {
        feed(Answer(NON, CODE_205, static_cast<uint16_t>(0x200 + i), Bytes{9}).bytes());
        if (i >= 6) {
            last64.emplace_back(RST, static_cast<uint16_t>(0x200 + i));
        }
    }
    EXPECT_EQ(written(), last64);
    EXPECT_EQ(CountingAllocator::calls, allocations);

    h.packetLimit = 3;
    feed(Answer(CON, CODE_205, 0x300, Bytes{7}).bytes());
    EXPECT_TRUE(h.run().empty());
    EXPECT_EQ(h.lastEvent, VELTO_COAP_CLIENT_EVENT_NO_EVENT);
}

TEST(CoapClientEngine, invalid_block_options_are_refused_with_a_reset)
{
    EngineHarness h;
    auto* r = h.request(GET, {"x"});
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    struct Case {
        const char* why;
        Bytes datagram;
        bool reset;
    };
    const Case cases[] = {
        {"block2 szx 7", Answer(CON, CODE_205, 10, s.token).uintOption(23, 7).payload(text("a")).bytes(), true},
        {"block1 szx 7", Answer(NON, CODE_231, 11, s.token).uintOption(27, 0x0F).bytes(), true},
        {"two block2", Answer(CON, CODE_205, 12, s.token).uintOption(23, 0x0E).uintOption(23, 0x1E).bytes(), true},
        {"block2 szx 7 piggybacked", Answer(ACK, CODE_205, s.m.messageId, s.token).uintOption(23, 7).bytes(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto sent = h.deliver(c.datagram, 1);
        if (c.reset) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(see(sent[0]).m.type, RST);
            EXPECT_EQ(see(sent[0]).m.messageId, see(c.datagram).m.messageId);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
    EXPECT_EQ(h.completion(r), nullptr) << "the request keeps waiting";
}

TEST(CoapClientEngine, block1_upload_in_three_blocks)
{
    EngineHarness h;
    const Bytes body = pattern(1300);
    auto* r = h.request(PUT, {"upload"});
    ASSERT_EQ(velto_coap_client_request_set_payload(r, body.data(), body.size()), VELTO_COAP_ERROR_OK);
    velto_coap_client_request_set_content_format(r, 42);
    velto_coap_client_request_execute(r);

    struct Expected {
        uint32_t num;
        bool more;
        size_t length;
    };
    const Expected blocks[] = {{0, true, 512}, {1, true, 512}, {2, false, 276}};
    Bytes received;
    std::vector<uint16_t> ids;
    Bytes token;
    auto sent = h.run();
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.num);
        ASSERT_EQ(sent.size(), 1u);
        Seen s = see(sent[0]);
        ASSERT_TRUE(s.hasBlock1());
        EXPECT_EQ(s.block1Num(), b.num);
        EXPECT_EQ(s.block1More(), b.more);
        EXPECT_EQ(s.block1Szx(), 5u);
        EXPECT_EQ(s.payload.size(), b.length);
        EXPECT_TRUE(s.m.hasContentFormat);
        EXPECT_EQ(s.path, (std::vector<std::string>{"upload"}));
        received.insert(received.end(), s.payload.begin(), s.payload.end());
        ids.push_back(s.m.messageId);
        if (token.empty()) {
            token = s.token;
        }
        EXPECT_EQ(s.token, token);
        EXPECT_EQ(h.completion(r), nullptr);
        const uint8_t code = b.more ? CODE_231 : CODE_204;
        sent = h.deliver(Answer(ACK, code, s.m.messageId, s.token).uintOption(27, s.m.block1).bytes());
    }
    EXPECT_EQ(received, body);
    EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_TRUE(sent.empty());
    ASSERT_NE(h.completion(r), nullptr);
    EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_OK);
    EXPECT_EQ(h.completion(r)->code, 204);
}

TEST(CoapClientEngine, block1_late_answers_and_a_skipped_block)
{
    EngineHarness h;
    const Bytes body = pattern(1300);
    auto* r = h.upload(POST, {"up"}, body);
    Seen first = see(h.run().at(0));
    Seen second = see(h.deliver(Answer(ACK, CODE_231, first.m.messageId, first.token)
                                    .uintOption(27, blockValue(0, true, 5))
                                    .bytes())
                          .at(0));
    EXPECT_EQ(second.block1Num(), 1u);
    // A late, separate answer for block 0 is acknowledged and changes nothing.
    auto sent = h.deliver(Answer(CON, CODE_231, 0x4000, first.token).uintOption(27, blockValue(0, true, 5)).bytes());
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x60, 0x00, 0x40, 0x00}}));
    // An answer for block 2 while block 1 is outstanding is refused.
    h.deliver(Answer(ACK, CODE_231, second.m.messageId, second.token).uintOption(27, blockValue(2, true, 5)).bytes(),
              1);
    EXPECT_EQ(h.completion(r), nullptr);
    // The right answer still moves the upload on.
    sent = h.deliver(
        Answer(ACK, CODE_231, second.m.messageId, second.token).uintOption(27, blockValue(1, true, 5)).bytes());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(see(sent[0]).block1Num(), 2u);
}

TEST(CoapClientEngine, block1_restarts_smaller_after_413_once)
{
    EngineHarness h;
    const Bytes body = pattern(1300);
    auto* r = h.upload(PUT, {"upload"}, body);
    Seen s = see(h.run().at(0));
    EXPECT_EQ(s.block1Szx(), 5u);

    auto sent = h.deliver(Answer(ACK, CODE_413, s.m.messageId, s.token).uintOption(27, blockValue(0, false, 4)).bytes());
    Bytes received;
    for (uint32_t num = 0; num < 6; ++num) {
        SCOPED_TRACE(num);
        ASSERT_EQ(sent.size(), 1u);
        s = see(sent[0]);
        EXPECT_EQ(s.block1Num(), num);
        EXPECT_EQ(s.block1Szx(), 4u);
        EXPECT_EQ(s.block1More(), num < 5);
        EXPECT_EQ(s.payload.size(), num < 5 ? 256u : 20u);
        received.insert(received.end(), s.payload.begin(), s.payload.end());
        if (num == 2) {
            // A second 4.13 does not restart again: it is the final answer.
            sent = h.deliver(
                Answer(ACK, CODE_413, s.m.messageId, s.token).uintOption(27, blockValue(0, false, 2)).bytes());
            EXPECT_TRUE(sent.empty());
            ASSERT_NE(h.completion(r), nullptr);
            EXPECT_EQ(h.completion(r)->code, 413);
            return;
        }
        sent = h.deliver(Answer(ACK, CODE_231, s.m.messageId, s.token).uintOption(27, s.m.block1).bytes());
    }
}

TEST(CoapClientEngine, whole_payload_request_restarts_block_wise_after_413)
{
    EngineHarness h;
    const Bytes body = pattern(400);
    h.upload(PUT, {"u"}, body);
    Seen s = see(h.run().at(0));
    EXPECT_FALSE(s.hasBlock1()) << "400 bytes fit one 512-byte block";
    EXPECT_EQ(s.payload, body);
    auto sent = h.deliver(Answer(ACK, CODE_413, s.m.messageId, s.token).uintOption(27, blockValue(0, false, 4)).bytes());
    ASSERT_EQ(sent.size(), 1u);
    s = see(sent[0]);
    EXPECT_TRUE(s.hasBlock1());
    EXPECT_EQ(s.payload.size(), 256u);
    // A 2.04 with Block1 0 to the whole-payload form completes as well.
    EngineHarness g;
    auto* w = g.upload(PUT, {"u"}, body);
    Seen ws = see(g.run().at(0));
    g.deliver(Answer(ACK, CODE_204, ws.m.messageId, ws.token).uintOption(27, blockValue(0, false, 6)).bytes());
    ASSERT_NE(g.completion(w), nullptr);
    EXPECT_EQ(g.completion(w)->code, 204);
}

TEST(CoapClientEngine, block1_continues_at_the_same_offset_when_the_peer_asks_for_smaller_blocks)
{
    EngineHarness h;
    const Bytes body = pattern(1300);
    auto* r = h.upload(PUT, {"upload"}, body);

    // The peer acknowledges block 0 with 256-byte blocks and block 3 with
    // 128-byte ones: each time the blocks are renumbered from the bytes
    // already sent (512 = 2 x 256, 1024 = 8 x 128), and nothing is sent twice.
    const std::map<uint32_t, uint32_t> answerSzx = {{0, 4}, {3, 3}};
    using Block = std::tuple<uint32_t, uint32_t, size_t>;  // number, size exponent, length
    std::vector<Block> blocks;
    Bytes received;
    auto sent = h.run();
    for (int guard = 0; guard < 20 && sent.size() == 1; ++guard) {
        Seen s = see(sent[0]);
        ASSERT_TRUE(s.hasBlock1());
        blocks.emplace_back(s.block1Num(), s.block1Szx(), s.payload.size());
        received.insert(received.end(), s.payload.begin(), s.payload.end());
        const auto shrink = answerSzx.find(s.block1Num());
        const uint32_t szx = shrink == answerSzx.end() ? s.block1Szx() : shrink->second;
        sent = h.deliver(Answer(ACK, s.block1More() ? CODE_231 : CODE_204, s.m.messageId, s.token)
                             .uintOption(27, blockValue(s.block1Num(), s.block1More(), szx))
                             .bytes());
    }
    EXPECT_EQ(blocks, (std::vector<Block>{{0, 5, 512}, {2, 4, 256}, {3, 4, 256}, {8, 3, 128}, {9, 3, 128},
                                          {10, 3, 20}}));
    EXPECT_EQ(received, body);
    EXPECT_TRUE(sent.empty());
    ASSERT_NE(h.completion(r), nullptr);
    EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_OK);
}

TEST(CoapClientEngine, block2_response_is_reassembled_and_delivered_once)
{
    EngineHarness h;
    const Bytes body = pattern(1034);
    auto* r = h.request(GET, {"big"});
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    const size_t sizes[] = {512, 512, 10};
    size_t offset = 0;
    for (uint32_t num = 0; num < 3; ++num) {
        SCOPED_TRACE(num);
        const bool more = num < 2;
        Bytes part(body.begin() + static_cast<long>(offset), body.begin() + static_cast<long>(offset + sizes[num]));
        offset += sizes[num];
        auto sent = h.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token)
                                  .uintOption(12, 0)
                                  .uintOption(23, blockValue(num, more, 5))
                                  .payload(part)
                                  .bytes());
        if (!more) {
            EXPECT_TRUE(sent.empty());
            break;
        }
        EXPECT_EQ(h.completion(r), nullptr);
        ASSERT_EQ(sent.size(), 1u);
        Seen follow = see(sent[0]);
        EXPECT_EQ(follow.m.block2, blockValue(num + 1, false, 5));
        EXPECT_TRUE(follow.payload.empty());
        EXPECT_FALSE(follow.hasBlock1());
        EXPECT_EQ(follow.token, s.token);
        EXPECT_NE(follow.m.messageId, s.m.messageId);
        EXPECT_EQ(follow.path, (std::vector<std::string>{"big"}));
        s = follow;
    }
    ASSERT_EQ(h.all(r).size(), 1u);
    EXPECT_EQ(h.completion(r)->payload, body);
    EXPECT_EQ(h.completion(r)->code, 205);
    EXPECT_TRUE(h.completion(r)->hasContentFormat);
}

TEST(CoapClientEngine, a_short_middle_block2_drops_the_assembly)
{
    EngineHarness h;
    auto* r = h.request(GET, {"big"});
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    h.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token)
                  .uintOption(23, blockValue(0, true, 5))
                  .payload(pattern(500))
                  .bytes(),
              1);
    EXPECT_EQ(h.completion(r), nullptr);
    EXPECT_EQ(velto_coap_client_request_get_response(r), nullptr);
    // The request is left to its timeout.
    while (h.completion(r) == nullptr && h.fireNextTimer(h.now + 200000)) {
        h.run();
    }
    ASSERT_NE(h.completion(r), nullptr);
    EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_TIMEOUT);
}

// Peers that never let a Block2 transfer finish: one answers a block other
// than the one asked for, which ends the request at once; one sends copies of
// a block already held, which are acknowledged and left to the timeout; one
// serves blocks without end, which the response timeout of the first block
// bounds. Every block announces more to follow.
TEST(CoapClientEngine, block2_transfers_that_cannot_finish_end)
{
    struct Case {
        const char* why;
        int shift;  // the block sent is the one asked for plus this
        bool separate;
        uint32_t delay;  // ms from a request to its answer
        int status;
        uint32_t within;  // ms from the first block to the end
    };
    const Case cases[] = {
        {"block 0 again in the acknowledgment", -1, false, 0, VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE, 0},
        {"the block after the one asked", 1, false, 0, VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE, 0},
        {"block 0 again separately, after an empty acknowledgment", -1, true, 0, VELTO_COAP_CLIENT_STATUS_TIMEOUT,
         120000},
        {"every block asked for, without end, a second apart", 0, false, 1000, VELTO_COAP_CLIENT_STATUS_TIMEOUT,
         120000},
        {"every block asked for, without end, separately", 0, true, 1000, VELTO_COAP_CLIENT_STATUS_TIMEOUT, 120000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EngineHarness h;
        auto* r = h.request(GET, {"endless"});
        velto_coap_client_request_execute(r);
        auto sent = h.run();
        uint32_t firstBlockAt = 0;
        uint16_t separateId = 0x7000;
        int exchanges = 0;
        for (; h.completion(r) == nullptr && exchanges < 1000; ++exchanges) {
            auto request = std::find_if(sent.begin(), sent.end(), [](const Bytes& d) { return see(d).m.code == GET; });
            if (request == sent.end()) {
                if (!h.fireNextTimer(h.now + 300000)) {
                    break;
                }
                sent = h.run();
                continue;
            }
            Seen s = see(*request);
            const uint32_t asked = s.m.hasBlock2 ? s.m.block2 >> 4 : 0;
            const uint32_t num = asked == 0 ? 0 : asked + c.shift;
            h.now += c.delay;
            velto_coap_client_handle_timeout(&h.client, h.now);
            h.run();
            if (h.completion(r) != nullptr) {
                break;
            }
            firstBlockAt = asked == 0 ? h.now : firstBlockAt;
            const Bytes block = Answer(c.separate ? CON : ACK, CODE_205, c.separate ? ++separateId : s.m.messageId,
                                       s.token)
                                    .uintOption(23, blockValue(num, true, 5))
                                    .payload(pattern(512, static_cast<uint8_t>(num)))
                                    .bytes();
            if (c.separate) {
                h.deliver(Answer(ACK, 0, s.m.messageId).bytes());
            }
            velto_coap_client_handle_packet(&h.client, h.now, block.data(), block.size(), nullptr);
            sent = h.run();
        }
        ASSERT_NE(h.completion(r), nullptr) << exchanges << " exchanges";
        EXPECT_EQ(h.completion(r)->status, c.status);
        if (c.status == VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE) {
            EXPECT_TRUE(h.completion(r)->payload.empty());
        }
        EXPECT_LE(h.now - firstBlockAt, c.within);
        if (c.within > 0) {
            EXPECT_GT(h.now - firstBlockAt, c.within - 2000);
        }
    }
}

// Only codes of classes 2 to 5 are responses: a request code, the empty code
// or a class 7 code in their place ends the request as a bad response, and a
// confirmable or non-confirmable one is refused with a reset.
TEST(CoapClientEngine, codes_that_are_no_response_codes_end_the_request_as_bad_responses)
{
    struct Case {
        const char* why;
        uint8_t type;
        uint8_t code;
    };
    const Case cases[] = {
        {"0.01 in the acknowledgment", ACK, 0x01}, {"7.00 in the acknowledgment", ACK, 0xE0},
        {"0.02 separately", CON, 0x02},            {"0.00 separately", CON, 0x00},
        {"7.31 non-confirmable", NON, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EngineHarness h;
        auto* r = h.request(POST, {"iam", "users"});
        velto_coap_client_request_execute(r);
        Seen s = see(h.run().at(0));
        if (c.type != ACK) {
            EXPECT_TRUE(h.deliver(Answer(ACK, 0, s.m.messageId).bytes()).empty());
        }
        const uint16_t id = c.type == ACK ? s.m.messageId : 0x4242;
        auto sent = h.deliver(Answer(c.type, c.code, id, s.token).payload(text("x")).bytes(), 1);
        ASSERT_NE(h.completion(r), nullptr);
        EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE);
        EXPECT_EQ(h.completion(r)->code, 0);
        if (c.type == ACK) {
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(sent, (std::vector<Bytes>{{0x70, 0x00, 0x42, 0x42}}));
        }
    }
}

TEST(CoapClientEngine, repeated_block2_is_acknowledged_without_changing_the_assembly)
{
    EngineHarness h;
    auto* r = h.request(GET, {"big"});
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    const Bytes b0 = pattern(512, 1);
    const Bytes b1 = pattern(512, 2);
    Seen follow = see(h.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token)
                                    .uintOption(23, blockValue(0, true, 5))
                                    .payload(b0)
                                    .bytes())
                          .at(0));
    follow = see(h.deliver(Answer(ACK, CODE_205, follow.m.messageId, follow.token)
                               .uintOption(23, blockValue(1, true, 5))
                               .payload(b1)
                               .bytes())
                     .at(0));
    // Block 1 again, separately and confirmable: acknowledged, ignored.
    auto sent = h.deliver(Answer(CON, CODE_205, 0x5151, s.token).uintOption(23, blockValue(1, true, 5)).payload(b1).bytes());
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x60, 0x00, 0x51, 0x51}}));
    h.deliver(Answer(ACK, CODE_205, follow.m.messageId, follow.token)
                  .uintOption(23, blockValue(2, false, 5))
                  .payload(text("end"))
                  .bytes());
    ASSERT_NE(h.completion(r), nullptr);
    Bytes expected = b0;
    expected.insert(expected.end(), b1.begin(), b1.end());
    expected.insert(expected.end(), {'e', 'n', 'd'});
    EXPECT_EQ(h.completion(r)->payload, expected);
}

TEST(CoapClientEngine, response_size_limit_is_inclusive)
{
    CountingAllocator::reset();
    {
        EngineHarness exact(1000, CountingAllocator::record());
        velto_coap_client_set_max_response_size(&exact.client, 1048576);
        auto* r = exact.request(GET, {"huge"});
        velto_coap_client_request_execute(r);
        auto sent = exact.run();
        const Bytes block = pattern(1024, 3);
        for (uint32_t num = 0; num < 1024; ++num) {
            Seen s = see(sent.at(0));
            sent = exact.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token)
                                     .uintOption(23, blockValue(num, num < 1023, 6))
                                     .payload(block)
                                     .bytes());
        }
        ASSERT_NE(exact.completion(r), nullptr);
        EXPECT_EQ(exact.completion(r)->status, VELTO_COAP_CLIENT_STATUS_OK);
        EXPECT_EQ(exact.completion(r)->payload.size(), 1048576u);
        // The body buffer grows geometrically: a handful of allocations and
        // about twice the body in total, not one copy of the whole body per block.
        EXPECT_LT(CountingAllocator::calls, 40u);
        EXPECT_LT(CountingAllocator::bytes, 3u * 1048576u);
    }

    EngineHarness over;
    velto_coap_client_set_max_response_size(&over.client, 1048576);
    auto* r = over.request(GET, {"huge"});
    velto_coap_client_request_execute(r);
    auto sent = over.run();
    const Bytes block = pattern(1024, 3);
    for (uint32_t num = 0; num < 1024; ++num) {
        Seen s = see(sent.at(0));
        sent = over.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token)
                                .uintOption(23, blockValue(num, true, 6))
                                .payload(block)
                                .bytes());
    }
    // One byte more, sent confirmable: acknowledged, and the request ends too large.
    Seen s = see(sent.at(0));
    sent = over.deliver(Answer(CON, CODE_205, 0x6000, s.token).uintOption(23, blockValue(1024, false, 6)).payload(Bytes{1}).bytes(),
                        1);
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x60, 0x00, 0x60, 0x00}}));
    ASSERT_NE(over.completion(r), nullptr);
    EXPECT_EQ(over.completion(r)->status, VELTO_COAP_CLIENT_STATUS_TOO_LARGE);
    EXPECT_TRUE(over.completion(r)->payload.empty());
}

TEST(CoapClientEngine, observe_delivers_notifications_until_a_final_response)
{
    EngineHarness h;
    auto* r = h.request(GET, {"time"});
    velto_coap_client_request_set_observe(r);
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    ASSERT_FALSE(s.optionNumbers.empty());
    EXPECT_EQ(s.optionNumbers[0], VELTO_COAP_OPTION_OBSERVE);
    EXPECT_TRUE(s.m.hasObserve);
    EXPECT_EQ(s.m.observe, 0u);

    h.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token).uintOption(6, 1).payload(text("one")).bytes());
    EXPECT_EQ(h.lastEvent, VELTO_COAP_CLIENT_EVENT_NO_EVENT) << "no deadline while observing";
    auto sent = h.deliver(Answer(CON, CODE_205, 0x100, s.token).uintOption(6, 2).payload(text("two")).bytes());
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x60, 0x00, 0x01, 0x00}}));
    h.deliver(Answer(NON, CODE_205, 0x101, s.token).uintOption(6, 3).payload(text("three")).bytes());
    h.deliver(Answer(NON, CODE_205, 0x102, s.token).payload(text("final")).bytes());

    const auto& seen = h.all(r);
    ASSERT_EQ(seen.size(), 4u);
    const char* payloads[] = {"one", "two", "three", "final"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].payload, text(payloads[i]));
        EXPECT_EQ(seen[i].status, i < 3 ? VELTO_COAP_CLIENT_STATUS_NOTIFICATION : VELTO_COAP_CLIENT_STATUS_OK);
        EXPECT_EQ(seen[i].hasObserve, i < 3);
        if (i < 3) {
            EXPECT_EQ(seen[i].observe, i + 1);
        }
    }
    // A later notification finds the request finished and is refused.
    sent = h.deliver(Answer(CON, CODE_205, 0x103, s.token).uintOption(6, 4).bytes());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(see(sent[0]).m.type, RST);
}

TEST(CoapClientEngine, a_newer_notification_replaces_one_not_yet_delivered)
{
    EngineHarness h;
    auto* r = h.request(GET, {"time"});
    velto_coap_client_request_set_observe(r);
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    auto first = Answer(ACK, CODE_205, s.m.messageId, s.token).uintOption(6, 1).payload(text("old")).bytes();
    auto second = Answer(NON, CODE_205, 0x200, s.token).uintOption(6, 2).payload(text("new")).bytes();
    EXPECT_EQ(velto_coap_client_handle_packet(&h.client, h.now, first.data(), first.size(), nullptr), 0);
    EXPECT_EQ(velto_coap_client_handle_packet(&h.client, h.now, second.data(), second.size(), nullptr), 0);
    h.run();
    ASSERT_EQ(h.all(r).size(), 1u);
    EXPECT_EQ(h.all(r)[0].payload, text("new"));
    EXPECT_EQ(h.all(r)[0].status, VELTO_COAP_CLIENT_STATUS_NOTIFICATION);
}

TEST(CoapClientEngine, a_notification_in_blocks_keeps_its_assembly_until_the_next_notification)
{
    EngineHarness h;
    auto* r = h.request(GET, {"log"});
    velto_coap_client_request_set_observe(r);
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    const Bytes b0 = pattern(16, 1);
    const Bytes b1 = pattern(16, 2);
    // The notification comes in three blocks; only the first carries Observe.
    Seen follow = see(h.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token)
                                    .uintOption(6, 1)
                                    .uintOption(23, blockValue(0, true, 0))
                                    .payload(b0)
                                    .bytes())
                          .at(0));
    EXPECT_EQ(follow.m.block2, blockValue(1, false, 0));
    follow = see(h.deliver(Answer(ACK, CODE_205, follow.m.messageId, follow.token)
                               .uintOption(23, blockValue(1, true, 0))
                               .payload(b1)
                               .bytes())
                     .at(0));
    EXPECT_TRUE(h.deliver(Answer(ACK, CODE_205, follow.m.messageId, follow.token)
                              .uintOption(23, blockValue(2, false, 0))
                              .payload(text("end"))
                              .bytes())
                    .empty());
    Bytes whole = b0;
    whole.insert(whole.end(), b1.begin(), b1.end());
    whole.insert(whole.end(), {'e', 'n', 'd'});
    ASSERT_EQ(h.all(r).size(), 1u);
    EXPECT_EQ(h.all(r)[0].status, VELTO_COAP_CLIENT_STATUS_NOTIFICATION);
    EXPECT_EQ(h.all(r)[0].payload, whole);

    // Block 1 again, separately and confirmable, after the last block: held
    // already, so acknowledged and not delivered again.
    auto sent = h.deliver(Answer(CON, CODE_205, 0x7001, s.token).uintOption(23, blockValue(1, true, 0)).payload(b1).bytes());
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x60, 0x00, 0x70, 0x01}}));
    EXPECT_EQ(h.all(r).size(), 1u);
    // A block that reaches past what is held cannot belong to this assembly.
    h.deliver(Answer(NON, CODE_205, 0x7002, s.token).uintOption(23, blockValue(1, true, 0)).payload(pattern(32)).bytes(),
              1);
    EXPECT_EQ(h.all(r).size(), 1u);

    // The next notification starts a new assembly and is delivered.
    h.deliver(Answer(NON, CODE_205, 0x7003, s.token).uintOption(6, 2).payload(text("next")).bytes());
    ASSERT_EQ(h.all(r).size(), 2u);
    EXPECT_EQ(h.all(r)[1].status, VELTO_COAP_CLIENT_STATUS_NOTIFICATION);
    EXPECT_EQ(h.all(r)[1].payload, text("next"));
    EXPECT_EQ(h.all(r)[1].observe, 2u);
}

TEST(CoapClientEngine, deregistration_sends_observe_1_with_the_same_token)
{
    EngineHarness h;
    auto* r = h.request(GET, {"time"});
    velto_coap_client_request_set_observe(r);
    velto_coap_client_request_execute(r);
    Seen s = see(h.run().at(0));
    h.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token).uintOption(6, 7).payload(text("n")).bytes());
    const int notifiedBefore = h.notifications;
    velto_coap_client_request_cancel_observe(r);
    EXPECT_EQ(h.notifications, notifiedBefore + 1);
    auto sent = h.run();
    ASSERT_EQ(sent.size(), 1u);
    Seen d = see(sent[0]);
    EXPECT_TRUE(d.m.hasObserve);
    EXPECT_EQ(d.m.observe, 1u);
    EXPECT_EQ(d.token, s.token);
    EXPECT_NE(d.m.messageId, s.m.messageId);
    EXPECT_EQ(h.lastEvent, VELTO_COAP_CLIENT_EVENT_WAIT) << "the deregistration has a deadline";
    // The answer, even one that still carries Observe, finishes the request.
    h.deliver(Answer(ACK, CODE_205, d.m.messageId, d.token).uintOption(6, 8).payload(text("last")).bytes());
    ASSERT_EQ(h.all(r).size(), 2u);
    EXPECT_EQ(h.all(r)[1].status, VELTO_COAP_CLIENT_STATUS_OK);
    EXPECT_EQ(h.all(r)[1].payload, text("last"));
    EXPECT_EQ(velto_coap_client_request_get_status(r), VELTO_COAP_CLIENT_STATUS_OK);
}

TEST(CoapClientEngine, cancel_stop_and_connection_removal)
{
    EngineHarness h;
    auto* created = h.request(GET, {"a"});
    auto* running = h.request(GET, {"b"});
    velto_coap_client_request_execute(running);
    h.run();
    const int notified = h.notifications;

    // Cancel leaves a never-executed request alone, ends a running one.
    velto_coap_client_request_cancel(created);
    EXPECT_EQ(h.notifications, notified);
    velto_coap_client_request_cancel(running);
    EXPECT_EQ(h.notifications, notified + 1);
    h.run();
    EXPECT_EQ(h.completion(created), nullptr);
    ASSERT_NE(h.completion(running), nullptr);
    EXPECT_EQ(h.completion(running)->status, VELTO_COAP_CLIENT_STATUS_STOPPED);

    // Stop ends the created one too, without notify; finished ones stay finished.
    velto_coap_client_stop(&h.client);
    EXPECT_EQ(h.notifications, notified + 1);
    h.run();
    ASSERT_NE(h.completion(created), nullptr);
    EXPECT_EQ(h.completion(created)->status, VELTO_COAP_CLIENT_STATUS_STOPPED);
    EXPECT_EQ(h.all(running).size(), 1u);

    // Removal ends only that connection's requests and drops what is owed on
    // it; what is owed on the other still goes.
    int connA = 0;
    int connB = 0;
    EngineHarness m;
    auto* onA = m.request(GET, {"a"}, &connA);
    auto* onB = m.request(GET, {"b"}, &connB);
    velto_coap_client_request_execute(onA);
    velto_coap_client_request_execute(onB);
    auto sent = m.run();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(m.connections, (std::vector<void*>{&connA, &connB}));
    // A response handed in for the other connection does not match.
    Seen sa = see(sent[0]);
    m.deliver(Answer(ACK, CODE_205, sa.m.messageId, sa.token).bytes(), 0, &connB);
    EXPECT_EQ(m.completion(onA), nullptr);
    for (uint16_t id : {76, 77, 78}) {
        auto unknown = Answer(CON, CODE_205, id, Bytes{1}).bytes();
        velto_coap_client_handle_packet(&m.client, m.now, unknown.data(), unknown.size(), id == 77 ? &connB : &connA);
    }
    const int before = m.notifications;
    velto_coap_client_remove_connection(&m.client, &connA);
    EXPECT_EQ(m.notifications, before + 1);
    m.connections.clear();
    sent = m.run();
    ASSERT_EQ(sent.size(), 1u) << "the resets for the removed connection are dropped";
    EXPECT_EQ(see(sent[0]).m.messageId, 77);
    EXPECT_EQ(m.connections, (std::vector<void*>{&connB}));
    ASSERT_NE(m.completion(onA), nullptr);
    EXPECT_EQ(m.completion(onA)->status, VELTO_COAP_CLIENT_STATUS_STOPPED);
    EXPECT_EQ(m.completion(onB), nullptr);
}

// With a limit of requests in flight, those beyond it wait unsent and go in
// the order they were executed as places come free (an answer, the peer's
// reset, a separate answer); a request in flight still sends its
// retransmissions and next blocks; and the owner's loop never spins on a
// request that must wait.
TEST(CoapClientEngine, requests_beyond_the_in_flight_limit_wait_their_turn)
{
    EngineHarness h;
    velto_coap_client_set_max_in_flight(&h.client, 2);
    h.executeGets(6);
    // The token of a datagram says which request sent it (1 for the first);
    // empty acknowledgments are left out.
    std::map<int, Seen> last;
    auto senders = [&last](const std::vector<Bytes>& sent) {
        std::vector<int> out;
        for (const Bytes& d : sent) {
            Seen seen = see(d);
            if (seen.token.empty()) {
                continue;
            }
            out.push_back(seen.token[0]);
            last[seen.token[0]] = seen;
        }
        return out;
    };
    auto sent = h.run();
    EXPECT_EQ(senders(sent), (std::vector<int>{1, 2}));
    EXPECT_EQ(h.lastEvent, VELTO_COAP_CLIENT_EVENT_WAIT);
    const uint16_t firstId = last[1].m.messageId;

    // Retransmissions take no new place and go in the order they fell due.
    ASSERT_TRUE(h.fireNextTimer(h.now + 2000));
    sent = h.run();
    ASSERT_EQ(senders(sent), (std::vector<int>{1, 2}));
    EXPECT_EQ(last[1].m.messageId, firstId);

    struct Step {
        const char* name;
        std::function<std::vector<Bytes>()> act;
        std::vector<int> next;
    };
    const Step steps[] = {
        {"an answer", [&] { return h.deliver(piggybacked(last[2], CODE_205)); }, {3}},
        {"the peer's reset", [&] { return h.deliver(Answer(RST, 0, last[1].m.messageId).bytes()); }, {4}},
        {"a separate answer",
         [&] {
             h.deliver(Answer(ACK, 0, last[3].m.messageId).bytes());
             return h.deliver(Answer(CON, CODE_205, 0x7000, last[3].token).bytes());
         },
         {5}},
        // In flight now: 4 and 5. A first block with more to come fetches
        // the next one at once; 6 still waits.
        {"a next block",
         [&] {
             return h.deliver(Answer(ACK, CODE_205, last[4].m.messageId, last[4].token)
                                  .uintOption(23, blockValue(0, true, 5))
                                  .payload(pattern(512))
                                  .bytes());
         },
         {4}},
        {"the last answer of one in flight", [&] { return h.deliver(piggybacked(last[5], CODE_205)); }, {6}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(senders(step.act()), step.next);
        EXPECT_NE(h.lastEvent, VELTO_COAP_CLIENT_EVENT_SEND);
    }
    EXPECT_EQ(last[4].m.block2, blockValue(1, false, 5));
}

// Every completion due comes before the next datagram, the acknowledgment
// owed and the requests ready to go included, and completions come in the
// order their requests ended: an owner whose datagram is still being sent
// delivers a cancel's completion all the same.
TEST(CoapClientEngine, completions_come_first_in_the_order_their_requests_ended)
{
    EngineHarness h;
    auto* separate = h.request(GET, {"s"});
    const Seen s = sendForASeparateAnswer(h, separate);
    auto* a = h.request(GET, {"a"});
    auto* b = h.request(GET, {"b"});
    auto* c = h.request(GET, {"c"});
    for (auto* r : {a, b, c}) {
        velto_coap_client_request_execute(r);
    }
    // Without the owner's loop: the separate answer ends its request and
    // owes an acknowledgment, then two of the ready ones are cancelled.
    auto answer = Answer(CON, CODE_205, 0x5151, s.token).bytes();
    ASSERT_EQ(velto_coap_client_handle_packet(&h.client, h.now, answer.data(), answer.size(), nullptr), 0);
    velto_coap_client_request_cancel(c);
    velto_coap_client_request_cancel(a);

    std::vector<std::string> events;
    std::vector<velto_coap_client_request*> completed;
    for (int guard = 0; guard < 20; guard++) {
        const int event = velto_coap_client_get_next_event(&h.client, h.now);
        if (event == VELTO_COAP_CLIENT_EVENT_CALLBACK) {
            velto_coap_client_request* first = h.client.done.first;
            velto_coap_client_handle_callback(&h.client);
            completed.push_back(first);
            events.push_back("callback");
        } else if (event == VELTO_COAP_CLIENT_EVENT_SEND) {
            uint8_t buffer[256];
            uint8_t* end = velto_coap_client_create_packet(&h.client, h.now, buffer, buffer + sizeof(buffer), nullptr);
            ASSERT_NE(end, nullptr);
            Seen sent = see(Bytes(buffer, end));
            events.push_back(sent.m.type == ACK ? "ack" : "request " + sent.path.at(0));
        } else {
            break;
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"callback", "callback", "callback", "ack", "request b"}));
    EXPECT_EQ(completed, (std::vector<velto_coap_client_request*>{separate, c, a}));
    EXPECT_EQ(h.completion(separate)->status, VELTO_COAP_CLIENT_STATUS_OK);
    EXPECT_EQ(h.completion(c)->status, VELTO_COAP_CLIENT_STATUS_STOPPED);
}

// A request freed in any state leaves the engine as if it had never been:
// nothing of it is sent or delivered, and a place it held goes to the
// request waiting for one once the peer can have let its exchange go.
TEST(CoapClientEngine, a_request_freed_in_any_state_takes_nothing_with_it)
{
    struct Case {
        const char* state;
        // Brings the first of two requests (limit 1) to the state.
        std::function<void(EngineHarness&, velto_coap_client_request*)> reach;
        bool heldPlace;
        bool wasSent;  // the peer may hold its exchange
    };
    const Case cases[] = {
        {"created", [](EngineHarness&, velto_coap_client_request*) {}, false, false},
        {"waiting for a place", [](EngineHarness&, velto_coap_client_request* r) { velto_coap_client_request_execute(r); },
         false, false},
        {"sent",
         [](EngineHarness& h, velto_coap_client_request* r) {
             velto_coap_client_request_execute(r);
             h.run();
         },
         true, true},
        {"due for a retransmission",
         [](EngineHarness& h, velto_coap_client_request* r) {
             velto_coap_client_request_execute(r);
             h.run();
             h.now += 2000;
             velto_coap_client_handle_timeout(&h.client, h.now);
         },
         true, true},
        {"done, its completion not delivered",
         [](EngineHarness& h, velto_coap_client_request* r) {
             velto_coap_client_request_execute(r);
             h.run();
             velto_coap_client_request_cancel(r);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        EngineHarness h;
        velto_coap_client_set_max_in_flight(&h.client, 1);
        auto* gone = h.request(GET, {"gone"});
        auto* next = h.request(GET, {"next"});
        c.reach(h, gone);
        velto_coap_client_request_execute(next);
        EXPECT_EQ(h.client.holding.count + h.client.sent.count, c.heldPlace ? 1u : 0u);
        const uint32_t freedAt = h.now;
        h.free(gone);
        auto sent = h.run();
        if (c.wasSent) {
            EXPECT_TRUE(sent.empty());
            ASSERT_TRUE(h.fireNextTimer(h.now + 10000));
            EXPECT_EQ(h.now, freedAt + 2050);
            sent = h.run();
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(see(sent[0]).path, (std::vector<std::string>{"next"}));
        EXPECT_EQ(h.client.done.count, 0u);
        h.deliver(piggybacked(see(sent[0]), CODE_205));
        ASSERT_NE(h.completion(next), nullptr);
        EXPECT_EQ(h.completion(next)->code, 205);
        EXPECT_EQ(h.completion(gone), nullptr);
        EXPECT_EQ(h.lastEvent, VELTO_COAP_CLIENT_EVENT_NO_EVENT);
    }
}

// A request that ends before its last answer leaves an exchange the peer
// holds until it has waited an ACK timeout for the client's next message:
// its place stays taken until an ACK timeout (and a margin) after the last
// the client heard of it, or until an answer closes the exchange, and only
// then does the request waiting for the place go. Otherwise the request
// would reach a peer whose places are all taken, and be refused.
TEST(CoapClientEngine, a_request_given_up_keeps_its_place_until_the_peer_can_have_let_it_go)
{
    constexpr uint32_t kWait = 2000 + 50;
    using Reach = std::function<void(EngineHarness&, velto_coap_client_request*, const Seen&)>;
    const Reach cancel = [](EngineHarness&, velto_coap_client_request* r, const Seen&) {
        velto_coap_client_request_cancel(r);
    };
    struct Case {
        const char* name;
        Reach giveUp;
        // What the peer sends afterwards, 500 ms on; empty for nothing.
        std::function<Bytes(const Seen&)> answer;
        uint32_t nextAfter;  // when the waiting request goes, from the give-up
        std::vector<uint8_t> owedBefore;  // empty messages written just before it
    };
    const Case cases[] = {
        {"cancelled, then nothing", cancel, nullptr, kWait, {}},
        {"freed, then nothing", [](EngineHarness& h, velto_coap_client_request* r, const Seen&) { h.free(r); },
         nullptr, kWait, {}},
        {"cancelled, then its answer in the acknowledgment", cancel,
         [](const Seen& s) { return piggybacked(s, CODE_205, text("late")); }, 500, {}},
        {"cancelled, then its separate answer", cancel,
         [](const Seen& s) { return Answer(CON, CODE_205, 0x6000, s.token).bytes(); }, 500, {RST}},
        {"cancelled, then a first block with more to come", cancel,
         [](const Seen& s) {
             return Answer(ACK, CODE_205, s.m.messageId, s.token)
                 .uintOption(23, blockValue(0, true, 5))
                 .payload(pattern(512))
                 .bytes();
         },
         500 + kWait, {}},
        {"cancelled, then a Continue", cancel,
         [](const Seen& s) {
             return Answer(ACK, CODE_231, s.m.messageId, s.token).uintOption(27, blockValue(0, true, 5)).bytes();
         },
         500 + kWait, {}},
        {"a first block beyond the size limit",
         [](EngineHarness& h, velto_coap_client_request*, const Seen& s) {
             velto_coap_client_set_max_response_size(&h.client, 100);
             h.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token)
                           .uintOption(23, blockValue(0, true, 5))
                           .payload(pattern(512))
                           .bytes(),
                       1);
         },
         nullptr, kWait, {}},
        {"its response timed out",
         [](EngineHarness& h, velto_coap_client_request* r, const Seen& s) {
             velto_coap_client_request_set_response_timeout(r, 100);
             h.deliver(Answer(ACK, 0, s.m.messageId).bytes());
             h.now += 100;
             velto_coap_client_handle_timeout(&h.client, h.now);
         },
         nullptr, kWait, {}},
        {"reset by the peer",
         [](EngineHarness& h, velto_coap_client_request*, const Seen& s) {
             velto_coap_client_handle_packet(&h.client, h.now, Answer(RST, 0, s.m.messageId).bytes().data(), 4,
                                             nullptr);
         },
         nullptr, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        velto_coap_client_set_max_in_flight(&h.client, 1);
        auto* first = h.request(GET, {"first"});
        velto_coap_client_request_execute(first);
        const Seen s = see(h.run().at(0));
        auto* next = h.request(GET, {"next"});
        velto_coap_client_request_execute(next);
        EXPECT_TRUE(h.run().empty());

        c.giveUp(h, first, s);
        const uint32_t gaveUp = h.now;
        std::vector<Bytes> sent = h.run();
        if (c.answer) {
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(h.fireNextTimer(gaveUp + 500)) << "nothing is due before the answer";
            h.now = gaveUp + 500;
            sent = h.deliver(c.answer(s));
        }
        if (h.now != gaveUp + c.nextAfter) {
            EXPECT_TRUE(sent.empty());
            ASSERT_TRUE(h.fireNextTimer(gaveUp + 60000));
            EXPECT_EQ(h.now, gaveUp + c.nextAfter);
            sent = h.run();
        }
        ASSERT_EQ(sent.size(), c.owedBefore.size() + 1);
        for (size_t i = 0; i < c.owedBefore.size(); i++) {
            EXPECT_EQ(see(sent[i]).m.type, c.owedBefore[i]);
        }
        EXPECT_EQ(see(sent.back()).path, (std::vector<std::string>{"next"}));
    }

    // A connection that is gone holds no place: removing it frees them at once.
    int connA = 0;
    int connB = 0;
    EngineHarness h;
    velto_coap_client_set_max_in_flight(&h.client, 1);
    auto* onA = h.request(GET, {"a"}, &connA);
    velto_coap_client_request_execute(onA);
    h.run();
    auto* onB = h.request(GET, {"b"}, &connB);
    velto_coap_client_request_execute(onB);
    velto_coap_client_request_cancel(onA);
    EXPECT_TRUE(h.run().empty());
    velto_coap_client_remove_connection(&h.client, &connA);
    const std::vector<Bytes> sent = h.run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(see(sent[0]).path, (std::vector<std::string>{"b"}));
}

// A thousand requests executed at once on a limit of 32 go out in the order
// they were executed, never more than 32 unanswered, each once, and all end
// answered; what the queue holds behind them changes nothing of that.
TEST(CoapClientEngine, a_thousand_queued_requests_drain_in_order_within_the_limit)
{
    EngineHarness h;
    velto_coap_client_set_max_in_flight(&h.client, 32);
    std::vector<velto_coap_client_request*> r = h.executeGets(1000);
    uint64_t expectedToken = 1;
    int rounds = 0;
    for (auto sent = h.run(); !sent.empty() && rounds < 100; ++rounds) {
        EXPECT_LE(sent.size(), 32u);
        std::vector<Bytes> answers;
        for (const Bytes& d : sent) {
            Seen seen = see(d);
            uint64_t token = 0;
            for (size_t i = 0; i < seen.token.size(); ++i) {
                token |= static_cast<uint64_t>(seen.token[i]) << (8 * i);
            }
            EXPECT_EQ(token, expectedToken++);
            answers.push_back(piggybacked(seen, CODE_205));
        }
        sent.clear();
        for (const Bytes& a : answers) {
            auto more = h.deliver(a);
            sent.insert(sent.end(), more.begin(), more.end());
        }
    }
    EXPECT_EQ(expectedToken, 1001u);
    // Each answer frees a place that the next request takes at once, so
    // every round but the last keeps all 32 places taken.
    EXPECT_EQ(rounds, 32);
    for (auto* request : r) {
        ASSERT_NE(h.completion(request), nullptr);
        EXPECT_EQ(h.completion(request)->code, 205);
    }
    EXPECT_EQ(h.lastEvent, VELTO_COAP_CLIENT_EVENT_NO_EVENT);
}

TEST(CoapClientEngine, request_that_does_not_fit_ends_with_encode_error)
{
    EngineHarness h;
    h.packetLimit = 40;
    auto* r = h.request(GET, {std::string(100, 'x')});
    velto_coap_client_request_execute(r);
    EXPECT_TRUE(h.run().empty());
    ASSERT_NE(h.completion(r), nullptr);
    EXPECT_EQ(h.completion(r)->status, VELTO_COAP_CLIENT_STATUS_ENCODE_ERROR);
}

TEST(CoapClientEngine, payload_rules_and_allocation_failures)
{
    EngineHarness h;
    auto* r = h.request(POST, {"p"});
    EXPECT_EQ(velto_coap_client_request_set_payload(r, "ab", 0), VELTO_COAP_ERROR_OK);
    EXPECT_EQ(velto_coap_client_request_set_payload(r, "ab", 2), VELTO_COAP_ERROR_OK);
    EXPECT_EQ(velto_coap_client_request_set_payload(r, "cd", 2), VELTO_COAP_ERROR_INVALID_PARAMETER);
    velto_coap_client_request_execute(r);
    EXPECT_EQ(see(h.run().at(0)).payload, text("ab"));

    CountingAllocator::reset();
    velto_coap_client failing{};
    CountingAllocator::failAfter = 0;
    EXPECT_EQ(velto_coap_client_init(&failing, CountingAllocator::record(), nullptr, nullptr),
              VELTO_COAP_ERROR_OUT_OF_MEMORY);
    velto_coap_client_deinit(&failing);

    CountingAllocator::reset();
    {
        EngineHarness g(1000, CountingAllocator::record());
        CountingAllocator::failAfter = CountingAllocator::calls;
        const char* segment = "x";
        EXPECT_EQ(velto_coap_client_request_new(&g.client, GET, 1, &segment, nullptr, nullptr, nullptr), nullptr);
        CountingAllocator::failAfter = SIZE_MAX;
        auto* q = g.request(GET, {"x"});
        CountingAllocator::failAfter = CountingAllocator::calls;
        EXPECT_EQ(velto_coap_client_request_set_payload(q, "ab", 2), VELTO_COAP_ERROR_OUT_OF_MEMORY);
        velto_coap_client_request_execute(q);
        Seen s = see(g.run().at(0));
        // No memory for the response record: the answer is dropped, the request waits.
        g.deliver(Answer(ACK, CODE_205, s.m.messageId, s.token).payload(text("x")).bytes(), 1);
        EXPECT_EQ(g.completion(q), nullptr);
        CountingAllocator::failAfter = SIZE_MAX;
    }
}

TEST(CoapClientEngine, requests_outliving_the_engine_can_still_be_freed)
{
    velto_coap_client client{};
    ASSERT_EQ(velto_coap_client_init(&client, velto_common_default_allocator(), nullptr, nullptr), 0);
    const char* segment = "x";
    auto* a = velto_coap_client_request_new(&client, GET, 1, &segment, nullptr, nullptr, nullptr);
    auto* b = velto_coap_client_request_new(&client, GET, 1, &segment, nullptr, nullptr, nullptr);
    velto_coap_client_deinit(&client);
    velto_coap_client_request_free(b);
    velto_coap_client_request_free(a);
    EXPECT_EQ(velto_coap_client_get_next_event(&client, 0), VELTO_COAP_CLIENT_EVENT_NO_EVENT);
}

TEST(CoapClientEngine, a_callback_may_free_its_request)
{
    struct Owner {
        velto_coap_client client{};
        velto_coap_client_request* request = nullptr;
        int calls = 0;
    } owner;
    ASSERT_EQ(velto_coap_client_init(&owner.client, velto_common_default_allocator(), nullptr, nullptr), 0);
    const char* segment = "x";
    owner.request = velto_coap_client_request_new(
        &owner.client, GET, 1, &segment,
        [](velto_coap_client_request* r, void* user) {
            auto* o = static_cast<Owner*>(user);
            ++o->calls;
            velto_coap_client_request_free(r);
            o->request = nullptr;
        },
        &owner, nullptr);
    velto_coap_client_request_execute(owner.request);
    velto_coap_client_stop(&owner.client);
    ASSERT_EQ(velto_coap_client_get_next_event(&owner.client, 0), VELTO_COAP_CLIENT_EVENT_CALLBACK);
    velto_coap_client_handle_callback(&owner.client);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(velto_coap_client_get_next_event(&owner.client, 0), VELTO_COAP_CLIENT_EVENT_NO_EVENT);
    velto_coap_client_deinit(&owner.client);
}

namespace {

// A server that keeps what is PUT to it and serves it back in Block2 blocks.
// Answers are remembered per message id, so retransmissions get the same answer.
class StoringServer {
public:
    Bytes handle(const Bytes& datagram)
    {
        Seen s = see(datagram);
        if (s.m.type != CON || s.m.code == 0) {
            return {};
        }
        auto cached = answered_.find(s.m.messageId);
        if (cached != answered_.end()) {
            return cached->second;
        }
        Bytes answer;
        if (s.m.code == PUT) {
            const uint64_t offset = velto_coap_block_offset(s.block1Num(), s.block1Szx());
            if (offset == stored.size()) {
                stored.insert(stored.end(), s.payload.begin(), s.payload.end());
            }
            answer = Answer(ACK, s.block1More() ? CODE_231 : CODE_204, s.m.messageId, s.token)
                         .uintOption(27, s.m.block1)
                         .bytes();
        } else {
            const uint32_t num = s.m.hasBlock2 ? s.m.block2 >> 4 : 0;
            const size_t offset = num * 512u;
            const size_t length = std::min<size_t>(512, stored.size() - std::min(offset, stored.size()));
            const bool more = offset + length < stored.size();
            answer = Answer(ACK, CODE_205, s.m.messageId, s.token)
                         .uintOption(23, blockValue(num, more, 5))
                         .payload(Bytes(stored.begin() + static_cast<long>(offset),
                                        stored.begin() + static_cast<long>(offset + length)))
                         .bytes();
        }
        answered_[s.m.messageId] = answer;
        return answer;
    }

    Bytes stored;

private:
    std::map<uint16_t, Bytes> answered_;
};

} // namespace

TEST(CoapClientEngine, block_transfers_survive_loss_and_duplication)
{
    int retransmissionTimers = 0;
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        // 20% of datagrams are lost and 10% arrive twice, in both directions.
        auto link = [&](const Bytes& d) {
            std::vector<Bytes> out;
            if (chance(random) < 0.2) {
                return out;
            }
            out.push_back(d);
            if (chance(random) < 0.1) {
                out.push_back(d);
            }
            return out;
        };

        EngineHarness h;
        StoringServer server;
        const Bytes body = pattern(3000, static_cast<uint8_t>(seed));
        auto* put = h.upload(PUT, {"store"}, body);
        velto_coap_client_request* get = nullptr;

        auto pending = h.run();
        for (int step = 0; step < 5000; ++step) {
            if (h.completion(put) != nullptr && get == nullptr) {
                get = h.request(GET, {"store"});
                velto_coap_client_request_execute(get);
                auto more = h.run();
                pending.insert(pending.end(), more.begin(), more.end());
            }
            if (get != nullptr && h.completion(get) != nullptr) {
                break;
            }
            if (pending.empty()) {
                ASSERT_TRUE(h.fireNextTimer(h.now + 100000)) << "stalled";
                ++retransmissionTimers;
                pending = h.run();
                continue;
            }
            std::vector<Bytes> next;
            for (const auto& request : pending) {
                for (const auto& arrived : link(request)) {
                    Bytes answer = server.handle(arrived);
                    if (answer.empty()) {
                        continue;
                    }
                    for (const auto& back : link(answer)) {
                        auto sent = h.deliver(back);
                        next.insert(next.end(), sent.begin(), sent.end());
                    }
                }
            }
            pending = next;
            h.now += 5;
        }
        ASSERT_NE(h.completion(put), nullptr);
        ASSERT_EQ(h.completion(put)->status, VELTO_COAP_CLIENT_STATUS_OK);
        EXPECT_EQ(h.completion(put)->code, 204);
        EXPECT_EQ(server.stored, body);
        ASSERT_NE(get, nullptr);
        ASSERT_NE(h.completion(get), nullptr);
        ASSERT_EQ(h.completion(get)->status, VELTO_COAP_CLIENT_STATUS_OK);
        EXPECT_EQ(h.completion(get)->payload, body);
    }
    EXPECT_GT(retransmissionTimers, 5) << "the link did lose datagrams";
}
