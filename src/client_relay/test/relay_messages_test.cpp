// What a relay channel reads from its relay node's CoAP answers.

#include <client_relay/relay_messages.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// A refusal whose body nests ten levels deep.
json deeplyNested()
{
    // One array plus eight wrappers make nine, inside two maps, which puts the innermost array ten
    // levels below the outer map.
    json inner = json::array({1});
    for (int i = 0; i < 8; ++i) {
        inner = json::array({inner});
    }
    return json{{"Error", {{"Code", 6}, {"X", inner}}}};
}

TEST(RelayMessagesTest, ErrorBodyOfARefusal)
{
    struct Case {
        const char* name;
        int32_t contentFormat;
        Bytes payload;
        int code;
        std::string message;
    };
    // Code 0 with an empty message stands for a body that gave nothing usable. Numbers are cut to
    // integers before the check, so 2.9 counts as 2, while 7, -6 and 1e300 fall back to 0. In the
    // broken CBOR, 0x61 announces a key of one byte that never comes. A message that is not text
    // is dropped without losing the code 9 beside it.
    const Case cases[] = {
        {"code and message", 60, json::to_cbor(json{{"Error", {{"Code", 6}, {"Message", "no"}}}}), 6, "no"},
        {"not CBOR by its content format", 50, json::to_cbor(json{{"Error", {{"Code", 6}}}}), 0, ""},
        {"no content format", -1, json::to_cbor(json{{"Error", {{"Code", 6}}}}), 0, ""},
        {"broken CBOR", 60, {0xBF, 0x61}, 0, ""},
        {"fraction truncated", 60, json::to_cbor(json{{"Error", {{"Code", 2.9}}}}), 2, ""},
        {"true counts one", 60, json::to_cbor(json{{"Error", {{"Code", true}}}}), 1, ""},
        {"code the relay never sends", 60, json::to_cbor(json{{"Error", {{"Code", 7}}}}), 0, ""},
        {"huge code", 60, json::to_cbor(json{{"Error", {{"Code", 1e300}}}}), 0, ""},
        {"negative code", 60, json::to_cbor(json{{"Error", {{"Code", -6}}}}), 0, ""},
        {"message not text", 60, json::to_cbor(json{{"Error", {{"Code", 9}, {"Message", 5}}}}), 9, ""},
        {"error not a map", 60, json::to_cbor(json{{"Error", 6}}), 0, ""},
        {"nested too deep", 60, json::to_cbor(deeplyNested()), 0, ""},
    };
    for (const auto& c : cases) {
        // The status is 404 in every row, so the differences come from the content format and the
        // payload alone.
        RelayErrorBody body = readRelayErrorBody(coap::CoapResponse(404, c.contentFormat, -1, c.payload));
        EXPECT_EQ(body.code, c.code) << c.name;
        EXPECT_EQ(body.message, c.message) << c.name;
    }
}

TEST(RelayMessagesTest, KeepAliveOfARegistrationAnswer)
{
    // Wraps the values in the KeepAlive map in which a registration answer carries them.
    auto keepAlive = [](json values) { return json::to_cbor(json{{"KeepAlive", values}}); };
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<KeepAliveSettings> expected;
    };
    // One missing or unusable member rejects all three values, so settings are never half filled.
    // An interval that is too large is no such case: UINT64_MAX is lowered to INT64_MAX. In the
    // row that is not CBOR, 0xFF is a break byte with nothing open to close.
    const Case cases[] = {
        {"all three", keepAlive({{"Interval", 20000}, {"RetryInterval", 1000}, {"MaxRetries", 5}}),
         KeepAliveSettings{20000, 1000, 5}},
        {"no payload", {}, std::nullopt},
        {"not CBOR", {0xFF, 0x00}, std::nullopt},
        {"retry interval 0", keepAlive({{"Interval", 20000}, {"RetryInterval", 0}, {"MaxRetries", 5}}), std::nullopt},
        {"member missing", keepAlive({{"Interval", 20000}, {"RetryInterval", 1000}}), std::nullopt},
        {"negative number", keepAlive({{"Interval", -1}, {"RetryInterval", 1000}, {"MaxRetries", 5}}), std::nullopt},
        {"text number", keepAlive({{"Interval", "1"}, {"RetryInterval", 1000}, {"MaxRetries", 5}}), std::nullopt},
        {"beyond a signed time", keepAlive({{"Interval", UINT64_MAX}, {"RetryInterval", 1000}, {"MaxRetries", 5}}),
         KeepAliveSettings{INT64_MAX, 1000, 5}},
    };
    for (const auto& c : cases) {
        auto settings = readRegistrationKeepAlive(c.payload);
        // Has to be an ASSERT: the comparisons below read c.expected, which is empty in the rows
        // that expect no settings.
        ASSERT_EQ(settings.has_value(), c.expected.has_value()) << c.name;
        if (settings) {
            EXPECT_EQ(settings->interval, c.expected->interval) << c.name;
            EXPECT_EQ(settings->retryInterval, c.expected->retryInterval) << c.name;
            EXPECT_EQ(settings->maxRetries, c.expected->maxRetries) << c.name;
        }
    }
}

TEST(RelayMessagesTest, RequestsThatDoNotFitTheBufferAreNotWritten)
{
    // The token alone is 100 bytes long, so neither request can fit into 64 bytes, whatever the
    // other fields add.
    RelayRegistration registration{std::string(100, 't'), {}, "pr", "de"};
    std::array<uint8_t, 8192> big{};
    std::array<uint8_t, 64> small{};
    EXPECT_GT(encodeRelayRegistration(registration, big), 100u);
    // A size of 0 is the sign that no request was written; callers have to check it before
    // sending.
    EXPECT_EQ(encodeRelayRegistration(registration, small), 0u);
    EXPECT_EQ(encodeDeviceAttachedRequest(registration, small), 0u);
}

} // namespace
} // namespace velto
