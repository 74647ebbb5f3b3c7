/*
 * Follows connection events from the core connection to an application that waits on a listener,
 * with futures carrying the outcome. The fixture wraps a core connection in an API handle and
 * injects events by hand, so the tests decide their order. Each listener queues events for itself;
 * a wait takes one of them, and stopping or freeing the listener ends a wait with STOPPED. Core
 * connection calls go through postAndWait onto the core io_context, so one step is finished before
 * the next begins.
 */
#include "api_test_support.hpp"

#include <api/api_connection.hpp>
#include <api/api_future.hpp>
#include <api/api_listener.hpp>
#include <api/api_connection_events_listener.hpp>

#include <thread>

namespace velto {
namespace {

using connection::ConnectionEvent;
using namespace std::chrono_literals;

// Tests that free the client must set it to null and release the connection themselves, because
// TearDown then skips the part that needs the context.
class ListenerTest : public testing::ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        api::postAndWait(ctx().getCoreIoContext(),
                         [this] { coreConnection = connection::Connection::create(ctx().getContext()); });
        apiConnection = std::make_shared<api::ApiConnection>(ctxRef(), coreConnection);
        // Paired with dropSelf, which has to run before the last references are reset, here and in
        // the tests that do their own teardown.
        apiConnection->setSelf(apiConnection);
        connectionHandle = api::ApiConnection::toHandle(apiConnection.get());
        listener = velto_client_listener_new(client);
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override
    {
        // Futures and listener go first, then the connection, and the base fixture last, because
        // stopping the connection still needs the context.
        for (auto* f : futures) {
            velto_client_future_free(f);
        }
        if (listener != nullptr) {
            velto_client_listener_free(listener);
        }
        if (client != nullptr) {
            api::postAndWait(ctx().getCoreIoContext(), [this] {
                coreConnection->stop();
                apiConnection->dropSelf();
            });
        }
        apiConnection.reset();
        coreConnection.reset();
        ClientFixture::TearDown();
    }
    VeltoClientFuture* newFuture()
    {
        // Remembered so that TearDown frees it even when a fatal assertion leaves the test early.
        futures.push_back(velto_client_future_new(client));
        return futures.back();
    }
    void raise(ConnectionEvent event)
    {
        // Returns after the handler has run, so an event counts as raised before the test's next
        // statement.
        api::postAndWait(ctx().getCoreIoContext(), [this, event] { coreConnection->handleConnectionEvent(event); });
    }
    // Waits for the next event; returns the future's code and writes the event.
    int next(VeltoClientListener* l, int* event)
    {
        // Each wait uses a fresh future. The limit of 3000 ms turns a missing event into a failed
        // comparison instead of a hang.
        VeltoClientFuture* f = newFuture();
        velto_client_listener_connection_event(l, f, event);
        return velto_client_future_timed_wait(f, 3000);
    }

    std::shared_ptr<connection::Connection> coreConnection;
    std::shared_ptr<api::ApiConnection> apiConnection;
    VeltoClientConnection* connectionHandle = nullptr;
    VeltoClientListener* listener = nullptr;
    std::vector<VeltoClientFuture*> futures;
};

TEST_F(ListenerTest, WaitWithoutAKindIsAnInvalidArgument)
{
    VeltoClientFuture* f = newFuture();
    // 77 is a marker: finding it unchanged shows that a rejected wait does not write to the event.
    int event = 77;
    velto_client_listener_connection_event(listener, f, &event);
    EXPECT_EQ(velto_client_future_error_code(f), VELTO_CLIENT_EC_INVALID_ARGUMENT) << "resolved before returning";
    EXPECT_EQ(event, 77);
}

// All four events are raised before anyone waits, so they must be queued rather than dropped or
// merged; each wait then removes the oldest.
TEST_F(ListenerTest, EventsRaisedBeforeTheWaitAreDeliveredInOrder)
{
    ASSERT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_OK);
    raise(connection::ConnectionEvent::CONNECTED);
    raise(connection::ConnectionEvent::CHANNEL_CHANGED);
    raise(connection::ConnectionEvent::WAITING_FOR_ATTACH);
    raise(static_cast<ConnectionEvent>(9));
    int event = -1;
    EXPECT_EQ(next(listener, &event), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(event, VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
    EXPECT_EQ(next(listener, &event), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(event, VELTO_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED);
    EXPECT_EQ(next(listener, &event), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(event, 3);
    EXPECT_EQ(next(listener, &event), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(event, 9) << "unknown values pass unchanged";
}

// A listener holds one wait at a time. The refused second wait must neither disturb the first nor
// take its event.
TEST_F(ListenerTest, SecondWaitIsInProgressAndTheFirstGetsTheEvent)
{
    ASSERT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_OK);
    int first = -1;
    int second = -1;
    VeltoClientFuture* f1 = newFuture();
    VeltoClientFuture* f2 = newFuture();
    velto_client_listener_connection_event(listener, f1, &first);
    velto_client_listener_connection_event(listener, f2, &second);
    EXPECT_EQ(velto_client_future_timed_wait(f2, 3000), VELTO_CLIENT_EC_OPERATION_IN_PROGRESS);
    // Checked after f2 has resolved, so the second wait has been handled by then and f1 is still
    // open.
    EXPECT_EQ(velto_client_future_error_code(f1), VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    raise(connection::ConnectionEvent::CLOSED);
    EXPECT_EQ(velto_client_future_timed_wait(f1, 3000), VELTO_CLIENT_EC_OK);
    EXPECT_EQ(first, VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
    EXPECT_EQ(second, -1);
}

// Two listeners on one connection each get the full sequence, so reading from one takes nothing
// from the other. STOPPED comes only after the queued events have been read.
TEST_F(ListenerTest, ConnectionStopDrainsThenEnds)
{
    ASSERT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_OK);
    VeltoClientListener* other = velto_client_listener_new(client);
    ASSERT_EQ(velto_client_connection_events_init_listener(connectionHandle, other), VELTO_CLIENT_EC_OK);
    raise(connection::ConnectionEvent::CONNECTED);
    // Both calls share one handler, so nothing else on that thread can run between the CLOSED
    // event and the stop.
    api::postAndWait(ctx().getCoreIoContext(), [this] {
        coreConnection->handleConnectionEvent(connection::ConnectionEvent::CLOSED);
        coreConnection->stop();
    });
    for (auto* l : {listener, other}) {
        int event = -1;
        EXPECT_EQ(next(l, &event), VELTO_CLIENT_EC_OK);
        EXPECT_EQ(event, VELTO_CLIENT_CONNECTION_EVENT_CONNECTED);
        EXPECT_EQ(next(l, &event), VELTO_CLIENT_EC_OK);
        EXPECT_EQ(event, VELTO_CLIENT_CONNECTION_EVENT_CLOSED);
        EXPECT_EQ(next(l, &event), VELTO_CLIENT_EC_STOPPED);
    }
    // The fixture frees only its own listener.
    velto_client_listener_free(other);
}

TEST_F(ListenerTest, StopEndsPendingAndLaterWaitsAndForbidsAnotherInit)
{
    ASSERT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_OK);
    // A listener can be initialised once; repeating it is refused even for the same connection.
    EXPECT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_INVALID_STATE);
    int event = -1;
    VeltoClientFuture* pending = newFuture();
    velto_client_listener_connection_event(listener, pending, &event);
    velto_client_listener_stop(listener);
    EXPECT_EQ(velto_client_future_timed_wait(pending, 3000), VELTO_CLIENT_EC_STOPPED);
    // Raised after the stop, so it must not reach the listener: the next wait reports STOPPED and
    // event stays -1.
    raise(connection::ConnectionEvent::CONNECTED);
    EXPECT_EQ(next(listener, &event), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(event, -1);
    // A repeated stop is harmless and does not make the listener usable for another init.
    velto_client_listener_stop(listener);
    EXPECT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_INVALID_STATE);
}

TEST_F(ListenerTest, FreeWithAPendingWaitResolvesIt)
{
    ASSERT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_OK);
    VeltoClientListener* second = velto_client_listener_new(client);
    ASSERT_EQ(velto_client_connection_events_init_listener(connectionHandle, second), VELTO_CLIENT_EC_OK);
    int event = -1;
    VeltoClientFuture* pending = newFuture();
    velto_client_listener_connection_event(second, pending, &event);
    // Frees the listener while its wait is open. The future is a separate object and can still be
    // waited on; it resolves with STOPPED.
    velto_client_listener_free(second);
    EXPECT_EQ(velto_client_future_timed_wait(pending, 3000), VELTO_CLIENT_EC_STOPPED);
}

TEST_F(ListenerTest, FreedHandlesAndStoppedContext)
{
    VeltoClientListener* freedListener = velto_client_listener_new(client);
    // Shared ownership keeps the object in memory after the free, so the call below meets a freed
    // handle without touching released memory.
    auto keep = api::ApiListener::fromHandle(freedListener)->shared_from_this();
    velto_client_listener_free(freedListener);
    EXPECT_EQ(velto_client_connection_events_init_listener(connectionHandle, freedListener),
              VELTO_CLIENT_EC_INVALID_STATE);
    keep.reset();

    // This listener was never initialised, so the STOPPED result comes from the context and not
    // from the listener's own state.
    velto_client_stop(client);
    EXPECT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_STOPPED);
}

TEST_F(ListenerTest, ListenerOnAFreedContextHandleIsNull)
{
    // Keeps the context object alive, so the freed handle can still be passed in and is refused
    // with null.
    auto keep = ctxRef();
    velto_client_set_log_callback(client, nullptr, nullptr);
    VeltoClient* freed = client;
    velto_client_free(client);
    client = nullptr;
    EXPECT_EQ(velto_client_listener_new(freed), nullptr);
    EXPECT_EQ(velto_client_future_new(freed), nullptr);
    // Tear down what the fixture made while the context is kept alive here.
    velto_client_listener_free(listener);
    listener = nullptr;
    // Goes through keep, since the client handle is gone and TearDown will skip this step.
    api::postAndWait(keep->getCoreIoContext(), [this] {
        coreConnection->stop();
        apiConnection->dropSelf();
    });
    apiConnection.reset();
    coreConnection.reset();
    keep.reset();
}

} // namespace
} // namespace velto

namespace velto {
namespace {

// Freeing the client resolves an open wait, and afterwards the remaining objects can be freed in
// turn without leaving a reference to the context behind.
TEST_F(ListenerTest, FreeingTheContextEndsPendingWaits)
{
    ASSERT_EQ(velto_client_connection_events_init_listener(connectionHandle, listener), VELTO_CLIENT_EC_OK);
    int event = -1;
    VeltoClientFuture* pending = newFuture();
    velto_client_listener_connection_event(listener, pending, &event);
    auto keep = ctxRef();
    velto_client_set_log_callback(client, nullptr, nullptr);
    velto_client_free(client); // stops the context, and with it the connection
    client = nullptr;
    EXPECT_EQ(velto_client_future_timed_wait(pending, 3000), VELTO_CLIENT_EC_STOPPED);
    EXPECT_EQ(event, -1);
    // Objects made from the context still free after it is gone for the application.
    for (auto* f : futures) {
        velto_client_future_free(f);
    }
    // Without this TearDown would free the same futures a second time.
    futures.clear();
    velto_client_listener_free(listener);
    listener = nullptr;
    api::postAndWait(keep->getCoreIoContext(), [this] { apiConnection->dropSelf(); });
    apiConnection.reset();
    coreConnection.reset();
    // Watches the context without owning it. Once keep is reset, an expired pointer proves that no
    // future, listener or connection still holds a reference.
    std::weak_ptr<api::ApiContext> weak = keep;
    keep.reset();
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace velto
