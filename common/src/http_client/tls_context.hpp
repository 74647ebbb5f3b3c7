#pragma once
// A TLS client context that trusts exactly the given root certificates.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <vector>

namespace velto::http_client {

// Each text must hold at least one PEM certificate; every certificate of it is
// trusted. An empty list, or a text without a readable certificate, gives
// CommonError::invalid_argument and no context.
std::shared_ptr<boost::asio::ssl::context> createTlsContext(const std::vector<std::string>& pemTexts,
                                                            boost::system::error_code& ec);

// The same context settings without any trusted root: every handshake fails
// its certificate verification.
std::shared_ptr<boost::asio::ssl::context> createUntrustingTlsContext();

} // namespace velto::http_client
