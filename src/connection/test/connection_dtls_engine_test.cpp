/*
 * Tests the client and server DTLS engines on their own, without the link class that normally
 * drives them. PipeLink takes the engine's outgoing records, frames them and puts them on a
 * FakeChannel; a FakeDevice answers, and wire brings its packets back into handlePacket without
 * their header. Both sides share one io_context, so a handshake moves on only while a test runs
 * the loop. Tests then compare engine state, raised events, counters, log lines and the datagrams
 * stored in the channel.
 */
#include "link_fakes.hpp"

#include <connection/connection_dtls_cli.hpp>
#include <connection/connection_dtls_srv.hpp>
#include <connection/connection_error.hpp>
#include <dtls_openssl/dtls_error.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <gtest/gtest.h>

namespace velto::connection {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeChannel;
using testing::FakeDevice;
using testing::runFor;
using testing::runUntil;

using DtlsEvent = DtlsChannelDispatcher::DtlsEvent;

// The link as an engine sees it: frames and sends every record on the channel
// it is given (its own one otherwise), and keeps the engine's data and events.
class PipeLink : public DtlsChannelDispatcher {
public:
    explicit PipeLink(std::shared_ptr<FakeChannel> c) : channel(std::move(c)) {}
    void asyncSendData(Buffer packet, Completion completion) override
    {
        send(channel, std::move(packet), std::move(completion));
    }
    void asyncSendDataOnChannel(const std::shared_ptr<Channel>& on, Buffer packet, Completion completion) override
    {
        send(on, std::move(packet), std::move(completion));
    }
    // The record is stored before the hook runs, so a hook that stops the engine still leaves its
    // record in data.
    void onDtlsData(std::span<const uint8_t> d) override
    {
        data.emplace_back(d.begin(), d.end());
        if (onData) {
            onData(d);
        }
    }
    void onDtlsEvent(DtlsEvent e) override
    {
        events.push_back(e);
        if (onEvent) {
            onEvent(e);
        }
    }
    int count(DtlsEvent e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }

    std::shared_ptr<FakeChannel> channel;
    std::vector<Bytes> data;
    std::vector<DtlsEvent> events;
    std::function<void(std::span<const uint8_t>)> onData;
    std::function<void(DtlsEvent)> onEvent;

private:
    // Writes two bytes of the 16-byte header: the first is 0xF0 and the last is the channel id.
    // The DTLS record starts at offset 16.
    static void send(const std::shared_ptr<Channel>& on, Buffer packet, Completion completion)
    {
        (*packet)[0] = 0xF0;
        (*packet)[15] = on->getChannelId();
        // The callback captures the packet, which keeps the buffer alive for as long as the
        // channel holds the callback.
        on->asyncSend(*packet, [packet, completion](const boost::system::error_code& ec) {
            if (completion) {
                completion(ec);
            }
        });
    }
};

class ConnectionDtlsEngineTest : public ::testing::Test {
protected:
    // Members are initialised in this order: timers and channel need io, and link needs channel.
    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    std::shared_ptr<LinkTimers> timers = LinkTimers::steady(io);
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>(io, 7, "chan7");
    std::shared_ptr<PipeLink> link = std::make_shared<PipeLink>(channel);

    // Lets handlers that are still queued run while the fixture's members exist.
    void TearDown() override { runFor(io, 5ms); }

    template <typename Engine>
    std::shared_ptr<ConnectionDtlsImpl> make()
    {
        // The same setup serves both roles. The engine comes back as its base type, already
        // holding a certificate and key it accepted.
        auto e = std::make_shared<Engine>(io, timers, logger, link);
        EXPECT_EQ(e->setCertificate(testing::clientKeys().certificate), DtlsError::ok);
        EXPECT_EQ(e->setPrivateKey(testing::clientKeys().key), DtlsError::ok);
        return e;
    }
    // A device wired to the engine through the channel.
    void wire(FakeDevice& device, const std::shared_ptr<ConnectionDtlsImpl>& engine)
    {
        device.attach(channel);
        // A weak pointer, so that the device's callback does not keep an engine alive after a test
        // has dropped it.
        std::weak_ptr<ConnectionDtlsImpl> weak = engine;
        device.deliver = [weak](std::shared_ptr<Channel> on, const Bytes& packet) {
            if (auto e = weak.lock()) {
                // The engine expects bare DTLS records, so the 16 header bytes are cut off; a
                // 16-byte packet becomes an empty record.
                e->handlePacket(on, std::span<const uint8_t>(packet).subspan(16));
            }
        };
    }
    std::shared_ptr<ConnectionDtlsImpl> connectedClient(FakeDevice& device)
    {
        auto engine = make<ConnectionDtlsCli>();
        wire(device, engine);
        EXPECT_EQ(engine->connect(), CommonError::ok);
        // A failed wait is recorded but does not stop the test, so the engine is returned even
        // when it is not connected.
        EXPECT_TRUE(runUntil(io, [&] { return engine->getState() == ConnectionDtlsImpl::STATE_CONNECTED; }));
        return engine;
    }
    int live(const std::string& name) { return logger->getLiveObjects()[name]; }
};

TEST_F(ConnectionDtlsEngineTest, ClientSendsHelloFromConnectAndRefusesASecondConnect)
{
    auto engine = make<ConnectionDtlsCli>();
    EXPECT_EQ(engine->getState(), ConnectionDtlsImpl::STATE_CREATED);
    EXPECT_EQ(engine->connect(), CommonError::ok);
    EXPECT_EQ(engine->getState(), ConnectionDtlsImpl::STATE_CONNECTING);
    // The loop has not run yet, so the ClientHello was sent from inside connect.
    ASSERT_EQ(channel->sent.size(), 1u);
    // Offset 29 is the 16-byte header plus the 13-byte DTLS record header: the handshake type,
    // where 1 is ClientHello.
    EXPECT_EQ(channel->sent[0][29], 1);
    EXPECT_EQ(engine->connect(), CommonError::invalid_state);
    EXPECT_EQ(channel->sent.size(), 1u);
    // The logged size is the whole datagram, header included.
    auto lines = logger->matching("connecting to device");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "connection_dtls_cli");
    engine->stop();
}

TEST_F(ConnectionDtlsEngineTest, ServerWaitsForTheClientHello)
{
    auto engine = make<ConnectionDtlsSrv>();
    engine->setHelloTimeout(50);
    EXPECT_EQ(engine->connect(), CommonError::ok);
    // The server role sends nothing by itself; connect only makes it ready and starts the wait for
    // a hello.
    EXPECT_TRUE(channel->sent.empty());
    EXPECT_EQ(engine->getState(), ConnectionDtlsImpl::STATE_CONNECTING);

    // Built with 0 as its third argument, this device takes the client side and opens the
    // handshake.
    FakeDevice device(io, logger, 0);
    wire(device, engine);
    device.startHandshake(channel);
    ASSERT_TRUE(runUntil(io, [&] { return engine->getState() == ConnectionDtlsImpl::STATE_CONNECTED; }));
    // The ClientHello cancelled the hello timer: nothing ends the link later.
    runFor(io, 150ms);
    EXPECT_EQ(engine->getState(), ConnectionDtlsImpl::STATE_CONNECTED);
    EXPECT_EQ(link->events, std::vector<DtlsEvent>{DtlsEvent::CONNECTED});
    EXPECT_EQ(engine->getAlpnProtocol(), "v5");
    EXPECT_EQ(device.alpn(), "v5");
    engine->stop();
}

TEST_F(ConnectionDtlsEngineTest, EmptyRecordLeavesTheHelloTimerRunning)
{
    auto engine = make<ConnectionDtlsCli>();
    engine->setHelloTimeout(80);
    engine->connect();
    // An empty record is not an answer. If it cancelled the hello timer, the engine would stay in
    // STATE_CONNECTING and the wait below would run out.
    engine->handlePacket(channel, {});
    EXPECT_EQ(engine->getState(), ConnectionDtlsImpl::STATE_CONNECTING);
    ASSERT_TRUE(runUntil(io, [&] { return engine->getState() == ConnectionDtlsImpl::STATE_CLOSED; }, 2s));
    EXPECT_EQ(engine->getError(), CommonError::timeout);
    // The timeout raises CLOSED once, with no CONNECTED before it.
    EXPECT_EQ(link->events, std::vector<DtlsEvent>{DtlsEvent::CLOSED});
}

TEST_F(ConnectionDtlsEngineTest, StopAndAbortRaiseClosedAsTheStateSays)
{
    FakeDevice device(io, logger);
    // The table holds both ways of ending an engine in three states. stop raises CLOSED only from
    // the connected state, while abort raises it from created, connecting and connected alike.
    struct Case {
        const char* what;
        bool connect;
        bool establish;
        bool useAbort;
        int closedEvents;
    } cases[] = {
        {"stop, created", false, false, false, 0},    {"stop, connecting", true, false, false, 0},
        {"stop, connected", true, true, false, 1},    {"abort, created", false, false, true, 1},
        {"abort, connecting", true, false, true, 1},  {"abort, connected", true, true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link->events.clear();
        FakeDevice fresh(io, logger);
        std::shared_ptr<ConnectionDtlsImpl> engine;
        if (c.establish) {
            engine = connectedClient(fresh);
            // Drops the CONNECTED event that the handshake raised.
            link->events.clear();
        } else {
            engine = make<ConnectionDtlsCli>();
            if (c.connect) {
                engine->connect();
            }
        }
        int stateSeen = -1;
        // Records the state at the moment of the event. For a stop it must still be
        // STATE_CONNECTED, so the event has to come before the state changes.
        link->onEvent = [&](DtlsEvent) { stateSeen = engine->getState(); };
        c.useAbort ? engine->abort() : engine->stop();
        EXPECT_EQ(link->count(DtlsEvent::CLOSED), c.closedEvents);
        if (c.establish && !c.useAbort) {
            EXPECT_EQ(stateSeen, ConnectionDtlsImpl::STATE_CONNECTED) << "receivers see the state before the stop";
        }
        EXPECT_EQ(engine->getState(), ConnectionDtlsImpl::STATE_CLOSED);
        // The engine is closed by now, whichever call ended it. Another abort must add no event,
        // and close must answer closed.
        engine->abort();
        EXPECT_EQ(engine->close(), CommonError::closed);
        EXPECT_EQ(link->count(DtlsEvent::CLOSED), c.closedEvents) << "closed is final";
        // The hook refers to engine and stateSeen, which end with this iteration, while the link
        // lives on into the next one.
        link->onEvent = nullptr;
        runFor(io, 5ms);
    }
    // An engine that was not connected refuses close with invalid_state, unlike an ended one,
    // which answers closed.
    auto idle = make<ConnectionDtlsCli>();
    EXPECT_EQ(idle->close(), CommonError::invalid_state);
}

TEST_F(ConnectionDtlsEngineTest, CloseStillEndsTheEngineWhenTheLinkIsGone)
{
    FakeDevice device(io, logger);
    auto engine = connectedClient(device);
    // Without the link nobody is left to take the close notify or to report that it was sent.
    link.reset();
    EXPECT_EQ(engine->close(), CommonError::ok);
    // The loop is not run after close, so the state has to change within the call.
    EXPECT_EQ(engine->getState(), ConnectionDtlsImpl::STATE_CLOSED)
        << "the close notify cannot be sent, and the close must not wait for it";
}

TEST_F(ConnectionDtlsEngineTest, RetransmissionTimerDoesNotKeepAReleasedEngine)
{
    auto engine = make<ConnectionDtlsCli>();
    engine->connect();
    EXPECT_EQ(live("velto::ConnectionDtlsCli"), 1);
    engine.reset();
    // Checked before the loop runs again: the count must drop with the last reference, so no
    // pending timer handler may own the engine.
    EXPECT_EQ(live("velto::ConnectionDtlsCli"), 0);
    runFor(io, 20ms);
    EXPECT_TRUE(link->events.empty());
}

TEST_F(ConnectionDtlsEngineTest, SendingIsRefusedUnlessConnected)
{
    auto engine = make<ConnectionDtlsCli>();
    std::vector<boost::system::error_code> results;
    auto record = [&](const boost::system::error_code& ec) { results.push_back(ec); };
    Bytes data = {0x45, 1, 2};
    // The first send meets a created engine and the second a connecting one; both are refused.
    engine->asyncSend(channel, data, record);
    engine->connect();
    engine->asyncSend(channel, data, record);
    // The loop has not run, so both refusals were completed inside asyncSend.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], DtlsError::invalid_state);
    EXPECT_EQ(results[1], DtlsError::invalid_state);
    // connect has sent a ClientHello by now, so handshake datagrams are not part of this count.
    EXPECT_EQ(engine->getSentCount(), 0u);
    engine->stop();
}

TEST_F(ConnectionDtlsEngineTest, DataIsCountedFramedAndLogged)
{
    FakeDevice device(io, logger);
    auto engine = connectedClient(device);
    std::size_t before = channel->sent.size();
    logger->clear();
    // Starts as an error, so the later check passes only if the completion ran and reported
    // success.
    boost::system::error_code result = CommonError::not_connected;
    Bytes data(100, 0x45);
    engine->asyncSend(channel, data, [&](const boost::system::error_code& ec) { result = ec; });
    ASSERT_EQ(channel->sent.size(), before + 1);
    const Bytes& packet = channel->sent.back();
    EXPECT_EQ(packet[0], 0xF0);
    // The id of the fixture's channel.
    EXPECT_EQ(packet[15], 7);
    EXPECT_EQ(engine->getSentCount(), 1u);
    // The logged size includes the 16-byte header and the DTLS overhead, not just the 100 bytes of
    // data.
    EXPECT_EQ(logger->matching("sending " + std::to_string(packet.size()) + " bytes on one channel").size(), 1u);
    ASSERT_TRUE(runUntil(io, [&] { return !device.received.empty(); }));
    EXPECT_FALSE(result);
    EXPECT_EQ(device.received[0], data);

    device.send(*KeepAlive::makeRequest(1), channel);
    device.send(Bytes{0x45, 9}, channel);
    // Waits for the second record, because the keep-alive request is not passed to the link.
    // Received is then 2, and sent is 2: the data above plus the keep-alive answer.
    ASSERT_TRUE(runUntil(io, [&] { return !link->data.empty(); }));
    EXPECT_EQ(engine->getReceivedCount(), 2u) << "keep-alive traffic counts";
    EXPECT_EQ(engine->getSentCount(), 2u) << "the keep-alive answer counts";
    EXPECT_EQ(engine->maxPacketSize(), 1024);
    engine->stop();
}

TEST_F(ConnectionDtlsEngineTest, ReceiverThatStopsTheEngineEndsTheRecord)
{
    FakeDevice device(io, logger);
    auto engine = connectedClient(device);
    // Stops the engine from inside its own data callback, so the engine must notice the new state
    // when the callback returns.
    link->onData = [&](std::span<const uint8_t>) { engine->stop(); };
    std::size_t before = channel->sent.size();
    device.send(Bytes{0x45, 1}, channel);
    device.send(Bytes{0x45, 2}, channel);
    ASSERT_TRUE(runUntil(io, [&] { return !link->data.empty(); }));
    runFor(io, 20ms);
    EXPECT_EQ(link->data.size(), 1u) << "nothing is handled after the stop";
    // stop sends nothing on the channel, not even a close notify.
    EXPECT_EQ(channel->sent.size(), before);
    EXPECT_EQ(link->count(DtlsEvent::CLOSED), 1);
}

TEST_F(ConnectionDtlsEngineTest, BadKeyMaterialIsReportedBySettersAndConnect)
{
    // Built directly, because make expects both setters to succeed.
    auto engine = std::make_shared<ConnectionDtlsCli>(io, timers, logger, link);
    EXPECT_EQ(engine->setCertificate("junk"), DtlsError::init_failed);
    EXPECT_EQ(engine->setPrivateKey("junk"), DtlsError::init_failed);
    EXPECT_FALSE(logger->matching("parse certificate").empty());
    EXPECT_FALSE(logger->matching("parse private key").empty());
    // The certificate's error is the one returned although the key is bad too. The engine stays in
    // STATE_CREATED, as a failed setup starts no handshake.
    EXPECT_EQ(engine->connect(), DtlsError::parse_public_key_failed) << "the text was kept and fails in setup";
    EXPECT_EQ(engine->getState(), ConnectionDtlsImpl::STATE_CREATED);
    EXPECT_EQ(engine->maxPacketSize(), 1024);
}

TEST_F(ConnectionDtlsEngineTest, AlpnMismatchFailsTheHandshakeAndSendsTheAlert)
{
    // This device knows only the protocol v4, while the engine uses v5, so no common protocol can
    // be agreed on.
    FakeDevice device(io, logger, 1, {"v4"});
    auto engine = make<ConnectionDtlsCli>();
    wire(device, engine);
    engine->connect();
    ASSERT_TRUE(runUntil(io, [&] { return engine->getState() == ConnectionDtlsImpl::STATE_CLOSED; }));
    EXPECT_EQ(link->events, std::vector<DtlsEvent>{DtlsEvent::CLOSED});
    EXPECT_FALSE(logger->matching("DTLS alert received: fatal no application protocol").empty());
    // The alert closes the engine but sets no error of its own, unlike a hello timeout, which
    // leaves CommonError::timeout.
    EXPECT_EQ(engine->getError(), ConnectionError::no_value);
}

} // namespace
} // namespace velto::connection
