/*
 * Relays UDP datagrams on loopback between any number of clients and one target port, with a
 * single thread doing all the socket reads and sends. A datagram read from either side goes
 * through schedule(), which lets the filter rewrite it, draws its fate and queues it under a due
 * time; sendDue() later hands it to transmit(). Each client address gets a socket of its own
 * towards the target, so replies find their way back. mutex_ guards what the caller's threads
 * share with the loop: flows, queue, counters, filter and schedule.
 */
#include "lossy_udp_proxy.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velto::integration {

namespace {

// Large buffers, so that the kernel drops nothing of a fast transfer on top
// of what the schedule drops.
void enlargeBuffers(int fd)
{
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// Port 0 lets the kernel choose a free port, which the constructor reads back with getsockname().
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// splitmix64: the same seed gives the same decisions for the same traffic.
double nextUnit(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fill a double exactly, so the result lies in [0, 1): a probability of 0
    // never hits and one of 1 always does.
    return (double)(z >> 11) / (double)(1ull << 53);
}

}  // namespace

// The thread starts last, once the descriptors it polls exist. A failure returns before that, so
// the destructor has to cope with no thread and with negative descriptors.
LossyUdpProxy::LossyUdpProxy(uint16_t targetPort, LossSchedule schedule)
    : targetPort_(targetPort), schedule_(schedule), random_(schedule.seed)
{
    frontFd_ = socket(AF_INET, SOCK_DGRAM, 0);
    wakeFd_ = eventfd(0, EFD_NONBLOCK);
    sockaddr_in a = loopback(0);
    if (frontFd_ < 0 || wakeFd_ < 0 || bind(frontFd_, (sockaddr*)&a, sizeof(a)) != 0) {
        return;
    }
    enlargeBuffers(frontFd_);
    socklen_t length = sizeof(a);
    getsockname(frontFd_, (sockaddr*)&a, &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

// stop_ is set before the wake-up so that the woken loop sees it, and the join precedes the closes
// because the loop still uses the descriptors. Datagrams still queued are discarded.
LossyUdpProxy::~LossyUdpProxy()
{
    stop_ = true;
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    for (auto& [key, flow] : flows_) {
        close(flow.fd);
    }
    if (frontFd_ >= 0) {
        close(frontFd_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

LossyUdpProxy::Counts LossyUdpProxy::counts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// schedule() works on a copy, so a call of the previous filter may still be running when this
// returns.
void LossyUdpProxy::setFilter(Filter filter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = std::move(filter);
}

// Reseeding restarts the random sequence; datagrams already queued keep their due times.
void LossyUdpProxy::setSchedule(LossSchedule schedule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    schedule_ = schedule;
    random_ = schedule.seed;
}

// Goes out on the flow whose client sent last, past filter, loss and counters; false until some
// client has sent. Without the wake-up it could wait out a poll of up to 100 ms.
bool LossyUdpProxy::inject(Direction direction, const Bytes& datagram)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lastFlowFd_ < 0) {
            return false;
        }
        pending_.push({std::chrono::steady_clock::now(), order_++, direction, lastFlowFd_, datagram});
    }
    wake();
    return true;
}

void LossyUdpProxy::wake()
{
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
}

void LossyUdpProxy::run()
{
    std::vector<pollfd> fds;
    // These pointers are used after receiveFromClients() may have added flows, so flows_ must keep
    // its elements in place on insertion.
    std::vector<Flow*> flowOfIndex;
    while (!stop_) {
        fds.clear();
        flowOfIndex.clear();
        fds.push_back({frontFd_, POLLIN, 0});
        fds.push_back({wakeFd_, POLLIN, 0});
        {
            // Flows are added by this thread only; the lock keeps inject()'s
            // reads of lastFlowFd_ apart from the insertions.
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [key, flow] : flows_) {
                fds.push_back({flow.fd, POLLIN, 0});
                flowOfIndex.push_back(&flow);
            }
        }
        poll(fds.data(), fds.size(), timeoutMs());
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!read(wakeFd_, &count, sizeof(count));
        }
        if ((fds[0].revents & POLLIN) != 0) {
            receiveFromClients();
        }
        // The first two entries are the front and wake descriptors, so fds[2] belongs to
        // flowOfIndex[0]. A flow made in this round is polled from the next one.
        for (size_t i = 2; i < fds.size(); i++) {
            if ((fds[i].revents & POLLIN) != 0) {
                receiveFromTarget(*flowOfIndex[i - 2]);
            }
        }
        sendDue();
    }
}

void LossyUdpProxy::receiveFromClients()
{
    uint8_t buffer[65536];
    // The limit keeps a busy socket from holding up the other flows and the due sends; what is
    // left makes the next poll return at once.
    for (int i = 0; i < 64; i++) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = recvfrom(frontFd_, buffer, sizeof(buffer), MSG_DONTWAIT, (sockaddr*)&from, &length);
        if (n < 0) {
            return;
        }
        std::array<uint8_t, 6> key{};
        memcpy(key.data(), &from.sin_addr, 4);
        memcpy(key.data() + 4, &from.sin_port, 2);
        int flowFd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = flows_.find(key);
            if (it == flows_.end()) {
                Flow flow;
                flow.fd = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in target = loopback(targetPort_);
                // Connecting restricts the socket to the target's datagrams and lets transmit()
                // send without an address. On failure this datagram is skipped uncounted, and the
                // client's next one tries again.
                if (flow.fd < 0 || connect(flow.fd, (sockaddr*)&target, sizeof(target)) != 0) {
                    if (flow.fd >= 0) {
                        close(flow.fd);
                    }
                    continue;
                }
                enlargeBuffers(flow.fd);
                flow.client = from;
                it = flows_.emplace(key, flow).first;
            }
            flowFd = it->second.fd;
            lastFlowFd_ = flowFd;
        }
        // Called with mutex_ released, as schedule() locks it itself.
        schedule(Direction::TO_TARGET, flowFd, Bytes(buffer, buffer + n));
    }
}

void LossyUdpProxy::receiveFromTarget(Flow& flow)
{
    uint8_t buffer[65536];
    for (int i = 0; i < 64; i++) {
        ssize_t n = recv(flow.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        schedule(Direction::TO_CLIENT, flow.fd, Bytes(buffer, buffer + n));
    }
}

// The filter runs unlocked, so it may call the proxy's public methods without deadlock. It may
// return none, one or several datagrams, each with its own fate; those it removes count as
// received but not as dropped.
void LossyUdpProxy::schedule(Direction direction, int flowFd, Bytes datagram)
{
    Filter filter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_.received++;
        filter = filter_;
    }
    std::vector<Bytes> outputs;
    if (filter) {
        outputs = filter(direction, datagram);
    } else {
        outputs.push_back(std::move(datagram));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    auto delay = [&] {
        // With maxDelayMs at 2, a draw of 0.25 gives 500 microseconds.
        return std::chrono::microseconds((int64_t)(nextUnit(random_) * schedule_.maxDelayMs * 1000));
    };
    for (Bytes& output : outputs) {
        // The draws come in a fixed order: loss, delay, reorder, duplicate, then the copy's delay.
        // Changing that order changes what a given seed produces.
        if (nextUnit(random_) < schedule_.loss) {
            counts_.dropped++;
            continue;
        }
        auto at = now + delay();
        if (nextUnit(random_) < schedule_.reorder) {
            counts_.reordered++;
            at += std::chrono::milliseconds(schedule_.reorderDelayMs);
        }
        if (nextUnit(random_) < schedule_.duplicate) {
            counts_.duplicated++;
            // The copy has its own delay and no reorder hold, so it can overtake the original. It
            // is queued first because the original's bytes are moved away below.
            pending_.push({now + delay(), order_++, direction, flowFd, output});
        }
        pending_.push({at, order_++, direction, flowFd, std::move(output)});
    }
}

int LossyUdpProxy::timeoutMs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) {
        return 100;
    }
    auto wait = pending_.top().at - std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    // The cast truncates, so one is added to avoid waking early: 1.4 ms left waits 2. Under 1 ms
    // left gives 0, and the loop spins until the datagram is due.
    return ms <= 0 ? 0 : (int)std::min<int64_t>(ms + 1, 100);
}

void LossyUdpProxy::sendDue()
{
    for (;;) {
        Pending due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty() || pending_.top().at > std::chrono::steady_clock::now()) {
                return;
            }
            due = pending_.top();
            pending_.pop();
        }
        // Sent from a copy with the lock released, because transmit() may lock mutex_ again
        // through flowOf().
        transmit(due);
    }
}

void LossyUdpProxy::transmit(const Pending& pending)
{
    if (pending.direction == Direction::TO_TARGET) {
        (void)!send(pending.flowFd, pending.datagram.data(), pending.datagram.size(), 0);
        return;
    }
    // Replies leave from the front socket, so the client sees them come from the port it sent to.
    Flow* flow = flowOf(pending.flowFd);
    if (flow != nullptr) {
        (void)!sendto(frontFd_, pending.datagram.data(), pending.datagram.size(), 0, (sockaddr*)&flow->client,
                      sizeof(flow->client));
    }
}

// The pointer outlives the lock because flows are not erased while the thread runs, and only that
// thread adds them.
LossyUdpProxy::Flow* LossyUdpProxy::flowOf(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, flow] : flows_) {
        if (flow.fd == fd) {
            return &flow;
        }
    }
    return nullptr;
}

}  // namespace velto::integration
