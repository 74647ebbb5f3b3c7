#include "nat_analysis.hpp"

namespace velto::rendezvous {

std::shared_ptr<StunTest> StunTest::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                           std::shared_ptr<P2pSocket> socket)
{
    return std::make_shared<StunTest>(io, std::move(logger), std::move(socket));
}

StunTest::StunTest(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, std::shared_ptr<P2pSocket> socket)
    : io_(io), logger_(std::move(logger)), socket_(std::move(socket)), tracker_(logger_, "velto::rendezvous::StunTest")
{
}

void StunTest::handlePacket(std::span<const uint8_t> packet)
{
    // No analysis is running yet, so no request can match.
    VELTO_LOG_TRACE(logger_, "stun_client", "dropping STUN message of {} bytes without a pending request",
                    packet.size());
}

void StunTest::stop()
{
    stopped_ = true;
}

} // namespace velto::rendezvous
