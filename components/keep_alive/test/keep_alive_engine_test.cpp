/*
 * Drives the keep-alive engine with invented counters and times, so no clock, timer or socket is
 * involved. A table of scenarios feeds one engine per row tick by tick and compares the returned
 * action, so a result depends on the ticks before it. The other tests read deadlines and fields
 * after start, tick, cancel and new settings, and compare the request and response messages byte
 * by byte.
 */
#include <keep_alive/velto_keep_alive.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int OK = VELTO_KEEP_ALIVE_ACTION_OK;
constexpr int SEND = VELTO_KEEP_ALIVE_ACTION_SEND_REQUEST;
constexpr int DEAD = VELTO_KEEP_ALIVE_ACTION_DEAD;

// received and sent are running totals as the owner would pass them, not increments, so a row that
// repeats the same numbers stands for silence.
struct Tick {
    uint64_t received;
    uint64_t sent;
    bool inFlight;
    int expected;
};

std::vector<Tick> repeat(int n, Tick t)
{
    return std::vector<Tick>(static_cast<std::size_t>(n), t);
}

std::vector<Tick> operator+(std::vector<Tick> a, const std::vector<Tick>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// lastAnswerSaves comes last with a default, so rows that leave it out run under the rule that
// checks the limit first.
struct Scenario {
    const char* name;
    uint64_t interval, retryInterval, maxRetries;
    std::vector<Tick> ticks;
    bool lastAnswerSaves = false;
};

TEST(KeepAliveEngine, TicksDecideBySilenceInBothDirections)
{
    // The expected actions follow from quietTicks = interval / retryInterval and the limit
    // quietTicks + maxRetries. With 4000, 2000 and 3 these are 2 and 5: after the last sign of
    // life two ticks are OK, silent ticks 3 to 6 ask for a request, and the next one finds a count
    // of 6 above 5 and says dead.
    const Scenario scenarios[] = {
        // Defaults: 15 quiet ticks, 16 requests (ticks 16 to 31), dead from tick 32 on.
        {"silent link with the defaults", 30000, 2000, 15,
         repeat(15, {0, 0, false, OK}) + repeat(16, {0, 0, false, SEND}) + repeat(5, {0, 0, false, DEAD})},
        // Growth of one direction only is silence, both together a sign of life.
        {"one direction is not enough", 4000, 2000, 3,
         std::vector<Tick>{{0, 0, false, OK}, {0, 0, false, OK}, {0, 0, false, SEND}, {1, 0, false, SEND},
                           {2, 2, false, OK}, {2, 3, false, OK}, {2, 4, false, OK}, {2, 5, false, SEND},
                           {3, 6, false, OK}} +
             repeat(2, {3, 6, false, OK}) + repeat(4, {3, 6, false, SEND}) + repeat(1, {3, 6, false, DEAD})},
        // The answer to the last request arrives before the tick that would end the link.
        {"the last request's answer saves the link", 2000, 2000, 1,
         std::vector<Tick>{{0, 0, false, OK}, {0, 0, false, SEND}, {0, 1, false, SEND}, {1, 2, false, OK},
                           {1, 2, false, OK}},
         true},
        // Without that rule the limit comes first: the same answer is too late.
        {"the limit comes before the last answer", 2000, 2000, 1,
         std::vector<Tick>{{0, 0, false, OK}, {0, 0, false, SEND}, {0, 1, false, SEND}, {1, 2, false, DEAD},
                           {1, 2, false, DEAD}}},
        // A message in flight holds the next request back but the silence still counts.
        {"no request while one is in flight", 2000, 2000, 2,
         std::vector<Tick>{{0, 0, false, OK}, {0, 0, true, OK}, {0, 0, true, OK}, {0, 0, false, SEND},
                           {0, 0, false, DEAD}}},
        // Traffic in both directions after the verdict does not revive the link.
        {"dead is final", 2000, 2000, 1,
         std::vector<Tick>{{0, 0, false, OK}, {0, 0, false, SEND}, {0, 1, false, SEND}, {0, 2, false, DEAD},
                           {5, 5, false, DEAD}, {6, 6, false, DEAD}, {6, 6, true, DEAD}}},
        {"interval below the retry interval", 1000, 2000, 1,
         std::vector<Tick>{{0, 0, false, SEND}, {0, 0, false, SEND}, {0, 0, false, DEAD}}},
        {"a dead limit beyond 64 bits saturates", 0, 1, std::numeric_limits<uint64_t>::max(),
         repeat(3, {0, 0, false, SEND})},
    };
    for (const auto& s : scenarios) {
        velto_keep_alive ka;
        velto_keep_alive_init(&ka);
        // Must follow init, which zeroes the whole structure and would clear the flag.
        ka.lastAnswerSaves = s.lastAnswerSaves;
        ASSERT_TRUE(velto_keep_alive_set_settings(&ka, s.interval, s.retryInterval, s.maxRetries)) << s.name;
        for (std::size_t i = 0; i < s.ticks.size(); i++) {
            const Tick& t = s.ticks[i];
            // A mismatch does not stop the loop, and the engine keeps its state, so one wrong tick
            // can make later ones fail too; the first one reported is the place to look.
            EXPECT_EQ(velto_keep_alive_tick(&ka, t.received, t.sent, t.inFlight), t.expected)
                << s.name << ", tick " << i + 1;
        }
    }
}

TEST(KeepAliveEngine, DeadlinesFollowTheRetryInterval)
{
    velto_keep_alive ka;
    velto_keep_alive_init(&ka);
    EXPECT_EQ(ka.interval, 30000u);
    EXPECT_EQ(ka.retryInterval, 2000u);
    EXPECT_EQ(ka.maxRetries, 15u);
    EXPECT_EQ(ka.quietTicks, 15u);
    uint64_t deadline = 0;
    EXPECT_FALSE(velto_keep_alive_get_deadline(&ka, &deadline)) << "nothing armed before start";

    velto_keep_alive_start(&ka, 5000);
    ASSERT_TRUE(velto_keep_alive_get_deadline(&ka, &deadline));
    EXPECT_EQ(deadline, 7000u);
    velto_keep_alive_start(&ka, 6000);
    ASSERT_TRUE(velto_keep_alive_get_deadline(&ka, &deadline));
    EXPECT_EQ(deadline, 8000u) << "a new start replaces the deadline";
    // This tick sees no growth, so besides disarming it leaves silentTicks at 1 for the settings
    // check further down.
    velto_keep_alive_tick(&ka, 0, 0, false);
    EXPECT_FALSE(velto_keep_alive_get_deadline(&ka, &deadline)) << "the tick disarms";
    velto_keep_alive_start(&ka, 1);
    velto_keep_alive_cancel(&ka);
    EXPECT_FALSE(velto_keep_alive_get_deadline(&ka, &deadline));

    // Adding 2000 would wrap round to 1989, a deadline long past; the engine has to stop at the
    // largest value.
    velto_keep_alive_start(&ka, std::numeric_limits<uint64_t>::max() - 10);
    ASSERT_TRUE(velto_keep_alive_get_deadline(&ka, &deadline));
    EXPECT_EQ(deadline, std::numeric_limits<uint64_t>::max());

    // New settings keep the counters; a retry interval of 0 changes nothing.
    velto_keep_alive_tick(&ka, 0, 0, false);
    // Two silent ticks have been counted by now. A count of 0 would not show whether new settings
    // keep or reset it.
    ASSERT_GT(ka.silentTicks, 0u);
    uint64_t silent = ka.silentTicks;
    EXPECT_FALSE(velto_keep_alive_set_settings(&ka, 10, 0, 1));
    EXPECT_EQ(ka.retryInterval, 2000u);
    EXPECT_TRUE(velto_keep_alive_set_settings(&ka, 9000, 3000, 1));
    EXPECT_EQ(ka.quietTicks, 3u);
    EXPECT_EQ(ka.silentTicks, silent);
}

TEST(KeepAliveEngine, MessagesHaveTheWireLayout)
{
    uint8_t request[VELTO_KEEP_ALIVE_MESSAGE_SIZE];
    // 258 is 0x0102, so the sequence bytes are 2 and 1 in that order, followed by zeros.
    velto_keep_alive_write_request(request, 258);
    EXPECT_EQ(std::vector<uint8_t>(request, request + 18),
              (std::vector<uint8_t>{4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    uint8_t response[VELTO_KEEP_ALIVE_MESSAGE_SIZE];
    velto_keep_alive_write_response(response, request);
    EXPECT_EQ(std::vector<uint8_t>(response, response + 18),
              (std::vector<uint8_t>{4, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    velto_keep_alive_write_request(request, 0x0102030405060708ULL);
    EXPECT_EQ(std::vector<uint8_t>(request, request + 10), (std::vector<uint8_t>{4, 3, 8, 7, 6, 5, 4, 3, 2, 1}));
    // The answer may be written over the request itself.
    velto_keep_alive_write_response(request, request);
    EXPECT_EQ(std::vector<uint8_t>(request, request + 10), (std::vector<uint8_t>{4, 4, 8, 7, 6, 5, 4, 3, 2, 1}));

    // 18 is a minimum, not an exact size: 20 bytes are still a request, 17 are not, and a second
    // byte of 5 is neither kind.
    struct Case {
        std::size_t size;
        uint8_t second;
        bool isRequest, isResponse;
    } cases[] = {{17, 3, false, false}, {18, 3, true, false}, {20, 3, true, false},
                 {18, 4, false, true},  {17, 4, false, false}, {18, 5, false, false}};
    for (const auto& c : cases) {
        std::vector<uint8_t> m(c.size, 0);
        m[0] = 4;
        m[1] = c.second;
        EXPECT_EQ(velto_keep_alive_is_request(m.data(), m.size()), c.isRequest) << c.size << "/" << int(c.second);
        EXPECT_EQ(velto_keep_alive_is_response(m.data(), m.size()), c.isResponse) << c.size << "/" << int(c.second);
    }
    std::vector<uint8_t> notKeepAlive(18, 0);
    // The second byte is right here and the first is 0, so only the check of the first byte can
    // refuse it.
    notKeepAlive[1] = 3;
    EXPECT_FALSE(velto_keep_alive_is_request(notKeepAlive.data(), notKeepAlive.size()));
    EXPECT_FALSE(velto_keep_alive_is_request(nullptr, 0));
}

}  // namespace
