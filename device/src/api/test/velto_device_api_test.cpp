/*
 * Exercises the C interface of the device library on real device objects, from creation and
 * configuration through start, close, stop and free, and judges it by return codes, resolved
 * futures, captured log lines and delivered verdicts. Asynchronous calls share one pattern: the
 * test passes a future, and for listeners also an output variable, waits for the future and then
 * reads the variable. FutureWaiter serves while the future queue runs, and after a stop the test
 * waits on the future directly. The authorization tests also enter the internal module under the
 * device lock and collect its answers in a Question. Log callback and level are process-wide
 * state, so a test that changes them must put them back.
 */
#include <test_support/device_fixture.h>
#include <test_support/failing_allocator.h>

#include <api/velto_device_internal.h>

#include <platform/vp_allocator.h>
#include <platform/vp_log.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using velto_test::DeviceLogCapture;
using velto_test::FailingAllocator;
using velto_test::FutureWaiter;
using velto_test::TestDevice;

TEST(DeviceLifecycle, GeneratedKeyStartStopFree)
{
    TestDevice d;
    ASSERT_NE(d.device, nullptr);
    char* fingerprint = nullptr;
    ASSERT_EQ(velto_device_get_device_fingerprint(d.device, &fingerprint), VELTO_DEVICE_OK);
    // The fingerprint is text of exactly 64 lower-case hex digits, which is 32 bytes written out.
    // The strspn check below gives 64 only if no other character, such as a colon or an upper-case
    // digit, occurs.
    EXPECT_EQ(strlen(fingerprint), 64u);
    EXPECT_EQ(strspn(fingerprint, "0123456789abcdef"), 64u);
    // The string belongs to the caller once the getter has succeeded, and goes back through the
    // library's own free function.
    velto_device_string_free(fingerprint);
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    EXPECT_STREQ(velto_device_get_product_id(d.device), "pr-test");
    EXPECT_STREQ(velto_device_get_device_id(d.device), "de-test");
    // The destructor stops and frees; the sanitizers report any leak.
}

// Takes one device through a refused start, the setters' limits, a successful start and the calls
// refused afterwards. The same future serves all three starts, which works because each result is
// waited for before the next start.
TEST(DeviceLifecycle, StartWithoutKeyAndSettersAfterStart)
{
    VeltoDevice* device = velto_device_new();
    ASSERT_NE(device, nullptr);
    {
        // The inner block makes the capture's destructor run before velto_device_free, so the
        // capture does not outlive the device it was given.
        DeviceLogCapture log(device);
        VeltoDeviceFuture* future = velto_device_future_new(device);
        // With both IDs set, the missing key is what the start objects to; the log line counted
        // below confirms that reason.
        velto_device_set_product_id(device, "p");
        velto_device_set_device_id(device, "d");
        char* fp = nullptr;
        EXPECT_EQ(velto_device_get_device_fingerprint(device, &fp), VELTO_DEVICE_INVALID_STATE);
        velto_device_start(device, future);
        EXPECT_EQ(FutureWaiter(future).wait(), VELTO_DEVICE_INVALID_STATE);
        EXPECT_EQ(log.count("Encryption key pair not set"), 1u);

        // A rejected key does no lasting harm: the same device accepts the generated one a few
        // lines further down.
        EXPECT_EQ(velto_device_set_private_key(device, "not a key"), VELTO_DEVICE_UNKNOWN);
        char* key = nullptr;
        ASSERT_EQ(velto_device_create_private_key(device, &key), VELTO_DEVICE_OK);
        EXPECT_NE(strstr(key, "BEGIN EC PRIVATE KEY"), nullptr);
        ASSERT_EQ(velto_device_set_private_key(device, key), VELTO_DEVICE_OK);
        velto_device_string_free(key);

        // The limit is 32 characters, not counting the terminator: 33 are refused and 32 are
        // stored whole, as the getter shows.
        EXPECT_EQ(velto_device_set_app_name(device, std::string(33, 'a').c_str()), VELTO_DEVICE_STRING_TOO_LONG);
        EXPECT_EQ(velto_device_set_app_name(device, std::string(32, 'a').c_str()), VELTO_DEVICE_OK);
        EXPECT_EQ(velto_device_get_app_name(device), std::string(32, 'a'));
        // A version that was not set reads as null, not as an empty string.
        EXPECT_EQ(velto_device_get_app_version(device), nullptr);
        EXPECT_EQ(velto_device_set_product_id(device, nullptr), VELTO_DEVICE_INVALID_ARGUMENT);
        // mDNS itself is only enabled inside network namespaces (the interop test);
        // a subtype is one DNS label.
        EXPECT_EQ(velto_device_mdns_add_subtype(device, std::string(64, 's').c_str()), VELTO_DEVICE_INVALID_ARGUMENT);
        EXPECT_EQ(velto_device_mdns_add_subtype(device, ""), VELTO_DEVICE_INVALID_ARGUMENT);
        // 63 bytes is the longest label DNS allows, so this is the largest accepted length, next
        // to the refused 64 and the refused empty string.
        EXPECT_EQ(velto_device_mdns_add_subtype(device, std::string(63, 's').c_str()), VELTO_DEVICE_OK);
        // A TXT item is one string of at most 255 bytes: key, "=" and value.
        EXPECT_EQ(velto_device_mdns_add_txt_item(device, "fn", std::string(252, 'v').c_str()), VELTO_DEVICE_OK);
        // With the key "fn" the item is 2 + 1 + value bytes long: 252 gives 255 and fits, 253
        // gives 256 and is refused.
        EXPECT_EQ(velto_device_mdns_add_txt_item(device, "fn", std::string(253, 'v').c_str()),
                  VELTO_DEVICE_INVALID_ARGUMENT);

        // Port 0 asks the system for any free port, so the start does not depend on a fixed port
        // being unused on the test machine.
        velto_device_set_local_port(device, 0);
        velto_device_set_p2p_port(device, 0);
        velto_device_start(device, future);
        ASSERT_EQ(FutureWaiter(future).wait(), VELTO_DEVICE_OK);
        // A started device refuses a new product ID, whereas the local port setter on the next
        // line still returns OK.
        EXPECT_EQ(velto_device_set_product_id(device, "q"), VELTO_DEVICE_INVALID_STATE);
        EXPECT_EQ(velto_device_set_local_port(device, 1), VELTO_DEVICE_OK);
        // A start has no return code, so the refusal of a second start can only be seen through
        // the future.
        velto_device_start(device, future);
        EXPECT_EQ(FutureWaiter(future).wait(), VELTO_DEVICE_INVALID_STATE);
        velto_device_stop(device);
        velto_device_future_free(future);
    }
    velto_device_free(device);
    // Freeing null is allowed; the allocation failure test relies on this when velto_device_new
    // returns null.
    velto_device_free(nullptr);
}

// Occupies a UDP port with a plain socket and then points first the p2p and then the local socket
// of a fresh device at it. The start must fail with the address error and log which socket and
// which port were at fault.
TEST(DeviceLifecycle, PortInUseFailsTheStart)
{
    // This socket stays open until the end of the test, because closing it earlier would release
    // the port and let the starts succeed.
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof(a)), 0);
    // The bind used port 0, so the number the system picked has to be read back. It is converted
    // to host byte order since it is passed to the setters and also compared as decimal text in
    // the log.
    socklen_t length = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &length);
    uint16_t taken = ntohs(a.sin6_port);

    struct Case {
        bool p2p;
        const char* text;
    };
    for (const Case& c : {Case{true, "The p2p socket could not be bound to the port "},
                          Case{false, "The local socket could not be bound to the port "}}) {
        TestDevice d;
        DeviceLogCapture log(d.device);
        if (c.p2p) {
            velto_device_set_p2p_port(d.device, taken);
        } else {
            velto_device_set_local_port(d.device, taken);
        }
        EXPECT_EQ(d.start(), VELTO_DEVICE_ADDRESS_IN_USE);
        EXPECT_EQ(log.count(std::string(c.text) + std::to_string(taken)), 1u) << c.text;
        if (c.p2p) {
            // A failure of the p2p socket must not be reported as one of the local socket as well.
            EXPECT_EQ(log.count("The local socket could not be bound"), 0u);
        }
    }
    close(fd);
}

TEST(DeviceErrors, NamesAndMessages)
{
    // Codes are looked up by number. 2 and -1 stand for values without an entry, one inside the
    // range of codes and one below it, and both must give the fallback text rather than null.
    EXPECT_STREQ(velto_device_error_get_string(VELTO_DEVICE_OK), "VELTO_DEVICE_OK");
    EXPECT_STREQ(velto_device_error_get_string(41), "VELTO_DEVICE_ADDRESS_IN_USE");
    EXPECT_STREQ(velto_device_error_get_string(2), "Unknown error code, this should not happen");
    EXPECT_STREQ(velto_device_error_get_message(41), "Address (port number) already in use");
    EXPECT_STREQ(velto_device_error_get_message(45), "Operation failed, look at the log for more information.");
    EXPECT_STREQ(velto_device_error_get_message(2), "Unknown error code, this should not happen");
    EXPECT_STREQ(velto_device_error_get_message(-1), "Unknown error code, this should not happen");
    // The version is compared as a whole string, so a build that reports a different one fails
    // here.
    EXPECT_STREQ(velto_device_version(), "0.0.0-branch.master.commits.3317+bb7e2eb1");
}

// Checks which level names are accepted, that the level filters messages, that long messages are
// cut and how an unlisted severity is delivered. The expected line count also requires that
// nothing else logs while the callback is set.
TEST(DeviceLogging, LevelsSeveritiesAndLineLength)
{
    TestDevice d;
    // Level names are matched exactly: "debug" is not one of them, and "Info" fails on its capital
    // letter although "info" is accepted below.
    EXPECT_EQ(velto_device_set_log_level(d.device, "debug"), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_set_log_level(d.device, "Info"), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_set_log_level(d.device, nullptr), VELTO_DEVICE_INVALID_ARGUMENT);

    struct Seen {
        std::vector<std::pair<int, std::string>> lines;
    } seen;
    // The lambda captures nothing, since it must convert to a plain function pointer; the vector
    // reaches it through the user data pointer.
    velto_device_set_log_callback(
        d.device,
        [](VeltoDeviceLogMessage* m, void* u) { static_cast<Seen*>(u)->lines.emplace_back(m->severity, m->message); },
        &seen);
    EXPECT_EQ(velto_device_set_log_level(d.device, "warn"), VELTO_DEVICE_OK);
    VP_LOG_INFO("test", "hidden");
    VP_LOG_WARN("test", "shown");
    velto_device_set_log_level(d.device, "trace");
    std::string longText(300, 'x');
    VP_LOG_TRACE("test", "%s", longText.c_str());
    // Calls the log function directly with the number 3; the callback is expected to receive it as
    // an error, so such a message is not lost.
    vp_log(3, "test", __LINE__, __FILE__, "odd severity");
    // The callback is removed before the lines are read, because the vector has no lock and lives
    // on this test's stack. The level goes back to "info" so that trace output does not carry over
    // into later tests.
    velto_device_set_log_callback(d.device, nullptr, nullptr);
    velto_device_set_log_level(d.device, "info");

    // Three lines arrive from four log calls: "hidden" is below the warn level and is dropped.
    ASSERT_EQ(seen.lines.size(), 3u);
    EXPECT_EQ(seen.lines[0], std::make_pair(VELTO_DEVICE_LOG_SEVERITY_WARN, std::string("shown")));
    EXPECT_EQ(seen.lines[1].first, VELTO_DEVICE_LOG_SEVERITY_TRACE);
    // The 300 character message arrives cut to its first 254 characters.
    EXPECT_EQ(seen.lines[1].second, std::string(254, 'x'));
    EXPECT_EQ(seen.lines[2].first, VELTO_DEVICE_LOG_SEVERITY_ERROR);
}

// One thread logs without pause while this one installs and removes a callback 300 times, deleting
// its sink after each removal. Removing the callback must therefore not return while a call with
// the old sink is still running.
TEST(DeviceLogging, CallbackSwapWaitsForRunningCalls)
{
    TestDevice d;
    struct Sink {
        std::atomic<int> calls{0};
        char text[64] = "alive";
    };
    auto cb = [](VeltoDeviceLogMessage*, void* userData) {
        Sink* sink = static_cast<Sink*>(userData);
        // A call through a sink that was already released is a
        // use-after-free that the sanitizer reports.
        if (sink->text[0] == 'a') {
            sink->calls++;
        }
    };
    std::atomic<bool> run{true};
    std::thread logger([&] {
        // The count bounds the loop, so the thread ends even if the flag is never cleared, as
        // after an early exit from the other loop.
        for (int i = 0; i < 1000000 && run; i++) {
            VP_LOG_INFO("test", "line %d", i);
        }
    });
    int delivered = 0;
    for (int i = 0; i < 300; i++) {
        Sink* sink = new Sink();
        velto_device_set_log_callback(d.device, cb, sink);
        // Leaves the logger a short window to hit this sink. A single round may deliver nothing;
        // the test asks only that the 300 rounds together deliver at least one line.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Once this returns no call may still use the sink, so its counter is final when added and
        // the delete can follow at once.
        velto_device_set_log_callback(d.device, nullptr, nullptr);
        delivered += sink->calls;
        delete sink;
    }
    run = false;
    logger.join();
    EXPECT_GT(delivered, 0);
}

TEST(DeviceTokens, TwelveCharactersFromTheAlphabet)
{
    TestDevice d;
    // Holds the 62 letters and digits. Their order has no effect, because find_first_not_of tests
    // membership only.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrtsuvwxyz0123456789";
    // Tokens differ from call to call, so a stray character could be missing from one by chance;
    // 50 tokens make 600 characters to check.
    for (int i = 0; i < 50; i++) {
        char* token = nullptr;
        ASSERT_EQ(velto_device_create_server_connect_token(d.device, &token), VELTO_DEVICE_OK);
        ASSERT_EQ(strlen(token), 12u);
        EXPECT_EQ(std::string(token).find_first_not_of(alphabet), std::string::npos);
        velto_device_string_free(token);
    }
    EXPECT_EQ(velto_device_add_server_connect_token(d.device, nullptr), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_remove_server_connect_token(d.device, nullptr), VELTO_DEVICE_INVALID_ARGUMENT);
}

TEST(DeviceStrings, AllocationFailureIsReportedAsOutOfMemory)
{
    TestDevice d;
    // Created after the device, so that the set-up of the device is not affected by the refused
    // allocations.
    FailingAllocator allocator;
    // Starts as a non-null value that is never dereferenced, so the null check below proves that
    // the failing call itself cleared the output.
    char* fingerprint = reinterpret_cast<char*>(1);
    // The argument is how many allocations succeed first, so 0 refuses the very next one.
    allocator.failIn(0);
    EXPECT_EQ(velto_device_get_device_fingerprint(d.device, &fingerprint), VELTO_DEVICE_OUT_OF_MEMORY);
    EXPECT_EQ(fingerprint, nullptr);
    allocator.failIn(0);
    char* token = nullptr;
    EXPECT_EQ(velto_device_create_server_connect_token(d.device, &token), VELTO_DEVICE_OUT_OF_MEMORY);
}

// Fails each allocation velto_device_new makes in turn, so that every set-up
// step fails at least once. Each failure must undo the steps begun, last
// first (a part taken apart before what uses it shows under the sanitizers,
// a thread left running hangs the undo), and leave nothing allocated.
TEST(DeviceNew, AFailureAtAnyStepOfTheSetUpLeavesNothingBehind)
{
    // No device exists yet, hence the null; this one capture collects the messages of all the
    // attempts that follow.
    DeviceLogCapture log(nullptr, "info");  // logging is process-wide
    long allocations = 0;
    {
        FailingAllocator allocator;
        VeltoDevice* device = velto_device_new();
        // Read before the free, so it holds what velto_device_new asked for on a run without
        // failures. This count sets the number of rounds below.
        allocations = allocator.count();
        ASSERT_NE(device, nullptr);
        velto_device_free(device);
    }
    // Guards against an empty test: with a count of 0 the loop below would run no round and prove
    // nothing.
    ASSERT_GT(allocations, 10);
    int refused = 0;
    for (long n = 0; n < allocations; n++) {
        FailingAllocator allocator;
        // Round n lets n allocations pass and refuses the next, so n = 0 hits the first and n =
        // allocations - 1 the last.
        allocator.failIn(n);
        VeltoDevice* device = velto_device_new();
        // Not every allocation is needed for the device to work.
        refused += device == nullptr ? 1 : 0;
        velto_device_free(device);
    }
    EXPECT_GT(refused, 0);
    // The failure of each step that logs one was met.
    for (const char* text : {"bytes for the device context", "mutex init has failed", "condition init has failed",
                             "Failed to initialize platform modules", "Failed to initialize device core.",
                             "Failed to start future_queue"}) {
        EXPECT_GT(log.count(text), 0u) << text;
    }
#if defined(__SANITIZE_ADDRESS__)
    // This form of the check returns a non-zero value on a leak instead of ending the process, so
    // the leak shows up as an ordinary test failure.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a failed set-up left memory behind";
#endif
}

// Arms one future, blocks two threads on it and sets a callback, then stops the listener. The
// single resolution must release both threads and also run the callback.
TEST(DeviceFutures, EveryWaiterAndTheCallbackWake)
{
    TestDevice d;
    VeltoDevice* device = d.device;
    VeltoDeviceFuture* future = velto_device_future_new(device);
    VeltoDeviceListener* listener = velto_device_listener_new(device);
    ASSERT_EQ(velto_device_device_events_init_listener(device, listener), VELTO_DEVICE_OK);
    VeltoDeviceEvent event = -1;
    velto_device_listener_device_event(listener, future, &event);

    std::atomic<int> woken{0};
    std::atomic<bool> called{false};
    velto_device_future_set_callback(
        future, [](VeltoDeviceFuture*, VeltoDeviceError, void* u) { static_cast<std::atomic<bool>*>(u)->store(true); },
        &called);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) {
        waiters.emplace_back([&] {
            if (velto_device_future_wait(future) == VELTO_DEVICE_STOPPED) {
                woken++;
            }
        });
    }
    // Gives both threads time to block, so that the stop wakes real waiters. A thread that comes
    // late still counts, since waiting on a resolved future returns its result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    velto_device_listener_stop(listener);  // resolves the armed future with STOPPED
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 2);
    // The callback may run on another thread after the waiters have woken, so the flag is polled
    // for up to 200 * 5 ms, one second, instead of being read once.
    for (int i = 0; i < 200 && !called; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(called.load());

    // A callback set after the resolution runs at once.
    std::atomic<bool> late{false};
    velto_device_future_set_callback(
        future, [](VeltoDeviceFuture*, VeltoDeviceError, void* u) { static_cast<std::atomic<bool>*>(u)->store(true); },
        &late);
    for (int i = 0; i < 200 && !late; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(late.load());
    velto_device_listener_free(listener);
    velto_device_future_free(future);
}

// Follows one listener through a close and a stop. It shows that events raised while no future is
// armed are kept in order, and that a stopped listener still resolves futures instead of leaving
// them pending.
TEST(DeviceEvents, QueuedInOrderSecondArmRefusedStoppedAfterStop)
{
    TestDevice d;
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    VeltoDeviceListener* listener = velto_device_listener_new(d.device);
    VeltoDeviceFuture* first = velto_device_future_new(d.device);
    VeltoDeviceFuture* second = velto_device_future_new(d.device);
    ASSERT_EQ(velto_device_device_events_init_listener(d.device, listener), VELTO_DEVICE_OK);
    EXPECT_EQ(velto_device_device_events_init_listener(d.device, listener), VELTO_DEVICE_INVALID_STATE);
    VeltoDeviceEvent event = -1;
    VeltoDeviceEvent other = -1;

    // A second arm while one is pending is refused.
    velto_device_listener_device_event(listener, first, &event);
    velto_device_listener_device_event(listener, second, &other);
    // Only the second future is resolved by the refusal; the first stays armed and later receives
    // the first event of the close.
    EXPECT_EQ(FutureWaiter(second).wait(), VELTO_DEVICE_OPERATION_IN_PROGRESS);

    // The close raises a platform failure for each aborted receive and then
    // closed; the armed future takes the first, the rest wait in the queue.
    velto_device_close(d.device, d.future);
    ASSERT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_OK);
    std::vector<VeltoDeviceEvent> events;
    ASSERT_EQ(FutureWaiter(first).wait(), VELTO_DEVICE_OK);
    events.push_back(event);
    // Each round arms the future again for one more event. The variable is overwritten every time,
    // so its value is copied before the next arm: one event from above and three from here make
    // the four expected.
    for (int i = 0; i < 3; i++) {
        velto_device_listener_device_event(listener, first, &event);
        ASSERT_EQ(FutureWaiter(first).wait(), VELTO_DEVICE_OK) << "after " << ::testing::PrintToString(events);
        events.push_back(event);
    }
    EXPECT_EQ(events, (std::vector<VeltoDeviceEvent>{VELTO_DEVICE_EVENT_PLATFORM_FAILURE,
                                                     VELTO_DEVICE_EVENT_PLATFORM_FAILURE,
                                                     VELTO_DEVICE_EVENT_PLATFORM_FAILURE, VELTO_DEVICE_EVENT_CLOSED}));
    // A close after a completed close is refused, and the refusal comes through the future.
    velto_device_close(d.device, d.future);
    EXPECT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_INVALID_STATE);

    // Once stopped, the future-queue thread has ended, so these futures are
    // read by waiting on them; they are resolved before the calls return.
    velto_device_listener_device_event(listener, first, &event);
    // The future armed just before is resolved by the stop; the one armed afterwards gets the same
    // result straight from the call.
    velto_device_stop(d.device);
    EXPECT_EQ(velto_device_future_wait(first), VELTO_DEVICE_STOPPED);
    velto_device_listener_device_event(listener, first, &event);
    EXPECT_EQ(velto_device_future_wait(first), VELTO_DEVICE_STOPPED);
    velto_device_listener_free(listener);
    velto_device_future_free(first);
    velto_device_future_free(second);
}

TEST(DeviceEvents, SecondCloseWhilePendingIsRefused)
{
    TestDevice d;
    ASSERT_EQ(d.start(), VELTO_DEVICE_OK);
    VeltoDeviceFuture* second = velto_device_future_new(d.device);
    velto_device_close(d.device, d.future);
    velto_device_close(d.device, second);
    // Both orders of the race are valid: a first close still running gives "in progress", a
    // finished one gives "invalid state". The first close must succeed either way.
    VeltoDeviceError secondResult = FutureWaiter(second).wait();
    EXPECT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_OK);
    // The first close may already be done when the second comes.
    EXPECT_TRUE(secondResult == VELTO_DEVICE_OPERATION_IN_PROGRESS || secondResult == VELTO_DEVICE_INVALID_STATE)
        << secondResult;
    velto_device_future_free(second);
}

TEST(DeviceListeners, WrongTypesAndUninitialised)
{
    TestDevice d;
    VeltoDeviceListener* listener = velto_device_listener_new(d.device);
    EXPECT_EQ(velto_device_listener_stop(listener), VELTO_DEVICE_INVALID_STATE);
    VeltoDeviceEvent event;
    // The listener has no type yet, so asking it for a device event is an error, reported through
    // the future because the call returns no code.
    velto_device_listener_device_event(listener, d.future, &event);
    EXPECT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_INVALID_ARGUMENT);
    ASSERT_EQ(velto_device_device_events_init_listener(d.device, listener), VELTO_DEVICE_OK);
    VeltoDeviceCoapRequest* request = nullptr;
    // The listener now delivers device events, so a request for a CoAP request does not match its
    // type and is refused in the same way.
    velto_device_listener_new_coap_request(listener, d.future, &request);
    EXPECT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_INVALID_ARGUMENT);
    EXPECT_EQ(velto_device_listener_stop(listener), VELTO_DEVICE_OK);
    // Stopping twice is allowed once the listener has been initialised; before that, the stop
    // above was refused.
    EXPECT_EQ(velto_device_listener_stop(listener), VELTO_DEVICE_OK);
    // A stopped listener may be initialised again.
    EXPECT_EQ(velto_device_connection_events_init_listener(d.device, listener), VELTO_DEVICE_OK);
    velto_device_listener_free(listener);
    velto_device_listener_free(nullptr);
}

}  // namespace

// The core side of an authorization question, as the tunnel services ask it.
struct Question {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<bool> verdicts;
    std::thread::id thread;

    // Static so that it fits the module's plain callback type; the Question travels as the first
    // user data pointer. It runs on a thread of the device, so the verdict and the thread ID are
    // written under the mutex.
    static void answered(bool verdict, void* userData1, void*, void*)
    {
        Question* q = static_cast<Question*>(userData1);
        std::lock_guard<std::mutex> lock(q->mutex);
        q->verdicts.push_back(verdict);
        q->thread = std::this_thread::get_id();
        q->cv.notify_all();
    }
    // Waits up to five seconds for n verdicts in total, counted from the creation of the Question
    // and not from this call. It returns false on a timeout, so a lost answer fails the test
    // instead of hanging it.
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return verdicts.size() >= n; });
    }
};

// Puts one question to the authorization module in the order it expects: create, add attributes,
// check access. The device lock is held from the first step to the last. The Question must outlive
// the answer, which arrives later through the callback.
void ask(VeltoDevice* device, Question* q, const char* action, uint64_t ref = 7)
{
    velto_device_lock(device);
    vp_authorization* module = &device->pl.authorization;
    vp_authorization_request* request = module->vptr->create(module, ref, action);
    ASSERT_NE(request, nullptr);
    module->vptr->add_string_attribute(request, "TcpTunnel:ServiceId", "ssh");
    module->vptr->add_string_attribute(request, "TcpTunnel:ServiceType", "tcp");
    // Hands the request over: it is not released here afterwards, whereas a request that is never
    // asked needs discard_request.
    module->vptr->check_access(request, &Question::answered, q, nullptr, nullptr);
    velto_device_unlock(device);
}

TEST(DeviceAuthorization, WithoutAListenerEveryQuestionIsDenied)
{
    TestDevice d;
    DeviceLogCapture log(d.device, "info");
    Question q;
    ask(d.device, &q, "TcpTunnel:Connect");
    ask(d.device, &q, "TcpTunnel:Connect");
    ASSERT_TRUE(q.wait(2));
    EXPECT_EQ(q.verdicts, (std::vector<bool>{false, false}));
    // The verdict must come from a different thread than the one that asked, even though the
    // denial needs no outside decision.
    EXPECT_NE(q.thread, std::this_thread::get_id());
    EXPECT_EQ(log.count("No Authorization listener is set for the device, denying the authorization request"), 2u);

    // A question abandoned before it was asked is simply released.
    velto_device_lock(d.device);
    vp_authorization* module = &d.device->pl.authorization;
    module->vptr->discard_request(module->vptr->create(module, 1, "X"));
    velto_device_unlock(d.device);
}

// Covers the three ways a question can end with a listener in place: by a verdict, by freeing the
// request without one, and by stopping the listener while the question is still queued.
TEST(DeviceAuthorization, ListenerGetsTheRequestAndTheFirstVerdictCounts)
{
    TestDevice d;
    VeltoDeviceListener* listener = velto_device_listener_new(d.device);
    VeltoDeviceListener* second = velto_device_listener_new(d.device);
    ASSERT_EQ(velto_device_authorization_request_init_listener(d.device, listener), VELTO_DEVICE_OK);
    // A device takes one authorization listener at a time, so a second one is told "in use", while
    // initialising the same listener again is an invalid state.
    EXPECT_EQ(velto_device_authorization_request_init_listener(d.device, second), VELTO_DEVICE_IN_USE);
    EXPECT_EQ(velto_device_authorization_request_init_listener(d.device, listener), VELTO_DEVICE_INVALID_STATE);

    Question q;
    // Asked before a future is armed, so the question has to wait in the listener's queue until
    // the next call collects it.
    ask(d.device, &q, "TcpTunnel:Connect", 42);
    VeltoDeviceAuthorizationRequest* request = nullptr;
    velto_device_listener_new_authorization_request(listener, d.future, &request);
    ASSERT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_OK);
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(velto_device_authorization_request_get_action(request), "TcpTunnel:Connect");
    EXPECT_EQ(velto_device_authorization_request_get_connection_ref(request), 42u);
    ASSERT_EQ(velto_device_authorization_request_get_attributes_size(request), 2u);
    // Index 0 is the attribute added last.
    EXPECT_STREQ(velto_device_authorization_request_get_attribute_name(request, 0), "TcpTunnel:ServiceType");
    // "ssh" was the first attribute added, so of the two it sits at index 1; index 2 is past the
    // end and reads as null.
    EXPECT_STREQ(velto_device_authorization_request_get_attribute_value(request, 1), "ssh");
    EXPECT_EQ(velto_device_authorization_request_get_attribute_name(request, 2), nullptr);
    velto_device_authorization_request_verdict(request, true);
    velto_device_authorization_request_verdict(request, false);
    velto_device_authorization_request_free(request);
    ASSERT_TRUE(q.wait(1));
    // A wrongly delivered second verdict could arrive late, so the test waits a little before
    // checking that there is still exactly one. This also shows that freeing an answered request
    // adds no denial.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(q.verdicts, std::vector<bool>{true});

    // Freed unanswered: denied. Queued when the listener stops: denied.
    ask(d.device, &q, "A");
    velto_device_listener_new_authorization_request(listener, d.future, &request);
    ASSERT_EQ(FutureWaiter(d.future).wait(), VELTO_DEVICE_OK);
    velto_device_authorization_request_free(request);
    ask(d.device, &q, "B");
    velto_device_listener_stop(listener);
    // The total is now three: the accepted question, then "A" denied by the free and "B" denied by
    // the stop.
    ASSERT_TRUE(q.wait(3));
    EXPECT_EQ(q.verdicts, (std::vector<bool>{true, false, false}));

    // After the stop another listener may take its place.
    EXPECT_EQ(velto_device_authorization_request_init_listener(d.device, second), VELTO_DEVICE_OK);
    velto_device_listener_free(listener);
    velto_device_listener_free(second);
}
