// The lossy UDP proxy as a program, for trying a client and a device against
// each other by hand: it forwards from its port to the target port on
// 127.0.0.1 until interrupted, and prints what the schedule did.

#include "lossy_udp_proxy.hpp"

#include <cxxopts.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <unistd.h>

namespace {
// A signal handler may write an object of this type without a data race, so it only sets the flag
// and leaves the printing to main.
volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv)
{
    cxxopts::Options options("lossy_udp_proxy", "UDP proxy on loopback that drops, duplicates, delays and reorders");
    options.add_options()("target-port", "port on 127.0.0.1 to forward to", cxxopts::value<uint16_t>())(
        "seed", "seed of the schedule", cxxopts::value<uint64_t>()->default_value("1"))(
        "loss", "share of datagrams dropped", cxxopts::value<double>()->default_value("0.05"))(
        "duplicate", "share of datagrams sent twice", cxxopts::value<double>()->default_value("0.05"))(
        "reorder", "share of datagrams overtaken by later ones", cxxopts::value<double>()->default_value("0.05"))(
        "max-delay-ms", "greatest delay of a datagram", cxxopts::value<int>()->default_value("2"))("h,help", "help");
    // Declared outside the try because the values are read after it. An unknown option or a
    // malformed value such as "--loss abc" throws and ends with status 2.
    cxxopts::ParseResult args;
    try {
        args = options.parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    // The target port has no default, so reading it further down relies on this check.
    if (args.count("help") != 0 || args.count("target-port") == 0) {
        std::cout << options.help() << "\n";
        return args.count("help") != 0 ? 0 : 2;
    }
    // reorderDelayMs has no option here and keeps the struct's 20 ms.
    velto::integration::LossSchedule schedule;
    schedule.seed = args["seed"].as<uint64_t>();
    schedule.loss = args["loss"].as<double>();
    schedule.duplicate = args["duplicate"].as<double>();
    schedule.reorder = args["reorder"].as<double>();
    schedule.maxDelayMs = args["max-delay-ms"].as<int>();
    velto::integration::LossyUdpProxy proxy(args["target-port"].as<uint16_t>(), schedule);
    // A failed start shows only as port 0; status 1 tells it apart from the 2 of wrong usage.
    if (proxy.port() == 0) {
        std::cerr << "cannot open the proxy's socket\n";
        return 1;
    }
    std::signal(SIGINT, &onSignal);
    std::signal(SIGTERM, &onSignal);
    std::printf("listening on 127.0.0.1:%u\n", proxy.port());
    // Into a pipe stdout is block-buffered, so without the flush a waiting script would not see
    // the port.
    std::fflush(stdout);
    while (stopping == 0) {
        pause();
    }
    // Read while the proxy still exists; its destructor runs on return.
    auto counts = proxy.counts();
    std::printf("received %llu, dropped %llu, duplicated %llu, reordered %llu\n", (unsigned long long)counts.received,
                (unsigned long long)counts.dropped, (unsigned long long)counts.duplicated,
                (unsigned long long)counts.reordered);
    return 0;
}
