// The NAT lab's cloud, run in its public namespace: the load balancer
// stand-in (reached through a TCP forwarder, since it listens on loopback
// only), the test relay, and the test attach service. The attach service and
// the relay's device side share ONE UDP socket: a device behind a NAT can be
// reached only from the address and port it sent to itself, and its p2p
// socket keeps its attach connection open, so the relay sends the device's
// connection packets from the attach service's socket to the endpoint the
// device attached from. Datagrams on that socket are told apart by their
// first byte: DTLS records (20 to 64) go to the attach service, connection
// packets (0xF0) to the relay.
//
//   lab_cloud DIR PUBLIC_ADDRESS STUN_HOST STUN_PORT [device-without-stun]
//
// The load balancer names the STUN server to the client; the attach service
// names it to the device unless "device-without-stun" is given.
//
// Writes DIR/cloud.json (the ports), DIR/lb_ca.pem and DIR/attach_ca.pem,
// keeps DIR/relay_stats.json current, and runs until its standard input ends.

#include "lab_support.hpp"

#include <http_client/test/lb_server_process.hpp>
#include <test_relay.hpp>
#include <test_support/attach_test_server.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

using nlohmann::json;
using velto::lab::writeText;

int main(int argc, char** argv)
{
    const bool deviceWithoutStun = argc == 6 && std::string(argv[5]) == "device-without-stun";
    if (argc != 5 && !deviceWithoutStun) {
        std::fprintf(stderr, "usage: lab_cloud DIR PUBLIC_ADDRESS STUN_HOST STUN_PORT [device-without-stun]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string publicAddress = argv[2];
    const std::string stunHost = argv[3];
    const auto stunPort = static_cast<uint16_t>(std::atoi(argv[4]));

    int deviceSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound = velto::lab::ipv4(publicAddress, 0);
    socklen_t boundLength = sizeof(bound);
    if (bind(deviceSocket, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        getsockname(deviceSocket, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        std::perror("bind");
        return 1;
    }

    velto_test::TestCa attachCa("lab attach ca");
    velto_test::AttachTestServer attach(attachCa, publicAddress,
                                        velto_test::AttachTestServer::SharedSocket{deviceSocket});
    attach.setStun(deviceWithoutStun ? "" : stunHost, stunPort);

    velto::testing::TestRelayConfig relayConfig;
    relayConfig.bindAddress = publicAddress;
    relayConfig.deviceSend = [&attach, deviceSocket](std::span<const uint8_t> packet) {
        sockaddr_storage device{};
        unsigned length = 0;
        if (attach.peer(&device, &length)) {
            sendto(deviceSocket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&device),
                   length);
        }
    };
    velto::testing::TestRelay relay(relayConfig);

    velto::testing::TestPki pki;
    if (!pki.ok()) {
        std::fprintf(stderr, "test PKI: %s\n", pki.error().c_str());
        return 1;
    }
    json answer{{"status", "relay"},
                {"relayToken", "test-relay-token"},
                {"relayFingerprintsFull", {relay.fingerprint()}},
                {"stun", {{"host", stunHost}, {"port", stunPort}}},
                {"relays", {{{"protocol", "udp"}, {"host", publicAddress}, {"port", relay.port()}, {"az", "lab"}}}}};
    velto::testing::LbServer lb(pki, {json{{"status", 200}, {"json", answer}}});
    if (!lb.started()) {
        std::fprintf(stderr, "the load balancer did not start\n");
        return 1;
    }
    const std::string base = lb.baseUrl();
    velto::lab::TcpForwarder lbForwarder(publicAddress, "127.0.0.1",
                                         static_cast<uint16_t>(std::atoi(base.substr(base.rfind(':') + 1).c_str())));

    std::atomic<bool> stopping{false};
    std::thread receiver([&] {
        uint8_t buffer[2048];
        while (!stopping) {
            pollfd p{deviceSocket, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            ssize_t n = recvfrom(deviceSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
            if (n <= 0) {
                continue;
            }
            if (buffer[0] >= 20 && buffer[0] <= 64) {
                attach.receive(buffer, static_cast<size_t>(n), &from, fromLength);
            } else if (buffer[0] == 0xF0) {
                relay.fromDevice(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
            }
        }
    });

    bool written = writeText(dir + "/lb_ca.pem", pki.pem("ca")) &&
                   writeText(dir + "/attach_ca.pem", attachCa.certificatePem()) &&
                   writeText(dir + "/cloud.json", json{{"attachPort", ntohs(bound.sin_port)},
                                                       {"lbPort", lbForwarder.port()},
                                                       {"relayPort", relay.port()}}
                                                      .dump());
    std::printf("cloud %s\n", written ? "ready" : "failed");
    std::fflush(stdout);

    // Until the test ends it; the relay's counters are kept on file for it.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (written && std::chrono::steady_clock::now() < end) {
        pollfd p{0, POLLIN, 0};
        char c;
        if (poll(&p, 1, 200) > 0 && read(0, &c, 1) <= 0) {
            break;
        }
        auto stats = relay.stats();
        writeText(dir + "/relay_stats.json", json{{"registrations", stats.registrations},
                                                  {"toDevice", stats.toDevice},
                                                  {"toClient", stats.toClient},
                                                  {"attachEnds", attach.count("attach-end")}}
                                                 .dump());
    }
    stopping = true;
    receiver.join();
    attach.stop();
    close(deviceSocket);
    return written ? 0 : 1;
}
