#include "rendezvous.hpp"

#include <util/common_error.hpp>

#include <boost/asio/post.hpp>

namespace velto::rendezvous {

namespace {
constexpr const char* kModule = "rendezvous";
}

Rendezvous::Rendezvous(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                       std::shared_ptr<coap::CoapClient>, std::shared_ptr<P2pSocket>, context::Context&,
                       const util::RandomId&)
    : io_(io), logger_(std::move(logger)), tracker_(logger_, "velto::rendezvous::Rendezvous")
{
}

void Rendezvous::handlePacket(std::span<const uint8_t> packet, std::shared_ptr<Channel>)
{
    VELTO_LOG_TRACE(logger_, kModule, "dropping rendezvous packet of {} bytes: no rendezvous running", packet.size());
}

void Rendezvous::asyncRendedezvous(const std::string&, uint16_t, Completion completion)
{
    boost::system::error_code ec = stopped_ ? CommonError::stopped : CommonError::not_implemented;
    if (!stopped_) {
        VELTO_LOG_INFO(logger_, kModule, "Peer-to-peer rendezvous is not available in this build");
    }
    boost::asio::post(io_, [self = shared_from_this(), ec, completion = std::move(completion)]() {
        completion(ec, nullptr);
    });
}

void Rendezvous::stop()
{
    stopped_ = true;
}

} // namespace velto::rendezvous
