/*
 * Performs one CoAP exchange and decodes a CBOR payload. Callers run executeCoap first, look at
 * the status code themselves, and pass the payload on to decodeCborAnswer when they expect
 * content.
 */
#include "iam_coap.h"

#include "cbor_depth_limit.hpp"

#include <stdexcept>

namespace IAM {

std::shared_ptr<velto::client::Coap> executeCoap(std::shared_ptr<velto::client::Connection> connection,
                                                 const std::string& method, const std::string& path,
                                                 const std::optional<nlohmann::json>& body)
{
    auto coap = connection->createCoap(method, path);
    // A request that could not be created becomes an exception, so callers meet it in the same way
    // as a failed one.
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
    // The first pass only walks the input and builds no value, so nesting is limited before
    // from_cbor builds the tree.
    velto::util::CborDepthLimit check(kMaxCborDepth);
    if (!nlohmann::json::sax_parse(payload.begin(), payload.end(), &check, nlohmann::json::input_format_t::cbor,
                                   true)) {
        if (check.tooDeep()) {
            throw std::runtime_error("The CBOR answer is nested too deeply");
        }
        if (check.parseError()) {
            throw *check.parseError();
        }
        throw std::runtime_error("The CBOR answer cannot be read");
    }
    // The two true arguments refuse bytes after the item and make errors throw; the tag handler
    // makes a tagged item an error as well.
    return nlohmann::json::from_cbor(payload.begin(), payload.end(), true, true,
                                     nlohmann::json::cbor_tag_handler_t::error);
}

} // namespace IAM
