// What a call finishes at once (a refusal, a result already at hand) is done
// before the caller's next call acts, however busy the core thread is; a stop
// of the client ends in its grace while threads keep calling; an execution
// that failed to take its payload sends it when it is executed again.

#include "connection_support.hpp"

#include <api/api_connection.hpp>
#include <coap/velto_coap_client.h>
#include <connection/connection.hpp>
#include <testing/busy_callers.h>
#include <testing/ready_flood.h>
#include <util/block_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CoapResourcesFixture;

class CallOrderTest : public CoapResourcesFixture {
protected:
    // Three threads that keep executing GETs on the connection and freeing
    // them at once: the core thread's CoAP client is then busy sending,
    // taking answers and ending stopped requests whenever a call comes.
    void startCoapCallers(velto_test::BusyCallers& callers, VeltoClientConnection* c)
    {
        for (int t = 0; t < 3; t++) {
            busyFutures.push_back(newFuture());
        }
        callers.start([this, &callers, c](int t) {
            VeltoClientCoap* h = velto_client_coap_new(c, "GET", "hello");
            velto_client_coap_execute(h, busyFutures[t]);
            velto_client_coap_free(h);
            api::postLater(ctx().getCoreIoContext(), [&callers, t] { callers.ran(t); });
        });
    }
    // Ends the calls; the marks still queued run before this returns.
    void stopCoapCallers(velto_test::BusyCallers& callers)
    {
        callers.stop();
        api::postAndWait(ctx().getCoreIoContext(), [] {});
    }

    std::vector<VeltoClientFuture*> busyFutures;
};

// Each call's refusal or immediate result has resolved its future when the
// call returns, and the next call finds the first one done: with 40 handlers
// always ready ahead of it on the core thread, and with other threads'
// CoAP requests keeping the connection's CoAP client busy.
TEST_F(CallOrderTest, ACallsImmediateResultIsDoneBeforeTheNextCall)
{
    VeltoClientConnection* connected = connectedConnection();
    VeltoClientConnection* idle = newConnection();
    VeltoClientConnection* keyless = velto_client_connection_new(client);
    connections.push_back(keyless);
    VeltoClientStream* stream = velto_client_stream_new(idle);
    ASSERT_NE(stream, nullptr);
    VeltoClientFuture* f = newFuture();
    VeltoClientFuture* g = newFuture();
    char buffer[1];
    size_t length = 0;

    struct Case {
        const char* what;
        // Makes the calls and gives the code the last one finds.
        std::function<VeltoClientError()> run;
        // The codes it may find; never VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED.
        std::vector<VeltoClientError> expected;
    };
    const std::vector<Case> cases = {
        {"connect without a key",
         [&] {
             velto_client_connection_connect(keyless, f);
             return velto_client_future_error_code(f);
         },
         {VELTO_CLIENT_EC_INVALID_STATE}},
        {"close of a connection never connected",
         [&] {
             velto_client_connection_close(idle, f);
             return velto_client_future_error_code(f);
         },
         {VELTO_CLIENT_EC_NOT_CONNECTED}},
        {"stream open on a connection never connected",
         [&] {
             VeltoClientStream* unopened = velto_client_stream_new(idle);
             velto_client_stream_open(unopened, f, 1);
             velto_client_stream_free(unopened);
             return velto_client_future_error_code(f);
         },
         {VELTO_CLIENT_EC_NOT_CONNECTED}},
        {"a read after an empty read",
         [&] {
             velto_client_stream_read_some(stream, f, buffer, 0, &length);
             velto_client_stream_read_some(stream, g, buffer, 0, &length);
             return velto_client_future_error_code(g);
         },
         {VELTO_CLIENT_EC_OK}},
        {"CoAP stop of a running execution",
         [&] {
             VeltoClientCoap* held = velto_client_coap_new(connected, "GET", "silent");
             velto_client_coap_execute(held, f);
             velto_client_coap_stop(held);
             VeltoClientError stopped = velto_client_future_error_code(f);
             velto_client_coap_free(held);
             velto_client_future_timed_wait(f, 5000);
             return stopped;
         },
         // The silent resource keeps the places of the requests that
         // reached it, and once they are all taken the device refuses one
         // that reaches it: answered before the stop came, it ends OK.
         {VELTO_CLIENT_EC_STOPPED, VELTO_CLIENT_EC_OK}},
    };
    auto runCases = [&](const char* load, int rounds) {
        for (const Case& c : cases) {
            int wrong = 0;
            VeltoClientError firstWrong = VELTO_CLIENT_EC_OK;
            for (int round = 0; round < rounds; round++) {
                const VeltoClientError found = c.run();
                if (std::find(c.expected.begin(), c.expected.end(), found) == c.expected.end()) {
                    firstWrong = wrong++ == 0 ? found : firstWrong;
                }
            }
            EXPECT_EQ(wrong, 0) << c.what << " " << load << ": " << wrong << " of " << rounds
                                << " rounds, the first found " << velto_client_error_get_string(firstWrong);
        }
    };

    {
        velto_test::ReadyFlood flood(ctx().getCoreIoContext(), 40);
        runCases("with handlers always ready", 10);
    }
    velto_test::BusyCallers callers(3, 50);
    startCoapCallers(callers, connected);
    runCases("with other threads' CoAP requests", 300);
    stopCoapCallers(callers);
    velto_client_stream_free(stream);
}

// Three threads that keep executing requests do not hold a stop of the
// client up: it ends within its grace of half a second for the core thread
// and as much for the callbacks, not when the calls end.
TEST_F(CallOrderTest, StopEndsInItsGraceWhileThreadsKeepExecuting)
{
    VeltoClientConnection* c = connectedConnection();
    std::atomic<int> executed{0};
    VeltoClientFuture* f = newFuture();
    std::string path = "hello";
    for (int i = 0; i < 500; i++) {
        path += "/a";
    }
    // Executions each thread keeps queued for the core thread, nobody
    // waiting for them: enough that it always has calls to run, few enough
    // to bound the memory they hold. A mark handed over behind each pair of
    // calls counts them out as the core thread runs them.
    velto_test::BusyCallers callers(3, 200);
    callers.start([&](int t) {
        // The core thread splits the long path, the caller only copies it:
        // three threads hand it more than it can run.
        VeltoClientCoap* h = velto_client_coap_new(c, "GET", path.c_str());
        velto_client_coap_execute(h, f);
        velto_client_coap_free(h);
        api::postLater(ctx().getCoreIoContext(), [&callers, t] { callers.ran(t); });
        executed++;
    });
    for (int i = 0; i < 1000 && executed < 300; i++) {
        std::this_thread::sleep_for(1ms);
    }
    const auto start = Clock::now();
    velto_client_stop(client);
    const auto took = Clock::now() - start;
    callers.stop();
    // The marks still queued run on the restarted core thread before this.
    api::postAndWait(ctx().getCoreIoContext(), [] {});
    EXPECT_LT(took, 5s) << executed << " executed";
}

// A CoAP stop made right after an execution has resolved that execution's
// future when it returns, with the outcome the future keeps, 5,000 times
// while other threads' requests keep the connection's CoAP client busy.
TEST_F(CallOrderTest, ACoapStopHasResolvedItsExecutionWhenItReturns)
{
    VeltoClientConnection* c = connectedConnection();
    velto_test::BusyCallers callers(3, 50);
    startCoapCallers(callers, c);
    VeltoClientFuture* f = newFuture();
    constexpr int kStops = 5000;
    const auto deadline = Clock::now() + 60s;
    int stops = 0;
    int unresolved = 0;
    for (; stops < kStops && Clock::now() < deadline; stops++) {
        VeltoClientCoap* h = velto_client_coap_new(c, "GET", "silent");
        velto_client_coap_execute(h, f);
        velto_client_coap_stop(h);
        const VeltoClientError atReturn = velto_client_future_error_code(f);
        velto_client_coap_free(h);
        // OK: refused by the device, whose places the silent resource keeps,
        // before the stop came.
        const VeltoClientError end = velto_client_future_timed_wait(f, 5000);
        ASSERT_TRUE(end == VELTO_CLIENT_EC_STOPPED || end == VELTO_CLIENT_EC_OK) << velto_client_error_get_string(end);
        if (atReturn == VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED) {
            unresolved++;
        } else {
            EXPECT_EQ(atReturn, end);
        }
    }
    stopCoapCallers(callers);
    EXPECT_EQ(unresolved, 0) << "of " << stops << " stops";
    EXPECT_GE(stops, 1000) << "the stops took too long to tell";
}

// The engine of the connection's CoAP client, reached through a request of
// its own: a test swaps its allocator to make one allocation fail.
velto_coap_client* coapEngine(VeltoClientConnection* c)
{
    auto* api = api::ApiConnection::fromHandle(c);
    velto_coap_client* engine = nullptr;
    api::postAndWait(api->getContext()->getCoreIoContext(), [api, &engine] {
        auto probe = api->getConnection()->createCoapRequest(VELTO_COAP_CODE_GET, "probe");
        engine = probe->getRequest()->client;
    });
    return engine;
}

constexpr size_t kRefusedSize = 301;

void* refuseOneSize(size_t count, size_t size)
{
    return size == kRefusedSize ? nullptr : util::poolCalloc(count, size);
}

// A first execution whose request cannot take the payload fails and sends
// nothing; executed again once memory is there, the request goes out with
// the payload set before.
TEST_F(CallOrderTest, AnExecutionRetriedAfterItsPayloadFailedSendsThePayload)
{
    VeltoClientConnection* c = connectedConnection();
    velto_coap_client* engine = coapEngine(c);
    const std::string body(kRefusedSize, 'p');
    VeltoClientCoap* h = velto_client_coap_new(c, "POST", "echo");
    ASSERT_EQ(velto_client_coap_set_request_payload(h, 0, body.data(), body.size()), VELTO_CLIENT_EC_OK);
    VeltoClientFuture* f = newFuture();

    const velto_common_allocator kept = engine->allocator;
    api::postAndWait(ctx().getCoreIoContext(), [engine] { engine->allocator.calloc = &refuseOneSize; });
    velto_client_coap_execute(h, f);
    EXPECT_EQ(velto_client_future_timed_wait(f, 5000), VELTO_CLIENT_EC_UNKNOWN);
    api::postAndWait(ctx().getCoreIoContext(), [engine, kept] { engine->allocator = kept; });
    EXPECT_EQ(echo.served(), 0) << "the failed execution sent nothing";

    velto_client_coap_execute(h, f);
    ASSERT_EQ(velto_client_future_timed_wait(f, 5000), VELTO_CLIENT_EC_OK);
    void* payload = nullptr;
    size_t length = 0;
    ASSERT_EQ(velto_client_coap_get_response_payload(h, &payload, &length), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(payload), length), body);
    velto_client_coap_free(h);
}

} // namespace
} // namespace velto
