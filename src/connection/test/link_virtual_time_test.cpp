// A client DTLS link and a server-role link engine, both over our OpenSSL
// engine, joined by an in-memory channel pair and run in virtual time: the
// test moves the clock from one armed deadline to the next, so handshakes,
// retransmissions and a CoAP exchange happen without any wall-clock wait.

#include "link_fakes.hpp"
#include "virtual_link_timers.hpp"

#include <coap/velto_coap_client.h>
#include <coap/velto_coap_codec.h>
#include <connection/connection_dtls.hpp>
#include <connection/connection_dtls_srv.hpp>
#include <util/common_error.hpp>
#include <util/test/capture_logger.hpp>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace velto::connection {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeConnection;
using DtlsEvent = DtlsChannelDispatcher::DtlsEvent;

// Content types and handshake message types of DTLS. In a connection packet the content type is at
// byte 16, after the header, and the message type at byte 29, after the 13-byte record header as
// well.
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kCertificate = 11;

// Passed to the loss rule, because one rule serves both channels and has to tell them apart.
enum class Direction { ToServer, ToClient };

// One end of the in-memory pair: each datagram reaches the other end on the
// next turn of the I/O context, unless the loss rule drops it.
class PairChannel : public Channel, public std::enable_shared_from_this<PairChannel> {
public:
    using Receiver = std::function<void(const Bytes&, const std::shared_ptr<Channel>&)>;
    using Loss = std::function<bool(Direction, const Bytes&)>;

    PairChannel(boost::asio::io_context& io, Direction direction, uint8_t id) : io_(io), direction_(direction)
    {
        setChannelId(id);
    }
    void asyncSend(std::span<const uint8_t> data, SendHandler handler) override
    {
        Bytes packet(data.begin(), data.end());
        // Recorded before the loss rule is asked, so counts over this list include dropped
        // datagrams. The rule is asked once per datagram, which lets it keep a count of its own.
        sent.push_back(packet);
        if (!(loss && loss(direction_, packet))) {
            // The receiver gets the other end's channel, so each side sees a packet arrive on its
            // own channel. If that channel is gone by then, the datagram is dropped.
            boost::asio::post(io_, [receiver = receiver, peer = peer, packet]() {
                if (auto p = peer.lock()) {
                    receiver(packet, p);
                }
            });
        }
        // The sender is told of success even for a lost datagram, as with UDP. Posting keeps the
        // handler from running inside the send.
        boost::asio::post(io_, [handler = std::move(handler)]() { handler({}); });
    }
    int getType() override { return DIRECT; }
    std::string getName() override { return "pair"; }

    // Where this end's datagrams go, and the channel they arrive on.
    Receiver receiver;
    // The two channels point at each other, so owning pointers would keep both alive for good.
    std::weak_ptr<PairChannel> peer;
    // Returns true to drop a datagram. Left empty, everything is delivered.
    Loss loss;
    std::vector<Bytes> sent;

private:
    boost::asio::io_context& io_;
    Direction direction_;
};

// The device end: a server-role link engine behind a minimal link of its own,
// which echoes the header it received and answers CoAP GET /hello.
class DeviceEnd : public DtlsChannelDispatcher, public std::enable_shared_from_this<DeviceEnd> {
public:
    void start(boost::asio::io_context& io, const std::shared_ptr<LinkTimers>& timers,
               const std::shared_ptr<log::Logger>& logger, std::shared_ptr<Channel> channel)
    {
        // This is a separate step and not a constructor because shared_from_this works only once a
        // shared_ptr owns the object.
        channel_ = std::move(channel);
        engine = std::make_shared<ConnectionDtlsSrv>(io, timers, logger, shared_from_this());
        engine->setCertificate(testing::deviceKeys().certificate);
        engine->setPrivateKey(testing::deviceKeys().key);
        engine->setHelloTimeout(60000);
        EXPECT_EQ(engine->connect(), CommonError::ok);
    }
    void receive(const Bytes& packet)
    {
        if (packet.size() < 16) {
            return;
        }
        // The header is kept for the answers, which must carry the link's connection id and
        // channel id. The engine sees just the record behind it.
        std::copy(packet.begin(), packet.begin() + 16, header_.begin());
        engine->handlePacket(channel_, std::span<const uint8_t>(packet).subspan(16));
    }

    void asyncSendData(Buffer packet, Completion completion) override
    {
        asyncSendDataOnChannel(channel_, std::move(packet), std::move(completion));
    }
    void asyncSendDataOnChannel(const std::shared_ptr<Channel>& on, Buffer packet, Completion completion) override
    {
        // The first 16 bytes of the engine's packet are room for the header and are overwritten
        // here, so the engine must not put record bytes there.
        std::copy(header_.begin(), header_.end(), packet->begin());
        // Capturing the packet keeps its buffer alive until the channel reports completion.
        on->asyncSend(*packet, [packet, completion](const boost::system::error_code& ec) {
            if (completion) {
                completion(ec);
            }
        });
    }
    void onDtlsData(std::span<const uint8_t> data) override
    {
        velto_coap_message m{};
        if (!velto_coap_decode_message(data.data(), data.size(), &m) || m.type != VELTO_COAP_TYPE_CONFIRMABLE) {
            return;
        }
        // Counts confirmable messages that could be decoded, whatever they ask for, so a repeated
        // request that arrives counts again.
        requests++;
        velto_coap_header h{};
        // The response travels in the acknowledgement itself. The message id ties it to the
        // request's transmission and the token to the request, so both are copied. GET /hello
        // gives 2.05, anything else 4.04.
        h.type = VELTO_COAP_TYPE_ACKNOWLEDGMENT;
        h.code = velto_coap_code_from_decimal(isGetHello(m) ? 205 : 404);
        h.messageId = m.messageId;
        h.tokenLength = m.tokenLength;
        std::copy(m.token, m.token + m.tokenLength, h.token);
        // Room enough: a 4-byte CoAP header, at most 8 token bytes, the payload marker and 5 bytes
        // of text make 18.
        uint8_t answer[64];
        const std::string payload = "world";
        uint8_t* end = velto_coap_encode_header(&h, answer, answer + sizeof(answer));
        end = velto_coap_encode_payload(payload.data(), payload.size(), end, answer + sizeof(answer));
        ASSERT_NE(end, nullptr);
        engine->asyncSend(channel_, std::span<const uint8_t>(answer, end), [](const boost::system::error_code&) {});
    }
    void onDtlsEvent(DtlsEvent event) override { events.push_back(event); }

    std::shared_ptr<ConnectionDtlsImpl> engine;
    std::vector<DtlsEvent> events;
    int requests = 0;

private:
    static bool isGetHello(const velto_coap_message& m)
    {
        // Code 1 is GET. The first Uri-Path option found is compared, and a request without one is
        // not a match.
        velto_coap_option_iterator it;
        velto_coap_option_iterator_init(&it, m.options, m.options + m.optionsLength);
        if (m.code != 1 || velto_coap_option_iterator_find(VELTO_COAP_OPTION_URI_PATH, &it) == nullptr) {
            return false;
        }
        // Option values have no terminating zero, so the string is built from the start and the
        // length.
        return std::string(reinterpret_cast<const char*>(it.valueBegin), it.valueEnd - it.valueBegin) == "hello";
    }

    std::shared_ptr<Channel> channel_;
    std::array<uint8_t, 16> header_{};
};

// The client's CoAP engine over the link, driven by its owner's loop with the
// virtual time passed into every call.
class CoapOverLink {
public:
    // The timer is made from the member and not from the parameter, which has been moved from by
    // then. This relies on timers_ being declared before timer_.
    CoapOverLink(boost::asio::io_context& io, std::shared_ptr<LinkTimers> timers, std::shared_ptr<ConnectionDtls> link)
        : io_(io), timers_(std::move(timers)), link_(std::move(link)), timer_(timers_->makeTimer())
    {
        // The engine keeps this object's address for its notifications, so the object must stay
        // where it was built.
        EXPECT_EQ(velto_coap_client_init(&client_, velto_common_default_allocator(), &CoapOverLink::notify, this),
                  VELTO_COAP_ERROR_OK);
    }
    ~CoapOverLink()
    {
        // The timer goes first, as its callback uses the client. The request is freed while its
        // client still exists.
        timer_->cancel();
        if (request_) {
            velto_coap_client_request_free(request_);
        }
        velto_coap_client_deinit(&client_);
    }

    void get(const char* segment)
    {
        // The path is passed as an array of one segment, so the pointer lives in a member and
        // stays valid after this call. Use one request per object: the destructor frees just the
        // last one stored.
        segment_ = segment;
        request_ = velto_coap_client_request_new(&client_, 1, 1, &segment_, &CoapOverLink::completed, this, nullptr);
        ASSERT_NE(request_, nullptr);
        velto_coap_client_request_execute(request_);
        pump();
    }
    void handlePacket(std::span<const uint8_t> data)
    {
        velto_coap_client_handle_packet(&client_, now(), data.data(), data.size(), nullptr);
        // The packet may have left a callback to run or a message to send, so the engine is asked
        // for its next step right away.
        pump();
    }

    bool done = false;
    uint16_t code = 0;
    std::string payload;

private:
    uint32_t now() const
    {
        // The engine counts milliseconds in 32 bits, so the value wraps after about 49.7 days of
        // virtual time.
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(timers_->now().time_since_epoch()).count());
    }
    void pump()
    {
        // Carries out one engine event per round until the engine wants to wait or has nothing
        // left to do. The bound ends the loop if the engine keeps reporting work, in which case no
        // timer is armed here.
        for (int guard = 0; guard < 100; guard++) {
            int event = velto_coap_client_get_next_event(&client_, now());
            if (event == VELTO_COAP_CLIENT_EVENT_CALLBACK) {
                velto_coap_client_handle_callback(&client_);
            } else if (event == VELTO_COAP_CLIENT_EVENT_SEND) {
                uint8_t buffer[1024];
                void* connection = nullptr;
                uint8_t* end = velto_coap_client_create_packet(&client_, now(), buffer, buffer + sizeof(buffer),
                                                               &connection);
                if (end != nullptr) {
                    link_->asyncSend(std::span<const uint8_t>(buffer, end), [](const boost::system::error_code&) {});
                }
            } else if (event == VELTO_COAP_CLIENT_EVENT_WAIT) {
                // The timeout is a point on the same 32-bit clock, and unsigned subtraction gives
                // the time left even across a wrap. With a timeout at 7000 and now at 5000, the
                // wait is 2000 ms.
                uint32_t wait = velto_coap_client_get_next_timeout(&client_, now()) - now();
                timer_->arm(timers_->now() + std::chrono::milliseconds(wait), [this]() {
                    velto_coap_client_handle_timeout(&client_, now());
                    pump();
                });
                return;
            } else {
                // The engine waits for nothing now, so a timer armed in an earlier round must not
                // fire.
                timer_->cancel();
                return;
            }
        }
    }
    static void notify(void* self)
    {
        auto* coap = static_cast<CoapOverLink*>(self);
        // Posted, because the engine may notify from inside one of its own calls, and pumping
        // there would enter it again. The closure holds a plain pointer, so the context must be
        // drained before this object goes; the tests end with settle for that.
        boost::asio::post(coap->io_, [coap]() { coap->pump(); });
    }
    static void completed(velto_coap_client_request* request, void* self)
    {
        auto* coap = static_cast<CoapOverLink*>(self);
        auto* response = velto_coap_client_request_get_response(request);
        coap->code = velto_coap_client_response_get_code(response);
        const uint8_t* data = nullptr;
        size_t length = 0;
        // Without a payload the string stays empty, while the code and the done flag are still
        // set.
        if (velto_coap_client_response_get_payload(response, &data, &length)) {
            coap->payload.assign(reinterpret_cast<const char*>(data), length);
        }
        coap->done = true;
    }

    boost::asio::io_context& io_;
    std::shared_ptr<LinkTimers> timers_;
    std::shared_ptr<ConnectionDtls> link_;
    std::unique_ptr<LinkTimers::Timer> timer_;
    velto_coap_client client_{};
    velto_coap_client_request* request_ = nullptr;
    const char* segment_ = nullptr;
};

// A client link and a device end on one in-memory pair, both on the
// fixture's virtual clock.
struct Ends {
    Ends(boost::asio::io_context& io, const std::shared_ptr<testing::VirtualLinkTimers>& timers,
         const std::shared_ptr<log::Logger>& logger)
        : link(std::make_shared<ConnectionDtls>(io, logger, testing::testConnectionId(), connection, timers)),
          toServer(std::make_shared<PairChannel>(io, Direction::ToServer, 3)),
          toClient(std::make_shared<PairChannel>(io, Direction::ToClient, 3)),
          coap(io, timers, link)
    {
        link->setCertificate(testing::clientKeys().certificate);
        link->setPrivateKey(testing::clientKeys().key);
        link->setKeepAliveSettings(KeepAliveSettings{30000, 2000, 15});
        // Ten seconds leave room for the slowest handshake that must succeed here, which takes 3 s
        // after two lost ClientHellos.
        link->setDtlsHelloTimeout(10000);
        link->addChannel(toServer);

        toServer->peer = toClient;
        toClient->peer = toServer;
        // The receivers hold weak pointers, so the channels do not keep the ends alive and a late
        // datagram for a destroyed end is dropped.
        std::weak_ptr<DeviceEnd> weakDevice = device;
        toServer->receiver = [weakDevice](const Bytes& packet, const std::shared_ptr<Channel>&) {
            if (auto d = weakDevice.lock()) {
                d->receive(packet);
            }
        };
        std::weak_ptr<ConnectionDtls> weakLink = link;
        toClient->receiver = [weakLink](const Bytes& packet, const std::shared_ptr<Channel>& on) {
            if (auto l = weakLink.lock()) {
                l->handlePacket(on, packet);
            }
        };
        // The device end is started here, before the test connects the link, so it is ready when
        // the first ClientHello arrives.
        device->start(io, timers, logger, toClient);
        // Captures this object's address, so an Ends must not be copied or moved.
        connection->onData = [this](std::span<const uint8_t> data) { coap.handlePacket(data); };
    }
    ~Ends()
    {
        // Cleared before the engines stop, so data handed up during the stop does not reach the
        // CoAP client.
        connection->onData = nullptr;
        link->stop();
        device->engine->stop();
    }
    void lose(const PairChannel::Loss& loss)
    {
        // Each channel gets its own copy of the rule, so a rule that counts must hold its counter
        // by reference for both to share it.
        toServer->loss = loss;
        toClient->loss = loss;
    }
    // Exactly one event is wanted: a second CONNECTED would make this false.
    bool connected() const { return connection->count(ConnectionEvent::CONNECTED) == 1; }

    // The order of these members matters. The connection is built before the link that takes it,
    // and the CoAP client is built last from the link and so destroyed first.
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::shared_ptr<ConnectionDtls> link;
    std::shared_ptr<PairChannel> toServer;
    std::shared_ptr<PairChannel> toClient;
    std::shared_ptr<DeviceEnd> device = std::make_shared<DeviceEnd>();
    CoapOverLink coap;
};

class LinkVirtualTimeTest : public ::testing::Test {
protected:
    // Runs what is ready, then the next timer due by `limit`, until `done`;
    // bounded in steps as well.
    bool run(const std::function<bool()>& done, LinkTimers::TimePoint limit)
    {
        // Ready handlers come first, and a timer is run only when a poll found none. The clock
        // therefore does not jump ahead while a datagram is still queued.
        for (int step = 0; step < 100000 && !done(); step++) {
            // A poll that runs out of work leaves the context stopped, and the next one would then
            // do nothing.
            io.restart();
            if (io.poll() > 0) {
                continue;
            }
            if (!timers->runNext(limit)) {
                break;
            }
        }
        // False means the limit or the step bound was reached first. Tests pass a condition that
        // is always false to let time pass up to the limit.
        return done();
    }
    // Runs queued handlers and timers already due at the current time. Called before an Ends goes
    // out of scope, so no queued handler outlives it.
    void settle() { run([] { return false; }, timers->now()); }
    std::chrono::milliseconds since(LinkTimers::TimePoint t) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(timers->now() - t);
    }
    static int count(const std::vector<Bytes>& packets, uint8_t handshakeType)
    {
        int n = 0;
        for (const auto& p : packets) {
            // Looks at the first record of a datagram; a message packed behind another one is not
            // counted. Datagrams of up to 29 bytes are too short to hold byte 29.
            n += p.size() > 29 && p[16] == kHandshake && p[29] == handshakeType;
        }
        return n;
    }

    boost::asio::io_context io;
    std::shared_ptr<velto::testing::CaptureLogger> logger = std::make_shared<velto::testing::CaptureLogger>();
    std::shared_ptr<testing::VirtualLinkTimers> timers = std::make_shared<testing::VirtualLinkTimers>();
};

TEST_F(LinkVirtualTimeTest, HandshakeAndCoapExchangeNeedNoTime)
{
    Ends e(io, timers, logger);
    const auto start = timers->now();
    ASSERT_EQ(e.link->connect(), CommonError::ok);
    // The hour is virtual and just a bound: a handshake that hangs fails here without an hour of
    // waiting.
    ASSERT_TRUE(run([&] { return e.connected(); }, start + 1h));
    EXPECT_EQ(since(start), 0ms) << "nothing was lost, so no timer had to fire";
    EXPECT_EQ(e.device->events, std::vector<DtlsEvent>{DtlsEvent::CONNECTED});
    // The keys are checked crosswise, each end against the other's, which shows that both
    // certificates were exchanged.
    EXPECT_EQ(e.link->getDeviceFingerprint(), testing::deviceKeys().fingerprint());
    EXPECT_EQ(e.device->engine->getDeviceFingerprint(), testing::clientKeys().fingerprint());
    EXPECT_EQ(e.device->engine->getAlpnProtocol(), "v5");

    e.coap.get("hello");
    ASSERT_TRUE(run([&] { return e.coap.done; }, start + 1h));
    EXPECT_EQ(e.coap.code, 205);
    EXPECT_EQ(e.coap.payload, "world");
    EXPECT_EQ(since(start), 0ms);

    // The keep-alive ticks in virtual time too: with a 30 s interval and a
    // 2 s tick, the first request follows the 16th quiet tick, 34 s after the
    // last two-way traffic (counted at the first tick).
    ASSERT_FALSE(run([] { return false; }, start + 33s));
    // Ticks come every 2 s and the first, at 2 s, still counts the traffic. The 15th quiet tick
    // falls at 2 + 15 * 2 = 32 s, so nothing may have been sent at 33 s; the 16th falls at 34 s.
    EXPECT_TRUE(logger->matching("sending KA:").empty());
    ASSERT_FALSE(run([] { return false; }, start + 34s));
    EXPECT_EQ(logger->matching("sending KA: 0").size(), 1u);
    ASSERT_FALSE(run([] { return false; }, start + 120s));
    EXPECT_EQ(e.connection->count(ConnectionEvent::CLOSED), 0) << "the device end answers every request";
    settle();
}

TEST_F(LinkVirtualTimeTest, LostRecordsComeBackWhenTheRetransmissionTimersFire)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        // Given the time since the connect and a count the rule keeps.
        std::function<bool(Direction, const Bytes&, milliseconds, int&)> drop;
        // DTLS retransmits after 1 s and doubles the wait each time, so one loss costs 1000 ms and
        // two in a row cost 1000 + 2000 = 3000 ms.
        milliseconds connectedAfter;
        // ClientHellos the client sent, lost ones included. Losing the device's first flight gives
        // 2, since the client hears nothing and repeats its hello. Losing the Certificate gives 1,
        // since the flight repeated then is a later one.
        int clientHellos;
    } cases[] = {
        {"the ClientHello",
         [](Direction d, const Bytes& p, milliseconds, int& n) {
             // The count is last in the chain, so it grows only for a ClientHello. The first sees
             // 0 and is dropped, the second sees 1 and passes.
             return d == Direction::ToServer && p[29] == kClientHello && n++ < 1;
         },
         1000ms, 2},
        {"the ClientHello twice",
         [](Direction d, const Bytes& p, milliseconds, int& n) {
             // Drops the hellos sent at 0 ms and 1000 ms; the third, at 3000 ms, gets through.
             return d == Direction::ToServer && p[29] == kClientHello && n++ < 2;
         },
         3000ms, 3},
        // Every datagram of it, however OpenSSL packs its records.
        {"the device's first flight",
         [](Direction d, const Bytes&, milliseconds t, int&) { return d == Direction::ToClient && t == 0ms; },
         1000ms, 2},
        {"the client's Certificate",
         [](Direction d, const Bytes& p, milliseconds, int& n) {
             return d == Direction::ToServer && p[16] == kHandshake && p[29] == kCertificate && n++ < 1;
         },
         1000ms, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logger->clear();
        // Each case gets fresh ends, but the fixture's clock runs on, so the start time is taken
        // anew as well.
        Ends e(io, timers, logger);
        int state = 0;
        const auto start = timers->now();
        // Set before the connect so that it covers the first flight. The size test comes first
        // because the rules read byte 29 without checking.
        e.lose([&](Direction d, const Bytes& p) { return p.size() > 29 && c.drop(d, p, since(start), state); });
        ASSERT_EQ(e.link->connect(), CommonError::ok);
        // The two ends do not finish the handshake at the same moment, so both are waited for
        // before the time is compared.
        ASSERT_TRUE(run([&] { return e.connected() && e.device->events.size() == 1; }, start + 1h));
        EXPECT_EQ(since(start), c.connectedAfter);
        EXPECT_EQ(count(e.toServer->sent, kClientHello), c.clientHellos);
        EXPECT_EQ(e.device->events, std::vector<DtlsEvent>{DtlsEvent::CONNECTED});
        EXPECT_FALSE(logger->matching("Timeout").empty()) << "a retransmission timer fired";

        // The loss rule is still installed but used up: its count is spent or its moment has
        // passed. The exchange shows that the link carries data after the recovery.
        e.coap.get("hello");
        ASSERT_TRUE(run([&] { return e.coap.done; }, start + 1h));
        EXPECT_EQ(e.coap.code, 205);
        settle();
    }
}

TEST_F(LinkVirtualTimeTest, LostCoapRequestIsSentAgainByTheCoapEngine)
{
    Ends e(io, timers, logger);
    ASSERT_EQ(e.link->connect(), CommonError::ok);
    ASSERT_TRUE(run([&] { return e.connected(); }, timers->now() + 1h));
    int lost = 0;
    // Installed after the handshake, so it hits the first application data record from the client,
    // which carries the request. DTLS does not retransmit application data, so recovery is up to
    // the CoAP engine.
    e.lose([&lost](Direction d, const Bytes& p) {
        return d == Direction::ToServer && p.size() > 16 && p[16] == kApplicationData && lost++ < 1;
    });
    const auto start = timers->now();
    e.coap.get("hello");
    ASSERT_TRUE(run([&] { return e.coap.done; }, start + 1h));
    EXPECT_EQ(e.coap.code, 205);
    // The first copy was dropped on the way, so the device sees just the second.
    EXPECT_EQ(e.device->requests, 1);
    EXPECT_EQ(since(start), 2000ms) << "the CoAP acknowledgement timeout, in virtual time";
    settle();
}

TEST_F(LinkVirtualTimeTest, UnansweredHelloEndsAtTheHelloTimeout)
{
    Ends e(io, timers, logger);
    // Replaces the 10 s set by Ends and has to come before the connect.
    e.link->setDtlsHelloTimeout(2000);
    e.lose([](Direction, const Bytes&) { return true; });
    const auto start = timers->now();
    ASSERT_EQ(e.link->connect(), CommonError::ok);
    ASSERT_TRUE(run([&] { return e.connection->count(ConnectionEvent::CLOSED) == 1; }, start + 1h));
    EXPECT_EQ(since(start), 2000ms);
    EXPECT_EQ(e.link->getError(), CommonError::timeout);
    // The next retransmission would be due at 1000 + 2000 = 3000 ms, after the link has given up
    // at 2000 ms. Both hellos were dropped but are still in the sent list.
    EXPECT_EQ(count(e.toServer->sent, kClientHello), 2) << "the first flight and its retransmission after 1 s";
    settle();
}

} // namespace
} // namespace velto::connection
