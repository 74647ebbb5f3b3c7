// CBOR bodies as the client library decodes them (answers of the device's
// CoAP resources), at the nesting limits the library uses; a decoded value
// must encode back to CBOR that decodes to the same value.

#include <util/cbor.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> bytes(data, size);
    for (std::size_t depth : {std::size_t{0}, std::size_t{4}, std::size_t{16}}) {
        nlohmann::json value;
        if (!velto::util::decodeCbor(bytes, depth, value)) {
            continue;
        }
        std::vector<uint8_t> again = nlohmann::json::to_cbor(value);
        nlohmann::json back;
        // Compared as text, where NaN is null like itself and bad UTF-8 is replaced alike.
        auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
        if (!velto::util::decodeCbor(again, depth, back) || text(back) != text(value)) {
            abort();
        }
    }
    return 0;
}
