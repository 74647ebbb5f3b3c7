// Futures and the log bridge of the object layer, against a peer that never
// answers: a UDP port on 127.0.0.1 that swallows the connect's handshake, so
// the connect runs until its time-out and then fails.

#include "wrapper_test_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

namespace velto::client::test {
namespace {

using namespace std::chrono_literals;

// Nobody answers the connect: it runs until its short time-out and ends
// with VELTO_CLIENT_EC_TIMEOUT.
constexpr const char* kSilentPeerOptions =
    R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":1500,"DtlsHelloTimeout":500})";

class SilentPeer {
public:
    SilentPeer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            socklen_t length = sizeof(a);
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
            port = ntohs(a.sin_port);
        }
    }
    ~SilentPeer() { close(fd_); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    uint16_t port = 0;

private:
    int fd_ = -1;
};

class FutureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(peer.port, 0);
        context->setLogger(logger);
        connection = directConnection(*context, peer.port, kSilentPeerOptions);
    }

    SilentPeer peer;
    std::shared_ptr<Context> context = Context::create();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<Connection> connection;
};

TEST_F(FutureTest, ARunningOperationIsNotResolvedUntilItEndsAndItsErrorBecomesAnException)
{
    std::shared_ptr<FutureVoid> connect = connection->connect();
    EXPECT_FALSE(connect->timedWait(100)) << "the connect still runs";
    EXPECT_EQ(errorOf([&] { connect->getResult(); }), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);

    // The wait still works after the timed wait gave up.
    try {
        connect->waitForResult();
        FAIL() << "a connect that nobody answered succeeded";
    } catch (const VeltoException& e) {
        EXPECT_EQ(e.getErrorCode(), VELTO_CLIENT_EC_TIMEOUT);
        EXPECT_STREQ(e.what(), velto_client_error_get_message(VELTO_CLIENT_EC_TIMEOUT));
    }
    // Settled now: every way of asking gives the same error again.
    EXPECT_THROW(connect->getResult(), VeltoException);
    EXPECT_THROW(connect->timedWait(0), VeltoException);
}

TEST_F(FutureTest, ADroppedRunningFutureIsFreedOnlyAfterItsOperationEnded)
{
    context->setLogLevel("trace");
    auto start = std::chrono::steady_clock::now();
    connection->connect().reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "dropping must not wait for the connect";

    // The library logs calls in the order they are made: once this later
    // call is logged, a free made by the drop would have been too.
    connection->getOptions();
    ASSERT_TRUE(logger->waitFor("velto_client_connection_get_options #"));
    EXPECT_LT(logger->find("velto_client_future_free"), 0) << "freed while the connect ran";

    ASSERT_TRUE(logger->waitFor("velto_client_future_free", 20000)) << "never freed";
    int resolved = logger->find("velto_client_future_resolve_callback");
    ASSERT_GE(resolved, 0);
    EXPECT_LT(resolved, logger->find("velto_client_future_free")) << "freed before the library was done with it";
}

TEST_F(FutureTest, ACallbackRunsOnceWithTheResultAndMayBeGivenAfterTheEnd)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<VeltoClientError> statuses;
    auto record = [&](Status status) {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(status.getErrorCode());
        cv.notify_all();
    };
    auto waitCount = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return statuses.size() >= n; });
    };

    // Dropped at once: the future keeps itself for its callback.
    connection->connect()->callback(record);
    ASSERT_TRUE(waitCount(1));

    // Given after the operation ended: runs all the same.
    std::shared_ptr<FutureVoid> again = connection->connect();
    EXPECT_THROW(again->waitForResult(), VeltoException) << "a connection connects only once";
    again->callback(record);
    ASSERT_TRUE(waitCount(2));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(statuses[0], VELTO_CLIENT_EC_TIMEOUT);
    EXPECT_NE(statuses[1], VELTO_CLIENT_EC_OK);
    EXPECT_EQ(statuses.size(), 2u);
}

TEST(LoggingTest, AnInstalledLoggerGetsSeverityAndMessageAndAReplacedOneNothingMore)
{
    std::shared_ptr<Context> context = Context::create();
    context->setLogLevel("trace");

    // No logger: the bridge is installed and forwards nothing.
    context->setLogger(nullptr);
    context->createPrivateKey();

    auto first = std::make_shared<RecordingLogger>();
    context->setLogger(first);
    context->createPrivateKey();
    ASSERT_TRUE(first->waitFor("velto_client_create_private_key #"));
    auto entry = first->entries()[first->find("velto_client_create_private_key #")];
    EXPECT_EQ(entry.severity, "trace");

    // Once setLogger returned, the previous logger is never called again.
    auto second = std::make_shared<RecordingLogger>();
    context->setLogger(second);
    size_t before = first->entries().size();
    context->createPrivateKey();
    ASSERT_TRUE(second->waitFor("velto_client_create_private_key #"));
    EXPECT_EQ(first->entries().size(), before);
}

TEST(LoggingTest, LevelsAreTheLibrarysAndAnythingElseIsRefused)
{
    std::shared_ptr<Context> context = Context::create();
    for (const char* level : {"error", "warn", "info", "debug", "trace"}) {
        EXPECT_NO_THROW(context->setLogLevel(level)) << level;
    }
    for (const char* level : {"none", "", "TRACE"}) {
        try {
            context->setLogLevel(level);
            ADD_FAILURE() << "accepted " << level;
        } catch (const VeltoException& e) {
            EXPECT_EQ(e.getErrorCode(), VELTO_CLIENT_EC_INVALID_ARGUMENT) << level;
        }
    }
}

TEST(ContextTest, VersionIsTheLibrarysAndKeysArePem)
{
    EXPECT_EQ(Context::version(), velto_client_version());
    std::shared_ptr<Context> context = Context::create();
    std::string key = context->createPrivateKey();
    EXPECT_EQ(key.rfind("-----BEGIN", 0), 0u) << key;
    EXPECT_NE(key, context->createPrivateKey());
}

TEST(ContextTest, ObjectsMayOutliveTheirContextWhichEndsWhatTheyStillRun)
{
    SilentPeer peer;
    std::shared_ptr<Context> context = Context::create();
    auto logger = std::make_shared<RecordingLogger>();
    context->setLogger(logger);
    context->setLogLevel("trace");
    std::shared_ptr<Connection> connection = directConnection(*context, peer.port, kSilentPeerOptions);
    std::shared_ptr<FutureVoid> kept = connection->connect();
    connection->createStream()->readSome(10).reset();  // handed on, never to be answered

    // Stopping the context ends the running operations; the futures that
    // were dropped are freed then, and the logger is let go.
    context.reset();
    EXPECT_EQ(errorOf([&] { kept->waitForResult(); }), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(errorOf([&] { connection->connect(); }), VELTO_CLIENT_EC_STOPPED) << "no future without a context";
    size_t logged = logger->entries().size();
    connection.reset();
    kept.reset();
    EXPECT_EQ(logger->entries().size(), logged);
}

} // namespace
} // namespace velto::client::test
