/*
 * Declares the relay client's own Boost error category, so its outcomes travel as ordinary
 * error_code values.
 */
#pragma once

#include <util/error_category.hpp>

namespace velto {

class RelayError : public util::TableErrorCategory {
public:
    // The values run without gaps from 0, matching the message table in order. ok has to stay 0,
    // which callers testing an error_code read as success.
    enum Code : int {
        ok = 0,
        invalid_json_response = 1,
        invalid_http_response = 2,
        hostname_lookup_failed = 3,
        no_relay_servers = 4,
        wrong_relay_fingerprint = 5,
        relay_proposal_rejected = 6,
        device_not_found = 7,
        device_not_attached = 8,
        bad_request = 9,
        forbidden = 10,
        token_rejected = 11,
        authorization_type_mismatch = 12,
        unknown_server_key = 13,
        unknown_product_id = 14,
        unknown_device_id = 15,
        device_not_in_current_region = 16,
    };
    static const RelayError& instance();

private:
    RelayError();
};

boost::system::error_code make_error_code(RelayError::Code e);

} // namespace velto

VELTO_ERROR_ENUM(velto::RelayError::Code)
