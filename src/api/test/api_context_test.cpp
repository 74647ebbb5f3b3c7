/*
 * Tests the client's life cycle and what its context offers the rest of the API: stop and free,
 * running closures on the core thread, log levels and the log callback. Most tests drive the C API
 * on the fixture's client, while the CallbackLogger tests use a logger of their own. Caller, core
 * thread and callback thread all take part, so the tests fix the order of events with promises and
 * blocking calls, and use sleeps to show that something is still waiting. A test that frees the
 * client sets it to null, so that the fixture keeps no dangling handle.
 */
#include "api_test_support.hpp"

#include <api/api_future.hpp>
#include <api/callback_logger.hpp>
#include <util/common_error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;
using testing::LogSink;

class ApiContextTest : public ClientFixture {};

TEST_F(ApiContextTest, StopTwiceAndFreeAfterStop)
{
    EXPECT_EQ(velto_client_stop2(client), VELTO_CLIENT_EC_OK);
    // Only the second stop is timed; the first may have to wait for running work.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velto_client_stop2(client), VELTO_CLIENT_EC_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "a second stop does not wait";
    EXPECT_TRUE(ctx().isStopped());
    // Calls that return a result refuse after stop; key creation still runs.
    VeltoClientFuture* future = velto_client_future_new(client);
    ASSERT_NE(future, nullptr);
    EXPECT_EQ(velto_client_future_set_callback2(future, [](VeltoClientFuture*, VeltoClientError, void*) {}, nullptr),
              VELTO_CLIENT_EC_STOPPED);
    char* key = nullptr;
    EXPECT_EQ(velto_client_create_private_key(client, &key), VELTO_CLIENT_EC_OK);
    ASSERT_NE(key, nullptr);
    EXPECT_NE(std::string(key).find("BEGIN EC PRIVATE KEY"), std::string::npos);
    velto_client_string_free(key);
    velto_client_future_free(future);
    EXPECT_EQ(velto_client_free2(client), VELTO_CLIENT_EC_OK);
    client = nullptr;
}

TEST_F(ApiContextTest, FreeWithoutStopRunsTheWholeStop)
{
    // A weak pointer does not keep the context alive, so it expires only if the free released the
    // last strong reference.
    std::weak_ptr<api::ApiContext> weak = ctxRef();
    EXPECT_EQ(velto_client_free2(client), VELTO_CLIENT_EC_OK);
    client = nullptr;
    EXPECT_TRUE(weak.expired());
}

TEST_F(ApiContextTest, VersionIsOnePointerFromEveryThread)
{
    const char* v = velto_client_version();
    const char* other = nullptr;
    // The join makes the thread's write to other visible here. Equal pointers show one shared
    // string rather than a copy for each thread.
    std::thread([&] { other = velto_client_version(); }).join();
    EXPECT_EQ(v, other);
    EXPECT_EQ(std::string(v), velto::util::getVersion());
    // Freeing a null string has to be accepted.
    velto_client_string_free(nullptr);
}

// What a marshalled closure holds may be the last reference to a core object,
// so it must end on the core thread, and before the caller goes on.
TEST_F(ApiContextTest, MarshalledClosuresEndOnTheCoreThreadBeforeTheCallerWakes)
{
    // The caller sets callerBack right after its call returns, and the Witness destructor reads
    // it. Reading false there means that the closure was destroyed before the caller went on.
    struct Ending {
        std::thread::id thread;
        bool callerBack = false;
        bool endedBeforeCallerBack = false;
    };
    struct Witness {
        explicit Witness(Ending* e) : ending(e) {}
        // Without copies there is one destruction for each case, so no second ending can overwrite
        // the record.
        Witness(const Witness&) = delete;
        Ending* ending;
        ~Witness()
        {
            ending->thread = std::this_thread::get_id();
            ending->endedBeforeCallerBack = !ending->callerBack;
        }
    };
    auto context = ctxRef();
    std::thread::id core;
    // Only a task running on the core thread can tell its id, which the cases below compare with.
    api::postAndWait(ctx().getCoreIoContext(), [&core] { core = std::this_thread::get_id(); });
    using Call = std::function<int(std::shared_ptr<Witness>)>;
    // Each entry moves its pointer into the closure and keeps no reference, so the Witness dies
    // with the closure. The result shows that the value also comes back: runSync turns no_data
    // into its API error, and the others give 7.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"postAndWait",
         [&](std::shared_ptr<Witness> w) {
             api::postAndWait(context->getCoreIoContext(), [w = std::move(w)] { (void)w; });
             return 7;
         }},
        {"runSync",
         [&](std::shared_ptr<Witness> w) {
             return (int)api::runSync(context, [w = std::move(w)] {
                 (void)w;
                 return make_error_code(CommonError::no_data);
             });
         }},
        {"runSyncInt", [&](std::shared_ptr<Witness> w) { return api::runSyncInt(context, [w = std::move(w)] { return 7; }); }},
        {"runSyncVoid",
         [&](std::shared_ptr<Witness> w) {
             api::runSyncVoid(context, [w = std::move(w)] { (void)w; });
             return 7;
         }},
    };
    for (const auto& [name, call] : calls) {
        Ending ending;
        int result = call(std::make_shared<Witness>(&ending));
        ending.callerBack = true;
        EXPECT_EQ(result, std::string(name) == "runSync" ? VELTO_CLIENT_EC_NO_DATA : 7) << name;
        EXPECT_EQ(ending.thread, core) << name;
        EXPECT_TRUE(ending.endedBeforeCallerBack) << name;
    }
}

TEST_F(ApiContextTest, NetworkHandleIsAcceptedAndTheContextKeepsWorking)
{
    // The second handle arrives when one is already set. The socket is then examined on the core
    // thread, and a local port other than 0 shows that it is bound.
    velto_client_android_set_wifi_network_handle(client, 42);
    velto_client_android_set_wifi_network_handle(client, 43);
    api::postAndWait(ctx().getCoreIoContext(), [&] {
        EXPECT_TRUE(ctx().getContext().getAndroidWifiUdpSocket());
        EXPECT_NE(ctx().getContext().getAndroidWifiUdpSocket()->getLocalPort(), 0);
    });
}

TEST_F(ApiContextTest, LogLevelNamesAreExact)
{
    EXPECT_EQ(velto_client_set_log_level(client, "INFO"), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    EXPECT_EQ(velto_client_set_log_level(client, nullptr), VELTO_CLIENT_EC_INVALID_ARGUMENT);
    // Severity numbers follow the order of the list below, from 0 for error to 4 for trace, so 2
    // is info and 3 is debug. A rejected name must leave the level as it was.
    EXPECT_FALSE(ctx().getLogger()->isEnabled(3)) << "the level stays info";
    EXPECT_TRUE(ctx().getLogger()->isEnabled(2));
    for (const char* level : {"error", "warn", "info", "debug", "trace"}) {
        EXPECT_EQ(velto_client_set_log_level(client, level), VELTO_CLIENT_EC_OK) << level;
    }
    EXPECT_TRUE(ctx().getLogger()->isEnabled(4));
    velto_client_set_log_level(client, "error");
    EXPECT_FALSE(ctx().getLogger()->isEnabled(1));
}

TEST_F(ApiContextTest, RecordsWithOddSeveritiesAndNoCallback)
{
    auto logger = ctx().getLogger();
    // Severity 7 lies outside 0 to 4, yet the record is delivered, with an empty severity name. It
    // also shows that log() itself does not filter by level.
    logger->log(log::LogRecord{"test", 7, "f", 1, "odd"});
    auto odd = sink.matching("odd");
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].severityString, "");
    // A null callback takes the sink out of use; later records are dropped and logging stays
    // possible.
    velto_client_set_log_callback(client, nullptr, nullptr);
    logger->log(log::LogRecord{"test", 0, "f", 1, "dropped"});
    EXPECT_TRUE(sink.matching("dropped").empty());
}

// The replacement waits for invocations of the old callback to end, and does
// not wait for invocations that already use the new one.
TEST(CallbackLogger, ReplacingTheCallbackWaitsForOldInvocations)
{
    api::CallbackLogger logger;
    // entered tells the test that the old callback is running, and release lets it return. The
    // shared future is made in advance, so the callback only has to wait on it.
    struct Slow {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    } slow;
    auto slowCallback = [](const VeltoClientLogMessage*, void* data) {
        auto* s = static_cast<Slow*>(data);
        // A promise can be set once, so this callback may be entered only a single time.
        s->entered.set_value();
        s->released.wait();
    };
    LogSink newSink;
    logger.setLogCallback(slowCallback, &slow);
    std::thread inOld([&] { logger.log(log::LogRecord{"m", 0, "f", 1, "old"}); });
    // The replacement must start while the old callback is running, or it would have nothing to
    // wait for.
    slow.entered.get_future().wait();

    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        logger.setLogCallback(&LogSink::callback, &newSink);
        replaced = true;
    });
    // Gives the replacer time to install the new callback and reach its wait; replaced must still
    // be false afterwards.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(replaced) << "still inside the old callback";
    // A record logged now goes to the new callback and does not prolong the wait.
    for (int i = 0; i < 50 && newSink.all().empty(); i++) {
        logger.log(log::LogRecord{"m", 0, "f", 1, "new"});
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(newSink.matching("new").empty());
    EXPECT_FALSE(replaced);
    // The release has to come before the joins: inOld sits in the old callback and replacer waits
    // for it, so joining first would block for ever.
    slow.release.set_value();
    replacer.join();
    inOld.join();
    EXPECT_TRUE(replaced);
}

TEST(CallbackLogger, SettingTheCallbackFromInsideTheCallbackDoesNotHang)
{
    api::CallbackLogger logger;
    struct State {
        api::CallbackLogger* logger;
        int calls = 0;
    } state{&logger};
    auto reentrant = [](const VeltoClientLogMessage*, void* data) {
        auto* s = static_cast<State*>(data);
        s->calls++;
        // Replacing a callback waits for its running invocations, and this invocation is on the
        // calling thread itself. Waiting for it would never end, so it must be left out of the
        // wait.
        s->logger->setLogCallback(nullptr, nullptr);
    };
    logger.setLogCallback(reentrant, &state);
    logger.log(log::LogRecord{"m", 0, "f", 1, "x"});
    // The callback removed itself while handling "x", so "y" finds none and the count stays at 1.
    logger.log(log::LogRecord{"m", 0, "f", 1, "y"});
    EXPECT_EQ(state.calls, 1);
}

// Carries the return codes of stop and free, in that order, from the callback thread back to the
// test.
struct CallbackThreadProbe {
    VeltoClient* client;
    std::promise<std::pair<int, int>> results;
};

void stopFromCallback(VeltoClientFuture*, VeltoClientError, void* data)
{
    auto* probe = static_cast<CallbackThreadProbe*>(data);
    int stop = velto_client_stop2(probe->client);
    int freed = velto_client_free2(probe->client);
    // Done last, because the test wakes on it and the probe lives on the test's stack.
    probe->results.set_value({stop, freed});
}

TEST_F(ApiContextTest, StopAndFreeFromAFutureCallbackCouldBlock)
{
    CallbackThreadProbe probe{client, {}};
    VeltoClientFuture* future = velto_client_future_new(client);
    // The future is resolved before the callback is set, so setting the callback is what sends it
    // to the callback thread.
    api::ApiFuture::fromHandle(future)->resolve(make_error_code(CommonError::ok));
    EXPECT_EQ(velto_client_future_set_callback2(future, &stopFromCallback, &probe), VELTO_CLIENT_EC_OK);
    auto results = probe.results.get_future();
    // The time limit turns a stop that blocks inside the callback into a failed test instead of a
    // hang.
    ASSERT_EQ(results.wait_for(5s), std::future_status::ready);
    auto [stop, freed] = results.get();
    EXPECT_EQ(stop, VELTO_CLIENT_EC_COULD_BLOCK);
    EXPECT_EQ(freed, VELTO_CLIENT_EC_COULD_BLOCK);
    EXPECT_EQ(sink.matching("velto_client_stop or velto_client_stop2 is called from a future callback. This is not "
                            "supported. Not stopping.")
                  .size(),
              1u);
    EXPECT_EQ(sink.matching("velto_client_free or velto_client_free2 is called from a future callback.").size(), 1u);
    // Both refused calls must leave the client running and its handle valid, so that the
    // application thread can still stop it below.
    EXPECT_FALSE(ctx().isStopped());
    velto_client_future_free(future);
    EXPECT_EQ(velto_client_stop2(client), VELTO_CLIENT_EC_OK) << "the application thread may stop";
}

} // namespace
} // namespace velto

namespace velto {
namespace {

// Keeps the core thread busy while the context's I/O services stop.
class SlowToStop : public context::ConnectionInterface {
public:
    explicit SlowToStop(boost::asio::io_context& io) : io_(io) {}
    void handlePacket(std::shared_ptr<Channel>, std::span<const uint8_t>) override {}
    void stop() override
    {
        // stop() only posts the sleep and returns at once. The core thread then sleeps for 1.5
        // seconds, which keeps it from finishing while the client's stop waits for it.
        boost::asio::post(io_, [] { std::this_thread::sleep_for(1500ms); });
    }

private:
    boost::asio::io_context& io_;
};

TEST_F(ApiContextTest, HangingStopReportsLiveObjects)
{
    api::postAndWait(ctx().getCoreIoContext(), [this] {
        // Registered on the core thread, so that stopping the context also reaches
        // SlowToStop::stop.
        ctx().getContext().addConnection(util::RandomId{9}, std::make_shared<SlowToStop>(ctx().getCoreIoContext()));
    });
    // Objects that are still alive lead to log records, not to an error from the stop.
    EXPECT_EQ(velto_client_stop2(client), VELTO_CLIENT_EC_OK);
    auto reports = sink.matching("Object still alive when quitting name: ");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(sink.matching("Object still alive when quitting name: velto::api::ApiContext count: 1").size(), 1u);
    EXPECT_EQ(sink.matching("Object still alive when quitting name: velto::context::Context count: 1").size(), 1u);
    for (auto& r : reports) {
        // Severity 1 is a warning.
        EXPECT_EQ(r.severity, 1);
        EXPECT_EQ(r.module, "context");
    }
}

TEST_F(ApiContextTest, QuickStopReportsNothing)
{
    EXPECT_EQ(velto_client_stop2(client), VELTO_CLIENT_EC_OK);
    // The counterpart to the hanging stop: when nothing delays the core thread, not a single
    // report may appear.
    EXPECT_TRUE(sink.matching("Object still alive").empty());
}

} // namespace
} // namespace velto
