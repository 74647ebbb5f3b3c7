#include <dtls_openssl/dtls_error.hpp>
#include <dtls_openssl/keep_alive.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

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
    KeepAlive::TimePoint t0 = KeepAlive::TimePoint(std::chrono::seconds(100));
};

TEST_F(KeepAliveTest, SilentLinkSendsSixteenRequestsThenIsDead)
{
    KeepAlive ka(KeepAliveSettings{30000, 2000, 15});
    for (int i = 1; i <= 15; i++) {
        EXPECT_EQ(ka.advance(0, 0), Result::Ok) << "tick " << i;
    }
    for (int i = 16; i <= 31; i++) {
        EXPECT_EQ(ka.advance(0, 0), Result::SendRequest) << "tick " << i;
    }
    for (int i = 32; i <= 40; i++) {
        EXPECT_EQ(ka.advance(0, 0), Result::Dead) << "tick " << i;
    }
    EXPECT_EQ(ka.advance(1, 1), Result::Dead) << "traffic after the verdict revives nothing";
}

TEST_F(KeepAliveTest, TheLimitComesBeforeALateAnswer)
{
    KeepAlive ka(KeepAliveSettings{2000, 2000, 1});
    EXPECT_EQ(ka.advance(0, 0), Result::Ok);
    EXPECT_EQ(ka.advance(0, 0), Result::SendRequest);
    EXPECT_EQ(ka.advance(0, 1), Result::SendRequest);
    EXPECT_EQ(ka.advance(1, 2), Result::Dead) << "the answer to the last request arrives at the dead limit";
}

TEST_F(KeepAliveTest, OnlyTwoWayTrafficResetsTheSilence)
{
    KeepAlive ka(KeepAliveSettings{4000, 2000, 3}); // two quiet ticks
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
    KeepAlive ka(KeepAliveSettings{1000, 2000, 1});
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
    KeepAlive ka(KeepAliveSettings{30000, 2000, 15});
    ka.settings.retryInterval = 0;
    // Behaves as with the default retry interval: 15 quiet ticks.
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(ka.advance(0, 0), Result::Ok);
    }
    EXPECT_EQ(ka.advance(0, 0), Result::SendRequest);
    ASSERT_FALSE(ka.waitRetryInterval(t0));
    EXPECT_EQ(ka.nextTimeout(), t0 + std::chrono::milliseconds(2000)) << "a zero retry interval must not spin";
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

TEST_F(KeepAliveTest, DeadlineIsOneRetryIntervalAfterNowAndStopEndsIt)
{
    KeepAlive ka(KeepAliveSettings{0, 30, 1});
    EXPECT_FALSE(ka.nextTimeout()) << "nothing armed before the first wait";
    ASSERT_FALSE(ka.waitRetryInterval(t0));
    EXPECT_EQ(ka.nextTimeout(), t0 + std::chrono::milliseconds(30));
    // A newer wait replaces the armed one; the tick disarms.
    ASSERT_FALSE(ka.waitRetryInterval(t0 + std::chrono::milliseconds(5)));
    EXPECT_EQ(ka.nextTimeout(), t0 + std::chrono::milliseconds(35));
    ka.advance(0, 0);
    EXPECT_FALSE(ka.nextTimeout());
    // A now between two milliseconds never gives a deadline before now plus the interval.
    auto odd = t0 + std::chrono::microseconds(1500);
    ASSERT_FALSE(ka.waitRetryInterval(odd));
    ASSERT_TRUE(ka.nextTimeout());
    EXPECT_GE(*ka.nextTimeout(), odd + std::chrono::milliseconds(30));
    EXPECT_LT(*ka.nextTimeout(), odd + std::chrono::milliseconds(31));
    // Settings far beyond the clock's range end at its end.
    ka.settings.retryInterval = std::numeric_limits<int64_t>::max();
    ASSERT_FALSE(ka.waitRetryInterval(t0));
    EXPECT_EQ(ka.nextTimeout(), KeepAlive::TimePoint::max());

    // Stop ends the armed tick and every later one.
    ka.stop();
    EXPECT_FALSE(ka.nextTimeout());
    EXPECT_EQ(ka.waitRetryInterval(t0), make_error_code(DtlsError::closed));
    EXPECT_FALSE(ka.nextTimeout());
    EXPECT_EQ(ka.advance(5, 5), Result::Stopped);
}

} // namespace
} // namespace velto
