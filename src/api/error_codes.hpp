#pragma once

#include <velto_client.h>

#include <boost/system/error_code.hpp>

namespace velto::api {

// The exported code of an internal error code; 3 (unknown) for anything
// without a table entry. Writes no log.
VeltoClientError mapErrorCode(const boost::system::error_code& ec);

} // namespace velto::api
