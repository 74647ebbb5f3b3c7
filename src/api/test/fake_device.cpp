/*
 * Serves one UDP link at a time on a private io_context thread. A datagram passes from receive
 * through handleDatagram to handleRecord, which feeds the DTLS engine and hands decrypted messages
 * to the CoAP or stream code; replies leave through send and flush, where the connection header is
 * filled in. Engine, streams and SPAKE2 key are touched on that thread alone once it runs, while
 * settings and user names are shared with the test thread under mutex_. Two timers drive what no
 * incoming packet triggers: handshake retransmission and stream polling.
 */
#include "fake_device.hpp"

#include <coap/velto_coap_codec.h>
#include <common/velto_common_allocator.h>
#include <dtls_openssl/spake2_group.hpp>
#include <streaming_cpp/varint.hpp>
#include <util/byte_order.hpp>
#include <util/util.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace velto::testing {

namespace {

using udp = boost::asio::ip::udp;

// One type byte, 14 bytes of connection id and one channel byte: 1 + 14 + 1 = 16. The DTLS record
// starts right behind.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kStreamPacketRoom = 1000;

class QuietLogger : public log::Logger {
public:
    void log(log::LogRecord) override {}
    bool isEnabled(int) override { return false; }
};

// Counts from the first call on the steady clock, so wall clock changes do not disturb stream
// timing. As a 32-bit value it wraps after about 49.7 days.
uint32_t nowMs()
{
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

const velto_common_allocator* allocator()
{
    return velto_common_default_allocator();
}

// Segment and buffer are two blocks from the same allocator. freeSend has to release data first,
// because the only pointer to it lives in the segment.
velto_stream_send_segment* allocSend(size_t size, void*)
{
    auto* segment = static_cast<velto_stream_send_segment*>(
        velto_common_allocator_calloc(allocator(), 1, sizeof(velto_stream_send_segment)));
    segment->data = static_cast<uint8_t*>(velto_common_allocator_calloc(allocator(), 1, size));
    segment->capacity = static_cast<uint16_t>(size);
    return segment;
}

void freeSend(velto_stream_send_segment* segment, void*)
{
    velto_common_allocator_free(allocator(), segment->data);
    velto_common_allocator_free(allocator(), segment);
}

velto_stream_recv_segment* allocRecv(size_t size, void*)
{
    auto* segment = static_cast<velto_stream_recv_segment*>(
        velto_common_allocator_calloc(allocator(), 1, sizeof(velto_stream_recv_segment)));
    segment->data = static_cast<uint8_t*>(velto_common_allocator_calloc(allocator(), 1, size));
    segment->capacity = static_cast<uint16_t>(size);
    return segment;
}

void freeRecv(velto_stream_recv_segment* segment, void*)
{
    velto_common_allocator_free(allocator(), segment->data);
    velto_common_allocator_free(allocator(), segment);
}

// A DTLS record header takes 13 bytes, so byte 13 is the first byte of the handshake message: type
// 22 is a handshake record, message type 1 a ClientHello. The size test comes first, since a
// record of 13 bytes has no byte 13.
bool isClientHello(std::span<const uint8_t> record)
{
    return record.size() > 13 && record[0] == 22 && record[13] == 1;
}

} // namespace

// One stream a client opened; whatever the client writes is written back,
// and the device closes its direction once the client has closed its own.
struct FakeDevice::DeviceStream {
    uint64_t id = 0;
    velto_stream_module module{};
    velto_stream stream{};
    // Bytes read but not yet taken by the send side; they wait here for the next event.
    Bytes echo;
    bool readClosed = false;
    bool closeCalled = false;

    DeviceStream()
    {
        module.logger = nullptr;
        module.alloc_send_segment = &allocSend;
        module.free_send_segment = &freeSend;
        module.alloc_recv_segment = &allocRecv;
        module.free_recv_segment = &freeRecv;
        // Nothing needs waking, since incoming packets and the stream timer call pumpStream
        // anyway.
        module.notify_event = [](velto_stream_module_event, void*) {};
        // The stream is given pointers into this object, so the object must stay where it is:
        // copying is deleted and streams_ holds it by unique_ptr.
        velto_stream_init(&stream, &module, this);
        velto_stream_set_application_event_callback(
            &stream, [](velto_stream_application_event_type, void* self) { static_cast<DeviceStream*>(self)->moveData(); },
            this);
    }
    ~DeviceStream() { velto_stream_destroy(&stream); }
    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;

    // Runs on application events and goes as far as the stream allows: drain the input, write the
    // backlog, then close. If the stream takes 1500 of 2000 bytes and then no more, the other 500
    // stay in echo for a later event.
    void moveData()
    {
        uint8_t chunk[2048];
        for (;;) {
            size_t n = 0;
            velto_stream_status status = velto_stream_read_buffer(&stream, chunk, sizeof(chunk), &n);
            // Appended before the status is examined, so bytes delivered together with a final
            // status are kept.
            echo.insert(echo.end(), chunk, chunk + n);
            if (status == VELTO_STREAM_STATUS_EOF) {
                readClosed = true;
                break;
            }
            if (status != VELTO_STREAM_STATUS_OK || n == 0) {
                break;
            }
        }
        while (!echo.empty()) {
            size_t written = 0;
            if (velto_stream_write_buffer(&stream, nowMs(), echo.data(), echo.size(), &written) != VELTO_STREAM_STATUS_OK ||
                written == 0) {
                break;
            }
            echo.erase(echo.begin(), echo.begin() + static_cast<long>(written));
        }
        // Closing waits for the backlog, or the tail of the echo would be lost. closeCalled keeps
        // later events from closing again.
        if (readClosed && echo.empty() && !closeCalled) {
            closeCalled = true;
            velto_stream_close(&stream, nowMs());
        }
    }
};

// The port is read, and the first receive and the stream timer are queued, before the thread
// starts. io_.run() returns when it has no work, so on an idle context the thread would end at
// once.
FakeDevice::FakeDevice() : logger_(std::make_shared<QuietLogger>()), socket_(io_)
{
    key_ = createPrivateKey();
    certificate_ = createSelfSignedCertificate(key_).value_or("");
    socket_.open(udp::v4());
    // Port 0 lets the system pick a free port, so several devices can run side by side.
    socket_.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = socket_.local_endpoint().port();
    streamTimer_ = std::make_unique<boost::asio::steady_timer>(io_);
    retransmissionTimer_ = std::make_unique<boost::asio::steady_timer>(io_);
    receive();
    armStreamTimer();
    thread_ = std::thread([this]() { io_.run(); });
}

// The link state belongs to the io thread, so a handler there takes it down. The handler may refer
// to done on this stack because wait() blocks until it is set; only then is io_ stopped and the
// thread joined.
FakeDevice::~FakeDevice()
{
    std::promise<void> done;
    boost::asio::post(io_, [this, &done]() {
        streams_.clear();
        dtls_.reset();
        streamTimer_->cancel();
        retransmissionTimer_->cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        done.set_value();
    });
    done.get_future().wait();
    io_.stop();
    thread_.join();
}

// change runs with mutex_ held, so it must not call configure or authenticatedUser, which would
// lock it again.
void FakeDevice::configure(const std::function<void(Settings&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(settings_);
}

std::string FakeDevice::authenticatedUser()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return authenticatedUser_;
}

std::string FakeDevice::fingerprintHex() const
{
    auto fp = fingerprintFromCertificate(certificate_);
    return fp ? util::toHex(*fp) : std::string();
}

void FakeDevice::receive()
{
    // One receive is outstanding at a time, because the next one overwrites buffer_ and sender_.
    // An error, such as the one caused by closing the socket, ends the chain.
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& ec, std::size_t n) {
                                   if (ec) {
                                       return;
                                   }
                                   handleDatagram(std::span<const uint8_t>(buffer_.data(), n));
                                   receive();
                               });
}

// The counters rise before the answer switches are consulted, so a test can see that a packet
// arrived even when it gets no answer.
void FakeDevice::handleDatagram(std::span<const uint8_t> packet)
{
    if (packet.size() < kHeader) {
        return;
    }
    // A copy, so no lock is held during network and crypto work, and handleCoap further down can
    // take mutex_ again.
    Settings settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings = settings_;
    }
    // The answer repeats the 16 header bytes and turns byte 16 from 4 into 5; whatever follows in
    // the ping is dropped.
    if (packet[0] == 0xF1 && packet.size() >= 17 && packet[16] == 4) {
        pingsReceived++;
        if (settings.answerPings) {
            Bytes answer(packet.begin(), packet.begin() + 17);
            answer[16] = 5;
            boost::system::error_code ignored;
            socket_.send_to(boost::asio::buffer(answer), sender_, 0, ignored);
        }
        return;
    }
    if (packet[0] != 0xF0) {
        return;
    }
    connectionPackets++;
    if (!settings.answerHandshake) {
        return;
    }
    std::array<uint8_t, 14> id;
    std::copy_n(packet.begin() + 1, id.size(), id.begin());
    std::span<const uint8_t> record = packet.subspan(kHeader);
    // A repeated hello with the current id goes to the running engine and does not discard a
    // handshake in progress. Another id, or no engine, starts over.
    if (isClientHello(record) && (!dtls_ || id != connectionId_)) {
        connectionId_ = id;
        resetLink();
    }
    // Also covers a failed setup in resetLink, which leaves dtls_ null.
    if (!dtls_ || id != connectionId_) {
        return;
    }
    // Taken from each accepted packet, so replies follow a client that changes its address or
    // channel while connected.
    client_ = sender_;
    channelId_ = packet[15];
    handleRecord(record);
}

// Drops what belongs to the former client before the new engine is made. With spakeKey_ empty,
// password step 2 is refused until step 1 has run on the new link.
void FakeDevice::resetLink()
{
    streams_.clear();
    spakeKey_.clear();
    connected = false;
    peerClosed = false;
    dtls_ = std::make_unique<OpenSSLDtls>(logger_, "fake_device");
    OpenSSLDtlsOptions options;
    options.role = 1;
    options.certificate = certificate_;
    options.privateKey = key_;
    options.alpnProtocols = {"v5"};
    options.cipherList = "ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES128-GCM-SHA256";
    if (dtls_->setup(options)) {
        dtls_.reset();
    }
}

// Records go to handshake() until it reports Ok and to read() from then on, where one record can
// yield several messages or none.
void FakeDevice::handleRecord(std::span<const uint8_t> record)
{
    if (!connected) {
        OpenSSLDtlsResult result = dtls_->handshake(record, OpenSSLDtls::Clock::now());
        if (result == OpenSSLDtlsResult::Ok) {
            connected = true;
        }
        // Flushed whatever the result, since an unfinished handshake also produces packets that
        // the client is waiting for.
        flush();
        armRetransmissionTimer();
        return;
    }
    std::vector<Bytes> chunks;
    OpenSSLDtlsResult result = dtls_->read(record, chunks);
    if (result == OpenSSLDtlsResult::PeerClosed) {
        peerClosed = true;
    }
    for (const auto& chunk : chunks) {
        if (chunk.empty()) {
            continue;
        }
        // The branches cannot overlap: 0x04 and 0x05 lack bit 0x40, which a CoAP version 1 message
        // has set in its first byte (0x40 to 0x7F).
        if (chunk.size() >= 2 && chunk[0] == 0x04 && chunk[1] == 0x03) {
            Bytes answer = chunk;
            answer[1] = 0x04;
            send(answer);
        } else if (chunk[0] == 0x05) {
            handleStreamPacket(chunk);
        } else if ((chunk[0] & 0x40) != 0) {
            handleCoap(chunk);
        }
    }
    flush();
}

// Messages sent before the handshake is done, or refused by the engine, are dropped without notice
// to the caller.
void FakeDevice::send(std::span<const uint8_t> message)
{
    if (dtls_ && connected && dtls_->write(message) == OpenSSLDtlsResult::Ok) {
        flush();
    }
}

void FakeDevice::flush()
{
    if (!dtls_) {
        return;
    }
    // The first 16 bytes of each packet are room for the header, filled here with the type, the id
    // in bytes 1 to 14 and the channel in byte 15.
    for (auto& packet : dtls_->takeOutgoingPackets()) {
        (*packet)[0] = 0xF0;
        std::copy(connectionId_.begin(), connectionId_.end(), packet->begin() + 1);
        (*packet)[15] = channelId_;
        boost::system::error_code ignored;
        socket_.send_to(boost::asio::buffer(*packet), client_, 0, ignored);
    }
}

// ---- CoAP --------------------------------------------------------------

void FakeDevice::handleCoap(std::span<const uint8_t> message)
{
    velto_coap_message request{};
    if (!velto_coap_decode_message(message.data(), message.size(), &request)) {
        return;
    }
    // Code 0 is an empty message and request codes end at 31. Responses lie above: 2.05 is 2 * 32
    // + 5 = 69.
    if (request.code == 0 || request.code >= 32 || request.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT) {
        return; // not a request
    }
    coapRequests++;
    std::string path;
    velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, request.options, request.options + request.optionsLength);
    // Each Uri-Path option holds one segment, so the options p2p, pwd-auth and 1 are joined to
    // "p2p/pwd-auth/1".
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        if (it.option == VELTO_COAP_OPTION_URI_PATH) {
            if (!path.empty()) {
                path += "/";
            }
            path.append(reinterpret_cast<const char*>(it.valueBegin), static_cast<std::size_t>(it.valueEnd - it.valueBegin));
        }
    }
    std::span<const uint8_t> payload;
    if (request.payload != nullptr) {
        payload = std::span<const uint8_t>(request.payload, request.payloadLength);
    }

    Answer answer;
    std::optional<Settings::Resource> resource;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = settings_.resources.find(path);
        if (it != settings_.resources.end()) {
            resource = it->second;
        }
    }
    // Configured resources are tried first, so a test can replace a built-in path, the password
    // steps included.
    if (resource) {
        if (resource->silent) {
            return;
        }
        answer = {resource->status, resource->contentFormat, resource->payload};
    } else if (path == "hello" && request.code == 1) {
        answer = {205, 0, Bytes{'h', 'e', 'l', 'l', 'o'}};
    } else if (path == "silent") {
        return; // never answered, not even acknowledged
    } else if (path == "p2p/pwd-auth/1" && request.code == 2) {
        // 0xFFFF marks a missing content format; step 1 answers it with 415, as it does any value
        // but 60.
        answer = spake2Step1(payload, request.hasContentFormat ? request.contentFormat : 0xFFFF);
    } else if (path == "p2p/pwd-auth/2" && request.code == 2) {
        answer = spake2Step2(payload);
    } else {
        answer = {404, std::nullopt, {}};
    }

    velto_coap_header header{};
    // A confirmable request gets its response inside the acknowledgment, which has to carry the
    // same message id. The token lets the client match response and request.
    header.type = request.type == VELTO_COAP_TYPE_CONFIRMABLE ? VELTO_COAP_TYPE_ACKNOWLEDGMENT
                                                              : VELTO_COAP_TYPE_NON_CONFIRMABLE;
    header.code = velto_coap_code_from_decimal(answer.status);
    header.messageId = request.messageId;
    std::copy_n(request.token, request.tokenLength, header.token);
    header.tokenLength = request.tokenLength;
    Bytes out(1400);
    uint8_t* end = out.data() + out.size();
    uint8_t* p = velto_coap_encode_header(&header, out.data(), end);
    if (answer.contentFormat) {
        p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_CONTENT_FORMAT, *answer.contentFormat, p, end);
    }
    p = velto_coap_encode_payload(answer.payload.data(), answer.payload.size(), p, end);
    if (p == nullptr) {
        return;
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    send(out);
}

// ---- SPAKE2, device side ----------------------------------------------------

FakeDevice::Answer FakeDevice::spake2Step1(std::span<const uint8_t> payload, uint16_t contentFormat)
{
    Settings settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings = settings_;
    }
    if (settings.round1Status != 0) {
        return {settings.round1Status, std::nullopt, {}};
    }
    if (contentFormat != 60) {
        return {415, std::nullopt, {}};
    }
    std::string username;
    Bytes tBytes;
    // Broken CBOR, a missing key and a value of the wrong type all throw and all become 400.
    try {
        auto map = nlohmann::json::from_cbor(payload.begin(), payload.end());
        username = map.at("Username").get<std::string>();
        tBytes = map.at("T").get_binary();
    } catch (const std::exception&) {
        return {400, std::nullopt, {}};
    }

    // With y random and Y its point, S = w*N + Y and K = y*T - (y*w)*M = y*(T - w*M). A client
    // that built T = X + w*M from the same w reaches the same K; another w gives another key,
    // which shows only in step 2.
    Spake2Group g;
    EC_POINT* T = g.newPoint();
    EC_POINT* Y = g.newPoint();
    EC_POINT* S = g.newPoint();
    EC_POINT* K = g.newPoint();
    BIGNUM* y = g.newBignum();
    BIGNUM* t = g.newBignum();
    BIGNUM* one = g.newBignum();
    BIGNUM* w = nullptr;
    auto user = settings.users.find(username);
    if (user != settings.users.end()) {
        w = g.passwordToScalar(user->second);
    } else {
        // Unknown users fail only at the key confirmation, like wrong passwords.
        uint8_t random[32];
        util::randomBytes(random);
        w = BN_bin2bn(random, sizeof(random), nullptr);
    }
    Answer answer{500, std::nullopt, {}};
    auto clientFp = dtls_->getPeerFingerprint();
    auto deviceFp = fingerprintFromCertificate(certificate_);
    Bytes tEnc, sEnc, kEnc, wEnc, transcript;
    // Evaluation stops at the first failure, and the order is needed: generateRandom sets y and Y
    // before S uses Y, and t is computed before K uses it.
    bool ok = g.valid && T && Y && S && K && y && t && one && w && clientFp && deviceFp && BN_one(one) == 1 &&
              g.decodePoint(T, tBytes) && g.generateRandom(y, Y) && g.mulAdd(S, w, g.N, one, Y) &&
              g.negMulModOrder(t, y, w) && g.mulAdd(K, y, T, t, g.M) && g.encodePoint(T, tEnc) &&
              g.encodePoint(S, sEnc) && g.encodePoint(K, kEnc);
    if (ok) {
        appendBignum(w, wEnc);
        // The length in front of each element keeps different splits of the same bytes from
        // hashing alike. The order has to equal the client's, and the two fingerprints tie the key
        // to the certificates of this DTLS connection.
        auto element = [&transcript](std::span<const uint8_t> bytes) {
            util::appendUint32(static_cast<uint32_t>(bytes.size()), transcript);
            transcript.insert(transcript.end(), bytes.begin(), bytes.end());
        };
        element(*clientFp);
        element(*deviceFp);
        element(tEnc);
        element(sEnc);
        element(kEnc);
        element(wEnc);
        auto key = sha256(transcript);
        spakeKey_.assign(key.begin(), key.end());
        answer = {201, 42, sEnc};
    } else {
        answer = {400, std::nullopt, {}};
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pendingUser_ = username;
    }
    // These free functions accept null, so the path after a failed allocation can share them.
    EC_POINT_free(T);
    EC_POINT_free(Y);
    EC_POINT_free(S);
    EC_POINT_free(K);
    BN_free(y);
    BN_free(t);
    BN_free(one);
    BN_free(w);
    return answer;
}

FakeDevice::Answer FakeDevice::spake2Step2(std::span<const uint8_t> payload)
{
    Settings settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings = settings_;
    }
    if (settings.round2Status != 0) {
        return {settings.round2Status, std::nullopt, {}};
    }
    if (payload.size() != 32 || spakeKey_.size() != 32) {
        return {400, std::nullopt, {}};
    }
    // For a key k the client sends sha256(sha256(k)) and gets sha256(k) back. The inner hash
    // cannot be computed from the outer one, so the reply shows that the device knows k too.
    auto confirmation = sha256(spakeKey_);
    auto expected = sha256(confirmation);
    if (CRYPTO_memcmp(expected.data(), payload.data(), expected.size()) != 0) {
        return {401, std::nullopt, {}};
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        authenticatedUser_ = pendingUser_;
    }
    if (settings.round2Payload) {
        return {201, 42, *settings.round2Payload};
    }
    return {201, 42, Bytes(confirmation.begin(), confirmation.end())};
}

// ---- streams ------------------------------------------------------------------

void FakeDevice::handleStreamPacket(std::span<const uint8_t> packet)
{
    uint64_t id = 0;
    uint8_t length = 0;
    // Byte 0 is the 0x05 type, followed by the id in length bytes and the body: a 2-byte id puts
    // the body at offset 3.
    if (!streaming::Varint::decode(packet.subspan(1), id, length)) {
        return;
    }
    std::span<const uint8_t> body = packet.subspan(1 + length);
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        // An unknown id opens a stream only if the flags byte is exactly SYN; other packets
        // without a stream are ignored.
        if (body.empty() || body[0] != VELTO_STREAM_FLAG_SYN) {
            return;
        }
        auto stream = std::make_unique<DeviceStream>();
        stream->id = id;
        uint8_t nonce[VELTO_STREAM_NONCE_SIZE] = {};
        // Streams leave the map only when the whole link is dropped, so size + 1 does not repeat
        // within a link. It is stored low byte first: the first stream gets 1 in nonce[0] and
        // zeros after it.
        uint64_t counter = streams_.size() + 1;
        for (int i = 0; i < 8; i++) {
            nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
        }
        velto_stream_set_responder_nonce(&stream->stream, nonce);
        it = streams_.emplace(id, std::move(stream)).first;
    }
    velto_stream_handle_packet(&it->second->stream, nowMs(), body.data(), body.size());
    pumpStream(*it->second);
}

void FakeDevice::pumpStream(DeviceStream& s)
{
    // The shared stream timer polls every stream, so no wake-up is armed.
    Bytes packet{0x05};
    streaming::Varint::encode(packet, s.id);
    const std::size_t prefix = packet.size();
    packet.resize(prefix + kStreamPacketRoom);
    // Asks the stream for one action at a time until none is left. The bound keeps a stream that
    // does not settle from holding the io thread forever.
    for (int round = 0; round < 10000; round++) {
        // The stream writes behind the prefix, so the type byte and id stay valid for all rounds.
        velto_stream_action action =
            velto_stream_next_action(&s.stream, nowMs(), packet.data() + prefix, kStreamPacketRoom);
        switch (action.type) {
            case VELTO_STREAM_ACTION_ACCEPT:
                velto_stream_accept(&s.stream, nowMs());
                streamsAccepted++;
                continue;
            case VELTO_STREAM_ACTION_SEND:
                send(std::span<const uint8_t>(packet.data(), prefix + action.packetLength));
                velto_stream_packet_sent(&s.stream);
                continue;
            case VELTO_STREAM_ACTION_NONE: return;
        }
    }
}

void FakeDevice::armRetransmissionTimer()
{
    auto deadline = dtls_ ? dtls_->nextTimeout() : std::nullopt;
    if (!deadline) {
        retransmissionTimer_->cancel();
        return;
    }
    // A new expiry cancels the earlier wait, whose handler then gets an error and returns, so at
    // most one wait stays armed.
    retransmissionTimer_->expires_at(*deadline);
    retransmissionTimer_->async_wait([this](const boost::system::error_code& ec) {
        // This handler may already be queued when the handshake finishes or the engine goes away,
        // so both are checked again when it runs.
        if (ec || !dtls_ || connected) {
            return;
        }
        dtls_->handleTimeout(OpenSSLDtls::Clock::now());
        flush();
        armRetransmissionTimer();
    });
}

// One timer polls the streams every 20 ms, which is what drives time-based stream work while no
// packets arrive. It re-arms itself until the wait is cancelled.
void FakeDevice::armStreamTimer()
{
    streamTimer_->expires_after(std::chrono::milliseconds(20));
    streamTimer_->async_wait([this](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        for (auto& [id, stream] : streams_) {
            pumpStream(*stream);
        }
        armStreamTimer();
    });
}

} // namespace velto::testing
