// Runs one NAT analysis from the network namespace it is started in and
// prints its outcome on one line: "mapping=<n> filtering=<n> mapped=<ip>:<port>"
// or "error=<message>". Used by the NAT lab test.
#include <stun_cpp/stun_client.hpp>

#include "../udp_stun_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// The exit status is 2 for a wrong argument count, 0 once the completion has run and 1 when none
// came within 30 seconds. An analysis that ends in an error still exits with 0, so a caller has to
// read the printed line to tell failure from success.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <server address> <port>\n", argv[0]);
        return 2;
    }
    boost::asio::io_context io;
    // Port 0 lets the system pick a free local port on the IPv4 wildcard address.
    auto primary = std::make_shared<velto::stun::test::UdpStunConnection>(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    velto::stun::StunClient client(io, nullptr, primary);
    // Answers reach the client through this pointer, so it is set before the first request goes
    // out.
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
                            // Closing the socket ends the pending receive with an error, which
                            // keeps the receive loop from arming itself again.
                            primary->close();
                            client.stop();
                        });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Running in slices of 100 ms lets the loop look at the flag and the deadline between
    // handlers.
    while (!done && std::chrono::steady_clock::now() < end) {
        io.run_for(std::chrono::milliseconds(100));
    }
    if (!done) {
        std::printf("error=no outcome\n");
    }
    return done ? 0 : 1;
}
