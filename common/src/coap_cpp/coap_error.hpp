/*
 * Declares the CoAP error codes as a Boost.System category, so a completion can carry them in the
 * same error_code as common errors; their values match positions in the message table.
 */
#pragma once

#include <util/error_category.hpp>

namespace velto::coap {

class CoapError : public util::TableErrorCategory {
public:
    enum Code : int {
        ok = 0,
        packet_parse_error = 1,
        critical_option_not_supported = 2,
        option_parse_error = 3,
        timed_out = 4,
        no_response = 5,
        no_content_type = 6,
        response_too_large = 7,
    };
    static const CoapError& instance();

private:
    CoapError();
};

boost::system::error_code make_error_code(CoapError::Code e);

} // namespace velto::coap

VELTO_ERROR_ENUM(velto::coap::CoapError::Code)
