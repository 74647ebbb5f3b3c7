// A device that only accepts connections, on the port given as its argument,
// until SIGTERM: the memory benchmark reads this process's RSS.

#include <test_support/device_fixture.h>

#include <velto_device.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int)
{
    stopRequested = 1;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <udp port>\n", argv[0]);
        return 2;
    }
    velto_test::TestDevice device;
    if (device.device == nullptr) {
        return 1;
    }
    velto_device_set_local_port(device.device, (uint16_t)std::atoi(argv[1]));
    if (device.start() != VELTO_DEVICE_OK) {
        return 1;
    }
    std::signal(SIGTERM, &requestStop);
    while (stopRequested == 0) {
        pause();
    }
    return 0;
}
