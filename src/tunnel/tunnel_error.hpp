/*
 * Gives tunnel failures their own Boost error codes, with the enum values in the same order as the
 * message texts.
 */
#pragma once

#include <util/error_category.hpp>

namespace velto::tunnel {

class TunnelError : public util::TableErrorCategory {
public:
    enum Code : int { ok = 0, port_in_use = 1, privileged_port = 2 };
    static const TunnelError& instance();

private:
    TunnelError();
};

boost::system::error_code make_error_code(TunnelError::Code e);

} // namespace velto::tunnel

VELTO_ERROR_ENUM(velto::tunnel::TunnelError::Code)
