/*
 * Runs one NAT analysis at a time and shares its result with every request waiting for it.
 * Requests collect in operations_ while running_ is set; handleResult() converts the client's
 * record and posts each callback. The STUN client sends through send(), and replies come back in
 * through handlePacket().
 */
#include "nat_analysis.hpp"

#include <util/common_error.hpp>

#include <boost/asio/post.hpp>

namespace velto::rendezvous {

std::optional<NatType> natTypeOf(uint32_t value)
{
    // The accepted values form one range from 1 to 3, so 2 is returned as is, while 0 or 4 gives
    // nothing.
    if (value >= VELTO_STUN_NAT_INDEPENDENT && value <= VELTO_STUN_NAT_PORT_DEPENDENT) {
        return static_cast<NatType>(value);
    }
    return std::nullopt;
}

std::shared_ptr<StunTest> StunTest::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                           std::shared_ptr<PacketSender> socket)
{
    // Two steps, because start() calls shared_from_this(), which works only once a shared_ptr owns
    // the object.
    auto test = std::make_shared<StunTest>(io, std::move(logger), std::move(socket));
    test->start();
    return test;
}

StunTest::StunTest(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                   std::shared_ptr<PacketSender> socket)
    : io_(io), socket_(socket), logger_(std::move(logger)), tracker_(logger_, "velto::rendezvous::StunTest")
{
}

void StunTest::start()
{
    client_ = std::make_shared<stun::StunClient>(io_, logger_, shared_from_this());
}

std::shared_ptr<StunTestOperation> StunTest::asyncStunTest(const std::string& host, uint16_t port,
                                                           StunTestCallback callback)
{
    auto operation = std::make_shared<StunTestOperation>(StunTestOperation{std::move(callback)});
    operations_.insert(operation);
    // Already queued above, so this request gets the running analysis's result.
    if (running_) {
        return operation;
    }
    running_ = true;
    // A weak pointer lets the test be destroyed during an analysis; a late result is then ignored.
    std::weak_ptr<StunTest> weak = weak_from_this();
    client_->asyncAnalyzeSimple(host, port, [weak](const boost::system::error_code& ec, const velto_stun_result* r) {
        if (auto self = weak.lock()) {
            self->handleResult(ec, r);
        }
    });
    return operation;
}

void StunTest::handleResult(const boost::system::error_code& ec, const velto_stun_result* record)
{
    // Cleared before the callbacks are posted, so a callback can start a new analysis.
    running_ = false;
    StunResult result;
    // On an error the result stays empty, but the waiting callbacks still receive it with the
    // error code.
    if (!ec && record != nullptr) {
        result.mapping = natTypeOf(record->mapping);
        result.filtering = natTypeOf(record->filtering);
        if (record->defectRouterTested) {
            result.defectFirewall = record->defectFirewall;
        }
        result.endpoints.push_back(stun::toUdpEndpoint(record->mappedEndpoint));
    }
    // Takes the whole set, so requests made from now on belong to the next analysis.
    auto operations = std::exchange(operations_, {});
    for (const auto& operation : operations) {
        // Whoever empties the callback first runs it, here or in cancelOperation(), which keeps it
        // to one call.
        if (auto callback = std::exchange(operation->callback, nullptr)) {
            boost::asio::post(io_, [callback = std::move(callback), ec, result]() { callback(ec, result); });
        }
    }
}

void StunTest::cancelOperation(const std::shared_ptr<StunTestOperation>& operation)
{
    if (!operation) {
        return;
    }
    operations_.erase(operation);
    // Cancelling after the result was delivered finds no callback and posts nothing.
    if (auto callback = std::exchange(operation->callback, nullptr)) {
        boost::asio::post(io_, [callback = std::move(callback)]() {
            callback(CommonError::operation_canceled, StunResult{});
        });
    }
}

void StunTest::handlePacket(std::span<const uint8_t> packet)
{
    client_->handlePacket(packet);
}

void StunTest::stop()
{
    client_->stop();
}

void StunTest::send(std::span<const uint8_t> data, const boost::asio::ip::udp::endpoint& endpoint,
                    SendHandler handler)
{
    auto socket = socket_.lock();
    if (!socket) {
        // The context closed its socket first: the send fails instead of
        // reaching a socket that is gone.
        boost::asio::post(io_, [handler = std::move(handler)]() { handler(CommonError::stopped); });
        return;
    }
    socket->asyncSendPacket(data, endpoint, std::move(handler));
}

} // namespace velto::rendezvous
