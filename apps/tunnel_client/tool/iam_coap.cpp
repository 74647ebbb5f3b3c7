#include "iam_coap.h"

#include <stdexcept>

namespace IAM {

namespace {

// Walks the CBOR once without building values: stops at the first container
// past the limit and keeps the reader's own parse error for the caller.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        if (auto parseError = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
            throw *parseError;
        }
        throw std::runtime_error(e.what());
    }

private:
    bool open()
    {
        if (depth_ >= kMaxCborDepth) {
            throw std::runtime_error("The CBOR answer is nested too deeply");
        }
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
};

} // namespace

std::shared_ptr<velto::client::Coap> executeCoap(std::shared_ptr<velto::client::Connection> connection,
                                                 const std::string& method, const std::string& path,
                                                 const std::optional<nlohmann::json>& body)
{
    auto coap = connection->createCoap(method, path);
    if (!coap) {
        throw velto::client::VeltoException(VELTO_CLIENT_EC_INVALID_ARGUMENT);
    }
    if (body) {
        coap->setRequestPayload(kCborContentFormat, nlohmann::json::to_cbor(*body));
    }
    coap->execute()->waitForResult();
    return coap;
}

nlohmann::json decodeCborAnswer(const std::vector<uint8_t>& payload)
{
    DepthCheck check;
    nlohmann::json::sax_parse(payload.begin(), payload.end(), &check, nlohmann::json::input_format_t::cbor, true);
    return nlohmann::json::from_cbor(payload.begin(), payload.end(), true, true,
                                     nlohmann::json::cbor_tag_handler_t::error);
}

} // namespace IAM
