/*
 * Numbers the outcomes of an analysis, with 0 for success, in a form that converts to a boost
 * error_code for the completion handler.
 */
#pragma once

#include <util/error_category.hpp>

namespace velto::stun {

class StunError : public util::TableErrorCategory {
public:
    enum Code : int {
        ok = 0,
        failed = 1,
        no_valid_endpoint = 2,
        timer_failure = 3,
    };
    static const StunError& instance();

private:
    StunError();
};

boost::system::error_code make_error_code(StunError::Code e);

} // namespace velto::stun

VELTO_ERROR_ENUM(velto::stun::StunError::Code)
