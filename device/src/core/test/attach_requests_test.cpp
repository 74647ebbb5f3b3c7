// The attach requests' codecs and the multi-address resolver, without a
// network: answers as the attach service may write them, and a fake DNS.
#include <core/vc_attach_fcm.h>
#include <core/vc_attach_sct.h>
#include <core/vc_attach_start.h>
#include <core/vc_coap_client.h>
#include <core/vc_coap_rest_error.h>
#include <core/vc_dns_multi_resolver.h>
#include <test_support/test_platform.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using json = nlohmann::json;
using namespace velto_test;

namespace {

// Encodes with nlohmann's own CBOR writer, so the parsers under test face bytes they did not
// produce themselves. Maps come out with a definite length and with their keys in alphabetical
// order, whatever order the literal has: a redirect is written as Fingerprint, Host, Port.
std::vector<uint8_t> cbor(const json& value)
{
    return json::to_cbor(value);
}

}  // namespace

// Each row is parsed into a zeroed answer. The parser's verdict is read from the result field, and
// a refused optional part shows as its has-flag staying false.
TEST(AttachStartAnswer, IsReadWithItsBounds)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> payload;
        uint32_t result;
        // The expected hasKeepAlive. It can be false in an attached answer, because a bad
        // keep-alive map costs only the keep-alive and not the attachment.
        bool keepAlive;
    };
    const json stun = {{"Host", "127.0.0.1"}, {"Port", 3478}};
    // The binary wrapper makes the encoder write a CBOR byte string; a plain vector would become
    // an array of 32 integers.
    const json fp = json::binary(std::vector<uint8_t>(32, 1));
    // Limits come in pairs, one value on each side: a host of 256 bytes passes and one of 257
    // fails. In the truncated row 0xA1 opens a map of one pair and 0x66 announces a 6-byte text
    // that never comes. The nesting row carries a valid Status of 0 and then nine arrays inside
    // one another under "x", so the depth alone must turn an otherwise attached answer into a
    // failed one.
    const std::vector<Row> rows = {
        {"attached without keep-alive keeps the defaults", cbor({{"Status", 0}}), VC_ATTACH_START_ATTACHED, false},
        {"attached with keep-alive",
         cbor({{"Status", 0},
               {"KeepAlive", {{"Interval", 10}, {"RetryInterval", 100}, {"MaxRetries", 5}}},
               {"Stun", stun}}),
         VC_ATTACH_START_ATTACHED, true},
        {"a keep-alive value of another type is ignored",
         cbor({{"Status", 0}, {"KeepAlive", {{"Interval", "10"}, {"RetryInterval", 100}, {"MaxRetries", 5}}}}),
         VC_ATTACH_START_ATTACHED, false},
        {"redirect", cbor({{"Status", 1}, {"Redirect", {{"Host", "h.example"}, {"Port", 4433}, {"Fingerprint", fp}}}}),
         VC_ATTACH_START_REDIRECT, false},
        {"redirect to an empty host",
         cbor({{"Status", 1}, {"Redirect", {{"Host", ""}, {"Port", 4433}, {"Fingerprint", fp}}}}),
         VC_ATTACH_START_FAILED, false},
        {"redirect to port 0", cbor({{"Status", 1}, {"Redirect", {{"Host", "h"}, {"Port", 0}, {"Fingerprint", fp}}}}),
         VC_ATTACH_START_FAILED, false},
        {"redirect to a port above 65535",
         cbor({{"Status", 1}, {"Redirect", {{"Host", "h"}, {"Port", 70000}, {"Fingerprint", fp}}}}),
         VC_ATTACH_START_FAILED, false},
        {"redirect host of 256 bytes",
         cbor({{"Status", 1}, {"Redirect", {{"Host", std::string(256, 'h')}, {"Port", 1}, {"Fingerprint", fp}}}}),
         VC_ATTACH_START_REDIRECT, false},
        {"redirect host of 257 bytes",
         cbor({{"Status", 1}, {"Redirect", {{"Host", std::string(257, 'h')}, {"Port", 1}, {"Fingerprint", fp}}}}),
         VC_ATTACH_START_FAILED, false},
        {"redirect without a fingerprint", cbor({{"Status", 1}, {"Redirect", {{"Host", "h"}, {"Port", 1}}}}),
         VC_ATTACH_START_FAILED, false},
        {"status 2", cbor({{"Status", 2}}), VC_ATTACH_START_FAILED, false},
        {"negative status", cbor({{"Status", -1}}), VC_ATTACH_START_FAILED, false},
        {"no status", cbor({{"Stun", stun}}), VC_ATTACH_START_FAILED, false},
        {"not a map", cbor(json::array({0})), VC_ATTACH_START_FAILED, false},
        {"truncated", {0xA1, 0x66}, VC_ATTACH_START_FAILED, false},
        {"nested beyond the depth limit", {0xA2, 0x66, 'S', 't', 'a', 't', 'u', 's', 0x00, 0x61, 'x', 0x81, 0x81, 0x81,
                                           0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x00},
         VC_ATTACH_START_FAILED, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh zeroed answer for each row keeps a flag set by one payload from passing for the
        // result of the next.
        vc_attach_start_answer answer{};
        vc_attach_start_parse_answer(row.payload.data(), row.payload.size(), &answer);
        EXPECT_EQ(answer.result, row.result);
        EXPECT_EQ(answer.hasKeepAlive, row.keepAlive);
    }

    // The table checks only the verdict, so one good redirect is parsed again to check that host
    // and port are copied out.
    vc_attach_start_answer answer{};
    std::vector<uint8_t> redirect =
        cbor({{"Status", 1}, {"Redirect", {{"Host", "h.example"}, {"Port", 4433}, {"Fingerprint", fp}}}});
    vc_attach_start_parse_answer(redirect.data(), redirect.size(), &answer);
    EXPECT_STREQ(answer.redirectHost, "h.example");
    EXPECT_EQ(answer.redirectPort, 4433);

    // A STUN host with a NUL byte in it is not cut short into another name.
    for (const std::string& host : {std::string("stun.example"), std::string("stun\0.evil", 10)}) {
        // The second host is built with an explicit length of 10, since the constructor without
        // one would stop at the NUL and test plain "stun" instead.
        vc_attach_start_answer stunAnswer{};
        std::vector<uint8_t> payload = cbor({{"Status", 0}, {"Stun", {{"Host", host}, {"Port", 3478}}}});
        vc_attach_start_parse_answer(payload.data(), payload.size(), &stunAnswer);
        EXPECT_EQ(stunAnswer.result, VC_ATTACH_START_ATTACHED);
        // The bad host drops only the STUN part, while the attachment above still stands. The size
        // in the message tells the two hosts apart, 12 bytes against 10.
        EXPECT_EQ(stunAnswer.hasStun, host.find('\0') == std::string::npos) << host.size();
    }
}

TEST(AttachStartRequest, HoldsEveryKeyInOrderWithEmptyTextsForUnsetOnes)
{
    // The two null members are the application's name and version, which must be encoded as empty
    // texts and not left out.
    vc_attach_identity identity = {"1.2.3", nullptr, nullptr, "pr-1", "de-1"};
    // With no buffer the encoder only measures. The second call, into a buffer of exactly that
    // size, must report the same number.
    size_t size = vc_attach_start_encode(&identity, nullptr, 0);
    std::vector<uint8_t> payload(size);
    ASSERT_EQ(vc_attach_start_encode(&identity, payload.data(), payload.size()), size);
    EXPECT_EQ(payload.front(), 0xBF);  // a map of indefinite length
    json decoded = json::from_cbor(payload);
    // Both sides are json objects, which compare by key, so a key too many fails here just as a
    // missing one does.
    EXPECT_EQ(decoded, json({{"VeltoVersion", "1.2.3"}, {"AppName", ""}, {"AppVersion", ""}, {"ProductId", "pr-1"},
                             {"DeviceId", "de-1"}}));
    // A buffer one byte short is never written past.
    std::vector<uint8_t> small(size - 1, 0xEE);
    // The vector is again size bytes long, but the encoder is told of size - 1. The last byte of a
    // full encoding would be 0xFF, the end mark of an indefinite map, so an overrun would replace
    // the 0xEE.
    small.push_back(0xEE);
    vc_attach_start_encode(&identity, small.data(), size - 1);
    EXPECT_EQ(small.back(), 0xEE);
}

// Responses are built by hand and parsed. The content format chooses how the payload is read: 60
// as a CBOR error map, none as plain text, and another format gives no message but is still no
// failure.
TEST(CoapRestError, ReadsTheFormatsTheServiceWrites)
{
    struct Row {
        const char* name;
        // The CoAP code as its wire byte, with the class in the upper three bits and the detail in
        // the lower five: (4 << 5) | 3 is 131, which stands for 4.03.
        uint8_t code;
        bool hasFormat;
        uint16_t format;
        std::vector<uint8_t> payload;
        bool ok;
        int64_t errorCode;
        std::string message;
    };
    // The longest plain text that is kept. One byte more, in the row of 1024 bytes, gives an empty
    // message while the parse still succeeds.
    std::string text1023(1023, 'm');
    // An oversized message is dropped without losing the error code beside it. Only the payload
    // that is not CBOR makes the parse return false, and even then the fields hold defined values.
    const std::vector<Row> rows = {
        {"cbor error map", (4 << 5) | 3, true, 60, cbor({{"Error", {{"Code", 5}, {"Message", "unknown"}}}}), true, 5,
         "unknown"},
        {"cbor without message", (4 << 5) | 3, true, 60, cbor({{"Error", {{"Code", 7}}}}), true, 7, ""},
        {"cbor message above 1024 bytes is dropped", (4 << 5) | 0, true, 60,
         cbor({{"Error", {{"Code", 1}, {"Message", std::string(1025, 'x')}}}}), true, 1, ""},
        {"not cbor", (4 << 5) | 0, true, 60, {0xFF, 0x00}, false, 0, ""},
        {"plain text", (5 << 5) | 0, false, 0, {'o', 'o', 'p', 's'}, true, 0, "oops"},
        {"plain text of 1023 bytes", (5 << 5) | 0, false, 0, std::vector<uint8_t>(text1023.begin(), text1023.end()),
         true, 0, text1023},
        {"plain text of 1024 bytes", (5 << 5) | 0, false, 0, std::vector<uint8_t>(1024, 'm'), true, 0, ""},
        {"another content format", (4 << 5) | 4, true, 50, {'{', '}'}, true, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> payload = row.payload;
        // The zero stands behind the payload and is not counted in payloadLength, so reading the
        // bytes as a C string ends at the right place. It is appended before data() is taken,
        // because the append may move the buffer.
        payload.push_back(0);
        velto_coap_client_response response{};
        response.code = row.code;
        response.hasContentFormat = row.hasFormat;
        response.contentFormat = row.format;
        response.payload = payload.data();
        response.payloadLength = row.payload.size();
        // Nothing is preset here, so the parser has to fill every field checked below, also when
        // it returns false.
        vc_coap_rest_error error;
        EXPECT_EQ(vc_coap_rest_error_parse(&response, &error), row.ok);
        // Turns the wire byte into the decimal form: 131 gives 131 >> 5 = 4 and 131 & 31 = 3, so
        // 403.
        EXPECT_EQ(error.coapCode, (row.code >> 5) * 100 + (row.code & 31));
        EXPECT_EQ(error.code, row.errorCode);
        // A missing message is an empty string and never null. The assertion also guards the
        // std::string below, which must not be built from null.
        ASSERT_NE(error.message, nullptr);
        EXPECT_EQ(std::string(error.message), row.message);
        // Needed after a failed parse as well, so each row ends the same way.
        vc_coap_rest_error_deinit(&error);
    }
}

TEST(CoapRestError, LogTextIsABoundedEscapedPrefix)
{
    struct Row {
        std::string message;
        // The whole buffer size, with room for the terminating zero included.
        size_t outSize;
        std::string expected;
    };
    // Control bytes, the backslash and bytes outside ASCII become \x and two hex digits, byte by
    // byte, so the two bytes of one UTF-8 letter give two escapes. A long text is cut at 128
    // characters or at what the buffer holds: of 12 bytes, three go to the dots and one to the
    // zero, which leaves 8.
    const std::vector<Row> rows = {
        {"plain", 64, "plain"},
        {"a\nb\\c\x7f", 64, "a\\x0ab\\x5cc\\x7f"},
        {"\xc3\xa9", 64, "\\xc3\\xa9"},
        {std::string(200, 'x'), 300, std::string(128, 'x') + "..."},
        {std::string(20, 'x'), 12, std::string(8, 'x') + "..."},
        {"", 8, ""},
    };
    for (const Row& row : rows) {
        // Filled with '#' and not with zeros, so that the terminator found below must have been
        // written by the function.
        std::vector<char> out(row.outSize, '#');
        vc_coap_rest_error_log_text(row.message.c_str(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data()), row.expected) << row.message;
    }
}

TEST(ServerConnectTokens, UploadOnlyWhatChangedAsAnArrayOfTexts)
{
    vc_attach_sct sct;
    vc_attach_sct_init(&sct);
    // Nothing added: nothing to upload, and no request is made.
    EXPECT_EQ(vc_attach_sct_sync(&sct, nullptr, nullptr, nullptr, nullptr), VC_EC_NO_OPERATION);
    EXPECT_EQ(vc_attach_sct_add(&sct, "one"), VC_EC_OK);
    EXPECT_EQ(vc_attach_sct_add(&sct, "two"), VC_EC_OK);
    // The limit for a token is checked when it is added, so an oversized one never gets into the
    // set that is encoded.
    EXPECT_EQ(vc_attach_sct_add(&sct, std::string(1025, 't').c_str()), VC_EC_STRING_TOO_LONG);
    // The version counts accepted changes: two adds succeeded, and the refused one left it alone.
    EXPECT_EQ(sct.version, 2u);
    size_t size = vc_attach_sct_encode(&sct, nullptr, 0);
    std::vector<uint8_t> payload(size);
    ASSERT_EQ(vc_attach_sct_encode(&sct, payload.data(), size), size);
    // 0x9F opens an array of indefinite length, the counterpart of the 0xBF map in the
    // attach-start request.
    EXPECT_EQ(payload.front(), 0x9F);
    EXPECT_EQ(json::from_cbor(payload), json({"one", "two"}));
    vc_attach_sct_deinit(&sct);
}

// Accepted answers are compared with nlohmann's reading of the same bytes, and refused ones with
// the state the notification had before.
TEST(FcmAnswer, IsAcceptedOnlyWithinItsBounds)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> payload;
        bool accepted;
    };
    // The status must fit 16 bits, so 65535 passes and 65536 does not; a body may have 4096 bytes.
    // In the last row 0x78, 100 announces a text of 100 bytes while a single one follows, so
    // trusting the length would read past the payload.
    const std::vector<Row> rows = {
        {"status and body", cbor({{"StatusCode", 200}, {"Body", "{}"}}), true},
        {"the largest status", cbor({{"StatusCode", 65535}, {"Body", ""}}), true},
        {"a status above 16 bits", cbor({{"StatusCode", 65536}, {"Body", ""}}), false},
        {"a negative status", cbor({{"StatusCode", -1}, {"Body", ""}}), false},
        {"a body of 4096 bytes", cbor({{"StatusCode", 200}, {"Body", std::string(4096, 'b')}}), true},
        {"a body of 4097 bytes", cbor({{"StatusCode", 200}, {"Body", std::string(4097, 'b')}}), false},
        {"a body that is not text", cbor({{"StatusCode", 200}, {"Body", 5}}), false},
        {"no body", cbor({{"StatusCode", 200}}), false},
        {"no status", cbor({{"Body", "{}"}}), false},
        {"not a map", cbor(json::array({200, "{}"})), false},
        {"a body longer than the payload", {0xA2, 0x6A, 'S', 't', 'a', 't', 'u', 's', 'C', 'o', 'd', 'e', 0x18, 200,
                                            0x64, 'B', 'o', 'd', 'y', 0x78, 100, 'x'},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vc_attach_fcm_notification n{};
        // A marker that no row uses as its status, so that a write by a refused answer would show.
        n.responseStatusCode = 7;
        EXPECT_EQ(vc_attach_fcm_parse_answer(&n, row.payload.data(), row.payload.size()), row.accepted);
        if (row.accepted) {
            json decoded = json::from_cbor(row.payload);
            EXPECT_EQ(n.responseStatusCode, decoded["StatusCode"].get<uint16_t>());
            ASSERT_NE(n.responseBody, nullptr);
            EXPECT_EQ(std::string(n.responseBody), decoded["Body"].get<std::string>());
        } else {
            // A refused answer leaves the notification as it was.
            EXPECT_EQ(n.responseStatusCode, 7);
            EXPECT_EQ(n.responseBody, nullptr);
        }
        vc_attach_fcm_deinit(&n);
    }
}

// The attach CoAP client's one timer, driven by a settable clock, over a
// connection that refuses every send so that requests only time out.
TEST(AttachCoapClientTimer, IsArmedAgainAfterAWeekWithoutRequests)
{
    // The platform's clock moves only when the test advances it, and queued events run in
    // runReady, so the test sees each step of the timer.
    TestPlatform tp;
    tp.clock.now = 1000;
    // Static because the platform keeps a pointer to this table. Only async_send is filled in, so
    // a call to another DTLS function through it would go through a null pointer.
    static const vp_dtls_cli_functions refusing = [] {
        vp_dtls_cli_functions f{};
        f.async_send = [](vp_dtls_cli_connection*, vp_dtls_send_context*) -> vc_error { return VC_EC_CONNECTION_CLOSING; };
        return f;
    }();
    // The table has to be in place before the client is initialised on this platform and begins to
    // send.
    tp.pl.dtlsCli.vptr = &refusing;
    vp_ref ref{};
    vp_ref_init(&ref, &tp.pl.lifetime, nullptr);
    vc_coap_client client;
    ASSERT_EQ(vc_coap_client_init(&client, &tp.pl, &ref), VC_EC_OK);
    // Only the address of this variable is used, as the peer that the requests name; nothing is
    // ever delivered to it.
    int connection = 0;
    static const char* const path[] = {"device", "attach-end"};
    int ended = 0;
    // Sends one request and runs the queue once, so the timer is already armed on return. The
    // callback reads the status before it frees the request, and counts the end in ended.
    auto start = [&] {
        velto_coap_client_request* r = velto_coap_client_request_new(
            &client.client, 2, 2, path,
            [](velto_coap_client_request* request, void* userData) {
                // The refused sends are not reported to the request as such; it ends by running
                // out of retransmissions.
                EXPECT_EQ(velto_coap_client_request_get_status(request), VELTO_COAP_CLIENT_STATUS_TIMEOUT);
                velto_coap_client_request_free(request);
                (*static_cast<int*>(userData))++;
            },
            &ended, &connection);
        ASSERT_NE(r, nullptr);
        velto_coap_client_request_execute(r);
        tp.runReady();
    };
    // CoAP waits 2 s times a random factor of 1 to 1.5 before it first retransmits, so at clock
    // 1000 the timer is due between 3000 and 4000. A due time in the past would wrap in the
    // unsigned subtraction and fail the upper bound.
    auto expectTimerAfterAckTimeout = [&] {
        uint32_t due = 0;
        ASSERT_TRUE(vp_event_lists_next_timed(&tp.queue.events, &due));
        EXPECT_GE(due - tp.clock.now, 2000u);
        EXPECT_LE(due - tp.clock.now, 3000u);
        EXPECT_TRUE(client.driver.timerArmed);
    };
    // Advances in whole seconds because each retransmission arms the timer anew. CoAP's default
    // parameters give up after at most 93 s, so 200 steps leave room, and the bound keeps a lost
    // timer from hanging the test.
    auto runUntilEnded = [&](int count) {
        for (int second = 0; second < 200 && ended < count; second++) {
            tp.advance(1000);
            tp.runReady();
        }
        EXPECT_EQ(ended, count);
    };

    start();
    expectTimerAfterAckTimeout();
    runUntilEnded(1);
    // With no request left the flag and the event queue must agree that no timer is pending; a
    // flag left set would keep the next request from arming one.
    EXPECT_FALSE(client.driver.timerArmed);
    uint32_t due = 0;
    EXPECT_FALSE(vp_event_lists_next_timed(&tp.queue.events, &due));

    // Far longer than 2^29 ms later, a new request still gets its timer.
    tp.advance(7u * 24 * 3600 * 1000);
    // The week is 604800000 ms, beyond 2^29 = 536870912 but still within 32 bits.
    start();
    expectTimerAfterAckTimeout();
    // The count runs on over the whole test, so 2 means that the second request has ended as well.
    runUntilEnded(2);

    // The client is stopped before its memory is given back.
    vc_coap_client_stop(&client);
    vc_coap_client_deinit(&client);
}

namespace {

// A name service of two lists per host, answered at once.
struct FakeDns {
    std::vector<vp_ip_address> v4;
    std::vector<vp_ip_address> v6;
    vc_error v4Result = VC_EC_OK;
    vc_error v6Result = VC_EC_OK;

    // Copies at most size addresses, and none when the result is an error: three addresses into
    // room for two give a count of 2. The event is resolved last, since its receiver may read the
    // count and the addresses from then on.
    static void answer(const std::vector<vp_ip_address>& list, vc_error result, vp_ip_address* ips, size_t size,
                       size_t* resolved, vp_completion_event* completion)
    {
        *resolved = 0;
        for (size_t i = 0; result == VC_EC_OK && i < list.size() && i < size; i++) {
            ips[(*resolved)++] = list[i];
        }
        vp_completion_event_resolve(completion, result);
    }
    static void v4Lookup(vp_dns* dns, const char*, vp_ip_address* ips, size_t size, size_t* resolved,
                         vp_completion_event* completion)
    {
        FakeDns* self = static_cast<FakeDns*>(dns->data);
        answer(self->v4, self->v4Result, ips, size, resolved, completion);
    }
    static void v6Lookup(vp_dns* dns, const char*, vp_ip_address* ips, size_t size, size_t* resolved,
                         vp_completion_event* completion)
    {
        FakeDns* self = static_cast<FakeDns*>(dns->data);
        answer(self->v6, self->v6Result, ips, size, resolved, completion);
    }
};

// The IPv4 lookup comes first in the table; swapping the two would answer each family with the
// other's list.
const vp_dns_functions fakeDnsFunctions = {&FakeDns::v4Lookup, &FakeDns::v6Lookup};

// Gives 192.0.2.last, from the range kept for documentation. The twelve unused bytes stay zero,
// which the comparison of all 16 bytes further down relies on.
vp_ip_address v4(uint8_t last)
{
    vp_ip_address a{};
    a.type = VP_IPV4;
    a.ip[0] = 192;
    a.ip[1] = 0;
    a.ip[2] = 2;
    a.ip[3] = last;
    return a;
}

// Gives 2001:db8::last, the documentation prefix of IPv6.
vp_ip_address v6(uint8_t last)
{
    vp_ip_address a{};
    a.type = VP_IPV6;
    a.ip[0] = 0x20;
    a.ip[1] = 0x01;
    a.ip[2] = 0x0d;
    a.ip[3] = 0xb8;
    a.ip[15] = last;
    return a;
}

// The user data is a vc_error on the test's stack, so the event has to be resolved or
// deinitialised before that variable goes.
void recordResult(vc_error ec, void* userData)
{
    *static_cast<vc_error*>(userData) = ec;
}

}  // namespace

TEST(DnsMultiResolver, InterleavesTheFamiliesUpToTheCapacity)
{
    struct Row {
        const char* name;
        // Filled in the order v4, v6, v4Result, v6Result; results left out of a row stay OK.
        FakeDns dns;
        size_t capacity;
        vc_error result;
        std::vector<vp_ip_address> expected;
    };
    // The families take turns beginning with IPv4, and when one runs out the other fills the
    // remaining places: three IPv4 and one IPv6 give v4(1), v6(1), v4(2), v4(3). One failing
    // family is tolerated; if both fail, the IPv4 error is reported.
    const std::vector<Row> rows = {
        {"three of each into four", {{v4(1), v4(2), v4(3)}, {v6(1), v6(2), v6(3)}}, 4, VC_EC_OK,
         {v4(1), v6(1), v4(2), v6(2)}},
        {"IPv6 alone", {{}, {v6(1), v6(2)}, VC_EC_NO_DATA, VC_EC_OK}, 4, VC_EC_OK, {v6(1), v6(2)}},
        {"one of each", {{v4(7)}, {v6(7)}}, 4, VC_EC_OK, {v4(7), v6(7)}},
        {"more IPv4 than IPv6", {{v4(1), v4(2), v4(3)}, {v6(1)}}, 4, VC_EC_OK, {v4(1), v6(1), v4(2), v4(3)}},
        {"both fail with the IPv4 error", {{}, {}, VC_EC_NOT_FOUND, VC_EC_NO_DATA}, 4, VC_EC_NOT_FOUND, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestPlatform tp;
        // A copy, because the row is const and the platform takes a plain pointer. It is declared
        // in the loop body and so lives as long as the resolver that uses it.
        FakeDns dns = row.dns;
        tp.pl.dns.vptr = &fakeDnsFunctions;
        tp.pl.dns.data = &dns;
        vp_ref ref;
        vp_ref_init(&ref, &tp.pl.lifetime, nullptr);
        vc_dns_multi_resolver resolver;
        ASSERT_EQ(vc_dns_multi_resolver_init(&resolver, &tp.pl, &ref), VC_EC_OK);
        vc_error result = VC_EC_FUTURE_NOT_RESOLVED;
        vp_completion_event done;
        ASSERT_EQ(vp_completion_event_init(&tp.pl.eq, &done, &recordResult, &result, &ref), VC_EC_OK);
        vp_ip_address out[8];
        // An impossible count, so that the row where both families fail proves that zero was
        // really written.
        size_t count = 99;
        vc_dns_multi_resolver_resolve(&resolver, "attach.example", out, row.capacity, &count, &done);
        // A second resolve while the first runs is refused at once.
        vc_error second = VC_EC_FUTURE_NOT_RESOLVED;
        vp_completion_event refused;
        ASSERT_EQ(vp_completion_event_init(&tp.pl.eq, &refused, &recordResult, &second, &ref), VC_EC_OK);
        // The refused call gets a count of its own, so it cannot disturb the one the first resolve
        // will fill in.
        size_t ignored = 0;
        vc_dns_multi_resolver_resolve(&resolver, "attach.example", out, row.capacity, &ignored, &refused);
        // The fake answers inside the lookup call, but the callbacks run only here, which is why
        // the first resolve was still open when the second was made.
        tp.runReady();
        EXPECT_EQ(second, VC_EC_OPERATION_IN_PROGRESS);
        EXPECT_EQ(result, row.result);
        // An assertion and not an expectation, because the loop below indexes the expected list by
        // this count.
        ASSERT_EQ(count, row.expected.size());
        for (size_t i = 0; i < count; i++) {
            EXPECT_EQ(out[i].type, row.expected[i].type);
            EXPECT_EQ(memcmp(out[i].ip, row.expected[i].ip, 16), 0) << i;
        }
        vp_completion_event_deinit(&refused);
        vp_completion_event_deinit(&done);
        vc_dns_multi_resolver_deinit(&resolver);
    }
}
