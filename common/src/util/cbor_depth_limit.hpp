#pragma once
// A SAX walk over CBOR that builds no value and stops at the first container
// nested past a limit, so hostile nesting is refused before a decoder that
// recurses sees it. Header only: the tunnel client tool uses it too.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace velto::util {

class CborDepthLimit : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit CborDepthLimit(std::size_t maxDepth) : maxDepth_(maxDepth) {}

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
        if (auto error = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
            parseError_.emplace(*error);
        }
        return false;
    }

    // Why the walk stopped, when it did.
    bool tooDeep() const { return tooDeep_; }
    const std::optional<nlohmann::json::parse_error>& parseError() const { return parseError_; }

private:
    bool open()
    {
        if (depth_ >= maxDepth_) {
            tooDeep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
    std::optional<nlohmann::json::parse_error> parseError_;
};

} // namespace velto::util
