#pragma once
// CBOR from the network into JSON values, with a bound on nesting.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::util {

// True when the bytes are exactly one well-formed CBOR item, without tags,
// whose arrays and maps nest at most maxDepth deep; the result then holds the
// value. On false the result is left as it was. Never throws.
bool decodeCbor(std::span<const uint8_t> bytes, std::size_t maxDepth, nlohmann::json& result);

} // namespace velto::util
