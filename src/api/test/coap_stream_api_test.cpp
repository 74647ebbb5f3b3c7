// CoAP request handles against the device runtime, stream handles against
// the in-process fake (the runtime offers no stream listener), through the C
// interface.

#include "connection_support.hpp"
#include "fake_device.hpp"

#include <api/api_coap.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFixture;
using testing::DeviceRuntimeFixture;
using testing::FakeDevice;

class CoapApiTest : public DeviceRuntimeFixture {
protected:
    VeltoClientError execute(VeltoClientCoap* coap, int timeoutMs = 5000)
    {
        VeltoClientFuture* f = newFuture();
        velto_client_coap_execute(coap, f);
        counted(f);
        return velto_client_future_timed_wait(f, timeoutMs);
    }
};

TEST_F(CoapApiTest, MethodsAndAFreshHandle)
{
    VeltoClientConnection* c = newConnection();
    for (const char* method : {"GET", "get", "Post", "PUT", "delete"}) {
        VeltoClientCoap* coap = velto_client_coap_new(c, method, "a/b");
        EXPECT_NE(coap, nullptr) << method;
        if (coap != nullptr) {
            velto_client_coap_free(coap);
        }
    }
    for (const char* method : {"PATCH", "", "GETS"}) {
        EXPECT_EQ(velto_client_coap_new(c, method, "a"), nullptr) << method;
    }
    EXPECT_EQ(velto_client_coap_new(c, nullptr, "a"), nullptr);
    EXPECT_EQ(velto_client_coap_new(c, "GET", nullptr), nullptr);

    VeltoClientCoap* fresh = velto_client_coap_new(c, "GET", "hello");
    uint16_t status = 7;
    uint16_t format = 7;
    void* payload = reinterpret_cast<void*>(0x1);
    size_t length = 7;
    EXPECT_EQ(velto_client_coap_get_response_status_code(fresh, &status), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(velto_client_coap_get_response_content_format(fresh, &format), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(velto_client_coap_get_response_payload(fresh, &payload, &length), VELTO_CLIENT_EC_INVALID_STATE);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(format, 7);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(execute(fresh), VELTO_CLIENT_EC_NOT_CONNECTED) << "the connection never connected";
    velto_client_coap_free(fresh);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

TEST_F(CoapApiTest, ResponsesPayloadsAndStops)
{
    velto_test::CoapResponder empty205(device.device, VELTO_DEVICE_COAP_GET, {"empty"}, "", 205);
    velto_test::CoapResponder echo204(device.device, VELTO_DEVICE_COAP_POST, {"echo"},
                                      velto_test::CoapResponder::Echo{204});
    velto_test::CoapSilentResource neverAnswered(device.device, VELTO_DEVICE_COAP_GET, {"silent"});
    ASSERT_EQ(empty205.initResult, VELTO_DEVICE_OK);
    ASSERT_EQ(echo204.initResult, VELTO_DEVICE_OK);
    ASSERT_EQ(neverAnswered.initResult, VELTO_DEVICE_OK);
    VeltoClientConnection* c = connectedConnection();

    VeltoClientCoap* empty = velto_client_coap_new(c, "GET", "empty");
    ASSERT_EQ(execute(empty), VELTO_CLIENT_EC_OK);
    uint16_t status = 0;
    uint16_t format = 0;
    void* payload = nullptr;
    size_t length = 0;
    EXPECT_EQ(velto_client_coap_get_response_status_code(empty, &status), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(status, 205);
    EXPECT_EQ(velto_client_coap_get_response_content_format(empty, &format), VELTO_CLIENT_EC_NO_DATA);
    EXPECT_EQ(velto_client_coap_get_response_payload(empty, &payload, &length), VELTO_CLIENT_EC_NO_DATA);
    velto_client_coap_free(empty);

    VeltoClientCoap* missing = velto_client_coap_new(c, "GET", "nothing/here");
    EXPECT_EQ(execute(missing), VELTO_CLIENT_EC_OK) << "an error response is a response";
    EXPECT_EQ(velto_client_coap_get_response_status_code(missing, &status), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(status, 404);
    velto_client_coap_free(missing);

    // Payloads: an empty one leaves room for a real one; a second real one is refused.
    VeltoClientCoap* echo = velto_client_coap_new(c, "POST", "echo");
    const char first[] = "0123456789";
    const char second[] = "other";
    EXPECT_EQ(velto_client_coap_set_request_payload(echo, 50, nullptr, 0), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_coap_set_request_payload(echo, 60, first, 10), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_coap_set_request_payload(echo, 0, second, 5), VELTO_CLIENT_EC_INVALID_STATE);
    ASSERT_EQ(execute(echo), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_coap_get_response_content_format(echo, &format), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(format, 60);
    ASSERT_EQ(velto_client_coap_get_response_payload(echo, &payload, &length), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(payload), length), "0123456789");

    // A request that is never answered: a second execution is refused and the
    // first still ends, once, when the request is stopped.
    VeltoClientCoap* silent = velto_client_coap_new(c, "GET", "silent");
    VeltoClientFuture* pending = newFuture();
    velto_client_coap_execute(silent, pending);
    counted(pending);
    VeltoClientFuture* again = newFuture();
    velto_client_coap_execute(silent, again);
    EXPECT_EQ(velto_client_future_error_code(again), VELTO_CLIENT_EC_OPERATION_IN_PROGRESS)
        << "the refusal has resolved the future when execute returns";
    counted(again);
    EXPECT_EQ(velto_client_future_timed_wait(again, 2000), VELTO_CLIENT_EC_OPERATION_IN_PROGRESS);
    EXPECT_EQ(velto_client_future_error_code(pending), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    velto_client_coap_stop(silent);
    EXPECT_EQ(velto_client_future_timed_wait(pending, 2000), VELTO_CLIENT_EC_STOPPED);

    // The echo handle keeps its response through a failed execution.
    VeltoClientFuture* freed = newFuture();
    velto_client_coap_execute(silent, freed);
    counted(freed);
    velto_client_coap_free(silent);
    EXPECT_EQ(velto_client_future_timed_wait(freed, 2000), VELTO_CLIENT_EC_STOPPED) << "free ends the execution";
    EXPECT_EQ(velto_client_coap_get_response_status_code(echo, &status), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(status, 204);
    velto_client_coap_free(echo);
    EXPECT_TRUE(counter.allOnce(countedFutures));

    VeltoClientCoap* kept = velto_client_coap_new(c, "GET", "hello");
    velto_client_stop(client);
    EXPECT_EQ(velto_client_coap_set_request_payload(kept, 0, nullptr, 0), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(velto_client_coap_get_response_status_code(kept, &status), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(execute(kept), VELTO_CLIENT_EC_STOPPED);
    velto_client_coap_free(kept);
}

// A request is the application's until its first execution hands it to the
// core: a payload set after that follows the core request's rules, an
// ended execution can be run again, and handles freed in numbers without a
// round trip each still end, before their connection does, with no later
// call to make them.
TEST_F(CoapApiTest, RequestsAfterTheirFirstExecutionAndFreedInNumbers)
{
    velto_test::CoapResponder hello(device.device, VELTO_DEVICE_COAP_GET, {"hello"}, "world");
    ASSERT_EQ(hello.initResult, VELTO_DEVICE_OK);

    // The payload set before the first execution went with it to the core
    // request, which refuses a second; one set only after it is taken once.
    VeltoClientConnection* never = newConnection();
    const char body[] = "abc";
    VeltoClientCoap* before = velto_client_coap_new(never, "POST", "echo");
    EXPECT_EQ(velto_client_coap_set_request_payload(before, 60, body, 3), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(execute(before), VELTO_CLIENT_EC_NOT_CONNECTED);
    EXPECT_EQ(velto_client_coap_set_request_payload(before, 61, body, 3), VELTO_CLIENT_EC_INVALID_STATE);
    velto_client_coap_free(before);
    VeltoClientCoap* after = velto_client_coap_new(never, "PUT", "echo");
    EXPECT_EQ(execute(after), VELTO_CLIENT_EC_NOT_CONNECTED);
    EXPECT_EQ(velto_client_coap_set_request_payload(after, 60, body, 3), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(velto_client_coap_set_request_payload(after, 61, body, 3), VELTO_CLIENT_EC_INVALID_STATE);
    velto_client_coap_free(after);

    VeltoClientConnection* c = connectedConnection();
    void* payload = nullptr;
    size_t length = 0;
    VeltoClientCoap* twice = velto_client_coap_new(c, "GET", "/hello/");
    ASSERT_EQ(execute(twice), VELTO_CLIENT_EC_OK);
    ASSERT_EQ(execute(twice), VELTO_CLIENT_EC_OK) << "an ended execution runs again";
    ASSERT_EQ(velto_client_coap_get_response_payload(twice, &payload, &length), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(payload), length), "world");
    velto_client_coap_free(twice);

    // More handles than the core thread gathers before it is woken to end
    // them, some answered, some never executed, all freed at once.
    std::vector<VeltoClientCoap*> handles;
    for (int i = 0; i < 80; i++) {
        handles.push_back(velto_client_coap_new(c, "GET", "hello"));
        if (i % 4 == 0) {
            ASSERT_EQ(execute(handles.back()), VELTO_CLIENT_EC_OK) << i;
        }
    }
    std::vector<std::weak_ptr<api::ApiCoap>> ends;
    for (VeltoClientCoap* h : handles) {
        ends.push_back(api::ApiCoap::fromHandle(h)->weak_from_this());
        velto_client_coap_free(h);
    }
    // Without any later call, while their connection is still there.
    auto allEnded = [&ends] {
        return std::all_of(ends.begin(), ends.end(), [](const auto& e) { return e.expired(); });
    };
    for (int i = 0; i < 400 && !allEnded(); i++) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(allEnded()) << "freed handles left waiting";
    VeltoClientCoap* last = velto_client_coap_new(c, "get", "hello");
    ASSERT_EQ(execute(last), VELTO_CLIENT_EC_OK);
    ASSERT_EQ(velto_client_coap_get_response_payload(last, &payload, &length), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(payload), length), "world");
    velto_client_coap_free(last);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

// Answers each request of one GET resource with the number of requests it
// has taken, after the delay: one that outlasts the device's hold of its
// acknowledgment makes the answer a separate response.
class CountingResource {
public:
    CountingResource(VeltoDevice* device, const char* segment, std::chrono::milliseconds delay)
        : listener_(velto_device_listener_new(device)), future_(velto_device_future_new(device)), delay_(delay)
    {
        const char* path[] = {segment, nullptr};
        initResult = velto_device_coap_init_listener(device, listener_, VELTO_DEVICE_COAP_GET, path);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingResource()
    {
        velto_device_listener_stop(listener_);
        thread_.join();
        velto_device_future_free(future_);
        velto_device_listener_free(listener_);
    }
    CountingResource(const CountingResource&) = delete;
    CountingResource& operator=(const CountingResource&) = delete;
    VeltoDeviceError initResult = VELTO_DEVICE_UNKNOWN;

private:
    void run()
    {
        for (int taken = 1;; taken++) {
            VeltoDeviceCoapRequest* request = nullptr;
            velto_device_listener_new_coap_request(listener_, future_, &request);
            if (velto_device_future_wait(future_) != VELTO_DEVICE_OK) {
                return;
            }
            std::this_thread::sleep_for(delay_);
            const std::string body = std::to_string(taken);
            velto_device_coap_response_set_code(request, 205);
            velto_device_coap_response_set_payload(request, body.data(), body.size());
            velto_device_coap_response_ready(request);
            velto_device_coap_request_free(request);
        }
    }
    VeltoDeviceListener* listener_;
    VeltoDeviceFuture* future_;
    std::chrono::milliseconds delay_;
    std::thread thread_;
};

// Every execution of a handle is an exchange of its own, which the device
// runs again, not a retransmission of the one before: the second gets the
// second answer, whether the first came in the acknowledgment or as a
// separate response (whose acknowledgment alone the device would replay).
TEST_F(CoapApiTest, AnExecutedAgainRequestIsANewExchange)
{
    CountingResource quick(device.device, "quick", 0ms);
    CountingResource late(device.device, "late", 200ms);
    ASSERT_EQ(quick.initResult, VELTO_DEVICE_OK);
    ASSERT_EQ(late.initResult, VELTO_DEVICE_OK);
    VeltoClientConnection* c = connectedConnection();
    for (const char* path : {"quick", "late"}) {
        VeltoClientCoap* h = velto_client_coap_new(c, "GET", path);
        for (const char* expected : {"1", "2"}) {
            ASSERT_EQ(execute(h), VELTO_CLIENT_EC_OK) << path << " answer " << expected;
            void* payload = nullptr;
            size_t length = 0;
            ASSERT_EQ(velto_client_coap_get_response_payload(h, &payload, &length), VELTO_CLIENT_EC_OK);
            EXPECT_EQ(std::string(static_cast<const char*>(payload), length), expected) << path;
        }
        velto_client_coap_free(h);
    }
}

class StreamApiTest : public ConnectionFixture {
protected:
    FakeDevice device;
};

TEST_F(StreamApiTest, OperationsOutsideTheOpenStream)
{
    VeltoClientConnection* idle = newConnection();
    VeltoClientStream* early = velto_client_stream_new(idle);
    ASSERT_NE(early, nullptr);
    VeltoClientFuture* f = newFuture();
    velto_client_stream_open(early, f, 1);
    EXPECT_EQ(velto_client_future_timed_wait(f, 2000), VELTO_CLIENT_EC_NOT_CONNECTED);
    velto_client_stream_free(early);

    VeltoClientConnection* c = connectedConnection(device);
    VeltoClientStream* s = velto_client_stream_new(c);
    ASSERT_NE(s, nullptr);
    char buffer[16];
    size_t read = 99;
    VeltoClientFuture* zero = newFuture();
    velto_client_stream_read_some(s, zero, buffer, 0, &read);
    EXPECT_EQ(velto_client_future_timed_wait(zero, 2000), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(read, 0u);
    VeltoClientFuture* write = newFuture();
    velto_client_stream_write(s, write, "x", 1);
    EXPECT_EQ(velto_client_future_timed_wait(write, 2000), VELTO_CLIENT_EC_CLOSED) << "not open yet";

    VeltoClientFuture* open = newFuture();
    velto_client_stream_open(s, open, 7);
    ASSERT_EQ(velto_client_future_timed_wait(open, 5000), VELTO_CLIENT_EC_OK);
    VeltoClientFuture* reopen = newFuture();
    velto_client_stream_open(s, reopen, 7);
    EXPECT_EQ(velto_client_future_timed_wait(reopen, 2000), VELTO_CLIENT_EC_INVALID_STATE);

    // Two reads at once, then an abort that ends the pending one.
    VeltoClientFuture* first = newFuture();
    VeltoClientFuture* second = newFuture();
    size_t read2 = 99;
    velto_client_stream_read_some(s, first, buffer, sizeof(buffer), &read);
    counted(first);
    velto_client_stream_read_some(s, second, buffer, sizeof(buffer), &read2);
    counted(second);
    EXPECT_EQ(velto_client_future_timed_wait(second, 2000), VELTO_CLIENT_EC_OPERATION_IN_PROGRESS);
    EXPECT_EQ(read2, 0u);
    velto_client_stream_abort(s);
    EXPECT_EQ(velto_client_future_timed_wait(first, 2000), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(read, 0u);
    VeltoClientFuture* late = newFuture();
    velto_client_stream_write(s, late, "x", 1);
    EXPECT_EQ(velto_client_future_timed_wait(late, 2000), VELTO_CLIENT_EC_STOPPED);
    velto_client_stream_stop(s);
    velto_client_stream_free(s);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

TEST_F(StreamApiTest, FreeWithAPendingReadEndsIt)
{
    VeltoClientConnection* c = connectedConnection(device);
    VeltoClientStream* s = velto_client_stream_new(c);
    VeltoClientFuture* open = newFuture();
    velto_client_stream_open(s, open, 7);
    ASSERT_EQ(velto_client_future_timed_wait(open, 5000), VELTO_CLIENT_EC_OK);
    char buffer[4];
    size_t read = 0;
    VeltoClientFuture* pending = newFuture();
    velto_client_stream_read_all(s, pending, buffer, sizeof(buffer), &read);
    counted(pending);
    velto_client_stream_free(s);
    EXPECT_EQ(velto_client_future_timed_wait(pending, 2000), VELTO_CLIENT_EC_STOPPED);
    EXPECT_TRUE(counter.allOnce(countedFutures));
}

} // namespace
} // namespace velto
