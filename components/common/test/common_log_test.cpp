/*
 * Exercises the log record and the allocator record through their public functions. The log tests
 * install a callback, and in one test a filter, with a Captured on the test's stack as userData;
 * printing fills it and the expectations read it back. The allocator tests go through the calloc
 * and free wrappers, with hooks absent and with the shared default record. The counting hook's
 * counter is global, so the test that reads it zeroes it first.
 */
#include <common/velto_common_allocator.h>
#include <common/velto_common_log.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Holds what the latest callback call delivered and how many calls there were. The strings are
// copies, so the expectations do not depend on the pointers the callback was given.
struct Captured {
    int calls = 0;
    int level = 0;
    std::string module;
    std::string file;
    int line = 0;
    std::string text;
};

void capture(void* userData, int level, const char* module, const char* file, int line,
             const char* fmt, va_list args)
{
    auto* c = static_cast<Captured*>(userData);
    c->calls++;
    c->level = level;
    c->module = module;
    c->file = file;
    c->line = line;
    // The callback receives the format and its va_list, so the text is built here; anything beyond
    // 255 characters is cut off.
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, args);
    c->text = buf;
}

// Without a record or a callback nothing is printed anywhere, and a record
// whose callback was taken away no longer reaches the old one.
TEST(CommonLog, NullRecordAndNullCallbackAreNoOps)
{
    Captured c;
    velto_common_log cleared{};
    velto_common_log_init(&cleared, &capture, &c);
    // The second init takes the callback away but keeps &c as userData, so a call that still
    // reached capture would show in c.calls.
    velto_common_log_init(&cleared, nullptr, &c);
    velto_common_log empty{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    velto_common_log_print(nullptr, VELTO_COMMON_LOG_LEVEL_ERROR, "stream", "f.c", 1, "%s", "dropped");
    velto_common_log_print(&empty, VELTO_COMMON_LOG_LEVEL_ERROR, "stream", "f.c", 2, "%s", "dropped");
    velto_common_log_print(&cleared, VELTO_COMMON_LOG_LEVEL_ERROR, "stream", "f.c", 3, "%s", "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c.calls, 0);
}

// Keeps levels numerically up to INFO: 4 passes, TRACE with 8 does not. The negated level it
// stores differs from the 0 of a fresh Captured.
bool keepsUpToInfo(void* userData, int level)
{
    static_cast<Captured*>(userData)->line = -level;  // the filter sees the record's userData
    return level <= static_cast<int>(VELTO_COMMON_LOG_LEVEL_INFO);
}

// A filter drops the levels it does not keep before the callback, and says so
// beforehand; without one (or once init takes it away) every level passes.
TEST(CommonLog, AFilterDropsTheLevelsItDoesNotKeep)
{
    Captured c;
    velto_common_log log{};
    velto_common_log_init(&log, &capture, &c);
    velto_common_log_set_filter(&log, &keepsUpToInfo);
    struct {
        int level;
        bool kept;
    } cases[] = {{VELTO_COMMON_LOG_LEVEL_ERROR, true},
                 {VELTO_COMMON_LOG_LEVEL_WARN, true},
                 {VELTO_COMMON_LOG_LEVEL_INFO, true},
                 {VELTO_COMMON_LOG_LEVEL_TRACE, false}};
    for (const auto& k : cases) {
        // Assigning in place keeps the address registered as userData while resetting the counts
        // for each level.
        c = Captured{};
        EXPECT_EQ(velto_common_log_enabled(&log, k.level), k.kept) << k.level;
        // Checked before printing, because capture overwrites line with 7 for a kept level.
        EXPECT_EQ(c.line, -k.level);
        velto_common_log_print(&log, k.level, "stream", "f.c", 7, "%s", "line");
        EXPECT_EQ(c.calls, k.kept ? 1 : 0) << k.level;
    }

    velto_common_log_set_filter(&log, nullptr);
    EXPECT_TRUE(velto_common_log_enabled(&log, VELTO_COMMON_LOG_LEVEL_TRACE));
    // Installed again so that init has a filter to remove; if it stayed, TRACE would be refused
    // below.
    velto_common_log_set_filter(&log, &keepsUpToInfo);
    velto_common_log_init(&log, &capture, &c);
    EXPECT_TRUE(velto_common_log_enabled(&log, VELTO_COMMON_LOG_LEVEL_TRACE));

    velto_common_log empty{};
    EXPECT_FALSE(velto_common_log_enabled(nullptr, VELTO_COMMON_LOG_LEVEL_ERROR));
    EXPECT_FALSE(velto_common_log_enabled(&empty, VELTO_COMMON_LOG_LEVEL_ERROR));
}

TEST(CommonLog, CallbackGetsEverythingUnchanged)
{
    Captured c;
    velto_common_log log{};
    velto_common_log_init(&log, &capture, &c);
    // 16 is no defined level; it must still reach the callback as given.
    velto_common_log_print(&log, 16, "stun", "engine.c", 42, "value %d of %s", 7, "x");
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.level, 16);
    EXPECT_EQ(c.module, "stun");
    EXPECT_EQ(c.file, "engine.c");
    EXPECT_EQ(c.line, 42);
    EXPECT_EQ(c.text, "value 7 of x");
}

int callocCalls = 0;
void* countingCalloc(size_t n, size_t s)
{
    callocCalls++;
    return std::calloc(n, s);
}

TEST(CommonAllocator, MissingHooks)
{
    velto_common_allocator none{};
    callocCalls = 0;
    EXPECT_EQ(velto_common_allocator_calloc(&none, 1, 8), nullptr);
    velto_common_allocator_free(&none, reinterpret_cast<void*>(0x1)); // must not touch the pointer
    velto_common_allocator onlyCalloc{&countingCalloc, nullptr};
    void* p = velto_common_allocator_calloc(&onlyCalloc, 4, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(callocCalls, 1);
    // This record has no free hook, so the block from std::calloc is released directly.
    std::free(p);
}

TEST(CommonAllocator, DefaultAllocatorZeroesAndIsShared)
{
    const velto_common_allocator* a = velto_common_default_allocator();
    EXPECT_EQ(a, velto_common_default_allocator());
    auto* p = static_cast<unsigned char*>(velto_common_allocator_calloc(a, 16, 2));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(p[i], 0);
    }
    velto_common_allocator_free(a, p);
}

} // namespace
