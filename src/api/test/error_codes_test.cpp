/*
 * Pins the numbers and texts that library errors turn into at the client interface. One table runs
 * error codes of several categories through api::mapErrorCode, which needs no context. The fixture
 * test at the end sends codes through the context's toClientError, which gives the same numbers
 * and also writes a log record when a code has no mapping. Such codes come out as 3 on both paths,
 * so callers cannot tell them apart.
 */
#include "api_test_support.hpp"

#include <api/error_codes.hpp>
#include <client_relay/relay_error.hpp>
#include <coap_cpp/coap_error.hpp>
#include <connection/connection_error.hpp>
#include <tunnel/tunnel_error.hpp>
#include <util/common_error.hpp>
#include <util/queue.hpp>

#include <boost/asio/error.hpp>

namespace velto {
namespace {

using boost::system::error_code;

// Names are looked up by number, so two constants that share a number can return just one name: 1
// gives the STOPPED name although ABORTED is 1 as well.
TEST(ErrorCodes, NamesMessagesAndSharedValues)
{
    EXPECT_STREQ(velto_client_error_get_string(1), "VELTO_CLIENT_EC_STOPPED");
    EXPECT_STREQ(velto_client_error_get_string(31), "VELTO_CLIENT_EC_DEVICE_INTERNAL_ERROR");
    EXPECT_STREQ(velto_client_error_get_message(1), "Stopped");
    EXPECT_STREQ(velto_client_error_get_message(31), "Device internal error");
    EXPECT_EQ(VELTO_CLIENT_EC_ABORTED, VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(VELTO_CLIENT_EC_INTERNAL_ERROR, VELTO_CLIENT_EC_DEVICE_INTERNAL_ERROR);
    EXPECT_STREQ(velto_client_error_get_string(34), "VELTO_CLIENT_EC_RESPONSE_TOO_LARGE");
    EXPECT_STREQ(velto_client_error_get_message(32),
                 "The port is privileged and the user is denied access to use it. Try to use a port number above "
                 "1024.");
    EXPECT_STREQ(velto_client_error_get_string(6), "VELTO_CLIENT_EC_EOF");
    // The highest code checked above is 34, so 35 is the first value past it. Negative and far
    // values must take the same fallback text rather than yield a null pointer.
    for (int bad : {35, -1, 1000}) {
        EXPECT_STREQ(velto_client_error_get_message(bad), "Unknown error code, this should not happen");
        EXPECT_STREQ(velto_client_error_get_string(bad), "Unknown error code, this should not happen");
    }
    EXPECT_EQ(VELTO_CLIENT_EC_OK_value(), 0);
    EXPECT_EQ(VELTO_CLIENT_EC_RESPONSE_TOO_LARGE_value(), 34);
    EXPECT_EQ(VELTO_CLIENT_EC_COULD_BLOCK_value(), VELTO_CLIENT_EC_COULD_BLOCK);
}

// The mapping loses detail: both host_not_found variants become 15, and stopped,
// operation_canceled and aborted become 1. The category matters too, since Asio's
// operation_aborted falls to 3 while CommonError::operation_canceled gives 1.
TEST(ErrorCodes, MappingTable)
{
    // Expected values are plain numbers, so renumbering a constant makes its row fail instead of
    // moving along with it.
    struct Case {
        error_code ec;
        VeltoClientError expected;
    } cases[] = {
        {make_error_code(CommonError::ok), 0},
        {make_error_code(CommonError::stopped), 1},
        {make_error_code(CommonError::operation_canceled), 1},
        {make_error_code(CommonError::timeout), 17},
        {make_error_code(CommonError::aborted), 1},
        {make_error_code(CommonError::never_here), 3},
        {make_error_code(CommonError::operation_failed), 3},
        {make_error_code(CommonError::invalid_url), 9},
        {make_error_code(CommonError::not_connected), 12},
        {make_error_code(CommonError::certificate_verification_failed), 33},
        {error_code(26, CommonError::instance()), 3},
        {make_error_code(ConnectionError::no_value), 21},
        {make_error_code(ConnectionError::device_internal_error), 31},
        {make_error_code(coap::CoapError::no_response), 14},
        {make_error_code(coap::CoapError::response_too_large), 34},
        {make_error_code(RelayError::device_not_in_current_region), 22},
        {make_error_code(RelayError::unknown_server_key), 29},
        {make_error_code(RelayError::authorization_type_mismatch), 25},
        {make_error_code(tunnel::TunnelError::privileged_port), 32},
        {error_code(5, tunnel::TunnelError::instance()), 3},
        {make_error_code(QueueError::queue_full), 3},
        {boost::asio::error::host_not_found, 15},
        {boost::asio::error::host_not_found_try_again, 15},
        {boost::asio::error::connection_refused, 30},
        {boost::asio::error::operation_aborted, 3},
        {error_code(995, boost::system::system_category()), 3},
    };
    // All rows share one EXPECT line, so the category name and value are what identify a failing
    // row.
    for (const auto& c : cases) {
        EXPECT_EQ(api::mapErrorCode(c.ec), c.expected) << c.ec.category().name() << " " << c.ec.value();
    }
}

TEST(ErrorCodes, CategoryNamesAndDefaultMessages)
{
    EXPECT_STREQ(CommonError::instance().name(), "Common errors");
    EXPECT_STREQ(ConnectionError::instance().name(), "Connection Errors");
    // Tunnel and connection errors share this text, so a log line with it does not tell which of
    // the two categories a code came from.
    EXPECT_STREQ(tunnel::TunnelError::instance().name(), "Connection Errors");
    EXPECT_STREQ(coap::CoapError::instance().name(), "CoAP errors");
    EXPECT_STREQ(RelayError::instance().name(), "Relay errors");
    EXPECT_EQ(make_error_code(ConnectionError::ok).message(), "ok");
    EXPECT_EQ(make_error_code(CommonError::operation_failed).message(), "Operation failed");
    EXPECT_EQ(CommonError::instance().message(26), "default error message 26");
    EXPECT_EQ(tunnel::TunnelError::instance().message(5), "default error message 5");
    EXPECT_FALSE(make_error_code(CommonError::ok).failed());
    EXPECT_TRUE(make_error_code(CommonError::stopped).failed());
}

class ToClientErrorTest : public testing::ClientFixture {};

TEST_F(ToClientErrorTest, UnknownCodesAreLoggedOnce)
{
    EXPECT_EQ(ctx().toClientError(boost::asio::error::host_not_found_try_again), 15);
    EXPECT_EQ(ctx().toClientError(boost::asio::error::connection_refused), 30);
    EXPECT_EQ(ctx().toClientError(error_code()), 0);
    // Value 0 is success in the tunnel category too, so it gives 0 and leaves the log empty.
    EXPECT_EQ(ctx().toClientError(error_code(0, tunnel::TunnelError::instance())), 0);
    EXPECT_TRUE(sink.matching("Unknown error code").empty());

    EXPECT_EQ(ctx().toClientError(error_code(5, tunnel::TunnelError::instance())), 3);
    auto records = sink.matching("Unknown error code");
    // Fatal, because records[0] below would read past the end of an empty vector.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "Unknown error code. Category: Connection Errors, code: 5, message default error message 5");
    EXPECT_EQ(records[0].module, "context");
    EXPECT_EQ(records[0].severity, 0);

    // Drops the record of the tunnel code, so the count of 2 below belongs to the next two
    // conversions, one record each.
    sink.clear();
    EXPECT_EQ(ctx().toClientError(make_error_code(QueueError::queue_full)), 3);
    EXPECT_EQ(ctx().toClientError(error_code(995, boost::system::system_category())), 3);
    EXPECT_EQ(sink.matching("Unknown error code").size(), 2u);
}

} // namespace
} // namespace velto
