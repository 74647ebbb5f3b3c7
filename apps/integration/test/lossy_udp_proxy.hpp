#pragma once
// A UDP proxy for tests on loopback: clients send to its port, it forwards to
// a target port on 127.0.0.1 from one socket per client, and answers go back
// the same way. On the way it drops, duplicates, delays and reorders
// datagrams by a seeded schedule, and a test may look at, replace or inject
// datagrams in either direction.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace velto::integration {

struct LossSchedule {
    uint64_t seed = 1;
    double loss = 0;       // share of datagrams dropped
    double duplicate = 0;  // share sent twice
    double reorder = 0;    // share held back so that later ones overtake it
    int maxDelayMs = 0;    // every datagram waits between 0 and this long
    int reorderDelayMs = 20;
};

class LossyUdpProxy {
public:
    enum class Direction { TO_TARGET, TO_CLIENT };
    using Bytes = std::vector<uint8_t>;
    // Sees every datagram before the schedule does and returns what travels
    // on in its place: the datagram itself, nothing, or several.
    using Filter = std::function<std::vector<Bytes>(Direction, const Bytes&)>;

    struct Counts {
        uint64_t received = 0;  // datagrams that came in, both directions
        uint64_t dropped = 0;
        uint64_t duplicated = 0;
        uint64_t reordered = 0;
    };

    LossyUdpProxy(uint16_t targetPort, LossSchedule schedule);
    ~LossyUdpProxy();
    LossyUdpProxy(const LossyUdpProxy&) = delete;
    LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

    // The port clients send to; 0 when the proxy could not start.
    uint16_t port() const { return port_; }
    Counts counts();
    void setFilter(Filter filter);
    // A new schedule for the datagrams that come from now on.
    void setSchedule(LossSchedule schedule);
    // Sends a datagram now, past filter and schedule: to the target from the
    // socket of the client seen last, or to that client. False without one.
    bool inject(Direction direction, const Bytes& datagram);

private:
    struct Flow {
        int fd = -1;  // connected to the target
        sockaddr_in client{};
    };
    struct Pending {
        std::chrono::steady_clock::time_point at{};
        uint64_t order = 0;
        Direction direction = Direction::TO_TARGET;
        int flowFd = -1;
        Bytes datagram;
        bool operator>(const Pending& other) const
        {
            return at != other.at ? at > other.at : order > other.order;
        }
    };

    void run();
    void receiveFromClients();
    void receiveFromTarget(Flow& flow);
    void schedule(Direction direction, int flowFd, Bytes datagram);
    void sendDue();
    void transmit(const Pending& pending);
    int timeoutMs();
    void wake();
    Flow* flowOf(int fd);

    uint16_t targetPort_;
    uint16_t port_ = 0;
    int frontFd_ = -1;
    int wakeFd_ = -1;
    std::mutex mutex_;  // what the test thread shares with the proxy thread
    LossSchedule schedule_;
    uint64_t random_;
    Filter filter_;
    Counts counts_;
    std::map<std::array<uint8_t, 6>, Flow> flows_;
    int lastFlowFd_ = -1;
    uint64_t order_ = 0;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velto::integration
