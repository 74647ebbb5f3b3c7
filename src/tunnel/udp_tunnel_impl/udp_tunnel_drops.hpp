#pragma once
// Counts of the datagrams that the UDP tunnels of the client library dropped,
// by where and why, for the whole process: one relaxed atomic add per drop,
// so the data path can afford them. Benchmarks and tests read them and look
// at differences; each tunnel logs them (udp_tunnel_impl.hpp).

#include <cstdint>
#include <string>

namespace velto::tunnel {

class UdpTunnelDrops {
public:
    enum Reason : int {
        // From the local socket: larger than the flow's MaxDatagramSize.
        TOO_LARGE = 0,
        // From the local socket: larger than the largest UDP datagram, cut by the kernel.
        CUT,
        // From the local socket: the device refused the flow, or it failed.
        NO_FLOW,
        // From the local socket: 32 flows are being made and none can give way.
        FLOW_TABLE_FULL,
        // Towards the device: the connection refused it.
        CONNECTION_REFUSED,
        // Towards the local sender: its socket did not take it.
        LOCAL_SEND_REFUSED,
        COUNT
    };

    static void count(Reason reason, uint64_t n = 1);
    static uint64_t read(Reason reason);
    static uint64_t total();
    // "too large for the flow: 3, no flow: 1": the reasons counted so far.
    static std::string describe();
};

} // namespace velto::tunnel
