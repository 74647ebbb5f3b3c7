/*
 * Encodes the two relay requests as CBOR and reads the parts of the replies that the channel uses.
 * Both requests come from one routine over a bounded writer, which reports length 0 once anything
 * has failed to fit. Replies are decoded to JSON values first and each field is checked for its
 * type before use. An unusable reply gives an empty result or default values.
 */
#include "relay_messages.hpp"

#include <util/cbor.hpp>

#include <cbor/encoding.h>

#include <cstring>
#include <limits>

namespace velto {

namespace {

// Nesting limit handed to each decodeCbor call for data from the relay.
constexpr std::size_t kMaxNesting = 8;

// Writes CBOR items one after the other into a fixed buffer; after the first
// item that does not fit, every later write is refused too.
class CborWriter {
public:
    explicit CborWriter(std::span<uint8_t> out) : out_(out) {}

    // The map has indefinite length, so its pairs need not be counted up front; end() writes the
    // break that closes it.
    void mapStart() { advance(cbor_encode_indef_map_start(at(), room())); }
    void end() { advance(cbor_encode_break(at(), room())); }
    // The header carries the length in bytes and the content follows directly. Both go through the
    // same failure flag, so a header whose content does not fit still fails the whole message.
    void text(const std::string& value)
    {
        advance(cbor_encode_string_start(value.size(), at(), room()));
        raw(value.data(), value.size());
    }
    void bytes(const void* data, std::size_t length)
    {
        advance(cbor_encode_bytestring_start(length, at(), room()));
        raw(data, length);
    }
    // Gives 0 after a failure, so a message cut short is not mistaken for a finished one.
    std::size_t size() const { return failed_ ? 0 : used_; }

private:
    // After a failure the encoders get a null pointer and no room; they then write nothing and
    // return 0.
    unsigned char* at() { return failed_ ? nullptr : out_.data() + used_; }
    std::size_t room() const { return failed_ ? 0 : out_.size() - used_; }
    void advance(std::size_t n)
    {
        // The libcbor encoders return 0 when the item does not fit.
        if (n == 0) {
            failed_ = true;
        }
        used_ += n;
    }
    void raw(const void* data, std::size_t length)
    {
        if (failed_ || length > room()) {
            failed_ = true;
            return;
        }
        // An empty value may come with a null pointer, which memcpy must not be given even for 0
        // bytes.
        if (length > 0) {
            std::memcpy(out_.data() + used_, data, length);
        }
        used_ += length;
    }

    std::span<uint8_t> out_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

// Token and connection id are written as byte strings, the other values as text. Registration has
// five pairs, the attach request four, as it leaves out the connection id.
std::size_t encodeRequest(const RelayRegistration& r, bool withConnectionId, std::span<uint8_t> out)
{
    CborWriter w(out);
    w.mapStart();
    w.text("RelayToken");
    w.bytes(r.relayToken.data(), r.relayToken.size());
    if (withConnectionId) {
        w.text("ConnectionId");
        w.bytes(r.connectionId.data(), r.connectionId.size());
    }
    w.text("ProductId");
    w.text(r.productId);
    w.text("DeviceId");
    w.text(r.deviceId);
    w.text("VeltoVersion");
    w.text(util::getVersion());
    w.end();
    return w.size();
}

// An integer, a floating value (truncated) or a boolean as an int; anything
// else, or a value outside int, gives nothing.
std::optional<int> readInt(const nlohmann::json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    // Unsigned values are tested first because is_number_integer() is true for them as well, and
    // reading a value above the int64_t range as signed would turn it negative.
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        return v <= static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::optional<int>(static_cast<int>(v))
                                                                           : std::nullopt;
    }
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()
                   ? std::optional<int>(static_cast<int>(v))
                   : std::nullopt;
    }
    // The bounds lie one outside int and are exclusive, since the cast drops the fraction:
    // 2147483647.9 gives 2147483647, while 2147483648.0 is refused. NaN fails both comparisons.
    // Converting a value outside the range would be undefined behaviour.
    if (value.is_number_float()) {
        double v = value.get<double>();
        return v > std::numeric_limits<int>::min() - 1.0 && v < std::numeric_limits<int>::max() + 1.0
                   ? std::optional<int>(static_cast<int>(v))
                   : std::nullopt;
    }
    return std::nullopt;
}

// An unsigned number of milliseconds or a count; negative and fractional
// values are refused rather than wrapped.
std::optional<uint64_t> readUnsigned(const nlohmann::json& map, const char* key)
{
    auto it = map.find(key);
    if (it == map.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<uint64_t>();
}

// Clamps instead of wrapping: 2^63 becomes 2^63 - 1, not a negative time.
int64_t toMilliseconds(uint64_t value)
{
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(value);
}

} // namespace

std::size_t encodeRelayRegistration(const RelayRegistration& registration, std::span<uint8_t> out)
{
    return encodeRequest(registration, true, out);
}

std::size_t encodeDeviceAttachedRequest(const RelayRegistration& registration, std::span<uint8_t> out)
{
    return encodeRequest(registration, false, out);
}

// Does not fail: a wrong content format, undecodable bytes or a missing "Error" map all give code
// 0 and an empty message.
RelayErrorBody readRelayErrorBody(const coap::CoapResponse& response)
{
    RelayErrorBody body;
    nlohmann::json value;
    if (response.getContentFormat() != kCborContentFormat ||
        !util::decodeCbor(response.getPayload(), kMaxNesting, value) || !value.is_object()) {
        return body;
    }
    auto error = value.find("Error");
    if (error == value.end() || !error->is_object()) {
        return body;
    }
    if (auto code = error->find("Code"); code != error->end()) {
        // Codes pass through readInt first, so 6.7 counts as 6. A 7 is not in the list and reads
        // as 0.
        int c = readInt(*code).value_or(0);
        switch (c) {
            case 1: case 2: case 3: case 4: case 5: case 6: case 9: case 10: body.code = c; break;
            default: body.code = 0; break;
        }
    }
    // Read independently of the code, so an unknown code still brings its message to the log.
    if (auto message = error->find("Message"); message != error->end() && message->is_string()) {
        body.message = message->get<std::string>();
    }
    return body;
}

std::optional<KeepAliveSettings> readRegistrationKeepAlive(std::span<const uint8_t> payload)
{
    nlohmann::json value;
    if (!util::decodeCbor(payload, kMaxNesting, value) || !value.is_object()) {
        return std::nullopt;
    }
    auto keepAlive = value.find("KeepAlive");
    if (keepAlive == value.end() || !keepAlive->is_object()) {
        return std::nullopt;
    }
    auto interval = readUnsigned(*keepAlive, "Interval");
    auto retry = readUnsigned(*keepAlive, "RetryInterval");
    auto maxRetries = readUnsigned(*keepAlive, "MaxRetries");
    // All three numbers or none: a partial set is not mixed with other settings. Only the retry
    // interval is refused at 0; the other two may be 0.
    if (!interval || !retry || !maxRetries || *retry == 0) {
        return std::nullopt;
    }
    return KeepAliveSettings{toMilliseconds(*interval), toMilliseconds(*retry), *maxRetries};
}

std::optional<DeviceAttachedState> readDeviceAttached(std::span<const uint8_t> payload)
{
    nlohmann::json value;
    if (!util::decodeCbor(payload, kMaxNesting, value)) {
        return std::nullopt;
    }
    DeviceAttachedState state;
    // The replace handler puts a substitute character where a string is not valid UTF-8; by
    // default dump() would throw there.
    state.json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto attached = value.find("Attached");
    // "Attached" is required and must be a boolean; a number 1 makes the whole reply invalid.
    if (attached == value.end() || !attached->is_boolean()) {
        return std::nullopt;
    }
    state.attached = attached->get<bool>();
    // Optional: when it is missing or no boolean, the default of true stands.
    if (auto region = value.find("InCurrentRegion"); region != value.end() && region->is_boolean()) {
        state.inCurrentRegion = region->get<bool>();
    }
    return state;
}

} // namespace velto
