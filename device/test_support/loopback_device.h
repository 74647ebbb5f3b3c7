#pragma once
// The device for tests that put a client in front of the real runtime on
// loopback: a test device with the calls those tests make of it.

#include "device_fixture.h"

#include <velto_device.h>

#include <string>

namespace velto_test {

struct LoopbackDevice : TestDevice {
    // Closes every connection of the device, as an application shutting down does.
    VeltoDeviceError close()
    {
        velto_device_close(device, future);
        return FutureWaiter(future).wait();
    }
    std::string clientFingerprint(VeltoDeviceConnectionRef ref)
    {
        char* text = nullptr;
        if (velto_device_connection_get_client_fingerprint(device, ref, &text) != VELTO_DEVICE_OK) {
            return "";
        }
        return taken(text);
    }
    std::string ownFingerprint()
    {
        char* text = nullptr;
        if (velto_device_get_device_fingerprint(device, &text) != VELTO_DEVICE_OK) {
            return "";
        }
        return taken(text);
    }

private:
    static std::string taken(char* text)
    {
        std::string copy = text != nullptr ? text : "";
        velto_device_string_free(text);
        return copy;
    }
};

}  // namespace velto_test
