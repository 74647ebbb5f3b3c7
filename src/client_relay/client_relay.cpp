/*
 * Takes a relay channel from DTLS handshake to packet traffic. After the handshake the peer's
 * fingerprint is judged, the device's attachment is optionally awaited, and the connection is
 * registered over CoAP; only then does the receive loop start handing packets to the dispatcher.
 * Each step starts from the completion of the one before, so the caller's completion gets either
 * the first failure or the finished registration. All steps share one DTLS client, and stop()
 * needs the stored attach request to end a wait in progress.
 */
#include "client_relay.hpp"

#include "relay_error.hpp"
#include "relay_messages.hpp"

#include <client_openssl/dtls_client_openssl.hpp>
#include <coap_cpp/coap_request.hpp>
#include <util/common_error.hpp>

#include <fmt/format.h>

#include <array>

namespace velto {

namespace {

constexpr const char* kModule = "client_relay";
// CoAP method codes: 0.02 is POST and 0.01 is GET.
constexpr int kCoapPost = 2;
constexpr int kCoapGet = 1;

// Used for the log line of a refused relay: two entries give {"aa11", "bb22"}, an empty set gives
// {}.
std::string fingerprintSetText(const std::set<std::string>& set)
{
    std::string text = "{";
    for (const auto& fingerprint : set) {
        // A length above 1 means that an entry already follows the brace, so a separator is due.
        if (text.size() > 1) {
            text += ", ";
        }
        text += "\"" + fingerprint + "\"";
    }
    return text + "}";
}

} // namespace

// The tracker and the DTLS client are given logger_, because the logger parameter has been moved
// from by then; logger_ must therefore stay declared before both. The dispatcher is a plain
// pointer that is not owned here and may be null.
ClientRelay::ClientRelay(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                         ClientRelayOptions options, context::PacketDispatcher* dispatcher)
    : io_(io),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::ClientRelay"),
      options_(std::move(options)),
      dtls_(DtlsClientOpenSSLImpl::create(io, logger_)),
      dispatcher_(dispatcher)
{
}

ClientRelay::~ClientRelay() = default;

// The object must already be held by a shared_ptr, since the handler takes shared_from_this().
// That strong reference keeps the channel alive until the handshake has ended.
void ClientRelay::asyncConnect(Completion completion)
{
    DtlsClientOptions dtlsOptions;
    dtlsOptions.host = options_.host;
    dtlsOptions.privateKey = options_.privateKey;
    dtlsOptions.certificate = options_.certificate;
    dtlsOptions.port = options_.port;
    dtlsOptions.alpnProtocols = {"v5"};
    // Settings from the options go in before the handshake. When they are present,
    // applyRegistrationKeepAlive leaves them in place later.
    if (options_.keepAlive) {
        dtls_.setKeepAliveSettings(*options_.keepAlive);
    }
    // The handshake's completion runs inside the step that finished the
    // handshake, so the relay node is judged before anything else is read
    // or sent on the connection.
    dtls_.asyncConnect(dtlsOptions, [self = shared_from_this(),
                                     completion = std::move(completion)](const boost::system::error_code& ec) {
        if (ec) {
            VELTO_LOG_TRACE(self->logger_, kModule, "Connection to {} failed {}", self->options_.host, ec.message());
            completion(ec);
            return;
        }
        self->checkRelay(completion);
    });
}

// Compares the peer's fingerprint as hex text with the set from the options. The match is exact,
// so the set has to use the same letter case as util::toHex. An empty set refuses every node.
void ClientRelay::checkRelay(const Completion& completion)
{
    auto fingerprint = dtls_.getPeerFingerprint();
    std::string text = fingerprint ? util::toHex(*fingerprint) : std::string();
    // A node without a fingerprint is never one of those named, not even
    // when the set holds an empty text.
    if (text.empty() || options_.relayFingerprints.count(text) == 0) {
        VELTO_LOG_ERROR(logger_, kModule,
                        "The fingerprint of the server ({}) is not in the set of required fingerprints ({})", text,
                        fingerprintSetText(options_.relayFingerprints));
        // Nothing more goes to a node we do not know.
        dtls_.stop();
        completion(RelayError::wrong_relay_fingerprint);
        return;
    }
    // Without the option, registration is tried at once, and a missing device comes back as error
    // code 2 of the registration. With it, registration is held back until the attach wait reports
    // success.
    if (!options_.ignoreDeviceNotAttached) {
        coapRegister(completion);
        return;
    }
    std::weak_ptr<ClientRelay> weak = weak_from_this();
    waitForDeviceAttach([weak, completion](const boost::system::error_code& ec) {
        // The wait reports success as RelayError::ok, whose value is 0, so it falls through to the
        // registration.
        if (ec) {
            completion(ec);
            return;
        }
        // The wait's handler holds the channel only weakly, so the channel may be gone by now; the
        // caller then still gets an answer, CommonError::stopped.
        auto self = weak.lock();
        if (!self) {
            completion(CommonError::stopped);
            return;
        }
        self->coapRegister(completion);
    });
}

// Sends the registration and maps the relay's reply to a RelayError. Both ways through checkRelay
// end here, after the fingerprint has matched.
void ClientRelay::coapRegister(Completion completion)
{
    auto request = dtls_.createCoapRequest(kCoapPost, "/client/relay");
    std::array<uint8_t, kRelayCborBufferSize> buffer{};
    std::size_t length = encodeRelayRegistration(
        {options_.relayToken, options_.connectionId, options_.productId, options_.deviceId}, buffer);
    // The encoder reports 0 when the map does not fit the 8192 bytes, for instance because of a
    // very long token; nothing is sent in that case.
    if (length == 0) {
        VELTO_LOG_ERROR(logger_, kModule, "cbor buffer too small for coap register request");
        completion(CommonError::never_here);
        return;
    }
    request->setPayload(kCborContentFormat, std::span<const uint8_t>(buffer.data(), length));
    VELTO_LOG_TRACE(logger_, kModule, "sending CoAP POST /client/relay to {}", options_.host);
    request->asyncExecute([self = shared_from_this(), completion = std::move(completion)](
                              const boost::system::error_code& ec, const coap::CoapResponse& response) {
        if (ec) {
            VELTO_LOG_TRACE(self->logger_, kModule, "CoAP /client/relay transport error: {}", ec.message());
            completion(ec);
            return;
        }
        VELTO_LOG_TRACE(self->logger_, kModule, "CoAP /client/relay response code {}", response.getStatusCode());
        // 201 is CoAP's 2.01 Created. The keep-alive settings are applied and the receive loop is
        // armed before the completion runs, so the caller learns of success on a channel that is
        // already receiving.
        if (response.getStatusCode() == 201) {
            self->applyRegistrationKeepAlive(response.getPayload());
            self->startRecv();
            completion(RelayError::ok);
            return;
        }
        // Only codes 6 and 2 have an error of their own here. Any other one, such as 3, or 0 for
        // an unreadable body, becomes bad_request, with the relay's message in the log.
        RelayErrorBody body = readRelayErrorBody(response);
        if (body.code == 6) {
            completion(RelayError::token_rejected);
        } else if (body.code == 2) {
            completion(RelayError::device_not_attached);
        } else {
            VELTO_LOG_ERROR(self->logger_, kModule, "error message {}", body.message);
            completion(RelayError::bad_request);
        }
    });
}

// Settings given in the options win over those of the reply. A reply without usable settings
// changes nothing.
void ClientRelay::applyRegistrationKeepAlive(std::span<const uint8_t> payload)
{
    if (options_.keepAlive) {
        return;
    }
    if (auto settings = readRegistrationKeepAlive(payload)) {
        dtls_.setKeepAliveSettings(*settings);
    }
}

// Observes the device's attach state: the one handler below serves the first answer and the later
// notifications, until one of them decides the outcome through finish.
void ClientRelay::waitForDeviceAttach(Completion completion)
{
    VELTO_LOG_TRACE(logger_, kModule, "device {} not attached, observing /client/device-attached", options_.deviceId);
    auto request = dtls_.createCoapRequest(kCoapGet, "/client/device-attached");
    std::array<uint8_t, kRelayCborBufferSize> buffer{};
    std::size_t length = encodeDeviceAttachedRequest(
        {options_.relayToken, options_.connectionId, options_.productId, options_.deviceId}, buffer);
    if (length == 0) {
        VELTO_LOG_ERROR(logger_, kModule, "cbor buffer too small for device-attached request");
        completion(CommonError::never_here);
        return;
    }
    request->setPayload(kCborContentFormat, std::span<const uint8_t>(buffer.data(), length));
    // The observe option is part of the request, so it has to be set before asyncExecute.
    velto_coap_client_request_set_observe(request->getRequest());
    // Kept so that stop() can end the wait; finish clears it again.
    attachRequest_ = request;
    VELTO_LOG_TRACE(logger_, kModule, "sending CoAP GET /client/device-attached (observe) to {}", options_.host);

    // The observation outlives the wait (its deregistration is answered
    // later), so what it holds is weak: the channel, and a completion that
    // is taken out when it runs. Whoever owns the channel may be held by
    // the completion.
    auto done = std::make_shared<bool>(false);
    // finish is copied into the handler, so the flag and the completion sit behind shared
    // pointers: every copy then sees the same state, and the completion can be used once only.
    auto pendingCompletion = std::make_shared<Completion>(std::move(completion));
    std::weak_ptr<ClientRelay> weak = weak_from_this();
    // Ends the wait: marks it done, takes the completion out, cancels the observation and calls
    // the completion last. The locked channel is released before that call, so no reference taken
    // here is still held while the caller's code runs.
    auto finish = [weak, done, pendingCompletion](const boost::system::error_code& result) {
        *done = true;
        Completion completion = std::move(*pendingCompletion);
        *pendingCompletion = nullptr;
        if (auto self = weak.lock()) {
            if (auto pending = std::move(self->attachRequest_)) {
                self->attachRequest_ = nullptr;
                velto_coap_client_request_cancel_observe(pending->getRequest());
            }
        }
        if (completion) {
            completion(result);
        }
    };
    request->asyncExecute([weak, done, finish](const boost::system::error_code& ec,
                                               const coap::CoapResponse& response) {
        // Notifications that arrive after the outcome is settled are dropped here.
        auto self = weak.lock();
        if (*done || !self) {
            return;
        }
        if (ec) {
            VELTO_LOG_TRACE(self->logger_, kModule, "CoAP /client/device-attached transport error: {}",
                            ec.message());
            finish(ec);
            return;
        }
        VELTO_LOG_TRACE(self->logger_, kModule, "CoAP /client/device-attached response code {}",
                        response.getStatusCode());
        // 205 is CoAP's 2.05 Content, the only code whose body is read as an attach state. Of the
        // refusals, code 6 means a rejected token and the others become bad_request.
        if (response.getStatusCode() != 205) {
            RelayErrorBody body = readRelayErrorBody(response);
            if (body.code == 6) {
                finish(RelayError::token_rejected);
            } else {
                VELTO_LOG_ERROR(self->logger_, kModule, "error message {}", body.message);
                finish(RelayError::bad_request);
            }
            return;
        }
        auto state = readDeviceAttached(response.getPayload());
        if (!state) {
            finish(RelayError::invalid_json_response);
            return;
        }
        VELTO_LOG_TRACE(self->logger_, kModule, "CoAP /client/device-attached response body: {}", state->json);
        const std::string& deviceId = self->options_.deviceId;
        // Both flags must hold for the connect to go on. A reply with only Attached set to true
        // passes, since inCurrentRegion starts as true.
        if (state->attached && state->inCurrentRegion) {
            VELTO_LOG_TRACE(self->logger_, kModule, "device {} now attached, resuming connect", deviceId);
            finish(RelayError::ok);
        } else if (state->attached) {
            VELTO_LOG_TRACE(self->logger_, kModule, "device {} attached but not in current region, restarting connect",
                            deviceId);
            // A device attached in another region ends the wait with an error of its own, so the
            // caller can tell it from a refusal.
            finish(RelayError::device_not_in_current_region);
        } else {
            // finish is not called, so the observation stays open for the next notification. The
            // callback runs for each reply that says the device is not attached.
            VELTO_LOG_TRACE(self->logger_, kModule, "device {} still not attached, waiting for notification", deviceId);
            if (self->options_.onWaitingForAttach) {
                self->options_.onWaitingForAttach();
            }
        }
    });
}

// Receives one packet and arms itself again from the handler, which keeps the channel alive for as
// long as a receive is pending. The first error ends the loop.
void ClientRelay::startRecv()
{
    dtls_.asyncRecvRelay([self = shared_from_this()](const boost::system::error_code& ec,
                                                     std::span<const uint8_t> packet) {
        if (ec) {
            return;
        }
        // The packet is handed over before the next receive is asked for, so packets reach the
        // dispatcher one at a time and in the order received. Without a dispatcher they are read
        // and dropped.
        if (self->dispatcher_ != nullptr) {
            self->dispatcher_->handlePacket(self, packet);
        }
        self->startRecv();
    });
}

void ClientRelay::asyncSend(std::span<const uint8_t> data, SendHandler handler)
{
    dtls_.asyncSendRelay(data, std::move(handler));
}

void ClientRelay::asyncClose(Completion completion)
{
    dtls_.asyncClose(std::move(completion));
}

// The attach request is set only while a wait is running. It is stopped before the DTLS connection
// it runs on is closed.
void ClientRelay::stop()
{
    if (attachRequest_) {
        attachRequest_->stop();
    }
    dtls_.close();
}

} // namespace velto
