/*
 * Declares the error codes shared across the program as a Boost error category, so that they can
 * be compared and passed on as error_code values.
 */
#pragma once

#include "error_category.hpp"

namespace velto {

class CommonError : public util::TableErrorCategory {
public:
    // Each value is an index into the message table, so a new code needs its text at the same
    // position.
    enum Code : int {
        ok = 0,
        stopped = 1,
        operation_canceled = 2,
        timeout = 3,
        aborted = 4,
        closed = 5,
        eof = 6,
        never_here = 7,
        operation_in_progress = 8,
        invalid_argument = 9,
        invalid_state = 10,
        no_data = 11,
        not_implemented = 12,
        bad_response = 13,
        bad_request = 14,
        not_found = 15,
        forbidden = 16,
        operation_failed = 17,
        too_many_requests = 18,
        unauthorized = 19,
        dns_lookup_failed = 20,
        connection_refused = 21,
        invalid_url = 22,
        unsupported_protocol = 23,
        not_connected = 24,
        certificate_verification_failed = 25,
    };
    static const CommonError& instance();

private:
    CommonError();
};

boost::system::error_code make_error_code(CommonError::Code e);

} // namespace velto

// Stands outside the namespace because the macro itself opens boost::system.
VELTO_ERROR_ENUM(velto::CommonError::Code)
