/*
 * Runs a relay node on a thread of its own: it answers clients' CoAP requests over DTLS and passes
 * connection packets between registered clients and a device. Datagrams arrive on one UDP socket,
 * where the sender and the first byte decide between forwarding and the sender's DTLS session. A
 * registration stores the connection id in that session, and forwarding depends on it in both
 * directions. Sessions belong to the relay thread, so calls from a test are posted there; the
 * counters are shared under a mutex and handed out as copies.
 */
#include "test_relay.hpp"

#include <coap/velto_coap_codec.h>
#include <dtls_openssl/keep_alive.hpp>
#include <dtls_openssl/key_material.hpp>
#include <dtls_openssl/openssl_dtls.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace velto::testing {

namespace {

using boost::asio::ip::udp;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kCbor = 60;

// State of one client, found by its UDP endpoint. It starts with the handshake, then reads
// records, and may exchange connection packets once registered is set; until then connectionId
// holds nothing a client has sent.
struct Session {
    std::unique_ptr<OpenSSLDtls> dtls;
    bool handshakeDone = false;
    bool registered = false;
    std::array<uint8_t, 14> connectionId{};
    // Owned by the session, so erasing the session also cancels a notification that is still
    // waiting.
    std::unique_ptr<boost::asio::steady_timer> notifyTimer;
};

// The status is written in decimal, 205 for CoAP 2.05, and sendCoap turns it into the code byte.
// The Observe option is sent only when observe has a value.
struct CoapReply {
    uint16_t status = 205;
    std::optional<uint32_t> observe;
    Bytes payload; // CBOR when not empty
};

// Gives the map that channels read refusals from, such as {"Error": {"Code": 6, "Message": "token
// rejected"}}.
Bytes errorBody(int code, const std::string& message)
{
    return nlohmann::json::to_cbor(nlohmann::json{{"Error", {{"Code", code}, {"Message", message}}}});
}

} // namespace

class TestRelay::Impl {
public:
    explicit Impl(TestRelayConfig config)
        : config_(std::move(config)), socket_(io_, udp::endpoint(boost::asio::ip::make_address(config_.bindAddress), 0))
    {
        // Key, certificate, fingerprint and port are set before the thread starts and never change
        // afterwards, so their getters need no lock.
        key_ = createPrivateKey();
        certificate_ = createSelfSignedCertificate(key_).value_or("");
        auto fp = fingerprintFromCertificate(certificate_);
        fingerprint_ = fp ? util::toHex(*fp) : "";
        // The socket is bound to port 0, so the real port is known only after binding.
        port_ = socket_.local_endpoint().port();
        receive();
        // Started last, when all other members are ready and the first receive is waiting.
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Impl()
    {
        // The socket and the sessions are in use on the relay thread, so they are closed there and
        // not from the destructor's thread. Clearing the sessions cancels their timers.
        boost::asio::post(io_, [this] {
            boost::system::error_code ignored;
            socket_.close(ignored);
            sessions_.clear();
        });
        // Without the guard run() returns as soon as the remaining handlers are done. The join
        // then makes sure that none of them touches a member that is being destroyed.
        work_.reset();
        thread_.join();
    }

    uint16_t port() const { return port_; }
    std::string fingerprint() const { return fingerprint_; }

    TestRelayStats stats()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stats_;
    }

    void setSilent(bool silent)
    {
        // Returns only after the flag is set, so no datagram handled after this call sees the old
        // value.
        runOnRelay([this, silent] { silent_ = silent; });
    }

    void fromDevice(std::span<const uint8_t> packet)
    {
        // The caller's bytes may be gone when the posted step runs, since this method does not
        // wait for it.
        auto copy = std::make_shared<Bytes>(packet.begin(), packet.end());
        boost::asio::post(io_, [this, copy] { forwardToClient(*copy); });
    }

    void closeNotifyAll()
    {
        runOnRelay([this] {
            for (auto& [endpoint, session] : sessions_) {
                // A session still in its handshake is dropped without a close message.
                if (session.handshakeDone) {
                    session.dtls->closeNotify();
                    // The close message has to be taken out and sent before the sessions, which
                    // own the DTLS objects, are cleared.
                    flush(endpoint, session);
                }
            }
            sessions_.clear();
        });
    }

private:
    // Blocks until the step has run, which is why capturing locals by reference is fine here. It
    // must not be called on the relay thread, as that thread would then wait for itself.
    void runOnRelay(std::function<void()> step)
    {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }

    template <typename F>
    void record(F&& change)
    {
        // The lock is held while change runs, so change must not call stats() or record() again:
        // the mutex is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        change(stats_);
    }

    void receive()
    {
        // One receive at a time: buffer_ and sender_ are overwritten by the next, so it is started
        // only after the datagram has been handled.
        socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                                   [this](const boost::system::error_code& ec, std::size_t n) {
                                       // Once closed, every new receive would fail at once:
                                       // another error queued before the close must not re-arm.
                                       if (ec == boost::asio::error::operation_aborted || !socket_.is_open()) {
                                           return;
                                       }
                                       // Empty datagrams are dropped here because handleDatagram
                                       // reads the first byte without checking the size.
                                       if (!ec && !silent_ && n > 0) {
                                           handleDatagram(std::span<const uint8_t>(buffer_.data(), n));
                                       }
                                       receive();
                                   });
    }

    void send(const udp::endpoint& to, std::span<const uint8_t> data)
    {
        // The completion handler holds the copy, which keeps the bytes alive until the
        // asynchronous send is over.
        auto copy = std::make_shared<Bytes>(data.begin(), data.end());
        socket_.async_send_to(boost::asio::buffer(*copy), to, [copy](const boost::system::error_code&, std::size_t) {});
    }

    void flush(const udp::endpoint& to, Session& session)
    {
        for (const auto& packet : session.dtls->takeOutgoingPackets()) {
            // Each packet starts with kHeadroom bytes that do not belong on the wire.
            send(to, std::span<const uint8_t>(*packet).subspan(OpenSSLDtls::kHeadroom));
        }
    }

    void handleDatagram(std::span<const uint8_t> datagram)
    {
        const udp::endpoint from = sender_;
        // The address is checked before the first byte: packets from the device start with 0xF0
        // too and would otherwise be taken for a client's.
        if (config_.device && from == *config_.device) {
            forwardToClient(datagram);
            return;
        }
        // Connection packets go past the DTLS session; only the registration made through it
        // matters for them.
        if (datagram[0] == 0xF0) {
            forwardToDevice(from, datagram);
            return;
        }
        auto it = sessions_.find(from);
        if (it == sessions_.end()) {
            // 22 is the record type of a DTLS handshake. Anything else from an unknown sender,
            // such as late records of an erased session, must not open a new one.
            if (datagram[0] != 22) {
                return;
            }
            it = sessions_.emplace(from, newSession()).first;
            // newSession leaves dtls empty when the setup failed, and a session without it must
            // not stay in the map.
            if (!it->second.dtls) {
                sessions_.erase(it);
                return;
            }
        }
        Session& session = it->second;
        if (!session.handshakeDone) {
            OpenSSLDtlsResult result = session.dtls->handshake(datagram, std::chrono::steady_clock::now());
            if (result == OpenSSLDtlsResult::Ok) {
                // Counted before our last flight goes out: a client that
                // finishes on it may look at the count at once.
                session.handshakeDone = true;
                record([](TestRelayStats& s) { ++s.handshakes; });
            }
            // Sent before the erase below, which destroys the session and any packets still
            // waiting in it, including those of a failed handshake.
            flush(from, session);
            if (result != OpenSSLDtlsResult::Ok && result != OpenSSLDtlsResult::WantMore) {
                sessions_.erase(it);
            }
            return;
        }
        std::vector<Bytes> records;
        OpenSSLDtlsResult result = session.dtls->read(datagram, records);
        flush(from, session);
        // Handling a record never erases the session, so the reference stays valid throughout the
        // loop. Records that came together with the peer's close are still answered before the
        // session goes.
        for (const auto& r : records) {
            handleRecord(from, session, r);
        }
        if (result == OpenSSLDtlsResult::PeerClosed) {
            record([](TestRelayStats& s) { ++s.closeNotifies; });
            sessions_.erase(from);
        } else if (result == OpenSSLDtlsResult::Error) {
            sessions_.erase(from);
        }
    }

    Session newSession()
    {
        Session session;
        session.dtls = std::make_unique<OpenSSLDtls>(nullptr, "test_relay");
        OpenSSLDtlsOptions options;
        options.role = 1;
        options.certificate = certificate_;
        options.privateKey = key_;
        options.alpnProtocols = {"v5"};
        // setup returns something that tests true on failure; the empty pointer passes this on to
        // the caller.
        if (session.dtls->setup(options)) {
            session.dtls.reset();
        }
        return session;
    }

    void forwardToDevice(const udp::endpoint& from, std::span<const uint8_t> packet)
    {
        auto it = sessions_.find(from);
        // A client can send only under the connection id it registered, compared at bytes 1 to 14.
        // The minimum of 16 is the first byte, the id and one byte after it, and it is checked
        // before the comparison reads that far. Packets that fail are dropped without an answer.
        if (it == sessions_.end() || !it->second.registered || (!config_.device && !config_.deviceSend) ||
            packet.size() < 16 || std::memcmp(packet.data() + 1, it->second.connectionId.data(), 14) != 0) {
            return;
        }
        // The callback takes precedence over the device address. It runs on the relay thread, so
        // it must not call setSilent or closeNotifyAll, which wait for that thread.
        if (config_.deviceSend) {
            config_.deviceSend(packet);
        } else {
            send(*config_.device, packet);
        }
        record([](TestRelayStats& s) { ++s.toDevice; });
    }

    void forwardToClient(std::span<const uint8_t> packet)
    {
        // The size check comes first, since both the first byte and the id are read from the
        // packet.
        if (packet.size() < 16 || packet[0] != 0xF0) {
            return;
        }
        for (auto& [endpoint, session] : sessions_) {
            // The first registered session with this id gets the packet and the search ends, so
            // two clients with the same id would not both receive it.
            if (session.registered && std::memcmp(packet.data() + 1, session.connectionId.data(), 14) == 0) {
                send(endpoint, packet);
                record([](TestRelayStats& s) { ++s.toClient; });
                return;
            }
        }
    }

    void handleRecord(const udp::endpoint& from, Session& session, const Bytes& r)
    {
        if (r.empty()) {
            return;
        }
        // Keep-alive records are picked out before the CoAP test, so they never count as
        // otherRecords.
        if (KeepAlive::isRequest(r)) {
            record([](TestRelayStats& s) { ++s.keepAliveRequests; });
            if (config_.answerKeepAlive) {
                auto response = KeepAlive::makeResponse(r);
                session.dtls->write(*response);
                flush(from, session);
            }
            return;
        }
        // CoAP version 1 puts the bits 01 at the top of the first byte, so a record without 0x40
        // cannot be a CoAP message.
        if ((r[0] & 0x40) == 0) {
            record([](TestRelayStats& s) { ++s.otherRecords; });
            return;
        }
        velto_coap_message message{};
        // Request codes run from 1 to 31. Empty messages, such as a bare acknowledgment, and
        // responses get no answer.
        if (!velto_coap_decode_message(r.data(), r.size(), &message) || message.code == 0 || message.code >= 32) {
            return;
        }
        std::string path;
        velto_coap_option_iterator it{};
        velto_coap_option_iterator_init(&it, message.options, message.options + message.optionsLength);
        while (velto_coap_option_iterator_next(&it) != nullptr) {
            if (it.option == VELTO_COAP_OPTION_URI_PATH) {
                // Each path segment is an option of its own: "client" and "relay" become
                // "/client/relay".
                path += "/" + std::string(it.valueBegin, it.valueEnd);
            }
        }
        Bytes payload(message.payload, message.payload + message.payloadLength);
        // With exceptions turned off, broken CBOR gives a discarded value that is not an object,
        // and handleRegistration answers it with 400.
        nlohmann::json body = nlohmann::json::from_cbor(payload, true, false);

        CoapReply reply;
        if (path == "/client/relay" && message.code == 2) {
            reply = handleRegistration(session, payload, body);
        } else if (path == "/client/device-attached" && message.code == 1) {
            // Observe 0 starts an observation. Any other value, or no Observe option, is handled
            // as its end.
            bool registering = message.hasObserve && message.observe == 0;
            reply = handleAttach(from, session, payload, message, registering);
            // The deregistration has already been counted by handleAttach; only the reply is held
            // back.
            if (!registering && !config_.answerDeregistrations) {
                return;
            }
        } else {
            reply.status = 404;
        }
        sendCoap(from, session, message.type == VELTO_COAP_TYPE_CONFIRMABLE, message.messageId, message.token,
                 message.tokenLength, reply);
    }

    CoapReply handleRegistration(Session& session, const Bytes& payload, const nlohmann::json& body)
    {
        // Counted before any check, so refused registrations appear in the statistics as well.
        record([&](TestRelayStats& s) {
            ++s.registrations;
            s.registrationPayloads.push_back(payload);
            s.requestOrder.push_back("register");
        });
        CoapReply reply;
        // For a body that is not a map both iterators become end(), so the test below covers a
        // wrong body and a missing entry alike.
        auto token = body.is_object() ? body.find("RelayToken") : body.end();
        auto id = body.is_object() ? body.find("ConnectionId") : body.end();
        if (token == body.end() || !token->is_binary() || id == body.end() || !id->is_binary() ||
            id->get_binary().size() != 14) {
            reply.status = 400;
            reply.payload = errorBody(1, "malformed registration");
            return reply;
        }
        const auto& t = token->get_binary();
        // Checked before registrationStatus, so a wrong token gives 403 with code 6 whatever
        // status the config asks for.
        if (std::string(t.begin(), t.end()) != config_.relayToken) {
            reply.status = 403;
            reply.payload = errorBody(6, "token rejected");
            return reply;
        }
        if (config_.registrationStatus != 201) {
            reply.status = static_cast<uint16_t>(config_.registrationStatus);
            reply.payload = errorBody(config_.registrationErrorCode, "registration refused");
            return reply;
        }
        // Exactly 14 bytes are certain here, because other sizes were refused above. Registering
        // again in the same session replaces the id.
        std::memcpy(session.connectionId.data(), id->get_binary().data(), 14);
        session.registered = true;
        reply.status = 201;
        if (config_.registrationReply) {
            reply.payload = nlohmann::json::to_cbor(*config_.registrationReply);
        }
        return reply;
    }

    CoapReply handleAttach(const udp::endpoint& from, Session& session, const Bytes& payload,
                           const velto_coap_message& message, bool registering)
    {
        record([&](TestRelayStats& s) {
            if (registering) {
                ++s.attachRequests;
                s.attachPayloads.push_back(payload);
                s.requestOrder.push_back("attach");
            } else {
                ++s.attachDeregistrations;
            }
        });
        CoapReply reply;
        // A configured refusal applies to deregistrations too and starts no notifications.
        if (config_.attachStatus != 205) {
            reply.status = static_cast<uint16_t>(config_.attachStatus);
            reply.payload = errorBody(config_.attachErrorCode, "attach refused");
            return reply;
        }
        const auto& answers = config_.attachAnswers;
        // These replies carry no Observe option and start no timer. Without configured answers the
        // device counts as attached; otherwise the last entry is the final state.
        if (!registering || answers.empty()) {
            reply.payload = nlohmann::json::to_cbor(answers.empty() ? nlohmann::json{{"Attached", true}}
                                                                    : answers.back());
            return reply;
        }
        // The reply has number 1 and the notification for entry i has i + 1, so four answers are
        // sent with the rising numbers 1, 2, 3 and 4.
        reply.observe = 1;
        reply.payload = nlohmann::json::to_cbor(answers.front());
        // Notifications are sent after the request has gone, and the client matches them by this
        // token, so it is kept as a copy.
        Bytes token(message.token, message.token + message.tokenLength);
        scheduleNotification(from, session, token, 1);
        return reply;
    }

    void scheduleNotification(const udp::endpoint& to, Session& session, Bytes token, std::size_t index)
    {
        // Ends the chain after the last answer; with a single answer it ends before any timer is
        // made.
        if (index >= config_.attachAnswers.size()) {
            return;
        }
        // Replacing the timer cancels one still waiting in this session, so a second observation
        // does not run beside the first.
        session.notifyTimer = std::make_unique<boost::asio::steady_timer>(io_, config_.notificationSpacing);
        session.notifyTimer->async_wait([this, to, token, index](const boost::system::error_code& ec) {
            // The session may have been erased in the meantime, so it is looked up again by
            // endpoint instead of keeping a reference to it.
            auto it = sessions_.find(to);
            if (ec || it == sessions_.end()) {
                return;
            }
            CoapReply reply;
            reply.observe = static_cast<uint32_t>(index + 1);
            reply.payload = nlohmann::json::to_cbor(config_.attachAnswers[index]);
            // A notification answers no request, so it goes out as non-confirmable and the 0
            // passed as message id is not used.
            sendCoap(to, it->second, false, 0, token.data(), static_cast<uint8_t>(token.size()), reply);
            scheduleNotification(to, it->second, token, index + 1);
        });
    }

    void sendCoap(const udp::endpoint& to, Session& session, bool acknowledge, uint16_t messageId,
                  const uint8_t* token, uint8_t tokenLength, const CoapReply& reply)
    {
        velto_coap_header header{};
        header.type = acknowledge ? VELTO_COAP_TYPE_ACKNOWLEDGMENT : VELTO_COAP_TYPE_NON_CONFIRMABLE;
        header.code = velto_coap_code_from_decimal(reply.status);
        // An acknowledgment has to repeat the id of its request. Other messages take the next
        // number of the relay's own counter, starting with 0x4001.
        header.messageId = acknowledge ? messageId : ++nextMessageId_;
        std::memcpy(header.token, token, tokenLength);
        header.tokenLength = tokenLength;
        std::array<uint8_t, 1400> out{};
        uint8_t* end = out.data() + out.size();
        uint8_t* p = velto_coap_encode_header(&header, out.data(), end);
        uint16_t last = 0;
        if (reply.observe) {
            p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_OBSERVE - last, *reply.observe, p, end);
            last = VELTO_COAP_OPTION_OBSERVE;
        }
        if (!reply.payload.empty()) {
            // CoAP writes an option as the distance from the one before it, so Observe, the lower
            // number, has to come first. Content-Format is then reduced by last, which is 0 when
            // there was no Observe.
            p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_CONTENT_FORMAT - last, kCbor, p, end);
            p = velto_coap_encode_payload(reply.payload.data(), reply.payload.size(), p, end);
        }
        // A null pointer means that the message could not be encoded; it is dropped and the client
        // gets no reply.
        if (p == nullptr) {
            return;
        }
        session.dtls->write(std::span<const uint8_t>(out.data(), static_cast<std::size_t>(p - out.data())));
        flush(to, session);
    }

    // Declared before socket_, whose initializer reads the bind address from it after the
    // constructor's argument has been moved away.
    TestRelayConfig config_;
    // Has to come before the socket, the work guard and the sessions with their timers, so that it
    // is destroyed after them.
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    udp::socket socket_;
    std::array<uint8_t, 1500> buffer_{};
    udp::endpoint sender_;
    std::map<udp::endpoint, Session> sessions_;
    std::string key_;
    std::string certificate_;
    std::string fingerprint_;
    uint16_t port_ = 0;
    // Read and written only on the relay thread, so it needs no lock.
    bool silent_ = false;
    uint16_t nextMessageId_ = 0x4000;
    std::mutex mutex_;
    TestRelayStats stats_;
    std::thread thread_;
};

TestRelay::TestRelay(TestRelayConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
TestRelay::~TestRelay() = default;

uint16_t TestRelay::port() const
{
    return impl_->port();
}

std::string TestRelay::fingerprint() const
{
    return impl_->fingerprint();
}

TestRelayStats TestRelay::stats()
{
    return impl_->stats();
}

bool TestRelay::waitFor(const std::function<bool(const TestRelayStats&)>& condition, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is checked at least once even with a limit
    // of 0. It gets a copy of the counters and runs without the lock, on the calling thread, which
    // does not run the test's own I/O context while it waits.
    while (!condition(stats())) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TestRelay::setSilent(bool silent)
{
    impl_->setSilent(silent);
}

void TestRelay::closeNotifyAll()
{
    impl_->closeNotifyAll();
}

void TestRelay::fromDevice(std::span<const uint8_t> packet)
{
    // Returns before the packet is forwarded; wait for toClient to see that it has been sent on.
    impl_->fromDevice(packet);
}

} // namespace velto::testing
