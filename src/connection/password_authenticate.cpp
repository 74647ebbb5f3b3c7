/*
 * Proves to the device that the client knows a password, without sending it, by a SPAKE2 exchange
 * over an existing connection. Round 1 sends the point T with the username and receives the
 * device's point S, from which the shared point K and then the key Ke are derived. Round 2 trades
 * hashes of Ke, so that each side shows it reached the same key. Each step starts from the
 * response handler of the one before and finds its inputs in members, so the order is fixed. A
 * failure completes with an error and starts nothing further.
 */
#include "password_authenticate.hpp"

#include "connection.hpp"

#include <util/byte_order.hpp>
#include <util/common_error.hpp>

#include <openssl/crypto.h>

namespace velto::connection {

namespace {

constexpr const char* kModule = "password_authenticate";
constexpr int kPost = 2;

// Major type and the shortest length form of a CBOR head.
void appendCborHead(uint8_t majorType, uint64_t length, std::vector<uint8_t>& out)
{
    // The top three bits carry the major type and the low five the length or a code for its size.
    // A text (type 3) of 8 bytes gets the head 0x68, one of 30 bytes gets 0x78 0x1E.
    uint8_t major = static_cast<uint8_t>(majorType << 5);
    if (length < 24) {
        out.push_back(static_cast<uint8_t>(major | length));
    } else if (length <= 0xFF) {
        out.push_back(major | 24);
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(major | 25);
        util::appendUint16(static_cast<uint16_t>(length), out);
    } else if (length <= 0xFFFFFFFFull) {
        out.push_back(major | 26);
        util::appendUint32(static_cast<uint32_t>(length), out);
    } else {
        out.push_back(major | 27);
        // The high half goes first, as CBOR's big-endian order needs.
        util::appendUint32(static_cast<uint32_t>(length >> 32), out);
        util::appendUint32(static_cast<uint32_t>(length), out);
    }
}

void appendCborText(const std::string& text, std::vector<uint8_t>& out)
{
    appendCborHead(3, text.size(), out);
    out.insert(out.end(), text.begin(), text.end());
}

// The length prefix keeps neighbouring elements apart: without it "ab", "c" and "a", "bc" would
// put the same bytes into the hash.
void appendElement(std::span<const uint8_t> element, std::vector<uint8_t>& out)
{
    util::appendUint32(static_cast<uint32_t>(element.size()), out);
    out.insert(out.end(), element.begin(), element.end());
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about to
// be freed.
void cleanse(std::vector<uint8_t>& bytes)
{
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

} // namespace

std::vector<uint8_t> encodeRound1Payload(const std::vector<uint8_t>& T, const std::string& username)
{
    std::vector<uint8_t> out;
    // Major type 5 is a map and 2 its number of pairs, which gives 0xA2. The count must change
    // with the entries appended below.
    appendCborHead(5, 2, out);
    appendCborText("T", out);
    // Major type 2 marks a byte string, so T is not taken for text.
    appendCborHead(2, T.size(), out);
    out.insert(out.end(), T.begin(), T.end());
    appendCborText("Username", out);
    appendCborText(username, out);
    return out;
}

PasswordAuthenticate::PasswordAuthenticate(std::shared_ptr<Connection> connection, std::string username,
                                           const std::string& password, std::shared_ptr<log::Logger> logger)
    : connection_(std::move(connection)), username_(std::move(username)), logger_(std::move(logger))
{
    if (group_.valid) {
        w_ = group_.passwordToScalar(password);
        x_ = group_.newBignum();
        K_ = group_.newPoint();
        T_ = group_.newPoint();
        S_ = group_.newPoint();
    }
    // A constructor has no return value for an error, so the failure is kept in a flag that round1
    // turns into operation_failed.
    if (!group_.valid || w_ == nullptr || x_ == nullptr || K_ == nullptr || T_ == nullptr || S_ == nullptr) {
        VELTO_LOG_ERROR(logger_, kModule, "Could not setup password authentication module");
        setupFailed_ = true;
    }
}

// The clear variants wipe the numbers before freeing them and accept null, so an object whose
// setup stopped half way is released in the same way.
PasswordAuthenticate::~PasswordAuthenticate()
{
    OPENSSL_cleanse(Ke_.data(), Ke_.size());
    EC_POINT_clear_free(S_);
    EC_POINT_clear_free(T_);
    EC_POINT_clear_free(K_);
    BN_clear_free(x_);
    BN_clear_free(w_);
}

void PasswordAuthenticate::authenticate(Completion completion)
{
    round1(std::move(completion));
}

boost::system::error_code PasswordAuthenticate::encodePoint(const EC_POINT* point, std::vector<uint8_t>& out)
{
    if (!group_.encodePoint(point, out)) {
        VELTO_LOG_ERROR(logger_, kModule, "Could not encode an ecp point");
        return CommonError::operation_failed;
    }
    return CommonError::ok;
}

bool PasswordAuthenticate::calculateT()
{
    if (setupFailed_) {
        return false;
    }
    EC_POINT* X = group_.newPoint();
    BIGNUM* one = group_.newBignum();
    // T = w*M + X, where X is the public point that belongs to the fresh random x. mulAdd takes
    // two scalar and point pairs, so the factor one adds X unchanged.
    bool ok = X != nullptr && one != nullptr && BN_one(one) == 1 && group_.generateRandom(x_, X) &&
              group_.mulAdd(T_, w_, group_.M, one, X);
    EC_POINT_clear_free(X);
    BN_free(one);
    return ok;
}

bool PasswordAuthenticate::calculateK()
{
    BIGNUM* t = group_.newBignum();
    // K = x*(S - w*N), worked out as x*S + t*N with t = -(x*w) modulo the group order, so a single
    // mulAdd is enough. With x = 3, w = 4 and an order of 7, t is -12 mod 7 = 2.
    bool ok = t != nullptr && group_.negMulModOrder(t, x_, w_) && group_.mulAdd(K_, x_, S_, t, group_.N);
    BN_clear_free(t);
    return ok;
}

boost::system::error_code PasswordAuthenticate::calculateKe()
{
    // The fingerprints tie the key to this DTLS link: if the two ends saw different certificates,
    // their keys differ and the confirmation in round 2 fails.
    std::vector<uint8_t> clientFingerprint;
    if (auto ec = connection_->getClientFingerprint(clientFingerprint)) {
        return ec;
    }
    std::vector<uint8_t> deviceFingerprint;
    if (auto ec = connection_->getDeviceFingerprint(deviceFingerprint)) {
        return ec;
    }
    std::vector<uint8_t> t, s, k, w, transcript;
    boost::system::error_code ec = encodePoint(T_, t);
    if (!ec) {
        ec = encodePoint(S_, s);
    }
    if (!ec) {
        ec = encodePoint(K_, k);
    }
    if (!ec) {
        appendBignum(w_, w);
        // The device must hash the same elements in the same order, so this list is part of the
        // protocol.
        for (const auto* element : {&clientFingerprint, &deviceFingerprint, &t, &s, &k, &w}) {
            appendElement(*element, transcript);
        }
        Ke_ = sha256(transcript);
    }
    // Reached also when an encoding failed part way. K and w are secret, and the transcript
    // contains both; T and S cross the link anyway and are not wiped.
    cleanse(k);
    cleanse(w);
    cleanse(transcript);
    return ec;
}

void PasswordAuthenticate::round1(Completion completion)
{
    // This and the other failures before the request run the completion inside authenticate,
    // before it returns.
    if (setupFailed_) {
        completion(CommonError::operation_failed);
        return;
    }
    if (!calculateT()) {
        VELTO_LOG_ERROR(logger_, kModule, "Could not calculate the value T for the password authentication request.");
        completion(CommonError::operation_failed);
        return;
    }
    auto request = connection_->createCoapRequest(kPost, "p2p/pwd-auth/1");
    std::vector<uint8_t> t;
    if (auto ec = encodePoint(T_, t)) {
        completion(ec);
        return;
    }
    request->setPayload(kContentFormatCbor, encodeRound1Payload(t, username_));
    // The handler's reference keeps this object, and with it x and w, alive until the response
    // arrives.
    auto self = shared_from_this();
    request->asyncExecute([self, completion = std::move(completion)](const boost::system::error_code& ec,
                                                                     const coap::CoapResponse& response) {
        if (ec) {
            completion(ec);
            return;
        }
        self->handleRound1Response(response, completion);
    });
}

boost::system::error_code PasswordAuthenticate::checkResponse(const coap::CoapResponse& response, const char* step,
                                                              bool unauthorizedKnown)
{
    // CoAP codes read as class times 100 plus detail, so 2.01 is 201 and 4.29 is 429.
    switch (response.getStatusCode()) {
        case 201: break;
        case 400: return CommonError::bad_request;
        case 404: return CommonError::not_found;
        case 429: return CommonError::too_many_requests;
        default:
            if (response.getStatusCode() == 401 && unauthorizedKnown) {
                return CommonError::unauthorized;
            }
            VELTO_LOG_ERROR(logger_, kModule, "Unhandled status returned from {} {}", step, response.getStatusCode());
            return CommonError::bad_response;
    }
    if (response.getContentFormat() != kContentFormatOctetStream) {
        VELTO_LOG_ERROR(logger_, kModule, "Bad content format response from device {}", response.getContentFormat());
        return CommonError::bad_response;
    }
    return CommonError::ok;
}

void PasswordAuthenticate::handleRound1Response(const coap::CoapResponse& response, Completion completion)
{
    if (auto ec = checkResponse(response, "spake2/1", false)) {
        completion(ec);
        return;
    }
    // S_ holds no usable point until this succeeds, and calculateK and calculateKe both read it.
    if (!group_.decodePoint(S_, response.getPayload())) {
        VELTO_LOG_ERROR(logger_, kModule, "Bad ecp point in response from device");
        completion(CommonError::bad_response);
        return;
    }
    if (!calculateK()) {
        VELTO_LOG_ERROR(logger_, kModule, "Could not calculate the point K");
        completion(CommonError::operation_failed);
        return;
    }
    if (auto ec = calculateKe()) {
        completion(ec);
        return;
    }
    round2(std::move(completion));
}

void PasswordAuthenticate::round2(Completion completion)
{
    auto request = connection_->createCoapRequest(kPost, "p2p/pwd-auth/2");
    // The client sends h2, the hash of h1, and keeps h1 as the answer it expects. Seeing h2 does
    // not reveal h1, so a device that returns h1 must have derived Ke itself.
    Sha256Digest h1 = sha256(Ke_);
    Sha256Digest h2 = sha256(h1);
    request->setPayload(kContentFormatOctetStream, h2);
    auto self = shared_from_this();
    request->asyncExecute([self, h1, completion = std::move(completion)](const boost::system::error_code& ec,
                                                                         const coap::CoapResponse& response) {
        if (ec) {
            completion(ec);
            return;
        }
        self->handleRound2Response(response, h1, completion);
    });
}

void PasswordAuthenticate::handleRound2Response(const coap::CoapResponse& response, const Sha256Digest& expected,
                                                Completion completion)
{
    if (auto ec = checkResponse(response, "spake2/2", true)) {
        completion(ec);
        return;
    }
    const auto& payload = response.getPayload();
    // The size comes first because CRYPTO_memcmp reads expected.size() bytes from both sides. Its
    // running time does not depend on where the bytes differ. A mismatch gives the same error as a
    // 401 in this round.
    if (payload.size() != expected.size() || CRYPTO_memcmp(payload.data(), expected.data(), expected.size()) != 0) {
        VELTO_LOG_ERROR(logger_, kModule, "Key confirmation failed");
        completion(CommonError::unauthorized);
        return;
    }
    VELTO_LOG_TRACE(logger_, kModule, "Authentication succeded");
    completion(CommonError::ok);
}

} // namespace velto::connection
