// UDP tunnel echoes per second against socat forwarding to the same echo
// server, on loopback, runs alternating, medians: 1200-byte datagrams from
// one local socket, 1, 8, 32 or 64 of them in flight, the window refilled
// with one sendmmsg, and a window that a quiet spell empties so that lost
// datagrams cost a pause but never stall the count.
//
// The references: two socat hops, one where our client library runs and one
// where our device runs, as our tunnel has two ends that each receive and
// send every datagram; and one socat hop straight to the echo server.
//
// The sides: the load generator here and the echo server in a process of
// its own, both on the harness's CPU; our client library's threads, or the
// first socat, on the client's CPU; our device in a process of its own, or
// the second socat, on the server's CPU. Beside each rate: the system calls
// and CPU time per MB that each side spent, counting the 1200 bytes of a
// datagram each way.
//
// After each run's window the load generator stops sending and waits for
// what is still on its way (untimed), so that what never came back is known
// exactly: the datagrams dropped anywhere, printed for every run, and for
// our tunnel also those that the client library and the device counted as
// dropped, each on its own side.
//
// Counts that do not depend on the machine's speed, over the timed window
// alone: each datagram carries the time it was sent, so every echo gives a
// round trip (the median and the 99th percentile of a run); and each half of
// a side (our client library or the first socat, our device or the second
// socat) gives its wake-ups (voluntary context switches) per datagram echoed,
// and the share of the window it ran and that its whole CPU was busy, read
// from /proc as the window starts and ends (bench_load.hpp).

#include "bench_device.hpp"
#include "integration_support.hpp"
#include "udp_tunnel_support.hpp"

#include <bench_costs.hpp>
#include <bench_cpus.hpp>
#include <bench_load.hpp>
#include <bench_main.hpp>
#include <bench_processes.hpp>
#include <bench_side.hpp>
#include <bench_summary.hpp>
#include <bench_throughput.hpp>

#include <testing/child_process.h>
#include <tunnel/udp_tunnel_impl/udp_tunnel_drops.hpp>
#include <util/test/run_command.hpp>
#include <util/vu_drops.h>
#include <velto_client.h>
#include <velto_device.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velto_bench::Costs;
using velto_bench::CostCounter;

constexpr size_t kDatagramSize = 1200;
constexpr int kWindows[] = {1, 8, 32, 64};
constexpr int kQuietMs = 100;
// After the window: what comes back within this long of the last echo is late,
// not dropped; the whole wait is bounded.
constexpr int kDrainQuietMs = 300;
constexpr auto kDrainLimit = std::chrono::seconds(3);
constexpr auto kMeasureTime = std::chrono::milliseconds(1500);
constexpr int kRounds = 5;

velto_bench::Cpus cpus;

struct EchoRun {
    int64_t sent = 0;
    int64_t received = 0;
    int64_t late = 0;  // back after the window
    int64_t lost = 0;
    double seconds = 0;
    std::vector<double> roundTripsUs;  // of every echo back within the window
    double rate() const { return seconds > 0 ? (double)received / seconds : 0; }
    int64_t dropped() const { return sent - received - late; }
};

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The value below which the share q (0 to 1) of the values lie; NaN for none.
double percentile(std::vector<double> values, double q)
{
    if (values.empty()) {
        return NAN;
    }
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// True once a datagram sent to the port comes back, within about two seconds.
bool answers(uint16_t port)
{
    int fd = velto_test::loopbackUdpSocket(port);
    char probe[8] = "probe";
    bool back = false;
    for (int attempt = 0; attempt < 40 && !back; attempt++) {
        send(fd, probe, sizeof(probe), 0);
        pollfd p{fd, POLLIN, 0};
        back = poll(&p, 1, 50) > 0 && recv(fd, probe, sizeof(probe), 0) > 0;
        if (!back) {
            // A refusal (nothing bound yet) ends the poll at once.
            usleep(50000);
        }
    }
    close(fd);
    return back;
}

// Keeps inFlight datagrams on their way for the time, refilling the window
// with one sendmmsg on the connected socket. Each datagram starts with the
// time it was sent, which its echo brings back. windowStarts runs just before
// the window and windowEnds just after it, outside the time the run counts.
EchoRun echoFor(uint16_t port, Clock::duration window, int inFlight, const std::function<void()>& windowStarts,
                const std::function<void()>& windowEnds)
{
    int fd = velto_test::loopbackUdpSocket(port);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::vector<std::vector<uint8_t>> datagrams(inFlight, std::vector<uint8_t>(kDatagramSize, 0x5a));
    std::vector<uint8_t> buffer(65536);
    std::vector<iovec> iov(inFlight);
    std::vector<mmsghdr> messages(inFlight);
    for (int i = 0; i < inFlight; i++) {
        iov[i] = iovec{datagrams[i].data(), datagrams[i].size()};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const std::vector<uint8_t>& datagram = datagrams[0];
    // The first datagram of a new sender makes its flow (our tunnel's grant,
    // socat's child): once it is back, the window runs against a ready path.
    // A tunnel flow that is still being granted keeps only a few datagrams.
    bool ready = false;
    for (int attempt = 0; attempt < 20 && !ready; attempt++) {
        send(fd, datagram.data(), datagram.size(), 0);
        pollfd p{fd, POLLIN, 0};
        ready = poll(&p, 1, 100) > 0;
        while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }
    // The echoes of earlier tries that are still on their way would count as
    // the window's own.
    for (int quiet = 0; quiet < 10; quiet++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kQuietMs) <= 0) {
            break;
        }
        while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }
    EchoRun r;
    // Room for the echoes of a fast run, so that the window allocates nothing.
    r.roundTripsUs.reserve(262144);
    int outstanding = 0;
    windowStarts();
    auto start = Clock::now();
    auto end = start + window;
    while (Clock::now() < end) {
        if (outstanding < inFlight) {
            // One time for the whole refill: its datagrams leave in one call.
            const int64_t sentAt = nowNs();
            for (int i = 0; i < inFlight - outstanding; i++) {
                std::memcpy(datagrams[i].data(), &sentAt, sizeof(sentAt));
            }
            int sent = sendmmsg(fd, messages.data(), (unsigned)(inFlight - outstanding), 0);
            if (sent > 0) {
                outstanding += sent;
                r.sent += sent;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kQuietMs) <= 0) {
            // A quiet spell: whatever is in flight is taken as lost.
            r.lost += outstanding;
            outstanding = 0;
            continue;
        }
        ssize_t n = 0;
        while ((n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
            r.received++;
            outstanding = outstanding > 0 ? outstanding - 1 : 0;
            int64_t sentAt = 0;
            const int64_t now = nowNs();
            if (static_cast<size_t>(n) >= sizeof(sentAt)) {
                std::memcpy(&sentAt, buffer.data(), sizeof(sentAt));
            }
            // The probes that opened the flow carry no time.
            if (sentAt > 0 && sentAt <= now) {
                r.roundTripsUs.push_back(static_cast<double>(now - sentAt) / 1e3);
            }
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    windowEnds();
    auto drainEnd = Clock::now() + kDrainLimit;
    while (r.sent > r.received + r.late && Clock::now() < drainEnd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kDrainQuietMs) <= 0) {
            break;
        }
        while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
            r.late++;
        }
    }
    close(fd);
    return r;
}

velto_bench::Throughput figures;
// Every run's datagrams dropped anywhere, and those that the client library
// and the device counted, by side.
std::map<std::string, std::vector<int64_t>> droppedRuns;
std::map<std::string, std::vector<int64_t>> clientDroppedRuns;
std::map<std::string, std::vector<int64_t>> deviceDroppedRuns;

// The figures of a side at one window: "tunnel 8" and so on.
std::string sideAt(const std::string& side, int inFlight)
{
    return side + " " + std::to_string(inFlight);
}

// How one half of a side is counted: its costs over the whole run from the
// moment they are made, its load over the window alone from the threads that
// load() picks as the window starts, and its CPU (-1: not pinned).
struct HalfCounting {
    std::function<std::unique_ptr<CostCounter>()> costs;
    std::function<velto_bench::LoadWindow()> load;
    int cpu = -1;
};

// What the window of a run showed beside its rate: the round trips of its
// echoes, and for each half of the side its wake-ups per datagram echoed, the
// share of the window it ran and the share its CPU was busy with everything
// (NaN for a half that the side lacks or a CPU not pinned).
struct WindowRun {
    double roundTripMedianUs = NAN;
    double roundTripP99Us = NAN;
    double clientWakeups = NAN;
    double serverWakeups = NAN;
    double clientBusy = NAN;
    double serverBusy = NAN;
    double clientCpuBusy = NAN;
    double serverCpuBusy = NAN;
};
std::map<std::string, std::vector<WindowRun>> windowRuns;

// server may be null (one hop); deviceDrops, when given, reads the device's
// count of what it dropped.
void measure(benchmark::State& state, const std::string& name, uint16_t port, int inFlight,
             const HalfCounting& client, const HalfCounting* server,
             const std::function<int64_t()>& deviceDrops = nullptr)
{
    for (auto _ : state) {
        auto clientCounter = client.costs();
        auto serverCounter = server != nullptr ? server->costs() : nullptr;
        const int64_t deviceBefore = deviceDrops ? deviceDrops() : 0;
        const auto clientBefore = velto::tunnel::UdpTunnelDrops::total();
        std::optional<velto_bench::LoadWindow> clientLoad;
        std::optional<velto_bench::LoadWindow> serverLoad;
        std::optional<velto_bench::ProcessorWindow> processors;
        velto_bench::Load clientWindow;
        velto_bench::Load serverWindow;
        std::map<int, double> cpuBusy;
        EchoRun echo = echoFor(
            port, kMeasureTime, inFlight,
            [&] {
                clientLoad.emplace(client.load());
                if (server != nullptr) {
                    serverLoad.emplace(server->load());
                }
                processors.emplace();
            },
            [&] {
                cpuBusy = processors->busy();
                clientWindow = clientLoad->read();
                if (serverLoad) {
                    serverWindow = serverLoad->read();
                }
            });
        velto_bench::ThroughputRun r;
        r.rate = echo.rate();
        r.mb = static_cast<double>(echo.received * kDatagramSize * 2) / 1e6;
        r.client = clientCounter->read();
        if (serverCounter) {
            r.server = serverCounter->read();
        }
        if (echo.received == 0) {
            figures.fail(name, "nothing came back");
            state.SkipWithError("nothing came back");
            return;
        }
        figures.add(name, r);
        droppedRuns[name].push_back(echo.dropped());
        WindowRun w;
        w.roundTripMedianUs = percentile(echo.roundTripsUs, 0.5);
        w.roundTripP99Us = percentile(echo.roundTripsUs, 0.99);
        const auto perDatagram = [&echo](const velto_bench::Load& load) {
            return static_cast<double>(load.sleeps) / static_cast<double>(echo.received);
        };
        w.clientWakeups = perDatagram(clientWindow);
        w.clientBusy = clientWindow.busy();
        w.clientCpuBusy = velto_bench::busyOf(cpuBusy, client.cpu);
        if (server != nullptr) {
            w.serverWakeups = perDatagram(serverWindow);
            w.serverBusy = serverWindow.busy();
            w.serverCpuBusy = velto_bench::busyOf(cpuBusy, server->cpu);
        }
        windowRuns[name].push_back(w);
        state.SetIterationTime(echo.seconds);
        state.SetItemsProcessed(echo.received);
        state.counters["datagrams_per_s"] = echo.rate();
        state.counters["lost"] = (double)echo.lost;
        state.counters["dropped"] = (double)echo.dropped();
        state.counters["rtt_us"] = w.roundTripMedianUs;
        state.counters["rtt_p99_us"] = w.roundTripP99Us;
        if (deviceDrops) {
            const int64_t byDevice = deviceDrops() - deviceBefore;
            // In the summary only: a counter that some rows lack breaks the table.
            deviceDroppedRuns[name].push_back(byDevice);
            clientDroppedRuns[name].push_back(
                static_cast<int64_t>(velto::tunnel::UdpTunnelDrops::total() - clientBefore));
        }
    }
}

// ---- the echo server and our device, each in its own process ---------------------

std::unique_ptr<velto_bench::SideProcess> echoSide;
std::unique_ptr<velto_bench::SideProcess> deviceSide;

struct DeviceServices {
    std::unique_ptr<velto::integration::Authorizer> authorizer;
};

// ---- our client -------------------------------------------------------------

bool clientLibraryThread(pid_t, const velto_bench::ThreadInfo& t)
{
    return t.name.rfind("velto_client", 0) == 0;
}

struct TunnelClient {
    VeltoClient* client = nullptr;
    VeltoClientConnection* connection = nullptr;
    VeltoClientUdpTunnel* tunnel = nullptr;
    VeltoClientFuture* future = nullptr;
    uint16_t port = 0;
    std::string why;

    explicit TunnelClient(uint16_t devicePort)
    {
        client = velto_client_new();
        future = velto_client_future_new(client);
        if (velto::integration::connectDirect(client, devicePort, future, &connection) != VELTO_CLIENT_EC_OK) {
            why = "the client did not connect";
            return;
        }
        tunnel = velto_client_udp_tunnel_new(connection);
        velto_client_udp_tunnel_open(tunnel, future, "echo", 0);
        if (velto_client_future_timed_wait(future, 10000) != VELTO_CLIENT_EC_OK ||
            velto_client_udp_tunnel_get_local_port(tunnel, &port) != VELTO_CLIENT_EC_OK || !answers(port)) {
            why = "the tunnel does not answer";
            port = 0;
        }
    }
    ~TunnelClient()
    {
        if (tunnel != nullptr) {
            velto_client_udp_tunnel_stop(tunnel);
            velto_client_udp_tunnel_free(tunnel);
        }
        velto_client_future_free(future);
        velto_client_connection_free(connection);
        velto_client_stop(client);
        velto_client_free(client);
    }
};

std::unique_ptr<TunnelClient> tunnelClient;

void udpTunnelEcho(benchmark::State& state, int inFlight)
{
    const std::string name = sideAt("tunnel", inFlight);
    if (!deviceSide->ready() || tunnelClient->port == 0) {
        figures.fail(name, deviceSide->ready() ? tunnelClient->why : "the device did not start");
        state.SkipWithError(figures.failure(name).c_str());
        return;
    }
    const HalfCounting client{[] { return std::make_unique<CostCounter>(getpid(), clientLibraryThread); },
                              [] { return velto_bench::LoadWindow({getpid()}, clientLibraryThread); }, cpus.client};
    const HalfCounting device{[] { return std::make_unique<CostCounter>(deviceSide->pid()); },
                              [] { return velto_bench::LoadWindow({deviceSide->pid()}); }, cpus.server};
    measure(state, name, tunnelClient->port, inFlight, client, &device,
            [] { return static_cast<int64_t>(deviceSide->report()); });
}

// socat forwarding each local sender to a port, on a CPU, in a process group
// of its own so that its forked children are killed with it.
struct SocatForwarder {
    velto::testing::TempDir dir;
    std::unique_ptr<velto_test::ChildProcess> process;
    pid_t pid = -1;
    uint16_t port = 0;
    std::string why;

    SocatForwarder(int cpu, uint16_t toPort)
    {
        if (!velto_bench::have("socat")) {
            why = "socat is not installed";
            return;
        }
        // A UDP listener that forks binds its port again for the next sender,
        // so it cannot take port 0. A port that another program took meanwhile
        // makes socat end before it says it listens, and a new one is tried, a
        // bounded number of times.
        for (int attempt = 0; attempt < 5 && port == 0; attempt++) {
            const uint16_t candidate = velto_test::freeUdpPort();
            process = std::make_unique<velto_test::ChildProcess>(
                velto_bench::pinnedCommand(cpu, {"socat", "-d", "-d",
                                                 "UDP4-LISTEN:" + std::to_string(candidate) +
                                                     ",bind=127.0.0.1,reuseaddr,fork",
                                                 "UDP4:127.0.0.1:" + std::to_string(toPort)}),
                velto_test::ChildOptions{
                    .outputFile = dir.file("socat.log"), .ownGroup = true, .grace = std::chrono::milliseconds(0)});
            if (process->portAfter("listening on UDP AF=2 127.0.0.1:", std::chrono::seconds(5)) == candidate) {
                port = candidate;
            }
        }
        if (port == 0 || !answers(port)) {
            why = "socat does not forward";
            port = 0;
            return;
        }
        pid = process->pid();
    }
};

// One hop: socat on the client's CPU straight to the echo server. Two hops:
// socat on the client's CPU to socat on the server's CPU to the echo server.
std::unique_ptr<SocatForwarder> socatOneHop;
std::unique_ptr<SocatForwarder> socatDeviceHop;
std::unique_ptr<SocatForwarder> socatClientHop;

// socat forks a child for each new sender, as each run's socket is; the
// costs follow the children it forks from the moment they are made, and the
// load is that of socat and its children as the window starts (the run's
// child among them, made by the first datagram of its sender).
HalfCounting socatHop(pid_t pid, int cpu)
{
    return HalfCounting{[pid] { return std::make_unique<CostCounter>(pid); },
                        [pid] { return velto_bench::LoadWindow(velto_bench::processTree(pid)); }, cpu};
}

void socatEcho(benchmark::State& state, const std::string& side, const SocatForwarder& first,
               const SocatForwarder* second, int inFlight)
{
    const std::string name = sideAt(side, inFlight);
    const SocatForwarder& last = second != nullptr ? *second : first;
    if (first.port == 0 || last.port == 0) {
        figures.fail(name, first.port == 0 ? first.why : last.why);
        state.SkipWithError(figures.failure(name).c_str());
        return;
    }
    const HalfCounting client = socatHop(first.pid, cpus.client);
    const std::optional<HalfCounting> server =
        second != nullptr ? std::optional<HalfCounting>(socatHop(second->pid, cpus.server)) : std::nullopt;
    measure(state, name, first.port, inFlight, client, server ? &*server : nullptr);
}

// ---- the summary ------------------------------------------------------------

// "    dropped per run [0 0 0 0 0]; counted by the client [0 0 0 0 0], by the
// device [0 0 0 0 0]" under a side's line.
void printDrops(const std::string& side)
{
    if (droppedRuns.count(side) == 0) {
        return;
    }
    std::printf("    dropped per run %s", velto_bench::runList(droppedRuns[side]).c_str());
    if (deviceDroppedRuns.count(side) != 0) {
        std::printf("; counted by the client %s, by the device %s",
                    velto_bench::runList(clientDroppedRuns[side]).c_str(),
                    velto_bench::runList(deviceDroppedRuns[side]).c_str());
    }
    std::printf("\n");
}

// One figure of every run of a side, in the order of the runs.
std::vector<double> windowFigures(const std::string& side, double WindowRun::*field, double scale = 1)
{
    std::vector<double> values;
    for (const WindowRun& w : windowRuns[side]) {
        values.push_back(w.*field * scale);
    }
    return values;
}

double windowMedian(const std::string& side, double WindowRun::*field)
{
    return velto_bench::medianOf(windowRuns[side], field);
}

// Under a side's line: "    round trip: median 466 [..] us, p99 900 [..] us"
// and, for each half it has, "    client: 0.27 [..] wake-ups per datagram;
// ran 27.0 [..] % of the window; CPU 14 busy 30.1 [..] %".
void printWindow(const std::string& side, const char* clientLabel, const char* serverLabel)
{
    if (windowRuns.count(side) == 0) {
        return;
    }
    using velto_bench::medianWithRuns;
    std::printf("    round trip: median %s us, p99 %s us\n",
                medianWithRuns(windowFigures(side, &WindowRun::roundTripMedianUs), "%.0f").c_str(),
                medianWithRuns(windowFigures(side, &WindowRun::roundTripP99Us), "%.0f").c_str());
    struct HalfFields {
        const char* label;
        double WindowRun::*wakeups;
        double WindowRun::*busy;
        double WindowRun::*cpuBusy;
        int cpu;
    };
    const HalfFields halves[] = {
        {clientLabel, &WindowRun::clientWakeups, &WindowRun::clientBusy, &WindowRun::clientCpuBusy, cpus.client},
        {serverLabel, &WindowRun::serverWakeups, &WindowRun::serverBusy, &WindowRun::serverCpuBusy, cpus.server},
    };
    for (const HalfFields& h : halves) {
        if (h.label == nullptr) {
            continue;
        }
        std::printf("    %s: %s wake-ups per datagram; ran %s %% of the window", h.label,
                    medianWithRuns(windowFigures(side, h.wakeups), "%.3f").c_str(),
                    medianWithRuns(windowFigures(side, h.busy, 100), "%.1f").c_str());
        if (h.cpu >= 0) {
            std::printf("; CPU %d busy %s %%", h.cpu, medianWithRuns(windowFigures(side, h.cpuBusy, 100), "%.1f").c_str());
        }
        std::printf("\n");
    }
}

// Our end's wake-ups per datagram against those of the socat hop in its
// place, for windows of more than one datagram, where batching can save
// wake-ups (at one in flight every hop sleeps twice per echo); and at 8 in
// flight the round trip against that at one in flight, which a path that
// overlaps its hops keeps (beyond that the window itself makes the round
// trip longer: a round trip is the window over the rate).
void summariseWindow(int inFlight)
{
    const std::string tunnel = sideAt("tunnel", inFlight);
    const std::string two = sideAt("socat 2", inFlight);
    const std::string prefix = "UDP tunnel echo, " + std::to_string(inFlight) + " in flight, ";
    const velto_bench::Target noMore = velto_bench::atMost(1);
    struct End {
        const char* name;
        double WindowRun::*wakeups;
        const char* reference;
    };
    for (const End& end : {End{"client", &WindowRun::clientWakeups, "first socat"},
                           End{"device", &WindowRun::serverWakeups, "second socat"}}) {
        const std::string measure = prefix + "wake-ups per datagram, " + end.name;
        if (windowRuns.count(tunnel) == 0 || windowRuns.count(two) == 0) {
            velto_bench::summaryMissing(measure, figures.failure(windowRuns.count(tunnel) == 0 ? tunnel : two),
                                        noMore.text());
            continue;
        }
        const double ours = windowMedian(tunnel, end.wakeups);
        const double reference = windowMedian(two, end.wakeups);
        const double ratio = reference > 0 ? ours / reference : NAN;
        velto_bench::summaryRow(measure, velto_bench::format("%.3f", ours),
                                velto_bench::format("%.3f (", reference) + end.reference + ")", ratio, noMore,
                                std::isnan(ratio) ? INFINITY : ratio, "x");
    }
    if (inFlight != 8) {
        return;
    }
    const std::string one = sideAt("tunnel", 1);
    const std::string measure = "UDP tunnel echo, round trip at 8 in flight vs at 1 in flight, median";
    if (windowRuns.count(tunnel) == 0 || windowRuns.count(one) == 0) {
        velto_bench::summaryMissing(measure, figures.failure(windowRuns.count(tunnel) == 0 ? tunnel : one),
                                    noMore.text());
        return;
    }
    const double ours = windowMedian(tunnel, &WindowRun::roundTripMedianUs);
    const double atOne = windowMedian(one, &WindowRun::roundTripMedianUs);
    const double ratio = ours / atOne;
    velto_bench::summaryRow(measure, velto_bench::format("%.0f us", ours),
                            velto_bench::format("%.0f us (1 in flight)", atOne), ratio, noMore, ratio, "x");
}

void printSummary()
{
    using velto_bench::Half;
    std::printf("\nUDP echo of %zu-byte datagrams, 1, 8, 32 and 64 in flight (the window refilled with one "
                "sendmmsg), medians of %d alternating runs of %.1f s each, every run's rate in brackets; %s.\n",
                kDatagramSize, kRounds, std::chrono::duration<double>(kMeasureTime).count(), cpus.describe().c_str());
    velto_bench::Throughput::printMethod();
    std::printf("Costs per MB of datagrams through the side, both ways; each end of our tunnel set beside the "
                "socat hop that stands where it runs.\n");
    std::printf("What each side does:\n");
    std::printf("  tunnel:  each datagram into our client library's UDP tunnel, over our DTLS connection "
                "(AES-128-CCM, certificates both ways), out of the device to the echo server, and back; client "
                "library + device runtime\n");
    std::printf("  socat 2: two hops of plain datagrams, socat UDP4-LISTEN,fork to UDP4 where our client runs, "
                "to another such socat where our device runs, to the echo server; first socat + second socat\n");
    std::printf("  socat 1: one such socat hop straight to the echo server\n");
    std::printf("Over each run's window alone: the round trip of every echo (the median and the 99th percentile "
                "of the run); for each half of a side, its wake-ups per datagram echoed (voluntary context switches "
                "of its threads: each is a sleep and the wake-up that ends it), the share of the window its threads "
                "ran, and the share its CPU was busy with everything, softirq included (/proc, read as the window "
                "starts and ends).\n");
    std::printf("Dropped: sent but never back, once the run's stragglers were waited for; counted by the client and "
                "by the device: what each counted as dropped on its side (sockets, flow queues, the connection); the "
                "rest was dropped by the kernel, at a socket's receive buffer.\n");
    // Each end of the tunnel against the socat hop in its place.
    const std::vector<velto_bench::Throughput::CostRow> ends = {
        {"client", Half::client, Half::client, "first socat"}, {"device", Half::server, Half::server, "second socat"}};
    for (int inFlight : kWindows) {
        std::printf("%d in flight:\n", inFlight);
        const std::string tunnel = sideAt("tunnel", inFlight);
        const std::string two = sideAt("socat 2", inFlight);
        const std::string one = sideAt("socat 1", inFlight);
        figures.printLine(tunnel, 1, "datagrams/s", "client", "device");
        printDrops(tunnel);
        printWindow(tunnel, "client", "device");
        figures.printLine(two, 1, "datagrams/s", "socat", "socat");
        printDrops(two);
        printWindow(two, "first socat", "second socat");
        figures.printLine(one, 1, "datagrams/s", "socat", nullptr);
        printDrops(one);
        printWindow(one, "socat", nullptr);
        figures.ratio("UDP tunnel echo, " + std::to_string(inFlight) + " in flight, vs two socat hops", tunnel, two,
                      1, "/s", velto_bench::atLeast(0.9));
        if (figures.has(tunnel) && figures.has(one)) {
            std::printf("  ratio %s/%s: %.3f\n", tunnel.c_str(), one.c_str(), figures.rate(tunnel) / figures.rate(one));
        }
        figures.printCostRatios(tunnel, two, ends);
        if (windowRuns.count(tunnel) != 0 && windowRuns.count(two) != 0) {
            const double ours = windowMedian(tunnel, &WindowRun::roundTripMedianUs);
            const double reference = windowMedian(two, &WindowRun::roundTripMedianUs);
            std::printf("  round trip, %s / %s: %.0f / %.0f us (medians), %.2fx\n", tunnel.c_str(), two.c_str(), ours,
                        reference, ours / reference);
        }
        const std::string dropMeasure =
            "UDP tunnel echo, " + std::to_string(inFlight) + " in flight, datagrams dropped in the worst run";
        if (droppedRuns.count(tunnel) == 0) {
            velto_bench::summaryMissing(dropMeasure, figures.failure(tunnel), velto_bench::atMost(0).text(""));
        } else {
            const auto& runs = droppedRuns[tunnel];
            const int64_t worst = *std::max_element(runs.begin(), runs.end());
            std::string reference = "-";
            if (droppedRuns.count(two) != 0) {
                reference = std::to_string(*std::max_element(droppedRuns[two].begin(), droppedRuns[two].end())) +
                            " (socat 2)";
            }
            velto_bench::summaryRow(dropMeasure, std::to_string(worst), reference, NAN, velto_bench::atMost(0),
                                    (double)worst);
        }
    }
    figures.summaryCosts("UDP tunnel, 32 in flight,", sideAt("tunnel", 32), sideAt("socat 2", 32), ends);
    for (int inFlight : kWindows) {
        if (inFlight > 1) {
            summariseWindow(inFlight);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpus = velto_bench::chooseCpus();
    // The echo server and the device are forked before this process starts a thread.
    echoSide = std::make_unique<velto_bench::SideProcess>(cpus.harness, [](auto answer, auto wait) {
        velto::integration::UdpEchoServer server;
        answer(server.port);
        wait();
    });
    const uint16_t echoPort = echoSide->port();
    deviceSide = std::make_unique<velto_bench::SideProcess>(cpus.server, [echoPort](auto answer, auto wait) {
        // The device's count of what it dropped answers the benchmark's questions.
        const std::function<double()> drops = [] { return static_cast<double>(vu_drops_total()); };
        velto_bench::serveLoopbackDevice(
            answer, [&] { wait(drops); },
            [echoPort](velto::integration::LoopbackDevice& device) {
                std::shared_ptr<DeviceServices> services;
                if (velto::integration::addEchoServices(device.device, echoPort) == VELTO_DEVICE_OK) {
                    services = std::make_shared<DeviceServices>();
                    services->authorizer = std::make_unique<velto::integration::Authorizer>(device.device, "");
                    if (device.start() != VELTO_DEVICE_OK) {
                        services.reset();
                    }
                }
                return services;
            });
    });
    // The client library's threads start on the client's CPU; the load
    // generator then runs on the harness's.
    velto_bench::pinThisThread(cpus.client);
    tunnelClient = std::make_unique<TunnelClient>(deviceSide->ready() ? deviceSide->port() : 0);
    velto_bench::pinThisThread(cpus.harness);
    socatOneHop = std::make_unique<SocatForwarder>(cpus.client, echoPort);
    socatDeviceHop = std::make_unique<SocatForwarder>(cpus.server, echoPort);
    socatClientHop = std::make_unique<SocatForwarder>(cpus.client, socatDeviceHop->port);
    velto_bench::syscallCounting();
    for (int inFlight : kWindows) {
        const std::string window = "/in_flight:" + std::to_string(inFlight);
        velto_bench::registerAlternating(
            kRounds, {{"udp_tunnel_echo" + window, [inFlight](benchmark::State& s) { udpTunnelEcho(s, inFlight); }},
                      {"socat_two_hops_echo" + window,
                       [inFlight](benchmark::State& s) {
                           socatEcho(s, "socat 2", *socatClientHop, socatDeviceHop.get(), inFlight);
                       }},
                      {"socat_one_hop_echo" + window,
                       [inFlight](benchmark::State& s) { socatEcho(s, "socat 1", *socatOneHop, nullptr, inFlight); }}});
    }
    return velto_bench::runThenSummarise(argc, argv, [] {
        printSummary();
        socatClientHop.reset();
        socatDeviceHop.reset();
        socatOneHop.reset();
        tunnelClient.reset();
        deviceSide.reset();
        echoSide.reset();
    });
}
