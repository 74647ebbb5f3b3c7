#include "cbor.hpp"

#include <string>

namespace velto {

namespace {

// Counts open containers during a SAX walk and stops it past the limit, so
// hostile nesting is refused before any value is built.
class DepthLimit : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit DepthLimit(std::size_t maxDepth) : maxDepth(maxDepth) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override
    {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override
    {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::size_t maxDepth;
    std::size_t depth = 0;

private:
    bool open()
    {
        if (depth >= maxDepth) {
            return false;
        }
        ++depth;
        return true;
    }
};

} // namespace

namespace util {

bool decodeCbor(std::span<const uint8_t> bytes, std::size_t maxDepth, nlohmann::json& result)
{
    try {
        DepthLimit limit(maxDepth);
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
