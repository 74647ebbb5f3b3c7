/*
 * Implements StunConnection over one Boost.Asio socket. Starting it stores the client and arms the
 * first receive; each datagram received is handed to the client before the next receive is armed,
 * until an error, such as the one caused by closing, ends the loop. The receive handler holds a
 * bare pointer to this object, which must stay alive while the io context can still run that
 * handler.
 */
#pragma once
// The primary socket of an analysis in tests: a plain UDP socket whose STUN
// answers go back to the client. It can also lose every request.

#include <stun_cpp/stun_client.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <memory>
#include <vector>

namespace velto::stun::test {

class UdpStunConnection : public StunConnection {
public:
    UdpStunConnection(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& bindTo)
        : socket_(io, bindTo)
    {
    }

    void start(StunClient* client)
    {
        client_ = client;
        receive();
    }
    void send(std::span<const uint8_t> data, const boost::asio::ip::udp::endpoint& ep, SendHandler handler) override
    {
        // Dropped requests count too, which lets a test count sweeps that never reach the network.
        sent++;
        if (dropSends) {
            // Posted so that the handler never runs inside this call, just as with a real
            // asynchronous send.
            boost::asio::post(socket_.get_executor(), [handler]() { handler({}); });
            return;
        }
        // The caller's bytes need not outlive this call, so the handler keeps a copy alive until
        // the send has finished.
        auto copy = std::make_shared<std::vector<uint8_t>>(data.begin(), data.end());
        socket_.async_send_to(boost::asio::buffer(*copy), ep,
                              [copy, handler](const boost::system::error_code& ec, std::size_t) { handler(ec); });
    }
    uint16_t port() const { return socket_.local_endpoint().port(); }
    void close() { socket_.close(); }

    bool dropSends = false;
    int sent = 0;

private:
    void receive()
    {
        socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                                   [this](const boost::system::error_code& ec, std::size_t n) {
                                       if (ec) {
                                           return;
                                       }
                                       client_->handlePacket(std::span<const uint8_t>(buffer_.data(), n));
                                       receive();
                                   });
    }

    boost::asio::ip::udp::socket socket_;
    StunClient* client_ = nullptr;
    std::array<uint8_t, 1500> buffer_{};
    boost::asio::ip::udp::endpoint from_;
};

} // namespace velto::stun::test
