#include "tunnelling.hpp"

namespace velto::tunnel {

Tunnelling::Tunnelling(boost::asio::io_context&, std::weak_ptr<connection::Connection> connection,
                       std::shared_ptr<log::Logger> logger)
    : connection_(std::move(connection)), logger_(std::move(logger))
{
}

void Tunnelling::stop()
{
    stopped_ = true;
}

} // namespace velto::tunnel
