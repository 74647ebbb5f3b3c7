#pragma once
// Counts of the datagrams that the UDP tunnels of the client library dropped,
// by where and why: each tunnel's own (a Tally, core thread only), which it
// logs, and the whole process's, one relaxed atomic add per drop so that the
// data path can afford them, which benchmarks and tests read as differences.
//
// The reasons speak the device's words: "no flow" is a datagram for a flow
// that does not exist, "flow refused" one whose flow the device refused or
// whose creation failed.

#include <array>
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
        // From the device on a port without a flow, or from a local sender
        // whose flow is gone (it closed while the datagram waited) or cannot
        // be made (the connection is gone).
        NO_FLOW,
        // From the local socket: the device refused the sender's flow, or its creation failed.
        FLOW_REFUSED,
        // From the local socket: 32 flows are being made and none can give way.
        FLOW_TABLE_FULL,
        // From the local socket: the sender's flow is still being made and
        // what it may keep meanwhile is used up.
        PENDING_FULL,
        // Towards the device: the connection refused it.
        CONNECTION_REFUSED,
        // Towards the local sender: its socket did not take it.
        LOCAL_SEND_REFUSED,
        COUNT
    };

    // One tunnel's counts; each also counts for the process.
    class Tally {
    public:
        void count(Reason reason, uint64_t n = 1);
        uint64_t read(Reason reason) const;
        uint64_t total() const;
        // "too large for the flow: 3, no flow: 1": the reasons counted so far.
        std::string describe() const;

    private:
        std::array<uint64_t, COUNT> counts_{};
    };

    // For the process only: a drop that no one tunnel made.
    static void count(Reason reason, uint64_t n = 1);
    // The whole process's counts, of every tunnel there is or was.
    static uint64_t read(Reason reason);
    static uint64_t total();
};

} // namespace velto::tunnel
