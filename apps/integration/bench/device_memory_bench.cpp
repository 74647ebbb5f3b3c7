// Memory per idle connection, our device against libcoap's server. Each
// server runs in a process of its own, pinned to the server's CPU and started
// afresh for every round; the clients run here, on the client's CPU. The
// server's resident set is read once it is up, and again once 1, 10 and 100
// clients have connected and settled; the clients then stay connected and
// idle. What one more connection costs is the slope from 10 to 100: the first
// connection also pays for what a server sets up once (buffers, tables, its
// first handshake's library state), so its figure is printed apart, with no
// target. The rounds alternate between the sides; every round is printed
// beside the medians.

#include "bench_main.hpp"
#include "bench_processes.hpp"
#include "bench_summary.hpp"
#include "coaps_client.hpp"
#include "libcoap_reference.hpp"
#include "udp_tunnel_support.hpp"

#include <bench_cpus.hpp>
#include <util/test/run_command.hpp>

#include <velto_client.h>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCounts[] = {1, 10, 100};
constexpr int kRounds = 3;
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr double kTargetKiB = 40;

velto_bench::Cpus cpus;

// One round of a side: the server's resident set once it was up, and after
// each of kCounts clients.
struct MemoryRun {
    int64_t before = 0;
    std::vector<int64_t> after;

    double firstKiB() const { return static_cast<double>(after[0] - before); }
    double slopeKiB() const { return static_cast<double>(after[2] - after[1]) / (kCounts[2] - kCounts[1]); }
};

struct Side {
    std::vector<MemoryRun> runs;
    std::string why;  // why a round failed, when one did

    double median(const std::function<double(const MemoryRun&)>& field) const
    {
        std::vector<double> values;
        for (const MemoryRun& r : runs) {
            values.push_back(field(r));
        }
        return values.empty() ? NAN : velto_bench::median(values);
    }
};

std::map<std::string, Side> sides;  // "ours", "libcoap"
std::string libcoapCipher;

// Connects one more client at a time until each count is reached, and reads
// the server's resident set once they have settled. False, with why, when a
// client could not connect or the server went away.
bool climb(pid_t server, int connected, const std::function<bool()>& connectOne, MemoryRun& run, std::string& why)
{
    for (int count : kCounts) {
        for (; connected < count; connected++) {
            if (!connectOne()) {
                why = "client " + std::to_string(connected + 1) + " did not connect";
                return false;
            }
        }
        std::this_thread::sleep_for(kSettle);
        int64_t rss = velto_bench::residentKiB(server);
        if (rss == 0) {
            why = "the server's resident set could not be read";
            return false;
        }
        run.after.push_back(rss);
    }
    return true;
}

void record(benchmark::State& state, const std::string& name, bool ok, const MemoryRun& run, const std::string& why,
            Clock::time_point start)
{
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) {
        sides[name].why = why;
        state.SkipWithError(why.c_str());
        return;
    }
    sides[name].runs.push_back(run);
    state.counters["rss_before_KiB"] = static_cast<double>(run.before);
    state.counters["first_connection_KiB"] = run.firstKiB();
    state.counters["KiB_per_connection_10_to_100"] = run.slopeKiB();
}

// ---- ours: the idle device and our client library ---------------------------

// The idle device binds a port the system picks and tells it.
struct DeviceProcess {
    velto::testing::TempDir dir;
    velto_test::ChildProcess process{velto_bench::pinnedCommand(cpus.server, {IDLE_DEVICE_PATH}),
                                     {.outputFile = dir.file("out"), .stopSignal = SIGTERM}};
    pid_t pid = process.pid();
    uint16_t port = process.portAfter("port ", std::chrono::seconds(10));
};

void oursRound(benchmark::State& state)
{
    for (auto _ : state) {
        auto start = Clock::now();
        DeviceProcess device;
        VeltoClient* client = velto_client_new();
        VeltoClientFuture* future = velto_client_future_new(client);
        std::vector<VeltoClientConnection*> connections;
        auto connectOne = [&] {
            VeltoClientConnection* c = nullptr;
            bool up = velto::integration::connectDirect(client, device.port, future, &c) == VELTO_CLIENT_EC_OK;
            connections.push_back(c);
            return up;
        };
        MemoryRun run;
        std::string why = "the device did not start";
        // The resident set is read before each try.
        bool up = false;
        for (int attempt = 0; attempt < 20 && !up && device.port != 0; attempt++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            run.before = velto_bench::residentKiB(device.pid);
            up = connectOne();
            if (!up) {
                velto_client_connection_free(connections.back());
                connections.pop_back();
            }
        }
        bool ok = up && run.before > 0 && climb(device.pid, 1, connectOne, run, why);
        for (VeltoClientConnection* c : connections) {
            velto_client_connection_free(c);
        }
        velto_client_future_free(future);
        velto_client_stop(client);
        velto_client_free(client);
        record(state, "ours", ok, run, why, start);
    }
}

// ---- libcoap: its server and OpenSSL DTLS clients ----------------------------

void libcoapRound(benchmark::State& state)
{
    for (auto _ : state) {
        auto start = Clock::now();
        velto_bench::LibcoapServer server({cpus.server}, {cpus.client}, 0);
        MemoryRun run;
        std::string why = server.why;
        std::shared_ptr<SSL_CTX> ctx = server.ready ? velto_bench::coapsClientContext(server) : nullptr;
        if (server.ready && ctx == nullptr) {
            why = "the DTLS client could not load its certificate";
        }
        std::vector<std::unique_ptr<velto_bench::CoapsClient>> clients;
        uint16_t messageId = 1;
        auto connectOne = [&] {
            clients.push_back(std::make_unique<velto_bench::CoapsClient>());
            return clients.back()->connect(ctx.get(), (uint16_t)(server.port + 1)) && clients.back()->get(messageId++);
        };
        bool ok = ctx != nullptr && (run.before = velto_bench::residentKiB(server.pid)) > 0 &&
                  climb(server.pid, 0, connectOne, run, why);
        // The first session must still be served: a server that let idle
        // sessions go would make the figure meaningless.
        if (ok && !clients.front()->get(messageId++)) {
            ok = false;
            why = "the server no longer answers its first client";
        }
        if (ok && libcoapCipher.empty()) {
            libcoapCipher = clients.front()->cipher();
        }
        clients.clear();
        record(state, "libcoap", ok, run, why, start);
    }
}

// ---- the summary ------------------------------------------------------------

void printSide(const std::string& name)
{
    const Side& side = sides[name];
    if (side.runs.empty()) {
        std::printf("  %-8s not measured (%s)\n", name.c_str(), side.why.empty() ? "did not run" : side.why.c_str());
        return;
    }
    auto every = [&](const std::function<double(const MemoryRun&)>& field) {
        std::string text;
        for (const MemoryRun& r : side.runs) {
            if (!text.empty()) {
                text += ' ';
            }
            text += velto_bench::format("%.1f", field(r));
        }
        return text;
    };
    std::printf("  %-8s first connection %7.1f KiB [%s]   per connection from 10 to 100 %6.1f KiB [%s]\n",
                name.c_str(), side.median(&MemoryRun::firstKiB), every(&MemoryRun::firstKiB).c_str(),
                side.median(&MemoryRun::slopeKiB), every(&MemoryRun::slopeKiB).c_str());
    std::printf("  %-8s resident KiB up / 1 / 10 / 100 connected, by round:", "");
    for (const MemoryRun& r : side.runs) {
        std::printf("  %lld/%lld/%lld/%lld", (long long)r.before, (long long)r.after[0], (long long)r.after[1],
                    (long long)r.after[2]);
    }
    std::printf("\n");
    if (!side.why.empty()) {
        std::printf("  %-8s a round failed: %s\n", "", side.why.c_str());
    }
}

void summaryFor(const std::string& measure, double (MemoryRun::*field)() const, const velto_bench::Target& target)
{
    const Side& ours = sides["ours"];
    const Side& reference = sides["libcoap"];
    if (ours.runs.empty()) {
        velto_bench::summaryMissing(measure, ours.why.empty() ? "did not run" : ours.why, target.text(" KiB"));
        return;
    }
    double o = ours.median(field);
    double r = reference.median(field);
    double ratio = std::isnan(r) || r <= 0 ? NAN : o / r;
    velto_bench::summaryRow(measure, velto_bench::format("%.1f KiB", o),
                            std::isnan(r) ? std::string("-") : velto_bench::format("%.1f KiB", r), ratio, target, o,
                            " KiB");
}

void printSummary()
{
    std::printf("\nServer memory per idle connection: the resident set (VmRSS) of the server's process, a fresh "
                "server each round, medians of %d alternating rounds, every round in brackets; %s.\n",
                kRounds, cpus.describe().c_str());
    std::printf("What each side does:\n");
    std::printf("  ours:    our device runtime in a program that only accepts connections; each client a connection "
                "of our client library with a fresh key, direct on loopback, over our DTLS connection (AES-128-CCM, "
                "certificates both ways), to CONNECTED\n");
    std::printf("  libcoap: coap-server-openssl with a P-256 certificate from a CA of this run, asking for and "
                "checking the client's; each client an OpenSSL DTLS client with its certificate from that CA (%s), "
                "a handshake and one confirmable GET of / answered\n",
                libcoapCipher.empty() ? "cipher not seen" : libcoapCipher.c_str());
    std::printf("Both: read once the server is up, then %lld ms after 1, 10 and 100 clients have connected; the "
                "clients stay connected and idle. The first connection's figure includes what a server sets up "
                "once; the slope from 10 to 100 is what each further connection holds.\n",
                (long long)kSettle.count());
    printSide("ours");
    printSide("libcoap");
    const velto_bench::Target target = velto_bench::atMost(kTargetKiB);
    const Side& ours = sides["ours"];
    const Side& reference = sides["libcoap"];
    if (!ours.runs.empty()) {
        double o = ours.median(&MemoryRun::slopeKiB);
        double r = reference.median(&MemoryRun::slopeKiB);
        std::printf("  per connection, ours %.1f KiB (target %s)", o, target.text(" KiB").c_str());
        if (!std::isnan(r) && r > 0) {
            std::printf(", ours / libcoap %.3f", o / r);
        }
        std::printf("\n");
    }
    summaryFor("server memory per idle connection, from 10 to 100 connected, vs libcoap server",
               &MemoryRun::slopeKiB, target);
    summaryFor("server memory of the first connection (one-time set-up included), vs libcoap server",
               &MemoryRun::firstKiB, velto_bench::none());
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpus = velto_bench::chooseCpus();
    // This thread makes the clients of both sides, and our client library's
    // threads start from it: all of them on the client's CPU.
    velto_bench::pinThisThread(cpus.client);
    velto_bench::registerAlternating(kRounds, {{"ours_device_idle_connections", oursRound},
                                               {"libcoap_server_idle_connections", libcoapRound}});
    return velto_bench::runThenSummarise(argc, argv, [] { printSummary(); });
}
