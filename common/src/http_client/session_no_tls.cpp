/*
 * Fills in the two steps plain HTTP needs: the connected socket serves as the stream, and a
 * finished response is handed over at once.
 */
#include "session_no_tls.hpp"

#include <util/common_error.hpp>

namespace velto::http_client {

SessionNoTls::SessionNoTls(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
    : SessionBase(io, std::move(logger), "velto::http_client::SessionNoTls")
{
}

void SessionNoTls::onConnected(std::unique_ptr<boost::asio::ip::tcp::socket> socket, const std::string&,
                               ResponseCallback callback)
{
    socket_ = std::move(socket);
    writeRequest(std::move(callback));
}

void SessionNoTls::onResponse(ResponseCallback callback)
{
    Response response = toResponse(response_);
    boost::system::error_code ignored;
    // The response is complete by now, so a failing shutdown, perhaps because the peer closed
    // first, changes nothing.
    socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    callback(CommonError::ok, std::move(response));
}

} // namespace velto::http_client
