/*
 * Checks the platform helpers against a TestPlatform whose clock is set by hand and whose posted
 * events run only when runReady is called. The completion event tests follow one operation through
 * arm, resolve and the queued callback, and read the reference count and the lifetime's counters
 * to see that each step is balanced. The remaining tests cover timestamp arithmetic across the
 * 32-bit wrap, endpoint comparison and the size of communication buffers.
 */
#include <test_support/test_platform.h>

#include <platform/vp_allocator.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using velto_test::CoreLogCapture;
using velto_test::TestPlatform;

// The ref must stay the first member, because owner_free casts the vp_ref pointer straight back to
// an Owner.
struct Owner {
    vp_ref ref;
    vp_completion_event completion;
    int calls = 0;
    vc_error lastError = VC_EC_UNKNOWN;
    bool freed = false;
};

void owner_free(vp_ref* ref)
{
    Owner* owner = reinterpret_cast<Owner*>(ref);
    // Owners in these tests live on the stack, so release is only recorded and the fields can
    // still be read afterwards.
    owner->freed = true;
}

void on_complete(vc_error ec, void* userData)
{
    Owner* owner = static_cast<Owner*>(userData);
    owner->calls++;
    owner->lastError = ec;
}

TEST(CompletionEvent, ResolvedFromAnotherThreadRunsLaterOnTheQueueWithOwnerBookkeeping)
{
    TestPlatform tp;
    Owner owner;
    vp_ref_init(&owner.ref, &tp.pl.lifetime, &owner_free);
    EXPECT_EQ(tp.pl.lifetime.refs, 1u);
    ASSERT_EQ(vp_completion_event_init(&tp.pl.eq, &owner.completion, &on_complete, &owner, &owner.ref), VC_EC_OK);

    vp_completion_event_arm(&owner.completion);
    EXPECT_EQ(tp.pl.lifetime.operations, 1u);
    // One reference from vp_ref_init and one taken by arm. The drop below leaves 1, and the queued
    // completion takes it to 0 after the callback, which is when owner_free runs.
    EXPECT_EQ(owner.ref.count, 2);

    std::thread resolver([&] { vp_completion_event_resolve(&owner.completion, VC_EC_ABORTED); });
    resolver.join();
    EXPECT_EQ(owner.calls, 0);  // never inside the resolving call

    // The owner lets go while the operation is outstanding: the completion frees it.
    vp_ref_drop(&owner.ref);
    EXPECT_FALSE(owner.freed);
    EXPECT_EQ(tp.runReady(), 1);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(owner.lastError, VC_EC_ABORTED);
    EXPECT_TRUE(owner.freed);
    EXPECT_EQ(tp.pl.lifetime.operations, 0u);
    EXPECT_EQ(tp.pl.lifetime.refs, 0u);
    vp_completion_event_deinit(&owner.completion);
}

TEST(CompletionEvent, ContractViolationsAreLoggedAndProcessingGoesOn)
{
    CoreLogCapture log;
    TestPlatform tp;
    Owner owner;
    vp_ref_init(&owner.ref, &tp.pl.lifetime, &owner_free);
    ASSERT_EQ(vp_completion_event_init(&tp.pl.eq, &owner.completion, &on_complete, &owner, &owner.ref), VC_EC_OK);

    // Resolved without being armed: still called, no bookkeeping.
    vp_completion_event_resolve(&owner.completion, VC_EC_OK);
    // An unarmed completion still reaches its callback, but no reference is dropped and no
    // operation is finished, since arm never started one.
    tp.runReady();
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(log.count("Lifetime contract violation: completion event resolved but it is not armed"), 1u);

    vp_completion_event_arm(&owner.completion);
    vp_completion_event_arm(&owner.completion);
    // The second arm returns before it takes a reference, so one operation and a count of 2
    // remain. The expected texts are only parts of the logged lines.
    EXPECT_EQ(log.count("completion event armed while its operation is outstanding"), 1u);
    EXPECT_EQ(tp.pl.lifetime.operations, 1u);

    vp_completion_event_set_callback(&owner.completion, &on_complete, &owner);
    EXPECT_EQ(log.count("completion event reinitialized while its operation is outstanding"), 1u);

    vp_completion_event_deinit(&owner.completion);
    EXPECT_EQ(log.count("completion event deinitialized while its operation is outstanding"), 1u);
    EXPECT_EQ(tp.pl.lifetime.operations, 0u);

    // The count went from 1 to 2 with the accepted arm, and deinit finished the operation without
    // dropping a reference, so this drop leaves 1 and the owner is not released yet.
    vp_ref_drop(&owner.ref);  // the arm's reference is not given back
    EXPECT_FALSE(owner.freed);
    owner.ref.count = 1;
    vp_ref_drop(&owner.ref);
    EXPECT_TRUE(owner.freed);
    vp_ref_drop(&owner.ref);
    EXPECT_EQ(log.count("reference dropped on a released object"), 1u);
    vp_ref_take(&owner.ref);
    EXPECT_EQ(log.count("reference taken on a released object"), 1u);

    vp_completion_event orphan;
    ASSERT_EQ(vp_completion_event_init(&tp.pl.eq, &orphan, &on_complete, &owner, nullptr), VC_EC_OK);
    vp_completion_event_arm(&orphan);
    EXPECT_EQ(log.count("completion event armed without an owner"), 1u);
    EXPECT_TRUE(vp_completion_event_is_armed(&orphan));
    // Cleared by hand, because deinit would otherwise log another violation for an outstanding
    // operation.
    orphan.armed = 0;
    vp_completion_event_deinit(&orphan);
}

TEST(CompletionEvent, CallbackMayRearmForTheNextOperation)
{
    TestPlatform tp;
    struct Loop {
        vp_ref ref;
        vp_completion_event completion;
        int remaining = 3;
    } loop;
    // No free function is given: the loop object is on the stack and only its count matters.
    vp_ref_init(&loop.ref, &tp.pl.lifetime, nullptr);
    auto cb = [](vc_error, void* userData) {
        Loop* l = static_cast<Loop*>(userData);
        // Remaining goes 3, 2, 1, 0, so the callback re-arms twice and runs three times. Re-arming
        // here is allowed because the armed flag is cleared before the callback is called.
        if (--l->remaining > 0) {
            vp_completion_event_arm(&l->completion);
            vp_completion_event_resolve(&l->completion, VC_EC_OK);
        }
    };
    ASSERT_EQ(vp_completion_event_init(&tp.pl.eq, &loop.completion, cb, &loop, &loop.ref), VC_EC_OK);
    vp_completion_event_arm(&loop.completion);
    vp_completion_event_resolve(&loop.completion, VC_EC_OK);
    // Events posted by the callback itself are run by the same runReady call.
    EXPECT_EQ(tp.runReady(), 3);
    EXPECT_EQ(loop.remaining, 0);
    EXPECT_EQ(tp.pl.lifetime.operations, 0u);
    EXPECT_EQ(loop.ref.count, 1);
    vp_completion_event_deinit(&loop.completion);
    vp_ref_drop(&loop.ref);
}

TEST(Timestamp, ComparisonsStayRightAcrossTheWrap)
{
    TestPlatform tp;
    struct Case {
        uint32_t now;
        uint32_t stamp;
        bool passed;
    };
    // A stamp less than half the 32-bit range ahead is still to come. From 0, 0x7FFFFFFF lies
    // ahead, while 0x80000001 counts as 0x7FFFFFFF ticks ago.
    const Case cases[] = {
        {100, 100, true},
        {100, 101, false},
        {100, 99, true},
        {0xFFFFFFF0u, 0x00000010u, false},  // stamp lies just after the wrap
        {0x00000010u, 0xFFFFFFF0u, true},   // now lies just after the wrap
        {0, 0x7FFFFFFFu, false},
        {0, 0x80000001u, true},
    };
    for (const auto& c : cases) {
        tp.clock.now = c.now;
        EXPECT_EQ(vp_timestamp_passed(&tp.pl.timestamp, c.stamp), c.passed) << c.now << " " << c.stamp;
    }
    tp.clock.now = 0xFFFFFFFFu;
    // 0xFFFFFFFF plus 2 wraps to 1, and the difference taken back across the wrap is 2 again.
    EXPECT_EQ(vp_timestamp_future(&tp.pl.timestamp, 2), 1u);
    EXPECT_TRUE(vp_timestamp_less_or_equal(0xFFFFFFFFu, 1));
    EXPECT_FALSE(vp_timestamp_less_or_equal(1, 0xFFFFFFFFu));
    EXPECT_EQ(vp_timestamp_difference(1, 0xFFFFFFFFu), 2u);
}

TEST(Endpoint, MappedAddressEqualsItsIpv4Form)
{
    vp_udp_endpoint v4{};
    v4.ip.type = VP_IPV4;
    v4.ip.ip[0] = 127;
    v4.ip.ip[3] = 1;
    v4.port = 5592;
    vp_udp_endpoint mapped{};
    mapped.ip.type = VP_IPV6;
    // The IPv4-mapped form has ten zero bytes, two 0xFF bytes and then the four IPv4 bytes; the
    // empty braces above supply the zeros.
    mapped.ip.ip[10] = 0xFF;
    mapped.ip.ip[11] = 0xFF;
    mapped.ip.ip[12] = 127;
    mapped.ip.ip[15] = 1;
    mapped.port = 5592;
    EXPECT_TRUE(vp_udp_endpoint_is_equal(&v4, &mapped));
    mapped.port = 5593;
    EXPECT_FALSE(vp_udp_endpoint_is_equal(&v4, &mapped));
    vp_udp_endpoint v6 = mapped;
    // The copy carries port 5593, so the port is put back to make the address the only difference.
    v6.port = 5592;
    v6.ip.ip[10] = 0;  // no longer mapped: a different IPv6 address
    EXPECT_FALSE(vp_udp_endpoint_is_equal(&v4, &v6));
}

TEST(CommunicationBuffer, Is1500Bytes)
{
    TestPlatform tp;
    vp_communication_buffer* buffer = vp_communication_buffer_new(&tp.pl);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(vp_communication_buffer_size(&tp.pl, buffer), 1500);
    // Index 1499 is the last byte, so the write uses the block to its full size.
    vp_communication_buffer_start(&tp.pl, buffer)[1499] = 1;
    vp_communication_buffer_free(&tp.pl, buffer);
}

}  // namespace
