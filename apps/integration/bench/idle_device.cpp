// A device that only accepts connections, on a local port the system picks,
// until SIGTERM: the memory benchmark reads this process's RSS. Once started
// it writes "port N" with the port it got to its standard output.

#include <test_support/device_fixture.h>

#include <velto_device.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int)
{
    stopRequested = 1;
}
}  // namespace

int main()
{
    velto_test::TestDevice device;
    if (device.device == nullptr || device.start() != VELTO_DEVICE_OK) {
        return 1;
    }
    std::printf("port %u\n", device.localPort);
    std::fflush(stdout);
    std::signal(SIGTERM, &requestStop);
    while (stopRequested == 0) {
        pause();
    }
    return 0;
}
