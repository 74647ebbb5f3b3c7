// Threads of one client application executing CoAP uploads and downloads on
// one connection to a device, for as long as asked, each thread keeping a
// number of executions going: prints a tally every 10 s and at the end, and
// exits 1 when any answer was wrong. Two per thread make the 32 that the
// client library keeps in flight on a connection.
//
//   coap_stress_probe [--seconds 150] [--threads 16] [--in-flight 2]

#include "coap_stress.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    double seconds = 150;
    int threads = 16;
    int inFlight = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            threads = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--in-flight") == 0) {
            inFlight = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--threads N] [--in-flight N]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0 || seconds > 86400 || threads <= 0 || threads > 256 || inFlight <= 0 || inFlight > 64) {
        std::fprintf(stderr, "seconds must be in (0, 86400], threads in [1, 256], in-flight in [1, 64]\n");
        return 2;
    }
    velto::integration::CoapStress stress;
    std::string error = stress.start();
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    velto::integration::CoapStressTally tally;
    std::printf("%d threads, %d in flight each, for %.0f s\n", threads, inFlight, seconds);
    stress.run(threads, inFlight, seconds, &tally, 10);
    std::printf("final: %s\n", tally.summary().c_str());
    return tally.wrongAnswers() == 0 && tally.unresolved == 0 ? 0 : 1;
}
