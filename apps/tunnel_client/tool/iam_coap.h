// One CoAP request to the device's IAM resources and the decoding of its CBOR
// answer, shared by the IAM requests and the commands that ask themselves.
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace IAM {

inline constexpr int kCborContentFormat = 60;
// The device's IAM answers nest three levels at most; anything far deeper is
// refused before the reader recurses into it.
inline constexpr std::size_t kMaxCborDepth = 16;

// Sends the request (with the body as CBOR when given) and waits for the
// answer. Throws VeltoException when the request cannot be made or fails.
std::shared_ptr<velto::client::Coap> executeCoap(std::shared_ptr<velto::client::Connection> connection,
                                                 const std::string& method, const std::string& path,
                                                 const std::optional<nlohmann::json>& body = std::nullopt);

// The payload as exactly one CBOR item. Throws the JSON library's parse error
// for malformed or trailing data, and std::runtime_error past kMaxCborDepth.
nlohmann::json decodeCborAnswer(const std::vector<uint8_t>& payload);

} // namespace IAM
