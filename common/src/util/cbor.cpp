#include "cbor.hpp"

#include "cbor_depth_limit.hpp"

#include <string>

namespace velto {

namespace util {

bool decodeCbor(std::span<const uint8_t> bytes, std::size_t maxDepth, nlohmann::json& result)
{
    try {
        CborDepthLimit limit(maxDepth);
        // Strict: exactly one item, nothing after it. Tags are errors by default.
        if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &limit, nlohmann::json::input_format_t::cbor,
                                       true)) {
            return false;
        }
        nlohmann::json value = nlohmann::json::from_cbor(bytes.begin(), bytes.end(), true, true,
                                                         nlohmann::json::cbor_tag_handler_t::error);
        result.swap(value);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace util
} // namespace velto
