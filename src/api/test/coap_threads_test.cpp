// CoAP request handles shared by application threads: whatever thread makes a
// call, it acts on the state that the calls before it left.

#include "connection_support.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CoapResourcesFixture;

class CoapThreadsTest : public CoapResourcesFixture {
protected:
    // The records of the CoAP calls: the call's name and what the record says, without its number.
    std::vector<std::string> coapRecords()
    {
        std::vector<std::string> lines;
        for (auto& r : sink.all()) {
            if (r.module == "api" && r.message.rfind("velto_client_coap_", 0) == 0) {
                std::string name = r.message.substr(0, r.message.find(' '));
                std::string what = r.message.find(" called ") != std::string::npos ? "called" : "ended";
                if (r.message.find("VELTO_CLIENT_EC_STOPPED") != std::string::npos) {
                    what += " STOPPED";
                }
                lines.push_back(name.substr(std::string("velto_client_coap_").size()) + " " + what);
            }
        }
        return lines;
    }
};

// A free made right after an execution returned stops that execution, however
// the core thread was busy when the two calls were made: just after it
// answered this thread, or with nothing to do.
TEST_F(CoapThreadsTest, FreeRightAfterExecuteStopsTheExecution)
{
    VeltoClientConnection* c = connectedConnection();
    VeltoClientFuture* answered = newFuture();
    VeltoClientFuture* f = newFuture();
    for (int i = 0; i < 20; i++) {
        if (i % 2 == 0) {
            VeltoClientCoap* warm = velto_client_coap_new(c, "GET", "hello");
            velto_client_coap_execute(warm, answered);
            ASSERT_EQ(velto_client_future_timed_wait(answered, 5000), VELTO_CLIENT_EC_OK) << i;
            velto_client_coap_free(warm);
        }
        VeltoClientCoap* held = velto_client_coap_new(c, "GET", "silent");
        velto_client_coap_execute(held, f);
        velto_client_coap_free(held);
        ASSERT_EQ(velto_client_future_timed_wait(f, 3000), VELTO_CLIENT_EC_STOPPED) << i;
    }
    // One executed right after a warm request's answer goes out at once; one
    // executed while the datagram before it is still being sent waits for its
    // turn on the wire, and the free may stop it before that comes.
    for (int i = 0; i < 200 && silent.held() < 10; i++) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(silent.held(), 10) << "every request executed after an answer had been sent";
    EXPECT_LE(silent.held(), 20);
}

// One thread's calls on a request, some made without waiting for the core
// thread, leave their records in the order they were made, also right after
// the core thread has answered this thread; the execution ends stopped by
// the call after it.
TEST_F(CoapThreadsTest, CallLogKeepsOneThreadsOrder)
{
    VeltoClientConnection* c = connectedConnection();
    VeltoClientFuture* f = newFuture();
    velto_client_set_log_level(client, "trace");
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; i++) {
        VeltoClientCoap* held = velto_client_coap_new(c, "GET", "silent");
        velto_client_coap_execute(held, f);
        velto_client_coap_stop(held);
        velto_client_coap_free(held);
        ASSERT_EQ(velto_client_future_timed_wait(f, 3000), VELTO_CLIENT_EC_STOPPED) << i;
    }
    // The last execution's end is written after its future resolved.
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 200 && lines.size() < 8 * kRounds; attempt++) {
        if (attempt > 0) {
            std::this_thread::sleep_for(5ms);
        }
        api::postAndWait(ctx().getCoreIoContext(), [] {});
        lines = coapRecords();
    }
    // The end of an execution is written on the core thread once it has
    // resolved its future, so it may come after later calls' records; it
    // always comes after the stop that ended it.
    const std::vector<std::string> round = {"new called",  "new ended",  "execute called", "stop called",
                                            "stop ended",  "free called", "free ended"};
    std::vector<std::string> calls;
    std::vector<size_t> stopCalled;
    std::vector<size_t> executeEnded;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] == "execute ended STOPPED") {
            executeEnded.push_back(i);
            continue;
        }
        if (lines[i] == "stop called") {
            stopCalled.push_back(i);
        }
        calls.push_back(lines[i]);
    }
    ASSERT_EQ(calls.size(), round.size() * kRounds);
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i], round[i % round.size()]) << "record " << i;
    }
    ASSERT_EQ(executeEnded.size(), static_cast<size_t>(kRounds));
    ASSERT_EQ(stopCalled.size(), static_cast<size_t>(kRounds));
    for (int i = 0; i < kRounds; i++) {
        EXPECT_GT(executeEnded[i], stopCalled[i]) << "round " << i;
    }
}

// Pairs of threads sharing handles (one makes, executes and frees them, one
// stops them, sets payloads and reads), threads that free right after
// executing, and a stop of the client midway: no crash, no sanitizer
// report, and every execution resolves in time, each with an outcome its
// calls allow.
TEST_F(CoapThreadsTest, ThreadsSharingHandlesAndAStopMidway)
{
    VeltoClientConnection* c = connectedConnection();
    constexpr int kPairs = 3;
    constexpr int kFreers = 2;
    const auto runFor = 2s;
    const auto stopAfter = 1s;
    std::atomic<int> unresolved{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> executions{0};
    const auto deadline = Clock::now() + runFor;

    auto waitFor = [&](VeltoClientFuture* f, std::initializer_list<VeltoClientError> allowed) {
        VeltoClientError ec = velto_client_future_timed_wait(f, 3000);
        executions++;
        if (ec == VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED) {
            unresolved++;
            return;
        }
        for (VeltoClientError a : allowed) {
            if (ec == a) {
                return;
            }
        }
        unexpected++;
        ADD_FAILURE() << velto_client_error_get_string(ec);
    };

    std::vector<VeltoClientFuture*> threadFutures;
    for (int t = 0; t < kPairs + kFreers; t++) {
        threadFutures.push_back(newFuture());
    }
    // Each pair shares a fresh handle per round, so that the other thread's
    // calls meet its first execution, the one that hands it to the core: the
    // owner publishes it, executes it and waits; the other thread calls on it
    // for as long as it is published, and the owner frees it once the other
    // thread has let go of it.
    struct Shared {
        std::atomic<VeltoClientCoap*> current{nullptr};
        std::atomic<VeltoClientCoap*> inUse{nullptr};
    };
    std::vector<Shared> pairs(kPairs);
    const char* const paths[] = {"silent", "echo", "hello"};
    std::atomic<bool> ownersDone{false};
    std::atomic<int> ownersLeft{kPairs};

    std::vector<std::thread> threads;
    for (int p = 0; p < kPairs; p++) {
        Shared& pair = pairs[p];
        const char* path = paths[p % 3];
        threads.emplace_back([&, path, f = threadFutures[p]] {
            while (Clock::now() < deadline) {
                VeltoClientCoap* h = velto_client_coap_new(c, path == paths[1] ? "POST" : "GET", path);
                pair.current = h;
                velto_client_coap_execute(h, f);
                // The silent resource's executions end only by the other thread's stops.
                waitFor(f, {VELTO_CLIENT_EC_OK, VELTO_CLIENT_EC_STOPPED});
                pair.current = nullptr;
                while (pair.inUse.load() == h) {
                    std::this_thread::yield();
                }
                velto_client_coap_free(h);
            }
            if (--ownersLeft == 0) {
                ownersDone = true;
            }
        });
        threads.emplace_back([&] {
            const char body[] = "payload";
            for (int i = 0; !ownersDone; i++) {
                VeltoClientCoap* h = pair.current.load();
                pair.inUse = h;
                if (h == nullptr || pair.current.load() != h) {
                    pair.inUse = nullptr;
                    continue;
                }
                if (i % 2 == 0) {
                    velto_client_coap_stop(h);
                } else {
                    velto_client_coap_set_request_payload(h, 0, body, sizeof(body) - 1);
                }
                uint16_t status = 0;
                void* payload = nullptr;
                size_t length = 0;
                velto_client_coap_get_response_status_code(h, &status);
                velto_client_coap_get_response_payload(h, &payload, &length);
                pair.inUse = nullptr;
            }
        });
    }
    for (int t = 0; t < kFreers; t++) {
        threads.emplace_back([&, t, f = threadFutures[kPairs + t]] {
            for (int i = 0; Clock::now() < deadline; i++) {
                const bool held = (i + t) % 2 == 0;
                VeltoClientCoap* h = velto_client_coap_new(c, "GET", held ? "silent" : "hello");
                velto_client_coap_execute(h, f);
                velto_client_coap_free(h);
                // Freed before its answer came, or answered first; a held
                // request can be answered too, by a device that holds too
                // many already and refuses more.
                waitFor(f, {VELTO_CLIENT_EC_OK, VELTO_CLIENT_EC_STOPPED});
            }
        });
    }
    std::this_thread::sleep_until(deadline - runFor + stopAfter);
    velto_client_stop(client);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unresolved, 0);
    EXPECT_EQ(unexpected, 0);
    EXPECT_GT(executions, kPairs + kFreers);
}

} // namespace
} // namespace velto
