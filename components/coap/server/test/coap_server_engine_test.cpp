#include <coap/server/velto_coap_server.h>
#include <coap/server/velto_coap_server_internal.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t CON = VELTO_COAP_TYPE_CONFIRMABLE;
const uint8_t NON = VELTO_COAP_TYPE_NON_CONFIRMABLE;
const uint8_t ACK = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
const uint8_t RST = VELTO_COAP_TYPE_RESET;
const uint8_t GET = 1, POST = 2, PUT = 3;

uint8_t code(int cls, int detail)
{
    return (uint8_t)(cls << 5 | detail);
}

Bytes uintBytes(uint32_t v)
{
    Bytes b;
    while (v != 0) {
        b.insert(b.begin(), (uint8_t)(v & 0xFF));
        v >>= 8;
    }
    return b;
}

struct Option {
    uint16_t number;
    Bytes value;
};

Option path(const std::string& s)
{
    return {11, Bytes(s.begin(), s.end())};
}
Option block1(uint32_t num, bool more, uint32_t szx)
{
    return {27, uintBytes(num << 4 | (more ? 8 : 0) | szx)};
}
Option block2(uint32_t num, bool more, uint32_t szx)
{
    return {23, uintBytes(num << 4 | (more ? 8 : 0) | szx)};
}
Option format(uint16_t f)
{
    return {12, uintBytes(f)};
}

Bytes message(uint8_t type, uint8_t c, uint16_t mid, const Bytes& token, std::vector<Option> options = {},
              const Bytes& payload = {})
{
    uint8_t buffer[4096];
    velto_coap_header h{};
    h.type = type;
    h.code = c;
    h.messageId = mid;
    h.tokenLength = (uint8_t)token.size();
    if (!token.empty()) {
        memcpy(h.token, token.data(), token.size());
    }
    uint8_t* p = velto_coap_encode_header(&h, buffer, buffer + sizeof(buffer));
    uint16_t last = 0;
    for (const auto& o : options) {
        p = velto_coap_encode_option((uint16_t)(o.number - last), o.value.data(), o.value.size(), p,
                                     buffer + sizeof(buffer));
        last = o.number;
    }
    p = velto_coap_encode_payload(payload.data(), payload.size(), p, buffer + sizeof(buffer));
    return Bytes(buffer, p);
}

// A decoded packet; copies decode again so that the record points into their
// own bytes.
struct Packet {
    Bytes raw;
    velto_coap_message m{};
    Packet() = default;
    Packet(const Packet& other) : raw(other.raw) { velto_coap_decode_message(raw.data(), raw.size(), &m); }
    Packet& operator=(const Packet& other)
    {
        raw = other.raw;
        velto_coap_decode_message(raw.data(), raw.size(), &m);
        return *this;
    }
    std::string payload() const { return std::string((const char*)m.payload, m.payloadLength); }
    Bytes token() const { return Bytes(m.token, m.token + m.tokenLength); }
};

// An answer that travelled in the ACK of the request message `mid`.
void expectAnswerInAck(const Packet& p, uint16_t mid, uint8_t c, const Bytes& token, const std::string& payload)
{
    EXPECT_EQ(p.m.type, VELTO_COAP_TYPE_ACKNOWLEDGMENT);
    EXPECT_EQ(p.m.messageId, mid);
    EXPECT_EQ(p.m.code, c);
    EXPECT_EQ(p.token(), token);
    EXPECT_EQ(p.payload(), payload);
}

struct Call {
    velto_coap_server_request* request;
    std::string payload;
};

class CoapServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto_common_allocator allocator = {&calloc, &free};
        ASSERT_EQ(velto_coap_server_init(&server, this, &allocator), VELTO_COAP_ERROR_OK);
        ASSERT_EQ(velto_coap_server_requests_init(&requests, &server, &notifyCb, this), VELTO_COAP_ERROR_OK);
    }
    void TearDown() override
    {
        velto_coap_server_requests_deinit(&requests);
        velto_coap_server_deinit(&server);
    }

    static void notifyCb(void* d) { static_cast<CoapServer*>(d)->notified++; }
    static void record(velto_coap_server_request* r, void* d)
    {
        auto* self = static_cast<CoapServer*>(d);
        self->calls.push_back({r, std::string((const char*)r->requestPayload, r->requestPayloadLength)});
    }

    void add(uint8_t method, std::vector<const char*> segments)
    {
        segments.push_back(nullptr);
        velto_coap_server_handler_slot* slot = nullptr;
        ASSERT_EQ(velto_coap_server_add_resource(&server, method, segments.data(), &record, this, &slot),
                  VELTO_COAP_ERROR_OK);
        ASSERT_NE(slot, nullptr);
    }

    void feed(const Bytes& datagram, void* from = nullptr)
    {
        velto_coap_server_handle_packet(&requests, now, from != nullptr ? from : peer, datagram.data(), datagram.size());
    }

    // Every packet the server wants to send now, and the peers they go to.
    std::vector<Packet> drain(std::vector<void*>* to = nullptr)
    {
        std::vector<Packet> out;
        for (int i = 0; i < 200 && velto_coap_server_next_event(&requests) == VELTO_COAP_SERVER_NEXT_EVENT_SEND; i++) {
            void* next = velto_coap_server_next_peer(&requests);
            uint8_t buffer[1500];
            uint8_t* end = velto_coap_server_write_packet(&requests, now, buffer, buffer + sizeof(buffer));
            if (end == nullptr) {
                break;
            }
            Packet p;
            p.raw.assign(buffer, end);
            EXPECT_TRUE(velto_coap_decode_message(p.raw.data(), p.raw.size(), &p.m));
            out.push_back(p);
            if (to != nullptr) {
                to->push_back(next);
            }
        }
        return out;
    }

    void respond(velto_coap_server_request* r, uint8_t c, const std::string& body)
    {
        velto_coap_server_response_set_code(r, c);
        velto_coap_server_response_set_payload(r, body.data(), body.size());
        ASSERT_EQ(velto_coap_server_send_response(r), VELTO_COAP_ERROR_OK);
    }

    // What a handler of a large resource does: answers every call with all
    // of the body, whatever room there is, and lets go.
    void answerAll(const std::string& body)
    {
        for (auto& call : calls) {
            velto_coap_server_response_set_code(call.request, code(2, 5));
            velto_coap_server_response_set_payload(call.request, body.data(), body.size());
            velto_coap_server_send_response(call.request);
            velto_coap_server_request_free(call.request);
        }
        calls.clear();
    }

    void advance(uint32_t ms)
    {
        now += ms;
        velto_coap_server_handle_timeout(&requests, now);
    }

    velto_coap_server server{};
    velto_coap_server_requests requests{};
    uint32_t now = 1000;
    int notified = 0;
    std::vector<Call> calls;
    int peerObject = 0;
    void* peer = &peerObject;
    const Bytes token{0x01, 0x02};
};

TEST_F(CoapServer, UnknownPathsEmptyMessagesAndCriticalOptionsAreRefused)
{
    add(GET, {"known"});
    struct Case {
        const char* name;
        Bytes request;
        uint8_t type;
        uint8_t code;
        bool sameMid;
        std::string payload;
    };
    const Case cases[] = {
        {"unknown CON", message(CON, GET, 10, token, {path("nope")}), ACK, code(4, 4), true, ""},
        {"unknown NON", message(NON, GET, 11, token, {path("nope")}), NON, code(4, 4), false, ""},
        {"empty CON", message(CON, 0, 12, {}), ACK, code(4, 4), true, ""},
        {"method not registered", message(CON, POST, 13, token, {path("known")}), ACK, code(4, 4), true, ""},
        {"Uri-Query CON", message(CON, GET, 14, token, {path("known"), {15, {'a'}}}), ACK, code(4, 2), true,
         "Unsupported critical option"},
        {"Uri-Query NON", message(NON, GET, 15, token, {path("known"), {15, {'a'}}}), RST, 0, true, ""},
        {"repeated Block2", message(CON, GET, 16, token, {path("known"), block2(0, false, 2), block2(1, false, 2)}),
         ACK, code(4, 2), true, "Unsupported critical option"},
        {"SZX 7", message(CON, GET, 17, token, {path("known"), block2(0, false, 7)}), ACK, code(4, 0), true,
         "Bad block option"},
    };
    for (const auto& c : cases) {
        feed(c.request);
        auto out = drain();
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].m.type, c.type) << c.name;
        EXPECT_EQ(out[0].m.code, c.code) << c.name;
        velto_coap_message req{};
        velto_coap_decode_message(c.request.data(), c.request.size(), &req);
        EXPECT_EQ(out[0].m.messageId == req.messageId, c.sameMid) << c.name;
        if (c.type != RST) {
            EXPECT_EQ(out[0].m.tokenLength, req.tokenLength) << c.name;
        } else {
            EXPECT_EQ(out[0].m.tokenLength, 0) << c.name;
        }
        EXPECT_EQ(out[0].payload(), c.payload) << c.name;
    }
    EXPECT_TRUE(calls.empty());
    // Observe and other elective options are ignored.
    feed(message(CON, GET, 20, token, {{6, {}}, path("known"), {14, {1}}}));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(CoapServer, ConfirmableRequestGetsEmptyAckThenSeparateResponse)
{
    add(GET, {"iam", "me"});
    feed(message(CON, GET, 7, token, {path("iam"), path("me")}));
    ASSERT_EQ(calls.size(), 1u);
    auto acks = drain();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].m.type, ACK);
    EXPECT_EQ(acks[0].m.code, 0);
    EXPECT_EQ(acks[0].m.messageId, 7);

    // A retransmission while the handler works is acknowledged again only.
    feed(message(CON, GET, 7, token, {path("iam"), path("me")}));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(drain().size(), 1u);

    respond(calls[0].request, code(2, 5), "hello");
    velto_coap_server_request_free(calls[0].request);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m.type, CON);
    EXPECT_EQ(out[0].m.code, code(2, 5));
    EXPECT_NE(out[0].m.messageId, 7);
    EXPECT_EQ(Bytes(out[0].m.token, out[0].m.token + out[0].m.tokenLength), token);
    EXPECT_EQ(out[0].payload(), "hello");
    EXPECT_FALSE(out[0].m.hasBlock2);

    feed(message(ACK, 0, out[0].m.messageId, {}));
    EXPECT_EQ(velto_coap_server_next_event(&requests), VELTO_COAP_SERVER_NEXT_EVENT_NOTHING);
    EXPECT_EQ(requests.activeRequests, 0u);
}

// With a hold, the empty ACK of a confirmable request waits for the answer:
// one that is ready before the ACK has been written travels in the ACK, a
// later one follows the empty ACK as a separate response.
TEST_F(CoapServer, HeldAckCarriesAnAnswerThatIsReadyBeforeItIsWritten)
{
    add(GET, {"x"});
    velto_coap_server_set_ack_hold(&requests, 5);
    struct Case {
        const char* name;
        uint32_t answerAfter;  // ms after the request
        bool timerPassBeforeAnswer;
        bool piggybacked;
    };
    const Case cases[] = {
        {"at once", 0, false, true},
        {"within the hold", 4, true, true},
        {"hold over but the ACK not yet written", 5, true, true},
        {"after the ACK went", 5, false, false},
    };
    uint16_t mid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        const Bytes tok{(uint8_t)mid};
        feed(message(CON, GET, ++mid, tok, {path("x")}));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(velto_coap_server_next_event(&requests), VELTO_COAP_SERVER_NEXT_EVENT_WAIT);
        uint32_t deadline = 0;
        ASSERT_TRUE(velto_coap_server_next_timeout(&requests, &deadline));
        EXPECT_EQ(deadline, now + 5);
        std::vector<Packet> before;
        if (c.timerPassBeforeAnswer) {
            advance(c.answerAfter);
        } else if (c.answerAfter > 0) {
            advance(c.answerAfter);
            before = drain();
        }
        respond(calls[0].request, code(2, 5), "hi");
        velto_coap_server_request_free(calls[0].request);
        auto after = drain();
        if (c.piggybacked) {
            EXPECT_TRUE(before.empty());
            ASSERT_EQ(after.size(), 1u);
            expectAnswerInAck(after[0], mid, code(2, 5), tok, "hi");
        } else {
            ASSERT_EQ(before.size(), 1u);
            EXPECT_EQ(before[0].m.type, ACK);
            EXPECT_EQ(before[0].m.code, 0);
            EXPECT_EQ(before[0].m.messageId, mid);
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].m.type, CON);
            EXPECT_NE(after[0].m.messageId, mid);
            EXPECT_EQ(after[0].payload(), "hi");
            feed(message(ACK, 0, after[0].m.messageId, {}));
        }
    }

    // A connection that goes while the ACK is held takes it along.
    calls.clear();
    feed(message(CON, GET, ++mid, {0x77}, {path("x")}));
    velto_coap_server_remove_connection(&requests, peer);
    advance(5);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(velto_coap_server_send_response(calls[0].request), VELTO_COAP_ERROR_NO_CONNECTION);
    velto_coap_server_request_free(calls[0].request);
}

TEST_F(CoapServer, HeldAcksCarryEveryBlockOfATransfer)
{
    add(GET, {"big"});
    add(PUT, {"up"});
    velto_coap_server_set_ack_hold(&requests, 5);
    std::string body(1300, 0);
    for (size_t i = 0; i < body.size(); i++) {
        body[i] = (char)(i % 251);
    }
    feed(message(CON, GET, 1, token, {path("big")}));
    respond(calls[0].request, code(2, 5), body);
    velto_coap_server_request_free(calls[0].request);
    std::string assembled;
    for (uint16_t n = 0; n < 3; n++) {
        if (n > 0) {
            feed(message(CON, GET, (uint16_t)(n + 1), token, {path("big"), block2(n, false, 5)}));
        }
        auto out = drain();
        ASSERT_EQ(out.size(), 1u) << n;
        EXPECT_EQ(out[0].m.type, ACK);
        EXPECT_EQ(out[0].m.messageId, n + 1);
        ASSERT_TRUE(out[0].m.hasBlock2);
        EXPECT_EQ(out[0].m.block2 >> 4, n);
        EXPECT_EQ((out[0].m.block2 & 8) != 0, n < 2);
        assembled += out[0].payload();
    }
    EXPECT_EQ(assembled, body);

    // The answer to the last block of an upload goes in that block's ACK.
    feed(message(CON, PUT, 10, {5}, {path("up"), block1(0, true, 5)}, Bytes(512, 'u')));
    ASSERT_EQ(drain().size(), 1u);  // the Continue
    feed(message(CON, PUT, 11, {5}, {path("up"), block1(1, false, 5)}, Bytes(10, 'u')));
    ASSERT_EQ(calls.size(), 2u);
    respond(calls[1].request, code(2, 4), "");
    velto_coap_server_request_free(calls[1].request);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m.type, ACK);
    EXPECT_EQ(out[0].m.messageId, 11);
    EXPECT_EQ(out[0].m.code, code(2, 4));
    EXPECT_EQ(out[0].m.block1, (1u << 4) | 5);
}

// Nothing acknowledges an ACK, so the answer that travelled in one is kept
// for retransmissions of the message it answered: they get the same bytes
// without a second call of the handler, and a new message with the same
// token is a new request. Kept answers are not requests: they count against
// no request limit.
TEST_F(CoapServer, AnswersInAcksAreRepeatedForRetransmissions)
{
    add(POST, {"x"});
    velto_coap_server_set_ack_hold(&requests, 5);
    velto_coap_server_set_max_requests(&requests, 4, 2);
    size_t handled = 0;
    auto exchange = [this, &handled](uint16_t mid, const Bytes& tok) {
        feed(message(CON, POST, mid, tok, {path("x")}, Bytes{'p'}));
        for (; handled < calls.size(); handled++) {
            respond(calls[handled].request, code(2, 4), "done " + std::to_string(mid));
            velto_coap_server_request_free(calls[handled].request);
        }
        return drain();
    };
    auto first = exchange(1, {1});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].m.type, ACK);
    EXPECT_EQ(requests.activeRequests, 0u);
    // The ACK was lost: the client sends its request again.
    advance(2000);
    auto again = exchange(1, {1});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].raw, first[0].raw);
    EXPECT_EQ(calls.size(), 1u);

    // A new message with the token of an answered exchange is a new request,
    // as clients that use one token (or none) for everything expect.
    auto reused = exchange(2, {1});
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0].payload(), "done 2");
    EXPECT_EQ(calls.size(), 2u);

    // Forty answered exchanges of one peer: none is refused by the limit of
    // two requests per peer.
    for (uint16_t i = 0; i < 40; i++) {
        auto out = exchange((uint16_t)(10 + i), {(uint8_t)(10 + i)});
        ASSERT_EQ(out.size(), 1u) << i;
        EXPECT_EQ(out[0].m.code, code(2, 4)) << i;
    }
    EXPECT_EQ(requests.activeRequests, 0u);
    EXPECT_EQ(calls.size(), 42u);

    // An application that still holds an answered request may still read it.
    feed(message(CON, POST, 60, {60}, {path("x")}, Bytes(700, 'q')));
    ASSERT_EQ(calls.size(), 43u);
    respond(calls.back().request, code(2, 4), "ok");
    ASSERT_EQ(drain().size(), 1u);
    ASSERT_EQ(calls.back().request->requestPayloadLength, 700u);
    EXPECT_EQ(calls.back().request->requestPayload[699], 'q');
    velto_coap_server_request_free(calls.back().request);
    EXPECT_EQ(requests.activeRequests, 0u);
}

// A counter resource shows a second run of its handler: it answers how often
// it ran. Each peer numbers its own messages.
class CoapServerCounter : public CoapServer {
protected:
    void SetUp() override
    {
        CoapServer::SetUp();
        add(POST, {"counter"});
        velto_coap_server_set_ack_hold(&requests, 5);
    }
    // One confirmable POST; the handler answers at once unless told to wait.
    std::vector<Packet> post(void* from, uint16_t mid, bool answer = true)
    {
        return post(from, mid, {(uint8_t)mid, (uint8_t)(mid >> 8)}, answer);
    }
    std::vector<Packet> post(void* from, uint16_t mid, const Bytes& tok, bool answer)
    {
        feed(message(CON, POST, mid, tok, {path("counter")}), from);
        if (answer) {
            answerAll();
        }
        return drain();
    }
    void answerAll()
    {
        for (; handled < calls.size(); handled++) {
            respond(calls[handled].request, code(2, 1), std::to_string(handled + 1) + padding);
            velto_coap_server_request_free(calls[handled].request);
        }
    }
    size_t handled = 0;
    std::string padding;  // added to each answer
    int a = 0, b = 0, c = 0, d = 0;
};

TEST_F(CoapServerCounter, ALostAnswerIsRepeatedWhateverOtherConnectionsDo)
{
    auto first = post(&a, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].payload(), "1");
    // The ACK is lost; meanwhile another connection makes many requests,
    // some with the same message ids.
    for (uint16_t mid = 1; mid <= 300; mid++) {
        ASSERT_EQ(post(&b, mid).size(), 1u) << mid;
    }
    ASSERT_EQ(calls.size(), 301u);
    auto again = post(&a, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].raw, first[0].raw);
    EXPECT_EQ(calls.size(), 301u);
}

TEST_F(CoapServerCounter, AnAnswerIsKeptForTheExchangeLifetime)
{
    auto first = post(&a, 7);
    ASSERT_EQ(first.size(), 1u);
    // A retransmission that comes 200 s later still gets the first answer.
    advance(200000);
    auto late = post(&a, 7);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].raw, first[0].raw);
    EXPECT_EQ(calls.size(), 1u);
    // After 247 s the message id may be a new message of the client.
    advance(46999);
    EXPECT_EQ(post(&a, 7).size(), 1u);
    EXPECT_EQ(calls.size(), 1u);
    advance(1);
    auto reused = post(&a, 7);
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(reused[0].payload(), "2");
}

// A peer that fills its share loses its own oldest answers; when the peers
// together fill the total, the one holding the most gives up its oldest; a
// peer's answers go with its connection.
TEST_F(CoapServerCounter, KeptAnswersAreBoundedPerConnectionAndInAll)
{
    // Each peer's record, its index included, counts against its share; the
    // total is for the answers, the four peers' records held beside it.
    const size_t record = sizeof(velto_coap_server_peer);
    const size_t share = record + 1000, shared = 2400, total = 4 * record + shared;
    velto_coap_server_set_answer_limits(&requests, share, shared);
    auto runs = [this](void* from, uint16_t mid) {
        size_t before = calls.size();
        EXPECT_EQ(post(from, mid).size(), 1u);
        return calls.size() - before;
    };
    ASSERT_EQ(runs(&a, 1), 1u);
    for (uint16_t mid = 1; mid <= 100; mid++) {
        ASSERT_EQ(runs(&b, mid), 1u);
    }
    EXPECT_LE(velto_coap_server_answer_bytes(&requests, &b), share);
    EXPECT_GT(velto_coap_server_answer_bytes(&requests, &b), share / 2);
    EXPECT_EQ(runs(&b, 100), 0u);
    EXPECT_EQ(runs(&b, 1), 1u);  // pushed out by its own newer answers
    EXPECT_EQ(runs(&a, 1), 0u);

    for (void* p : {(void*)&c, (void*)&d}) {
        for (uint16_t mid = 1; mid <= 100; mid++) {
            ASSERT_EQ(runs(p, mid), 1u);
        }
    }
    EXPECT_LE(velto_coap_server_answer_bytes(&requests, nullptr), total);
    EXPECT_GT(velto_coap_server_answer_bytes(&requests, &d), total / 4);
    EXPECT_EQ(runs(&a, 1), 0u);
    EXPECT_EQ(runs(&d, 100), 0u);

    size_t all = velto_coap_server_answer_bytes(&requests, nullptr);
    size_t ofB = velto_coap_server_answer_bytes(&requests, &b);
    velto_coap_server_remove_connection(&requests, &b);
    EXPECT_EQ(velto_coap_server_answer_bytes(&requests, &b), 0u);
    EXPECT_EQ(velto_coap_server_answer_bytes(&requests, nullptr), all - ofB);
    for (void* p : {(void*)&a, (void*)&c, (void*)&d}) {
        velto_coap_server_remove_connection(&requests, p);
    }
    EXPECT_EQ(velto_coap_server_answer_bytes(&requests, nullptr), 0u);
}

// Message ids that share an index bucket, answers of differing sizes and
// blocks handed from pushed-out answers to new ones: every kept answer is
// still found and repeated byte for byte, every pushed-out one runs again.
TEST_F(CoapServerCounter, AnswersThatShareABucketOrABlockAreFoundExactly)
{
    const size_t share = sizeof(velto_coap_server_peer) + 1000;
    velto_coap_server_set_answer_limits(&requests, share, 1 << 20);
    std::vector<uint16_t> ids;
    std::map<uint16_t, Bytes> answered;
    for (uint16_t i = 0; i < 40; i++) {
        uint16_t mid = (uint16_t)(7 + i * VELTO_COAP_SERVER_ANSWER_BUCKETS);
        auto got = post(&a, mid);
        ASSERT_EQ(got.size(), 1u);
        ids.push_back(mid);
        answered[mid] = got[0].raw;
    }
    size_t kept = 0;
    bool pushedOut = false;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        size_t before = calls.size();
        auto again = post(&a, *it);
        ASSERT_EQ(again.size(), 1u);
        if (calls.size() == before) {
            ASSERT_FALSE(pushedOut) << "kept answers are the newest ones";
            EXPECT_EQ(again[0].raw, answered[*it]) << *it;
            kept++;
        } else {
            pushedOut = true;
            break;  // running it again made it the newest answer
        }
    }
    EXPECT_GT(kept, 5u);
    EXPECT_LT(kept, ids.size());
    EXPECT_LE(velto_coap_server_answer_bytes(&requests, &a), share);
}

// A retransmission while the handler still works runs nothing either: it is
// covered by the held ACK, then gets the empty ACK again, and once the
// separate response went it still gets that empty ACK.
TEST_F(CoapServerCounter, ARetransmissionDuringTheHandlerOrAfterASeparateResponseRunsNothing)
{
    EXPECT_TRUE(post(&a, 3, false).empty());
    ASSERT_EQ(calls.size(), 1u);
    advance(2);
    EXPECT_TRUE(post(&a, 3, false).empty());
    advance(3);
    auto ack = drain();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].m.type, ACK);
    EXPECT_EQ(ack[0].m.code, 0);
    advance(2000);
    auto ackAgain = post(&a, 3, false);
    ASSERT_EQ(ackAgain.size(), 1u);
    EXPECT_EQ(ackAgain[0].raw, ack[0].raw);
    EXPECT_EQ(calls.size(), 1u);

    respond(calls[0].request, code(2, 1), "1");
    velto_coap_server_request_free(calls[0].request);
    handled = 1;
    auto response = drain();
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(response[0].m.type, CON);
    feed(message(ACK, 0, response[0].m.messageId, {}), &a);
    EXPECT_EQ(requests.activeRequests, 0u);
    advance(100000);
    auto late = post(&a, 3);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].raw, ack[0].raw);
    EXPECT_EQ(calls.size(), 1u);
}

// A client that sends thousands of requests a second wraps its message ids
// within seconds, so a kept answer's message id comes again with a new
// request, which has a new token. It is a new request: it runs and gets its
// own answer, not the kept one (an answer for another token, or an empty
// ACK whose separate response never comes), and both exchanges' answers stay
// for their retransmissions.
TEST_F(CoapServerCounter, AKeptMessageIdWithAnotherTokenIsANewRequest)
{
    enum First { IN_ITS_ACK, AFTER_AN_EMPTY_ACK, WITH_ITS_HANDLER };
    const struct {
        const char* name;
        First first;
    } cases[] = {
        {"answered in its ACK", IN_ITS_ACK},
        {"answered after an empty ACK", AFTER_AN_EMPTY_ACK},
        {"still with its handler after an empty ACK", WITH_ITS_HANDLER},
    };
    uint16_t mid = 2566;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mid++;
        const Bytes older{0xa0, (uint8_t)mid}, newer{0xb0, (uint8_t)mid};
        std::vector<Packet> first = post(&a, mid, older, c.first == IN_ITS_ACK);
        if (c.first != IN_ITS_ACK) {
            advance(5);
            first = drain();  // the empty ACK, once the hold is over
        }
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].m.code, c.first == IN_ITS_ACK ? code(2, 1) : 0);
        if (c.first == AFTER_AN_EMPTY_ACK) {
            answerAll();
            auto separate = drain();
            ASSERT_EQ(separate.size(), 1u);
            feed(message(ACK, 0, separate[0].m.messageId, {}), &a);
        }
        size_t before = calls.size();
        advance(5000);
        EXPECT_TRUE(post(&a, mid, newer, false).empty());  // its ACK is held for the answer
        ASSERT_EQ(calls.size(), before + 1);
        respond(calls.back().request, code(2, 4), "newer");
        velto_coap_server_request_free(calls.back().request);
        auto reused = drain();
        ASSERT_EQ(reused.size(), 1u);
        expectAnswerInAck(reused[0], mid, code(2, 4), newer, "newer");

        // A retransmission of either still gets its own answer and runs nothing.
        advance(2000);
        auto olderAgain = post(&a, mid, older, false);
        ASSERT_EQ(olderAgain.size(), 1u);
        EXPECT_EQ(olderAgain[0].raw, first[0].raw);
        auto newerAgain = post(&a, mid, newer, false);
        ASSERT_EQ(newerAgain.size(), 1u);
        EXPECT_EQ(newerAgain[0].raw, reused[0].raw);
        EXPECT_EQ(calls.size(), before + 1);
        if (c.first == WITH_ITS_HANDLER) {
            respond(calls[before - 1].request, code(2, 4), "older");
            velto_coap_server_request_free(calls[before - 1].request);
        }
        handled = calls.size();
        auto rest = drain();  // the separate answer of a request still with its handler
        EXPECT_EQ(rest.size(), c.first == WITH_ITS_HANDLER ? 1u : 0u);
        for (const Packet& p : rest) {
            EXPECT_EQ(p.token(), older);
            feed(message(ACK, 0, p.m.messageId, {}), &a);
        }
    }
    EXPECT_EQ(requests.activeRequests, 0u);
}

// A peer's floor is its newest answers within a count and bytes. Without a
// shared total nothing else is kept: what leaves a floor, by count or by
// bytes, is gone, whatever other peers do, and an answer larger than the
// floor is not kept at all.
TEST_F(CoapServerCounter, AFloorKeepsAPeersNewestAnswersWithinItsCountAndBytes)
{
    const size_t small = sizeof(velto_coap_server_answer) + 16;  // an answer of up to 16 bytes
    velto_coap_server_set_answer_limits(&requests, 1 << 20, 0);
    velto_coap_server_set_answer_floor(&requests, 4, 4 * small);
    auto runs = [this](void* from, uint16_t mid) {
        size_t before = calls.size();
        EXPECT_EQ(post(from, mid).size(), 1u);
        return calls.size() - before;
    };
    padding.assign(100, 'u');
    runs(&a, 1);  // leaves the floor by bytes once three small ones follow
    padding.clear();
    for (uint16_t mid = 2; mid <= 6; mid++) {
        runs(&a, mid);  // 2 leaves by count once 6 comes
    }
    for (uint16_t mid = 1; mid <= 100; mid++) {
        runs(&b, mid);
    }
    padding.assign(300, 'u');
    runs(&c, 1);
    padding.clear();
    struct Case {
        void* peer;
        uint16_t mid;
        size_t runs;
    };
    // Kept ones first: running one again makes it a newest answer.
    const Case cases[] = {{&a, 3, 0}, {&a, 6, 0}, {&b, 97, 0}, {&b, 100, 0},
                          {&a, 1, 1}, {&a, 2, 1}, {&b, 96, 1}, {&c, 1, 1}};
    for (const Case& k : cases) {
        EXPECT_EQ(runs(k.peer, k.mid), k.runs) << (k.peer == &a ? "a " : k.peer == &b ? "b " : "c ") << k.mid;
    }
}

// Bytes the engine holds, counted by the allocator from a baseline, so that
// a bound is checked against memory rather than against the engine's own
// counters.
long long heldBytes = 0;
void* heldCalloc(size_t count, size_t size)
{
    void* block = calloc(count, size);
    heldBytes += block != nullptr ? (long long)malloc_usable_size(block) : 0;
    return block;
}
void heldFree(void* block)
{
    heldBytes -= block != nullptr ? (long long)malloc_usable_size(block) : 0;
    free(block);
}

// Hundreds of connections that never stop sending small confirmable
// requests, two a second each, fill the shared total of kept answers; a
// connection that asked three times keeps its answers in its floor, so its
// retransmissions 2, 10 and 45 s later get them byte for byte and run
// nothing. What the engine holds stays within connections x (record +
// floor) + the shared total.
TEST_F(CoapServerCounter, KeptAnswersOfAQuietConnectionSurviveAFloodOfConnections)
{
    const size_t FLOOR_ANSWERS = 4, FLOOR_BYTES = 1024, SHARED = 256 * 1024;
    const size_t record = sizeof(velto_coap_server_peer);
    velto_coap_server_set_answer_limits(&requests, 16 * 1024, SHARED);
    velto_coap_server_set_answer_floor(&requests, FLOOR_ANSWERS, FLOOR_BYTES);
    server.allocator = {&heldCalloc, &heldFree};
    const long long baseline = heldBytes;
    struct Retransmission {
        uint32_t after;  // ms after the answer
        uint16_t mid;
    };
    // Answers of some 200 bytes, such as a user's record: three of them
    // hold more than the flood leaves each connection above its floor, so
    // without a floor the quiet one is the first to give way.
    const Retransmission retransmissions[] = {{2000, 1}, {10000, 2}, {45000, 3}};
    for (size_t strangerCount : {460u, 1000u}) {
        SCOPED_TRACE(strangerCount);
        std::vector<int> strangers(strangerCount);
        int quiet = 0;
        std::map<uint16_t, Bytes> answered;
        padding.assign(200, 'u');
        for (const auto& r : retransmissions) {
            auto got = post(&quiet, r.mid);
            ASSERT_EQ(got.size(), 1u);
            answered[r.mid] = got[0].raw;
        }
        padding.clear();
        const uint32_t start = now;
        size_t next = 0;
        long long mostHeld = 0;
        for (uint16_t round = 1; next < std::size(retransmissions); round++) {
            advance(500);
            for (int& stranger : strangers) {
                ASSERT_EQ(post(&stranger, round).size(), 1u);
            }
            mostHeld = std::max(mostHeld, heldBytes - baseline);
            const Retransmission& r = retransmissions[next];
            if (now - start >= r.after) {
                SCOPED_TRACE(r.after);
                size_t runs = calls.size();
                auto again = post(&quiet, r.mid);
                ASSERT_EQ(again.size(), 1u);
                EXPECT_EQ(again[0].raw, answered[r.mid]);
                EXPECT_EQ(calls.size(), runs);
                next++;
            }
        }
        // The flood did fill the shared total; the engine held no more than
        // every connection's record and floor beside it, and one spare block.
        EXPECT_GT(mostHeld, (long long)SHARED);
        EXPECT_LE(mostHeld, (long long)((strangerCount + 1) * (record + FLOOR_BYTES) + SHARED + 256));
        for (int& stranger : strangers) {
            velto_coap_server_remove_connection(&requests, &stranger);
        }
        velto_coap_server_remove_connection(&requests, &quiet);
        EXPECT_EQ(velto_coap_server_answer_bytes(&requests, nullptr), 0u);
    }
}

// Answers hold bytes from the moment their payload is set until their
// exchange ends. Within a peer's floor they are its own; above it they share
// a total; a peer holds at most its share. A payload beyond these is not
// stored, the handler is told, and the client gets 5.03 unless a later
// payload fits; the peer's own answers that wait for a next block request
// give way first.
TEST_F(CoapServer, AnswersHoldBytesWithinAFloorAShareAndATotal)
{
    add(GET, {"x"});
    velto_coap_server_set_ack_hold(&requests, 5);
    const velto_coap_server_response_budget budget = {1000, 8000, 6000};
    velto_coap_server_set_response_budget(&requests, &budget);
    int a = 0, b = 0, c = 0;
    struct Step {
        const char* name;
        uint32_t wait;  // ms that pass before the request
        void* from;
        std::vector<size_t> payloads;  // set in turn; the last one stands
        std::vector<velto_coap_error> results;
        uint8_t answer;
        size_t held;  // by the peer afterwards
        size_t all;   // by all peers afterwards
    };
    const velto_coap_error OK = VELTO_COAP_ERROR_OK, NO_ROOM = VELTO_COAP_ERROR_OUT_OF_MEMORY,
                           TOO_LARGE = VELTO_COAP_ERROR_INVALID_PARAMETER;
    // Every answer above 512 bytes waits for its next block request, which
    // none of the clients sends.
    const Step steps[] = {
        {"above the floor", 0, &a, {3000}, {OK}, code(2, 5), 3000, 3000},
        {"the total reached", 10, &b, {5000}, {OK}, code(2, 5), 5000, 8000},
        {"within the floor however full the total", 0, &c, {500}, {OK}, code(2, 5), 0, 8000},
        {"beyond the share", 0, &a, {9000}, {TOO_LARGE}, code(5, 3), 3000, 8000},
        {"answers being fetched keep their bytes", 1000, &c, {1500}, {NO_ROOM}, code(5, 3), 0, 8000},
        // a's answer has waited 2010 ms, b's 2000 ms: b holds the most, and
        // has not yet waited longer than the ACK timeout.
        {"only the peer holding the most gives way", 1000, &c, {1500}, {NO_ROOM}, code(5, 3), 0, 8000},
        {"a peer's answer left waiting gives way to another peer", 1, &c, {1500}, {OK}, code(2, 5), 1500, 4500},
        // c's 1500 and 7000 are beyond its share: its own goes, then a's
        // for the total.
        {"the peer's own answer left waiting gives way to its share", 2001, &c, {7000}, {OK}, code(2, 5), 7000, 7000},
    };
    const std::string data(9000, 'd');
    uint16_t mid = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        advance(step.wait);
        feed(message(CON, GET, ++mid, {(uint8_t)mid}, {path("x")}), step.from);
        ASSERT_FALSE(calls.empty());
        velto_coap_server_request* r = calls.back().request;
        calls.clear();
        velto_coap_server_response_set_code(r, code(2, 5));
        for (size_t i = 0; i < step.payloads.size(); i++) {
            EXPECT_EQ(velto_coap_server_response_set_payload(r, data.data(), step.payloads[i]), step.results[i]);
        }
        EXPECT_EQ(velto_coap_server_send_response(r), VELTO_COAP_ERROR_OK);
        velto_coap_server_request_free(r);
        auto out = drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].m.code, step.answer);
        if (step.answer == code(5, 3)) {
            EXPECT_EQ(out[0].payload(), "Out of resources");
        }
        EXPECT_EQ(velto_coap_server_response_bytes(&requests, step.from), step.held);
        EXPECT_EQ(velto_coap_server_response_bytes(&requests, nullptr), step.all);
    }
    // The answers waiting for their next block request give their bytes
    // back when the wait ends.
    advance(64000);
    EXPECT_EQ(velto_coap_server_response_bytes(&requests, nullptr), 0u);
    EXPECT_EQ(requests.activeRequests, 0u);
}

// 400 DTLS sessions, never authenticated, each ask 4 times for an answer of
// 200 kB, take its first block and vanish without a word. With the device's
// limits, what the engine holds stays within the bound its header states
// (per session its floors and record, and the shared totals), far from the
// 320 MB that whole copies of every answer would hold; a client that asks
// for small answers meanwhile is served every time; and everything goes
// once the waits for the next blocks are over.
TEST_F(CoapServer, VanishingSessionsHoldNoMoreThanTheStatedBound)
{
    add(GET, {"big"});
    add(GET, {"small"});
    const size_t SESSIONS = 400, ASKED = 4, ANSWER = 200 * 1000;
    const size_t REQUEST_FLOOR = 4, TABLE = 256, ANSWER_FLOOR = 16 * 1024, ANSWERS_TOTAL = 4 * 1024 * 1024;
    const size_t KEPT_FLOOR = 1024, KEPT_TOTAL = 256 * 1024;
    velto_coap_server_set_ack_hold(&requests, 5);
    velto_coap_server_set_max_requests(&requests, TABLE, 32);
    velto_coap_server_set_request_floor(&requests, REQUEST_FLOOR);
    const velto_coap_server_response_budget budget = {ANSWER_FLOOR, 1024 * 1024, ANSWERS_TOTAL};
    velto_coap_server_set_response_budget(&requests, &budget);
    velto_coap_server_set_answer_limits(&requests, 16 * 1024, KEPT_TOTAL);
    velto_coap_server_set_answer_floor(&requests, 4, KEPT_FLOOR);
    server.allocator = {&heldCalloc, &heldFree};
    const long long baseline = heldBytes;
    const std::string answer(ANSWER, 'a');
    std::vector<int> sessions(SESSIONS);
    int honest = 0;
    uint16_t mid = 0;
    size_t firstBlocks = 0, refused = 0, honestServed = 0;
    long long mostHeld = 0;
    for (size_t i = 0; i < SESSIONS; i++) {
        for (size_t n = 0; n < ASKED; n++) {
            feed(message(CON, GET, ++mid, {(uint8_t)n}, {path("big")}), &sessions[i]);
            answerAll(answer);
            for (const Packet& p : drain()) {
                firstBlocks += p.m.code == code(2, 5) && p.m.hasBlock2 && (p.m.block2 >> 4) == 0 ? 1 : 0;
                refused += p.m.code == code(5, 3) ? 1 : 0;
            }
            mostHeld = std::max(mostHeld, heldBytes - baseline);
        }
        if (i % 40 == 0) {
            feed(message(CON, GET, ++mid, {0xAA}, {path("small")}), &honest);
            answerAll("small");
            auto out = drain();
            honestServed += out.size() == 1 && out[0].payload() == "small" ? 1 : 0;
        }
        advance(10);  // 4 s for all of them
    }
    EXPECT_EQ(firstBlocks + refused, SESSIONS * ASKED);
    EXPECT_GT(firstBlocks, 0u);
    EXPECT_EQ(honestServed, SESSIONS / 40);

    // The bound: per session its request floor, answer floor, kept-answer
    // floor, record and index entries; the shared table and totals beside.
    // A record with its path, a GET's message and its place in the heap of deadlines.
    const size_t record = sizeof(velto_coap_server_request) + 64 + 4 * sizeof(void*);
    const size_t perSession = REQUEST_FLOOR * record + ANSWER_FLOOR + KEPT_FLOOR + sizeof(velto_coap_server_peer) +
                              12 * sizeof(void*);
    const size_t shared = TABLE * record + ANSWERS_TOTAL + KEPT_TOTAL + 2048;
    EXPECT_LE(mostHeld, (long long)((SESSIONS + 1) * perSession + shared));
    EXPECT_GT(mostHeld, (long long)ANSWERS_TOTAL / 2) << "the flood did fill the shared answers";

    // The waits for the next blocks end; the records of the sessions go
    // with their kept answers, after the exchange lifetime.
    advance(64000);
    EXPECT_EQ(velto_coap_server_response_bytes(&requests, nullptr), 0u);
    EXPECT_EQ(requests.activeRequests, 0u);
    advance(247000);
    EXPECT_EQ(requests.peers.count, 0u);
    velto_coap_server_requests_deinit(&requests);
    EXPECT_EQ(heldBytes, baseline);
    velto_coap_server_requests_init(&requests, &server, &notifyCb, this);
}

// Sessions ask 4 times for an answer of 200 kB, take its first block and
// vanish: 6 of them fill the shared answer bytes, 200 the same and more. An
// honest client that then asks once a second is answered 2.05 within 3 s of
// its first try, and every time after: the vanished sessions' answers give
// way once they have waited longer than the ACK timeout, the peer holding
// the most first, and what is held stays within the budget.
TEST_F(CoapServer, AnHonestClientGetsALargeAnswerSoonAfterSessionsVanish)
{
    add(GET, {"big"});
    const size_t ANSWER = 200 * 1000, FLOOR = 16 * 1024, TOTAL = 4 * 1024 * 1024;
    velto_coap_server_set_ack_hold(&requests, 5);
    velto_coap_server_set_max_requests(&requests, 256, 32);
    velto_coap_server_set_request_floor(&requests, 4);
    const velto_coap_server_response_budget budget = {FLOOR, 1024 * 1024, TOTAL};
    velto_coap_server_set_response_budget(&requests, &budget);
    const std::string answer(ANSWER, 'a');
    uint16_t mid = 0;
    for (size_t sessionCount : {6, 200}) {
        SCOPED_TRACE(sessionCount);
        std::vector<int> sessions(sessionCount);
        for (int& session : sessions) {
            for (uint8_t n = 0; n < 4; n++) {
                feed(message(CON, GET, ++mid, {n}, {path("big")}), &session);
                answerAll(answer);
                drain();
            }
            advance(2);
        }
        EXPECT_GT(velto_coap_server_response_bytes(&requests, nullptr), TOTAL / 2) << "the sessions filled the total";
        int honest = 0;
        int firstServed = -1;
        size_t mostHeld = 0;
        for (int second = 0; second < 6; second++) {
            feed(message(CON, GET, ++mid, {0xB0}, {path("big")}), &honest);
            answerAll(answer);
            auto out = drain();
            ASSERT_EQ(out.size(), 1u);
            if (out[0].m.code != code(2, 5)) {
                EXPECT_EQ(out[0].m.code, code(5, 3));
                EXPECT_EQ(firstServed, -1) << "refused at second " << second << " after being served";
            } else {
                firstServed = firstServed < 0 ? second : firstServed;
                // The client fetches the rest, block by block.
                std::string got = out[0].payload();
                for (uint32_t num = 1; out.size() == 1 && out[0].m.hasBlock2 && (out[0].m.block2 & 8) != 0; num++) {
                    feed(message(CON, GET, ++mid, {0xB0}, {path("big"), block2(num, false, 5)}), &honest);
                    out = drain();
                    ASSERT_EQ(out.size(), 1u);
                    got += out[0].payload();
                }
                EXPECT_EQ(got, answer);
            }
            mostHeld = std::max(mostHeld, velto_coap_server_response_bytes(&requests, nullptr));
            advance(1000);
        }
        EXPECT_GE(firstServed, 0);
        EXPECT_LE(firstServed, 3);
        EXPECT_LE(mostHeld, (sessionCount + 1) * FLOOR + TOTAL);
        for (int& session : sessions) {
            velto_coap_server_remove_connection(&requests, &session);
        }
        velto_coap_server_remove_connection(&requests, &honest);
        EXPECT_EQ(velto_coap_server_response_bytes(&requests, nullptr), 0u);
    }
}

// A full error queue is shared: a peer whose refusals fill it gives up its
// newest places to others, each getting as many as the one holding the most
// less one, and the refusals that stay go in the order they arose.
TEST_F(CoapServer, AFullErrorQueueIsSharedBetweenPeers)
{
    int flooding = 0, single = 0, second = 0;
    auto refuse = [this](void* from, uint16_t mid) {
        feed(message(CON, GET, mid, {(uint8_t)mid, (uint8_t)(mid >> 8)}, {path("nowhere")}), from);
    };
    for (uint16_t mid = 1; mid <= 100; mid++) {
        refuse(&flooding, mid);
    }
    refuse(&single, 1000);
    for (uint16_t mid = 2000; mid < 2040; mid++) {
        refuse(&second, mid);
    }
    std::vector<void*> to;
    auto out = drain(&to);
    ASSERT_EQ(out.size(), (size_t)VELTO_COAP_SERVER_ERROR_QUEUE);
    std::map<void*, std::vector<uint16_t>> byPeer;
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].m.code, code(4, 4));
        byPeer[to[i]].push_back(out[i].m.messageId);
    }
    EXPECT_EQ(byPeer[&single], std::vector<uint16_t>{1000});
    ASSERT_EQ(byPeer[&flooding].size(), 32u);
    ASSERT_EQ(byPeer[&second].size(), 31u);
    for (size_t i = 0; i < 32; i++) {
        EXPECT_EQ(byPeer[&flooding][i], 1 + i) << "the flood kept its oldest";
    }
    for (size_t i = 0; i < 31; i++) {
        EXPECT_EQ(byPeer[&second][i], 2000 + i);
    }
    // Alone, a peer has the whole queue.
    for (uint16_t mid = 3000; mid < 3100; mid++) {
        refuse(&flooding, mid);
    }
    EXPECT_EQ(drain().size(), (size_t)VELTO_COAP_SERVER_ERROR_QUEUE);
}

// Kept answers are found through a keyed hash of message id and token: a
// client that picks message ids the same modulo the bucket count, with
// tokens alike, spreads over the buckets all the same.
TEST_F(CoapServer, KeptAnswersOfChosenIdsSpreadOverTheBuckets)
{
    add(GET, {"x"});
    velto_coap_server_set_ack_hold(&requests, 5);
    const uint8_t key[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    velto_coap_server_set_hash_key(&requests, key);
    const uint16_t COUNT = 256;
    for (uint16_t i = 0; i < COUNT; i++) {
        uint16_t mid = (uint16_t)(i * VELTO_COAP_SERVER_ANSWER_BUCKETS);
        feed(message(CON, GET, mid, {0x01}, {path("x")}));
        ASSERT_EQ(calls.size(), 1u);
        respond(calls.back().request, code(2, 5), "ok");
        velto_coap_server_request_free(calls.back().request);
        calls.clear();
        drain();
    }
    velto_coap_server_peer* own = velto_coap_server_find_peer(&requests, peer);
    ASSERT_NE(own, nullptr);
    size_t longest = 0, kept = 0;
    for (velto_coap_server_answer* bucket : own->buckets) {
        size_t length = 0;
        for (velto_coap_server_answer* a = bucket; a != nullptr; a = a->sameBucket) {
            length++;
        }
        kept += length;
        longest = std::max(longest, length);
    }
    EXPECT_EQ(kept, COUNT);
    EXPECT_LT(longest, (size_t)COUNT / 8) << "one bucket holds most of them";
    // Each is still found: a retransmission gets its answer and runs nothing.
    feed(message(CON, GET, (uint16_t)(7 * VELTO_COAP_SERVER_ANSWER_BUCKETS), {0x01}, {path("x")}));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload(), "ok");
}

// The queues of packets due and the heap of deadlines stand for a walk of
// every request: under a random mix of peers, uploads, answers now and
// later, ACKs, resets and time, what they give matches that walk after each
// step.
TEST_F(CoapServer, DueQueuesAndDeadlinesMatchAWalkOfEveryRequest)
{
    add(GET, {"x"});
    add(POST, {"up"});
    velto_coap_server_set_ack_hold(&requests, 5);
    velto_coap_server_set_max_requests(&requests, 16, 8);
    velto_coap_server_set_request_floor(&requests, 2);
    std::mt19937 random(12345);
    int peers[5] = {};
    const std::string big(1300, 'b');
    uint16_t mid = 0;
    std::vector<velto_coap_server_request*> held;
    auto walk = [this](bool* send, bool* timer, uint32_t* earliest) {
        *send = requests.errorCount > 0 || requests.ack.used || requests.rst.used || requests.answers.replay != nullptr;
        *timer = false;
        for (velto_coap_server_request* r = requests.head; r != nullptr; r = r->next) {
            *send = *send || r->ackDue || r->continuePending ||
                    (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && r->responsePending);
            auto consider = [&](uint32_t t) {
                if (!*timer || (int32_t)(t - *earliest) < 0) {
                    *earliest = t;
                    *timer = true;
                }
            };
            if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING) {
                consider(r->requestTimer);
            } else if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && !r->responsePending) {
                consider(r->responseTimer);
            }
            if (r->ackHeld) {
                consider(r->ackDeadline);
            }
        }
    };
    for (int step = 0; step < 4000; step++) {
        void* from = &peers[random() % 5];
        uint8_t tok = (uint8_t)(random() % 12);
        switch (random() % 9) {
        case 0:
        case 1:
            feed(message(random() % 4 == 0 ? NON : CON, GET, ++mid, {tok}, {path("x")}), from);
            break;
        case 2:
            feed(message(CON, POST, ++mid, {tok}, {path("up"), block1(random() % 2, random() % 2 == 0, 5)},
                         Bytes(512, 'u')),
                 from);
            break;
        case 3:
            feed(message(CON, GET, ++mid, {tok}, {path("x"), block2(1 + random() % 2, false, 5)}), from);
            break;
        case 4:
            feed(message(random() % 2 == 0 ? ACK : RST, 0, (uint16_t)(requests.messageIdCounter - random() % 4), {}),
                 from);
            break;
        case 5:
            for (int i = 0; i < 1 + (int)(random() % 3); i++) {
                uint8_t buffer[1500];
                if (velto_coap_server_next_event(&requests) == VELTO_COAP_SERVER_NEXT_EVENT_SEND) {
                    velto_coap_server_write_packet(&requests, now, buffer, buffer + sizeof(buffer));
                }
            }
            break;
        case 6:
            advance(random() % 4 == 0 ? 2000 + random() % 3000 : random() % 10);
            break;
        case 7:
            if (random() % 8 == 0) {
                velto_coap_server_remove_connection(&requests, from);
            }
            break;
        default:
            break;
        }
        // Handlers answer now, later or never; the application lets go.
        for (auto& call : calls) {
            if (random() % 3 != 0) {
                respond(call.request, code(2, 5), random() % 2 == 0 ? std::string("s") : big);
                velto_coap_server_request_free(call.request);
            } else {
                held.push_back(call.request);
            }
        }
        calls.clear();
        if (!held.empty() && random() % 4 == 0) {
            velto_coap_server_request* r = held[random() % held.size()];
            held.erase(std::find(held.begin(), held.end(), r));
            if (velto_coap_server_request_get_peer(r) != nullptr && random() % 2 == 0) {
                respond(r, code(2, 5), big);
            }
            velto_coap_server_request_free(r);
        }
        bool send = false, timer = false;
        uint32_t earliest = 0, deadline = 0;
        walk(&send, &timer, &earliest);
        ASSERT_EQ(velto_coap_server_next_event(&requests) == VELTO_COAP_SERVER_NEXT_EVENT_SEND, send) << step;
        ASSERT_EQ(velto_coap_server_next_timeout(&requests, &deadline), timer) << step;
        if (timer) {
            ASSERT_EQ(deadline, earliest) << step;
        }
    }
    for (velto_coap_server_request* r : held) {
        velto_coap_server_request_free(r);
    }
}

// A client that keeps its places full sends its next request as soon as it
// has an answer, which may be before the application lets go of the answered
// request: that one's place is free once its exchange is over. One the
// application has not answered keeps its place.
TEST_F(CoapServer, AnAnsweredRequestGivesItsPlaceBackBeforeTheApplicationLetsGo)
{
    add(GET, {"x"});
    velto_coap_server_set_ack_hold(&requests, 5);
    velto_coap_server_set_max_requests(&requests, 0, 2);
    velto_coap_server_set_request_floor(&requests, 2);
    auto ask = [this](uint16_t mid) {
        feed(message(CON, GET, mid, {(uint8_t)mid}, {path("x")}));
        return drain();
    };
    ask(1);
    ask(2);
    ASSERT_EQ(calls.size(), 2u);
    respond(calls[0].request, code(2, 5), "one");
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload(), "one");
    // calls[0] is answered but still held; calls[1] is with the application.
    out = ask(3);
    EXPECT_TRUE(out.empty()) << "the answer is held for the handler";
    ASSERT_EQ(calls.size(), 3u);
    out = ask(4);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m.code, code(5, 3)) << "two requests are with the application";
    for (auto& call : calls) {
        velto_coap_server_request_free(call.request);
    }
    drain();
    EXPECT_EQ(requests.activeRequests, 0u);
}

TEST_F(CoapServer, Block1UploadIsAcknowledgedWithContinueAndAssembled)
{
    add(PUT, {"up"});
    std::string body(1200, 'x');
    for (size_t i = 0; i < body.size(); i++) {
        body[i] = (char)('a' + i % 26);
    }
    auto part = [&](size_t from, size_t n) { return Bytes(body.begin() + from, body.begin() + from + n); };
    feed(message(CON, PUT, 1, token, {path("up"), block1(0, true, 5)}, part(0, 512)));
    auto c0 = drain();
    ASSERT_EQ(c0.size(), 1u);
    EXPECT_EQ(c0[0].m.code, code(2, 31));
    EXPECT_EQ(c0[0].m.messageId, 1);
    EXPECT_EQ(c0[0].m.block1, (0u << 4) | 8 | 5);
    // A duplicate of a block gets its Continue again.
    feed(message(CON, PUT, 1, token, {path("up"), block1(0, true, 5)}, part(0, 512)));
    EXPECT_EQ(drain().size(), 1u);
    feed(message(CON, PUT, 2, token, {path("up"), block1(1, true, 5)}, part(512, 512)));
    auto c1 = drain();
    ASSERT_EQ(c1.size(), 1u);
    EXPECT_EQ(c1[0].m.block1, (1u << 4) | 8 | 5);
    feed(message(CON, PUT, 3, token, {path("up"), block1(2, false, 5)}, part(1024, 176)));
    auto ack = drain();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].m.code, 0);
    EXPECT_EQ(ack[0].m.messageId, 3);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payload, body);

    respond(calls[0].request, code(2, 4), "");
    velto_coap_server_request_free(calls[0].request);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m.code, code(2, 4));
    EXPECT_TRUE(out[0].m.hasBlock1);
    EXPECT_EQ(out[0].m.block1, (2u << 4) | 5);
}

TEST_F(CoapServer, Block1ErrorsEndTheRequest)
{
    add(PUT, {"up"});
    velto_coap_server_set_max_request_payload(&requests, 1024);
    Bytes block(512, 'b');
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;
        uint8_t code;
        std::string text;
    };
    const Case cases[] = {
        {"wrong offset",
         {message(CON, PUT, 1, {1}, {path("up"), block1(1, true, 5)}, block)},
         code(4, 8),
         ""},
        {"short middle block",
         {message(CON, PUT, 1, {2}, {path("up"), block1(0, true, 5)}, Bytes(100, 'b'))},
         code(4, 0),
         "Wrong payload length"},
        {"format changed",
         {message(CON, PUT, 1, {3}, {path("up"), format(60), block1(0, true, 5)}, block),
          message(CON, PUT, 2, {3}, {path("up"), format(50), block1(1, false, 5)}, block)},
         code(4, 8),
         "Content-Format changed"},
        {"too large",
         {message(CON, PUT, 1, {4}, {path("up"), block1(0, true, 5)}, block),
          message(CON, PUT, 2, {4}, {path("up"), block1(1, true, 5)}, block),
          message(CON, PUT, 3, {4}, {path("up"), block1(2, false, 5)}, Bytes(10, 'b'))},
         code(4, 13),
         "Request entity too large"},
    };
    for (const auto& c : cases) {
        std::vector<Packet> out;
        for (const auto& d : c.datagrams) {
            feed(d);
            auto more = drain();
            out.insert(out.end(), more.begin(), more.end());
        }
        ASSERT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out.back().m.code, c.code) << c.name;
        EXPECT_EQ(out.back().payload(), c.text) << c.name;
        EXPECT_EQ(requests.activeRequests, 0u) << c.name;
    }
    EXPECT_TRUE(calls.empty());
}

Option size1(uint32_t total)
{
    return {60, uintBytes(total)};
}

// Allocations of upload-sized blocks (1 KiB and more), counted to show how
// often a body is grown and copied.
size_t largeAllocations = 0;
void* countingCalloc(size_t count, size_t size)
{
    largeAllocations += count * size >= 1024 ? 1 : 0;
    return calloc(count, size);
}

// Peers a and b have authenticated, u has not.
int peerA = 0, peerB = 0, peerU = 0;
bool trustedPeer(void*, void* peer)
{
    return peer != &peerU;
}

// One block of 1024 bytes (SZX 6) of the upload with this token.
Bytes uploadBlock(uint8_t tokenByte, uint16_t mid, uint32_t num, bool more, std::vector<Option> extra = {})
{
    std::vector<Option> options = {path("up")};
    options.push_back(block1(num, more, 6));
    for (auto& o : extra) {
        options.push_back(o);
    }
    return message(NON, POST, mid, {tokenByte}, options, Bytes(1024, 'u'));
}

TEST_F(CoapServer, UnfinishedUploadsAreHeldWithinTheirBudgets)
{
    add(POST, {"up"});
    const velto_coap_server_upload_budget budget = {8192, 2048, 12288};
    velto_coap_server_set_upload_budget(&requests, &budget, &trustedPeer);
    uint16_t mid = 1;
    // Sends block `num` of the upload `tokenByte` from `from`; the answer's code, or 0 for none.
    auto send = [&](void* from, uint8_t tokenByte, uint32_t num, bool more) -> uint8_t {
        feed(uploadBlock(tokenByte, mid++, num, more), from);
        auto out = drain();
        return out.empty() ? 0 : out.back().m.code;
    };
    const uint8_t CONTINUE = code(2, 31), TOO_LARGE = code(4, 13), NO_ROOM_NOW = code(5, 3);

    // An authenticated peer fills its share with one upload; the block that
    // would go beyond it is refused before it is stored, ending the upload.
    for (uint32_t num = 0; num < 8; num++) {
        ASSERT_EQ(send(&peerA, 1, num, true), CONTINUE) << num;
    }
    EXPECT_EQ(velto_coap_server_upload_bytes(&requests, &peerA), 8192u);
    EXPECT_EQ(send(&peerA, 1, 8, true), TOO_LARGE);
    EXPECT_EQ(velto_coap_server_upload_bytes(&requests, &peerA), 0u);
    EXPECT_EQ(requests.activeRequests, 0u);

    // Its share counts all of its unfinished uploads together; an upload
    // that would fit the share alone is told to come again.
    for (uint32_t num = 0; num < 4; num++) {
        ASSERT_EQ(send(&peerA, 2, num, true), CONTINUE);
        ASSERT_EQ(send(&peerA, 3, num, true), CONTINUE);
    }
    EXPECT_EQ(velto_coap_server_upload_bytes(&requests, &peerA), 8192u);
    EXPECT_EQ(send(&peerA, 3, 4, true), NO_ROOM_NOW);
    EXPECT_EQ(velto_coap_server_upload_bytes(&requests, &peerA), 4096u);

    // A peer that has not authenticated gets the smaller share.
    EXPECT_EQ(send(&peerU, 4, 0, true), CONTINUE);
    EXPECT_EQ(send(&peerU, 4, 1, true), CONTINUE);
    EXPECT_EQ(send(&peerU, 4, 2, true), TOO_LARGE);
    EXPECT_EQ(send(&peerU, 5, 0, true), CONTINUE);
    EXPECT_EQ(send(&peerU, 5, 1, true), CONTINUE);
    // A body that ends with its block leaves the budget at once, so it is
    // taken even with the share full.
    size_t served = calls.size();
    EXPECT_EQ(send(&peerU, 6, 0, false), 0);
    EXPECT_EQ(calls.size(), served + 1);

    // The total: a holds 4096, u 2048; b may add what is left of 12288.
    for (uint32_t num = 0; num < 6; num++) {
        ASSERT_EQ(send(&peerB, 7, num, true), CONTINUE) << num;
    }
    EXPECT_EQ(velto_coap_server_upload_bytes(&requests, nullptr), 12288u);
    EXPECT_EQ(send(&peerB, 8, 0, true), NO_ROOM_NOW) << "a new upload finds no room";
    EXPECT_EQ(send(&peerB, 7, 6, true), NO_ROOM_NOW);

    // Unfinished uploads that stop give their bytes back when they time out.
    advance(64000);
    EXPECT_EQ(velto_coap_server_upload_bytes(&requests, nullptr), 0u);
    for (auto& call : calls) {
        velto_coap_server_request_free(call.request);
    }
}

TEST_F(CoapServer, AnUploadGrowsItsBodyGeometricallyOrOnceFromSize1)
{
    add(POST, {"up"});
    server.allocator.calloc = &countingCalloc;
    // 256 blocks: a body copied on every block would be allocated 256 times.
    largeAllocations = 0;
    for (uint32_t num = 0; num < 256; num++) {
        feed(uploadBlock(1, (uint16_t)(num + 1), num, num < 255));
        drain();
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payload, std::string(256 * 1024, 'u'));
    EXPECT_LE(largeAllocations, 10u);

    // With the size announced in the first block, the body is allocated once.
    largeAllocations = 0;
    for (uint32_t num = 0; num < 8; num++) {
        std::vector<Option> announce;
        if (num == 0) {
            announce.push_back(size1(8 * 1024));
        }
        feed(uploadBlock(2, (uint16_t)(num + 300), num, num < 7, announce));
        drain();
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].payload.size(), 8u * 1024);
    EXPECT_EQ(largeAllocations, 1u);
    for (auto& call : calls) {
        velto_coap_server_request_free(call.request);
    }
}

TEST_F(CoapServer, Block2DownloadFollowsTheClientsBlockRequests)
{
    add(GET, {"big"});
    std::string body(1300, 0);
    for (size_t i = 0; i < body.size(); i++) {
        body[i] = (char)(i % 251);
    }
    feed(message(CON, GET, 1, token, {path("big")}));
    drain();
    respond(calls[0].request, code(2, 5), body);
    velto_coap_server_request_free(calls[0].request);

    std::string assembled;
    uint16_t mid = 1;
    for (uint32_t n = 0; n < 3; n++) {
        auto out = drain();
        ASSERT_EQ(out.size(), n == 0 ? 1u : 2u) << n;  // later blocks follow the empty ACK of the block request
        const Packet& block = out.back();
        ASSERT_TRUE(block.m.hasBlock2);
        EXPECT_EQ(block.m.block2 >> 4, n);
        EXPECT_EQ((block.m.block2 & 8) != 0, n < 2);
        EXPECT_EQ(block.m.block2 & 7, 5u);
        assembled += block.payload();
        feed(message(ACK, 0, block.m.messageId, {}));
        if (n < 2) {
            feed(message(CON, GET, ++mid, token, {path("big"), block2(n + 1, false, 5)}));
        }
    }
    EXPECT_EQ(assembled, body);
    EXPECT_EQ(requests.activeRequests, 0u);
}

TEST_F(CoapServer, Block2WishOfTheFirstRequestSetsTheBlockSize)
{
    add(GET, {"big"});
    feed(message(CON, GET, 1, token, {path("big"), block2(0, false, 2)}));
    drain();
    respond(calls[0].request, code(2, 5), std::string(200, 'z'));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m.payloadLength, 64u);
    EXPECT_EQ(out[0].m.block2, 8u | 2u);
    velto_coap_server_request_free(calls[0].request);

    // A next-block request beyond the payload is refused.
    feed(message(ACK, 0, out[0].m.messageId, {}));
    feed(message(CON, GET, 2, token, {path("big"), block2(9, false, 2)}));
    auto refused = drain();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].m.code, code(4, 0));
    EXPECT_EQ(refused[0].payload(), "Bad block option");
}

TEST_F(CoapServer, UnacknowledgedResponseIsSentFiveTimesThenDropped)
{
    add(GET, {"x"});
    feed(message(CON, GET, 1, token, {path("x")}));
    drain();
    respond(calls[0].request, code(2, 5), "r");
    velto_coap_server_request_free(calls[0].request);
    std::vector<uint32_t> sentAt;
    uint32_t start = now;
    for (uint32_t t = 0; t <= 70000; t += 500) {
        for (auto& p : drain()) {
            EXPECT_EQ(p.m.type, CON);
            sentAt.push_back(now - start);
        }
        advance(500);
    }
    EXPECT_EQ(sentAt, (std::vector<uint32_t>{0, 2000, 6000, 14000, 30000}));
    EXPECT_EQ(requests.activeRequests, 0u);
}

TEST_F(CoapServer, NextBlockWaitExpiresAfter64Seconds)
{
    add(GET, {"big"});
    feed(message(NON, GET, 1, token, {path("big")}));
    respond(calls[0].request, code(2, 5), std::string(600, 'q'));
    velto_coap_server_request_free(calls[0].request);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m.type, NON);
    // A NON block counts as delivered at once.
    advance(0);
    EXPECT_EQ(requests.activeRequests, 0u);

    feed(message(CON, GET, 5, {9}, {path("big")}));
    drain();
    respond(calls[1].request, code(2, 5), std::string(600, 'q'));
    velto_coap_server_request_free(calls[1].request);
    auto first = drain();
    ASSERT_EQ(first.size(), 1u);
    feed(message(ACK, 0, first[0].m.messageId, {}));
    uint32_t deadline = 0;
    ASSERT_TRUE(velto_coap_server_next_timeout(&requests, &deadline));
    EXPECT_EQ(deadline, now + 64000);
    advance(63999);
    EXPECT_EQ(requests.activeRequests, 1u);
    advance(1);
    EXPECT_EQ(requests.activeRequests, 0u);
}

TEST_F(CoapServer, ReleasedWithoutAnswerAndLostConnection)
{
    add(GET, {"x"});
    feed(message(NON, GET, 1, token, {path("x")}));
    velto_coap_server_request_free(calls[0].request);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m.code, code(5, 0));
    EXPECT_EQ(out[0].payload(), "Request unhandled");
    advance(0);

    feed(message(CON, GET, 2, {7}, {path("x")}));
    velto_coap_server_remove_connection(&requests, peer);
    EXPECT_TRUE(drain().empty());  // the queued empty ACK went with the connection
    velto_coap_server_response_set_code(calls[1].request, code(2, 5));
    EXPECT_EQ(velto_coap_server_send_response(calls[1].request), VELTO_COAP_ERROR_NO_CONNECTION);
    velto_coap_server_request_free(calls[1].request);
    EXPECT_EQ(requests.activeRequests, 0u);
}

TEST_F(CoapServer, LiveRequestsAreBoundedPerPeerAndInAll)
{
    add(GET, {"x"});
    velto_coap_server_set_max_requests(&requests, 3, 2);
    int a = 0, b = 0, c = 0;
    struct Step {
        void* peer;
        uint16_t mid;
        bool served;
    };
    // Each request gets a token of its own and stays with the handler.
    const Step steps[] = {
        {&a, 1, true}, {&a, 2, true}, {&a, 3, false},  // the peer's limit
        {&b, 4, true}, {&c, 5, false},                  // the total
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.mid);
        size_t before = calls.size();
        feed(message(CON, GET, step.mid, {(uint8_t)step.mid}, {path("x")}), step.peer);
        auto out = drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(calls.size() - before, step.served ? 1u : 0u);
        EXPECT_EQ(out[0].m.code, step.served ? 0 : code(5, 3));
        if (!step.served) {
            EXPECT_EQ(out[0].payload(), "Out of resources");
        }
    }
    EXPECT_EQ(requests.activeRequests, 3u);

    // An answered request makes room for its peer again.
    respond(calls[0].request, code(2, 5), "");
    velto_coap_server_request_free(calls[0].request);
    auto response = drain();
    ASSERT_EQ(response.size(), 1u);
    feed(message(ACK, 0, response[0].m.messageId, {}), &a);
    feed(message(CON, GET, 6, {6}, {path("x")}), &a);
    EXPECT_EQ(calls.size(), 4u);
    for (size_t i = 1; i < calls.size(); i++) {
        velto_coap_server_request_free(calls[i].request);
    }
}

// Each connection has a floor of open requests outside the shared table.
// With the table full of requests that 300 connections left with the
// application, a new connection and one that holds fewer than its floor
// still get places, the ones holding the most are refused, a request that
// ends in a floor hands that place to its connection's shared one, a
// connection that goes gives its places back at once, and the records stay
// within connections x floor + table.
TEST_F(CoapServer, EveryConnectionKeepsAFloorOfOpenRequestsWhenTheTableIsFull)
{
    add(GET, {"x"});
    const size_t FLOOR = 4, TABLE = 256, PER_CONNECTION = 32;
    velto_coap_server_set_max_requests(&requests, TABLE, PER_CONNECTION);
    velto_coap_server_set_request_floor(&requests, FLOOR);
    std::vector<int> connections(300);
    int fresh = 0;
    uint16_t mid = 0;
    // Sends `count` requests that stay with the application; how many got a place.
    auto ask = [&](void* from, size_t count) {
        size_t served = 0;
        for (size_t i = 0; i < count; i++) {
            mid++;
            size_t before = calls.size();
            feed(message(CON, GET, mid, {(uint8_t)mid, (uint8_t)(mid >> 8)}, {path("x")}), from);
            auto out = drain();
            EXPECT_EQ(out.size(), 1u);
            bool refused = !out.empty() && out[0].m.code == code(5, 3);
            EXPECT_EQ(calls.size() - before, refused ? 0u : 1u);
            served += refused ? 0 : 1;
        }
        return served;
    };
    // Connection 1 holds two; every other one asks for eight. The first 64
    // of them take the table's 256 places beyond their floors.
    ASSERT_EQ(ask(&connections[1], 2), 2u);
    for (size_t i = 0; i < connections.size(); i++) {
        if (i != 1) {
            ASSERT_EQ(ask(&connections[i], 8), i <= 64 ? 8u : FLOOR) << i;
        }
    }
    EXPECT_EQ(calls.size(), 64 * 8 + 235 * FLOOR + 2);
    EXPECT_LE(calls.size(), connections.size() * FLOOR + TABLE);

    struct Case {
        void* from;
        size_t asked;
        size_t served;
    };
    const Case cases[] = {
        {&fresh, 5, FLOOR},            // a new connection: its floor
        {&connections[1], 3, 2},       // holds fewer than its floor: up to it
        {&connections[0], 1, 0},       // holds the most: the table is full
        {&connections[200], 1, 0},     // holds its floor: the table is full
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from == &fresh ? -1 : (int)((int*)c.from - connections.data()));
        EXPECT_EQ(ask(c.from, c.asked), c.served);
    }

    // Connection 0's first request, in its floor, is answered: one of its
    // shared places moves into the floor and the freed one is for anyone.
    std::vector<bool> letGo(calls.size());
    auto callsOf = [&](void* from) {
        std::vector<size_t> found;
        for (size_t i = 0; i < calls.size(); i++) {
            if ((i >= letGo.size() || !letGo[i]) && calls[i].request->peer == from) {
                found.push_back(i);
            }
        }
        return found;
    };
    size_t first = callsOf(&connections[0]).front();
    respond(calls[first].request, code(2, 5), "");
    velto_coap_server_request_free(calls[first].request);
    letGo[first] = true;
    auto response = drain();
    ASSERT_EQ(response.size(), 1u);
    feed(message(ACK, 0, response[0].m.messageId, {}), &connections[0]);
    EXPECT_EQ(ask(&connections[200], 2), 1u);

    // A connection that goes gives its places back at once, though the
    // application still holds its requests.
    auto ofGone = callsOf(&connections[2]);
    ASSERT_EQ(ofGone.size(), 8u);
    velto_coap_server_remove_connection(&requests, &connections[2]);
    EXPECT_EQ(ask(&connections[201], 5), 4u);
    EXPECT_EQ(ask(&connections[2], 5), FLOOR) << "back with a floor of its own";
    for (size_t i : ofGone) {
        EXPECT_EQ(velto_coap_server_send_response(calls[i].request), VELTO_COAP_ERROR_NO_CONNECTION);
        velto_coap_server_request_free(calls[i].request);
        letGo[i] = true;
    }
    EXPECT_EQ(requests.sharedRequests, TABLE);

    letGo.resize(calls.size());
    for (size_t i = 0; i < calls.size(); i++) {
        if (!letGo[i]) {
            velto_coap_server_request_free(calls[i].request);
        }
    }
}

// Requests beyond a connection's places that arrive together, before the
// owner writes a packet (a client pipelining more than the device takes),
// are each refused at once rather than on their retransmission. Up to 64
// refusals wait; one beyond them comes when its request is retransmitted,
// and those of a connection that goes go with it.
TEST_F(CoapServer, RequestsBeyondTheLimitAreRefusedAsTheyArrive)
{
    add(GET, {"x"});
    velto_coap_server_set_ack_hold(&requests, 5);
    velto_coap_server_set_max_requests(&requests, 256, 32);
    velto_coap_server_set_request_floor(&requests, 4);
    int other = 0;
    auto get = [this](uint16_t mid, void* from = nullptr, const char* where = "x") {
        feed(message(CON, GET, mid, {(uint8_t)mid, (uint8_t)(mid >> 8)}, {path(where)}), from);
    };
    // The refusals among the packets, by message id, each checked for its peer and token.
    auto refusals = [this](const std::vector<Packet>& out, const std::vector<void*>& to, void* of) {
        std::vector<uint16_t> mids;
        for (size_t i = 0; i < out.size(); i++) {
            const velto_coap_message& m = out[i].m;
            if (m.code == code(5, 3) && to[i] == of) {
                EXPECT_EQ(m.type, ACK);
                EXPECT_EQ(out[i].payload(), "Out of resources");
                EXPECT_EQ(out[i].token(), (Bytes{(uint8_t)m.messageId, (uint8_t)(m.messageId >> 8)}));
                mids.push_back(m.messageId);
            }
        }
        return mids;
    };
    auto range = [](uint16_t from, uint16_t to) {
        std::vector<uint16_t> mids;
        for (uint16_t mid = from; mid <= to; mid++) {
            mids.push_back(mid);
        }
        return mids;
    };

    for (uint16_t mid = 1; mid <= 64; mid++) {
        get(mid);
    }
    get(7, &other, "nope");
    ASSERT_EQ(calls.size(), 32u);
    std::vector<void*> to;
    auto out = drain(&to);
    EXPECT_EQ(refusals(out, to, peer), range(33, 64));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().m.code, code(4, 4)) << "the other connection's answer waits its turn only";
    EXPECT_EQ(to.back(), &other);

    // A burst beyond the queue: the first 64 refusals at once, a later one
    // when its request comes again.
    for (uint16_t mid = 101; mid <= 200; mid++) {
        get(mid);
    }
    to.clear();
    out = drain(&to);
    EXPECT_EQ(refusals(out, to, peer), range(101, 164));
    get(180);
    to.clear();
    out = drain(&to);
    EXPECT_EQ(refusals(out, to, peer), range(180, 180));

    get(300);
    get(301, &other, "nope");
    get(302);
    velto_coap_server_remove_connection(&requests, peer);
    to.clear();
    out = drain(&to);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to[0], &other);
    for (auto& c : calls) {
        velto_coap_server_request_free(c.request);
    }
    velto_coap_server_remove_connection(&requests, &other);
}

// A client that gives up block-wise transfers right after starting them
// (stops or frees its requests; the device hears nothing of it) is not
// locked out of its places until they time out: once they have waited
// longer than the ACK timeout for their next block, its next request takes
// the place of the one that has waited longest, which ends. Until then they
// are exchanges going on, which nothing cuts off: a new request is refused
// 5.03, and a client that goes on with its transfers is never answered
// 4.08 or 4.00 for a block it sends in time. An answer the application
// still holds keeps its place.
TEST_F(CoapServer, AConnectionThatGivesUpBlockTransfersIsServedOnceTheyAreAbandoned)
{
    add(GET, {"big"});
    add(POST, {"up"});
    add(GET, {"small"});
    velto_coap_server_set_ack_hold(&requests, 5);
    velto_coap_server_set_max_requests(&requests, 256, 32);
    velto_coap_server_set_request_floor(&requests, 4);
    const std::string big(1300, 'b');  // three blocks of 512
    struct Case {
        const char* name;
        bool upload;
        bool applicationHolds;
    };
    const Case cases[] = {
        {"downloads", false, false},
        {"uploads", true, false},
        {"downloads the application still holds", false, true},
    };
    uint16_t mid = 0;
    uint8_t tokenByte = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        auto transfer = [&](uint8_t tok, uint32_t num) {
            if (c.upload) {
                feed(message(CON, POST, ++mid, {tok}, {path("up"), block1(num, true, 5)}, Bytes(512, 'u')));
            } else {
                feed(message(CON, GET, ++mid, {tok}, {path("big"), block2(num, false, 5)}));
            }
        };
        auto answerCalls = [&](size_t from) {
            for (size_t i = from; i < calls.size(); i++) {
                respond(calls[i].request, code(2, 5), big);
                if (!c.applicationHolds) {
                    velto_coap_server_request_free(calls[i].request);
                }
            }
        };
        auto small = [&]() {
            feed(message(CON, GET, ++mid, {0xEE}, {path("small")}));
            return drain();
        };
        // 60 started at once into the connection's 32 places: none of the
        // first 32 gives way to the rest.
        const uint8_t first = tokenByte;
        for (int i = 0; i < 60; i++) {
            transfer(tokenByte++, 0);
        }
        answerCalls(0);
        int started = 0, refused = 0;
        for (const Packet& p : drain()) {
            started += p.m.code == code(2, 31) || p.m.code == code(2, 5) ? 1 : 0;
            refused += p.m.code == code(5, 3) ? 1 : 0;
        }
        EXPECT_EQ(started, 32);
        EXPECT_EQ(refused, 28);

        // Within the ACK timeout the transfers go on: a new request is
        // refused, and the next blocks of the first are served.
        advance(1000);
        auto out = small();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].m.code, code(5, 3));
        size_t handled = calls.size();
        transfer(first, 1);
        out = drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(calls.size(), handled) << "the exchange went on";
        EXPECT_EQ(out[0].m.code, c.upload ? code(2, 31) : code(2, 5));

        // The rest have now waited longer than the ACK timeout.
        advance(1001);
        out = small();
        if (c.applicationHolds) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].m.code, code(5, 3));
        } else {
            ASSERT_EQ(calls.size(), handled + 1);
            respond(calls.back().request, code(2, 5), "ok");
            velto_coap_server_request_free(calls.back().request);
            out = drain();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].payload(), "ok");
            // The one that waited longest gave way, the oldest of those
            // that began waiting together: its next block starts afresh (a
            // new upload is refused, a download runs its handler again);
            // the first, which went on, and the third go on.
            handled = calls.size();
            transfer((uint8_t)(first + 1), 1);
            answerCalls(handled);
            out = drain();
            ASSERT_FALSE(out.empty());
            if (c.upload) {
                EXPECT_EQ(out.back().m.code, code(4, 8));
            } else {
                EXPECT_EQ(calls.size(), handled + 1);
                EXPECT_EQ(out.back().m.block2 >> 4, 1u);
            }
            for (uint8_t going : {first, (uint8_t)(first + 2)}) {
                handled = calls.size();
                transfer(going, going == first ? 2 : 1);
                out = drain();
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(calls.size(), handled);
                EXPECT_EQ(out[0].m.code, c.upload ? code(2, 31) : code(2, 5));
            }
        }
        velto_coap_server_remove_connection(&requests, peer);
        if (c.applicationHolds) {
            for (auto& call : calls) {
                velto_coap_server_request_free(call.request);
            }
        }
        EXPECT_EQ(requests.activeRequests, 0u);
    }
}

// A connection that goes: every request of it loses its peer, whatever its
// state, so that nothing reaches the gone connection through a request the
// application still holds; and its places are free at once, so that
// however many connections come, leave requests with the application and
// go, the shared table serves the connections that remain.
TEST_F(CoapServer, AGoneConnectionsRequestsLoseTheirPeerAndTheirPlaces)
{
    add(GET, {"x"});
    velto_coap_server_set_ack_hold(&requests, 5);
    const size_t TABLE = 8, FLOOR = 4;
    velto_coap_server_set_max_requests(&requests, TABLE, 32);
    velto_coap_server_set_request_floor(&requests, FLOOR);
    struct Case {
        const char* name;
        std::string answer;  // none: still with the handler
        uint8_t state;
    };
    const Case cases[] = {
        {"with the handler", "", VELTO_COAP_SERVER_REQUEST_HANDLER},
        {"its answer between blocks", std::string(1300, 'a'), VELTO_COAP_SERVER_REQUEST_RESPONDING},
        {"answered", "ok", VELTO_COAP_SERVER_REQUEST_DONE},
    };
    uint16_t mid = 0;
    for (const Case& c : cases) {
        feed(message(CON, GET, ++mid, {(uint8_t)mid}, {path("x")}));
        if (!c.answer.empty()) {
            respond(calls.back().request, code(2, 5), c.answer);
        }
    }
    drain();
    for (size_t i = 0; i < std::size(cases); i++) {
        ASSERT_EQ(calls[i].request->state, cases[i].state) << cases[i].name;
    }
    velto_coap_server_remove_connection(&requests, peer);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        velto_coap_server_request* r = calls[i].request;
        EXPECT_EQ(r->peer, nullptr);
        EXPECT_EQ(velto_coap_server_response_set_payload(r, "late", 4), VELTO_COAP_ERROR_NO_CONNECTION);
        EXPECT_EQ(velto_coap_server_send_response(r), VELTO_COAP_ERROR_NO_CONNECTION);
    }
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(velto_coap_server_response_bytes(&requests, nullptr), 0u);
    for (auto& call : calls) {
        velto_coap_server_request_free(call.request);
    }
    EXPECT_EQ(requests.activeRequests, 0u);
    calls.clear();

    // 200 connections each leave their floor's worth with the application
    // and go; the table is all there for a connection that comes then.
    std::vector<int> gone(200);
    for (int& g : gone) {
        for (size_t i = 0; i < FLOOR; i++) {
            feed(message(CON, GET, ++mid, {(uint8_t)mid, (uint8_t)(mid >> 8)}, {path("x")}), &g);
        }
        velto_coap_server_remove_connection(&requests, &g);
    }
    EXPECT_EQ(calls.size(), gone.size() * FLOOR);
    EXPECT_EQ(requests.sharedRequests, 0u);
    int fresh = 0;
    size_t served = calls.size();
    for (size_t i = 0; i < FLOOR + TABLE + 1; i++) {
        feed(message(CON, GET, ++mid, {(uint8_t)mid, (uint8_t)(mid >> 8)}, {path("x")}), &fresh);
    }
    EXPECT_EQ(calls.size() - served, FLOOR + TABLE);
    drain();
    for (auto& call : calls) {
        velto_coap_server_request_free(call.request);
    }
    drain();
    velto_coap_server_remove_connection(&requests, &fresh);
    EXPECT_EQ(requests.activeRequests, 0u);
}

TEST_F(CoapServer, ParametersLiteralsWinAndOneNamePerPosition)
{
    add(GET, {"iam", "users", "{user}"});
    add(GET, {"iam", "users", "me"});
    const char* conflicting[] = {"iam", "users", "{name}", "x", nullptr};
    velto_coap_server_handler_slot* slot = nullptr;
    EXPECT_EQ(velto_coap_server_add_resource(&server, GET, conflicting, &record, this, &slot),
              VELTO_COAP_ERROR_INVALID_PARAMETER);
    const char* malformed[] = {"{}", nullptr};
    EXPECT_EQ(velto_coap_server_add_resource(&server, GET, malformed, &record, this, &slot),
              VELTO_COAP_ERROR_INVALID_PARAMETER);
    const char* badMethod[] = {"z", nullptr};
    EXPECT_EQ(velto_coap_server_add_resource(&server, 9, badMethod, &record, this, &slot), VELTO_COAP_ERROR_OK);
    EXPECT_EQ(slot, nullptr);

    feed(message(NON, GET, 1, {1}, {path("iam"), path("users"), path("alice")}));
    feed(message(NON, GET, 2, {2}, {path("iam"), path("users"), path("me")}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_STREQ(velto_coap_server_request_get_parameter(calls[0].request, "user"), "alice");
    EXPECT_EQ(velto_coap_server_request_get_parameter(calls[1].request, "user"), nullptr);
    for (auto& c : calls) {
        velto_coap_server_request_free(c.request);
    }
    drain();
}

TEST_F(CoapServer, ARemovedHandlerAnswersNotFound)
{
    const char* segments[] = {"gone", nullptr};
    velto_coap_server_handler_slot* slot = nullptr;
    ASSERT_EQ(velto_coap_server_add_resource(&server, GET, segments, &record, this, &slot), VELTO_COAP_ERROR_OK);
    slot->handler = nullptr;
    feed(message(CON, GET, 1, token, {path("gone")}));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m.code, code(4, 4));
}

TEST_F(CoapServer, NoRoomWritesNothingAndSlotsKeepTheirPackets)
{
    feed(message(CON, GET, 1, token, {path("nope")}));
    uint8_t tiny[2];
    EXPECT_EQ(velto_coap_server_write_packet(&requests, now, tiny, tiny), nullptr);
    EXPECT_EQ(velto_coap_server_next_event(&requests), VELTO_COAP_SERVER_NEXT_EVENT_SEND);
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(CoapServer, ArbitraryDatagramsNeverBreakTheServer)
{
    add(GET, {"a"});
    add(PUT, {"a", "{p}"});
    std::mt19937 rng(1234);
    const Bytes seeds[] = {
        message(CON, GET, 1, token, {path("a")}),
        message(CON, PUT, 2, token, {path("a"), path("v"), format(60), block1(0, true, 0)}, Bytes(16, 1)),
        message(NON, PUT, 3, {5}, {path("a"), path("w"), block2(1, false, 1)}, Bytes(3, 2)),
    };
    for (int i = 0; i < 20000; i++) {
        Bytes d = seeds[rng() % 3];
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits && !d.empty(); e++) {
            switch (rng() % 3) {
                case 0: d[rng() % d.size()] = (uint8_t)rng(); break;
                case 1: d.resize(rng() % (d.size() + 1)); break;
                default: d.push_back((uint8_t)rng()); break;
            }
        }
        feed(d);
        for (auto& c : calls) {
            if (rng() % 2) {
                respond(c.request, code(2, 5), "ok");
            }
            velto_coap_server_request_free(c.request);
        }
        calls.clear();
        drain();
        if (i % 100 == 0) {
            advance(70000);
        }
    }
    // Unacknowledged responses are given up after their fifth transmission.
    for (int i = 0; i < 6; i++) {
        advance(70000);
        drain();
    }
    advance(70000);
    EXPECT_EQ(requests.activeRequests, 0u);
}

}  // namespace
