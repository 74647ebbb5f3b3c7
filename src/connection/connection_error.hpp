/*
 * Declares the connection error codes as a Boost error category, so they can be returned as
 * boost::system::error_code.
 */
#pragma once

#include <util/error_category.hpp>

namespace velto {

class ConnectionError : public util::TableErrorCategory {
public:
    enum Code : int {
        ok = 0,
        no_channels = 1,
        not_connected = 2,
        not_found = 3,
        no_value = 4,
        device_internal_error = 5,
    };
    static const ConnectionError& instance();

private:
    ConnectionError();
};

// Found through the namespace of Code when a code is converted.
boost::system::error_code make_error_code(ConnectionError::Code e);

} // namespace velto

VELTO_ERROR_ENUM(velto::ConnectionError::Code)
