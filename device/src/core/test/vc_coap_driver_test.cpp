// The send sequence that the CoAP client and server share: one packet in
// flight, what a refused or busy send leaves behind, and a packet that
// cannot be written. The engine is a script of packets; the queue runs by
// hand.
#include <test_support/test_platform.h>

#include <core/vc_coap_driver.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

using velto_test::CoreLogCapture;
using velto_test::TestPlatform;
using Bytes = std::vector<uint8_t>;

struct ScriptedEngine {
    std::deque<Bytes> due;  // what the engine has to send, oldest first
    void* peer = nullptr;   // where every packet goes; NULL: the engine names none
    bool writeNothing = false;
    vc_error sendResult = VC_EC_OK;
    std::vector<Bytes> sent;
    int steps = 0;
    int drops = 0;
    vp_dtls_send_context* inFlight = nullptr;
    vc_coap_driver driver{};
};

void step(void* owner)
{
    ScriptedEngine* e = static_cast<ScriptedEngine*>(owner);
    e->steps++;
    if (!e->due.empty()) {
        vc_coap_driver_send_next(&e->driver, 0);
    }
}

void timeout(void*, uint32_t) {}

// Like the engines: the packet due is taken whether or not it fits.
uint8_t* write(void* owner, uint32_t, uint8_t* start, uint8_t* end, void** peer)
{
    ScriptedEngine* e = static_cast<ScriptedEngine*>(owner);
    if (e->due.empty()) {
        return nullptr;
    }
    Bytes packet = e->due.front();
    e->due.pop_front();
    if (start == nullptr) {
        e->drops++;
        return nullptr;
    }
    if (e->writeNothing || packet.size() > (size_t)(end - start)) {
        return nullptr;
    }
    memcpy(start, packet.data(), packet.size());
    *peer = e->peer;
    return start + packet.size();
}

vc_error send(void* owner, void* peer, vp_dtls_send_context* ctx)
{
    ScriptedEngine* e = static_cast<ScriptedEngine*>(owner);
    EXPECT_EQ(peer, e->peer);
    if (e->sendResult != VC_EC_OK) {
        return e->sendResult;
    }
    e->sent.emplace_back(ctx->buffer, ctx->buffer + ctx->bufferSize);
    vp_completion_event_arm(&ctx->ev);
    e->inFlight = ctx;
    return VC_EC_OK;
}

const vc_coap_driver_engine ENGINE = {&step, &timeout, &write, &send};

class CoapDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp_ref_init(&ref, &tp.pl.lifetime, nullptr);
        engine.peer = &peerRecord;
        ASSERT_EQ(vc_coap_driver_init(&engine.driver, &tp.pl, "coap_test", &ENGINE, &engine, &ref), VC_EC_OK);
    }
    void TearDown() override { vc_coap_driver_deinit(&engine.driver); }

    // Completes the send in flight as the DTLS connection would.
    void complete()
    {
        ASSERT_NE(engine.inFlight, nullptr);
        vp_completion_event_resolve(&engine.inFlight->ev, VC_EC_OK);
        engine.inFlight = nullptr;
        tp.runReady();
    }

    TestPlatform tp;
    vp_ref ref{};
    int peerRecord = 0;
    ScriptedEngine engine;
};

TEST_F(CoapDriver, OnePacketInFlightUntilItsCompletion)
{
    engine.due = {Bytes{1, 2, 3}, Bytes{4}};
    vc_coap_driver_send_next(&engine.driver, 0);
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_NE(engine.driver.sendBuffer, nullptr);

    // Asked again while the first is in flight, the engine is not asked to write.
    vc_coap_driver_send_next(&engine.driver, 0);
    tp.runReady();
    EXPECT_EQ(engine.sent.size(), 1u);
    EXPECT_EQ(engine.due.size(), 1u);

    // The completion frees the buffer and runs the step, which sends the next.
    int stepsBefore = engine.steps;
    complete();
    EXPECT_EQ(engine.steps, stepsBefore + 1);
    ASSERT_EQ(engine.sent.size(), 2u);
    EXPECT_EQ(engine.sent[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(engine.sent[1], (Bytes{4}));
    complete();
    EXPECT_EQ(engine.driver.sendBuffer, nullptr);
}

// A packet that is not sent is lost, its buffer freed; the step runs again
// for the next one, except while the send is only busy (whoever is busy
// notifies when it can take more).
TEST_F(CoapDriver, APacketNotSentFreesItsBuffer)
{
    struct Case {
        const char* name;
        bool writeNothing;
        bool noPeer;
        vc_error sendResult;
        bool stepAgain;
    };
    const Case cases[] = {
        {"refused", false, false, VC_EC_CONNECTION_CLOSING, true},
        {"busy", false, false, VC_EC_OPERATION_IN_PROGRESS, false},
        {"busy, started", false, false, VC_EC_OPERATION_STARTED, false},
        {"nothing written", true, false, VC_EC_OK, true},
        {"no peer", false, true, VC_EC_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.writeNothing = c.writeNothing;
        engine.peer = c.noPeer ? nullptr : &peerRecord;
        engine.sendResult = c.sendResult;
        engine.due = {Bytes{7, 7}};
        engine.steps = 0;
        vc_coap_driver_send_next(&engine.driver, 0);
        EXPECT_EQ(engine.driver.sendBuffer, nullptr);
        tp.runReady();
        EXPECT_EQ(engine.steps, c.stepAgain ? 1 : 0);
        EXPECT_TRUE(engine.sent.empty());
        EXPECT_TRUE(engine.due.empty());
    }
}

// Without a usable buffer the engine is told to give up the packet due, and
// the step runs again for the next one.
TEST_F(CoapDriver, WithoutABufferThePacketDueIsDropped)
{
    CoreLogCapture log;
    static vp_communication_buffer small = {nullptr, VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD};
    static uint8_t smallBytes[VP_COMMUNICATION_BUFFER_DTLS_OVERHEAD];
    small.data = smallBytes;
    const vp_communication_buffer_functions real = tp.pl.buf;
    const vp_communication_buffer_functions none = {[]() -> vp_communication_buffer* { return nullptr; },
                                                    real.free, real.start, real.size};
    const vp_communication_buffer_functions tooSmall = {
        []() { return &small; }, [](vp_communication_buffer*) {},
        [](vp_communication_buffer* b) { return b->data; }, [](vp_communication_buffer* b) { return b->size; }};
    for (const vp_communication_buffer_functions* functions : {&none, &tooSmall}) {
        tp.pl.buf = *functions;
        engine.due = {Bytes{1}, Bytes{2}};
        engine.drops = 0;
        vc_coap_driver_send_next(&engine.driver, 0);
        tp.runReady();
        // The second packet goes the same way from the step that runs again.
        EXPECT_EQ(engine.drops, 2);
        EXPECT_TRUE(engine.due.empty());
        EXPECT_TRUE(engine.sent.empty());
    }
    tp.pl.buf = real;
    EXPECT_EQ(log.count("Out of memory"), 2u);
    EXPECT_EQ(log.count("too small"), 2u);
}

// Deinit on a record init never ran on, as long as it is zeroed.
TEST(CoapDriverRecord, DeinitOfAZeroedRecordDoesNothing)
{
    vc_coap_driver driver{};
    vc_coap_driver_deinit(&driver);
    EXPECT_EQ(driver.sendBuffer, nullptr);
}

}  // namespace
