// Runs one NAT analysis from the network namespace it is started in and
// prints its outcome on one line: "mapping=<n> filtering=<n> mapped=<ip>:<port>"
// or "error=<message>". Used by the NAT lab test.
#include <stun_cpp/stun_client.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using boost::asio::ip::udp;

class PrimarySocket : public velto::stun::StunConnection {
public:
    explicit PrimarySocket(boost::asio::io_context& io) : socket_(io, udp::endpoint(udp::v4(), 0)) {}
    void start(velto::stun::StunClient* client)
    {
        client_ = client;
        receive();
    }
    void send(std::span<const uint8_t> data, const udp::endpoint& ep, SendHandler handler) override
    {
        auto copy = std::make_shared<std::vector<uint8_t>>(data.begin(), data.end());
        socket_.async_send_to(boost::asio::buffer(*copy), ep,
                              [copy, handler](const boost::system::error_code& ec, std::size_t) { handler(ec); });
    }
    void close() { socket_.close(); }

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
    udp::socket socket_;
    velto::stun::StunClient* client_ = nullptr;
    std::array<uint8_t, 1500> buffer_{};
    udp::endpoint from_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <server address> <port>\n", argv[0]);
        return 2;
    }
    boost::asio::io_context io;
    auto primary = std::make_shared<PrimarySocket>(io);
    velto::stun::StunClient client(io, nullptr, primary);
    primary->start(&client);
    bool done = false;
    client.asyncAnalyze(argv[1], static_cast<uint16_t>(std::atoi(argv[2])),
                        [&](const boost::system::error_code& ec, const velto_stun_result* r) {
                            done = true;
                            if (ec || r == nullptr) {
                                std::printf("error=%s\n", ec.message().c_str());
                            } else {
                                auto mapped = velto::stun::toUdpEndpoint(r->mappedEndpoint);
                                std::printf("mapping=%u filtering=%u mapped=%s:%u\n", r->mapping, r->filtering,
                                            mapped.address().to_string().c_str(), mapped.port());
                            }
                            primary->close();
                            client.stop();
                        });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < end) {
        io.run_for(std::chrono::milliseconds(100));
    }
    if (!done) {
        std::printf("error=no outcome\n");
    }
    return done ? 0 : 1;
}
