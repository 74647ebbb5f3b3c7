#include <dtls_openssl/dtls_error.hpp>
#include <dtls_openssl/keep_alive.hpp>

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace velto {
namespace {

using Result = KeepAliveResult;

std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

class KeepAliveTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
};

TEST_F(KeepAliveTest, SilentLinkSendsSixteenRequestsThenIsDead)
{
    KeepAlive ka(io, KeepAliveSettings{30000, 2000, 15});
    for (int i = 1; i <= 15; i++) {
        EXPECT_EQ(ka.advance(0, 0), Result::Ok) << "tick " << i;
    }
    for (int i = 16; i <= 31; i++) {
        EXPECT_EQ(ka.advance(0, 0), Result::SendRequest) << "tick " << i;
    }
    for (int i = 32; i <= 40; i++) {
        EXPECT_EQ(ka.advance(0, 0), Result::Dead) << "tick " << i;
    }
}

TEST_F(KeepAliveTest, OnlyTwoWayTrafficResetsTheSilence)
{
    KeepAlive ka(io, KeepAliveSettings{4000, 2000, 3}); // two quiet ticks
    EXPECT_EQ(ka.advance(0, 0), Result::Ok);
    EXPECT_EQ(ka.advance(0, 0), Result::Ok);
    EXPECT_EQ(ka.advance(0, 0), Result::SendRequest);
    EXPECT_EQ(ka.advance(1, 0), Result::SendRequest) << "only received grew: silent";
    EXPECT_EQ(ka.advance(2, 2), Result::Ok) << "both grew: reset";
    EXPECT_EQ(ka.advance(2, 3), Result::Ok) << "only sent grew: silent tick 1";
    EXPECT_EQ(ka.advance(2, 4), Result::Ok) << "silent tick 2";
    EXPECT_EQ(ka.advance(2, 5), Result::SendRequest) << "silent tick 3";
    EXPECT_EQ(ka.advance(3, 6), Result::Ok) << "both grew: reset";
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(ka.advance(3, 6), Result::Ok);
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ka.advance(3, 6), Result::SendRequest);
    }
    EXPECT_EQ(ka.advance(3, 6), Result::Dead);
}

TEST_F(KeepAliveTest, IntervalBelowRetryIntervalRequestsOnFirstSilentTick)
{
    KeepAlive ka(io, KeepAliveSettings{1000, 2000, 1});
    EXPECT_EQ(ka.advance(0, 0), Result::SendRequest);
    EXPECT_EQ(ka.advance(0, 0), Result::SendRequest);
    EXPECT_EQ(ka.advance(0, 0), Result::Dead);
}

TEST_F(KeepAliveTest, UnusableSettingsAreRecognised)
{
    struct Case {
        KeepAliveSettings s;
        bool usable;
    } cases[] = {
        {{30000, 2000, 15}, true}, {{0, 1, 0}, true},       {{30000, 0, 15}, false},
        {{30000, -5, 15}, false},  {{-1, 2000, 15}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeepAlive::usable(c.s), c.usable) << c.s.interval << "/" << c.s.retryInterval;
    }
}

TEST_F(KeepAliveTest, RetryIntervalZeroWrittenDirectlyNeitherDividesByZeroNorSpins)
{
    KeepAlive ka(io, KeepAliveSettings{30000, 2000, 15});
    ka.settings.retryInterval = 0;
    // Behaves as with the default retry interval: 15 quiet ticks.
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(ka.advance(0, 0), Result::Ok);
    }
    EXPECT_EQ(ka.advance(0, 0), Result::SendRequest);
    bool fired = false;
    ka.asyncWaitRetryInterval([&](const boost::system::error_code&) { fired = true; });
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fired) << "a zero retry interval must not make the tick spin";
    ka.stop();
    io.restart();
    io.run();
    EXPECT_TRUE(fired);
}

TEST_F(KeepAliveTest, PacketsHaveTheWireLayout)
{
    auto request = KeepAlive::makeRequest(258);
    EXPECT_EQ(*request, bytes({4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto response = KeepAlive::makeResponse(*request);
    EXPECT_EQ(*response, bytes({4, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto high = KeepAlive::makeRequest(0x0102030405060708ULL);
    EXPECT_EQ(*high, bytes({4, 3, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Bytes 2 to 17 of a request are echoed, whatever they hold; extra bytes are ignored.
    std::vector<uint8_t> odd = bytes({4, 3, 9, 9, 9, 9, 9, 9, 9, 9, 7, 7, 7, 7, 7, 7, 7, 7, 0xAA, 0xBB});
    EXPECT_EQ(*KeepAlive::makeResponse(odd), bytes({4, 4, 9, 9, 9, 9, 9, 9, 9, 9, 7, 7, 7, 7, 7, 7, 7, 7}));
}

TEST_F(KeepAliveTest, RequestAndResponseNeedEighteenBytes)
{
    auto withSize = [](std::size_t size, uint8_t kind) {
        std::vector<uint8_t> m(size, 0);
        m[0] = 4;
        if (size > 1) {
            m[1] = kind;
        }
        return m;
    };
    EXPECT_FALSE(KeepAlive::isRequest(withSize(17, 3)));
    EXPECT_TRUE(KeepAlive::isRequest(withSize(18, 3)));
    EXPECT_TRUE(KeepAlive::isRequest(withSize(20, 3)));
    EXPECT_FALSE(KeepAlive::isRequest(withSize(18, 4)));
    EXPECT_TRUE(KeepAlive::isResponse(withSize(18, 4)));
    EXPECT_FALSE(KeepAlive::isResponse(withSize(18, 3)));
    EXPECT_FALSE(KeepAlive::isResponse(withSize(17, 4)));
    EXPECT_FALSE(KeepAlive::isRequest({}));
    EXPECT_FALSE(KeepAlive::isResponse(withSize(1, 0)));
}

TEST_F(KeepAliveTest, WaitsOneRetryIntervalAndStopEndsWaits)
{
    KeepAlive ka(io, KeepAliveSettings{0, 30, 1});
    auto start = std::chrono::steady_clock::now();
    std::optional<boost::system::error_code> first;
    ka.asyncWaitRetryInterval([&](const boost::system::error_code& ec) { first = ec; });
    io.run_for(std::chrono::seconds(2));
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    // A newer wait aborts the pending one; stop aborts the newer one.
    std::optional<boost::system::error_code> older, newer;
    ka.asyncWaitRetryInterval([&](const boost::system::error_code& ec) { older = ec; });
    ka.asyncWaitRetryInterval([&](const boost::system::error_code& ec) { newer = ec; });
    ka.stop();
    io.restart();
    io.run();
    EXPECT_EQ(older, boost::asio::error::operation_aborted);
    EXPECT_EQ(newer, boost::asio::error::operation_aborted);

    // Once stopped the handler runs inside the call.
    std::optional<boost::system::error_code> late;
    ka.asyncWaitRetryInterval([&](const boost::system::error_code& ec) { late = ec; });
    EXPECT_EQ(late, make_error_code(DtlsError::closed));
    EXPECT_EQ(ka.advance(5, 5), Result::Stopped);
}

TEST_F(KeepAliveTest, DestructionAbortsAPendingWait)
{
    std::optional<boost::system::error_code> result;
    {
        KeepAlive ka(io, KeepAliveSettings{});
        ka.asyncWaitRetryInterval([&](const boost::system::error_code& ec) { result = ec; });
    }
    io.run();
    EXPECT_EQ(result, boost::asio::error::operation_aborted);
}

} // namespace
} // namespace velto
